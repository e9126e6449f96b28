// Self federation-key registration.
#include "persist/engine/keys/self_registration.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/engine/keys/signing_identity.hpp"
#include "persist/federation/register.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace morva::persist::engine::keys {
namespace {

namespace fed = records::federation;

constexpr std::string_view SELF_RECORD_CLASSICAL_ONLY =
    "registered this node's key without its ML-DSA-65 half: peers refuse such a record "
    "(federation_signature_invalid); open the Engine with local_pqc_key_id and local_pqc_key_path "
    "to be registered by others";

Timestamp cut_to_micros(Timestamp t) {
  if (t.is_leap_second()) return t;
  return Timestamp::from_unix_micros(t.unix_micros());
}

// The envelope a repeat would sign against the one stored: the same member names, and each member
// the caller gave (and the build kept) of the same value. Members the build adds mirror the
// record's columns, compared on their own, or its registration time, which a repeat keeps.
bool same_envelope(const json::Value& stored, const json::Value& built, const json::Value& given) {
  if (!stored.is_object() || !built.is_object()) return stored == built;
  const json::Object& held = stored.as_object();
  const json::Object& fresh = built.as_object();
  if (held.size() != fresh.size()) return false;
  for (const json::Member& member : fresh) {
    const json::Value* was = held.find(member.name.view());
    if (was == nullptr) return false;
    const json::Value* asked = given.find(member.name.view());
    if (asked != nullptr && *asked == member.value && *was != member.value) return false;
  }
  return true;
}

// The stored row is this node's own registration of the same keys, identity and members.
bool same_self_registration(const records::KeyRecord& stored, const records::KeyRecord& built,
                            const SelfRegistration& input) {
  const auto micros = [](const std::optional<Timestamp>& t) {
    return t ? std::optional<std::int64_t>(t->unix_micros()) : std::nullopt;
  };
  return stored.scrub_key_id == stored.key_id && stored.key_id == built.key_id &&
         stored.pubkey_ed25519_base64 == built.pubkey_ed25519_base64 &&
         stored.pubkey_ml_dsa_65_base64 == built.pubkey_ml_dsa_65_base64 &&
         stored.algorithm == built.algorithm && stored.identity_type == built.identity_type &&
         stored.identity_ref == built.identity_ref &&
         micros(stored.valid_until) == micros(built.valid_until) && stored.roles == built.roles &&
         same_envelope(stored.registration_envelope, built.registration_envelope,
                       input.registration_envelope);
}

}  // namespace

