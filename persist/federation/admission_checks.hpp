// The read-only graph checks behind admission: the age band of a key, whether a key is bound to a
// human steward, and whether a delegation chain carrying a scope leads from one key to another.
//
// Invariants: the checks read only through FederationDirectory operations (so one body serves
// every backend), write nothing, hold no lock and keep nothing between calls. Missing or
// malformed rows only fail to prove a property (fail-closed); the first failed read ends a check
// with that error unchanged, never turned into an answer. A caller must not hold the SQLite
// connection lock while a check runs. Delegation walks never follow an expired edge nor one
// its granter withdrew or recanted.
// Not here: the refusals that follow an answer (the admission rules choose them).
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"

namespace morva::persist::federation {

// `unknown`: no usable age proof (not a presumption of adulthood).
enum class AgeBand { minor, adult, unknown };
// "minor", "adult", "unknown".
[[nodiscard]] std::string_view age_band_text(AgeBand band);

// Key ids compared byte for byte.
using KeyIdSet = std::set<std::string, std::less<>>;

inline constexpr std::size_t MAX_DELEGATION_DEPTH = 16;
inline constexpr std::string_view CONSENT_REVOCATION_SCOPE = "consent_revocation";

// The band from the key's federation-tier attestations, newest first: the newest unexpired
// "age_assurance:" row naming one band decides; else an unexpired self-declared minor gives
// minor (self-declaration only lowers); else unknown. One read.
[[nodiscard]] Result<AgeBand> age_band(const FederationDirectory& directory, std::string_view key_id,
                                       Timestamp now = Timestamp::now());

// True when a non-minor key has the "user" role itself or through the identity behind its
// occurrence, or when any key has a live (unexpired, not withdrawn) "delegates_to" from a
// registered "user"-role granter.
[[nodiscard]] Result<bool> is_steward_bound(const FederationDirectory& directory, std::string_view key_id,
                                            Timestamp now = Timestamp::now());

// Breadth-first walk over "delegates_to" rows carrying `scope`, from `issuer`, up to
// min(max_depth, 16) hops: true when a key of `targets` is reached (the issuer itself only by an
// edge back to it). Expired edges and edges their granter withdrew or recanted are never
// followed. `enforce_attenuation`: from the second hop on, a key passes authority on only when
// the edge that reached it allowed sub-delegation, and each hop's scopes must be a subset of the
// previous hop's. max_depth 0 answers false without a read.
[[nodiscard]] Result<bool> reaches_any_under_scope(const FederationDirectory& directory, std::string_view issuer,
                                                   std::string_view scope, std::size_t max_depth,
                                                   const KeyIdSet& targets, bool enforce_attenuation,
                                                   Timestamp now = Timestamp::now());

// The walk with scope "consent_revocation" and attenuation off.
[[nodiscard]] Result<bool> reaches_any_under_consent_revocation(const FederationDirectory& directory,
                                                                std::string_view issuer, const KeyIdSet& targets,
                                                                std::size_t max_depth,
                                                                Timestamp now = Timestamp::now());

}  // namespace morva::persist::federation
