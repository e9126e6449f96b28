// The content-hash and hybrid-signature check of a scrub-signed directory row.
#include "persist/federation/signed_envelope_check.hpp"

#include "base/encoding.hpp"
#include "base/fatal_report.hpp"
#include "base/text_forms.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/federation/signed_terms.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace morva::persist::federation {

namespace {

// The empty second field marks a refusal of the row itself. Only a failed directory lookup fills
// it, and check_location_proof_signed relies on that to tell the two apart.
std::unexpected<EnvelopeRefusal> refused(std::string reason) {
  return std::unexpected(EnvelopeRefusal{std::move(reason), std::nullopt});
}

// `pqc_key`: the ML-DSA-65 key to check the post-quantum half against; none takes the signer's
// registered one.
std::expected<void, EnvelopeRefusal> check_signed(const FederationDirectory& directory,
                                                  const SignedRowView& row, const SignedRowNames& names,
                                                  std::optional<std::string_view> pqc_key, Timestamp now) {
  // The hash and both signature halves are checked over these same canonical bytes, so the member
  // order and spacing of the envelope as stored do not matter.
  auto canonical = verify::jcs_canonical_bytes(row.envelope);
  if (!canonical) {
    return refused(fmt::format("{} canonicalize: jcs (rfc 8785): {}", names.envelope_field,
                               canonical.error().message()));
  }
  const std::string computed = hex_encode(crypto::sha256(*canonical));
  // Compared as text, so the declared hash must be in the form hex_encode writes, letter case
  // included. A mismatch ends the check before the directory is asked for a key.
  if (computed != row.original_content_hash) {
    return refused(
        fmt::format("original_content_hash mismatch: envelope canonicalizes to {}, row declares {}", computed,
                    row.original_content_hash));
  }
  auto key = signing_key_in_force(directory, row.signer_key_id, now);
  if (!key) {
    // The braces evaluate left to right: the message and token are read from the error before it
    // is moved into the refusal.
    return std::unexpected(EnvelopeRefusal{fmt::format("{} lookup_public_key: {} ({})", names.signer_role,
                                                       key.error().message(), key.error().kind_token()),
                                           std::move(key.error())});
  }
  // An unregistered signer and one whose key is no longer in force get separate texts; neither
  // refusal carries a lookup error, since the directory did answer.
  if (key->standing == SigningKey::Standing::unknown) {
    return refused(fmt::format("{} {} is not registered — no pubkeys to verify the {} signature against",
                               names.signer_field, row.signer_key_id, names.signature_kind));
  }
  if (key->standing == SigningKey::Standing::not_in_force) {
    return refused(
        fmt::format("{} {} is not in force (outside its validity window or revoked) — it cannot "
                    "carry the {} signature",
                    names.signer_field, row.signer_key_id, names.signature_kind));
  }
  // Dereferenced only after the failed, unknown and not-in-force cases have returned; a standing
  // added later without a record must be handled above this line.
  const records::KeyRecord& record = *key->key;
  // A key given by the caller wins over the registered one. With neither, `pqc_key` stays empty
  // and verify_hybrid decides under the Strict policy what that means.
  if (!pqc_key && record.pubkey_ml_dsa_65_base64) pqc_key = *record.pubkey_ml_dsa_65_base64;
  auto verified =
      records::verify_hybrid(*canonical, row.signature_classical, row.signature_pqc,
                             record.pubkey_ed25519_base64, pqc_key, records::policy::Strict{}, std::nullopt);
  if (!verified) {
    return refused(
        fmt::format("hybrid-verify: {} ({})", verified.error().message(), verified.error().kind_token()));
  }
  return {};
}

}  // namespace

std::expected<void, EnvelopeRefusal> check_signed_envelope(const FederationDirectory& directory,
                                                           const SignedRowView& row,
                                                           const SignedRowNames& names, Timestamp now) {
  return check_signed(directory, row, names, std::nullopt, now);
}

std::expected<void, EnvelopeRefusal> check_signed_envelope_with_pqc_key(const FederationDirectory& directory,
                                                                        const SignedRowView& row,
                                                                        const SignedRowNames& names,
                                                                        std::string_view pqc_public_key,
                                                                        Timestamp now) {
  // The post-quantum half is checked against the given key even when the signer's record holds
  // another; the Ed25519 key still comes from the record.
  return check_signed(directory, row, names, pqc_public_key, now);
}

// Two times are the same when less than one microsecond apart, in either order, so a signed time
// with nanoseconds still meets its stored, truncated copy. Signed .000001500 against stored
// .000001 is a gap of 500 ns and passes; a gap of exactly 1000 ns does not.
bool same_stored_time(Timestamp a, Timestamp b) {
  const auto gap = a < b ? b.duration_since(a) : a.duration_since(b);
  return gap && gap->secs == 0 && gap->nanos < 1000;
}

