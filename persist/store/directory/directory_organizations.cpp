// Organisations and organisation memberships (slots 35, 36, 38, 39, 41, 42) on both backends.
//
// Invariants:
// - A put stores nothing until every check has passed, in this order: clock skew, payment
//   identifiers, the record's own hybrid signature over its envelope's RFC 8785 bytes against the
//   attester's registered key, the binding of every column to the envelope member of the same
//   name, then the attester's organisation-admin authority. Without the signature and binding
//   checks anyone could store rows "by" a root steward, whose key ids are public.
// - Tables are append-only; the stored persist_row_hash is always the recomputed one. A repeat of
//   a stored record succeeds without writing; a different record under a stored attestation_id is
//   a Conflict (see directory_organizations.hpp), also when two puts race.
// - The authority read and the insert are separate connection holds: a membership that changes
//   between them does not change the outcome of the put in flight.
// - Pages resume after a (asserted_at, attestation_id) cursor, so rows sharing one instant are
//   neither lost nor repeated across pages; a cursor without an id resumes after the instant.
// Not here: choosing the row in force (callers), partner records (directory_partner_records.cpp).
#include "persist/store/directory/directory_organizations.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/org_admin_checks.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/postgres/pg_location_org_rows.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"
#include "persist/store/sqlite/sqlite_location_org_rows.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace morva::persist::store {

// Inserts first and asks questions later: the statement does nothing on a known attestation_id,
// and only then is the stored hash fetched and compared. Checking before inserting would leave a
// gap in which another writer could store the id. The caller must hold the connection for the
// whole call, because changes() and the follow-up query belong to the insert made here.
federation::Result<void> sqlite_insert_once(SqliteDb& db, const InsertOnce& row,
                                            std::span<const SqliteValue> values) {
  {
    // The block ends the insert statement's handle before the hash query is prepared on the same
    // connection.
    auto stmt = db.cached(row.insert_sql);
    if (!stmt) return std::unexpected(sqlite_insert_error_message(stmt.error(), row.label));
    if (auto bound = bind_values(*stmt, values); !bound)
      return std::unexpected(sqlite_insert_error_message(bound.error(), row.label));
    if (auto done = stmt->step(); !done)
      return std::unexpected(sqlite_insert_error_message(done.error(), row.label));
    // SQLite reports the row count of the latest completed write on this connection, so it has to
    // be read straight after the step. 1 means the row is new; 0 means ON CONFLICT DO NOTHING
    // skipped it because the attestation_id is already stored.
    if (db.changes() == 1) return {};
  }
  const std::string check = fmt::format("{} conflict check", row.label);
  // From here on errors carry the "{label} conflict check" prefix, which separates a failed
  // comparison from a failed insert.
  auto stmt = db.cached(row.stored_hash_sql);
  if (!stmt) return std::unexpected(labelled(check, stmt.error().message));
  if (auto bound = stmt->bind_text(1, row.attestation_id); !bound)
    return std::unexpected(labelled(check, bound.error().message));
  auto found = stmt->step();
  if (!found) return std::unexpected(labelled(check, found.error().message));
  // Rows are never deleted by the directory; a vanished row leaves nothing to conflict with.
  if (!*found) return {};
  auto stored = sqlite_read<std::string>(*stmt, 0);
  if (!stored) return std::unexpected(labelled(check, stored.error().message));
  // Equal hashes mean the same record was put before, so the repeat succeeds without a write. With
  // "aa" stored, putting "aa" again returns success, while putting "bb" under that attestation_id
  // falls through to the Conflict below.
  if (*stored == row.row_hash) return {};
  return std::unexpected(records::federation::Conflict{fmt::format(
      "{} attestation_id {} already exists with different content", row.label, row.attestation_id)});
}

