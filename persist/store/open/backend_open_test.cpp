// Opening both backends from a DSN: migrations, genesis seeding and anchor verification, second
// opens, concurrent openers, and the texts of failed opens. The genesis cases run against a seed
// and anchor made here from fixed keys, so they do not depend on the built-in documents.
#include "persist/store/open/backend_open.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_must.hpp"
#include "base/test_rows.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/schema/migration_timing.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace morva::persist::store {
namespace {
namespace backend_open_cases {

using records::KeyRecord;
using records::SignedKeyRecord;
using testing::PgTestDatabase;
using testing::TempDir;

std::string b64_of_zeros(std::size_t n) { return base64_encode(Bytes(n, 0)); }

AnchorKey key_of(int i, std::string_view salt = "") {
  const std::string text = "test anchor " + std::to_string(i) + std::string(salt);
  auto seed = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return *crypto::ed25519_public_from_seed(seed);
}

KeyRecord anchor_record(int i) {
  KeyRecord r;
  r.key_id = "anchor-" + std::to_string(i);
  r.pubkey_ed25519_base64 = base64_encode(key_of(i));
  r.pubkey_ml_dsa_65_base64 = b64_of_zeros(1952);
  r.algorithm = "hybrid";
  r.identity_type = "accord_holder";
  r.identity_ref = r.key_id;
  r.valid_from = *Timestamp::from_unix(1'767'225'600, 123'456'789);
  r.registration_envelope = json::Value(
      json::Object{{"key_id", json::Value(r.key_id)}, {"purpose", json::Value("federation-peering")}});
  r.original_content_hash = std::string(62, '0') + "0" + std::to_string(i);
  r.scrub_signature_classical = b64_of_zeros(64);
  r.scrub_signature_pqc = b64_of_zeros(33);
  r.scrub_key_id = r.key_id;
  r.scrub_timestamp = *Timestamp::from_unix(1'767'225'601, 5'000);
  r.pqc_completed_at = *Timestamp::from_unix(1'767'225'602, 0);
  r.attestation_evidence =
      json::Value(json::Object{{"kind", json::Value("accord_holder_custody_attestation")},
                               {"schema", json::Value("morva.vuq.signed-object.v1")}});
  return r;
}

std::vector<SignedKeyRecord> test_seed() {
  return {{anchor_record(0)}, {anchor_record(1)}, {anchor_record(2)}};
}
std::vector<AnchorKey> test_anchor() { return {key_of(0), key_of(1), key_of(2)}; }

// The timing log of this process, captured for one test.
class TimingLog {
 public:
  TimingLog() : path_(dir_.file("timing-{pid}.log")) {
    setenv(std::string(MIGRATION_TIMING_LOG_ENV).c_str(), path_.c_str(), 1);
  }
  ~TimingLog() { unsetenv(std::string(MIGRATION_TIMING_LOG_ENV).c_str()); }

  // The applied_count of every line, in order.
  [[nodiscard]] std::vector<std::size_t> applied_counts() const {
    std::string file = path_;
    file.replace(file.find("{pid}"), 5, std::to_string(getpid()));
    std::ifstream in(file);
    std::vector<std::size_t> counts;
    for (std::string line; std::getline(in, line);) {
      auto value = json::parse_text(line);
      counts.push_back(static_cast<std::size_t>(*value->find("applied_count")->as_u64()));
    }
    return counts;
  }

 private:
  TempDir dir_;
  std::string path_;
};

// One database of either kind, opened as the engine opens it, with plain SQL beside it.
class TestDatabase {
 public:
  static std::unique_ptr<TestDatabase> sqlite(std::string path) {
    auto db = std::make_unique<TestDatabase>();
    db->path_ = std::move(path);
    return db;
  }
  static std::unique_ptr<TestDatabase> postgres() {
    auto db = std::make_unique<TestDatabase>();
    db->pg_ = std::make_unique<PgTestDatabase>();
    return db;
  }

  [[nodiscard]] bool is_postgres() const { return pg_ != nullptr; }
  [[nodiscard]] std::string keys_table() const {
    return is_postgres() ? "morvalens.federation_keys" : "federation_keys";
  }

  [[nodiscard]] std::expected<void, StoreError> open(std::span<const SignedKeyRecord> seed,
                                                     std::span<const AnchorKey> anchor) const {
    const GenesisAnchors anchors{seed, anchor};
    if (is_postgres()) {
      auto opened = open_postgres_backend(pg_->dsn(), anchors);
      MORVA_TRY(opened);
      return {};
    }
    auto opened = open_sqlite_backend("sqlite:///" + path_, false, anchors);
    MORVA_TRY(opened);
    return {};
  }

  // Seeds `seed` without verifying it (a row that was there before the engine's open).
  void preseed(std::span<const SignedKeyRecord> seed) const {
    ASSERT_TRUE(open({}, {}).has_value());
    if (is_postgres()) {
      auto backend = PostgresBackend::connect(pg_->dsn());
      ASSERT_TRUE(seed_genesis_anchors(**backend, seed).has_value());
      return;
    }
    auto backend = SqliteBackend::open(path_);
    ASSERT_TRUE(seed_genesis_anchors(**backend, seed).has_value());
  }

  [[nodiscard]] std::int64_t count(const std::string& sql) const {
    if (is_postgres()) {
      auto conn = pg_->connect();
      auto result = conn.execute(sql);
      EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
      return std::stoll(std::string(result->text(0, 0)));
    }
    auto db = SqliteDb::open(path_);
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message);
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

  void execute(const std::string& sql) const {
    if (is_postgres()) {
      auto conn = pg_->connect();
      ASSERT_TRUE(conn.execute(sql).has_value());
      return;
    }
    auto db = SqliteDb::open(path_);
    ASSERT_TRUE(db->execute_script(sql).has_value());
  }

  [[nodiscard]] KeyRowLookup lookup() const {
    if (is_postgres()) {
      auto backend = std::shared_ptr<PostgresBackend>(*PostgresBackend::connect(pg_->dsn()));
      return [backend](std::string_view key_id) { return lookup_key_row(*backend, key_id); };
    }
    auto backend = std::shared_ptr<SqliteBackend>(*SqliteBackend::open(path_));
    return [backend](std::string_view key_id) { return lookup_key_row(*backend, key_id); };
  }

  [[nodiscard]] PgTestDatabase* pg() const { return pg_.get(); }

 private:
  std::string path_;
  std::unique_ptr<PgTestDatabase> pg_;
};

// ---- genesis seeding and verification, both backends -----------------------------------------

struct GenesisCase {
  const char* name;
  std::function<std::vector<SignedKeyRecord>()> preseeded;  // rows present before the open
  std::function<std::vector<SignedKeyRecord>()> seed;
  std::function<std::vector<AnchorKey>()> anchor;
  std::string expected_sqlite;  // "" = the open succeeds
  std::string expected_postgres;
};

std::vector<GenesisCase> genesis_cases() {
  auto none = [] { return std::vector<SignedKeyRecord>{}; };
  auto with_record = [](int index, std::function<void(KeyRecord&)> change) {
    return [index, change] {
      auto seed = test_seed();
      change(seed[index].record);
      return seed;
    };
  };
  const std::string bad_hex =
      "genesis seed: backend: genesis seed insert anchor-0: Invalid character 'z' at position 0";
  return {
      {"fresh database", none, test_seed, test_anchor, "", ""},
      {"a second open inserts nothing and passes", test_seed, test_seed, test_anchor, "", ""},
      {"squatted Ed25519 key",
       with_record(1, [](KeyRecord& r) { r.pubkey_ed25519_base64 = base64_encode(key_of(1, "x")); }),
       test_seed, test_anchor,
       "genesis anchor: accord holder anchor-1 present with a divergent pubkey (anchor squatting)",
       "genesis anchor: accord holder anchor-1 present with a divergent pubkey (anchor squatting)"},
      {"squatted ML-DSA-65 key under the right Ed25519 key",
       with_record(2, [](KeyRecord& r) { r.pubkey_ml_dsa_65_base64 = b64_of_zeros(1951); }), test_seed,
       test_anchor,
       "genesis anchor: accord holder anchor-2 present with a divergent record (anchor squatting)",
       "genesis anchor: accord holder anchor-2 present with a divergent record (anchor squatting)"},
      {"squatted envelope",
       with_record(0, [](KeyRecord& r) { r.registration_envelope = json::Value("other"); }), test_seed,
       test_anchor,
       "genesis anchor: accord holder anchor-0 present with a divergent record (anchor squatting)",
       "genesis anchor: accord holder anchor-0 present with a divergent record (anchor squatting)"},
      {"empty anchor set", none, test_seed, [] { return std::vector<AnchorKey>{}; },
       "genesis anchor: seeded holder anchor-0 is not a pinned anchor key",
       "genesis anchor: seeded holder anchor-0 is not a pinned anchor key"},
      {"a pinned key that no record carries", none, test_seed,
       [] {
         auto anchor = test_anchor();
         anchor.push_back(key_of(3));
         return anchor;
       },
       "genesis anchor: seeded anchor set (n=3) does not equal accord_holder_bootstrap_anchor() (n=4)",
       "genesis anchor: seeded anchor set (n=3) does not equal accord_holder_bootstrap_anchor() (n=4)"},
      {"algorithm not hybrid", none, with_record(1, [](KeyRecord& r) { r.algorithm = "ed25519"; }),
       test_anchor, "genesis seed: invalid argument: genesis seed algorithm must be 'hybrid' (got 'ed25519')",
       "genesis seed: invalid argument: genesis seed algorithm must be 'hybrid' (got 'ed25519')"},
      {"original_content_hash not hex", none,
       with_record(0, [](KeyRecord& r) { r.original_content_hash = std::string(64, 'z'); }), test_anchor,
       bad_hex,
       "genesis seed: invalid argument: original_content_hash hex decode: Invalid character 'z' at position "
       "0"},
  };
}

const std::vector<GenesisCase>& genesis_table() {
  static const std::vector<GenesisCase> cases = genesis_cases();
  return cases;
}

// Each row opens a database of its own: seeding happens once, on the first open.
void run_genesis_case(const GenesisCase& c, std::unique_ptr<TestDatabase> db) {
  const auto preseeded = c.preseeded();
  if (!preseeded.empty()) db->preseed(preseeded);
  const auto seed = c.seed();
  const auto anchor = c.anchor();
  auto opened = db->open(seed, anchor);
  const std::string& expected = db->is_postgres() ? c.expected_postgres : c.expected_sqlite;
  EXPECT_EQ(opened ? std::string() : opened.error().message(), expected);
  if (!expected.empty()) return;
  EXPECT_EQ(db->count("SELECT count(*) FROM " + db->keys_table()), 3);
  auto stored = db->lookup()("anchor-1");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->persist_row_hash, *records::compute_row_hash(anchor_record(1)));
}

class GenesisSeedingRows : public ::testing::TestWithParam<GenesisCase> {};

TEST_P(GenesisSeedingRows, Sqlite) {
  TempDir root;
  run_genesis_case(GetParam(), TestDatabase::sqlite(root.file("store.db")));
}

TEST_P(GenesisSeedingRows, Postgres) {
  PgTestDatabase probe;
  MORVA_REQUIRE_PG(probe);
  run_genesis_case(GetParam(), TestDatabase::postgres());
}

INSTANTIATE_TEST_SUITE_P(Rows, GenesisSeedingRows, ::testing::ValuesIn(genesis_table()),
                         morva::test::row_names(genesis_table(), &GenesisCase::name));

TEST(GenesisSeeding, RowDeletedBeforeVerification) {
  TempDir dir;
  auto db = TestDatabase::sqlite(dir.file("store.db"));
  const auto seed = test_seed();
  db->preseed(seed);
  db->execute("DELETE FROM federation_keys WHERE key_id = 'anchor-2'");
  const auto anchor = test_anchor();
  auto verified = verify_seeded_anchors(seed, anchor, db->lookup());
  EXPECT_EQ(verified ? std::string() : verified.error().message(),
            "genesis anchor: accord holder anchor-2 not seeded");
}

// ---- SQLite opening ----------------------------------------------------------------------------

struct DsnFormCase {
  const char* dsn;
  const char* path;
  bool in_memory;
};

const std::vector<DsnFormCase>& dsn_form_cases() {
  static const std::vector<DsnFormCase> cases = {
      {"sqlite:///x.db", "x.db", false},
      {"sqlite:////tmp/x.db", "/tmp/x.db", false},
      {"sqlite://x.db", "x.db", false},
      {"sqlite:///", "", false},
      {"sqlite:///file:x.db?mode=ro", "file:x.db?mode=ro", false},
      // A path's own "?" is written %3F; a "file:" URI keeps its escapes for SQLite to read.
      {"sqlite:///a%3Fb.db", "a?b.db", false},
      {"sqlite:////tmp/a%3fb%3F.db", "/tmp/a?b?.db", false},
      {"sqlite:///a%3Gb%3", "a%3Gb%3", false},
      {"sqlite:///file:a%3Fmode=ro", "file:a%3Fmode=ro", false},
      {"sqlite::memory:", "sqlite::memory:", true},
      {"sqlite://:memory:", ":memory:", true},
      {"sqlite:///:memory:", ":memory:", true},
      {"sqlite:///:memory:x", ":memory:x", false},
  };
  return cases;
}

class SqliteOpenDsnForms : public ::testing::TestWithParam<DsnFormCase> {};

TEST_P(SqliteOpenDsnForms, DsnForms) {
  const DsnFormCase& c = GetParam();
  EXPECT_EQ(sqlite_path_from_dsn(c.dsn), c.path);
  EXPECT_EQ(is_sqlite_in_memory_dsn(c.dsn), c.in_memory);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteOpenDsnForms, ::testing::ValuesIn(dsn_form_cases()),
                         morva::test::row_names(dsn_form_cases(), &DsnFormCase::dsn));

struct LabelledDsn {
  const char* label;
  const char* dsn;
};

const std::vector<LabelledDsn>& in_memory_dsns() {
  static const std::vector<LabelledDsn> dsns = {{"bare", "sqlite::memory:"},
                                                {"two slashes", "sqlite://:memory:"},
                                                {"three slashes", "sqlite:///:memory:"}};
  return dsns;
}

class SqliteOpenInMemory : public ::testing::TestWithParam<LabelledDsn> {};

TEST_P(SqliteOpenInMemory, InMemoryFormsEndMigratedAndSeeded) {
  const std::string dsn = GetParam().dsn;
  const auto seed = test_seed();
  const auto anchor = test_anchor();
  auto backend = open_sqlite_backend(dsn, true, {seed, anchor});
  ASSERT_TRUE(backend.has_value()) << dsn << ": " << backend.error().message();
  auto conn = (*backend)->lock();
  auto stmt = conn->prepare(
      "SELECT (SELECT count(*) FROM federation_keys), (SELECT count(*) FROM morva_schema_history)");
  ASSERT_TRUE(stmt.has_value() && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_int64(0), 3);
  EXPECT_EQ(stmt->column_int64(1), static_cast<std::int64_t>(sqlite_migrations_runner().migrations().size()));
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteOpenInMemory, ::testing::ValuesIn(in_memory_dsns()),
                         morva::test::row_names(in_memory_dsns(), &LabelledDsn::label));

// DSNs that name no file of their own: opening one leaves nothing in the working directory.
const std::vector<LabelledDsn>& fileless_dsns() {
  static const std::vector<LabelledDsn> dsns = {{"three slashes, no path", "sqlite:///"},
                                                {"two slashes, no path", "sqlite://"},
                                                {"an in-memory file name", "sqlite:///file::memory:"}};
  return dsns;
}

class SqliteOpenFileless : public ::testing::TestWithParam<LabelledDsn> {};

TEST_P(SqliteOpenFileless, OnlyAFilePathLeavesAnOpenLockBeside) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  (void)open_sqlite_backend(GetParam().dsn, false,
                            {test_seed(), test_anchor()});  // the outcome is not the point
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  std::filesystem::current_path(previous);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteOpenFileless, ::testing::ValuesIn(fileless_dsns()),
                         morva::test::row_names(fileless_dsns(), &LabelledDsn::label));

TEST(SqliteOpen, OnlyAFilePathLeavesAnOpenLockBeside) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ASSERT_TRUE(open_sqlite_backend("sqlite:///store.db", false, {test_seed(), test_anchor()}).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "store.db-open-lock"));
  std::filesystem::current_path(previous);
}

