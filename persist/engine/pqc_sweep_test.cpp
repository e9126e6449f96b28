// The cold-path post-quantum completion: the signing input and its errors; the sweep's passes
// over a scripted directory (only the node's own rows listed, each listing capped at the batch,
// conflicts, listing and attach failures); then real pending rows on both backends, the fill task and the
// start-up sweep.
#include "persist/engine/pqc_sweep.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "base/version.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-keyring/keyring_test_support.hpp"
#include "morva-keyring/software_signers.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/store/directory/pqc/directory_pqc_completion_test_support.hpp"

#include <asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace morva::persist::engine {
namespace {

namespace fed = records::federation;
using federation::PendingPqcRow;

// A PQ signer whose two calls answer as scripted.
class ScriptedPqc final : public keyring::PqcSigner {
 public:
  // Each answer is either bytes or a keyring error, fixed for the signer's lifetime, so a test can
  // let signing and the public key fail independently.
  ScriptedPqc(keyring::KeyringResult<Bytes> signature, keyring::KeyringResult<Bytes> key)
      : signature_(std::move(signature)), key_(std::move(key)) {}
  crypto::PqcAlgorithm algorithm() const override { return crypto::PqcAlgorithm::MlDsa65; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<Bytes> public_key() const override { return key_; }
  // Keeps the message before answering, so it is recorded even when the scripted answer is an
  // error. Each call overwrites the one before.
  keyring::KeyringResult<Bytes> sign(ByteView message) const override {
    last_message.assign(message.begin(), message.end());
    return signature_;
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return std::unexpected(keyring::KeyringError::unsupported("attestation"));
  }
  std::string alias() const override { return "pq"; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }
  // Mutable because sign() is const in the interface, yet has to leave the message behind for the
  // test.
  mutable Bytes last_message;

 private:
  keyring::KeyringResult<Bytes> signature_;
  keyring::KeyringResult<Bytes> key_;
};

// As long as an Ed25519 signature. The content is arbitrary, because the signing step decodes the
// classical half but does not verify it.
const Bytes SIG64(64, 0x07);

TEST(ColdPathPqcSign, SigningInputAndErrors) {
  // The members are deliberately out of order, so signing the text as written would not give the
  // expected bytes.
  const json::Value envelope = *json::parse_text(R"({"b":1,"a":2})");
  ScriptedPqc good(Bytes{1, 2, 3}, Bytes{9, 9});
  auto signed_pair = cold_path_pqc_sign(good, envelope, base64_encode(SIG64));
  ASSERT_TRUE(signed_pair.has_value()) << signed_pair.error();
  // The public key comes first in the pair. The two scripted answers differ in length and content,
  // so swapped halves would be noticed.
  EXPECT_EQ(*signed_pair, (ColdPathSignature{base64_encode(Bytes{9, 9}), base64_encode(Bytes{1, 2, 3})}));
  // Written out by hand and not taken from the canonicalizer, so this half of the test does not
  // depend on it: 13 bytes of envelope, then the 64 signature bytes.
  Bytes expected{'{', '"', 'a', '"', ':', '2', ',',
                 '"', 'b', '"', ':', '1', '}'};  // members in order, stored order aside
  expected.insert(expected.end(), SIG64.begin(), SIG64.end());
  EXPECT_EQ(good.last_message, expected);

  // Non-ASCII text is signed in the form the classical half covers (RFC 8785: raw UTF-8).
  const json::Value accented = *json::parse_text(R"({"n":"é"})");
  ASSERT_TRUE(cold_path_pqc_sign(good, accented, base64_encode(SIG64)).has_value());
  // Here the expected bytes do come from the canonicalizer, since the point is that the signed
  // form is exactly the one it produces, with the accent left unescaped.
  Bytes jcs = *verify::jcs_canonical_bytes(accented);
  jcs.insert(jcs.end(), SIG64.begin(), SIG64.end());
  EXPECT_EQ(good.last_message, jcs);
}

// One failing step with the inputs that provoke it; the other inputs in the row are good, so the
// error can come from that step alone.
struct SigningErrorCase {
  const char* name;
  keyring::KeyringResult<Bytes> signature;
  keyring::KeyringResult<Bytes> key;
  std::string classical;
  // Only the start of the error is compared, because the rest is the decoder's or the keyring's
  // own wording.
  const char* error_prefix;
};

const std::vector<SigningErrorCase>& signing_error_cases() {
  // Returns the bare unexpected value, which converts to the Bytes result type of either field, so
  // one helper serves both the signature and the key.
  const auto failed = [](const char* text) {
    return std::unexpected(keyring::KeyringError::key_not_found(text));
  };
  // In the padding case "AAE" has three characters where base64 works in groups of four. "AAE="
  // would decode to two bytes, but the bare form must be refused and not completed silently.
  static const std::vector<SigningErrorCase> cases = {
      {"classical not base64", Bytes{1}, Bytes{2}, "not*base64", "classical_sig base64 decode: "},
      {"classical without its padding", Bytes{1}, Bytes{2}, "AAE", "classical_sig base64 decode: "},
      {"signer fails", failed("no device"), Bytes{2}, base64_encode(SIG64), "sign: "},
      {"public key fails", Bytes{1}, failed("gone"), base64_encode(SIG64), "public_key: "},
  };
  // A reference to a function-local static: the suite's values and its test names are both drawn
  // from this one table and so stay in step.
  return cases;
}

class ColdPathPqcSignErrors : public ::testing::TestWithParam<SigningErrorCase> {};

TEST_P(ColdPathPqcSignErrors, NameTheFailingStep) {
  const SigningErrorCase& c = GetParam();
  const json::Value envelope = *json::parse_text(R"({"b":1,"a":2})");
  ScriptedPqc signer(c.signature, c.key);
  // Both scripted answers are handed over together. Decoding comes before signing and signing
  // before the key request, so the earliest failing step names the error.
  auto got = cold_path_pqc_sign(signer, envelope, c.classical);
  ASSERT_FALSE(got.has_value()) << c.name;
  EXPECT_TRUE(got.error().starts_with(c.error_prefix)) << c.name << ": " << got.error();
}

INSTANTIATE_TEST_SUITE_P(Rows, ColdPathPqcSignErrors, ::testing::ValuesIn(signing_error_cases()),
                         morva::test::row_names(signing_error_cases(), &SigningErrorCase::name));

// Pending rows per table, oldest first, with scripted attach answers; attaches are recorded.
class ScriptedDirectory final : public federation::FederationDirectory {
 public:
  // Needs an entry for each kind, even an empty one: the listing and the attach use at(), which
  // throws for a kind that is absent.
  std::map<PendingRowKind, std::vector<PendingPqcRow>> pending;
  std::map<std::string, fed::Error> attach_errors;  // by row id; absent: success
  // A kind named here makes its listing fail before the rows are looked at, whatever `pending`
  // holds for it.
  std::set<PendingRowKind> failing_listings;
  // Records attempts, not successes: an id is added even when the attach is then refused.
  mutable std::vector<std::string> attached;
  // One entry per listing call in call order, which shows both how often the sweep lists and with
  // which batch size.
  mutable std::vector<std::int64_t> limits;

