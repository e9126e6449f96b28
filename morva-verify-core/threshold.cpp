// The quorum count over a roster, the QuorumError texts, and the JSON declarations of the roster
// entry, the quorum signature and the role.
//
// Invariants: a signer already counted is never checked again; a signature that fails any step
// (unknown member, undecodable base64, a half that does not verify) leaves no mark, so a later
// signature of the same member is examined afresh.
// Not here: the documents that choose the message, roster and threshold.
#include "morva-verify-core/threshold.hpp"

#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "morva-verify-core/hybrid_pair.hpp"

#include <fmt/format.h>

#include <algorithm>

using morva::verify::Role;
using morva::verify::ThresholdMember;
using morva::verify::ThresholdSignature;

template <>
struct morva::json::Enum<Role> {
  static constexpr std::string_view name = "Role";
  static constexpr auto variants = std::tuple{unit("founder", Role::founder), unit("member", Role::member)};
};

// The trailing optional members may be left off the array form and are left out when none.
template <>
struct morva::json::Record<ThresholdMember> {
  static constexpr std::string_view name = "ThresholdMember";
  static constexpr auto fields = std::tuple{
      required("member_id", &ThresholdMember::member_id),
      required("ed25519_public_key_base64", &ThresholdMember::ed25519_public_key_base64),
      defaulted("mldsa65_public_key_base64", &ThresholdMember::mldsa65_public_key_base64, omit_when_none),
      defaulted("role", &ThresholdMember::role, omit_when_none),
  };
};

template <>
struct morva::json::Record<ThresholdSignature> {
  static constexpr std::string_view name = "ThresholdSignature";
  static constexpr auto fields = std::tuple{
      required("member_id", &ThresholdSignature::member_id),
      required("ed25519_signature_base64", &ThresholdSignature::ed25519_signature_base64),
      defaulted("mldsa65_signature_base64", &ThresholdSignature::mldsa65_signature_base64, omit_when_none),
  };
};

template struct morva::json::Codecs<Role>;
template struct morva::json::Codecs<ThresholdMember>;
template struct morva::json::Codecs<ThresholdSignature>;
template struct morva::json::Codecs<std::vector<ThresholdMember>>;
template struct morva::json::Codecs<std::vector<ThresholdSignature>>;

