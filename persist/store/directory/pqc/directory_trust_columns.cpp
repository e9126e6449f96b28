// The trust columns of federation keys (slots 81-84) on both backends: one grant per key, kept in
// six columns of its federation_keys row, granted, revoked, read and listed.
//
// Invariants:
// - Engine-only operations (the host is a trusted caller; the edge's proxy does not offer them).
// - A grant passes `validate_trust_grant` before any database work and overwrites all six
//   columns; a key without a row is refused, never created.
// - Each operation runs one statement and no transaction, except a revocation that ends a grant:
//   it records who ended it (a "trust_revocation" hard case naming the key, the revoker and the
//   grantor) in the same transaction.
// - "Now" is compared the same way on both backends: SQLite binds the engine's clock and compares
//   through julianday(), Postgres uses the server's NOW(); an expiry equal to now has expired.
// - A stored value that does not read is the operation's Backend error naming its column.
// Not here: the row decoders (sqlite_trust_rows, pg_trust_rows), the JSON forms (trust_grant.hpp).
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/trust_grant_rules.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/trust_grant.hpp"
#include "persist/store/directory/directory_rosters_steps.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/pg_trust_rows.hpp"
#include "persist/store/skipped_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_trust_rows.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using federation::Result;
using records::TrustFilter;
using records::TrustGrant;
using records::TrustRow;

constexpr std::string_view KEYS_TABLE = "federation_keys";

// A grant's columns that do not decode fail the read naming the key's row (a damaged store that
// no retry mends); the key is the one asked for, or the row's own when a listing reads it.
std::string key_of(const SqliteStatement& row) {
  // The key is wanted for an error text about a row that already failed to decode, so a key_id
  // that does not read gives a placeholder here instead of a second error.
  auto key = sqlite_read<std::string>(row, "key_id");
  return key ? *key : std::string("(key_id unreadable)");
}
std::string key_of(PgRow row) {
  auto key = pg_read<std::string>(row, "key_id");
  return key ? *key : std::string("(key_id unreadable)");
}
// Callers put the result inside a new error, so a Backend error gives its bare text; any other
// variant gives its full message().
std::string backend_text(const fed::Error& error) {
  const auto* backend = std::get_if<fed::Backend>(&error.payload());
  return backend != nullptr ? backend->text : error.message();
}
std::expected<TrustRow, SqliteError> sqlite_trust_row_of(const SqliteStatement& row) {
  auto decoded = sqlite_row_to_trust_row(row);
  // The message is replaced in place, so the error stays a SqliteError for the caller to label.
  // key_of reads from the statement while it still stands on the failing row.
  if (!decoded) decoded.error().message = undecodable_row(KEYS_TABLE, key_of(row), decoded.error().message);
  return decoded;
}
Result<TrustRow> pg_trust_row_of(PgRow row) {
  auto decoded = pg_row_to_trust_row(row);
  // The Postgres decoder fails with a federation error, not a driver error, so its text is
  // unwrapped first and a new Backend error is built around it.
  if (!decoded)
    return std::unexpected(
        fed::backend(undecodable_row(KEYS_TABLE, key_of(row), backend_text(decoded.error()))));
  return decoded;
}

// ?1 is the key in the WHERE clause although the SET list comes first; grant_trust's parameter
// array follows these numbers, not the order in the text.
constexpr std::string_view SQLITE_GRANT_SQL =
    "UPDATE federation_keys SET trust_type = ?2, trust_relationship = ?3, trust_domains = ?4, trusted_by = "
    "?5, "
    "trusted_at = ?6, expires_at = ?7 WHERE key_id = ?1";
// trusted_at comes from NOW() and takes no parameter, so expires_at is $6 here while it is ?7 in
// the SQLite text.
constexpr std::string_view PG_GRANT_SQL =
    "UPDATE morvalens.federation_keys SET trust_type = $2, trust_relationship = $3, trust_domains = $4, "
    "trusted_by = $5, trusted_at = NOW(), expires_at = $6 WHERE key_id = $1";
