// The wholeness-witness admission gate and the corpus row conversions.
#include "persist/records/signing/wholeness_witness_checks.hpp"

#include "base/encoding.hpp"

namespace morva::persist::records {
namespace {

using WitnessKind = WholenessWitnessError::Kind;

// Serves the kinds that carry at most a text. A version refusal holds two numbers and is built
// with its own factory instead.
std::unexpected<WholenessWitnessError> fail(WitnessKind kind, std::string detail = {}) {
  return std::unexpected(WholenessWitnessError(kind, std::move(detail)));
}

// An empty text counts as missing here, whereas verify_hybrid looks only at whether the optional
// is set.
bool is_present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// Decodes the texts, rebuilds the signed bytes from the witness and maps the verdict to an error
// or a row. pqc_key_id takes no part in the checks and is just copied into the row.
std::expected<WitnessCorpusRow, WholenessWitnessError> verify_hybrid_b64(
    const verify::WholenessWitness& witness, std::string_view signature,
    const std::optional<std::string>& signature_ml_dsa_65, std::string_view pqc_key_id,
    std::string_view ed25519_public_key, const std::optional<std::string>& ml_dsa_65_public_key,
    std::optional<std::span<const std::string>> disclosed_leaves) {
  // Comes first so that a witness of another version is reported as such even when its signatures
  // and keys are empty.
  if (witness.witness_version != SUPPORTED_WITNESS_VERSION)
    return std::unexpected(
        WholenessWitnessError::unsupported_version(witness.witness_version, SUPPORTED_WITNESS_VERSION));
  // This also guards the dereferences of both optionals below, so it has to stay ahead of the
  // decoding.
  if (!is_present(signature_ml_dsa_65) || !is_present(ml_dsa_65_public_key))
    return fail(WitnessKind::HybridRequired);

  // Both keys are decoded before either signature, so input with a bad key and a bad signature
  // reports MalformedKey. Lengths are not compared at this stage.
  auto ed_key = base64_decode(ed25519_public_key);
  if (!ed_key) return fail(WitnessKind::MalformedKey, "ed25519 pubkey: " + ed_key.error().message());
  auto pq_key = base64_decode(*ml_dsa_65_public_key);
  if (!pq_key) return fail(WitnessKind::MalformedKey, "ml_dsa_65 pubkey: " + pq_key.error().message());
  auto ed_sig = base64_decode(signature);
  if (!ed_sig) return fail(WitnessKind::MalformedSignature, "ed25519 sig: " + ed_sig.error().message());
  auto pq_sig = base64_decode(*signature_ml_dsa_65);
  if (!pq_sig) return fail(WitnessKind::MalformedSignature, "ml_dsa_65 sig: " + pq_sig.error().message());

  // The signed bytes are derived from the witness itself, not taken from the caller, so the
  // signatures are checked against the same fields that go into the row.
  const Bytes preimage = verify::wholeness_witness_preimage(witness);
  const verify::WholenessVerdict verdict =
      verify::verify_wholeness_witness(witness, preimage, verify::SignaturePair{*ed_sig, ByteView(*pq_sig)},
                                       *ed_key, *pq_key, disclosed_leaves);
  // Verified is the one case that leaves the switch; every other case returns an error, so the row
  // below is not built for it.
  switch (verdict.verdict) {
    case verify::HybridPairVerdict::Verified:
      break;
    case verify::HybridPairVerdict::ClassicalInvalid:
      return fail(WitnessKind::HybridVerify, "classical signature invalid");
    case verify::HybridPairVerdict::PqcUnverified:
      return fail(WitnessKind::HybridRequired);
    case verify::HybridPairVerdict::BadClassicalKey:
      return fail(WitnessKind::HybridVerify, "malformed key or signature");
    case verify::HybridPairVerdict::Rejected:
      // Two reasons have kinds of their own. Any other reason is passed on as the detail of
      // HybridVerify, so a new one still shows up in the text.
      if (verdict.reason == verify::WW_NAMESPACE) return fail(WitnessKind::NamespaceInvalid);
      if (verdict.reason == verify::WW_ROOT_MISMATCH) return fail(WitnessKind::RootMismatch);
      return fail(WitnessKind::HybridVerify, std::string(verdict.reason));
  }

  // Signatures keep the text as received, while the root is written anew from its bytes. The
  // initialisers must follow the member order of WitnessCorpusRow. The version constant equals the
  // witness's own version because of the first check.
  return WitnessCorpusRow{
      .peer_id = witness.peer_id,
      .claim_namespaces = witness.claim_namespaces,
      .merkle_root = hex_lower_32(witness.merkle_root),
      .signature = std::string(signature),
      .signature_ml_dsa_65 = *signature_ml_dsa_65,
      .pqc_key_id = std::string(pqc_key_id),
      .epoch_id = witness.epoch_id,
      .observed_at_unix_ms = witness.observed_at_unix_ms,
      .leaf_count = witness.leaf_count,
      .witness_version = SUPPORTED_WITNESS_VERSION,
  };
}

// Converts without verifying anything: the signatures and the key id are left behind, and the
// version is copied unchecked.
std::expected<verify::WholenessWitness, WholenessWitnessError> witness_from_corpus_row(
    const WitnessCorpusRow& row) {
  auto root = hex_decode_array<32>(row.merkle_root);
  // 32 bytes need exactly 64 digits. A good root with "00" appended has 66 and is refused, and
  // *root is read only after both tests have passed.
  if (row.merkle_root.size() != 64 || !root) return fail(WitnessKind::MalformedRoot);
  return verify::WholenessWitness{
      .peer_id = row.peer_id,
      .epoch_id = row.epoch_id,
      .observed_at_unix_ms = row.observed_at_unix_ms,
      .claim_namespaces = row.claim_namespaces,
      .merkle_root = *root,
      .leaf_count = row.leaf_count,
      .witness_version = row.witness_version,
  };
}

// Rows compare merkle_root as text, so writing a single case keeps equal roots equal.
std::string hex_lower_32(const verify::Hash32& bytes) { return hex_encode(bytes); }

}  // namespace morva::persist::records
