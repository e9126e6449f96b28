// SQLite identity-occurrence rows.
//
// Invariants: the first column that does not read ends the decode with the reader's error.
#include "persist/store/sqlite/sqlite_occurrence_rows.hpp"

#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

namespace morva::persist::store {

std::expected<records::IdentityOccurrence, SqliteError> sqlite_row_to_identity_occurrence(
    const SqliteStatement& stmt) {
  constexpr std::string_view TABLE = "federation_identity_occurrences";
  auto asserted = sqlite_read_stored_time(stmt, {TABLE, "asserted_at", 4});
  MORVA_TRY(asserted);
  auto valid_until = sqlite_read_optional_stored_time(stmt, {TABLE, "valid_until", 5});
  MORVA_TRY(valid_until);
  // Both key halves are read before the identity columns, so a half of the wrong storage class is
  // reported even when identity_key_id is bad too.
  auto x25519 = sqlite_read<std::optional<std::string>>(stmt, "pubkey_x25519_base64");
  MORVA_TRY(x25519);
  auto ml_kem = sqlite_read<std::optional<std::string>>(stmt, "pubkey_ml_kem_768_base64");
  MORVA_TRY(ml_kem);

  records::IdentityOccurrence out;
  // The two arrays are parallel: entry i of one is the target for column i of the other. A further
  // text column needs an entry in both and a higher loop bound. The pointers aim into `out`, which
  // stays in place until the return.
  std::string* texts[] = {&out.identity_key_id, &out.occurrence_key_id, &out.device_class};
  const char* text_columns[] = {"identity_key_id", "occurrence_key_id", "device_class"};
  for (int i = 0; i < 3; ++i) {
    auto text = sqlite_read<std::string>(stmt, text_columns[i]);
    MORVA_TRY(text);
    *texts[i] = std::move(*text);
  }
  auto hardware = sqlite_read<std::optional<std::string>>(stmt, "hardware_attestation");
  MORVA_TRY(hardware);
  // A row with only one half is not an error: an X25519 key beside a NULL ML-KEM key leaves
  // encryption_pubkeys empty, and the half that was read is dropped.
  if (*x25519 && *ml_kem)
    out.encryption_pubkeys = records::EncryptionPubkeys{std::move(**x25519), std::move(**ml_kem)};
  auto row_hash = sqlite_read<std::string>(stmt, "persist_row_hash");
  MORVA_TRY(row_hash);

  out.hardware_attestation = std::move(*hardware);
  out.asserted_at = *asserted;
  out.valid_until = *valid_until;
  out.persist_row_hash = std::move(*row_hash);
  return out;
}

}  // namespace morva::persist::store
