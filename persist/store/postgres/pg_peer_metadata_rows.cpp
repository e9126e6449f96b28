// pg_row_to_peer_metadata_row: trust, then policy_blob, then inserted_at, then the texts, the same
// order as the SQLite decoder.
#include "persist/store/postgres/pg_peer_metadata_rows.hpp"

#include <string>
#include <utility>

#include "base/json/json.hpp"
#include "persist/store/sqlite/sqlite_peer_metadata_rows.hpp"

namespace morva::persist::store {

federation::Result<records::PeerMetadataRow> pg_row_to_peer_metadata_row(PgRow row, std::optional<Timestamp> removed_at,
                                                                         Timestamp updated_at) {
  records::PeerMetadataRow out;
  auto trust_text = pg_dir_get<std::string>(row, "trust");
  if (!trust_text) return std::unexpected(std::move(trust_text.error()));
  auto trust = peer_trust_from_column(*trust_text);
  if (!trust) return std::unexpected(records::federation::backend(std::move(trust.error())));
  out.trust = *trust;
  auto policy = pg_dir_get<std::optional<json::Value>>(row, "policy_blob");
  if (!policy) return std::unexpected(std::move(policy.error()));
  out.policy_blob = std::move(*policy);
  auto inserted_at = pg_dir_get<Timestamp>(row, "inserted_at");
  if (!inserted_at) return std::unexpected(std::move(inserted_at.error()));
  out.inserted_at = *inserted_at;

  auto key_id = pg_dir_get<std::string>(row, "key_id");
  if (!key_id) return std::unexpected(std::move(key_id.error()));
  out.key_id = std::move(*key_id);
  auto alias = pg_dir_get<std::optional<std::string>>(row, "alias");
  if (!alias) return std::unexpected(std::move(alias.error()));
  out.alias = std::move(*alias);
  auto notes = pg_dir_get<std::optional<std::string>>(row, "notes");
  if (!notes) return std::unexpected(std::move(notes.error()));
  out.notes = std::move(*notes);
  auto transport = pg_dir_get<std::optional<std::string>>(row, "transport_identity");
  if (!transport) return std::unexpected(std::move(transport.error()));
  out.transport_identity = std::move(*transport);
  out.removed_at = removed_at;
  out.updated_at = updated_at;
  return out;
}

}  // namespace morva::persist::store
