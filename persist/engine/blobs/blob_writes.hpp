// Whole-blob writes: a blob stored with the holds_bytes attestation that announces it, and a blob
// kept for this node alone with no announcement.
//
// Invariants: a holder claim is stored only when it verifies: its evidence is the canonical
// holds_bytes envelope of the digest, its declared content hash is that envelope's, and its
// hybrid signature (both halves) is the attesting key's, found through the one key lookup; the
// scrub key is the attesting key. Inline bytes must hash to the digest before anything is
// written. The claim check runs after the store's own checks and before the transaction.
// Not here: the payload decoding and the disk-pressure gate (the Python method), the statements
// of the announced put (store/blobs/blob_rows.hpp).
#pragma once

#include "persist/records/blobs/blob_upload.hpp"
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <expected>

namespace morva::persist::engine::blobs {

using records::BlobError;

// InvalidArgument "holds_bytes attestation: {reason}" unless the claim verifies as above.
[[nodiscard]] std::expected<void, BlobError> check_holder_claim(
    const federation::FederationDirectory& directory, const records::BlobAddress& sha256,
    const records::PutBlobAttestationWire& claim);

// The blob row and its verified holder attestation in one transaction (store::put_blob_with_attestation);
// `own_put` when the claim's holder is one of this engine's own keys. The id the claim is kept under.
[[nodiscard]] std::expected<std::string, BlobError> put_blob(const store::SqliteBackend& backend,
                                                             records::PutBlobUpload upload,
                                                             bool own_put = false);
[[nodiscard]] std::expected<std::string, BlobError> put_blob(const store::PostgresBackend& backend,
                                                             records::PutBlobUpload upload,
                                                             bool own_put = false);

// The blob row alone (no attestation, no transaction). Errors: the body checks of a put
// (ChunkDag "store_blob_local does not accept a ChunkDag body — use put_blob_chunks", the inline
// cap, the hash, the signed 64-bit size), then Backend "store_blob_local: {}" (SQLite) or
// "store_blob_local insert: {}" (Postgres; the pool's text for no connection).
[[nodiscard]] std::expected<void, BlobError> store_blob_local(const store::SqliteBackend& backend,
                                                              records::BlobUpload upload);
[[nodiscard]] std::expected<void, BlobError> store_blob_local(const store::PostgresBackend& backend,
                                                              records::BlobUpload upload);

}  // namespace morva::persist::engine::blobs