federation::Result<records::KeyRecord> build_self_key_record(const EngineHandles& handles,
                                                             const SelfRegistration& input, Timestamp now) {
  const store::LocalSigner* local = handles.local_signer.get();
  // The row is an Ed25519 key: a keyring signer of another algorithm cannot sign it, whatever the
  // number of tries.
  if (local == nullptr && handles.signer->algorithm() != crypto::ClassicalAlgorithm::Ed25519)
    return std::unexpected(fed::invalid_argument(
        "register_self_federation_key needs an Ed25519 key, and this engine signs with its keyring's ECDSA "
        "P-256 key: construct the Engine with local_key_id and local_key_path (the seed of an Ed25519 key)"));
  auto derived = local_derived_key_id(handles);
  if (!derived)
    return std::unexpected(fed::backend("register_self derive key_id: " + derived.error().message()));
  std::string public_key_b64;
  if (local != nullptr) {
    public_key_b64 = base64_encode(local->public_key());
  } else {
    auto public_key = handles.signer->public_key();
    if (!public_key)
      return std::unexpected(
          fed::backend("register_self signer public_key: " + public_key.error().message()));
    public_key_b64 = base64_encode(*public_key);
  }
  const Timestamp t = cut_to_micros(now);
  std::optional<std::string> pqc_public;
  if (local != nullptr) {
    auto key = local->local_pqc_public_key();
    if (!key) return std::unexpected(fed::backend("register_self pqc public_key: " + key.error().message()));
    pqc_public = std::move(*key);
  }
  records::KeyRecord record;
  record.key_id = *derived;
  record.pubkey_ed25519_base64 = std::move(public_key_b64);
  record.algorithm = "hybrid";
  record.identity_type = input.identity_type;
  record.identity_ref = input.identity_ref;
  record.valid_from = t;
  // Signed as PostgreSQL keeps it, so that the row a peer reads back still agrees with it.
  if (input.valid_until) record.valid_until = cut_to_micros(*input.valid_until);
  record.scrub_key_id = *derived;
  record.scrub_timestamp = t;
  record.roles = input.roles;

  // The ML-DSA-65 key answers for this key only under the Ed25519 signature of an envelope that
  // names it, so an object envelope that does not is signed with the key added; so are whose key
  // it is, its validity and its roles, which a peer relaying the row could otherwise rewrite.
  json::Value envelope = input.registration_envelope;
  if (pqc_public && envelope.is_object() && envelope.find("pubkey_ml_dsa_65_base64") == nullptr)
    envelope.as_object().insert_or_assign("pubkey_ml_dsa_65_base64", json::Value(*pqc_public));
  federation::add_granted_members(envelope, federation::signed_kind("key"),
                                  federation::bound_columns(record));
  auto canonical = federation::canonicalize_jcs(envelope);
  if (!canonical)
    return std::unexpected(fed::backend("register_self canonicalize: " + canonical.error().message()));
  record.registration_envelope = std::move(envelope);
  record.original_content_hash = hex_encode(crypto::sha256(*canonical));

  if (pqc_public) {
    auto signature = local->sign(*canonical);
    if (!signature)
      return std::unexpected(fed::backend("register_self hybrid sign: " + signature.error().message()));
    record.pubkey_ml_dsa_65_base64 = std::move(*pqc_public);
    record.scrub_signature_classical = base64_encode(signature->classical.signature);
    record.scrub_signature_pqc = base64_encode(signature->pqc.signature);
    record.pqc_completed_at = t;
  } else if (local != nullptr) {
    auto signature = local->sign_classical(*canonical);
    if (!signature)
      return std::unexpected(fed::backend("register_self classical sign: " + signature.error().message()));
    record.scrub_signature_classical = base64_encode(*signature);
  } else {
    auto signature = handles.signer->sign(*canonical);
    if (!signature)
      return std::unexpected(fed::backend("register_self classical sign: " + signature.error().message()));
    record.scrub_signature_classical = base64_encode(*signature);
  }

  // The row must prove itself with its own keys; a hybrid-pending row by its Ed25519 half.
  auto verified = records::verify_hybrid(
      *canonical, record.scrub_signature_classical, records::optional_view(record.scrub_signature_pqc),
      record.pubkey_ed25519_base64, records::optional_view(record.pubkey_ml_dsa_65_base64),
      records::policy::Ed25519Fallback{}, std::nullopt);
  if (!verified) {
    return std::unexpected(fed::backend(
        "register_self: the signed row does not verify against its own keys: " + verified.error().message()));
  }
  return record;
}

federation::Result<std::string> register_self_federation_key(const EngineHandles& handles,
                                                             const SelfRegistration& input) {
  auto record = build_self_key_record(handles, input, Timestamp::now());
  MORVA_TRY(record);
  std::string key_id = record->key_id;
  auto& directory = directory_of(handles.backend);
  // A node that registers itself on every start finds its own row from the last one.
  auto stored = directory.lookup_public_key(key_id);
  MORVA_TRY(stored);
  if (*stored && same_self_registration(**stored, *record, input)) return key_id;
  const bool classical_only = !record->scrub_signature_pqc;
  MORVA_TRY(directory.put_public_key(std::move(*record)));
  // Stored here, but a peer admits a key record only with both halves signed.
  if (classical_only) {
    log::log_event("morva_persist", log::LogLevel::Info, SELF_RECORD_CLASSICAL_ONLY,
                   {{"event", "persist.self_registration.classical_only"}, {"key_id", key_id}});
  }
  return key_id;
}

}  // namespace morva::persist::engine::keys
