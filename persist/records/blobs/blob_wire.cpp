// JSON declarations of the blob and chunk wire records and of BlobBody.
#include "persist/records/blobs/blob_wire.hpp"

#include "base/json/record.hpp"

namespace records = morva::persist::records;
using records::BlobBody;
using records::ChunkBodyWire;
using records::ChunkManifestWire;
using records::ChunkRefWire;
using records::ExternalRef;
using records::ManifestWire;
using records::PutBlobAttestationWire;
using records::PutBlobChunksJsonWire;
using records::PutBlobJsonWire;

template <>
struct morva::json::Record<ExternalRef> {
  static constexpr std::string_view name = "ExternalRef";
  static constexpr auto fields = std::tuple{
      required("uri", &ExternalRef::uri),
      required("size_bytes", &ExternalRef::size_bytes),
      defaulted("media_type", &ExternalRef::media_type),
  };
};

template <>
struct morva::json::Enum<BlobBody> {
  static constexpr std::string_view name = "BlobBody";
  // Each member pointer reaches through the variant's struct to its single field, so the value
  // follows the variant name directly, as in {"inline":"aGk="}, with no "base64" member between.
  // The order here is also the order in the refusal text: expected `inline` or `external`.
  static constexpr auto variants = std::tuple{
      newtype_variant("inline", &records::blob_body::Inline::base64),
      newtype_variant("external", &records::blob_body::External::ref),
  };
};

template <>
struct morva::json::Record<ChunkRefWire> {
  static constexpr std::string_view name = "ChunkRefWire";
  static constexpr auto fields = std::tuple{
      required("sha", &ChunkRefWire::sha),
      required("size", &ChunkRefWire::size),
  };
};

template <>
struct morva::json::Record<ChunkManifestWire> {
  static constexpr std::string_view name = "ChunkManifestWire";
  static constexpr auto fields = std::tuple{
      required("v", &ChunkManifestWire::v),
      required("total_size", &ChunkManifestWire::total_size),
      required("chunks", &ChunkManifestWire::chunks),
  };
};

template <>
struct morva::json::Record<ManifestWire> {
  // The name shows up in refusals, such as "expected struct ManifestWire with 3 elements", and
  // tells a stored manifest from an uploaded one although the fields are the same.
  static constexpr std::string_view name = "ManifestWire";
  static constexpr auto fields = std::tuple{
      required("v", &ManifestWire::v),
      required("total_size", &ManifestWire::total_size),
      required("chunks", &ManifestWire::chunks),
  };
};

template <>
struct morva::json::Record<ChunkBodyWire> {
  static constexpr std::string_view name = "ChunkBodyWire";
  static constexpr auto fields = std::tuple{
      required("sha", &ChunkBodyWire::sha),
      required("body", &ChunkBodyWire::body),
  };
};

template <>
struct morva::json::Record<PutBlobAttestationWire> {
  using T = PutBlobAttestationWire;
  static constexpr std::string_view name = "PutBlobAttestationWire";
  // scrub_signature_pqc sits in the middle, so an array form without a value for it carries null
  // there, which keeps scrub_key_id and scrub_timestamp in their places.
  static constexpr auto fields = std::tuple{
      required("attesting_key_id", &T::attesting_key_id),
      required("attestation_id", &T::attestation_id),
      required("original_content_hash_hex", &T::original_content_hash_hex),
      required("scrub_signature_classical", &T::scrub_signature_classical),
      optional("scrub_signature_pqc", &T::scrub_signature_pqc),
      required("scrub_key_id", &T::scrub_key_id),
      required("scrub_timestamp", &T::scrub_timestamp),
  };
};

template <>
struct morva::json::Record<PutBlobJsonWire> {
  static constexpr std::string_view name = "PutBlobJsonWire";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  // media_type may be absent but comes before a required member. In the array form it therefore
  // needs a null placeholder whenever attestation follows.
  static constexpr auto fields = std::tuple{
      required("sha256", &PutBlobJsonWire::sha256),
      required("body", &PutBlobJsonWire::body),
      defaulted("media_type", &PutBlobJsonWire::media_type),
      required("attestation", &PutBlobJsonWire::attestation),
  };
};

template <>
struct morva::json::Record<PutBlobChunksJsonWire> {
  static constexpr std::string_view name = "PutBlobChunksJsonWire";
  // No policy for unknown members is set here, so an extra member such as "note" is skipped,
  // unlike in PutBlobJsonWire.
  static constexpr auto fields = std::tuple{
      required("manifest", &PutBlobChunksJsonWire::manifest),
      required("chunks", &PutBlobChunksJsonWire::chunks),
  };
};

// These definitions answer the extern template declarations in blob_wire.hpp, which stop including
// files from instantiating the codecs themselves. They must come after the specializations above,
// since a Record or Enum may not be specialized once it has been instantiated. A new wire type
// needs its specialization, a line here and one in the header.
template struct morva::json::Codecs<ExternalRef>;
template struct morva::json::Codecs<BlobBody>;
template struct morva::json::Codecs<ChunkRefWire>;
template struct morva::json::Codecs<ChunkManifestWire>;
template struct morva::json::Codecs<ManifestWire>;
template struct morva::json::Codecs<ChunkBodyWire>;
template struct morva::json::Codecs<PutBlobAttestationWire>;
template struct morva::json::Codecs<PutBlobJsonWire>;
template struct morva::json::Codecs<PutBlobChunksJsonWire>;