namespace {

// Writes a column's value for refusal texts only; nothing is compared in this form. Texts and list
// items go through debug_str.
std::string shown(const BoundValue& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) return text::debug_str(*text);
  if (const auto* time = std::get_if<Timestamp>(&value)) return to_rfc3339(*time);
  if (const auto* number = std::get_if<std::uint64_t>(&value)) return std::to_string(*number);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* real = std::get_if<double>(&value)) return fmt::format("{}", *real);
  if (const auto* list = std::get_if<std::span<const std::string>>(&value)) {
    std::string out = "[";
    for (const std::string& item : *list) {
      // Before the first item `out` holds just the bracket, so no comma is written ahead of it.
      if (out.size() > 1) out += ", ";
      out += text::debug_str(item);
    }
    return out + "]";
  }
  return "none";
}

// The JSON type a member bound to `value` must have.
std::string_view member_kind(const BoundValue& value) {
  if (std::holds_alternative<std::uint64_t>(value) || std::holds_alternative<double>(value)) return "number";
  if (std::holds_alternative<bool>(value)) return "boolean";
  if (std::holds_alternative<std::span<const std::string>>(value)) return "array";
  // Times are strings too, since an envelope carries them as RFC 3339 text. A column of none would
  // also end up here, which is why check_envelope_binding deals with none before it asks for the
  // kind.
  return "string";
}

// A column that grants nothing: none, or an empty list.
bool grants_nothing(const BoundValue& value) {
  // Zero, false and an empty text still count as a value: a row with weight 0 needs a signed
  // `weight`, a row with no weight does not.
  if (std::holds_alternative<std::monostate>(value)) return true;
  const auto* list = std::get_if<std::span<const std::string>>(&value);
  return list != nullptr && list->empty();
}

// The two granting bindings treat a member signed as null alike; they part only when the member is
// absent, which granting_or_unsigned lets pass whatever the row holds.
bool is_granting(Binding binding) {
  return binding == Binding::granting || binding == Binding::granting_or_unsigned;
}

// Order and repeats count: a signed ["a","b"] does not match a row of ["b","a"]. `member` must
// already be known to be an array.
bool same_list(const json::Value& member, std::span<const std::string> list) {
  const json::Array& items = member.as_array();
  if (items.size() != list.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!items[i].is_string() || items[i].as_string() != list[i]) return false;
  }
  return true;
}

}  // namespace

