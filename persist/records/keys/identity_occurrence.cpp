// Declarations of the identity occurrence, its keys and wrapper, and the transport destination.
#include "persist/records/keys/identity_occurrence.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::required;

template <>
struct morva::json::Record<rec::EncryptionPubkeys> {
  using T = rec::EncryptionPubkeys;
  static constexpr std::string_view name = "EncryptionPubkeys";
  // Neither half is defaulted, so a keys object with one of them fails the whole occurrence
  // instead of reading as no keys.
  static constexpr auto fields = std::tuple{
      required("x25519_base64", &T::x25519_base64),
      required("ml_kem_768_base64", &T::ml_kem_768_base64),
  };
};

template <>
struct morva::json::Record<rec::IdentityOccurrence> {
  using T = rec::IdentityOccurrence;
  static constexpr std::string_view name = "IdentityOccurrence";
  // The defaulted members stand among required ones. An object may omit them, but an array has to
  // hold their places, with null for none, because the required persist_row_hash comes last.
  static constexpr auto fields = std::tuple{
      required("identity_key_id", &T::identity_key_id),
      required("occurrence_key_id", &T::occurrence_key_id),
      required("device_class", &T::device_class),
      defaulted("hardware_attestation", &T::hardware_attestation),
      required("asserted_at", &T::asserted_at),
      defaulted("valid_until", &T::valid_until),
      defaulted("encryption_pubkeys", &T::encryption_pubkeys),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

template <>
struct morva::json::Record<rec::SignedIdentityOccurrence> {
  // With a single member, the array form of the wrapper is a one-element array around the
  // occurrence.
  static constexpr std::string_view name = "SignedIdentityOccurrence";
  static constexpr auto fields =
      std::tuple{required("identity_occurrence", &rec::SignedIdentityOccurrence::identity_occurrence)};
};

template <>
struct morva::json::Record<rec::TransportDestination> {
  using T = rec::TransportDestination;
  static constexpr std::string_view name = "TransportDestination";
  // last_seen_at is both defaulted and last, so a four-element array reads. A required member
  // placed after it would make such arrays fail.
  static constexpr auto fields = std::tuple{
      required("occurrence_key_id", &T::occurrence_key_id),
      required("transport_kind", &T::transport_kind),
      required("destination", &T::destination),
      required("asserted_at", &T::asserted_at),
      defaulted("last_seen_at", &T::last_seen_at),
  };
};

// A list is a type of its own to Codecs, so the vectors need their own lines. Each line matches an
// extern declaration in the header, and the two sets have to change together.
template struct morva::json::Codecs<rec::EncryptionPubkeys>;
template struct morva::json::Codecs<rec::IdentityOccurrence>;
template struct morva::json::Codecs<std::vector<rec::IdentityOccurrence>>;
template struct morva::json::Codecs<rec::SignedIdentityOccurrence>;
template struct morva::json::Codecs<rec::TransportDestination>;
template struct morva::json::Codecs<std::vector<rec::TransportDestination>>;
