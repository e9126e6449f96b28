// The listings' statements, built from the filter with every value bound (the placeholders
// numbered as the conditions are added), and the keyset page they share on both backends.
#include "persist/engine/analytics/directory_listings.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/postgres/pg_attestation_rows.hpp"
#include "persist/store/postgres/pg_key_rows.hpp"
#include "persist/store/postgres/pg_revocation_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_attestation_rows.hpp"
#include "persist/store/sqlite/sqlite_key_rows.hpp"
#include "persist/store/sqlite/sqlite_revocation_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace morva::persist::engine::analytics {
namespace {

using records::Attestation;
using records::AttestationCursor;
using records::Revocation;
using records::RevocationCursor;
using store::PgParam;
using store::PostgresBackend;
using store::SqliteBackend;

// Handed to admit_page as the text for a limit out of range. The lower bound matters to page_text:
// with a limit of 0 an empty page would count as full and fail for want of a cursor.
constexpr std::string_view LIMIT_FORM = "limit must be in [1, 10000], got {}";
// A row an older build stored again under another id is kept but lists once, under its twin's id.
constexpr std::string_view NOT_A_TWIN = "duplicate_of IS NULL";

// The statement being built: conditions and their values in placeholder order.
template <class Value>
struct Conditions {
  // Selects the placeholder sign in bind and, in the condition builders, the SQL dialect. It has
  // to fit Value, so the Postgres functions set it together with PgParam.
  bool postgres = false;
  // The empty initialisers keep gcc 12 from warning on `{.postgres = true}` (a false positive).
  std::vector<Value> values{};
  // Joined with AND, so a clause that contains OR needs its own parentheses. Their order is free,
  // since each placeholder carries its number; the order of values is not.
  std::vector<std::string> clauses{};

