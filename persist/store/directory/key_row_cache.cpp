// The key-row cache's change check and its bounded maps.
#include "persist/store/directory/key_row_cache.hpp"

#include <sqlite3.h>

#include <memory>
#include <utility>

namespace morva::persist::store {

namespace {

constexpr std::string_view DATA_VERSION_SQL = "PRAGMA data_version";
constexpr const char* CLIENT_DATA_NAME = "morva.key_row_cache";

void drop_cache(void* cache) {
  const std::unique_ptr<SqliteKeyRowCache> owned(static_cast<SqliteKeyRowCache*>(cache));
}

// Stores `value` under `key`; a full map first gives up the first entry of the buckets that
// `hand` sweeps, a choice that does not follow when entries came in. (The map's first entry is
// in practice its newest: a full cache of keys no longer asked for gave each new key up at once
// and kept the old ones for good.)
template <class Map, class V>
void bounded_put(Map& map, std::size_t& hand, std::string_view key, V value) {
  if (auto at = map.find(key); at != map.end()) {
    at->second = std::move(value);
    return;
  }
  if (map.size() >= KEY_ROW_CACHE_ENTRIES) {
    while (map.bucket_size(hand % map.bucket_count()) == 0) ++hand;
    map.erase(map.find(map.begin(hand++ % map.bucket_count())->first));
  }
  map.emplace(std::string(key), std::move(value));
}

}  // namespace

auto SqliteKeyRowCache::usable(SqliteDb& db) -> std::expected<Use, SqliteError> {
  if (sqlite3_get_autocommit(db.handle()) == 0) return Use{};
  auto* cache = static_cast<SqliteKeyRowCache*>(sqlite3_get_clientdata(db.handle(), CLIENT_DATA_NAME));
  if (cache == nullptr) {
    // The connection owns it from here on; on failure (out of memory) SQLite has run drop_cache.
    auto* made = std::make_unique<SqliteKeyRowCache>().release();
    if (sqlite3_set_clientdata(db.handle(), CLIENT_DATA_NAME, made, drop_cache) != SQLITE_OK) return Use{};
    cache = made;
  }
  auto stmt = db.cached(DATA_VERSION_SQL);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row)
    return std::unexpected(SqliteError{SQLITE_ERROR, SQLITE_ERROR, "PRAGMA data_version returned no row"});
  const Stamp now{stmt->column_int64(0), sqlite3_total_changes64(db.handle())};
  if (cache->stamp_ != now) {
    cache->keys_.clear();
    cache->revocations_.clear();
    cache->stamp_ = now;
  }
  Use use{.cache = cache, .stamp_read = std::nullopt};
  use.stamp_read.emplace(std::move(*stmt));
  return use;
}

const std::optional<records::KeyRecord>* SqliteKeyRowCache::key(std::string_view key_id) const {
  auto at = keys_.find(key_id);
  return at == keys_.end() ? nullptr : &at->second;
}

void SqliteKeyRowCache::put_key(std::string_view key_id, std::optional<records::KeyRecord> row) {
  bounded_put(keys_, keys_hand_, key_id, std::move(row));
}

const std::vector<records::Revocation>* SqliteKeyRowCache::revocations(std::string_view key_id) const {
  auto at = revocations_.find(key_id);
  return at == revocations_.end() ? nullptr : &at->second;
}

void SqliteKeyRowCache::put_revocations(std::string_view key_id, std::vector<records::Revocation> rows) {
  bounded_put(revocations_, revocations_hand_, key_id, std::move(rows));
}

}  // namespace morva::persist::store
