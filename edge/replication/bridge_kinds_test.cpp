// The bridge beyond keys and attestations: every per-subject kind summarized and served through
// its own listing, the signed ones applied through their put and the unsigned ones refused, and the
// time-ordered kinds read one keyset page per summary.
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "edge/replication/bridge.hpp"
#include "edge/replication/replication_test_support.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::edge::replication {
namespace {

using testing::digest_of;
using testing::hash_text;
using wire::EnvelopeKind;
namespace records = persist::records;

// The fake with the puts and listings the other kinds need; every put is written down.
class KindsDirectory final : public persist::federation::testing::FakeDirectory {
 public:
  Result<void> put_identity_occurrence(IdentityOccurrence o) const override {
    return note("occurrence", o.occurrence_key_id);
  }
  Result<void> put_family(Family f) const override { return note("family", f.family_key_id); }
  Result<void> put_community(Community c) const override { return note("community", c.community_key_id); }
  Result<void> put_location_proof(LocationProof p) const override { return note("location", p.cell_id); }
  Result<std::vector<LocationProof>> list_location_proofs_for(std::string_view subject) const override {
    std::vector<LocationProof> out;
    for (const auto& p : proofs)
      if (p.subject_key_id == subject) out.push_back(p);
    return out;
  }
  Result<std::vector<Organization>> list_organizations_since(
      std::optional<persist::federation::ListingCursor> after, std::uint32_t limit) const override {
    ++listings;
    std::vector<Organization> out;
    for (const auto& o : organizations) {  // kept in (asserted_at, attestation_id) order
      if (after && (o.asserted_at < after->asserted_at ||
                    (o.asserted_at == after->asserted_at &&
                     (!after->attestation_id || o.attestation_id <= *after->attestation_id))))
        continue;
      if (out.size() == limit) break;
      out.push_back(o);
    }
    return out;
  }
  Result<void> put_organization(SignedOrganization o, const std::vector<ThresholdMember>& key_directory,
                                const std::vector<std::string>& root_stewards) const override {
    return note("organization", o.organization.attestation_id + "/" + std::to_string(key_directory.size()) +
                                    "/" + std::to_string(root_stewards.size()));
  }