// The same insert-then-compare as sqlite_insert_once, with the affected row count taken from the
// insert's own result. When two puts race on one attestation_id, Postgres makes the second insert
// wait for the first transaction to end; if that one commits, the second affects 0 rows and the
// hash query that follows can see the winner's row.
federation::Result<void> pg_insert_once(PgConn& conn, const InsertOnce& row,
                                        std::span<const PgParam> values) {
  auto inserted = conn.execute(row.insert_sql, values);
  if (!inserted) return std::unexpected(pg_insert_error_message(inserted.error(), row.label));
  if (inserted->affected_rows() == 1) return {};
  const std::string check = fmt::format("{} conflict check", row.label);
  const PgParam key[] = {PgParam::text(row.attestation_id)};
  auto stored = conn.execute(row.stored_hash_sql, key);
  if (!stored) return std::unexpected(labelled(check, stored.error().message));
  // No stored row to compare with counts as success, as it does on SQLite, although nothing was
  // written by this call.
  if (stored->rows() == 0) return {};
  auto hash = pg_read<std::string>(PgRow{&*stored, 0}, "persist_row_hash");
  if (!hash) return std::unexpected(labelled(check, hash.error().message));
  if (*hash == row.row_hash) return {};
  return std::unexpected(records::federation::Conflict{fmt::format(
      "{} attestation_id {} already exists with different content", row.label, row.attestation_id)});
}

// INDEXED BY: a store whose index is missing fails the page instead of sorting the table.
SincePageSql sqlite_since_page_sql(std::string_view table) {
  // The table name is pasted into the SQL text because a name cannot be a bound parameter, so it
  // must be a constant from the code and never input. For federation_organizations the index has
  // to be called federation_organizations_by_assertion.
  const std::string from = fmt::format("SELECT * FROM {0} INDEXED BY {0}_by_assertion", table);
  // The same two columns, in the same order, as the row comparison in the second statement. If
  // they differed, a page's last row would no longer mark where the next page starts, and rows
  // would be lost or repeated.
  constexpr std::string_view order = "ORDER BY asserted_at ASC, attestation_id ASC";
  // In order: the first page, the page after an (instant, id) cursor, and the page after an
  // instant alone. Take rows (10,a), (10,b), (11,a): resuming after (10,a) gives (10,b) and
  // (11,a), while resuming after 10 without an id gives only (11,a). The limit is the last
  // parameter each time, so its number is 1, 3 or 2.
  return {
      fmt::format("{} {} LIMIT ?1", from, order),
      fmt::format("{} WHERE (asserted_at, attestation_id) > (?1, ?2) {} LIMIT ?3", from, order),
      fmt::format("{} WHERE asserted_at > ?1 {} LIMIT ?2", from, order),
  };
}

// The same three statements in the same order as for SQLite, without an index hint, which Postgres
// has no syntax for. The casts fix each parameter's type, so the cursor is compared as an instant
// and not as text. The id is compared and sorted under the column's one collation, so pages stay
// consistent whichever collation that is.
SincePageSql pg_since_page_sql(std::string_view table) {
  const std::string from = fmt::format("SELECT * FROM morvalens.{}", table);
  constexpr std::string_view order = "ORDER BY asserted_at ASC, attestation_id ASC";
  return {
      fmt::format("{} {} LIMIT $1::bigint", from, order),
      fmt::format("{} WHERE (asserted_at, attestation_id) > ($1::timestamptz, $2::text) {} LIMIT $3::bigint",
                  from, order),
      fmt::format("{} WHERE asserted_at > $1::timestamptz {} LIMIT $2::bigint", from, order),
  };
}

