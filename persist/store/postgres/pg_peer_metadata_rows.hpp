// The Postgres decoder of one morvalens.federation_peer_metadata row into a PeerMetadataRow,
// shared by the peer removal, the peer-field updates and the metadata lookup.
//
// Invariants: columns are read by name through the directory getters (key_id, alias, trust,
// notes, policy_blob, transport_identity, inserted_at); a NULL policy_blob is no policy, a stored
// JSON null stays a present JSON null; an inserted_at that does not decode is an error, never
// another time. removed_at is the caller's when given, else the row's column when selected;
// updated_at is the caller's, persist_row_hash is left empty.
// Not here: statements, transactions, the row hash.
#pragma once

#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/keys/peer_metadata.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <optional>

namespace morva::persist::store {

// Errors (Backend): "decode column {}: {}", "federation_peer_metadata.trust has unrecognized
// value {} (CHECK constraint bypass — direct SQL write?)".
[[nodiscard]] federation::Result<records::PeerMetadataRow> pg_row_to_peer_metadata_row(
    PgRow row, std::optional<Timestamp> removed_at, Timestamp updated_at);

}  // namespace morva::persist::store
