// The prune on each backend, under the write lock (BEGIN IMMEDIATE on SQLite) from the read of the
// prefix to the commit. The prefix stops at the first entry not old enough, even if a later one
// is older, so the live chain never has a hole.
#include "persist/engine/maintenance/audit_prune.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <vector>

namespace morva::persist::engine::maintenance {
namespace {

// One archived entry: every column of the audit log, binary columns in hex.
struct ArchivedEntry {
  std::string entry_id;
  // Position in the tenant's chain. Both readers sort on it, and the DELETE takes its bound from
  // the last entry's value.
  std::int64_t sequence_number = 0;
  std::string tenant_id;
  std::string actor_id;
  std::string action_type;
  std::string subject_kind;
  std::string subject_id;
  // Kept as the text the database returns. The Postgres query casts the column to text so that
  // both backends fill a plain string here.
  std::string payload;
  // Hex of the stored bytes, two characters per byte, so a 32-byte hash becomes 64 characters. The
  // raw bytes of the last entry_hash travel separately, as Archive::anchor.
  std::string prev_hash;
  std::string entry_hash;
  Timestamp recorded_at;
  std::string signature;
  std::string signing_key_id;
  // SQLite stores this as an integer and Postgres as a boolean; the readers bring both to a bool,
  // so the archived JSON has one form.
  bool signature_verified = false;
  std::string persist_row_hash;
};

}  // namespace
}  // namespace morva::persist::engine::maintenance

