// Provenance rooting of a federation key: the walk from a key's row up the rows that registered
// it (scrub_key_id pointers) to a self-signed terminus, and root_binding, which confirms a
// claimed (key id, Ed25519 key) pair only when that walk ends at a steward bootstrap key pinned
// in the accord-holder anchor and every link proves itself.
//
// Invariants: read-only; directory reads run one after another (at most 64 rows for the walk,
// one more for root_binding's own lookup, and one revocation read per link of a chain that got as
// far as the link check). root_binding never fails: every refusal, a failing directory included,
// is a rejected verdict. A link proves itself only while its key is in force now (validity window
// and revocations, through key_in_force): a revoked or expired key anywhere in the chain
// leaves the binding unconfirmed.
// Not here: the chain and verdict records and the per-link signature check
// (persist/records/keys/key_registration.hpp), registration admission (register.hpp).
#pragma once

#include "base/time.hpp"
#include "morva-verify-core/genesis.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/keys/key_registration.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace morva::persist::federation {

// The most links a provenance chain may hold.
inline constexpr std::uint64_t MAX_PROVENANCE_DEPTH = 64;

using ProvenanceWalk = std::variant<records::ProvenanceChain, records::RootingRejection>;

// The chain from `key_id` (first) to its self-signed terminus (last). Rejections: unknown_key_id
// (the first key has no row), broken_provenance_link (a parent has none), cycle_detected,
// over_depth (a 65th row would be needed), directory_error (the error's display text).
[[nodiscard]] ProvenanceWalk provenance_chain(const FederationDirectory& directory, std::string_view key_id);

// The verdict on the claim that `key_id` holds `claimed_pubkey_ed25519_base64` (compared as
// text with the stored key) and descends from a pinned steward bootstrap key, against the
// embedded accord-holder anchor at the current time.
[[nodiscard]] records::RootingVerdict root_binding(const FederationDirectory& directory,
                                                   std::string_view key_id,
                                                   std::string_view claimed_pubkey_ed25519_base64);

// The same against a given anchor and instant.
[[nodiscard]] records::RootingVerdict root_binding(const FederationDirectory& directory,
                                                   std::string_view key_id,
                                                   std::string_view claimed_pubkey_ed25519_base64,
                                                   std::span<const verify::Ed25519PublicKey> anchor,
                                                   Timestamp now);

// As root_binding against `anchor` at `now`, but a directory that cannot be read is the error, not
// a rejected verdict: for callers that decide authority on the verdict, where "not rooted" would
// turn a failed read into a refusal.
[[nodiscard]] Result<records::RootingVerdict> check_root_binding(
    const FederationDirectory& directory, std::string_view key_id,
    std::string_view claimed_pubkey_ed25519_base64, std::span<const verify::Ed25519PublicKey> anchor,
    Timestamp now);

}  // namespace morva::persist::federation
