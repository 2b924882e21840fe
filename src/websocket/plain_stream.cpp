#include "websocket/detail/stream_impl.hpp"

namespace orvane::websocket::detail {

namespace {

using PlainImpl = StreamImpl<WebSocketOver<BoundedStream>>;

}  // namespace

std::shared_ptr<Connection::Impl> plain_connection(Strand strand,
                                                   std::chrono::milliseconds write_timeout) {
  return std::make_shared<PlainImpl>(std::move(strand), write_timeout, nullptr);
}

}  // namespace orvane::websocket::detail