// The namespaces are closed around this because a specialisation must sit in a namespace that
// encloses the template. It also has to come before the first write_compact call on the entries,
// which needs it.
template <>
struct morva::json::Record<morva::persist::engine::maintenance::ArchivedEntry> {
  using T = morva::persist::engine::maintenance::ArchivedEntry;
  static constexpr std::string_view name = "ArchivedEntry";
  // Pairs each JSON key with its member. A column added to the audit log has to be added to the
  // struct, to this tuple, and to the SELECT and the field reads of both backends; otherwise the
  // prune would delete it without archiving it.
  static constexpr auto fields = std::tuple{
      required("entry_id", &T::entry_id),
      required("sequence_number", &T::sequence_number),
      required("tenant_id", &T::tenant_id),
      required("actor_id", &T::actor_id),
      required("action_type", &T::action_type),
      required("subject_kind", &T::subject_kind),
      required("subject_id", &T::subject_id),
      required("payload", &T::payload),
      required("prev_hash", &T::prev_hash),
      required("entry_hash", &T::entry_hash),
      required("recorded_at", &T::recorded_at),
      required("signature", &T::signature),
      required("signing_key_id", &T::signing_key_id),
      required("signature_verified", &T::signature_verified),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

namespace morva::persist::engine::maintenance {
namespace {

using store::MaintenanceError;
constexpr std::string_view LABEL = "prune_audit_chain";

// For failures that belong to no single row, such as a statement that does not prepare or a commit
// that fails.
MaintenanceError prune_failed(std::string_view message) {
  return MaintenanceError::backend(fmt::format("{}: {}", LABEL, message));
}
// For a value that cannot be used, so that the message leads to the row. A sequence number that
// does not read is itself reported as entry 0, since there is no number to give.
MaintenanceError damaged(std::string_view table, std::string_view column, std::int64_t sequence,
                         std::string_view message) {
  return MaintenanceError::backend(fmt::format("{}.{} of entry {}: {}", table, column, sequence, message));
}

// What a prefix reader hands to prune_on. The anchor is the raw entry_hash of the last element of
// entries, and is empty when there are no entries.
struct Archive {
  std::vector<ArchivedEntry> entries;
  Bytes anchor;
};

// The prefix of the chain recorded before `before`, given the entries in sequence order; its
// anchor must be a 32-byte hash.
std::expected<void, MaintenanceError> check_anchor(const Archive& archive, std::string_view table) {
  // Nothing to prune is a normal result. Without this test the empty anchor would fail the length
  // check below, and back() on an empty vector would be undefined.
  if (archive.entries.empty()) return {};
  if (archive.anchor.size() != 32)
    return std::unexpected(damaged(table, "entry_hash", archive.entries.back().sequence_number,
                                   fmt::format("{} bytes, expected 32", archive.anchor.size())));
  return {};
}

// Called only once the prefix is known to be non-empty, so a run that prunes nothing draws no
// random id.
std::expected<std::string, MaintenanceError> new_archive_id() {
  auto id = crypto::random_uuid_v4();
  if (!id) return std::unexpected(prune_failed(id.error().message()));
  return id->to_string();
}

// ---- SQLite ----

std::expected<Archive, MaintenanceError> sqlite_prefix(store::SqliteDb& db, const std::string& tenant,
                                                       Timestamp before) {
  // Used for error messages only; the SQL below spells the table name itself.
  constexpr std::string_view table = "morvalens_audit_log";
  // The query has no time condition, because a WHERE on recorded_at would skip a newer entry and
  // go on to older ones behind it. The loop walks the chain in order and decides where to stop.
  auto stmt = db.prepare(
      "SELECT entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, "
      "payload, "
      "prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, persist_row_hash "
      "FROM "
      "morvalens_audit_log WHERE tenant_id = ?1 ORDER BY sequence_number");
  if (!stmt) return std::unexpected(prune_failed(stmt.error().message));
  if (auto b = stmt->bind_text(1, tenant); !b) return std::unexpected(prune_failed(b.error().message));
  Archive out;
  for (;;) {
    // A failed step and the end of the rows are different results: the first is an error, the
    // second (a false value) just ends the loop.
    auto row = stmt->step();
    if (!row) return std::unexpected(prune_failed(row.error().message));
    if (!*row) break;
    // Read before the other columns because their error messages name the entry by this number.
    auto seq = store::sqlite_read<std::int64_t>(*stmt, "sequence_number");
    if (!seq) return std::unexpected(damaged(table, "sequence_number", 0, seq.error().message));
    auto recorded = store::sqlite_read<std::string>(*stmt, "recorded_at");
    if (!recorded) return std::unexpected(damaged(table, "recorded_at", *seq, recorded.error().message));
    // The time is compared as a parsed instant, not as text. A value that does not parse ends the
    // whole prune, since its age cannot be judged and skipping it would leave a hole.
    auto at = parse_rfc3339(*recorded, Rfc3339Reading::strict);
    if (!at) return std::unexpected(damaged(table, "recorded_at", *seq, at.error().message()));
    // An entry recorded exactly at `before` stays. If entries 1, 2 and 4 are old but 3 is not, the
    // loop leaves with 1 and 2, and the anchor is the hash of 2.
    if (*at >= before) break;  // the chain's prefix ends at the first entry not yet old enough
    ArchivedEntry e;
    e.sequence_number = *seq;
    e.recorded_at = *at;
    // Shared by the two lambdas below. After the first failure they do nothing, so `why` keeps the
    // first column that did not read and a single test after all the calls is enough.
    bool ok = true;
    std::string why;
    // The parameter `out` hides the Archive of the same name, so this writes to the entry's field
    // and not to the archive.
    auto text = [&](std::string_view column, std::string& out) {
      if (!ok) return;
      auto v = store::sqlite_read<std::string>(*stmt, column);
      if (!v) {
        ok = false;
        why = fmt::format("{}", column);
        return;
      }
      out = std::move(*v);
    };
    // Stores the hex form and, when `keep` is given, the raw bytes too. The encoding must come
    // first because the move empties the value.
    auto blob = [&](std::string_view column, std::string& out, Bytes* keep) {
      if (!ok) return;
      auto v = store::sqlite_read<Bytes>(*stmt, column);
      if (!v) {
        ok = false;
        why = fmt::format("{}", column);
        return;
      }
      out = hex_encode(*v);
      if (keep) *keep = std::move(*v);
    };
    text("entry_id", e.entry_id);
    text("tenant_id", e.tenant_id);
    text("actor_id", e.actor_id);
    text("action_type", e.action_type);
    text("subject_kind", e.subject_kind);
    text("subject_id", e.subject_id);
    text("payload", e.payload);
    blob("prev_hash", e.prev_hash, nullptr);
    // Every row overwrites the anchor, so after the loop it holds the hash of the last archived
    // entry. The age test breaks out before this point, so an entry that stays never reaches the
    // anchor.
    blob("entry_hash", e.entry_hash, &out.anchor);
    text("signature", e.signature);
    text("signing_key_id", e.signing_key_id);
    text("persist_row_hash", e.persist_row_hash);
    // Must come before the push, or a half-filled entry would be archived. A failure at actor_id
    // of entry 7 gives "morvalens_audit_log.actor_id of entry 7: does not read".
    if (!ok) return std::unexpected(damaged(table, why, *seq, "does not read"));
    auto verified = store::sqlite_read<std::int64_t>(*stmt, "signature_verified");
    if (!verified)
      return std::unexpected(damaged(table, "signature_verified", *seq, verified.error().message));
    e.signature_verified = *verified != 0;
    out.entries.push_back(std::move(e));
  }
  // Runs before anything is written, so an anchor of the wrong length leaves the log as it was.
  MORVA_TRY(check_anchor(out, table));
  return out;
}

// Reads the prefix, inserts it as one archive row, deletes the same range and commits. Every early
// return leaves before the commit, so no partial result is made permanent.
MaintenanceResult<records::PruneReport> prune_on(const store::SqliteBackend& backend,
                                                 const std::string& tenant, Timestamp before) {
  auto conn = backend.lock();
  // Declared after `conn` so that it is destroyed first, while the backend lock is still held.
  store::SqliteTransaction tx(conn.db());
  // A plain BEGIN would start as a reader and ask for the write lock only at the INSERT, where
  // another writer could make it fail or change the log after the prefix was read.
  if (auto b = tx.begin("BEGIN IMMEDIATE"); !b) return std::unexpected(prune_failed(b.error().message));
  auto archive = sqlite_prefix(conn.db(), tenant, before);
  MORVA_TRY(archive);
  // No archive row is written for an empty prefix, and the report carries no id.
  if (archive->entries.empty()) return records::PruneReport{0, std::nullopt};
  auto id = new_archive_id();
  MORVA_TRY(id);
  const std::string bytes = json::write_compact(archive->entries);
  // The order must match ?1 to ?7 in the INSERT. The range runs from the first entry's recorded
  // time to the cutoff `before`, not to the last entry's time.
  const store::SqliteValue values[] = {
      *id,
      tenant,
      store::sqlite_time_text(archive->entries.front().recorded_at),
      store::sqlite_time_text(before),
      static_cast<std::int64_t>(archive->entries.size()),
      archive->anchor,
      to_bytes(bytes),
  };
  auto insert = conn->prepare(
      "INSERT INTO morvalens_audit_archives (archive_id, tenant_id, from_ts, to_ts, rows_archived, "
      "chain_anchor, "
      "archive_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!insert) return std::unexpected(prune_failed(insert.error().message));
  if (auto b = store::bind_values(*insert, values); !b)
    return std::unexpected(prune_failed(b.error().message));
  if (auto done = insert->step(); !done) return std::unexpected(prune_failed(done.error().message));
  // The upper bound alone is enough: the prefix starts at the tenant's lowest sequence number, and
  // the write lock keeps other rows from appearing in the range since the read.
  auto remove =
      conn->prepare("DELETE FROM morvalens_audit_log WHERE tenant_id = ?1 AND sequence_number <= ?2");
  if (!remove) return std::unexpected(prune_failed(remove.error().message));
  const store::SqliteValue keys[] = {tenant, archive->entries.back().sequence_number};
  if (auto b = store::bind_values(*remove, keys); !b) return std::unexpected(prune_failed(b.error().message));
  if (auto done = remove->step(); !done) return std::unexpected(prune_failed(done.error().message));
  // Taken straight after the DELETE, because the count belongs to the latest statement that
  // changed rows; another write in between would replace it.
  const auto removed = static_cast<std::uint64_t>(conn->changes());
  if (auto c = tx.commit(); !c) return std::unexpected(prune_failed(c.error().message));
  return records::PruneReport{removed, std::move(*id)};
}

// ---- Postgres ----

std::expected<Archive, MaintenanceError> pg_prefix(store::PgConn& conn, const std::string& tenant,
                                                   Timestamp before) {
  constexpr std::string_view table = "morvalens.audit_log";
  // The server hands over every row a query selects at once: the prefix only, never the whole
  // chain, is read and locked.
  const store::PgParam params[] = {store::PgParam::text(tenant), store::PgParam::text(to_rfc3339(before))};
  // The subquery finds the tenant's first entry that is too new, and only entries below it are
  // selected. With 1, 2 and 4 old and 3 new, the minimum is 3 and rows 1 and 2 come back. When no
  // entry is too new the minimum is NULL, and COALESCE puts in the largest bigint so that the
  // whole chain qualifies. FOR UPDATE holds the rows until the transaction ends, so a second prune
  // of them waits.
  auto rows = conn.execute(
      "SELECT entry_id::text AS entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
      "subject_id, payload::text AS payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
      "signature_verified, persist_row_hash FROM morvalens.audit_log WHERE tenant_id = $1 AND "
      "sequence_number < COALESCE((SELECT min(sequence_number) FROM morvalens.audit_log WHERE tenant_id = $1 "
      "AND recorded_at >= $2::timestamptz), 9223372036854775807) ORDER BY sequence_number FOR UPDATE",
      params);
  if (!rows) return std::unexpected(store::pg_error_with_db_message(rows.error(), LABEL));
  Archive out;
  for (int r = 0; r < rows->rows(); ++r) {
    const store::PgRow row{&*rows, r};
    auto seq = store::pg_read<std::int64_t>(row, "sequence_number");
    if (!seq) return std::unexpected(damaged(table, "sequence_number", 0, seq.error().message));
    auto at = store::pg_read<Timestamp>(row, "recorded_at");
    if (!at) return std::unexpected(damaged(table, "recorded_at", *seq, at.error().message));
    // Repeats the query's age test on the value as read here. It breaks and does not skip, so the
    // result is a prefix even if the two comparisons should differ.
    if (*at >= before) break;
    ArchivedEntry e;
    e.sequence_number = *seq;
    e.recorded_at = *at;
    // The columns that are read as strings share one path. The pairs hold pointers into `e`, so
    // the loop must finish before `e` is moved into the archive.
    for (auto [column, field] :
         {std::pair{"entry_id", &e.entry_id}, std::pair{"tenant_id", &e.tenant_id},
          std::pair{"actor_id", &e.actor_id}, std::pair{"action_type", &e.action_type},
          std::pair{"subject_kind", &e.subject_kind}, std::pair{"subject_id", &e.subject_id},
          std::pair{"payload", &e.payload}, std::pair{"signature", &e.signature},
          std::pair{"signing_key_id", &e.signing_key_id},
          std::pair{"persist_row_hash", &e.persist_row_hash}}) {
      auto v = store::pg_read<std::string>(row, column);
      if (!v) return std::unexpected(damaged(table, column, *seq, v.error().message));
      *field = std::move(*v);
    }
    auto prev = store::pg_read<Bytes>(row, "prev_hash");
    if (!prev) return std::unexpected(damaged(table, "prev_hash", *seq, prev.error().message));
    e.prev_hash = hex_encode(*prev);
    auto hash = store::pg_read<Bytes>(row, "entry_hash");
    if (!hash) return std::unexpected(damaged(table, "entry_hash", *seq, hash.error().message));
    e.entry_hash = hex_encode(*hash);
    // Moved only after the hex copy is made. As on SQLite, the last row's hash is the one that
    // remains.
    out.anchor = std::move(*hash);
    auto verified = store::pg_read<bool>(row, "signature_verified");
    if (!verified)
      return std::unexpected(damaged(table, "signature_verified", *seq, verified.error().message));
    e.signature_verified = *verified;
    out.entries.push_back(std::move(e));
  }
  MORVA_TRY(check_anchor(out, table));
  return out;
}

// The same steps as the SQLite overload, with a pooled connection and row locks in place of the
// backend lock.
MaintenanceResult<records::PruneReport> prune_on(const store::PostgresBackend& backend,
                                                 const std::string& tenant, Timestamp before) {
  auto conn = backend.pool_get_once();
  if (!conn)
    return std::unexpected(
        MaintenanceError::backend(fmt::format("prune_audit_chain pool: {}", conn.error().message)));
  store::PgTransaction tx(**conn);
  if (auto b = tx.begin(); !b) return std::unexpected(store::pg_error_with_db_message(b.error(), LABEL));
  auto archive = pg_prefix(**conn, tenant, before);
  MORVA_TRY(archive);
  if (archive->entries.empty()) return records::PruneReport{0, std::nullopt};
  auto id = new_archive_id();
  MORVA_TRY(id);
  // Must stay alive until the INSERT has run, because the parameter below is built from a view of
  // its characters.
  const std::string bytes = json::write_compact(archive->entries);
  // Times and the count travel as text, and the casts in the INSERT turn them into timestamptz and
  // bigint. The order must match $1 to $7.
  const store::PgParam params[] = {
      store::PgParam::text(*id),
      store::PgParam::text(tenant),
      store::PgParam::text(to_rfc3339(archive->entries.front().recorded_at)),
      store::PgParam::text(to_rfc3339(before)),
      store::PgParam::text(std::to_string(archive->entries.size())),
      store::PgParam::bytes(archive->anchor),
      store::PgParam::bytes(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
  };
  auto insert = (*conn)->execute(
      "INSERT INTO morvalens.audit_archives (archive_id, tenant_id, from_ts, to_ts, rows_archived, "
      "chain_anchor, "
      "archive_bytes) VALUES ($1::uuid, $2, $3::timestamptz, $4::timestamptz, $5::bigint, $6, $7)",
      params);
  if (!insert) return std::unexpected(store::pg_error_with_db_message(insert.error(), LABEL));
  // The bound is the last archived sequence number and not a time, so the DELETE cannot reach an
  // old entry that sits behind a newer one.
  const store::PgParam keys[] = {
      store::PgParam::text(tenant),
      store::PgParam::text(std::to_string(archive->entries.back().sequence_number))};
  auto removed = (*conn)->execute(
      "DELETE FROM morvalens.audit_log WHERE tenant_id = $1 AND sequence_number <= $2::bigint", keys);
  if (!removed) return std::unexpected(store::pg_error_with_db_message(removed.error(), LABEL));
  if (auto c = tx.commit(); !c) return std::unexpected(store::pg_error_with_db_message(c.error(), LABEL));
  // Reached only after the commit succeeded, so an id given to the caller names an archive row
  // that was stored.
  return records::PruneReport{removed->affected_rows(), std::move(*id)};
}

}  // namespace

MaintenanceResult<records::PruneReport> maintenance_prune_audit_chain(const BackendDispatch& backend,
                                                                      const std::string& tenant,
                                                                      Timestamp before) {
  // The concrete backend type picks the prune_on overload. Both overloads must keep the same
  // return type, since one lambda serves both.
  return visit_backend(backend, [&](const auto& b) { return prune_on(b, tenant, before); });
}

}  // namespace morva::persist::engine::maintenance
