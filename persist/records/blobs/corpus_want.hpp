// The corpus-want records: which content ids a node wants under one cohort scope, the largest
// object it takes and the budget it has left. The unsigned document (`CorpusWantPayload`, the
// argument of the build) and its signed wire form (`CorpusWantWire`, the payload's six members
// followed by the two signature halves as standard base64).
//
// Invariants: the readers check kinds only (every member required, none null, integers unsigned
// 64-bit); the suppressed scopes and the order of `want` are the shape check's
// (morva-verify-core, whose document type the payload is). The wire form is written with all
// eight members in declaration order.
// Not here: shape rules, signing bytes, signing, verification and admission of an object.
#pragma once

#include "base/json/json.hpp"
#include "morva-verify-core/storage_budget_doc.hpp"

#include <string>

namespace morva::persist::records {

using CorpusWantPayload = verify::CorpusWantPayload;

// The payload's members come first, so a wire form is also the payload it signs.
struct CorpusWantWire : CorpusWantPayload {
  std::string signature_ed25519_base64;
  // Covers the signing bytes followed by the Ed25519 signature bytes.
  std::string signature_ml_dsa_65_base64;
  bool operator==(const CorpusWantWire&) const = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::CorpusWantPayload>;
extern template struct morva::json::Codecs<morva::persist::records::CorpusWantWire>;
