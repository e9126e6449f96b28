/*
 * Runs the provenance walk, root_binding, check_root_binding and is_pinned_steward against a
 * FakeDirectory whose rows, failures and read log the tests control. Verdict tests start from one
 * properly signed chain of leaf, mid and root, change a single thing and compare the verdict as
 * JSON text, which pins the written form along with the decision. Walk tests use unsigned rows
 * instead, because the walk checks no signatures. Apart from the embedded seed test, binding
 * checks run at the fixed TEST_NOW, so their outcome does not depend on the clock.
 */
#include "persist/federation/rooting.hpp"

#include "base/test_rows.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/federation/pinned_anchors.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/records/attestations/directory_wrappers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::federation {
namespace {
namespace rooting_cases {

using records::KeyRecord;
using testing::anchor_key;
using testing::FakeDirectory;
using testing::HybridSigner;
using testing::key_row;
using testing::TEST_NOW;

// Each signer is built once, on first use. The three seeds differ, so a row signed by the wrong
// signer really fails its signature check.
const HybridSigner& root_signer() {
  static const HybridSigner s("root", 1);
  return s;
}
const HybridSigner& mid_signer() {
  static const HybridSigner s("mid", 2);
  return s;
}
const HybridSigner& leaf_signer() {
  static const HybridSigner s("leaf", 3);
  return s;
}

// leaf <- mid <- root (steward, self-signed and anchored).
void three_link_chain(FakeDirectory& dir) {
  // Each row is signed by the key it names as its parent. The mid row is a steward too, yet the
  // walk goes on past it, since only a self-signed row ends it.
  dir.keys.push_back(key_row(leaf_signer(), "leaf", "node", mid_signer(), "mid"));
  dir.keys.push_back(key_row(mid_signer(), "mid", "steward", root_signer(), "root"));
  dir.keys.push_back(key_row(root_signer(), "root", "steward", root_signer(), "root"));
}

// Returns a reference into `dir.keys`, so an edit through it changes what the directory serves.
// Adding rows may invalidate it.
KeyRecord& row_of(FakeDirectory& dir, std::string_view key_id) {
  for (auto& k : dir.keys)
    if (k.key_id == key_id) return k;
  // A mistyped id in a case stops that test at once instead of leaving the chain unedited.
  throw std::logic_error("no row");
}

// By default only root's key is pinned, which is the anchor that three_link_chain needs in order
// to be confirmed.
std::string verdict(const FakeDirectory& dir, std::string_view key_id, std::string_view claimed,
                    std::vector<verify::Ed25519PublicKey> anchor = {anchor_key(root_signer())}) {
  return records::write_rooting_verdict(root_binding(dir, key_id, claimed, anchor, TEST_NOW));
}

std::string leaf_pubkey() { return base64_encode(leaf_signer().ed_public); }

// A bare unsigned row for walk-only cases.
KeyRecord bare(std::string key_id, std::string scrub_key_id, std::string identity_type = "node") {
  // Equal ids make the row self-signed as far as the walk can tell. Hash, signatures and envelope
  // keep their defaults, so such rows suit provenance_chain but not root_binding.
  KeyRecord k;
  k.key_id = std::move(key_id);
  k.scrub_key_id = std::move(scrub_key_id);
  k.identity_type = std::move(identity_type);
  return k;
}

TEST(Rooting, ConfirmsAChainRootedAtAnAnchoredSteward) {
  FakeDirectory dir;
  three_link_chain(dir);
  // The temporary anchor vector lives until the end of this statement, which is long enough for
  // the span. The returned chain owns its data.
  const auto result =
      root_binding(dir, "leaf", leaf_pubkey(), std::vector{anchor_key(root_signer())}, TEST_NOW);
  const auto* chain = std::get_if<records::ProvenanceChain>(&result);
  ASSERT_NE(chain, nullptr) << records::write_rooting_verdict(result);
  // Must be an ASSERT: the lines below index links 0 and 2.
  ASSERT_EQ(chain->chain.size(), 3u);
  EXPECT_EQ(chain->chain[0].key_id, "leaf");
  EXPECT_EQ(chain->chain[2].key_id, "root");
  EXPECT_TRUE(chain->chain[2].is_self_signed);
  EXPECT_FALSE(chain->chain[0].is_self_signed);
  EXPECT_TRUE(chain->terminates_at_steward_bootstrap);
  // The verifier's own read, the walk's three, then one standing read per link.
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"lookup_public_key(leaf)", "lookup_public_key(leaf)",
                                                 "lookup_public_key(mid)", "lookup_public_key(root)",
                                                 "revocations_for(leaf)", "revocations_for(mid)",
                                                 "revocations_for(root)"}));

  // The shortest chain: the start key is its own terminus, so one self-signed, anchored row is
  // enough.
  FakeDirectory single;
  single.keys.push_back(key_row(root_signer(), "root", "steward", root_signer(), "root"));
  EXPECT_TRUE(std::holds_alternative<records::ProvenanceChain>(
      root_binding(single, "root", base64_encode(root_signer().ed_public),
                   std::vector{anchor_key(root_signer())}, TEST_NOW)));
}