// Ending a grant only moves expires_at to now; type, domains and trusted_by stay readable
// afterwards. The WHERE clause matches only a grant that is still running, so revoking an ended
// one changes nothing and keeps its earlier expiry. RETURNING hands back the grantor and, by
// giving a row or none, tells whether a grant was ended.
constexpr std::string_view SQLITE_REVOKE_SQL =
    "UPDATE federation_keys SET expires_at = ?2 WHERE key_id = ?1 AND trusted_by IS NOT NULL AND "
    "(expires_at IS NULL OR julianday(expires_at) > julianday(?2)) RETURNING trusted_by";
// expires_at is returned as well because the server chose the time: the audit record must carry
// that value, not one from the engine's clock.
constexpr std::string_view PG_REVOKE_SQL =
    "UPDATE morvalens.federation_keys SET expires_at = NOW() WHERE key_id = $1 AND trusted_by IS NOT NULL "
    "AND "
    "(expires_at IS NULL OR expires_at > NOW()) RETURNING trusted_by, expires_at";
// trusted_by marks that a key holds a grant. There is no expiry test, so an expired or revoked
// grant is still returned and the caller has to look at expires_at.
constexpr std::string_view SQLITE_TRUST_LOOKUP_SQL =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at FROM "
    "federation_keys WHERE key_id = ?1 AND trusted_by IS NOT NULL";
constexpr std::string_view PG_TRUST_LOOKUP_SQL =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at FROM "
    "morvalens.federation_keys WHERE key_id = $1 AND trusted_by IS NOT NULL";
// The first placeholder is the table, with its schema on Postgres, and the second the conditions
// from list_query. key_id settles the order of grants that share a trusted_at.
constexpr std::string_view LIST_SQL =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at FROM "
    "{} "
    "WHERE {} ORDER BY trusted_at DESC, key_id DESC";

// The hard-case kind that records who ended a grant.
constexpr std::string_view TRUST_REVOCATION_KIND = "trust_revocation";

fed::Error invalid_trust_change(std::string text) { return fed::InvalidArgument{std::move(text)}; }

// Used when the grant's UPDATE touched no row, which means that the key itself is absent.
fed::Error unregistered(std::string_view key) {
  return invalid_trust_change(
      fmt::format("federation_keys row {} does not exist — call put_public_key first", key));
}

// The audit row of an ended grant: who ended it, whose grant it was, when (the new expires_at).
Result<records::HardCaseEvent> revocation_record(std::string_view key, std::string_view revoked_by,
                                                 std::string_view grantor, Timestamp at) {
  // If no id can be made, revoke_trust returns this error before its commit, so no grant is ended
  // without a record.
  auto id = crypto::random_uuid_v4();
  if (!id) return std::unexpected(fed::backend("revoke_trust event_id: " + id.error().message()));
  records::HardCaseEvent event;
  event.event_id = id->to_string();
  event.kind = std::string(TRUST_REVOCATION_KIND);
  event.target_key_id = std::string(key);
  // The subject is whoever revoked, while the target above is the key that lost its grant.
  event.subject_key_id = std::string(revoked_by);
  event.detail = json::Value(json::Object{{"revoked_by", json::Value(std::string(revoked_by))},
                                          {"trusted_by", json::Value(std::string(grantor))}});
  event.emitted_at = at;
  return event;
}

// Only emptiness is tested, before a connection is taken. Whether the key exists is left to the
// UPDATE.
Result<void> validate_revoke(std::string_view key, std::string_view revoked_by) {
  if (key.empty()) return std::unexpected(invalid_trust_change("key must be non-empty"));
  if (revoked_by.empty()) return std::unexpected(invalid_trust_change("revoked_by must be non-empty"));
  return {};
}

// The rows whose domain list holds `domain` exactly, in their order.
std::vector<TrustRow> retain_trust_rows_in_domain(std::vector<TrustRow> rows, std::string_view domain) {
  // The predicate answers true for rows to drop. With domain "a", a row holding "a" and "b" stays,
  // while one holding only "ab" goes, since whole strings are compared.
  std::erase_if(rows, [&](const TrustRow& row) {
    // A row without a domain list matches no domain. Postgres agrees: comparing with ANY of a NULL
    // array gives NULL, which WHERE does not accept.
    if (!row.trust_domains) return true;
    for (const auto& d : *row.trust_domains)
      if (d == domain) return false;
    return true;
  });
  return rows;
}

