#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "book/feed_records.hpp"
#include "book/order_book.hpp"
#include "book/pressure.hpp"
#include "settings/args.hpp"
#include "state/shared_state.hpp"

namespace orvane {

inline constexpr std::size_t SYMBOL_INPUT_MAX = 10;    // bytes, checked before a character is added
inline constexpr std::size_t SETTINGS_FIELD_MAX = 64;  // bytes, likewise

// What the interface gets for one session. The texts, max_depth and port are the session's
// own values; the other members are the session's shared cells, never created or replaced here.
struct UiContext {
  std::string host;
  std::string api_key;
  std::string protocol;
  std::string remote;
  std::string quic_url;
  SharedCell<OrderBook> book;
  SharedCell<PressureTracker> pressure;
  SharedCount display_depth;
  SharedFlag connected;
  SharedCell<Trades> trades;
  SharedCell<double> volume;
  SharedCell<double> vwap;
  SharedCell<std::optional<ContractInfo>> contract;
  SharedCell<double> limit_up;
  SharedCell<double> limit_down;
  SharedFlag luld_connected;
  SharedFlag luld_enabled;
  SharedFlag show_chart;
  SharedCell<PriceHistory> price_history;
  SharedCell<std::string> depth_status;
  std::size_t max_depth = 0;
  std::uint16_t port = 0;
};

// A context over the cells of one session; the texts, max_depth and port are left for the
// caller to fill.
inline UiContext ui_context_over(const SharedState& state) {
  UiContext context;
  context.book = state.book;
  context.pressure = state.pressure;
  context.display_depth = state.display_depth;
  context.connected = state.connected;
  context.trades = state.trades;
  context.volume = state.volume;
  context.vwap = state.vwap;
  context.contract = state.contract;
  context.limit_up = state.limit_up;
  context.limit_down = state.limit_down;
  context.luld_connected = state.luld_connected;
  context.luld_enabled = state.luld_enabled;
  context.show_chart = state.show_chart;
  context.price_history = state.price_history;
  context.depth_status = state.depth_status;
  return context;
}

// The context of a session from the options as they stand when it starts (never from what
// the session derives, such as a tunnel's listener): the protocol in force, so that saving
// the form unchanged reloads the same kind of session ("direct" under --direct, whatever
// --protocol says), the broker host and port or their defaults, the key or "", and
// --ibkr-rows as a bound (negative: none).
inline UiContext ui_context_from(const Args& args, const SharedState& state) {
  UiContext context = ui_context_over(state);
  context.host = args.host.value_or(std::string(DEFAULT_BROKER_HOST));
  context.api_key = args.api_key.value_or("");
  context.protocol = effective_protocol(args);
  context.remote = args.remote;
  context.quic_url = args.quic_url;
  context.max_depth = static_cast<std::size_t>(static_cast<std::int64_t>(args.ibkr_rows));
  context.port = args.port.value_or(DEFAULT_BROKER_PORT);
  return context;
}

// How a run of the interface ended without error.
struct UiOutcome {
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  // The new symbol, trimmed and upper-cased, never empty.
  struct SwitchSymbol {
    std::string symbol;
    friend bool operator==(const SwitchSymbol&, const SwitchSymbol&) = default;
  };
  // The settings file was saved; the caller reloads it and starts a new session.
  struct ReloadSettings {
    friend bool operator==(const ReloadSettings&, const ReloadSettings&) = default;
  };

  std::variant<Quit, SwitchSymbol, ReloadSettings> value;
  friend bool operator==(const UiOutcome&, const UiOutcome&) = default;
};

// The field numbers of the settings form, in the order Tab walks them.
enum class SettingsField : std::uint8_t { Protocol, Remote, QuicUrl, Host, Port, ApiKey };
inline constexpr std::size_t SETTINGS_FIELD_COUNT = 6;

struct SettingsForm {
  std::array<std::string, SETTINGS_FIELD_COUNT> fields;  // indexed by SettingsField
  std::uint8_t active = 0;                               // the SettingsField being edited

  std::string& field(SettingsField which) { return fields[static_cast<std::size_t>(which)]; }
  const std::string& field(SettingsField which) const {
    return fields[static_cast<std::size_t>(which)];
  }
  friend bool operator==(const SettingsForm&, const SettingsForm&) = default;
};

struct UiMode {
  struct Normal {
    friend bool operator==(const Normal&, const Normal&) = default;
  };
  struct SymbolInput {
    std::string text;  // typed so far
    friend bool operator==(const SymbolInput&, const SymbolInput&) = default;
  };
  struct Help {
    friend bool operator==(const Help&, const Help&) = default;
  };
  struct Settings {
    SettingsForm form;
    friend bool operator==(const Settings&, const Settings&) = default;
  };

  std::variant<Normal, SymbolInput, Help, Settings> value;  // a run starts in Normal
  friend bool operator==(const UiMode&, const UiMode&) = default;
};

// The pressure metrics shown until the first refresh of a run.
inline PressureMetrics start_metrics() {
  return PressureMetrics{std::nullopt, 1.0, 0.0, 0.0, 0.0, 0, 0};
}

// What one run of the interface keeps from frame to frame; a new run starts afresh.
struct FrameState {
  std::uint64_t last_seen_update = 0;  // the book's update counter at the last pressure refresh
  PressureMetrics metrics = start_metrics();
};

}  // namespace orvane
