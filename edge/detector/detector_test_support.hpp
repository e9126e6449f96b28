// Test support for the detectors: a verifier directory whose key lookups answer from two sets.
// Test code only.
#pragma once

#include "edge/detector/probe_detector.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge::testing {

// Resolves the keys in `known` (none by default: every sender is external); every lookup of a key
// in `failing` fails. Signatures always verify.
class LookupDirectory final : public VerifierDirectory {
 public:
  std::set<std::string, std::less<>> known;
  std::set<std::string, std::less<>> failing;
  mutable int lookups = 0;

  std::expected<persist::records::VerifyOutcome, persist::federation::DirectoryVerifyFailure>
  verify_hybrid_via_directory(ByteView, std::string_view, std::string_view, std::optional<std::string_view>,
                              const persist::records::HybridPolicy&, std::optional<Duration>) const override {
    return persist::records::VerifyOutcome{persist::records::outcome::HybridVerified{}};
  }
  std::expected<std::vector<AccordHolderKey>, EdgeError> list_accord_holders() const override { return {}; }
  std::expected<std::optional<std::array<std::uint8_t, 32>>, EdgeError> lookup_ed25519_pubkey(
      std::string_view key_id) const override {
    ++lookups;
    if (failing.contains(key_id)) return std::unexpected(EdgeError::persist("lookup failed"));
    if (known.contains(key_id)) return std::array<std::uint8_t, 32>{};
    return std::nullopt;
  }
};

}  // namespace morva::edge::testing