// Compares each column with the envelope member of the same name and refuses at the first that
// disagrees. The binding decides what an absent or null member means; a member that is present
// must match under every binding. Envelope members without a column are not looked at, so a caller
// must list each column it wants tied to the signature.
std::expected<void, EnvelopeRefusal> check_envelope_binding(const json::Value& envelope,
                                                            std::string_view envelope_field,
                                                            std::span<const BoundColumn> columns) {
  const auto refuse = [](std::string reason) {
    return std::unexpected(EnvelopeRefusal{std::move(reason), std::nullopt});
  };
  for (const BoundColumn& column : columns) {
    // An envelope that is not an object is read as one with no members: it fails a required column
    // but may pass the others.
    const json::Value* member = envelope.is_object() ? envelope.find(column.name) : nullptr;
    if (member != nullptr && member->is_null()) {
      // A granting member signed as null says the record grants nothing there.
      if (is_granting(column.binding)) {
        // The row must then hold none or an empty list. A row with roles ["a"] beside a signed
        // `roles: null` is refused.
        if (grants_nothing(column.value)) continue;
        return refuse(fmt::format("{} member `{}` is null but the row's {} is {}", envelope_field,
                                  column.name, column.name, shown(column.value)));
      }
      // For the other bindings a null member is the same as an absent one.
      member = nullptr;
    }
    if (member == nullptr) {
      if (column.binding == Binding::required) {
        if (!envelope.is_object()) return refuse(fmt::format("{} is not a JSON object", envelope_field));
        return refuse(fmt::format("{} does not carry `{}`", envelope_field, column.name));
      }
      // An absent member passes under if_present and granting_or_unsigned whatever the row says.
      // Under granting and exact it passes only when the column is none or an empty list, so the
      // row cannot claim something the signer never stated.
      const bool must_grant_nothing =
          column.binding == Binding::granting ||
          (column.binding == Binding::exact && !std::holds_alternative<std::monostate>(column.value));
      if (must_grant_nothing && !grants_nothing(column.value)) {
        return refuse(fmt::format("{} does not carry `{}` but the row's {} is {}", envelope_field,
                                  column.name, column.name, shown(column.value)));
      }
      continue;
    }
    // The opposite direction: the signer stated a value and the row has dropped it. This is what
    // refuses a key row without its ML-DSA-65 key when the envelope names one, or a location proof
    // row that leaves out a signed withdrawal.
    if (std::holds_alternative<std::monostate>(column.value)) {
      return refuse(fmt::format("{} member `{}` is {} but the row's {} is none", envelope_field, column.name,
                                json::write_compact(*member), column.name));
    }
    const std::string_view kind = member_kind(column.value);
    const bool right_kind = kind == "number"    ? member->is_number()
                            : kind == "boolean" ? member->is_bool()
                            : kind == "array"   ? member->is_array()
                                                : member->is_string();
    // The accessors below are reached only by a member of their own JSON type, so this test has to
    // come first.
    if (!right_kind) {
      return refuse(fmt::format("{} member `{}` is not a {}", envelope_field, column.name, kind));
    }
    if (kind != "string") {
      bool same = false;
      if (const auto* integer = std::get_if<std::uint64_t>(&column.value)) {
        // as_u64 gives an optional; an empty one never equals the engaged one on the right, so a
        // number it cannot read as unsigned is a mismatch and not an error.
        same = member->as_u64() == std::optional(*integer);
      } else if (const auto* real = std::get_if<double>(&column.value)) {
        // Exact comparison with no tolerance: the row must hold the very double the envelope reads
        // as.
        same = member->as_f64() == std::optional(*real);
      } else if (const auto* flag = std::get_if<bool>(&column.value)) {
        same = member->as_bool() == *flag;
      } else {
        // The list is the only alternative left once number and boolean are ruled out; a new
        // BoundValue alternative needs its own branch, or std::get throws here.
        same = same_list(*member, std::get<std::span<const std::string>>(column.value));
      }
      if (!same) {
        return refuse(fmt::format("{} member `{}` is {} but the row's {} is {}", envelope_field, column.name,
                                  json::write_compact(*member), column.name, shown(column.value)));
      }
      continue;
    }
    const std::string_view text = member->as_string();
    bool same = false;
    if (const auto* expected = std::get_if<std::string_view>(&column.value)) {
      same = text == *expected;
    } else if (const auto* expected_time = std::get_if<Timestamp>(&column.value)) {
      // Times are compared as instants, not as text: a signed 12:00:00+02:00 matches a row of
      // 10:00:00Z on the same day. Text that does not parse is refused with the parser's message
      // instead of being reported as a plain difference.
      auto time = parse_rfc3339(text);
      if (!time) {
        return refuse(fmt::format("{} member `{}` {} does not read as RFC 3339: {}", envelope_field,
                                  column.name, text::debug_str(text), time.error().message()));
      }
      same = same_stored_time(*time, *expected_time);
    }
    if (!same) {
      return refuse(fmt::format("{} member `{}` is {} but the row's {} is {}", envelope_field, column.name,
                                text::debug_str(text), column.name, shown(column.value)));
    }
  }
  return {};
}

// ---- the signed kinds ----