namespace {

namespace fed = records::federation;
using federation::Binding;
using federation::BoundColumn;
using federation::BoundValue;
using records::Organization;
using records::OrgMembership;

// Appears in error texts, including the Conflict message and the prefix of signature refusals, so
// changing it changes what callers see.
constexpr std::string_view ORG_LABEL = "organization";
constexpr std::string_view MEMBERSHIP_LABEL = "org_membership";

// Fixes the meaning of the 15 numbered parameters. Both put_organization bodies list their values
// in this order, and neighbours such as name and org_type are both text, so swapping two of them
// would be stored without any database error. A new column needs a change here, in the
// placeholders and in both value arrays; if it carries a claim, in bound_columns as well.
constexpr std::string_view ORG_COLUMNS =
    "attestation_id, org_id, name, org_type, parent_org_id, partner_id, status, asserted_at, valid_until, "
    "attesting_key_id, signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, "
    "persist_row_hash";
// The 13 membership columns, under the same rule: both put_org_membership bodies must follow this
// order, and user_id, org_id, role and status are all text that could be swapped unnoticed.
constexpr std::string_view MEMBERSHIP_COLUMNS =
    "attestation_id, user_id, org_id, role, status, asserted_at, valid_until, attesting_key_id, "
    "signed_envelope, "
    "ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, persist_row_hash";

// Only a clash on attestation_id is turned into a silent no-op. Breaking another constraint still
// fails the statement and reaches the caller as an insert error, so the conflict target should not
// be widened.
const std::string SQLITE_ORG_INSERT = fmt::format(
    "INSERT INTO federation_organizations ({}) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) "
    "ON CONFLICT(attestation_id) DO NOTHING",
    ORG_COLUMNS);
const std::string PG_ORG_INSERT = fmt::format(
    "INSERT INTO morvalens.federation_organizations ({}) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15) "
    "ON CONFLICT (attestation_id) DO NOTHING",
    ORG_COLUMNS);
const std::string SQLITE_MEMBERSHIP_INSERT = fmt::format(
    "INSERT INTO federation_org_memberships ({}) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) "
    "ON CONFLICT(attestation_id) DO NOTHING",
    MEMBERSHIP_COLUMNS);
const std::string PG_MEMBERSHIP_INSERT = fmt::format(
    "INSERT INTO morvalens.federation_org_memberships ({}) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) "
    "ON CONFLICT (attestation_id) DO NOTHING",
    MEMBERSHIP_COLUMNS);

// Run only after an insert that stored nothing; its single column is compared with the freshly
// computed hash of the incoming row.
constexpr std::string_view SQLITE_ORG_HASH =
    "SELECT persist_row_hash FROM federation_organizations WHERE attestation_id = ?1";
constexpr std::string_view PG_ORG_HASH =
    "SELECT persist_row_hash FROM morvalens.federation_organizations WHERE attestation_id = $1";
constexpr std::string_view SQLITE_MEMBERSHIP_HASH =
    "SELECT persist_row_hash FROM federation_org_memberships WHERE attestation_id = ?1";
constexpr std::string_view PG_MEMBERSHIP_HASH =
    "SELECT persist_row_hash FROM morvalens.federation_org_memberships WHERE attestation_id = $1";

// Returns every stored record for the organisation, including expired and withdrawn ones, because
// the table only grows. Ordering by attestation_id makes the answer repeatable but says nothing
// about which record is newest.
constexpr std::string_view SQLITE_ORGS_FOR =
    "SELECT * FROM federation_organizations WHERE org_id = ?1 ORDER BY attestation_id ASC";
constexpr std::string_view PG_ORGS_FOR =
    "SELECT * FROM morvalens.federation_organizations WHERE org_id = $1 ORDER BY attestation_id ASC";
// Serves the public listing and also the authority check in admit_organization_row. A filter added
// here for the sake of readers would therefore also change who may write.
constexpr std::string_view SQLITE_MEMBERSHIPS_FOR =
    "SELECT * FROM federation_org_memberships WHERE org_id = ?1 ORDER BY attestation_id ASC";
constexpr std::string_view PG_MEMBERSHIPS_FOR =
    "SELECT * FROM morvalens.federation_org_memberships WHERE org_id = $1 ORDER BY attestation_id ASC";

// Built during dynamic initialisation like the insert texts above, from literals and constexpr
// views only, so they do not depend on the initialisation order of other files. They must not be
// used from another file's static initialiser, which could run earlier.
const SincePageSql SQLITE_ORGS_SINCE = sqlite_since_page_sql("federation_organizations");
const SincePageSql PG_ORGS_SINCE = pg_since_page_sql("federation_organizations");
const SincePageSql SQLITE_MEMBERSHIPS_SINCE = sqlite_since_page_sql("federation_org_memberships");
const SincePageSql PG_MEMBERSHIPS_SINCE = pg_since_page_sql("federation_org_memberships");

// Turns an absent column into monostate, so that absence itself is compared with the envelope
// rather than skipped. The view points into the record's own string, so the record must outlive
// the result and stay unchanged meanwhile.
BoundValue optional_value(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return std::string_view(*text);
}
BoundValue optional_value(const std::optional<Timestamp>& t) {
  if (!t) return std::monostate{};
  return *t;
}

// Lists what the signature has to vouch for. Mandatory columns use Binding::required and optional
// ones Binding::exact. The envelope, the two signatures and the row hash are left out, as they
// cannot be members of the content that they hold, sign or summarise. A claim column missing from
// this list could be stored with a value the attester never signed. The text entries are views
// into the record.
std::vector<BoundColumn> bound_columns(const Organization& o) {
  return {
      {"attestation_id", std::string_view(o.attestation_id), Binding::required},
      {"org_id", std::string_view(o.org_id), Binding::required},
      {"name", std::string_view(o.name), Binding::required},
      {"org_type", std::string_view(o.org_type), Binding::required},
      {"parent_org_id", optional_value(o.parent_org_id), Binding::exact},
      {"partner_id", optional_value(o.partner_id), Binding::exact},
      {"status", std::string_view(o.status), Binding::required},
      {"asserted_at", o.asserted_at, Binding::required},
      {"valid_until", optional_value(o.valid_until), Binding::exact},
      {"attesting_key_id", std::string_view(o.attesting_key_id), Binding::required},
      {"withdrawn_at", optional_value(o.withdrawn_at), Binding::exact},
  };
}

// The same for a membership. Binding role and user_id matters most here: without it, a genuine
// envelope granting one user a minor role could be stored as a row that makes somebody else an
// administrator.
std::vector<BoundColumn> bound_columns(const OrgMembership& m) {
  return {
      {"attestation_id", std::string_view(m.attestation_id), Binding::required},
      {"user_id", std::string_view(m.user_id), Binding::required},
      {"org_id", std::string_view(m.org_id), Binding::required},
      {"role", std::string_view(m.role), Binding::required},
      {"status", std::string_view(m.status), Binding::required},
      {"asserted_at", m.asserted_at, Binding::required},
      {"valid_until", optional_value(m.valid_until), Binding::exact},
      {"attesting_key_id", std::string_view(m.attesting_key_id), Binding::required},
      {"withdrawn_at", optional_value(m.withdrawn_at), Binding::exact},
  };
}

// The record's signature and column binding; a failure is SignatureInvalid "{label}: {reason}".
template <class Row>
federation::Result<void> check_signed_row(const federation::FederationDirectory& directory, const Row& row,
                                          std::string_view label) {
  const federation::SignedRowNames names{"signed_envelope", "attester", "attesting_key_id", label};
  // Gives each refusal in this function the same error type and label prefix. Lookup failures
  // bypass it below.
  auto refused = [&](std::string reason) {
    return std::unexpected(fed::SignatureInvalid{fmt::format("{}: {}", label, reason)});
  };
  // These rows keep no content hash of their own; the one checked is the envelope's.
  auto canonical = verify::jcs_canonical_bytes(row.signed_envelope);
  if (!canonical)
    return refused(
        fmt::format("signed_envelope canonicalize: jcs (rfc 8785): {}", canonical.error().message()));
  // Hashing the canonical form makes the result independent of member order and spacing:
  // {"b":1,"a":2} and {"a":2,"b":1} both become {"a":2,"b":1} and so share one hash.
  const std::string content_hash = hex_encode(crypto::sha256(*canonical));
  // Stays empty when the record has no ML-DSA-65 signature; whether that is acceptable is left to
  // check_signed_envelope. When set, it is a view into the row.
  std::optional<std::string_view> pqc;
  if (row.mldsa65_signature_base64) pqc = *row.mldsa65_signature_base64;
  auto signed_ok = federation::check_signed_envelope(
      directory, {row.signed_envelope, content_hash, row.attesting_key_id, row.ed25519_signature_base64, pqc},
      names);
  if (!signed_ok) {
    // An error from the lookup is returned as it is. Wrapping it as SignatureInvalid would tell
    // the caller that the record is bad when the directory merely could not be read.
    if (signed_ok.error().lookup) return std::unexpected(std::move(*signed_ok.error().lookup));
    return refused(std::move(signed_ok.error().reason));
  }
  // The signature covers the envelope and not the columns, so a valid signature alone says nothing
  // about what would be stored. This step ties each listed column to the envelope that has just
  // been verified.
  const std::vector<BoundColumn> columns = bound_columns(row);
  if (auto bound = federation::check_envelope_binding(row.signed_envelope, "signed_envelope", columns);
      !bound)
    return refused(std::move(bound.error().reason));
  return {};
}

// Every check of a put, then the recomputed hash into the row.
template <class Row>
federation::Result<void> admit_organization_row(const federation::FederationDirectory& directory, Row& row,
                                                std::string_view label,
                                                const std::vector<verify::ThresholdMember>& key_directory,
                                                const std::vector<std::string>& root_stewards) {
  // Read once and used for both the future-date check and the authority check, so the two judge
  // the record at the same instant.
  const Timestamp now = Timestamp::now();
  // This check and the next need nothing but the record, so a bad date or a payment identifier is
  // refused before any database read.
  if (auto fresh = records::check_not_future_dated(row.asserted_at, now); !fresh) return fresh;
  if (auto clean = records::find_payment_identifier(row.signed_envelope); !clean) return clean;
  // Until this passes, attesting_key_id is only a claim. It must come before the authority check,
  // which would otherwise grant rights to whoever names an administrator's key.
  if (auto signed_ok = check_signed_row(directory, row, label); !signed_ok) return signed_ok;
  // Goes through the backend's public listing, which takes a connection of its own; the puts
  // therefore call this function before they take theirs. An organisation without memberships
  // gives an empty list, and require_org_admin then decides from the key directory and the root
  // stewards.
  auto memberships = directory.list_org_memberships_for(row.org_id);
  MORVA_TRY(memberships);
  if (auto admin = records::require_org_admin(row.attesting_key_id, row.org_id, *memberships, key_directory,
                                              root_stewards, now);
      !admin)
    return admin;
  // Comes last, so the hash is replaced only on a record that passed every check, and whatever the
  // caller had put in persist_row_hash is overwritten.
  auto hash = records::compute_row_hash(row);
  MORVA_TRY(hash);
  row.persist_row_hash = std::move(*hash);
  return {};
}

}  // namespace

