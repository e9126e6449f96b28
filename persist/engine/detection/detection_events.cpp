// The event's put and the filtered read in both dialects, with the same order of checks as the
// bundles: signature, carried bytes against the members, lengths, then the one insert.
#include "persist/engine/detection/detection_events.hpp"

#include "base/try.hpp"
#include "persist/engine/detection/detection_writes.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_detection_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace morva::persist::engine::detection {
namespace {

using records::DetectionEvent;
using store::DerivedError;
using store::PgParam;
using store::SqliteValue;

// Callers pass the bare text; the error's message() puts "invalid argument: " in front of it, as
// the tests' expected strings show.
DerivedError invalid(std::string text) {
  return DerivedError(DerivedError::InvalidArgument{std::move(text)});
}

// The fifteen placeholders follow the order of the params array in put_event_sqlite, so a column
// added here needs its value at the same place there. DO NOTHING turns a taken detection_id into
// an insert of no row instead of an error, which leaves the decision between a repeat and a
// conflict to the comparison with the stored bytes.
constexpr std::string_view EVENT_SQLITE_INSERT =
    "INSERT INTO morvalens_derived_detection_events (detection_id, trace_id, body_sha256, detector, "
    "severity, "
    "cohort_cell, conformity_variant, conformity_payload, lens_core_version, ratchet_calibration_version, "
    "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, "
    "?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT (detection_id) DO NOTHING";
// There is no condition on erasure here: an erased row has to be found, with its NULL bytes, so
// that its id is reported as erased.
constexpr std::string_view EVENT_SQLITE_STORED =
    "SELECT canonical_bytes FROM morvalens_derived_detection_events WHERE detection_id = ?1";
// The parameters that go out as text are cast where the column is not text: the uuid, the two
// jsonb documents, the integer version and the timestamptz. The byte members are sent as bytes and
// need no cast. The order is that of the params array in put_event_postgres.
constexpr std::string_view EVENT_PG_INSERT =
    "INSERT INTO morvalens_derived.detection_events (detection_id, trace_id, body_sha256, detector, "
    "severity, "
    "cohort_cell, conformity_variant, conformity_payload, lens_core_version, ratchet_calibration_version, "
    "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ($1::uuid, $2, $3, $4, $5, "
    "$6::jsonb, $7, $8::jsonb, $9, $10::integer, $11, $12, $13, $14, $15::timestamptz) ON CONFLICT "
    "(detection_id) DO NOTHING";
constexpr std::string_view EVENT_PG_STORED =
    "SELECT canonical_bytes FROM morvalens_derived.detection_events WHERE detection_id = $1::uuid";
// pg_detection_event reads these columns by position, 0 for detection_id up to 14 for ts, so a
// change of order here must be made there as well.
constexpr std::string_view EVENT_PG_COLUMNS =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, "
    "conformity_payload, lens_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, "
    "ml_dsa_65_sig, signing_key_id, ts";

// Stops at the first wrong length and reports the size it found, so a digest of 31 bytes gives
// "body_sha256 must be 32 bytes (got 31)". It runs after the signature check because a signer can
// validly sign an event whose digest has the wrong size.
DerivedResult<void> guard_event_lengths(const DetectionEvent& e) {
  if (e.body_sha256.size() != 32)
    return std::unexpected(
        invalid(fmt::format("body_sha256 must be 32 bytes (got {})", e.body_sha256.size())));
  if (e.ed25519_sig.size() != 64)
    return std::unexpected(
        invalid(fmt::format("ed25519_sig must be 64 bytes (got {})", e.ed25519_sig.size())));
  if (e.ml_dsa_65_sig.size() != 3309)
    return std::unexpected(
        invalid(fmt::format("ml_dsa_65_sig must be 3309 bytes (got {})", e.ml_dsa_65_sig.size())));
  return {};
}

// The stored bytes of the event's id against the event's: equal is done, other bytes a conflict,
// none (erased) a conflict of its own.
DerivedResult<void> compare_stored_event(const DetectionEvent& e, std::optional<ByteView> stored) {
  const std::string id = e.detection_id.to_string();
  // This test comes before the comparison, which dereferences the optional. No value means that
  // the row exists but its canonical_bytes are NULL.
  if (!stored)
    return std::unexpected(
        DerivedError(DerivedError::Conflict{fmt::format("detection_id {} was erased", id)}));
  // Only canonical_bytes decide. A repeat that carries other signatures over the same bytes still
  // counts as done, and the row keeps the signatures it was first stored with.
  if (!std::ranges::equal(*stored, e.canonical_bytes))
    return std::unexpected(DerivedError(DerivedError::Conflict{
        fmt::format("detection_id {} already exists with different canonical_bytes", id)}));
  return {};
}

// Puts one event that has passed every check of put_detection_event; nothing is checked again
// here. The JSON members are written out before the lock is taken, so the lock covers just the
// database work.
DerivedResult<void> put_event_sqlite(const store::SqliteBackend& backend, const DetectionEvent& e) {
  const std::string cell = json::write_compact(e.cohort_cell);
  const std::string payload = json::write_compact(e.conformity_payload);
  const std::string id = e.detection_id.to_string();
  // Positions match ?1 to ?15 of EVENT_SQLITE_INSERT. The time goes in as RFC 3339 text in the
  // utc_offset form, the same form conditions() gives the since bound, so that the two can be
  // compared as text.
  const SqliteValue params[] = {id,
                                e.trace_id,
                                e.body_sha256,
                                e.detector,
                                std::string(records::text_form(e.severity)),
                                cell,
                                std::string(records::text_form(e.conformity_variant)),
                                payload,
                                e.lens_core_version,
                                std::int64_t{e.ratchet_calibration_version},
                                e.canonical_bytes,
                                e.ed25519_sig,
                                e.ml_dsa_65_sig,
                                e.signing_key_id,
                                to_rfc3339(e.ts, Rfc3339Form::utc_offset)};
  // The lock is held until the return, so the insert and the look at the stored row run as one
  // step for other users of this backend object.
  auto conn = backend.lock();
  return sqlite_insert_or_compare(*conn, EVENT_SQLITE_INSERT, params, "insert detection_events",
                                  EVENT_SQLITE_STORED, id, "detection conflict check",
                                  [&e](const store::SqliteStatement& row) {
                                    // NULL has to become an absent value and not an empty view;
                                    // otherwise an erased event would be reported as one with
                                    // different bytes. The view is compared at once, while the
                                    // statement still stands on its row.
                                    std::optional<ByteView> stored;
                                    if (!row.column_is_null(0)) stored = row.column_blob(0);
                                    return compare_stored_event(e, stored);
                                  });
}

// Same work as put_event_sqlite over a pooled connection. Failing to get one is returned as a
// store error before anything is written.
DerivedResult<void> put_event_postgres(const store::PostgresBackend& backend, const DetectionEvent& e) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(DerivedError::from_store(conn.error()));
  // These texts are named locals so that they outlive the params array and the call that uses it.
  const std::string id = e.detection_id.to_string();
  const std::string cell = json::write_compact(e.cohort_cell);
  const std::string payload = json::write_compact(e.conformity_payload);
  const std::string version = std::to_string(e.ratchet_calibration_version);
  const std::string ts = store::pg_timestamp_text(e.ts);
  // Positions match $1 to $15 of EVENT_PG_INSERT, with text or bytes chosen to suit the casts
  // there.
  const PgParam params[] = {PgParam::text(id),
                            PgParam::text(e.trace_id),
                            PgParam::bytes(e.body_sha256),
                            PgParam::text(e.detector),
                            PgParam::text(records::text_form(e.severity)),
                            PgParam::text(cell),
                            PgParam::text(records::text_form(e.conformity_variant)),
                            PgParam::text(payload),
                            PgParam::text(e.lens_core_version),
                            PgParam::text(version),
                            PgParam::bytes(e.canonical_bytes),
                            PgParam::bytes(e.ed25519_sig),
                            PgParam::bytes(e.ml_dsa_65_sig),
                            PgParam::text(e.signing_key_id),
                            PgParam::text(ts)};
  return pg_insert_or_compare(**conn, EVENT_PG_INSERT, params, "insert detection_events", EVENT_PG_STORED, id,
                              "conflict check", [&e](store::PgRow row) -> DerivedResult<void> {
                                // The column is read as optional because an erased row holds NULL
                                // in it; a read that fails for another reason is returned as its
                                // own error and not taken for an erasure.
                                auto stored =
                                    store::pg_family_get<store::PgDetectFamily, std::optional<Bytes>>(row, 0);
                                MORVA_TRY(stored);
                                // The view points into stored, which lives to the end of this
                                // lambda and so outlasts the comparison.
                                std::optional<ByteView> view;
                                if (*stored) view = ByteView(**stored);
                                return compare_stored_event(e, view);
                              });
}

