// The read-only graph queries behind admission: whether and to whom a key is bound to a human
// steward, and whether a chain of scoped delegations leads from one key to others.
//
// Invariants: the queries read only through FederationDirectory operations (so one body serves
// every implementor), one call at a time; they write nothing, hold no lock and keep nothing
// between calls; the clock is read once per query (the `now` argument). Fail-closed: a missing
// or malformed row only fails to prove a binding or an edge; the first failed read ends a query
// with that error unchanged, except the reasoned reachability, which answers
// SubstrateUnavailable. A live delegation edge is an unexpired "delegates_to" that its granter
// has not withdrawn or recanted and whose granter and delegate keys carry no key revocation in
// effect; nothing else confers a binding or carries a walk. A caller must not hold the SQLite
// connection lock while a query runs.
// Not here: the refusals that follow an answer (the admission rules choose them); the age band
// (age_band.hpp); moderators and duty holders (admission_moderators.hpp).
#pragma once

#include "base/time.hpp"
#include "persist/federation/age_band.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/enums.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation {

// Key ids compared byte for byte.
using KeyIdSet = std::set<std::string, std::less<>>;

// The deepest any delegation walk goes, in edges; a larger requested depth is lowered to it.
inline constexpr std::size_t MAX_DELEGATION_DEPTH = 16;
inline constexpr std::string_view CONSENT_REVOCATION_SCOPE = "consent_revocation";

// ---- steward bindings ---------------------------------------------------------------------------
// The anchors of a key K, tried in this order: K itself when K is not a minor and its
// identity_type has the segment "user" (split at ",", segments trimmed); the identity behind K's
// occurrence row under the same two conditions; the granter of each live "delegates_to" to K
// whose granter is such a user key. A minor is therefore bound only by a delegation (a guardian).

// True at the first anchor found; later reads are not made.
[[nodiscard]] Result<bool> is_steward_bound(const FederationDirectory& directory, std::string_view key_id,
                                            Timestamp now = Timestamp::now());

// Every anchor of the key, distinct, ascending by bytes; empty when it is not bound.
[[nodiscard]] Result<std::vector<std::string>> steward_bindings_of(const FederationDirectory& directory,
                                                                   std::string_view key_id,
                                                                   Timestamp now = Timestamp::now());

// The keys whose anchors include `steward_user_key_id`, among the keys it delegated to, its
// identity occurrences and itself; ascending by bytes.
[[nodiscard]] Result<std::vector<std::string>> nodes_stewarded_by(const FederationDirectory& directory,
                                                                  std::string_view steward_user_key_id,
                                                                  Timestamp now = Timestamp::now());

// The binding path, anchor first: [K] for a direct anchor, [identity, K] for an occurrence
// anchor, else [G, K] with G the smallest delegation anchor; empty when the key is not bound.
[[nodiscard]] Result<std::vector<std::string>> steward_binding_chain(const FederationDirectory& directory,
                                                                     std::string_view key_id,
                                                                     Timestamp now = Timestamp::now());

// ---- scoped delegation reach ----------------------------------------------------------------------
// A breadth-first walk from `issuer` over live "delegates_to" edges carrying `scope` (the
// envelope's "scope" text, or a text element of its array), at most min(max_depth, 16) edges
// deep; a key is expanded at most once, and the first qualifying edge that reaches it fixes its
// scopes and sub-delegation flag. `attenuate`: beyond the issuer, a key passes authority on only
// when the edge that reached it had "sub_delegation" true, and each edge's scopes are a subset
// of the previous edge's. `withdraws_aware`: an edge to D is skipped when its granter issued a
// "withdraws" or "recants" about D (expiry and key revocations apply regardless). max_depth 0
// answers without a read. The issuer itself is reached only by an edge leading back to it.
// A retraction ends the grant it names, or, naming none of the granter's grants, every grant to
// that delegate made at or before it (a later grant renews). `community`: an edge whose envelope
// names another "community_id" carries nothing (an edge naming none counts everywhere).

// True when an edge reaches a key of `targets`.
[[nodiscard]] Result<bool> reaches_any_under_scope(const FederationDirectory& directory,
                                                   std::string_view issuer, std::string_view scope,
                                                   std::size_t max_depth, const KeyIdSet& targets,
                                                   bool attenuate, bool withdraws_aware,
                                                   Timestamp now = Timestamp::now(),
                                                   std::optional<std::string_view> community = std::nullopt);

// Every key an edge reaches.
[[nodiscard]] Result<KeyIdSet> delegates_under_scope(
    const FederationDirectory& directory, std::string_view issuer, std::string_view scope,
    std::size_t max_depth, bool attenuate, bool withdraws_aware, Timestamp now = Timestamp::now(),
    std::optional<std::string_view> community = std::nullopt);

// reaches_any_under_scope towards the one target, both switches on.
[[nodiscard]] Result<bool> reachable_under_scope(const FederationDirectory& directory,
                                                 std::string_view issuer_key_id,
                                                 std::string_view target_key_id, std::string_view scope,
                                                 std::size_t max_depth, Timestamp now = Timestamp::now());

// The same walk answering why: Reachable; else RetractedAtRoot when an edge to the target
// carried the scope but was retracted, MissingScope when one did not carry it, NoTrustRoots
// when the issuer issued no "delegates_to" at all, SignerUnreached otherwise (and for max_depth
// 0). A failed read gives SubstrateUnavailable; never an error.
[[nodiscard]] records::ReachabilityVerdict reachable_under_scope_with_reasons(
    const FederationDirectory& directory, std::string_view issuer_key_id, std::string_view target_key_id,
    std::string_view scope, std::size_t max_depth, Timestamp now = Timestamp::now());

// "reachable", "retracted_at_root", "missing_scope", "signer_unreached", "substrate_unavailable",
// "no_trust_roots".
[[nodiscard]] std::string_view reachability_verdict_token(records::ReachabilityVerdict verdict);

// The walk with scope "consent_revocation", attenuation off and retractions honoured.
[[nodiscard]] Result<bool> reaches_any_under_consent_revocation(const FederationDirectory& directory,
                                                                std::string_view issuer,
                                                                const KeyIdSet& targets,
                                                                std::size_t max_depth,
                                                                Timestamp now = Timestamp::now());

}  // namespace morva::persist::federation
