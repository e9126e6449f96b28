// What the edge's start-up does before the edge exists: the canonical bootstrap peers written
// into the federation directory, and the mesh bootstrap peers read as socket addresses. Also the
// texts of the byte-budgeted store-and-forward queue's refusals.
// Thread safety: plain functions; the reseed makes one directory call after another.
#pragma once

#include "edge/edge.hpp"
#include "persist/federation/federation_directory.hpp"

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge {

// Each peer in order: its key as identity type "agent" with its transport hint (a refusal ends
// the reseed, `Persist`: "reseed_canonical_bootstrap_peers: {} (kind={})"), then its alias when
// not empty and its description as notes when given (their failures are ignored).
[[nodiscard]] std::expected<void, EdgeError> reseed_canonical_bootstrap_peers(
    const persist::federation::FederationDirectory& directory,
    const std::vector<CanonicalBootstrapPeer>& peers);

// "a.b.c.d:port" or "[v6]:port", numeric only. The first entry that does not read ends the
// parsing (`Config`): "bootstrap_peers entry {} parse: invalid socket address syntax", the entry
// quoted.
[[nodiscard]] std::expected<std::vector<asio::ip::tcp::endpoint>, EdgeError> parse_bootstrap_peers(
    const std::vector<std::string>& entries);

// One numeric socket address, "a.b.c.d:port" or "[v6]:port" (no scope id); "invalid socket address
// syntax" (`Config`) otherwise.
[[nodiscard]] std::expected<asio::ip::tcp::endpoint, EdgeError> parse_socket_address(std::string_view text);

// "envelope too large for store-and-forward: {} bytes > total budget {}".
[[nodiscard]] std::string store_and_forward_over_budget_text(std::uint64_t size, std::uint64_t budget);
inline constexpr std::string_view STORE_AND_FORWARD_LOCK_POISONED = "store-and-forward lock poisoned";

}  // namespace morva::edge
