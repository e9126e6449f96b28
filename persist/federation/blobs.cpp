// The blob-holding rules: chunk sets, stream chunks and stream seals into rows, digest checks and
// the holds_bytes forms.
#include "persist/federation/blobs.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/attestations/attestation_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

namespace morva::persist::federation {
namespace {

namespace body_kind = records::decoded_body;

// Row sizes are stored signed; a count above 9223372036854775807 would turn negative in the cast
// to int64.
constexpr std::uint64_t STORE_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// A manifest entry holds its chunk size in 32 bits, so 4294967295 is the largest that
// seal_stream_manifest can write.
constexpr std::uint64_t CHUNK_MAX = std::numeric_limits<std::uint32_t>::max();

// One id in any of its text forms.
bool same_uuid(std::string_view a, std::string_view b) {
  // Comparing the text first lets ids that are no UUIDs match themselves. Past this line both must
  // parse, so two different unparsable texts are never equal.
  if (a == b) return true;
  auto x = Uuid::parse_any_form(a);
  auto y = Uuid::parse_any_form(b);
  return x && y && *x == *y;
}

BlobAddress sha256_of(ByteView bytes) { return crypto::sha256(bytes); }

// The view borrows the text's storage, so the string has to outlive every use of the result.
ByteView bytes_of(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

BlobRow inline_row(const BlobAddress& sha, Bytes bytes) {
  // Taken before the row is built: the braced list is evaluated left to right, and by its last
  // member the bytes have already been moved out.
  const auto size = static_cast<std::int64_t>(bytes.size());
  return BlobRow{sha, records::storage_kind_text(records::BlobStorageKind::inline_bytes), std::move(bytes),
                 std::nullopt, size};
}

// The manifest's own row; `total` has been checked against the signed column.
BlobRow manifest_row(const std::string& text, std::uint64_t total) {
  // The size is that of the content the manifest describes, not of the text stored inline: chunks
  // of 3 and 5 bytes give 8.
  return BlobRow{sha256_of(bytes_of(text)), records::storage_kind_text(records::BlobStorageKind::chunk_dag),
                 to_bytes(text), std::nullopt, static_cast<std::int64_t>(total)};
}

// Checks run from cheap to costly: claimed digest against the entry, then the inline cap, then the
// hash of the bytes, then the length. The order also fixes which error a body with several faults
// reports.
std::expected<BlobRow, BlobError> chunk_row(std::size_t i, const ChunkBody& body,
                                            const records::ChunkRef& entry, std::uint64_t inline_cap) {
  if (body.sha != entry.sha) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("put_blob_chunks: chunk[{}] sha {} does not match manifest entry {}", i,
                    hex_encode(body.sha), hex_encode(entry.sha))));
  }
  if (const auto* inline_body = std::get_if<body_kind::Inline>(&body.body)) {
    const Bytes& bytes = inline_body->bytes;
    if (bytes.size() > inline_cap)
      return std::unexpected(BlobError::inline_size_exceeded(bytes.size(), inline_cap));
    // Until here the digest is only a claim that agrees with the manifest; hashing the bytes ties
    // the content to it.
    MORVA_TRY(check_chunk_sha(entry.sha, bytes));
    // The entry's size is a separate field that the digest does not cover, so matching bytes can
    // still come with a wrong size.
    if (bytes.size() != entry.size) {
      return std::unexpected(BlobError::invalid_argument(fmt::format(
          "put_blob_chunks: chunk[{}] is {} bytes but manifest size is {}", i, bytes.size(), entry.size)));
    }
    return inline_row(entry.sha, bytes);
  }
  if (const auto* external = std::get_if<body_kind::External>(&body.body)) {
    // This size is taken from the reference itself, so it needs its own range check before the
    // signed cast below.
    if (external->ref.size_bytes > STORE_MAX) {
      return std::unexpected(BlobError::invalid_argument("put_blob_chunks: chunk size_bytes exceeds i64"));
    }
    return BlobRow{entry.sha, records::storage_kind_text(records::storage_kind_of(external->ref)),
                   std::nullopt, external->ref.uri, static_cast<std::int64_t>(external->ref.size_bytes)};
  }
  return std::unexpected(BlobError::invalid_argument(
      fmt::format("put_blob_chunks: chunk[{}] is itself a ChunkDag — one-level DAG only (no nesting)", i)));
}

}  // namespace

