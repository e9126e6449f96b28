// The rules in their fixed order; the first broken one names itself.
#include "persist/federation/trust_grant_rules.hpp"

#include "persist/records/attestations/trust_grant.hpp"

#include <fmt/format.h>

#include <string>

namespace morva::persist::federation {
namespace {

std::unexpected<records::federation::Error> invalid_grant(std::string text) {
  return std::unexpected(records::federation::Error(records::federation::InvalidArgument{std::move(text)}));
}

}  // namespace

std::expected<void, records::federation::Error> validate_trust_grant(const records::TrustGrant& grant) {
  if (grant.key.empty()) return invalid_grant("grant.key must be non-empty");
  if (grant.trusted_by.empty()) return invalid_grant("grant.trusted_by must be non-empty");
  // Runs after both emptiness checks, so two empty keys are reported as an empty grant.key and not
  // as self-trust. The comparison is exact: "Key" and "key" count as two different keys.
  if (grant.trusted_by == grant.key)
    return invalid_grant(
        fmt::format("grant.trusted_by must differ from grant.key (no self-trust); got {}", grant.key));
  // A missing list and a present but empty one both count as no domains, so a registry grant fails
  // on either.
  const bool has_domains = grant.trust_domains && !grant.trust_domains->empty();
  if (grant.trust_relationship == records::TrustRelationship::registry && !has_domains)
    return invalid_grant("Registry-relationship grants require a non-empty trust_domains list");
  // Tests presence, not content: a direct grant holding an empty list is refused too, which a test
  // of has_domains would let through.
  if (grant.trust_relationship == records::TrustRelationship::direct && grant.trust_domains)
    return invalid_grant("Direct-relationship grants must have trust_domains=None");
  return {};
}

}  // namespace morva::persist::federation
