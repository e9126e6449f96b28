// Declarations of the location proof and its wrapper.
#include "persist/records/keys/location_proof.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::required;

template <>
struct morva::json::Record<rec::LocationProof> {
  using T = rec::LocationProof;
  static constexpr std::string_view name = "LocationProof";
  // The three optional members are `defaulted` so that a short array names the position of the
  // required persist_row_hash (7): the array form needs all eight elements.
  static constexpr auto fields = std::tuple{
      required("subject_key_id", &T::subject_key_id),
      required("cell_id", &T::cell_id),
      required("cell_resolution", &T::cell_resolution),
      required("asserted_at", &T::asserted_at),
      defaulted("valid_until", &T::valid_until),
      defaulted("attestation_evidence", &T::attestation_evidence),
      defaulted("withdrawn_at", &T::withdrawn_at),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

template <>
struct morva::json::Record<rec::SignedLocationProof> {
  static constexpr std::string_view name = "SignedLocationProof";
  static constexpr auto fields =
      std::tuple{required("location_proof", &rec::SignedLocationProof::location_proof)};
};

template struct morva::json::Codecs<rec::LocationProof>;
template struct morva::json::Codecs<std::vector<rec::LocationProof>>;
template struct morva::json::Codecs<rec::SignedLocationProof>;