namespace {

// Keys: which id, whose key it is, for how long, with which roles. Registrations signed before
// these were signed name none of them but perhaps the type; a role was never granted by them, so
// a key whose envelope has no `roles` holds none.
constexpr GrantingMember KEY_MEMBERS[] = {
    {"key_id", WhenUnsigned::derived},
    {"identity_type", WhenUnsigned::least_granting},
    {"identity_ref", WhenUnsigned::least_granting},
    {"valid_from", WhenUnsigned::least_granting},
    {"valid_until", WhenUnsigned::least_granting},
    {"roles"},
};
// Attestations: which id, about whom, of what, how much, until when, in which scope. The weight
// and the subjects were never signed by older emitters; a record whose envelope has neither
// carries neither.
constexpr GrantingMember ATTESTATION_MEMBERS[] = {
    {"attestation_id", WhenUnsigned::derived},
    {"attested_key_id", WhenUnsigned::least_granting},
    {"attestation_type", WhenUnsigned::least_granting},
    {"expires_at", WhenUnsigned::least_granting},
    {"cohort_scope", WhenUnsigned::least_granting},
    {"weight"},
    {"subject_key_ids"},
};
// Revocations have bound every member from the start. The revoker is the signer, which its
// signature binds.
constexpr GrantingMember REVOCATION_MEMBERS[] = {
    {"revoked_key_id"},
    {"revoked_at"},
    {"effective_at"},
    {"reason"},
};

// Location proofs: whose, where, when, until when, and whether withdrawn; signed in full since
// they were first signed. The subject is the signer, which its signature binds.
constexpr GrantingMember LOCATION_PROOF_MEMBERS[] = {
    {"subject_key_id"}, {"cell_id"}, {"cell_resolution"}, {"asserted_at"}, {"valid_until"}, {"withdrawn_at"},
};

// The one table that ties a kind's name to its envelope field and signed members. The member spans
// point at the static arrays above, so references handed out by signed_kinds and signed_kind stay
// valid for the whole run. A member added to an array also needs a column in the kind's
// bound_columns, or check_signed_kind_binding refuses every record of that kind.
constexpr SignedKind SIGNED_KINDS[] = {
    {"key", "registration_envelope", KEY_MEMBERS},
    {"attestation", "attestation_envelope", ATTESTATION_MEMBERS},
    {"revocation", "revocation_envelope", REVOCATION_MEMBERS},
    {"location_proof", "location_envelope", LOCATION_PROOF_MEMBERS},
};

// Keeps "no time" apart from any real instant: none matches an absent or null member, whereas a
// time has to match a signed one.
BoundValue optional_time(const std::optional<Timestamp>& time) {
  if (time) return *time;
  return std::monostate{};
}

// Writes a column in the form check_envelope_binding reads back: times as RFC 3339 text, none as
// null, an empty list as []. A new BoundValue alternative must be added here and in shown, or it
// silently falls through to null and "none".
json::Value member_value(const BoundValue& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) return json::Value(*text);
  if (const auto* time = std::get_if<Timestamp>(&value)) return json::Value(to_rfc3339(*time));
  if (const auto* number = std::get_if<std::uint64_t>(&value)) return json::Value(*number);
  if (const auto* flag = std::get_if<bool>(&value)) return json::Value(*flag);
  if (const auto* real = std::get_if<double>(&value)) return json::Value(*real);
  if (const auto* list = std::get_if<std::span<const std::string>>(&value))
    return json::Value(json::Array(list->begin(), list->end()));
  return json::Value();
}

}  // namespace

std::span<const SignedKind> signed_kinds() { return SIGNED_KINDS; }

// Callers pass names fixed in the code, so an unknown one is a programming error: the process ends
// and there is no error to handle.
const SignedKind& signed_kind(std::string_view name) {
  for (const SignedKind& kind : SIGNED_KINDS) {
    if (kind.name == name) return kind;
  }
  fatal::abort_with("no signed kind is named " + std::string(name));
}

// Applies the kind's table to the record's columns before comparing them: for each signed member
// the table, not the caller, decides what its absence means. Columns outside the table, such as a
// key's `algorithm`, keep the binding they came with.
std::expected<void, EnvelopeRefusal> check_signed_kind_binding(const SignedKind& kind,
                                                               const json::Value& envelope,
                                                               std::span<const BoundColumn> columns) {
  // A copy, because the bindings are rewritten below while the caller's columns stay as they were.
  std::vector<BoundColumn> bound(columns.begin(), columns.end());
  for (const GrantingMember& member : kind.members) {
    const auto column =
        std::find_if(bound.begin(), bound.end(), [&](const BoundColumn& c) { return c.name == member.name; });
    // A signed member nobody compares would go unnoticed, so a missing column refuses the record
    // instead of being skipped.
    if (column == bound.end()) {
      return std::unexpected(EnvelopeRefusal{
          fmt::format("{} binding has no column `{}`", kind.envelope_field, member.name), std::nullopt});
    }
    // Already the strictest binding; taking the table's would let the member be absent.
    if (column->binding == Binding::required) continue;
    // With `roles` (granting), an envelope without it refuses a row that has roles. With
    // `valid_from` (granting_or_unsigned) the absence passes here, and take_least_granting later
    // cuts the row down to what was signed.
    column->binding = member.when_unsigned == WhenUnsigned::grants_nothing ? Binding::granting
                                                                           : Binding::granting_or_unsigned;
  }
  return check_envelope_binding(envelope, kind.envelope_field, bound);
}

// Fills in the signed members an envelope does not have yet, from the record's columns. Each
// addition changes the canonical bytes, so it has to run before the envelope is hashed and signed.
// An envelope that is not an object is left alone.
void add_granted_members(json::Value& envelope, const SignedKind& kind,
                         std::span<const BoundColumn> columns) {
  if (!envelope.is_object()) return;
  json::Object& members = envelope.as_object();
  for (const GrantingMember& member : kind.members) {
    // A member already there is kept, even one that is null or differs from the column; the
    // difference is left for the binding check to find.
    if (envelope.find(member.name) != nullptr) continue;
    const auto column = std::find_if(columns.begin(), columns.end(),
                                     [&](const BoundColumn& c) { return c.name == member.name; });
    if (column == columns.end()) continue;
    members.insert_or_assign(member.name, member_value(column->value));
  }
}

