// The start-up's bootstrap steps: the directory reseed and the socket-address reading.
#include "edge/bootstrap.hpp"

#include <fmt/format.h>

#include <charconv>

namespace morva::edge {

std::expected<void, std::string> reseed_canonical_bootstrap_peers(
    const persist::federation::FederationDirectory& directory,
    const std::vector<CanonicalBootstrapPeer>& peers) {
  for (const CanonicalBootstrapPeer& peer : peers) {
    auto added =
        directory.add_peer_record(peer.key_id, peer.pubkey_ed25519_base64, "agent", peer.transport_hint);
    if (!added) {
      return std::unexpected(fmt::format("reseed_canonical_bootstrap_peers: {} (kind={})",
                                         added.error().message(), added.error().kind_token()));
    }
    // Cosmetic: a failed alias or notes update leaves the peer as the directory had it.
    if (!peer.alias.empty()) (void)directory.update_peer_alias(peer.key_id, peer.alias);
    if (peer.description) (void)directory.update_peer_notes(peer.key_id, peer.description);
  }
  return {};
}

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // v6 needs its brackets
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
  asio::error_code error;
  const bool bracketed = text.starts_with('[');
  asio::ip::address address;
  if (bracketed) {
    auto v6 = asio::ip::make_address_v6(std::string(host), error);
    if (error) return std::nullopt;
    address = v6;
  } else {
    auto v4 = asio::ip::make_address_v4(std::string(host), error);
    if (error) return std::nullopt;
    address = v4;
  }
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(value));
}

std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> parse_bootstrap_peers(
    const std::vector<std::string>& entries) {
  std::vector<asio::ip::tcp::endpoint> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto endpoint = parse_socket_address(entry);
    if (!endpoint)
      return std::unexpected(
          fmt::format("bootstrap_peers entry {} parse: invalid socket address syntax", entry));
    out.push_back(*endpoint);
  }
  return out;
}

std::string store_and_forward_over_budget_text(std::uint64_t size, std::uint64_t budget) {
  return fmt::format("envelope too large for store-and-forward: {} bytes > total budget {}", size, budget);
}

}  // namespace morva::edge
