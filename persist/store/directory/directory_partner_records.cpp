// Partner records on both backends: the put, the per-licence listing and the pages.
//
// Invariants:
// - A put stores nothing until every check has passed: the threshold fits the stored column,
//   clock skew, payment identifiers, sorted set-valued arrays, the steward quorum, the binding of
//   every column to the signed envelope, then the anti-rollback rule.
// - The quorum is never the record's word alone: it needs a strict majority of the steward roster
//   given to the put (floor(n/2)+1, so an empty roster admits nothing), or the record's own
//   threshold when that is higher. The threshold is stored as the record carries it, so the
//   signed record reads back as it was admitted.
// - Every column is bound to the envelope member of its name, so a quorum-signed envelope cannot
//   be stored with another revision, licence, status or validity.
// - Per licence the stored revisions only grow. The licence read and the insert are one unit
//   (SQLite: one lock hold inside BEGIN IMMEDIATE; Postgres: one transaction holding a per-licence
//   advisory lock), so overlapping puts of one licence cannot both pass with the same revision.
// - A different record under a stored attestation_id is a Conflict, never a silent success.
// Not here: the quorum count itself (verify-core), choosing the row in force (callers).

#include "base/json/json.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/org_admin_checks.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/directory/directory_organizations.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/postgres/pg_location_org_rows.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"
#include "persist/store/sqlite/sqlite_location_org_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using federation::Binding;
using federation::BoundColumn;
using federation::BoundValue;
using records::PartnerRecord;
using records::SignedPartnerRecord;

// Prefix for errors about the record itself, for instance "partner_record: " followed by the
// reason a binding failed. The insert and the commit of a put are labelled with it too.
constexpr std::string_view PARTNER_LABEL = "partner_record";
// Shared by the per-licence listing and by the opening steps of a put, so a put that fails at its
// begin, licence lock or licence read reports this label, not the record's.
constexpr std::string_view PARTNERS_FOR_LABEL = "list_partner_records_for";
// The Postgres column is INTEGER.
constexpr std::uint64_t MAX_THRESHOLD = std::numeric_limits<std::int32_t>::max();

// The order here is a contract with the values arrays in both put_partner_record methods: the nth
// name takes the nth value and the nth placeholder. There are 19 of each, so a new column means
// changing this list, both INSERT statements and both arrays together.
constexpr std::string_view PARTNER_COLUMNS =
    "attestation_id, license_id, partner_id, org_id, license_type, max_autonomy_tier, requires_supervisor, "
    "deployment_limit, offline_grace_hours, status, revision, issued_at, expires_at, asserted_at, "
    "signed_envelope, "
    "withdrawn_at, persist_row_hash, steward_signatures, threshold";

// Formatted during static initialisation. PARTNER_COLUMNS is constexpr, so it is ready by then. DO
// NOTHING leaves a row already stored under the attestation_id untouched, which makes the
// statement succeed without inserting.
const std::string SQLITE_PARTNER_INSERT_SQL = fmt::format(
    "INSERT INTO federation_partner_records ({}) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,"
    "?18,?19) ON CONFLICT(attestation_id) DO NOTHING",
    PARTNER_COLUMNS);
const std::string PG_PARTNER_INSERT_SQL = fmt::format(
    "INSERT INTO morvalens.federation_partner_records ({}) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,"
    "$16,$17,$18,$19) ON CONFLICT (attestation_id) DO NOTHING",
    PARTNER_COLUMNS);
// Handed to sqlite_insert_once beside the INSERT. An insert that does nothing does not say what is
// already stored, and the stored hash is what can tell the same record from a different one.
constexpr std::string_view SQLITE_PARTNER_HASH_SQL =
    "SELECT persist_row_hash FROM federation_partner_records WHERE attestation_id = ?1";
constexpr std::string_view PG_PARTNER_HASH_SQL =
    "SELECT persist_row_hash FROM morvalens.federation_partner_records WHERE attestation_id = $1";

