#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "settings/args.hpp"
#include "settings/saved_settings.hpp"

namespace orvane {

// The line that follows the report of a session that could not start, when values it used
// came from the settings file: saved values replace the command line's, so without it a
// saved protocol that cannot start ends every run with nothing pointing at the file.
//   (protocol "direct" and port 4001 are saved in /home/u/.config/quillmere/orvane-tui.json)
// `in_force` holds every value laid over the options so far. A direct session uses the
// saved protocol, host and port; a quic-tunnel session only the protocol (it connects
// through its own listener); a relay session's set-up cannot fail, so it has no line.
// None when no such value came from the file.
std::optional<std::string> saved_values_note(const SavedSettings& in_force, SessionKind kind,
                                             const std::filesystem::path& file);

}  // namespace orvane
