// Declaration of the trust-topology filter.
#include "persist/records/attestations/delegation.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;

template <>
struct morva::json::Record<rec::FederationDirectoryFilter> {
  using T = rec::FederationDirectoryFilter;
  static constexpr std::string_view name = "FederationDirectoryFilter";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      defaulted("granter_key", &T::granter_key),
      defaulted("grantee_key", &T::grantee_key),
      defaulted("purpose", &T::purpose),
      defaulted("include_revoked", &T::include_revoked),
  };
};

template struct morva::json::Codecs<rec::FederationDirectoryFilter>;
