#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "error/error.hpp"
#include "runtime/runtime.hpp"

namespace orvane {

// How the session loop ended without error: the user quit (signal 0), or a signal that
// ends the program came, which main raises again once the session's tasks have ended.
struct ProgramEnd {
  int signal = 0;
};

// The main routine, run on the main thread by Runtime::block_on: start-up, then the
// session loop, whose tasks go onto the runtime's workers. Success only after Quit or an
// ending signal.
boost::asio::awaitable<std::expected<ProgramEnd, Error>> async_main(runtime::Runtime& runtime,
                                                                    int argc,
                                                                    const char* const* argv);

}  // namespace orvane
