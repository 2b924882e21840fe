#include "runtime/detail/parking.hpp"

#include <algorithm>

namespace orvane::runtime::detail {

void ParkedWait::wake(boost::system::error_code ec) {
  lot_.remove(*this);
  resume(ec);
}

void ParkedWait::abandon() {
  bool parked = false;
  {
    std::lock_guard lock(list_->mutex());
    parked = list_->take_out(*this);
  }
  // A wait that was taken out meanwhile has been handed to its executor, which is
  // shutting down too and destroys it there.
  if (parked)
    discard();
}

void ParkedWait::cancel() {
  bool parked = false;
  {
    std::lock_guard lock(list_->mutex());
    parked = list_->take_out(*this);
  }
  if (parked)
    wake(boost::asio::error::operation_aborted);
}

Woken WaitList::take_all() {
  Woken woken;
  for (auto& wait : parked_)
    woken.add(std::move(wait));
  parked_.clear();
  return woken;
}

Woken WaitList::take_one() {
  Woken woken;
  if (!parked_.empty()) {
    woken.add(std::move(parked_.front()));
    parked_.erase(parked_.begin());
  }
  return woken;
}

bool WaitList::take_out(const ParkedWait& wait) {
  auto it = std::find_if(parked_.begin(), parked_.end(),
                         [&](const auto& parked) { return parked.get() == &wait; });
  if (it == parked_.end())
    return false;
  parked_.erase(it);
  return true;
}

void ParkingLot::add(const std::shared_ptr<ParkedWait>& wait) {
  std::lock_guard lock(mutex_);
  wait->lot_entry_ = parked_.insert(parked_.end(), wait);
  wait->in_lot_ = true;
}

void ParkingLot::remove(ParkedWait& wait) {
  std::shared_ptr<ParkedWait> entry;  // released after the lock
  std::lock_guard lock(mutex_);
  if (!wait.in_lot_)
    return;
  entry = std::move(*wait.lot_entry_);
  parked_.erase(wait.lot_entry_);
  wait.in_lot_ = false;
}

void ParkingLot::shutdown() {
  for (;;) {
    std::shared_ptr<ParkedWait> wait;
    {
      std::lock_guard lock(mutex_);
      if (parked_.empty())
        return;
      wait = std::move(parked_.front());
      parked_.pop_front();
      wait->in_lot_ = false;
    }
    wait->abandon();
  }
}

}  // namespace orvane::runtime::detail
