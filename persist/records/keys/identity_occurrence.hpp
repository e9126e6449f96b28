// Identity occurrence (one row of federation_identity_occurrences: a running occurrence's key
// bound to the identity it speaks for), its encryption public keys and signed wrapper, and the
// transport destination (one reachable address of an occurrence; no signature, no row hash).
//
// Invariants: declaration order is the written member order and the array-form order. Optional
// members are left out when none; encryption_pubkeys, when present, always carries both members.
// Readers check JSON types only (device_class set, base64 forms and key lengths are checked
// where occurrences are admitted).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::records {

struct EncryptionPubkeys {
  std::string x25519_base64;
  std::string ml_kem_768_base64;
  friend bool operator==(const EncryptionPubkeys&, const EncryptionPubkeys&) = default;
};

struct IdentityOccurrence {
  std::string identity_key_id;
  std::string occurrence_key_id;
  std::string device_class;
  std::optional<std::string> hardware_attestation;  // opaque base64, not decoded here
  Timestamp asserted_at;
  std::optional<Timestamp> valid_until;
  std::optional<EncryptionPubkeys> encryption_pubkeys;
  std::string persist_row_hash;
  friend bool operator==(const IdentityOccurrence&, const IdentityOccurrence&) = default;
};

// {"identity_occurrence": IdentityOccurrence} or [IdentityOccurrence].
struct SignedIdentityOccurrence {
  IdentityOccurrence identity_occurrence;
  friend bool operator==(const SignedIdentityOccurrence&, const SignedIdentityOccurrence&) = default;
};

struct TransportDestination {
  std::string occurrence_key_id;
  std::string transport_kind;
  std::string destination;
  Timestamp asserted_at;
  std::optional<Timestamp> last_seen_at;  // advisory liveness only
  friend bool operator==(const TransportDestination&, const TransportDestination&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::EncryptionPubkeys>;
extern template struct morva::json::Codecs<morva::persist::records::IdentityOccurrence>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::IdentityOccurrence>>;
extern template struct morva::json::Codecs<morva::persist::records::SignedIdentityOccurrence>;
extern template struct morva::json::Codecs<morva::persist::records::TransportDestination>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::TransportDestination>>;
