#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace orvane {

// The saved-settings file's contents; key order in the file is field order. Every field
// starts absent, so a record can name only the values it has.
struct SavedSettings {
  std::optional<std::string> host{};
  std::optional<std::uint16_t> port{};
  std::optional<std::string> api_key{};
  std::optional<std::string> protocol{};
  std::optional<std::string> remote{};
  std::optional<std::string> quic_url{};
  std::optional<std::uint64_t> depth{};
  std::optional<std::string> tunnel_quic_url{};
  std::optional<std::string> tunnel_ibkr_host{};

  bool operator==(const SavedSettings&) const = default;
};

// A settings file longer than this is malformed.
inline constexpr std::size_t SETTINGS_FILE_LIMIT = std::size_t{1} << 20;

// $HOME/.config/quillmere/orvane-tui.json; none when HOME is unset or not UTF-8.
std::optional<std::filesystem::path> settings_path();

// Never fails: any read or parse failure gives the record with every field absent.
SavedSettings load_settings();

// Writes every key owner-only; with no settings path does nothing.
std::expected<void, Error> save_settings(const SavedSettings& settings);

// What the file has laid over the options so far: every present value of `newer`
// replaces the one in `in_force`, as apply_settings replaces an option.
void lay_over(const SavedSettings& newer, SavedSettings& in_force);

// The reading and writing rules on their own, for the file functions above and tests.
std::optional<SavedSettings> parse_settings(std::string_view text);
std::string render_settings(const SavedSettings& settings);

}  // namespace orvane
