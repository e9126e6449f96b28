// Federation keys (slots 0-3) on both backends: the put refusals and acceptances of one table,
// the row-hash conflict rule, the stored form, the three reads, and the row decoders' lenient
// columns.
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_key_rows.hpp"
#include "persist/store/sqlite/sqlite_key_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <thread>

namespace morva::persist::store {
namespace {
namespace directory_keys_cases {

using records::KeyRecord;
using testing::DualBackends;

// 2023-11-14T22:13:20Z, a whole second, and the same instant that the raw SQLite rows of the
// decoder test spell out as text.
const Timestamp T0 = Timestamp::from_unix_seconds(1'700'000'000);

std::string rfc3339(Timestamp t) { return to_rfc3339(t, Rfc3339Form::utc_z); }

// Builds a record that put_public_key accepts as it stands, so a case changes only what it is
// about. Every record carries the same Ed25519 public key, because the seed is fixed, and rows
// differ by key_id alone unless a caller passes another type or identity. Called twice with the
// same arguments it gives equal records, which the stored-hash test relies on.
KeyRecord key(std::string key_id, std::string identity_type = "user", std::string identity_ref = "ref-a") {
  KeyRecord r;
  r.key_id = key_id;
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  r.pubkey_ed25519_base64 = base64_encode(*crypto::ed25519_public_from_seed(seed));
  r.algorithm = "hybrid";
  r.identity_type = std::move(identity_type);
  r.identity_ref = std::move(identity_ref);
  r.valid_from = T0;
  r.registration_envelope = *json::parse_text(R"({"kind":"register","n":1.50})");
  // Three bytes in mixed-case hex on purpose: the column holds bytes, so the text comes back as
  // 00abff and the repeat test can see the conversion.
  r.original_content_hash = "00ABff";
  r.scrub_signature_classical = "c2ln";
  r.scrub_key_id = key_id;  // self-anchored, so the scrub-key foreign key holds
  r.scrub_timestamp = T0;
  // A value that is no real hash. Tests that compare the stored hash with compute_row_hash would
  // fail if put_public_key kept what the caller sent.
  r.persist_row_hash = "caller-supplied";
  // In the signed form: the id and what the row grants are signed with it.
  federation::add_granted_members(r.registration_envelope, federation::signed_kind("key"),
                                  federation::bound_columns(r));
  // The envelope now holds the granted columns as they stood at this point. A caller that changes
  // one of them afterwards, such as roles or valid_until, has to write the new value into the
  // envelope too, or the two disagree.
  return r;
}

// Splices `platform` in as raw JSON, so it must be a complete JSON value. The parse result is
// dereferenced without a check, which holds only for well-formed input.
json::Value evidence(const std::string& platform, Timestamp captured) {
  return *json::parse_text(R"({"platform_attestation":)" + platform + R"(,"nonce_captured_at":")" +
                           rfc3339(captured) + "\"}");
}

const std::string QUOTE =
    R"({"quoted":[1],"signature":[2],"pcr_selection":[3],"qualifying_data":[4],"timestamp":1,)"
    R"("pcr_values":[{"index":7,"digest":[9]}]})";
// Adds ek_cert and ak_public_key, the two members the ah-tpm-partial case leaves out and is
// refused for. It is built from QUOTE during static initialisation, which follows the order of
// definition within a file, so QUOTE has to stay above it.
const std::string TPM_COMPLETE =
    R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":true,"quote":)" + QUOTE +
    R"(,"ek_cert":[1],"ak_public_key":[2]}})";

// Backend-specific peeks at the stored rows (outside the operations under test).
struct Raw {
  // Gives 0 when no row was left and 1 after an accepted put, however often it was repeated.
  std::function<std::int64_t(const std::string&)> rows_for;
  // Only meaningful for a key that has a row: without one the query returns nothing to read, which
  // the SQLite peek reports as a failed expectation.
  std::function<bool(const std::string&)> roles_is_null;
  std::function<void(const std::string&)> exec;
};

// The returned functions keep a reference to `b`, so a Raw must not outlive the DualBackends it
// was made from. `scalar` itself is copied into each of them.
Raw sqlite_raw(DualBackends& b) {
  auto scalar = [&b](const std::string& sql, const std::string& key_id) -> std::int64_t {
    // Taken afresh for each query and given up when the lambda returns, so no peek still holds the
    // connection when the next directory call needs it.
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare(sql);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one. The same holds for the Postgres peek.
    EXPECT_TRUE(stmt.has_value());
    (void)stmt->bind_text(1, key_id);
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row);
    // Columns count from 0 while the bound parameter above counts from 1, as in SQLite's own
    // interface.
    return stmt->column_int64(0);
  };
  return {[scalar](const std::string& k) {
            return scalar("SELECT count(*) FROM federation_keys WHERE key_id = ?1", k);
          },
          [scalar](const std::string& k) {
            return scalar("SELECT roles IS NULL FROM federation_keys WHERE key_id = ?1", k) == 1;
          },
          [&b](const std::string& sql) { b.sqlite_exec(sql); }};
}

// `pg` serves the two queries and `b` only exec; both are held by reference and must outlive the
// result.
Raw pg_raw(DualBackends& b, PostgresBackend& pg) {
  auto scalar = [&pg](const std::string& sql, const std::string& key_id) -> std::int64_t {
    auto conn = pg.pool_get();
    EXPECT_TRUE(conn.has_value());
    const PgParam params[] = {PgParam::text(key_id)};
    auto r = (*conn)->execute(sql, params);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    // The value arrives as text, so the queries used here must return something that reads as an
    // integer.
    return std::stoll(std::string(r->text(0, 0)));
  };
  return {[scalar](const std::string& k) {
            return scalar("SELECT count(*) FROM morvalens.federation_keys WHERE key_id = $1", k);
          },
          [scalar](const std::string& k) {
            // The cast to int makes the answer 0 or 1. A Postgres boolean comes back as the text t
            // or f, on which std::stoll throws.
            return scalar("SELECT (roles IS NULL)::int FROM morvalens.federation_keys WHERE key_id = $1",
                          k) == 1;
          },
          [&b](const std::string& sql) { b.pg_exec(sql); }};
}

// Folds success and failure into one string, so a single comparison checks both that a put was
// refused and the exact error it gave.
std::string outcome(const federation::Result<void>& r) { return r ? "ok" : r.error().diagnostic(); }

// The one table of put cases, run on both backends: what put_public_key answers and whether a
// row is left behind. Each case uses its own key id, which the expected texts name.
struct PutCase {
  // Also names the row's test, so it must be unique in the table for that reason as well.
  const char* key_id;
  // Runs after key() has bound the envelope. check_put then brings only identity_type up to date
  // there, so an accepted case that changed another granted column would need its own envelope
  // edit.
  std::function<void(KeyRecord&)> mutate;
  std::string expected;  // "ok", "insert failure", or the error's diagnostic form
};

// The table is built on the first call and lives until exit, so references to its rows stay valid.
// The times inside the lambdas are worked out when a case runs, not when the table is built, which
// keeps "30 seconds inside the limit" true however long earlier tests took.
const std::vector<PutCase>& put_cases() {
  static const std::vector<PutCase> cases = {
      {"plain", [](KeyRecord&) {}, "ok"},
      {"p256", [](KeyRecord& r) { r.pubkey_ed25519_base64 = base64_encode(Bytes(65, 4)); },
       "InvalidArgument(\"pubkey_ed25519_base64 must decode to a 32-byte Ed25519 key, got 65 bytes (key_id "
       "p256) — "
       "a non-Ed25519 key (e.g. a 65-byte P-256 point) cannot be admitted to federation_keys\")"},
      // 32 bytes that decode to no key, or to one of small order, which verifies forged signatures.
      {"not-a-point",
       [](KeyRecord& r) {
         // The bytes 1 to 32 are the ones key() uses as a seed. There they derive a valid public
         // key; here they stand as the key itself and do not decompress to a curve point.
         Bytes pub(32);
         for (std::size_t i = 0; i < pub.size(); ++i) pub[i] = static_cast<std::uint8_t>(i + 1);
         r.pubkey_ed25519_base64 = base64_encode(pub);
       },
       "InvalidArgument(\"pubkey_ed25519_base64 is not an Ed25519 public key (key_id not-a-point): Invalid "
       "public key: Cannot decompress Edwards point\")"},
      {"all-zero", [](KeyRecord& r) { r.pubkey_ed25519_base64 = base64_encode(Bytes(32, 0)); },
       "InvalidArgument(\"pubkey_ed25519_base64 is not an Ed25519 public key (key_id all-zero): Invalid "
       "public key: Ed25519 public key has small order\")"},
      {"capital", [](KeyRecord& r) { r.algorithm = "Hybrid"; },
       R"*(InvalidArgument("algorithm must be 'hybrid' (got 'Hybrid')"))*"},
      {"classical", [](KeyRecord& r) { r.algorithm = "ed25519"; },
       R"*(InvalidArgument("algorithm must be 'hybrid' (got 'ed25519')"))*"},
      {"odd-hex", [](KeyRecord& r) { r.original_content_hash = "abc"; },
       R"*(InvalidArgument("original_content_hash hex decode: Odd number of digits"))*"},
      {"ah-none", [](KeyRecord& r) { r.identity_type = "accord_holder"; },
       R"(AccordHolderRequiresAttestationEvidence { key_id: "ah-none", detail: "missing" })"},
      {"ah-software",
       [](KeyRecord& r) {
         r.identity_type = "accord_holder";
         // The capture time is current, so the evidence is not stale and the hardware type is the
         // reason left for refusing it.
         r.attestation_evidence =
             evidence(R"({"Software":{"key_derivation":"hkdf","storage":"file","security_warning":"w"}})",
                      testing::seconds_from_now(0));
       },
       R"(HardwareTypeNotAccepted { got: "SoftwareOnly", accepted: ["AndroidKeystore", "AndroidStrongbox", )"
       R"("IosSecureEnclave", "TpmDiscrete", "TpmFirmware", "IntelSgx", "AwsCloudHsm", "AzureHsm", "GcpCloudHsm", )"
       R"("YubiHsm", "MacOsSecureEnclave", "ExternalSecureElement"] })"},
      {"ah-tpm-partial",
       [](KeyRecord& r) {
         r.identity_type = "accord_holder";
         // The text closes right after the quote, so the evidence has a full quote but neither
         // ek_cert nor ak_public_key. The refusal must list both, in that order.
         r.attestation_evidence = evidence(
             R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":true,"quote":)" + QUOTE + "}}",
             testing::seconds_from_now(0));
       },
       R"(AttestationEvidenceIncomplete { hardware_type: "TpmDiscrete", missing_fields: ["ek_cert", "ak_public_key"] })"},
      // The exact 86400 s boundary is pinned with a fixed clock in accord_holder_evidence_test;
      // the operation reads the clock itself, so these keep a margin.
      {"ah-day-old",
       [](KeyRecord& r) {
         r.identity_type = "accord_holder";
         // Captured 86,370 seconds ago against a limit of 86,400, which leaves 30 seconds for the
         // put to reach its check, on both backends.
         r.attestation_evidence = evidence(TPM_COMPLETE, testing::seconds_from_now(-86400 + 30));
       },
       "ok"},
      {"ah-future",
       [](KeyRecord& r) {
         r.identity_type = "accord_holder";
         // A capture time one minute ahead of the clock is still accepted.
         r.attestation_evidence = evidence(TPM_COMPLETE, testing::seconds_from_now(60));
       },
       "ok"},
      {"ah-stale",
       [](KeyRecord& r) {
         r.identity_type = "accord_holder";
         // A fixed instant, because the expected text prints it: 1,600,000,000 is
         // 2020-09-13T12:26:40Z.
         r.attestation_evidence = evidence(TPM_COMPLETE, Timestamp::from_unix_seconds(1'600'000'000));
       },
       "AttestationEvidenceStale { captured_at: 2020-09-13T12:26:40Z, max_age_secs: 86400 }"},
      {"folded-type", [](KeyRecord& r) { r.identity_type = "Accord_holder"; }, "ok"},
      {"publisher",
       [](KeyRecord& r) {
         // Evidence is judged for accord_holder only. This type takes an object that is no
         // evidence at all, and check_put then expects it back unchanged. The folded-type case
         // shows the same from the other side: the type is matched with its case, so Accord_holder
         // needs no evidence.
         r.identity_type = "trusted_publisher";
         r.attestation_evidence = *json::parse_text(R"({"not":"evidence"})");
       },
       "ok"},
      {"orphan", [](KeyRecord& r) { r.scrub_key_id = "nobody"; }, "insert failure"},
  };
  return cases;
}

// Puts one case and checks the answer, the row left behind and, for an accepted case, the evidence
// read back. `d` and `raw` must look at the same database, or the row count says nothing about the
// put.
void check_put(const federation::FederationDirectory& d, const Raw& raw, const PutCase& c,
               const char* label) {
  KeyRecord r = key(c.key_id);
  c.mutate(r);
  // Signed as the case has it.
  r.registration_envelope.as_object().insert_or_assign("identity_type", json::Value(r.identity_type));
  auto got = outcome(d.put_public_key(r));
  const bool stored = raw.rows_for(c.key_id) == 1;
  // The orphan case names a scrub key that has no row, so the foreign key refuses the insert. What
  // follows the prefix is the database's own wording and differs by backend, so only the prefix is
  // compared.
  if (c.expected == "insert failure") {
    EXPECT_TRUE(got.starts_with("Backend(\"insert federation_keys: ")) << label << ": " << got;
  } else {
    EXPECT_EQ(got, c.expected) << label;
  }
  // Checked for refusals too: an error that still left a row behind would fail here.
  EXPECT_EQ(stored, c.expected == "ok") << label;
  if (c.expected != "ok") return;
  auto back = d.lookup_public_key(c.key_id);
  ASSERT_TRUE(back.has_value() && back->has_value()) << label;
  EXPECT_EQ((*back)->attestation_evidence, r.attestation_evidence) << label;
}

using DirectoryKeysPut = testing::DualBackendRows<PutCase>;

TEST_P(DirectoryKeysPut, AnswerAndRowLeft) {
  const PutCase& c = GetParam();
  DualBackends& b = backends();
  // SQLite goes first because the macro below may end the test when Postgres is not available; its
  // half has been checked by then.
  check_put(b.sqlite(), sqlite_raw(b), c, "sqlite");
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  check_put(*pg, pg_raw(b, *pg), c, "postgres");
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryKeysPut, ::testing::ValuesIn(put_cases()),
                         morva::test::row_names(put_cases(), &PutCase::key_id));

// Each test once per backend.
class DirectoryKeysOn : public testing::EachBackend {
 protected:
  [[nodiscard]] const federation::FederationDirectory& directory() {
    if (on_postgres()) return *backends().postgres();
    return backends().sqlite();
  }
  [[nodiscard]] Raw raw() {
    return on_postgres() ? pg_raw(backends(), *backends().postgres()) : sqlite_raw(backends());
  }
  [[nodiscard]] const char* label() const { return on_postgres() ? "postgres" : "sqlite"; }
};

// Row-hash conflict rule and the stored form: the hash is always recomputed, a repeat is
// idempotent whatever hash the caller sends, a changed record is refused and the first row stays.
void check_repeat_and_stored_form(const federation::FederationDirectory& d, const Raw& raw,
                                  const char* label) {
  KeyRecord r = key("k-repeat");
  // Values that a careless list encoding would damage: a comma, a quote, a backslash, a space and
  // an empty string. The empty role counts as an element, so this list must not be stored as NULL.
  r.roles = {"node", "b,c", "q\"u\\o te", ""};
  // key() bound the envelope while the roles were still empty, so the new list is written into it
  // here. The ML-DSA key and valid_until below need the same step.
  r.registration_envelope.as_object().insert_or_assign("roles", json::Array(r.roles.begin(), r.roles.end()));
  r.pubkey_ml_dsa_65_base64 = "bWxkc2E=";
  r.registration_envelope.as_object().insert_or_assign("pubkey_ml_dsa_65_base64", json::Value("bWxkc2E="));
  r.scrub_signature_pqc = "cHFj";
  r.valid_until = Timestamp::from_unix_seconds(1'600'000'000);  // long expired: still read back
  r.registration_envelope.as_object().insert_or_assign("valid_until",
                                                       json::Value(to_rfc3339(*r.valid_until)));
  r.pqc_completed_at = T0;
  ASSERT_EQ(outcome(d.put_public_key(r)), "ok") << label;
  // The second put differs from the first in this field alone and must still count as a repeat,
  // with one row in the table.
  r.persist_row_hash = "";
  ASSERT_EQ(outcome(d.put_public_key(r)), "ok") << label;
  EXPECT_EQ(raw.rows_for("k-repeat"), 1) << label;

  KeyRecord changed = r;
  // One second on a column outside the identity and validity grants is enough to make the record a
  // different one, so the put is a conflict and not a repeat.
  changed.scrub_timestamp = T0.checked_add(Duration::from_secs(1)).value();
  EXPECT_EQ(outcome(d.put_public_key(changed)),
            R"*(Conflict("key_id k-repeat already exists with different content"))*")
      << label;

  // Built from `r` and not from `changed`, so the comparison of the whole record below also proves
  // that the refused put altered nothing.
  KeyRecord expected = r;
  expected.persist_row_hash = *records::compute_row_hash(r);
  expected.original_content_hash = "00abff";  // stored as bytes, read back as lower-case hex
  auto back = d.lookup_public_key("k-repeat");
  ASSERT_TRUE(back.has_value()) << label << ": " << back.error().message();
  ASSERT_TRUE(back->has_value()) << label;
  EXPECT_EQ(**back, expected) << label;
  EXPECT_FALSE(raw.roles_is_null("k-repeat")) << label;

  // The counterpart of the list above: a record without roles leaves the column NULL, not an empty
  // array.
  ASSERT_EQ(outcome(d.put_public_key(key("k-no-roles"))), "ok") << label;
  EXPECT_TRUE(raw.roles_is_null("k-no-roles")) << label;
}

// The stored row hash is the hash of the row as stored: a present signed form as it came, an
// older form at its least granting values; a repeat of either writes nothing.
TEST_P(DirectoryKeysOn, StoredRowHashIsTheStoredRows) {
  KeyRecord older = key("k-older");
  // Drops these three from the envelope while the columns keep their values, which makes the
  // record claim an identity and a validity that its signed form does not state.
  for (const char* member : {"identity_ref", "valid_from", "valid_until"})
    older.registration_envelope.as_object().erase(member);
  older.valid_until = T0;
  KeyRecord lowered = older;  // nothing of its validity or identity signed: in force for no time
  lowered.identity_ref.clear();
  // The unsigned start falls back from 1,700,000,000 to 0, and the end below is set equal to it,
  // so the interval has no length. The identity goes from ref-a to the empty string in the same
  // way.
  lowered.valid_from = Timestamp::from_unix_seconds(0);
  lowered.valid_until = lowered.valid_from;
  const struct {
    const char* name;
    KeyRecord put;
    KeyRecord stored;
  } cases[] = {{"present form", key("k-present"), key("k-present")}, {"older form", older, lowered}};
  for (const auto& c : cases) {
    ASSERT_EQ(outcome(directory().put_public_key(c.put)), "ok") << label() << ": " << c.name;
    // For the older form this sends ref-a again while the row holds an empty identity. It must
    // still be taken as the same record and not as a conflict.
    ASSERT_EQ(outcome(directory().put_public_key(c.put)), "ok") << label() << ": " << c.name << " again";
    EXPECT_EQ(raw().rows_for(c.put.key_id), 1) << label() << ": " << c.name;
    auto back = directory().lookup_public_key(c.put.key_id);
    ASSERT_TRUE(back.has_value() && back->has_value()) << label() << ": " << c.name;
    // The hash has to match the lowered record, not the one that was sent. Hashing before the
    // values are lowered would pass for the present form and fail for the older one.
    EXPECT_EQ((*back)->persist_row_hash, *records::compute_row_hash(c.stored)) << label() << ": " << c.name;
    EXPECT_EQ((*back)->identity_ref, c.stored.identity_ref) << label() << ": " << c.name;
    EXPECT_EQ((*back)->valid_from, c.stored.valid_from) << label() << ": " << c.name;
  }
}

TEST_P(DirectoryKeysOn, RepeatConflictAndStoredForm) {
  check_repeat_and_stored_form(directory(), raw(), label());
}

// Two puts of different records under one new key_id at the same moment: one stores its row,
// the other meets it and is refused as a conflict (never a database uniqueness error), and the
// stored row is the winner's.
void check_racing_puts(const federation::FederationDirectory& d, const char* label) {
  // Whether two puts really overlap is a matter of timing, so the race is run many times, each
  // round on an id that has no row yet.
  for (int round = 0; round < 40; ++round) {
    const std::string id = "race-" + std::to_string(round);
    // The rivals differ in identity_ref, which is how the stored row later shows whose put won.
    KeyRecord rivals[2] = {key(id, "user", "ref-a"), key(id, "user", "ref-b")};
    std::string outcomes[2];
    // Lets neither put start until both threads have arrived. A latch cannot be reset, so each
    // round makes its own.
    std::latch start(2);
    auto put = [&](int i) {
      start.arrive_and_wait();
      // Each thread writes only its own element, and the array is read after the join, so no lock
      // is needed.
      outcomes[i] = outcome(d.put_public_key(rivals[i]));
    };
    std::thread other(put, 1);
    put(0);
    other.join();
    const std::string refused = "Conflict(\"key_id " + id + " already exists with different content\")";
    // Needs no case for a broken race. If neither put succeeded, this picks 1 and the first
    // expectation fails; if both did, it picks 0 and the second one fails.
    const int winner = outcomes[0] == "ok" ? 0 : 1;
    EXPECT_EQ(outcomes[winner], "ok") << label << ": " << id;
    EXPECT_EQ(outcomes[1 - winner], refused) << label << ": " << id;
    auto stored = d.lookup_public_key(id);
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << label << ": " << id;
    EXPECT_EQ((*stored)->identity_ref, rivals[winner].identity_ref) << label << ": " << id;
  }
}

TEST_P(DirectoryKeysOn, RacingPutsOfOneKeyIdConflict) { check_racing_puts(directory(), label()); }

// Keeps the order of the rows, so a caller can check a listing's order as well as its content.
std::vector<std::string> ids(const std::vector<KeyRecord>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key_id);
  return out;
}

void check_reads(const federation::FederationDirectory& d, const char* label) {
  const Timestamp fresh = testing::seconds_from_now(0);
  // Inserted out of order, so the sorted listing expected below cannot come from insertion order.
  for (const char* id : {"ah-c", "ah-a", "ah-b"}) {
    KeyRecord r = key(id, "accord_holder", "holder");
    r.attestation_evidence = evidence(TPM_COMPLETE, fresh);
    ASSERT_EQ(outcome(d.put_public_key(r)), "ok") << label << ": " << id;
  }
  // Shares the identity "holder" with the three keys above but has another type: the listing by
  // type must leave it out and the lookup by identity must include it.
  ASSERT_EQ(outcome(d.put_public_key(key("node-1", "node", "holder"))), "ok") << label;

  auto unknown = d.lookup_public_key("nobody");
  // An unknown key is a successful read that holds nothing, not an error; the two levels are
  // checked apart.
  ASSERT_TRUE(unknown.has_value()) << label;
  EXPECT_FALSE(unknown->has_value()) << label;

  auto holders = d.list_keys_by_identity_type("accord_holder");
  ASSERT_TRUE(holders.has_value()) << label;
  EXPECT_EQ(ids(*holders), (std::vector<std::string>{"ah-a", "ah-b", "ah-c"})) << label;

  auto of_identity = d.lookup_keys_for_identity("holder");
  ASSERT_TRUE(of_identity.has_value()) << label;
  auto got = ids(*of_identity);
  // Sorted before comparing, so this test does not depend on the order in which the identity
  // lookup returns its rows.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ah-a", "ah-b", "ah-c", "node-1"})) << label;

  auto none = d.lookup_keys_for_identity("no-such-identity");
  ASSERT_TRUE(none.has_value()) << label;
  EXPECT_TRUE(none->empty()) << label;
}

TEST_P(DirectoryKeysOn, Reads) { check_reads(directory(), label()); }

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryKeysOn, testing::each_backend(), testing::backend_name);

// Validity on SQLite compares instants: a key that expired earlier today is out of force,
// whatever the stored text's date says, and a validity kept in SQLite's own text form
// (CURRENT_TIMESTAMP) is a damaged row, never "still valid".
struct ValidityCase {
  const char* key_id;
  // Placed in the UPDATE as it is, so a time must bring its own quotes, while NULL and
  // CURRENT_TIMESTAMP stay bare.
  std::function<std::string(Timestamp now)> valid_until;     // SQL expression
  std::optional<federation::SigningKey::Standing> standing;  // none: the lookup fails
};

const ValidityCase kValidityCases[] = {
    {"open", [](Timestamp) { return std::string("NULL"); }, federation::SigningKey::Standing::in_force},
    {"earlier-today",
     [](Timestamp now) {
       // Takes the midpoint between midnight UTC and now. With now at 1,700,000,000 (22:13:20) the
       // day starts at 1,699,920,000 and the midpoint is 1,699,960,000, which is 11:06:40 on the
       // same date. A comparison by date alone would take this key as still valid.
       const std::int64_t day_start = now.unix_seconds() - now.unix_seconds() % 86'400;
       // Between midnight and now: the same UTC date, an earlier instant.
       const Timestamp earlier_today =
           Timestamp::from_unix_micros((day_start * 1'000'000 + now.unix_micros()) / 2);
       return "'" + sqlite_time_text(earlier_today) + "'";
     },
     federation::SigningKey::Standing::not_in_force},
    {"later",
     [](Timestamp now) {
       return "'" + sqlite_time_text(Timestamp::from_unix_seconds(now.unix_seconds() + 3600)) + "'";
     },
     federation::SigningKey::Standing::in_force},
    {"sqlite-form", [](Timestamp) { return std::string("CURRENT_TIMESTAMP"); }, std::nullopt},
};

using DirectoryKeysSqliteValidity = testing::DualBackendRows<ValidityCase>;

TEST_P(DirectoryKeysSqliteValidity, ComparesInstants) {
  const ValidityCase& c = GetParam();
  DualBackends& b = backends();
  // Read once and used for both the stored expiry and the lookup, so the time the test takes
  // cannot move one against the other.
  const Timestamp now = Timestamp::now();
  testing::insert_fixture_key(b.sqlite(), c.key_id);
  // Written by SQL so that the column can hold a form the directory's own put would not write. The
  // key has to exist first, since an UPDATE that matches no row succeeds without a word.
  b.sqlite_exec(fmt::format("UPDATE federation_keys SET valid_until = {} WHERE key_id = '{}'",
                            c.valid_until(now), c.key_id));
  auto found = federation::signing_key_in_force(b.sqlite(), c.key_id, now);
  // CURRENT_TIMESTAMP stores a date and a time with a space between them and no offset. The lookup
  // must fail and name the column, and must not report a standing.
  if (!c.standing) {
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().message().find("federation_keys.valid_until"), std::string::npos)
        << found.error().message();
    return;
  }
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->standing, *c.standing);
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryKeysSqliteValidity, ::testing::ValuesIn(kValidityCases),
                         morva::test::row_names(kValidityCases, &ValidityCase::key_id));

// The decoders' lenient columns: roles and evidence that do not read give none, while a broken
// registration envelope fails the row with the operation's label.
TEST(DirectoryKeys, SqliteDecoderLeniency) {
  DualBackends b;
  // Inserted directly, because the columns must hold text that put_public_key would not produce.
  // Each row names itself as its scrub key, and both share one identity so that a single lookup
  // decodes the two.
  b.sqlite_exec(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, "
      "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, "
      "persist_row_hash, roles, attestation_evidence) VALUES "
      "('odd', 'pk', 'hybrid', 'user', 'lenient', '2023-11-14T22:13:20Z', 'null', x'', 's', 'odd', "
      "'2023-11-14T22:13:20+00:00', 'h', '[1,2]', '{broken'), "
      "('blank', 'pk2', 'hybrid', 'user', 'lenient', '2023-11-14T22:13:20Z', '{}', x'0001', 's', 'blank', "
      "'2023-11-14T22:13:20+00:00', 'h', '', x'7b7d')");  // a BLOB, even of JSON text, is no evidence
  auto rows = b.sqlite().lookup_keys_for_identity("lenient");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  for (const KeyRecord& r : *rows) {
    EXPECT_TRUE(r.roles.empty()) << r.key_id;
    EXPECT_FALSE(r.attestation_evidence.has_value()) << r.key_id;
  }
  // Finds the row by its id, so the test does not depend on the listing's order.
  const KeyRecord& odd = (*rows)[0].key_id == "odd" ? (*rows)[0] : (*rows)[1];
  // The stored text is the JSON word null, which parses, so it gives a null value. Only text that
  // is not JSON fails the row.
  EXPECT_TRUE(odd.registration_envelope.is_null());
  EXPECT_EQ(odd.original_content_hash, "");

  // A stored time that does not read fails the listing naming table and column, never "now".
  b.sqlite_exec("UPDATE federation_keys SET valid_from = 'not a time' WHERE key_id = 'odd'");
  // The other row still reads, yet the whole listing fails: a damaged row is reported and not left
  // out.
  auto damaged = b.sqlite().lookup_keys_for_identity("lenient");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().message().find("federation_keys.valid_from \"not a time\" does not read"),
            std::string::npos)
      << damaged.error().message();