std::expected<std::vector<BlobRow>, BlobError> validate_put_blob_chunks(const ChunkManifest& manifest,
                                                                        std::span<const ChunkBody> bodies,
                                                                        std::uint64_t inline_cap) {
  std::uint64_t sum = 0;  // of 32-bit sizes: no list that fits in memory reaches 2^64
  for (const records::ChunkRef& entry : manifest.chunks) sum += entry.size;
  // The totals and the count are compared before any body is hashed. An empty manifest with
  // total_size 0 and no bodies passes, and yields just the manifest row.
  if (sum != manifest.total_size) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("chunk_dag manifest total_size {} != sum of chunk sizes {}", manifest.total_size, sum)));
  }
  // The loop below indexes the manifest by body position, so this equality also keeps that index
  // in range.
  if (bodies.size() != manifest.chunks.size()) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("put_blob_chunks: {} chunk bodies supplied but manifest names {} chunks", bodies.size(),
                    manifest.chunks.size())));
  }
  std::vector<BlobRow> rows;
  rows.reserve(bodies.size() + 1);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto row = chunk_row(i, bodies[i], manifest.chunks[i], inline_cap);
    MORVA_TRY(row);
    rows.push_back(std::move(*row));
  }
  // The text is written anew from the parsed manifest, so the manifest's address is the hash of
  // this writer's output. A change in its formatting would change the address of the same chunk
  // list.
  const std::string text = records::write_chunk_manifest_json(manifest);
  if (text.size() > inline_cap)
    return std::unexpected(BlobError::inline_size_exceeded(text.size(), inline_cap));
  // Has to come before manifest_row, which casts the sum without checking it.
  if (sum > STORE_MAX)
    return std::unexpected(BlobError::invalid_argument("put_blob_chunks: total_size exceeds i64"));
  rows.push_back(manifest_row(text, sum));
  return rows;
}

std::expected<BlobRow, BlobError> validate_put_blob_chunk(const records::DecodedBlobBody& body,
                                                          std::uint64_t inline_cap) {
  if (const auto* inline_body = std::get_if<body_kind::Inline>(&body)) {
    const Bytes& bytes = inline_body->bytes;
    if (bytes.size() > inline_cap)
      return std::unexpected(BlobError::inline_size_exceeded(bytes.size(), inline_cap));
    // There is no claimed digest to compare with: the address is computed here, so a mismatch
    // cannot arise.
    return inline_row(sha256_of(bytes), bytes);
  }
  if (std::holds_alternative<body_kind::External>(body)) {
    return std::unexpected(
        BlobError::invalid_argument("put_blob_chunk: External chunk body not supported in this cut — a live "
                                    "chunk's SHA is computed from its "
                                    "inline bytes (Cut C1a)"));
  }
  return std::unexpected(BlobError::invalid_argument(
      "put_blob_chunk: chunk body is itself a ChunkDag — you cannot chunk a chunk"));
}

std::expected<SealedStream, BlobError> seal_stream_manifest(
    std::string_view stream_id, std::span<const std::pair<BlobAddress, std::uint64_t>> chunks,
    std::uint64_t inline_cap) {
  // A stream needs at least one chunk, unlike a manifest passed to validate_put_blob_chunks, which
  // may be empty.
  if (chunks.empty())
    return std::unexpected(BlobError::invalid_argument(fmt::format("stream {} has no chunks", stream_id)));
  SealedStream sealed;
  sealed.manifest.v = 1;
  sealed.manifest.chunks.reserve(chunks.size());
  std::uint64_t total = 0;
  for (const auto& [sha, size] : chunks) {
    // Without this the narrowing below would wrap: a size of 4294967296 would be recorded as 0.
    if (size > CHUNK_MAX) {
      return std::unexpected(BlobError::invalid_argument(
          fmt::format("seal_stream: chunk size {} does not fit u32 (one-chunk cap)", size)));
    }
    // Written as a subtraction because total + size could itself wrap past 2^64 and then look
    // small.
    if (total > std::numeric_limits<std::uint64_t>::max() - size) {
      return std::unexpected(BlobError::invalid_argument("seal_stream: total_size overflow"));
    }
    total += size;
    sealed.manifest.chunks.push_back({sha, static_cast<std::uint32_t>(size)});
  }
  sealed.manifest.total_size = total;
  const std::string text = records::write_chunk_manifest_json(sealed.manifest);
  if (text.size() > inline_cap)
    return std::unexpected(BlobError::inline_size_exceeded(text.size(), inline_cap));
  if (total > STORE_MAX)
    return std::unexpected(BlobError::invalid_argument("seal_stream: total_size exceeds i64"));
  sealed.row = manifest_row(text, total);
  return sealed;
}

std::expected<void, BlobError> check_chunk_sha(const BlobAddress& expected, ByteView bytes) {
  const BlobAddress computed = sha256_of(bytes);
  if (computed != expected)
    return std::unexpected(BlobError::hash_mismatch(hex_encode(expected), hex_encode(computed)));
  return {};
}

