// Key revocations (slots 13, 14) on both backends: the signature check, the anti-rollback rule
// (also under concurrent writers), the refusals and the listing order.
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_revocations_cases {

using records::Revocation;
using records::SignedRevocation;
using testing::DualBackends;

// One registered signer: an Ed25519 seed and an ML-DSA-65 key pair.
struct Signer {
  std::array<std::uint8_t, 32> seed{};
  std::optional<crypto::MlDsa65KeyPair> pqc;
  std::string ed25519_b64, ml_dsa_b64;

  explicit Signer(std::uint8_t byte) {
    seed.fill(byte);
    ed25519_b64 = base64_encode(*crypto::ed25519_public_from_seed(seed));
    pqc.emplace(std::move(*crypto::mldsa65_keypair_from_seed(seed)));
    ml_dsa_b64 = base64_encode(crypto::mldsa65_public_key(*pqc));
  }
};

const Signer& revoker() {
  static const Signer s(7);
  return s;
}
const Signer& stranger() {
  static const Signer s(9);
  return s;
}

const Timestamp T0 = Timestamp::from_unix_seconds(1'700'000'000);

std::string uuid_for(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// The envelope names every bound column; the content hash and both signatures are made over it.
void sign(Revocation& r, const Signer& signer = revoker()) {
  json::Object envelope{
      {"revocation_id", r.revocation_id},           {"revoked_key_id", r.revoked_key_id},
      {"revoking_key_id", r.revoking_key_id},       {"revoked_at", to_rfc3339(r.revoked_at)},
      {"effective_at", to_rfc3339(r.effective_at)}, {"scrub_timestamp", to_rfc3339(r.scrub_timestamp)}};
  if (r.reason) envelope.insert_or_assign("reason", *r.reason);
  r.revocation_envelope = json::Value(std::move(envelope));
  const Bytes canonical = *verify::jcs_canonical_bytes(r.revocation_envelope);
  r.original_content_hash = hex_encode(crypto::sha256(canonical));
  const auto classical = *crypto::ed25519_sign(signer.seed, canonical);
  Bytes bound = canonical;
  bound.insert(bound.end(), classical.begin(), classical.end());
  r.scrub_signature_classical = base64_encode(classical);
  r.scrub_signature_pqc = base64_encode(crypto::mldsa65_sign(*signer.pqc, bound));
}

// A revocation of `revoked` by "revoker", signed as the directory expects.
Revocation revocation(std::string revoked, int id, Timestamp scrub, const Signer& signer = revoker()) {
  Revocation r;
  r.revocation_id = uuid_for(id);
  r.revoked_key_id = std::move(revoked);
  r.revoking_key_id = "revoker";
  r.reason = "compromised";
  r.revoked_at = scrub;
  r.effective_at = scrub;
  r.scrub_key_id = "revoker";
  r.scrub_timestamp = scrub;
  r.persist_row_hash = "made-up";
  sign(r, signer);
  return r;
}

// Key rows: "revoker" and "stranger" with real public keys, the revoked keys with placeholders,
// registered by "revoker" (which gives it standing over them).
void register_keys(DualBackends& b, PostgresBackend* pg) {
  struct Row {
    const char* id;
    std::string ed, ml;
  };
  const Row rows[] = {{"revoker", revoker().ed25519_b64, revoker().ml_dsa_b64},
                      {"stranger", stranger().ed25519_b64, stranger().ml_dsa_b64},
                      {"k1", "pk", "pq"},
                      {"k2", "pk", "pq"}};
  for (const auto& row : rows) testing::insert_hybrid_key(b, pg, row.id, row.ed, row.ml);
  const std::string sql = std::string("UPDATE ") + (pg ? "morvalens." : "") +
                          "federation_keys SET scrub_key_id = 'revoker' WHERE key_id IN ('k1', 'k2')";
  pg ? b.pg_exec(sql) : b.sqlite_exec(sql);
}

std::string put(const federation::FederationDirectory& d, Revocation r) {
  auto done = d.put_revocation(SignedRevocation{std::move(r)});
  return done ? "ok" : done.error().message();
}

const std::string ROLLBACK_PREFIX = "anti-rollback: revocation for \"k1\" signed_timestamp ";
const std::string SIGNATURE_PREFIX = "scrub-signature verification failed: ";

void check_anti_rollback(const federation::FederationDirectory& d, const char* label) {
  ASSERT_EQ(put(d, revocation("k1", 1, T0)), "ok") << label;
  // The same revocation again is a rollback, never an idempotent repeat.
  EXPECT_EQ(
      put(d, revocation("k1", 1, T0)),
      ROLLBACK_PREFIX + "2023-11-14 22:13:20 UTC is not strictly later than existing 2023-11-14 22:13:20 UTC")
      << label;
  // Equal or earlier times are refused whatever the other fields say.
  auto equal = revocation("k1", 2, T0);
  equal.effective_at = T0.checked_add(Duration::from_secs(3600)).value();
  sign(equal);
  EXPECT_TRUE(put(d, equal).starts_with(ROLLBACK_PREFIX)) << label;
  EXPECT_TRUE(put(d, revocation("k1", 3, T0.checked_sub(Duration::from_secs(1)).value()))
                  .starts_with(ROLLBACK_PREFIX))
      << label;
  // One nanosecond later passes; another revoked key is never blocked by k1's history.
  EXPECT_EQ(put(d, revocation("k1", 4, T0.checked_add(Duration::from_nanos(1)).value())), "ok") << label;
  EXPECT_EQ(put(d, revocation("k2", 5, T0.checked_sub(Duration::from_secs(100)).value())), "ok") << label;

  auto listed = d.revocations_for("k1");
  ASSERT_TRUE(listed.has_value()) << label << ": " << listed.error().message();
  ASSERT_EQ(listed->size(), 2u) << label;
  auto expected = revocation("k1", 1, T0);
  expected.persist_row_hash = *records::compute_row_hash(expected);
  // Postgres keeps microseconds, so the two effective times may tie there: find the row by id.
  const auto first = std::find_if(listed->begin(), listed->end(),
                                  [](const Revocation& r) { return r.revocation_id == uuid_for(1); });
  ASSERT_NE(first, listed->end()) << label;
  EXPECT_EQ(*first, expected) << label << ": stored with the computed hash";
  EXPECT_TRUE(d.revocations_for("nobody")->empty()) << label;
}

TEST(DirectoryRevocations, SignedTimeOnlyMovesForward) {
  DualBackends b;
  register_keys(b, nullptr);
  check_anti_rollback(b.sqlite(), "sqlite");
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  register_keys(b, pg);
  check_anti_rollback(*pg, "postgres");
}

Revocation region(const char* text) {
  auto r = revocation("k1", 10, T0);
  r.observed_region = text;
  return r;
}
Revocation tampered() {
  auto r = revocation("k1", 11, T0);
  r.revocation_envelope = json::Value(json::Object{{"revoked", "k2"}});
  return r;
}
Revocation upper_hash() {
  auto r = revocation("k1", 12, T0);
  for (auto& c : r.original_content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}
Revocation forged() { return revocation("k1", 13, T0, stranger()); }
Revocation pending() {
  auto r = revocation("k1", 14, T0);
  r.scrub_signature_pqc.reset();
  return r;
}
Revocation unregistered() {
  auto r = revocation("k1", 15, T0);
  r.revoking_key_id = "ghost";
  return r;
}
Revocation empty_revoker() {
  auto r = revocation("k1", 16, T0);
  r.revoking_key_id = "";
  return r;
}
Revocation unknown_revoked() { return revocation("nobody", 17, T0); }
// Validly signed by a registered key that is neither k1, its registrar nor a steward.
Revocation no_standing() {
  auto r = revocation("k1", 19, T0, stranger());
  r.revoking_key_id = "stranger";
  r.scrub_key_id = "stranger";
  sign(r, stranger());
  return r;
}
Revocation ahead() {
  return revocation("k1", 20, Timestamp::now().checked_add(Duration::from_secs(3600)).value());
}

// Each row's revocation is made when the row runs (one of them is signed an hour from then).
struct RefusalCase {
  const char* name;
  Revocation (*make)();
  std::string expected;  // a prefix of the error text
};

const std::vector<RefusalCase>& refusal_cases() {
  static const std::vector<RefusalCase> cases = {
      {"upper-case region", [] { return region("EU"); },
       "observed_region \"EU\" is not in the closed set {us, eu, apac}"},
      {"empty region", [] { return region(""); },
       "observed_region \"\" is not in the closed set {us, eu, apac}"},
      {"other region", [] { return region("mars"); },
       "observed_region \"mars\" is not in the closed set {us, eu, apac}"},
      {"envelope changed after signing", tampered, SIGNATURE_PREFIX + "original_content_hash mismatch: "},
      {"hash in upper case", upper_hash, SIGNATURE_PREFIX + "original_content_hash mismatch: "},
      {"signed by another key", forged, SIGNATURE_PREFIX + "hybrid-verify: "},
      {"post-quantum half missing", pending, SIGNATURE_PREFIX + "hybrid-verify: "},
      {"unregistered revoker", unregistered,
       SIGNATURE_PREFIX + "revoking_key_id ghost is not registered — no pubkeys to verify"},
      {"empty revoker", empty_revoker, SIGNATURE_PREFIX + "revoking_key_id  is not registered"},
      {"unknown revoked key", unknown_revoked,
       "invalid argument: revocation of nobody by revoker: the revoker is neither the key, the key that "
       "registered it nor a steward"},
      {"revoker without standing", no_standing,
       "invalid argument: revocation of k1 by stranger: the revoker is neither the key, the key that "
       "registered it "
       "nor a steward"},
      {"signed an hour ahead", ahead, "clock-skew violation: "},
  };
  return cases;
}

// One set of backends for the table, the keys registered once on each; a refused revocation
// stores nothing.
class DirectoryRevocationRefusals : public testing::DualBackendRows<RefusalCase> {};

TEST_P(DirectoryRevocationRefusals, RefusalsStoreNothing) {
  const RefusalCase& c = GetParam();
  DualBackends& b = backends();
  auto check = [&](const federation::FederationDirectory& d) {
    const Revocation r = c.make();
    const std::string got = put(d, r);
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    auto listed = d.revocations_for(r.revoked_key_id);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_TRUE(listed->empty());
  };
  {
    SCOPED_TRACE("sqlite");
    if (first_use(&b.sqlite())) register_keys(b, nullptr);
    check(b.sqlite());
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  if (first_use(pg)) register_keys(b, pg);
  check(*pg);
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryRevocationRefusals, ::testing::ValuesIn(refusal_cases()),
                         morva::test::row_names(refusal_cases(), &RefusalCase::name));

void check_refusals(const federation::FederationDirectory& d, const char* label) {
  // Nothing of the refused revocations is stored, so a first valid revocation at T0 still passes.
  for (const auto& c : refusal_cases()) (void)put(d, c.make());
  EXPECT_EQ(put(d, revocation("k1", 18, T0)), "ok") << label;
}

const Timestamp LATER = T0.checked_add(Duration::from_secs(60)).value();

struct BindingCase {
  const char* name;
  std::function<void(Revocation&)> change;
  std::string expected;  // the text after the signature prefix
};

const std::vector<BindingCase>& binding_cases() {
  static const std::vector<BindingCase> cases = {
      {"another revoked key", [](Revocation& r) { r.revoked_key_id = "k2"; },
       "revocation_envelope member `revoked_key_id` is \"k1\" but the row's revoked_key_id is \"k2\""},
      {"later scrub time", [](Revocation& r) { r.scrub_timestamp = LATER; },
       "revocation_envelope member `scrub_timestamp` is \"2023-11-14T22:13:20Z\" but the row's "
       "scrub_timestamp is "
       "2023-11-14T22:14:20Z"},
      {"another id", [](Revocation& r) { r.revocation_id = uuid_for(99); },
       "revocation_envelope member `revocation_id` is \"" + uuid_for(50) +
           "\" but the row's revocation_id is \"" + uuid_for(99) + "\""},
      {"later effective time", [](Revocation& r) { r.effective_at = LATER; },
       "revocation_envelope member `effective_at` is \"2023-11-14T22:13:20Z\" but the row's effective_at is "
       "2023-11-14T22:14:20Z"},
      {"other revoked_at", [](Revocation& r) { r.revoked_at = LATER; },
       "revocation_envelope member `revoked_at` is \"2023-11-14T22:13:20Z\""},
      {"another reason", [](Revocation& r) { r.reason = "superseded"; },
       "revocation_envelope member `reason` is \"compromised\" but the row's reason is \"superseded\""},
      {"reason dropped", [](Revocation& r) { r.reason.reset(); },
       "revocation_envelope member `reason` is \"compromised\" but the row's reason is none"},
      {"another scrub key", [](Revocation& r) { r.scrub_key_id = "k2"; },
       "scrub_key_id \"k2\" is not the revoking key \"revoker\" that signed the envelope"},
  };
  return cases;
}

// A signed envelope binds its row: a column changed after signing is refused, so one signature
// cannot revoke another key or outrun the anti-rollback rule with a later unsigned time. One set
// of backends for the table, the keys registered once on each.
class DirectoryRevocationBindings : public testing::DualBackendRows<BindingCase> {};

TEST_P(DirectoryRevocationBindings, EnvelopeBindsEveryColumn) {
  const BindingCase& c = GetParam();
  DualBackends& b = backends();
  auto check = [&](const federation::FederationDirectory& d) {
    auto r = revocation("k1", 50, T0);
    c.change(r);
    const std::string got = put(d, r);
    EXPECT_TRUE(got.starts_with(SIGNATURE_PREFIX + c.expected)) << got;
  };
  {
    SCOPED_TRACE("sqlite");
    if (first_use(&b.sqlite())) register_keys(b, nullptr);
    check(b.sqlite());
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  if (first_use(pg)) register_keys(b, pg);
  check(*pg);
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryRevocationBindings, ::testing::ValuesIn(binding_cases()),
                         morva::test::row_names(binding_cases(), &BindingCase::name));

void check_envelope_binding(const federation::FederationDirectory& d, const char* label) {
  // A signed envelope that names no times (or is not an object) cannot be stored at all.
  auto bare = revocation("k1", 51, T0);
  bare.revocation_envelope = json::Value(json::Object{{"revoked", "k1"}});
  const Bytes canonical = *verify::jcs_canonical_bytes(bare.revocation_envelope);
  bare.original_content_hash = hex_encode(crypto::sha256(canonical));
  const auto classical = *crypto::ed25519_sign(revoker().seed, canonical);
  Bytes both = canonical;
  both.insert(both.end(), classical.begin(), classical.end());
  bare.scrub_signature_classical = base64_encode(classical);
  bare.scrub_signature_pqc = base64_encode(crypto::mldsa65_sign(*revoker().pqc, both));
  EXPECT_EQ(put(d, bare), SIGNATURE_PREFIX + "revocation_envelope does not carry `revocation_id`") << label;

  // The original is stored once; its replay against k2 or with a later time stays refused.
  ASSERT_EQ(put(d, revocation("k1", 50, T0)), "ok") << label;
  auto replay = revocation("k1", 50, T0);
  replay.revoked_key_id = "k2";
  EXPECT_TRUE(put(d, replay).starts_with(SIGNATURE_PREFIX)) << label;
  EXPECT_TRUE(d.revocations_for("k2")->empty()) << label;
}

TEST(DirectoryRevocations, EnvelopeBindsEveryColumn) {
  DualBackends b;
  register_keys(b, nullptr);
  check_envelope_binding(b.sqlite(), "sqlite");
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  register_keys(b, pg);
  check_envelope_binding(*pg, "postgres");
}

TEST(DirectoryRevocations, RefusalsStoreNothing) {
  DualBackends b;
  register_keys(b, nullptr);
  check_refusals(b.sqlite(), "sqlite");
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  register_keys(b, pg);
  check_refusals(*pg, "postgres");
}

void check_listing_order(const federation::FederationDirectory& d, const char* label) {
  // Signed in one order, effective in another (one of them scheduled years ahead).
  const std::int64_t effective_offsets[] = {0, 10'000'000, -50};
  for (int i = 0; i < 3; ++i) {
    auto r =
        revocation("k1", 20 + i, T0.checked_add(Duration::from_secs(static_cast<std::uint64_t>(i))).value());
    r.effective_at = Timestamp::from_unix_seconds(1'700'000'000 + effective_offsets[i]);
    sign(r);
    ASSERT_EQ(put(d, r), "ok") << label;
  }
  auto listed = d.revocations_for("k1");
  ASSERT_TRUE(listed.has_value()) << label;
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.revocation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{uuid_for(21), uuid_for(20), uuid_for(22)})) << label;
}

TEST(DirectoryRevocations, ListsLatestEffectiveFirst) {
  DualBackends b;
  register_keys(b, nullptr);
  check_listing_order(b.sqlite(), "sqlite");
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  register_keys(b, pg);
  check_listing_order(*pg, "postgres");
}

// Racing writers of one revoked key, all signed at the same instant: exactly one may pass. (The
// race window is narrow, so this pins the outcome rather than reliably provoking the race.)
void check_concurrent_writers(const federation::FederationDirectory& d, const char* label) {
  constexpr int WRITERS = 4;
  std::vector<Revocation> batch;
  for (int i = 0; i < WRITERS; ++i) batch.push_back(revocation("k1", 30 + i, T0));
  std::atomic<int> stored{0}, rolled_back{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < WRITERS; ++i) {
    threads.emplace_back([&, i] {
      const std::string got = put(d, batch[static_cast<std::size_t>(i)]);
      if (got == "ok")
        ++stored;
      else if (got.starts_with(ROLLBACK_PREFIX))
        ++rolled_back;
      else
        ADD_FAILURE() << label << ": " << got;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1) << label;
  EXPECT_EQ(rolled_back.load(), WRITERS - 1) << label;
  EXPECT_EQ(d.revocations_for("k1")->size(), 1u) << label;
}

TEST(DirectoryRevocations, ConcurrentWritersOfOneKeyCannotBothPass) {
  DualBackends b;
  register_keys(b, nullptr);
  check_concurrent_writers(b.sqlite(), "sqlite");
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  register_keys(b, pg);
  check_concurrent_writers(*pg, "postgres");
}

TEST(DirectoryRevocations, BackendDifferences) {
  DualBackends b;
  register_keys(b, nullptr);
  // A stored time that does not read refuses the write instead of counting as "now".
  b.sqlite_exec(
      "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
      "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES ('r0', 'k2', 'revoker', '2020-01-01T00:00:00+00:00', "
      "'2020-01-01T00:00:00+00:00', '{}', x'00', 'sig', 'revoker', 'not a time', 'h')");
  EXPECT_EQ(put(b.sqlite(), revocation("k2", 40, T0)),
            "backend: anti-rollback lookup: stored scrub_timestamp \"not a time\" does not read as RFC 3339: "
            "input contains invalid characters");
  // SQLite takes any id text; Postgres wants a UUID.
  auto named = revocation("k1", 41, T0);
  named.revocation_id = "not-a-uuid";
  sign(named);
  EXPECT_EQ(put(b.sqlite(), named), "ok");
  // A stored envelope that is not JSON fails the listing with the operation's label.
  b.sqlite_exec("UPDATE federation_revocations SET revocation_envelope = '{' WHERE revocation_id = 'r0'");
  auto listed = b.sqlite().revocations_for("k2");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with(
      "backend: revocations_for: Conversion error from type Text at index: 6"))
      << listed.error().message();

  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  register_keys(b, pg);
  EXPECT_TRUE(put(*pg, named).starts_with("invalid argument: revocation_id is not a valid UUID: "))
      << put(*pg, named);
  EXPECT_TRUE(pg->revocations_for("k1")->empty());
}

}  // namespace directory_revocations_cases
}  // namespace
}  // namespace morva::persist::store
