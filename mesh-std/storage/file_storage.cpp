// The file-backed table storage: opening (directory, loads), the six operations it handles
// itself, the flush of known destinations and packet hashes, and plain forwarding of the rest.
//
// Invariants: node times convert to UNIX times through `epoch_offset_ms` (UNIX ms = offset +
// node ms, saturating); a ratchet saved before this opening loads with node time 0; records
// another writer added to `known_destinations` survive every flush.
// Not here: the byte layouts (storage_files), the node lock (the caller holds it).
#include "mesh-std/storage/file_storage.hpp"

#include "base/os_error.hpp"
#include "mesh-core/log.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

namespace morva::mesh {

namespace {

spdlog::logger& storage_log() {
  static spdlog::logger& logger = mesh_logger("mesh_std::storage");
  return logger;
}

double unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

StorageLimits memory_limits() {
  StorageLimits limits;
  limits.known_destinations = KNOWN_DESTINATION_CAPACITY;
  return limits;
}

// Seconds as a float to whole milliseconds: negative or not a number 0, too large the maximum.
std::uint64_t saturating_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms) || ms <= 0.0) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

FileStorage::FileStorage(const std::filesystem::path& dir, std::uint64_t epoch_offset_ms,
                         std::size_t max_known_destinations)
    : dir_(dir),
      memory_(memory_limits()),
      known_destinations_path_(dir / "known_destinations"),
      packet_hashlist_path_(dir / "packet_hashlist"),
      ratchets_dir_(dir / "ratchets"),
      ratchetkeys_dir_(dir / "ratchetkeys"),
      epoch_offset_ms_(epoch_offset_ms),
      max_known_destinations_(max_known_destinations) {}

std::expected<std::unique_ptr<FileStorage>, StackError> FileStorage::open(
    const std::filesystem::path& dir, std::uint64_t epoch_offset_ms, std::size_t max_known_destinations) {
  // The directory holds ratchet private keys (and beside them the transport identity).
  if (auto made = storage::private_directory(dir); !made) {
    return std::unexpected(StackError::storage("Failed to create storage dir: " + made.error().message()));
  }
  std::unique_ptr<FileStorage> storage(new FileStorage(dir, epoch_offset_ms, max_known_destinations));
  storage->load();
  return storage;
}

std::expected<std::unique_ptr<FileStorage>, StackError> FileStorage::open(const std::filesystem::path& dir) {
  return open(dir, unix_now_ms());
}

void FileStorage::load() {
  if (auto loaded = load_known_destinations(known_destinations_path_)) {
    if (!loaded->empty()) storage_log().info("Loaded {} known destinations from storage", loaded->size());
    for (const auto& [destination, record] : *loaded) {
      // A record whose keys form no identity stays in the table (and the file) but not in memory.
      if (auto identity = MeshIdentity::from_public_key_slice(record.public_key)) {
        memory_.remember_known_destination(destination, std::move(*identity));
      }
    }
    known_destination_table_ = std::move(*loaded);
  } else {
    storage_log().warn("Failed to load known_destinations: {}", loaded.error().message());
  }

  if (auto hashes = load_packet_hashlist(packet_hashlist_path_)) {
    if (!hashes->empty()) storage_log().info("Loaded {} packet hashes from storage", hashes->size());
    for (const Hash32& hash : *hashes) packet_hashes_.restore(hash);
  } else {
    storage_log().warn("Failed to load packet_hashlist: {}", hashes.error().message());
  }

  if (auto ratchets = load_known_ratchets(ratchets_dir_)) {
    for (const StoredRatchet& stored : *ratchets) {
      const std::uint64_t received_ms = saturating_ms(stored.received);
      const TimeMs node_time = received_ms > epoch_offset_ms_ ? received_ms - epoch_offset_ms_ : 0;
      memory_.remember_ratchet(stored.destination, stored.ratchet, node_time);
      ratchet_destinations_.insert(stored.destination);
    }
  }
  if (auto keys = load_ratchet_keys(ratchetkeys_dir_)) {
    for (auto& [destination, bytes] : *keys) memory_.store_ratchet_keys(destination, std::move(bytes));
  }
  packet_hashes_dirty_ = false;
  known_destinations_dirty_ = false;
}

