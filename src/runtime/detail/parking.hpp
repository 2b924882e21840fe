#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/detail/spin_lock.hpp"

// How the runtime's own primitives (channels, the shutdown signal, pending results)
// suspend a waiter: the waiter parks its completion handler in a WaitList guarded by
// the primitive's mutex, and whoever changes the primitive's state wakes it. A parked
// handler is also known to its execution context, so that a context shutting down
// destroys the coroutines parked there instead of leaking them.
namespace orvane::runtime::detail {

class WaitList;
class ParkingLot;

class ParkedWait {
 public:
  ParkedWait(std::shared_ptr<WaitList> list, ParkingLot& lot) : list_(std::move(list)), lot_(lot) {}
  virtual ~ParkedWait() = default;
  ParkedWait(const ParkedWait&) = delete;
  ParkedWait& operator=(const ParkedWait&) = delete;

  // Hands the handler to its executor with `ec`. Called once, outside every lock.
  void wake(boost::system::error_code ec);
  // Called by the context's shutdown: takes the wait out of its list and destroys it unrun.
  void abandon();
  // Takes the wait out of its list if it is still parked there and wakes it as cancelled.
  void cancel();

 private:
  friend class ParkingLot;
  virtual void resume(boost::system::error_code ec) = 0;
  virtual void discard() = 0;

  // Keeps the primitive alive while the wait may still touch it.
  std::shared_ptr<WaitList> list_;
  ParkingLot& lot_;
  // Guarded by the lot's mutex.
  bool in_lot_ = false;
  std::list<std::shared_ptr<ParkedWait>>::iterator lot_entry_;
};

// Waits taken out of a list under its mutex, to be woken once the mutex is released.
class Woken {
 public:
  void add(std::shared_ptr<ParkedWait> wait) { waits_.push_back(std::move(wait)); }
  void wake(boost::system::error_code ec = {}) {
    for (auto& wait : waits_)
      wait->wake(ec);
    waits_.clear();
  }
  bool empty() const { return waits_.empty(); }

 private:
  boost::container::small_vector<std::shared_ptr<ParkedWait>, 2> waits_;
};

// The parked waits of one primitive; every member but the waits' own is called with the
// primitive's mutex held.
class WaitList {
 public:
  explicit WaitList(SpinLock& mutex) : mutex_(mutex) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return parked_.empty(); }
  Woken take_all();
  Woken take_one();

  SpinLock& mutex() { return mutex_; }
  void park(std::shared_ptr<ParkedWait> wait) { parked_.push_back(std::move(wait)); }
  // Removes `wait` if it is still parked here; true when it was.
  bool take_out(const ParkedWait& wait);

 private:
  SpinLock& mutex_;
  std::vector<std::shared_ptr<ParkedWait>> parked_;
};

// Every wait parked by a handler of one execution context.
class ParkingLot final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkingLot;
  static inline boost::asio::execution_context::id id;

  explicit ParkingLot(boost::asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<ParkedWait>& wait);
  void remove(ParkedWait& wait);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::list<std::shared_ptr<ParkedWait>> parked_;
};

template <class Handler>
class ParkedHandler final : public ParkedWait {
 public:
  ParkedHandler(std::shared_ptr<WaitList> list, ParkingLot& lot, Handler handler)
      : ParkedWait(std::move(list), lot),
        work_(boost::asio::make_work_guard(handler)),
        handler_(std::move(handler)) {}

 private:
  void resume(boost::system::error_code ec) override {
    boost::asio::post(work_.get_executor(),
                      [handler = std::move(*handler_), ec]() mutable { std::move(handler)(ec); });
    handler_.reset();
    work_.reset();
  }
  void discard() override {
    handler_.reset();
    work_.reset();
  }

  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  std::optional<Handler> handler_;
};

struct CancelParkedWait {
  std::shared_ptr<ParkedWait> wait;
  void operator()(boost::asio::cancellation_type) const { wait->cancel(); }
};

// Whether a task has been cancelled through its cancellation slot:
//   const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
//   if (cancelled(cancellation)) ...
// Asked directly, since awaiting anything else in a cancelled task throws.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Completes once `ready()` holds, checked under the list's mutex; never consumes anything.
// Completes with operation_aborted when cancelled, which is always harmless.
template <class Ready, class Token>
auto wait_until(std::shared_ptr<WaitList> list, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<WaitList> list, Ready ready) {
        // A handler without an executor would resume on Asio's own threads, beyond the
        // runtime's reach and lifetime.
        static_assert(!std::is_same_v<boost::asio::associated_executor_t<decltype(handler)>,
                                      boost::asio::system_executor>,
                      "a parked wait resumes on its task's executor");
        std::unique_lock lock(list->mutex());
        if (ready()) {
          lock.unlock();
          // Posted rather than run here, so that a loop of ready waits cannot recurse.
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler)]() mutable {
            std::move(handler)(boost::system::error_code{});
          });
          return;
        }
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto& context = boost::asio::query(boost::asio::get_associated_executor(handler),
                                           boost::asio::execution::context);
        auto& lot = boost::asio::use_service<ParkingLot>(context);
        auto wait =
            std::make_shared<ParkedHandler<decltype(handler)>>(list, lot, std::move(handler));
        list->park(wait);
        lot.add(wait);
        if (slot.is_connected())
          slot.template emplace<CancelParkedWait>(wait);
      },
      token, std::move(list), std::move(ready));
}

}  // namespace orvane::runtime::detail
