#pragma once

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "runtime/runtime.hpp"

namespace orvane::runtime::testing {

inline Runtime build_runtime() {
  auto runtime = Runtime::build();
  if (!runtime)
    throw std::runtime_error(runtime.error().message());
  return std::move(*runtime);
}

// Runs `task` on a worker and waits for its result on the test's thread.
template <class T>
T on_pool(Runtime& runtime, boost::asio::awaitable<T> task) {
  return runtime.block_on(
      boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_awaitable));
}

}  // namespace orvane::runtime::testing
