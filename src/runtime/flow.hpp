#pragma once

namespace orvane::runtime {

// Whether a task's loop over arrivals or items goes on after one of them.
enum class Flow { Continue, Stop };

}  // namespace orvane::runtime
