#pragma once

// What a connection is made of, apart from the stream type: websocket.cpp drives it
// through this interface, and one unit per stream type (plain_stream.cpp, tls_stream.cpp)
// instantiates the library's stream for it, so that the two compile apart.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "error/error.hpp"
#include "websocket/websocket.hpp"

namespace orvane::websocket {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// One connection's stream and strand; shared by the handle and the operations in flight,
// so that an abandoned read or close still has what it uses. Every member runs on the
// strand.
struct Connection::Impl {
  Impl(Strand strand, std::shared_ptr<void> resources)
      : resources(std::move(resources)), strand(std::move(strand)) {}
  virtual ~Impl() = default;

  // Resolves the endpoint's host, connects, secures and runs the opening handshake.
  virtual boost::asio::awaitable<std::expected<void, Error>> open(Endpoint endpoint) = 0;
  virtual boost::asio::awaitable<Received> read() = 0;
  virtual boost::asio::awaitable<std::expected<void, Error>> write_text(std::string text) = 0;
  virtual boost::asio::awaitable<void> close_handshake() = 0;
  virtual void close_socket() = 0;

  // What the stream uses and does not own (the TLS context); declared first, so that it
  // outlives the stream.
  std::shared_ptr<void> resources;
  Strand strand;
};

namespace detail {

std::shared_ptr<Connection::Impl> plain_connection(Strand strand,
                                                   std::chrono::milliseconds write_timeout);
// Fails when the trusted roots cannot be loaded.
std::expected<std::shared_ptr<Connection::Impl>, Error> tls_connection(
    Strand strand, std::chrono::milliseconds write_timeout);

}  // namespace detail

}  // namespace orvane::websocket
