// Accord proposal digests, participation preimages and checks, and the records' JSON forms.
#include "morva-verify-core/accord.hpp"

#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "base/overloaded.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/constants.hpp"
#include "morva-verify-core/line_preimage.hpp"

#include <fmt/format.h>

namespace morva::verify {
namespace {

using NamedField = std::pair<std::string_view, const std::string*>;

// Builds the exact texts that accord records are hashed and signed over, and checks one member's
// participation against a proposal. Control characters are refused because the texts are made of
// lines: a newline inside a value could pass for a further field. `verify` ties the steps
// together, validating both records, recomputing the proposal digest, comparing the ids and
// checking the signature last. The tables at the end give the records their JSON forms, with the
// same names for votes and actions.
std::expected<void, AccordError> refuse_controls(std::string_view record,
                                                 std::initializer_list<NamedField> fields) {
  for (const auto& [name, value] : fields) {
    if (auto c = first_control_character(*value)) {
      return std::unexpected(AccordError(
          AccordError::Malformed{control_character_refusal(fmt::format("{} `{}`", record, name), *c)}));
    }
  }
  return {};
}

}  // namespace

// These words go into the signed participation text, so a new spelling would invalidate existing
// signatures. They must also match the JSON names in `Enum<Vote>` below.
std::string_view vote_name(Vote v) {
  switch (v) {
    case Vote::yes:
      return "yes";
    case Vote::no:
      return "no";
    case Vote::abstain:
      return "abstain";
  }
  // Reached just for a value outside the enumerators. Without a `default` in the switch, compilers
  // can warn when a new vote is not handled.
  return "";
}

// The word enters the proposal preimage and so its digest; renaming one changes the digest that
// participations refer to.
std::string_view action_name(AccordAction a) {
  switch (a) {
    case AccordAction::fire:
      return "fire";
    case AccordAction::roster_change:
      return "roster_change";
    case AccordAction::resume:
      return "resume";
  }
  return "";
}

// Each error alternative has its own lambda, so adding one without a text here does not compile.
std::string AccordError::message() const {
  return std::visit(
      Overloaded{
          [](const ProposalMismatch& e) {
            return fmt::format("participation binds proposal {} but was verified against {} (C1/C3)",
                               e.participation_digest, e.computed_digest);
          },
          [](const FamilyMismatch& e) {
            return fmt::format("family mismatch: proposal {} vs participation {} (M5)", e.proposal_family,
                               e.participation_family);
          },
          [](const MemberIdMismatch& e) {
            return fmt::format("member_id mismatch: object {} / sig {} / pinned {} (M3)", e.object_member,
                               e.signature_member, e.pinned_member);
          },
          [](const SignatureInvalid& e) { return "participation signature invalid: " + e.quorum; },
          [](const Malformed& e) { return "malformed accord record: " + e.detail; },
      },
      payload_);
}

// Labels, order and values all count towards the digest, so moving or renaming a line gives every
// proposal a new one. `validate` is not called here; callers that hold unchecked records run it
// first, as `verify` does.
std::string AccordProposal::preimage() const {
  std::string out(ACCORD_PROPOSAL_TAG);
  append_line(out, "family_key_id=", family_key_id);
  append_line(out, "action=", action_name(action));
  append_line(out, "nonce=", nonce);
  append_line(out, "window_until=", window_until);
  append_line(out, "prior_family_digest=", prior_family_digest);
  append_line(out, "payload_sha256=", payload_sha256, true);
  return out;
}

std::string AccordProposal::digest() const {
  // The view passed to the hash just points into this string, so it needs a named variable that
  // lives through the call.
  const std::string text = preimage();
  return hex_encode(
      crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// Checks the text fields for control characters, then the two hashes for their form. `action` is
// left out because its text comes from the fixed words of `action_name`.
std::expected<void, AccordError> AccordProposal::validate() const {
  if (auto controls = refuse_controls("AccordProposal", {{"family_key_id", &family_key_id},
                                                         {"nonce", &nonce},
                                                         {"window_until", &window_until},
                                                         {"prior_family_digest", &prior_family_digest},
                                                         {"payload_sha256", &payload_sha256}});
      !controls) {
    return controls;
  }
  for (const auto& [name, value] : {NamedField{"prior_family_digest", &prior_family_digest},
                                    NamedField{"payload_sha256", &payload_sha256}}) {
    // One spelling is required because the hash is taken over the text: the same value in upper
    // case would give a different proposal digest.
    if (!is_lower_hex_sha256(*value)) {
      return std::unexpected(AccordError(
          AccordError::Malformed{fmt::format("AccordProposal `{}` is not 64 lower-case hex digits", name)}));
    }
  }
  return {};
}

// The signature is not part of this text, since it is made over it. The other fields all are, so
// changing the vote or a time after signing breaks the signature.
std::string AccordParticipation::preimage() const {
  std::string out(ACCORD_PARTICIPATION_TAG);
  append_line(out, "family_key_id=", family_key_id);
  append_line(out, "proposal_digest=", proposal_digest);
  append_line(out, "member_id=", member_id);
  // A constant line with no field behind it, so every signed participation states it and no record
  // can say otherwise.
  append_line(out, "proof_of_life=true", "");
  append_line(out, "vote=", vote_name(vote));
  append_line(out, "window_until=", window_until);
  append_line(out, "signed_at=", signed_at, true);
  return out;
}

// The digest's form is not checked here. In `verify` it must equal a freshly computed one, so a
// malformed value ends there as `ProposalMismatch`.
std::expected<void, AccordError> AccordParticipation::validate() const {
  return refuse_controls("AccordParticipation", {{"family_key_id", &family_key_id},
                                                 {"proposal_digest", &proposal_digest},
                                                 {"member_id", &member_id},
                                                 {"window_until", &window_until},
                                                 {"signed_at", &signed_at}});
}

// Compares the plain fields before the signature, so a mix-up gets its own error and not a general
// signature failure. Success means that the pinned member signed this record for this proposal;
// the vote is not judged, and a "no" verifies just as a "yes" does.
std::expected<void, AccordError> AccordParticipation::verify(const ThresholdMember& pinned,
                                                             const AccordProposal& proposal) const {
  // Comes before the digest is computed, so the hash is taken over a well-formed proposal.
  if (auto valid = proposal.validate(); !valid) return valid;
  if (auto valid = validate(); !valid) return valid;
  const std::string computed = proposal.digest();
  // Binds the vote to one exact proposal: a different nonce or payload hash gives another digest,
  // and the participation no longer fits.
  if (proposal_digest != computed) {
    return std::unexpected(AccordError(AccordError::ProposalMismatch{proposal_digest, computed}));
  }
  if (family_key_id != proposal.family_key_id) {
    return std::unexpected(AccordError(AccordError::FamilyMismatch{proposal.family_key_id, family_key_id}));
  }
  // Two comparisons cover three ids: if the record matches both the signature and the pinned
  // member, those two match each other as well.
  if (member_id != signature.member_id || member_id != pinned.member_id) {
    return std::unexpected(
        AccordError(AccordError::MemberIdMismatch{member_id, signature.member_id, pinned.member_id}));
  }
  const std::string text = preimage();
  const ByteView message(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Uses the quorum check with one member, one signature and a threshold of 1. The spans refer to
  // the caller's objects without copying them, and the count itself is not needed, as success
  // already means one valid signature.
  auto count = verify_threshold_signatures(message, std::span(&pinned, 1), std::span(&signature, 1), 1);
  if (!count) return std::unexpected(AccordError(AccordError::SignatureInvalid{count.error().debug()}));
  return {};
}

// Writes the value back to text and reads that, so a parsed value passes through the same reader
// as raw JSON. This gives the record its shape; `validate` still has to check the contents.
std::expected<AccordProposal, json::ReadError> accord_proposal_from_value(const json::Value& value) {
  return json::read_text<AccordProposal>(json::write_compact(value));
}

std::expected<AccordParticipation, json::ReadError> accord_participation_from_value(
    const json::Value& value) {
  return json::read_text<AccordParticipation>(json::write_compact(value));
}

// Reads the tally and `authorized` as they stand in the JSON, without recounting votes or checking
// signatures.
std::expected<AccordDecision, json::ReadError> accord_decision_from_value(const json::Value& value) {
  return json::read_text<AccordDecision>(json::write_compact(value));
}

}  // namespace morva::verify

using morva::verify::AccordAction;
using morva::verify::AccordDecision;
using morva::verify::AccordParticipation;
using morva::verify::AccordProposal;
using morva::verify::Vote;

// These strings repeat those of `vote_name`. If they drifted apart, a record's JSON would show one
// word while its signature covered another.
template <>
struct morva::json::Enum<Vote> {
  static constexpr std::string_view name = "Vote";
  static constexpr auto variants =
      std::tuple{unit("yes", Vote::yes), unit("no", Vote::no), unit("abstain", Vote::abstain)};
};

// Has to agree with `action_name` in the same way, since that word is part of the proposal digest.
template <>
struct morva::json::Enum<AccordAction> {
  static constexpr std::string_view name = "AccordAction";
  static constexpr auto variants =
      std::tuple{unit("fire", AccordAction::fire), unit("roster_change", AccordAction::roster_change),
                 unit("resume", AccordAction::resume)};
};

// All six fields are required, and they are the same six that the preimage covers, so a proposal
// read from JSON has all it needs to recompute its digest.
template <>
struct morva::json::Record<AccordProposal> {
  static constexpr std::string_view name = "AccordProposal";
  static constexpr auto fields = std::tuple{
      required("family_key_id", &AccordProposal::family_key_id),
      required("action", &AccordProposal::action),
      required("nonce", &AccordProposal::nonce),
      required("window_until", &AccordProposal::window_until),
      required("prior_family_digest", &AccordProposal::prior_family_digest),
      required("payload_sha256", &AccordProposal::payload_sha256),
  };
};

// Carries the signature beside the signed fields. The constant proof-of-life line has no entry, as
// `preimage` supplies it.
template <>
struct morva::json::Record<AccordParticipation> {
  static constexpr std::string_view name = "AccordParticipation";
  static constexpr auto fields = std::tuple{
      required("family_key_id", &AccordParticipation::family_key_id),
      required("proposal_digest", &AccordParticipation::proposal_digest),
      required("member_id", &AccordParticipation::member_id),
      required("vote", &AccordParticipation::vote),
      required("window_until", &AccordParticipation::window_until),
      required("signed_at", &AccordParticipation::signed_at),
      required("signature", &AccordParticipation::signature),
  };
};

// Embeds the whole proposal, not just its digest, so a reader can recompute the digest from the
// decision itself.
template <>
struct morva::json::Record<AccordDecision> {
  static constexpr std::string_view name = "AccordDecision";
  static constexpr auto fields = std::tuple{
      required("proposal", &AccordDecision::proposal), required("live_set", &AccordDecision::live_set),
      required("yes", &AccordDecision::yes),           required("no", &AccordDecision::no),
      required("abstain", &AccordDecision::abstain),   required("authorized", &AccordDecision::authorized),
  };
};

// Explicit instantiations place the codec code for these types in this translation unit. They
// stand after the specialisations above, which have to be declared before anything instantiates
// them.
template struct morva::json::Codecs<Vote>;
template struct morva::json::Codecs<AccordAction>;
template struct morva::json::Codecs<AccordProposal>;
template struct morva::json::Codecs<AccordParticipation>;
template struct morva::json::Codecs<AccordDecision>;
