#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "error/error.hpp"
#include "runtime/runtime.hpp"

namespace orvane {

// The main routine, run on the main thread by Runtime::block_on: start-up, then the
// session loop, whose tasks go onto the runtime's workers. Success only after Quit.
boost::asio::awaitable<std::expected<void, Error>> async_main(runtime::Runtime& runtime, int argc,
                                                              const char* const* argv);

}  // namespace orvane
