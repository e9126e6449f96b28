// The signing-key lookup stays exact however its rows are cached: a write through another
// connection of the same database (another engine, another process) or a raw statement is seen by
// the next lookup, a revocation takes effect at once, the validity window and a future revocation
// are judged at each lookup's own time, a rolled-back row is never served, and lookups beside
// writes from four threads agree with what the writes had finished. On both backends. A write
// through this connection, another one or another process is seen whether the key itself or another
// key is asked next; past a full cache a key is stored on its second miss, not its first.
#include "persist/store/directory/key_row_cache.hpp"

#include "base/test_rows.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/store/directory/pqc/directory_pqc_completion_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <ostream>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace morva::persist::store {
namespace {
namespace key_row_cache_cases {

using federation::SigningKey;
using testing::alice;
using testing::DualBackends;
using testing::mallory;
using testing::PQC_T0;
using testing::signed_key;
using testing::signed_revocation;
using testing::uuid_n;

const Timestamp NOW = Timestamp::from_unix_seconds(1'767'300'000);  // after PQC_T0

SigningKey::Standing standing(const federation::FederationDirectory& d, const std::string& key_id,
                              Timestamp at = NOW) {
  auto found = federation::signing_key_in_force(d, key_id, at);
  EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message());
  return found ? found->standing : SigningKey::Standing::unknown;
}

// `key_id` registered by alice (so alice may revoke it), valid from PQC_T0 + `offset` seconds.
records::KeyRecord by_alice(const std::string& key_id, int offset = 1) {
  return signed_key(key_id, mallory(), true, Timestamp::from_unix_seconds(PQC_T0.unix_seconds() + offset),
                    &alice(), "alice");
}

void put_ok(const federation::Result<void>& r) { ASSERT_TRUE(r.has_value()) << r.error().message(); }

// Two backends on one database: the reader under test and a writer with connections of its own.
struct Pair {
  federation::FederationDirectory* reader;
  federation::FederationDirectory* writer;
};

class KeyRowCacheTest : public ::testing::Test {
 protected:
  void on_both_pairs(const std::function<void(const Pair&)>& body) {
    {
      SCOPED_TRACE("sqlite");
      auto other = b_.another_sqlite();
      ASSERT_NE(other, nullptr);
      body({&b_.sqlite(), other.get()});
    }
    MORVA_PG_BACKEND_OR_SKIP(b_, pg);
    auto other = b_.another_postgres();
    ASSERT_NE(other, nullptr);
    SCOPED_TRACE("postgres");
    body({pg, other.get()});
  }
  DualBackends b_;
};

TEST_F(KeyRowCacheTest, AWriteThroughAnotherConnectionIsSeenByTheNextLookup) {
  on_both_pairs([](const Pair& p) {
    // Looked up (and so cached) while absent, then registered elsewhere.
    EXPECT_EQ(standing(*p.reader, "bob"), SigningKey::Standing::unknown);
    EXPECT_EQ(standing(*p.reader, "alice"), SigningKey::Standing::unknown);
    put_ok(p.writer->put_public_key(signed_key("alice", alice(), true)));
    put_ok(p.writer->put_public_key(by_alice("bob")));
    EXPECT_EQ(standing(*p.reader, "alice"), SigningKey::Standing::in_force);
    EXPECT_EQ(standing(*p.reader, "bob"), SigningKey::Standing::in_force);

    put_ok(p.writer->put_revocation({signed_revocation(uuid_n(1), "alice", alice(), "bob",
                                                       Timestamp::from_unix_seconds(1'767'225'700))}));
    EXPECT_EQ(standing(*p.reader, "bob"), SigningKey::Standing::not_in_force);
    EXPECT_EQ(p.reader->revocations_for("bob")->size(), 1u);

    // The post-quantum completion rewrites the row elsewhere: the reader sees the new row.
    put_ok(p.writer->put_public_key(signed_key("dave", mallory(), false)));
    EXPECT_FALSE(p.reader->lookup_public_key("dave").value()->pubkey_ml_dsa_65_base64.has_value());
    const records::KeyRecord dave = **p.writer->lookup_public_key("dave");
    put_ok(p.writer->attach_key_pqc_signature(
        "dave", base64_encode(mallory().pq_public),
        testing::pqc_b64(mallory(), dave.registration_envelope, dave.scrub_signature_classical)));
    EXPECT_TRUE(p.reader->lookup_public_key("dave").value()->pubkey_ml_dsa_65_base64.has_value());
  });
}

// What another process does to the file without any backend: a raw connection's delete.
TEST_F(KeyRowCacheTest, ARawStatementOnAnotherSqliteConnectionIsSeen) {
  SqliteBackend& reader = b_.sqlite();
  testing::insert_fixture_key(reader, "carol");
  ASSERT_TRUE(reader.lookup_public_key("carol").value().has_value());
  auto other = b_.another_sqlite();
  ASSERT_NE(other, nullptr);
  {
    auto conn = other->lock();
    ASSERT_TRUE(conn->execute_script("DELETE FROM federation_keys WHERE key_id = 'carol'").has_value());
  }
  EXPECT_FALSE(reader.lookup_public_key("carol").value().has_value());
  // And the reader's own raw statement.
  testing::insert_fixture_key(reader, "carol");
  EXPECT_TRUE(reader.lookup_public_key("carol").value().has_value());
}

TEST_F(KeyRowCacheTest, ARevocationTakesEffectAtOnceAndTimesAreJudgedPerLookup) {
  b_.on_both([](federation::FederationDirectory& d) {
    put_ok(d.put_public_key(signed_key("alice", alice(), true)));
    put_ok(d.put_public_key(by_alice("bob")));
    put_ok(d.put_public_key(by_alice("erin", 2)));
    EXPECT_EQ(standing(d, "bob"), SigningKey::Standing::in_force);
    put_ok(d.put_revocation({signed_revocation(uuid_n(1), "alice", alice(), "bob",
                                               Timestamp::from_unix_seconds(1'767'225'700))}));
    EXPECT_EQ(standing(d, "bob"), SigningKey::Standing::not_in_force);

    // A revocation dated later than now holds from its own time on, read from the same rows.
    const Timestamp later = Timestamp::from_unix_seconds(NOW.unix_seconds() + 3600);
    EXPECT_EQ(standing(d, "erin"), SigningKey::Standing::in_force);
    records::Revocation future = signed_revocation(uuid_n(2), "alice", alice(), "erin", NOW);
    future.effective_at = later;
    json::Object envelope = future.revocation_envelope.as_object();
    envelope.insert_or_assign("effective_at", json::Value(to_rfc3339(later)));
    future.revocation_envelope = json::Value(std::move(envelope));
    testing::sign_both_halves(future, alice(), future.revocation_envelope);
    put_ok(d.put_revocation({future}));
    EXPECT_EQ(standing(d, "erin", NOW), SigningKey::Standing::in_force);
    EXPECT_EQ(standing(d, "erin", later), SigningKey::Standing::not_in_force);
    EXPECT_EQ(standing(d, "erin", NOW), SigningKey::Standing::in_force);

    // Not yet valid, then valid: the window is the lookup's own time.
    EXPECT_EQ(standing(d, "alice", Timestamp::from_unix_seconds(PQC_T0.unix_seconds() - 1)),
              SigningKey::Standing::not_in_force);
    EXPECT_EQ(standing(d, "alice", NOW), SigningKey::Standing::in_force);
  });
}

TEST_F(KeyRowCacheTest, ARowReadInsideARolledBackTransactionIsNotServedAfterwards) {
  SqliteBackend& d = b_.sqlite();
  EXPECT_FALSE(d.lookup_public_key("ghost").value().has_value());
  b_.sqlite_exec("BEGIN");
  testing::insert_fixture_key(d, "ghost");
  EXPECT_TRUE(d.lookup_public_key("ghost").value().has_value());
  EXPECT_TRUE(d.revocations_for("ghost").value().empty());
  b_.sqlite_exec("ROLLBACK");
  EXPECT_FALSE(d.lookup_public_key("ghost").value().has_value());
}

// Two writers (one on the reader's own backend, one on another connection) register and then
// revoke keys while two readers look them up. A reader that saw a write finished before its
// lookup began must see its effect.
TEST_F(KeyRowCacheTest, LookupsBesideWritesFromFourThreadsAgree) {
  on_both_pairs([](const Pair& p) {
    static int run = 0;
    const std::string tag = "r" + std::to_string(run++) + "-";
    put_ok(p.writer->put_public_key(signed_key("alice", alice(), true)));
    constexpr int KEYS = 12;
    std::array<std::atomic<int>, KEYS * 2> phase{};  // 0 none, 1 registered, 2 revoked
    auto key_name = [&](int k) { return tag + std::to_string(k); };
    std::atomic<int> wrong{0};
    std::atomic<bool> writers_done{false};
    std::latch start(4);
    auto writer = [&](federation::FederationDirectory* d, int first) {
      start.arrive_and_wait();
      for (int k = first; k < first + KEYS; ++k) {
        if (!d->put_public_key(by_alice(key_name(k), k + 1))) ++wrong;
        phase[static_cast<std::size_t>(k)].store(1);
        if (!d->put_revocation({signed_revocation(uuid_n(100 + k + 1000 * run), "alice", alice(), key_name(k),
                                                  Timestamp::from_unix_seconds(1'767'225'700))}))
          ++wrong;
        phase[static_cast<std::size_t>(k)].store(2);
      }
    };
    auto reader = [&] {
      start.arrive_and_wait();
      while (!writers_done.load()) {
        for (int k = 0; k < KEYS * 2; ++k) {
          const int seen = phase[static_cast<std::size_t>(k)].load();
          auto found = federation::signing_key_in_force(*p.reader, key_name(k), NOW);
          if (!found) {
            ++wrong;
            continue;
          }
          if (seen == 2 && found->standing != SigningKey::Standing::not_in_force) ++wrong;
          if (seen == 1 && found->standing == SigningKey::Standing::unknown) ++wrong;
        }
      }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer, p.reader, 0);
    threads.emplace_back(writer, p.writer, KEYS);
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    threads[0].join();
    threads[1].join();
    writers_done.store(true);
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(wrong.load(), 0);
    for (int k = 0; k < KEYS * 2; ++k)
      EXPECT_EQ(standing(*p.reader, key_name(k)), SigningKey::Standing::not_in_force) << key_name(k);
  });
}

// Once full of keys no longer asked for, the cache still takes the keys asked for now: the
// working set of a verifier whose signers changed is served from the cache again.
TEST(KeyRowCacheBound, AFullCacheKeepsTheKeysAskedForNow) {
  SqliteKeyRowCache cache;
  for (std::size_t i = 0; i < KEY_ROW_CACHE_ENTRIES; ++i)
    cache.put_key("old-" + std::to_string(i), std::nullopt);
  constexpr int NOW = 100;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < NOW; ++i)
      if (cache.key("new-" + std::to_string(i)) == nullptr)
        cache.put_key("new-" + std::to_string(i), std::nullopt);
  int kept = 0;
  for (int i = 0; i < NOW; ++i) kept += cache.key("new-" + std::to_string(i)) != nullptr ? 1 : 0;
  EXPECT_GE(kept, NOW * 9 / 10);
}

// Who writes the row between two lookups of it.
enum class Writer { this_connection, another_connection, another_process };

struct StampRow {
  const char* name;
  Writer writer;
  bool other_key_first;  // a lookup of a key not cached runs between the write and the key's own
  bool full = false;     // the cache is full, so that other key's row does not go in
};

const StampRow STAMP_ROWS[] = {
    {"this connection, the key asked next", Writer::this_connection, false},
    {"this connection, another key asked first", Writer::this_connection, true},
    {"this connection, another key not stored asked first", Writer::this_connection, true, true},
    {"another connection, the key asked next", Writer::another_connection, false},
    {"another connection, another key asked first", Writer::another_connection, true},
    {"another connection, another key not stored asked first", Writer::another_connection, true, true},
    {"another process, the key asked next", Writer::another_process, false},
    {"another process, another key asked first", Writer::another_process, true},
    {"another process, another key not stored asked first", Writer::another_process, true, true},
};

void PrintTo(const StampRow& row, std::ostream* os) { *os << row.name; }

// Another process writes the file: Python's sqlite3, another program with SQLite of its own, so
// nothing of this process's connections or caches is shared with the writer.
constexpr const char* WRITER_SCRIPT =
    "import sqlite3, sys\n"
    "db = sqlite3.connect(sys.argv[1])\n"
    "db.executescript(sys.argv[2])\n"
    "db.close()\n";

void run_in_another_process(const std::string& path, const std::string& sql) {
  std::string python = "/usr/bin/python3", flag = "-c", script = WRITER_SCRIPT, file = path, statement = sql;
  char* argv[] = {python.data(), flag.data(), script.data(), file.data(), statement.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writing process failed";
}

class KeyRowCacheStampRows : public ::testing::TestWithParam<StampRow> {
 protected:
  DualBackends b_;
};

// The row is cached (looked up twice), then rewritten; the next lookup of it reads the new row,
// also when a miss of another key took the change stamp first.
TEST_P(KeyRowCacheStampRows, AWriteIsSeenByTheKeysNextLookup) {
  const StampRow& row = GetParam();
  SqliteBackend& reader = b_.sqlite();
  testing::insert_fixture_key(reader, "carol");
  for (int i = 0; i < 2; ++i) ASSERT_NE(reader.lookup_public_key("carol").value()->identity_ref, "moved");
  if (row.full) {
    auto conn = reader.lock();
    SqliteKeyRowCache* cache = SqliteKeyRowCache::of(*conn);
    ASSERT_NE(cache, nullptr);
    for (std::size_t i = 1; i < KEY_ROW_CACHE_ENTRIES; ++i)
      cache->put_key("filler-" + std::to_string(i), std::nullopt);
  }
  const std::string sql = "UPDATE federation_keys SET identity_ref = 'moved' WHERE key_id = 'carol'";
  switch (row.writer) {
    case Writer::this_connection:
      b_.sqlite_exec(sql);
      break;
    case Writer::another_connection: {
      auto other = b_.another_sqlite();
      ASSERT_NE(other, nullptr);
      ASSERT_TRUE(other->lock()->execute_script(sql).has_value());
      break;
    }
    case Writer::another_process: {
      std::string path;
      {
        auto conn = reader.lock();
        path = sqlite3_db_filename(conn->handle(), "main");
      }
      run_in_another_process(path, sql);
      break;
    }
  }
  if (row.other_key_first) {
    EXPECT_FALSE(reader.lookup_public_key("nobody").value().has_value());
    if (row.full) {
      auto conn = reader.lock();
      SqliteKeyRowCache* cache = SqliteKeyRowCache::of(*conn);
      ASSERT_NE(cache, nullptr);
      EXPECT_EQ(cache->key("nobody"), nullptr) << "the other key went in";
    }
  }
  auto after = reader.lookup_public_key("carol");
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->identity_ref, "moved");
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyRowCacheStampRows, ::testing::ValuesIn(STAMP_ROWS),
                         test::row_names(STAMP_ROWS, &StampRow::name));

// One key asked for `asks` times (each time stored unless cached) in a cache that holds `filled`
// other keys, with first misses of `between` other keys between two asks.
struct AdmissionRow {
  const char* name;
  std::size_t filled;
  int asks;
  std::size_t between;
  bool cached;
};

constexpr std::size_t FULL = KEY_ROW_CACHE_ENTRIES;

const AdmissionRow ADMISSION_ROWS[] = {
    {"room left, a key asked once is cached", 10, 1, 0, true},
    {"full, a key asked once is not cached", FULL, 1, 0, false},
    {"full, a key asked twice is cached", FULL, 2, 0, true},
    {"full, asked again after as many other first misses as the cache holds, less one", FULL, 2, FULL - 1,
     true},
};

void PrintTo(const AdmissionRow& row, std::ostream* os) { *os << row.name; }

class KeyRowCacheAdmissionRows : public ::testing::TestWithParam<AdmissionRow> {};

// On both listings: key rows and revocation listings.
TEST_P(KeyRowCacheAdmissionRows, AKeyIsStoredPastAFullCacheOnlyOnItsSecondMiss) {
  const AdmissionRow& row = GetParam();
  SqliteKeyRowCache cache;
  for (std::size_t i = 0; i < row.filled; ++i) {
    cache.put_key("old-" + std::to_string(i), std::nullopt);
    cache.put_revocations("old-" + std::to_string(i), {});
  }
  std::size_t other = 0;
  for (int ask = 0; ask < row.asks; ++ask) {
    for (std::size_t i = 0; ask > 0 && i < row.between; ++i, ++other) {
      cache.put_key("other-" + std::to_string(other), std::nullopt);
      cache.put_revocations("other-" + std::to_string(other), {});
    }
    if (cache.key("asked") == nullptr) cache.put_key("asked", std::nullopt);
    if (cache.revocations("asked") == nullptr) cache.put_revocations("asked", {});
  }
  EXPECT_EQ(cache.key("asked") != nullptr, row.cached);
  EXPECT_EQ(cache.revocations("asked") != nullptr, row.cached);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyRowCacheAdmissionRows, ::testing::ValuesIn(ADMISSION_ROWS),
                         test::row_names(ADMISSION_ROWS, &AdmissionRow::name));

// A pass over many more keys than the cache holds, twice, each key asked once a pass: hardly any
// of them is stored (each would cost a fill and push out a key that was cached).
TEST(KeyRowCacheBound, APassOverManyMoreKeysStoresHardlyAnyOfThem) {
  SqliteKeyRowCache cache;
  for (std::size_t i = 0; i < FULL; ++i) cache.put_key("cached-" + std::to_string(i), std::nullopt);
  constexpr std::size_t PASS = 8 * FULL;
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t i = 0; i < PASS; ++i)
      if (cache.key("pass-" + std::to_string(i)) == nullptr)
        cache.put_key("pass-" + std::to_string(i), std::nullopt);
  std::size_t stored = 0;
  for (std::size_t i = 0; i < PASS; ++i) stored += cache.key("pass-" + std::to_string(i)) != nullptr ? 1 : 0;
  EXPECT_LE(stored, PASS / 100);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < FULL; ++i) kept += cache.key("cached-" + std::to_string(i)) != nullptr ? 1 : 0;
  EXPECT_GE(kept, FULL * 95 / 100);
}

// Keys stored past a full cache, many times its size, each one pushing another out: every key the
// cache holds is found, the one just stored included, on both listings.
TEST(KeyRowCacheBound, EveryKeyHeldIsFoundAcrossManyReplacements) {
  SqliteKeyRowCache cache;
  constexpr std::size_t KEYS = 4 * FULL;
  for (std::size_t i = 0; i < KEYS; ++i) {
    const std::string key = "churn-" + std::to_string(i);
    for (int miss = 0; miss < 2; ++miss) {
      if (cache.key(key) == nullptr) cache.put_key(key, std::nullopt);
      if (cache.revocations(key) == nullptr) cache.put_revocations(key, {});
    }
    ASSERT_NE(cache.key(key), nullptr) << key;
    ASSERT_NE(cache.revocations(key), nullptr) << key;
  }
  std::size_t keys = 0, listings = 0;
  for (std::size_t i = 0; i < KEYS; ++i) {
    keys += cache.key("churn-" + std::to_string(i)) != nullptr ? 1 : 0;
    listings += cache.revocations("churn-" + std::to_string(i)) != nullptr ? 1 : 0;
  }
  EXPECT_EQ(keys, FULL);
  EXPECT_EQ(listings, FULL);
}

}  // namespace key_row_cache_cases
}  // namespace
}  // namespace morva::persist::store
