// The one fold of revocations against an instant, for the interface's default roster reads and
// the store's helpers alike: a revocation counts when its `effective_at` is at or before the
// instant (the exact instant included).
//
// Invariants: pure; any record with an `effective_at` works, `key_of` picks the key it names.
// The sets view the revocations' texts, so they must not outlive them.
// Not here: listing the revocations, and what a caller drops once it knows the keys.
#pragma once

#include "base/time.hpp"

#include <string_view>
#include <unordered_set>

namespace morva::persist::federation {

// The key a membership revocation removes and the occurrence an occurrence revocation revokes.
inline constexpr auto removed_member_key = [](const auto& r) -> std::string_view {
  return r.removed_identity_key_id;
};
inline constexpr auto revoked_occurrence_key = [](const auto& r) -> std::string_view {
  return r.occurrence_key_id;
};

template <class Revocations, class KeyOf>
[[nodiscard]] std::unordered_set<std::string_view> keys_revoked_at(const Revocations& revocations,
                                                                   Timestamp at, KeyOf key_of) {
  std::unordered_set<std::string_view> out;
  for (const auto& r : revocations)
    if (r.effective_at <= at) out.insert(key_of(r));
  return out;
}

template <class Revocations, class KeyOf>
[[nodiscard]] bool key_revoked_at(const Revocations& revocations, std::string_view key, Timestamp at,
                                  KeyOf key_of) {
  for (const auto& r : revocations)
    if (key_of(r) == key && r.effective_at <= at) return true;
  return false;
}

}  // namespace morva::persist::federation
