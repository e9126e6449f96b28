// Postgres attestation row decoding and the local-tier write.
//
// Invariants: a decode reads the hash bytes, the subject list and the rule number before the
// other columns (the first failure in that order is reported); the local write's delete and
// insert run in one transaction that is rolled back on any failure.
// Not here: the listing statements (directory_attestation_listings.cpp).
#include "persist/store/postgres/pg_attestation_rows.hpp"

#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "persist/federation/signed_terms.hpp"
#include "persist/store/directory/attestations/local_attestation_row.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/postgres_backend.hpp"

#include <fmt/format.h>

#include <cmath>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::Attestation;

// Turns Postgres result rows into attestation records and writes one local-tier attestation.
// Reading goes from a result to single rows to typed column reads by name, and the first error is
// passed up unchanged through every level. Writing checks the input, looks up the writer's
// identity type, builds the row, and only then opens a transaction in which lock, optional delete,
// insert and commit run in that order. All statements of one write use the same borrowed
// connection, because the transaction and its lock belong to that session.
constexpr std::string_view PG_WRITER_LOOKUP_SQL =
    "SELECT identity_type FROM morvalens.federation_keys WHERE key_id = $1";

// The tier condition keeps a replace from touching this attester's rows of any other tier. An
// envelope without a dimension yields NULL from ->> and is therefore never matched.
constexpr std::string_view PG_LOCAL_DELETE_SQL =
    "DELETE FROM morvalens.federation_attestations WHERE attesting_key_id = $1 AND tier = 'local' AND "
    "attestation_envelope->>'dimension' = $2";

// Serialises writers of one (attester, dimension) for the rest of the transaction, so two
// replaces cannot both delete before either inserts and leave two current rows.
constexpr std::string_view PG_LOCAL_DIMENSION_LOCK_SQL =
    "SELECT pg_advisory_xact_lock(1819239276, hashtext($1 || chr(31) || $2))";

// Twenty columns but eighteen parameters: tier and promoted_at are literals, so this statement can
// only write an unpromoted local row. The weight arrives as text, is read as float8 and is then
// stored as numeric.
constexpr std::string_view PG_LOCAL_INSERT_SQL =
    "INSERT INTO morvalens.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at) VALUES "
    "($1, $2, "
    "$3, $4, $5::float8::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, 'local', "
    "NULL)";

// Leads the InvalidArgument message, ahead of the server's own text.
constexpr std::string_view PG_LOCAL_FK_PREFIX =
    "FK constraint violated on local attestation insert (attesting/attested/scrub key must exist in "
    "federation_keys): ";

// Renders the weight as text for the float8 cast in the insert. Values that are not finite are
// spelled out first in the words Postgres reads, so minus infinity becomes "-Infinity"; no value
// becomes SQL NULL.
PgParam optional_float(const std::optional<double>& v) {
  if (!v) return PgParam::null();
  if (std::isnan(*v)) return PgParam::text("NaN");
  if (std::isinf(*v)) return PgParam::text(*v > 0 ? "Infinity" : "-Infinity");
  return PgParam::text(json::float_text(*v));
}

// Moves the error out so it can be returned under another result type. Call it only on a result
// that has failed, and do not use that result's error afterwards.
template <class T>
fed::Error take_error(std::expected<T, fed::Error>& v) {
  return std::move(v.error());
}

