// The filter of the trust-topology query (FederationDirectoryFilter). The delegation graph's
// own records (DelegationGraph, DelegationEdge, WithdrawalEntry) are declared with the
// attestation record they are walked from (attestation.hpp).
//
// Invariants: every member may be absent; include_revoked defaults to false; an empty text is a
// set member. The reader does not require a granter or a grantee; the query does.
// Not here: the graph walk and the topology query.
#pragma once

#include "base/json/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::records {

struct FederationDirectoryFilter {
  std::optional<std::string> granter_key;
  std::optional<std::string> grantee_key;
  std::optional<std::string> purpose;  // matches the envelope's `dimension` exactly
  bool include_revoked = false;

  // The query's precondition: at least one of granter_key and grantee_key is set.
  [[nodiscard]] bool names_an_endpoint() const { return granter_key.has_value() || grantee_key.has_value(); }

  friend bool operator==(const FederationDirectoryFilter&, const FederationDirectoryFilter&) = default;
};

// Engine.federation_directory_query refuses an unreadable filter with this prefix and the
// reader's message.
inline constexpr std::string_view FEDERATION_DIRECTORY_FILTER_DECODE_PREFIX =
    "FederationDirectoryFilter decode: ";
// The query's invalid-argument refusal of a filter that names no endpoint.
inline constexpr std::string_view FEDERATION_DIRECTORY_FILTER_NO_ENDPOINT =
    "FederationDirectoryFilter must set at least one of granter_key or grantee_key";

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::FederationDirectoryFilter>;
