// The put and the filtered read in both dialects. The signature is judged here, never taken from
// the caller; a text without the dot or with bad base64 simply does not verify.
#include "persist/engine/detection/edge_detection_events.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/engine/detection/detection_writes.hpp"
#include "persist/store/operation_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace morva::persist::engine::detection {
namespace {

using records::EdgeDetectionEvent;
using store::DerivedError;
using store::PgParam;
using store::SqliteValue;

// Stores signed detection events once per id and lists them back, with one put and one read path
// per database. A put first derives the verification flag from the signature and the signer's
// directory key, then writes the event with that flag through the shared insert-or-compare step. A
// read turns the filter into SQL text plus ordered values, binds them in that order and decodes
// each row. The column list, the insert parameters and the row decoders all rely on the same
// column order, so a change to one must be made in the others.
constexpr std::string_view EDGE_EVENT_COLUMNS =
    "detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, severity, signature, "
    "signing_key_id, signature_verified, persist_row_hash";

// Only a clash on detection_id is skipped silently; a breach of another constraint still comes
// back as an error. Placeholders ?1 to ?11 follow the order of the parameter array in
// put_edge_event_sqlite.
constexpr std::string_view EDGE_EVENT_SQLITE_INSERT =
    "INSERT INTO edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, observed_at, "
    "evidence, severity, signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, "
    "?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (detection_id) DO NOTHING";
constexpr std::string_view EDGE_EVENT_SQLITE_ROW_HASH =
    "SELECT persist_row_hash FROM edge_detection_events WHERE detection_id = ?1";
// Every parameter is sent as text, so the casts turn the id, time, evidence and flag into their
// column types on the server.
constexpr std::string_view EDGE_EVENT_PG_INSERT =
    "INSERT INTO morvalens.edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, "
    "observed_at, evidence, severity, signature, signing_key_id, signature_verified, persist_row_hash) "
    "VALUES "
    "($1::uuid, $2, $3, $4, $5::timestamptz, $6::jsonb, $7, $8, $9, $10::boolean, $11) ON CONFLICT "
    "(detection_id) DO NOTHING";
constexpr std::string_view EDGE_EVENT_PG_ROW_HASH =
    "SELECT persist_row_hash FROM morvalens.edge_detection_events WHERE detection_id = $1::uuid";

DerivedError conflict(const EdgeDetectionEvent& event) {
  return DerivedError(DerivedError::Conflict{
      fmt::format("detection_id {} already exists with different persist_row_hash", event.detection_id)});
}

// "{Ed25519 base64}.{ML-DSA-65 base64}" verifying over the event's signed form by its signer. A key
// that could not be looked up is the store's failure: storing the verdict as unverified would
// record a refusal the signature never earned.
DerivedResult<bool> signature_holds(const federation::FederationDirectory& directory,
                                    const EdgeDetectionEvent& event, Timestamp now) {
  // The dot is not in the base64 alphabet, so the first one can only be the separator. Anything
  // after a second dot stays in the right half and makes its decoding fail.
  const auto dot = event.signature.find('.');
  // An empty signature ends here as unverified, before any key lookup, so an unsigned event can be
  // stored even when its signing key is unknown.
  if (dot == std::string::npos) return false;
  auto ed = base64_decode(std::string_view(event.signature).substr(0, dot));
  auto pq = base64_decode(std::string_view(event.signature).substr(dot + 1));
  if (!ed || !pq) return false;
  auto form = edge_detection_signed_form(event);
  if (!form) return false;
  auto verified = verify_strict(directory, *form, event.signing_key_id, *ed, *pq, now);
  if (verified) return true;
  // The error holds one of two things: a store failure, which stops the put, or a refusal, which
  // becomes a plain false and lets the event be stored unverified.
  if (auto* failed = std::get_if<DerivedError>(&verified.error())) return std::unexpected(std::move(*failed));
  return false;
}

DerivedResult<void> put_edge_event_sqlite(const store::SqliteBackend& backend,
                                          const EdgeDetectionEvent& event) {
  // The connection stays locked until the function returns, so the insert and the hash lookup run
  // under one lock.
  auto conn = backend.lock();
  // The order must match ?1 to ?11 in the insert. Time and evidence go in as text and the flag as
  // 0 or 1, which get_edge_events_sqlite turns back.
  const SqliteValue params[] = {event.detection_id,
                                event.tenant_id,
                                event.detector_kind,
                                event.subject_key_id,
                                to_rfc3339(event.observed_at, Rfc3339Form::utc_offset),
                                json::write_compact(event.evidence),
                                event.severity,
                                event.signature,
                                event.signing_key_id,
                                std::int64_t{event.signature_verified ? 1 : 0},
                                event.persist_row_hash};
  return sqlite_insert_or_compare(*conn, EDGE_EVENT_SQLITE_INSERT, params, "insert edge_detection_events",
                                  EDGE_EVENT_SQLITE_ROW_HASH, event.detection_id, "conflict check",
                                  [&event](const store::SqliteStatement& row) -> DerivedResult<void> {
                                    // Only the hash is compared. A repeat with the same hash but,
                                    // say, another severity counts as done and leaves the stored
                                    // row as it was; two empty hashes also match.
                                    if (row.column_text(0) != event.persist_row_hash)
                                      return std::unexpected(conflict(event));
                                    return {};
                                  });
}

DerivedResult<void> put_edge_event_postgres(const store::PostgresBackend& backend,
                                            const EdgeDetectionEvent& event) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(DerivedError::from_store(conn.error()));
  // The id is parsed here so that a malformed one is reported as an invalid argument, not as a
  // failed statement. SQLite takes the id as plain text and has no such check.
  auto id = Uuid::parse_any_form(event.detection_id);
  if (!id)
    return std::unexpected(DerivedError(DerivedError::InvalidArgument{
        fmt::format("detection_id must be a UUID (got {}): {}", event.detection_id, id.error().message())}));
  // The normalised form is used for both the insert and the lookup, so different spellings of one
  // UUID meet the same row. Error texts still quote the id as the caller gave it.
  const std::string uuid = id->to_string();
  const PgParam params[] = {PgParam::text(uuid),
                            PgParam::text(event.tenant_id),
                            PgParam::text(event.detector_kind),
                            PgParam::text(event.subject_key_id),
                            PgParam::text(store::pg_timestamp_text(event.observed_at)),
                            PgParam::text(json::write_compact(event.evidence)),
                            PgParam::text(event.severity),
                            PgParam::text(event.signature),
                            PgParam::text(event.signing_key_id),
                            PgParam::text(event.signature_verified ? "true" : "false"),
                            PgParam::text(event.persist_row_hash)};
  return pg_insert_or_compare(**conn, EDGE_EVENT_PG_INSERT, params, "insert edge_detection_events",
                              EDGE_EVENT_PG_ROW_HASH, uuid, "conflict check",
                              [&event](store::PgRow row) -> DerivedResult<void> {
                                // A hash that cannot be read is returned as its own error, so it
                                // is not mistaken for a conflict.
                                auto stored = store::pg_detect_get_string(row, "persist_row_hash");
                                MORVA_TRY(stored);
                                if (*stored != event.persist_row_hash)
                                  return std::unexpected(conflict(event));
                                return {};
                              });
}