// Serves the public listing and also the rollback check inside a put, so it has to return every
// row of the licence, withdrawn ones included. The order is by attestation_id and not by revision:
// a LIMIT added here could hide the highest revision from the check and let an older record in.
constexpr std::string_view SQLITE_PARTNERS_FOR_SQL =
    "SELECT * FROM federation_partner_records WHERE license_id = ?1 ORDER BY attestation_id ASC";
constexpr std::string_view PG_PARTNERS_FOR_SQL =
    "SELECT * FROM morvalens.federation_partner_records WHERE license_id = $1 ORDER BY attestation_id ASC";
// One statement set backs both the plain and the signed listing, so the two page through the same
// rows in the same order.
const SincePageSql SQLITE_PARTNERS_SINCE_SQL = sqlite_since_page_sql("federation_partner_records");
const SincePageSql PG_PARTNERS_SINCE_SQL = pg_since_page_sql("federation_partner_records");
// Serialises puts of one licence; the first key keeps these locks apart from other advisory locks.
constexpr std::string_view PG_LICENSE_LOCK = "SELECT pg_advisory_xact_lock(1886548338, hashtext($1))";

// Gives the signature count a record has to reach: a strict majority of the roster, or the
// record's own threshold if that is higher. With 5 stewards, 5 / 2 + 1 is 3, so a record carrying
// 2 still needs 3 and one carrying 4 needs 4. With 4 stewards the majority is also 3, since 2
// would be only half. An empty roster gives 1, which no member is there to meet.
std::uint64_t quorum_threshold(std::size_t roster_size, std::uint64_t record_threshold) {
  return std::max<std::uint64_t>(roster_size / 2 + 1, record_threshold);
}

// Compares 15 of the 19 stored columns with the signed envelope. The other four are the envelope
// itself, the row hash, the steward signatures and the threshold. A new column that stewards are
// meant to vouch for needs an entry here, otherwise it could be stored with a value that nobody
// signed.
std::expected<void, federation::EnvelopeRefusal> bind_partner_record_to_envelope(const PartnerRecord& p) {
  // Keeps its default value when the record is not withdrawn. It is the one optional column, and
  // the only one bound as exact instead of required.
  BoundValue withdrawn_at;
  if (p.withdrawn_at) withdrawn_at = *p.withdrawn_at;
  // The string entries are views into p, so the table is valid only while the record is alive and
  // unchanged. That holds here because it is used up by the call below.
  const BoundColumn columns[] = {
      {"attestation_id", std::string_view(p.attestation_id), Binding::required},
      {"license_id", std::string_view(p.license_id), Binding::required},
      {"partner_id", std::string_view(p.partner_id), Binding::required},
      {"org_id", std::string_view(p.org_id), Binding::required},
      {"license_type", std::string_view(p.license_type), Binding::required},
      {"max_autonomy_tier", std::string_view(p.max_autonomy_tier), Binding::required},
      {"status", std::string_view(p.status), Binding::required},
      {"issued_at", p.issued_at, Binding::required},
      {"expires_at", p.expires_at, Binding::required},
      {"asserted_at", p.asserted_at, Binding::required},
      {"withdrawn_at", withdrawn_at, Binding::exact},
      {"requires_supervisor", p.requires_supervisor, Binding::required},
      {"deployment_limit", std::uint64_t{p.deployment_limit}, Binding::required},
      {"offline_grace_hours", std::uint64_t{p.offline_grace_hours}, Binding::required},
      {"revision", p.revision, Binding::required},
  };
  return federation::check_envelope_binding(p.signed_envelope, "signed_envelope", columns);
}

