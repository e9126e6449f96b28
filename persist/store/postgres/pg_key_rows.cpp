// pg_row_to_key_record.
#include "persist/store/postgres/pg_key_rows.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;

}  // namespace

std::expected<records::KeyRecord, fed::Error> pg_row_to_key_record(PgRow row) {
  records::KeyRecord r;
  auto hash = pg_dir_get<Bytes>(row, "original_content_hash");
  MORVA_TRY(hash);
  r.original_content_hash = hex_encode(*hash);

  if (auto roles = pg_read_text_array(row, "roles"); roles && *roles) r.roles = std::move(**roles);
  if (auto evidence = pg_read<std::optional<json::Value>>(row, "attestation_evidence"); evidence)
    r.attestation_evidence = std::move(*evidence);

#define MORVA_PG_KEY_COLUMN(field, type)    \
  do {                                      \
    auto v = pg_dir_get<type>(row, #field); \
    MORVA_TRY(v);                           \
    r.field = std::move(*v);                \
  } while (false)
  MORVA_PG_KEY_COLUMN(key_id, std::string);
  MORVA_PG_KEY_COLUMN(pubkey_ed25519_base64, std::string);
  MORVA_PG_KEY_COLUMN(pubkey_ml_dsa_65_base64, std::optional<std::string>);
  MORVA_PG_KEY_COLUMN(algorithm, std::string);
  MORVA_PG_KEY_COLUMN(identity_type, std::string);
  MORVA_PG_KEY_COLUMN(identity_ref, std::string);
  MORVA_PG_KEY_COLUMN(valid_from, Timestamp);
  MORVA_PG_KEY_COLUMN(valid_until, std::optional<Timestamp>);
  MORVA_PG_KEY_COLUMN(registration_envelope, json::Value);
  MORVA_PG_KEY_COLUMN(scrub_signature_classical, std::string);
  MORVA_PG_KEY_COLUMN(scrub_signature_pqc, std::optional<std::string>);
  MORVA_PG_KEY_COLUMN(scrub_key_id, std::string);
  MORVA_PG_KEY_COLUMN(scrub_timestamp, Timestamp);
  MORVA_PG_KEY_COLUMN(pqc_completed_at, std::optional<Timestamp>);
  MORVA_PG_KEY_COLUMN(persist_row_hash, std::string);
#undef MORVA_PG_KEY_COLUMN
  return r;
}

}  // namespace morva::persist::store
