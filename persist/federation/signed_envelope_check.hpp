// The check every directory put of a scrub-signed row makes before it stores anything: the
// envelope's RFC 8785 bytes hash to the row's declared content hash, and the row's hybrid
// signature (both halves required, Strict policy) verifies against the signer's registered key
// record, found through signing_key_in_force: a key outside its validity window or revoked at
// `now` signs nothing.
//
// Invariants: no database work of its own beyond the one key lookup through the directory; the
// refusal is a reason text, worded with the caller's field names, which the caller wraps into its
// own error kind.
// Beside it, the binding check: the columns a row stores next to its signed envelope must agree
// with the envelope members of the same names, so a signature over one statement cannot be
// stored as another (another key, another time, another id). Which columns a put binds, and how
// strictly, is the put's choice (see `Binding`).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/location_proof.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::persist::federation {

// The words of one kind of signed row in its refusal texts.
struct SignedRowNames {
  std::string_view envelope_field;  // "attestation_envelope"
  std::string_view signer_role;     // "attester"
  std::string_view signer_field;    // "attesting_key_id"
  std::string_view signature_kind;  // "federation-tier"
};

// One of these is in every refusal of a row that says other than its signed envelope, or of an
// envelope that is no JSON object: the row is not what was signed, whatever signs this node's rows.
inline constexpr std::array<std::string_view, 3> ENVELOPE_BINDING_MARKS = {
    " member `", " is not a JSON object", " does not carry "};

// The parts of a scrub-signed row that the check reads.
struct SignedRowView {
  const json::Value& envelope;
  std::string_view original_content_hash;  // lowercase hex of SHA-256
  std::string_view signer_key_id;
  std::string_view signature_classical;  // base64
  std::optional<std::string_view> signature_pqc;
};

// Why a signed row was not admitted. `reason` is the refusal text, e.g. "original_content_hash
// mismatch: envelope canonicalizes to {}, row declares {}". `lookup` is set when the signer's key
// could not be looked up (the store failed or a stored row does not read): that is no verdict
// on the row, so callers pass it on as the failure it is, never as a refusal of the input.
struct EnvelopeRefusal {
  std::string reason;
  std::optional<Error> lookup;
};

// Ok when the envelope hashes to the declared hash and the signature verifies; otherwise why not.
[[nodiscard]] std::expected<void, EnvelopeRefusal> check_signed_envelope(const FederationDirectory& directory,
                                                                         const SignedRowView& row,
                                                                         const SignedRowNames& names,
                                                                         Timestamp now = Timestamp::now());

// As check_signed_envelope, but the post-quantum half is checked against `pqc_public_key`
// (base64) instead of a key registered for the signer: the ML-DSA-65 key a key row is about to
// bind. Its signature over the canonical bytes followed by the row's classical signature is what
// ties that key to the classical half.
[[nodiscard]] std::expected<void, EnvelopeRefusal> check_signed_envelope_with_pqc_key(
    const FederationDirectory& directory, const SignedRowView& row, const SignedRowNames& names,
    std::string_view pqc_public_key, Timestamp now = Timestamp::now());

// Within a microsecond of each other: one time as two stores keep it. Postgres holds whole
// microseconds and rounds what it is given to the nearest, so a record relayed from one, or put
// again into one, reads back up to half a microsecond off in either direction.
[[nodiscard]] bool same_stored_time(Timestamp a, Timestamp b);

// How a row column must agree with the envelope member of the same name.
enum class Binding {
  required,    // the member must be present (not null) and equal the column
  exact,       // an optional column: an absent or null member means none; otherwise equal
  if_present,  // only a member that is present and not null is compared
  // A column that changes what the record grants (see SignedKind). A member that is present
  // must equal it, null meaning none (an empty list). An absent one means the owner signed
  // nothing of it: `granting` then needs the column to grant nothing (none, an empty list);
  // `granting_or_unsigned` takes the column as the put has made it, for a member older signers
  // left out (lowered to its least granting value first, see take_least_granting) or the id (which
  // the put then checks is derived from what was signed).
  granting,
  granting_or_unsigned,
};

// One column of the row: its name (also the envelope member's) and its value, none for an
// optional column without one. A time member is read as RFC 3339 and compared as an instant (to the
// microsecond, see same_stored_time); an integer column is compared with a JSON integer, a real one with any
// JSON number, a boolean column with a JSON boolean and a list column with a JSON array of the same strings
// in the same order.
using BoundValue = std::variant<std::monostate, std::string_view, Timestamp, std::uint64_t, bool, double,
                                std::span<const std::string>>;
struct BoundColumn {
  std::string_view name;
  BoundValue value;
  Binding binding;
};

// Ok when every column agrees with the envelope; otherwise the refusal (never a lookup), its reason e.g.
// "revocation_envelope member `revoked_key_id` is \"k2\" but the row's revoked_key_id is \"k1\"".
// An envelope that is not an object fails only when some column is `required`.
[[nodiscard]] std::expected<void, EnvelopeRefusal> check_envelope_binding(
    const json::Value& envelope, std::string_view envelope_field, std::span<const BoundColumn> columns);

// The signed kinds: each record the directory stores as a signed envelope beside columns of its
// own, with the columns that change what the record grants (identity, validity, roles, weight,
// scope, subject, place) and the id it is stored under. Their puts bind those columns with
// `granting` bindings (the rule of check_signed_kind_binding), and what a node signs of itself
// carries them in the envelope (granted_members). Rows stored before these members were signed
// are read as stored; a record an older signer made is still taken, but what its owner did not
// sign grants nothing (see `WhenUnsigned`).
enum class WhenUnsigned {
  // An envelope without it needs the column to grant nothing (none, an empty list).
  grants_nothing,
  // Older signers left it out and it has no value granting nothing: the put stores such a record
  // at its least granting values (take_least_granting).
  least_granting,
  // The record's own id: an envelope without it needs the id derived from what was signed (a key
  // id from its key; an attestation's id is then the one id its signed content is stored under).
  derived,
};
struct GrantingMember {
  std::string_view name;
  WhenUnsigned when_unsigned = WhenUnsigned::grants_nothing;
};
struct SignedKind {
  std::string_view name;            // "key": the record of put_public_key
  std::string_view envelope_field;  // "registration_envelope"
  std::span<const GrantingMember> members;
};

