// Steward bindings and scoped delegation reach, written once against the directory interface.
//
// Invariants: listings come newest first from the directory and are walked in that order; each
// query memoises the key revocations it reads, so a key costs at most one revocations_for per
// query. The walk marks a key visited when it is queued, so the first (breadth-first,
// newest-row-first) qualifying edge to a key fixes its scopes and sub-delegation flag.
// Not here: caching between calls, refusal texts.
#include "persist/federation/admission/admission_checks.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/federation/signed_terms.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

namespace morva::persist::federation {
namespace {

using records::Attestation;
using records::ReachabilityVerdict;

constexpr std::string_view USER_ROLE = "user";

// The end instant is inclusive: a row whose expires_at equals `now` is already expired. A row
// without expires_at does not expire.
bool is_expired(const Attestation& row, Timestamp now) { return row.expires_at && *row.expires_at <= now; }

// Leaves out a grant just when its envelope names a different community as text. With no community
// asked, a non-object envelope, or a "community_id" that is missing or not text, the grant stays
// in.
bool outside_community(const Attestation& grant, std::optional<std::string_view> community) {
  if (!community || !grant.attestation_envelope.is_object()) return false;
  const json::Value* named = grant.attestation_envelope.as_object().find("community_id");
  return named != nullptr && named->is_string() && named->as_string() != *community;
}

// A comma-separated segment of the identity type, trimmed, is exactly "user".
bool is_user_role(std::string_view identity_type) {
  // For "agent, user" the second segment trims to "user" and matches. "users", "User" and
  // "user-agent" do not, since the whole segment is compared with case kept.
  const std::vector<std::string> segments = records::split_commas(identity_type);
  return std::any_of(segments.begin(), segments.end(), [](const std::string& segment) {
    return text::trim_unicode_white_space(segment) == USER_ROLE;
  });
}

// An unregistered key answers false rather than an error, so callers can pass ids taken from rows
// without checking them first. A failed lookup is still returned as an error.
Result<bool> has_user_role(const FederationDirectory& directory, std::string_view key_id) {
  auto key = directory.lookup_public_key(key_id);
  MORVA_TRY(key);
  return key->has_value() && is_user_role((*key)->identity_type);
}

// One query's view of key revocations, each key read once.
class RevocationMemo {
 public:
  // Keeps a reference to the directory, so a memo must not outlive it. `now` is fixed here so that
  // one query judges every revocation at the same instant.
  RevocationMemo(const FederationDirectory& directory, Timestamp now) : directory_(directory), now_(now) {}

  // A failed read is returned without being stored, so the map holds real answers alone. Both true
  // and false are remembered.
  Result<bool> revoked(std::string_view key_id) {
    if (auto known = seen_.find(key_id); known != seen_.end()) return known->second;
    auto answer = key_revoked(directory_, key_id, now_);
    if (!answer) return answer;
    seen_.emplace(std::string(key_id), *answer);
    return answer;
  }

  // Neither end of the edge is revoked.
  Result<bool> edge_keys_standing(const Attestation& edge) {
    // The granter is asked first, and a revoked one settles the answer without a read for the
    // delegate.
    auto granter = revoked(edge.attesting_key_id);
    if (!granter) return granter;
    if (*granter) return false;
    auto delegate = revoked(edge.attested_key_id);
    if (!delegate) return delegate;
    return !*delegate;
  }

