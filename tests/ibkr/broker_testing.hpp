#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ibkr/connection.hpp"
#include "ibkr/contract.hpp"
#include "log/log.hpp"
#include "peers/fake-gateway/fake_gateway.hpp"
#include "peers/fake-gateway/gateway_messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/testing.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

// A fixture that connects to a fake gateway.
namespace orvane::testing {

// The log target of the broker's lines, as the captured lines carry it.
inline const std::string IBKR_TARGET(log::IBKR);

// A gateway that ends the connection when asked for contract details.
inline GatewayScript closing_on_contract_details() {
  GatewayScript script;
  script.answers["9"] = nlohmann::json::array({gateway_close()});
  return script;
}

// A loopback port on which nothing listens.
inline std::uint16_t closed_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The cancels as the gateway receives them.
inline constexpr const char* CANCEL_DEPTH = "11";
inline constexpr const char* CANCEL_TICK_BY_TICK = "98";
inline constexpr const char* CANCEL_MARKET_DATA = "2";

class BrokerTest : public ::testing::Test {
 protected:
  // A client connected to `gateway` with `client_id`, no retry.
  ibkr::BrokerClient connect(const FakeGateway& gateway, std::int32_t client_id = 1) {
    auto client =
        on_pool(ibkr::BrokerClient::connect(runtime.executor(), gateway.address(), client_id));
    if (!client)
      throw std::runtime_error(client.error().message());
    return std::move(*client);
  }

  // Runs `task` on a worker and waits for its result; the result needs no default
  // constructor (co_spawn asks for one).
  // A client whose connection the gateway has ended; known to be over once the
  // contract-details answer failed. The gateway runs closing_on_contract_details().
  ibkr::BrokerClient ended_client(const FakeGateway& gateway) {
    auto client = connect(gateway);
    const auto details = on_pool(client.contract_details(ibkr::stock_contract("ABAT")));
    EXPECT_FALSE(details.has_value());
    return client;
  }

  template <class T>
  T on_pool(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      runtime::testing::on_pool(runtime, std::move(task));
    } else {
      auto held = [](boost::asio::awaitable<T> task) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(task);
      };
      return std::move(*runtime::testing::on_pool(runtime, held(std::move(task))));
    }
  }

  // Every record up to the channel's end.
  template <class T>
  std::vector<T> receive_all(runtime::Receiver<T>& receiver) {
    return on_pool([](runtime::Receiver<T>& receiver) -> boost::asio::awaitable<std::vector<T>> {
      std::vector<T> records;
      while (auto record = co_await receiver.receive())
        records.push_back(std::move(*record));
      co_return records;
    }(receiver));
  }

  // The next record, or nothing at the channel's end.
  template <class T>
  std::optional<T> receive(runtime::Receiver<T>& receiver) {
    return on_pool(receiver.receive());
  }

  runtime::Runtime runtime = runtime::testing::build_runtime();
  LogCapture log;
};

}  // namespace orvane::testing