// The statement and its parameters for `filter`, numbered over the present members only; the
// limit goes into the text as a number.
struct Listing {
  std::string sql;
  std::vector<std::string> values;          // texts, in placeholder order
  std::optional<Timestamp> recorded_after;  // the last parameter when present
};

// With tenant_id and event_type set and the mark '$', the text gains "AND tenant_id = $1 AND
// detector_kind = $2"; a recorded_after then becomes $3. Absent members use up no number, so the
// caller binds `values` in order and the time last.
Listing listing(const records::EdgeEventFilterJson& filter, std::string_view table, char mark) {
  Listing out;
  // The condition that is true for every row lets each filter append " AND ..." without knowing
  // whether it is the first.
  out.sql = fmt::format("SELECT {} FROM {} WHERE 1 = 1", EDGE_EVENT_COLUMNS, table);
  auto add = [&](std::string_view column, std::string_view op, const std::optional<std::string>& value) {
    if (!value) return;
    // Pushing before formatting makes the new size the 1-based placeholder number. The value
    // itself does not enter the SQL text.
    out.values.push_back(*value);
    out.sql += fmt::format(" AND {} {} {}{}", column, op, mark, out.values.size());
  };
  add("tenant_id", "=", filter.tenant_id);
  add("subject_key_id", "=", filter.peer_key_id);
  add("detector_kind", "=", filter.event_type);
  if (filter.recorded_after) {
    out.recorded_after = filter.recorded_after;
    // The time is not added to `values`, hence size + 1. The comparison is strict, so an event
    // observed exactly at the given time is left out.
    out.sql += fmt::format(" AND observed_at > {}{}{}", mark, out.values.size() + 1,
                           mark == '$' ? "::timestamptz" : "");
  }
  std::uint64_t limit = filter.effective_limit();
  // Postgres reads LIMIT as a signed 64-bit number, so a larger unsigned limit is cut to
  // 9223372036854775807 rather than failing the query.
  if (mark == '$') limit = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
  // The unique detection id comes last to settle ties, so a limited read returns the same rows
  // each time for the same data. Tenant sorts first: without a tenant filter, a small limit may be
  // used up by the first tenant, beginning with its oldest events.
  out.sql += fmt::format(" ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT {}", limit);
  return out;
}

