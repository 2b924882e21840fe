#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "peers/fake-gateway/fake_gateway.hpp"

// Gateway messages at server version 176, as steps of a fake gateway's script.
namespace orvane::testing {

inline nlohmann::json depth_l2(std::string position, std::string market_maker,
                               std::string operation, std::string side, std::string price,
                               std::string size) {
  return gateway_send({"13", "1", "$id", std::move(position), std::move(market_maker),
                       std::move(operation), std::move(side), std::move(price), std::move(size),
                       "1"});
}

inline nlohmann::json depth_l1(std::string position, std::string operation, std::string side,
                               std::string price, std::string size) {
  return gateway_send({"12", "1", "$id", std::move(position), std::move(operation), std::move(side),
                       std::move(price), std::move(size)});
}

// ERR_MSG about the answered request.
inline nlohmann::json gateway_error(std::string code, std::string message) {
  return gateway_send({"4", "2", "$id", std::move(code), std::move(message), ""});
}

// An "AllLast" trade at Unix `time` seconds.
inline nlohmann::json trade_tick(std::string time, std::string price, std::string size,
                                 std::string exchange) {
  return gateway_send({"99", "$id", "2", std::move(time), std::move(price), std::move(size), "0",
                       std::move(exchange), ""});
}

inline nlohmann::json size_tick(std::string tick_type, std::string size) {
  return gateway_send({"2", "6", "$id", std::move(tick_type), std::move(size)});
}

inline nlohmann::json string_tick(std::string tick_type, std::string value) {
  return gateway_send({"46", "6", "$id", std::move(tick_type), std::move(value)});
}

inline nlohmann::json contract_data(std::string long_name, std::string industry,
                                    std::string category) {
  return gateway_send({"10",
                       "$id",
                       "ABAT",
                       "STK",
                       "",
                       "0",
                       "",
                       "SMART",
                       "USD",
                       "ABAT",
                       "NMS",
                       "NMS-TC",
                       "123456789",
                       "0.01",
                       "",
                       "LMT,MKT",
                       "SMART,NASDAQ",
                       "1",
                       "0",
                       std::move(long_name),
                       "NASDAQ",
                       "",
                       std::move(industry),
                       std::move(category),
                       "Batteries",
                       "US/Eastern",
                       "20250102:0400-20250102:2000",
                       "20250102:0930-20250102:1600",
                       "",
                       "",
                       "1",
                       "ISIN",
                       "US0000000000",
                       "1",
                       "",
                       "",
                       "26,26,26",
                       "",
                       "COMMON",
                       "0.0001",
                       "0.0001",
                       "100"});
}

inline nlohmann::json contract_data_end() {
  return gateway_send({"52", "1", "$id"});
}

// Runs `steps` now as an answer to the first request with `message_id` that the gateway
// received ("$id" is its request id, as in scripted answers).
inline void answer_now(FakeGateway& gateway, const std::string& message_id, nlohmann::json steps) {
  const std::size_t id_field = message_id == "97" ? 1 : 2;  // tick-by-tick has no version
  const auto request_id = gateway.messages(message_id).at(0).fields.at(id_field);
  for (auto& step : steps) {
    if (step.contains("send")) {
      for (auto& field : step["send"]) {
        if (field == "$id")
          field = request_id;
      }
    }
  }
  gateway.push(steps);
}

}  // namespace orvane::testing
