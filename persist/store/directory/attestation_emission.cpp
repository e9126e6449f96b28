// Building and signing the node's own attestation rows.
#include "persist/store/directory/attestation_emission.hpp"

#include "base/encoding.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/federation/signed_envelope_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;

// Only emptiness and the ASCII letters A to Z are refused; digits, hyphens and other bytes pass.
// "peer-01" is accepted, "Peer-02" is not. The comparison is on plain char ranges, so no locale
// changes the answer.
bool is_canonical_subject(std::string_view key_id) {
  return !key_id.empty() &&
         std::none_of(key_id.begin(), key_id.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::expected<crypto::HybridSignature, LocalSignerError> sign_hybrid(const LocalSigner* composed,
                                                                     ByteView message) {
  if (composed == nullptr) return std::unexpected(LocalSignerError(LocalSignerError::Kind::NoLocalSigner));
  return composed->sign(message);
}

std::expected<std::string, LocalSignerError> local_derived_key_id(
    const keyring::HardwareSigner& keyring_signer) {
  using Kind = LocalSignerError::Kind;
  // The read can fail, and that failure is reported under ClassicalSign with this function's name
  // in front, so a caller sees which step stopped.
  auto key = keyring_signer.public_key();
  if (!key) {
    return std::unexpected(
        LocalSignerError(Kind::ClassicalSign, {},
                         "local_derived_key_id: hardware public_key read failed: " + key.error().message()));
  }
  // The length is tested before the id is derived, so a key of another size never gets an id. A
  // 33-byte key ends here, with its size in the message.
  if (key->size() != 32) {
    return std::unexpected(LocalSignerError(
        Kind::ClassicalSign, {},
        fmt::format(
            "local_derived_key_id: signer public_key is {} bytes, not a 32-byte Ed25519 key — the engine's "
            "federation signing identity must be Ed25519 (got a non-Ed25519 signer; pass an Ed25519 "
            "local_key_id/local_key_path)",
            key->size())));
  }
  return verify::derive_key_id(keyring_signer.alias(), *key);
}

// This gives the same id as local_derived_key_id when the alias and the Ed25519 key are the same;
// there is no error path because the signer already holds its key.
std::string emitter_key_id(const LocalSigner& signer) {
  return verify::derive_key_id(signer.key_id(), signer.public_key());
}

namespace {

// The row of an emitted attestation but its hash and signature.
records::Attestation unsigned_emitted_row(const records::EmitAttestationInput& input,
                                          std::string_view attester_key_id, Timestamp now,
                                          std::string attestation_id) {
  // Both with_granted_members, which needs the column values to sign, and
  // assemble_emitted_attestation, which needs the row to store, build from here. A default changed
  // in only one of them would make the signed members disagree with the stored columns.
  records::Attestation row;
  row.attestation_id = std::move(attestation_id);
  row.attesting_key_id = std::string(attester_key_id);
  // Without an attested key the statement is about the attester itself.
  row.attested_key_id = input.attested_key_id.value_or(std::string(attester_key_id));
  row.attestation_type = input.attestation_type;
  row.weight = input.weight;
  row.asserted_at = now;
  row.expires_at = input.expires_at;
  row.attestation_envelope = input.attestation_envelope;
  row.scrub_key_id = std::string(attester_key_id);
  row.scrub_timestamp = now;
  row.pqc_completed_at = now;
  row.subject_key_ids = input.subject_key_ids;
  // The default is put in here, before signing, so the envelope signs the scope that is stored and
  // not an empty string.
  row.cohort_scope =
      input.cohort_scope.empty() ? std::string(records::EMIT_DEFAULT_COHORT_SCOPE) : input.cohort_scope;
  row.tier = "federation";
  return row;
}

// The time the record is made, signed: whole microseconds, which every store keeps as they are.
void sign_asserted_at(json::Value& envelope, Timestamp at) {
  // A time already in the envelope is kept. That matters for promotion, where a local row may
  // carry its own; an envelope that is no object has no place for one.
  if (!envelope.is_object() || envelope.find("asserted_at") != nullptr) return;
  envelope.as_object().insert_or_assign("asserted_at",
                                        json::Value(to_rfc3339(at, Rfc3339Form::utc_z_micros)));
}

}  // namespace

records::EmitAttestationInput with_granted_members(records::EmitAttestationInput input,
                                                   std::string_view attester_key_id, Timestamp asserted_at) {
  // The id is drawn here so that it is signed too; without a draw the envelope leaves it out and
  // the row takes an id of its own, the one its signed content may be stored under.
  std::string id;
  if (auto drawn = crypto::random_uuid_v4()) id = drawn->to_string();
  // The zero time is a filler. This row exists only to list its bound columns, and the time that
  // gets signed comes from asserted_at further down.
  const records::Attestation row =
      unsigned_emitted_row(input, attester_key_id, Timestamp::from_unix_seconds(0), std::move(id));
  std::vector<federation::BoundColumn> columns = federation::bound_columns(row);
  // An empty id left among the columns could be signed as a string, and
  // assemble_emitted_attestation would then take that empty string as the row's id instead of its
  // fallback UUID.
  if (row.attestation_id.empty())
    std::erase_if(columns, [](const federation::BoundColumn& c) { return c.name == "attestation_id"; });
  federation::add_granted_members(input.attestation_envelope, federation::signed_kind("attestation"),
                                  columns);
  sign_asserted_at(input.attestation_envelope, asserted_at);
  return input;
}

std::expected<void, fed::Error> check_emit_envelope(const records::EmitAttestationInput& input) {
  // An envelope that is no object can name neither member, so there is nothing to refuse at this
  // point.
  if (!input.attestation_envelope.is_object()) return {};
  // This has to run on the caller's input, before with_granted_members, which adds these same two
  // members itself; run afterwards it would refuse the engine's own work. Presence alone decides,
  // so even a null value is refused.
  for (const std::string_view member : {"asserted_at", "attestation_id"}) {
    if (input.attestation_envelope.find(member) == nullptr) continue;
    return std::unexpected(fed::Error(fed::InvalidArgument{fmt::format(
        "attestation_envelope must not carry `{}`: the engine dates and names what it emits (the current "
        "time, a fresh version 4 UUID)",
        member)}));
  }
  return {};
}

std::expected<json::Value, fed::Error> promoted_envelope(const records::Attestation& local_row) {
  if (!local_row.attestation_envelope.is_object()) {
    return std::unexpected(fed::Error(fed::InvalidArgument{fmt::format(
        "promote: attestation {} has an attestation_envelope that is not a JSON object, so it cannot "
        "carry what the row grants",
        local_row.attestation_id)}));
  }
  // The work is done on a copy, so the local row keeps the envelope it was stored with.
  json::Value envelope = local_row.attestation_envelope;
  federation::add_granted_members(envelope, federation::signed_kind("attestation"),
                                  federation::bound_columns(local_row));
  // The time is the local row's own asserted_at and not the moment of promotion, so a promoted
  // statement keeps its place in the order of grants and withdrawals.
  sign_asserted_at(envelope, local_row.asserted_at);
  return envelope;
}

std::expected<records::Attestation, fed::Error> assemble_emitted_attestation(
    const records::EmitAttestationInput& input, std::string_view attester_key_id,
    const crypto::HybridSignature& signature, ByteView canonical, Timestamp now, const Uuid& attestation_id) {
  // The first bad element ends the assembly and is quoted in the error, which makes an empty one
  // visible as "". An empty list passes.
  for (const std::string& subject : input.subject_key_ids) {
    if (!is_canonical_subject(subject)) {
      return std::unexpected(fed::Error(fed::InvalidArgument{
          "subject_key_ids element must be a canonical lowercase key_id (MC 2.6.3 / §0.6); got " +
          text::debug_str(subject)}));
    }
  }
  // An id the envelope signs is the row's.
  std::string id = attestation_id.to_string();
  // The attestation_id argument is the fallback: it is used when the envelope is no object, has no
  // id, or holds one that is not a string.
  if (const json::Value* signed_id = input.attestation_envelope.is_object()
                                         ? input.attestation_envelope.find("attestation_id")
                                         : nullptr;
      signed_id != nullptr && signed_id->is_string())
    id = std::string(signed_id->as_string());
  // So is a time it signs: the one grants and withdrawals are ordered by, and the row is made at.
  Timestamp made = now;
  // Reading the time back from the signed text keeps the row equal to what was signed. The text
  // stops at microseconds, so a finer clock reading put in the row directly could differ from it.
  if (const json::Value* signed_at =
          input.attestation_envelope.is_object() ? input.attestation_envelope.find("asserted_at") : nullptr;
      signed_at != nullptr && signed_at->is_string()) {
    // A signed time that cannot be read is an error and does not fall back to now, since the row
    // would then carry a time its signature contradicts.
    auto at = parse_rfc3339(signed_at->as_string());
    if (!at) {
      return std::unexpected(fed::Error(fed::InvalidArgument{fmt::format(
          "attestation_envelope member `asserted_at` does not read as RFC 3339: {}", at.error().message())}));
    }
    made = *at;
  }
  records::Attestation row = unsigned_emitted_row(input, attester_key_id, made, std::move(id));
  // canonical must be the canonical form of the envelope in input: the row stores that envelope
  // beside a hash and signatures taken over these bytes. The hash is written in hex, the
  // signatures in base64.
  row.original_content_hash = hex_encode(crypto::sha256(canonical));
  row.scrub_signature_classical = base64_encode(signature.classical.signature);
  row.scrub_signature_pqc = base64_encode(signature.pqc.signature);
  return row;
}

std::expected<std::string, fed::Error> build_emitted_attestation(const PutAttestation& put,
                                                                 const records::EmitAttestationInput& input,
                                                                 std::string_view attester_key_id,
                                                                 const crypto::HybridSignature& signature,
                                                                 ByteView canonical) {
  // The time and the UUID drawn below are both offered as fallbacks; an envelope that went through
  // with_granted_members normally brings its own.
  const Timestamp now = Timestamp::now();
  std::array<std::uint8_t, 16> random{};
  // A failed draw returns before put is reached, so no row is stored under a partly filled id.
  if (auto drawn = crypto::os_random_fill(random); !drawn) {
    return std::unexpected(fed::backend("emit_attestation attestation_id: " + drawn.error().message()));
  }
  const Uuid id = Uuid::v4_from_random(random);
  auto row = assemble_emitted_attestation(input, attester_key_id, signature, canonical, now, id);
  MORVA_TRY(row);
  // put comes last, once the row is complete, and its error goes back to the caller as it is.
  MORVA_TRY(put(*row));
  // The id is taken from the row and not from the local `id`, because a signed id in the envelope
  // replaces the drawn one.
  return row->attestation_id;
}

std::expected<std::string, fed::Error> emit_attestation(const PutAttestation& put, const LocalSigner& signer,
                                                        const records::EmitAttestationInput& input) {
  MORVA_TRY(check_emit_envelope(input));
  // The attester's id is needed before signing, as it becomes the signed attested_key_id when the
  // input names none.
  const std::string attester = emitter_key_id(signer);
  // From here on only signed_input may be used. Passing the caller's input to the build step would
  // store an envelope without the members that the signature covers.
  const records::EmitAttestationInput signed_input = with_granted_members(input, attester);
  auto canonical = emit_canonicalize(signed_input.attestation_envelope);
  MORVA_TRY(canonical);
  // A signer without its post-quantum half fails here, before anything is stored.
  auto signature = signer.sign(*canonical);
  if (!signature) {
    return std::unexpected(
        fed::backend("emit_attestation sign_hybrid: " + signature.error().message() +
                     " — a conformant federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) "
                     "signer (MC 5.3.2.4.3.1)"));
  }
  return build_emitted_attestation(put, signed_input, attester, *signature, *canonical);
}

std::expected<std::string, fed::Error> build_delegates_to_attestation(const PutAttestation& put,
                                                                      const LocalSigner& signer,
                                                                      std::string_view delegate_key_id,
                                                                      std::span<const std::string> scope,
                                                                      bool sub_delegation) {
  json::Array scopes;
  // The scope goes in as given, without sorting or removal of duplicates, so two orders of the
  // same scope give different signed bytes.
  for (const std::string& s : scope) scopes.emplace_back(s);
  json::Value body(json::Object{{"kind", json::Value("delegates_to")},
                                {"dimension", json::Value("self:delegates_to:v1")},
                                {"delegate_key_id", json::Value(std::string(delegate_key_id))},
                                {"scope", json::Value(std::move(scopes))},
                                {"sub_delegation", json::Value(sub_delegation)}});
  auto input = records::EmitAttestationInput::for_key("delegates_to", std::move(body));
  // The delegate is named twice: in the body, and as the attested key, without which the row would
  // be about the delegator.
  input.attested_key_id = std::string(delegate_key_id);
  return emit_attestation(put, signer, input);
}

std::expected<std::string, fed::Error> build_withdraws_delegation(const PutAttestation& put,
                                                                  const LocalSigner& signer,
                                                                  std::string_view target_attestation_id,
                                                                  std::string_view delegate_key_id) {
  // The body points at the grant by id and type and does not name the delegate, who appears only
  // through attested_key_id below. The target id is written as given, with no lookup here.
  json::Value body(
      json::Object{{"kind", json::Value("withdraws")},
                   {"references_attestation_id", json::Value(std::string(target_attestation_id))},
                   {"references_attestation_type", json::Value("delegates_to")}});
  auto input = records::EmitAttestationInput::for_key("withdraws", std::move(body));
  input.attested_key_id = std::string(delegate_key_id);
  return emit_attestation(put, signer, input);
}

}  // namespace morva::persist::store