TEST(BuiltinGenesis, OpensBothBackends) {
  auto sqlite = open_sqlite_backend("sqlite::memory:", true);
  EXPECT_TRUE(sqlite.has_value()) << sqlite.error().message();
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto postgres = open_postgres_backend(db.dsn());
  EXPECT_TRUE(postgres.has_value()) << postgres.error().message();
}

TEST(SqliteOpen, SecondOpenIsANoOp) {
  TempDir dir;
  TimingLog log;
  auto db = TestDatabase::sqlite(dir.file("store.db"));
  const auto seed = test_seed();
  const auto anchor = test_anchor();
  for (int pass = 0; pass < 2; ++pass) {
    const auto opened = db->open(seed, anchor);
    ASSERT_TRUE(opened.has_value()) << pass << ": " << opened.error().message();
  }
  EXPECT_EQ(log.applied_counts(),
            (std::vector<std::size_t>{sqlite_migrations_runner().migrations().size(), 0}));
  EXPECT_EQ(db->count("SELECT count(*) FROM federation_keys"), 3);
}

TEST(SqliteOpen, TwoOpenersOfOneNewFileApplyEachMigrationOnce) {
  TempDir dir;
  TimingLog log;
  const std::string dsn = "sqlite:///" + dir.file("shared.db");
  const auto seed = test_seed();
  const auto anchor = test_anchor();
  std::expected<std::shared_ptr<SqliteBackend>, StoreError> first, second;
  std::thread a([&] { first = open_sqlite_backend(dsn, false, {seed, anchor}); });
  std::thread b([&] { second = open_sqlite_backend(dsn, false, {seed, anchor}); });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto counts = log.applied_counts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0] + counts[1], sqlite_migrations_runner().migrations().size());
}

