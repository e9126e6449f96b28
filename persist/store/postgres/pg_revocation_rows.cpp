// Postgres revocation rows.
//
// Invariants: the first column that does not read ends the decode with its error.
#include "persist/store/postgres/pg_revocation_rows.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"

namespace morva::persist::store {

// Fills a local revocation record column by column and returns it only once every read has
// succeeded, so a caller never sees a half-filled one. Each value is read into a temporary,
// tested, and then moved or copied into its member. The read order decides which error is reported
// when several columns are bad.
std::expected<records::Revocation, records::federation::Error> pg_row_to_revocation(PgRow row) {
  records::Revocation out;
  auto hash = pg_dir_get<Bytes>(row, "original_content_hash");
  MORVA_TRY(hash);
  out.original_content_hash = hex_encode(*hash);

  // The two arrays are paired by index: entry i of one is the destination for the column named in
  // entry i of the other, so both must change together, along with the loop's bound.
  std::string* leading[] = {&out.revocation_id, &out.revoked_key_id, &out.revoking_key_id};
  const char* leading_columns[] = {"revocation_id", "revoked_key_id", "revoking_key_id"};
  for (int i = 0; i < 3; ++i) {
    auto text = pg_dir_get<std::string>(row, leading_columns[i]);
    MORVA_TRY(text);
    *leading[i] = std::move(*text);
  }
  // NULL is accepted here and for the two pqc columns, where it becomes an empty optional; the
  // other columns must hold a value.
  auto reason = pg_dir_get<std::optional<std::string>>(row, "reason");
  MORVA_TRY(reason);
  out.reason = std::move(*reason);
  auto revoked_at = pg_dir_get<Timestamp>(row, "revoked_at");
  MORVA_TRY(revoked_at);
  out.revoked_at = *revoked_at;
  auto effective_at = pg_dir_get<Timestamp>(row, "effective_at");
  MORVA_TRY(effective_at);
  out.effective_at = *effective_at;
  auto envelope = pg_dir_get<json::Value>(row, "revocation_envelope");
  MORVA_TRY(envelope);
  out.revocation_envelope = std::move(*envelope);
  auto classical = pg_dir_get<std::string>(row, "scrub_signature_classical");
  MORVA_TRY(classical);
  out.scrub_signature_classical = std::move(*classical);
  auto pqc = pg_dir_get<std::optional<std::string>>(row, "scrub_signature_pqc");
  MORVA_TRY(pqc);
  out.scrub_signature_pqc = std::move(*pqc);
  auto scrub_key = pg_dir_get<std::string>(row, "scrub_key_id");
  MORVA_TRY(scrub_key);
  out.scrub_key_id = std::move(*scrub_key);
  auto scrub_timestamp = pg_dir_get<Timestamp>(row, "scrub_timestamp");
  MORVA_TRY(scrub_timestamp);
  out.scrub_timestamp = *scrub_timestamp;
  auto completed = pg_dir_get<std::optional<Timestamp>>(row, "pqc_completed_at");
  MORVA_TRY(completed);
  out.pqc_completed_at = *completed;
  auto region = pg_dir_get<std::string>(row, "observed_region");
  MORVA_TRY(region);
  out.observed_region = std::move(*region);
  auto row_hash = pg_dir_get<std::string>(row, "persist_row_hash");
  MORVA_TRY(row_hash);
  out.persist_row_hash = std::move(*row_hash);
  return out;
}

}  // namespace morva::persist::store