  federation::Result<std::vector<PendingPqcRow>> list_hybrid_pending_keys(
      std::int64_t limit, std::string_view owner) const override {
    return list(PendingRowKind::key, limit, owner);
  }
  federation::Result<std::vector<PendingPqcRow>> list_hybrid_pending_attestations(
      std::int64_t limit, std::string_view owner) const override {
    return list(PendingRowKind::attestation, limit, owner);
  }
  federation::Result<std::vector<PendingPqcRow>> list_hybrid_pending_revocations(
      std::int64_t limit, std::string_view owner) const override {
    return list(PendingRowKind::revocation, limit, owner);
  }
  // The public key and signature arguments go unused: this directory shows which rows are
  // attached, and the tests on real backends check the bytes.
  federation::Result<void> attach_key_pqc_signature(std::string_view id, std::string_view,
                                                    std::string_view) const override {
    return complete(PendingRowKind::key, id);
  }
  federation::Result<void> attach_attestation_pqc_signature(std::string_view id,
                                                            std::string_view) const override {
    return complete(PendingRowKind::attestation, id);
  }
  federation::Result<void> attach_revocation_pqc_signature(std::string_view id,
                                                           std::string_view) const override {
    return complete(PendingRowKind::revocation, id);
  }

 private:
  // The owner's rows, as the backends select them: a key row by its id, the others by scrub key.
  federation::Result<std::vector<PendingPqcRow>> list(PendingRowKind kind, std::int64_t limit,
                                                      std::string_view owner) const {
    // Noted before any refusal, so listings that fail are recorded too.
    limits.push_back(limit);
    if (failing_listings.contains(kind)) return std::unexpected(fed::backend("listing down"));
    // The refusal comes from the directory, so a negative batch reaches the sweep as an ordinary
    // listing failure with zero counts.
    if (limit < 0) return std::unexpected(fed::backend("LIMIT must not be negative"));
    std::vector<PendingPqcRow> out;
    for (const auto& r : pending.at(kind)) {
      // The cap counts the rows taken, not the rows looked at, so foreign rows use up none of the
      // batch. cmp_greater_equal compares the unsigned size with the signed limit by value; with a
      // limit of 0 the loop stops at the first row.
      if (std::cmp_greater_equal(out.size(), limit)) break;
      if ((kind == PendingRowKind::key ? r.id : r.scrub_key_id) == owner) out.push_back(r);
    }
    return out;
  }
  // The attempt is noted first, then the row leaves the listing on success or conflict, and last
  // the scripted answer is given. On any other error the row stays, as it would in a store that
  // wrote nothing.
  federation::Result<void> complete(PendingRowKind kind, std::string_view id) const {
    attached.emplace_back(id);
    // The attach calls are const in the interface, but completing a row has to change the listing.
    // The directories in these tests are not const objects, so the cast is allowed. The sweep
    // walks its own copy of the rows, so erasing here does not disturb its loop.
    auto& rows = const_cast<std::vector<PendingPqcRow>&>(pending.at(kind));
    auto it = attach_errors.find(std::string(id));
    // A conflict means the row was completed elsewhere: it leaves the listing too.
    if (it == attach_errors.end() || it->second.is<fed::Conflict>()) {
      std::erase_if(rows, [&](const PendingPqcRow& r) { return r.id == id; });
    }
    if (it != attach_errors.end()) return std::unexpected(it->second);
    return {};
  }
};

// A row with an empty envelope, whose canonical form is simply {}. By default the classical half
// decodes; passing other text for it is how a case makes the signing step fail.
PendingPqcRow row(std::string id, std::string signer, std::string classical = base64_encode(SIG64)) {
  return {std::move(id), json::Value(json::Object{}), std::move(classical), std::move(signer)};
}

// One sweep from start to finish: the rows of each table oldest first, the scripted failures, the
// batch size, and the expected outcome. The wanted counts read scanned, signed, failed.
struct ScriptedSweepCase {
  const char* name;
  std::vector<PendingPqcRow> keys, attestations, revocations;
  std::map<std::string, fed::Error> attach_errors;
  std::set<PendingRowKind> failing_listings;
  std::int64_t batch;
  PqcSweepTableCounts want_keys, want_attestations, want_revocations;
  // Ids in the order the attaches are tried: keys, then attestations, then revocations. A row
  // whose signing fails does not appear, while one whose attach is refused does.
  std::vector<std::string> want_attached;
};

const std::vector<ScriptedSweepCase>& scripted_sweep_cases() {
  // Two cases traced. With batch 1, p1 and p2 do not match "me", a1 fills the batch and a2 is
  // left: {1, 1, 0}. With batch 2, "bad" and a2 are listed; "bad" fails to decode and gets no
  // attach, a2 is signed and a3 is not reached: {2, 1, 1}.
  static const std::vector<ScriptedSweepCase> cases = {
      {"nothing pending", {}, {}, {}, {}, {}, 1000, {}, {}, {}, {}},
      {"only the node's own rows are listed: a key by its key_id, others by their scrub key",
       {row("me", "me"), row("peer", "me")},  // a peer's key row, even one the node scrub-signed
       {row("a1", "peer"), row("a2", "me")},
       {row("r1", "me")},
       {},
       {},
       1000,
       {1, 1, 0},
       {1, 1, 0},
       {1, 1, 0},
       {"me", "a2", "r1"}},
      {"batch 1 scans one row: the foreign rows before the node's are not scanned",
       {},
       {row("p1", "peer"), row("p2", "peer"), row("a1", "me"), row("a2", "me")},
       {},
       {},
       {},
       1,
       {},
       {1, 1, 0},
       {},
       {"a1"}},
      {"a row that fails is counted and stays pending; the scan stops at the batch",
       {},
       {row("bad", "me", "not base64"), row("a2", "me"), row("a3", "me")},
       {},
       {},
       {},
       2,
       {},
       {2, 1, 1},
       {},
       {"a2"}},
      {"a lost race is neither signed nor failed",
       {row("me", "me")},
       {},
       {},
       {{"me", fed::Conflict{"already complete"}}},
       {},
       1000,
       {1, 0, 0},
       {},
       {},
       {"me"}},
      {"another attach error is counted and the row passed",
       {},
       {},
       {row("r1", "me"), row("r2", "me")},
       {{"r1", fed::InvalidArgument{"row missing"}}},
       {},
       2,
       {},
       {},
       {2, 1, 1},
       {"r1", "r2"}},
      {"a failing key listing zeroes keys only",
       {row("me", "me")},
       {row("a1", "me")},
       {},
       {},
       {PendingRowKind::key},
       1000,
       {},
       {1, 1, 0},
       {},
       {"a1"}},
      {"batch 0 lists nothing", {row("k1", "me")}, {}, {}, {}, {}, 0, {}, {}, {}, {}},
      {"a negative batch is the listings' refusal", {row("k1", "me")}, {}, {}, {}, {}, -1, {}, {}, {}, {}},
  };
  return cases;
}

class PqcSweepScripted : public ::testing::TestWithParam<ScriptedSweepCase> {};

TEST_P(PqcSweepScripted, PassesOverAScriptedDirectory) {
  const ScriptedSweepCase& c = GetParam();
  ScriptedDirectory dir;
  // All three kinds are set even when a case leaves them empty, because the directory looks them
  // up with at().
  dir.pending = {{PendingRowKind::key, c.keys},
                 {PendingRowKind::attestation, c.attestations},
                 {PendingRowKind::revocation, c.revocations}};
  dir.attach_errors = c.attach_errors;
  dir.failing_listings = c.failing_listings;
  // Both answers succeed, so a signing failure in these cases can come only from the row's own
  // classical text.
  ScriptedPqc signer(Bytes{1}, Bytes{2});
  const PqcSweepReport r = pqc_sweep(dir, signer, "me", c.batch);
  EXPECT_EQ(r.federation_keys, c.want_keys);
  EXPECT_EQ(r.federation_attestations, c.want_attestations);
  EXPECT_EQ(r.federation_revocations, c.want_revocations);
  // The totals are compared with the sum of the wanted counts, so a table left out of the addition
  // shows up here.
  EXPECT_EQ(r.scanned, c.want_keys.scanned + c.want_attestations.scanned + c.want_revocations.scanned);
  EXPECT_EQ(r.signed_rows,
            c.want_keys.signed_rows + c.want_attestations.signed_rows + c.want_revocations.signed_rows);
  EXPECT_EQ(r.failed, c.want_keys.failed + c.want_attestations.failed + c.want_revocations.failed);
  // Checks the order across tables as well as the ids, and that no row was attached twice.
  EXPECT_EQ(dir.attached, c.want_attached);
}

INSTANTIATE_TEST_SUITE_P(Rows, PqcSweepScripted, ::testing::ValuesIn(scripted_sweep_cases()),
                         morva::test::row_names(scripted_sweep_cases(), &ScriptedSweepCase::name));

TEST(PqcSweep, LogLines) {
  ScriptedDirectory dir;
  // With the failures set below, each row provokes a different line: a1 cannot be decoded, a2
  // loses the race and r1 meets a backend error. The key table adds its listing failure.
  dir.pending = {{PendingRowKind::key, {}},
                 {PendingRowKind::attestation, {row("a1", "me", "!!"), row("a2", "me")}},
                 {PendingRowKind::revocation, {row("r1", "me")}}};
  dir.failing_listings = {PendingRowKind::key};
  dir.attach_errors = {{"a2", fed::Conflict{"lost"}}, {"r1", fed::backend("disk")}};
  keyring::testing::LogCapture logs({PQC_LOG_TARGET});
  ScriptedPqc signer(Bytes{1}, Bytes{2});
  (void)pqc_sweep(dir, signer, "me", 10);
  std::vector<std::string> lines;
  for (const auto& e : logs.events()) lines.push_back(e.text);
  // The whole list is compared, so one line too many also fails: pqc_sweep itself writes no
  // summary. The id is logged under its table's own name, attestation_id or revocation_id.
  const std::vector<std::string> expected = {
      "sweep_keys: list_hybrid_pending_keys failed error=backend: listing down",
      "sweep: cold_path_pqc_sign failed attestation_id=a1 error=classical_sig base64 decode: " +
          base64_decode("!!").error().message(),
      "sweep: row hybrid-completed by another worker attestation_id=a2",
      "sweep: attach_revocation_pqc_signature failed revocation_id=r1 error=backend: disk",
  };
  // The lines must also come in pass order: keys, attestations, revocations.
  EXPECT_EQ(lines, expected);
}

// Real rows on both backends: the node is alice; bob's rows are another key's.
class PqcSweepBackendsTest : public store::testing::BothBackendsTest {
 protected:
  static std::shared_ptr<keyring::PqcSigner> alice_pqc() {
    // The same seed as alice's test signer, so her registered ML-DSA-65 key is this one.
    static std::shared_ptr<keyring::PqcSigner> s = *keyring::MlDsa65SoftwareSigner::from_seed(
        "alice-pq", Bytes(32, static_cast<std::uint8_t>(0xA1 ^ 0x5a)));
    return s;
  }
  // The ownership test for the fill jobs. It matches the exact id, so even a key that merely
  // starts with "alice" would not count as the node's.
  static bool is_alice(std::string_view id) { return id == "alice"; }