TEST(Rooting, EmbeddedSeedRootsAtTheEmbeddedAnchor) {
  const auto& seed = records::accord_holder_seed();
  // Stops here with the error text if the seed did not load, because the loop below dereferences
  // it.
  ASSERT_TRUE(seed.has_value()) << seed.error().message();
  FakeDirectory dir;
  for (const auto& signed_record : *seed) dir.keys.push_back(signed_record.record);
  // Without this an empty seed would pass, as the loop would have nothing to check.
  ASSERT_FALSE(dir.keys.empty());
  for (const KeyRecord& key : dir.keys) {
    // The short form uses the embedded anchor and the real current time, not TEST_NOW, so each
    // seed key must be in force on the day the test runs.
    const auto result = root_binding(dir, key.key_id, key.pubkey_ed25519_base64);
    EXPECT_TRUE(std::holds_alternative<records::ProvenanceChain>(result))
        << key.key_id << ": " << records::write_rooting_verdict(result);
  }
}

// Pins the member order and the treatment of absent values. The ML-DSA-65 key and signature are
// left out of child, which has none, and written for root. Empty strings and a null envelope are
// written as they are.
TEST(Rooting, WalkWritesLinksInTheirFixedForm) {
  FakeDirectory dir;
  KeyRecord child = bare("child", "root");
  child.pubkey_ed25519_base64 = "AAAA";
  child.identity_ref = "ref";
  child.registration_envelope = json::Value(json::Object{{"k", json::Value("v")}});
  child.original_content_hash = "00";
  child.scrub_signature_classical = "c2ln";
  // 1'767'225'600 seconds is midnight UTC on 2026-01-01, and the last 120 milliseconds must show
  // up as ".120". Root keeps the default timestamp, the epoch, which is written without a
  // fraction.
  child.scrub_timestamp = Timestamp::from_unix_millis(1'767'225'600'120);
  // An accord_holder end sets terminates_at_steward_bootstrap just as a steward does.
  KeyRecord root = bare("root", "root", "accord_holder");
  root.pubkey_ml_dsa_65_base64 = "cHE=";
  root.scrub_signature_pqc = "cHFz";
  dir.keys = {child, root};
  const auto walked = provenance_chain(dir, "child");
  ASSERT_TRUE(std::holds_alternative<records::ProvenanceChain>(walked));
  EXPECT_EQ(
      json::write_compact(std::get<records::ProvenanceChain>(walked)),
      R"({"key_id":"child","chain":[)"
      R"({"key_id":"child","pubkey_ed25519_base64":"AAAA","identity_type":"node","identity_ref":"ref",)"
      R"("original_content_hash":"00","registration_envelope":{"k":"v"},"scrub_signature_classical":"c2ln",)"
      R"("scrub_key_id":"root","scrub_timestamp":"2026-01-01T00:00:00.120+00:00","is_self_signed":false},)"
      R"({"key_id":"root","pubkey_ed25519_base64":"","pubkey_ml_dsa_65_base64":"cHE=","identity_type":"accord_holder",)"
      R"("identity_ref":"","original_content_hash":"","registration_envelope":null,"scrub_signature_classical":"",)"
      R"("scrub_signature_pqc":"cHFz","scrub_key_id":"root","scrub_timestamp":"1970-01-01T00:00:00+00:00",)"
      R"("is_self_signed":true}],"terminates_at_steward_bootstrap":true})");
}

