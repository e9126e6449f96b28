// The genesis cell, the bootstrap anchor and the family checks.
#include "morva-verify-core/genesis.hpp"

#include "base/encoding.hpp"
#include "base/overloaded.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-verify-core/constants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace morva::verify {
namespace {

// Blank text, text that does not read as a signed object and an object of another kind all give
// nullopt, so the caller cannot tell these cases apart.
std::optional<SignedVuqObject> load_genesis(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  auto object = read_signed_object(trimmed);
  if (!object || object->kind != ACCORD_GENESIS_KIND) return std::nullopt;
  return std::move(*object);
}

// Written once, by the first caller; concurrent first callers wait for it.
const std::optional<SignedVuqObject>& genesis_cell() {
  // A failed load is kept too: the cell then holds nullopt for the rest of the process and the
  // text is not parsed again.
  static const std::optional<SignedVuqObject> cell = load_genesis(embedded_genesis_text());
  return cell;
}

// Each step that fails returns an empty list, which is what keeps the anchor whole or absent. The
// key order comes from the genesis members; the order of entries in the roster text has no
// influence.
std::vector<Ed25519PublicKey> anchor_of(const std::optional<SignedVuqObject>& genesis,
                                        std::string_view roster_text) {
  if (!genesis) return {};
  auto roster = json::read_text<std::vector<ThresholdMember>>(roster_text);
  if (!roster) return {};
  auto family = genesis_family(*genesis);
  if (!family) return {};
  // The first star opens the expected, the second follows the pointer into the body of `genesis`,
  // which the caller keeps alive during this call.
  auto founders = resolve_family_roster(**family, *roster);
  if (!founders) return {};
  std::vector<Ed25519PublicKey> keys;
  keys.reserve(founders->size());
  for (const ThresholdMember& founder : *founders) {
    auto key = base64_decode(founder.ed25519_public_key_base64);
    // The length is checked before the copy because std::copy would run past the 32-byte array on
    // a longer key. One bad key also discards the keys decoded before it.
    if (!key || key->size() != 32) return {};
    Ed25519PublicKey& k = keys.emplace_back();
    std::copy(key->begin(), key->end(), k.begin());
  }
  return keys;
}

}  // namespace

// Picks the text by the alternative held. Each alternative of Payload needs a lambda that accepts
// it, or the visit does not compile. For example, QuorumNotMet{1, 2} gives "founder quorum not
// met: 1 valid distinct signatures, need 2".
std::string AccordFamilyError::message() const {
  return std::visit(
      Overloaded{
          [](const MalformedEnvelope& e) { return "malformed accord family envelope: " + e.detail; },
          [](const DuplicateKeyId& e) {
            return fmt::format("roster lists key_id {} more than once", e.key_id);
          },
          [](const FounderKeyReuse& e) {
            return fmt::format("founder {} reuses another founder's public key (one key, multiple seats)",
                               e.member_id);
          },
          [](const QuorumNotMet& e) {
            return fmt::format("founder quorum not met: {} valid distinct signatures, need {}", e.valid,
                               e.threshold);
          },
          [](const QuorumRejected& e) { return "founder quorum rejected: " + e.quorum; },
          [](const Canonicalize& e) { return "canonicalize: " + e.detail; },
          [](const UnexpectedKind& e) { return "unexpected object kind " + e.kind; },
          [](const NoPinnedEntry& e) {
            return fmt::format("family member {} has no pinned entry in the supplied directory", e.key_id);
          },
          [](const NotStrictMajority& e) {
            return fmt::format("consensus_protocol quorum:{}/{} is not a strict majority (need 2·M > N)", e.m,
                               e.n);
          },
      },
      payload_);
}

// Just the parsed genesis is shared between calls. The roster text is read and the keys are
// decoded again on every call.
std::vector<Ed25519PublicKey> accord_holder_bootstrap_anchor() {
  return anchor_of(genesis_cell(), embedded_founder_roster_text());
}

std::vector<Ed25519PublicKey> bootstrap_anchor_from_texts(std::string_view genesis_text,
                                                          std::string_view roster_text) {
  // The temporary genesis lives until the end of this full expression, and the keys returned are
  // copies, so nothing refers to it afterwards.
  return anchor_of(load_genesis(genesis_text), roster_text);
}

