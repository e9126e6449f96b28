// The key-row cache's change check and its bounded maps with their admission rule.
#include "persist/store/directory/key_row_cache.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace morva::persist::store {

namespace {

constexpr std::string_view DATA_VERSION_SQL = "PRAGMA data_version";
constexpr const char* CLIENT_DATA_NAME = "morva.key_row_cache";

void drop_cache(void* cache) {
  const std::unique_ptr<SqliteKeyRowCache> owned(static_cast<SqliteKeyRowCache*>(cache));
}

}  // namespace

bool SqliteKeyRowCache::MissedOnce::seen_or_note(std::size_t hash) {
  const std::uint64_t h = hash;
  const std::size_t block = (h % (BITS / BLOCK)) * BLOCK;
  const std::array<std::size_t, 3> at = {block + (h >> 7) % BLOCK, block + (h >> 16) % BLOCK,
                                         block + (h >> 25) % BLOCK};
  auto in = [&](const std::bitset<BITS>& bits) { return bits[at[0]] && bits[at[1]] && bits[at[2]]; };
  if (in(newer_) || in(older_)) return true;
  if (noted_ == KEY_ROW_CACHE_ENTRIES) {
    older_ = newer_;
    newer_.reset();
    noted_ = 0;
  }
  for (std::size_t bit : at) newer_.set(bit);
  ++noted_;
  return false;
}

template <class V>
void SqliteKeyRowCache::Held::note_removed(const Map<V>& map) {
  if (++removed_ < KEY_ROW_CACHE_ENTRIES) return;
  bits_.reset();
  for (const auto& entry : map) note(KeyHash{}(entry.first));
  removed_ = 0;
}

void SqliteKeyRowCache::Held::clear() {
  bits_.reset();
  removed_ = 0;
}

// Four buckets a key: most keys not cached find an empty bucket, and no entry is touched to learn
// that they are not there.
template <class V>
SqliteKeyRowCache::Listing<V>::Listing() {
  map.max_load_factor(0.25F);
  map.reserve(KEY_ROW_CACHE_ENTRIES);
}

// A full map stores a key only on its second miss, and then gives up the first entry of the
// buckets that `hand` sweeps, a choice that does not follow when entries came in. (The map's
// first entry is in practice its newest: a full cache of keys no longer asked for gave each new
// key up at once and kept the old ones for good.)
template <class V>
bool SqliteKeyRowCache::Listing<V>::admit(const Probe& key) {
  if (held.maybe(key.hash()) && map.find(key) != map.end()) return true;
  return map.size() < KEY_ROW_CACHE_ENTRIES || missed.seen_or_note(key.hash());
}

template <class V>
void SqliteKeyRowCache::Listing<V>::store(const Probe& key, const V& value) {
  if (auto at = held.maybe(key.hash()) ? map.find(key) : map.end(); at != map.end()) {
    at->second = value;
    return;
  }
  if (map.size() >= KEY_ROW_CACHE_ENTRIES) {
    while (map.bucket_size(hand % map.bucket_count()) == 0) ++hand;
    map.erase(map.find(map.begin(hand++ % map.bucket_count())->first));
    map.emplace(std::string(key.text()), value);
    held.note(key.hash());
    held.note_removed(map);
    return;
  }
  map.emplace(std::string(key.text()), value);
  held.note(key.hash());
}

template <class V>
void SqliteKeyRowCache::Listing<V>::put(const Probe& key, const V& value) {
  if (admit(key)) store(key, value);
}

template <class V>
void SqliteKeyRowCache::Listing<V>::put_read(SqliteKeyRowCache& cache, SqliteDb& db, const Probe& key,
                                             const V& value) {
  if (!admit(key)) return;
  (void)cache.take_stamp(db);
  store(key, value);
}

template <class V>
const V* SqliteKeyRowCache::Listing<V>::find(const Probe& key) const {
  if (!held.maybe(key.hash())) return nullptr;
  auto at = map.find(key);
  return at == map.end() ? nullptr : &at->second;
}

template <class V>
void SqliteKeyRowCache::Listing<V>::clear() {
  map.clear();
  held.clear();
}

auto SqliteKeyRowCache::of(SqliteDb& db) -> SqliteKeyRowCache* {
  if (sqlite3_get_autocommit(db.handle()) == 0) return nullptr;
  auto* cache = static_cast<SqliteKeyRowCache*>(sqlite3_get_clientdata(db.handle(), CLIENT_DATA_NAME));
  if (cache == nullptr) {
    // The connection owns it from here on; on failure (out of memory) SQLite has run drop_cache.
    auto* made = std::make_unique<SqliteKeyRowCache>().release();
    if (sqlite3_set_clientdata(db.handle(), CLIENT_DATA_NAME, made, drop_cache) != SQLITE_OK) return nullptr;
    cache = made;
  }
  return cache;
}

bool SqliteKeyRowCache::take_stamp(SqliteDb& db) {
  unsigned int data_version = 0;
  std::optional<Stamp> now;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &data_version) == SQLITE_OK)
    now = Stamp{data_version, sqlite3_total_changes64(db.handle())};
  // No stamp (never in practice) keeps nothing: the next one differs from it.
  const bool kept = now && stamp_ == now;
  if (!kept) {
    keys_.clear();
    revocations_.clear();
  }
  stamp_ = now;
  return kept;
}

auto SqliteKeyRowCache::refresh(SqliteDb& db) -> std::expected<bool, SqliteError> {
  // The pager learns of another connection's commits only when a read transaction begins.
  auto stmt = db.cached(DATA_VERSION_SQL);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row)
    return std::unexpected(SqliteError{SQLITE_ERROR, SQLITE_ERROR, "PRAGMA data_version returned no row"});
  return take_stamp(db);
}

const std::optional<records::KeyRecord>* SqliteKeyRowCache::key(const Probe& key_id) const {
  return keys_.find(key_id);
}

void SqliteKeyRowCache::put_key(const Probe& key_id, const std::optional<records::KeyRecord>& row) {
  keys_.put(key_id, row);
}

void SqliteKeyRowCache::put_key(SqliteDb& db, const Probe& key_id,
                                const std::optional<records::KeyRecord>& row) {
  keys_.put_read(*this, db, key_id, row);
}

const std::vector<records::Revocation>* SqliteKeyRowCache::revocations(const Probe& key_id) const {
  return revocations_.find(key_id);
}

void SqliteKeyRowCache::put_revocations(const Probe& key_id, const std::vector<records::Revocation>& rows) {
  revocations_.put(key_id, rows);
}

void SqliteKeyRowCache::put_revocations(SqliteDb& db, const Probe& key_id,
                                        const std::vector<records::Revocation>& rows) {
  revocations_.put_read(*this, db, key_id, rows);
}

}  // namespace morva::persist::store