// `expected` holds either a link count such as "64 links" or the whole rejected verdict as JSON.
struct RootingWalkCase {
  const char* name;
  std::vector<KeyRecord> rows;
  std::string expected;
};

const std::vector<RootingWalkCase>& rooting_walk_cases() {
  std::vector<KeyRecord> deep;  // k0 <- k1 <- ... ; k63 self-signed makes 64 links
  // The last row, k63, points to k64, which is not in the list. Both variants below start from
  // this open end and close it in their own way.
  for (int i = 0; i < 64; ++i) deep.push_back(bare("k" + std::to_string(i), "k" + std::to_string(i + 1)));
  std::vector<KeyRecord> exactly_64 = deep;
  // Makes k63 sign itself. When its round starts 63 links are held, so the depth test lets it
  // through, and the walk returns with 64.
  exactly_64.back().scrub_key_id = "k63";
  std::vector<KeyRecord> needs_65 = deep;
  // k64 would be a valid terminus, but by then 64 links are held, so the walk answers over_depth
  // without looking it up.
  needs_65.push_back(bare("k64", "k64"));
  // Static because a reference is returned. The table is filled on the first call only, and later
  // calls return the same rows.
  static const std::vector<RootingWalkCase> cases = {
      {"unknown start", {}, R"({"verdict":"rejected","reason":"unknown_key_id","key_id":"k0"})"},
      {"missing parent",
       {bare("k0", "ghost")},
       R"({"verdict":"rejected","reason":"broken_provenance_link","key_id":"k0","missing_parent_key_id":"ghost"})"},
      {"cycle",
       {bare("k0", "k1"), bare("k1", "k0")},
       R"({"verdict":"rejected","reason":"cycle_detected","key_id":"k0"})"},
      {"64 links walk", exactly_64, "64 links"},
      {"65th row needed", needs_65, R"({"verdict":"rejected","reason":"over_depth","max_depth":64})"},
  };
  return cases;
}

class RootingWalks : public ::testing::TestWithParam<RootingWalkCase> {};