// ---- SQLite ----

auto SqliteBackend::put_organization(SignedOrganization organization,
                                     const std::vector<ThresholdMember>& key_directory,
                                     const std::vector<std::string>& root_stewards) const
    -> federation::Result<void> {
  // A reference into the by-value parameter, so the hash that admission writes lands in this
  // call's copy and the caller's record is left alone.
  Organization& o = organization.organization;
  // Must run before the array below is filled, because persist_row_hash receives its final value
  // in here.
  if (auto ok = admit_organization_row(*this, o, ORG_LABEL, key_directory, root_stewards); !ok) return ok;
  // Follows ORG_COLUMNS position by position. The envelope is stored as compact JSON, which need
  // not be byte for byte what was signed: RFC 8785 gives the same bytes again after the text is
  // parsed.
  const SqliteValue values[] = {
      o.attestation_id,
      o.org_id,
      o.name,
      o.org_type,
      sqlite_optional_text(o.parent_org_id),
      sqlite_optional_text(o.partner_id),
      o.status,
      sqlite_time_text(o.asserted_at),
      sqlite_time_value(o.valid_until),
      o.attesting_key_id,
      json::write_compact(o.signed_envelope),
      o.ed25519_signature_base64,
      sqlite_optional_text(o.mldsa65_signature_base64),
      sqlite_time_value(o.withdrawn_at),
      o.persist_row_hash,
  };
  // Taken only now, since the membership read during admission has its own hold on the connection.
  // From here one hold covers both the insert and the possible hash comparison.
  auto conn = lock();
  return sqlite_insert_once(
      *conn, {SQLITE_ORG_INSERT, SQLITE_ORG_HASH, o.attestation_id, o.persist_row_hash, ORG_LABEL}, values);
}

