// SQLite attestation row decoding, the read by id, and the local-tier write.
//
// Invariants: a decode reads the envelope, the hash blob, the four time texts, the subject list
// and the rule number before the plain texts (the first failure in that order is reported); the
// local write's transaction is one hold of the connection lock and never outlives it.
// Not here: the listing statements (directory_attestation_listings.cpp).
#include "persist/store/sqlite/sqlite_attestation_rows.hpp"

#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "base/try.hpp"
#include "persist/store/directory/attestations/local_attestation_row.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::Attestation;

// The order of this list carries meaning: the decoder finds columns by name, but its errors carry
// zero-based positions counted here, such as 5 for asserted_at, 7 for attestation_envelope and 19
// for promoted_at. Moving a column would still decode, yet its failures would point at the wrong
// place.
constexpr std::string_view SQLITE_ATTESTATION_BY_ID_SQL =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, "
    "expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, withdraws_admission_rule, "
    "cohort_scope, "
    "tier, promoted_at FROM federation_attestations WHERE attestation_id = ?1";

constexpr std::string_view SQLITE_WRITER_LOOKUP_SQL =
    "SELECT identity_type FROM federation_keys WHERE key_id = ?1";

// Limited to tier 'local', so a row of the same writer and dimension in another tier survives a
// replace. The dimension is matched inside the envelope's JSON; an envelope without that key gives
// NULL, which equals nothing, so its row stays.
constexpr std::string_view SQLITE_LOCAL_DELETE_SQL =
    "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'local' AND "
    "json_extract(attestation_envelope, '$.dimension') = ?2";

// Twenty columns but eighteen parameters: tier and promoted_at are literals, so whatever the
// caller's row holds in those two fields cannot reach the table through this insert.
constexpr std::string_view SQLITE_LOCAL_INSERT_SQL =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, "
    "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, "
    "subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, "
    "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, 'local', NULL)";

constexpr std::string_view SQLITE_LOCAL_FK_PREFIX =
    "FK constraint violated on local attestation insert (attesting/attested/scrub key must exist in "
    "federation_keys): ";

constexpr std::string_view ATTESTATION_ROWS_TABLE = "federation_attestations";

// One statement that changes rows, with its parameters.
std::expected<void, SqliteError> sqlite_local_statements(SqliteDb& db, const Attestation& row,
                                                         std::string_view dimension, bool replace) {
  // Runs inside the transaction its caller began. A failed delete returns before the insert and
  // leaves that transaction open for the caller to roll back, so the old rows are not lost without
  // their replacement.
  if (replace) {
    const SqliteValue params[] = {row.attesting_key_id, std::string(dimension)};
    if (auto deleted = sqlite_run_bound(db, SQLITE_LOCAL_DELETE_SQL, params); !deleted) return deleted;
  }
  // A row without subjects stores an empty JSON array rather than NULL, since the decoder reads
  // this column as plain text and then parses it as a list.
  json::Array subjects(row.subject_key_ids.begin(), row.subject_key_ids.end());
  // An absent weight keeps the empty alternative, which stays distinct from a weight of 0.0; the
  // decoder reads the column back as an optional.
  SqliteValue weight = std::monostate{};
  if (row.weight) weight = *row.weight;
  SqliteValue pqc_signature = std::monostate{};
  if (row.scrub_signature_pqc) pqc_signature = *row.scrub_signature_pqc;
  // The order here must follow ?1 to ?18 of the insert. Two entries do not come from the row: the
  // ninth, the content hash, and the seventeenth, the admission rule, which is left empty whatever
  // row.withdraws_admission_rule holds.
  const SqliteValue params[] = {
      row.attestation_id,
      row.attesting_key_id,
      row.attested_key_id,
      row.attestation_type,
      std::move(weight),
      sqlite_time_text(row.asserted_at),
      sqlite_time_value(row.expires_at),
      json::write_compact(row.attestation_envelope),
      Bytes{},  // the content hash of a deferred signature: an empty blob, never NULL
      row.scrub_signature_classical,
      std::move(pqc_signature),
      row.scrub_key_id,
      sqlite_time_text(row.scrub_timestamp),
      sqlite_time_value(row.pqc_completed_at),
      row.persist_row_hash,
      json::write_compact(json::Value(std::move(subjects))),
      std::monostate{},
      row.cohort_scope,
  };
  if (auto inserted = sqlite_run_bound(db, SQLITE_LOCAL_INSERT_SQL, params); !inserted) return inserted;
  // COMMIT is part of the result because it can fail by itself, for instance when the database is
  // busy; returning its error lets the caller see it and end a transaction that is still open.
  return db.execute_script("COMMIT");
}

}  // namespace

