// An in-memory FederationDirectory for the tests of the checks, rules and default operations
// written against the interface. It answers the reads those use (keys, attestation listings and
// the content-binding listing, occurrences, families, communities, key revocations and the three
// membership revocation listings, get_attestation) and the roster writes the roster changes call
// (member appends, revocation puts, hard cases); every other operation keeps its default.
//
// Invariants: the attestation listings return federation-tier rows only, newest asserted_at
// first, as the backends do; rows added later are newer unless a time is given. Occurrences list
// by ascending occurrence key, revocations in insertion order. An operation named in `failing`
// answers Backend "{name} failed" without reading or writing. Every read is logged in `reads`,
// every write in `writes`. A repeated hard-case id is ignored, as the store does.
// Not here: SQL, transactions, concurrency beyond the logs (they take a lock: an edge verifies on
// several threads).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/records/keys/revocation.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation::testing {

// The test clock: rows are asserted before it, expiries are set around it.
inline const Timestamp TEST_NOW = Timestamp::from_unix_seconds(1'900'000'000);

// The test clock moved by `seconds_from_now` (negative: before it).
inline Timestamp at(std::int64_t seconds_from_now) {
  // Works in whole seconds on either side of TEST_NOW: at(-60) is 1,899,999,940 and at(60) is
  // 1,900,000,060.
  return Timestamp::from_unix_seconds(TEST_NOW.unix_seconds() + seconds_from_now);
}

// The envelope {"dimension": dimension} of a "scores" or "consent" row.
inline json::Value dimension_envelope(std::string_view dimension) {
  // The envelope holds this one member. The type, subject and time that a signed row also names
  // are filled in by as_signed when the row is read back.
  return json::Value(json::Object{{"dimension", json::Value(dimension)}});
}

// Tests fill the row vectors directly or through the add, attest and revoke helpers, which neither
// log nor look at `failing`. The overridden operations first pass through read() or write(), then
// scan or change those same vectors. They return copies, so a caller that edits a result leaves
// the stored rows as they were.
class FakeDirectory : public FederationDirectory {
 public:
  std::vector<records::KeyRecord> keys;
  std::vector<records::Attestation> attestations;
  std::vector<records::IdentityOccurrence> occurrences;
  // Not mutable, unlike the other revocation lists: no overridden operation writes it, so its rows
  // come from revoke_key or from the test itself.
  std::vector<records::Revocation> key_revocations;
  // Mutable because the interface declares its operations const, including the member appends,
  // which change the stored group in place.
  mutable std::vector<records::Family> families;
  mutable std::vector<records::Community> communities;
  mutable std::vector<records::FamilyMembershipRevocation> family_revocations;
  mutable std::vector<records::CommunityMembershipRevocation> community_revocations;
  mutable std::vector<records::IdentityOccurrenceRevocation> occurrence_revocations;
  mutable std::vector<records::HardCaseEvent> hard_cases;
  // Holds the exact operation names passed to read() and write(), such as "lookup_public_key"; a
  // name that matches none of them fails nothing. The transparent comparator lets contains() take
  // a string_view without building a string.
  std::set<std::string, std::less<>> failing;
  // Rows read back as their owners signed them (see as_signed); false keeps them as stored.
  bool rows_signed = true;
  // Entries have the form operation(argument), for example "lookup_family(fam-1)". A read that is
  // made to fail is logged too. The lock guarding both logs is private, so a test should look at
  // them once its worker threads have finished.
  mutable std::vector<std::string> reads;
  // A write named in `failing` leaves no entry here, while one that passes that check is logged
  // even if it then changes nothing, such as a repeated hard case or an append to an unknown
  // group.
  mutable std::vector<std::string> writes;

  // Ids are not checked for duplicates. If the same id is added twice, lookup_public_key returns
  // the row added first.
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
    // The number is the row count before the push plus one, so the first row is "att-1". Erasing
    // rows from the vector would make later ids repeat.
    row.attestation_id = "att-" + std::to_string(attestations.size() + 1);
    row.attesting_key_id = std::move(by);
    row.attested_key_id = std::move(about);
    row.attestation_type = std::move(type);
    row.attestation_envelope = std::move(envelope);
    // The first row is asserted at 1,800,000,000 and the second one second later, so insertion
    // order decides the listing order. These times start 100,000,000 seconds before TEST_NOW.
    row.asserted_at =
        Timestamp::from_unix_seconds(1'800'000'000 + static_cast<std::int64_t>(attestations.size()));
    attestations.push_back(std::move(row));
    // The reference lets a test adjust the stored row, for instance its tier or time. It points
    // into the vector, so the next attest or delegate may reallocate and leave it dangling; finish
    // with it before adding another row.
    return attestations.back();
  }

  // A "delegates_to" row with the given scopes and, when given, its "sub_delegation" member.
  records::Attestation& delegate(std::string by, std::string to, std::vector<std::string> scopes,
                                 std::optional<bool> sub_delegation = std::nullopt) {
    // An empty scope list still produces a "scope" member holding an empty array, not an envelope
    // without the member.
    json::Array scope_values;
    for (auto& s : scopes) scope_values.emplace_back(std::move(s));
    json::Object envelope{{"scope", json::Value(std::move(scope_values))}};
    // Not given and false are different envelopes: nullopt leaves the member out, while false
    // writes "sub_delegation": false.
    if (sub_delegation) envelope.insert_or_assign("sub_delegation", json::Value(*sub_delegation));
    return attest(std::move(by), std::move(to), "delegates_to", json::Value(std::move(envelope)));
  }

  // The occurrence key comes first and the identity second, whereas revoke_occurrence takes the
  // identity first. Both are strings, so the compiler will not catch a swap. Unlike attest, this
  // does not advance a clock: without a time, each row gets the default Timestamp.
  void add_occurrence(std::string occurrence_key_id, std::string identity_key_id,
                      std::string device_class = "phone", Timestamp asserted_at = Timestamp()) {
    records::IdentityOccurrence occurrence;
    occurrence.occurrence_key_id = std::move(occurrence_key_id);
    occurrence.identity_key_id = std::move(identity_key_id);
    occurrence.device_class = std::move(device_class);
    occurrence.asserted_at = asserted_at;
    occurrences.push_back(std::move(occurrence));
  }

  // Removal rows taking effect at `effective_at` (past, present or future).
  void revoke_in_family(std::string family, std::string key_id, Timestamp effective_at) {
    // The row is built by position, so a change to the record's member order must be followed
    // here. The one instant fills both of its times. The family's member list is not touched: a
    // removed key still appears there, and the caller has to weigh the revocation against its own
    // clock.
    family_revocations.push_back(
        {std::move(family), std::move(key_id), effective_at, effective_at, {}, {}, {}});
  }
  void revoke_in_community(std::string community, std::string key_id, Timestamp effective_at) {
    community_revocations.push_back(
        {std::move(community), std::move(key_id), effective_at, effective_at, {}, {}, {}});
  }
  void revoke_occurrence(std::string identity, std::string occurrence_key_id, Timestamp effective_at) {
    // The occurrence row itself stays in `occurrences`, so lookups by occurrence or identity keep
    // returning it after the revocation.
    occurrence_revocations.push_back(
        {std::move(identity), std::move(occurrence_key_id), effective_at, effective_at, {}, {}, {}});
  }

  // members: (key id, role) pairs.
  void add_community(std::string id, std::string protocol,
                     std::vector<std::pair<std::string, std::optional<std::string>>> members) {
    records::Community community;
    community.community_key_id = std::move(id);
    community.consensus_protocol = std::move(protocol);
    // The bindings refer to elements of the by-value parameter, so moving out of them consumes
    // only this function's own copy. Repeated key ids are stored as given; the duplicate check is
    // in append, which this helper does not use.
    for (auto& [key_id, role] : members)
      community.members.push_back({std::move(key_id), Timestamp(), std::move(role)});
    communities.push_back(std::move(community));
  }

  void add_family(std::string id, std::vector<std::string> member_key_ids) {
    records::Family family;
    family.family_key_id = std::move(id);
    // Family members made here carry no role and a default Timestamp. A test that needs either
    // sets it on the stored family afterwards.
    for (auto& key_id : member_key_ids)
      family.members.push_back({std::move(key_id), Timestamp(), std::nullopt});
    families.push_back(std::move(family));
  }

  Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const override {
    if (auto failed = read("lookup_public_key", key_id)) return std::unexpected(*failed);
    // An unknown id is a successful empty optional, not an error. Revocations are not consulted,
    // so a revoked key is still found.
    return first_matching(keys, [&](const auto& k) { return k.key_id == key_id; });
  }

  // A revocation of `key_id` taking effect at `effective_at`.
  void revoke_key(std::string key_id, Timestamp effective_at) {
    records::Revocation revocation;
    // Numbered like the attestations, from the count before the push: the first is "rev-1". Both
    // times below take the same instant, so a revocation due in the future also has a future
    // revoked_at.
    revocation.revocation_id = "rev-" + std::to_string(key_revocations.size() + 1);
    revocation.revoked_key_id = std::move(key_id);
    revocation.revoked_at = effective_at;
    revocation.effective_at = effective_at;
    key_revocations.push_back(std::move(revocation));
  }

  Result<std::vector<Revocation>> revocations_for(std::string_view revoked_key_id) const override {
    // The inherited signing_rows gets here only after lookup_public_key found a key, so a known
    // key logs two reads and an unknown one logs one. An error from this call is kept in the
    // returned rows' revocations and does not fail signing_rows itself.
    if (auto failed = read("revocations_for", revoked_key_id)) return std::unexpected(*failed);
    // Selected by key alone, with no look at effective_at: revocations that are not yet in effect
    // are returned too.
    return matching(key_revocations, [&](const auto& r) { return r.revoked_key_id == revoked_key_id; });
  }

  Result<std::vector<Attestation>> list_attestations_for(std::string_view key_id) const override {
    if (auto failed = read("list_attestations_for", key_id)) return std::unexpected(*failed);
    // Selects by the key the row is about; list_attestations_by selects by the key that made it. A
    // row from k1 about k2 is found here under k2 and there under k1.
    return listing([&](const Attestation& a) { return a.attested_key_id == key_id; });
  }

  Result<std::vector<Attestation>> list_attestations_by(std::string_view key_id) const override {
    if (auto failed = read("list_attestations_by", key_id)) return std::unexpected(*failed);
    return listing([&](const Attestation& a) { return a.attesting_key_id == key_id; });
  }

  // "scores" rows whose envelope's "evidence_refs" array holds the hash.
  Result<std::vector<Attestation>> attestations_binding_content(std::string_view content_id) const override {
    if (auto failed = read("attestations_binding_content", content_id)) return std::unexpected(*failed);
    return listing([&](const Attestation& a) {
      const json::Value* refs = a.attestation_envelope.find("evidence_refs");
      if (a.attestation_type != "scores" || refs == nullptr || !refs->is_array()) return false;
      // With "evidence_refs" of ["h1", 7], the content id "h1" matches and the number is passed
      // over, because the type is tested before as_string is called. An empty array matches
      // nothing.
      return std::any_of(refs->as_array().begin(), refs->as_array().end(), [&](const json::Value& ref) {
        return ref.is_string() && ref.as_string() == content_id;
      });
    });
  }

  Result<std::optional<Attestation>> get_attestation(std::string_view attestation_id) const override {
    if (auto failed = read("get_attestation", attestation_id)) return std::unexpected(*failed);
    // There is no tier filter here, so a row of another tier that the listings leave out can still
    // be fetched by its id.
    auto found =
        first_matching(attestations, [&](const auto& a) { return a.attestation_id == attestation_id; });
    // The signing members are added to the copy that was found; the stored row keeps its envelope.
    if (found) found = as_signed(std::move(*found));
    return found;
  }

  Result<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string_view occurrence_key_id) const override {
    if (auto failed = read("lookup_identity_for_occurrence", occurrence_key_id))
      return std::unexpected(*failed);
    return first_matching(occurrences,
                          [&](const auto& o) { return o.occurrence_key_id == occurrence_key_id; });
  }

  Result<std::optional<Community>> lookup_community(std::string_view community_key_id) const override {
    if (auto failed = read("lookup_community", community_key_id)) return std::unexpected(*failed);
    return first_matching(communities, [&](const auto& c) { return c.community_key_id == community_key_id; });
  }

  Result<std::vector<Family>> list_families_for_member(std::string_view member_key_id) const override {
    if (auto failed = read("list_families_for_member", member_key_id)) return std::unexpected(*failed);
    // Membership is judged by the stored member list alone. A key with a family revocation still
    // gets its families here, and the caller must apply list_family_membership_revocations_for
    // itself.
    return matching(families, [&](const auto& f) { return has_member(f, member_key_id); });
  }

  Result<std::vector<Community>> list_communities_for_member(std::string_view member_key_id) const override {
    if (auto failed = read("list_communities_for_member", member_key_id)) return std::unexpected(*failed);
    return matching(communities, [&](const auto& c) { return has_member(c, member_key_id); });
  }

  Result<std::optional<Family>> lookup_family(std::string_view family_key_id) const override {
    if (auto failed = read("lookup_family", family_key_id)) return std::unexpected(*failed);
    return first_matching(families, [&](const auto& f) { return f.family_key_id == family_key_id; });
  }

  Result<std::vector<IdentityOccurrence>> list_identity_occurrences_for(
      std::string_view identity_key_id) const override {
    if (auto failed = read("list_identity_occurrences_for", identity_key_id)) return std::unexpected(*failed);
    auto out = matching(occurrences, [&](const auto& o) { return o.identity_key_id == identity_key_id; });
    // Sorts the copy, so `occurrences` keeps its insertion order. Keys compare as strings, which
    // puts "occ-10" before "occ-2"; rows with equal keys stay in the order they were added.
    std::stable_sort(out.begin(), out.end(), [](const IdentityOccurrence& x, const IdentityOccurrence& y) {
      return x.occurrence_key_id < y.occurrence_key_id;
    });
    return out;
  }

  Result<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) const override {
    if (auto failed = read("list_identity_occurrence_revocations_for", identity_key_id))
      return std::unexpected(*failed);
    return matching(occurrence_revocations,
                    [&](const auto& r) { return r.identity_key_id == identity_key_id; });
  }

  Result<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family_key_id) const override {
    if (auto failed = read("list_family_membership_revocations_for", family_key_id))
      return std::unexpected(*failed);
    return matching(family_revocations, [&](const auto& r) { return r.family_key_id == family_key_id; });
  }

  Result<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string_view community_key_id) const override {
    if (auto failed = read("list_community_membership_revocations_for", community_key_id))
      return std::unexpected(*failed);
    return matching(community_revocations,
                    [&](const auto& r) { return r.community_key_id == community_key_id; });
  }

  Result<bool> add_family_member(std::string_view family_key_id, FamilyMember member) const override {
    if (auto failed = write("add_family_member", family_key_id)) return std::unexpected(*failed);
    // The pointer to member tells append which id field to compare, so families and communities
    // share one implementation. The trailing space in the text separates it from the id that
    // append adds.
    return append(families, &Family::family_key_id, family_key_id, std::move(member),
                  "add_family_member names unknown family_key_id ");
  }

  Result<bool> add_community_member(std::string_view community_key_id,
                                    CommunityMember member) const override {
    if (auto failed = write("add_community_member", community_key_id)) return std::unexpected(*failed);
    return append(communities, &Community::community_key_id, community_key_id, std::move(member),
                  "add_community_member names unknown community_key_id ");
  }

  Result<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) const override {
    // The log names the occurrence key, although the matching listing selects by identity. write()
    // copies the argument into its own string, so moving the revocation afterwards does not
    // disturb the log entry.
    if (auto failed = write("put_identity_occurrence_revocation", revocation.occurrence_key_id))
      return std::unexpected(*failed);
    occurrence_revocations.push_back(std::move(revocation));
    return {};
  }

  Result<void> put_family_membership_revocation(FamilyMembershipRevocation revocation) const override {
    // Logs the removed identity, not the family: removing k2 from fam-1 gives
    // "put_family_membership_revocation(k2)", whereas add_family_member logs the family id.
    if (auto failed = write("put_family_membership_revocation", revocation.removed_identity_key_id))
      return std::unexpected(*failed);
    family_revocations.push_back(std::move(revocation));
    return {};
  }

  Result<void> put_community_membership_revocation(CommunityMembershipRevocation revocation) const override {
    if (auto failed = write("put_community_membership_revocation", revocation.removed_identity_key_id))
      return std::unexpected(*failed);
    // Only the revocation is stored; the community's members stay as they are. Putting the same
    // revocation twice stores two rows.
    community_revocations.push_back(std::move(revocation));
    return {};
  }

  Result<void> record_hard_case(HardCaseEvent event) const override {
    // Logged before the duplicate check, so recording one event id twice gives two entries in
    // `writes` and one in `hard_cases`. The first event is kept even when the second differs in
    // its other fields.
    if (auto failed = write("record_hard_case", event.event_id)) return std::unexpected(*failed);
    for (const auto& e : hard_cases)
      if (e.event_id == event.event_id) return {};
    hard_cases.push_back(std::move(event));
    return {};
  }

 private:
  std::optional<Error> write(std::string_view operation, std::string_view argument) const {
    // Checked before logging, the reverse of read(). Callers return this error before they touch
    // any row, so a failed write changes nothing.
    if (failing.contains(operation)) return records::federation::backend(std::string(operation) + " failed");
    {
      // Held only while the log grows. The row vectors are changed outside it, so tests that write
      // from several threads must order those writes themselves.
      const std::scoped_lock held(log_lock());
      writes.push_back(std::string(operation) + "(" + std::string(argument) + ")");
    }
    return std::nullopt;
  }

  template <class Row, class Pred>
  static std::vector<Row> matching(const std::vector<Row>& rows, Pred matches) {
    std::vector<Row> out;
    for (const auto& r : rows)
      if (matches(r)) out.push_back(r);
    return out;
  }

  template <class Row, class Pred>
  static std::optional<Row> first_matching(const std::vector<Row>& rows, Pred matches) {
    for (const auto& r : rows)
      if (matches(r)) return r;
    return std::nullopt;
  }

  template <class Group>
  static bool has_member(const Group& group, std::string_view member_key_id) {
    return std::any_of(group.members.begin(), group.members.end(),
                       [&](const auto& m) { return m.key_id == member_key_id; });
  }

  template <class Group, class Member>
  static Result<bool> append(std::vector<Group>& groups, std::string Group::* key,
                             std::string_view group_key_id, Member member, std::string_view unknown) {
    // Adding b to a group of a and b returns false and leaves the existing entry, role included,
    // as it was; adding c returns true. The comparison uses the stored list, so a member with a
    // revocation also counts as present. Only the first group with the id is considered.
    for (auto& g : groups) {
      if (g.*key != group_key_id) continue;
      for (const auto& m : g.members)
        if (m.key_id == member.key_id) return false;
      g.members.push_back(std::move(member));
      return true;
    }
    // Reached when no group has the id, which is a caller error and not a false result, for
    // example "add_family_member names unknown family_key_id fam-9".
    return std::unexpected(
        records::federation::InvalidArgument{std::string(unknown) + std::string(group_key_id)});
  }

  // The logs' one lock: an edge's verification reads from its runtime's workers at once.
  static std::mutex& log_lock() {
    // A function-local static is initialised once even when threads race to it, and every
    // FakeDirectory in the process shares it. Since it is not a member, const operations can lock
    // it.
    static std::mutex lock;
    return lock;
  }

  std::optional<Error> read(std::string_view operation, std::string_view argument) const {
    {
      const std::scoped_lock held(log_lock());
      reads.push_back(std::string(operation) + "(" + std::string(argument) + ")");
    }
    // The set is read outside the lock, so a test should fill `failing` before it starts threads
    // that use the directory.
    if (!failing.contains(operation)) return std::nullopt;
    return records::federation::backend(std::string(operation) + " failed");
  }

  // A row as its owner signed it: its type, subject and time named in its envelope (a null one
  // made an object), unless the test stores rows whose members nobody signed.
  Attestation as_signed(Attestation a) const {
    if (!rows_signed) return a;
    // A row attested by k1 about k2 as "scores" with a null envelope reads back with
    // "attestation_type" "scores", "attested_key_id" "k2" and its "asserted_at". An envelope that
    // is neither null nor an object, such as an array, is returned unchanged.
    if (a.attestation_envelope.is_null()) a.attestation_envelope = json::Value(json::Object{});
    if (!a.attestation_envelope.is_object()) return a;
    json::Object& members = a.attestation_envelope.as_object();
    // Each member is added only if absent. A test can therefore put a conflicting value in the
    // envelope and have it survive, to exercise a mismatch between the envelope and the row.
    if (members.find("attestation_type") == nullptr)
      members.insert_or_assign("attestation_type", a.attestation_type);
    if (members.find("attested_key_id") == nullptr)
      members.insert_or_assign("attested_key_id", a.attested_key_id);
    // Taken from the row at read time, so a time changed through the reference from attest shows
    // up here as well.
    if (members.find("asserted_at") == nullptr)
      members.insert_or_assign("asserted_at", to_rfc3339(a.asserted_at));
    return a;
  }

  template <class Pred>
  std::vector<Attestation> listing(Pred matches) const {
    std::vector<Attestation> out;
    for (const auto& a : attestations)
      if (a.tier == records::DEFAULT_TIER && matches(a)) out.push_back(as_signed(a));
    // Strictly newer sorts first, so att-1 and att-2 with their default times come back as att-2,
    // att-1. The sort is stable: rows given the same time keep their insertion order.
    std::stable_sort(out.begin(), out.end(), [](const Attestation& x, const Attestation& y) {
      return x.asserted_at > y.asserted_at;
    });
    return out;
  }
};

}  // namespace morva::persist::federation::testing
