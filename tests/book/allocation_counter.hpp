#pragma once

#include <cstddef>

namespace orvane::testing {

// Number of global operator new calls so far in this program (all threads).
std::size_t allocation_count();

}  // namespace orvane::testing
