// Held fountain content (slots 112-114) on both backends: a publisher's units with their held
// symbol counts, and the eviction of one unit's symbols down to a retention tier or to none.
//
// Invariants: every failure is Backend carrying the store error's text ("backend: ..."); the
// listing is one statement and the evictions are the manifest read then one delete, each on its
// own lock hold or pooled connection (fountain_store), so a failed eviction has deleted nothing.
// A unit is its (content_id, corpus_kind) pair throughout: another kind's symbols under the same
// content_id are neither counted nor deleted.
// Not here: the statements' row readers, the manifest reader and the deletes (fountain_store).
#include "persist/records/blobs/fountain_records.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/fountain/fountain_store.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

using records::FountainHeldMeta;
using records::FountainTier;

constexpr std::string_view FOUNTAIN_LIST_LABEL = "list_held_fountain_content";

records::federation::Error from_store(const StoreError& error) {
  return records::federation::backend(error.message());
}

federation::Result<std::uint64_t> counted(std::expected<std::uint64_t, StoreError> deleted) {
  if (!deleted) return std::unexpected(from_store(deleted.error()));
  return *deleted;
}

}  // namespace

auto SqliteBackend::list_held_fountain_content(std::string_view publisher_key_id) const
    -> federation::Result<std::vector<FountainHeldMeta>> {
  auto listed = sqlite_select_rows(*this, SQLITE_HELD_CONTENT_SQL, publisher_key_id, FOUNTAIN_LIST_LABEL,
                                   sqlite_row_to_fountain_held_meta);
  // The select's Backend "{label}: {message}" displays as the store error's text would.
  if (!listed) return std::unexpected(records::federation::backend(listed.error().message()));
  return listed;
}

auto SqliteBackend::evict_fountain_content_to_tier(std::string_view content_id, std::string_view corpus_kind,
                                                   FountainTier tier) const
    -> federation::Result<std::uint64_t> {
  return counted(evict_content_to_tier(*this, content_id, corpus_kind, tier));
}

auto SqliteBackend::evict_fountain_content_hard_delete(std::string_view content_id,
                                                       std::string_view corpus_kind) const
    -> federation::Result<std::uint64_t> {
  return counted(hard_delete_content_symbols(*this, content_id, corpus_kind));
}

auto PostgresBackend::list_held_fountain_content(std::string_view publisher_key_id) const
    -> federation::Result<std::vector<FountainHeldMeta>> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(from_store(conn.error()));
  const PgParam params[] = {PgParam::text(publisher_key_id)};
  auto result = (*conn)->execute(PG_HELD_CONTENT_SQL, params);
  if (!result)
    return std::unexpected(
        from_store(StoreError::backend(fmt::format("{}: {}", FOUNTAIN_LIST_LABEL, result.error().message))));
  std::vector<FountainHeldMeta> out;
  out.reserve(static_cast<std::size_t>(result->rows()));
  for (int r = 0; r < result->rows(); ++r) {
    auto meta = pg_row_to_fountain_held_meta(PgRow{&*result, r});
    if (!meta) return std::unexpected(from_store(meta.error()));
    out.push_back(std::move(*meta));
  }
  return out;
}

auto PostgresBackend::evict_fountain_content_to_tier(std::string_view content_id,
                                                     std::string_view corpus_kind, FountainTier tier) const
    -> federation::Result<std::uint64_t> {
  return counted(evict_content_to_tier(*this, content_id, corpus_kind, tier));
}

auto PostgresBackend::evict_fountain_content_hard_delete(std::string_view content_id,
                                                         std::string_view corpus_kind) const
    -> federation::Result<std::uint64_t> {
  return counted(hard_delete_content_symbols(*this, content_id, corpus_kind));
}

}  // namespace morva::persist::store
