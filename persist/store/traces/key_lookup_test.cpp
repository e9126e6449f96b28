/*
 * Runs the key lookups, occurrence resolution and the gated row update against real databases,
 * with SQLite checked first and Postgres after it where a test covers both. A table of key rows,
 * each with its expected outcome, is written to both stores and read through lookup_public_key and
 * lookup_signing_key, whose answers must agree across the backends. The parameterized fixture
 * shares one set of rows between its cases, while the other tests build their own backends and may
 * change them freely. Rows are written with plain SQL, so a test can store values the backends
 * would not write themselves.
 */
#include "persist/store/traces/key_lookup.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace key_lookup_cases {

using testing::DualBackends;

// The seed is one byte repeated 32 times, so the same argument gives the same key on every call. A
// test can therefore recompute public_key_b64(7) later and compare it with what was stored, and
// get a different key from another number.
std::string public_key_b64(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  auto pub = crypto::ed25519_public_from_seed(seed);
  EXPECT_TRUE(pub.has_value());
  return base64_encode(*pub);
}

// A 32-byte encoding that is not a curve point (found by trying small y values).
std::string non_point_b64() {
  // The encoding is little-endian, so `y` in byte 0 with zeros after it is the number itself. The
  // search starts at 2 because 0 and 1 are the y coordinates of real curve points.
  for (std::uint8_t y = 2; y < 100; ++y) {
    std::array<std::uint8_t, 32> enc{};
    enc[0] = y;
    // The empty message and signature are just a probe: the error kind tells a key that does not
    // decode from a signature that does not verify, and the second sends the loop on.
    auto probe = crypto::ed25519_verify(enc, {}, {});
    if (!probe && probe.error().kind() == crypto::CryptoError::Kind::InvalidPublicKey)
      return base64_encode(enc);
  }
  // Fails the test but does not stop it, since a function that returns a value cannot use ASSERT;
  // the caller then gets an empty text.
  ADD_FAILURE() << "no non-point found";
  return {};
}

// Cases fill this by position: id, key, `valid_until`, `valid_from`, `revoked_from`. The last two
// can be left out, so a new member belongs at the end, with a default.
struct KeyRow {
  std::string key_id;
  std::string pubkey_b64;
  std::optional<Timestamp> valid_until;
  // The default falls in September 2020, so a row that does not set it has already begun to be
  // valid.
  Timestamp valid_from = Timestamp::from_unix_seconds(1'600'000'000);
  std::optional<Timestamp> revoked_from = std::nullopt;  // a revocation of the key taking effect then
};

// A failed ASSERT in here returns from this helper alone; the calling test goes on and would then
// fail on the missing row.
void insert_sqlite(DualBackends& b, const KeyRow& row) {
  auto conn = b.sqlite().lock();
  // ?1 fills both key_id and scrub_key_id, so each row starts out self-anchored. The scrub upgrade
  // test depends on that.
  auto stmt = conn->prepare(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, "
      "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES (?1, ?2, 'hybrid', 'agent', 'ref', ?3, ?4, "
      "json_object('key_id', ?1), "
      "zeroblob(32), 'sig', ?1, ?3, 'h')");
  ASSERT_TRUE(stmt.has_value());
  const SqliteValue params[] = {row.key_id, row.pubkey_b64, sqlite_time_text(row.valid_from),
                                sqlite_time_value(row.valid_until)};
  ASSERT_TRUE(bind_values(*stmt, params));
  auto done = stmt->step();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  if (!row.revoked_from) return;
  // The key revokes itself, and one time serves as revoked_at, effective_at and scrub_timestamp.
  // The id is derived from the key, such as 'rev-k-revoked', so a key can have one revocation made
  // this way.
  auto revoke = conn->prepare(
      "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
      "effective_at, "
      "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ('rev-' || ?1, ?1, ?1, ?2, ?2, '{}', zeroblob(32), 'sig', ?1, ?2, 'h')");
  ASSERT_TRUE(revoke.has_value());
  const SqliteValue revoke_params[] = {row.key_id, sqlite_time_text(*row.revoked_from)};
  ASSERT_TRUE(bind_values(*revoke, revoke_params));
  auto revoked = revoke->step();
  ASSERT_TRUE(revoked.has_value()) << revoked.error().message;
}

// Writes the same row as insert_sqlite, so one expected outcome can hold for both backends. Times
// go over as RFC 3339 text, and a missing expiry as NULL.
void insert_pg(DualBackends& b, const KeyRow& row) {
  const PgParam params[] = {PgParam::text(row.key_id), PgParam::text(row.pubkey_b64),
                            PgParam::text(to_rfc3339(row.valid_from)),
                            row.valid_until ? PgParam::text(to_rfc3339(*row.valid_until)) : PgParam::null()};
  // The cast on $1 inside jsonb_build_object is needed, as that function takes arguments of any
  // type and gives the server nothing to infer the parameter's type from. decode(repeat('00', 32),
  // 'hex') is the counterpart of zeroblob(32).
  b.pg_exec(
      "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
      "identity_ref, "
      "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES ($1, $2, 'hybrid', 'agent', 'ref', $3, $4, "
      "jsonb_build_object('key_id', $1::text), "
      "decode(repeat('00', 32), 'hex'), 'sig', $1, $3, 'h')",
      params);
  if (!row.revoked_from) return;
  const PgParam revoke_params[] = {PgParam::text(row.key_id), PgParam::text(to_rfc3339(*row.revoked_from))};
  // Unlike the SQLite statement this one names no revocation_id and leaves it to the table.
  b.pg_exec(
      "INSERT INTO morvalens.federation_revocations (revoked_key_id, revoking_key_id, revoked_at, "
      "effective_at, "
      "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ($1, $1, $2, $2, '{}', decode(repeat('00', 32), 'hex'), 'sig', $1, $2, 'h')",
      revoke_params);
}

// The current time is cut to whole seconds before the shift. A key that expires in one minute
// therefore has at most 60 seconds left, and the reads that expect it in force must finish within
// them.
Timestamp minutes_from_now(int minutes) {
  return Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() + 60 * minutes);
}