  Result<void> note(std::string what, std::string id) const {
    puts.push_back(what + ":" + id);
    return {};
  }
  mutable std::vector<std::string> puts;
  mutable int listings = 0;
  std::vector<records::LocationProof> proofs;
  std::vector<records::Organization> organizations;
};

// A source directory holding one row of each subject kind for subject "s".
std::shared_ptr<KindsDirectory> kinds_source() {
  auto source = std::make_shared<KindsDirectory>();
  const Timestamp at = Timestamp::from_unix_millis(1'700'000'000'123);
  records::IdentityOccurrence occurrence;
  occurrence.identity_key_id = "s";
  occurrence.occurrence_key_id = "occ-1";
  occurrence.asserted_at = at;
  occurrence.persist_row_hash = hash_text("occurrence");
  source->occurrences.push_back(occurrence);
  source->add_family("fam-1", {"s"});
  source->families.back().founded_at = at;
  source->families.back().persist_row_hash = hash_text("family");
  records::Community community;
  community.community_key_id = "com-1";
  community.members.push_back({"s", at, std::nullopt});
  community.founded_at = at;
  community.persist_row_hash = hash_text("community");
  source->communities.push_back(community);
  records::IdentityOccurrenceRevocation occ_rev;
  occ_rev.identity_key_id = "s";
  occ_rev.occurrence_key_id = "occ-1";
  occ_rev.revoked_at = at;
  occ_rev.persist_row_hash = hash_text("occurrence_revocation");
  source->occurrence_revocations.push_back(occ_rev);
  records::FamilyMembershipRevocation fam_rev;  // of a family that is itself the subject
  fam_rev.family_key_id = "s";
  fam_rev.removed_identity_key_id = "m";
  fam_rev.removed_at = at;
  fam_rev.persist_row_hash = hash_text("family_membership_revocation");
  source->family_revocations.push_back(fam_rev);
  records::CommunityMembershipRevocation com_rev;  // of another community: not the subject's
  com_rev.community_key_id = "com-1";
  com_rev.removed_identity_key_id = "s";
  com_rev.removed_at = at;
  com_rev.persist_row_hash = hash_text("community_membership_revocation");
  source->community_revocations.push_back(com_rev);
  records::LocationProof proof;
  proof.subject_key_id = "s";
  proof.cell_id = "8a2a1072b59ffff";
  proof.asserted_at = at;
  proof.persist_row_hash = hash_text("location_proof");
  source->proofs.push_back(proof);

  return source;
}

using SubjectKindCase = std::tuple<EnvelopeKind, std::string, std::string>;

const std::vector<SubjectKindCase>& subject_kind_cases() {
  static const std::vector<SubjectKindCase> cases = {
      {EnvelopeKind::IdentityOccurrence, "occurrence", "occurrence:occ-1"},
      {EnvelopeKind::Family, "family", "family:fam-1"},
      {EnvelopeKind::Community, "community", "community:com-1"},
      {EnvelopeKind::IdentityOccurrenceRevocation, "occurrence_revocation",
       "put_identity_occurrence_revocation(occ-1)"},
      {EnvelopeKind::FamilyMembershipRevocation, "family_membership_revocation",
       "put_family_membership_revocation(m)"},
      {EnvelopeKind::LocationProof, "location_proof", "location:8a2a1072b59ffff"},
  };
  return cases;
}

class ReplicationBridgeSubjectKinds : public ::testing::TestWithParam<SubjectKindCase> {};

TEST_P(ReplicationBridgeSubjectKinds, EachSubjectKindIsListedServedAndAppliedThroughItsOwnOperations) {
  const auto& [kind, seed, put] = GetParam();
  ReplicationBridge from(kinds_source(), {"s"});
  auto target = std::make_shared<KindsDirectory>();
  ReplicationBridge to(target, {"s"});
  const auto refs = from.summary(kind);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].envelope_hash, digest_of(seed));
  EXPECT_EQ(refs[0].seq, 1'700'000'000'123u);
  auto envelope = from.lookup(kind, digest_of(seed));
  ASSERT_TRUE(envelope);
  EXPECT_FALSE(to.apply(EnvelopeKind::Key, *envelope, "s"));  // not the kind's signed form
  if (kind == EnvelopeKind::LocationProof) {
    // A proof carries no signature: only its subject, as the transport authenticated it, states it.
    EXPECT_FALSE(to.apply(kind, *envelope, "another-peer"));
    EXPECT_TRUE(target->puts.empty() || target->puts.back() != put);
  }
  const auto& log = put.find('(') != std::string::npos ? target->writes : target->puts;
  if (kind != EnvelopeKind::LocationProof) {
    // No signature in the row proves its writer holds the group or identity key it speaks for,
    // not even when the sender is a member: the row is refused and nothing is put.
    const std::size_t before = log.size();
    EXPECT_FALSE(to.apply(kind, *envelope, "s"));
    EXPECT_EQ(log.size(), before);
    return;
  }
  EXPECT_TRUE(to.apply(kind, *envelope, "s"));
  EXPECT_EQ(log.back(), put);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplicationBridgeSubjectKinds, ::testing::ValuesIn(subject_kind_cases()),
                         morva::test::row_names(subject_kind_cases(),
                                                [](const SubjectKindCase& row) { return std::get<1>(row); }));

TEST(ReplicationBridgeKinds, ACommunityMembershipRevocationOfAnotherCommunityIsNotListed) {
  ReplicationBridge from(kinds_source(), {"s"});
  EXPECT_TRUE(from.summary(EnvelopeKind::CommunityMembershipRevocation).empty());
}

// A peer pushes a family of a key it does not hold, naming itself the only founder: on a real
// store of either backend nothing is written, so it cannot later decide the family's changes.
class ReplicationBridgeUnsignedFamily : public persist::store::testing::EachBackend {};

