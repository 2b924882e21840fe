#include "settings/saved_settings.hpp"

// Placeholder until the saved-settings rules land.
namespace orvane {
std::optional<std::filesystem::path> settings_path() {
  return std::nullopt;
}
SavedSettings load_settings() {
  return {};
}
std::expected<void, Error> save_settings(const SavedSettings&) {
  return {};
}
void apply_settings(const SavedSettings&, Args&) {}
std::optional<SavedSettings> parse_settings(std::string_view) {
  return std::nullopt;
}
std::string render_settings(const SavedSettings&) {
  return {};
}
}  // namespace orvane
