// The storage-budget records: how a node divides its blob storage among cohort scopes. The
// unsigned document (`StorageBudgetPayload`, the argument of the build), its signed wire form
// (`StorageBudgetWire`, the payload's five fields followed by the two signature halves) and one
// scope's entry (`ScopeBudgetWire`).
//
// Invariants: the readers check JSON kinds only; order, duplicates, the suppressed scopes and
// the reserve rule are the shape check's (morva-verify-core, whose document types these are),
// after reading. The wire form is written with all seven members in declaration order.
// Not here: shape rules, signing bytes, signing and verification, supersession.
#pragma once

#include "base/json/json.hpp"
#include "morva-verify-core/storage_budget_doc.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace morva::persist::records {

// The document values are the verification core's own, so the shape rules, signing bytes and
// checks take what the readers give without a copy.
using ScopeBudgetWire = verify::ScopeBudgetWire;
using StorageBudgetPayload = verify::StorageBudgetPayload;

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