struct SqliteOpenFailureCase {
  const char* name;
  std::function<std::string(const TempDir&)> dsn;  // the fixture's files are in the directory
  std::string expected_prefix;
  bool directory_hint;  // the text sends the operator to the file's directory
};

const SqliteOpenFailureCase kSqliteOpenFailureCases[] = {
    {"corrupted file", [](const TempDir& dir) { return "sqlite:///" + dir.file("corrupt.db"); },
     "sqlite open: backend: sqlite pragmas: file is not a database (path \"", false},
    {"path names a directory", [](const TempDir& dir) { return "sqlite:///" + dir.file("a_dir"); },
     "sqlite open: backend: sqlite open: unable to open database file (path \"", false},
    {"missing directory", [](const TempDir& dir) { return "sqlite:///" + dir.file("no/such/dir/x.db"); },
     "sqlite open: backend: sqlite open: unable to open database file (path \"", true},
    {"directory is a file", [](const TempDir& dir) { return "sqlite:///" + dir.file("corrupt.db/x.db"); },
     "sqlite open: backend: sqlite open: unable to open database file (path \"", true},
    {"NUL byte in the path", [](const TempDir&) { return std::string("sqlite:///a\0b", 13); },
     "sqlite open: backend: sqlite open: path contains a NUL byte", false},
    {"applied migration differs from the list",
     [](const TempDir& dir) { return "sqlite:///" + dir.file("diverged.db"); },
     "migrations: migration: sqlite migrations: ", false},
};