  // The placeholder of `value`, appended now.
  std::string bind(Value value) {
    // Appending first makes the size the one-based number: the third value gives ?3 or $3. The
    // returned mark may be used several times in a clause, and its value is still bound once.
    values.push_back(std::move(value));
    return fmt::format("{}{}", postgres ? '$' : '?', values.size());
  }
  // Without conditions the result is empty and not a bare WHERE. The revocation listings need
  // this, as they start with no fixed clause.
  [[nodiscard]] std::string where() const {
    return clauses.empty() ? std::string() : fmt::format("WHERE {}", fmt::join(clauses, " AND "));
  }
};

// What one listing reads: its name, its key columns (time, id) and how a cursor is made of them.
template <class Cursor>
struct Keyset {
  // The prefix of the listing's error messages and the name under which skipped rows are reported.
  std::string_view read;
  // Both columns must appear under these names in the statement's result, because the key of a row
  // that does not decode is read from them. They must also be the columns of its ORDER BY, or the
  // cursor would point to a wrong place.
  std::string_view time_column;
  std::string_view id_column;
  // Makes the cursor from the raw key columns when there is no decoded record to take it from.
  Cursor (*cursor)(Timestamp, std::string);
};

// The listings hand out v1 cursors, the version their own entry points take back.
AttestationCursor attestation_cursor(Timestamp at, std::string id) { return {"v1", at, std::move(id)}; }
RevocationCursor revocation_cursor(Timestamp at, std::string id) {
  return RevocationCursor::new_v1(at, std::move(id));
}

// Same columns and cursor as ATTESTATIONS_FOR; the two differ in the read name alone, so that
// errors and logs tell which listing was asked for.
constexpr Keyset<AttestationCursor> ATTESTATIONS{"list_attestations", "asserted_at", "attestation_id",
                                                 &attestation_cursor};
constexpr Keyset<AttestationCursor> ATTESTATIONS_FOR{"list_attestations_for", "asserted_at", "attestation_id",
                                                     &attestation_cursor};
records::FederationKeyCursor key_cursor(Timestamp at, std::string id) {
  return records::FederationKeyCursor::new_v1(at, std::move(id));
}
constexpr Keyset<records::FederationKeyCursor> KEYS{"list_federation_keys", "valid_from", "key_id",
                                                    &key_cursor};
constexpr Keyset<RevocationCursor> REVOCATIONS{"list_revocations", "revoked_at", "revocation_id",
                                               &revocation_cursor};

// What a page reader passes on to page_text. Items holds the decoded rows, while fetched counts
// the rows the statement returned, so the two differ by the rows skipped.
template <class Record, class Cursor>
struct KeysetPage {
  std::vector<Record> items;
  // The key of the latest row whose key could be read, whether or not that row decoded. Empty when
  // there was no such row.
  std::optional<Cursor> last;
  std::size_t fetched = 0;
};

// Adds a next cursor when the statement returned as many rows as it was allowed to. With 4 rows
// and a limit of 2, the second page is full too and carries a cursor; the third is empty and
// carries none, which ends the listing.
template <class Page, class Record, class Cursor>
std::expected<std::string, QueryError> page_text(KeysetPage<Record, Cursor> rows, std::int64_t limit,
                                                 std::string_view read) {
  Page page;
  page.items = std::move(rows.items);
  // Compares the rows fetched, not the items. With a limit of 3 and one undecodable row the page
  // has 2 items but is still full; going by the items would end the listing there and hide the
  // rows behind it.
  if (rows.fetched == static_cast<std::size_t>(limit)) {
    // A full page without a readable key leaves no place to resume from. Returning it without a
    // cursor would look like the end of the listing, so the read fails instead.
    if (!rows.last)
      return std::unexpected(QueryError::backend(fmt::format("{} row: no row of the page reads", read)));
    page.next_cursor = std::move(rows.last);
  }
  return json::write_compact(page);
}

// Steps the statement; a row that does not decode is reported and left out, its key still read.
template <class Record, class Cursor, class Decode, class KeyOf>
std::expected<KeysetPage<Record, Cursor>, QueryError> sqlite_page(const SqliteBackend& backend,
                                                                  const Conditions<SqliteValue>& c,
                                                                  const std::string& sql,
                                                                  const Keyset<Cursor>& keys, Decode decode,
                                                                  KeyOf key_of) {
  KeysetPage<Record, Cursor> page;
  // Declared before the statement, so the statement is destroyed first and the lock is released
  // after it.
  auto conn = backend.lock();
  auto stmt = sqlite_bound(*conn, sql, c.values, fmt::format("{} prepare", keys.read),
                           fmt::format("{} query", keys.read));
  MORVA_TRY(stmt);
  for (;;) {
    auto step = stmt->step();
    if (!step)
      return std::unexpected(query_backend_failure(fmt::format("{} row", keys.read), step.error().message));
    if (!*step) return page;
    // Counted before decoding, so that a skipped row still takes up its place in the page.
    ++page.fetched;
    auto record = decode(*stmt);
    if (record) {
      // The key is taken before the record is moved into the page; afterwards its id would be in a
      // moved-from state.
      page.last = key_of(*record);
      page.items.push_back(std::move(*record));
      continue;
    }
    // Decoding failed, but the two key columns may still be readable on their own. With them the
    // cursor moves past the bad row, so it does not come back at the head of the next page.
    auto id = store::sqlite_read<std::string>(*stmt, keys.id_column);
    auto at = store::sqlite_read<std::string>(*stmt, keys.time_column);
    report_skipped_row(keys.read, id ? *id : std::string(), record.error().message);
    if (id && at) {
      // If the id or the time cannot be read, last stays on an earlier row. The next page then
      // starts behind that one and meets this row again.
      if (auto t = parse_rfc3339(*at)) page.last = keys.cursor(*t, *id);
    }
  }
}

// The counterpart of sqlite_page with the same bookkeeping. pg_run returns the complete result, so
// a database error shows before the loop, and what can fail inside it is the decoding.
template <class Record, class Cursor, class Decode, class KeyOf>
std::expected<KeysetPage<Record, Cursor>, QueryError> pg_page(const PostgresBackend& backend,
                                                              const Conditions<PgParam>& c,
                                                              const std::string& sql,
                                                              const Keyset<Cursor>& keys, Decode decode,
                                                              KeyOf key_of) {
  auto result = pg_run(backend, sql, c.values, keys.read);
  MORVA_TRY(result);
  KeysetPage<Record, Cursor> page;
  for (int r = 0; r < result->rows(); ++r) {
    ++page.fetched;
    const store::PgRow row{&*result, r};
    auto record = decode(row);
    if (record) {
      page.last = key_of(*record);
      page.items.push_back(std::move(*record));
      continue;
    }
    auto id = store::pg_read<std::string>(row, keys.id_column);
    auto at = store::pg_read<Timestamp>(row, keys.time_column);
    report_skipped_row(keys.read, id ? *id : std::string(), record.error().message());
    // The time column is read as a Timestamp here, so unlike on SQLite there is no text left to
    // parse.
    if (id && at) page.last = keys.cursor(*at, *id);
  }
  return page;
}

// ---- attestations ----

template <class Value, class Text, class Time, class Real>
void attestation_conditions(Conditions<Value>& c, const records::AttestationFilter& f, Text text, Time time,
                            Real real) {
  // Text, time and real turn a filter value into the type the backend binds, which lets both
  // backends share this function. A member that is not set adds no clause and no value.
  if (f.attesting_key_id) c.clauses.push_back("attesting_key_id = " + c.bind(text(*f.attesting_key_id)));
  if (f.attested_key_id) c.clauses.push_back("attested_key_id = " + c.bind(text(*f.attested_key_id)));
  if (f.attestation_type) c.clauses.push_back("attestation_type = " + c.bind(text(*f.attestation_type)));
  // Three states: not set lists both kinds, true those with a completion time, false those
  // without.
  if (f.pqc_completed)
    c.clauses.emplace_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  // An empty list means no condition on the dimension. It has to be skipped, because joining no
  // terms would leave "()", which is not valid SQL.
  if (!f.dimension_prefixes.empty()) {
    std::vector<std::string> terms;
    for (const auto& prefix : f.dimension_prefixes) {
      // Each prefix gets a placeholder of its own. SQLite's LIKE has no escape character unless
      // one is named, whereas Postgres takes the backslash by default, so just the SQLite form
      // spells out ESCAPE.
      const std::string mark = c.bind(text(records::like_prefix_pattern(prefix)));
      terms.push_back(
          c.postgres
              ? fmt::format("attestation_envelope->>'dimension' LIKE {}", mark)
              : fmt::format("json_extract(attestation_envelope, '$.dimension') LIKE {} ESCAPE '\\'", mark));
    }
    // AND binds tighter than OR, so without the parentheses a row matching the second prefix would
    // get past the twin, scope and cursor conditions.
    c.clauses.push_back(fmt::format("({})", fmt::join(terms, " OR ")));
  }
  // The start is inclusive and the end exclusive, and a missing expires_at means no end. An
  // attestation asserted at 10:00 that expires at 12:00 is valid at 10:00 but no longer at 12:00.
  // The one bound time serves both comparisons.
  if (f.valid_at) {
    const std::string mark = c.bind(time(*f.valid_at));
    c.clauses.push_back(
        fmt::format("(asserted_at <= {0} AND (expires_at IS NULL OR expires_at > {0}))", mark));
  }
  // The floor itself passes: 0.5 admits a weight of 0.5. A row without a weight is left out
  // whatever the floor, even when it is 0.
  if (f.confidence_floor) {
    const std::string mark = c.bind(real(*f.confidence_floor));
    c.clauses.push_back(
        fmt::format("(weight IS NOT NULL AND weight{} >= {})", c.postgres ? "::float8" : "", mark));
  }
  // On Postgres the question mark is the jsonb operator that asks whether the array holds the
  // text. It does not clash with a placeholder because those are written with a dollar sign there.
  // SQLite has no such operator, so json_each unfolds the array and the elements are compared one
  // by one.
  if (f.subject_key_id) {
    const std::string mark = c.bind(text(*f.subject_key_id));
    c.clauses.push_back(
        c.postgres ? fmt::format("(subject_key_ids ? {})", mark)
                   : fmt::format("EXISTS (SELECT 1 FROM json_each(subject_key_ids) WHERE value = {})", mark));
  }
}

// Takes the same two fields the listing is sorted by, so the cursor marks the record's exact place
// in the order.
AttestationCursor attestation_key(const Attestation& a) {
  return attestation_cursor(a.asserted_at, a.attestation_id);
}

// Serves both listings: with a filter its conditions apply, and without one the attested key must
// equal target. Values are bound in the order filter or target, scope, cursor, limit, and each
// placeholder number follows from that order.
std::expected<std::string, QueryError> attestations_sqlite(const SqliteBackend& backend,
                                                           const records::AttestationFilter* filter,
                                                           std::string_view target,
                                                           const std::optional<AttestationCursor>& cursor,
                                                           std::int64_t limit, const CallerScope& scope) {
  Conditions<SqliteValue> c;
  // Makes a string of its own from the view, so the bound value does not depend on the filter's or
  // the target's storage.
  auto text = [](std::string_view t) { return SqliteValue(std::string(t)); };
  c.clauses.emplace_back(NOT_A_TWIN);
  if (filter) {
    attestation_conditions(
        c, *filter, text, [](Timestamp t) { return SqliteValue(store::sqlite_time_text(t)); },
        [](double d) { return SqliteValue(d); });
  } else {
    c.clauses.push_back("attested_key_id = " + c.bind(text(target)));
  }
  // The attested key plays the part of the cohort target here, so the scope is decided by whom an
  // attestation is about. The count of values bound so far lets the fragment's numbers follow on.
  auto clause = store::scope_bind::scope_clause_sqlite(scope.memberships(), "cohort_scope", "attested_key_id",
                                                       c.values.size());
  // Must come before the next bind: otherwise the cursor's values would take the numbers the scope
  // fragment already uses.
  append_texts(c.values, clause.values);
  c.clauses.push_back(clause.fragment);
  // Compares the pair as a whole: first the time, then the id among equal times. After a cursor at
  // (10:00, b) the row (10:00, a) and all earlier times follow, while (10:00, c) has already been
  // listed. This fits the ORDER BY, where both columns descend; changing one side alone would
  // repeat or lose rows.
  if (cursor) {
    const std::string a = c.bind(store::sqlite_time_text(cursor->last_asserted_at));
    const std::string b = c.bind(cursor->last_attestation_id);
    c.clauses.push_back(fmt::format("(asserted_at, attestation_id) < ({}, {})", a, b));
  }
  const std::string where = c.where();
  // Bound last and used outside the WHERE clause, behind all the conditions' numbers.
  const std::string mark = c.bind(limit);
  const std::string sql = fmt::format(
      "SELECT {} FROM federation_attestations {} ORDER BY asserted_at DESC, attestation_id DESC LIMIT {}",
      store::SQLITE_ATTESTATION_COLUMNS, where, mark);
  // Chosen by the same test as the conditions, so the name in errors matches the listing that was
  // called.
  const auto& keys = filter ? ATTESTATIONS : ATTESTATIONS_FOR;
  auto page =
      sqlite_page<Attestation>(backend, c, sql, keys, store::sqlite_row_to_attestation, attestation_key);
  MORVA_TRY(page);
  return page_text<records::AttestationListPage>(std::move(*page), limit, keys.read);
}

// Binds in the same order as attestations_sqlite and differs in dialect: parameters travel as text
// and are cast in the statement.
std::expected<std::string, QueryError> attestations_pg(const PostgresBackend& backend,
                                                       const records::AttestationFilter* filter,
                                                       std::string_view target,
                                                       const std::optional<AttestationCursor>& cursor,
                                                       std::int64_t limit, const CallerScope& scope) {
  Conditions<PgParam> c{.postgres = true};
  auto text = [](std::string_view t) { return PgParam::text(t); };
  c.clauses.emplace_back(NOT_A_TWIN);
  if (filter) {
    // The floor is bound as text. Formatting a double with "{}" gives the shortest text that reads
    // back as the same value, so 0.1 is sent as 0.1 and nothing is rounded off.
    attestation_conditions(
        c, *filter, text, [](Timestamp t) { return PgParam::text(store::pg_timestamp_text(t)); },
        [](double d) { return PgParam::text(fmt::format("{}", d)); });
  } else {
    c.clauses.push_back("attested_key_id = " + c.bind(text(target)));
  }
  auto clause = store::scope_bind::scope_clause_pg(scope.memberships(), "cohort_scope", "attested_key_id",
                                                   c.values.size());
  c.values.insert(c.values.end(), clause.params.begin(), clause.params.end());
  c.clauses.push_back(clause.fragment);
  // The id is compared as text because the cursor carries it as text. The ORDER BY uses the same
  // cast, and the two must stay alike: a sort by the uncast column could order equal times
  // differently from this comparison.
  if (cursor) {
    const std::string a = c.bind(PgParam::text(store::pg_timestamp_text(cursor->last_asserted_at)));
    const std::string b = c.bind(PgParam::text(cursor->last_attestation_id));
    c.clauses.push_back(fmt::format("(asserted_at, attestation_id::text) < ({}::timestamptz, {})", a, b));
  }
  const std::string where = c.where();
  const std::string mark = c.bind(PgParam::text(std::to_string(limit)));
  const std::string sql = fmt::format(
      "SELECT {} FROM morvalens.federation_attestations {} ORDER BY asserted_at DESC, attestation_id::text "
      "DESC "
      "LIMIT {}::bigint",
      store::PG_ATTESTATION_COLUMNS, where, mark);
  const auto& keys = filter ? ATTESTATIONS : ATTESTATIONS_FOR;
  auto page = pg_page<Attestation>(backend, c, sql, keys, store::pg_row_to_attestation, attestation_key);
  MORVA_TRY(page);
  return page_text<records::AttestationListPage>(std::move(*page), limit, keys.read);
}

// The shared body of both attestation listings; a null filter selects the one for target.
// Admission is complete before a backend function takes its connection.
ReadResult<std::string> attestations(const EngineHandles& handles, const records::AttestationFilter* filter,
                                     std::string_view target, const std::optional<AttestationCursor>& cursor,
                                     std::int64_t limit, const std::optional<std::string>& caller) {
  // The refusal text is built just for a cursor that is present and not v1. It is handed over and
  // not returned here, so that a refused caller or a bad limit is reported ahead of it.
  auto scope = admit_page(handles, caller, limit, LIMIT_FORM,
                          cursor && !cursor->is_v1()
                              ? std::optional(cursor->unsupported_version_message(store_backend_of(handles)))
                              : std::nullopt);
  MORVA_TRY(scope);
  return read_on_backend(
      handles,
      [&](const SqliteBackend& backend) {
        return attestations_sqlite(backend, filter, target, cursor, limit, *scope);
      },
      [&](const store::PostgresBackend& backend) {
        return attestations_pg(backend, filter, target, cursor, limit, *scope);
      });
}

// ---- revocations ----

RevocationCursor revocation_key(const Revocation& r) {
  // The pair the revocation statements sort by, in the same order.
  return revocation_cursor(r.revoked_at, r.revocation_id);
}

template <class Value, class Text>
void revocation_conditions(Conditions<Value>& c, const records::RevocationFilter& f, Text text) {
  // Every member narrows the listing independently, and with none set no clause is added.
  if (f.revoked_key_id) c.clauses.push_back("revoked_key_id = " + c.bind(text(*f.revoked_key_id)));
  if (f.revoking_key_id) c.clauses.push_back("revoking_key_id = " + c.bind(text(*f.revoking_key_id)));
  if (f.pqc_completed)
    c.clauses.emplace_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
}

// Leaves out revocation_id because the dialects select it differently: SQLite as it is, Postgres
// cast to text. Each statement puts it in front of this list.
constexpr std::string_view REVOCATION_COLUMNS =
    "revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, "
    "original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "observed_region, persist_row_hash";

// Takes no scope: list_revocations refuses a caller it cannot admit, but the rows are the same for
// all who pass. There is no fixed condition either, so the first page without a filter runs with
// no WHERE clause at all.
std::expected<std::string, QueryError> revocations_sqlite(const SqliteBackend& backend,
                                                          const records::RevocationFilter& filter,
                                                          const std::optional<RevocationCursor>& cursor,
                                                          std::int64_t limit) {
  Conditions<SqliteValue> c;
  revocation_conditions(c, filter, [](std::string_view t) { return SqliteValue(std::string(t)); });
  // Continues strictly behind the last row: an earlier revoked_at, or the same one with a smaller
  // id. Revocations with equal times are thus split between pages without being repeated.
  if (cursor) {
    const std::string a = c.bind(store::sqlite_time_text(cursor->last_revoked_at));
    const std::string b = c.bind(cursor->last_revocation_id);
    c.clauses.push_back(fmt::format("(revoked_at, revocation_id) < ({}, {})", a, b));
  }
  const std::string where = c.where();
  const std::string mark = c.bind(limit);
  const std::string sql = fmt::format(
      "SELECT revocation_id, {} FROM federation_revocations {} ORDER BY revoked_at DESC, revocation_id DESC "
      "LIMIT {}",
      REVOCATION_COLUMNS, where, mark);
  auto page =
      sqlite_page<Revocation>(backend, c, sql, REVOCATIONS, store::sqlite_row_to_revocation, revocation_key);
  MORVA_TRY(page);
  return page_text<records::RevocationListPage>(std::move(*page), limit, REVOCATIONS.read);
}

// Casts revocation_id to text in the column list, the cursor condition and the ORDER BY. The three
// belong together: the id that is read goes into the cursor and is compared again on the next
// page.
std::expected<std::string, QueryError> revocations_pg(const PostgresBackend& backend,
                                                      const records::RevocationFilter& filter,
                                                      const std::optional<RevocationCursor>& cursor,
                                                      std::int64_t limit) {
  Conditions<PgParam> c{.postgres = true};
  revocation_conditions(c, filter, [](std::string_view t) { return PgParam::text(t); });
  if (cursor) {
    const std::string a = c.bind(PgParam::text(store::pg_timestamp_text(cursor->last_revoked_at)));
    const std::string b = c.bind(PgParam::text(cursor->last_revocation_id));
    c.clauses.push_back(fmt::format("(revoked_at, revocation_id::text) < ({}::timestamptz, {})", a, b));
  }
  const std::string where = c.where();
  const std::string mark = c.bind(PgParam::text(std::to_string(limit)));
  const std::string sql = fmt::format(
      "SELECT revocation_id::text AS revocation_id, {} FROM morvalens.federation_revocations {} ORDER BY "
      "revoked_at "
      "DESC, revocation_id::text DESC LIMIT {}::bigint",
      REVOCATION_COLUMNS, where, mark);
  auto page = pg_page<Revocation>(backend, c, sql, REVOCATIONS, store::pg_row_to_revocation, revocation_key);
  MORVA_TRY(page);
  return page_text<records::RevocationListPage>(std::move(*page), limit, REVOCATIONS.read);
}

// ---- federation keys ----

records::FederationKeyCursor key_key(const records::KeyRecord& k) {
  // Keys are listed by the start of their validity, the latest first, with the key id deciding
  // among equal starts.
  return key_cursor(k.valid_from, k.key_id);
}

template <class Value, class Text>
void key_conditions(Conditions<Value>& c, const records::FederationKeyFilter& f, Text text) {
  // Goes in front of the table names, including the reference from a subquery back to the outer
  // federation_keys row, so both dialects share these clauses.
  const std::string_view schema = c.postgres ? "morvalens." : "";
  // Tests the type along with the reference, so a key of another identity type that has the same
  // identity_ref is not listed.
  if (f.agent_id_hash)
    c.clauses.push_back(
        fmt::format("(identity_type = 'agent' AND identity_ref = {})", c.bind(text(*f.agent_id_hash))));
  if (f.algorithm) c.clauses.push_back("algorithm = " + c.bind(text(*f.algorithm)));
  // Asks whether a revocation row for the key exists, whatever its effective_at: a key whose
  // revocation takes effect tomorrow already lists as revoked. EXISTS instead of a join keeps a
  // key with two revocations from being listed twice.
  if (f.revoked) {
    c.clauses.push_back(fmt::format(
        "{} (SELECT 1 FROM {}federation_revocations r WHERE r.revoked_key_id = {}federation_keys.key_id)",
        *f.revoked ? "EXISTS" : "NOT EXISTS", schema, schema));
  }
  if (f.pqc_completed)
    c.clauses.emplace_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  // The scope is read from the key's peer metadata, which must not be marked as removed. A key
  // without such a row matches no scope and drops out as soon as this filter is set.
  if (f.cohort_scope) {
    const std::string mark = c.bind(text(*f.cohort_scope));
    c.clauses.push_back(fmt::format(
        "EXISTS (SELECT 1 FROM {0}federation_peer_metadata pm WHERE pm.key_id = {0}federation_keys.key_id "
        "AND "
        "pm.removed_at IS NULL AND {1} = {2})",
        schema,
        c.postgres ? "pm.policy_blob->>'cohort_scope'" : "json_extract(pm.policy_blob, '$.cohort_scope')",
        mark));
  }
}

// An anonymous caller sees no device attestation evidence.
template <class Page>
void redact_for(Page& page, const CallerScope& scope) {
  // An admitted caller gets the page unchanged, whoever it is.
  if (scope.admitted) return;
  // The evidence is cleared in the decoded records and not left out of the SELECT, so both kinds
  // of caller share one statement and one decoder. The cursor is not affected, as it is made of
  // valid_from and key_id.
  for (auto& key : page.items) key.attestation_evidence.reset();
}

// The scope does not narrow the rows, it decides the redaction alone: an anonymous caller gets the
// same keys, without their evidence.
std::expected<std::string, QueryError> keys_sqlite(const SqliteBackend& backend,
                                                   const records::FederationKeyFilter& filter,
                                                   const std::optional<records::FederationKeyCursor>& cursor,
                                                   std::int64_t limit, const CallerScope& scope) {
  Conditions<SqliteValue> c;
  c.clauses.emplace_back(NOT_A_TWIN);
  key_conditions(c, filter, [](std::string_view t) { return SqliteValue(std::string(t)); });
  if (cursor) {
    const std::string a = c.bind(store::sqlite_time_text(cursor->last_valid_from));
    const std::string b = c.bind(cursor->last_key_id);
    c.clauses.push_back(fmt::format("(valid_from, key_id) < ({}, {})", a, b));
  }
  // Not empty even without a filter, since the condition on duplicate_of was added first.
  const std::string where = c.where();
  const std::string mark = c.bind(limit);
  const std::string sql =
      fmt::format("SELECT {} FROM federation_keys {} ORDER BY valid_from DESC, key_id DESC LIMIT {}",
                  store::KEY_RECORD_COLUMNS, where, mark);
  auto page =
      sqlite_page<records::KeyRecord>(backend, c, sql, KEYS, store::sqlite_row_to_key_record, key_key);
  MORVA_TRY(page);
  // Has to come before page_text, which turns the records into the final text.
  redact_for(*page, scope);
  return page_text<records::FederationKeyListPage>(std::move(*page), limit, KEYS.read);
}

// Follows keys_sqlite step by step. Unlike the ids of attestations and revocations, key_id is
// compared and sorted without a cast.
std::expected<std::string, QueryError> keys_pg(const PostgresBackend& backend,
                                               const records::FederationKeyFilter& filter,
                                               const std::optional<records::FederationKeyCursor>& cursor,
                                               std::int64_t limit, const CallerScope& scope) {
  Conditions<PgParam> c{.postgres = true};
  c.clauses.emplace_back(NOT_A_TWIN);
  key_conditions(c, filter, [](std::string_view t) { return PgParam::text(t); });
  if (cursor) {
    const std::string a = c.bind(PgParam::text(store::pg_timestamp_text(cursor->last_valid_from)));
    const std::string b = c.bind(PgParam::text(cursor->last_key_id));
    c.clauses.push_back(fmt::format("(valid_from, key_id) < ({}::timestamptz, {})", a, b));
  }
  const std::string where = c.where();
  const std::string mark = c.bind(PgParam::text(std::to_string(limit)));
  const std::string sql = fmt::format(
      "SELECT {} FROM morvalens.federation_keys {} ORDER BY valid_from DESC, key_id DESC LIMIT {}::bigint",
      store::KEY_RECORD_COLUMNS, where, mark);
  auto page = pg_page<records::KeyRecord>(backend, c, sql, KEYS, store::pg_row_to_key_record, key_key);
  MORVA_TRY(page);
  // The same redaction as on SQLite, in the same place between decoding and writing the page.
  redact_for(*page, scope);
  return page_text<records::FederationKeyListPage>(std::move(*page), limit, KEYS.read);
}

}  // namespace

