// The local-tier replace on SQLite from two connections of one database file (as two processes
// would hold them): each replace deletes and inserts in one write transaction, so however the
// writers interleave, the writer keeps exactly one local row of the dimension, the one written
// last, and the appends of another dimension all stay.
#include "base/json/json.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_local_attestations_cases {

records::LocalAttestationInput local(const std::string& dimension) {
  records::LocalAttestationInput in;
  in.attesting_key_id = "writer";
  in.attestation_type = "observation";
  in.attestation_envelope = json::Value(json::Object{{"dimension", json::Value(dimension)}});
  return in;
}

std::int64_t count(SqliteBackend& backend, const std::string& where) {
  auto conn = backend.lock();
  auto stmt = conn->prepare("SELECT COUNT(*) FROM federation_attestations WHERE " + where);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->step().value_or(false));
  return sqlite_read<std::int64_t>(*stmt, 0).value_or(-1);
}

TEST(LocalAttestations, SqliteReplacesFromTwoConnectionsLeaveOneRow) {
  testing::TempDir dir;
  const std::string path = dir.file("store.db");
  std::vector<std::shared_ptr<SqliteBackend>> backends;
  for (int i = 0; i < 2; ++i) {
    auto db = SqliteDb::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    if (i == 0) {
      auto applied = sqlite_migrations_runner().run(*db);
      ASSERT_TRUE(applied.has_value()) << applied.error().message;
    }
    auto backend = SqliteBackend::from_connection(std::move(*db));
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    backends.push_back(std::move(*backend));
  }
  testing::insert_fixture_key(*backends[0], "writer");

  constexpr int ROUNDS = 25;
  std::vector<std::thread> writers;
  std::vector<std::string> failures(backends.size());
  for (std::size_t w = 0; w < backends.size(); ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < ROUNDS; ++r) {
        auto replaced = backends[w]->attestation_upsert_local(local("mood:v1"));
        auto appended = backends[w]->attestation_insert_local(local("verdict:v1"));
        if (!replaced) failures[w] = replaced.error().message();
        if (!appended) failures[w] = appended.error().message();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  EXPECT_EQ(count(*backends[0],
                  "attesting_key_id = 'writer' AND tier = 'local' AND "
                  "json_extract(attestation_envelope, '$.dimension') = 'mood:v1'"),
            1);
  EXPECT_EQ(count(*backends[1], "json_extract(attestation_envelope, '$.dimension') = 'verdict:v1'"),
            ROUNDS * static_cast<std::int64_t>(backends.size()));

  // The one row left is the one the last replace returned.
  auto last = backends[1]->attestation_upsert_local(local("mood:v1"));
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(count(*backends[0], "attestation_id = '" + *last + "'"), 1);
  EXPECT_EQ(count(*backends[0], "json_extract(attestation_envelope, '$.dimension') = 'mood:v1'"), 1);
}

}  // namespace directory_local_attestations_cases
}  // namespace
}  // namespace morva::persist::store
