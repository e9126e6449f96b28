// The in-memory implementation of the transport's storage: every table as an ordered map keyed
// byte by byte, but the remembered identities (a flat table) and the two-generation packet-hash set.
//
// Invariants: every table that peers can feed has a capacity (StorageLimits); a new key in a full
// table evicts the entry written longest ago, except the known destinations, which evict their
// smallest hash, and the paths, which each source holds within its share (path_table.hpp). The
// path-request tag queue and tag set always hold the same keys. Not here: persistence (the host's
// file-backed store wraps this one), locking (the node core calls it under the host's node lock).
#pragma once

#include "mesh-core/constants.hpp"
#include "mesh-core/transport/bounded_map.hpp"
#include "mesh-core/transport/known_destination_table.hpp"
#include "mesh-core/transport/packet_hash_set.hpp"
#include "mesh-core/transport/path_table.hpp"
#include "mesh-core/transport/storage.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace morva::mesh {

inline constexpr std::size_t KNOWN_DESTINATION_CAPACITY = 50000;
inline constexpr std::size_t PACKET_HASH_CAPACITY = 100000;
inline constexpr std::size_t PATH_REQUEST_TAG_CAPACITY = 32000;
// Paths one source may hold: room for a transport neighbour's whole network, and a fifth of the
// table, so that no source's flood of fresh identities takes the paths learned elsewhere.
inline constexpr std::size_t PATHS_PER_SOURCE = MAX_PATH_ENTRIES / 5;

struct StorageLimits {
  std::size_t paths = MAX_PATH_ENTRIES;
  std::size_t paths_per_source = PATHS_PER_SOURCE;
  std::size_t reverse = MAX_REVERSE_ENTRIES;
  std::size_t links = MAX_LINK_ENTRIES;
  std::size_t announces = MAX_ANNOUNCE_ENTRIES;
  std::size_t cached_announces = MAX_CACHED_ANNOUNCES;
  std::size_t rates = MAX_RATE_ENTRIES;
  std::size_t receipts = MAX_RECEIPTS;
  std::size_t path_request_times = MAX_PATH_REQUEST_TIMES;
  std::size_t known_ratchets = MAX_KNOWN_RATCHETS;
  std::size_t local_client_destinations = MAX_LOCAL_CLIENT_DESTINATIONS;
  std::size_t client_announces_per_interface = MAX_CLIENT_ANNOUNCES_PER_INTERFACE;
  std::size_t discovery_path_requests = MAX_DISCOVERY_PATH_REQUESTS;
  std::size_t known_destinations = KNOWN_DESTINATION_CAPACITY;
  std::size_t packet_hashes = PACKET_HASH_CAPACITY;
  std::size_t path_request_tags = PATH_REQUEST_TAG_CAPACITY;
};

struct KnownRatchet {
  Key32 ratchet{};
  TimeMs learned_at = 0;
};

class MemoryStorage final : public Storage {
 public:
  explicit MemoryStorage(const StorageLimits& limits = StorageLimits{});

#define MORVA_STORAGE_OP MORVA_STORAGE_OVERRIDE
#include "mesh-core/transport/storage_operations.def"

  // Beside the interface: readers for the host's status requests and for the persisting store.
  [[nodiscard]] std::vector<std::pair<DestinationHash, RateEntry>> rate_table_entries() const;
  [[nodiscard]] std::optional<Bytes> ratchet_keys(const DestinationHash& destination) const;
  // The identity remembered for `destination`, made again from its keys.
  [[nodiscard]] std::optional<MeshIdentity> known_destination(const DestinationHash& destination) const;
  [[nodiscard]] const KnownDestinationTable& known_destinations() const { return known_destinations_; }
  [[nodiscard]] std::optional<KnownRatchet> known_ratchet(const DestinationHash& destination) const;
  [[nodiscard]] const PacketHashSet& packet_hashes() const { return packet_hashes_; }

 private:
  StorageLimits limits_;
  std::deque<PathRequestTagKey> tag_queue_;
  std::set<PathRequestTagKey> tag_set_;
  PathTable paths_;
  std::map<DestinationHash, PathState> path_states_;
  BoundedMap<Hash16, ReverseEntry> reverse_;
  BoundedMap<LinkId, LinkEntry> links_;
  BoundedMap<DestinationHash, AnnounceEntry> announces_;
  BoundedMap<DestinationHash, Bytes> announce_cache_;
  BoundedMap<DestinationHash, RateEntry> rates_;
  BoundedMap<Hash16, PacketReceipt> receipts_;
  BoundedMap<DestinationHash, TimeMs> path_request_times_;
  // Known identities by their public keys, a third of what a whole identity takes, in a table of
  // up to 50,000. They stay long after the announces they came in, which arrive among many
  // short-lived buffers: held in blocks of their own, they never pin a page of freed memory that
  // the allocator could otherwise hand back.
  KnownDestinationTable known_destinations_;
  BoundedMap<DestinationHash, KnownRatchet> known_ratchets_;
  std::map<InterfaceId, BoundedMap<DestinationHash, bool>> client_announces_;
  BoundedMap<DestinationHash, TimeMs> local_client_destinations_;
  BoundedMap<DestinationHash, DiscoveryPathRequest> discovery_requests_;
  std::map<DestinationHash, Bytes> own_ratchet_keys_;
  PacketHashSet packet_hashes_;
};

}  // namespace morva::mesh
