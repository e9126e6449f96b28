// The JSON forms through which blobs arrive and a stored chunk manifest is read back: a blob with
// its holder attestation (`PutBlobJsonWire`), a chunked upload (`PutBlobChunksJsonWire` with its
// `ChunkManifestWire`, `ChunkRefWire` and `ChunkBodyWire`), the stored chunk-DAG manifest
// (`ManifestWire`, read from bytes), and the blob body they carry (`BlobBody`, inline base64 text
// or an `ExternalRef`).
//
// Invariants: the readers check JSON kinds and integer ranges only. Digests stay the hex text
// given (either case); inline bodies stay base64 text; `v` is never checked. `size` is 32-bit,
// `total_size` and `size_bytes` read the full unsigned 64-bit range and are refused above the
// signed range only when stored.
// Not here: hex and base64 decoding (blob_upload.hpp), the chunked-upload checks
// (chunked_blob.hpp), the store.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morva::persist::records {

// Where the bytes of a blob held by reference live. A `uri` beginning "s3://" is stored with
// storage kind "s3", any other as "external_url".
struct ExternalRef {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> media_type;  // may be left off the end of the array form
  bool operator==(const ExternalRef&) const = default;
};

namespace blob_body {
struct Inline {
  std::string base64;  // standard base64, decoded by the operation that takes the body
  bool operator==(const Inline&) const = default;
};
struct External {
  ExternalRef ref;
  bool operator==(const External&) const = default;
};
}  // namespace blob_body

// {"inline": "<base64>"} or {"external": ExternalRef}; a bare variant name is refused.
struct BlobBody : std::variant<blob_body::Inline, blob_body::External> {
  using variant::variant;
};

struct ChunkRefWire {
  std::string sha;  // SHA-256 of the chunk, hex
  std::uint32_t size = 0;
  bool operator==(const ChunkRefWire&) const = default;
};

// The manifest inside a chunked upload.
struct ChunkManifestWire {
  std::uint32_t v = 0;  // format version; requests carry 1
  std::uint64_t total_size = 0;
  std::vector<ChunkRefWire> chunks;
  bool operator==(const ChunkManifestWire&) const = default;
};

// The stored manifest of a "chunk_dag" blob row, read from its bytes: the same members as
// ChunkManifestWire under its own name.
struct ManifestWire {
  std::uint32_t v = 0;
  std::uint64_t total_size = 0;
  std::vector<ChunkRefWire> chunks;
  bool operator==(const ManifestWire&) const = default;
};

struct ChunkBodyWire {
  std::string sha;  // must equal the manifest entry's at the same position
  BlobBody body;
  bool operator==(const ChunkBodyWire&) const = default;
};

// The holder attestation stored with a blob in the same transaction.
struct PutBlobAttestationWire {
  std::string attesting_key_id;
  std::string attestation_id;  // version 4 UUID text, chosen by the caller
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;           // base64
  std::optional<std::string> scrub_signature_pqc;  // base64; none while hybrid-pending
  std::string scrub_key_id;
  Timestamp scrub_timestamp;
  bool operator==(const PutBlobAttestationWire&) const = default;
};

// `payload_json` of put_blob_json. `media_type` may also be left off the array form, which then
// still needs `attestation`.
struct PutBlobJsonWire {
  std::string sha256;  // the blob's address, 64 hex digits
  BlobBody body;
  std::optional<std::string> media_type;
  PutBlobAttestationWire attestation;
  bool operator==(const PutBlobJsonWire&) const = default;
};

// `payload_json` of put_blob_chunks_json: the bodies in manifest order.
struct PutBlobChunksJsonWire {
  ChunkManifestWire manifest;
  std::vector<ChunkBodyWire> chunks;
  bool operator==(const PutBlobChunksJsonWire&) const = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::ExternalRef>;
extern template struct morva::json::Codecs<morva::persist::records::BlobBody>;
extern template struct morva::json::Codecs<morva::persist::records::ChunkRefWire>;
extern template struct morva::json::Codecs<morva::persist::records::ChunkManifestWire>;
extern template struct morva::json::Codecs<morva::persist::records::ManifestWire>;
extern template struct morva::json::Codecs<morva::persist::records::ChunkBodyWire>;
extern template struct morva::json::Codecs<morva::persist::records::PutBlobAttestationWire>;
extern template struct morva::json::Codecs<morva::persist::records::PutBlobJsonWire>;
extern template struct morva::json::Codecs<morva::persist::records::PutBlobChunksJsonWire>;