// The columns hold views into `record`, so it must outlive them and stay unchanged while they are
// in use; a temporary record would leave them dangling. The if_present bindings are a starting
// point: check_signed_kind_binding replaces them for the members in the key table, while
// `pubkey_ed25519_base64` and `algorithm` keep theirs and are compared only if the envelope
// carries them.
std::vector<BoundColumn> bound_columns(const records::KeyRecord& record) {
  std::vector<BoundColumn> columns{
      {"key_id", std::string_view(record.key_id), Binding::if_present},
      {"pubkey_ed25519_base64", std::string_view(record.pubkey_ed25519_base64), Binding::if_present},
      {"algorithm", std::string_view(record.algorithm), Binding::if_present},
      {"identity_type", std::string_view(record.identity_type), Binding::if_present},
      {"identity_ref", std::string_view(record.identity_ref), Binding::if_present},
      {"valid_from", record.valid_from, Binding::if_present},
      {"valid_until", optional_time(record.valid_until), Binding::if_present},
      {"roles", std::span<const std::string>(record.roles), Binding::if_present},
  };
  // A post-quantum signature proves only that its own key signed: the ML-DSA-65 key answers for
  // this key only when the envelope its signer's Ed25519 half signed names it, or anyone could
  // bind a key of theirs to another's row and have that key's genuine Ed25519-only signatures
  // refused as stripped halves.
  // And an envelope that names one is not the record of a row without it: stripping the half would
  // store a hybrid key as an Ed25519-only one.
  if (record.pubkey_ml_dsa_65_base64) {
    columns.push_back(
        {"pubkey_ml_dsa_65_base64", std::string_view(*record.pubkey_ml_dsa_65_base64), Binding::required});
  } else {
    // Exact with none: an envelope that leaves the member out or signs it as null passes, one that
    // names a key is refused.
    columns.push_back({"pubkey_ml_dsa_65_base64", std::monostate{}, Binding::exact});
  }
  return columns;
}

std::vector<BoundColumn> bound_columns(const records::Attestation& a) {
  BoundValue weight;
  // Set only when the record has a weight, so a weight of 0 stays different from no weight.
  if (a.weight) weight = *a.weight;
  // Views into `a`, under the same lifetime rule as for keys. `attesting_key_id`, `asserted_at`
  // and `scrub_timestamp` are not in the attestation table, so they stay if_present and an
  // envelope without them still passes.
  return {
      {"attestation_id", std::string_view(a.attestation_id), Binding::if_present},
      {"attesting_key_id", std::string_view(a.attesting_key_id), Binding::if_present},
      {"attested_key_id", std::string_view(a.attested_key_id), Binding::if_present},
      {"attestation_type", std::string_view(a.attestation_type), Binding::if_present},
      {"asserted_at", a.asserted_at, Binding::if_present},
      {"expires_at", optional_time(a.expires_at), Binding::if_present},
      {"scrub_timestamp", a.scrub_timestamp, Binding::if_present},
      {"cohort_scope", std::string_view(a.cohort_scope), Binding::if_present},
      {"weight", weight, Binding::if_present},
      {"subject_key_ids", std::span<const std::string>(a.subject_key_ids), Binding::if_present},
  };
}

std::vector<BoundColumn> bound_columns(const records::LocationProof& proof) {
  // The four required columns keep that binding in check_signed_kind_binding. The two optional
  // times become granting there: a row that gives an end or a withdrawal needs it signed.
  return {
      {"subject_key_id", std::string_view(proof.subject_key_id), Binding::required},
      {"cell_id", std::string_view(proof.cell_id), Binding::required},
      {"cell_resolution", std::uint64_t{proof.cell_resolution}, Binding::required},
      {"asserted_at", proof.asserted_at, Binding::required},
      {"valid_until", optional_time(proof.valid_until), Binding::if_present},
      {"withdrawn_at", optional_time(proof.withdrawn_at), Binding::if_present},
  };
}

json::Value location_proof_envelope(const records::LocationProof& proof) {
  // Starting from an empty object, every member of the kind's table is added. A proof without an
  // end gets `valid_until: null`, which the binding check accepts against a row of none, so the
  // envelope built here matches the proof it came from.
  json::Value envelope{json::Object{}};
  add_granted_members(envelope, signed_kind("location_proof"), bound_columns(proof));
  return envelope;
}

// Packs the envelope and its signatures into the bytes check_location_proof_signed unpacks; the
// three member names must stay the same in both. The layout of this text does not affect the
// signature, since the envelope is canonicalized again when it is checked.
Bytes location_proof_evidence(const json::Value& envelope, std::string_view signature_classical,
                              std::string_view signature_pqc) {
  const std::string text = json::write_compact(json::Value(json::Object{
      {"location_envelope", envelope},
      {"signature_classical", json::Value(signature_classical)},
      {"signature_pqc", json::Value(signature_pqc)},
  }));
  return Bytes(text.begin(), text.end());
}