// The statements of the transaction; the caller rolls back when one fails.
federation::Result<void> pg_local_statements(PgConn& conn, const Attestation& row,
                                             const std::string& dimension, bool replace) {
  // The attester comes first and the dimension second, as in the delete, so both statements speak
  // of the same pair.
  const PgParam lock_params[] = {PgParam::text(row.attesting_key_id), PgParam::text(dimension)};
  // The lock must come before the delete: under Postgres's default isolation the delete then sees
  // the row a previous holder committed. Appends take it too, so they also wait for a replace in
  // progress. It is released when the transaction ends.
  if (auto locked = conn.execute(PG_LOCAL_DIMENSION_LOCK_SQL, lock_params); !locked)
    return std::unexpected(fed::backend("local upsert lock: " + locked.error().message));
  if (replace) {
    const PgParam params[] = {PgParam::text(row.attesting_key_id), PgParam::text(dimension)};
    if (auto deleted = conn.execute(PG_LOCAL_DELETE_SQL, params); !deleted)
      return std::unexpected(fed::backend("local upsert delete: " + deleted.error().message));
  }
  // The subject ids become a JSON array of strings, the shape the row decoder expects when it
  // reads the column back.
  json::Array subjects(row.subject_key_ids.begin(), row.subject_key_ids.end());
  // Only position ties these values to $1 through $18, so a new column means changing the list
  // here and the numbers in the insert together. The admission rule is written as NULL for every
  // local row.
  const PgParam params[] = {
      PgParam::text(row.attestation_id),
      PgParam::text(row.attesting_key_id),
      PgParam::text(row.attested_key_id),
      PgParam::text(row.attestation_type),
      optional_float(row.weight),
      PgParam::text(pg_timestamp_text(row.asserted_at)),
      pg_optional_time(row.expires_at),
      PgParam::text(json::write_compact(row.attestation_envelope)),
      PgParam::bytes({}),  // the content hash of a deferred signature: empty bytes, never NULL
      PgParam::text(row.scrub_signature_classical),
      pg_optional_text(row.scrub_signature_pqc),
      PgParam::text(row.scrub_key_id),
      PgParam::text(pg_timestamp_text(row.scrub_timestamp)),
      pg_optional_time(row.pqc_completed_at),
      PgParam::text(row.persist_row_hash),
      PgParam::text(json::write_compact(json::Value(std::move(subjects)))),
      PgParam::null(),
      PgParam::text(row.cohort_scope),
  };
  // A foreign key violation means that a key named by the row does not exist, which is the
  // caller's mistake and not a store failure, so it gets a different error kind.
  if (auto inserted = conn.execute(PG_LOCAL_INSERT_SQL, params); !inserted) {
    const std::string& text = inserted.error().message;
    if (inserted.error().is_foreign_key_violation())
      return std::unexpected(fed::Error(fed::InvalidArgument{std::string(PG_LOCAL_FK_PREFIX) + text}));
    return std::unexpected(fed::backend("insert local attestation: " + text));
  }
  // Committing here sends a failed commit down the same path as a failed statement. If the wait
  // for the commit runs out, the session is closed and the outcome is unknown, so this error does
  // not prove that the row is absent.
  if (auto committed = conn.execute_script("COMMIT"); !committed)
    return std::unexpected(fed::backend("local attestation commit: " + committed.error().message));
  return {};
}

}  // namespace

federation::Result<Attestation> pg_row_to_attestation(PgRow row) {
  Attestation out;
  auto hash = pg_dir_get<Bytes>(row, "original_content_hash");
  if (!hash) return std::unexpected(take_error(hash));
  // The record carries the hash as hex text; the empty bytes of a local row become an empty
  // string.
  out.original_content_hash = hex_encode(*hash);

  auto subjects_value = pg_dir_get<json::Value>(row, "subject_key_ids");
  if (!subjects_value) return std::unexpected(take_error(subjects_value));
  // The column is read as JSON first and converted to strings second, so a wrong shape is reported
  // apart from a column that cannot be read.
  auto subjects = json::read_value<std::vector<std::string>>(*subjects_value);
  if (!subjects) return std::unexpected(fed::backend("subject_key_ids decode: " + subjects.error().message));
  out.subject_key_ids = std::move(*subjects);

  // Read as sixteen bits, wider than the field, so that a value out of range can still be seen.
  // For example, 300 cast directly would turn into rule 44. NULL leaves the field as it was
  // constructed.
  auto rule = pg_dir_get<std::optional<std::int16_t>>(row, "withdraws_admission_rule");
  if (!rule) return std::unexpected(take_error(rule));
  if (*rule) {
    // A stored rule past eight bits is damage, not a rule to truncate into another one.
    if (**rule < 0 || **rule > 255)
      return std::unexpected(fed::backend(
          fmt::format("decode column withdraws_admission_rule: stored value {} is outside 0..255", **rule)));
    out.withdraws_admission_rule = static_cast<std::uint8_t>(**rule);
  }

  // These helpers assign the field only after a successful read, and hand the column's error back
  // for the caller to return.
  auto text = [&](std::string_view column, std::string& field) -> federation::Result<void> {
    auto v = pg_dir_get<std::string>(row, column);
    if (!v) return std::unexpected(take_error(v));
    field = std::move(*v);
    return {};
  };
  auto time = [&](std::string_view column, Timestamp& field) -> federation::Result<void> {
    auto v = pg_dir_get<Timestamp>(row, column);
    if (!v) return std::unexpected(take_error(v));
    field = *v;
    return {};
  };
  auto optional_time_of = [&](std::string_view column,
                              std::optional<Timestamp>& field) -> federation::Result<void> {
    auto v = pg_dir_get<std::optional<Timestamp>>(row, column);
    if (!v) return std::unexpected(take_error(v));
    field = *v;
    return {};
  };

  if (auto r = text("attestation_id", out.attestation_id); !r) return std::unexpected(take_error(r));
  if (auto r = text("attesting_key_id", out.attesting_key_id); !r) return std::unexpected(take_error(r));
  if (auto r = text("attested_key_id", out.attested_key_id); !r) return std::unexpected(take_error(r));
  if (auto r = text("attestation_type", out.attestation_type); !r) return std::unexpected(take_error(r));
  // The select list casts the numeric to float8 and names it weight again, which is what lets this
  // lookup by name find it.
  auto weight = pg_dir_get<std::optional<double>>(row, "weight");
  if (!weight) return std::unexpected(take_error(weight));
  out.weight = *weight;
  if (auto r = time("asserted_at", out.asserted_at); !r) return std::unexpected(take_error(r));
  if (auto r = optional_time_of("expires_at", out.expires_at); !r) return std::unexpected(take_error(r));
  auto envelope = pg_dir_get<json::Value>(row, "attestation_envelope");
  if (!envelope) return std::unexpected(take_error(envelope));
  out.attestation_envelope = std::move(*envelope);
  if (auto r = text("scrub_signature_classical", out.scrub_signature_classical); !r)
    return std::unexpected(take_error(r));
  auto pqc_signature = pg_dir_get<std::optional<std::string>>(row, "scrub_signature_pqc");
  if (!pqc_signature) return std::unexpected(take_error(pqc_signature));
  out.scrub_signature_pqc = std::move(*pqc_signature);
  if (auto r = text("scrub_key_id", out.scrub_key_id); !r) return std::unexpected(take_error(r));
  if (auto r = time("scrub_timestamp", out.scrub_timestamp); !r) return std::unexpected(take_error(r));
  if (auto r = optional_time_of("pqc_completed_at", out.pqc_completed_at); !r)
    return std::unexpected(take_error(r));
  if (auto r = text("persist_row_hash", out.persist_row_hash); !r) return std::unexpected(take_error(r));
  if (auto r = text("cohort_scope", out.cohort_scope); !r) return std::unexpected(take_error(r));
  if (auto r = text("tier", out.tier); !r) return std::unexpected(take_error(r));
  if (auto r = optional_time_of("promoted_at", out.promoted_at); !r) return std::unexpected(take_error(r));
  // Postgres keeps whole microseconds: the row reads back at the time its owner signed.
  federation::keep_signed_times(out);
  return out;
}

