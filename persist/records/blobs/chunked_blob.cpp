// Chunked uploads into engine values, the manifest text and the stored manifest's reader. The
// manifest text is written by hand: its layout is fixed byte for byte and is the input of the
// blob's address.
#include "persist/records/blobs/chunked_blob.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"

#include <algorithm>

namespace morva::persist::records {

namespace {

std::expected<ChunkManifest, BlobError> decode_manifest(const ChunkManifestWire& wire) {
  ChunkManifest out{wire.v, wire.total_size, {}};
  out.chunks.reserve(wire.chunks.size());
  for (const ChunkRefWire& entry : wire.chunks) {
    auto sha = decode_blob_address(entry.sha);
    MORVA_TRY(sha);
    out.chunks.push_back({*sha, entry.size});
  }
  return out;
}

}  // namespace

std::expected<ChunkedBlobUpload, BlobError> decode_put_blob_chunks_json(std::string_view payload_json) {
  auto wire = json::read_argument_text<PutBlobChunksJsonWire>(payload_json);
  if (!wire && json::is_unknown_member(wire.error()))
    return std::unexpected(
        BlobError::invalid_argument("put_blob_chunks_json decode: " + wire.error().text()));
  if (!wire)
    return std::unexpected(BlobError::malformed("put_blob_chunks_json decode: " + wire.error().text()));
  auto manifest = decode_manifest(wire->manifest);
  MORVA_TRY(manifest);
  ChunkedBlobUpload out{std::move(*manifest), {}};
  out.chunks.reserve(wire->chunks.size());
  for (const ChunkBodyWire& chunk : wire->chunks) {
    auto sha = decode_blob_address(chunk.sha);
    MORVA_TRY(sha);
    auto body = decode_blob_body(chunk.body, "put_blob_chunks_json");
    MORVA_TRY(body);
    out.chunks.push_back({*sha, std::move(*body)});
  }
  return out;
}

std::string write_chunk_manifest_json(const ChunkManifest& manifest) {
  std::string out = R"({"chunks":[)";
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    if (i != 0) out += ',';
    out += R"({"sha":")";
    out += hex_encode(manifest.chunks[i].sha);
    out += R"(","size":)";
    out += std::to_string(manifest.chunks[i].size);
    out += '}';
  }
  out += R"(],"total_size":)";
  out += std::to_string(manifest.total_size);
  out += R"(,"v":)";
  out += std::to_string(manifest.v);
  out += '}';
  return out;
}

BlobAddress manifest_address(const ChunkManifest& manifest) {
  const std::string bytes = write_chunk_manifest_json(manifest);
  return crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<ChunkManifest, BlobError> parse_stored_manifest(ByteView manifest_bytes) {
  auto wire = json::read_bytes<ManifestWire>(manifest_bytes);
  if (!wire)
    return std::unexpected(BlobError::backend("chunk_dag manifest JSON parse: " + wire.error().text()));
  ChunkManifest out{wire->v, wire->total_size, {}};
  out.chunks.reserve(wire->chunks.size());
  for (const ChunkRefWire& entry : wire->chunks) {
    auto bytes = hex_decode(entry.sha);
    if (!bytes)
      return std::unexpected(
          BlobError::backend("chunk_dag manifest chunk sha hex: " + bytes.error().message()));
    if (bytes->size() != 32) {
      return std::unexpected(BlobError::backend("chunk_dag manifest chunk sha is " +
                                                std::to_string(bytes->size()) + " bytes, expected 32"));
    }
    ChunkRef ref{{}, entry.size};
    std::copy(bytes->begin(), bytes->end(), ref.sha.begin());
    out.chunks.push_back(ref);
  }
  return out;
}

}  // namespace morva::persist::records
