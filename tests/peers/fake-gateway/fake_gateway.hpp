#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

// A fake TWS gateway (the Go program beside this file) on a free loopback port:
//   GatewayScript script;
//   script.answers["10"] = {gateway_send({"13", "1", "$id", "0", "NSDQ", "0", "1", "1.23", "500",
//   "1"})}; FakeGateway gateway(script); auto client = co_await Client::connect(executor,
//   gateway.address(), 7); gateway.wait_until(received("11"));  // the depth cancel arrived
// Answers are keyed by the request's message id ("10" depth, "97" tick-by-tick, "1" market
// data, "9" contract details) and run on every such request; "$id" in a field is the
// request's id.
// Steps of a script or of FakeGateway::push, built by the gateway_* functions below; a
// vector, so that one step in braces stays a list of one.
using GatewaySteps = std::vector<nlohmann::json>;

struct GatewayScript {
  int server_version = 176;
  std::string accounts = "DU123456";
  std::vector<std::int32_t> refuse_client_ids;
  bool refuse_with_eof = false;  // close without the 326 error
  std::string refusal_message;   // the 326 text; empty: the gateway's usual words
  bool next_id_first = false;    // NEXT_VALID_ID before MANAGED_ACCTS
  GatewaySteps before_ready;     // after START_API, before the ids
  GatewaySteps on_ready;
  std::map<std::string, GatewaySteps> answers;
  // Refuses, as a real gateway does, an id that an open connection holds; it waits up to
  // a second for that connection to end first, so a client that has just closed it wins.
  bool refuse_ids_in_use = false;
  bool split = false;  // cut every run of messages into random pieces
  std::int64_t seed = 1;
};

nlohmann::json gateway_send(std::vector<std::string> fields);
nlohmann::json gateway_raw(std::string_view bytes);  // written as they are
nlohmann::json gateway_close();
nlohmann::json gateway_sleep(std::chrono::milliseconds pause);

// What the gateway saw: "accepted", "greeting", "message", "refused", "closed" (by the
// client), "gateway_closed" or "error", in order of arrival.
struct GatewayEvent {
  int connection = 0;
  std::string event;
  std::vector<std::string> fields;  // of a message
  std::string bytes;                // of a greeting or a message, exactly as received
  std::string text;                 // of a greeting or an error
};

using EventCheck = std::function<bool(const std::vector<GatewayEvent>&)>;

// Holds when a message with this id has been received `count` times.
EventCheck received(std::string message_id, std::size_t count = 1);
// Holds when the client has closed `count` connections.
EventCheck client_closed(std::size_t count = 1);

// A loopback port that nothing listens on and whose number holds `digits`, so that the
// text of a refused connection to it holds them too (throws std::runtime_error).
std::uint16_t unused_port_holding(std::string_view digits);

class FakeGateway {
 public:
  explicit FakeGateway(const GatewayScript& script = {});  // throws std::runtime_error
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;
  ~FakeGateway();

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  std::vector<GatewayEvent> events() const;
  // The messages received with this message id, in order.
  std::vector<GatewayEvent> messages(std::string_view message_id) const;
  // Waits until `done(events())` holds, for at most `limit`; returns whether it did.
  bool wait_until(const EventCheck& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Runs `steps` on the newest ready connection.
  void push(const GatewaySteps& steps);

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int control_ = -1;  // the gateway's standard input
  std::uint16_t port_ = 0;
};

}  // namespace orvane::testing
