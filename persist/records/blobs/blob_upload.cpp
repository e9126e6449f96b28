// Blob upload payloads into engine values, and the stored body's JSON text. The written body is
// built as a JSON value so every object comes out in byte order of its member names.
#include "persist/records/blobs/blob_upload.hpp"

#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "base/try.hpp"

#include <algorithm>

using morva::persist::records::StoreBlobLocalJsonWire;

// Tells the JSON reader how the wire struct looks. It has to stand before the Codecs instantiation
// below, which makes use of it.
template <>
struct morva::json::Record<StoreBlobLocalJsonWire> {
  static constexpr std::string_view name = "StoreBlobLocalJsonWire";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  // sha256 and body must be present; an absent media_type leaves the member at its default.
  static constexpr auto fields = std::tuple{
      required("sha256", &StoreBlobLocalJsonWire::sha256),
      required("body", &StoreBlobLocalJsonWire::body),
      defaulted("media_type", &StoreBlobLocalJsonWire::media_type),
  };
};

template struct morva::json::Codecs<StoreBlobLocalJsonWire>;

namespace morva::persist::records {

namespace {

constexpr std::string_view kS3Prefix = "s3://";

// Chunks go into an array in the manifest's own order, with each digest as hex text.
json::Value chunk_manifest_value(const ChunkManifest& manifest) {
  json::Array chunks;
  chunks.reserve(manifest.chunks.size());
  for (const ChunkRef& c : manifest.chunks) {
    chunks.emplace_back(json::Object{{"sha", hex_encode(c.sha)}, {"size", c.size}});
  }
  return json::Object{{"chunks", std::move(chunks)}, {"total_size", manifest.total_size}, {"v", manifest.v}};
}

// The part shared by both upload decoders. The address is read first, so when both are bad the
// digest is the one reported. It is checked for form only and not compared with the body's bytes
// here. method serves just to name the call in a refusal.
std::expected<BlobUpload, BlobError> convert(std::string_view sha256, const BlobBody& body,
                                             std::optional<std::string> media_type, std::string_view method) {
  auto address = decode_blob_address(sha256);
  MORVA_TRY(address);
  auto decoded = decode_blob_body(body, method);
  MORVA_TRY(decoded);
  return BlobUpload{*address, std::move(*decoded), std::move(media_type)};
}

}  // namespace

std::string_view storage_kind_text(BlobStorageKind kind) {
  switch (kind) {
    case BlobStorageKind::inline_bytes:
      return "inline";
    case BlobStorageKind::s3:
      return "s3";
    case BlobStorageKind::external_url:
      return "external_url";
    case BlobStorageKind::chunk_dag:
      return "chunk_dag";
  }
  // Covers a value that is no enumerator, since the switch handles each named kind.
  return "inline";
}

BlobStorageKind storage_kind_of(const ExternalRef& ref) {
  return ref.uri.starts_with(kS3Prefix) ? BlobStorageKind::s3 : BlobStorageKind::external_url;
}

// An external body is classified further by its URI. Whatever is neither inline nor external is a
// chunk DAG; decode_blob_body never yields one, so it comes from elsewhere.
BlobStorageKind storage_kind_of(const DecodedBlobBody& body) {
  if (std::holds_alternative<decoded_body::Inline>(body)) return BlobStorageKind::inline_bytes;
  if (const auto* ext = std::get_if<decoded_body::External>(&body)) return storage_kind_of(ext->ref);
  return BlobStorageKind::chunk_dag;
}

std::expected<BlobAddress, BlobError> decode_blob_address(std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) return std::unexpected(BlobError::malformed("sha256 hex decode: " + bytes.error().message()));
  // The hex may be well formed and still of the wrong length: 62 digits decode to 31 bytes and are
  // refused with "got 31 bytes". The copy below relies on this check, as the array has a fixed
  // size.
  if (bytes->size() != 32) {
    return std::unexpected(BlobError::malformed("sha256 must be 32 bytes (64 hex chars), got " +
                                                std::to_string(bytes->size()) + " bytes"));
  }
  BlobAddress out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// An external reference is passed on as it is, without fetching anything. It is tested first
// because std::get throws for any alternative but Inline. Only an inline body can fail here, on
// its base64.
std::expected<DecodedBlobBody, BlobError> decode_blob_body(const BlobBody& body, std::string_view method) {
  if (const auto* ext = std::get_if<blob_body::External>(&body)) return decoded_body::External{ext->ref};
  auto bytes = base64_decode(std::get<blob_body::Inline>(body).base64);
  if (!bytes)
    return std::unexpected(
        BlobError::malformed(std::string(method) + " inline base64 decode: " + bytes.error().message()));
  return decoded_body::Inline{std::move(*bytes)};
}

std::expected<PutBlobUpload, BlobError> decode_put_blob_json(std::string_view payload_json) {
  auto wire = json::read_text<PutBlobJsonWire>(payload_json);
  // A member the record does not name is an InvalidArgument, any other reader refusal is
  // Malformed. This test must come first, because the next one catches every failure.
  if (!wire && json::is_unknown_member(wire.error()))
    return std::unexpected(BlobError::invalid_argument("put_blob_json decode: " + wire.error().text()));
  if (!wire) return std::unexpected(BlobError::malformed("put_blob_json decode: " + wire.error().text()));
  auto blob = convert(wire->sha256, wire->body, std::move(wire->media_type), "put_blob_json");
  MORVA_TRY(blob);
  // The attestation is handed over only once address and body have decoded.
  return PutBlobUpload{std::move(*blob), std::move(wire->attestation)};
}

// Works like decode_put_blob_json, but this payload has no attestation, so the converted blob is
// the whole result.
std::expected<BlobUpload, BlobError> decode_store_blob_local_json(std::string_view payload_json) {
  auto wire = json::read_text<StoreBlobLocalJsonWire>(payload_json);
  if (!wire && json::is_unknown_member(wire.error()))
    return std::unexpected(
        BlobError::invalid_argument("store_blob_local_json decode: " + wire.error().text()));
  if (!wire)
    return std::unexpected(BlobError::malformed("store_blob_local_json decode: " + wire.error().text()));
  return convert(wire->sha256, wire->body, std::move(wire->media_type), "store_blob_local_json");
}

// The same split into InvalidArgument and Malformed for a bare reference, with put_blob_signing
// named in the text. The URI itself is not examined.
std::expected<ExternalRef, BlobError> decode_external_ref_json(std::string_view external_ref_json) {
  auto ref = json::read_argument_text<ExternalRef>(external_ref_json);
  if (!ref && json::is_unknown_member(ref.error()))
    return std::unexpected(
        BlobError::invalid_argument("put_blob_signing external_ref_json decode: " + ref.error().text()));
  if (!ref)
    return std::unexpected(
        BlobError::malformed("put_blob_signing external_ref_json decode: " + ref.error().text()));
  return std::move(*ref);
}

// Writes an object with one member, whose name tells the kind of body: inline, external or
// chunk_dag.
std::string write_blob_body_json(const DecodedBlobBody& body) {
  json::Object out;
  if (const auto* in = std::get_if<decoded_body::Inline>(&body)) {
    out.insert_or_assign("inline", base64_encode(in->bytes));
  } else if (const auto* ext = std::get_if<decoded_body::External>(&body)) {
    json::Object ref{{"size_bytes", ext->ref.size_bytes}, {"uri", ext->ref.uri}};
    if (ext->ref.media_type) ref.insert_or_assign("media_type", *ext->ref.media_type);
    out.insert_or_assign("external", std::move(ref));
  } else {
    out.insert_or_assign("chunk_dag", chunk_manifest_value(std::get<decoded_body::ChunkDag>(body).manifest));
  }
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace morva::persist::records
