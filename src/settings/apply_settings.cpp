/*
 * Copies every saved value that is present onto the command-line record and leaves absent ones as
 * they are. A saved protocol also sets `direct`, true exactly when the protocol is "direct", so a
 * saved "ws" turns off a --direct given on the command line.
 */
#include "settings/apply_settings.hpp"

namespace orvane {

void apply_settings(const SavedSettings& settings, Args& args) {
  if (settings.host)
    args.host = *settings.host;
  if (settings.port)
    args.port = *settings.port;
  if (settings.api_key)
    args.api_key = *settings.api_key;
  if (settings.protocol) {
    args.protocol = *settings.protocol;
    args.direct = *settings.protocol == PROTOCOL_DIRECT;
  }
  if (settings.remote)
    args.remote = *settings.remote;
  if (settings.quic_url)
    args.quic_url = *settings.quic_url;
  if (settings.depth)
    args.depth = *settings.depth;
  if (settings.tunnel_quic_url)
    args.tunnel_quic_url = *settings.tunnel_quic_url;
  if (settings.tunnel_ibkr_host)
    args.tunnel_ibkr_host = *settings.tunnel_ibkr_host;
}

}  // namespace orvane
