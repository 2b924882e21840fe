#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace orvane::runtime {

// How many times the teardown destroys the handlers of both contexts in turn. Asio
// unwinds a destroyed coroutine through its own executor: a task on one context that
// awaited a task on the other is handed over to be destroyed there, once per hop of
// such a chain of awaits.
constexpr int TEARDOWN_ROUNDS = 4;

// No pin: strands asked for off the pool go round the workers.
constexpr std::size_t NOT_PINNED = static_cast<std::size_t>(-1);

struct Runtime::Pool {
  // One worker's context; its hint lets a post from its own thread skip the wake-up.
  struct Lane {
    detail::RuntimeContext context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        context.get_executor()};
  };

  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<std::thread> workers;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> pinned{NOT_PINNED};
  // Workers whose run() returned: once the pool holds no work, every one of them.
  std::mutex idle_mutex;
  std::condition_variable idle;
  std::size_t idle_workers = 0;

  // The worker a new strand goes to.
  Lane& lane_for_caller();

  // The pool and worker the calling thread belongs to, if it is a worker.
  static thread_local const Pool* this_pool;
  static thread_local Lane* this_lane;

  void run(Lane& lane) {
    this_pool = this;
    this_lane = &lane;
    lane.context.run();
    {
      std::lock_guard lock(idle_mutex);
      ++idle_workers;
    }
    idle.notify_all();
  }

  void stop() {
    for (auto& lane : lanes) {
      lane->work.reset();
      lane->context.stop();
    }
    for (auto& worker : workers) {
      if (worker.joinable())
        worker.join();
    }
  }
  ~Pool() { stop(); }
};

thread_local const Runtime::Pool* Runtime::Pool::this_pool = nullptr;
thread_local Runtime::Pool::Lane* Runtime::Pool::this_lane = nullptr;

Runtime::Pool::Lane& Runtime::Pool::lane_for_caller() {
  if (this_pool == this)
    return *this_lane;
  const std::size_t pin = pinned.load(std::memory_order_relaxed);
  if (pin != NOT_PINNED)
    return *lanes[pin];
  return *lanes[next.fetch_add(1, std::memory_order_relaxed) % lanes.size()];
}

std::expected<Runtime, Error> Runtime::build() {
  try {
    auto main = std::make_unique<detail::RuntimeContext>(1);
    auto pool = std::make_unique<Pool>();
    const unsigned count = std::max(MIN_WORKERS, std::thread::hardware_concurrency());
    pool->lanes.reserve(count);
    for (unsigned i = 0; i < count; ++i)
      pool->lanes.push_back(std::make_unique<Pool::Lane>());
    pool->workers.reserve(count);
    for (auto& lane : pool->lanes) {
      pool->workers.emplace_back([pool = pool.get(), lane = lane.get()] { pool->run(*lane); });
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
    for (auto& lane : pool_->lanes)
      lane->context.destroy_handlers();
  }
}

Runtime::Executor Runtime::executor() const {
  return boost::asio::make_strand(pool_->lane_for_caller().context);
}

Runtime::LanePin Runtime::pin_lane() {
  const std::size_t lane =
      pool_->next.fetch_add(1, std::memory_order_relaxed) % pool_->lanes.size();
  pool_->pinned.store(lane, std::memory_order_relaxed);
  return LanePin(this);
}

Runtime::LanePin::~LanePin() {
  if (runtime_)
    runtime_->pool_->pinned.store(NOT_PINNED, std::memory_order_relaxed);
}

std::size_t Runtime::worker_count() const {
  return pool_->workers.size();
}

void Runtime::spawn_detached(boost::asio::awaitable<void> task) const {
  boost::asio::co_spawn(executor(), std::move(task), log_failure);
}

// Every pending operation and parked wait of a task holds work on the pool, so the
// workers' run() returns once no task is left, as soon as the pool's own guard is gone.
bool Runtime::finish_tasks(std::chrono::steady_clock::duration limit) {
  for (auto& lane : pool_->lanes)
    lane->work.reset();
  std::unique_lock lock(pool_->idle_mutex);
  return pool_->idle.wait_for(lock, limit,
                              [&] { return pool_->idle_workers == pool_->workers.size(); });
}

void LogFailure::operator()(std::exception_ptr failure) const {
  if (!failure)
    return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::logger(LOG_TARGET).error("Detached task failed: {}", e.what());
  } catch (...) {
    log::logger(LOG_TARGET).error("Detached task failed: unknown exception");
  }
}

}  // namespace orvane::runtime