// Takes the evidence apart, compares the proof's columns with the signed envelope, then checks the
// signature with the subject's key. Both comparisons are needed: the signature alone proves only
// that the subject signed some envelope, and the binding ties that envelope to this row.
Result<void> check_location_proof_signed(const FederationDirectory& directory,
                                         const records::LocationProof& proof, Timestamp now) {
  const auto refused = [](std::string reason) {
    return std::unexpected(Error(records::federation::SignatureInvalid{std::move(reason)}));
  };
  if (!proof.attestation_evidence) {
    return refused(fmt::format(
        "location_proof of {} has no attestation_evidence: a proof is taken only as signed by its subject",
        text::debug_str(proof.subject_key_id)));
  }
  auto evidence = json::parse_bytes(*proof.attestation_evidence);
  // Evidence that does not parse, or is not an object, leaves all three pointers null, so the
  // single shape test below covers those cases too.
  const bool object = evidence && evidence->is_object();
  const json::Value* envelope = object ? evidence->find("location_envelope") : nullptr;
  const json::Value* classical = object ? evidence->find("signature_classical") : nullptr;
  const json::Value* pqc = object ? evidence->find("signature_pqc") : nullptr;
  // The post-quantum half may be missing or null at this point; whether the proof stands without
  // it is decided by verify_hybrid.
  if (envelope == nullptr || !envelope->is_object() || classical == nullptr || !classical->is_string() ||
      (pqc != nullptr && !pqc->is_string() && !pqc->is_null())) {
    return refused(
        fmt::format("location_proof attestation_evidence is not its subject's signature "
                    "({{\"location_envelope\": {{...}}, "
                    "\"signature_classical\": \"...\", \"signature_pqc\": \"...\"}}){}",
                    evidence ? std::string() : ": " + evidence.error().text()));
  }
  const SignedKind& kind = signed_kind("location_proof");
  if (auto bound = check_signed_kind_binding(kind, *envelope, bound_columns(proof)); !bound)
    return refused(std::move(bound.error().reason));
  // Fills the slots in check_signed's texts, as in "subject_key_id X is not registered ... the
  // location-proof signature against".
  static constexpr SignedRowNames NAMES{"location_envelope", "subject", "subject_key_id", "location-proof"};
  // A proof has no declared content hash, so the envelope's own is supplied to fill the row view.
  // If canonicalizing fails, check_signed meets the same failure first and refuses before it
  // compares hashes.
  auto canonical = verify::jcs_canonical_bytes(*envelope);
  const std::string hash = canonical ? hex_encode(crypto::sha256(*canonical)) : std::string();
  std::optional<std::string_view> pqc_signature;
  if (pqc != nullptr && pqc->is_string()) pqc_signature = pqc->as_string();
  auto checked = check_signed_envelope(
      directory, {*envelope, hash, proof.subject_key_id, classical->as_string(), pqc_signature}, NAMES, now);
  if (!checked) {
    // A failed directory read is returned as the error it was, not as SignatureInvalid, so a
    // caller does not take an unreachable directory for a bad proof.
    if (checked.error().lookup) return std::unexpected(std::move(*checked.error().lookup));
    return refused("location_proof " + checked.error().reason);
  }
  return {};
}

namespace {

// A member signed as null counts as carried: `valid_until: null` is a signer's word that there is
// no end, not silence about it.
bool carries(const json::Value& envelope, std::string_view member) {
  return envelope.is_object() && envelope.find(member) != nullptr;
}

std::unexpected<EnvelopeRefusal> refusal(std::string reason) {
  return std::unexpected(EnvelopeRefusal{std::move(reason), std::nullopt});
}

// Each base32 character holds 5 bits, so the suffix covers the first 50 bits of the digest.
constexpr std::size_t DIGEST_SUFFIX_LENGTH = 10;

// The end of a validity nobody signed.
const Timestamp NO_TIME = Timestamp::from_unix_seconds(0);

}  // namespace

// One missing least_granting member is enough. A key envelope without `identity_ref` is of the
// older form; one that lacks only `roles` or `key_id` is not, as those follow other rules.
bool older_signed_form(const SignedKind& kind, const json::Value& envelope) {
  return std::any_of(kind.members.begin(), kind.members.end(), [&](const GrantingMember& member) {
    return member.when_unsigned == WhenUnsigned::least_granting && !carries(envelope, member.name);
  });
}

bool signs_its_key_id(const records::KeyRecord& record) {
  return carries(record.registration_envelope, "key_id");
}

