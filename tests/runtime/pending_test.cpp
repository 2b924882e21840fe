#include "runtime/pending.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"

namespace orvane::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::build_runtime;
using testing::on_pool;

awaitable<std::string> read_one(Receiver<std::string> receiver) {
  auto text = co_await receiver.receive();
  if (!text)
    throw std::runtime_error("stream ended");
  co_return *text;
}

TEST(Pending, AResultSurvivesLostRacesAndIsTakenWhole) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = Channel<std::string>(1);
    Pending<std::string> read(executor, read_one(std::move(receiver)));
    for (int i = 0; i < 3; ++i) {
      Sleep timeout(executor, 1ms);
      EXPECT_EQ(co_await first_ready(read, timeout), 1u);
    }
    co_await sender.send("depth");
    Sleep timeout(executor, 1h);
    EXPECT_EQ(co_await first_ready(read, timeout), 0u);
    EXPECT_EQ(read.take(), "depth");
  }());
}

TEST(Pending, TakeRethrowsWhatTheOperationThrew) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::optional<Pending<std::string>> read;
    {
      auto [sender, receiver] = Channel<std::string>(1);
      read.emplace(executor, read_one(std::move(receiver)));
    }
    Sleep timeout(executor, 1h);
    EXPECT_EQ(co_await first_ready(*read, timeout), 0u);
    EXPECT_THROW(read->take(), std::runtime_error);
  }());
}

}  // namespace
}  // namespace orvane::runtime
