// The content-KEM identity on both backends (first row wins, a race keeps one row, damaged or
// plain masters), the key-encryption key file, and the aggregate built from them.
#include "persist/engine/keys/content_identity.hpp"

#include "base/encoding.hpp"
#include "base/test_must.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/engine/keys/keys_test_support.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace morva::persist::engine::keys {
namespace {
namespace content_identity_cases {

using testing::DualBackends;
using testing::on_both;

// The do-nothing setup step for on_both, for tests that need no signer in the handles.
EngineHandles plain(EngineHandles h) { return h; }

// One statement on the handles' backend; the rows it returns, each column as text or none.
using Row = std::vector<std::optional<std::string>>;
// Runs the text that matches the handles' backend and collects its rows. With columns left at 0 a
// returned row is an empty vector, which is enough for statements run only for their effect.
std::vector<Row> sql(const EngineHandles& h, const std::string& sqlite_sql, const std::string& pg_sql,
                     int columns = 0) {
  std::vector<Row> rows;
  if (!is_postgres(h.backend)) {
    auto conn = std::get<0>(h.backend)->lock();
    auto stmt = conn->prepare(sqlite_sql);
    EXPECT_TRUE(stmt.has_value()) << sqlite_sql;
    if (!stmt) return rows;
    // Stepping is what executes a SQLite statement, so the loop is needed for INSERT and DELETE
    // too, where the first step already reports no row.
    while (true) {
      auto more = stmt->step();
      EXPECT_TRUE(more.has_value()) << sqlite_sql;
      if (!more || !*more) break;
      Row row;
      for (int c = 0; c < columns; ++c) {
        // NULL becomes none, so a test can tell a NULL column from an empty text.
        row.push_back(stmt->column_is_null(c) ? std::nullopt
                                              : std::optional<std::string>(stmt->column_text(c)));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  // Postgres hands over the whole result at once, so rows are read by index and not by stepping.
  auto conn = std::get<1>(h.backend)->pool_get();
  EXPECT_TRUE(conn.has_value());
  if (!conn) return rows;
  auto result = (*conn)->execute(pg_sql);
  EXPECT_TRUE(result.has_value()) << pg_sql << ": " << (result ? "" : result.error().message);
  if (!result) return rows;
  for (int r = 0; r < static_cast<int>(result->rows()); ++r) {
    Row row;
    for (int c = 0; c < columns; ++c) {
      row.push_back(result->is_null(r, c) ? std::nullopt : std::optional<std::string>(result->text(r, c)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The same statement on both backends, the Postgres one naming the schema.
std::vector<Row> sql_both(const EngineHandles& h, const std::string& table_sql_before,
                          const std::string& table, const std::string& after, int columns = 0) {
  // Only the table name differs between the two texts: "DELETE FROM " and a table t give "DELETE
  // FROM t" for SQLite and "DELETE FROM morvalens.t" for Postgres.
  return sql(h, table_sql_before + table + after, table_sql_before + "morvalens." + table + after, columns);
}

// A predictable key of one repeated byte. Different bytes give different keys, which the wrong-key
// case relies on.
crypto::Secret<32> kek_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(byte);
  return crypto::Secret<32>(crypto::FixedView<32>(bytes));
}

// Builds the stored form by hand, as base64 of nonce, ciphertext and tag, so the reading side is
// tested against a layout written out here and not against the engine's own sealing. The fixed
// nonce keeps the text the same on every run.
std::string sealed_under(const crypto::Secret<32>& key, ByteView plaintext) {
  std::array<std::uint8_t, 12> nonce{};
  nonce.fill(7);
  auto sealed = crypto::aes256gcm_seal(key, nonce, plaintext);
  EXPECT_TRUE(sealed.has_value());
  Bytes framed(nonce.begin(), nonce.end());
  framed.insert(framed.end(), sealed->begin(), sealed->end());
  return base64_encode(framed);
}

// The reverse of sealed_under. Opening succeeds only with the right key, so a successful result
// also shows which key a value was sealed under.
Bytes opened(ByteView key, const std::string& sealed_b64) {
  auto raw = base64_decode(sealed_b64);
  EXPECT_TRUE(raw.has_value());
  // 28 bytes is the smallest sealed value: a 12-byte nonce and a 16-byte tag around an empty
  // plaintext.
  EXPECT_GE(raw->size(), 28u);
  const ByteView all(*raw);
  auto plain =
      crypto::aes256gcm_open(crypto::FixedView<32>(key.first<32>()), all.first<12>(), all.subspan(12));
  EXPECT_TRUE(plain.has_value());
  return plain ? *plain : Bytes();
}

TEST(ContentIdentity, FirstCallCreatesLaterCallsReturnTheStoredPair) {
  DualBackends backends;
  const auto kek = kek_of(0x41);
  on_both(backends, plain, [&](const EngineHandles& h) {
    auto first = load_or_init_content_identity(h.backend, kek);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // Base64 writes 4 characters for every 3 bytes begun: 32 bytes give 44 characters, and the
    // 1184 bytes of an ML-KEM-768 public key give 1580.
    EXPECT_EQ(first->x25519_pubkey_b64.size(), 44u);
    EXPECT_EQ(first->ml_kem_768_pubkey_b64.size(), 1580u);
    // Both tables are captured between the two calls, so that the comparison after the second call
    // covers every selected column, sealed texts included.
    const auto master_rows =
        sql_both(h, "SELECT key_kind, master_key_b64, descriptor FROM ", "federation_content_master", "", 3);
    const auto kem_rows =
        sql_both(h,
                 "SELECT key_kind, content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64, "
                 "content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64 FROM ",
                 "federation_content_kem_identity", "", 5);

    auto second = load_or_init_content_identity(h.backend, kek);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(*second, *first);
    // The second call draws new candidates, so any overwrite would change these columns. Equal
    // rows show that the candidates were dropped.
    EXPECT_EQ(
        sql_both(h, "SELECT key_kind, master_key_b64, descriptor FROM ", "federation_content_master", "", 3),
        master_rows);
    EXPECT_EQ(sql_both(h,
                       "SELECT key_kind, content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64, "
                       "content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64 FROM ",
                       "federation_content_kem_identity", "", 5),
              kem_rows);

    ASSERT_EQ(master_rows.size(), 1u);
    EXPECT_EQ(master_rows[0][0], "software");
    EXPECT_EQ(master_rows[0][2], "software content-at-rest master (no hardware seed wired)");
    // The master is stored sealed under the key-encryption key, never in the clear.
    ASSERT_TRUE(master_rows[0][1].has_value());
    // A 12-byte nonce, the 32-byte master and a 16-byte tag make 60 bytes; a master stored in the
    // clear would decode to 32.
    EXPECT_EQ(base64_decode(*master_rows[0][1])->size(), 60u);
    // The chain is followed from here on: the key-encryption key opens the master, and the master
    // opens both private halves.
    const Bytes master = opened(kek.view(), *master_rows[0][1]);
    ASSERT_EQ(master.size(), 32u);

    ASSERT_EQ(kem_rows.size(), 1u);
    EXPECT_EQ(kem_rows[0][0], "software");
    EXPECT_EQ(kem_rows[0][1], first->x25519_pubkey_b64);
    EXPECT_EQ(kem_rows[0][2], first->ml_kem_768_pubkey_b64);
    // These are lengths of base64 text: 12 + 32 + 16 = 60 bytes give 80 characters, and 12 + 64 +
    // 16 = 92 bytes give 124.
    ASSERT_EQ(kem_rows[0][3]->size(), 80u);
    ASSERT_EQ(kem_rows[0][4]->size(), 124u);
    const Bytes x_private = opened(master, *kem_rows[0][3]);
    ASSERT_EQ(x_private.size(), 32u);
    // Deriving the public key from the opened private half proves that the stored halves belong
    // together, which comparing lengths could not show.
    auto x_public =
        crypto::x25519_public_from_private(crypto::FixedView<32>(ByteView(x_private).first<32>()));
    ASSERT_TRUE(x_public.has_value());
    EXPECT_EQ(base64_encode(*x_public), first->x25519_pubkey_b64);
    // The ML-KEM private half is kept as its 64-byte seed, from which the public key is derived
    // again below.
    const Bytes seed = opened(master, *kem_rows[0][4]);
    ASSERT_EQ(seed.size(), 64u);
    auto kem_public = crypto::mlkem768_public_key(seed);
    ASSERT_TRUE(kem_public.has_value());
    EXPECT_EQ(base64_encode(*kem_public), first->ml_kem_768_pubkey_b64);
  });
}

TEST(ContentIdentity, RacingFirstCallsKeepOneRowAndAgree) {
  DualBackends backends;
  const auto kek = kek_of(0x42);
  on_both(backends, plain, [&](const EngineHandles& h) {
    constexpr int CALLERS = 4;
    // Every slot starts as an error, so a call that never stored its result fails the check
    // instead of passing unnoticed.
    std::vector<std::expected<ContentIdentityPubkeys, records::BlobError>> results(
        CALLERS, std::unexpected(records::BlobError::backend("not run")));
    {
      // The jthreads join when this block ends, so all results are complete before they are read.
      std::vector<std::jthread> threads;
      for (int i = 0; i < CALLERS; ++i) {
        // The index is captured by value because i changes while threads run. Each thread writes
        // its own slot and the vector is not resized, so the slots need no lock.
        threads.emplace_back([&, i] { results[i] = load_or_init_content_identity(h.backend, kek); });
      }
    }
    for (const auto& result : results) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // Each caller generated its own key pair, so equal results are possible only if all of them
      // returned the stored row.
      EXPECT_EQ(*result, *results[0]);
    }
    // The helper returns columns as text, so the count is compared with "1".
    EXPECT_EQ(sql_both(h, "SELECT count(*) FROM ", "federation_content_master", "", 1)[0][0], "1");
    EXPECT_EQ(sql_both(h, "SELECT count(*) FROM ", "federation_content_kem_identity", "", 1)[0][0], "1");
  });
}

// The master the stored forms hold, and the key it is sealed under.
std::array<std::uint8_t, 32> plain_master_of_forms() {
  // Shared by the case table and the test body: the test opens the new private key with this value
  // to show that the stored master was the one used.
  std::array<std::uint8_t, 32> plain_master{};
  plain_master.fill(0x5a);
  return plain_master;
}
// The case table seals with this key and the test body opens the store with it, so both must take
// it from here.
const crypto::Secret<32>& kek_of_forms() {
  static const auto kek = kek_of(0x43);
  return kek;
}

// One content of the master column and what loading it must give.
struct MasterFormCase {
  std::string name;
  std::optional<std::string> stored;  // the master_key_b64 column
  std::optional<std::string> error;   // the start of the error message; none: it reads
};

const std::vector<MasterFormCase>& master_form_cases() {
  static const std::vector<MasterFormCase> cases = [] {
    const auto& kek = kek_of_forms();
    const auto plain_master = plain_master_of_forms();
    std::array<std::uint8_t, 16> short_master{};
    // The cases cover each exit of the recovery. NULL reads as 0 bytes and fails the length check.
    // 16 plain bytes are long enough for a nonce, but the 4 left over cannot hold a tag, so
    // opening fails. A sealed 16-byte value opens correctly, yet is refused because its plaintext
    // is not 32 bytes, with its stored size of 44 in the message.
    return std::vector<MasterFormCase>{
        {"NULL", std::nullopt, "backend: content-master is 0 bytes, expected 32"},
        {"16 plain bytes", base64_encode(short_master),
         "backend: content-master (federation_content_master.master_key_b64) does not read"},
        {"not base64", "not base64!", "backend: content-master b64: "},
        {"sealed under another key", sealed_under(kek_of(0x44), plain_master),
         "backend: content-master (federation_content_master.master_key_b64) does not read: it is sealed "
         "under "
         "another key-encryption key"},
        {"sealed, then damaged", sealed_under(kek, short_master),
         "backend: content-master is 44 bytes, expected 32 (federation_content_master.master_key_b64): the "
         "stored value does not read"},
        {"plain 32 bytes are the master", base64_encode(plain_master), std::nullopt},
        {"sealed 32 bytes are the master", sealed_under(kek, plain_master), std::nullopt},
    };
  }();
  return cases;
}

// One set of backends for the table; each row clears the identity and writes its own master.
class ContentIdentityStoredMasters : public store::testing::DualBackendRows<MasterFormCase> {};

TEST_P(ContentIdentityStoredMasters, StoredMasterForms) {
  const MasterFormCase& c = GetParam();
  const auto& kek = kek_of_forms();
  const auto plain_master = plain_master_of_forms();
  on_both(backends(), plain, [&](const EngineHandles& h) {
    // The backends are shared by all rows of the table, so both tables are emptied first. A row
    // left from an earlier case would win over this one's insert.
    sql_both(h, "DELETE FROM ", "federation_content_kem_identity", "");
    sql_both(h, "DELETE FROM ", "federation_content_master", "");
    // The value is pasted into the SQL as a quoted literal. This works because no case contains a
    // single quote; one that did would need escaping.
    const std::string value = c.stored ? "'" + *c.stored + "'" : "NULL";
    sql_both(h, "INSERT INTO ", "federation_content_master",
             " (id, key_kind, master_key_b64, descriptor) VALUES (0, 'software', " + value + ", 'test')");
    auto result = load_or_init_content_identity(h.backend, kek);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), records::BlobError::Kind::Backend);
      // Only the start is compared, since the decoder's own wording follows the prefix in the
      // base64 case.
      EXPECT_EQ(result.error().message().substr(0, c.error->size()), *c.error) << result.error().message();
      EXPECT_NE(result.error().message().find("federation_content_master.master_key_b64"), std::string::npos);
      // A refused master must not leave a key pair behind, so the identity table is still empty.
      EXPECT_TRUE(sql_both(h, "SELECT id FROM ", "federation_content_kem_identity", "", 1).empty());
      return;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto kem = sql_both(h, "SELECT content_x25519_privkey_sealed_b64 FROM ",
                              "federation_content_kem_identity", "", 1);
    // The tables were cleared above, so this row comes from the call under test and its private
    // half was sealed during it.
    ASSERT_EQ(kem.size(), 1u);
    EXPECT_EQ(opened(plain_master, *kem[0][0]).size(), 32u);  // sealed under the stored master
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, ContentIdentityStoredMasters, ::testing::ValuesIn(master_form_cases()),
                         morva::test::row_names(master_form_cases(), &MasterFormCase::name));

// ---- the key-encryption key file ----------------------------------------------------------------

TEST(ContentKek, CreatedOnceOwnerOnlyAndAgreedUnderRace) {
  store::testing::TempDir dir;
  // This subdirectory does not exist yet, so the racing calls also have to agree on creating the
  // directory.
  const auto kek_dir = dir.path() / "data";
  std::vector<std::expected<crypto::Secret<32>, records::BlobError>> results(
      4, std::unexpected(records::BlobError::backend("not run")));
  {
    std::vector<std::jthread> threads;
    // Each lambda refers to a different element of results, because the loop reference is bound
    // anew on every pass.
    for (auto& result : results) threads.emplace_back([&] { result = load_or_create_content_kek(kek_dir); });
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The four calls may each draw their own key, so equality shows that the losers returned the
    // installed one.
    EXPECT_TRUE(*result == *results[0]);
  }
  struct stat st{};
  ASSERT_EQ(::stat((kek_dir / CONTENT_KEK_FILE_NAME).c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the set-id and sticky bits, so the mode must
  // be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // A later call with the file in place must read the same key back and not make a new one.
  auto again = load_or_create_content_kek(kek_dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *results[0]);
  // Only the key file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kek_dir), {}), 1);
}

// A key file to plant before the call, and the part of the message that its refusal must contain.
struct KekFileCase {
  std::string name;
  std::size_t size;
  unsigned mode;
  std::string error;
};

const std::vector<KekFileCase>& kek_file_cases() {
  // Each row breaks one rule only: 31 and 33 bytes lie just either side of 32 with a good mode,
  // and the two wide modes come with the right size.
  static const std::vector<KekFileCase> cases = {
      {"short", 31, 0600, "is 31 bytes, expected 32"},
      {"long", 33, 0600, "is 33 bytes, expected 32"},
      {"group readable", 32, 0640, "has mode 0640, expected 0600"},
      {"world readable", 32, 0644, "has mode 0644, expected 0600"},
  };
  return cases;
}

class ContentKekFiles : public ::testing::TestWithParam<KekFileCase> {};

TEST_P(ContentKekFiles, RefusesAFileOfAnotherSizeOrAWiderMode) {
  const KekFileCase& c = GetParam();
  // A new directory for every case, so no key file from another row is found.
  store::testing::TempDir dir;
  const auto path = dir.path() / CONTENT_KEK_FILE_NAME;
  (void)morva::test::write_file(path, std::string(c.size, 'k'));
  // The mode is set explicitly after writing, so the process umask has no say in what is tested.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(c.mode));
  auto kek = load_or_create_content_kek(dir.path());
  ASSERT_FALSE(kek.has_value());
  EXPECT_EQ(kek.error().kind(), records::BlobError::Kind::Backend);
  // The path and the reason are searched for separately, leaving the rest of the wording free to
  // change.
  EXPECT_NE(kek.error().message().find(path.string()), std::string::npos) << kek.error().message();
  EXPECT_NE(kek.error().message().find(c.error), std::string::npos) << kek.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, ContentKekFiles, ::testing::ValuesIn(kek_file_cases()),
                         morva::test::row_names(kek_file_cases(), &KekFileCase::name));

// ---- the aggregate -------------------------------------------------------------------------------

struct SignerPqcCase {
  // The name labels the test instance; with_pqc decides whether the local signer is given a
  // post-quantum key.
  const char* name;
  bool with_pqc;
};

const std::vector<SignerPqcCase>& signer_pqc_cases() {
  static const std::vector<SignerPqcCase> cases = {{"with PQC", true}, {"without PQC", false}};
  return cases;
}

class LocalIdentityAggregateRows : public ::testing::TestWithParam<SignerPqcCase> {};

TEST_P(LocalIdentityAggregateRows, BuiltFromTheSignerTheTransportPairAndTheContentIdentity) {
  // Two different values, so that swapping the transport keys inside the aggregate would be
  // noticed.
  const std::string mesh_x = base64_encode(testing::seed_of(0x61));
  const std::string mesh_ed = base64_encode(testing::seed_of(0x62));
  const bool with_pqc = GetParam().with_pqc;
  DualBackends backends;
  store::testing::TempDir dir;
  on_both(
      backends,
      [&](EngineHandles h) {
        // One signer serves both handles. It is passed to local_signer first and moved into
        // h.signer last, since it must not be used after the move.
        auto signer = testing::ed25519_signer("engine-key", 0x11);
        h.local_signer = testing::local_signer(signer, with_pqc);
        h.signer = std::move(signer);
        return h;
      },
      [&](const EngineHandles& h) {
        // One transport key alone is refused, after the content identity exists.
        auto lone = local_identity_aggregate(h, dir.path(), mesh_x, std::nullopt);
        ASSERT_FALSE(lone.has_value());
        // The error must be the BlobError alternative: the signer step succeeded and the refusal
        // came from a later one.
        ASSERT_TRUE(std::holds_alternative<records::BlobError>(lone.error()));
        EXPECT_NE(std::get<records::BlobError>(lone.error()).message().find("both-or-neither"),
                  std::string::npos);
        // The content identity is created before the transport check and is kept when that check
        // fails.
        EXPECT_EQ(sql_both(h, "SELECT count(*) FROM ", "federation_content_kem_identity", "", 1)[0][0], "1");

        // Uses the same directory and store as the refused call, so it builds on the key file and
        // identity row already there.
        auto aggregate = local_identity_aggregate(h, dir.path(), mesh_x, mesh_ed);
        ASSERT_TRUE(aggregate.has_value());
        auto bare = local_identity_aggregate(h, dir.path(), std::nullopt, std::nullopt);
        ASSERT_TRUE(bare.has_value());
        // The temporary key lives until the end of this full expression, long enough for the call
        // that views it. Storing only the view for later use would leave it dangling.
        const auto content =
            load_or_init_content_identity(h.backend, *load_or_create_content_kek(dir.path()));
        ASSERT_TRUE(content.has_value());

        EXPECT_EQ(aggregate->key_id, "engine-key");
        EXPECT_EQ(aggregate->ed25519_pubkey_b64, base64_encode(h.local_signer->public_key()));
        // Without a post-quantum key both its id and its public key must be absent, not empty
        // texts.
        EXPECT_EQ(aggregate->pqc_key_id, with_pqc ? std::optional<std::string>("engine-pq") : std::nullopt);
        EXPECT_EQ(aggregate->ml_dsa_65_pubkey_b64.has_value(), with_pqc);
        if (with_pqc) {
          EXPECT_EQ(aggregate->ml_dsa_65_pubkey_b64, *h.local_signer->local_pqc_public_key());
        }
        EXPECT_EQ(aggregate->mesh_x25519_pubkey_b64, mesh_x);
        EXPECT_EQ(aggregate->mesh_ed25519_pubkey_b64, mesh_ed);
        EXPECT_EQ(aggregate->content_x25519_pubkey_b64, content->x25519_pubkey_b64);
        EXPECT_EQ(aggregate->content_ml_kem_768_pubkey_b64, content->ml_kem_768_pubkey_b64);
        // Recomputing the hash over the finished record checks that the stored hash matches the
        // fields it was returned with.
        EXPECT_EQ(aggregate->identity_hash, records::identity_hash(*aggregate));
        EXPECT_EQ(bare->mesh_x25519_pubkey_b64, std::nullopt);
        // The two aggregates differ in their transport keys, and the hash must reflect that, while
        // the content key stays the same.
        EXPECT_NE(bare->identity_hash, aggregate->identity_hash);
        EXPECT_EQ(bare->content_x25519_pubkey_b64, aggregate->content_x25519_pubkey_b64);
      });
}

// Runs the test once with and once without the post-quantum key, and each run covers both
// backends.
INSTANTIATE_TEST_SUITE_P(Rows, LocalIdentityAggregateRows, ::testing::ValuesIn(signer_pqc_cases()),
                         morva::test::row_names(signer_pqc_cases(), &SignerPqcCase::name));

}  // namespace content_identity_cases
}  // namespace
}  // namespace morva::persist::engine::keys
