// Families (slots 19-22) on both backends: admitting a family row, growing its roster one member
// at a time, and reading families by key or by member.
//
// Invariants: the protocol is checked before any other work; the row hash is always recomputed;
// a roster is stored exactly as given and only grows by appending. put_family has no conflict
// branch: a repeated key fails on the primary key, identical or not. add_family_member rewrites
// the roster only while the row still carries the hash it was read with, on both backends, so a
// concurrent change is reported instead of lost. Every write is one statement.
// Not here: removals (membership revocations), the active-roster reads, the row decoders
// (pg_/sqlite_group_rows).
#include "base/try.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/store/directory/directory_rosters_steps.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_error.hpp"

#include <fmt/format.h>

namespace morva::persist::store {
namespace {

using federation::Result;
using records::Family;
using records::FamilyMember;
using records::federation::Error;

// The placeholders follow the order of the params array in PostgresBackend::put_family, so a
// column moved here must move there too.
constexpr std::string_view PG_FAMILY_INSERT_SQL =
    "INSERT INTO morvalens.federation_families (family_key_id, family_name, members, founded_at, "
    "consensus_protocol, "
    "consensus_protocol_entrenched, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";
// bind_values fills ?1 to ?7 from the array in SqliteBackend::put_family by position. The
// entrenched flag arrives as the integer 1 or 0, where the Postgres insert takes the text true or
// false.
constexpr std::string_view SQLITE_FAMILY_INSERT_SQL =
    "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Lists the same columns in the same order as PG_FAMILIES_BY_MEMBER_SQL, because pg_row_to_family
// decodes the rows of both.
constexpr std::string_view PG_FAMILY_LOOKUP_SQL =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, "
    "persist_row_hash FROM morvalens.federation_families WHERE family_key_id = $1";
// Shares its column order with SQLITE_FAMILIES_BY_MEMBER_SQL for the sake of sqlite_row_to_family.
// The roster is column 2 counted from zero, the index a decode error reports, so moving it changes
// that message.
constexpr std::string_view SQLITE_FAMILY_LOOKUP_SQL =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, "
    "persist_row_hash FROM federation_families WHERE family_key_id = ?1";

// Comparing the old hash inside the UPDATE makes check and write one step. If two writers both
// read hash H0 and the first stores H1, the second still asks for H0, matches no row and changes
// nothing. Name, founding time and protocol stay as they were inserted.
constexpr std::string_view PG_FAMILY_UPDATE_SQL =
    "UPDATE morvalens.federation_families SET members = $2, persist_row_hash = $3 WHERE family_key_id = $1 "
    "AND "
    "persist_row_hash = $4";
// The same hash guard as Postgres: two additions racing between read and write cannot both win.
constexpr std::string_view SQLITE_FAMILY_UPDATE_SQL =
    "UPDATE federation_families SET members = ?2, persist_row_hash = ?3 WHERE family_key_id = ?1 AND "
    "persist_row_hash = ?4";

// The filter is a condition on the row, so a family that names the key twice is still listed once.
// The ORDER BY makes the result independent of insertion order.
constexpr std::string_view PG_FAMILIES_BY_MEMBER_SQL =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, "
    "persist_row_hash FROM morvalens.federation_families WHERE members @> $1 ORDER BY family_key_id ASC";
// EXISTS, unlike a join on json_each, yields one row per family even when the key is on the roster
// twice. An entry without key_id extracts as NULL and does not match, so such a row is passed over
// here and not reported as damaged.
constexpr std::string_view SQLITE_FAMILIES_BY_MEMBER_SQL =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, "
    "persist_row_hash FROM federation_families WHERE EXISTS ( SELECT 1 FROM "
    "json_each(federation_families.members) "
    "WHERE json_extract(value, '$.key_id') = ?1 ) ORDER BY family_key_id ASC";

// The insert's failure: a foreign key (the family key is not registered, told by SQLSTATE or
// SQLite's extended code) is the caller's mistake, anything else the store's.
template <class DbError>
Error family_insert_failed(const DbError& e) {
  // The word family ends up in both kinds of message: "insert family: " for a store failure and
  // "family insert: " for a foreign key.
  return insert_refusal("family", e);
}

// Returned when the guarded UPDATE touched no row, which also covers a family row deleted after
// the read. Nothing retries here: the caller has to call add_family_member again, which reads the
// roster afresh.
Error family_lost_update(std::string_view family_key_id) {
  return records::federation::backend(
      fmt::format("add_family_member on {} lost a concurrent update (roster changed under the read); retry",
                  family_key_id));
}

// Steps 1-3 of put_family: protocol check, fresh row hash, roster JSON.
Result<std::string> prepare_family(Family& family) {
  // Because this runs before a connection is taken, "quorum" on an unregistered key is reported as
  // malformed and not as a foreign key failure, while "quorum:2/3" goes on to the insert.
  if (!records::consensus_protocol_is_canonical(family.consensus_protocol))
    return std::unexpected(records::federation::ConsensusProtocolMalformed{family.consensus_protocol});
  // The family still carries the caller's persist_row_hash at this point. That field does not
  // influence the result: a row read back with its stored hash gives the same value again.
  auto hash = records::compute_row_hash(family);
  MORVA_TRY(hash);
  family.persist_row_hash = std::move(*hash);
  // The caller gets the JSON as the result and the new hash through the reference, so the insert
  // parameters must be built after this returns.
  return json::write_compact(family.members);
}

// The roster grown by `member`, with its new hash, or none when the key is already on it.
struct RosterChange {
  // The whole family as it will stand after the write: roster grown, hash already replaced by the
  // new one.
  Family family;
  std::string members_json;
  // The hash the row had when it was read, which the UPDATE must still find in the table.
  std::string expected_hash;
};

// Works on memory alone, so both backends share it. It has three outcomes: an error when there is
// no family, an empty optional when nothing needs writing, and a filled one when the UPDATE must
// run.
Result<std::optional<RosterChange>> grow_family_roster(std::optional<Family> current,
                                                       std::string_view family_key_id, FamilyMember member) {
  if (!current) {
    return std::unexpected(records::federation::InvalidArgument{
        fmt::format("add_family_member names unknown family_key_id {}", family_key_id)});
  }
  // Role and join time are not compared, so a known key with a new role leaves the stored entry as
  // it is. put_family does not look for duplicates, so a roster may already name a key twice; this
  // check just avoids adding another.
  for (const auto& m : current->members)
    if (m.key_id == member.key_id) return std::optional<RosterChange>();
  RosterChange change;
  // Must be taken before the move below and before the new hash overwrites the field. Otherwise
  // the guard would compare against a value the row does not hold, and the addition would be
  // reported as lost.
  change.expected_hash = current->persist_row_hash;
  change.family = std::move(*current);
  change.family.members.push_back(std::move(member));
  // Has to follow the push_back: hashed earlier, the stored hash would describe the old roster and
  // no longer agree with the row.
  auto hash = records::compute_row_hash(change.family);
  MORVA_TRY(hash);
  change.family.persist_row_hash = std::move(*hash);
  change.members_json = json::write_compact(change.family.members);
  return std::optional<RosterChange>(std::move(change));
}

}  // namespace

// ---- steps on a connection ----------------------------------------------------------------------

auto sqlite_lookup_family_on(SqliteDb& db, std::string_view family_key_id)
    -> federation::Result<std::optional<Family>> {
  // Takes no lock of its own, so the caller must hold the connection for the whole call.
  auto stmt = db.prepare(SQLITE_FAMILY_LOOKUP_SQL);
  if (!stmt) return std::unexpected(labelled("lookup_family", stmt.error().message));
  if (auto bound = stmt->bind_text(1, family_key_id); !bound)
    return std::unexpected(labelled("lookup_family", bound.error().message));
  // One step is enough, since the key is the primary key and at most one row can match.
  auto row = stmt->step();
  if (!row) return std::unexpected(labelled("lookup_family", row.error().message));
  // An unknown key is a success holding an empty optional, which lets grow_family_roster tell it
  // apart from a failed read.
  if (!*row) return std::optional<Family>();
  // Reads the columns of the row the statement stands on, so it must come before any further step
  // or reset.
  auto family = sqlite_row_to_family(*stmt);
  if (!family) return std::unexpected(labelled("lookup_family", family.error().message));
  return std::optional<Family>(std::move(*family));
}

auto pg_lookup_family_on(PgConn& db, std::string_view family_key_id)
    -> federation::Result<std::optional<Family>> {
  // A row that does not decode fails the whole call, so an empty result below means that no row
  // matched.
  auto families = pg_select_rows_on(db, PG_FAMILY_LOOKUP_SQL, PgParam::text(family_key_id), "lookup_family",
                                    pg_row_to_family);
  MORVA_TRY(families);
  if (families->empty()) return std::optional<Family>();
  return std::optional<Family>(std::move(families->front()));
}

// Does no read itself: `current` is what the caller read earlier, and the hash guard covers the
// time in between. True means the member was written, false that the key was already on the
// roster.
auto sqlite_append_family_member(SqliteDb& db, std::optional<Family> current, std::string_view family_key_id,
                                 FamilyMember member) -> federation::Result<bool> {
  auto change = grow_family_roster(std::move(current), family_key_id, std::move(member));
  MORVA_TRY(change);
  if (!*change) return false;
  // In placeholder order: key, new roster, new hash, old hash. With the last two swapped, the
  // UPDATE would look for a hash the row does not have yet.
  const SqliteValue params[] = {std::string(family_key_id), std::move((*change)->members_json),
                                (*change)->family.persist_row_hash, (*change)->expected_hash};
  auto stmt = db.prepare(SQLITE_FAMILY_UPDATE_SQL);
  if (!stmt) return std::unexpected(labelled("add_family_member", stmt.error().message));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(labelled("add_family_member", bound.error().message));
  if (auto done = stmt->step(); !done)
    return std::unexpected(labelled("add_family_member", done.error().message));
  // An UPDATE that matches nothing still completes without error, so the count is the sole sign of
  // a lost race. It must be read right after the step, before another write on this connection
  // replaces it.
  if (db.changes() == 0) return std::unexpected(family_lost_update(family_key_id));
  return true;
}

// Takes the same steps and gives the same answers as sqlite_append_family_member, on a connection
// the caller has already drawn from the pool.
auto pg_append_family_member(PgConn& db, std::optional<Family> current, std::string_view family_key_id,
                             FamilyMember member) -> federation::Result<bool> {
  auto change = grow_family_roster(std::move(current), family_key_id, std::move(member));
  MORVA_TRY(change);
  if (!*change) return false;
  const PgParam params[] = {PgParam::text(family_key_id), PgParam::text((*change)->members_json),
                            PgParam::text((*change)->family.persist_row_hash),
                            PgParam::text((*change)->expected_hash)};
  auto result = db.execute(PG_FAMILY_UPDATE_SQL, params);
  if (!result) return std::unexpected(labelled("add_family_member", result.error().message));
  // As on SQLite, zero rows is no SQL error and has to be turned into one here, or a lost addition
  // would return true.
  if (result->affected_rows() == 0) return std::unexpected(family_lost_update(family_key_id));
  return true;
}

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::put_family(Family family) const -> federation::Result<void> {
  // `family` is this function's own copy, so the computed hash reaches the stored row but not the
  // caller's object.
  auto members_json = prepare_family(family);
  MORVA_TRY(members_json);
  const SqliteValue params[] = {
      family.family_key_id,      family.family_name,
      std::move(*members_json),  sqlite_time_text(family.founded_at),
      family.consensus_protocol, std::int64_t{family.consensus_protocol_entrenched ? 1 : 0},
      family.persist_row_hash,
  };
  // Taken after hashing and serialising, so the lock covers database work alone. The statement is
  // declared later and therefore destroyed first, while the lock is still held.
  auto conn = lock();
  auto stmt = conn->prepare(SQLITE_FAMILY_INSERT_SQL);
  if (!stmt) return std::unexpected(family_insert_failed(stmt.error()));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(family_insert_failed(bound.error()));
  // Constraint failures, a repeated key or an unregistered one, surface when the statement runs
  // and not when it is prepared.
  if (auto done = stmt->step(); !done) return std::unexpected(family_insert_failed(done.error()));
  return {};
}

auto SqliteBackend::add_family_member(std::string_view family_key_id, FamilyMember member) const
    -> federation::Result<bool> {
  // lookup_family locks and unlocks by itself, so another writer can get in before the lock below.
  // The hash carried in `current` is what reveals that.
  auto current = lookup_family(family_key_id);
  MORVA_TRY(current);
  auto conn = lock();
  return sqlite_append_family_member(*conn, std::move(*current), family_key_id, std::move(member));
}

auto SqliteBackend::lookup_family(std::string_view family_key_id) const
    -> federation::Result<std::optional<Family>> {
  auto conn = lock();
  return sqlite_lookup_family_on(*conn, family_key_id);
}

auto SqliteBackend::list_families_for_member(std::string_view member_key_id) const
    -> federation::Result<std::vector<Family>> {
  return sqlite_select_rows(*this, SQLITE_FAMILIES_BY_MEMBER_SQL, member_key_id, "list_families_for_member",
                            sqlite_row_to_family);
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::put_family(Family family) const -> federation::Result<void> {
  // Comes before pool_get, so a refused protocol does not use up a pooled connection.
  auto members_json = prepare_family(family);
  MORVA_TRY(members_json);
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  const PgParam params[] = {
      PgParam::text(family.family_key_id),
      PgParam::text(family.family_name),
      PgParam::text(*members_json),
      PgParam::text(pg_timestamp_text(family.founded_at)),
      PgParam::text(family.consensus_protocol),
      PgParam::text(family.consensus_protocol_entrenched ? "true" : "false"),
      PgParam::text(family.persist_row_hash),
  };
  auto result = (*conn)->execute(PG_FAMILY_INSERT_SQL, params);
  if (!result) return std::unexpected(family_insert_failed(result.error()));
  return {};
}

auto PostgresBackend::add_family_member(std::string_view family_key_id, FamilyMember member) const
    -> federation::Result<bool> {
  // The read returns its connection to the pool before the write draws one, possibly a different
  // one. No transaction joins the two; the hash guard does.
  auto current = lookup_family(family_key_id);
  MORVA_TRY(current);
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  return pg_append_family_member(**conn, std::move(*current), family_key_id, std::move(member));
}

auto PostgresBackend::lookup_family(std::string_view family_key_id) const
    -> federation::Result<std::optional<Family>> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  return pg_lookup_family_on(**conn, family_key_id);
}

auto PostgresBackend::list_families_for_member(std::string_view member_key_id) const
    -> federation::Result<std::vector<Family>> {
  // [{"key_id": member}]: containment matches any roster entry with that key, whatever its role.
  const json::Value probe(json::Array{json::Value(json::Object{{"key_id", json::Value(member_key_id)}})});
  // The key passes through the JSON writer, so a quote or backslash in it is escaped and cannot
  // change the shape of the probe. For key m the parameter is [{"key_id":"m"}].
  return pg_select_rows(*this, PG_FAMILIES_BY_MEMBER_SQL, PgParam::text(json::write_compact(probe)),
                        "list_families_for_member", pg_row_to_family);
}

}  // namespace morva::persist::store