void FileStorage::remember_known_destination(const DestinationHash& destination, MeshIdentity identity) {
  memory_.remember_known_destination(destination, std::move(identity));
  known_destinations_dirty_ = true;
}

void FileStorage::add_packet_hash(const Hash32& packet_hash) {
  packet_hashes_.add(packet_hash);
  packet_hashes_dirty_ = true;  // also for a hash already present
}

bool FileStorage::has_packet_hash(const Hash32& packet_hash) const {
  return packet_hashes_.contains(packet_hash);
}

void FileStorage::remember_ratchet(const DestinationHash& destination, const Key32& ratchet, TimeMs now) {
  memory_.remember_ratchet(destination, ratchet, now);
  const std::uint64_t unix_ms = now > std::numeric_limits<std::uint64_t>::max() - epoch_offset_ms_
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : epoch_offset_ms_ + now;
  const double received = static_cast<double>(unix_ms) / 1000.0;
  if (auto saved = save_known_ratchet(ratchets_dir_, destination, ratchet, received); !saved) {
    storage_log().warn("Failed to persist known ratchet: {}", saved.error().message());
    return;
  }
  ratchet_destinations_.insert(destination);
}

void FileStorage::store_ratchet_keys(const DestinationHash& destination, Bytes keys) {
  if (auto saved = save_ratchet_keys(ratchetkeys_dir_, destination, keys); !saved) {
    storage_log().warn("Failed to persist ratchet keys: {}", saved.error().message());
  }
  memory_.store_ratchet_keys(destination, std::move(keys));
}

std::size_t FileStorage::expire_ratchets(TimeMs now, TimeMs max_age_ms) {
  std::vector<DestinationHash> expired;
  for (auto it = ratchet_destinations_.begin(); it != ratchet_destinations_.end();) {
    auto known = memory_.known_ratchet(*it);
    if (!known) {
      // No longer in the tables (evicted): nothing of it to expire here.
      it = ratchet_destinations_.erase(it);
      continue;
    }
    const TimeMs age = now > known->learned_at ? now - known->learned_at : 0;
    if (age >= max_age_ms) expired.push_back(*it);
    ++it;
  }
  const std::size_t removed = memory_.expire_ratchets(now, max_age_ms);
  for (const DestinationHash& destination : expired) {
    remove_known_ratchet(ratchets_dir_, destination);
    ratchet_destinations_.erase(destination);
  }
  return removed;
}

void FileStorage::flush() {
  if (!known_destinations_dirty_ && !packet_hashes_dirty_) {
    storage_log().debug("Flush skipped — nothing dirty");
    return;
  }
  if (known_destinations_dirty_) {
    const double now = unix_now_seconds();
    for (const auto& [destination, identity] : memory_.known_destinations()) {
      auto [it, inserted] = known_destination_table_.try_emplace(destination);
      if (inserted) it->second.packet_hash.assign(32, 0);
      it->second.timestamp = now;
      it->second.public_key = identity.public_key_bytes();
    }
    bound(known_destination_table_);
    KnownDestinationMap merged = known_destination_table_;
    // Records another writer put in the file since survive; a hash in both keeps the table's.
    if (auto on_disk = load_known_destinations(known_destinations_path_)) merged.merge(*on_disk);
    bound(merged);
    if (auto saved = save_known_destinations(known_destinations_path_, merged); saved) {
      known_destinations_dirty_ = false;
      storage_log().debug("Saved {} known destinations to storage", merged.size());
    } else {
      storage_log().error("Failed to save known_destinations: {}", saved.error().message());
    }
  }
  if (packet_hashes_dirty_) {
    std::vector<Hash32> list(packet_hashes_.current().begin(), packet_hashes_.current().end());
    list.insert(list.end(), packet_hashes_.previous().begin(), packet_hashes_.previous().end());
    auto bytes = encode_packet_hashlist(list);
    auto saved = bytes ? storage::write_atomic(packet_hashlist_path_, *bytes)
                       : std::expected<void, StackError>(std::unexpected(bytes.error()));
    if (saved) {
      packet_hashes_dirty_ = false;
      storage_log().debug("Saved {} packet hashes to storage", list.size());
    } else {
      storage_log().error("Failed to save packet_hashlist: {}", saved.error().message());
    }
  }
}

