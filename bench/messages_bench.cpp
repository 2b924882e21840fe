/*
 * Times decode_l2_envelope on msgpack depth and snapshot envelopes, next to two baselines over the
 * same depth bytes: a msgpuck walk that only validates and visits each value, and nlohmann's
 * from_msgpack building a generic tree. Payloads are encoded once into function-local statics with
 * ordered_json, which keeps keys in the listed order, so the byte layout follows the initializer
 * lists. Every benchmark reports bytes processed as iterations times payload size.
 */
#include <benchmark/benchmark.h>
#include <msgpuck.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "messages/decode.hpp"

namespace {

using nlohmann::ordered_json;

// The nine-entry depth envelope: seq as uint 16, fixstr keys and texts, fixints,
// price as float 64, size as uint 16.
const std::vector<std::uint8_t>& depth_payload() {
  // The static is built on first call and then shared by every benchmark that asks for it.
  static const auto payload = ordered_json::to_msgpack({{"seq", 812},
                                                        {"type", "depth"},
                                                        {"symbol", "ABAT"},
                                                        {"position", 0},
                                                        {"operation", 1},
                                                        {"side", "ask"},
                                                        {"price", 3.42},
                                                        {"size", 300},
                                                        {"exchange", "NSDQ"}});
  return payload;
}

// 50 bid and 50 ask rows, every other row an array and the rest maps.
const std::vector<std::uint8_t>& snapshot_payload() {
  static const auto payload = [] {
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
    // Prices step from best by step per row: bids run 3.41, 3.40 and so on downwards, asks 3.43,
    // 3.44 and so on upwards. Sizes cycle through 100..700, for example i = 8 gives 100 * (1 + 1)
    // = 200.
    auto rows = [&](const char* side, double best, double step) {
      ordered_json list = ordered_json::array();
      for (int i = 0; i < 50; ++i) {
        const double price = best + step * i;
        const int size = 100 * (i % 7 + 1);
        // Even rows are five-element arrays (position, side, price, size, exchange) and odd rows
        // are maps, so one decode meets both row shapes.
        if (i % 2 == 0) {
          list.push_back(ordered_json::array({i, side, price, size, exchanges[i % 5]}));
        } else {
          list.push_back({{"position", i},
                          {"side", side},
                          {"price", price},
                          {"size", size},
                          {"exchange", exchanges[i % 5]}});
        }
      }
      return list;
    };
    return ordered_json::to_msgpack({{"seq", 813},
                                     {"type", "snapshot"},
                                     {"symbol", "ABAT"},
                                     {"bids", rows("bid", 3.41, -0.01)},
                                     {"asks", rows("ask", 3.43, 0.01)}});
  }();
  return payload;
}

void BM_DecodeDepthEnvelope(benchmark::State& state) {
  const auto& payload = depth_payload();
  for (auto _ : state) {
    // The result is kept only for DoNotOptimize; whether it decoded is checked once in
    // BM_DecodeSnapshot, not here.
    auto envelope = orvane::decode_l2_envelope(payload, orvane::MSGPACK_DEPTH_LIMIT);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeDepthEnvelope);

void BM_DecodeSnapshot(benchmark::State& state) {
  const auto& payload = snapshot_payload();
  // The check runs once, before timing, so a payload the decoder rejects is reported as an error
  // instead of being timed as a quick failure.
  if (!orvane::decode_l2_envelope(payload, orvane::MSGPACK_DEPTH_LIMIT)) {
    state.SkipWithError("snapshot payload does not decode");
    return;
  }
  for (auto _ : state) {
    auto envelope = orvane::decode_l2_envelope(payload, orvane::MSGPACK_DEPTH_LIMIT);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeSnapshot);

// The floor of any decoder: check the bytes, then visit every key and value once.
void BM_MsgpuckWalkDepthEnvelope(benchmark::State& state) {
  const auto& payload = depth_payload();
  const char* begin = reinterpret_cast<const char*>(payload.data());
  const char* end = begin + payload.size();
  for (auto _ : state) {
    const char* checked = begin;
    // mp_check advances its own copy of the pointer, so the walk below still starts at begin.
    if (mp_check(&checked, end) != 0) {
      state.SkipWithError("msgpuck rejects the payload");
      return;
    }
    const char* cursor = begin;
    std::uint64_t visited = 0;
    // The walk expects a top-level map whose keys are all strings. Each pass consumes one key,
    // then one value.
    for (std::uint32_t entries = mp_decode_map(&cursor); entries > 0; --entries) {
      std::uint32_t length = 0;
      const char* key = mp_decode_str(&cursor, &length);
      benchmark::DoNotOptimize(key);
      // mp_typeof reads the type byte without consuming it, so the matching decode call still
      // finds the value.
      switch (mp_typeof(*cursor)) {
        case MP_UINT:
          visited += mp_decode_uint(&cursor);
          break;
        case MP_INT:
          // Values are summed into visited only to give the loop a result that depends on every
          // decoded value.
          visited += static_cast<std::uint64_t>(mp_decode_int(&cursor));
          break;
        case MP_DOUBLE:
          visited += static_cast<std::uint64_t>(mp_decode_double(&cursor));
          break;
        case MP_FLOAT:
          visited += static_cast<std::uint64_t>(mp_decode_float(&cursor));
          break;
        case MP_STR: {
          const char* text = mp_decode_str(&cursor, &length);
          benchmark::DoNotOptimize(text);
          // Strings contribute their length rather than their bytes.
          visited += length;
          break;
        }
        default:
          // Any other type, such as nil, bool or a nested container, is skipped whole by mp_next.
          mp_next(&cursor);
          break;
      }
    }
    benchmark::DoNotOptimize(visited);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_MsgpuckWalkDepthEnvelope);

// A generic decoder building a tree of the same bytes.
void BM_NlohmannFromMsgpackDepthEnvelope(benchmark::State& state) {
  const auto& payload = depth_payload();
  for (auto _ : state) {
    // Plain nlohmann::json is used here, not ordered_json, so this measures building a full
    // generic tree.
    auto json = nlohmann::json::from_msgpack(payload);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_NlohmannFromMsgpackDepthEnvelope);

}  // namespace