// A corrupted file, a directory and a store whose applied migration differs from the list, made
// per row.
class SqliteOpenFailure : public ::testing::TestWithParam<SqliteOpenFailureCase> {
 protected:
  void SetUp() override {
    (void)morva::test::write_file(dir_.file("corrupt.db"), std::string(4096, 'x'));
    std::filesystem::create_directory(dir_.file("a_dir"));
    auto db = SqliteDb::open(dir_.file("diverged.db"));
    ASSERT_TRUE(sqlite_migrations_runner().run(*db).has_value());
    ASSERT_TRUE(
        db->execute_script("UPDATE morva_schema_history SET checksum = '1' WHERE version = 1").has_value());
  }
  TempDir dir_;
};

TEST_P(SqliteOpenFailure, Text) {
  const SqliteOpenFailureCase& c = GetParam();
  auto opened = open_sqlite_backend(c.dsn(dir_), false, {test_seed(), test_anchor()});
  ASSERT_FALSE(opened.has_value());
  const std::string message = opened.error().message();
  EXPECT_TRUE(message.starts_with(c.expected_prefix)) << message;
  EXPECT_EQ(message.ends_with(": its directory must exist and be writable)"), c.directory_hint) << message;
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteOpenFailure, ::testing::ValuesIn(kSqliteOpenFailureCases),
                         morva::test::row_names(kSqliteOpenFailureCases, &SqliteOpenFailureCase::name));