 private:
  const FederationDirectory& directory_;
  Timestamp now_;
  // The transparent comparator lets `find` take a string_view without building a string for each
  // lookup.
  std::map<std::string, bool, std::less<>> seen_;
};

// ---- anchors --------------------------------------------------------------------------------------

enum class AnchorKind { direct, occurrence, delegation };
// What a visitor answers after each anchor: `stop` ends the search before any further directory
// read, which is how the yes/no query stays cheap.
enum class Next { go_on, stop };

// Calls `found` with each anchor of `key_id` in the order they are tried, until it says stop.
template <class Found>
Result<void> for_each_anchor(const FederationDirectory& directory, std::string_view key_id, Timestamp now,
                             Found&& found) {
  // The band is read before anything else because it decides whether the key may anchor itself. A
  // failure here ends the query even for a key that holds the user role.
  auto band = age_band(directory, key_id, now);
  MORVA_TRY(band);

  // A minor skips both the direct and the occurrence anchor, whatever its identity_type says, and
  // can be bound only by the delegation loop below.
  if (*band != AgeBand::minor) {
    auto own = has_user_role(directory, key_id);
    MORVA_TRY(own);
    // The visitor runs only when the role holds, because && stops at the first false. A visitor
    // that answers go_on falls through to the occurrence and delegation anchors.
    if (*own && found(AnchorKind::direct, key_id) == Next::stop) return {};

    auto occurrence = directory.lookup_identity_for_occurrence(key_id);
    MORVA_TRY(occurrence);
    if (occurrence->has_value()) {
      // The reference points into `occurrence`, which lives to the end of this block, so it stays
      // valid through the visitor call.
      const std::string& identity = (*occurrence)->identity_key_id;
      auto identity_is_user = has_user_role(directory, identity);
      MORVA_TRY(identity_is_user);
      if (*identity_is_user && found(AnchorKind::occurrence, identity) == Next::stop) return {};
    }
  }

  auto rows = directory.list_attestations_for(key_id);
  MORVA_TRY(rows);
  RevocationMemo revocations(directory, now);
  for (const Attestation& row : *rows) {
    // These tests need only the row itself, so they come before the reads of the granter's key,
    // the revocations and the granter's listing.
    if (!signed_as(row, DELEGATES_TO) || is_expired(row, now)) continue;
    const std::string& granter = row.attesting_key_id;
    auto granter_is_user = has_user_role(directory, granter);
    MORVA_TRY(granter_is_user);
    if (!*granter_is_user) continue;
    // A revoked granter (or a revoked delegate) binds nothing, like an expired grant.
    auto standing = revocations.edge_keys_standing(row);
    MORVA_TRY(standing);
    if (!*standing) continue;
    // A grant is ended by its own granter, so retractions are looked for among the rows the
    // granter issued. A "withdraws" about this key from some third key is not in that listing and
    // changes nothing.
    auto granter_rows = directory.list_attestations_by(granter);
    MORVA_TRY(granter_rows);
    if (const Retractions retractions(*granter_rows); retractions.retracts(row)) continue;
    // A granter with two live grants to the key is reported twice. The collecting visitors put
    // anchors in a set, which removes the repeat.
    if (found(AnchorKind::delegation, granter) == Next::stop) return {};
  }
  return {};
}

// The set is already ordered and distinct, and copying it front to back keeps both.
// nodes_stewarded_by relies on that order for its binary search.
std::vector<std::string> sorted(KeyIdSet keys) { return {keys.begin(), keys.end()}; }

// ---- the walk -------------------------------------------------------------------------------------

struct ReasonFlags {
  // What a walk notes about edges to `target`, so that a "no" can be explained afterwards. The
  // view borrows the caller's key id, which must live as long as the walk.
  std::string_view target;
  // Set by any "delegates_to" row of the issuer, even one that is expired, retracted or without
  // the scope.
  bool root_delegates = false;
  // This flag and `retracted` are set by edges to the target at any depth the walk expands, not
  // only by the issuer's own edges.
  bool missing_scope = false;
  bool retracted = false;
};

// The settings of one walk. Views and pointers are borrowed and must outlive run_walk. Callers
// fill it by position, so reordering the fields would change what their arguments mean.
struct Walk {
  std::string_view issuer;
  std::string_view scope;
  std::size_t max_depth = 0;
  const KeyIdSet* targets = nullptr;  // none: collect every key reached
  bool attenuate = true;
  bool withdraws_aware = true;
  Timestamp now;
  ReasonFlags* reasons = nullptr;
  // Set: an edge whose envelope names another "community_id" carries nothing in this walk.
  std::optional<std::string_view> community = {};
};

// A key waiting to be expanded, with what the edge that reached it allows: `scopes` bounds the
// grants it may pass on, and `sub_delegation` says whether it may pass on any.
struct QueueEntry {
  std::string key_id;
  std::size_t depth = 0;
  std::optional<std::set<std::string>> scopes;  // none for the issuer
  bool sub_delegation = false;
};

// True when a target is reached; without targets every key reached goes into `collected`.
Result<bool> run_walk(const FederationDirectory& directory, const Walk& walk, KeyIdSet* collected) {
  // Returns before the directory is touched, so depth 0 costs no read and cannot fail.
  if (walk.max_depth == 0) return false;
  // A request for 100 edges becomes 16, while a request for 3 stays 3.
  const std::size_t cap = std::min(walk.max_depth, MAX_DELEGATION_DEPTH);

  RevocationMemo revocations(directory, walk.now);
  std::deque<QueueEntry> queue;
  queue.push_back(QueueEntry{std::string(walk.issuer), 0, std::nullopt, false});
  // The issuer starts out visited, so a cycle back to it is never queued again. It can still be
  // reported as reached, because that test comes before the visited test.
  KeyIdSet visited{std::string(walk.issuer)};

  while (!queue.empty()) {
    // The entry is moved out before the pop, since pop_front destroys the element and the loop
    // below still needs its scopes.
    const QueueEntry entry = std::move(queue.front());
    queue.pop_front();
    if (entry.depth >= cap) continue;
    // Beyond the issuer, authority passes only along edges that allowed sub-delegation.
    if (walk.attenuate && entry.scopes && !entry.sub_delegation) continue;

    auto rows = directory.list_attestations_by(entry.key_id);
    MORVA_TRY(rows);

    static const std::vector<Attestation> none;
    // With retractions switched off, an empty listing stands in, so nothing is found retracted.
    // `none` is static, so it outlives the Retractions object, and picking between two lvalues
    // copies no rows.
    const Retractions retractions(walk.withdraws_aware ? *rows : none);

    for (const Attestation& row : *rows) {
      if (!signed_as(row, DELEGATES_TO)) continue;
      const std::string& delegate = row.attested_key_id;
      ReasonFlags* reasons = walk.reasons;
      // Noted ahead of every other test, so that NoTrustRoots means the issuer issued no
      // delegation at all, not merely no useful one.
      if (reasons && entry.depth == 0) reasons->root_delegates = true;
      const bool about_target = reasons && delegate == reasons->target;
      // The scope test comes before the retraction test, so an edge to the target that lacks the
      // scope and is also retracted counts as missing_scope, not as retracted.
      if (!records::envelope_scope_contains(row.attestation_envelope, walk.scope)) {
        if (about_target) reasons->missing_scope = true;
        continue;
      }
      // Placed before the retraction test so that a retracted grant for another community leaves
      // no `retracted` mark.
      if (outside_community(row, walk.community)) continue;
      if (retractions.retracts(row)) {
        if (about_target) reasons->retracted = true;
        continue;
      }
      // std::includes needs both ranges sorted, which std::set provides. After an edge with {s,
      // t}, an edge with {s} passes and one with {s, u} is dropped because of u. The issuer has no
      // scopes, so its own edges are not compared.
      std::set<std::string> row_scopes = records::delegation_scope_from_envelope(row.attestation_envelope);
      if (walk.attenuate && entry.scopes &&
          !std::includes(entry.scopes->begin(), entry.scopes->end(), row_scopes.begin(), row_scopes.end()))
        continue;
      // An expired grant, or one whose granter or delegate key is revoked, carries nothing.
      if (is_expired(row, walk.now)) continue;
      auto standing = revocations.edge_keys_standing(row);
      MORVA_TRY(standing);
      if (!*standing) continue;

      if (walk.targets == nullptr) {
        // `collected` must be non-null whenever `targets` is null. A walk with targets does not
        // touch it, so those callers pass nullptr.
        collected->insert(delegate);
      } else if (walk.targets->contains(delegate)) {
        return true;
      }
      if (visited.contains(delegate)) continue;
      if (entry.depth + 1 >= cap) continue;  // reached at the last depth: never expanded
      visited.insert(delegate);
      // Moving row_scopes is fine here because this is its last use in the iteration.
      queue.push_back(QueueEntry{delegate, entry.depth + 1, std::move(row_scopes),
                                 records::envelope_sub_delegation(row.attestation_envelope)});
    }
  }
  // A collecting walk also ends here, so its false says nothing about what was reached; the answer
  // is in `collected`.
  return false;
}

}  // namespace

Result<bool> is_steward_bound(const FederationDirectory& directory, std::string_view key_id, Timestamp now) {
  bool bound = false;
  auto walked = for_each_anchor(directory, key_id, now, [&](AnchorKind, std::string_view) {
    bound = true;
    return Next::stop;
  });
  MORVA_TRY(walked);
  return bound;
}

Result<std::vector<std::string>> steward_bindings_of(const FederationDirectory& directory,
                                                     std::string_view key_id, Timestamp now) {
  KeyIdSet anchors;
  auto walked = for_each_anchor(directory, key_id, now, [&](AnchorKind, std::string_view anchor) {
    anchors.emplace(anchor);
    return Next::go_on;
  });
  MORVA_TRY(walked);
  return sorted(std::move(anchors));
}

Result<std::vector<std::string>> nodes_stewarded_by(const FederationDirectory& directory,
                                                    std::string_view steward_user_key_id, Timestamp now) {
  KeyIdSet candidates;
  auto issued = directory.list_attestations_by(steward_user_key_id);
  MORVA_TRY(issued);
  // Candidates are gathered loosely, with no look at expiry, retraction or revocation, because
  // steward_bindings_of judges each of them below.
  for (const Attestation& row : *issued)
    if (signed_as(row, DELEGATES_TO)) candidates.insert(row.attested_key_id);
  auto occurrences = directory.list_identity_occurrences_for(steward_user_key_id);
  MORVA_TRY(occurrences);
  for (const records::IdentityOccurrence& occurrence : *occurrences)
    candidates.insert(occurrence.occurrence_key_id);
  // The steward's own key is a candidate too: an adult user key is its own direct anchor and so
  // appears in its own list.
  candidates.emplace(steward_user_key_id);

  std::vector<std::string> stewarded;  // ascending: the candidates are
  for (const std::string& candidate : candidates) {
    auto anchors = steward_bindings_of(directory, candidate, now);
    MORVA_TRY(anchors);
    if (std::binary_search(anchors->begin(), anchors->end(), steward_user_key_id, std::less<>{}))
      stewarded.push_back(candidate);
  }
  return stewarded;
}

Result<std::vector<std::string>> steward_binding_chain(const FederationDirectory& directory,
                                                       std::string_view key_id, Timestamp now) {
  std::vector<std::string> chain;
  KeyIdSet granters;
  auto walked = for_each_anchor(directory, key_id, now, [&](AnchorKind kind, std::string_view anchor) {
    // Direct and occurrence anchors are tried first and stop the search, so arriving here means
    // neither exists. The search goes on because a later row may come from a smaller granter.
    if (kind == AnchorKind::delegation) {
      granters.emplace(anchor);
      return Next::go_on;
    }
    if (kind == AnchorKind::occurrence) chain.emplace_back(anchor);
    chain.emplace_back(key_id);
    return Next::stop;
  });
  MORVA_TRY(walked);
  // Rows arrive newest first, but the set orders granters by bytes, so live grants from "kb" and
  // "dave" to "bot" give [dave, bot] whichever is newer.
  if (chain.empty() && !granters.empty()) chain = {*granters.begin(), std::string(key_id)};
  return chain;
}

Result<bool> reaches_any_under_scope(const FederationDirectory& directory, std::string_view issuer,
                                     std::string_view scope, std::size_t max_depth, const KeyIdSet& targets,
                                     bool attenuate, bool withdraws_aware, Timestamp now,
                                     std::optional<std::string_view> community) {
  return run_walk(
      directory,
      Walk{issuer, scope, max_depth, &targets, attenuate, withdraws_aware, now, nullptr, community}, nullptr);
}

Result<KeyIdSet> delegates_under_scope(const FederationDirectory& directory, std::string_view issuer,
                                       std::string_view scope, std::size_t max_depth, bool attenuate,
                                       bool withdraws_aware, Timestamp now,
                                       std::optional<std::string_view> community) {
  KeyIdSet reached;
  auto walked = run_walk(
      directory, Walk{issuer, scope, max_depth, nullptr, attenuate, withdraws_aware, now, nullptr, community},
      &reached);
  MORVA_TRY(walked);
  return reached;
}

Result<bool> reachable_under_scope(const FederationDirectory& directory, std::string_view issuer_key_id,
                                   std::string_view target_key_id, std::string_view scope,
                                   std::size_t max_depth, Timestamp now) {
  const KeyIdSet targets{std::string(target_key_id)};
  return reaches_any_under_scope(directory, issuer_key_id, scope, max_depth, targets, true, true, now);
}

ReachabilityVerdict reachable_under_scope_with_reasons(const FederationDirectory& directory,
                                                       std::string_view issuer_key_id,
                                                       std::string_view target_key_id, std::string_view scope,
                                                       std::size_t max_depth, Timestamp now) {
  // Must stay ahead of the walk: run_walk would return false with no flag set, and the checks
  // below would then answer NoTrustRoots.
  if (max_depth == 0) return ReachabilityVerdict::SignerUnreached;
  const KeyIdSet targets{std::string(target_key_id)};
  ReasonFlags reasons{target_key_id};
  auto reached = run_walk(
      directory, Walk{issuer_key_id, scope, max_depth, &targets, true, true, now, &reasons}, nullptr);
  // Flags noted before a failed read are dropped, since an unfinished walk cannot say why the
  // target was not reached.
  if (!reached) return ReachabilityVerdict::SubstrateUnavailable;
  if (*reached) return ReachabilityVerdict::Reachable;
  // The order ranks the reasons: a retracted edge that carried the scope outranks an edge without
  // it, and both outrank the state of the issuer's own grants.
  if (reasons.retracted) return ReachabilityVerdict::RetractedAtRoot;
  if (reasons.missing_scope) return ReachabilityVerdict::MissingScope;
  if (!reasons.root_delegates) return ReachabilityVerdict::NoTrustRoots;
  return ReachabilityVerdict::SignerUnreached;
}

std::string_view reachability_verdict_token(ReachabilityVerdict verdict) {
  switch (verdict) {
    case ReachabilityVerdict::Reachable:
      return "reachable";
    case ReachabilityVerdict::RetractedAtRoot:
      return "retracted_at_root";
    case ReachabilityVerdict::MissingScope:
      return "missing_scope";
    case ReachabilityVerdict::SignerUnreached:
      return "signer_unreached";
    case ReachabilityVerdict::SubstrateUnavailable:
      return "substrate_unavailable";
    // Shares the return after the switch, which also gives the function a result for a value
    // outside the enumerators.
    case ReachabilityVerdict::NoTrustRoots:
      break;
  }
  return "no_trust_roots";
}

Result<bool> reaches_any_under_consent_revocation(const FederationDirectory& directory,
                                                  std::string_view issuer, const KeyIdSet& targets,
                                                  std::size_t max_depth, Timestamp now) {
  // With attenuation off, a chain goes on even where an edge did not allow sub-delegation or a
  // later edge lists wider scopes. Expiry, retraction and key revocation still cut it.
  return reaches_any_under_scope(directory, issuer, CONSENT_REVOCATION_SCOPE, max_depth, targets,
                                 /*attenuate=*/false, /*withdraws_aware=*/true, now);
}

}  // namespace morva::persist::federation
