#pragma once

#include <string>

#include "tws/items.hpp"

namespace orvane::ibkr {

// STOCK_CONTRACT: the one contract every request of a broker session names.
inline tws::Contract stock_contract(std::string symbol) {
  return tws::Contract{.symbol = std::move(symbol),
                       .sec_type = "STK",
                       .exchange = "SMART",
                       .primary_exchange = "",
                       .currency = "USD"};
}

}  // namespace orvane::ibkr