// One fixture, both backends: each case's expected outcome is the same on each.
struct LookupCase {
  const char* name;
  KeyRow row;
  const char* expected;  // "key", "none" or the error text
};

// Each call reads the clock again, so rows from two calls agree in names and order but not in
// their times.
std::vector<LookupCase> lookup_cases() {
  std::string good = public_key_b64(7);
  // 31, 32 and 33 bytes all encode to 44 base64 characters, with two, one and no padding signs.
  // The length of the text cannot tell them apart, so these cases reach the check on the decoded
  // length. Cutting one character from a good key leaves 43, which already fails as base64.
  Bytes short_key(31, 1), long_key(33, 1);
  return {
      {"no expiry", {"k-open", good, std::nullopt}, "key"},
      {"expires in a minute", {"k-ahead", good, minutes_from_now(1)}, "key"},
      {"expired a minute ago", {"k-past", good, minutes_from_now(-1)}, "none"},
      {"validity begins later", {"k-future", good, std::nullopt, minutes_from_now(60)}, "none"},
      {"revoked a minute ago",
       {"k-revoked", good, std::nullopt, minutes_from_now(-60), minutes_from_now(-1)},
       "none"},
      {"revoked from later",
       {"k-revoked-later", good, std::nullopt, minutes_from_now(-60), minutes_from_now(60)},
       "key"},
      {"one character missing",
       {"k-cut", good.substr(1), std::nullopt},
       "backend: public_key_base64 decode: Invalid padding"},
      {"31 bytes",
       {"k-31", base64_encode(short_key), std::nullopt},
       "backend: public_key_base64 wrong length: got 31, expected 32"},
      {"33 bytes",
       {"k-33", base64_encode(long_key), std::nullopt},
       "backend: public_key_base64 wrong length: got 33, expected 32"},
      {"not a curve point",
       {"k-np", non_point_b64(), std::nullopt},
       "backend: public_key parse: Invalid public key: Cannot decompress Edwards point"},
  };
}

// Folds the three possible results into one string, so a table row can state a key, no key or an
// exact error text in the same field.
template <class Backend>
std::string outcome(const Backend& backend, std::string_view key_id) {
  auto got = lookup_public_key(backend, key_id);
  if (!got) return got.error().message();
  if (!*got) return "none";
  return "key";
}

// The signing-key lookup of ingest: "key", "none" or the error text. It keeps the key row
// undecoded, so the rows with a damaged public key are found as keys.
template <class Directory>
std::string signing_outcome(const Directory& directory, std::string_view key_id) {
  auto got = lookup_signing_key(directory, key_id, Timestamp::now());
  if (!got) return got.error().message();
  if (!*got) return "none";
  // Compares the id as well, so a lookup that returned some other row would not pass as "key".
  return (*got)->key_id == key_id ? "key" : "another key";
}

