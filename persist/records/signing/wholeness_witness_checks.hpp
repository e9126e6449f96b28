// The admission gate of wholeness witnesses: a witness becomes a corpus row only after its
// version, both halves of its hybrid signature, its keys and signatures (base64) and the
// wholeness-witness verification have passed. Also the conversion of a stored row back into a
// witness and the text form of a 32-byte root.
//
// Invariants: a `WitnessCorpusRow` is only ever built from a verified witness, so a stored row is
// a verified row; the first failing step is reported and nothing is built.
// Not here: the verification itself (morva-verify-core/wholeness_witness.hpp), storage and
// pruning of the corpus.
#pragma once

#include "morva-verify-core/wholeness_witness.hpp"
#include "persist/records/signing/wholeness_witness_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

// One row of wholeness_witness_corpus. The public keys that verified it are not kept.
struct WitnessCorpusRow {
  std::string peer_id;
  std::vector<std::string> claim_namespaces;
  std::string merkle_root;          // 64 lower-case hex characters
  std::string signature;            // Ed25519, base64 as received
  std::string signature_ml_dsa_65;  // ML-DSA-65, base64 as received
  std::string pqc_key_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = 1;
  friend bool operator==(const WitnessCorpusRow&, const WitnessCorpusRow&) = default;
};

inline constexpr std::uint16_t SUPPORTED_WITNESS_VERSION = 1;

// Version 1 only; both ML-DSA-65 texts present and non-empty (HybridRequired); strict base64 of
// keys (MalformedKey) and signatures (MalformedSignature); then the verification with the
// optional disclosed leaves. On success the row to store.
[[nodiscard]] std::expected<WitnessCorpusRow, WholenessWitnessError> verify_hybrid_b64(
    const verify::WholenessWitness& witness, std::string_view signature,
    const std::optional<std::string>& signature_ml_dsa_65, std::string_view pqc_key_id,
    std::string_view ed25519_public_key, const std::optional<std::string>& ml_dsa_65_public_key,
    std::optional<std::span<const std::string>> disclosed_leaves);

// The stored row as a witness; MalformedRoot unless merkle_root is 64 hex digits (either case).
[[nodiscard]] std::expected<verify::WholenessWitness, WholenessWitnessError> witness_from_corpus_row(
    const WitnessCorpusRow& row);

// Two lower-case hex digits per byte, in byte order.
[[nodiscard]] std::string hex_lower_32(const verify::Hash32& bytes);

}  // namespace morva::persist::records
