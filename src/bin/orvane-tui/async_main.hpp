#pragma once

#include <expected>

#include "error/error.hpp"

namespace orvane {

// The main routine: start-up, then the session loop. Success only after Quit.
std::expected<void, Error> async_main(int argc, const char* const* argv);

}  // namespace orvane