// The filter's conditions, numbered over the present members only.
struct Conditions {
  std::string sql;
  std::vector<std::string> values;
  bool since = false;  // the last value is the time bound
};

// Builds the tail of the query and its values together. With a detector and a since but no
// trace_id, mark '?' gives " AND detector = ?1 AND ts >= ?2 ORDER BY ts DESC LIMIT 1000" and two
// values. The text starts with AND, so the SELECT in front of it must already have a WHERE.
// Caller's values go into the list, not into the SQL text.
Conditions conditions(const records::EventFilterJson& filter, char mark) {
  Conditions out;
  auto add = [&](std::string_view column, const std::optional<std::string>& value) {
    if (!value) return;
    // The value is pushed before the text is formatted, so the size of the list is already its
    // placeholder number, which counts from 1.
    out.values.push_back(*value);
    out.sql += fmt::format(" AND {} = {}{}", column, mark, out.values.size());
  };
  add("trace_id", filter.trace_id);
  add("detector", filter.detector);
  if (filter.since) {
    // Each dialect gets the time in the form its own put writes.
    out.values.push_back(mark == '?' ? to_rfc3339(*filter.since, Rfc3339Form::utc_offset)
                                     : store::pg_timestamp_text(*filter.since));
    // The bound is inclusive: an event exactly at since is returned.
    out.sql += fmt::format(" AND ts >= {}{}{}", mark, out.values.size(), mark == '$' ? "::timestamptz" : "");
    out.since = true;
  }
  // The limit applies after the conditions and the ordering, so a larger match loses its oldest
  // events. A caller is not told that the result was cut.
  out.sql += " ORDER BY ts DESC LIMIT 1000";
  return out;
}

