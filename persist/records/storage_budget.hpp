// The storage-budget records: how a node divides its blob storage among cohort scopes. The
// unsigned document (`StorageBudgetPayload`, the argument of the build), its signed wire form
// (`StorageBudgetWire`, the payload's five fields followed by the two signature halves) and one
// scope's entry (`ScopeBudgetWire`).
//
// Invariants: the readers check JSON kinds only; order, duplicates, the suppressed scopes and
// the reserve rule are the shape check's (morva-verify-core), after reading. The wire form is
// written with all seven members in declaration order.
// Not here: shape rules, signing bytes, signing and verification, supersession.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace morva::persist::records {

struct ScopeBudgetWire {
  std::string cohort_scope;  // free text; the shape rules refuse "self" and "family"
  std::uint64_t budget_bytes = 0;
  std::uint64_t pin_reserve_bytes = 0;  // part of budget_bytes kept for pinned content
  bool operator==(const ScopeBudgetWire&) const = default;
};

struct StorageBudgetPayload {
  std::string node_id;  // documents are versions of one another when these are byte-equal
  std::string epoch_id;
  std::uint64_t revision = 0;
  std::vector<ScopeBudgetWire> scopes;
  std::vector<std::string> pinned_class;
  bool operator==(const StorageBudgetPayload&) const = default;
};

// The payload's fields come first, so a wire form is also the payload it signs.
struct StorageBudgetWire : StorageBudgetPayload {
  std::string signature_ed25519_base64;
  // Covers the signing bytes followed by the Ed25519 signature bytes.
  std::string signature_ml_dsa_65_base64;
  bool operator==(const StorageBudgetWire&) const = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::ScopeBudgetWire>;
extern template struct morva::json::Codecs<morva::persist::records::StorageBudgetPayload>;
extern template struct morva::json::Codecs<morva::persist::records::StorageBudgetWire>;