TEST_P(ReplicationBridgeUnsignedFamily, AnUnsignedFamilyPushedByAPeerIsNotStored) {
  persist::federation::FederationDirectory& directory =
      on_postgres() ? static_cast<persist::federation::FederationDirectory&>(*backends().postgres())
                    : backends().sqlite();
  static int run = 0;
  const std::string family_key = "victim-family-" + std::to_string(run++);
  if (auto* pg = dynamic_cast<persist::store::PostgresBackend*>(&directory))
    persist::store::testing::insert_fixture_key(*pg, family_key);
  else
    persist::store::testing::insert_fixture_key(backends().sqlite(), family_key);
  records::Family family;
  family.family_key_id = family_key;
  family.family_name = "taken";
  family.members.push_back({"pusher", Timestamp::from_unix_seconds(1'700'000'000), "founder"});
  family.founded_at = Timestamp::from_unix_seconds(1'700'000'000);
  family.consensus_protocol = "founder_only";
  const std::string text = json::write_compact(records::SignedFamily{family});
  const Bytes envelope(text.begin(), text.end());
  std::shared_ptr<persist::federation::FederationDirectory> shared(std::shared_ptr<void>(), &directory);
  ReplicationBridge bridge(shared, {"pusher"});
  EXPECT_FALSE(bridge.apply(EnvelopeKind::Family, envelope, "pusher"));
  auto stored = directory.lookup_family(family_key);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_FALSE(stored->has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, ReplicationBridgeUnsignedFamily, persist::store::testing::each_backend(),
                         persist::store::testing::backend_name);

records::Organization organization(std::string id, std::int64_t second) {
  records::Organization o;
  o.attestation_id = std::move(id);
  o.org_id = "org-" + o.attestation_id;
  o.asserted_at = Timestamp::from_unix_seconds(second);
  o.attesting_key_id = "steward";
  return o;
}

wire::Digest32 digest_of_signed(const records::Organization& o) {
  return crypto::sha256(*verify::jcs_canonical_bytes(json::to_value(records::SignedOrganization{o})));
}

TEST(ReplicationBridgeKinds, TimeOrderedKindsAreReadOnePagePerSummary) {
  auto dir = std::make_shared<KindsDirectory>();
  for (int i = 1; i <= 5; ++i) dir->organizations.push_back(organization("o" + std::to_string(i), 100 * i));
  ReplicationBridge bridge(dir, {}, std::nullopt, DEFAULT_ENVELOPE_CACHE_CAPACITY, 2);

  const auto page = [&] {
    std::vector<wire::Digest32> hashes;
    for (const auto& ref : bridge.summary(EnvelopeKind::Organization)) hashes.push_back(ref.envelope_hash);
    return hashes;
  };
  const auto org = [&](int i) { return digest_of_signed(dir->organizations[i - 1]); };
  EXPECT_EQ(page(), (std::vector<wire::Digest32>{org(1), org(2)}));
  EXPECT_EQ(page(), (std::vector<wire::Digest32>{org(3), org(4)}));
  EXPECT_EQ(page(), (std::vector<wire::Digest32>{org(5)}));
  EXPECT_EQ(page(), (std::vector<wire::Digest32>{org(1), org(2)}));  // a short page starts again
  EXPECT_EQ(dir->listings, 4);

  // A peer's page is judged against the local rows of its window only.
  dir->listings = 0;
  const wire::Digest32 theirs = digest_of("their org");
  auto want =
      bridge.missing(EnvelopeKind::Organization, {{org(3), 300'000}, {theirs, 300'000}, {org(4), 400'000}});
  EXPECT_EQ(want, (std::vector<wire::Digest32>{theirs}));
  EXPECT_LE(dir->listings, 2);

  // Served from the page just summarized; admitted only with an admission context.
  auto envelope = bridge.lookup(EnvelopeKind::Organization, org(1));
  ASSERT_TRUE(envelope);
  auto target = std::make_shared<KindsDirectory>();
  ReplicationBridge to(target, {});
  EXPECT_FALSE(to.apply(EnvelopeKind::Organization, *envelope, "peer"));
  EXPECT_TRUE(target->puts.empty());
  to.set_org_admission({[] { return std::vector<verify::ThresholdMember>(1); },
                        [] { return std::vector<std::string>{"root-1", "root-2"}; },
                        [] { return std::vector<verify::ThresholdMember>{}; }});
  EXPECT_TRUE(to.apply(EnvelopeKind::Organization, *envelope, "peer"));
  // The named members and root stewards reach the put only as the directory vouches for them
  // (none here: unregistered), as through the engine's own put.
  EXPECT_EQ(target->puts, (std::vector<std::string>{"organization:o1/0/0"}));
}

}  // namespace
}  // namespace morva::edge::replication