// Works in two stages: the rows are copied out under the lock, then parsed into events once the
// lock is released, so a long listing does not hold up writers while its JSON is decoded.
DerivedResult<std::vector<DetectionEvent>> get_events_sqlite(const store::SqliteBackend& backend,
                                                             const records::EventFilterJson& filter) {
  Conditions c = conditions(filter, '?');
  const std::string sql = std::string(store::SQLITE_DETECTION_LISTING_SELECT) + c.sql;
  std::vector<SqliteValue> params(c.values.begin(), c.values.end());
  std::vector<store::DetectionRowRaw> raw;
  {
    // The block ends the statement first and the lock second, since locals are destroyed in
    // reverse order; the statement is thus finished while the connection is still held.
    auto conn = backend.lock();
    auto stmt = conn->prepare(sql);
    if (!stmt) return std::unexpected(backend_error("get_detection_events prepare", stmt.error().message));
    if (auto bound = store::bind_values(*stmt, params); !bound)
      return std::unexpected(backend_error("get_detection_events query", bound.error().message));
    // A step has three outcomes: an error ends the whole read, false means there are no more rows,
    // and true leaves the statement on a row to copy.
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(backend_error("get_detection_events row", more.error().message));
      if (!*more) break;
      auto row = store::sqlite_row_to_detection_raw(*stmt);
      if (!row) return std::unexpected(backend_error("get_detection_events row", row.error().message));
      raw.push_back(std::move(*row));
    }
  }
  return store::detection_events_from_sqlite_raw(std::move(raw));
}

// Reads by the positions of EVENT_PG_COLUMNS and returns at the first column that does not read,
// so a half-filled event does not get out.
DerivedResult<DetectionEvent> pg_detection_event(store::PgRow row) {
  DetectionEvent e;
// The do-while gives each use its own scope for got and makes it a single statement. MORVA_TRY
// returns from the enclosing function on error, which is why this is a macro and not a helper
// function.
#define MORVA_READ(TYPE, POS, TARGET)            \
  do {                                           \
    auto got = pg_detect_column<TYPE>(row, POS); \
    MORVA_TRY(got);                              \
    TARGET = std::move(*got);                    \
  } while (false)
  MORVA_READ(Uuid, 0, e.detection_id);
  MORVA_READ(std::string, 1, e.trace_id);
  MORVA_READ(Bytes, 2, e.body_sha256);
  MORVA_READ(std::string, 3, e.detector);
  // Both enums are stored as text and are mapped after the last column is read.
  std::string severity, variant;
  MORVA_READ(std::string, 4, severity);
  MORVA_READ(json::Value, 5, e.cohort_cell);
  MORVA_READ(std::string, 6, variant);
  MORVA_READ(json::Value, 7, e.conformity_payload);
  MORVA_READ(std::string, 8, e.lens_core_version);
  MORVA_READ(std::int32_t, 9, e.ratchet_calibration_version);
  MORVA_READ(Bytes, 10, e.canonical_bytes);
  MORVA_READ(Bytes, 11, e.ed25519_sig);
  MORVA_READ(Bytes, 12, e.ml_dsa_65_sig);
  MORVA_READ(std::string, 13, e.signing_key_id);
  MORVA_READ(Timestamp, 14, e.ts);
#undef MORVA_READ
  // A text the enum does not know is reported as a backend error naming it, rather than replaced
  // by a default.
  auto s = records::from_text_form<records::Severity>(severity);
  if (!s) return std::unexpected(DerivedError(DerivedError::Backend{"unknown severity in DB: " + severity}));
  e.severity = *s;
  auto v = records::from_text_form<records::MeasurementStatus>(variant);
  if (!v)
    return std::unexpected(
        DerivedError(DerivedError::Backend{"unknown conformity_variant in DB: " + variant}));
  e.conformity_variant = *v;
  return e;
}

