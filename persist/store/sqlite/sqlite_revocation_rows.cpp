// SQLite revocation rows.
//
// Invariants: the first column that does not read ends the decode; times are converted after
// every column has been read.
#include "persist/store/sqlite/sqlite_revocation_rows.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace morva::persist::store {
namespace {

// The envelope's place in the revocation select list.
constexpr int REVOCATION_ENVELOPE_POSITION = 6;
// Decodes the current row of a revocation select into a records::Revocation and stops at the first
// column that fails. The caller steps the statement; this code only reads it, and on an error the
// half-filled record is dropped. Values are found by column name, while the fixed positions
// describe the select list for error texts, so a change to that list has to be followed in these
// numbers.
constexpr std::string_view REVOCATIONS_TABLE = "federation_revocations";

}  // namespace

std::expected<records::Revocation, SqliteError> sqlite_row_to_revocation(const SqliteStatement& stmt) {
  records::Revocation out;
  auto envelope_text = sqlite_read<std::string>(stmt, "revocation_envelope");
  MORVA_TRY(envelope_text);
  // The record holds the parsed value, not the text, so a bad envelope is found here, and the
  // parser's reason goes into the error.
  auto envelope = json::parse_text(*envelope_text);
  if (!envelope) {
    return std::unexpected(sqlite_conversion_error(REVOCATION_ENVELOPE_POSITION, envelope.error().text()));
  }
  out.revocation_envelope = std::move(*envelope);
  // Only a BLOB is accepted; the same hash stored as TEXT is a mismatch error. Each byte gives two
  // hex digits, so 32 bytes become 64 characters.
  auto hash = sqlite_read<Bytes>(stmt, "original_content_hash");
  MORVA_TRY(hash);
  out.original_content_hash = hex_encode(*hash);

  // The four times stay in locals until the end, but they are read before the texts: if revoked_at
  // and reason are both bad, the error names revoked_at.
  auto revoked_at = sqlite_read_stored_time(stmt, {REVOCATIONS_TABLE, "revoked_at", 4});
  MORVA_TRY(revoked_at);
  auto effective_at = sqlite_read_stored_time(stmt, {REVOCATIONS_TABLE, "effective_at", 5});
  MORVA_TRY(effective_at);
  auto scrub_timestamp = sqlite_read_stored_time(stmt, {REVOCATIONS_TABLE, "scrub_timestamp", 11});
  MORVA_TRY(scrub_timestamp);
  auto completed = sqlite_read_optional_stored_time(stmt, {REVOCATIONS_TABLE, "pqc_completed_at", 12});
  MORVA_TRY(completed);

  // The two arrays run in parallel: entry i of text_columns names the column for the field at
  // entry i of texts. A new entry must go into both at the same place, and the loop's bound of 4
  // must grow with them.
  std::string* texts[] = {&out.observed_region, &out.revocation_id, &out.revoked_key_id,
                          &out.revoking_key_id};
  const char* text_columns[] = {"observed_region", "revocation_id", "revoked_key_id", "revoking_key_id"};
  for (int i = 0; i < 4; ++i) {
    auto text = sqlite_read<std::string>(stmt, text_columns[i]);
    MORVA_TRY(text);
    *texts[i] = std::move(*text);
  }
  // reason and scrub_signature_pqc may be NULL and then stay empty optionals; a NULL in the other
  // text columns ends the decode with a mismatch.
  auto reason = sqlite_read<std::optional<std::string>>(stmt, "reason");
  MORVA_TRY(reason);
  out.reason = std::move(*reason);
  auto classical = sqlite_read<std::string>(stmt, "scrub_signature_classical");
  MORVA_TRY(classical);
  out.scrub_signature_classical = std::move(*classical);
  auto pqc = sqlite_read<std::optional<std::string>>(stmt, "scrub_signature_pqc");
  MORVA_TRY(pqc);
  out.scrub_signature_pqc = std::move(*pqc);
  auto scrub_key = sqlite_read<std::string>(stmt, "scrub_key_id");
  MORVA_TRY(scrub_key);
  out.scrub_key_id = std::move(*scrub_key);
  auto row_hash = sqlite_read<std::string>(stmt, "persist_row_hash");
  MORVA_TRY(row_hash);
  out.persist_row_hash = std::move(*row_hash);

  out.revoked_at = *revoked_at;
  out.effective_at = *effective_at;
  out.scrub_timestamp = *scrub_timestamp;
  out.pqc_completed_at = *completed;
  return out;
}

}  // namespace morva::persist::store
