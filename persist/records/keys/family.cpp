// Declarations of the family record and its wrapper.
#include "persist/records/keys/family.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::required;

template <>
struct morva::json::Record<rec::Family> {
  using T = rec::Family;
  static constexpr std::string_view name = "Family";
  // A member's place here is also its index in the array form. The defaulted flag sits before the
  // required hash, so an array can't drop it; moved to the end, six elements would read.
  static constexpr auto fields = std::tuple{
      required("family_key_id", &T::family_key_id),
      required("family_name", &T::family_name),
      required("members", &T::members),
      required("founded_at", &T::founded_at),
      required("consensus_protocol", &T::consensus_protocol),
      defaulted("consensus_protocol_entrenched", &T::consensus_protocol_entrenched),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

template <>
struct morva::json::Record<rec::SignedFamily> {
  static constexpr std::string_view name = "SignedFamily";
  static constexpr auto fields = std::tuple{required("family", &rec::SignedFamily::family)};
};

// These follow the Record specialisations, which must be declared before Codecs uses them. The
// header declares them extern, so dropping one leaves its users unresolved at link time.
template struct morva::json::Codecs<rec::Family>;
template struct morva::json::Codecs<std::vector<rec::Family>>;
template struct morva::json::Codecs<rec::SignedFamily>;