void FileStorage::bound(KnownDestinationMap& records) const {
  if (records.size() <= max_known_destinations_) return;
  std::vector<std::pair<double, DestinationHash>> droppable;
  for (const auto& [destination, record] : records) {
    if (memory_.known_destination(destination) == nullptr)
      droppable.emplace_back(record.timestamp, destination);
  }
  std::sort(droppable.begin(), droppable.end());
  for (const auto& [timestamp, destination] : droppable) {
    if (records.size() <= max_known_destinations_) break;
    records.erase(destination);
  }
}

// ---- Forwarded unchanged -----------------------------------------------------------------------------

const PacketReceipt* FileStorage::get_receipt(const Hash16& truncated_hash) const {
  return memory_.get_receipt(truncated_hash);
}
const ReverseEntry* FileStorage::get_reverse(const Hash16& truncated_hash) const {
  return memory_.get_reverse(truncated_hash);
}
std::optional<PathEntry> FileStorage::remove_path(const DestinationHash& destination) {
  return memory_.remove_path(destination);
}
void FileStorage::set_receipt(const Hash16& truncated_hash, PacketReceipt receipt) {
  memory_.set_receipt(truncated_hash, std::move(receipt));
}
void FileStorage::set_reverse(const Hash16& truncated_hash, ReverseEntry entry) {
  memory_.set_reverse(truncated_hash, std::move(entry));
}
std::vector<DestinationHash> FileStorage::expire_paths(TimeMs now) { return memory_.expire_paths(now); }
const AnnounceEntry* FileStorage::get_announce(const DestinationHash& destination) const {
  return memory_.get_announce(destination);
}
std::vector<std::pair<DestinationHash, PathEntry>> FileStorage::path_entries() const {
  return memory_.path_entries();
}
void FileStorage::set_announce(const DestinationHash& destination, AnnounceEntry entry) {
  memory_.set_announce(destination, std::move(entry));
}
std::vector<DestinationHash> FileStorage::announce_destinations() const {
  return memory_.announce_destinations();
}
const LinkEntry* FileStorage::get_link(const LinkId& link) const { return memory_.get_link(link); }
std::optional<PathState> FileStorage::path_state(const DestinationHash& destination) const {
  return memory_.path_state(destination);
}
std::optional<ReverseEntry> FileStorage::take_reverse(const Hash16& truncated_hash) {
  return memory_.take_reverse(truncated_hash);
}
void FileStorage::set_link(const LinkId& link, LinkEntry entry) { memory_.set_link(link, std::move(entry)); }
void FileStorage::set_path_state(const DestinationHash& destination, PathState state) {
  memory_.set_path_state(destination, std::move(state));
}
std::vector<PacketReceipt> FileStorage::expire_receipts(TimeMs now) { return memory_.expire_receipts(now); }
std::size_t FileStorage::expire_reverse(TimeMs now, TimeMs timeout_ms) {
  return memory_.expire_reverse(now, timeout_ms);
}
std::optional<AnnounceEntry> FileStorage::remove_announce(const DestinationHash& destination) {
  return memory_.remove_announce(destination);
}
AnnounceEntry* FileStorage::get_announce_mut(const DestinationHash& destination) {
  return memory_.get_announce_mut(destination);
}
const RateEntry* FileStorage::get_rate(const DestinationHash& destination) const {
  return memory_.get_rate(destination);
}
void FileStorage::set_rate(const DestinationHash& destination, RateEntry entry) {
  memory_.set_rate(destination, std::move(entry));
}
const Bytes* FileStorage::cached_announce(const DestinationHash& destination) const {
  return memory_.cached_announce(destination);
}
LinkEntry* FileStorage::get_link_mut(const LinkId& link) { return memory_.get_link_mut(link); }
void FileStorage::cache_announce(const DestinationHash& destination, Bytes packet) {
  memory_.cache_announce(destination, std::move(packet));
}
std::vector<std::pair<LinkId, LinkEntry>> FileStorage::expire_links(TimeMs now, TimeMs timeout_ms) {
  return memory_.expire_links(now, timeout_ms);
}
void FileStorage::cull_announce_cache(const std::set<DestinationHash>& keep) {
  memory_.cull_announce_cache(keep);
}
std::optional<TimeMs> FileStorage::earliest_path_expiry() const { return memory_.earliest_path_expiry(); }
bool FileStorage::add_client_announce(InterfaceId interface, const DestinationHash& destination) {
  return memory_.add_client_announce(interface, destination);
}
std::optional<TimeMs> FileStorage::last_path_request(const DestinationHash& destination) const {
  return memory_.last_path_request(destination);
}
void FileStorage::set_last_path_request(const DestinationHash& destination, TimeMs time) {
  memory_.set_last_path_request(destination, time);
}
bool FileStorage::check_path_request_tag(const PathRequestTagKey& key) {
  return memory_.check_path_request_tag(key);
}
std::optional<TimeMs> FileStorage::earliest_link_deadline(TimeMs timeout_ms) const {
  return memory_.earliest_link_deadline(timeout_ms);
}
void FileStorage::cull_pathless_state() { memory_.cull_pathless_state(); }
std::optional<TimeMs> FileStorage::earliest_receipt_deadline() const {
  return memory_.earliest_receipt_deadline();
}
void FileStorage::remove_client_interface(InterfaceId interface) {
  memory_.remove_client_interface(interface);
}
std::optional<DiscoveryPathRequest> FileStorage::discovery_path_request(
    const DestinationHash& destination) const {
  return memory_.discovery_path_request(destination);
}
std::vector<DestinationHash> FileStorage::remove_interface_paths(InterfaceId interface) {
  return memory_.remove_interface_paths(interface);
}
void FileStorage::set_discovery_path_request(const DestinationHash& destination,
                                             DiscoveryPathRequest request) {
  memory_.set_discovery_path_request(destination, std::move(request));
}
void FileStorage::set_local_client_destination(const DestinationHash& destination, TimeMs time) {
  memory_.set_local_client_destination(destination, time);
}
void FileStorage::remove_discovery_path_request(const DestinationHash& destination) {
  memory_.remove_discovery_path_request(destination);
}
std::size_t FileStorage::expire_discovery_path_requests(TimeMs now) {
  return memory_.expire_discovery_path_requests(now);
}
std::vector<DestinationHash> FileStorage::local_client_destinations() const {
  return memory_.local_client_destinations();
}
std::size_t FileStorage::expire_local_client_destinations(TimeMs now, TimeMs max_age_ms) {
  return memory_.expire_local_client_destinations(now, max_age_ms);
}
std::vector<std::pair<LinkId, LinkEntry>> FileStorage::remove_interface_links(InterfaceId interface) {
  return memory_.remove_interface_links(interface);
}
std::vector<DestinationHash> FileStorage::discovery_path_requests() const {
  return memory_.discovery_path_requests();
}
std::size_t FileStorage::remove_interface_reverse(InterfaceId interface) {
  return memory_.remove_interface_reverse(interface);
}
const PathEntry* FileStorage::get_path(const DestinationHash& destination) const {
  return memory_.get_path(destination);
}
void FileStorage::set_path(const DestinationHash& destination, PathEntry entry) {
  memory_.set_path(destination, std::move(entry));
}

const MemoryStorage* memory_tables(const Storage& storage) {
  if (const auto* memory = dynamic_cast<const MemoryStorage*>(&storage)) return memory;
  if (const auto* file = dynamic_cast<const FileStorage*>(&storage)) return &file->memory();
  return nullptr;
}

}  // namespace morva::mesh
