#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "book/feed_records.hpp"
#include "ibkr/connection.hpp"
#include "runtime/shutdown_signal.hpp"

namespace orvane::ibkr {

// Asks once for the contract details of the symbol's stock contract and gives the first
// record's long name, industry and category; absent, after a WARN line, when the
// gateway reports an error or finds nothing. Never fails. The session's shutdown ends the
// wait for the answer (absent, a DEBUG line), so that the client handle goes with the
// session and an unanswered request keeps no connection open.
boost::asio::awaitable<std::optional<ContractInfo>> fetch_contract_info(
    BrokerClient client, std::string symbol, runtime::ShutdownReceiver shutdown);

}  // namespace orvane::ibkr
