// The SQLite backend's cache of decoded federation_keys rows and of each key's revocation
// listing, read by lookup_public_key and revocations_for (the two reads of every signature check
// through the directory).
//
// Invariants: an entry is served only while the database is unchanged since it was read. The
// change stamp is the pager's data version (SQLITE_FCNTL_DATA_VERSION: moves on a commit by this
// connection or, seen when a read transaction begins, by another connection or process) with
// sqlite3_total_changes64 (moves on this connection's own writes, rolled back ones included),
// taken inside a read transaction: before a hit, in one of its own (PRAGMA data_version's), and
// after a miss whose row goes in, in the one the caller's read just ran in (a row that does not
// go in leaves the stamp, and so the entries, as they were). Every entry is dropped when it moved:
// whatever path wrote a key row or a revocation (registration, revocation, supersede, rotation,
// post-quantum completion, replication apply, deletes, a raw statement), the next lookup reads the
// table. Inside an open transaction the cache is neither read nor filled (rows seen there may
// still roll back). Entries are the rows as stored, never filtered: the caller applies the
// validity window and revocations on every lookup (key_in_force). At most KEY_ROW_CACHE_ENTRIES
// keys per listing. Once a listing is full a key is stored on its second miss, not its first: a
// miss that follows the key's first by no more than KEY_ROW_CACHE_ENTRIES first misses of other
// keys always counts as its second (a pass over many more keys than the bound would otherwise pay
// a fill per miss and push out the keys asked for again and again).
// One cache per SQLite connection, made on first use and dropped with the connection.
// Thread safety: guarded by the backend's connection lock, held by every caller.
// Not here: Postgres (its lookups are not cached: any check of the server's state is a round
// trip, which is what the lookup itself costs).
#pragma once

#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morva::persist::store {

inline constexpr std::size_t KEY_ROW_CACHE_ENTRIES = 2048;

class SqliteKeyRowCache {
 public:
  // A key id with its hash, taken once: a lookup probes and, after a miss, stores with it.
  class Probe {
   public:
    template <class S>
      requires std::convertible_to<const S&, std::string_view>
    Probe(const S& key_id)  // NOLINT: any text names a key
        : text_(key_id), hash_(std::hash<std::string_view>{}(text_)) {}
    [[nodiscard]] std::string_view text() const { return text_; }
    [[nodiscard]] std::size_t hash() const { return hash_; }

   private:
    std::string_view text_;
    std::size_t hash_;
  };

  // The cache of the connection `db` (whose lock the caller holds) when it may be read and filled
  // now; null inside a transaction (or when no cache could be attached).
  [[nodiscard]] static SqliteKeyRowCache* of(SqliteDb& db);

  // Before serving an entry: takes the change stamp in a read transaction of its own and drops
  // every entry when it moved since the entries were read; whether they were kept (an entry
  // found before the call may then be served). The data_version read's error.
  [[nodiscard]] std::expected<bool, SqliteError> refresh(SqliteDb& db);

  // The cached row of `key_id` (nullopt inside: the key is not stored), or null when not cached.
  [[nodiscard]] const std::optional<records::KeyRecord>* key(const Probe& key_id) const;
  // Stores a copy of `row` under the admission rule above.
  void put_key(const Probe& key_id, const std::optional<records::KeyRecord>& row);
  // The same for a row the caller's own read on `db` just found (a statement stepped since the
  // lock was taken): a row that goes in first takes the stamp of the state that read saw,
  // dropping every entry read in an earlier state. One that does not go in leaves the stamp
  // alone: every entry was read in that state, and the next refresh compares with it.
  void put_key(SqliteDb& db, const Probe& key_id, const std::optional<records::KeyRecord>& row);

  // The cached revocations of `key_id` in listing order, or null when not cached.
  [[nodiscard]] const std::vector<records::Revocation>* revocations(const Probe& key_id) const;
  void put_revocations(const Probe& key_id, const std::vector<records::Revocation>& rows);
  void put_revocations(SqliteDb& db, const Probe& key_id, const std::vector<records::Revocation>& rows);

 private:
  // A probe brings its hash; a stored key's is computed once, when it goes in. (Not noexcept, so
  // that the map keeps each entry's hash beside it instead of hashing stored keys again.)
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const std::string& text) const { return std::hash<std::string_view>{}(text); }
    std::size_t operator()(const Probe& probe) const { return probe.hash(); }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const Probe& a, const std::string& b) const { return a.text() == b; }
    bool operator()(const std::string& a, const Probe& b) const { return a == b.text(); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, KeyHash, KeyEqual>;

  // The keys that missed once while their listing was full, by hash: two generations of bits,
  // three bits a key, all three in one 64-byte block of each generation (one cache line to read,
  // not three), the older generation dropped when the newer one has taken
  // KEY_ROW_CACHE_ENTRIES keys. No key is forgotten before that many later first misses; a key
  // taken for seen by mistake (its bits set by others, under 0.2 % at the fullest) is only stored
  // one miss early.
  class MissedOnce {
   public:
    // Whether `hash` missed once lately; noted when it did not.
    bool seen_or_note(std::size_t hash);

   private:
    static constexpr std::size_t BITS = std::size_t{1} << 16;  // 32 a key at the fullest
    static constexpr std::size_t BLOCK = 512;
    static_assert(BITS >= 32 * KEY_ROW_CACHE_ENTRIES);
    alignas(64) std::bitset<BITS> newer_;
    alignas(64) std::bitset<BITS> older_;
    std::size_t noted_ = 0;
  };

  // The stored keys' hashes, a bit each: most keys not stored are told so without a look at the
  // map's bucket array (64 KB, cold at most such misses). A removed key's bit stays set until the
  // bits are taken anew from the map, once KEY_ROW_CACHE_ENTRIES keys have gone.
  class Held {
   public:
    [[nodiscard]] bool maybe(std::size_t hash) const { return bits_[at(hash)]; }
    void note(std::size_t hash) { bits_.set(at(hash)); }
    template <class V>
    void note_removed(const Map<V>& map);
    void clear();

   private:
    static constexpr std::size_t BITS = std::size_t{1} << 15;  // 4 KB, under 13 % set at the fullest
    static_assert(BITS >= 16 * KEY_ROW_CACHE_ENTRIES);
    // The top bits of the hash, which MissedOnce does not use.
    static std::size_t at(std::size_t hash) { return (static_cast<std::uint64_t>(hash) >> 49) % BITS; }
    std::bitset<BITS> bits_;
    std::size_t removed_ = 0;
  };

  template <class V>
  struct Listing {
    Map<V> map;
    Held held;
    MissedOnce missed;
    std::size_t hand = 0;  // where the next eviction looks first
    Listing();
    [[nodiscard]] const V* find(const Probe& key) const;
    // Whether `key` goes in under the admission rule (noting a first miss of a full map).
    [[nodiscard]] bool admit(const Probe& key);
    void store(const Probe& key, const V& value);
    void put(const Probe& key, const V& value);
    // `put` of a row just read on `db`, the stamp taken only when the row goes in.
    void put_read(SqliteKeyRowCache& cache, SqliteDb& db, const Probe& key, const V& value);
    void clear();
  };

  struct Stamp {
    std::uint32_t data_version = 0;
    std::int64_t total_changes = 0;
    bool operator==(const Stamp&) const = default;
  };
  // Whether the entries were kept.
  bool take_stamp(SqliteDb& db);

  std::optional<Stamp> stamp_;
  Listing<std::optional<records::KeyRecord>> keys_;
  Listing<std::vector<records::Revocation>> revocations_;
};

}  // namespace morva::persist::store