TEST_P(RootingWalks, WalkStopsAtMissingRowsCyclesAndDepth) {
  const RootingWalkCase& c = GetParam();
  FakeDirectory dir;
  dir.keys = c.rows;
  const auto walked = provenance_chain(dir, "k0");
  // Brings both outcomes into one text form, so that a single comparison serves every case and an
  // unexpected outcome shows up in the failure message.
  const std::string got =
      std::holds_alternative<records::ProvenanceChain>(walked)
          ? std::to_string(std::get<records::ProvenanceChain>(walked).chain.size()) + " links"
          : records::write_rooting_verdict(std::get<records::RootingRejection>(walked));
  EXPECT_EQ(got, c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RootingWalks, ::testing::ValuesIn(rooting_walk_cases()),
                         morva::test::row_names(rooting_walk_cases(), &RootingWalkCase::name));

TEST(Rooting, AFailedKeyLookupIsADirectoryError) {
  FakeDirectory failing;
  // Here the very first read fails, while the chain is still empty. That must come out as
  // directory_error, not as unknown_key_id: a key that could not be read is not a key without a
  // row.
  failing.failing.insert("lookup_public_key");
  EXPECT_EQ(
      records::write_rooting_verdict(std::get<records::RootingRejection>(provenance_chain(failing, "k0"))),
      R"({"verdict":"rejected","reason":"directory_error","detail":"backend: lookup_public_key failed"})");
}

// An empty `edit` leaves the signed chain as built. `expected` is the exact verdict JSON or a
// keyword that the test body expands: "confirmed", "mismatch" or "ghost". Keywords stand in where
// the full verdict is long or holds a computed hash.
struct RootingRefusalCase {
  const char* name;
  std::function<void(FakeDirectory&)> edit;
  std::string claimed;
  std::vector<verify::Ed25519PublicKey> anchor;
  std::string expected;
};

const std::vector<RootingRefusalCase>& rooting_refusal_cases() {
  const std::string root_pub = base64_encode(root_signer().ed_public);
  const std::vector<verify::Ed25519PublicKey> anchored = {anchor_key(root_signer())};
  // 32 bytes encode to 44 characters ending in one "=". Dropping it leaves 43 characters that
  // spell the same key, yet the claim must be refused because the comparison is on text.
  std::string padded_off = leaf_pubkey();
  padded_off.pop_back();
  // Roles are exact, comma-separated tokens: "node,steward" holds the steward role, while "node,
  // steward" holds " steward" with its blank and "Steward" differs in case. The role is tested
  // before the anchor and the anchor before the signatures, so the edits to root's type or key
  // that are refused need no new signature: the verdict falls before the link check.
  static const std::vector<RootingRefusalCase> cases = {
      {"unknown key", nullptr, leaf_pubkey(), anchored, "ghost"},
      {"pubkey padding differs", nullptr, padded_off, anchored,
       R"({"verdict":"rejected","reason":"pubkey_mismatch","key_id":"leaf","claimed_pubkey_ed25519_base64":")" +
           padded_off + R"(","directory_pubkey_ed25519_base64":")" + leaf_pubkey() + R"("})"},
      {"terminus not a steward", [](FakeDirectory& d) { row_of(d, "root").identity_type = "user"; },
       leaf_pubkey(), anchored,
       R"({"verdict":"rejected","reason":"not_rooted_at_steward","key_id":"root","identity_type":"user"})"},
      {"blank before steward", [](FakeDirectory& d) { row_of(d, "root").identity_type = "node, steward"; },
       leaf_pubkey(), anchored,
       R"({"verdict":"rejected","reason":"not_rooted_at_steward","key_id":"root","identity_type":"node, steward"})"},
      {"capitalised", [](FakeDirectory& d) { row_of(d, "root").identity_type = "Steward"; }, leaf_pubkey(),
       anchored,
       R"({"verdict":"rejected","reason":"not_rooted_at_steward","key_id":"root","identity_type":"Steward"})"},
      {"steward after another type",
       [](FakeDirectory& d) { row_of(d, "root").identity_type = "node,steward"; }, leaf_pubkey(), anchored,
       "confirmed"},
      {"empty anchor",
       nullptr,
       leaf_pubkey(),
       {},
       R"({"verdict":"rejected","reason":"terminus_not_in_anchor","key_id":"root","terminus_pubkey_ed25519_base64":")" +
           root_pub + R"("})"},
      {"terminus key 31 bytes",
       [](FakeDirectory& d) { row_of(d, "root").pubkey_ed25519_base64 = base64_encode(Bytes(31, 1)); },
       leaf_pubkey(), anchored,
       R"({"verdict":"rejected","reason":"terminus_not_in_anchor","key_id":"root","terminus_pubkey_ed25519_base64":")" +
           base64_encode(Bytes(31, 1)) + R"("})"},
      {"terminus key undecodable", [](FakeDirectory& d) { row_of(d, "root").pubkey_ed25519_base64 = "@@@@"; },
       leaf_pubkey(), anchored,
       R"({"verdict":"rejected","reason":"terminus_not_in_anchor","key_id":"root","terminus_pubkey_ed25519_base64":"@@@@"})"},
      {"envelope edited after signing",
       [](FakeDirectory& d) {
         // The envelope is replaced without signing again, so the stored hash no longer fits and
         // the hash check refuses it. In the next case sign_row also recomputes the hash, so only
         // the signature is wrong and the detail is verify_hybrid_crypto.
         row_of(d, "mid").registration_envelope = json::Value(json::Object{{"key_id", json::Value("mid2")}});
       },
       leaf_pubkey(), anchored, "mismatch"},
      {"signature by another key",
       [](FakeDirectory& d) { testing::sign_row(row_of(d, "leaf"), root_signer()); }, leaf_pubkey(), anchored,
       R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"leaf","signed_by_key_id":"mid","detail":"verify_hybrid_crypto"})"},
      {"ed25519 half alone passes",
       [](FakeDirectory& d) { testing::sign_row(row_of(d, "leaf"), mid_signer(), false); }, leaf_pubkey(),
       anchored, "confirmed"},
      {"revoked intermediate", [](FakeDirectory& d) { d.revoke_key("mid", TEST_NOW); }, leaf_pubkey(),
       anchored,
       R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"mid","signed_by_key_id":"root",)"
       R"x("detail":"key mid is not in force (outside its validity window or revoked)"})x"},
      {"revocation not yet in effect",
       [](FakeDirectory& d) {
         // One second later than the case above, and the result flips: a revocation effective
         // exactly at TEST_NOW counts, one at TEST_NOW + 1 does not yet. The end of the validity
         // window behaves alike, since a `valid_until` equal to TEST_NOW has already expired.
         d.revoke_key("mid", Timestamp::from_unix_seconds(TEST_NOW.unix_seconds() + 1));
       },
       leaf_pubkey(), anchored, "confirmed"},
      {"expired root", [](FakeDirectory& d) { row_of(d, "root").valid_until = TEST_NOW; }, leaf_pubkey(),
       anchored,
       R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"root","signed_by_key_id":"root",)"
       R"x("detail":"key root is not in force (outside its validity window or revoked)"})x"},
      {"failing revocation read", [](FakeDirectory& d) { d.failing.insert("revocations_for"); },
       leaf_pubkey(), anchored,
       R"({"verdict":"rejected","reason":"directory_error","detail":"backend: revocations_for failed"})"},
  };
  return cases;
}

