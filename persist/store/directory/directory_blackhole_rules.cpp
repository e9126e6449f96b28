// The blackhole rules (the BlackholeRules interface) on both backends: list, upsert, remove, hit
// counting and the prune of expired rules.
//
// Invariants: an identity hash of any length but 16 is refused before the database is touched.
// An upsert runs in one transaction and keeps a rule's added_at and hits; its row hash covers
// identity_hash, until, reason and added_at as stored (Postgres keeps microseconds, so until and
// the new added_at are cut to whole microseconds before hashing). Two first upserts of one
// identity do not fail on Postgres: the insert skips a taken identity and the loser updates the
// winner's row. A hit is one increment statement and leaves the hash alone. A stored value that
// does not read fails the listing; it never reads as the current time.
// Not here: the interface's contract (persist/federation/blackhole_rules.hpp), the edge's use.
#include "base/bytes.hpp"
#include "base/try.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_blackhole_rows.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_blackhole_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::BlackholeRecord;
// rule_hash copies an identity into a record field without looking at its length, so a view that
// has not passed check_identity must not get that far.
constexpr std::size_t IDENTITY_HASH_LEN = federation::BlackholeRules::IDENTITY_HASH_LEN;

// Both list queries take their columns from BLACKHOLE_COLUMNS, so the two backends select the same
// fields in the same order. Only added_at orders the rows; rules with equal times come back in no
// defined order.
const std::string SQLITE_BLACKHOLE_LIST_SQL =
    fmt::format("SELECT {} FROM blackhole_rules ORDER BY added_at ASC", BLACKHOLE_COLUMNS);
const std::string PG_BLACKHOLE_LIST_SQL =
    fmt::format("SELECT {} FROM morvalens.blackhole_rules ORDER BY added_at ASC", BLACKHOLE_COLUMNS);
// Whether this finds a row decides between update and insert in sqlite_upsert_steps, and the value
// it returns goes into the new hash.
constexpr std::string_view SQLITE_BLACKHOLE_ADDED_AT_SQL =
    "SELECT added_at FROM blackhole_rules WHERE identity_hash = ?1";
// FOR UPDATE: a concurrent upsert of the same identity waits, so the two do not interleave.
constexpr std::string_view PG_BLACKHOLE_ADDED_AT_SQL =
    "SELECT added_at FROM morvalens.blackhole_rules WHERE identity_hash = $1 FOR UPDATE";
// No conflict clause here: sqlite_upsert_steps picks this statement only after the select above
// found no row in the same transaction. The hit count starts as a literal 0, so the value array
// has five entries, not six.
constexpr std::string_view SQLITE_BLACKHOLE_INSERT_SQL =
    "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, persist_row_hash) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5)";
// DO NOTHING turns a taken identity into zero affected rows. A duplicate-key error would instead
// abort the Postgres transaction, and pg_upsert_steps could not go on to its second read.
constexpr std::string_view PG_BLACKHOLE_INSERT_SQL =
    "INSERT INTO morvalens.blackhole_rules (identity_hash, until, reason, added_at, hits, persist_row_hash) "
    "VALUES ($1, $2, $3, $4, 0, $5) ON CONFLICT (identity_hash) DO NOTHING";
// Neither added_at nor hits is in the SET list, which is how both survive an upsert. The identity
// is still parameter 1 although it stands last in the text.
constexpr std::string_view SQLITE_BLACKHOLE_UPDATE_SQL =
    "UPDATE blackhole_rules SET until = ?2, reason = ?3, persist_row_hash = ?4 WHERE identity_hash = ?1";
constexpr std::string_view PG_BLACKHOLE_UPDATE_SQL =
    "UPDATE morvalens.blackhole_rules SET until = $2, reason = $3, persist_row_hash = $4 WHERE identity_hash "
    "= $1";
constexpr std::string_view SQLITE_BLACKHOLE_REMOVE_SQL =
    "DELETE FROM blackhole_rules WHERE identity_hash = ?1";
constexpr std::string_view PG_BLACKHOLE_REMOVE_SQL =
    "DELETE FROM morvalens.blackhole_rules WHERE identity_hash = $1";
// The addition happens inside the database, so two hits at once count as two. An identity without
// a rule matches no row, and that is not an error.
constexpr std::string_view SQLITE_BLACKHOLE_HIT_SQL =
    "UPDATE blackhole_rules SET hits = hits + 1 WHERE identity_hash = ?1";
constexpr std::string_view PG_BLACKHOLE_HIT_SQL =
    "UPDATE morvalens.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1";
// The comparison is strict: a rule whose until equals the given time stays. The time is bound as
// text, so this relies on stored times sorting as text in time order, with and without a fraction.
constexpr std::string_view SQLITE_BLACKHOLE_PRUNE_SQL =
    "DELETE FROM blackhole_rules WHERE until IS NOT NULL AND until < ?1";
