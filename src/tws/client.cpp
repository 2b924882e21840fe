#include "tws/client.hpp"

namespace orvane::tws {

namespace detail {
class Connection {};

CancelOnRelease::CancelOnRelease(std::weak_ptr<Connection> connection, std::int32_t request_id)
    : connection_(std::move(connection)), request_id_(request_id) {}
CancelOnRelease::CancelOnRelease(CancelOnRelease&& other) noexcept
    : connection_(std::move(other.connection_)), request_id_(other.request_id_) {}
CancelOnRelease& CancelOnRelease::operator=(CancelOnRelease&& other) noexcept {
  release();
  connection_ = std::move(other.connection_);
  request_id_ = other.request_id_;
  return *this;
}
CancelOnRelease::~CancelOnRelease() {
  release();
}
void CancelOnRelease::release() {
  connection_.reset();
}
}  // namespace detail

struct Client::Handle {};

Client::Client(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::~Client() = default;

boost::asio::awaitable<std::expected<Client, Error>> Client::connect(boost::asio::any_io_executor,
                                                                     std::string, std::int32_t) {
  co_return std::unexpected(Error("TWS client not built yet"));
}

std::int32_t Client::server_version() const {
  return 0;
}
std::int32_t Client::client_id() const {
  return 0;
}
const std::string& Client::managed_accounts() const {
  static const std::string none;
  return none;
}

std::expected<Subscription<DepthItem>, Error> Client::market_depth(const Contract&, std::int32_t,
                                                                   bool) {
  return std::unexpected(Error("TWS client not built yet"));
}
std::expected<Subscription<TradeItem>, Error> Client::tick_by_tick(const Contract&,
                                                                   std::string_view, std::int32_t,
                                                                   bool) {
  return std::unexpected(Error("TWS client not built yet"));
}
std::expected<Subscription<MarketDataItem>, Error> Client::market_data(const Contract&,
                                                                       std::string_view, bool,
                                                                       bool) {
  return std::unexpected(Error("TWS client not built yet"));
}
boost::asio::awaitable<std::expected<std::vector<ContractDetails>, Error>> Client::contract_details(
    const Contract&) {
  co_return std::unexpected(Error("TWS client not built yet"));
}

}  // namespace orvane::tws