// Does not step the statement, so the caller must already stand on a row. Values read early wait
// in locals and reach the record at the end, which keeps the order of reads, and so of errors,
// independent of the record's layout.
std::expected<Attestation, SqliteError> sqlite_row_to_attestation(const SqliteStatement& stmt) {
  Attestation out;
  auto envelope_text = sqlite_read<std::string>(stmt, "attestation_envelope");
  MORVA_TRY(envelope_text);
  auto envelope = json::parse_text(*envelope_text);
  if (!envelope) return std::unexpected(sqlite_conversion_error(7, envelope.error().text()));
  out.attestation_envelope = std::move(*envelope);

  auto hash = sqlite_read<Bytes>(stmt, "original_content_hash");
  MORVA_TRY(hash);
  auto asserted_at = sqlite_read_stored_time(stmt, {ATTESTATION_ROWS_TABLE, "asserted_at", 5});
  MORVA_TRY(asserted_at);
  auto expires_at = sqlite_read_optional_stored_time(stmt, {ATTESTATION_ROWS_TABLE, "expires_at", 6});
  MORVA_TRY(expires_at);
  auto scrub_timestamp = sqlite_read_stored_time(stmt, {ATTESTATION_ROWS_TABLE, "scrub_timestamp", 12});
  MORVA_TRY(scrub_timestamp);
  auto pqc_completed_at =
      sqlite_read_optional_stored_time(stmt, {ATTESTATION_ROWS_TABLE, "pqc_completed_at", 13});
  MORVA_TRY(pqc_completed_at);

  auto subjects_text = sqlite_read<std::string>(stmt, "subject_key_ids");
  MORVA_TRY(subjects_text);
  auto subjects = json::read_text<std::vector<std::string>>(*subjects_text);
  if (!subjects) return std::unexpected(sqlite_conversion_error(15, subjects.error().text()));
  out.subject_key_ids = std::move(*subjects);

  // Two layers are unwrapped: the outer one says whether the read worked, the inner one whether
  // the column held a number. NULL passes the check below and leaves the field unset.
  auto rule = sqlite_read<std::optional<std::int64_t>>(stmt, "withdraws_admission_rule");
  MORVA_TRY(rule);
  if (*rule) {
    // A number outside the byte would name another rule if cut down to it.
    if (**rule < 0 || **rule > 0xff) {
      return std::unexpected(sqlite_conversion_error(
          16, fmt::format("{}.withdraws_admission_rule {} out of u8 range", ATTESTATION_ROWS_TABLE, **rule)));
    }
    // Nothing is lost in this cast: 0 to 255 reach it, while 300, which would have become 44, has
    // already returned an error.
    out.withdraws_admission_rule = static_cast<std::uint8_t>(**rule);
  }

  // The MORVA_TRY inside leaves only this lambda, so each call below needs its own to leave the
  // decoder.
  auto read_text = [&](std::string_view column, std::string& field) -> std::expected<void, SqliteError> {
    auto v = sqlite_read<std::string>(stmt, column);
    MORVA_TRY(v);
    field = std::move(*v);
    return {};
  };
  MORVA_TRY(read_text("attestation_id", out.attestation_id));
  MORVA_TRY(read_text("attesting_key_id", out.attesting_key_id));
  MORVA_TRY(read_text("attested_key_id", out.attested_key_id));
  MORVA_TRY(read_text("attestation_type", out.attestation_type));
  auto weight = sqlite_read<std::optional<double>>(stmt, "weight");
  MORVA_TRY(weight);
  out.weight = *weight;
  MORVA_TRY(read_text("scrub_signature_classical", out.scrub_signature_classical));
  auto pqc_signature = sqlite_read<std::optional<std::string>>(stmt, "scrub_signature_pqc");
  MORVA_TRY(pqc_signature);
  out.scrub_signature_pqc = std::move(*pqc_signature);
  MORVA_TRY(read_text("scrub_key_id", out.scrub_key_id));
  MORVA_TRY(read_text("persist_row_hash", out.persist_row_hash));
  MORVA_TRY(read_text("cohort_scope", out.cohort_scope));
  MORVA_TRY(read_text("tier", out.tier));
  // Read after everything else, so a bad promoted_at is reported only when the other columns
  // decoded.
  auto promoted_at = sqlite_read_optional_stored_time(stmt, {ATTESTATION_ROWS_TABLE, "promoted_at", 19});
  MORVA_TRY(promoted_at);

  out.asserted_at = *asserted_at;
  out.expires_at = *expires_at;
  out.scrub_timestamp = *scrub_timestamp;
  out.pqc_completed_at = *pqc_completed_at;
  out.promoted_at = *promoted_at;
  // The table holds raw bytes and the record holds hex text, two characters a byte. The empty blob
  // of a local insert therefore comes back as an empty string.
  out.original_content_hash = hex_encode(*hash);
  return out;
}

