#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "runtime/shutdown_signal.hpp"
#include "runtime/until_shutdown.hpp"

// The outer loop of a network task that connects again after every end of a connection,
// until shutdown. The task keeps what is its own: one pass (a connection from connect to
// end), the delay and the line written before it:
//   const auto ended = co_await reconnect_until_shutdown(
//       shutdown, times.reconnect_delay, [&] { return pass(); },
//       [&] { log.info("L2 WS disconnected for {}, reconnecting in 5s...", symbol); });
//   if (ended == TaskEnd::ShutdownBeforePass) log.info("... shutdown before connect ...");
// A pass that must wait on its own (a pause while it still holds its connection) uses
// pause_unless_shutdown and ends the task with AfterPass::End when shutdown cut it short.
namespace orvane::runtime {

// What a pass asks for next.
enum class AfterPass {
  Reconnect,  // the connection ended or failed: the line, the delay, then the next pass
  NextPass,   // the next pass at once
  End,        // the task ends
};

// Why the loop ended.
enum class TaskEnd {
  ShutdownBeforePass,   // shutdown was requested when a pass was due
  ShutdownDuringDelay,  // it was requested once a pass had asked to reconnect
  ByPass,               // a pass said End
};

template <class Pass, class LogReconnect>
boost::asio::awaitable<TaskEnd> reconnect_until_shutdown(ShutdownReceiver& shutdown,
                                                         std::chrono::steady_clock::duration delay,
                                                         Pass pass, LogReconnect log_reconnect) {
  for (;;) {
    if (shutdown.shutdown_requested())
      co_return TaskEnd::ShutdownBeforePass;
    const AfterPass after = co_await pass();
    if (after == AfterPass::End)
      co_return TaskEnd::ByPass;
    if (after == AfterPass::NextPass)
      continue;
    if (shutdown.shutdown_requested())
      co_return TaskEnd::ShutdownDuringDelay;
    log_reconnect();
    const auto paused = co_await pause_unless_shutdown(shutdown, delay);
    if (paused.shutdown)
      co_return TaskEnd::ShutdownDuringDelay;
  }
}

}  // namespace orvane::runtime