std::string holds_bytes_dimension(const BlobAddress& sha256) {
  // Four digest bytes give the 8 digits, so blobs can share a dimension: all digests starting 0a
  // 1b 2c 3d end in "0a1b2c3d". The full digest in holds_bytes_evidence tells them apart.
  return std::string(HOLDS_BYTES_PREFIX) + hex_encode(ByteView(sha256.data(), 4));
}

json::Value holds_bytes_evidence(const BlobAddress& sha256) {
  return json::Value(
      json::Object{{"evidence_refs", json::Value(json::Array{json::Value(hex_encode(sha256))})},
                   {"kind", json::Value("holds_bytes")}});
}

json::Value holder_take_back_body(std::string_view claim_id, std::string_view claim_type,
                                  const json::Value& claim_envelope) {
  json::Value body = records::build_withdraws_body(claim_id, claim_type);
  const json::Value* refs = claim_envelope.is_object() ? claim_envelope.find("evidence_refs") : nullptr;
  // A claim of another type, or one without an array of references, gets the plain withdraws body.
  if (!claim_type.starts_with(HOLDS_BYTES_PREFIX) || refs == nullptr || !refs->is_array()) return body;
  // Each blob in the one form a digest is written in, whatever case the claim used.
  json::Array blobs;
  for (const json::Value& ref : refs->as_array()) {
    // References that are not strings or do not decode are dropped without an error. If none is
    // left the array is empty, and takes_back_claim finds no blob in it to end.
    if (!ref.is_string()) continue;
    if (auto named = records::decode_blob_address(ref.as_string())) blobs.emplace_back(hex_encode(*named));
  }
  body.as_object().insert_or_assign("evidence_refs", json::Value(std::move(blobs)));
  return body;
}

bool takes_back_claim(const json::Value& take_back, std::string_view claim_id, std::string_view claim_type,
                      const BlobAddress& sha256, bool claim_taken_in_first) {
  if (!take_back.is_object()) return false;
  const json::Value* id = take_back.find("references_attestation_id");
  const bool names_id = id != nullptr && id->is_string() && same_uuid(id->as_string(), claim_id);
  // A type that is present must be a string equal to the claim's. A missing one passes this test
  // and is refused further down.
  if (const json::Value* type = take_back.find("references_attestation_type");
      type != nullptr && !(type->is_string() && type->as_string() == claim_type))
    return false;
  const json::Value* refs = take_back.find("evidence_refs");
  // Without a type it says nothing this node orders a later receipt of the claim by (a relay's
  // copy under a fresh id would be the claim again), so it ends nothing.
  if (take_back.find("references_attestation_type") == nullptr) return false;
  // One that signs no blob (the form earlier builds emitted) names its claim by an id, which a
  // relay fills: it ends that claim and every claim of the type it signs that this node took in
  // before it, whatever ids they came under, and nothing of a type it does not sign.
  if (refs == nullptr) return names_id || claim_taken_in_first;
  // The signing form needs both halves: a link to the claim, by id or by order of receipt, and the
  // blob's digest among the references. With another id but the same type and digest, it ends the
  // claim only if that was taken in first.
  if (!refs->is_array() || !(names_id || claim_taken_in_first)) return false;
  return std::any_of(refs->as_array().begin(), refs->as_array().end(), [&](const json::Value& ref) {
    if (!ref.is_string()) return false;
    auto named = records::decode_blob_address(ref.as_string());
    return named && *named == sha256;
  });
}

namespace {

// A withdraws body of a holder claim's type, of either form. Its "kind" member decides nothing:
// takes_back_claim ends a claim without reading it, so every take-back that ends one orders what
// comes after it.
bool withdraws_a_holder_claim(const json::Value& envelope) {
  if (!envelope.is_object()) return false;
  const json::Value* type = envelope.find("references_attestation_type");
  return type != nullptr && type->is_string() && type->as_string().starts_with(HOLDS_BYTES_PREFIX);
}

}  // namespace

bool is_holder_take_back(const json::Value& envelope) {
  if (!withdraws_a_holder_claim(envelope)) return false;
  const json::Value* refs = envelope.find("evidence_refs");
  // Only the presence of an array is tested, not its contents, so an empty one counts as this
  // form.
  return refs != nullptr && refs->is_array();
}

bool is_older_holder_take_back(const json::Value& envelope) {
  // The member must be absent altogether; one that is present but no array puts the body in
  // neither form.
  return withdraws_a_holder_claim(envelope) && envelope.find("evidence_refs") == nullptr;
}

bool is_holder_take_back_of_either_form(const json::Value& envelope) {
  return is_holder_take_back(envelope) || is_older_holder_take_back(envelope);
}