  // The same row still has the unreadable valid_from from the step above, yet the error expected
  // below is the envelope's. The envelope's failure must therefore be the one reported when both
  // are damaged. Its index 8 counts the columns from 0, starting at key_id.
  b.sqlite_exec("UPDATE federation_keys SET registration_envelope = '{oops' WHERE key_id = 'odd'");
  auto broken = b.sqlite().lookup_public_key("odd");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with(
      "backend: lookup federation_keys: Conversion error from type Text at index: 8"))
      << broken.error().message();
}

TEST(DirectoryKeys, PostgresDecoderLeniency) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  ASSERT_EQ(outcome(pg->put_public_key(key("k"))), "ok");
  // One NULL element makes the whole list read as none; the valid 'a' beside it is not kept.
  b.pg_exec("UPDATE morvalens.federation_keys SET roles = ARRAY['a', NULL] WHERE key_id = 'k'");
  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value());
  // No roles or evidence column at all; roles with a NULL element: both read as none.
  for (const char* sql :
       {"SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
        "identity_ref, "
        "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash "
        "FROM morvalens.federation_keys",
        "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
        "identity_ref, "
        "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, "
        "'[1]'::text AS attestation_evidence FROM morvalens.federation_keys"}) {
    auto result = (*conn)->execute(sql);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // PgRow points into the result, so the result must stay alive while the row is decoded.
    // Columns are found by name, which is why the first query may leave out the last two. In the
    // second query the evidence '[1]' is valid JSON, but it still reads as none.
    auto r = pg_row_to_key_record(PgRow{&*result, 0});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->roles.empty());
    EXPECT_FALSE(r->attestation_evidence.has_value());
  }
  // Lacks nearly every required column. The refusal names original_content_hash, so a change in
  // the order in which the decoder looks up its columns may change the expected text.
  auto bare = (*conn)->execute("SELECT key_id FROM morvalens.federation_keys");
  ASSERT_TRUE(bare.has_value());
  auto refused = pg_row_to_key_record(PgRow{&*bare, 0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "backend: decode column original_content_hash: no column of that name in the result");
}

}  // namespace directory_keys_cases
}  // namespace
}  // namespace morva::persist::store
