#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <tuple>

#include "error/error.hpp"
#include "runtime/receive_loop.hpp"
#include "text/json_text.hpp"
#include "websocket/websocket.hpp"

namespace orvane::relay_ws {

// A connection to one of the relay's WebSocket endpoints as the link of
// runtime::receive_until_shutdown. "Ping" texts are answered here (a failed answer is
// ignored), texts that are not JSON within the control-text bounds are dropped, and a
// close frame or the end of the stream leaves the loop. The client handles the rest:
//   struct Client {
//     runtime::Flow before_wait();
//     void failed(const Error& error);  // the read failed; the loop is left
//     boost::asio::awaitable<runtime::Flow> control(const ControlText& text,
//                                                   const std::string& received);
//     boost::asio::awaitable<runtime::Flow> binary(const std::string& payload);
//   };
//   ReceiveLink<Client> link{.connection = connection, .client = client};
//   co_await runtime::receive_until_shutdown(shutdown, link, read_timeout);
template <class Client>
struct ReceiveLink {
  websocket::Connection& connection;
  Client& client;

  runtime::Flow before_wait() { return client.before_wait(); }
  auto arrivals() { return std::tie(connection.next_message()); }

  boost::asio::awaitable<runtime::Flow> take(std::size_t) {
    auto received = connection.take_message();
    if (!received) {
      client.failed(received.error());
      co_return runtime::Flow::Stop;
    }
    switch (received->kind) {
      case websocket::Message::Kind::Text:
        co_return co_await text(received->data);
      case websocket::Message::Kind::Binary:
        co_return co_await client.binary(received->data);
      case websocket::Message::Kind::Close:
      case websocket::Message::Kind::End:
        break;
    }
    co_return runtime::Flow::Stop;
  }

  boost::asio::awaitable<runtime::Flow> text(const std::string& received) {
    const auto control = read_control_text(received);
    if (!control)
      co_return runtime::Flow::Continue;
    if (control->type == PING_TYPE) {
      co_await connection.send_text(pong_text());
      co_return runtime::Flow::Continue;
    }
    co_return co_await client.control(*control, received);
  }
};

}  // namespace orvane::relay_ws