DerivedResult<std::vector<EdgeDetectionEvent>> get_edge_events_sqlite(
    const store::SqliteBackend& backend, const records::EdgeEventFilterJson& filter) {
  Listing query = listing(filter, "edge_detection_events", '?');
  std::vector<SqliteValue> params(query.values.begin(), query.values.end());
  // Uses the same time rendering as the insert, so the bound and the stored texts are compared in
  // one form. It goes last to fit the number that listing() gave it.
  if (query.recorded_after) params.emplace_back(to_rfc3339(*query.recorded_after, Rfc3339Form::utc_offset));
  // Rows are first collected in their stored form; times and JSON are parsed only after the block
  // below has released the lock, so a long decode does not hold up other users of the connection.
  std::vector<store::EdgeDetectionRow> raw;
  {
    auto conn = backend.lock();
    auto stmt = conn->prepare(query.sql);
    if (!stmt)
      return std::unexpected(backend_error("get_edge_detection_events prepare", stmt.error().message));
    if (auto bound = store::bind_values(*stmt, params); !bound)
      return std::unexpected(backend_error("get_edge_detection_events query", bound.error().message));
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(backend_error("get_edge_detection_events row", more.error().message));
      // A successful step without a row marks the end of the result, while a failed step has
      // already returned above. Rows gathered before a failure are dropped with it.
      if (!*more) break;
      auto row = store::sqlite_edge_detection_row(*stmt);
      if (!row) return std::unexpected(backend_error("get_edge_detection_events row", row.error().message));
      raw.push_back(std::move(*row));
    }
  }
  std::vector<EdgeDetectionEvent> out;
  out.reserve(raw.size());
  for (auto& r : raw) {
    // One unreadable time or evidence text fails the whole read, so a caller does not get a
    // shorter list that looks complete.
    auto observed = parse_rfc3339(r.observed_at, Rfc3339Reading::lenient);
    if (!observed)
      return std::unexpected(DerivedError(
          DerivedError::Backend{fmt::format("edge_detection_events.observed_at \"{}\" does not read: {}",
                                            r.observed_at, observed.error().message())}));
    auto evidence = json::parse_text(r.evidence);
    if (!evidence)
      return std::unexpected(DerivedError(
          DerivedError::Backend{fmt::format("edge evidence JSON decode: {}", evidence.error().text())}));
    // The strings are moved out of `r`, which is not used again. Any nonzero stored flag reads as
    // true.
    out.push_back(EdgeDetectionEvent{std::move(r.detection_id), std::move(r.tenant_id),
                                     std::move(r.detector_kind), std::move(r.subject_key_id), *observed,
                                     std::move(*evidence), std::move(r.severity), std::move(r.signature),
                                     std::move(r.signing_key_id), r.signature_verified != 0,
                                     std::move(r.persist_row_hash)});
  }
  return out;
}