namespace morva::verify {

// What each payload of the kinds table stores, and what it shows in the Display text and in the
// debug form (with a leading comma or blank, so that the payload-less kind shows nothing).
#define MORVA_QUORUM_ERROR_FILL_none
#define MORVA_QUORUM_ERROR_FILL_exceeds \
  e.threshold_ = threshold;             \
  e.members_ = members;
#define MORVA_QUORUM_ERROR_FILL_insufficient \
  e.valid_ = valid;                          \
  e.threshold_ = threshold;

#define MORVA_QUORUM_ERROR_SHOW_none
#define MORVA_QUORUM_ERROR_SHOW_exceeds , threshold_, members_
#define MORVA_QUORUM_ERROR_SHOW_insufficient , valid_, threshold_

#define MORVA_QUORUM_ERROR_DEBUG_none std::string()
#define MORVA_QUORUM_ERROR_DEBUG_exceeds \
  fmt::format(" {{ threshold: {}, members: {} }}", threshold_, members_)
#define MORVA_QUORUM_ERROR_DEBUG_insufficient \
  fmt::format(" {{ valid: {}, threshold: {} }}", valid_, threshold_)

#define MORVA_QUORUM_ERROR(kind, factory, payload, display)               \
  QuorumError QuorumError::factory(MORVA_QUORUM_ERROR_FIELDS_##payload) { \
    QuorumError e(Kind::kind);                                            \
    MORVA_QUORUM_ERROR_FILL_##payload return e;                           \
  }
#include "morva-verify-core/quorum_error_kinds.def"
#undef MORVA_QUORUM_ERROR

std::string QuorumError::message() const {
  switch (kind_) {
#define MORVA_QUORUM_ERROR(kind, factory, payload, display) \
  case Kind::kind:                                          \
    return fmt::format(display MORVA_QUORUM_ERROR_SHOW_##payload);
#include "morva-verify-core/quorum_error_kinds.def"
#undef MORVA_QUORUM_ERROR
  }
  return {};
}

std::string QuorumError::debug() const {
  switch (kind_) {
#define MORVA_QUORUM_ERROR(kind, factory, payload, display) \
  case Kind::kind:                                          \
    return #kind + MORVA_QUORUM_ERROR_DEBUG_##payload;
#include "morva-verify-core/quorum_error_kinds.def"
#undef MORVA_QUORUM_ERROR
  }
  return {};
}

#undef MORVA_QUORUM_ERROR_FILL_none
#undef MORVA_QUORUM_ERROR_FILL_exceeds
#undef MORVA_QUORUM_ERROR_FILL_insufficient
#undef MORVA_QUORUM_ERROR_SHOW_none
#undef MORVA_QUORUM_ERROR_SHOW_exceeds
#undef MORVA_QUORUM_ERROR_SHOW_insufficient
#undef MORVA_QUORUM_ERROR_DEBUG_none
#undef MORVA_QUORUM_ERROR_DEBUG_exceeds
#undef MORVA_QUORUM_ERROR_DEBUG_insufficient

namespace {

// Both halves of one member's signature verify over `message` under the entry's keys.
bool counts(ByteView message, const ThresholdMember& entry, const ThresholdSignature& signature) {
  if (!signature.mldsa65_signature_base64 || !entry.mldsa65_public_key_base64) return false;
  const auto ed_key = base64_decode(entry.ed25519_public_key_base64);
  const auto ed_sig = base64_decode(signature.ed25519_signature_base64);
  const auto pq_key = base64_decode(*entry.mldsa65_public_key_base64);
  const auto pq_sig = base64_decode(*signature.mldsa65_signature_base64);
  if (!ed_key || !ed_sig || !pq_key || !pq_sig) return false;
  const SignaturePair pair{*ed_sig, ByteView(*pq_sig)};
  return verify_hybrid_pair(message, pair, *ed_key, *pq_key) == HybridPairVerdict::Verified;
}

}  // namespace

std::expected<std::size_t, QuorumError> verify_threshold_signatures(
    ByteView message, std::span<const ThresholdMember> roster, std::span<const ThresholdSignature> signatures,
    std::size_t threshold) {
  if (threshold == 0) return std::unexpected(QuorumError::zero_threshold());
  if (threshold > roster.size()) {
    return std::unexpected(QuorumError::threshold_exceeds_members(threshold, roster.size()));
  }

  std::vector<const std::string*> counted;
  for (const ThresholdSignature& signature : signatures) {
    const auto already = std::find_if(counted.begin(), counted.end(),
                                      [&](const std::string* id) { return *id == signature.member_id; });
    if (already != counted.end()) continue;
    const auto entry = std::find_if(roster.begin(), roster.end(), [&](const ThresholdMember& m) {
      return m.member_id == signature.member_id;
    });
    if (entry == roster.end()) continue;
    if (counts(message, *entry, signature)) counted.push_back(&signature.member_id);
  }

  if (counted.size() >= threshold) return counted.size();
  return std::unexpected(QuorumError::insufficient(counted.size(), threshold));
}

std::expected<std::size_t, QuorumError> verify_founder_threshold(
    ByteView message, std::span<const ThresholdMember> roster, std::span<const ThresholdSignature> signatures,
    std::size_t threshold) {
  std::vector<ThresholdMember> founders;
  for (const ThresholdMember& m : roster) {
    if (m.role == Role::founder) founders.push_back(m);
  }
  return verify_threshold_signatures(message, founders, signatures, threshold);
}

std::expected<std::vector<ThresholdMember>, json::ReadError> roster_from_value(const json::Value& value) {
  return json::read_text<std::vector<ThresholdMember>>(json::write_compact(value));
}

std::expected<std::vector<ThresholdSignature>, json::ReadError> signatures_from_value(
    const json::Value& value) {
  return json::read_text<std::vector<ThresholdSignature>>(json::write_compact(value));
}

}  // namespace morva::verify
