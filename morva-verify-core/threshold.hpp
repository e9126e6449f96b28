// Rosters and quorum signatures: the roster entry (`ThresholdMember`), one member's contribution
// (`ThresholdSignature`), the member role and the one counting rule every quorum of the trust
// layer applies.
//
// Invariants: a member counts at most once, and only when both halves of its signature verify
// (Ed25519 over the message, ML-DSA-65 over the message followed by the 64 Ed25519 bytes). A bad
// signature is never an error of its own: it is simply not counted.
// Not here: which roster a document is checked against (the documents' own rules), uniqueness of
// member ids (the first entry carrying an id is the one tried).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morva::verify {

enum class Role : std::uint8_t { founder, member };

struct ThresholdMember {
  std::string member_id;
  std::string ed25519_public_key_base64;
  std::optional<std::string> mldsa65_public_key_base64;
  std::optional<Role> role;
  bool operator==(const ThresholdMember&) const = default;
};

struct ThresholdSignature {
  std::string member_id;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;  // left out of the JSON when none
  bool operator==(const ThresholdSignature&) const = default;
};

// Why a count failed, one kind per row of quorum_error_kinds.def (kind, factory, payload,
// Display text).
class QuorumError {
 public:
#define MORVA_QUORUM_ERROR(kind, factory, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "morva-verify-core/quorum_error_kinds.def"
  };
#undef MORVA_QUORUM_ERROR

  // One factory per kind; the parameters are its payload's (threshold.cpp writes the bodies).
#define MORVA_QUORUM_ERROR_FIELDS_none
#define MORVA_QUORUM_ERROR_FIELDS_exceeds std::size_t threshold, std::size_t members
#define MORVA_QUORUM_ERROR_FIELDS_insufficient std::size_t valid, std::size_t threshold
#define MORVA_QUORUM_ERROR(kind, factory, payload, display) \
  [[nodiscard]] static QuorumError factory(MORVA_QUORUM_ERROR_FIELDS_##payload);
#include "morva-verify-core/quorum_error_kinds.def"
#undef MORVA_QUORUM_ERROR

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::size_t threshold() const { return threshold_; }
  [[nodiscard]] std::size_t members() const { return members_; }  // ThresholdExceedsMembers
  [[nodiscard]] std::size_t valid() const { return valid_; }      // Insufficient

  // "insufficient distinct valid signatures: 0 < threshold 1" and the like.
  [[nodiscard]] std::string message() const;
  // "Insufficient { valid: 0, threshold: 1 }", "ZeroThreshold": the form other messages embed.
  [[nodiscard]] std::string debug() const;

  bool operator==(const QuorumError&) const = default;

 private:
  explicit QuorumError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::size_t threshold_ = 0;
  std::size_t members_ = 0;
  std::size_t valid_ = 0;
};

// The number of distinct roster members whose hybrid signature over `message` verifies, when it
// is at least `threshold`; otherwise the QuorumError. Every signature is examined (the count does
// not stop at the threshold). Pure; any thread.
[[nodiscard]] std::expected<std::size_t, QuorumError> verify_threshold_signatures(
    ByteView message, std::span<const ThresholdMember> roster, std::span<const ThresholdSignature> signatures,
    std::size_t threshold);

// The same count over the roster entries whose role is founder (in roster order), so the
// threshold is compared with the number of founders.
[[nodiscard]] std::expected<std::size_t, QuorumError> verify_founder_threshold(
    ByteView message, std::span<const ThresholdMember> roster, std::span<const ThresholdSignature> signatures,
    std::size_t threshold);

// Readers from an in-memory JSON value. The value is read as its compact text, so an error's
// position refers to that text.
[[nodiscard]] std::expected<std::vector<ThresholdMember>, json::ReadError> roster_from_value(
    const json::Value& value);
[[nodiscard]] std::expected<std::vector<ThresholdSignature>, json::ReadError> signatures_from_value(
    const json::Value& value);

}  // namespace morva::verify

// json::read_text / read_bytes / write_compact / to_value for these types; rosters and signature
// lists as JSON arrays.
extern template struct morva::json::Codecs<morva::verify::Role>;
extern template struct morva::json::Codecs<morva::verify::ThresholdMember>;
extern template struct morva::json::Codecs<morva::verify::ThresholdSignature>;
extern template struct morva::json::Codecs<std::vector<morva::verify::ThresholdMember>>;
extern template struct morva::json::Codecs<std::vector<morva::verify::ThresholdSignature>>;