// The same path as put_organization: admit the row, fill the values, then insert once. Authority
// is judged from the memberships already stored for m.org_id, so the incoming record cannot count
// as evidence for its own attester.
auto SqliteBackend::put_org_membership(SignedOrgMembership membership,
                                       const std::vector<ThresholdMember>& key_directory,
                                       const std::vector<std::string>& root_stewards) const
    -> federation::Result<void> {
  OrgMembership& m = membership.org_membership;
  if (auto ok = admit_organization_row(*this, m, MEMBERSHIP_LABEL, key_directory, root_stewards); !ok)
    return ok;
  // Follows MEMBERSHIP_COLUMNS position by position, with persist_row_hash last as computed during
  // admission.
  const SqliteValue values[] = {
      m.attestation_id,
      m.user_id,
      m.org_id,
      m.role,
      m.status,
      sqlite_time_text(m.asserted_at),
      sqlite_time_value(m.valid_until),
      m.attesting_key_id,
      json::write_compact(m.signed_envelope),
      m.ed25519_signature_base64,
      sqlite_optional_text(m.mldsa65_signature_base64),
      sqlite_time_value(m.withdrawn_at),
      m.persist_row_hash,
  };
  // One hold for the insert and the comparison, so no other user of this connection can change its
  // row count in between.
  auto conn = lock();
  return sqlite_insert_once(*conn,
                            {SQLITE_MEMBERSHIP_INSERT, SQLITE_MEMBERSHIP_HASH, m.attestation_id,
                             m.persist_row_hash, MEMBERSHIP_LABEL},
                            values);
}

