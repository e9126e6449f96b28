// Identity occurrences (slots 15-18) on both backends: admission checks, the stored form, the
// two reads and the live-key resolution.
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_occurrences_cases {

using records::EncryptionPubkeys;
using records::IdentityOccurrence;
using testing::DualBackends;

// The size counts raw bytes before encoding. Inputs of 31, 32 and 33 bytes all encode to 44
// characters (with two, one and no "=" at the end), so the size cases below can only be told apart
// by decoding, not by text length.
std::string b64_of_len(std::size_t n) { return base64_encode(Bytes(n, 0x5a)); }

// Both halves have exactly the raw sizes that admit_occurrence demands, so a case that spoils one
// half leaves the other acceptable.
EncryptionPubkeys good_keys() { return {b64_of_len(32), b64_of_len(1184)}; }

// Builds a record that passes admission as it stands; each test then changes only what it is
// about. With valid_until left unset the binding has no end, and the fixed asserted_at makes two
// calls with the same arguments equal.
IdentityOccurrence occurrence(std::string identity, std::string occ) {
  IdentityOccurrence o;
  o.identity_key_id = std::move(identity);
  o.occurrence_key_id = std::move(occ);
  o.device_class = "embedded";
  o.hardware_attestation = "aGFyZHdhcmU=";
  // 123'456'000 ns is exactly 123456 microseconds, so nothing is cut off on the way through
  // Postgres and the whole-record comparison in check_store_and_read can hold on both backends.
  o.asserted_at = *Timestamp::from_unix(1'700'000'000, 123'456'000);  // Postgres keeps microseconds
  o.encryption_pubkeys = good_keys();
  // Deliberately not a real hash: a put that kept the caller's value instead of recomputing it
  // would be caught by check_store_and_read.
  o.persist_row_hash = "made-up";
  return o;
}

// Holds the identities as well as the occurrence keys, since both columns must name a registered
// key. "ghost" and "nobody" are used below as unregistered and unknown ids, so they must stay out
// of this list.
constexpr const char* KEY_IDS[] = {"ident", "ident-2", "k1", "k2", "k3"};

// Bare key rows, so the occurrence foreign keys hold.
void register_keys(DualBackends& b, PostgresBackend* pg) {
  // A null pg selects the SQLite store; otherwise the rows go to Postgres alone. A test that uses
  // both backends therefore calls this once for each.
  for (const char* id : KEY_IDS) {
    if (pg == nullptr)
      testing::insert_fixture_key(b.sqlite(), id);
    else
      testing::insert_fixture_key(*pg, id);
  }
}

// One spoiled record and the full error text it must produce. A plain function pointer is enough
// for mutate because the lambdas in the table capture nothing.
struct AdmissionCase {
  const char* name;
  void (*mutate)(IdentityOccurrence&);
  std::string expected;
};

// The function-local static is built on first use and then shared, so the two calls in
// INSTANTIATE_TEST_SUITE_P, one for the values and one for the names, see the same rows in the
// same order, whatever the order of static initialisation.
const std::vector<AdmissionCase>& admission_cases() {
  static const std::vector<AdmissionCase> cases = {
      {"unknown class", [](IdentityOccurrence& o) { o.device_class = "tablet"; },
       "device_class \"tablet\" is not in the closed set {phone, laptop, server, embedded, agent, service}"},
      {"capitalised class", [](IdentityOccurrence& o) { o.device_class = "Phone"; },
       "device_class \"Phone\" is not in the closed set {phone, laptop, server, embedded, agent, service}"},
      {"empty class", [](IdentityOccurrence& o) { o.device_class = ""; },
       "device_class \"\" is not in the closed set {phone, laptop, server, embedded, agent, service}"},
      {"short x25519", [](IdentityOccurrence& o) { o.encryption_pubkeys->x25519_base64 = b64_of_len(31); },
       "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31"},
      {"short ml-kem",
       [](IdentityOccurrence& o) { o.encryption_pubkeys->ml_kem_768_base64 = b64_of_len(1183); },
       "invalid argument: encryption_pubkeys.ml_kem_768_base64 must be 1184 raw bytes, got 1183"},
      {"both bad: x25519 reported",
       [](IdentityOccurrence& o) { o.encryption_pubkeys = EncryptionPubkeys{b64_of_len(33), "%%%"}; },
       "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 33"},
  };
  return cases;
}

// One set of backends for the table, with no key rows, so reaching the insert would give the
// foreign-key text instead.
class DirectoryOccurrenceRefusals : public testing::DualBackendRows<AdmissionCase> {};

// Compares the whole text, so it also pins which check speaks first: in the "both bad" row the
// 33-byte X25519 half is reported and the malformed ML-KEM half is never mentioned.
TEST_P(DirectoryOccurrenceRefusals, RefusedBeforeAnyDatabaseWork) {
  const AdmissionCase& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& d) {
    // Built anew inside the callback, so each backend gets its own freshly spoiled record.
    auto o = occurrence("ident", "k1");
    c.mutate(o);
    EXPECT_EQ(testing::error_text(d.put_identity_occurrence(o)), c.expected);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryOccurrenceRefusals, ::testing::ValuesIn(admission_cases()),
                         morva::test::row_names(admission_cases(), &AdmissionCase::name));

// Unpadded and URL-safe forms are not standard base64.
struct Base64Case {
  const char* name;
  std::string x25519_base64;
};

// Both rows start from a correct 32-byte key, so the encoding is the only thing wrong with them.
// The url-safe row swaps the first character for "_", which belongs to the URL-safe alphabet and
// not to the standard one.
const std::vector<Base64Case>& base64_cases() {
  static const std::vector<Base64Case> cases = [] {
    std::vector<Base64Case> out = {{"unpadded", b64_of_len(32)},
                                   {"url-safe", std::string(1, '_') + b64_of_len(32).substr(1)}};
    // 32 bytes encode to 44 characters ending in a single "=", so removing one character leaves 43
    // with no padding. The loop covers both rows, which means the url-safe row is unpadded too.
    for (Base64Case& c : out)
      if (c.x25519_base64.back() == '=') c.x25519_base64.pop_back();
    return out;
  }();
  return cases;
}

// No key rows exist, so reaching the insert would give the foreign-key text instead.
class DirectoryOccurrenceBase64Refusals : public testing::DualBackendRows<Base64Case> {};

// Only the start of the message is compared, because what follows the colon is the decoder's own
// wording and differs between the two defects.
TEST_P(DirectoryOccurrenceBase64Refusals, RefusedBeforeAnyDatabaseWork) {
  const Base64Case& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& d) {
    auto o = occurrence("ident", "k1");
    o.encryption_pubkeys->x25519_base64 = c.x25519_base64;
    EXPECT_TRUE(testing::error_text(d.put_identity_occurrence(o))
                    .starts_with("invalid argument: encryption_pubkeys.x25519_base64 not valid base64: "))
        << c.x25519_base64;
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryOccurrenceBase64Refusals, ::testing::ValuesIn(base64_cases()),
                         morva::test::row_names(base64_cases(), &Base64Case::name));

// Each test once per backend, the bare key rows registered on it.
class DirectoryOccurrencesOn : public testing::EachBackend {
 protected:
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // tested here before the backends are touched.
  void SetUp() override {
    EachBackend::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    register_keys(backends(), on_postgres() ? backends().postgres() : nullptr);
  }
  // Returns the common interface, which lets one check function run unchanged against either
  // backend.
  [[nodiscard]] const federation::FederationDirectory& directory() {
    if (on_postgres()) return *backends().postgres();
    return backends().sqlite();
  }
  [[nodiscard]] const char* label() const { return on_postgres() ? "postgres" : "sqlite"; }
};

// Stores under k3, k1, k2 in that order, so a listing of k1, k2, k3 can only come from the query's
// ORDER BY and not from insertion order.
void check_store_and_read(const federation::FederationDirectory& d, const char* label) {
  auto with_keys = occurrence("ident", "k3");
  auto without_keys = occurrence("ident", "k1");
  without_keys.encryption_pubkeys.reset();
  without_keys.hardware_attestation.reset();
  // Earlier even than asserted_at (1'700'000'000). Admission accepts it, and both the listing and
  // the lookup must still return the row, since neither looks at valid_until.
  without_keys.valid_until = Timestamp::from_unix_seconds(1'600'000'000);  // long expired
  auto middle = occurrence("ident", "k2");
  // Shares k2 with "ident", which the primary key allows because only the pair must be unique. It
  // must not turn up in the listing for "ident".
  auto other_identity = occurrence("ident-2", "k2");
  for (const auto* o : {&with_keys, &without_keys, &middle, &other_identity})
    ASSERT_EQ(testing::error_text(d.put_identity_occurrence(*o)), "ok")
        << label << ": " << o->occurrence_key_id;

  auto listed = d.list_identity_occurrences_for("ident");
  ASSERT_TRUE(listed.has_value()) << label << ": " << listed.error().message();
  std::vector<std::string> order;
  for (const auto& o : *listed) order.push_back(o.occurrence_key_id);
  EXPECT_EQ(order, (std::vector<std::string>{"k1", "k2", "k3"})) << label;

  // The stored row is the record with its computed hash, not the caller's.
  auto expected = with_keys;
  // Computed while the record still carries "made-up", the same input admit_occurrence hashes, so
  // the two results can be compared directly.
  expected.persist_row_hash = *records::compute_row_hash(with_keys);
  EXPECT_NE(expected.persist_row_hash, "made-up");
  // The last entry is k3, the record with every optional field but valid_until set, so this one
  // comparison covers the round trip of the keys and the attestation.
  EXPECT_EQ(listed->back(), expected) << label;

  auto expired = d.lookup_identity_for_occurrence("k1");
  ASSERT_TRUE(expired.has_value()) << label << ": " << expired.error().message();
  ASSERT_TRUE(expired->has_value()) << label << ": an expired binding is still returned";
  EXPECT_EQ((*expired)->encryption_pubkeys, std::nullopt) << label;
  EXPECT_EQ((*expired)->hardware_attestation, std::nullopt) << label;
  EXPECT_EQ((*expired)->valid_until, without_keys.valid_until) << label;

  // An unknown key is a successful answer with nothing in it, not an error; the listing likewise
  // gives an empty vector.
  EXPECT_EQ(*d.lookup_identity_for_occurrence("nobody"), std::nullopt) << label;
  EXPECT_TRUE(d.list_identity_occurrences_for("nobody")->empty()) << label;

  // Repeating a pair is refused by the primary key, even with identical content.
  EXPECT_TRUE(testing::error_text(d.put_identity_occurrence(with_keys))
                  .starts_with("backend: insert identity_occurrence: "))
      << label;
  // An occurrence key that is not registered.
  auto unregistered = occurrence("ident", "ghost");
  // The identity is registered and only the occurrence key is not, so the foreign key on
  // occurrence_key_id is what refuses the row. It is reported as an invalid argument, unlike the
  // repeated pair above, which is a backend error.
  EXPECT_TRUE(testing::error_text(d.put_identity_occurrence(unregistered))
                  .starts_with("invalid argument: FK constraint violated on identity_occurrence insert: "))
      << label;
  EXPECT_EQ(*d.lookup_identity_for_occurrence("ghost"), std::nullopt) << label;
}

TEST_P(DirectoryOccurrencesOn, StoresAndReadsBindings) { check_store_and_read(directory(), label()); }

// One binding that resolves and two that must not, each for a single reason: k2 has keys but has
// lapsed, k3 is in force but has no keys.
void check_resolution(const federation::FederationDirectory& d, const char* label) {
  const Timestamp now = Timestamp::now();
  auto live = occurrence("ident", "k1");
  auto lapsed = occurrence("ident", "k2");
  // One second before the captured now, so it has already passed when the resolution reads the
  // clock.
  lapsed.valid_until = now.checked_sub(Duration::from_secs(1));
  auto keyless = occurrence("ident", "k3");
  keyless.encryption_pubkeys.reset();
  for (const auto* o : {&live, &lapsed, &keyless})
    ASSERT_EQ(testing::error_text(d.put_identity_occurrence(*o)), "ok") << label;

  auto keys = d.resolve_encryption_keys("k1");
  ASSERT_TRUE(keys.has_value()) << label << ": " << keys.error().message();
  EXPECT_EQ(*keys, std::optional<EncryptionPubkeys>(good_keys())) << label;
  // Lapsed, keyless and unknown all give the same empty answer, so a caller cannot tell from it
  // which case applied.
  EXPECT_EQ(*d.resolve_encryption_keys("k2"), std::nullopt) << label << ": lapsed";
  EXPECT_EQ(*d.resolve_encryption_keys("k3"), std::nullopt) << label << ": no keys";
  EXPECT_EQ(*d.resolve_encryption_keys("nobody"), std::nullopt) << label << ": unknown";
}

TEST_P(DirectoryOccurrencesOn, ResolvesOnlyLiveEncryptionKeys) { check_resolution(directory(), label()); }

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryOccurrencesOn, testing::each_backend(), testing::backend_name);

// put_identity_occurrence writes both halves or neither, so a half-filled row has to be made with
// raw SQL. SQLite gets the X25519 half alone and Postgres the ML-KEM half alone; in either case
// the reader must report no keys rather than a partial pair.
TEST(DirectoryOccurrences, RowsHoldingOneKeyHalfReadWithoutKeys) {
  DualBackends b;
  register_keys(b, nullptr);
  b.sqlite_exec(
      "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
      "asserted_at, persist_row_hash, pubkey_x25519_base64) VALUES ('ident', 'k1', 'phone', "
      "'2030-01-02T03:04:05.5+00:00', 'h', 'half')");
  auto got = b.sqlite().lookup_identity_for_occurrence("k1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->encryption_pubkeys, std::nullopt);
  // 2030-01-02T03:04:05 UTC is 1'893'553'445 seconds after the epoch, and the ".5" must be read as
  // half a second, 500'000'000 ns, not as 5 ns.
  EXPECT_EQ((*got)->asserted_at, *Timestamp::from_unix(1'893'553'445, 500'000'000));

  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  register_keys(b, pg);
  b.pg_exec(
      "INSERT INTO morvalens.federation_identity_occurrences (identity_key_id, occurrence_key_id, "
      "device_class, "
      "asserted_at, persist_row_hash, pubkey_ml_kem_768_base64) VALUES ('ident', 'k1', 'phone', now(), 'h', "
      "'half')");
  auto pg_got = pg->lookup_identity_for_occurrence("k1");
  ASSERT_TRUE(pg_got.has_value() && pg_got->has_value());
  EXPECT_EQ((*pg_got)->encryption_pubkeys, std::nullopt);
}

// The single bad row is reached through two reads, and each must put its own operation name in
// front of the decoder's message so that a log line shows which call failed.
TEST(DirectoryOccurrences, SqliteReadFailuresNameTheOperation) {
  DualBackends b;
  register_keys(b, nullptr);
  // A BLOB where text belongs: the decoder refuses the row and the operation labels it.
  b.sqlite_exec(
      "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
      "hardware_attestation, asserted_at, persist_row_hash) VALUES ('ident', 'k1', 'phone', x'01', "
      "'2030-01-01T00:00:00+00:00', 'h')");
  auto looked_up = b.sqlite().lookup_identity_for_occurrence("k1");
  ASSERT_FALSE(looked_up.has_value());
  EXPECT_TRUE(
      looked_up.error().message().starts_with("backend: lookup_identity_for_occurrence: Invalid column type"))
      << looked_up.error().message();
  // One row that cannot be decoded fails the whole listing; it is not dropped from the result.
  auto listed = b.sqlite().list_identity_occurrences_for("ident");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(
      listed.error().message().starts_with("backend: list_identity_occurrences_for: Invalid column type"))
      << listed.error().message();
  // resolve_encryption_keys passes the lookup's error on unchanged.
  auto resolved = b.sqlite().resolve_encryption_keys("k1");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message(), looked_up.error().message());
}

}  // namespace directory_occurrences_cases
}  // namespace
}  // namespace morva::persist::store
