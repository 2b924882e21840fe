#include "runtime/pending.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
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

static_assert(!std::is_copy_constructible_v<Pending<int>> &&
                  std::is_move_constructible_v<Pending<int>>,
              "one owner takes the result");

TEST(Pending, TakeIsRefusedBeforeTheEndAndAfterTheFirstTake) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = Channel<std::string>(1);
    Pending<std::string> read(executor, read_one(std::move(receiver)));
    EXPECT_THROW(read.take(), std::logic_error);
    co_await sender.send("depth");
    Sleep timeout(executor, 1h);
    EXPECT_EQ(co_await first_ready(read, timeout), 0u);
    auto moved = std::move(read);
    EXPECT_EQ(moved.take(), "depth");
    EXPECT_THROW(moved.take(), std::logic_error);
  }());
}

awaitable<void> write_one(Sender<std::string> sender, std::string text) {
  const auto sent = co_await sender.send(std::move(text));
  if (!sent)
    throw std::runtime_error("receiver gone");
}

TEST(Pending, AnOperationWithoutAValueEndsOrFails) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = Channel<std::string>(1);
    co_await sender.send("first");
    Pending<void> write(executor, write_one(sender.clone(), "second"));
    Sleep pause(executor, 5ms);
    EXPECT_EQ(co_await first_ready(write, pause), 1u);  // no room yet
    EXPECT_EQ(co_await receiver.receive(), "first");
    Sleep timeout(executor, 1h);
    EXPECT_EQ(co_await first_ready(write, timeout), 0u);
    write.take();
    EXPECT_EQ(co_await receiver.receive(), "second");

    { auto gone = std::move(receiver); }
    Pending<void> failed(executor, write_one(std::move(sender), "third"));
    EXPECT_EQ(co_await first_ready(failed, timeout), 0u);
    EXPECT_THROW(failed.take(), std::runtime_error);
  }());
}

}  // namespace
}  // namespace orvane::runtime