// All or nothing: one bad row discards those decoded before it. A result without rows gives an
// empty vector, not an error.
federation::Result<std::vector<Attestation>> pg_attestation_rows(const PgResult& result) {
  std::vector<Attestation> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    // PgRow only points into the result, so the result has to stay alive while the row is decoded.
    auto decoded = pg_row_to_attestation(PgRow{&result, i});
    if (!decoded) return std::unexpected(take_error(decoded));
    out.push_back(std::move(*decoded));
  }
  return out;
}

federation::Result<std::string> pg_upsert_local_attestation(const PostgresBackend& backend,
                                                            records::LocalAttestationInput input,
                                                            bool replace) {
  // Checked before a connection is borrowed, so bad input never reaches the pool. The returned
  // dimension is used for the scores check, the lock and the delete.
  auto dimension = check_local_attestation_input(input);
  if (!dimension) return std::unexpected(take_error(dimension));

  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));

  const PgParam lookup_params[] = {PgParam::text(input.attesting_key_id)};
  // Runs before the transaction begins. If the key disappears before the insert, the foreign key
  // still refuses the row.
  auto found = (*conn)->execute(PG_WRITER_LOOKUP_SQL, lookup_params);
  if (!found)
    return std::unexpected(fed::backend("lookup attesting identity_type: " + found.error().message));
  if (found->rows() == 0) {
    return std::unexpected(fed::Error(fed::InvalidArgument{
        fmt::format("attesting_key_id {} does not exist in federation_keys", input.attesting_key_id)}));
  }
  const std::string identity_type(found->text(0, 0));
  // This rule depends on the writer's identity type, so it cannot be checked until the lookup has
  // answered.
  if (auto scores = check_local_scores_dimension(input, *dimension, identity_type); !scores)
    return std::unexpected(take_error(scores));

  // Consumes the input, so every check that reads it must come earlier. Building before BEGIN
  // means a failure here leaves no transaction open.
  auto row = build_local_attestation_row(std::move(input));
  if (!row) return std::unexpected(take_error(row));

  if (auto begun = (*conn)->execute_script("BEGIN"); !begun)
    return std::unexpected(fed::backend("begin tx: " + begun.error().message));
  if (auto written = pg_local_statements(**conn, *row, *dimension, replace); !written) {
    // A commit refused by the server has already ended the transaction, and then there is nothing
    // to roll back. The rollback's own result is dropped so that the first error is the one
    // reported.
    if ((*conn)->in_transaction()) (void)(*conn)->execute_script("ROLLBACK");
    return std::unexpected(take_error(written));
  }
  return std::move(row->attestation_id);
}

}  // namespace morva::persist::store