// Hands back the full history for the id, so a caller that wants the record in force must weigh
// asserted_at, valid_until and withdrawn_at itself.
auto SqliteBackend::list_organizations_for(std::string_view org_id) const
    -> federation::Result<std::vector<Organization>> {
  return sqlite_select_rows(*this, SQLITE_ORGS_FOR, org_id, "list_organizations_for",
                            sqlite_row_to_organization);
}

// Also called by admit_organization_row during a put, so a row here that cannot be read blocks new
// records for that organisation instead of being ignored.
auto SqliteBackend::list_org_memberships_for(std::string_view org_id) const
    -> federation::Result<std::vector<OrgMembership>> {
  return sqlite_select_rows(*this, SQLITE_MEMBERSHIPS_FOR, org_id, "list_org_memberships_for",
                            sqlite_row_to_org_membership);
}

// Without a cursor the listing starts at the oldest record. To continue, pass the asserted_at and
// attestation_id of the last row received; passing the instant alone skips any rows that share it
// and have not been delivered yet.
auto SqliteBackend::list_organizations_since(std::optional<federation::ListingCursor> after,
                                             std::uint32_t limit) const
    -> federation::Result<std::vector<Organization>> {
  return sqlite_page(*this, SQLITE_ORGS_SINCE, after, limit, "list_organizations_since",
                     sqlite_row_to_organization);
}

// Pages the memberships of all organisations together under the same cursor rules as
// list_organizations_since.
auto SqliteBackend::list_org_memberships_since(std::optional<federation::ListingCursor> after,
                                               std::uint32_t limit) const
    -> federation::Result<std::vector<OrgMembership>> {
  return sqlite_page(*this, SQLITE_MEMBERSHIPS_SINCE, after, limit, "list_org_memberships_since",
                     sqlite_row_to_org_membership);
}

// ---- Postgres ----

auto PostgresBackend::put_organization(SignedOrganization organization,
                                       const std::vector<ThresholdMember>& key_directory,
                                       const std::vector<std::string>& root_stewards) const
    -> federation::Result<void> {
  Organization& o = organization.organization;
  // Runs before pool_get() below. Holding a connection during admission would make one put need
  // two at once, because the membership read takes its own, and a small pool could run dry under
  // several puts.
  if (auto ok = admit_organization_row(*this, o, ORG_LABEL, key_directory, root_stewards); !ok) return ok;
  // The same 15 positions as in the SQLite version, but with times passed through pg_time_param
  // and absent values through the pg_optional helpers.
  const PgParam values[] = {
      PgParam::text(o.attestation_id),
      PgParam::text(o.org_id),
      PgParam::text(o.name),
      PgParam::text(o.org_type),
      pg_optional_text(o.parent_org_id),
      pg_optional_text(o.partner_id),
      PgParam::text(o.status),
      pg_time_param(o.asserted_at),
      pg_optional_time(o.valid_until),
      PgParam::text(o.attesting_key_id),
      PgParam::text(json::write_compact(o.signed_envelope)),
      PgParam::text(o.ed25519_signature_base64),
      pg_optional_text(o.mldsa65_signature_base64),
      pg_optional_time(o.withdrawn_at),
      PgParam::text(o.persist_row_hash),
  };
  auto conn = pool_get();
  // Failing to get a connection is a backend error. Nothing has been written at this point, so the
  // same put can simply be repeated.
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  return pg_insert_once(**conn, {PG_ORG_INSERT, PG_ORG_HASH, o.attestation_id, o.persist_row_hash, ORG_LABEL},
                        values);
}

