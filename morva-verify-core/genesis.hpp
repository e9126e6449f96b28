// The accord family's genesis: the pinned genesis document and founder roster carried in the
// image, the bootstrap anchor derived from them (the founders' Ed25519 keys, the roots of the
// federation's key chains), and the family checks that membership changes reuse.
//
// Invariants: the genesis document is parsed at most once per process, into a write-once cell
// filled under a once-only guard; the anchor is either every founder's 32-byte key, in family
// member order, or empty. Not here: the founder signatures of the genesis body and its consensus
// protocol, which nothing checks.
#pragma once

#include "base/json/json.hpp"
#include "morva-verify-core/signed_object.hpp"
#include "morva-verify-core/threshold.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::verify {

// The error of the genesis checks and of membership changes. Display texts:
//   MalformedEnvelope   "malformed accord family envelope: {detail}"
//   DuplicateKeyId      "roster lists key_id {} more than once"
//   FounderKeyReuse     "founder {} reuses another founder's public key (one key, multiple seats)"
//   QuorumNotMet        "founder quorum not met: {} valid distinct signatures, need {}"
//   QuorumRejected      "founder quorum rejected: {QuorumError debug rendering}"
//   Canonicalize        "canonicalize: {VerifyError text}"
//   UnexpectedKind      "unexpected object kind {}"
//   NoPinnedEntry       "family member {} has no pinned entry in the supplied directory"
//   NotStrictMajority   "consensus_protocol quorum:{}/{} is not a strict majority (need 2·M > N)"
class AccordFamilyError {
 public:
  struct MalformedEnvelope {
    std::string detail;
  };
  struct DuplicateKeyId {
    std::string key_id;
  };
  struct FounderKeyReuse {
    std::string member_id;
  };
  struct QuorumNotMet {
    std::size_t valid, threshold;
  };
  struct QuorumRejected {
    std::string quorum;
  };
  struct Canonicalize {
    std::string detail;
  };
  struct UnexpectedKind {
    std::string kind;
  };
  struct NoPinnedEntry {
    std::string key_id;
  };
  struct NotStrictMajority {
    std::uint64_t m, n;
  };
  using Payload =
      std::variant<MalformedEnvelope, DuplicateKeyId, FounderKeyReuse, QuorumNotMet, QuorumRejected,
                   Canonicalize, UnexpectedKind, NoPinnedEntry, NotStrictMajority>;

  AccordFamilyError(Payload payload) : payload_(std::move(payload)) {}
  [[nodiscard]] static AccordFamilyError malformed(std::string detail) {
    return AccordFamilyError(MalformedEnvelope{std::move(detail)});
  }
  [[nodiscard]] const Payload& payload() const { return payload_; }
  [[nodiscard]] std::string message() const;

 private:
  Payload payload_;
};

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The founders' Ed25519 public keys in family member order, from the pinned documents; empty when
// anything about them is wrong (never partial). The same on every call in a process. Any thread.
[[nodiscard]] std::vector<Ed25519PublicKey> accord_holder_bootstrap_anchor();

// The anchor that a genesis text and a roster text give, without the process cell: the same
// steps as accord_holder_bootstrap_anchor over texts of the caller's choosing.
[[nodiscard]] std::vector<Ed25519PublicKey> bootstrap_anchor_from_texts(std::string_view genesis_text,
                                                                        std::string_view roster_text);

// The pinned texts themselves (UTF-8 JSON, pretty-printed).
[[nodiscard]] std::string_view embedded_genesis_text();
[[nodiscard]] std::string_view embedded_founder_roster_text();

// The `family` member of the object's body: UnexpectedKind unless the kind is exactly
// "accord_family_genesis"; MalformedEnvelope "missing `family`" when the body has none.
[[nodiscard]] std::expected<const json::Value*, AccordFamilyError> genesis_family(
    const SignedVuqObject& object);

// The `key_id` of each member of a family or cohort-group object, in order.
[[nodiscard]] std::expected<std::vector<std::string>, AccordFamilyError> group_member_key_ids(
    const json::Value& group);

// One roster entry per group member, in member order: the first directory entry with that
// member_id. Refuses an empty group, a repeated key id, a member without an entry and one key
// serving two seats. Roles are not compared.
[[nodiscard]] std::expected<std::vector<ThresholdMember>, AccordFamilyError> resolve_family_roster(
    const json::Value& group, std::span<const ThresholdMember> directory);

// FounderKeyReuse naming the first entry whose Ed25519 (or ML-DSA-65) key text an earlier entry
// already has. The two kinds of key are compared separately, as base64 texts.
[[nodiscard]] std::expected<void, AccordFamilyError> check_founder_keys_unique(
    std::span<const ThresholdMember> roster);

}  // namespace morva::verify