DerivedResult<std::vector<DetectionEvent>> get_events_postgres(const store::PostgresBackend& backend,
                                                               const records::EventFilterJson& filter) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(DerivedError::from_store(conn.error()));
  Conditions c = conditions(filter, '$');
  // The erasure condition also supplies the WHERE that the AND parts of conditions() continue.
  const std::string sql = fmt::format(
      "SELECT {} FROM morvalens_derived.detection_events WHERE erased_at IS NULL{}", EVENT_PG_COLUMNS, c.sql);
  std::vector<PgParam> params;
  for (const auto& v : c.values) params.push_back(PgParam::text(v));
  auto result = (*conn)->execute(sql, params);
  if (!result) return std::unexpected(backend_error("select detection_events", result.error().message));
  std::vector<DetectionEvent> out;
  // Events read so far are dropped when a later row fails, so a caller gets the full result or an
  // error.
  for (int r = 0; r < result->rows(); ++r) {
    auto event = pg_detection_event(store::PgRow{&*result, r});
    MORVA_TRY(event);
    out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace

// signing_key_id stays in the signed form, so it must be set before this is called for signing.
// The three excluded members cannot be covered because they come from the signing itself. A member
// added to the event's JSON becomes part of the signed bytes too.
DerivedResult<Bytes> detection_event_signed_form(const DetectionEvent& event) {
  return signed_form(json::to_value(event), {"canonical_bytes", "ed25519_sig", "ml_dsa_65_sig"},
                     "detection event");
}

// The error holds either a refused signature or a store error, and callers tell them apart by
// type. The checks run from the signature inwards, and each one relies on those before it.
SignedPutResult<void> put_detection_event(const BackendDispatch& backend, const DetectionEvent& event,
                                          Timestamp now) {
  if (auto verified = verify_strict(directory_of(backend), event.canonical_bytes, event.signing_key_id,
                                    event.ed25519_sig, event.ml_dsa_65_sig, now);
      !verified)
    return std::unexpected(SignedPutError(std::move(verified.error())));
  // A verified signature speaks for canonical_bytes alone. The form is therefore rebuilt from the
  // members and compared: an event whose severity was changed after signing still verifies, but is
  // turned away here.
  auto form = detection_event_signed_form(event);
  if (!form) return std::unexpected(SignedPutError(std::move(form.error())));
  if (auto bound = check_bound(event.canonical_bytes, *form, "detection event"); !bound)
    return std::unexpected(SignedPutError(std::move(bound.error())));
  if (auto sized = guard_event_lengths(event); !sized)
    return std::unexpected(SignedPutError(std::move(sized.error())));
  // The branch is chosen at compile time because each put takes its own backend type. Any type
  // other than SqliteBackend falls to the Postgres branch.
  auto stored = visit_backend(backend, [&event](auto& held) -> DerivedResult<void> {
    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, store::SqliteBackend>) {
      return put_event_sqlite(held, event);
    } else {
      return put_event_postgres(held, event);
    }
  });
  if (!stored) return std::unexpected(SignedPutError(std::move(stored.error())));
  return {};
}

DerivedResult<std::vector<DetectionEvent>> get_detection_events(const BackendDispatch& backend,
                                                                const records::EventFilterJson& filter) {
  return visit_backend(backend, [&filter](auto& held) -> DerivedResult<std::vector<DetectionEvent>> {
    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, store::SqliteBackend>) {
      return get_events_sqlite(held, filter);
    } else {
      return get_events_postgres(held, filter);
    }
  });
}

}  // namespace morva::persist::engine::detection
