// Chunked blobs: the upload of put_blob_chunks_json turned into engine values, the manifest JSON
// text whose SHA-256 is the blob's address, and the manifest of a stored chunk_dag row read back
// from its bytes.
//
// Invariants: the manifest text depends only on the decoded values (digests always lower-case
// hex), so upper-case input gives the same address. Decoding stops at its first failure.
// Not here: the checks of a chunk set against its manifest (federation/blobs.hpp), the rows and
// the transaction (the store), range reads over the chunks.
#pragma once

#include "base/bytes.hpp"
#include "persist/records/blobs/blob_upload.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct ChunkUpload {
  BlobAddress sha{};
  DecodedBlobBody body;  // Inline or External
  bool operator==(const ChunkUpload&) const = default;
};

struct ChunkedBlobUpload {
  ChunkManifest manifest;
  std::vector<ChunkUpload> chunks;  // in manifest order, one per entry when well formed
  bool operator==(const ChunkedBlobUpload&) const = default;
};

// Reads the payload ("put_blob_chunks_json decode: {reader}"), then decodes each manifest entry's
// digest in order, then each chunk's digest and inline body in order ("sha256 hex decode: {}",
// "sha256 must be 32 bytes (64 hex chars), got {} bytes",
// "put_blob_chunks_json inline base64 decode: {}").
[[nodiscard]] std::expected<ChunkedBlobUpload, BlobError> decode_put_blob_chunks_json(
    std::string_view payload_json);

// {"chunks":[{"sha":"<hex>","size":n},...],"total_size":n,"v":n}: no whitespace, digests as
// lower-case hex. Cannot fail.
[[nodiscard]] std::string write_chunk_manifest_json(const ChunkManifest& manifest);
// SHA-256 of the canonical bytes: the address of the chunk_dag row.
[[nodiscard]] BlobAddress manifest_address(const ChunkManifest& manifest);

// The manifest of a stored chunk_dag row: "chunk_dag manifest JSON parse: {reader}",
// "chunk_dag manifest chunk sha hex: {decoder}", "chunk_dag manifest chunk sha is {} bytes,
// expected 32".
[[nodiscard]] std::expected<ChunkManifest, BlobError> parse_stored_manifest(ByteView manifest_bytes);

}  // namespace morva::persist::records