// Every check before the licence read; then the recomputed hash into the record.
federation::Result<void> admit_partner_record(SignedPartnerRecord& record,
                                              const std::vector<verify::ThresholdMember>& roster) {
  // A reference into the caller's record, so the hash written at the end is visible to
  // put_partner_record when it builds its values.
  PartnerRecord& p = record.partner_record;
  // Runs first, while the threshold is still the one the record carries. 2147483647 passes and
  // 2147483648 is refused on both backends, so SQLite does not accept a record that Postgres could
  // not store.
  if (record.threshold > MAX_THRESHOLD) {
    return std::unexpected(fed::InvalidArgument{
        fmt::format("partner_record threshold {} exceeds the largest storable threshold {}", record.threshold,
                    MAX_THRESHOLD)});
  }
  const Timestamp now = Timestamp::now();
  if (auto fresh = records::check_not_future_dated(p.asserted_at, now); !fresh) return fresh;
  if (auto clean = records::find_payment_identifier(p.signed_envelope); !clean) return clean;
  // The quorum check reads the threshold from the record, so the effective value is swapped in for
  // that one call. With 5 stewards and a carried threshold of 2, the check sees 3 and the row
  // still stores 2.
  const std::uint64_t carried = record.threshold;
  record.threshold = quorum_threshold(roster.size(), carried);
  auto quorum = records::verify_partner_record_quorum(record, roster);
  // Restored before the result is looked at, so the carried value is back on success and on
  // failure alike. An early return placed above this line would leave the raised threshold in the
  // record.
  record.threshold = carried;
  if (!quorum) return quorum;
  // A quorum over the envelope says nothing about the separate columns until they are shown to
  // match it. A mismatch is therefore reported as SignatureInvalid, like a record whose signatures
  // do not cover its contents.
  if (auto bound = bind_partner_record_to_envelope(p); !bound)
    return std::unexpected(fed::SignatureInvalid{fmt::format("{}: {}", PARTNER_LABEL, bound.error().reason)});
  // Computed here and written over whatever hash the record arrived with, so a caller cannot
  // choose the value that later decides whether two records are the same.
  auto hash = records::compute_row_hash(p);
  MORVA_TRY(hash);
  p.persist_row_hash = std::move(*hash);
  return {};
}

// Expects all stored rows of the licence, read under the same lock or transaction as the insert
// that follows. With an older list, two overlapping puts could both pass.
federation::Result<void> check_not_rolled_back(const PartnerRecord& p,
                                               const std::vector<PartnerRecord>& stored) {
  // The first record of a licence may have any revision, including 0. Without this return, newest
  // would stay 0 and a first revision of 0 would be refused.
  if (stored.empty()) return {};
  std::uint64_t newest = 0;
  for (const PartnerRecord& s : stored) newest = std::max(newest, s.revision);
  // Strictly greater: with 3, 7 and 5 stored, newest is 7, so 8 passes and 7 is refused. Putting a
  // record again after it was stored therefore ends in PartnerRecordRollback, even if nothing in
  // it changed.
  if (p.revision > newest) return {};
  return std::unexpected(fed::PartnerRecordRollback{p.license_id, p.revision, newest});
}

// ---- SQLite ----

// The licence read, the rollback rule and the insert inside one write transaction.
federation::Result<void> sqlite_store(SqliteDb& db, const PartnerRecord& p,
                                      std::span<const SqliteValue> values) {
  // The caller must already hold the connection lock. The row is kept only if control reaches the
  // commit at the end; each failure before that returns without committing.
  SqliteTransaction tx(db);
  // IMMEDIATE takes SQLite's write lock before the read. A plain BEGIN would take it only at the
  // insert, leaving room for another connection to write a newer revision after the read or to
  // make the insert fail as busy.
  if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(labelled(PARTNERS_FOR_LABEL, begun.error().message));
  // Reads through the connection that owns the transaction, so the rows seen are the ones the
  // insert will join.
  auto stored = sqlite_select_rows_on(db, SQLITE_PARTNERS_FOR_SQL, p.license_id, PARTNERS_FOR_LABEL,
                                      sqlite_row_to_partner_record);
  MORVA_TRY(stored);
  if (auto newer = check_not_rolled_back(p, *stored); !newer) return newer;
  // Reached only with a revision above all others of this licence, so a stored row with the same
  // attestation_id is either an older revision or belongs to another licence.
  if (auto inserted = sqlite_insert_once(db,
                                         {SQLITE_PARTNER_INSERT_SQL, SQLITE_PARTNER_HASH_SQL,
                                          p.attestation_id, p.persist_row_hash, PARTNER_LABEL},
                                         values);
      !inserted)
    return inserted;
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(sqlite_insert_error_message(committed.error(), PARTNER_LABEL));
  return {};
}