constexpr std::string_view PG_BLACKHOLE_PRUNE_SQL =
    "DELETE FROM morvalens.blackhole_rules WHERE until IS NOT NULL AND until < $1";

// Used for a failed begin, step or commit alike, so a SQLite upsert failure starts with the same
// words at whichever stage it happened.
constexpr std::string_view SQLITE_UPSERT_LABEL = "blackhole_upsert sqlite";

// Shared gate of upsert, remove and hit on both backends. A 15-byte view gives InvalidArgument
// with "identity_hash must be 16 bytes, got 15"; the listing and the prune take no identity and do
// not come here.
federation::Result<void> check_identity(ByteView identity_hash) {
  if (identity_hash.size() == IDENTITY_HASH_LEN) return {};
  return std::unexpected(fed::InvalidArgument{
      fmt::format("identity_hash must be {} bytes, got {}", IDENTITY_HASH_LEN, identity_hash.size())});
}

// The round trip through a microsecond count drops finer digits: a fraction of .123456789 s
// becomes .123456 s. Without it the hash would cover digits that a later read from Postgres cannot
// return, and recomputing it from the listed row would give another value.
Timestamp whole_micros(Timestamp t) { return Timestamp::from_unix_micros(t.unix_micros()); }

// Fills just the four hashed fields and leaves the record's hits and stored hash at their
// defaults. Callers pass the added_at that the row holds or is about to get, never the current
// time for an existing rule.
std::string rule_hash(ByteView identity_hash, const std::optional<Timestamp>& until,
                      const std::optional<std::string>& reason, Timestamp added_at) {
  BlackholeRecord record;
  // std::copy takes its length from the source, so the size check in the callers is what keeps
  // this inside the record's field.
  std::copy(identity_hash.begin(), identity_hash.end(), record.identity_hash.begin());
  record.until = until;
  record.reason = reason;
  record.added_at = added_at;
  return records::row_hash_of_value(records::blackhole_hashed_body(record));
}

// One statement with the checked identity hash as its one parameter, run once; a failure is
// labelled with `label`.
federation::Result<void> sqlite_run_on_identity(const SqliteBackend& backend, std::string_view sql,
                                                ByteView identity_hash, std::string_view label) {
  // Checked before the lock is taken, so a bad identity costs no wait for the connection.
  if (auto ok = check_identity(identity_hash); !ok) return ok;
  auto failed = [label](const SqliteError& e) { return std::unexpected(labelled(label, e.message)); };
  // stmt is declared after conn and is therefore destroyed first, while the connection is still
  // held.
  auto conn = backend.lock();
  auto stmt = conn->prepare(sql);
  if (!stmt) return failed(stmt.error());
  if (auto bound = stmt->bind_blob(1, identity_hash); !bound) return failed(bound.error());
  // One step runs a DELETE or UPDATE to its end. The number of rows touched is not looked at, so
  // removing or hitting an absent rule succeeds.
  if (auto done = stmt->step(); !done) return failed(done.error());
  return {};
}

// Postgres counterpart of sqlite_run_on_identity, with the same silence about zero matched rows. A
// failure to get a connection is returned without the label, since no statement was run yet.
federation::Result<void> pg_run_on_identity(const PostgresBackend& backend, std::string_view sql,
                                            ByteView identity_hash, std::string_view label) {
  if (auto ok = check_identity(identity_hash); !ok) return ok;
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  const PgParam key[] = {PgParam::bytes(identity_hash)};
  if (auto done = (*conn)->execute(sql, key); !done)
    return std::unexpected(labelled(label, done.error().message));
  return {};
}