// Columns are read by position, following EDGE_EVENT_COLUMNS: 0 is the id, 1 to 3 texts, 4 the
// time, 5 the evidence, 6 to 8 texts, 9 the flag and 10 the hash. Reordering that list without
// changing these numbers would put values into the wrong members or fail to decode.
DerivedResult<EdgeDetectionEvent> pg_edge_detection_event(store::PgRow row) {
  EdgeDetectionEvent e;
  auto id = pg_detect_column<Uuid>(row, 0);
  MORVA_TRY(id);
  e.detection_id = id->to_string();
  // The targets are listed in column order, so index i takes column i + 1; in the second group
  // below, index i takes column i + 6.
  std::string* texts[] = {&e.tenant_id, &e.detector_kind, &e.subject_key_id};
  for (int i = 0; i < 3; ++i) {
    auto text = pg_detect_column<std::string>(row, i + 1);
    MORVA_TRY(text);
    *texts[i] = std::move(*text);
  }
  auto observed = pg_detect_column<Timestamp>(row, 4);
  MORVA_TRY(observed);
  e.observed_at = *observed;
  auto evidence = pg_detect_column<json::Value>(row, 5);
  MORVA_TRY(evidence);
  e.evidence = std::move(*evidence);
  std::string* more[] = {&e.severity, &e.signature, &e.signing_key_id};
  for (int i = 0; i < 3; ++i) {
    auto text = pg_detect_column<std::string>(row, i + 6);
    MORVA_TRY(text);
    *more[i] = std::move(*text);
  }
  auto verified = pg_detect_column<bool>(row, 9);
  MORVA_TRY(verified);
  e.signature_verified = *verified;
  auto hash = pg_detect_column<std::string>(row, 10);
  MORVA_TRY(hash);
  e.persist_row_hash = std::move(*hash);
  return e;
}

DerivedResult<std::vector<EdgeDetectionEvent>> get_edge_events_postgres(
    const store::PostgresBackend& backend, const records::EdgeEventFilterJson& filter) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(DerivedError::from_store(conn.error()));
  Listing query = listing(filter, "morvalens.edge_detection_events", '$');
  std::vector<PgParam> params;
  for (const auto& v : query.values) params.push_back(PgParam::text(v));
  std::string after;
  if (query.recorded_after) {
    after = store::pg_timestamp_text(*query.recorded_after);
    // Appended after all the filter texts because listing() numbered the time one past them.
    params.push_back(PgParam::text(after));
  }
  auto result = (*conn)->execute(query.sql, params);
  if (!result) return std::unexpected(backend_error("select edge_detection_events", result.error().message));
  std::vector<EdgeDetectionEvent> out;
  for (int r = 0; r < result->rows(); ++r) {
    auto event = pg_edge_detection_event(store::PgRow{&*result, r});
    // The first row that does not decode ends the read with its error, and the events already
    // built are discarded.
    MORVA_TRY(event);
    out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace

DerivedResult<Bytes> edge_detection_signed_form(const EdgeDetectionEvent& event) {
  // A signature cannot cover itself, and the flag is set by the engine after signing, so both are
  // left out. The row hash is left out too, which means that changing it does not invalidate a
  // signature.
  return signed_form(json::to_value(event), {"signature", "signature_verified", "persist_row_hash"},
                     "edge detection event");
}

DerivedResult<void> put_edge_detection_event(const BackendDispatch& backend, EdgeDetectionEvent event,
                                             Timestamp now) {
  // Runs before either put function takes a connection, so the directory lookup does not happen
  // while this write holds one. If the lookup fails, the function returns before anything is
  // written.
  auto holds = signature_holds(directory_of(backend), event, now);
  MORVA_TRY(holds);
  // The event was taken by value so that the caller's claim can be overwritten here; both backends
  // then store this result.
  event.signature_verified = *holds;
  // The row hash is the producer's, stored as given (the edge's verdicts carry none): a repeat
  // under the same id is a no-op when it names the same hash and a conflict otherwise.
  return visit_backend(backend, [&event](auto& held) -> DerivedResult<void> {
    // Decided at compile time for each backend type; whatever is not SQLite takes the Postgres
    // branch, so a third backend type would have to fit that function or get its own branch.
    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, store::SqliteBackend>) {
      return put_edge_event_sqlite(held, event);
    } else {
      return put_edge_event_postgres(held, event);
    }
  });
}

DerivedResult<std::vector<EdgeDetectionEvent>> get_edge_detection_events(
    const BackendDispatch& backend, const records::EdgeEventFilterJson& filter) {
  return visit_backend(backend, [&filter](auto& held) -> DerivedResult<std::vector<EdgeDetectionEvent>> {
    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, store::SqliteBackend>) {
      return get_edge_events_sqlite(held, filter);
    } else {
      return get_edge_events_postgres(held, filter);
    }
  });
}

}  // namespace morva::persist::engine::detection
