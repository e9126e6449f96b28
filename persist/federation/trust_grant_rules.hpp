// The rules a trust grant must meet before any backend stores it: both keys named, no self-trust,
// and trust domains exactly when the relationship is a registry one. Only the grant itself is
// looked at; whether the granted key is registered is the backend's own check.
#pragma once

#include "persist/records/federation_error.hpp"

#include <expected>

namespace morva::persist::records {
struct TrustGrant;
}

namespace morva::persist::federation {

// Nothing, or InvalidArgument with the first rule the grant breaks (rules run in a fixed order).
[[nodiscard]] std::expected<void, records::federation::Error> validate_trust_grant(
    const records::TrustGrant& grant);

}  // namespace morva::persist::federation