// "now" as SQLite time columns hold it.
std::string sqlite_now() {
  // Going through unix_micros fixes the value to whole microseconds, as revoke_trust does for its
  // own time.
  return sqlite_time_text(Timestamp::from_unix_micros(Timestamp::now().unix_micros()));
}

// The listing's WHERE clause and its parameters, numbered in the order they are added. `now`:
// the SQLite comparison time; none on Postgres, which uses NOW() and filters the domain itself.
struct ListQuery {
  // Starting with a condition lets each later one be joined with " AND " without a special first
  // case, and keeps keys that hold no grant out of every listing.
  std::string where = "trusted_by IS NOT NULL";
  std::vector<std::string> params;
};
// `now` also selects the dialect: with a value the SQLite clauses are built, without one the
// Postgres clauses.
ListQuery list_query(const TrustFilter& filter, char marker, const std::optional<std::string>& now) {
  ListQuery q;
  auto add = [&](std::string_view clause, std::string value) {
    // The value is pushed before the size is read, so numbering starts at 1. For running grants of
    // one type, SQLite gets the time as ?1 and the type as ?2; Postgres gets the type as $1,
    // because NOW() uses no parameter.
    q.params.push_back(std::move(value));
    q.where += " AND ";
    // Only the placeholder enters the SQL text; the filter's value is bound later.
    q.where += fmt::format(fmt::runtime(clause), fmt::format("{}{}", marker, q.params.size()));
  };
  if (!filter.include_expired) {
    if (now) {
      add("(expires_at IS NULL OR julianday(expires_at) > julianday({}))", *now);
    } else {
      // Appended directly, since add() would count a parameter that this clause does not have.
      q.where += " AND (expires_at IS NULL OR expires_at > NOW())";
    }
  }
  // text_form is also what grant_trust writes, so the comparison is between equal spellings.
  if (filter.trust_type) add("trust_type = {}", std::string(records::text_form(*filter.trust_type)));
  if (filter.trust_relationship)
    add("trust_relationship = {}", std::string(records::text_form(*filter.trust_relationship)));
  // SQLite keeps the domains as JSON text, so there the listing filters them after decoding.
  if (!now && filter.domain) add("{} = ANY(trust_domains)", *filter.domain);
  return q;
}

}  // namespace

// ---- 81: grant_trust ----------------------------------------------------------------------------

auto SqliteBackend::grant_trust(TrustGrant grant) const -> federation::Result<void> {
  MORVA_TRY(federation::validate_trust_grant(grant));
  // A grant without domains binds NULL, which clears a list left by an earlier grant; a list is
  // stored as compact JSON array text.
  SqliteValue domains = std::monostate{};
  if (grant.trust_domains)
    domains = json::write_compact(
        json::Value(json::Array(grant.trust_domains->begin(), grant.trust_domains->end())));
  // The order must match ?1 to ?7 in SQLITE_GRANT_SQL.
  const SqliteValue params[] = {
      grant.key,
      std::string(records::text_form(grant.trust_type)),
      std::string(records::text_form(grant.trust_relationship)),
      std::move(domains),
      grant.trusted_by,
      sqlite_now(),
      sqlite_time_value(grant.expires_at),
  };
  auto conn = lock();
  auto stmt = conn->prepare(SQLITE_GRANT_SQL);
  if (!stmt) return std::unexpected(labelled("grant_trust UPDATE", stmt.error().message));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(labelled("grant_trust UPDATE", bound.error().message));
  // The UPDATE returns no rows, so a single step runs it to its end.
  if (auto done = stmt->step(); !done)
    return std::unexpected(labelled("grant_trust UPDATE", done.error().message));
  // SQLite counts matched rows even when the new values equal the old, so repeating the same grant
  // still counts 1, and 0 means that the key has no row.
  if (conn->changes() == 0) return std::unexpected(unregistered(grant.key));
  return {};
}

