// The storage interface through which the transport reaches every routing table, and the
// duplicate-suppression set of packet hashes.
//
// Contract: lookups return a pointer into the table (null when absent) that is valid only until
// the next call on the storage; listings return copies in ascending key order; inserting under a
// present key replaces the value; removing an absent key does nothing; nothing fails. Times are
// node-clock milliseconds; ages are now minus the stored time, saturating at 0.
// Not here: what to insert or when to expire (the transport decides), persistence (the file-backed
// store of the host wraps a MemoryStorage).
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-core/transport/tables.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace morva::mesh {

class Storage {
 public:
  virtual ~Storage() = default;

  [[nodiscard]] virtual const PacketReceipt* get_receipt(const Hash16& truncated_hash) const = 0;
  [[nodiscard]] virtual const ReverseEntry* get_reverse(const Hash16& truncated_hash) const = 0;
  virtual std::optional<PathEntry> remove_path(const DestinationHash& destination) = 0;
  virtual void set_receipt(const Hash16& truncated_hash, PacketReceipt receipt) = 0;
  virtual void set_reverse(const Hash16& truncated_hash, ReverseEntry entry) = 0;
  // Removes every path whose expiry is earlier than now; their keys in ascending order.
  virtual std::vector<DestinationHash> expire_paths(TimeMs now) = 0;
  [[nodiscard]] virtual const AnnounceEntry* get_announce(const DestinationHash& destination) const = 0;
  [[nodiscard]] virtual std::vector<std::pair<DestinationHash, PathEntry>> path_entries() const = 0;
  virtual void set_announce(const DestinationHash& destination, AnnounceEntry entry) = 0;
  // Insert or replace under the known-destination capacity: when full, a new destination evicts
  // the one with the smallest hash.
  virtual void remember_known_destination(const DestinationHash& destination, MeshIdentity identity) = 0;
  [[nodiscard]] virtual std::vector<DestinationHash> announce_destinations() const = 0;
  [[nodiscard]] virtual const LinkEntry* get_link(const LinkId& link) const = 0;
  [[nodiscard]] virtual std::optional<PathState> path_state(const DestinationHash& destination) const = 0;
  virtual std::optional<ReverseEntry> take_reverse(const Hash16& truncated_hash) = 0;
  virtual void set_link(const LinkId& link, LinkEntry entry) = 0;
  virtual void set_path_state(const DestinationHash& destination, PathState state) = 0;
  virtual void add_packet_hash(const Hash32& packet_hash) = 0;
  // Removes every receipt older than its own time-out (measured from its send time).
  virtual std::vector<PacketReceipt> expire_receipts(TimeMs now) = 0;
  // Removes reverse entries older than `timeout_ms`; the count removed.
  virtual std::size_t expire_reverse(TimeMs now, TimeMs timeout_ms) = 0;
  [[nodiscard]] virtual bool has_packet_hash(const Hash32& packet_hash) const = 0;
  virtual std::optional<AnnounceEntry> remove_announce(const DestinationHash& destination) = 0;
  [[nodiscard]] virtual AnnounceEntry* get_announce_mut(const DestinationHash& destination) = 0;
  [[nodiscard]] virtual const RateEntry* get_rate(const DestinationHash& destination) const = 0;
  virtual void set_rate(const DestinationHash& destination, RateEntry entry) = 0;
  [[nodiscard]] virtual const Bytes* cached_announce(const DestinationHash& destination) const = 0;
  [[nodiscard]] virtual LinkEntry* get_link_mut(const LinkId& link) = 0;
  virtual void cache_announce(const DestinationHash& destination, Bytes packet) = 0;
  // Validated entries older than `timeout_ms`, and unvalidated ones past their proof deadline.
  virtual std::vector<std::pair<LinkId, LinkEntry>> expire_links(TimeMs now, TimeMs timeout_ms) = 0;
  // Removes cached announces of destinations without a path that are not in `keep`.
  virtual void cull_announce_cache(const std::set<DestinationHash>& keep) = 0;
  [[nodiscard]] virtual std::optional<TimeMs> earliest_path_expiry() const = 0;
  // True when the interface announces the destination for the first time.
  virtual bool add_client_announce(InterfaceId interface, const DestinationHash& destination) = 0;
  // Removes known ratchets learned at least `max_age_ms` ago; the count removed.
  virtual std::size_t expire_ratchets(TimeMs now, TimeMs max_age_ms) = 0;
  [[nodiscard]] virtual std::optional<TimeMs> last_path_request(const DestinationHash& destination) const = 0;
  virtual void set_last_path_request(const DestinationHash& destination, TimeMs time) = 0;
  // True when the key was seen before; otherwise records it (the last 32000 keys are kept).
  virtual bool check_path_request_tag(const PathRequestTagKey& key) = 0;
  // Smallest deadline over the link table: validated, time + timeout (saturating); otherwise the
  // proof deadline.
  [[nodiscard]] virtual std::optional<TimeMs> earliest_link_deadline(TimeMs timeout_ms) const = 0;
  virtual void remember_ratchet(const DestinationHash& destination, const Key32& ratchet, TimeMs now) = 0;
  virtual void store_ratchet_keys(const DestinationHash& destination, Bytes keys) = 0;
  // Removes the path states, then the rate entries, of destinations without a path.
  virtual void cull_pathless_state() = 0;
  // Smallest send time + time-out (saturating) among pending receipts.
  [[nodiscard]] virtual std::optional<TimeMs> earliest_receipt_deadline() const = 0;
  virtual void remove_client_interface(InterfaceId interface) = 0;
  [[nodiscard]] virtual std::optional<DiscoveryPathRequest> discovery_path_request(
      const DestinationHash& destination) const = 0;
  virtual std::vector<DestinationHash> remove_interface_paths(InterfaceId interface) = 0;
  virtual void set_discovery_path_request(const DestinationHash& destination,
                                          DiscoveryPathRequest request) = 0;
  virtual void set_local_client_destination(const DestinationHash& destination, TimeMs time) = 0;
  virtual void remove_discovery_path_request(const DestinationHash& destination) = 0;
  // Removes requests whose expiry is at or before now; the count removed.
  virtual std::size_t expire_discovery_path_requests(TimeMs now) = 0;
  [[nodiscard]] virtual std::vector<DestinationHash> local_client_destinations() const = 0;
  // Removes destinations last announced at least `max_age_ms` ago; the count removed.
  virtual std::size_t expire_local_client_destinations(TimeMs now, TimeMs max_age_ms) = 0;
  // Removes every link entry whose next-hop or received interface is `interface`.
  virtual std::vector<std::pair<LinkId, LinkEntry>> remove_interface_links(InterfaceId interface) = 0;
  [[nodiscard]] virtual std::vector<DestinationHash> discovery_path_requests() const = 0;
  // Removes every reverse entry whose received or outbound interface is `interface`.
  virtual std::size_t remove_interface_reverse(InterfaceId interface) = 0;
  [[nodiscard]] virtual const PathEntry* get_path(const DestinationHash& destination) const = 0;
  virtual void set_path(const DestinationHash& destination, PathEntry entry) = 0;
};

// The key of the path-request tag store: destination hash ‖ request tag.
[[nodiscard]] PathRequestTagKey path_request_tag_key(const DestinationHash& destination,
                                                     std::span<const std::uint8_t, 16> tag);

}  // namespace morva::mesh