class RootingRefusals : public ::testing::TestWithParam<RootingRefusalCase> {};

TEST_P(RootingRefusals, RefusalsOfTheVerifier) {
  const RootingRefusalCase& c = GetParam();
  FakeDirectory dir;
  three_link_chain(dir);
  // Cases without an edit hold an empty std::function, and calling one would throw.
  if (c.edit) c.edit(dir);
  // The start key hangs on the case's name, so renaming "unknown key" in the table would silently
  // look up leaf instead.
  const std::string key = std::string(c.name) == "unknown key" ? "ghost" : "leaf";
  std::string got = verdict(dir, key, c.claimed, c.anchor);
  // Keyword cases are matched by prefix, since a confirmed verdict goes on to write out the whole
  // chain with its keys and signatures.
  if (c.expected == "confirmed" || c.expected == "unsigned" || c.expected == "mismatch") {
    const std::string prefix = c.expected == "confirmed"
                                   ? R"({"verdict":"confirmed")"
                                   : R"({"verdict":"rejected","reason":"unsigned_provenance_link")";
    EXPECT_TRUE(got.starts_with(prefix)) << c.name << ": " << got;
    if (c.expected == "mismatch") {
      // Matches the detail up to the point where the computed hash would follow. It also pins mid
      // as the link refused, although the walk began at leaf.
      EXPECT_NE(
          got.find(
              R"("key_id":"mid","signed_by_key_id":"root","detail":"original_content_hash mismatch: envelope canonicalizes to )"),
          std::string::npos)
          << got;
    }
    return;
  }
  if (c.expected == "ghost") {
    EXPECT_EQ(got, R"({"verdict":"rejected","reason":"unknown_key_id","key_id":"ghost"})");
    // One read only: an unknown key ends in check_root_binding's own lookup, before any walk
    // begins.
    EXPECT_EQ(dir.reads, std::vector<std::string>{"lookup_public_key(ghost)"});
    return;
  }
  EXPECT_EQ(got, c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RootingRefusals, ::testing::ValuesIn(rooting_refusal_cases()),
                         morva::test::row_names(rooting_refusal_cases(), &RootingRefusalCase::name));

TEST(Rooting, KindTokensAndReasons) {
  using K = records::RootingRejection::Kind;
  // These tokens appear in written verdicts, so renaming one changes the output. Nothing compares
  // the list with the enum, so a new Kind has to be added here by hand.
  const std::vector<std::pair<K, std::string_view>> kinds = {
      {K::UnknownKeyId, "unknown_key_id"},
      {K::PubkeyMismatch, "pubkey_mismatch"},
      {K::BrokenProvenanceLink, "broken_provenance_link"},
      {K::UnsignedProvenanceLink, "unsigned_provenance_link"},
      {K::NotRootedAtSteward, "not_rooted_at_steward"},
      {K::TerminusNotInAnchor, "terminus_not_in_anchor"},
      {K::CycleDetected, "cycle_detected"},
      {K::OverDepth, "over_depth"},
      {K::DirectoryError, "directory_error"},
  };
  for (const auto& [kind, reason] : kinds) {
    // Only the code is set, which shows that both texts depend on it alone. For CycleDetected they
    // are "cycle_detected" and "rooting_cycle_detected".
    records::RootingRejection r;
    r.code = kind;
    EXPECT_EQ(r.reason(), reason);
    EXPECT_EQ(r.kind(), "rooting_" + std::string(reason));
  }
}

TEST(Rooting, FailingDirectoryIsARejectedVerdict) {
  FakeDirectory dir;
  three_link_chain(dir);
  // Fails check_root_binding's own lookup, before the walk, whereas the provenance_chain test
  // above fails inside the walk.
  dir.failing.insert("lookup_public_key");
  EXPECT_EQ(
      verdict(dir, "leaf", leaf_pubkey()),
      R"({"verdict":"rejected","reason":"directory_error","detail":"backend: lookup_public_key failed"})");
}

// The steward's own row reads, but a key further up its chain does not.
class ChainUnreadable : public FakeDirectory {
 public:
  Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const override {
    // Only root fails. For a check on mid, its own row is read twice without trouble and the error
    // arises in the middle of the walk, so it is the walk's error that has to be passed on.
    if (key_id == "root")
      return std::unexpected(records::federation::backend("lookup_public_key(root) failed"));
    return FakeDirectory::lookup_public_key(key_id);
  }
};

// Whether a key is a pinned steward decides authority (who may revoke, grant trust, root an
// organisation): a chain that could not be read is the directory's failure, never "not a steward".
TEST(Rooting, APinnedStewardCheckPassesAFailedReadOn) {
  ChainUnreadable dir;
  three_link_chain(dir);
  const std::vector anchor{anchor_key(root_signer())};
  // The Result must hold the error itself. A plain `false` here would present a failed read as a
  // decision about the key.
  auto unreadable = is_pinned_steward(dir, "mid", anchor, TEST_NOW);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "backend: lookup_public_key(root) failed");
  auto checked = check_root_binding(dir, "mid", base64_encode(mid_signer().ed_public), anchor, TEST_NOW);
  ASSERT_FALSE(checked.has_value());
  // The error keeps its kind on this path, while the verdict compared below carries the message
  // text alone.
  EXPECT_EQ(checked.error().kind_token(), "federation_backend");
  // root_binding itself still answers with its verdict.
  EXPECT_EQ(
      verdict(dir, "mid", base64_encode(mid_signer().ed_public)),
      R"({"verdict":"rejected","reason":"directory_error","detail":"backend: lookup_public_key(root) failed"})");

  // The same chain with root readable gives true, so the failure above came from the read and not
  // from the rows.
  FakeDirectory readable;
  three_link_chain(readable);
  auto pinned = is_pinned_steward(readable, "mid", anchor, TEST_NOW);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  EXPECT_TRUE(*pinned);
}

}  // namespace rooting_cases
}  // namespace
}  // namespace morva::persist::federation
