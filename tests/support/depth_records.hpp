#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "book/feed_records.hpp"

// What a test takes from a depth channel, which carries updates and book resets in order.
namespace orvane::testing {

// The record as an update; nothing for a reset or no record at all.
inline std::optional<DepthUpdate> as_update(std::optional<DepthRecord> record) {
  if (!record || !std::holds_alternative<DepthUpdate>(*record))
    return std::nullopt;
  return std::get<DepthUpdate>(std::move(*record));
}

inline bool is_reset(const std::optional<DepthRecord>& record) {
  return record && std::holds_alternative<BookReset>(*record);
}

}  // namespace orvane::testing
