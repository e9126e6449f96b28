// MemoryStorage: the transport tables in memory, with their removal rules and capacities.
// Expiry walks visit each table once in key order and remove in the same walk.
#include "mesh-core/transport/memory_storage.hpp"

#include "base/saturating.hpp"

#include <algorithm>
#include <limits>

namespace morva::mesh {
namespace {

// An empty `best` takes whatever candidate comes first, so a walk over an empty table leaves it
// empty and the caller reports that there is no deadline.
void keep_min(std::optional<TimeMs>& best, TimeMs candidate) {
  if (!best || candidate < *best) best = candidate;
}

}  // namespace

// `limits_` is declared first and so built first. It is kept because three limits are read later,
// at each call: known destinations, path-request tags and client announces per interface.
// `path_states_` and `own_ratchet_keys_` are plain maps and take no capacity here.
MemoryStorage::MemoryStorage(const StorageLimits& limits)
    : limits_(limits),
      paths_(limits.paths, limits.paths_per_source),
      reverse_(limits.reverse),
      links_(limits.links),
      announces_(limits.announces),
      announce_cache_(limits.cached_announces),
      rates_(limits.rates),
      receipts_(limits.receipts),
      path_request_times_(limits.path_request_times),
      known_ratchets_(limits.known_ratchets),
      local_client_destinations_(limits.local_client_destinations),
      discovery_requests_(limits.discovery_path_requests),
      packet_hashes_(limits.packet_hashes) {}

// Returns a pointer to the table's own entry, null when absent. Don't hold it across a call that
// can evict or expire receipts.
const PacketReceipt* MemoryStorage::get_receipt(const Hash16& truncated_hash) const {
  return receipts_.find(truncated_hash);
}

const ReverseEntry* MemoryStorage::get_reverse(const Hash16& truncated_hash) const {
  return reverse_.find(truncated_hash);
}

// Takes out the path alone. The destination's path state, rate entry and cached announce stay
// until `cull_pathless_state` and `cull_announce_cache` run.
std::optional<PathEntry> MemoryStorage::remove_path(const DestinationHash& destination) {
  return paths_.erase(destination);
}

void MemoryStorage::set_receipt(const Hash16& truncated_hash, PacketReceipt receipt) {
  receipts_.insert(truncated_hash, std::move(receipt));
}

void MemoryStorage::set_reverse(const Hash16& truncated_hash, ReverseEntry entry) {
  reverse_.insert(truncated_hash, entry);
}

// A path goes only once `now` is past its expiry: at 1000, one expiring at 999 is removed and one
// expiring at 1000 stays. The keys come back in ascending order, and the removed entries are
// dropped.
std::vector<DestinationHash> MemoryStorage::expire_paths(TimeMs now) {
  auto removed = paths_.erase_expired(now);
  std::vector<DestinationHash> keys;
  keys.reserve(removed.size());
  for (auto& [key, entry] : removed) keys.push_back(key);
  return keys;
}

const AnnounceEntry* MemoryStorage::get_announce(const DestinationHash& destination) const {
  return announces_.find(destination);
}

PathListing MemoryStorage::path_entries() const {
  PathListing out;
  out.reserve(paths_.size());
  paths_.for_each(
      [&out](const DestinationHash& key, const PathEntry& entry) { out.emplace_back(key, entry); });
  return out;
}

void MemoryStorage::set_announce(const DestinationHash& destination, AnnounceEntry entry) {
  announces_.insert(destination, std::move(entry));
}

// Only the public key bytes are kept, and `known_destination` builds the identity again from them.
// The table stores no capacity of its own, so the limit, which must be at least 1, goes with each
// call.
void MemoryStorage::remember_known_destination(const DestinationHash& destination, MeshIdentity identity) {
  known_destinations_.remember(destination, identity.public_key_bytes(), limits_.known_destinations);
}

std::vector<DestinationHash> MemoryStorage::announce_destinations() const { return announces_.keys(); }

const LinkEntry* MemoryStorage::get_link(const LinkId& link) const { return links_.find(link); }

std::optional<PathState> MemoryStorage::path_state(const DestinationHash& destination) const {
  auto it = path_states_.find(destination);
  if (it == path_states_.end()) return std::nullopt;
  return it->second;
}

// Removes the entry as it hands it over, so a second call with the same hash finds nothing unless
// it was set again.
std::optional<ReverseEntry> MemoryStorage::take_reverse(const Hash16& truncated_hash) {
  return reverse_.erase(truncated_hash);
}

void MemoryStorage::set_link(const LinkId& link, LinkEntry entry) { links_.insert(link, std::move(entry)); }

void MemoryStorage::set_path_state(const DestinationHash& destination, PathState state) {
  path_states_.insert_or_assign(destination, state);
}

// With a maximum of 10, the 6th hash turns the current generation into the previous one. Adding a
// hash held only in the previous generation copies it into the current one, so it outlives the
// next rotation.
void MemoryStorage::add_packet_hash(const Hash32& packet_hash) { packet_hashes_.add(packet_hash); }

std::vector<PacketReceipt> MemoryStorage::expire_receipts(TimeMs now) {
  // Sent at 100 with a timeout of 50, a receipt stays at 150 and goes at 151. The saturating
  // subtraction gives a send time later than `now` an age of 0 instead of a huge one. Status is
  // not looked at, so delivered receipts leave by age too.
  auto removed = receipts_.erase_if(
      [now](const Hash16&, const PacketReceipt& r) { return sat_sub(now, r.send_time) > r.timeout; });
  std::vector<PacketReceipt> out;
  out.reserve(removed.size());
  for (auto& [key, receipt] : removed) out.push_back(std::move(receipt));
  return out;
}

std::size_t MemoryStorage::expire_reverse(TimeMs now, TimeMs timeout_ms) {
  return reverse_
      .erase_if([&](const Hash16&, const ReverseEntry& e) { return sat_sub(now, e.time) > timeout_ms; })
      .size();
}

bool MemoryStorage::has_packet_hash(const Hash32& packet_hash) const {
  return packet_hashes_.contains(packet_hash);
}

std::optional<AnnounceEntry> MemoryStorage::remove_announce(const DestinationHash& destination) {
  return announces_.erase(destination);
}

AnnounceEntry* MemoryStorage::get_announce_mut(const DestinationHash& destination) {
  return announces_.find_mut(destination);
}

const RateEntry* MemoryStorage::get_rate(const DestinationHash& destination) const {
  return rates_.find(destination);
}

void MemoryStorage::set_rate(const DestinationHash& destination, RateEntry entry) {
  rates_.insert(destination, entry);
}

const Bytes* MemoryStorage::cached_announce(const DestinationHash& destination) const {
  return announce_cache_.find(destination);
}

LinkEntry* MemoryStorage::get_link_mut(const LinkId& link) { return links_.find_mut(link); }

void MemoryStorage::cache_announce(const DestinationHash& destination, Bytes packet) {
  announce_cache_.insert(destination, std::move(packet));
}

// The removed links are returned with their ids, so the caller can still act on them.
LinkListing MemoryStorage::expire_links(TimeMs now, TimeMs timeout_ms) {
  return links_.erase_if([&](const LinkId&, const LinkEntry& e) {
    // Until validated, a link lives by its absolute proof deadline and `timeout_ms` plays no part;
    // afterwards it lives by the time since `e.time`. A deadline of 43000 removes it at 43001; a
    // validated link with time 10000 and timeout 900000 stays through 910000.
    return e.validated ? sat_sub(now, e.time) > timeout_ms : now > e.proof_deadline;
  });
}

// Looks at the paths as they stand now, so expire paths first if their announces are to go in the
// same round. Destinations in `keep` stay even without a path.
void MemoryStorage::cull_announce_cache(const std::set<DestinationHash>& keep) {
  announce_cache_.erase_if(
      [&](const DestinationHash& d, const Bytes&) { return !paths_.contains(d) && !keep.contains(d); });
}

// At the returned time `expire_paths` still removes nothing; the path goes one tick later.
std::optional<TimeMs> MemoryStorage::earliest_path_expiry() const { return paths_.earliest_expiry(); }

// True when the destination is new on this interface; the same destination on another interface
// counts separately. The stored `bool` carries nothing, as only the key's presence is read.
bool MemoryStorage::add_client_announce(InterfaceId interface, const DestinationHash& destination) {
  auto it = client_announces_.find(interface);
  if (it == client_announces_.end()) {
    // The map is made at the interface's first announce, and by `emplace` rather than `operator[]`
    // because it must be given its capacity.
    it = client_announces_
             .emplace(interface, BoundedMap<DestinationHash, bool>(limits_.client_announces_per_interface))
             .first;
  }
  // A repeat returns before any write, so it does not renew the entry's place in the eviction
  // order. A destination evicted by newer ones is reported as new again.
  if (it->second.contains(destination)) return false;
  it->second.insert(destination, true);
  return true;
}

std::size_t MemoryStorage::expire_ratchets(TimeMs now, TimeMs max_age_ms) {
  return known_ratchets_
      .erase_if([&](const DestinationHash&, const KnownRatchet& r) {
        // An age equal to the maximum already expires, unlike in `expire_reverse`: at 200 with a
        // maximum of 100, a ratchet learned at 100 goes and one learned at 101 stays.
        return sat_sub(now, r.learned_at) >= max_age_ms;
      })
      .size();
}

std::optional<TimeMs> MemoryStorage::last_path_request(const DestinationHash& destination) const {
  const TimeMs* time = path_request_times_.find(destination);
  if (time == nullptr) return std::nullopt;
  return *time;
}

void MemoryStorage::set_last_path_request(const DestinationHash& destination, TimeMs time) {
  path_request_times_.insert(destination, time);
}

// Both asks and records: true means the tag was already held, false means it is held from now on.
// A repeat does not move its tag in the queue, so tags leave in the order they were first
// recorded.
bool MemoryStorage::check_path_request_tag(const PathRequestTagKey& key) {
  if (tag_set_.contains(key)) return true;
  tag_queue_.push_back(key);
  tag_set_.insert(key);
  // Runs after the insertion, so the newest tag counts towards the limit: with a limit of 3,
  // recording a 4th drops the 1st, which would then pass as new.
  while (tag_queue_.size() > limits_.path_request_tags) {
    // The set must be cleared first, while the front of the queue still names the key to drop.
    // Popping first would erase the next key from the set and leave the two out of step.
    tag_set_.erase(tag_queue_.front());
    tag_queue_.pop_front();
  }
  return false;
}

// Walks all links by the same rule as `expire_links`, so both need the same `timeout_ms` for the
// deadline to match what is removed.
std::optional<TimeMs> MemoryStorage::earliest_link_deadline(TimeMs timeout_ms) const {
  std::optional<TimeMs> best;
  links_.for_each([&](const LinkId&, const LinkEntry& e) {
    // The sum saturates: a link time five below the maximum plus 900000 gives the maximum, where a
    // wrapped sum would look long overdue.
    keep_min(best, e.validated ? sat_add(e.time, timeout_ms) : e.proof_deadline);
  });
  return best;
}

// Remembering a destination again replaces its ratchet and restarts the age that `expire_ratchets`
// measures.
void MemoryStorage::remember_ratchet(const DestinationHash& destination, const Key32& ratchet, TimeMs now) {
  known_ratchets_.insert(destination, KnownRatchet{ratchet, now});
}

void MemoryStorage::store_ratchet_keys(const DestinationHash& destination, Bytes keys) {
  own_ratchet_keys_.insert_or_assign(destination, std::move(keys));
}

// Path states and rates have no keep set, unlike the announce cache: whatever lacks a path at this
// moment goes, even if it was set just before.
void MemoryStorage::cull_pathless_state() {
  std::erase_if(path_states_, [this](const auto& entry) { return !paths_.contains(entry.first); });
  rates_.erase_if([this](const DestinationHash& d, const RateEntry&) { return !paths_.contains(d); });
}

std::optional<TimeMs> MemoryStorage::earliest_receipt_deadline() const {
  std::optional<TimeMs> best;
  receipts_.for_each([&best](const Hash16&, const PacketReceipt& r) {
    // Only pending receipts set a deadline: sent at 100 with a timeout of 5 gives 105, and
    // `expire_receipts` removes it from 106.
    if (r.status == RECEIPT_PENDING) keep_min(best, sat_add(r.send_time, r.timeout));
  });
  return best;
}

// Forgets what was announced on the interface, so if it returns, its destinations count as new
// again.
void MemoryStorage::remove_client_interface(InterfaceId interface) { client_announces_.erase(interface); }

std::optional<DiscoveryPathRequest> MemoryStorage::discovery_path_request(
    const DestinationHash& destination) const {
  const DiscoveryPathRequest* request = discovery_requests_.find(destination);
  if (request == nullptr) return std::nullopt;
  return *request;
}

std::vector<DestinationHash> MemoryStorage::remove_interface_paths(InterfaceId interface) {
  auto removed = paths_.erase_if(
      [interface](const DestinationHash&, const PathEntry& p) { return p.receiving_interface == interface; });
  std::vector<DestinationHash> keys;
  keys.reserve(removed.size());
  for (auto& [key, entry] : removed) keys.push_back(key);
  return keys;
}

void MemoryStorage::set_discovery_path_request(const DestinationHash& destination,
                                               DiscoveryPathRequest request) {
  discovery_requests_.insert(destination, request);
}

void MemoryStorage::set_local_client_destination(const DestinationHash& destination, TimeMs time) {
  local_client_destinations_.insert(destination, time);
}

void MemoryStorage::remove_discovery_path_request(const DestinationHash& destination) {
  discovery_requests_.erase(destination);
}

std::size_t MemoryStorage::expire_discovery_path_requests(TimeMs now) {
  // A request goes at its expiry time itself, not one tick after as a path does: at 1000, one
  // expiring at 1000 is removed and one expiring at 1001 stays.
  return discovery_requests_
      .erase_if([now](const DestinationHash&, const DiscoveryPathRequest& r) { return r.expires <= now; })
      .size();
}

std::vector<DestinationHash> MemoryStorage::local_client_destinations() const {
  return local_client_destinations_.keys();
}

std::size_t MemoryStorage::expire_local_client_destinations(TimeMs now, TimeMs max_age_ms) {
  return local_client_destinations_
      .erase_if([&](const DestinationHash&, const TimeMs& last) { return sat_sub(now, last) >= max_age_ms; })
      .size();
}

LinkListing MemoryStorage::remove_interface_links(InterfaceId interface) {
  return links_.erase_if([interface](const LinkId&, const LinkEntry& e) {
    // Either side is enough, since a link needs both interfaces to carry traffic.
    return e.next_hop_interface == interface || e.received_interface == interface;
  });
}

std::vector<DestinationHash> MemoryStorage::discovery_path_requests() const {
  return discovery_requests_.keys();
}

std::size_t MemoryStorage::remove_interface_reverse(InterfaceId interface) {
  return reverse_
      .erase_if([interface](const Hash16&, const ReverseEntry& e) {
        return e.received_interface == interface || e.outbound_interface == interface;
      })
      .size();
}

const PathEntry* MemoryStorage::get_path(const DestinationHash& destination) const {
  return paths_.find(destination);
}

void MemoryStorage::set_path(const DestinationHash& destination, PathEntry entry) {
  paths_.insert(destination, std::move(entry));
}

// The path counts towards `source`, whose new path at its full share replaces that source's oldest
// even while the table has room. Renewing a held path evicts nothing, and a path set from another
// source moves to that one's count.
void MemoryStorage::set_path_from(const IngressSource& source, const DestinationHash& destination,
                                  PathEntry entry) {
  paths_.insert(source, destination, std::move(entry));
}

std::vector<std::pair<DestinationHash, RateEntry>> MemoryStorage::rate_table_entries() const {
  std::vector<std::pair<DestinationHash, RateEntry>> out;
  out.reserve(rates_.size());
  rates_.for_each(
      [&out](const DestinationHash& key, const RateEntry& entry) { out.emplace_back(key, entry); });
  return out;
}

std::optional<Bytes> MemoryStorage::ratchet_keys(const DestinationHash& destination) const {
  auto it = own_ratchet_keys_.find(destination);
  if (it == own_ratchet_keys_.end()) return std::nullopt;
  return it->second;
}

// Builds a new identity at each call. Empty means either that the destination is not held or that
// its keys did not make an identity.
std::optional<MeshIdentity> MemoryStorage::known_destination(const DestinationHash& destination) const {
  const KnownDestinationTable::Keys* keys = known_destinations_.find(destination);
  if (keys == nullptr) return std::nullopt;
  auto identity = MeshIdentity::from_public_key_slice(*keys);  // keys of an identity: they fit
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

std::optional<KnownRatchet> MemoryStorage::known_ratchet(const DestinationHash& destination) const {
  const KnownRatchet* ratchet = known_ratchets_.find(destination);
  if (ratchet == nullptr) return std::nullopt;
  return *ratchet;
}

}  // namespace morva::mesh