[[nodiscard]] std::span<const SignedKind> signed_kinds();
// The kind of that name (a name not in signed_kinds() is a programming error).
[[nodiscard]] const SignedKind& signed_kind(std::string_view name);

// check_envelope_binding with the kind's granting members bound by their `granting` bindings (a
// column the put binds as `required` stays so). Every granting member must be among `columns`.
[[nodiscard]] std::expected<void, EnvelopeRefusal> check_signed_kind_binding(
    const SignedKind& kind, const json::Value& envelope, std::span<const BoundColumn> columns);

// The granting members of a record the node signs of itself, as envelope members: none becomes
// null, so that an unsigned column cannot be told apart from one signed as none. Members the
// envelope already has are kept (the put then checks them against the columns).
void add_granted_members(json::Value& envelope, const SignedKind& kind, std::span<const BoundColumn> columns);

// The columns of a key row, of an attestation row and of a location proof that their puts bind.
[[nodiscard]] std::vector<BoundColumn> bound_columns(const records::KeyRecord& record);
[[nodiscard]] std::vector<BoundColumn> bound_columns(const records::Attestation& record);
[[nodiscard]] std::vector<BoundColumn> bound_columns(const records::LocationProof& proof);

// A location proof has no signature member, and whoever stores it could name any key's
// whereabouts: its subject signs it, and the signature travels as its `attestation_evidence`,
// the UTF-8 text of {"location_envelope": {...}, "signature_classical": "...", "signature_pqc":
// "..."}. The envelope is the claim (the "location_proof" kind's members, none as null), signed
// by the subject's registered key as the other signed kinds are (RFC 8785 bytes, both halves).
[[nodiscard]] json::Value location_proof_envelope(const records::LocationProof& proof);
[[nodiscard]] Bytes location_proof_evidence(const json::Value& envelope, std::string_view signature_classical,
                                            std::string_view signature_pqc);
// Ok when the evidence is the subject's signature over an envelope the columns agree with;
// otherwise SignatureInvalid naming what is wrong (a member, the evidence's form, the
// signature), or the key lookup's own failure.
[[nodiscard]] Result<void> check_location_proof_signed(const FederationDirectory& directory,
                                                       const records::LocationProof& proof,
                                                       Timestamp now = Timestamp::now());

// Whether the envelope leaves out a member that older signers did not sign (a record of an
// older form).
[[nodiscard]] bool older_signed_form(const SignedKind& kind, const json::Value& envelope);

// The key record's envelope signs the id it is stored under. An id it does not sign is a label
// nobody chose: such a record is taken from its owner alone.
[[nodiscard]] bool signs_its_key_id(const records::KeyRecord& record);

// A record of an older form is stored as what its owner signed and no more: the columns it did
// not sign are lowered to their least granting values before the put binds and stores it. A key
// has no identity binding (identity_ref empty) and an empty validity window (valid_until =
// valid_from, or valid_from = the signed valid_until, or both the Unix epoch when neither is
// signed): it is kept and read, but signs nothing until its owner signs the present form, which
// replaces it; one that signs its validity and type but not the identity_ref its row names is
// refused (in force, it would be stored for an identity nobody signed). An attestation is lapsed at the Unix
// epoch (expires_at); one whose type its envelope does not sign as the row's ("kind") is refused, and so is
// an older form that signs its end but not what it is about. A holder claim in its own form
// ({"evidence_refs": [...], "kind": "holds_bytes"}) is taken whole, and refused when a column says more than
// it signs (see signed_terms.hpp). A record of the present form is left as it is.
[[nodiscard]] std::expected<void, EnvelopeRefusal> take_least_granting(records::KeyRecord& record);
[[nodiscard]] std::expected<void, EnvelopeRefusal> take_least_granting(records::Attestation& record);

// Whether `key_id` ends in a digest suffix (a dash and ten characters of a-z, 2-7), and, when
// it does, whether that suffix is the one of `ed25519_public_key`.
[[nodiscard]] bool has_digest_suffix(std::string_view key_id);
[[nodiscard]] bool digest_suffix_matches(std::string_view key_id, ByteView ed25519_public_key);

// The binding check of a key row before put_public_key stores it. The store does not verify the
// registration signature (its callers do), but a row whose columns contradict the envelope it
// carries would pass such a check as the envelope and be stored as another key. Registration
// envelopes name `key_id`, `algorithm`, `identity_type`, the two public keys and `valid_from`;
// only members that are present are compared, but an envelope that names an ML-DSA-65 key needs
// the row to carry that key (a row with its post-quantum half stripped is not the record signed),
// and a row with an ML-DSA-65 key must have an envelope naming that key: only the envelope's
// Ed25519 signature (the key's own, when self-signed) ties the post-quantum half to the key. The
// key id is the one signed, or derived from the key: a digest-suffixed id must carry its key's
// digest, and an envelope without `key_id` needs one. The granting members of the "key" kind are
// bound as such (roles need the envelope's `roles`). A contradiction is SignatureInvalid with the
// reason. Run after take_least_granting.
[[nodiscard]] Result<void> check_registration_binding(const records::KeyRecord& record);

}  // namespace morva::persist::federation