std::string holder_claim_id(std::string_view holder_key_id, ByteView content_hash) {
  // Every byte of this input, the label and both newlines included, is part of the id. Changing
  // any of it would give the same claim a different id from the one already stored.
  Bytes input = to_bytes("holder claim\n");
  input.insert(input.end(), holder_key_id.begin(), holder_key_id.end());
  input.push_back('\n');
  input.insert(input.end(), content_hash.begin(), content_hash.end());
  const BlobAddress digest = sha256_of(input);
  Uuid id;
  // Only the first 16 of the digest's 32 bytes fit in a UUID.
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  // The upper half of byte 6 becomes the version, 8, and the lower half is kept: 0x3c becomes
  // 0x8c. is_derived_claim_id reads this back.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x80);
  // The top two bits of byte 8 become the standard variant, binary 10: 0xff becomes 0xbf.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id.to_string();
}

bool is_derived_claim_id(std::string_view id) {
  auto parsed = Uuid::parse_any_form(id);
  // The shift leaves the version digit, so 0x8c gives 8. The variant bits are not looked at, and
  // text that does not parse gives false.
  return parsed && (parsed->bytes[6] >> 4) == 8;
}

std::optional<std::string_view> kept_because_text(KeptBecause because) {
  switch (because) {
    case KeptBecause::own:
      return "own";
    case KeptBecause::bytes:
      return "bytes";
    case KeptBecause::unknown:
      break;
  }
  return std::nullopt;
}

KeptBecause kept_because_of(const std::optional<std::string>& text) {
  // An empty optional equals no text, so NULL falls through to unknown. The match is exact, so
  // "Own" is unknown too.
  if (text == "own") return KeptBecause::own;
  if (text == "bytes") return KeptBecause::bytes;
  return KeptBecause::unknown;
}

Timestamp holder_claim_receipt(Timestamp now, std::optional<Timestamp> latest_take_back, bool from_holder) {
  if (!latest_take_back) return now;
  // From anyone else the earlier of the two instants is used: with a take-back at 100, a claim
  // received at 150 is stored at 100, and one received at 80 stays at 80.
  if (!from_holder) return *latest_take_back < now ? *latest_take_back : now;
  if (*latest_take_back < now) return now;
  // Reached when the clock reads the take-back's instant or earlier. One microsecond more is
  // enough to order the claim after it: take-back at 1000, now 900, receipt 1001.
  return Timestamp::from_unix_micros(latest_take_back->unix_micros() + 1);
}

std::optional<KeptBecause> keeps_bytes_for(bool own_put, bool bytes_matched, bool claim_ended,
                                           bool held_as_own) {
  // Tested first, so this node's own put is kept even where its claim was ended or no bytes were
  // matched.
  if (own_put) return KeptBecause::own;
  if (!bytes_matched || claim_ended || held_as_own) return std::nullopt;
  return KeptBecause::bytes;
}

bool opens_to_peers(std::span<const KeptFor> kept,
                    const std::function<bool(std::string_view)>& is_this_node) {
  // This needs a full pass before the decision, because a row marked unknown opens the blob only
  // if no row at all is this node's own.
  const bool held_as_own = std::ranges::any_of(kept, [&](const KeptFor& row) {
    return row.because == KeptBecause::own || is_this_node(row.owner_key_id);
  });
  // One other owner's row marked bytes opens the blob even beside an own row. One marked unknown
  // opens it when alone, but not beside an own row. An empty list opens nothing.
  return std::ranges::any_of(kept, [&](const KeptFor& row) {
    if (row.because == KeptBecause::own || is_this_node(row.owner_key_id)) return false;
    return row.because == KeptBecause::bytes || !held_as_own;
  });
}

bool bytes_stay(std::span<const KeptFor> kept, std::string_view ending) {
  // Also the answer for an empty list: with no row for the ending key, there is no keeping to end.
  if (std::ranges::none_of(kept, [&](const KeptFor& row) { return row.owner_key_id == ending; })) return true;
  // With rows for a and b, ending a leaves the bytes for b; with a row for a alone, they go.
  return std::ranges::any_of(kept, [&](const KeptFor& row) { return row.owner_key_id != ending; });
}

std::string write_evict_actor_report_json(const EvictActorReport& report) {
  // Doubled braces are fmt's escape for literal ones. The values are all integers, so nothing
  // needs JSON escaping.
  return fmt::format(R"({{"blobs_evicted":{},"withdraws_emitted":{},"withdraws_failed":{}}})",
                     report.blobs_evicted, report.withdraws_emitted, report.withdraws_failed);
}

}  // namespace morva::persist::federation
