// The members the three membership-revocation tables share (occurrence, family and community
// revocations), as each backend's row decoder reads them, and the record built from them.
#pragma once

#include "base/time.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::store {

struct RevocationFields {
  std::string group;
  std::string member;
  Timestamp first_time;
  Timestamp effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;
};

// IdentityOccurrenceRevocation, FamilyMembershipRevocation or CommunityMembershipRevocation: the
// same members in the same order.
template <class Revocation>
[[nodiscard]] Revocation revocation_from(RevocationFields&& f) {
  return Revocation{std::move(f.group),
                    std::move(f.member),
                    f.first_time,
                    f.effective_at,
                    std::move(f.reason),
                    std::move(f.witness_set),
                    std::move(f.persist_row_hash)};
}

}  // namespace morva::persist::store
