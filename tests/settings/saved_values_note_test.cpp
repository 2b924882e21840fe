#include "settings/saved_values_note.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvane {
namespace {

const std::filesystem::path FILE_PATH = "/home/u/.config/quillmere/orvane-tui.json";
const std::string IN_FILE = "saved in /home/u/.config/quillmere/orvane-tui.json)";

TEST(SavedValuesNote, NamesTheSavedProtocolHostAndPortTheSessionUsedAndTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> protocol, host;
    std::optional<std::uint16_t> port;
    SessionKind kind;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"protocol and port",
       "direct",
       {},
       4001,
       SessionKind::Direct,
       "(protocol \"direct\" and port 4001 are " + IN_FILE},
      {"one value", {}, {}, 9, SessionKind::Direct, "(port 9 is " + IN_FILE},
      {"all three, protocol first", "direct", "127.0.0.3", 9, SessionKind::Direct,
       "(protocol \"direct\", host \"127.0.0.3\" and port 9 are " + IN_FILE},
      {"texts as the file writes them",
       {},
       " gw\t\"1\"",
       {},
       SessionKind::Direct,
       "(host \" gw\\t\\\"1\\\"\" is " + IN_FILE},
      {"an empty host", {}, "", {}, SessionKind::Direct, "(host \"\" is " + IN_FILE},
      {"a tunnel session connects through its own listener", "quic-tunnel", "gw", 9,
       SessionKind::QuicTunnel, "(protocol \"quic-tunnel\" is " + IN_FILE},
      {"a tunnel session with only the broker address saved",
       {},
       "gw",
       9,
       SessionKind::QuicTunnel,
       std::nullopt},
      {"nothing saved", {}, {}, {}, SessionKind::Direct, std::nullopt},
      // Their set-up cannot fail: an error there is the terminal's.
      {"QUIC relay", "quic", {}, {}, SessionKind::QuicRelay, std::nullopt},
      {"WebSocket relay", "ws", {}, {}, SessionKind::WebSocketRelay, std::nullopt},
  };
  for (const auto& c : cases) {
    SavedSettings in_force;
    in_force.protocol = c.protocol;
    in_force.host = c.host;
    in_force.port = c.port;
    EXPECT_EQ(saved_values_note(in_force, c.kind, FILE_PATH), c.note) << c.name;
  }
}

TEST(SavedValuesNote, OtherSavedValuesAreNotNamed) {
  SavedSettings in_force;
  in_force.api_key = "k";
  in_force.remote = "wss://127.0.0.1/api/ws/l2";
  in_force.quic_url = "quic://127.0.0.1:4433";
  in_force.depth = 5;
  in_force.tunnel_quic_url = "quic://127.0.0.1:4433";
  in_force.tunnel_ibkr_host = "gw";
  for (const auto kind : {SessionKind::Direct, SessionKind::QuicTunnel})
    EXPECT_EQ(saved_values_note(in_force, kind, FILE_PATH), std::nullopt);
}

}  // namespace
}  // namespace orvane
