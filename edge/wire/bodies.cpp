// The bodies' JSON records, their readers and text writers, and the two partial reads: the
// content answer picked by its "kind", and the contribution dispatch probe, which never fails.
#include "edge/wire/bodies.hpp"

#include "base/json/record.hpp"
#include "base/try.hpp"

namespace wire = morva::edge::wire;

namespace morva::json {

// Turns body text into typed messages and typed messages back into body text. Each record ties
// JSON names to struct members, and one pair of templates, read_body and body_text, works from
// those records. Two readers sit on top: one probes a content answer's kind and then reads the
// same text again as the matching type, the other pulls out a contribution's routing members and
// swallows any failure. No state is kept between calls, so a text may be read several times as
// different types.
template <>
struct Record<wire::OpaqueEvent> {
  // OpaqueRequest is an alias of this type, so requests are read and written through this record
  // and carry this name too.
  static constexpr std::string_view name = "OpaqueEvent";
  static constexpr auto fields = std::tuple{required("kind", &wire::OpaqueEvent::kind),
                                            required("payload", &wire::OpaqueEvent::payload)};
};

template <>
struct Record<wire::OpaqueResponse> {
  using R = wire::OpaqueResponse;
  static constexpr std::string_view name = "OpaqueResponse";
  static constexpr auto fields = std::tuple{required("kind", &R::kind), required("status", &R::status),
                                            required("payload", &R::payload)};
};

template <>
struct Record<wire::HintShape> {
  static constexpr std::string_view name = "HintShape";
  static constexpr auto fields = std::tuple{defaulted("max_body_bytes", &wire::HintShape::max_body_bytes),
                                            defaulted("prefer_chunked", &wire::HintShape::prefer_chunked)};
};

template <>
struct Record<wire::ContentFetch> {
  static constexpr std::string_view name = "ContentFetch";
  static constexpr auto fields = std::tuple{required("sha256", &wire::ContentFetch::sha256),
                                            defaulted("response_hint", &wire::ContentFetch::response_hint)};
};

template <>
struct Record<wire::AttestationRef> {
  static constexpr std::string_view name = "AttestationRef";
  static constexpr auto fields =
      std::tuple{required("signing_key_id", &wire::AttestationRef::signing_key_id),
                 required("attestation_id", &wire::AttestationRef::attestation_id)};
};

// The record does not relate `sha256` to `bytes`: a body that reads without error has not been
// shown to match its digest. The same holds for BlobChunkBody.
template <>
struct Record<wire::ContentBody> {
  using B = wire::ContentBody;
  static constexpr std::string_view name = "ContentBody";
  static constexpr auto fields = std::tuple{required("sha256", &B::sha256), required("bytes", &B::bytes),
                                            defaulted("attestation_ref", &B::attestation_ref)};
};

template <>
struct Record<wire::ContentBodyExternalProbe> {
  using P = wire::ContentBodyExternalProbe;
  static constexpr std::string_view name = "ContentBodyExternalProbe";
  static constexpr auto fields = std::tuple{required("external_uri", &P::external_uri),
                                            required("external_sha256_hex", &P::external_sha256_hex)};
};

template <>
struct Record<wire::ContentMiss> {
  static constexpr std::string_view name = "ContentMiss";
  static constexpr auto fields = std::tuple{required("sha256", &wire::ContentMiss::sha256),
                                            required("reason", &wire::ContentMiss::reason)};
};

template <>
struct Record<wire::BlobChunkFetch> {
  using F = wire::BlobChunkFetch;
  static constexpr std::string_view name = "BlobChunkFetch";
  static constexpr auto fields =
      std::tuple{required("blob_sha256", &F::blob_sha256), required("chunk_sha256", &F::chunk_sha256),
                 defaulted("response_hint", &F::response_hint)};
};

template <>
struct Record<wire::BlobChunkBody> {
  using B = wire::BlobChunkBody;
  static constexpr std::string_view name = "BlobChunkBody";
  static constexpr auto fields =
      std::tuple{required("blob_sha256", &B::blob_sha256), required("chunk_sha256", &B::chunk_sha256),
                 required("bytes", &B::bytes)};
};

template <>
struct Record<wire::BlobChunkMiss> {
  using M = wire::BlobChunkMiss;
  static constexpr std::string_view name = "BlobChunkMiss";
  static constexpr auto fields =
      std::tuple{required("blob_sha256", &M::blob_sha256), required("chunk_sha256", &M::chunk_sha256),
                 required("reason", &M::reason)};
};

template <>
struct Record<wire::Withdraws> {
  using W = wire::Withdraws;
  static constexpr std::string_view name = "Withdraws";
  static constexpr auto fields = std::tuple{
      required("holder_key_id", &W::holder_key_id), required("sha256", &W::sha256),
      required("withdrawal_reason", &W::withdrawal_reason), required("observed_at", &W::observed_at)};
};

// Read from the text of a whole content answer, so it depends on the reader passing over members
// the record does not list, such as external_uri. ContributionDispatchProbe depends on the same.
template <>
struct Record<wire::KindProbe> {
  static constexpr std::string_view name = "KindProbe";
  static constexpr auto fields = std::tuple{defaulted("kind", &wire::KindProbe::kind)};
};

template <>
struct Record<wire::ContributionDispatchProbe> {
  using P = wire::ContributionDispatchProbe;
  static constexpr std::string_view name = "ContributionDispatchProbe";
  static constexpr auto fields = std::tuple{
      defaulted("subject_kind", &P::subject_kind),
      defaulted("legal_basis", &P::legal_basis),
      defaulted("recipient_key_id", &P::recipient_key_id),
      defaulted("content_sha256_hex", &P::content_sha256_hex),
      defaulted("blob_body_kind", &P::blob_body_kind),
      defaulted("external_uri", &P::external_uri),
  };
};

}  // namespace morva::json

