// Chunked uploads into engine values, their checks, the canonical manifest and the stored
// manifest's reader. The canonical bytes are written by hand: their layout is fixed byte for byte
// and is the input of the blob's address.
#include "persist/records/blobs/chunked_blob.hpp"

#include <algorithm>
#include <limits>

#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::persist::records {

namespace {

constexpr auto kStoreMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

ChunkUploadRefusal invalid(std::string message) {
  return {ChunkUploadRefusal::Kind::invalid_argument, std::move(message)};
}

std::string chunk_label(std::size_t i) { return "put_blob_chunks: chunk[" + std::to_string(i) + "]"; }

std::expected<ChunkManifest, std::string> decode_manifest(const ChunkManifestWire& wire) {
  ChunkManifest out{wire.v, wire.total_size, {}};
  out.chunks.reserve(wire.chunks.size());
  for (const ChunkRefWire& entry : wire.chunks) {
    auto sha = decode_blob_address(entry.sha);
    if (!sha) return std::unexpected(std::move(sha.error()));
    out.chunks.push_back({*sha, entry.size});
  }
  return out;
}

std::expected<void, ChunkUploadRefusal> check_chunk(std::size_t i, const ChunkUpload& chunk, const ChunkRef& entry,
                                                    std::uint64_t inline_cap) {
  if (chunk.sha != entry.sha) {
    return std::unexpected(invalid(chunk_label(i) + " sha " + hex_encode(chunk.sha) +
                                   " does not match manifest entry " + hex_encode(entry.sha)));
  }
  if (const auto* ext = std::get_if<decoded_body::External>(&chunk.body)) {
    if (ext->ref.size_bytes > kStoreMax) return std::unexpected(invalid("put_blob_chunks: chunk size_bytes exceeds i64"));
    return {};
  }
  const Bytes& bytes = std::get<decoded_body::Inline>(chunk.body).bytes;
  if (bytes.size() > inline_cap) {
    return std::unexpected(ChunkUploadRefusal{ChunkUploadRefusal::Kind::inline_size_exceeded,
                                              chunk_label(i) + " is " + std::to_string(bytes.size()) +
                                                  " bytes, above the inline cap " + std::to_string(inline_cap)});
  }
  const auto computed = crypto::sha256(bytes);
  if (computed != entry.sha) {
    return std::unexpected(ChunkUploadRefusal{ChunkUploadRefusal::Kind::hash_mismatch,
                                              "blob hash mismatch: expected sha256=" + hex_encode(entry.sha) +
                                                  ", computed=" + hex_encode(computed)});
  }
  if (bytes.size() != entry.size) {
    return std::unexpected(invalid(chunk_label(i) + " is " + std::to_string(bytes.size()) +
                                   " bytes but manifest size is " + std::to_string(entry.size)));
  }
  return {};
}

}  // namespace

std::expected<ChunkedBlobUpload, std::string> decode_put_blob_chunks_json(std::string_view payload_json) {
  auto wire = json::read_text<PutBlobChunksJsonWire>(payload_json);
  if (!wire) return std::unexpected("put_blob_chunks_json decode: " + wire.error().text());
  auto manifest = decode_manifest(wire->manifest);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  ChunkedBlobUpload out{std::move(*manifest), {}};
  out.chunks.reserve(wire->chunks.size());
  for (const ChunkBodyWire& chunk : wire->chunks) {
    auto sha = decode_blob_address(chunk.sha);
    if (!sha) return std::unexpected(std::move(sha.error()));
    auto body = decode_blob_body(chunk.body, "put_blob_chunks_json");
    if (!body) return std::unexpected(std::move(body.error()));
    out.chunks.push_back({*sha, std::move(*body)});
  }
  return out;
}

std::string canonical_manifest_bytes(const ChunkManifest& manifest) {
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
  const std::string bytes = canonical_manifest_bytes(manifest);
  return crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, ChunkUploadRefusal> check_chunked_upload(const ChunkedBlobUpload& upload,
                                                             std::uint64_t inline_cap) {
  const ChunkManifest& manifest = upload.manifest;
  std::uint64_t sum = 0;
  for (const ChunkRef& entry : manifest.chunks) sum += entry.size;  // u32 terms: no overflow in practice
  if (sum != manifest.total_size) {
    return std::unexpected(invalid("chunk_dag manifest total_size " + std::to_string(manifest.total_size) +
                                   " != sum of chunk sizes " + std::to_string(sum)));
  }
  if (upload.chunks.size() != manifest.chunks.size()) {
    return std::unexpected(invalid("put_blob_chunks: " + std::to_string(upload.chunks.size()) +
                                   " chunk bodies supplied but manifest names " +
                                   std::to_string(manifest.chunks.size()) + " chunks"));
  }
  for (std::size_t i = 0; i < upload.chunks.size(); ++i) {
    if (auto ok = check_chunk(i, upload.chunks[i], manifest.chunks[i], inline_cap); !ok) return ok;
  }
  const std::size_t manifest_size = canonical_manifest_bytes(manifest).size();
  if (manifest_size > inline_cap) {
    return std::unexpected(ChunkUploadRefusal{ChunkUploadRefusal::Kind::inline_size_exceeded,
                                              "put_blob_chunks: manifest is " + std::to_string(manifest_size) +
                                                  " bytes, above the inline cap " + std::to_string(inline_cap)});
  }
  if (manifest.total_size > kStoreMax) return std::unexpected(invalid("put_blob_chunks: total_size exceeds i64"));
  return {};
}

std::expected<ChunkManifest, std::string> parse_stored_manifest(ByteView manifest_bytes) {
  auto wire = json::read_bytes<ManifestWire>(manifest_bytes);
  if (!wire) return std::unexpected("chunk_dag manifest JSON parse: " + wire.error().text());
  ChunkManifest out{wire->v, wire->total_size, {}};
  out.chunks.reserve(wire->chunks.size());
  for (const ChunkRefWire& entry : wire->chunks) {
    auto bytes = hex_decode(entry.sha);
    if (!bytes) return std::unexpected("chunk_dag manifest chunk sha hex: " + bytes.error());
    if (bytes->size() != 32) {
      return std::unexpected("chunk_dag manifest chunk sha is " + std::to_string(bytes->size()) +
                             " bytes, expected 32");
    }
    ChunkRef ref{{}, entry.size};
    std::copy(bytes->begin(), bytes->end(), ref.sha.begin());
    out.chunks.push_back(ref);
  }
  return out;
}

}  // namespace morva::persist::records
