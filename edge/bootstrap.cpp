// The start-up's bootstrap steps: the directory reseed and the socket-address reading.
#include "edge/bootstrap.hpp"

#include "base/text_forms.hpp"

#include <fmt/format.h>

#include <charconv>

namespace morva::edge {

// Nothing is rolled back on a refusal: with peers a, b and c and a refusal at b, the record of a
// stays written and c is not tried. An empty list succeeds without touching the directory.
std::expected<void, EdgeError> reseed_canonical_bootstrap_peers(
    const persist::federation::FederationDirectory& directory,
    const std::vector<CanonicalBootstrapPeer>& peers) {
  for (const CanonicalBootstrapPeer& peer : peers) {
    auto added =
        directory.add_peer_record(peer.key_id, peer.pubkey_ed25519_base64, "agent", peer.transport_hint);
    if (!added) {
      return std::unexpected(
          EdgeError::persist(fmt::format("reseed_canonical_bootstrap_peers: {} (kind={})",
                                         added.error().message(), added.error().kind_token())));
    }
    // Cosmetic: a failed alias or notes update leaves the peer as the directory had it.
    if (!peer.alias.empty()) (void)directory.update_peer_alias(peer.key_id, peer.alias);
    // Unlike the alias, a description that is present but empty is still written.
    if (peer.description) (void)directory.update_peer_notes(peer.key_id, peer.description);
  }
  return {};
}

std::expected<asio::ip::tcp::endpoint, EdgeError> parse_socket_address(std::string_view text) {
  const EdgeError invalid = EdgeError::config("invalid socket address syntax");
  std::string_view host;
  std::string_view port;
  // For "[::1]:4242" the bracket closes at index 4, so the host is the three characters "::1" and
  // the port starts at index 6. "[::1]" and "[::1]4242" fail because no colon follows the bracket.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(invalid);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // "::1:4242" splits at its last colon and leaves "::1" as host. The colon in it gives away an
    // IPv6 address without brackets, where the port could not be told from the address.
    if (host.find(':') != std::string_view::npos) return std::unexpected(invalid);
  }
  // Five digits give at most 99999, so the sum below cannot overflow. Leading zeros pass: "00080"
  // reads as 80.
  if (port.empty() || port.size() > 5) return std::unexpected(invalid);
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::unexpected(invalid);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::unexpected(invalid);
  asio::error_code error;
  const bool bracketed = text.front() == '[';
  // `make_address` reads numeric addresses and resolves no names, so "localhost" is an error here.
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error || address.is_v6() != bracketed) return std::unexpected(invalid);
  if (address.is_v6() && address.to_v6().scope_id() != 0) return std::unexpected(invalid);
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(value));
}

std::expected<std::vector<asio::ip::tcp::endpoint>, EdgeError> parse_bootstrap_peers(
    const std::vector<std::string>& entries) {
  std::vector<asio::ip::tcp::endpoint> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto endpoint = parse_socket_address(entry);
    // Endpoints already read are dropped with the error, so the caller gets the whole list or none
    // of it.
    if (!endpoint)
      return std::unexpected(EdgeError::config(fmt::format("bootstrap_peers entry {} parse: {}",
                                                           text::debug_str(entry), endpoint.error().text())));
    out.push_back(*endpoint);
  }
  return out;
}

// Only words the refusal; comparing size with budget is up to the caller.
std::string store_and_forward_over_budget_text(std::uint64_t size, std::uint64_t budget) {
  return fmt::format("envelope too large for store-and-forward: {} bytes > total budget {}", size, budget);
}

}  // namespace morva::edge