TEST(SqliteBackendLock, SerialisesOperations) {
  auto backend = SqliteBackend::open_in_memory();
  ASSERT_TRUE(backend.has_value());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      auto conn = (*backend)->lock();
      int now = ++inside;
      most = std::max(most.load(), now);
      ASSERT_TRUE(conn->execute_script("SELECT 1").has_value());
      --inside;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
}

struct PragmaCase {
  const char* pragma;
  std::string expected;
};

const PragmaCase kPragmaCases[] = {
    {"PRAGMA foreign_keys", "1"}, {"PRAGMA journal_mode", "wal"}, {"PRAGMA synchronous", "1"}};

class SqliteBackendPragma : public ::testing::TestWithParam<PragmaCase> {};

TEST_P(SqliteBackendPragma, InForce) {
  const PragmaCase& c = GetParam();
  TempDir dir;
  auto backend = SqliteBackend::open(dir.file("p.db"));
  ASSERT_TRUE(backend.has_value());
  auto conn = (*backend)->lock();
  auto stmt = conn->prepare(c.pragma);
  ASSERT_TRUE(stmt.has_value() && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteBackendPragma, ::testing::ValuesIn(kPragmaCases),
                         morva::test::row_names(kPragmaCases, &PragmaCase::pragma));

// The store's own busy handler stands for busy_timeout (which reads 0 beside it): a write waits
// for another connection's write lock and goes in once that connection commits.
TEST(SqliteBackendBusy, AWriteWaitsForAnotherConnectionsWriteLockAndGoesInAfterIt) {
  TempDir dir;
  auto backend = SqliteBackend::open(dir.file("p.db"));
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE((*backend)->lock()->execute_script("CREATE TABLE t (n INTEGER)").has_value());
  auto other = SqliteDb::open(dir.file("p.db"));
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->execute_script("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);").has_value());
  std::atomic<bool> committing{false};
  std::atomic<bool> after{false};
  std::thread writer([&] {
    auto conn = (*backend)->lock();
    EXPECT_TRUE(conn->execute_script("INSERT INTO t VALUES (2)").has_value());
    after = committing.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer waits meanwhile
  committing = true;
  ASSERT_TRUE(other->execute_script("COMMIT").has_value());
  writer.join();
  EXPECT_TRUE(after.load());
  auto conn = (*backend)->lock();
  auto stmt = conn->prepare("SELECT group_concat(n) FROM (SELECT n FROM t ORDER BY rowid)");
  ASSERT_TRUE(stmt.has_value() && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0), "1,2");
}

// ---- Postgres opening --------------------------------------------------------------------------

// The test cluster's DSN with one key=value setting replaced or added.
std::string with_setting(std::string dsn, const std::string& key, const std::string& value) {
  const std::string needle = key + "=";
  if (auto at = dsn.find(needle); at != std::string::npos) {
    auto end = dsn.find(' ', at);
    dsn.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return dsn + " " + key + "=" + value;
}

struct PostgresOpenFailureCase {
  const char* name;
  std::function<std::string(const std::string& dsn)> dsn;  // from the test database's DSN
  std::string expected_prefix;
};

const PostgresOpenFailureCase kPostgresOpenFailureCases[] = {
    // A quoted echo of the DSN is masked: it could hold part of a password.
    {"unparsable DSN", [](const std::string& dsn) { return dsn + " nonsense"; },
     "connect: backend: dsn parse: missing \"=\" after \"***\""},
    {"unknown DSN option", [](const std::string& dsn) { return dsn + " colour=blue"; },
     "connect: backend: dsn parse: invalid connection option \"colour\""},
    // A word of a password with a blank in it is not named, though the parser quotes it.
    {"unquoted password with a blank",
     [](const std::string& dsn) { return with_setting(dsn, "password", "not-the password-42"); },
     "connect: backend: dsn parse: missing \"=\" after \"***\""},
    {"unreachable server",
     [](const std::string& dsn) { return with_setting(dsn, "host", "/nonexistent/socket/dir"); },
     "migrations: migration: dedicated connect: connection to server on socket"},
    {"wrong password",
     [](const std::string& dsn) { return with_setting(dsn, "password", "not-the-password-42"); },
     "migrations: migration: dedicated connect: connection to server on socket"},
    // A password that is a letter of the message leaves the message whole.
    {"one-letter password",
     [](const std::string& dsn) {
       return with_setting(with_setting(dsn, "host", "/nonexistent/socket/dir"), "password", "e");
     },
     "migrations: migration: dedicated connect: connection to server on socket \"/nonexistent/socket/dir"},
};

class PostgresOpenFailure : public ::testing::TestWithParam<PostgresOpenFailureCase> {};

TEST_P(PostgresOpenFailure, Text) {
  const PostgresOpenFailureCase& c = GetParam();
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto opened = open_postgres_backend(c.dsn(db.dsn()), {});
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with(c.expected_prefix)) << opened.error().message();
  EXPECT_EQ(opened.error().message().find("not-the-password-42"), std::string::npos);
  EXPECT_EQ(opened.error().message().find("password-42"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, PostgresOpenFailure, ::testing::ValuesIn(kPostgresOpenFailureCases),
                         morva::test::row_names(kPostgresOpenFailureCases, &PostgresOpenFailureCase::name));

TEST(PostgresOpen, WrongPasswordIsNamed) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto wrong_password = open_postgres_backend(with_setting(db.dsn(), "password", "not-the-password-42"), {});
  EXPECT_NE(wrong_password.error().message().find("password authentication failed"), std::string::npos)
      << wrong_password.error().message();
}

// A loopback listener that answers every TLS request with "no TLS here" and closes: enough to see
// whether a connection asked for TLS. Stops by itself after `max_connections` or on destruction.
class NoTlsServer {
 public:
  explicit NoTlsServer(int max_connections) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, max_connections] {
      for (int served = 0; served < max_connections && !stop_;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        ++served;
        unsigned char request[8];
        if (::recv(client, request, sizeof request, MSG_WAITALL) == 8) {
          // 80877103 is the TLS request code; anything else is a plain start-up message.
          const bool asks_tls =
              request[4] == 0x04 && request[5] == 0xd2 && request[6] == 0x16 && request[7] == 0x2f;
          tls_requests_ += asks_tls ? 1 : 0;
          if (asks_tls) (void)::send(client, "N", 1, MSG_NOSIGNAL);
        }
        ::close(client);
      }
    });
  }
  ~NoTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int tls_requests() const { return tls_requests_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tls_requests_{0};
  std::thread thread_;
};