// Hands back the same object under its base type, so signing_outcome is instantiated for
// FederationDirectory and not for PostgresBackend.
const federation::FederationDirectory& as_directory(const PostgresBackend& pg) { return pg; }

// The table's names, in the order of lookup_cases(); the rows themselves are made when the suite
// starts, so that their times count from then.
const std::vector<std::string>& lookup_names() {
  // Built on first call, so the names are ready whenever the suite is registered, whatever the
  // order of static initialization. The rows made along the way are dropped, and their times with
  // them.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& c : lookup_cases()) out.emplace_back(c.name);
    return out;
  }();
  return names;
}

// One set of backends for the table, every case's key written once on each (the rows only read).
class KeyLookupRows : public testing::DualBackendRows<std::string> {
 protected:
  // The base class sets up first and is torn down last, so the rows in `cases_` exist only while
  // its shared state does.
  static void SetUpTestSuite() {
    DualBackendRows::SetUpTestSuite();
    cases_ = lookup_cases();
  }
  static void TearDownTestSuite() {
    cases_.clear();
    DualBackendRows::TearDownTestSuite();
  }
  [[nodiscard]] const LookupCase& row() const {
    // The index found among the names is used in `cases_`. This holds because both lists come from
    // lookup_cases() in the same order, and the parameter is itself one of the names.
    const auto& names = lookup_names();
    return cases_[static_cast<std::size_t>(std::find(names.begin(), names.end(), GetParam()) -
                                           names.begin())];
  }

  static inline std::vector<LookupCase> cases_;
};

