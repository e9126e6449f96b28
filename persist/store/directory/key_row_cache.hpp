// The SQLite backend's cache of decoded federation_keys rows and of each key's revocation
// listing, read by lookup_public_key and revocations_for (the two reads of every signature check
// through the directory).
//
// Invariants: an entry is served only while the database is unchanged since it was read. Every
// use first takes the connection's change stamp, PRAGMA data_version (moves when another
// connection or process commits) with sqlite3_total_changes64 (moves on this connection's own
// writes, rolled back ones included), and drops every entry when it moved: whatever path wrote a
// key row or a revocation (registration, revocation, supersede, rotation, post-quantum
// completion, replication apply, deletes, a raw statement), the next lookup reads the table.
// Inside an open transaction the cache is neither read nor filled (rows seen there may still roll
// back). Entries are the rows as stored, never filtered: the caller applies the validity window
// and revocations on every lookup (key_in_force). At most KEY_ROW_CACHE_ENTRIES keys per listing.
// One cache per SQLite connection, made on first use and dropped with the connection.
// Thread safety: guarded by the backend's connection lock, held by every caller.
// Not here: Postgres (its lookups are not cached: any check of the server's state is a round
// trip, which is what the lookup itself costs).
#pragma once

#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morva::persist::store {

inline constexpr std::size_t KEY_ROW_CACHE_ENTRIES = 2048;

class SqliteKeyRowCache {
 public:
  // The cache, and the read of the change stamp left open: while the caller holds it, its read of
  // the table runs in the stamp's own read transaction (a miss opens one, not two, and reads the
  // state the stamp names). Held no longer than the caller's read.
  struct Use {
    SqliteKeyRowCache* cache = nullptr;
    std::optional<CachedStatement> stamp_read;
  };

  // The cache of the connection `db` (whose lock the caller holds) when it may be read and filled
  // now, after dropping every entry if the change stamp moved since its last use; null inside a
  // transaction (or when no cache could be attached). The data_version read's error.
  [[nodiscard]] static std::expected<Use, SqliteError> usable(SqliteDb& db);

  // The cached row of `key_id` (nullopt inside: the key is not stored), or null when not cached.
  [[nodiscard]] const std::optional<records::KeyRecord>* key(std::string_view key_id) const;
  void put_key(std::string_view key_id, std::optional<records::KeyRecord> row);

  // The cached revocations of `key_id` in listing order, or null when not cached.
  [[nodiscard]] const std::vector<records::Revocation>* revocations(std::string_view key_id) const;
  void put_revocations(std::string_view key_id, std::vector<records::Revocation> rows);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  struct Stamp {
    std::int64_t data_version = 0;
    std::int64_t total_changes = 0;
    bool operator==(const Stamp&) const = default;
  };

  std::optional<Stamp> stamp_;
  Map<std::optional<records::KeyRecord>> keys_;
  Map<std::vector<records::Revocation>> revocations_;
  std::size_t keys_hand_ = 0;  // where the next eviction from each map looks first
  std::size_t revocations_hand_ = 0;
};

}  // namespace morva::persist::store
