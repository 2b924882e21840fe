#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/error.hpp"

namespace orvane::runtime {

inline constexpr std::string_view RUNTIME_BUILD_FAILED = "Failed building the Runtime";
inline constexpr unsigned MIN_WORKERS = 2;
// The target of the runtime's own log events; the program's "orvane" directive admits it.
inline constexpr std::string_view LOG_TARGET = "orvane::runtime";

// The completion of a detached task: a task that ended by throwing is logged at ERROR
// with the exception's text, and nothing else happens. spawn_detached() uses it; tasks
// start their own detached tasks with co_spawn(executor, task(), log_failure).
struct LogFailure {
  void operator()(std::exception_ptr failure) const;
};
inline constexpr LogFailure log_failure{};

namespace detail {

// An io_context whose handlers the runtime can destroy before any context goes.
class RuntimeContext : public boost::asio::io_context {
 public:
  using io_context::io_context;
  void destroy_handlers() { shutdown(); }
};

}  // namespace detail

// The worker pool on which every task runs, and the main thread's way in:
//   auto runtime = Runtime::build();  // on error: error_report(runtime.error())
//   runtime->block_on(async_main(*runtime));
// Inside, async_main runs on the calling thread: spawn_detached() starts pool tasks,
// `co_await co_spawn(runtime.executor(), task(), use_awaitable)` awaits one, and a
// blocking call (the interface loop) blocks only the main thread while the pool goes on.
//
// Every pool task runs on a strand of its own: executor() hands out a new strand on each
// call and spawn_detached() starts each task on one. Each worker thread runs a context of
// its own, so that a hand-over between two strands of one worker never wakes another
// thread: a strand asked for on a worker is one of that worker, one asked for elsewhere
// is one of the next worker in turn, or of the pinned one while a LanePin lives. What a task starts
// on its own executor (`co_spawn(co_await this_coro::executor, ...)`, the sides of the awaitable
// `||` and `&&` operators, parallel_group) shares its strand. That is what makes Asio's
// per-operation cancellation safe here (bind_cancellation_slot, `||`, parallel_group):
// the cancellation and the cancelled task's resumption never run on two workers at once.
// Never start a task on the strand's inner executor, the bare pool: a cancelled wait
// there races with its own wake-up. A runtime wait cancelled this way completes with
// operation_aborted and takes nothing; a cancelled send hands its record back.
class Runtime {
 public:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;
  class LanePin;

  // Starts hardware-concurrency worker threads, at least MIN_WORKERS. The error says
  // RUNTIME_BUILD_FAILED with the reason as its cause.
  static std::expected<Runtime, Error> build();

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) = delete;
  // Stops the pool: tasks still running are destroyed where they wait, on the pool and on
  // the main thread's context alike, while both contexts are still there.
  ~Runtime();

  // A new strand of the pool.
  Executor executor() const;
  std::size_t worker_count() const;

  // Starts `task` on a strand of its own; what it throws is logged (LogFailure).
  void spawn_detached(boost::asio::awaitable<void> task) const;

  // The program's last act before the runtime goes: waits until no pool task is left
  // (every one ended, none waits on anything), for at most `limit`; true when that came
  // first. A task still running afterwards is destroyed with the runtime.
  bool finish_tasks(std::chrono::steady_clock::duration limit);

  // Until the pin goes, strands asked for off the pool are all of one worker, so that
  // one session's feed, dispatch and forwarding tasks hand records over on one thread:
  //   const auto lane = runtime.pin_lane();
  //   auto feed = start_ws_relay(runtime.executor(), ...);
  //   runtime.spawn_detached(forward_depth_updates(std::move(feed.depth_rx), state.book));
  // Each pin takes the next worker in turn. One pin at a time.
  [[nodiscard]] LanePin pin_lane();

  // Runs `task` on the calling thread (never a worker) until it completes and returns
  // its result, rethrowing what it threw.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

 private:
  struct Pool;
  Runtime(std::unique_ptr<detail::RuntimeContext> main, std::unique_ptr<Pool> pool);

  std::unique_ptr<detail::RuntimeContext> main_;
  // Pool threads release their hold on the main context late, after handing it a
  // completion; were its count of work allowed to reach zero, Asio would stop it from
  // one of them, at any moment, and a later block_on would return before its task ended.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> main_work_;
  std::unique_ptr<Pool> pool_;
};

class Runtime::LanePin {
 public:
  LanePin(LanePin&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)) {}
  LanePin& operator=(LanePin&&) = delete;
  ~LanePin();

 private:
  friend class Runtime;
  explicit LanePin(Runtime* runtime) : runtime_(runtime) {}
  Runtime* runtime_;
};

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  using Result = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Result> result;
  std::exception_ptr failure;
  bool done = false;
  auto run = [&]() -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace();
    } else {
      result.emplace(co_await std::move(task));
    }
  };
  boost::asio::co_spawn(*main_, run(), [&](std::exception_ptr error) {
    failure = error;
    done = true;
  });
  // Handlers left over once the task is done wait for the next block_on.
  while (!done)
    main_->run_one();
  if (failure)
    std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

}  // namespace orvane::runtime
