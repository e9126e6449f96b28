// `FileStorage`: the table storage of a mesh node that keeps its state in the storage directory.
// It wraps the in-memory tables and persists four of them: ratchets and ratchet keys are written
// at once, each time they change; known destinations and seen packet hashes are marked dirty and
// written by `flush`, which the driver calls on its flush interval.
//
// Invariants: every operation other than known identities, packet hashes and ratchets forwards
// unchanged to the in-memory tables; no file failure reaches a caller (each is logged); a dirty
// flag is cleared only by a successful write of its file; nothing is written at shutdown.
// Thread safety: none of its own; every call runs under the node lock.
// Not here: the file formats (storage_files), the flush timer (the driver).
#pragma once

#include "mesh-core/transport/memory_storage.hpp"
#include "mesh-core/transport/packet_hash_set.hpp"
#include "mesh-std/storage/stack_files.hpp"
#include "mesh-std/storage/storage_files.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

namespace morva::mesh {

class FileStorage final : public PersistentStorage {
 public:
  static constexpr std::size_t MAX_PACKET_HASHES = 100000;

  // Makes `dir` owner-only (`storage::private_directory`: created 0700, an existing one of ours
  // tightened, another user's refused; "Failed to create storage dir: {}", storage kind) and
  // loads known destinations, packet hashes, ratchets and ratchet keys; a file that cannot be
  // loaded is logged and that table starts empty. `epoch_offset_ms` is the UNIX time in
  // milliseconds of node time 0. At most `max_known_destinations` records are written: beyond
  // that, the oldest records without an identity in memory are dropped (peers could otherwise
  // grow the file without end, one announced destination at a time).
  [[nodiscard]] static std::expected<std::unique_ptr<FileStorage>, StackError> open(
      const std::filesystem::path& dir, std::uint64_t epoch_offset_ms,
      std::size_t max_known_destinations = KNOWN_DESTINATION_CAPACITY);
  // The same with the UNIX time now as the offset.
  [[nodiscard]] static std::expected<std::unique_ptr<FileStorage>, StackError> open(
      const std::filesystem::path& dir);

#define MORVA_STORAGE_OP MORVA_STORAGE_OVERRIDE
#include "mesh-core/transport/storage_operations.def"

  // Writes the dirty files: known destinations merged with what the file holds now, then packet
  // hashes; every failure is logged and leaves its flag set.
  void flush() override;

  [[nodiscard]] const MemoryStorage& memory() const { return memory_; }
  [[nodiscard]] const PacketHashSet& packet_hashes() const { return packet_hashes_; }
  [[nodiscard]] bool known_destinations_dirty() const { return known_destinations_dirty_; }
  [[nodiscard]] bool packet_hashes_dirty() const { return packet_hashes_dirty_; }
  [[nodiscard]] std::uint64_t epoch_offset_ms() const { return epoch_offset_ms_; }

 private:
  FileStorage(const std::filesystem::path& dir, std::uint64_t epoch_offset_ms,
              std::size_t max_known_destinations);
  // Drops the oldest records that have no identity in memory until at most the maximum remain.
  void bound(KnownDestinationMap& records) const;
  void load();

  std::filesystem::path dir_;
  MemoryStorage memory_;
  std::filesystem::path known_destinations_path_;
  std::filesystem::path packet_hashlist_path_;
  std::filesystem::path ratchets_dir_;
  std::filesystem::path ratchetkeys_dir_;
  PacketHashSet packet_hashes_{MAX_PACKET_HASHES};
  std::set<DestinationHash> ratchet_destinations_;  // destinations whose ratchet has a file
  std::uint64_t epoch_offset_ms_ = 0;
  std::size_t max_known_destinations_;
  bool packet_hashes_dirty_ = false;
  bool known_destinations_dirty_ = false;
};

// The in-memory tables behind a storage: the storage itself or the tables a `FileStorage` wraps;
// null for any other kind.
[[nodiscard]] const MemoryStorage* memory_tables(const Storage& storage);

}  // namespace morva::mesh
