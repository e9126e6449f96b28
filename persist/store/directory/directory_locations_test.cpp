// Location proofs and geographic communities on both backends: the refusals of a proof (who signed
// it, cell, time, subject), the stored hash, the listing order, and containment of a cell in
// community cells.
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_locations_cases {

using records::Community;
using records::LocationProof;
using testing::DualBackends;

// Cells under base cell 40 with digits 1 2 3 4 5 6 0 1 2, cut at resolutions 4, 5, 7, 8 and 9.
constexpr const char* CELL_R4 = "8450539ffffffff";
// The digit after the leading 8 is the cell's resolution, and a proof's claimed resolution has to
// agree with it. CELL_R7 is the finest of these that a proof may name; CELL_R8 is one step past
// the bound of 7.
constexpr const char* CELL_R5 = "85505397fffffff";
constexpr const char* CELL_R7 = "875053970ffffff";
constexpr const char* CELL_R8 = "8850539703fffff";
constexpr const char* CELL_R9 = "8950539702bffff";
constexpr const char* OTHER_R5 = "85525397fffffff";  // base cell 41

// 2025-10-09T08:53:20Z, in the past, so a proof asserted at T0 passes the future-date check, and
// later than the end of k-gone's validity.
const Timestamp T0 = Timestamp::from_unix_seconds(1'760'000'000);

// The keys of k1 and k-gone; k2's is another.
const verify::testing::HybridSigner& k1_signer() {
  // Made on first use and kept, so the key pair that add_keys registers is the one that signs the
  // proofs.
  static const verify::testing::HybridSigner s("k1", 0x31);
  return s;
}
const verify::testing::HybridSigner& k2_signer() {
  static const verify::testing::HybridSigner s("k2", 0x32);
  return s;
}

// `p` as `signer` signs it: its claim in the evidence, with both halves of the signature.
LocationProof signed_by(LocationProof p, const verify::testing::HybridSigner& signer = k1_signer()) {
  // The envelope is built from the fields as they stand now. A test that sets a claim member such
  // as valid_until or withdrawn_at afterwards has to sign again, or the evidence and the row
  // disagree.
  const json::Value envelope = federation::location_proof_envelope(p);
  // Signed over the canonical JSON bytes, so the signature does not depend on how the envelope
  // happens to be written out.
  const auto pair = signer.sign(*verify::jcs_canonical_bytes(envelope));
  p.attestation_evidence =
      federation::location_proof_evidence(envelope, base64_encode(pair.classical), base64_encode(pair.pqc));
  return p;
}

// Signed by k1's key, whoever the subject.
LocationProof proof(std::string cell, std::uint8_t resolution, Timestamp at = T0,
                    std::string subject = "k1") {
  // valid_until and withdrawn_at stay unset, which makes this an open-ended proof in force.
  LocationProof p;
  p.subject_key_id = std::move(subject);
  p.cell_id = std::move(cell);
  p.cell_resolution = resolution;
  p.asserted_at = at;
  // A wrong hash on purpose: admit_location overwrites it with the recomputed one, and the listing
  // tests would show "made-up" if it did not.
  p.persist_row_hash = "made-up";
  return signed_by(std::move(p));
}

// `p` signed, then `change` made to it.
LocationProof changed_after_signing(LocationProof p, const std::function<void(LocationProof&)>& change) {
  // The evidence is left alone, so it still vouches for the old values. Changing cell_id here
  // gives a row whose envelope names another cell, which is refused before anything is stored.
  change(p);
  return p;
}

// Turns the result into text, "ok" or the error's message, so one string comparison covers both
// success and refusal in the tables below.
std::string put(const federation::FederationDirectory& d, LocationProof p) {
  auto done = d.put_location_proof(std::move(p));
  return done ? "ok" : done.error().message();
}

// The subject keys k1, k2 and k-gone, whose validity has ended, on SQLite or (when `pg` is set)
// Postgres.
void add_keys(DualBackends& b, PostgresBackend* pg) {
  // k-gone shares k1's key pair, so a proof naming k-gone carries a signature that matches its key
  // and is refused for its validity alone. k2 has its own pair, so a proof naming k2 but signed by
  // k1 fails on the signature.
  for (const auto& [key_id, signer] :
       {std::pair{"k1", &k1_signer()}, std::pair{"k2", &k2_signer()}, std::pair{"k-gone", &k1_signer()}}) {
    testing::insert_hybrid_key(b, pg, key_id, base64_encode(signer->ed_public),
                               base64_encode(signer->pq_public));
  }
  // The validity is ended by a direct update after the insert. The return keeps the SQLite pass
  // away from the Postgres statement below.
  if (pg == nullptr) {
    b.sqlite_exec(
        "UPDATE federation_keys SET valid_until = '2025-01-01T00:00:00+00:00' WHERE key_id = 'k-gone'");
    return;
  }
  b.pg_exec(
      "UPDATE morvalens.federation_keys SET valid_until = '2025-01-01T00:00:00Z' WHERE key_id = 'k-gone'");
}

// CELL_R7 in capitals: the right cell at the right resolution, so its letter case is the one thing
// to refuse. The containment lookup is looser and does read capitals, as contained_cells shows.
constexpr const char* UPPER = "875053970FFFFFF";

struct ProofRefusalCase {
  const char* name;
  LocationProof proof;
  // Compared as a prefix because some messages go on with text the table leaves out, such as the
  // detail after "hybrid-verify: ".
  std::string expected_prefix;
};

const std::vector<ProofRefusalCase>& proof_refusal_cases() {
  // admit_location checks the signature first, so the rows about cells, resolution and times need
  // good evidence to reach the check they name. The later checks run in the order cell, rough
  // bound, future date, valid_until, withdrawn_at.
  static const std::vector<ProofRefusalCase> cases = {
      {"upper-case letter", proof(UPPER, 7),
       "invalid argument: location_proof cell_id must be lowercase hex (got " + std::string(UPPER) + ")"},
      {"empty cell", proof("", 7), "invalid argument: location_proof cell_id must be lowercase hex (got )"},
      {"not hex", proof("85zz", 5), "invalid argument: location_proof cell_id is not hex: 85zz"},
      {"not a cell", proof("80f5fffffffffff", 0),
       "invalid argument: location_proof cell_id is not a valid H3 cell: 80f5fffffffffff"},
      {"claim disagrees with the cell", proof(CELL_R9, 5),
       "invalid argument: location_proof cell_resolution 5 disagrees with cell_id's encoded resolution 9"},
      {"finer than the rough-only bound", proof(CELL_R8, 8),
       "invalid argument: location_proof resolution 8 exceeds the §0.8.1 rough-only bound (7) — "
       "over-precise "
       "location is refused"},
      {"unknown subject", proof(CELL_R7, 7, T0, "nobody"),
       "scrub-signature verification failed: location_proof subject_key_id nobody is not registered"},
      {"a subject whose key has expired", proof(CELL_R7, 7, T0, "k-gone"),
       "scrub-signature verification failed: location_proof subject_key_id k-gone is not in force"},
      // Another registered key named as subject: the signature is not that key's.
      {"another key's whereabouts", proof(CELL_R7, 7, T0, "k2"),
       "scrub-signature verification failed: location_proof hybrid-verify: "},
      {"no evidence",
       changed_after_signing(proof(CELL_R7, 7), [](LocationProof& p) { p.attestation_evidence.reset(); }),
       "scrub-signature verification failed: location_proof of \"k1\" has no attestation_evidence"},
      {"three random bytes of evidence",
       changed_after_signing(proof(CELL_R7, 7),
                             [](LocationProof& p) { p.attestation_evidence = Bytes{0x8f, 0x13, 0xc4}; }),
       "scrub-signature verification failed: location_proof attestation_evidence is not its subject's "
       "signature"},
      {"evidence of another form",
       changed_after_signing(proof(CELL_R7, 7),
                             [](LocationProof& p) {
                               // This parses as JSON but has neither the envelope nor the second
                               // signature half, unlike the three random bytes in the row before.
                               // Both rows expect the same refusal.
                               const std::string text = R"({"signature_classical": "AAAA"})";
                               p.attestation_evidence = Bytes(text.begin(), text.end());
                             }),
       "scrub-signature verification failed: location_proof attestation_evidence is not its subject's "
       "signature"},
      {"a place other than the one signed",
       changed_after_signing(proof(CELL_R7, 7), [](LocationProof& p) { p.cell_id = "875053971ffffff"; }),
       "scrub-signature verification failed: location_envelope member `cell_id` is \"875053970ffffff\" but "
       "the row's cell_id is \"875053971ffffff\""},
      {"withdrawn where the subject signed it in force",
       changed_after_signing(proof(CELL_R7, 7), [](LocationProof& p) { p.withdrawn_at = T0; }),
       "scrub-signature verification failed: location_envelope member `withdrawn_at` is null but the row's "
       "withdrawn_at is "},
      {"asserted thirty days ahead",
       proof(CELL_R7, 7, Timestamp::now().checked_add(Duration::from_secs(30 * 86'400)).value()),
       "clock-skew violation: "},
      {"valid until before it was asserted",
       [] {
         LocationProof p = proof(CELL_R7, 7);
         // 1,700,000,000 is 2023-11-14T22:13:20Z, before T0. Signing again below is what lets the
         // proof get past the signature check to the comparison of the two times.
         p.valid_until = Timestamp::from_unix_seconds(1'700'000'000);
         return signed_by(std::move(p));
       }(),
       "invalid argument: location_proof valid_until 2023-11-14T22:13:20Z is not after its asserted_at"},
      {"withdrawn before it was asserted",
       [] {
         LocationProof p = proof(CELL_R7, 7);
         // valid_until is unset here, so its check is passed over and the withdrawal time is the
         // one that fails.
         p.withdrawn_at = Timestamp::from_unix_seconds(1'700'000'000);
         return signed_by(std::move(p));
       }(),
       "invalid argument: location_proof withdrawn_at 2023-11-14T22:13:20Z is before its asserted_at"},
  };
  return cases;
}

// One set of backends for the table, the keys written once on each; every row is refused, so
// nothing is stored.
class LocationProofRefusals : public testing::DualBackendRows<ProofRefusalCase> {};

TEST_P(LocationProofRefusals, ProofsAreChecked) {
  const ProofRefusalCase& c = GetParam();
  DualBackends& b = backends();
  {
    SCOPED_TRACE("sqlite");
    // Keys are written once for each backend, since the rows share one set of backends and a
    // second insert would repeat the same key ids.
    if (first_use(&b.sqlite())) add_keys(b, nullptr);
    const std::string outcome = put(b.sqlite(), c.proof);
    EXPECT_TRUE(outcome.starts_with(c.expected_prefix)) << outcome;
  }
  // SQLite comes first, so its expectations have already run if the Postgres half is skipped.
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  if (first_use(pg)) add_keys(b, pg);
  const std::string outcome = put(*pg, c.proof);
  EXPECT_TRUE(outcome.starts_with(c.expected_prefix)) << outcome;
}

INSTANTIATE_TEST_SUITE_P(Rows, LocationProofRefusals, ::testing::ValuesIn(proof_refusal_cases()),
                         morva::test::row_names(proof_refusal_cases(), &ProofRefusalCase::name));

class LocationsTest : public ::testing::Test {
 protected:
  // The body runs once for each backend, so any counter or state it needs must be created inside
  // it to start afresh. An ASSERT that fails in the body leaves the body only, and the Postgres
  // pass still follows.
  void on_both(const std::function<void(federation::FederationDirectory&)>& body) {
    add_keys(b_, nullptr);
    {
      SCOPED_TRACE("sqlite");
      body(b_.sqlite());
    }
    MORVA_PG_BACKEND_OR_SKIP(b_, pg);
    add_keys(b_, pg);
    SCOPED_TRACE("postgres");
    body(*pg);
  }
  DualBackends b_;
};

TEST_F(LocationsTest, ProofsAreCheckedStoredOnceAndListedOldestFirst) {
  on_both([](federation::FederationDirectory& d) {
    // A first proof is stored; the same proof again is a no-op.
    struct Case {
      const char* name;
      LocationProof proof;
      std::string expected_prefix;
    };
    // "ok" alone does not tell an insert from a no-op; the count of two in k1's listing below
    // does. The k2 row shares the instant T0 with k1's without conflict, because a held row is
    // found by subject and instant together.
    const Case cases[] = {
        {"resolution 7", proof(CELL_R7, 7), "ok"},
        {"the same proof again", proof(CELL_R7, 7), "ok"},
        {"another subject's own", signed_by(proof(CELL_R5, 5, T0, "k2"), k2_signer()), "ok"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string outcome = put(d, c.proof);
      EXPECT_TRUE(outcome.starts_with(c.expected_prefix)) << outcome;
    }

    // An earlier, withdrawn proof is listed first, its evidence as signed; an unknown key lists
    // nothing.
    LocationProof withdrawn = proof(CELL_R5, 5, Timestamp::from_unix_seconds(1'750'000'000));
    // T0 is 10,000,000 seconds after this proof's assertion, so both times pass their checks. No
    // row is held at that instant, so a proof that arrives already withdrawn is simply inserted.
    withdrawn.withdrawn_at = T0;
    withdrawn.valid_until = T0;
    withdrawn = signed_by(std::move(withdrawn));
    ASSERT_EQ(put(d, withdrawn), "ok");
    auto listed = d.list_location_proofs_for("k1");
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    // put received a copy, so this one still has the made-up hash and takes the recomputed one
    // before the comparison.
    withdrawn.persist_row_hash = *records::compute_row_hash(withdrawn);
    EXPECT_EQ((*listed)[0], withdrawn);
    // Built and signed afresh rather than kept from the first put, so the match relies on the
    // signer giving the same signature for the same claim.
    LocationProof stored = proof(CELL_R7, 7);
    stored.persist_row_hash = *records::compute_row_hash(stored);
    EXPECT_EQ((*listed)[1], stored);
    EXPECT_EQ(d.list_location_proofs_for("k2")->size(), 1u);
    // A key that is not registered gives an empty list, not an error.
    EXPECT_TRUE(d.list_location_proofs_for("k3")->empty());
  });
}

// A proof stands until its subject withdraws it: the subject's signed withdrawal (the same claim
// with withdrawn_at) supersedes it, once; nobody else's word does, the same record again is a
// no-op, and nothing puts a withdrawn proof back in force or another claim at its instant.
TEST_F(LocationsTest, TheSubjectsSignedWithdrawalSupersedesItsProof) {
  // 1,000 seconds after T0, which is 09:10:00Z; the withdrawal is 60 seconds later, at 09:11:00Z.
  // The expected messages below spell out both times.
  const Timestamp at = Timestamp::from_unix_seconds(1'760'001'000);
  const Timestamp withdrawn_at = Timestamp::from_unix_seconds(1'760'001'060);
  const LocationProof in_force = proof(CELL_R7, 7, at);
  const auto withdrawal = [&](Timestamp when, const verify::testing::HybridSigner& signer) {
    // Starts from the same claim, since a withdrawal that changed the cell, resolution or validity
    // would be a Conflict.
    LocationProof p = in_force;
    p.withdrawn_at = when;
    return signed_by(std::move(p), signer);
  };
  on_both([&](federation::FederationDirectory& d) {
    struct Case {
      const char* name;
      LocationProof proof;
      std::string outcome;  // "ok" or a part of the refusal
      bool in_force_after;
    };
    // The order matters: each step meets the row the earlier ones left. The wrongly signed and the
    // stamped withdrawals are refused before any write, so the proof is still in force when the
    // subject's own withdrawal arrives. The last two steps then meet a withdrawn row.
    const Case cases[] = {
        {"the proof", in_force, "ok", true},
        {"another claim at its instant", proof(CELL_R5, 5, at),
         "location_proof of \"k1\" asserted at 2025-10-09T09:10:00Z already exists with different content",
         true},
        {"a withdrawal signed by another key", withdrawal(withdrawn_at, k2_signer()),
         "hybrid-verify: ", true},
        {"withdrawn_at stamped on after signing",
         changed_after_signing(in_force, [&](LocationProof& p) { p.withdrawn_at = withdrawn_at; }),
         "member `withdrawn_at` is null", true},
        {"the subject's withdrawal", withdrawal(withdrawn_at, k1_signer()), "ok", false},
        {"the withdrawal again", withdrawal(withdrawn_at, k1_signer()), "ok", false},
        {"the proof in force again", in_force, "a withdrawn proof is not put back in force", false},
        {"a later withdrawal", withdrawal(Timestamp::from_unix_seconds(1'760'001'120), k1_signer()),
         "was withdrawn at 2025-10-09T09:11:00Z already", false},
    };
    int community = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string outcome = put(d, c.proof);
      if (c.outcome == "ok") {
        EXPECT_EQ(outcome, "ok");
      } else {
        EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
        // Keeps a database failure, or a store_location that ran out of attempts, from passing as
        // the expected refusal.
        EXPECT_FALSE(outcome.starts_with("backend")) << outcome;
      }
      auto listed = d.list_location_proofs_for("k1");
      ASSERT_TRUE(listed.has_value()) << listed.error().message();
      // One row through all eight steps, because the withdrawal updates the held row in place and
      // refusals add nothing.
      ASSERT_EQ(listed->size(), 1u);
      const LocationProof& held = listed->front();
      // After the last step this is still 09:11:00Z, so the later withdrawal of 09:12:00Z did not
      // move it.
      EXPECT_EQ(held.withdrawn_at, c.in_force_after ? std::nullopt : std::optional(withdrawn_at));
      // The withdrawal brings its own evidence, and the row must carry it: the old evidence signs
      // a null withdrawn_at and would no longer match the row.
      EXPECT_EQ(held.attestation_evidence, c.in_force_after
                                               ? in_force.attestation_evidence
                                               : withdrawal(withdrawn_at, k1_signer()).attestation_evidence);
      LocationProof rehashed = held;
      // Recomputing from the listed row shows that the withdrawal rewrote the hash too. That hash
      // also guards the update, so a stale one would misidentify the row's content.
      rehashed.persist_row_hash = *records::compute_row_hash(held);
      EXPECT_EQ(held.persist_row_hash, rehashed.persist_row_hash);
      // Only a proof in force places its subject in a geographic community.
      Community place;
      // A new key for each step, c-0 to c-7, so every put_community is judged as a new community
      // and not against an earlier one.
      place.community_key_id = "c-" + std::to_string(community++);
      place.community_name = "place";
      place.founded_at = T0;
      place.consensus_protocol = "majority";
      // The community's cell is CELL_R5, which contains the CELL_R7 of k1's proof, so the outcome
      // turns on whether that proof is in force and not on where it is.
      place.policy_blob = json::Value(
          json::Object{{"cohort_subkind", "geographic"},
                       {"geographic_constraint", json::Value(json::Object{{"cell_id", CELL_R5}})}});
      place.members.push_back({"k1", T0, std::string("member")});
      auto admitted = d.put_community(place);
      EXPECT_EQ(admitted.has_value(), c.in_force_after)
          << (admitted ? "admitted" : admitted.error().message());
    }
  });
}

// Has no members, unlike the community in the withdrawal test, so these can be stored with no keys
// or location proofs written first.
Community community(std::string key, json::Value policy) {
  Community c;
  c.community_key_id = std::move(key);
  c.community_name = "place";
  c.founded_at = T0;
  c.consensus_protocol = "majority";
  c.policy_blob = std::move(policy);
  return c;
}

// Takes a JSON value and not a string, so a test can also give a cell_id of the wrong type.
json::Value geographic(json::Value cell) {
  return json::Value(
      json::Object{{"cohort_subkind", "geographic"},
                   {"geographic_constraint", json::Value(json::Object{{"cell_id", std::move(cell)}})}});
}

void put_place_communities(federation::FederationDirectory& d) {
  // Each row leaves the result at a different point. The query itself passes over c-plain for its
  // subkind; c-other and c-number are geographic and are read, then dropped by the filter, one for
  // lying under another base cell and one for a cell_id that is a number.
  for (const Community& c :
       {community("c-r5", geographic(json::Value(CELL_R5))),
        community("c-other", geographic(json::Value(OTHER_R5))),
        community("c-number", geographic(json::Value(5))),
        community("c-plain", json::Value(json::Object{{"cohort_subkind", "interest"}}))}) {
    auto done = d.put_community(c);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
}

struct ContainedCell {
  const char* name;
  std::string cell;
  // In ascending key order, as both backends' queries sort them.
  std::vector<std::string> expected;
};

const std::vector<ContainedCell>& contained_cells() {
  // Containment follows the digits: CELL_R9 begins with the 1 2 3 4 5 of CELL_R5 and so lies
  // inside it, while CELL_R4 stops at 1 2 3 4 and is the larger cell around it.
  static const std::vector<ContainedCell> cases = {
      {"the community's own cell", CELL_R5, {"c-r5"}},
      {"a finer cell inside it", CELL_R9, {"c-r5"}},
      {"upper case reads too", "8950539702BFFFF", {"c-r5"}},
      {"its parent", CELL_R4, {}},
      {"not a cell", "nonsense", {}},
  };
  return cases;
}

// One set of backends for the table, the communities written once on each (the rows only read).
class LocationsCommunitiesContaining : public testing::DualBackendRows<ContainedCell> {};

TEST_P(LocationsCommunitiesContaining, ACell) {
  const ContainedCell& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& d) {
    if (first_use(&d)) put_place_communities(d);
    auto found = d.communities_containing(c.cell);
    // Holds for "nonsense" as well: an unreadable cell is contained in no community, and is not an
    // error.
    ASSERT_TRUE(found.has_value()) << found.error().message();
    std::vector<std::string> keys;
    for (const Community& m : *found) keys.push_back(m.community_key_id);
    // Compares the whole list, so a community wrongly let through fails the row just as a lost one
    // does.
    EXPECT_EQ(keys, c.expected);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, LocationsCommunitiesContaining, ::testing::ValuesIn(contained_cells()),
                         morva::test::row_names(contained_cells(), &ContainedCell::name));

}  // namespace directory_locations_cases
}  // namespace
}  // namespace morva::persist::store