TEST_P(KeyLookupRows, ValidityRevocationAndDecoding) {
  const LookupCase& c = row();
  DualBackends& b = backends();
  {
    SCOPED_TRACE("sqlite");
    // The first case to run writes the rows of all cases, not just its own, so cases can run in
    // any order or alone.
    if (first_use(&b.sqlite()))
      for (const auto& r : cases_) insert_sqlite(b, r.row);
    EXPECT_EQ(outcome(b.sqlite(), c.row.key_id), c.expected);
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  if (first_use(pg))
    for (const auto& r : cases_) insert_pg(b, r.row);
  EXPECT_EQ(outcome(*pg, c.row.key_id), c.expected);
  // The backend's one-round-trip read of the key and its revocations decides as the directory's
  // two reads do, and as SQLite does.
  const std::string signing = signing_outcome(*pg, c.row.key_id);
  // Error texts in the table come from decoding the public key, which the signing lookup does not
  // do. So "k-31" is expected to give an error above and "key" here, while "none" stays "none".
  EXPECT_EQ(signing, std::string_view(c.expected) == "none" ? "none" : "key");
  EXPECT_EQ(signing, signing_outcome(as_directory(*pg), c.row.key_id));
  EXPECT_EQ(signing, signing_outcome(b.sqlite(), c.row.key_id));
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyLookupRows, ::testing::ValuesIn(lookup_names()),
                         morva::test::row_names(lookup_names(),
                                                [](const std::string& name) { return name; }));

TEST(KeyLookup, MissingKeysAndDecodingOnBothBackends) {
  DualBackends b;
  auto cases = lookup_cases();
  for (const auto& c : cases) insert_sqlite(b, c.row);
  EXPECT_EQ(outcome(b.sqlite(), "missing"), "none");
  auto decoded = lookup_public_key(b.sqlite(), "k-open");
  // The first test rules out an error, the second an empty result; the next line needs both to
  // hold.
  ASSERT_TRUE(decoded && *decoded);
  // Encoding the decoded bytes again must give the stored text, which shows that the right key
  // came back and not just some key.
  EXPECT_EQ(base64_encode((*decoded)->bytes), public_key_b64(7));

  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  for (const auto& c : cases) insert_pg(b, c.row);
  EXPECT_EQ(outcome(*pg, "missing"), "none");
  EXPECT_EQ(signing_outcome(*pg, "missing"), "none");
  // Read again on the same pooled connection: the statements are prepared there once.
  EXPECT_EQ(signing_outcome(*pg, "k-open"), "key");
  EXPECT_EQ(signing_outcome(*pg, "k-revoked"), "none");
}

TEST(KeyLookup, ExpiryIsComparedAsAnInstantWhateverTheStoredTextForm) {
  // Texts the SQLite backend does not write but a row may still hold: "Z" and a space separator
  // sort differently from "+00:00"; an hour-ahead offset that already passed.
  DualBackends b;
  // One minute to either side of now keeps the outcome clear of the moment the test happens to
  // run.
  Timestamp past = minutes_from_now(-1), ahead = minutes_from_now(1);
  std::string good = public_key_b64(3);
  // Stores `valid_until` exactly as given, past the backend's own time formatting, which would
  // turn every form into the same one.
  auto put_text = [&](const char* key_id, const std::string& valid_until) {
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (?1, ?2, 'hybrid', 'agent', 'r', "
        "'2020-01-01T00:00:00+00:00', ?3, json_object('key_id', ?1), zeroblob(32), 's', ?1, "
        "'2020-01-01T00:00:00+00:00', 'h')");
    ASSERT_TRUE(stmt.has_value());
    const SqliteValue params[] = {std::string(key_id), good, valid_until};
    ASSERT_TRUE(bind_values(*stmt, params));
    ASSERT_TRUE(stmt->step().has_value());
  };
  std::string past_space = to_rfc3339(past, Rfc3339Form::utc_z);
  // Index 10 is the "T" between date and time: the ten characters before it are the date, as in
  // 2023-11-14.
  past_space[10] = ' ';
  put_text("z-past", to_rfc3339(past, Rfc3339Form::utc_z));
  put_text("space-past", past_space);
  put_text("z-ahead", to_rfc3339(ahead, Rfc3339Form::utc_z_millis));
  // All four rows are in the table before the first lookup, so the checks below also show that a
  // damaged row does not disturb lookups of other keys.
  put_text("garbage", "not a time");
  EXPECT_EQ(outcome(b.sqlite(), "z-past"), "none");
  EXPECT_EQ(outcome(b.sqlite(), "space-past"), "none");
  EXPECT_EQ(outcome(b.sqlite(), "z-ahead"), "key");
  // A damaged stored time is the directory's error naming its column, never a key.
  EXPECT_EQ(outcome(b.sqlite(), "garbage"),
            "backend: lookup_public_key: backend: lookup federation_keys: Conversion error from type Text at "
            "index: "
            "7, federation_keys.valid_until \"not a time\" does not read as RFC 3339: input contains invalid "
            "characters");
}

// `valid_until` is pasted in as an SQL expression, so the caller passes NULL or a literal with its
// own quotes. The two ids are quoted here and must not contain a quote.
void insert_occurrence_sqlite(DualBackends& b, const char* identity, const char* occurrence,
                              const char* valid_until) {
  b.sqlite_exec(
      std::string("INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, "
                  "device_class, asserted_at, valid_until, persist_row_hash) VALUES ('") +
      identity + "', '" + occurrence + "', 'server', '2020-01-01T00:00:00+00:00', " + valid_until + ", 'h')");
}

TEST(OccurrenceResolution, IdentityOfTheOccurrenceIgnoringItsValidity) {
  DualBackends b;
  for (const char* k : {"ident", "occ-live", "occ-expired"})
    insert_sqlite(b, {k, public_key_b64(1), std::nullopt});
  insert_occurrence_sqlite(b, "ident", "occ-live", "NULL");
  insert_occurrence_sqlite(b, "ident", "occ-expired", "'2021-01-01T00:00:00+00:00'");

  // A generic lambda, so each backend goes through its own overload with the same assertions. The
  // failed ASSERT returns from the lambda, before the lines that dereference further results.
  auto check = [](const auto& backend, const char* label) {
    auto live = resolve_identity_for_occurrence(backend, "occ-live");
    ASSERT_TRUE(live.has_value()) << label << ": " << live.error().message();
    EXPECT_EQ(*live, std::optional<std::string>("ident")) << label;
    EXPECT_EQ(*resolve_identity_for_occurrence(backend, "occ-expired"), std::optional<std::string>("ident"))
        << label;
    // "ident" has a key row but is named by no occurrence, so the lookup goes one way, from
    // occurrence to identity. A key that exists and one that does not both give an empty result.
    EXPECT_EQ(*resolve_identity_for_occurrence(backend, "ident"), std::nullopt) << label;
    EXPECT_EQ(*resolve_identity_for_occurrence(backend, "nobody"), std::nullopt) << label;
  };
  check(b.sqlite(), "sqlite");

  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  for (const char* k : {"ident", "occ-live", "occ-expired"})
    insert_pg(b, {k, public_key_b64(1), std::nullopt});
  b.pg_exec(
      "INSERT INTO morvalens.federation_identity_occurrences (identity_key_id, occurrence_key_id, "
      "device_class, "
      "asserted_at, valid_until, persist_row_hash) VALUES ('ident', 'occ-live', 'server', now(), NULL, 'h'), "
      "('ident', 'occ-expired', 'server', now(), '2021-01-01T00:00:00Z', 'h')");
  check(*pg, "postgres");
}

TEST(OccurrenceResolution, StatementFailureIsWrapped) {
  DualBackends b;
  // With its table gone the read fails when the statement is prepared, which gives a real
  // directory error to wrap.
  b.sqlite_exec("DROP TABLE federation_identity_occurrences");
  auto got = resolve_identity_for_occurrence(b.sqlite(), "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "backend: resolve_identity_for_occurrence: backend: lookup_identity_for_occurrence: "
            "no such table: federation_identity_occurrences");
}

TEST(ScrubUpgrade, OnlyASelfAnchoredRowWithTheSameKeyIsRewritten) {
  DualBackends b;
  std::string pub = public_key_b64(5);
  // All three rows share one public key, so in the checks below a refusal comes from the anchor,
  // except where the test changes the key itself.
  for (const char* k : {"self", "anchor", "other"}) insert_sqlite(b, {k, pub, std::nullopt});
  // Points this row at another key, so it is no longer self-anchored even though its Ed25519 key
  // still matches.
  b.sqlite_exec("UPDATE federation_keys SET scrub_key_id = 'anchor' WHERE key_id = 'other'");

  records::KeyRecord record;
  record.key_id = "self";
  record.pubkey_ed25519_base64 = pub;
  record.algorithm = "hybrid";
  record.identity_type = "agent";
  record.identity_ref = "ref2";
  // The 120 milliseconds are there to show that the fraction survives: the stored text must end in
  // 20.120+00:00.
  record.valid_from = Timestamp::from_unix_millis(1'700'000'000'120);
  record.registration_envelope = json::Value(json::Object{{"a", json::Value(1)}});
  record.scrub_signature_classical = "sig2";
  record.scrub_key_id = "anchor";
  record.scrub_timestamp = Timestamp::from_unix_seconds(1'700'000'001);
  record.persist_row_hash = "h2";
  record.roles = {"agent", "node"};
  const Bytes hash(32, 0xab);

  // Takes the connection lock for one call and lets it go on return. A failed statement gives -1,
  // which cannot be mistaken for a row count of 0.
  auto upgrade = [&](const records::KeyRecord& r) {
    auto conn = b.sqlite().lock();
    auto changed = apply_scrub_upgrade(*conn, r, hash);
    EXPECT_TRUE(changed.has_value()) << changed.error().message;
    return changed.value_or(-1);
  };
  EXPECT_EQ(upgrade(record), 1);
  // The first call set scrub_key_id to "anchor", so the same record no longer meets scrub_key_id =
  // key_id.
  EXPECT_EQ(upgrade(record), 0);  // now anchored to another key

  records::KeyRecord other = record;
  other.key_id = "other";
  EXPECT_EQ(upgrade(other), 0);  // anchored already
  records::KeyRecord rekeyed = record;
  // The "anchor" row is still self-anchored and passes that half of the gate, so the 0 below comes
  // from the Ed25519 comparison alone.
  rekeyed.key_id = "anchor";
  rekeyed.scrub_key_id = "anchor";
  rekeyed.pubkey_ed25519_base64 = public_key_b64(6);
  EXPECT_EQ(upgrade(rekeyed), 0);  // a different Ed25519 key

  // Locked after the last upgrade, since each upgrade takes the lock itself.
  auto conn = b.sqlite().lock();
  auto stmt = conn->prepare(
      "SELECT identity_ref, valid_from, scrub_key_id, roles, registration_envelope, "
      "hex(original_content_hash) "
      "FROM federation_keys WHERE key_id = 'self'");
  // An error and a missing row both become false here, so the column reads below start from a row
  // that was found.
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0), "ref2");
  EXPECT_EQ(stmt->column_text(1), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(stmt->column_text(2), "anchor");
  EXPECT_EQ(stmt->column_text(3), R"(["agent","node"])");
  EXPECT_EQ(stmt->column_text(4), R"({"a":1})");
  std::string upper_hex;
  // hex() prints capitals, so 32 bytes of 0xab read as "AB" 32 times. This shows that the hash was
  // stored as raw bytes and not as text.
  for (int i = 0; i < 32; ++i) upper_hex += "AB";
  EXPECT_EQ(stmt->column_text(5), upper_hex);
}

}  // namespace key_lookup_cases
}  // namespace
}  // namespace morva::persist::store