TEST(PostgresOpen, DsnAskingForTlsGetsTlsOnEveryConnection) {
  NoTlsServer server(16);
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(server.port()) +
                          " dbname=x user=u password=not-the-password-42 sslmode=require connect_timeout=5";
  auto opened = open_postgres_backend(dsn, {});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "migrations: migration: dedicated connect: connection to server at \"127.0.0.1\", port " +
                std::to_string(server.port()) + " failed: server does not support SSL, but SSL was required");
  auto backend = PostgresBackend::connect(dsn);
  ASSERT_TRUE(backend.has_value());
  auto pooled = (*backend)->pool_get();
  ASSERT_FALSE(pooled.has_value());
  EXPECT_NE(pooled.error().message().find("server does not support SSL, but SSL was required"),
            std::string::npos)
      << pooled.error().message();
  EXPECT_EQ(server.tls_requests(), 5);  // the dedicated connection and four pool attempts
}

TEST(PostgresOpen, ParserEchoesOfTheDsnAreMasked) {
  auto opened = open_postgres_backend("postgresql://u:sekrit-pw@[::1/db", {});
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with("connect: backend: dsn parse: "))
      << opened.error().message();
  EXPECT_EQ(opened.error().message().find("sekrit-pw"), std::string::npos) << opened.error().message();
}

