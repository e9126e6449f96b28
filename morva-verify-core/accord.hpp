// Accord governance records: proposals (identified by the digest of their line preimage),
// participations (a member's signed vote), and the decisions the server records; with the check
// of one participation against its proposal and the participant's pinned roster entry.
//
// Preimages are lines "name=value" after a domain tag. Because values enter them unescaped, the
// records refuse control characters in every text field and require the proposal's two digests
// to be SHA-256 hex, so that no two records share a preimage. Pure; any thread.
#pragma once

#include "base/json/json.hpp"
#include "morva-verify-core/threshold.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::verify {

enum class Vote : std::uint8_t { yes, no, abstain };
enum class AccordAction : std::uint8_t { fire, roster_change, resume };

// The stored and signed text of each value ("yes", "roster_change", ...).
[[nodiscard]] std::string_view vote_name(Vote v);
[[nodiscard]] std::string_view action_name(AccordAction a);

// Display texts:
//   ProposalMismatch  "participation binds proposal {} but was verified against {} (C1/C3)"
//   FamilyMismatch    "family mismatch: proposal {} vs participation {} (M5)"
//   MemberIdMismatch  "member_id mismatch: object {} / sig {} / pinned {} (M3)"
//   SignatureInvalid  "participation signature invalid: {QuorumError debug rendering}"
//   Malformed         "malformed accord record: {}" (a text field that would make the preimage
//                     ambiguous)
class AccordError {
 public:
  struct ProposalMismatch {
    std::string participation_digest, computed_digest;
  };
  struct FamilyMismatch {
    std::string proposal_family, participation_family;
  };
  struct MemberIdMismatch {
    std::string object_member, signature_member, pinned_member;
  };
  struct SignatureInvalid {
    std::string quorum;
  };
  struct Malformed {
    std::string detail;
  };
  using Payload =
      std::variant<ProposalMismatch, FamilyMismatch, MemberIdMismatch, SignatureInvalid, Malformed>;

  AccordError(Payload payload) : payload_(std::move(payload)) {}
  [[nodiscard]] const Payload& payload() const { return payload_; }
  [[nodiscard]] std::string message() const;

 private:
  Payload payload_;
};

struct AccordProposal {
  std::string family_key_id;
  AccordAction action = AccordAction::fire;
  std::string nonce;                // server-issued
  std::string window_until;         // RFC 3339 text, hashed as written
  std::string prior_family_digest;  // SHA-256 hex of the family's standing envelope
  std::string payload_sha256;       // SHA-256 hex of the proposal's payload

  // The proposal tag, then the six lines, no final line feed.
  [[nodiscard]] std::string preimage() const;
  // SHA-256 of the preimage, 64 lower-case hex characters.
  [[nodiscard]] std::string digest() const;
  // Malformed when a text field holds a control character or a digest field is not 64 lower-case
  // hex digits. Admission of a proposal runs this before storing it under its digest.
  [[nodiscard]] std::expected<void, AccordError> validate() const;
  bool operator==(const AccordProposal&) const = default;
};

struct AccordParticipation {
  std::string family_key_id;
  std::string proposal_digest;
  std::string member_id;
  Vote vote = Vote::abstain;
  std::string window_until;
  std::string signed_at;
  ThresholdSignature signature;  // over preimage(), with the participant's keys

  // The participation tag, then seven lines (one of them "proof_of_life=true"), no final line feed.
  [[nodiscard]] std::string preimage() const;
  // Malformed when a text field holds a control character.
  [[nodiscard]] std::expected<void, AccordError> validate() const;
  // In order: both records' fields (validate), the proposal digest, the family, the member id of
  // the record, its signature and `pinned`, then the hybrid signature of `pinned` over the
  // preimage. The first failure is returned.
  [[nodiscard]] std::expected<void, AccordError> verify(const ThresholdMember& pinned,
                                                        const AccordProposal& proposal) const;
  bool operator==(const AccordParticipation&) const = default;
};

struct AccordDecision {
  AccordProposal proposal;
  std::vector<std::string> live_set;
  std::uint64_t yes = 0;
  std::uint64_t no = 0;
  std::uint64_t abstain = 0;
  bool authorized = false;
  bool operator==(const AccordDecision&) const = default;
};

// Readers from an in-memory value, read as its compact text (positions refer to that text).
[[nodiscard]] std::expected<AccordProposal, json::ReadError> accord_proposal_from_value(
    const json::Value& value);
[[nodiscard]] std::expected<AccordParticipation, json::ReadError> accord_participation_from_value(
    const json::Value& value);
[[nodiscard]] std::expected<AccordDecision, json::ReadError> accord_decision_from_value(
    const json::Value& value);

}  // namespace morva::verify

extern template struct morva::json::Codecs<morva::verify::Vote>;
extern template struct morva::json::Codecs<morva::verify::AccordAction>;
extern template struct morva::json::Codecs<morva::verify::AccordProposal>;
extern template struct morva::json::Codecs<morva::verify::AccordParticipation>;
extern template struct morva::json::Codecs<morva::verify::AccordDecision>;