// The steps of a SQLite upsert after BEGIN.
std::expected<void, SqliteError> sqlite_upsert_steps(SqliteDb& db, ByteView identity_hash,
                                                     const std::optional<Timestamp>& until,
                                                     const std::optional<std::string>& reason,
                                                     Timestamp now) {
  auto failed = [](const SqliteError& e) { return std::unexpected(e); };
  // Empty means that the identity has no rule yet. This one value later selects the added_at, the
  // statement and the parameter list, which have to agree.
  std::optional<Timestamp> stored_added_at;
  {
    // The inner block ends the select's statement handle before the write is prepared.
    auto stmt = db.cached(SQLITE_BLACKHOLE_ADDED_AT_SQL);
    if (!stmt) return failed(stmt.error());
    if (auto bound = stmt->bind_blob(1, identity_hash); !bound) return failed(bound.error());
    auto row = stmt->step();
    if (!row) return failed(row.error());
    // step() yields true when a row is there and false when the select is finished; false leaves
    // stored_added_at empty and leads to the insert.
    if (*row) {
      auto text = sqlite_read<std::string>(*stmt, 0);
      if (!text) return failed(text.error());
      // An unreadable time stops the upsert here. Treating it as missing would choose the insert
      // and the current time for a rule that already exists.
      auto parsed = sqlite_parse_stored_time(*text, "blackhole_rules", "added_at");
      if (!parsed) return failed(parsed.error());
      stored_added_at = *parsed;
    }
  }
  // The hash and the insert both use this value, so the stored time and the hashed time cannot
  // differ.
  const Timestamp added_at = stored_added_at.value_or(now);
  std::string hash = rule_hash(identity_hash, until, reason, added_at);
  const Bytes identity(identity_hash.begin(), identity_hash.end());
  auto stmt = db.prepare(stored_added_at ? SQLITE_BLACKHOLE_UPDATE_SQL : SQLITE_BLACKHOLE_INSERT_SQL);
  if (!stmt) return failed(stmt.error());
  // A default-constructed expected<void> counts as success; both branches below overwrite it
  // before it is tested.
  std::expected<void, SqliteError> bound;
  // The positions differ between the two lists: in the update the hash is value 4, while in the
  // insert value 4 is added_at and the hash is value 5.
  if (stored_added_at) {
    const SqliteValue values[] = {identity, sqlite_time_value(until), sqlite_optional_text(reason),
                                  std::move(hash)};
    bound = bind_values(*stmt, values);
  } else {
    const SqliteValue values[] = {identity, sqlite_time_value(until), sqlite_optional_text(reason),
                                  sqlite_time_text(added_at), std::move(hash)};
    bound = bind_values(*stmt, values);
  }
  if (!bound) return failed(bound.error());
  if (auto done = stmt->step(); !done) return failed(done.error());
  return {};
}

// The steps of a Postgres upsert inside its transaction. When the row is missing the insert
// skips an identity another upsert took meanwhile; the row is then read again (now locked) and
// updated.
federation::Result<void> pg_upsert_steps(PgConn& db, ByteView identity_hash,
                                         const std::optional<Timestamp>& until,
                                         const std::optional<std::string>& reason, Timestamp now) {
  const PgParam key[] = {PgParam::bytes(identity_hash)};
  // Two rounds cover the race. Round one finds no row and its insert affects 0 rows because
  // another upsert won; round two finds the winner's row, locks it and updates it. Without a race
  // the function returns in round one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = db.execute(PG_BLACKHOLE_ADDED_AT_SQL, key);
    if (!found) return std::unexpected(labelled("blackhole_upsert existence", found.error().message));
    if (found->rows() > 0) {
      // The stored added_at is needed for the hash. If it does not read, the upsert ends with that
      // error and the caller never reaches its commit.
      auto added_at = pg_dir_get<Timestamp>(PgRow{&*found, 0}, "added_at");
      MORVA_TRY(added_at);
      const PgParam params[] = {PgParam::bytes(identity_hash), pg_optional_time(until),
                                pg_optional_text(reason),
                                PgParam::text(rule_hash(identity_hash, until, reason, *added_at))};
      if (auto updated = db.execute(PG_BLACKHOLE_UPDATE_SQL, params); !updated)
        return std::unexpected(labelled("blackhole_upsert update", updated.error().message));
      return {};
    }
    // The time goes into the row as text and into the hash as a Timestamp. The two agree because
    // the caller has already cut now to whole microseconds.
    const PgParam params[] = {PgParam::bytes(identity_hash), pg_optional_time(until),
                              pg_optional_text(reason), PgParam::text(pg_timestamp_text(now)),
                              PgParam::text(rule_hash(identity_hash, until, reason, now))};
    auto inserted = db.execute(PG_BLACKHOLE_INSERT_SQL, params);
    if (!inserted) return std::unexpected(labelled("blackhole_upsert insert", inserted.error().message));
    // One affected row means the rule is new and done. Zero means the identity was taken, so the
    // loop goes back to the locking select.
    if (inserted->affected_rows() == 1) return {};
  }
  // Only a rule removed again between the skipped insert and the second read gets here.
  return std::unexpected(fed::backend("blackhole_upsert insert: the rule changed concurrently; try again"));
}

}  // namespace

// ---- SQLite ----

auto SqliteBackend::blackhole_list() const -> federation::Result<std::vector<BlackholeRecord>> {
  // The statement has no parameters, hence the empty span. A row that
  // sqlite_row_to_blackhole_record cannot read fails the whole call, so no partial list is
  // returned.
  return sqlite_select_rows(*this, SQLITE_BLACKHOLE_LIST_SQL, std::span<const SqliteValue>(),
                            "blackhole_list sqlite", sqlite_row_to_blackhole_record);
}