// ---- Postgres ----

federation::Result<void> pg_store(PgConn& conn, const PartnerRecord& p, std::span<const PgParam> values) {
  // Same sequence as sqlite_store, but Postgres lets other writers run during a transaction, so a
  // separate lock has to come before the read.
  PgTransaction tx(conn);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(labelled(PARTNERS_FOR_LABEL, begun.error().message));
  const PgParam license[] = {PgParam::text(p.license_id)};
  // Must precede the select: a put that waits here then reads after the other has finished.
  // Postgres frees the lock when the transaction ends, so there is no unlock step. Two licences
  // whose hashtext values collide merely wait for each other.
  if (auto locked = conn.execute(PG_LICENSE_LOCK, license); !locked)
    return std::unexpected(labelled(PARTNERS_FOR_LABEL, locked.error().message));
  auto stored = pg_select_rows_on(conn, PG_PARTNERS_FOR_SQL, std::span<const PgParam>(license),
                                  PARTNERS_FOR_LABEL, pg_row_to_partner_record);
  MORVA_TRY(stored);
  if (auto newer = check_not_rolled_back(p, *stored); !newer) return newer;
  if (auto inserted = pg_insert_once(
          conn,
          {PG_PARTNER_INSERT_SQL, PG_PARTNER_HASH_SQL, p.attestation_id, p.persist_row_hash, PARTNER_LABEL},
          values);
      !inserted)
    return inserted;
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(pg_insert_error_message(committed.error(), PARTNER_LABEL));
  return {};
}

}  // namespace

// Takes the record by value because admission rewrites its hash and briefly its threshold; the
// caller's copy stays as it was.
auto SqliteBackend::put_partner_record(SignedPartnerRecord record,
                                       const std::vector<ThresholdMember>& steward_roster) const
    -> federation::Result<void> {
  // Has to come before the values are built, since they include the hash that admission computes.
  // It also runs before the connection lock is taken, so signature checking does not hold up other
  // users of the database.
  if (auto ok = admit_partner_record(record, steward_roster); !ok) return ok;
  const PartnerRecord& p = record.partner_record;
  // Follows PARTNER_COLUMNS position by position. The braced int64 conversions compile only if the
  // source type always fits, so widening one of those fields to 64 unsigned bits would stop the
  // build here instead of changing stored numbers.
  const SqliteValue values[] = {
      p.attestation_id,
      p.license_id,
      p.partner_id,
      p.org_id,
      p.license_type,
      p.max_autonomy_tier,
      std::int64_t{p.requires_supervisor ? 1 : 0},
      std::int64_t{p.deployment_limit},
      std::int64_t{p.offline_grace_hours},
      p.status,
      static_cast<std::int64_t>(p.revision),
      sqlite_time_text(p.issued_at),
      sqlite_time_text(p.expires_at),
      sqlite_time_text(p.asserted_at),
      json::write_compact(p.signed_envelope),
      sqlite_time_value(p.withdrawn_at),
      p.persist_row_hash,
      json::write_compact(record.steward_signatures),
      static_cast<std::int64_t>(record.threshold),
  };
  // Held until the method returns, which covers the whole of sqlite_store from begin to commit.
  auto conn = lock();
  return sqlite_store(*conn, p, values);
}

// Returns every stored revision of the licence, ordered by attestation_id, so the last element is
// not necessarily the newest.
auto SqliteBackend::list_partner_records_for(std::string_view license_id) const
    -> federation::Result<std::vector<PartnerRecord>> {
  return sqlite_select_rows(*this, SQLITE_PARTNERS_FOR_SQL, license_id, PARTNERS_FOR_LABEL,
                            sqlite_row_to_partner_record);
}

