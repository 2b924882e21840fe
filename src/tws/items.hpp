#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"

namespace orvane::tws {

// The contract of a request. Empty text is sent as an unset field.
struct Contract {
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
};

// A market depth row as the gateway sends it: side 1 is the bid, 0 the ask; operation
// 0 inserts, 1 updates, 2 deletes. Values are passed through unchecked.
struct DepthRowL1 {
  std::int32_t position;
  std::int32_t operation;
  std::int32_t side;
  double price;
  double size;  // the max double (unset) and NaN pass through
};

struct DepthRowL2 {
  std::int32_t position;
  std::string market_maker;  // with SMART depth: the venue
  std::int32_t operation;
  std::int32_t side;
  double price;
  double size;
  bool is_smart_depth;
};

// A gateway message about a request that does not end it (or, on the market data
// stream, any gateway message about it: there the one that ends the request, its
// refusal, says so and is the stream's last item).
struct Notice {
  std::int32_t code;
  std::string message;
  bool ends_request = false;
};

// One tick-by-tick trade ("Last" or "AllLast").
struct Trade {
  std::chrono::sys_seconds time;  // the gateway's Unix seconds, UTC
  double price;
  double size;
  std::int32_t attributes;  // bit 0 past limit, bit 1 unreported
  std::string exchange;
  std::string special_conditions;
};

// TICK_SIZE: tick type 8 is the day volume. An empty (unset) size reads as NaN.
struct SizeTick {
  std::int32_t tick_type;
  double size;
};

// TICK_STRING: tick type 48 is an RT Volume text "price;size;time;total;vwap;single".
struct StringTick {
  std::int32_t tick_type;
  std::string value;
};

// One contract-details record; the fields the program reads, and a few that identify it.
struct ContractDetails {
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string currency;
  std::string local_symbol;
  std::string market_name;
  std::string trading_class;
  std::int64_t con_id = 0;
  double min_tick = 0;
  std::string long_name;
  std::string primary_exchange;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string stock_type;
};

// "TWS error {code}: {text}", the display text of a gateway message about a request.
std::string gateway_error_text(std::int32_t code, std::string_view message);

// The items of each stream. An `Error` is a gateway error about the request or a
// message the client could not read; its message() is the display text, for a gateway
// error "TWS error {code}: {text}". The end of a stream is the empty optional of next().
using DepthItem = std::variant<DepthRowL1, DepthRowL2, Notice, Error>;
using TradeItem = std::variant<Trade, Error>;
using MarketDataItem = std::variant<SizeTick, StringTick, Notice, Error>;

}  // namespace orvane::tws
