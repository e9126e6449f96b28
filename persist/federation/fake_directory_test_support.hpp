// An in-memory FederationDirectory for the tests of the checks and rules written against the
// interface. It answers only the reads those use (keys, attestation listings, occurrences,
// families, communities, get_attestation); every other operation keeps its default.
//
// Invariants: the listings return federation-tier rows only, newest asserted_at first, as the
// backends do; rows added later are newer unless a time is given. An operation named in
// `failing` answers Backend "{name} failed" without reading. Every read is logged in `reads`.
// Not here: writes, SQL, concurrency (one test thread).
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"

namespace morva::persist::federation::testing {

// The test clock: rows are asserted before it, expiries are set around it.
inline const Timestamp TEST_NOW = Timestamp::from_unix_seconds(1'900'000'000);

class FakeDirectory : public FederationDirectory {
 public:
  std::vector<records::KeyRecord> keys;
  std::vector<records::Attestation> attestations;
  std::vector<records::IdentityOccurrence> occurrences;
  std::vector<records::Family> families;
  std::vector<records::Community> communities;
  std::set<std::string, std::less<>> failing;
  mutable std::vector<std::string> reads;

  void add_key(std::string key_id, std::string identity_type) {
    records::KeyRecord key;
    key.key_id = std::move(key_id);
    key.identity_type = std::move(identity_type);
    keys.push_back(std::move(key));
  }

  // A federation-tier row from `by` about `about`, newer than every row added before it.
  records::Attestation& attest(std::string by, std::string about, std::string type,
                               json::Value envelope = json::Value()) {
    records::Attestation row;
    row.attestation_id = "att-" + std::to_string(attestations.size() + 1);
    row.attesting_key_id = std::move(by);
    row.attested_key_id = std::move(about);
    row.attestation_type = std::move(type);
    row.attestation_envelope = std::move(envelope);
    row.asserted_at = Timestamp::from_unix_seconds(1'800'000'000 + static_cast<std::int64_t>(attestations.size()));
    attestations.push_back(std::move(row));
    return attestations.back();
  }

  // A "delegates_to" row with the given scopes and, when given, its "sub_delegation" member.
  records::Attestation& delegate(std::string by, std::string to, std::vector<std::string> scopes,
                                 std::optional<bool> sub_delegation = std::nullopt) {
    json::Array scope_values;
    for (auto& s : scopes) scope_values.emplace_back(std::move(s));
    json::Object envelope{{"scope", json::Value(std::move(scope_values))}};
    if (sub_delegation) envelope.insert_or_assign("sub_delegation", json::Value(*sub_delegation));
    return attest(std::move(by), std::move(to), "delegates_to", json::Value(std::move(envelope)));
  }

  void add_occurrence(std::string occurrence_key_id, std::string identity_key_id) {
    records::IdentityOccurrence occurrence;
    occurrence.occurrence_key_id = std::move(occurrence_key_id);
    occurrence.identity_key_id = std::move(identity_key_id);
    occurrences.push_back(std::move(occurrence));
  }

  // members: (key id, role) pairs.
  void add_community(std::string id, std::string protocol,
                     std::vector<std::pair<std::string, std::optional<std::string>>> members) {
    records::Community community;
    community.community_key_id = std::move(id);
    community.consensus_protocol = std::move(protocol);
    for (auto& [key_id, role] : members) community.members.push_back({std::move(key_id), Timestamp(), std::move(role)});
    communities.push_back(std::move(community));
  }

  void add_family(std::string id, std::vector<std::string> member_key_ids) {
    records::Family family;
    family.family_key_id = std::move(id);
    for (auto& key_id : member_key_ids) family.members.push_back({std::move(key_id), Timestamp(), std::nullopt});
    families.push_back(std::move(family));
  }

  Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const override {
    if (auto failed = read("lookup_public_key", key_id)) return std::unexpected(*failed);
    for (const auto& key : keys)
      if (key.key_id == key_id) return key;
    return std::nullopt;
  }

  Result<std::vector<Attestation>> list_attestations_for(std::string_view key_id) const override {
    if (auto failed = read("list_attestations_for", key_id)) return std::unexpected(*failed);
    return listing([&](const Attestation& a) { return a.attested_key_id == key_id; });
  }

  Result<std::vector<Attestation>> list_attestations_by(std::string_view key_id) const override {
    if (auto failed = read("list_attestations_by", key_id)) return std::unexpected(*failed);
    return listing([&](const Attestation& a) { return a.attesting_key_id == key_id; });
  }

  Result<std::optional<Attestation>> get_attestation(std::string_view attestation_id) const override {
    if (auto failed = read("get_attestation", attestation_id)) return std::unexpected(*failed);
    for (const auto& a : attestations)
      if (a.attestation_id == attestation_id) return a;
    return std::nullopt;
  }

  Result<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string_view occurrence_key_id) const override {
    if (auto failed = read("lookup_identity_for_occurrence", occurrence_key_id)) return std::unexpected(*failed);
    for (const auto& o : occurrences)
      if (o.occurrence_key_id == occurrence_key_id) return o;
    return std::nullopt;
  }

  Result<std::optional<Community>> lookup_community(std::string_view community_key_id) const override {
    if (auto failed = read("lookup_community", community_key_id)) return std::unexpected(*failed);
    for (const auto& c : communities)
      if (c.community_key_id == community_key_id) return c;
    return std::nullopt;
  }

  Result<std::vector<Family>> list_families_for_member(std::string_view member_key_id) const override {
    if (auto failed = read("list_families_for_member", member_key_id)) return std::unexpected(*failed);
    std::vector<Family> out;
    for (const auto& f : families)
      if (std::any_of(f.members.begin(), f.members.end(), [&](const auto& m) { return m.key_id == member_key_id; }))
        out.push_back(f);
    return out;
  }

  Result<std::vector<Community>> list_communities_for_member(std::string_view member_key_id) const override {
    if (auto failed = read("list_communities_for_member", member_key_id)) return std::unexpected(*failed);
    std::vector<Community> out;
    for (const auto& c : communities)
      if (std::any_of(c.members.begin(), c.members.end(), [&](const auto& m) { return m.key_id == member_key_id; }))
        out.push_back(c);
    return out;
  }

 private:
  std::optional<Error> read(std::string_view operation, std::string_view argument) const {
    reads.push_back(std::string(operation) + "(" + std::string(argument) + ")");
    if (!failing.contains(operation)) return std::nullopt;
    return records::federation::backend(std::string(operation) + " failed");
  }

  template <class Pred>
  std::vector<Attestation> listing(Pred matches) const {
    std::vector<Attestation> out;
    for (const auto& a : attestations)
      if (a.tier == records::DEFAULT_TIER && matches(a)) out.push_back(a);
    std::stable_sort(out.begin(), out.end(),
                     [](const Attestation& x, const Attestation& y) { return x.asserted_at > y.asserted_at; });
    return out;
  }
};

}  // namespace morva::persist::federation::testing