auto SqliteBackend::list_partner_records_since(std::optional<federation::ListingCursor> after,
                                               std::uint32_t limit) const
    -> federation::Result<std::vector<PartnerRecord>> {
  return sqlite_page(*this, SQLITE_PARTNERS_SINCE_SQL, after, limit, "list_partner_records_since",
                     sqlite_row_to_partner_record);
}

// Differs from the plain listing only in its label and row converter, which builds the signed form
// of the record from the same row.
auto SqliteBackend::list_signed_partner_records_since(std::optional<federation::ListingCursor> after,
                                                      std::uint32_t limit) const
    -> federation::Result<std::vector<SignedPartnerRecord>> {
  return sqlite_page(*this, SQLITE_PARTNERS_SINCE_SQL, after, limit, "list_signed_partner_records_since",
                     sqlite_row_to_signed_partner_record);
}

auto PostgresBackend::put_partner_record(SignedPartnerRecord record,
                                         const std::vector<ThresholdMember>& steward_roster) const
    -> federation::Result<void> {
  if (auto ok = admit_partner_record(record, steward_roster); !ok) return ok;
  const PartnerRecord& p = record.partner_record;
  // Same order as the SQLite array, but numbers and booleans travel as text, for example "true" or
  // "42", and Postgres converts them to the column types. A record that is not withdrawn sends a
  // real NULL, not an empty string, which would not parse as a time.
  const PgParam values[] = {
      PgParam::text(p.attestation_id),
      PgParam::text(p.license_id),
      PgParam::text(p.partner_id),
      PgParam::text(p.org_id),
      PgParam::text(p.license_type),
      PgParam::text(p.max_autonomy_tier),
      PgParam::text(p.requires_supervisor ? "true" : "false"),
      PgParam::text(std::to_string(p.deployment_limit)),
      PgParam::text(std::to_string(p.offline_grace_hours)),
      PgParam::text(p.status),
      PgParam::text(std::to_string(static_cast<std::int64_t>(p.revision))),
      pg_time_param(p.issued_at),
      pg_time_param(p.expires_at),
      pg_time_param(p.asserted_at),
      PgParam::text(json::write_compact(p.signed_envelope)),
      p.withdrawn_at ? pg_time_param(*p.withdrawn_at) : PgParam::null(),
      PgParam::text(p.persist_row_hash),
      PgParam::text(json::write_compact(record.steward_signatures)),
      PgParam::text(std::to_string(record.threshold)),
  };
  // Taken from the pool only after admission, so a refused record uses no connection. It stays
  // checked out until the method returns, because the transaction and its advisory lock belong to
  // this one session.
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  return pg_store(**conn, p, values);
}

auto PostgresBackend::list_partner_records_for(std::string_view license_id) const
    -> federation::Result<std::vector<PartnerRecord>> {
  return pg_select_rows(*this, PG_PARTNERS_FOR_SQL, PgParam::text(license_id), PARTNERS_FOR_LABEL,
                        pg_row_to_partner_record);
}

auto PostgresBackend::list_partner_records_since(std::optional<federation::ListingCursor> after,
                                                 std::uint32_t limit) const
    -> federation::Result<std::vector<PartnerRecord>> {
  return pg_page(*this, PG_PARTNERS_SINCE_SQL, after, limit, "list_partner_records_since",
                 pg_row_to_partner_record);
}

auto PostgresBackend::list_signed_partner_records_since(std::optional<federation::ListingCursor> after,
                                                        std::uint32_t limit) const
    -> federation::Result<std::vector<SignedPartnerRecord>> {
  return pg_page(*this, PG_PARTNERS_SINCE_SQL, after, limit, "list_signed_partner_records_since",
                 pg_row_to_signed_partner_record);
}

}  // namespace morva::persist::store
