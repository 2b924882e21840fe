#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::testing {

inline constexpr auto POLL_LIMIT = std::chrono::seconds(20);

// Polls `done` until it holds; fails the test instead of hanging when it never does.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + POLL_LIMIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "condition not reached";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvane::testing