// A role with only the rights the README names (CREATE on the database, CREATEROLE) opens a new
// database on PostgreSQL 15, where `public` grants it no CREATE: every table goes into the
// engine's own schemas, the migration history included.
TEST(PostgresOpen, TheReadmeRightsSufficeAndNothingLandsInPublic) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  const std::string role = "morva_owner_" + std::to_string(getpid());
  PgConn admin = db.connect();
  ASSERT_TRUE(admin.execute("CREATE ROLE " + role + " LOGIN CREATEROLE PASSWORD 'owner-pw'").has_value());
  ASSERT_TRUE(admin
                  .execute_script("DO $$ BEGIN EXECUTE format('GRANT CREATE ON DATABASE %I TO " + role +
                                  "', current_database()); END $$")
                  .has_value());
  {
    auto opened = open_postgres_backend(db.dsn() + " user=" + role + " password=owner-pw",
                                        {test_seed(), test_anchor()});
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
  }
  auto in_public = admin.execute("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
  ASSERT_TRUE(in_public.has_value());
  EXPECT_EQ(in_public->text(0, 0), "0");
  auto history = admin.execute("SELECT count(*) FROM morvalens.morva_persist_schema_history");
  ASSERT_TRUE(history.has_value()) << history.error().message;
  EXPECT_EQ(history->text(0, 0), std::to_string(postgres_migrations_runner().migrations().size()));
  EXPECT_TRUE(admin.execute_script("DROP OWNED BY " + role + "; DROP ROLE " + role).has_value());
}

