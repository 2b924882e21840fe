#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "messages/decode.hpp"
#include "messages/msgpack_writer.hpp"

namespace orvane::testing {

// An envelope map of `entries` entries that begins with "seq" 1 and the given tag.
inline Pack envelope_start(std::uint32_t entries, std::string_view tag) {
  Pack pack;
  pack.map(entries).str("seq").uint(1).str("type").str(tag);
  return pack;
}

// A depth envelope for ABAT with every required field but `left_out`, announcing
// `extra` more entries for the case to append.
inline Pack depth_envelope(std::uint32_t extra = 0, std::string_view left_out = {}) {
  const std::uint32_t fields = left_out.empty() ? 6 : 5;
  Pack pack = envelope_start(2 + fields + extra, "depth");
  if (left_out != "symbol")
    pack.str("symbol").str("ABAT");
  if (left_out != "position")
    pack.str("position").fixint(0);
  if (left_out != "operation")
    pack.str("operation").fixint(1);
  if (left_out != "side")
    pack.str("side").str("ask");
  if (left_out != "price")
    pack.str("price").f64(3.42);
  if (left_out != "size")
    pack.str("size").uint(300);
  return pack;
}

// A snapshot envelope for ABAT; the case appends the "bids" and "asks" entries.
inline Pack snapshot_envelope(std::uint32_t lists = 2) {
  Pack pack = envelope_start(3 + lists, "snapshot");
  pack.str("symbol").str("ABAT");
  return pack;
}

// A luld envelope for ABAT with both limits; the case appends `extra` entries.
inline Pack luld_envelope(std::uint32_t extra) {
  Pack pack = envelope_start(5 + extra, "luld");
  pack.str("symbol").str("ABAT").str("limit_up").f64(3.8).str("limit_down").f64(3.1);
  return pack;
}

// A full depth envelope with one more, ignored entry holding `arrays` nested arrays of
// one element around `innermost`. The envelope map is level 1, so the innermost value
// sits at level arrays + 2.
inline Pack deep_entry_envelope(int arrays, const Pack& innermost) {
  Pack pack = depth_envelope(1);
  pack.str("deep");
  for (int i = 0; i < arrays; ++i)
    pack.array(1);
  return pack.append(innermost);
}

// The error text, or a marker that decoding succeeded.
inline std::string decode_error_text(std::span<const std::uint8_t> payload,
                                     std::size_t depth_budget = MSGPACK_DEPTH_LIMIT) {
  const auto decoded = decode_l2_envelope(payload, depth_budget);
  return decoded ? std::string("<decoded>") : decoded.error().message;
}

}  // namespace orvane::testing
