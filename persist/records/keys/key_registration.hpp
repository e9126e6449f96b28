// Key-registration provenance: the chain of registrations from a key up to the keys that signed
// it, the check that every link proves itself (its envelope canonicalises to the hash it declares
// and carries a valid hybrid signature by a key of the same chain), and the JSON forms of the
// chain and of the rooting verdict handed outward.
//
// Invariants: verify_key_registration is pure and reports only broken_provenance_link or
// unsigned_provenance_link, for the first failing link in chain order; an empty chain passes.
// Links are judged under Ed25519Fallback with no row age.
// Not here: the rooting walk (anchors, steward bootstrap, depth, cycles) that assembles chains.
#pragma once

#include "base/json/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::persist::records {

struct ProvenanceLink {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string identity_type;
  std::string identity_ref;
  std::string original_content_hash;  // lower-case hex as the row declares it
  json::Value registration_envelope;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;     // the signer: the parent in the chain, or key_id itself
  std::string scrub_timestamp;  // as stored text
  bool is_self_signed = false;
  friend bool operator==(const ProvenanceLink&, const ProvenanceLink&) = default;
};

struct ProvenanceChain {
  std::string key_id;
  std::vector<ProvenanceLink> chain;  // in the order the rooting walk assembled them
  bool terminates_at_steward_bootstrap = false;
  friend bool operator==(const ProvenanceChain&, const ProvenanceChain&) = default;
};

// Why a key is not rooted. Only the fields of the kind are meaningful (table order below).
struct RootingRejection {
  enum class Kind {
    UnknownKeyId,            // key_id
    PubkeyMismatch,          // key_id, claimed_pubkey_ed25519_base64, directory_pubkey_ed25519_base64
    BrokenProvenanceLink,    // key_id, missing_parent_key_id
    UnsignedProvenanceLink,  // key_id, signed_by_key_id, detail
    NotRootedAtSteward,      // key_id, identity_type
    TerminusNotInAnchor,     // key_id, terminus_pubkey_ed25519_base64
    CycleDetected,           // key_id
    OverDepth,               // max_depth
    DirectoryError,          // detail
  };
  Kind code = Kind::UnknownKeyId;
  std::string key_id;
  std::string claimed_pubkey_ed25519_base64;
  std::string directory_pubkey_ed25519_base64;
  std::string missing_parent_key_id;
  std::string signed_by_key_id;
  std::string detail;
  std::string identity_type;
  std::string terminus_pubkey_ed25519_base64;
  std::uint64_t max_depth = 0;

  // The reason as the JSON form names it: "unknown_key_id", "broken_provenance_link", ...
  [[nodiscard]] std::string_view reason() const;
  // The stable kind token: "rooting_" and the reason ("rooting_unknown_key_id", ...).
  [[nodiscard]] std::string_view kind() const;

  [[nodiscard]] static RootingRejection broken_provenance_link(std::string key_id,
                                                               std::string missing_parent_key_id);
  [[nodiscard]] static RootingRejection unsigned_provenance_link(std::string key_id,
                                                                 std::string signed_by_key_id,
                                                                 std::string detail);
  [[nodiscard]] static RootingRejection over_depth(std::uint64_t max_depth);

  friend bool operator==(const RootingRejection&, const RootingRejection&) = default;
};

// confirmed (the verified chain) or rejected.
using RootingVerdict = std::variant<ProvenanceChain, RootingRejection>;

// {"verdict":"confirmed","chain":{...}} or {"verdict":"rejected","reason":token, the kind's
// fields in order}; max_depth as a JSON integer, every other field a string.
[[nodiscard]] std::string write_rooting_verdict(const RootingVerdict& verdict);

[[nodiscard]] std::expected<void, RootingRejection> verify_key_registration(const ProvenanceChain& chain);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::ProvenanceLink>;
extern template struct morva::json::Codecs<morva::persist::records::ProvenanceChain>;