TEST(PostgresOpen, SecondOpenIsANoOp) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  TimingLog log;
  const auto seed = test_seed();
  const auto anchor = test_anchor();
  for (int i = 0; i < 2; ++i) {
    auto opened = open_postgres_backend(db.dsn(), {seed, anchor});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
  }
  EXPECT_EQ(log.applied_counts(),
            (std::vector<std::size_t>{postgres_migrations_runner().migrations().size(), 0}));
}

TEST(PostgresOpen, AdvisoryLockSerialisesConcurrentOpeners) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  TimingLog log;
  const auto seed = test_seed();
  const auto anchor = test_anchor();
  std::expected<std::shared_ptr<PostgresBackend>, StoreError> first, second;
  std::thread a([&] { first = open_postgres_backend(db.dsn(), {seed, anchor}); });
  std::thread b([&] { second = open_postgres_backend(db.dsn(), {seed, anchor}); });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Without the lock both runs would apply (or fail on) the same migrations.
  auto counts = log.applied_counts();
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::size_t>{0, postgres_migrations_runner().migrations().size()}));
  auto conn = db.connect();
  auto history = conn.execute("SELECT count(*) FROM morvalens.morva_persist_schema_history");
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->text(0, 0), std::to_string(postgres_migrations_runner().migrations().size()));
}

}  // namespace backend_open_cases
}  // namespace
}  // namespace morva::persist::store
