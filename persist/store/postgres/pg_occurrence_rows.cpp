// Postgres identity-occurrence rows.
//
// Invariants: the first column that does not read ends the decode with its error; nothing is
// decoded or checked beyond the column types.
#include "persist/store/postgres/pg_occurrence_rows.hpp"

#include "base/try.hpp"

namespace morva::persist::store {

// Decodes one identity-occurrence row, returning at the first column that fails. Values are read
// into locals or straight into the record, which leaves the function only once every column has
// been read.
std::expected<records::IdentityOccurrence, records::federation::Error> pg_row_to_identity_occurrence(
    PgRow row) {
  auto x25519 = pg_dir_get<std::optional<std::string>>(row, "pubkey_x25519_base64");
  MORVA_TRY(x25519);
  auto ml_kem = pg_dir_get<std::optional<std::string>>(row, "pubkey_ml_kem_768_base64");
  MORVA_TRY(ml_kem);

  records::IdentityOccurrence out;
  // The two arrays are paired by index and must keep the same order and length as the loop bound;
  // swapping entries in one of them would put a text into the wrong field without any error.
  std::string* texts[] = {&out.identity_key_id, &out.occurrence_key_id, &out.device_class};
  const char* text_columns[] = {"identity_key_id", "occurrence_key_id", "device_class"};
  for (int i = 0; i < 3; ++i) {
    auto text = pg_dir_get<std::string>(row, text_columns[i]);
    MORVA_TRY(text);
    *texts[i] = std::move(*text);
  }
  auto hardware = pg_dir_get<std::optional<std::string>>(row, "hardware_attestation");
  MORVA_TRY(hardware);
  auto asserted = pg_dir_get<Timestamp>(row, "asserted_at");
  MORVA_TRY(asserted);
  auto valid_until = pg_dir_get<std::optional<Timestamp>>(row, "valid_until");
  MORVA_TRY(valid_until);
  auto row_hash = pg_dir_get<std::string>(row, "persist_row_hash");
  MORVA_TRY(row_hash);

  out.hardware_attestation = std::move(*hardware);
  out.asserted_at = *asserted;
  out.valid_until = *valid_until;
  // The outer results were checked above, so this tests the inner optionals, that is, whether each
  // column was NULL.
  if (*x25519 && *ml_kem)
    out.encryption_pubkeys = records::EncryptionPubkeys{std::move(**x25519), std::move(**ml_kem)};
  out.persist_row_hash = std::move(*row_hash);
  return out;
}

}  // namespace morva::persist::store