// A new body type needs its Record above, a line here with its extern twin in the header, and an
// entry in the MORVA_EDGE_BODY list if other files are to read or write it.
template struct morva::json::Codecs<wire::OpaqueEvent>;
template struct morva::json::Codecs<wire::OpaqueResponse>;
template struct morva::json::Codecs<wire::HintShape>;
template struct morva::json::Codecs<wire::ContentFetch>;
template struct morva::json::Codecs<wire::AttestationRef>;
template struct morva::json::Codecs<wire::ContentBody>;
template struct morva::json::Codecs<wire::ContentBodyExternalProbe>;
template struct morva::json::Codecs<wire::ContentMiss>;
template struct morva::json::Codecs<wire::BlobChunkFetch>;
template struct morva::json::Codecs<wire::BlobChunkBody>;
template struct morva::json::Codecs<wire::BlobChunkMiss>;
template struct morva::json::Codecs<wire::Withdraws>;
template struct morva::json::Codecs<wire::KindProbe>;
template struct morva::json::Codecs<wire::ContributionDispatchProbe>;

namespace morva::edge::wire {

// The text must already be known to be valid UTF-8; a caller holding unchecked bytes has to check
// them first.
template <class T>
std::expected<T, json::ReadError> read_body(std::string_view text) {
  // The envelope reader already checked the body's UTF-8.
  return json::read_text<T>(text);
}

template <class T>
std::string body_text(const T& body) {
  // Going through a value sorts the members by name. BlobChunkBody comes out as blob_sha256,
  // bytes, chunk_sha256 although its record lists bytes last. Signatures and digests are taken
  // over this text, so skipping the to_value step could change them.
  return json::write_compact(json::to_value(body));
}

// The header only declares the two templates, so other files can link only against instantiations
// made here.
#define MORVA_EDGE_BODY(T)                                                   \
  template std::expected<T, json::ReadError> read_body<T>(std::string_view); \
  template std::string body_text<T>(const T&);
// OpaqueRequest has no entry because it is the same type as OpaqueEvent and would repeat this
// instantiation. AttestationRef is only read and written as part of ContentBody.
MORVA_EDGE_BODY(OpaqueEvent)
MORVA_EDGE_BODY(OpaqueResponse)
MORVA_EDGE_BODY(ContentFetch)
MORVA_EDGE_BODY(ContentBody)
MORVA_EDGE_BODY(ContentBodyExternalProbe)
MORVA_EDGE_BODY(ContentMiss)
MORVA_EDGE_BODY(BlobChunkFetch)
MORVA_EDGE_BODY(BlobChunkBody)
MORVA_EDGE_BODY(BlobChunkMiss)
MORVA_EDGE_BODY(Withdraws)
MORVA_EDGE_BODY(KindProbe)
MORVA_EDGE_BODY(HintShape)
#undef MORVA_EDGE_BODY

std::expected<ContentAnswer, json::ReadError> read_content_answer(std::string_view text) {
  auto probe = read_body<KindProbe>(text);
  // A failed probe, an absent kind and any other spelling, such as "External", all fall through to
  // ContentBody, so the error a caller then sees is the one from that read.
  if (probe && probe->kind == "external") {
    auto external = read_body<ContentBodyExternalProbe>(text);
    // Once the kind is "external" the choice is final: a malformed external body is returned as an
    // error and not tried again as a ContentBody.
    MORVA_TRY(external);
    return ContentAnswer{std::move(*external)};
  }
  auto content = read_body<ContentBody>(text);
  MORVA_TRY(content);
  return ContentAnswer{std::move(*content)};
}

ContributionDispatchProbe read_contribution_dispatch(std::string_view text) {
  auto probe = read_body<ContributionDispatchProbe>(text);
  // All or nothing: if the read fails, no member that did parse is kept. The caller cannot tell
  // such a body from a readable one that has none of the six members, so an empty result must not
  // be taken as proof of a well-formed body.
  return probe ? std::move(*probe) : ContributionDispatchProbe{};
}

}  // namespace morva::edge::wire
