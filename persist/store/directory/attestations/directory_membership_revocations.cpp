// Occurrence and membership revocations (slots 26-31) on both backends: a revocation is a new
// row that supersedes an admission without touching it; family and community removals also
// record a hard-case event, and a community removal advances the community's key epoch.
//
// Invariants: the row hash is always recomputed; the primary key refuses a repeated removal,
// identical or not (no row-hash comparison). A family removal writes its revocation and its
// hard-case event in one transaction, and a community removal its revocation, event and epoch
// advance in one transaction, so none of them can leave a revocation without its event. A
// community removal more than 60 s in the future is refused before any connection is taken.
// The listings return full history, unfiltered by effective_at.
// Not here: the active-roster reads that honour revocations; the row decoders
// (pg_/sqlite_group_rows).
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/store/directory/directory_rosters_steps.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <functional>

namespace morva::persist::store {
namespace {

using federation::Result;
using records::CommunityMembershipRevocation;
using records::FamilyMembershipRevocation;
using records::HardCaseEvent;
using records::IdentityOccurrenceRevocation;
using records::federation::Error;

// The tolerance absorbs clock differences between the machine that dated a removal and this one.
// The bound itself is accepted: with the clock at 12:00:00, an effective_at of 12:01:00 passes and
// a later one is refused.
constexpr std::int64_t REMOVAL_SKEW_SECONDS = 60;

// These names go into the insert error messages, as in "backend: insert
// identity_occurrence_revocation: ", and the tests match that text, so renaming one changes what
// callers read.
constexpr std::string_view OCCURRENCE_LABEL = "identity_occurrence_revocation";
constexpr std::string_view FAMILY_LABEL = "family_membership_revocation";
constexpr std::string_view COMMUNITY_LABEL = "community_membership_revocation";

// The seven placeholders are filled by position from pg_revocation_params, so the column list and
// that function must change together. There is no ON CONFLICT clause, so a repeated key comes back
// as an error instead of being absorbed or overwriting the first revocation.
constexpr std::string_view PG_OCCURRENCE_REVOCATION_INSERT_SQL =
    "INSERT INTO morvalens.federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
    "revoked_at, effective_at, reason, witness_set, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";
// Same columns in the same order as the Postgres statement, so a RevocationRow serves both. Only
// the schema prefix and the placeholder style differ.
constexpr std::string_view SQLITE_OCCURRENCE_REVOCATION_INSERT_SQL =
    "INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, revoked_at, "
    "effective_at, reason, witness_set, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view PG_FAMILY_REVOCATION_INSERT_SQL =
    "INSERT INTO morvalens.federation_family_membership_revocations (family_key_id, removed_identity_key_id, "
    "removed_at, effective_at, reason, witness_set, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr std::string_view SQLITE_FAMILY_REVOCATION_INSERT_SQL =
    "INSERT INTO federation_family_membership_revocations (family_key_id, removed_identity_key_id, "
    "removed_at, "
    "effective_at, reason, witness_set, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view PG_COMMUNITY_REVOCATION_INSERT_SQL =
    "INSERT INTO morvalens.federation_community_membership_revocations (community_key_id, "
    "removed_identity_key_id, "
    "removed_at, effective_at, reason, witness_set, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr std::string_view SQLITE_COMMUNITY_REVOCATION_INSERT_SQL =
    "INSERT INTO federation_community_membership_revocations (community_key_id, removed_identity_key_id, "
    "removed_at, effective_at, reason, witness_set, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// An upsert: the first removal in a community creates its row at epoch 1, and a later one adds 1
// to what is stored, so two removals leave epoch 2. The old value is written with its table name
// because Postgres would reject a bare "epoch" as ambiguous between the stored and the proposed
// row. The addition happens in the statement itself, with no earlier read whose value could go
// stale.
constexpr std::string_view PG_EPOCH_SQL =
    "INSERT INTO morvalens.federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES ($1, "
    "1, NOW()) "
    "ON CONFLICT (community_key_id) DO UPDATE SET epoch = morvalens.federation_community_dek_epoch.epoch + "
    "1, "
    "rotated_at = NOW()";
// The time in the millisecond Z form of the column's own default (never the space form).
constexpr std::string_view SQLITE_EPOCH_SQL =
    "INSERT INTO federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES (?1, 1, "
    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON CONFLICT (community_key_id) DO UPDATE SET epoch = epoch + 1, "
    "rotated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Rows are decoded from this column list, and the SQLite decoder reports a bad value by its
// position, so keep the seven columns in the order of the insert. The WHERE clause has no time
// condition, so a revocation dated ahead is listed too.
constexpr std::string_view PG_OCCURRENCE_REVOCATION_LIST_SQL =
    "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, "
    "persist_row_hash FROM "
    "morvalens.federation_identity_occurrence_revocations WHERE identity_key_id = $1 ORDER BY "
    "occurrence_key_id ASC";
constexpr std::string_view SQLITE_OCCURRENCE_REVOCATION_LIST_SQL =
    "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, "
    "persist_row_hash FROM "
    "federation_identity_occurrence_revocations WHERE identity_key_id = ?1 ORDER BY occurrence_key_id ASC";
constexpr std::string_view PG_FAMILY_REVOCATION_LIST_SQL =
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "persist_row_hash "
    "FROM morvalens.federation_family_membership_revocations WHERE family_key_id = $1 ORDER BY "
    "removed_identity_key_id ASC";
constexpr std::string_view SQLITE_FAMILY_REVOCATION_LIST_SQL =
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "persist_row_hash "
    "FROM federation_family_membership_revocations WHERE family_key_id = ?1 ORDER BY removed_identity_key_id "
    "ASC";
constexpr std::string_view PG_COMMUNITY_REVOCATION_LIST_SQL =
    "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "persist_row_hash FROM morvalens.federation_community_membership_revocations WHERE community_key_id = $1 "
    "ORDER "
    "BY removed_identity_key_id ASC";
constexpr std::string_view SQLITE_COMMUNITY_REVOCATION_LIST_SQL =
    "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "persist_row_hash FROM federation_community_membership_revocations WHERE community_key_id = ?1 ORDER BY "
    "removed_identity_key_id ASC";

// The seven columns of any of the three tables, in declaration order, ready for either backend.
struct RevocationRow {
  // The key id the listings filter on: the identity, the family or the community, depending on the
  // table.
  std::string group;
  // The key id being revoked, an occurrence or a removed identity. It has the same type as group,
  // so swapping the two would still compile.
  std::string member;
  // Holds revoked_at for an occurrence and removed_at for a family or community. The column name
  // differs, but its position is the same in all three tables.
  Timestamp first_time;
  Timestamp effective_at;
  // Absent is bound as SQL NULL, while an empty string stays an empty string, so the two remain
  // distinct after a read.
  std::optional<std::string> reason;
  // A compact JSON array. No witnesses gives the text "[]", not NULL.
  std::string witness_set_json;
  std::string persist_row_hash;
};

// Recomputes the hash into the record, then lays out its columns.
template <class Revocation>
Result<RevocationRow> revocation_row(Revocation& revocation, std::string group, std::string member,
                                     Timestamp first_time) {
  // Whatever hash the caller supplied plays no part: the result is the same whether the field
  // holds a caller's text or the stored hash, which lets the tests recompute it over a record they
  // have read back. A failure here returns before a row exists to be written.
  auto hash = records::compute_row_hash(revocation);
  MORVA_TRY(hash);
  // Written into the record as well as the row, so that both carry the same value from here on.
  // This is why the record is taken by non-const reference.
  revocation.persist_row_hash = std::move(*hash);
  // The witnesses keep the order given: {"w2", "w1"} is stored and read back that way, not sorted.
  json::Array witnesses(revocation.witness_set.begin(), revocation.witness_set.end());
  return RevocationRow{
      std::move(group),           std::move(member), first_time,
      revocation.effective_at,    revocation.reason, json::write_compact(json::Value(std::move(witnesses))),
      revocation.persist_row_hash};
}

// The row_of overloads are the one place where each record's own field names are mapped to the
// shared layout. The key ids are copied into the row, not moved, because the removal writers still
// read them from the record when they build the event and advance the epoch.
Result<RevocationRow> row_of(IdentityOccurrenceRevocation& r) {
  return revocation_row(r, r.identity_key_id, r.occurrence_key_id, r.revoked_at);
}
Result<RevocationRow> row_of(FamilyMembershipRevocation& r) {
  return revocation_row(r, r.family_key_id, r.removed_identity_key_id, r.removed_at);
}
// The community id lands in group and the removed identity in member, matching the first two
// columns of the community table.
Result<RevocationRow> row_of(CommunityMembershipRevocation& r) {
  return revocation_row(r, r.community_key_id, r.removed_identity_key_id, r.removed_at);
}

// The order of this list is the binding order ?1 to ?7. A change to it has to be made in the three
// SQLite inserts as well.
std::vector<SqliteValue> sqlite_revocation_params(const RevocationRow& row) {
  // Starts as monostate, which is bound as NULL, and is replaced only when a reason is present. A
  // present but empty reason is therefore stored as text.
  SqliteValue reason = std::monostate{};
  if (row.reason) reason = *row.reason;
  return {row.group,
          row.member,
          sqlite_time_text(row.first_time),
          sqlite_time_text(row.effective_at),
          std::move(reason),
          row.witness_set_json,
          row.persist_row_hash};
}

// The Postgres twin of sqlite_revocation_params, in the order $1 to $7. Times use Postgres's own
// text form here, so the two lists cannot share their time values.
std::vector<PgParam> pg_revocation_params(const RevocationRow& row) {
  return {PgParam::text(row.group),
          PgParam::text(row.member),
          PgParam::text(pg_timestamp_text(row.first_time)),
          PgParam::text(pg_timestamp_text(row.effective_at)),
          row.reason ? PgParam::text(*row.reason) : PgParam::null(),
          PgParam::text(row.witness_set_json),
          PgParam::text(row.persist_row_hash)};
}

// One statement of a write transaction and how its failure is reported.
template <class Param, class DbError>
struct TxStep {
  // A view, not a copy. The steps in this file point at constants that live as long as the
  // program; text built at run time would have to outlive the run.
  std::string_view sql;
  std::vector<Param> params;
  // Called only when the statement fails, to turn the driver's error into the one the caller gets.
  // Keeping it with the step lets two statements of one transaction report under different labels.
  std::function<Error(const DbError&)> failed;
};
using SqliteTxStep = TxStep<SqliteValue, SqliteError>;
using PgTxStep = TxStep<PgParam, PgError>;

// The steps in order on a connection inside the caller's transaction; the first failure is
// returned as its step words it.
Result<void> sqlite_run_steps(SqliteDb& db, const std::vector<SqliteTxStep>& steps) {
  // Stops at the first failure without undoing anything: rows from earlier steps stay pending in
  // the open transaction, and it is the caller's transaction that must discard them.
  for (const auto& step : steps)
    if (auto done = sqlite_run_bound(db, step.sql, step.params); !done)
      return std::unexpected(step.failed(done.error()));
  // Reached when no step failed, which includes an empty list.
  return {};
}

// The same loop for Postgres. Stopping early matters here too, because after a failed statement
// Postgres rejects further ones until the transaction is rolled back.
Result<void> pg_run_steps(PgConn& db, const std::vector<PgTxStep>& steps) {
  for (const auto& step : steps)
    if (auto done = db.execute(step.sql, step.params); !done)
      return std::unexpected(step.failed(done.error()));
  return {};
}

// The lambda keeps the label as a view, so the text behind it must outlive the returned function;
// the label constants do. The resulting message separates a missing key, reported as an invalid
// argument about a violated FK constraint, from a repeated removal, reported as a backend error.
std::function<Error(const SqliteError&)> sqlite_insert_failed(std::string_view label) {
  return [label](const SqliteError& e) { return sqlite_insert_error_message(e, label); };
}
// Postgres counterpart with the same split between a missing key and a repeated one, so callers
// see the same opening words from both backends.
std::function<Error(const PgError&)> pg_insert_failed(std::string_view label) {
  return [label](const PgError& e) { return pg_insert_error_message(e, label); };
}
// For statements other than the revocation insert: the driver's message is put behind the label,
// as in "backend: record_hard_case: ", without the wording used for refused inserts. As above, the
// label is held as a view.
template <class DbError>
std::function<Error(const DbError&)> step_failed(std::string_view label) {
  return [label](const DbError& e) { return labelled(label, e.message); };
}

// A community removal takes effect at once: one dated further ahead than the skew allows would
// keep the removed member inside the next key epoch.
Result<void> check_removal_not_future_dated(Timestamp effective_at) {
  // The addition is checked, so a clock close to the end of the representable range gives no limit
  // instead of a wrapped one. With no limit the date is accepted, since nothing can be compared.
  // Past dates have no bound: a removal dated a day ago passes.
  const auto limit = Timestamp::now().checked_add(Duration::from_secs(REMOVAL_SKEW_SECONDS));
  if (!limit || effective_at <= *limit) return {};
  return std::unexpected(records::federation::InvalidArgument{fmt::format(
      "community membership revocation effective_at {} is future-dated (> now + {}s); community removal is "
      "immediate for forward-secrecy (ZodEduzid F4)",
      text::display_utc(effective_at), REMOVAL_SKEW_SECONDS)});
}

// The hard case a removal leaves beside its revocation row.
HardCaseEvent removal_event(const FamilyMembershipRevocation& r) {
  // The event id is built from the change, the two key ids and effective_at in whole seconds:
  // family "fam", member "m" and 100.250 s give "family_membership_change:removed:fam:m:100". It
  // is dated by effective_at, not by removed_at.
  return records::membership_change_body(records::FAMILY_MEMBERSHIP_CHANGE, r.family_key_id,
                                         r.removed_identity_key_id, r.effective_at);
}

// Differs from the family overload in the change kind and in the community being the target, so
// ids begin with "community_membership_change:removed:".
HardCaseEvent removal_event(const CommunityMembershipRevocation& r) {
  return records::membership_change_body(records::COMMUNITY_MEMBERSHIP_CHANGE, r.community_key_id,
                                         r.removed_identity_key_id, r.effective_at);
}

}  // namespace

// ---- removals on a connection -------------------------------------------------------------------

auto sqlite_write_family_removal(SqliteDb& db, FamilyMembershipRevocation revocation)
    -> federation::Result<void> {
  // The record is taken by value, so the recomputed hash goes into this function's copy. Hash and
  // event are both ready before the first statement, so a hash failure leaves the database
  // untouched.
  auto row = row_of(revocation);
  MORVA_TRY(row);
  const HardCaseEvent event = removal_event(revocation);
  // Opens no transaction of its own: the caller must already be in one, or a failing event insert
  // would leave the revocation behind. The revocation goes first, so a repeated or unknown member
  // is refused under the family label and the event is not attempted.
  return sqlite_run_steps(db, {
                                  {SQLITE_FAMILY_REVOCATION_INSERT_SQL, sqlite_revocation_params(*row),
                                   sqlite_insert_failed(FAMILY_LABEL)},
                                  {SQLITE_HARD_CASE_INSERT_SQL, sqlite_hard_case_params(event),
                                   step_failed<SqliteError>("record_hard_case")},
                              });
}

auto sqlite_write_community_removal(SqliteDb& db, CommunityMembershipRevocation revocation)
    -> federation::Result<void> {
  // Checked here as well as in the backend method, so that code calling this with its own
  // connection gets the same refusal. Nothing has been written at this point.
  if (auto fresh = check_removal_not_future_dated(revocation.effective_at); !fresh) return fresh;
  auto row = row_of(revocation);
  MORVA_TRY(row);
  const HardCaseEvent event = removal_event(revocation);
  // Every failure of these steps reads as the revocation insert's.
  const auto failed = sqlite_insert_failed(COMMUNITY_LABEL);
  // The epoch comes last, so a refused revocation cannot advance it. All three share one
  // transaction supplied by the caller: a failure at the epoch must also take back the two rows
  // before it.
  return sqlite_run_steps(
      db, {
              {SQLITE_COMMUNITY_REVOCATION_INSERT_SQL, sqlite_revocation_params(*row), failed},
              {SQLITE_HARD_CASE_INSERT_SQL, sqlite_hard_case_params(event), failed},
              {SQLITE_EPOCH_SQL, {revocation.community_key_id}, failed},
          });
}

// Like its SQLite counterpart, this needs a transaction opened by the caller. The two statements
// report differently: a refused revocation under the family label, a failed event as
// "record_hard_case".
auto pg_write_family_removal(PgConn& db, FamilyMembershipRevocation revocation) -> federation::Result<void> {
  auto row = row_of(revocation);
  MORVA_TRY(row);
  const HardCaseEvent event = removal_event(revocation);
  return pg_run_steps(
      db, {
              {PG_FAMILY_REVOCATION_INSERT_SQL, pg_revocation_params(*row), pg_insert_failed(FAMILY_LABEL)},
              {PG_HARD_CASE_INSERT_SQL, pg_hard_case_params(event), step_failed<PgError>("record_hard_case")},
          });
}

auto pg_write_community_removal(PgConn& db, CommunityMembershipRevocation revocation)
    -> federation::Result<void> {
  // The same date check as on SQLite, made before the hash is computed or a statement is sent.
  if (auto fresh = check_removal_not_future_dated(revocation.effective_at); !fresh) return fresh;
  auto row = row_of(revocation);
  MORVA_TRY(row);
  const HardCaseEvent event = removal_event(revocation);
  // Same order as on SQLite, but each step has its own label. A failure at the epoch reads
  // "community DEK rotation-on-removal" here and as a revocation insert on SQLite, a difference
  // the tests pin down.
  return pg_run_steps(
      db,
      {
          {PG_COMMUNITY_REVOCATION_INSERT_SQL, pg_revocation_params(*row), pg_insert_failed(COMMUNITY_LABEL)},
          {PG_HARD_CASE_INSERT_SQL, pg_hard_case_params(event), step_failed<PgError>("record_hard_case")},
          {PG_EPOCH_SQL,
           {PgParam::text(revocation.community_key_id)},
           step_failed<PgError>("community DEK rotation-on-removal")},
      });
}

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) const
    -> federation::Result<void> {
  // Hashed before the lock is taken, so the connection is held for the insert alone.
  auto row = row_of(revocation);
  MORVA_TRY(row);
  auto conn = lock();
  // A single statement commits or fails as a whole, so no transaction is opened. Unlike a family
  // or community removal it records no event, and unlike a community removal it accepts an
  // effective_at a year ahead.
  auto done =
      sqlite_run_bound(*conn, SQLITE_OCCURRENCE_REVOCATION_INSERT_SQL, sqlite_revocation_params(*row));
  if (!done) return std::unexpected(sqlite_insert_error_message(done.error(), OCCURRENCE_LABEL));
  return {};
}