auto PostgresBackend::grant_trust(TrustGrant grant) const -> federation::Result<void> {
  MORVA_TRY(federation::validate_trust_grant(grant));
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // Six values for $1 to $6; there is none for trusted_at, which the server sets.
  const PgParam params[] = {
      PgParam::text(grant.key),
      PgParam::text(records::text_form(grant.trust_type)),
      PgParam::text(records::text_form(grant.trust_relationship)),
      grant.trust_domains ? pg_text_array_param(*grant.trust_domains) : PgParam::null(),
      PgParam::text(grant.trusted_by),
      grant.expires_at ? PgParam::text(pg_timestamp_text(*grant.expires_at)) : PgParam::null(),
  };
  auto result = (*conn)->execute(PG_GRANT_SQL, params);
  if (!result) {
    const std::string& text = result.error().message;
    // A value refused by a column's CHECK is reported as the caller's invalid argument; other
    // failures are labelled as failures of the statement.
    if (result.error().is_check_violation())
      return std::unexpected(invalid_trust_change(fmt::format("trust column CHECK violated: {}", text)));
    return std::unexpected(labelled("grant_trust UPDATE", text));
  }
  if (result->affected_rows() == 0) return std::unexpected(unregistered(grant.key));
  return {};
}

// ---- 82: revoke_trust ---------------------------------------------------------------------------

auto SqliteBackend::revoke_trust(std::string_view key_id, std::string_view revoked_by) const
    -> federation::Result<void> {
  MORVA_TRY(validate_revoke(key_id, revoked_by));
  // Read once, so the comparison, the new expires_at and the record's emitted_at all hold the same
  // instant.
  const Timestamp now = Timestamp::from_unix_micros(Timestamp::now().unix_micros());
  const SqliteValue params[] = {std::string(key_id), sqlite_time_text(now)};
  auto failed = [](const SqliteError& e) { return std::unexpected(labelled("revoke_trust", e.message)); };
  // Declared before the transaction, so on every return the transaction object is destroyed first,
  // while the connection is still held.
  auto conn = lock();
  SqliteTransaction tx(*conn);
  if (auto begun = tx.begin(); !begun) return failed(begun.error());
  std::optional<std::string> grantor;
  {
    // The block ends this statement before the hard case is inserted and the transaction commits.
    auto stmt = conn->prepare(SQLITE_REVOKE_SQL);
    if (!stmt) return failed(stmt.error());
    if (auto bound = bind_values(*stmt, params); !bound) return failed(bound.error());
    // Stepping goes on until no row is left, so the UPDATE has finished when the loop ends.
    for (;;) {
      auto row = stmt->step();
      if (!row) return failed(row.error());
      if (!*row) break;
      // Copied, because SQLite's column text is good only until the next step.
      grantor = std::string(stmt->column_text(0));
    }
  }
  // No grantor means that nothing was updated: the key is unknown, was never granted trust, or its
  // grant has already ended. The call then succeeds without a record, so a second revocation adds
  // no second hard case.
  if (grantor) {
    auto event = revocation_record(key_id, revoked_by, *grantor, now);
    MORVA_TRY(event);
    if (auto done = sqlite_insert_hard_case(*conn, *event); !done) return failed(done.error());
  }
  if (auto committed = tx.commit(); !committed) return failed(committed.error());
  return {};
}

auto PostgresBackend::revoke_trust(std::string_view key_id, std::string_view revoked_by) const
    -> federation::Result<void> {
  MORVA_TRY(validate_revoke(key_id, revoked_by));
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  auto failed = [](const PgError& e) { return std::unexpected(labelled("revoke_trust", e.message)); };
  // Postgres fixes NOW() at the start of a transaction, so the expiry test and the new expires_at
  // use one time.
  PgTransaction tx(**conn);
  if (auto begun = tx.begin(); !begun) return failed(begun.error());
  // revoked_by is not part of the UPDATE; it goes only into the hard case.
  const PgParam params[] = {PgParam::text(key_id)};
  auto result = (*conn)->execute(PG_REVOKE_SQL, params);
  if (!result) return failed(result.error());
  // A returned row means that a running grant was ended; without one the transaction commits with
  // nothing changed.
  if (result->rows() == 1) {
    auto grantor = pg_read<std::string>(PgRow{&*result, 0}, "trusted_by");
    // The server's own time, so emitted_at equals the expires_at just stored.
    auto at = pg_read<Timestamp>(PgRow{&*result, 0}, "expires_at");
    if (!grantor) return std::unexpected(labelled("revoke_trust", grantor.error().message));
    if (!at) return std::unexpected(labelled("revoke_trust", at.error().message));
    auto event = revocation_record(key_id, revoked_by, *grantor, *at);
    MORVA_TRY(event);
    if (auto done = pg_insert_hard_case(**conn, *event); !done) return failed(done.error());
  }
  if (auto committed = tx.commit(); !committed) return failed(committed.error());
  return {};
}

