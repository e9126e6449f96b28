// Texts of WholenessWitnessError; they carry the em dash and the section sign as written.
#include "persist/records/signing/wholeness_witness_error.hpp"

#include "base/text_forms.hpp"

namespace morva::persist::records {

// The readable form. detail_ is appended unquoted and only for the kinds that carry one; the
// others have fixed texts.
std::string WholenessWitnessError::message() const {
  switch (kind_) {
    case Kind::HybridRequired:
      return "wholeness witness classical-only / ML-DSA-65 half missing (PQC-mandatory) — §19.0 hard cut";
    case Kind::HybridVerify:
      return "wholeness witness hybrid verify failed: " + detail_;
    case Kind::NamespaceInvalid:
      return "wholeness witness namespace invalid (empty or names self/anonymous) — WW-2";
    case Kind::RootMismatch:
      return "wholeness witness root mismatch (signed root != recompute over disclosed leaves)";
    case Kind::MalformedKey:
      return "wholeness witness malformed producer key: " + detail_;
    case Kind::MalformedSignature:
      return "wholeness witness malformed signature: " + detail_;
    case Kind::UnsupportedVersion:
      // The received version comes first, then the supported one: a version 2 witness gives
      // "unsupported wholeness witness_version 2 (this build supports 1)".
      return "unsupported wholeness witness_version " + std::to_string(got_) + " (this build supports " +
             std::to_string(supported_) + ")";
    case Kind::MalformedRoot:
      return "wholeness witness malformed merkle_root (not 64 hex chars)";
  }
  // Reached only for a value outside the enumerators, since each listed kind returns above.
  return {};
}

// The compact form, led by the kind's name, which the gate's table tests compare. Details pass
// through debug_str and appear in quotes, as in MalformedKey("ed25519 pubkey: Invalid padding"),
// so a changed detail text shows up here as well as in message().
std::string WholenessWitnessError::diagnostic() const {
  switch (kind_) {
    case Kind::HybridRequired:
      return "HybridRequired";
    case Kind::HybridVerify:
      return "HybridVerify(" + text::debug_str(detail_) + ")";
    case Kind::NamespaceInvalid:
      return "NamespaceInvalid";
    case Kind::RootMismatch:
      return "RootMismatch";
    case Kind::MalformedKey:
      return "MalformedKey(" + text::debug_str(detail_) + ")";
    case Kind::MalformedSignature:
      return "MalformedSignature(" + text::debug_str(detail_) + ")";
    case Kind::UnsupportedVersion:
      // This kind prints its two numbers by name and leaves detail_ out.
      return "UnsupportedVersion { got: " + std::to_string(got_) +
             ", supported: " + std::to_string(supported_) + " }";
    case Kind::MalformedRoot:
      return "MalformedRoot";
  }
  return {};
}

}  // namespace morva::persist::records