auto SqliteBackend::blackhole_upsert(ByteView identity_hash, std::optional<Timestamp> until,
                                     std::optional<std::string> reason) const -> federation::Result<void> {
  if (auto ok = check_identity(identity_hash); !ok) return ok;
  // Taken before the lock, so added_at is the time of the call and not the time at which a busy
  // connection became free.
  const Timestamp now = Timestamp::now();
  auto conn = lock();
  // Declared after conn, so on each way out the transaction object is gone before the connection
  // lock is released.
  SqliteTransaction tx(*conn);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(labelled(SQLITE_UPSERT_LABEL, begun.error().message));
  if (auto done = sqlite_upsert_steps(*conn, identity_hash, until, reason, now); !done)
    return std::unexpected(labelled(SQLITE_UPSERT_LABEL, done.error().message));
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(labelled(SQLITE_UPSERT_LABEL, committed.error().message));
  return {};
}

auto SqliteBackend::blackhole_remove(ByteView identity_hash) const -> federation::Result<void> {
  return sqlite_run_on_identity(*this, SQLITE_BLACKHOLE_REMOVE_SQL, identity_hash, "blackhole_remove sqlite");
}

auto SqliteBackend::blackhole_record_hit(ByteView identity_hash) const -> federation::Result<void> {
  return sqlite_run_on_identity(*this, SQLITE_BLACKHOLE_HIT_SQL, identity_hash,
                                "blackhole_record_hit sqlite");
}

// Returns how many rules were deleted; 0 is a normal result. The caller supplies the time, so the
// clock is not read here.
auto SqliteBackend::blackhole_prune_expired(Timestamp now) const -> federation::Result<std::uint64_t> {
  auto failed = [](const SqliteError& e) { return labelled("blackhole_prune_expired sqlite", e.message); };
  auto conn = lock();
  auto stmt = conn->prepare(SQLITE_BLACKHOLE_PRUNE_SQL);
  if (!stmt) return std::unexpected(failed(stmt.error()));
  if (auto bound = stmt->bind_text(1, sqlite_time_text(now)); !bound)
    return std::unexpected(failed(bound.error()));
  if (auto done = stmt->step(); !done) return std::unexpected(failed(done.error()));
  // SQLite keeps this count per connection for the latest change, so it has to be read while the
  // lock is still held.
  return static_cast<std::uint64_t>(conn->changes());
}

// ---- Postgres ----

auto PostgresBackend::blackhole_list() const -> federation::Result<std::vector<BlackholeRecord>> {
  return pg_select_rows(*this, PG_BLACKHOLE_LIST_SQL, std::span<const PgParam>(), "blackhole_list",
                        pg_row_to_blackhole_record);
}

auto PostgresBackend::blackhole_upsert(ByteView identity_hash, std::optional<Timestamp> until,
                                       std::optional<std::string> reason) const -> federation::Result<void> {
  if (auto ok = check_identity(identity_hash); !ok) return ok;
  const Timestamp now = whole_micros(Timestamp::now());
  // until is a by-value parameter and can be cut in place; the hash and the stored column then
  // both see the shortened time.
  if (until) until = whole_micros(*until);
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // Declared after conn, so the transaction ends before the pooled connection is given back.
  PgTransaction tx(**conn);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(labelled("blackhole_upsert begin tx", begun.error().message));
  // pg_upsert_steps labels its own failures, so the error goes out unchanged and the commit below
  // is skipped.
  if (auto done = pg_upsert_steps(**conn, identity_hash, until, reason, now); !done) return done;
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(labelled("blackhole_upsert commit", committed.error().message));
  return {};
}

auto PostgresBackend::blackhole_remove(ByteView identity_hash) const -> federation::Result<void> {
  return pg_run_on_identity(*this, PG_BLACKHOLE_REMOVE_SQL, identity_hash, "blackhole_remove");
}

auto PostgresBackend::blackhole_record_hit(ByteView identity_hash) const -> federation::Result<void> {
  return pg_run_on_identity(*this, PG_BLACKHOLE_HIT_SQL, identity_hash, "blackhole_record_hit");
}

auto PostgresBackend::blackhole_prune_expired(Timestamp now) const -> federation::Result<std::uint64_t> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  const PgParam params[] = {PgParam::text(pg_timestamp_text(now))};
  auto done = (*conn)->execute(PG_BLACKHOLE_PRUNE_SQL, params);
  if (!done) return std::unexpected(labelled("blackhole_prune_expired", done.error().message));
  // Postgres reports the count with the statement's own result, so no second call on the
  // connection is needed.
  return done->affected_rows();
}

}  // namespace morva::persist::store