// ---- 83: lookup_trust ---------------------------------------------------------------------------

auto SqliteBackend::lookup_trust(std::string_view key_id) const
    -> federation::Result<std::optional<TrustRow>> {
  auto rows = sqlite_select_rows(*this, SQLITE_TRUST_LOOKUP_SQL, key_id, "lookup_trust", sqlite_trust_row_of);
  MORVA_TRY(rows);
  // An empty result covers both an unknown key and a key without a grant; the caller cannot tell
  // them apart here.
  if (rows->empty()) return std::optional<TrustRow>();
  return std::optional<TrustRow>(std::move(rows->front()));
}

auto PostgresBackend::lookup_trust(std::string_view key_id) const
    -> federation::Result<std::optional<TrustRow>> {
  auto rows =
      pg_select_rows(*this, PG_TRUST_LOOKUP_SQL, PgParam::text(key_id), "lookup_trust", pg_trust_row_of);
  MORVA_TRY(rows);
  if (rows->empty()) return std::optional<TrustRow>();
  return std::optional<TrustRow>(std::move(rows->front()));
}

// ---- 84: list_trusted_keys ----------------------------------------------------------------------

auto SqliteBackend::list_trusted_keys(TrustFilter filter) const -> federation::Result<std::vector<TrustRow>> {
  // The time is passed even when expired grants are wanted: it then adds no parameter but still
  // selects the SQLite form, which leaves the domain out of the query.
  const ListQuery q = list_query(filter, '?', sqlite_now());
  const std::string sql = fmt::format(fmt::runtime(LIST_SQL), "federation_keys", q.where);
  std::vector<TrustRow> rows;
  {
    auto conn = lock();
    // Values are bound, so the text varies only with three yes-or-no choices (expired, type,
    // relationship): at most 8 different statements to cache.
    auto stmt = conn->cached(sql);
    if (!stmt) return std::unexpected(labelled("list_trusted_keys", stmt.error().message));
    for (std::size_t i = 0; i < q.params.size(); ++i) {
      // SQLite numbers parameters from 1, so params[0] goes to ?1.
      if (auto bound = stmt->bind_text(static_cast<int>(i + 1), q.params[i]); !bound)
        return std::unexpected(labelled("list_trusted_keys", bound.error().message));
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(labelled("list_trusted_keys", row.error().message));
      if (!*row) break;
      auto decoded = sqlite_trust_row_of(*stmt);
      // One row that does not decode fails the whole listing; no partial list is returned.
      if (!decoded) return std::unexpected(labelled("list_trusted_keys", decoded.error().message));
      rows.push_back(std::move(*decoded));
    }
  }
  // Runs after the block above has let go of the connection.
  if (filter.domain) return retain_trust_rows_in_domain(std::move(rows), *filter.domain);
  return rows;
}

auto PostgresBackend::list_trusted_keys(TrustFilter filter) const
    -> federation::Result<std::vector<TrustRow>> {
  // Passing no time selects the Postgres form, where the domain is a condition of the query, so
  // the rows need no filtering afterwards.
  const ListQuery q = list_query(filter, '$', std::nullopt);
  const std::string sql = fmt::format(fmt::runtime(LIST_SQL), "morvalens.federation_keys", q.where);
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  std::vector<PgParam> params;
  for (const auto& p : q.params) params.push_back(PgParam::text(p));
  auto result = (*conn)->execute(sql, params);
  if (!result) return std::unexpected(labelled("list_trusted_keys", result.error().message));
  std::vector<TrustRow> rows;
  rows.reserve(static_cast<std::size_t>(result->rows()));
  for (int r = 0; r < result->rows(); ++r) {
    auto decoded = pg_trust_row_of(PgRow{&*result, r});
    // pg_trust_row_of has already made a Backend error, so its bare text is taken before the label
    // is added.
    if (!decoded) return std::unexpected(labelled("list_trusted_keys", backend_text(decoded.error())));
    rows.push_back(std::move(*decoded));
  }
  return rows;
}

}  // namespace morva::persist::store