// Cuts an older registration's row down to what its envelope signs, because the binding check lets
// those absent members pass. The record is changed in place, and a refusal can come after
// `identity_ref` was already cleared, so a refused record must not be used further.
std::expected<void, EnvelopeRefusal> take_least_granting(records::KeyRecord& record) {
  const json::Value& envelope = record.registration_envelope;
  if (!older_signed_form(signed_kind("key"), envelope)) return {};
  // With these three signed, the only least_granting member that can be missing is `identity_ref`.
  // The key keeps its full validity, so the row's identity must be empty already.
  if (carries(envelope, "identity_type") && carries(envelope, "valid_from") &&
      carries(envelope, "valid_until")) {
    // In force as signed, but for an identity nobody signed: never stored with it blanked.
    if (!record.identity_ref.empty()) {
      return refusal(fmt::format(
          "registration_envelope signs the key's validity but does not carry `identity_ref`, so the row's "
          "identity_ref {} is nobody's word",
          text::debug_str(record.identity_ref)));
    }
    return {};
  }
  if (!carries(envelope, "identity_ref")) record.identity_ref.clear();
  if (!carries(envelope, "valid_until") && !carries(envelope, "valid_from")) {
    // Nothing of its validity was signed: in force for no time, whatever the columns say.
    record.valid_from = NO_TIME;
    // Start and end are the same instant, which leaves no span between them.
    record.valid_until = NO_TIME;
  } else if (!carries(envelope, "valid_until")) {
    // Only the start was signed, so the end moves back to it: a row of 10:00 to 18:00 becomes
    // 10:00 to 10:00.
    record.valid_until = record.valid_from;
  } else if (!carries(envelope, "valid_from") && record.valid_until) {
    // The mirror case: only the end was signed, so the start moves up to it. A row without an end
    // offers no instant to move to and is refused below.
    record.valid_from = *record.valid_until;
  } else {
    // A signed validity (or an end signed as none) beside an unsigned one of the rest.
    return refusal(fmt::format("registration_envelope signs the key's validity but does not carry `{}`",
                               carries(envelope, "valid_from") ? "identity_type" : "valid_from"));
  }
  return {};
}

namespace {

// The holder form is the claim whole: its digest names its type and its signer its subject, and it
// has no end, weight, subjects or scope of its own. A row that gives it any is not the claim signed.
std::expected<void, EnvelopeRefusal> check_holder_form(const records::Attestation& record) {
  // signs_type and the checks after it hold the row to the claim. Weight and subjects are not
  // looked at here: they are granting members, so check_signed_kind_binding refuses a row that has
  // them when the envelope does not.
  if (!signs_type(record)) {
    return refusal(fmt::format(
        "attestation_envelope is a holds_bytes claim, whose type is the holder dimension of a digest it "
        "names, but the row's attestation_type is {}",
        text::debug_str(record.attestation_type)));
  }
  const auto unlike = [&](std::string_view column, std::string shown_value) {
    return refusal(
        fmt::format("attestation_envelope is a holds_bytes claim, which signs no {}, but the row's {} is {}",
                    column, column, shown_value));
  };
  if (!signs_subject(record))
    return unlike("attested_key_id other than its holder", text::debug_str(record.attested_key_id));
  // The claim signs no end, so a row may not add one, not even one that would shorten it.
  if (record.expires_at) return unlike("expires_at", to_rfc3339(*record.expires_at));
  if (record.cohort_scope != records::DEFAULT_COHORT_SCOPE)
    return unlike("cohort_scope", text::debug_str(record.cohort_scope));
  return {};
}

}  // namespace

