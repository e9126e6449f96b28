// Postgres revocation rows.
//
// Invariants: the first column that does not read ends the decode with its error.
#include "persist/store/postgres/pg_revocation_rows.hpp"

#include "base/encoding.hpp"

namespace morva::persist::store {

std::expected<records::Revocation, records::federation::Error> pg_row_to_revocation(PgRow row) {
  records::Revocation out;
  auto hash = pg_dir_get<Bytes>(row, "original_content_hash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  out.original_content_hash = hex_encode(*hash);

  std::string* leading[] = {&out.revocation_id, &out.revoked_key_id, &out.revoking_key_id};
  const char* leading_columns[] = {"revocation_id", "revoked_key_id", "revoking_key_id"};
  for (int i = 0; i < 3; ++i) {
    auto text = pg_dir_get<std::string>(row, leading_columns[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    *leading[i] = std::move(*text);
  }
  auto reason = pg_dir_get<std::optional<std::string>>(row, "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  out.reason = std::move(*reason);
  auto revoked_at = pg_dir_get<Timestamp>(row, "revoked_at");
  if (!revoked_at) return std::unexpected(std::move(revoked_at.error()));
  out.revoked_at = *revoked_at;
  auto effective_at = pg_dir_get<Timestamp>(row, "effective_at");
  if (!effective_at) return std::unexpected(std::move(effective_at.error()));
  out.effective_at = *effective_at;
  auto envelope = pg_dir_get<json::Value>(row, "revocation_envelope");
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  out.revocation_envelope = std::move(*envelope);
  auto classical = pg_dir_get<std::string>(row, "scrub_signature_classical");
  if (!classical) return std::unexpected(std::move(classical.error()));
  out.scrub_signature_classical = std::move(*classical);
  auto pqc = pg_dir_get<std::optional<std::string>>(row, "scrub_signature_pqc");
  if (!pqc) return std::unexpected(std::move(pqc.error()));
  out.scrub_signature_pqc = std::move(*pqc);
  auto scrub_key = pg_dir_get<std::string>(row, "scrub_key_id");
  if (!scrub_key) return std::unexpected(std::move(scrub_key.error()));
  out.scrub_key_id = std::move(*scrub_key);
  auto scrub_timestamp = pg_dir_get<Timestamp>(row, "scrub_timestamp");
  if (!scrub_timestamp) return std::unexpected(std::move(scrub_timestamp.error()));
  out.scrub_timestamp = *scrub_timestamp;
  auto completed = pg_dir_get<std::optional<Timestamp>>(row, "pqc_completed_at");
  if (!completed) return std::unexpected(std::move(completed.error()));
  out.pqc_completed_at = *completed;
  auto region = pg_dir_get<std::string>(row, "observed_region");
  if (!region) return std::unexpected(std::move(region.error()));
  out.observed_region = std::move(*region);
  auto row_hash = pg_dir_get<std::string>(row, "persist_row_hash");
  if (!row_hash) return std::unexpected(std::move(row_hash.error()));
  out.persist_row_hash = std::move(*row_hash);
  return out;
}

}  // namespace morva::persist::store
