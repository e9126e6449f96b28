// The message bodies an envelope carries for application traffic (opaque requests, responses
// and events), content and blob-chunk fetching, withdrawal notices, and the two partial reads
// the edge makes before (or instead of) reading a body whole. Byte strings are JSON arrays of
// integers 0..255 and digests arrays of exactly 32 of them, never base64 or hex.
//
// Writers build a value, so the body text made from it lists members in byte order of their
// names at every level; that text is what the envelope carries, signs and acknowledgements digest.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "edge/wire/edge_enums.hpp"
#include "edge/wire/envelope.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace morva::edge::wire {

// OpaqueRequest and OpaqueEvent share their members.
struct OpaqueEvent {
  std::uint32_t kind = 0;
  Bytes payload;
  friend bool operator==(const OpaqueEvent&, const OpaqueEvent&) = default;
};
using OpaqueRequest = OpaqueEvent;

struct OpaqueResponse {
  std::uint32_t kind = 0;
  std::uint16_t status = 0;
  Bytes payload;
  friend bool operator==(const OpaqueResponse&, const OpaqueResponse&) = default;
};

struct HintShape {
  std::optional<std::uint64_t> max_body_bytes;
  bool prefer_chunked = false;
  friend bool operator==(const HintShape&, const HintShape&) = default;
};

struct ContentFetch {
  Digest32 sha256{};
  std::optional<HintShape> response_hint;
  friend bool operator==(const ContentFetch&, const ContentFetch&) = default;
};

struct AttestationRef {
  std::string signing_key_id;
  std::string attestation_id;
  friend bool operator==(const AttestationRef&, const AttestationRef&) = default;
};

struct ContentBody {
  Digest32 sha256{};
  Bytes bytes;
  std::optional<AttestationRef> attestation_ref;
  friend bool operator==(const ContentBody&, const ContentBody&) = default;
};

// Content that lives outside the federation; the hash text is the sender's word, unchecked here.
struct ContentBodyExternalProbe {
  std::string external_uri;
  std::string external_sha256_hex;
  friend bool operator==(const ContentBodyExternalProbe&, const ContentBodyExternalProbe&) = default;
};

struct ContentMiss {
  Digest32 sha256{};
  MissReason reason = MissReason::NotHeld;
  friend bool operator==(const ContentMiss&, const ContentMiss&) = default;
};

struct BlobChunkFetch {
  Digest32 blob_sha256{};
  Digest32 chunk_sha256{};
  std::optional<HintShape> response_hint;
  friend bool operator==(const BlobChunkFetch&, const BlobChunkFetch&) = default;
};

struct BlobChunkBody {
  Digest32 blob_sha256{};
  Digest32 chunk_sha256{};
  Bytes bytes;
  friend bool operator==(const BlobChunkBody&, const BlobChunkBody&) = default;
};

struct BlobChunkMiss {
  Digest32 blob_sha256{};
  Digest32 chunk_sha256{};
  MissReason reason = MissReason::NotHeld;
  friend bool operator==(const BlobChunkMiss&, const BlobChunkMiss&) = default;
};

struct Withdraws {
  std::string holder_key_id;
  Digest32 sha256{};
  WithdrawalReason withdrawal_reason = WithdrawalReason::ContentMiss;
  Timestamp observed_at;
  friend bool operator==(const Withdraws&, const Withdraws&) = default;
};

struct KindProbe {
  std::optional<std::string> kind;
};

// The routing members of a ContributionSubmit body; the rest of the body is not read.
struct ContributionDispatchProbe {
  std::optional<std::string> subject_kind;
  std::optional<std::string> legal_basis;
  std::optional<std::string> recipient_key_id;
  std::optional<std::string> content_sha256_hex;
  std::optional<std::string> blob_body_kind;
  std::optional<std::string> external_uri;
  friend bool operator==(const ContributionDispatchProbe&, const ContributionDispatchProbe&) = default;
};

// Reads one body from the envelope's body text: the value, then only JSON white space.
template <class T>
[[nodiscard]] std::expected<T, json::ReadError> read_body(std::string_view text);

// A ContentBody envelope's answer: the external form when its `kind` is exactly "external".
using ContentAnswer = std::variant<ContentBody, ContentBodyExternalProbe>;
[[nodiscard]] std::expected<ContentAnswer, json::ReadError> read_content_answer(std::string_view text);

// Never fails: a body that does not read gives all six members absent.
[[nodiscard]] ContributionDispatchProbe read_contribution_dispatch(std::string_view text);

// The body text of a written body: compact JSON of its value form (members in byte order).
template <class T>
[[nodiscard]] std::string body_text(const T& body);

}  // namespace morva::edge::wire

extern template struct morva::json::Codecs<morva::edge::wire::OpaqueEvent>;
extern template struct morva::json::Codecs<morva::edge::wire::OpaqueResponse>;
extern template struct morva::json::Codecs<morva::edge::wire::HintShape>;
extern template struct morva::json::Codecs<morva::edge::wire::ContentFetch>;
extern template struct morva::json::Codecs<morva::edge::wire::AttestationRef>;
extern template struct morva::json::Codecs<morva::edge::wire::ContentBody>;
extern template struct morva::json::Codecs<morva::edge::wire::ContentBodyExternalProbe>;
extern template struct morva::json::Codecs<morva::edge::wire::ContentMiss>;
extern template struct morva::json::Codecs<morva::edge::wire::BlobChunkFetch>;
extern template struct morva::json::Codecs<morva::edge::wire::BlobChunkBody>;
extern template struct morva::json::Codecs<morva::edge::wire::BlobChunkMiss>;
extern template struct morva::json::Codecs<morva::edge::wire::Withdraws>;
extern template struct morva::json::Codecs<morva::edge::wire::KindProbe>;
extern template struct morva::json::Codecs<morva::edge::wire::ContributionDispatchProbe>;