// A statement without rows gives an empty vector, not an error. On a failure the rows decoded so
// far are discarded with it, so a caller never gets a partial list.
std::expected<std::vector<Attestation>, SqliteError> sqlite_attestation_rows(SqliteStatement& stmt) {
  std::vector<Attestation> out;
  for (;;) {
    auto row = stmt.step();
    MORVA_TRY(row);
    if (!*row) return out;
    auto decoded = sqlite_row_to_attestation(stmt);
    MORVA_TRY(decoded);
    out.push_back(std::move(*decoded));
  }
}

std::expected<std::optional<Attestation>, SqliteError> sqlite_query_attestation(
    SqliteDb& db, std::string_view attestation_id) {
  auto stmt = db.prepare(SQLITE_ATTESTATION_BY_ID_SQL);
  MORVA_TRY(stmt);
  // Parameters count from 1, unlike the zero-based column positions in the decoder's errors.
  MORVA_TRY(stmt->bind_text(1, attestation_id));
  auto row = stmt->step();
  MORVA_TRY(row);
  if (!*row) return std::optional<Attestation>();
  auto decoded = sqlite_row_to_attestation(*stmt);
  MORVA_TRY(decoded);
  return std::optional<Attestation>(std::move(*decoded));
}

// Every failure of the local transaction is labelled here, so the "insert local attestation" text
// can also front an error from BEGIN, the delete or COMMIT.
fed::Error sqlite_local_attestation_insert_error(const SqliteError& error) {
  if (error.is_foreign_key_violation())
    return fed::Error(fed::InvalidArgument{std::string(SQLITE_LOCAL_FK_PREFIX) + error.message});
  return fed::backend("insert local attestation: " + error.message);
}

std::expected<void, SqliteError> sqlite_replace_local_attestation_tx(SqliteDb& db, const Attestation& row,
                                                                     std::string_view dimension,
                                                                     bool replace) {
  // The connection must not be inside a transaction already: SQLite refuses a nested BEGIN, and
  // this early return then skips the ROLLBACK, leaving the outer transaction as it was.
  if (auto begun = db.execute_script("BEGIN DEFERRED"); !begun) return begun;
  // Kept in a variable, not returned directly, so that the check for an open transaction runs on
  // every outcome.
  auto done = sqlite_local_statements(db, row, dimension, replace);
  // A failed statement (or COMMIT) can leave the transaction open; its own error is the one reported.
  if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.execute_script("ROLLBACK");
  return done;
}

federation::Result<std::string> sqlite_upsert_local_attestation(const SqliteBackend& backend,
                                                                records::LocalAttestationInput input,
                                                                bool replace) {
  auto dimension = check_local_attestation_input(input);
  MORVA_TRY(dimension);

  // Declared outside the block so the value outlives the lock. It stays empty when no key row
  // matches, which is told apart from a failed lookup.
  std::optional<std::string> identity_type;
  {
    // The statement is declared after this lock and so is destroyed before it is released. The
    // block ends before the checks and the row building, which then do not hold up other users of
    // the connection.
    auto conn = backend.lock();
    auto lookup_failed = [](const SqliteError& e) {
      return fed::backend("lookup attesting identity_type: " + e.message);
    };
    auto stmt = conn->prepare(SQLITE_WRITER_LOOKUP_SQL);
    if (!stmt) return std::unexpected(lookup_failed(stmt.error()));
    if (auto bound = stmt->bind_text(1, input.attesting_key_id); !bound)
      return std::unexpected(lookup_failed(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(lookup_failed(row.error()));
    if (*row) {
      auto text = sqlite_read<std::string>(*stmt, 0);
      if (!text) return std::unexpected(lookup_failed(text.error()));
      identity_type = std::move(*text);
    }
  }
  // Refused before any row is built or transaction begun. A key removed after this lookup is a
  // separate case, left to the insert's foreign key error.
  if (!identity_type) {
    return std::unexpected(fed::Error(fed::InvalidArgument{
        fmt::format("attesting_key_id {} does not exist in federation_keys", input.attesting_key_id)}));
  }
  // Placed between two steps it depends on: it needs the identity type just looked up, and it
  // reads input before the next call moves from it.
  MORVA_TRY(check_local_scores_dimension(input, *dimension, *identity_type));

  auto row = build_local_attestation_row(std::move(input));
  MORVA_TRY(row);
  {
    // The lock is taken afresh, so other work on the connection may have run since the lookup.
    auto conn = backend.lock();
    if (auto written = sqlite_replace_local_attestation_tx(conn.db(), *row, *dimension, replace); !written)
      return std::unexpected(sqlite_local_attestation_insert_error(written.error()));
  }
  return std::move(row->attestation_id);
}

}  // namespace morva::persist::store