  // Asks the backend afresh on each call, so it shows the stored state after a sweep and not what
  // the sweep reported. The owner is a parameter so that rows of other keys can be shown to be
  // still pending.
  static std::vector<std::string> pending_ids(federation::FederationDirectory& dir, PendingRowKind kind,
                                              std::string_view owner = "alice") {
    // The limit of 100 is well above the number of rows these tests write, so the answer is the
    // full list for that owner.
    auto rows = kind == PendingRowKind::key           ? dir.list_hybrid_pending_keys(100, owner)
                : kind == PendingRowKind::attestation ? dir.list_hybrid_pending_attestations(100, owner)
                                                      : dir.list_hybrid_pending_revocations(100, owner);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    return ids;
  }
};

TEST_F(PqcSweepBackendsTest, KeysOfOtherOwnersStayPending) {
  // Guards the fixture: if the two seeds drifted apart, later signature checks would fail for a
  // reason that has nothing to do with the sweep.
  ASSERT_EQ(alice_pqc()->public_key().value(), store::testing::alice().pq_public);
  on_both([&](federation::FederationDirectory& dir, bool) {
    using store::testing::PQC_T0;
    // dave's key (another owner, oldest) and two of the node's keys, all classical only.
    ASSERT_TRUE(
        dir.put_public_key(store::testing::signed_key("dave", store::testing::mallory(), false, PQC_T0)));
    ASSERT_TRUE(dir.put_public_key(store::testing::signed_key(
        "alice", store::testing::alice(), false, Timestamp::from_unix_seconds(PQC_T0.unix_seconds() + 1))));
    // Holds the same key material as "alice" under another key id. Ownership goes by the id and
    // not by the key bytes, so the sweep for "alice" must leave this row pending.
    ASSERT_TRUE(dir.put_public_key(store::testing::signed_key(
        "alice-2", store::testing::alice(), false, Timestamp::from_unix_seconds(PQC_T0.unix_seconds() + 2))));
    // dave's row is older, yet a batch of 1 still reaches alice: the owner filter applies before
    // the limit. Counted without the filter, the single place would go to dave.
    const PqcSweepReport first = pqc_sweep(dir, *alice_pqc(), "alice", 1);
    EXPECT_EQ(first.federation_keys, (PqcSweepTableCounts{1, 1, 0}));
    EXPECT_EQ(pending_ids(dir, PendingRowKind::key), std::vector<std::string>{});
    const auto alice = **dir.lookup_public_key("alice");
    EXPECT_EQ(alice.pubkey_ml_dsa_65_base64, base64_encode(store::testing::alice().pq_public));
    ASSERT_TRUE(alice.scrub_signature_pqc.has_value());
    // The ML-DSA-65 half covers the canonical envelope followed by the raw classical signature.
    Bytes bound = *verify::jcs_canonical_bytes(alice.registration_envelope);
    const Bytes classical = *base64_decode(alice.scrub_signature_classical);
    // The envelope alone must not verify. Without this check, a signature that left out the
    // classical half could not be told from a correct one by the type of its result.
    EXPECT_FALSE(*crypto::mldsa65_verify(store::testing::alice().pq_public, bound,
                                         *base64_decode(*alice.scrub_signature_pqc)));
    // The same buffer with the raw classical signature appended must verify, which fixes both the
    // content and the order of the signed message.
    bound.insert(bound.end(), classical.begin(), classical.end());
    EXPECT_TRUE(*crypto::mldsa65_verify(store::testing::alice().pq_public, bound,
                                        *base64_decode(*alice.scrub_signature_pqc)));

    // The other keys' rows stay pending and are not scanned again: the backlog reads as drained.
    const PqcSweepReport second = pqc_sweep(dir, *alice_pqc(), "alice", 1000);
    EXPECT_EQ(second.scanned, 0u);
    EXPECT_EQ(pending_ids(dir, PendingRowKind::key, "dave"), (std::vector<std::string>{"dave"}));
    EXPECT_EQ(pending_ids(dir, PendingRowKind::key, "alice-2"), (std::vector<std::string>{"alice-2"}));
    EXPECT_FALSE((**dir.lookup_public_key("dave")).pubkey_ml_dsa_65_base64.has_value());
  });
}

TEST_F(PqcSweepBackendsTest, ScansStopAtTheBatchAndSkipAnotherKeysRows) {
  on_both([&](federation::FederationDirectory& dir, bool is_pg) {
    using store::testing::uuid_n;
    const auto at = [](int s) {
      return Timestamp::from_unix_seconds(store::testing::PQC_T0.unix_seconds() + s);
    };
    // These keys are stored with their post-quantum half already in place, so the sweeps below
    // have no key rows to work on.
    ASSERT_TRUE(dir.put_public_key(store::testing::signed_key("alice", store::testing::alice(), true)));
    ASSERT_TRUE(dir.put_public_key(store::testing::signed_key("bob", store::testing::mallory(), true)));
    ASSERT_TRUE(dir.put_public_key(
        store::testing::signed_key("carol", store::testing::bob(), true, store::testing::PQC_T0,
                                   &store::testing::alice(), "alice")));  // alice may revoke carol
    // The number gives both the row's id and its seconds after the base time, so age order equals
    // id order. Row 2 is bob's and lies between the node's rows.
    const std::pair<int, std::string> attestations[] = {{1, "alice"}, {2, "bob"}, {3, "alice"}, {4, "alice"}};
    for (const auto& [n, who] : attestations) {
      const auto& s = who == "alice" ? store::testing::alice() : store::testing::mallory();
      auto put = dir.put_attestation({store::testing::signed_attestation(uuid_n(n), who, s, "carol", at(n))});
      ASSERT_TRUE(put.has_value()) << put.error().message();
    }
    auto revoked = dir.put_revocation(
        {store::testing::signed_revocation(uuid_n(9), "alice", store::testing::alice(), "carol", at(9))});
    ASSERT_TRUE(revoked.has_value()) << revoked.error().message();
    // The oldest of the node's rows is damaged: its classical half no longer decodes.
    exec(is_pg,
         "UPDATE federation_attestations SET scrub_signature_classical = '@@' WHERE attestation_id = '" +
             uuid_n(1) + "'",
         "UPDATE morvalens.federation_attestations SET scrub_signature_classical = '@@' WHERE attestation_id "
         "= '" +
             uuid_n(1) + "'");

    // The node's pending rows are 1, 3 and 4. A batch of 2 takes 1, which fails to decode, and 3,
    // which completes: two scanned, one signed, one failed. Row 2 uses up no place although it is
    // older than 3.
    const PqcSweepReport first = pqc_sweep(dir, *alice_pqc(), "alice", 2);
    EXPECT_EQ(first.federation_attestations, (PqcSweepTableCounts{2, 1, 1}));
    EXPECT_EQ(first.federation_revocations, (PqcSweepTableCounts{1, 1, 0}));
    EXPECT_EQ(pending_ids(dir, PendingRowKind::attestation),
              (std::vector<std::string>{uuid_n(1), uuid_n(4)}));
    // Row 1 is still pending and so is listed and fails again; row 4 takes the second place and
    // completes. The counts match the first sweep although different work was done.
    const PqcSweepReport second = pqc_sweep(dir, *alice_pqc(), "alice", 2);
    EXPECT_EQ(second.federation_attestations, (PqcSweepTableCounts{2, 1, 1}));
    EXPECT_EQ(pending_ids(dir, PendingRowKind::attestation), (std::vector<std::string>{uuid_n(1)}));
    // bob's row has the same kind of signature and is equally pending. Only its scrub key kept it
    // out of both sweeps.
    EXPECT_EQ(pending_ids(dir, PendingRowKind::attestation, "bob"), (std::vector<std::string>{uuid_n(2)}));
    EXPECT_EQ(pending_ids(dir, PendingRowKind::revocation), std::vector<std::string>{});
  });
}

// A local-tier row has no federation signature to complete: the sweep never lists it, so it is
// never counted failed nor warned about, and however many there are the node's pending rows
// behind them are completed.
TEST_F(PqcSweepBackendsTest, LocalTierRowsAreNeitherSweptNorInTheWay) {
  on_both([&](federation::FederationDirectory& dir, bool is_pg) {
    using store::testing::uuid_n;
    ASSERT_TRUE(dir.put_public_key(store::testing::signed_key("alice", store::testing::alice(), true)));
    ASSERT_TRUE(dir.put_public_key(store::testing::signed_key("carol", store::testing::bob(), true)));
    // Five local rows against a batch of 2: if the listing returned them, they would fill the
    // first two sweeps and the federation row would not be reached.
    for (int n = 0; n < 5; ++n) {
      records::LocalAttestationInput local;
      // Attested by the node's own key, so the rows are kept out by their tier and not merely
      // because another key owns them.
      local.attesting_key_id = "alice";
      local.attestation_type = "observation";
      local.attestation_envelope = json::Value(json::Object{{"dimension", fmt::format("mood{}:v1", n)}});
      auto written = dir.attestation_insert_local(std::move(local));
      ASSERT_TRUE(written.has_value()) << written.error().message();
    }
    auto put = dir.put_attestation(
        {store::testing::signed_attestation(uuid_n(1), "alice", store::testing::alice(), "carol")});
    ASSERT_TRUE(put.has_value()) << put.error().message();
    // The local rows dated first, so an oldest-first listing meets them before the pending one.
    exec(is_pg,
         "UPDATE federation_attestations SET asserted_at = '2001-01-01T00:00:00+00:00' WHERE tier = 'local'",
         "UPDATE morvalens.federation_attestations SET asserted_at = '2001-01-01T00:00:00Z' WHERE tier = "
         "'local'");
    // The listing is checked by itself before any sweep, so a failure here points to the filter
    // and not to the signing.
    EXPECT_EQ(pending_ids(dir, PendingRowKind::attestation), (std::vector<std::string>{uuid_n(1)}));
    keyring::testing::LogCapture logs({PQC_LOG_TARGET});
    // The first sweep completes the one federation row. The second must find nothing at all, which
    // shows that the local rows do not move up once that row is gone.
    for (int sweep = 0; sweep < 2; ++sweep) {
      const PqcSweepReport report = pqc_sweep(dir, *alice_pqc(), "alice", 2);
      EXPECT_EQ(report.federation_attestations,
                sweep == 0 ? (PqcSweepTableCounts{1, 1, 0}) : (PqcSweepTableCounts{0, 0, 0}));
      EXPECT_EQ(report.failed, 0u);
    }
    EXPECT_EQ(pending_ids(dir, PendingRowKind::attestation), std::vector<std::string>{});
    // Lines below warning level are allowed; a warning would mean that a sweep had tried a row it
    // could not complete.
    for (const auto& event : logs.events()) EXPECT_LT(event.level, spdlog::level::warn) << event.text;
  });
}

TEST_F(PqcSweepBackendsTest, FillTaskCompletesOnlyItsOwnRow) {
  on_both([&](federation::FederationDirectory& dir, bool) {
    ASSERT_TRUE(dir.put_public_key(store::testing::signed_key("alice", store::testing::alice(), false)));
    ASSERT_TRUE(dir.put_public_key(store::testing::signed_key("dave", store::testing::mallory(), false)));
    // The job's handles keep the backend alive; the test's directory outlives the task.
    std::shared_ptr<const federation::FederationDirectory> backend(
        &dir, [](const federation::FederationDirectory*) {});
    keyring::testing::LogCapture logs({PQC_LOG_TARGET});
    asio::io_context io;
    // Both jobs carry the same signer and ownership test, so only the key id decides that alice's
    // row is completed and dave's is skipped.
    for (const char* id : {"alice", "dave"}) {
      // The record is a local copy that ends with each loop turn, before any task has run; the job
      // has to own what it needs from it.
      const auto k = **dir.lookup_public_key(id);
      spawn_cold_path_fill(io, {PendingRowKind::key, id, k.registration_envelope, k.scrub_signature_classical,
                                k.scrub_key_id, alice_pqc(), backend, is_alice});
    }
    // A repeat for alice: the row is already complete, the attach refuses and the task says so, at
    // DEBUG: nothing stays pending.
    const auto alice = **dir.lookup_public_key("alice");
    spawn_cold_path_fill(io, {PendingRowKind::key, "alice", alice.registration_envelope,
                              alice.scrub_signature_classical, "alice", alice_pqc(), backend, is_alice});
    // The three posted jobs run here, on this thread, and the call returns once none is left.
    // Until then nothing has been signed or logged.
    io.run();
    EXPECT_EQ(pending_ids(dir, PendingRowKind::key), std::vector<std::string>{});
    // dave's row is still listed under its own owner, so the skip left it open for the key that
    // may complete it.
    EXPECT_EQ(pending_ids(dir, PendingRowKind::key, "dave"), (std::vector<std::string>{"dave"}));
    ASSERT_TRUE(logs.find("cold-path PQC: row already hybrid-complete key_id=alice"));
    // The refused repeat must not also be reported as a failed attach, whose line would wrongly
    // say that the row stays pending.
    EXPECT_FALSE(logs.find("cold-path PQC attach_key_pqc_signature failed"));
    ASSERT_TRUE(
        logs.find("cold-path PQC skipped: row signed by another key; row stays hybrid-pending key_id=dave"));
  });
}

TEST(PqcSweep, StartupSweepReportsEvenWithNothingPending) {
  ScriptedDirectory dir;
  // Empty lists, not absent ones: the directory's at() would throw on a kind without an entry.
  dir.pending = {
      {PendingRowKind::key, {}}, {PendingRowKind::attestation, {}}, {PendingRowKind::revocation, {}}};
  // The directory lives on the stack, so the shared handle gets a deleter that does nothing. The
  // directory must therefore outlive io.run().
  std::shared_ptr<const federation::FederationDirectory> backend(
      &dir, [](const federation::FederationDirectory*) {});
  keyring::testing::LogCapture logs({PQC_LOG_TARGET});
  asio::io_context io;
  // The test keeps no handle to the signer. The task's own handle is what keeps it alive until the
  // sweep has run.
  spawn_startup_pqc_sweep(io, backend, std::make_shared<ScriptedPqc>(Bytes{1}, Bytes{2}), "me");
  io.run();
  // Exactly one line: the passes over empty tables stay silent and only the closing summary is
  // written.
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].text,
            fmt::format("morva-persist v{}: cold-path PQC sweep on init complete scanned=0 signed=0 failed=0 "
                        "keys_signed=0 attestations_signed=0 revocations_signed=0",
                        morva::BUILD));
  // One listing per table, each with the start-up batch of 1000, which also shows that the sweep
  // does not list a table twice.
  EXPECT_EQ(dir.limits, (std::vector<std::int64_t>{1000, 1000, 1000}));
}

}  // namespace
}  // namespace morva::persist::engine
