// pg_row_to_peer_metadata_row: the columns in record order, so the first failing column decides.
#include "persist/store/postgres/pg_peer_metadata_rows.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_peer_metadata_rows.hpp"

#include <string>
#include <utility>

namespace morva::persist::store {

// Builds a peer metadata record from one row plus two times supplied by the caller. Columns are
// read one after another, each moved into the record before the next is read, and the first
// failure returns at once. The trust text is also converted to its enumeration, in its place in
// that order.
federation::Result<records::PeerMetadataRow> pg_row_to_peer_metadata_row(PgRow row,
                                                                         std::optional<Timestamp> removed_at,
                                                                         Timestamp updated_at) {
  records::PeerMetadataRow out;
  auto key_id = pg_dir_get<std::string>(row, "key_id");
  MORVA_TRY(key_id);
  out.key_id = std::move(*key_id);
  auto alias = pg_dir_get<std::optional<std::string>>(row, "alias");
  MORVA_TRY(alias);
  out.alias = std::move(*alias);
  auto trust_text = pg_dir_get<std::string>(row, "trust");
  MORVA_TRY(trust_text);
  auto trust = peer_trust_from_column(*trust_text);
  // The conversion has its own error type, so its message is rewrapped as a federation Backend
  // error. An unknown trust value thus hides any failure in notes or later columns.
  if (!trust) return std::unexpected(records::federation::backend(std::move(trust.error().message)));
  out.trust = *trust;
  auto notes = pg_dir_get<std::optional<std::string>>(row, "notes");
  MORVA_TRY(notes);
  out.notes = std::move(*notes);
  auto policy = pg_dir_get<std::optional<json::Value>>(row, "policy_blob");
  MORVA_TRY(policy);
  out.policy_blob = std::move(*policy);
  auto transport = pg_dir_get<std::optional<std::string>>(row, "transport_identity");
  MORVA_TRY(transport);
  out.transport_identity = std::move(*transport);
  auto inserted_at = pg_dir_get<Timestamp>(row, "inserted_at");
  MORVA_TRY(inserted_at);
  out.inserted_at = *inserted_at;
  // A time given by the caller wins, and the row's own removed_at is then not even read.
  out.removed_at = removed_at;
  // A statement that does not select removed_at leaves it absent; a selected one must read.
  if (!removed_at && row.result->column_number("removed_at") >= 0) {
    // Read as optional, so a NULL column means not removed, while a value that fails to decode
    // ends the call with its error.
    auto stored = pg_dir_get<std::optional<Timestamp>>(row, "removed_at");
    MORVA_TRY(stored);
    out.removed_at = *stored;
  }
  out.updated_at = updated_at;
  return out;
}

}  // namespace morva::persist::store