auto SqliteBackend::put_family_membership_revocation(FamilyMembershipRevocation revocation) const
    -> federation::Result<void> {
  auto conn = lock();
  // The transaction surrounds both inserts, so an event that cannot be written also takes back the
  // revocation. The lambda moves the record out, so it can do its work only once.
  return sqlite_in_transaction(*conn, sqlite_insert_failed(FAMILY_LABEL),
                               [&] { return sqlite_write_family_removal(*conn, std::move(revocation)); });
}

auto SqliteBackend::put_community_membership_revocation(CommunityMembershipRevocation revocation) const
    -> federation::Result<void> {
  // Refused before the lock is taken.
  if (auto fresh = check_removal_not_future_dated(revocation.effective_at); !fresh) return fresh;
  // The guard lives until the method returns, so the connection stays held through the whole
  // transaction.
  auto conn = lock();
  return sqlite_in_transaction(*conn, sqlite_insert_failed(COMMUNITY_LABEL),
                               [&] { return sqlite_write_community_removal(*conn, std::move(revocation)); });
}

auto SqliteBackend::list_identity_occurrence_revocations_for(std::string_view identity_key_id) const
    -> federation::Result<std::vector<IdentityOccurrenceRevocation>> {
  // An identity with no revocations gives an empty list, not an error. The method's name is passed
  // along for use in error messages.
  return sqlite_select_rows(*this, SQLITE_OCCURRENCE_REVOCATION_LIST_SQL, identity_key_id,
                            "list_identity_occurrence_revocations_for",
                            sqlite_row_to_identity_occurrence_revocation);
}