// The refusal of a cursor version is worded alike on both backends here, so the message takes no
// backend, unlike in the other listings.
ReadResult<std::string> list_federation_keys(const EngineHandles& handles,
                                             const records::FederationKeyFilter& filter,
                                             const std::optional<records::FederationKeyCursor>& cursor,
                                             std::int64_t limit, const std::optional<std::string>& caller) {
  auto scope = admit_page(
      handles, caller, limit, LIMIT_FORM,
      cursor && !cursor->is_v1() ? std::optional(cursor->unsupported_version_message()) : std::nullopt);
  MORVA_TRY(scope);
  return read_on_backend(
      handles,
      [&](const SqliteBackend& backend) { return keys_sqlite(backend, filter, cursor, limit, *scope); },
      [&](const store::PostgresBackend& backend) { return keys_pg(backend, filter, cursor, limit, *scope); });
}

ReadResult<std::string> list_attestations(const EngineHandles& handles,
                                          const records::AttestationFilter& filter,
                                          const std::optional<AttestationCursor>& cursor, std::int64_t limit,
                                          const std::optional<std::string>& caller) {
  // The filter's address is used during this call alone, and the empty target is not read when a
  // filter is given.
  return attestations(handles, &filter, {}, cursor, limit, caller);
}

ReadResult<std::string> list_attestations_for(const EngineHandles& handles, std::string_view target_key_id,
                                              const std::optional<AttestationCursor>& cursor,
                                              std::int64_t limit, const std::optional<std::string>& caller) {
  // The null filter is what selects the condition on target_key_id and the list_attestations_for
  // name in errors.
  return attestations(handles, nullptr, target_key_id, cursor, limit, caller);
}

// The admitted scope is not passed on: admission here checks the caller, the limit and the cursor
// version, and the rows do not depend on who asks.
ReadResult<std::string> list_revocations(const EngineHandles& handles,
                                         const records::RevocationFilter& filter,
                                         const std::optional<RevocationCursor>& cursor, std::int64_t limit,
                                         const std::optional<std::string>& caller) {
  auto scope = admit_page(handles, caller, limit, LIMIT_FORM,
                          cursor && !cursor->is_v1()
                              ? std::optional(cursor->unsupported_version_message(store_backend_of(handles)))
                              : std::nullopt);
  MORVA_TRY(scope);
  return read_on_backend(
      handles,
      [&](const SqliteBackend& backend) { return revocations_sqlite(backend, filter, cursor, limit); },
      [&](const store::PostgresBackend& backend) { return revocations_pg(backend, filter, cursor, limit); });
}

}  // namespace morva::persist::engine::analytics
