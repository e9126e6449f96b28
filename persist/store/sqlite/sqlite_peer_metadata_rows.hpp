// The SQLite decoder of one federation_peer_metadata row into a PeerMetadataRow, shared by the
// peer removal, the peer-field updates and the metadata lookup, and the one reading of the stored
// trust text that both backends use.
//
// Invariants: the columns are first read as texts (a failed read is the caller's database error,
// which it labels), then decoded; a decoding refusal is a Backend text returned as it stands:
// the trust text outside the four classes, a policy_blob that is not JSON, an inserted_at that is
// not strict RFC 3339 (never the current time). removed_at and updated_at are the caller's,
// persist_row_hash is left empty.
// Not here: statements, transactions, the row hash.
#pragma once

#include "base/time.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/keys/peer_metadata.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {

// The class of a stored trust text, or a SqliteError without codes: "federation_peer_metadata.trust
// has unrecognized value {} (CHECK constraint bypass — direct SQL write?)", the text quoted and escaped.
[[nodiscard]] std::expected<records::TrustClass, SqliteError> peer_trust_from_column(std::string_view text);

// The stored columns the decoder reads, by name: key_id, alias, trust, notes, policy_blob,
// transport_identity, inserted_at.
struct PeerMetadataTexts {
  std::string key_id;
  std::optional<std::string> alias;
  std::string trust;
  std::optional<std::string> notes;
  std::optional<std::string> policy_blob;
  std::optional<std::string> transport_identity;
  std::string inserted_at;
};

[[nodiscard]] std::expected<PeerMetadataTexts, SqliteError> sqlite_read_peer_metadata_texts(
    const SqliteStatement& stmt);

// Errors (SqliteErrors without codes, their texts those of Backend): the trust text above, "policy_blob JSON
// decode: {}", "inserted_at parse: {}".
[[nodiscard]] std::expected<records::PeerMetadataRow, SqliteError> sqlite_row_to_peer_metadata_row(
    PeerMetadataTexts texts, std::optional<Timestamp> removed_at, Timestamp updated_at);

}  // namespace morva::persist::store
