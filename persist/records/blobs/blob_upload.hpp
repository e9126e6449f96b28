// Blob uploads turned into the engine's values, and the engine's blob body written back as JSON.
//
// A payload of put_blob_json / store_blob_local_json is read (`PutBlobJsonWire`,
// `StoreBlobLocalJsonWire`), its `sha256` decoded to the 32-byte address and an inline body
// decoded from base64; the first failure is the method's `ValueError` text. A stored body
// (`DecodedBlobBody`: bytes, a reference or a chunk manifest) is written as compact JSON with the
// members of every object in byte order of their names.
//
// Invariants: conversion stops at the first failure, in the order address, body; nothing here
// checks the inline cap, the hash of the bytes or the signed 64-bit columns (the store does).
// Not here: the store, the holder attestation's envelope, chunked uploads (chunked_blob.hpp).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "persist/records/blobs/blob_error.hpp"
#include "persist/records/blobs/blob_wire.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::persist::records {

using BlobAddress = std::array<std::uint8_t, 32>;

// `payload_json` of store_blob_local_json: a blob stored with no holder attestation.
// `media_type` may be left off the end of the array form.
struct StoreBlobLocalJsonWire {
  std::string sha256;
  BlobBody body;
  std::optional<std::string> media_type;
  bool operator==(const StoreBlobLocalJsonWire&) const = default;
};

// One entry of a decoded chunk manifest.
struct ChunkRef {
  BlobAddress sha{};
  std::uint32_t size = 0;
  bool operator==(const ChunkRef&) const = default;
};

// A chunk manifest with its digests decoded.
struct ChunkManifest {
  std::uint32_t v = 0;
  std::uint64_t total_size = 0;
  std::vector<ChunkRef> chunks;
  bool operator==(const ChunkManifest&) const = default;
};

namespace decoded_body {
struct Inline {
  Bytes bytes;
  bool operator==(const Inline&) const = default;
};
struct External {
  ExternalRef ref;
  bool operator==(const External&) const = default;
};
struct ChunkDag {
  ChunkManifest manifest;
  bool operator==(const ChunkDag&) const = default;
};
}  // namespace decoded_body

// The engine's body of a blob. Only Inline and External arrive in an upload payload.
struct DecodedBlobBody : std::variant<decoded_body::Inline, decoded_body::External, decoded_body::ChunkDag> {
  using variant::variant;
};

// How a blob row keeps its bytes.
enum class BlobStorageKind : std::uint8_t { inline_bytes, s3, external_url, chunk_dag };

// "inline", "s3", "external_url", "chunk_dag": the stored column text.
[[nodiscard]] std::string_view storage_kind_text(BlobStorageKind kind);
// s3 when the uri begins with "s3://", else external_url.
[[nodiscard]] BlobStorageKind storage_kind_of(const ExternalRef& ref);
[[nodiscard]] BlobStorageKind storage_kind_of(const DecodedBlobBody& body);

// Hex of either case to the 32-byte address: "sha256 hex decode: {decoder}" or
// "sha256 must be 32 bytes (64 hex chars), got {n} bytes".
[[nodiscard]] std::expected<BlobAddress, BlobError> decode_blob_address(std::string_view hex);

// The body of an upload: inline base64 decoded (canonical padding), a reference kept. A failure
// is "{method} inline base64 decode: {decoder}", `method` naming the Engine method.
[[nodiscard]] std::expected<DecodedBlobBody, BlobError> decode_blob_body(const BlobBody& body,
                                                                         std::string_view method);

struct BlobUpload {
  BlobAddress sha256{};
  DecodedBlobBody body;
  std::optional<std::string> media_type;
  bool operator==(const BlobUpload&) const = default;
};

struct PutBlobUpload {
  BlobUpload blob;
  PutBlobAttestationWire attestation;  // stored as the holder attestation beside the blob
  bool operator==(const PutBlobUpload&) const = default;
};

// put_blob_json: "put_blob_json decode: {reader}", then the address and body failures above.
[[nodiscard]] std::expected<PutBlobUpload, BlobError> decode_put_blob_json(std::string_view payload_json);
// store_blob_local_json: "store_blob_local_json decode: {reader}", then address and body.
[[nodiscard]] std::expected<BlobUpload, BlobError> decode_store_blob_local_json(
    std::string_view payload_json);
// put_blob_signing's external_ref_json: "put_blob_signing external_ref_json decode: {reader}".
[[nodiscard]] std::expected<ExternalRef, BlobError> decode_external_ref_json(
    std::string_view external_ref_json);

// The JSON text get_blob_json and serve_blob_to_peer_json return: {"inline":"<base64>"},
// {"external":{"media_type"?,"size_bytes","uri"}} or
// {"chunk_dag":{"chunks":[{"sha":"<hex>","size":n},...],"total_size":n,"v":n}}; compact, digests
// lower-case hex, media_type left out when absent. Cannot fail.
[[nodiscard]] std::string write_blob_body_json(const DecodedBlobBody& body);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::StoreBlobLocalJsonWire>;
