#include "runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace orvane::runtime {

// How many times the teardown destroys the handlers of both contexts in turn. Asio
// unwinds a destroyed coroutine through its own executor: a task on one context that
// awaited a task on the other is handed over to be destroyed there, once per hop of
// such a chain of awaits.
constexpr int TEARDOWN_ROUNDS = 4;

struct Runtime::Pool {
  detail::RuntimeContext context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::vector<std::thread> workers;

  void stop() {
    work.reset();
    context.stop();
    for (auto& worker : workers) {
      if (worker.joinable())
        worker.join();
    }
  }
  ~Pool() { stop(); }
};

std::expected<Runtime, Error> Runtime::build() {
  try {
    auto main = std::make_unique<detail::RuntimeContext>(1);
    auto pool = std::make_unique<Pool>();
    const unsigned count = std::max(MIN_WORKERS, std::thread::hardware_concurrency());
    pool->workers.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      pool->workers.emplace_back([context = &pool->context] { context->run(); });
    }
    return Runtime(std::move(main), std::move(pool));
  } catch (const std::exception& e) {
    return std::unexpected(Error::wrap(std::string(RUNTIME_BUILD_FAILED), Error(e.what())));
  }
}

Runtime::Runtime(std::unique_ptr<detail::RuntimeContext> main, std::unique_ptr<Pool> pool)
    : main_(std::move(main)), main_work_(main_->get_executor()), pool_(std::move(pool)) {}

Runtime::Runtime(Runtime&&) noexcept = default;

// A task's frame may hold what belongs to the other context (a pool timer in a task on
// the main context, a pool task awaiting a main one), so neither context goes before
// the handlers of both have been destroyed.
Runtime::~Runtime() {
  if (!pool_)
    return;  // moved from
  pool_->stop();
  for (int round = 0; round < TEARDOWN_ROUNDS; ++round) {
    main_->destroy_handlers();
    pool_->context.destroy_handlers();
  }
}

Runtime::Executor Runtime::executor() const {
  return boost::asio::make_strand(pool_->context);
}

std::size_t Runtime::worker_count() const {
  return pool_->workers.size();
}

void Runtime::spawn_detached(boost::asio::awaitable<void> task) const {
  boost::asio::co_spawn(executor(), std::move(task), boost::asio::detached);
}

}  // namespace orvane::runtime