auto SqliteBackend::list_family_membership_revocations_for(std::string_view family_key_id) const
    -> federation::Result<std::vector<FamilyMembershipRevocation>> {
  // One row that cannot be decoded fails the whole listing instead of being dropped from it, so a
  // caller does not mistake a partial history for a full one.
  return sqlite_select_rows(*this, SQLITE_FAMILY_REVOCATION_LIST_SQL, family_key_id,
                            "list_family_membership_revocations_for",
                            sqlite_row_to_family_membership_revocation);
}

auto SqliteBackend::list_community_membership_revocations_for(std::string_view community_key_id) const
    -> federation::Result<std::vector<CommunityMembershipRevocation>> {
  // Ordered by removed identity, not by time: a member removed second can be listed first.
  return sqlite_select_rows(*this, SQLITE_COMMUNITY_REVOCATION_LIST_SQL, community_key_id,
                            "list_community_membership_revocations_for",
                            sqlite_row_to_community_membership_revocation);
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) const
    -> federation::Result<void> {
  // The hash comes before the pool request, so a record that cannot be hashed costs no connection.
  auto row = row_of(revocation);
  MORVA_TRY(row);
  auto conn = pool_get();
  // A failure to get a connection is reported as a backend error carrying the pool's message,
  // which keeps it apart from an invalid argument.
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  const auto params = pg_revocation_params(*row);
  auto done = (*conn)->execute(PG_OCCURRENCE_REVOCATION_INSERT_SQL, params);
  if (!done) return std::unexpected(pg_insert_error_message(done.error(), OCCURRENCE_LABEL));
  return {};
}

