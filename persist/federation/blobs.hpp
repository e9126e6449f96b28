// The blob-holding rules every blob path applies alike: the checks that turn a chunk set, one live
// stream chunk or a stream's chunk list into the rows of federation_blobs, the digest check of a
// chunk, the holds_bytes dimension and evidence a holding attestation carries, and the report of a
// per-actor eviction.
//
// Invariants: everything here is pure and stops at its first failure, in the order the rules
// list; digests are compared as bytes (hex of either case decodes to the same digest) and written
// as lower-case hex; a row's digest is the entry's or the computed one, never a caller's unchecked
// claim. Sizes that reach a signed 64-bit column are refused above its range.
// Not here: the manifest text and its reader (records/blobs/chunked_blob.hpp), the storage-kind
// texts (records/blobs/blob_upload.hpp), the writes and the signed withdraws (persist/store/blobs).
#pragma once

#include "base/bytes.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"
#include "persist/records/blobs/blob_upload.hpp"
#include "persist/records/blobs/chunked_blob.hpp"
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::persist::federation {

using records::BlobAddress;
using records::BlobError;
using records::ChunkManifest;

// One member of a chunk set: the digest the client claims and its body.
using ChunkBody = records::ChunkUpload;

// A row to insert into federation_blobs; rows built here carry no media type.
struct BlobRow {
  BlobAddress sha256{};
  std::string_view storage_kind;  // "inline", "chunk_dag", "s3" or "external_url"
  std::optional<Bytes> bytes_inline;
  std::optional<std::string> external_ref;  // the uri of an external body
  std::int64_t size_bytes = 0;
  bool operator==(const BlobRow&) const = default;
};

// A whole chunk set against its manifest: one row per chunk in manifest order, then the manifest
// row (its JSON text inline, addressed by that text's SHA-256). Bodies match entries by position;
// the claimed digest is checked before the body. An external chunk is neither fetched nor sized
// against its entry.
[[nodiscard]] std::expected<std::vector<BlobRow>, BlobError> validate_put_blob_chunks(
    const ChunkManifest& manifest, std::span<const ChunkBody> bodies, std::uint64_t inline_cap);

// One chunk of a live stream: inline only, addressed by the SHA-256 of its bytes.
[[nodiscard]] std::expected<BlobRow, BlobError> validate_put_blob_chunk(const records::DecodedBlobBody& body,
                                                                        std::uint64_t inline_cap);

struct SealedStream {
  ChunkManifest manifest;  // v 1, the chunks in stream order
  BlobRow row;             // the chunk_dag row of the manifest text
  bool operator==(const SealedStream&) const = default;
};

// The manifest that closes a stream's chunks, given as (digest, size) in stream order.
[[nodiscard]] std::expected<SealedStream, BlobError> seal_stream_manifest(
    std::string_view stream_id, std::span<const std::pair<BlobAddress, std::uint64_t>> chunks,
    std::uint64_t inline_cap);

// HashMismatch (expected, computed) unless the bytes hash to `expected`.
[[nodiscard]] std::expected<void, BlobError> check_chunk_sha(const BlobAddress& expected, ByteView bytes);

inline constexpr std::string_view HOLDS_BYTES_PREFIX = "holds_bytes:sha256:";

// "holds_bytes:sha256:" and the first 8 lower-case hex digits of the digest (27 characters).
[[nodiscard]] std::string holds_bytes_dimension(const BlobAddress& sha256);

// {"evidence_refs":["<64 hex digits>"],"kind":"holds_bytes"}.
[[nodiscard]] json::Value holds_bytes_evidence(const BlobAddress& sha256);

// A holder's take-back of its claim `claim_id` of `claim_type`: the withdraws body, and, for a
// holder claim, the blobs the claim names, in lower-case hex (a claim signs no id, and its type
// carries only 8 hex digits of its blob, so only the blob the take-back signs says which claim it
// ends).
[[nodiscard]] json::Value holder_take_back_body(std::string_view claim_id, std::string_view claim_type,
                                                const json::Value& claim_envelope);

// Whether the withdraws body `take_back` (its holder's, whose key the caller compared) ends the
// claim `claim_id` of `claim_type` naming the blob `sha256`: the type and the blobs it signs are
// the claim's (a reference in hex of either case), and it references the claim's id or, since a
// claim's id is no signed member of it, this node took the claim in before it
// (`claim_taken_in_first`: by this node's receipt of each, the scrub_timestamp it stores). A take-back
// that signs no blob (an older one) ends the claim of the id it names and every claim of the type
// it signs taken in before it, under whatever id. One that names no holder claim's type ends
// nothing: each take-back that ends a claim is one its holder's later receipts are ordered by.
// Its "kind" member is not read.
[[nodiscard]] bool takes_back_claim(const json::Value& take_back, std::string_view claim_id,
                                    std::string_view claim_type, const BlobAddress& sha256,
                                    bool claim_taken_in_first);

// A withdraws body that signs the blobs of the holder claim it takes back.
[[nodiscard]] bool is_holder_take_back(const json::Value& envelope);
// A withdraws body of a holder claim's type that signs no blob (the form earlier builds emitted).
[[nodiscard]] bool is_older_holder_take_back(const json::Value& envelope);
// Either of the two: what ends a holder's claims.
[[nodiscard]] bool is_holder_take_back_of_either_form(const json::Value& envelope);

// The id this node keeps a holder claim under when the id it came under holds another record, or
// names no claim of its own (a version 8 UUID, which no holder draws): derived from the holder and
// the signed content alone, so the claim through any path, and repeated, is one row on every node.
[[nodiscard]] std::string holder_claim_id(std::string_view holder_key_id, ByteView content_hash);
// Whether `id` is of the form holder_claim_id gives (a version 8 UUID in any text form).
[[nodiscard]] bool is_derived_claim_id(std::string_view id);

// ---- who holds a blob and who may read it ----------------------------------------------------
// One set of rules for every path into holder claims, blob rows and kept-for rows (the host's and
// the C puts, the engine's own put, the directory's put and replication, eviction and erasure),
// each deciding from what this node itself knows: the peer the transport authenticated, bytes that
// matched the digest, its own clock, its own blobs. No member a caller writes decides.

// Why this node keeps a blob's bytes for a key (federation_blobs_kept_for.provenance): its own
// put, or a put whose bytes came with the key's claim and matched the digest. A row an earlier
// build wrote says neither (it was written for an external reference too).
enum class KeptBecause : std::uint8_t { own, bytes, unknown };
// "own", "bytes"; none for `unknown` (the column's NULL).
[[nodiscard]] std::optional<std::string_view> kept_because_text(KeptBecause because);
// The column's text as read: NULL and any other text are `unknown`.
[[nodiscard]] KeptBecause kept_because_of(const std::optional<std::string>& text);

// The receipt a holder claim received at `now` is stored and ordered at. After the holder's latest
// take-back of a claim of its type (`latest_take_back`, as the store remembers it) the claim counts
// again only when the holder handed it over itself (`from_holder`: this node's own put of its own
// key's claim, or replication from the peer the transport authenticated as the holder), and is then
// ordered after it whichever way the clock stepped; from anyone else the same bytes may be what the
// holder signed before it, and are ordered with what it ended.
[[nodiscard]] Timestamp holder_claim_receipt(Timestamp now, std::optional<Timestamp> latest_take_back,
                                             bool from_holder);

// Whether a put keeps the blob's bytes for the claim's holder, and why. This node's own put keeps
// them as its own. Another holder's put keeps them only when the bytes came with it and matched the
// digest (`bytes_matched`: a reference is taken on its word), its claim is not one a take-back ended
// (`claim_ended`), and the blob is not held as this node's own (`held_as_own`, also where an earlier
// build's row may be the node's own).
[[nodiscard]] std::optional<KeptBecause> keeps_bytes_for(bool own_put, bool bytes_matched, bool claim_ended,
                                                         bool held_as_own);

struct KeptFor {
  std::string owner_key_id;
  KeptBecause because = KeptBecause::unknown;
  bool operator==(const KeptFor&) const = default;
};

// Whether peers are served a blob kept for `kept`, `is_this_node` telling this node's own keys (and
// its family's): content kept for another owner whose bytes came with its claim, or that an
// earlier build kept for another owner of a blob not also kept as this node's own. A claim that
// came without the bytes keeps nothing, so it opens nothing; a key grant is the caller's to add.
[[nodiscard]] bool opens_to_peers(std::span<const KeptFor> kept,
                                  const std::function<bool(std::string_view)>& is_this_node);

// The owner of a kept-for row of content this node stores as its own without a claim (a blob
// stored locally, a chunked upload's rows, a stream's chunks and manifest): no key's.
inline constexpr std::string_view THIS_NODE = "";

// Whether a blob's bytes stay once the keeping for `ending` ends (its eviction or erasure), from
// every kept-for row of the blob as it stood: a key this node kept nothing for deletes nothing
// (its claim came without the bytes, or the content is this node's own), and the bytes stay
// while they are kept for another key or as this node's own.
[[nodiscard]] bool bytes_stay(std::span<const KeptFor> kept, std::string_view ending);

// What evicting one actor's blobs did: blob rows deleted, withdraws stored, withdraws that failed.
struct EvictActorReport {
  std::uint64_t blobs_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  bool operator==(const EvictActorReport&) const = default;
};

// {"blobs_evicted":n,"withdraws_emitted":n,"withdraws_failed":n}, no whitespace.
[[nodiscard]] std::string write_evict_actor_report_json(const EvictActorReport& report);

}  // namespace morva::persist::federation