// Keeps an older attestation only as an already lapsed record, and only if its type, and a
// delegate it names, agree with the row. Where a key has single columns emptied, here just
// `expires_at` changes; the other unsigned columns stay as the row has them.
std::expected<void, EnvelopeRefusal> take_least_granting(records::Attestation& record) {
  const json::Value& envelope = record.attestation_envelope;
  // Decided before the older-form test: a claim without an end of its own would otherwise run on
  // to the code below and be marked as lapsed.
  if (is_holder_form(envelope)) return check_holder_form(record);
  if (!older_signed_form(signed_kind("attestation"), envelope)) return {};
  if (carries(envelope, "expires_at")) {
    // A signed end, null included, belongs to the newer form, so a gap elsewhere is refused and
    // not cut down. The search always finds a member: older_signed_form has just shown that one is
    // missing.
    const auto unsigned_member =
        std::find_if(ATTESTATION_MEMBERS, std::end(ATTESTATION_MEMBERS), [&](const GrantingMember& member) {
          return member.when_unsigned == WhenUnsigned::least_granting && !carries(envelope, member.name);
        });
    return refusal(fmt::format("attestation_envelope signs `expires_at` but does not carry `{}`",
                               unsigned_member->name));
  }
  // Its type is the one it signs, never the row's: a type nobody signed neither grants nor takes away.
  if (!signs_type(record)) {
    // The object test matters, as an envelope that is not an object carries nothing and therefore
    // also counts as the older form.
    const json::Value* kind = envelope.is_object() ? envelope.find("kind") : nullptr;
    if (kind == nullptr || !kind->is_string()) {
      return refusal(fmt::format(
          "attestation_envelope signs no type (neither `attestation_type` nor `kind`), so the row's "
          "attestation_type {} is nobody's word",
          text::debug_str(record.attestation_type)));
    }
    // The envelope does name a type through `kind`, but not the row's, so the text shows both
    // values.
    return refusal(
        fmt::format("attestation_envelope member `kind` is {} but the row's attestation_type is {}",
                    text::debug_str(kind->as_string()), text::debug_str(record.attestation_type)));
  }
  // A subject it signs is the row's (an older delegation names its delegate).
  if (const json::Value* delegate = envelope.find("delegate_key_id");
      record.attestation_type == DELEGATES_TO && delegate != nullptr && !signs_subject(record)) {
    // Applies to delegations only; in other types a member of this name is not compared with the
    // subject.
    return refusal(
        fmt::format("attestation_envelope member `delegate_key_id` is {} but the row's attested_key_id is {}",
                    json::write_compact(*delegate), text::debug_str(record.attested_key_id)));
  }
  // Lapsed before anyone could rely on it, whatever time the row gives it.
  record.expires_at = NO_TIME;
  return {};
}

// Tells by shape alone whether an id ends in a key digest: exactly ten characters of a-z and 2-7
// after the last dash. The label may hold dashes itself. An ordinary word can have the shape as
// well: "api-production" is 14 characters with the dash at 3, so 14 - 3 - 1 = 10 and it counts as
// a digest.
bool has_digest_suffix(std::string_view key_id) {
  const std::size_t dash = key_id.rfind('-');
  if (dash == std::string_view::npos || key_id.size() - dash - 1 != DIGEST_SUFFIX_LENGTH) return false;
  return std::all_of(key_id.begin() + static_cast<std::ptrdiff_t>(dash) + 1, key_id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

bool digest_suffix_matches(std::string_view key_id, ByteView ed25519_public_key) {
  // The label does not enter the comparison, so an empty one will do; only the last ten characters
  // of the derived id are used.
  const std::string derived = verify::derive_key_id("", ed25519_public_key);
  // The length test comes first because the subtraction in substr would wrap around for a shorter
  // id.
  return key_id.size() >= DIGEST_SUFFIX_LENGTH &&
         key_id.substr(key_id.size() - DIGEST_SUFFIX_LENGTH) ==
             std::string_view(derived).substr(derived.size() - DIGEST_SUFFIX_LENGTH);
}

// Checks the row against its envelope, then the id against the key. It does not verify the
// signature and leaves the record as it is; narrowing an older registration is the work of
// take_least_granting.
Result<void> check_registration_binding(const records::KeyRecord& record) {
  const auto refused = [](std::string reason) {
    return std::unexpected(records::federation::SignatureInvalid{std::move(reason)});
  };
  const std::vector<BoundColumn> columns = bound_columns(record);
  auto bound = check_signed_kind_binding(signed_kind("key"), record.registration_envelope, columns);
  if (!bound) return refused(std::move(bound.error().reason));
  // The id names this key: its digest suffix is the key's, and an id nobody signed is derived.
  const bool digest_shaped = has_digest_suffix(record.key_id);
  // Only an id that is signed and not digest-shaped skips the derivation: a signed "node-1"
  // passes, an unsigned "node-1" is refused. A digest-shaped id must match even when signed, so no
  // row can bear the suffix of another key.
  if (digest_shaped || !carries(record.registration_envelope, "key_id")) {
    auto key = base64_decode(record.pubkey_ed25519_base64);
    // The tests run in this order so that the key is dereferenced only after it has decoded; a
    // public key that is not valid base64 is refused with the same text.
    if (!digest_shaped || !key || !digest_suffix_matches(record.key_id, *key)) {
      return refused(fmt::format(
          "key_id {} is not derived from its key (a label, a dash and the first 10 base32 characters of "
          "the SHA-256 of pubkey_ed25519_base64){}",
          text::debug_str(record.key_id),
          carries(record.registration_envelope, "key_id") ? ""
                                                          : ", and registration_envelope does not carry it"));
    }
  }
  return {};
}

}  // namespace morva::persist::federation