// The pointer on success leads into `object.body`: it is valid only while the object lives and its
// body is left unchanged.
std::expected<const json::Value*, AccordFamilyError> genesis_family(const SignedVuqObject& object) {
  if (object.kind != ACCORD_GENESIS_KIND)
    return std::unexpected(AccordFamilyError(AccordFamilyError::UnexpectedKind{object.kind}));
  const json::Value* family = object.body.find("family");
  if (family == nullptr) return std::unexpected(AccordFamilyError::malformed("missing `family`"));
  return family;
}

std::expected<std::vector<std::string>, AccordFamilyError> group_member_key_ids(const json::Value& group) {
  const json::Value* members = group.find("members");
  // An absent `members` and one of another type get the same refusal. An empty array passes here
  // and gives an empty list; resolve_family_roster is what refuses it.
  if (members == nullptr || !members->is_array()) {
    return std::unexpected(AccordFamilyError::malformed("missing or non-array `members`"));
  }
  std::vector<std::string> ids;
  ids.reserve(members->as_array().size());
  for (const json::Value& member : members->as_array()) {
    const json::Value* key_id = member.find("key_id");
    // One unusable member fails the whole call, so a caller never gets a list shorter than the
    // group.
    if (key_id == nullptr || !key_id->is_string()) {
      return std::unexpected(AccordFamilyError::malformed("a member has no string `key_id`"));
    }
    ids.emplace_back(key_id->as_string());
  }
  return ids;
}

// Follows the group and uses the directory just for lookup. With members a, b and directory
// entries b, a, c, the roster is a, b and the entry c is ignored.
std::expected<std::vector<ThresholdMember>, AccordFamilyError> resolve_family_roster(
    const json::Value& group, std::span<const ThresholdMember> directory) {
  auto ids = group_member_key_ids(group);
  MORVA_TRY(ids);
  if (ids->empty()) return std::unexpected(AccordFamilyError::malformed("group has no members"));
  // The set holds views of the strings in `ids`, which must not change while it is in use. Repeats
  // are refused before the lookup; otherwise a repeated id would pick the same entry twice and be
  // reported as a reused key, not as a duplicate id.
  std::set<std::string_view> seen;
  for (const std::string& id : *ids) {
    if (!seen.insert(id).second)
      return std::unexpected(AccordFamilyError(AccordFamilyError::DuplicateKeyId{id}));
  }
  std::vector<ThresholdMember> roster;
  roster.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto entry = std::find_if(directory.begin(), directory.end(),
                              [&](const ThresholdMember& m) { return m.member_id == id; });
    if (entry == directory.end())
      return std::unexpected(AccordFamilyError(AccordFamilyError::NoPinnedEntry{id}));
    // Entries are copied, so the roster does not depend on the directory's storage.
    roster.push_back(*entry);
  }
  // Runs on the resolved roster, so a key shared with a directory entry outside the group is no
  // refusal.
  MORVA_TRY(check_founder_keys_unique(roster));
  return roster;
}

// Goes in roster order, so with Ed25519 keys A, B, A the error names the third entry, not the
// first. An empty roster passes.
std::expected<void, AccordFamilyError> check_founder_keys_unique(std::span<const ThresholdMember> roster) {
  std::set<std::string_view> ed25519_keys;
  std::set<std::string_view> mldsa65_keys;
  for (const ThresholdMember& entry : roster) {
    const bool fresh_ed = ed25519_keys.insert(entry.ed25519_public_key_base64).second;
    // An entry without an ML-DSA-65 key counts as fresh, so several founders may lack one. The
    // test on the left also keeps the empty optional from being dereferenced.
    const bool fresh_pq =
        !entry.mldsa65_public_key_base64 || mldsa65_keys.insert(*entry.mldsa65_public_key_base64).second;
    if (!fresh_ed || !fresh_pq)
      return std::unexpected(AccordFamilyError(AccordFamilyError::FounderKeyReuse{entry.member_id}));
  }
  return {};
}

}  // namespace morva::verify