auto PostgresBackend::put_family_membership_revocation(FamilyMembershipRevocation revocation) const
    -> federation::Result<void> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  // The first star opens the result, the second the pooled handle inside it. The lambda refers to
  // both locals, which outlive the call.
  return pg_in_transaction(**conn, [&] { return pg_write_family_removal(**conn, std::move(revocation)); });
}

auto PostgresBackend::put_community_membership_revocation(CommunityMembershipRevocation revocation) const
    -> federation::Result<void> {
  // Refused before any connection is taken.
  if (auto fresh = check_removal_not_future_dated(revocation.effective_at); !fresh) return fresh;
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  // All three statements run on the one connection that holds the transaction; a statement sent
  // through another would commit on its own.
  return pg_in_transaction(**conn, [&] { return pg_write_community_removal(**conn, std::move(revocation)); });
}

auto PostgresBackend::list_identity_occurrence_revocations_for(std::string_view identity_key_id) const
    -> federation::Result<std::vector<IdentityOccurrenceRevocation>> {
  // Decoding errors are worded differently from SQLite's: a bad witness list reads "witness_set
  // deserialize" here, without the name of the listing.
  return pg_select_rows(*this, PG_OCCURRENCE_REVOCATION_LIST_SQL, PgParam::text(identity_key_id),
                        "list_identity_occurrence_revocations_for", pg_row_to_identity_occurrence_revocation);
}

auto PostgresBackend::list_family_membership_revocations_for(std::string_view family_key_id) const
    -> federation::Result<std::vector<FamilyMembershipRevocation>> {
  return pg_select_rows(*this, PG_FAMILY_REVOCATION_LIST_SQL, PgParam::text(family_key_id),
                        "list_family_membership_revocations_for", pg_row_to_family_membership_revocation);
}

auto PostgresBackend::list_community_membership_revocations_for(std::string_view community_key_id) const
    -> federation::Result<std::vector<CommunityMembershipRevocation>> {
  // The full history of the community, including removals dated up to the skew ahead that are not
  // yet in effect. A caller that wants the current state has to compare effective_at itself.
  return pg_select_rows(*this, PG_COMMUNITY_REVOCATION_LIST_SQL, PgParam::text(community_key_id),
                        "list_community_membership_revocations_for",
                        pg_row_to_community_membership_revocation);
}

}  // namespace morva::persist::store
