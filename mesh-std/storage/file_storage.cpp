// The file-backed table storage: opening (directory, loads), the six operations it handles
// itself, the flush of known destinations and packet hashes, and plain forwarding of the rest.
//
// Invariants: node times convert to UNIX times through `epoch_offset_ms` (UNIX ms = offset +
// node ms, saturating); a ratchet saved before this opening loads with node time 0; records
// another writer added to `known_destinations` survive every flush; the known destinations are
// held once, in the wrapped tables, and the file's records are made from them at each flush.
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
      // A record whose keys form no identity stays in the file but not in memory.
      if (auto identity = MeshIdentity::from_public_key_slice(record.public_key)) {
        memory_.remember_known_destination(destination, std::move(*identity));
      }
    }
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
    // The records are made from the one table in memory over what the file holds now: a record
    // of the file keeps its packet hash and application data, and one without an identity in
    // memory (unusable keys, evicted, or another writer's) is written back as it was.
    // A file that cannot be read is replaced with what memory holds, as at the opening.
    auto on_disk = load_known_destinations(known_destinations_path_);
    if (!on_disk) storage_log().warn("Failed to load known_destinations: {}", on_disk.error().message());
    KnownDestinationMap merged = on_disk ? std::move(*on_disk) : KnownDestinationMap{};
    const double now = unix_now_seconds();
    for (const auto& [destination, keys] : memory_.known_destinations()) {
      auto [it, inserted] = merged.try_emplace(destination);
      if (inserted) it->second.packet_hash.assign(32, 0);
      it->second.timestamp = now;
      it->second.public_key = keys;
    }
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
    if (!memory_.known_destinations().contains(destination))
      droppable.emplace_back(record.timestamp, destination);
  }
  std::sort(droppable.begin(), droppable.end());
  for (const auto& [timestamp, destination] : droppable) {
    if (records.size() <= max_known_destinations_) break;
    records.erase(destination);
  }
}

// ---- Forwarded unchanged -----------------------------------------------------------------------------

#define MORVA_STORAGE_FORWARD_persisted(kind, result, name, params, args)
#define MORVA_STORAGE_FORWARD_forwarded(kind, result, name, params, args) \
  result FileStorage::name params MORVA_STORAGE_CONST_##kind { return memory_.name args; }
#define MORVA_STORAGE_OP(kind, result, name, params, args, file) \
  MORVA_STORAGE_FORWARD_##file(kind, result, name, params, args)
#include "mesh-core/transport/storage_operations.def"
#undef MORVA_STORAGE_FORWARD_forwarded
#undef MORVA_STORAGE_FORWARD_persisted

const MemoryStorage* memory_tables(const Storage& storage) {
  if (const auto* memory = dynamic_cast<const MemoryStorage*>(&storage)) return memory;
  if (const auto* file = dynamic_cast<const FileStorage*>(&storage)) return &file->memory();
  return nullptr;
}

}  // namespace morva::mesh