// Differs from the SQLite version only in parameter types and in how the connection is obtained;
// both share admit_organization_row, so a record is judged by the same rules on either backend.
auto PostgresBackend::put_org_membership(SignedOrgMembership membership,
                                         const std::vector<ThresholdMember>& key_directory,
                                         const std::vector<std::string>& root_stewards) const
    -> federation::Result<void> {
  OrgMembership& m = membership.org_membership;
  if (auto ok = admit_organization_row(*this, m, MEMBERSHIP_LABEL, key_directory, root_stewards); !ok)
    return ok;
  // Keeps the order of MEMBERSHIP_COLUMNS; $1 is the attestation_id that the conflict clause
  // watches and $13 the recomputed hash.
  const PgParam values[] = {
      PgParam::text(m.attestation_id),
      PgParam::text(m.user_id),
      PgParam::text(m.org_id),
      PgParam::text(m.role),
      PgParam::text(m.status),
      pg_time_param(m.asserted_at),
      pg_optional_time(m.valid_until),
      PgParam::text(m.attesting_key_id),
      PgParam::text(json::write_compact(m.signed_envelope)),
      PgParam::text(m.ed25519_signature_base64),
      pg_optional_text(m.mldsa65_signature_base64),
      pg_optional_time(m.withdrawn_at),
      PgParam::text(m.persist_row_hash),
  };
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // The insert and the hash query run on this one connection. The label and the hash statement
  // must belong to the same table as the insert, or a repeat would be compared with the wrong
  // record.
  return pg_insert_once(
      **conn,
      {PG_MEMBERSHIP_INSERT, PG_MEMBERSHIP_HASH, m.attestation_id, m.persist_row_hash, MEMBERSHIP_LABEL},
      values);
}

auto PostgresBackend::list_organizations_for(std::string_view org_id) const
    -> federation::Result<std::vector<Organization>> {
  return pg_select_rows(*this, PG_ORGS_FOR, PgParam::text(org_id), "list_organizations_for",
                        pg_row_to_organization);
}

// Reached from admission through the FederationDirectory interface, so a Postgres put judges
// authority by the memberships in Postgres.
auto PostgresBackend::list_org_memberships_for(std::string_view org_id) const
    -> federation::Result<std::vector<OrgMembership>> {
  return pg_select_rows(*this, PG_MEMBERSHIPS_FOR, PgParam::text(org_id), "list_org_memberships_for",
                        pg_row_to_org_membership);
}

// Takes the same cursor as the SQLite version. Records that share an asserted_at are ordered by
// attestation_id under the database's collation, so their order within one instant can differ
// between the backends.
auto PostgresBackend::list_organizations_since(std::optional<federation::ListingCursor> after,
                                               std::uint32_t limit) const
    -> federation::Result<std::vector<Organization>> {
  return pg_page(*this, PG_ORGS_SINCE, after, limit, "list_organizations_since", pg_row_to_organization);
}

auto PostgresBackend::list_org_memberships_since(std::optional<federation::ListingCursor> after,
                                                 std::uint32_t limit) const
    -> federation::Result<std::vector<OrgMembership>> {
  return pg_page(*this, PG_MEMBERSHIPS_SINCE, after, limit, "list_org_memberships_since",
                 pg_row_to_org_membership);
}

}  // namespace morva::persist::store
