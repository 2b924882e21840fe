#include "runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace orvane::runtime {

struct Runtime::Pool {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::vector<std::thread> workers;

  ~Pool() {
    work.reset();
    context.stop();
    for (auto& worker : workers)
      worker.join();
  }
};

std::expected<Runtime, Error> Runtime::build() {
  try {
    auto main = std::make_unique<boost::asio::io_context>(1);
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

Runtime::Runtime(std::unique_ptr<boost::asio::io_context> main, std::unique_ptr<Pool> pool)
    : main_(std::move(main)), main_work_(main_->get_executor()), pool_(std::move(pool)) {}

Runtime::Runtime(Runtime&&) noexcept = default;

Runtime::~Runtime() = default;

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
