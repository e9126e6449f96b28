// The records of the transport's routing tables: paths, reverse entries, relayed links, scheduled
// announces, announce rates, receipts and discovery path requests.
//
// Invariants: every time is a node-clock millisecond count (never wall-clock time); hop counts are
// one byte.
// Not here: the tables themselves and their removal rules (storage.hpp, memory_storage.hpp).
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/packet.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morva::mesh {

// Milliseconds of the node clock.
using TimeMs = std::uint64_t;

// Where an interface's traffic comes from for the ingress limits and the path table's shares: its
// remote address when the host named one (a listener's connections from one address share it),
// else the interface.
using IngressSource = std::variant<InterfaceId, std::string>;

// Spacing of the path requests sent while a destination is being discovered.
inline constexpr TimeMs DISCOVERY_RETRY_INTERVAL_MS = 5000;

// One known route to a destination, learned from an announce.
struct PathEntry {
  std::vector<RandomHash> random_hashes;  // oldest first
  TimeMs expires = 0;
  InterfaceId receiving_interface = 0;  // packets for the destination leave here
  std::optional<Hash16> next_hop;       // relaying transport node; absent when direct
  std::uint8_t hops = 0;
  // Its newest announce came in path responses alone, which are not passed on: the same announce
  // heard as an announce, as short, is passed on (not a replay) once.
  bool answered_only = false;
  friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

enum class PathState : std::uint8_t { Unknown = 0, Unresponsive = 1 };

// Left by a forwarded packet so that its proof can travel back.
struct ReverseEntry {
  TimeMs time = 0;
  InterfaceId received_interface = 0;
  InterfaceId outbound_interface = 0;
  friend bool operator==(const ReverseEntry&, const ReverseEntry&) = default;
};

// A link whose request this node relayed.
struct LinkEntry {
  DestinationHash destination_hash;
  TimeMs time = 0;                     // of insertion, then of validation
  InterfaceId next_hop_interface = 0;  // towards the destination
  InterfaceId received_interface = 0;  // towards the initiator
  // Where the request went first when it was sent again another way: a slow proof by it still serves.
  std::optional<InterfaceId> former_next_hop_interface;
  TimeMs proof_deadline = 0;
  std::uint8_t remaining_hops = 0;
  std::uint8_t taken_hops = 0;
  std::optional<Key32> destination_signing_key;  // Ed25519, checks the link proof
  bool validated = false;
  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

// An announce scheduled for (re)transmission.
struct AnnounceEntry {
  std::optional<TimeMs> retransmit_at;
  std::optional<InterfaceId> attached_interface;  // path responses go to this interface only
  Bytes packet;                                   // the raw announce as it arrived
  TimeMs received_at = 0;
  InterfaceId receiving_interface = 0;
  bool path_response = false;
  std::uint8_t hops = 0;
  std::uint8_t retries = 0;
  std::uint8_t local_rebroadcasts = 0;
  friend bool operator==(const AnnounceEntry&, const AnnounceEntry&) = default;
};

// Per-destination announce rate state.
struct RateEntry {
  TimeMs last = 0;
  TimeMs blocked_until = 0;  // 0 when never blocked
  std::uint8_t violations = 0;
  friend bool operator==(const RateEntry&, const RateEntry&) = default;
};

// A path request this transport node repeats on behalf of the interface that asked.
struct DiscoveryPathRequest {
  InterfaceId requesting_interface = 0;
  TimeMs expires = 0;
  friend bool operator==(const DiscoveryPathRequest&, const DiscoveryPathRequest&) = default;
};

inline constexpr std::uint8_t RECEIPT_PENDING = 0;
inline constexpr std::uint8_t RECEIPT_DELIVERED = 1;

// A sent packet awaiting its proof, keyed by its truncated hash.
struct PacketReceipt {
  Hash32 packet_hash{};
  Hash16 truncated_hash{};
  DestinationHash destination_hash;
  TimeMs send_time = 0;
  TimeMs timeout = 0;
  std::uint8_t status = RECEIPT_PENDING;
  friend bool operator==(const PacketReceipt&, const PacketReceipt&) = default;
};

// Destination hash and request tag of a path request, the key of the tag store.
using PathRequestTagKey = std::array<std::uint8_t, 32>;

}  // namespace morva::mesh
