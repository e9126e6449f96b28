// The attestation record (one row of federation_attestations), its signed wrapper, and the
// delegation graph the engine's delegates_to walk answers with.
//
// Invariants: declaration order is the written member order and the array-form order. The
// Attestation writers leave out weight, expires_at, scrub_signature_pqc, pqc_completed_at,
// withdraws_admission_rule and promoted_at when none, subject_key_ids when empty, and
// cohort_scope and tier when exactly "federation" (also their defaults on reading), so a record
// at its defaults hashes the same whether its input stated them or not. Readers check JSON types
// only (closed sets, the 1..4 rule range and hex forms are checked where rows are admitted).
// Not here: admission, signing, the graph walk.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct LocalAttestationInput;

inline constexpr std::string_view DEFAULT_COHORT_SCOPE = "federation";
inline constexpr std::string_view DEFAULT_TIER = "federation";
inline constexpr std::string_view LOCAL_TIER = "local";

struct Attestation {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attested_key_id;
  std::string attestation_type;
  std::optional<double> weight;
  Timestamp asserted_at;
  std::optional<Timestamp> expires_at;
  json::Value attestation_envelope;  // may be JSON null
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Timestamp scrub_timestamp;
  std::optional<Timestamp> pqc_completed_at;
  std::string persist_row_hash;
  std::vector<std::string> subject_key_ids;
  std::optional<std::uint8_t> withdraws_admission_rule;
  std::string cohort_scope = std::string(DEFAULT_COHORT_SCOPE);
  std::string tier = std::string(DEFAULT_TIER);
  std::optional<Timestamp> promoted_at;

  // The local-tier row stored for a local attestation input: deferred (empty) signature and
  // hash texts, scrub_key_id the attesting key, asserted_at and scrub_timestamp `now`, tier
  // "local"; attested_key_id falls back to the attesting key. Cannot fail.
  [[nodiscard]] static Attestation from_local_input(LocalAttestationInput input, std::string attestation_id,
                                                    Timestamp now);

  friend bool operator==(const Attestation&, const Attestation&) = default;
};

// {"attestation": Attestation} or [Attestation].
struct SignedAttestation {
  Attestation attestation;
  // Handed over by the key that signed it: replication sets it when the transport authenticated
  // the delivering peer as that key. No JSON form of the record carries it, so a relay's row, a
  // host's put and the C put are never the signer's own hand-over. A holder claim received after
  // its holder's take-back of the blob is the holder's claim again only so.
  bool from_signer = false;
  friend bool operator==(const SignedAttestation&, const SignedAttestation&) = default;
};

// Who withdrew a delegation edge, and how ("withdraws" or "recants"; any text reads).
struct WithdrawalEntry {
  std::string key_id;
  Timestamp withdrawn_at;
  std::string kind;
  friend bool operator==(const WithdrawalEntry&, const WithdrawalEntry&) = default;
};

// One delegates_to edge; a withdrawn edge stays listed and carries its withdrawal.
struct DelegationEdge {
  std::string from_key;
  std::string to_key;
  std::string scope;
  Timestamp granted_at;
  std::vector<std::string> evidence_refs;
  std::optional<WithdrawalEntry> withdrawn_by;  // left out when none
  std::uint64_t depth = 0;
  friend bool operator==(const DelegationEdge&, const DelegationEdge&) = default;
};

struct DelegationGraph {
  std::string root_key;
  std::uint64_t max_depth = 0;  // messages name it "usize"
  std::vector<DelegationEdge> edges;
  friend bool operator==(const DelegationGraph&, const DelegationGraph&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::Attestation>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::Attestation>>;
extern template struct morva::json::Codecs<morva::persist::records::SignedAttestation>;
extern template struct morva::json::Codecs<morva::persist::records::WithdrawalEntry>;
extern template struct morva::json::Codecs<morva::persist::records::DelegationEdge>;
extern template struct morva::json::Codecs<morva::persist::records::DelegationGraph>;
