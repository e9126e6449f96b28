// Results of directory operations that are not stored records of their own: the read-back forms
// of accord rows, the active halt, consent answers, and the rows still waiting for their
// post-quantum signature.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "morva-verify-core/accord.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morva::persist::federation {

struct StoredAccordProposal {
  verify::AccordProposal proposal;
  std::optional<json::Value> authority_signature;
  std::string persist_row_hash;
  Timestamp created_at;
};

struct StoredAccordParticipation {
  verify::AccordParticipation participation;
  std::string pinned_pubkey;
  Timestamp server_arrival_at;
  std::string persist_row_hash;
};

struct StoredAccordDecision {
  verify::AccordDecision decision;
  std::optional<json::Value> steward_signatures;
  std::string persist_row_hash;
  Timestamp decided_at;
};

struct ActiveHalt {
  std::string family_key_id;
  std::string active_halt_id;
  Timestamp set_at;
  friend bool operator==(const ActiveHalt&, const ActiveHalt&) = default;
};

enum class ConsentState : std::uint8_t { Granted, Revoked, Expired };

struct ConsentSlaReport {
  std::uint64_t revocations_examined = 0;
  std::uint64_t sla_breaches = 0;
  std::uint64_t promotions_overdue = 0;
  friend bool operator==(const ConsentSlaReport&, const ConsentSlaReport&) = default;
};

// A key, attestation or revocation still waiting for its post-quantum signature: its id, the
// envelope that was signed, the classical signature (base64, as stored) and the key that made it.
struct PendingPqcRow {
  std::string id;
  json::Value envelope;
  std::string scrub_signature_classical;
  std::string scrub_key_id;
  friend bool operator==(const PendingPqcRow&, const PendingPqcRow&) = default;
};

}  // namespace morva::persist::federation
