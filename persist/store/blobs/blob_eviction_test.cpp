// The eviction cycle on both backends against one fixture (four blobs of 250 bytes, budget 1000,
// utilisation 0.8), with a recording stand-in for the directory; and the score and watermark
// rules on their own.
#include "persist/store/blobs/blob_eviction.hpp"

#include "base/encoding.hpp"
#include "base/test_must.hpp"
#include "base/test_rows.hpp"
#include "base/uuid.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace morva::persist::store {
namespace {
namespace blob_eviction_cases {

namespace fed = records::federation;
using records::Attestation;

// Thirty-one bytes of `first` and a last byte of 0xfe, so digest(1) starts 0101 and ends in 01fe.
// A holds announcement's type carries just the first 8 hex digits, so a twin is made by changing a
// later byte.
std::array<std::uint8_t, 32> digest(std::uint8_t first) {
  std::array<std::uint8_t, 32> d{};
  d.fill(first);
  d[31] = 0xfe;  // a letter digit for the upper-case announcement
  return d;
}

// Oldest and least read first: blob 1 is the one to go.
struct FixtureBlob {
  std::uint8_t id;
  std::int64_t access_count;
  std::int64_t days_ago;
};
// Blob 1 has both the lowest read count and the greatest age, so it scores lowest whatever the
// half-life. The blobs are equal in size, so the byte totals in the cases are multiples of 250.
const FixtureBlob kBlobs[] = {{1, 0, 10}, {2, 5, 0}, {3, 9, 1}, {4, 2, 0}};

// Sets the id, the type and a one-digest envelope and leaves the other members at their defaults;
// a caller that needs a time sets asserted_at itself. upper_hex changes the digest in the
// envelope, while the type stays lower-case.
Attestation announcement(std::uint8_t id, std::string attestation_id, bool upper_hex = false) {
  Attestation a;
  a.attestation_id = std::move(attestation_id);
  a.attestation_type = federation::holds_bytes_dimension(digest(id));
  std::string hex = hex_encode(digest(id));
  if (upper_hex)
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
  a.attestation_envelope =
      json::Value(json::Object{{"evidence_refs", json::Value(json::Array{json::Value(hex)})}});
  return a;
}

// Holds what the eviction tests share: a signer, a context whose callbacks stand in for the
// directory, and the rows handed to put. The context points into the fixture, so it must not
// outlive its test.
class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)morva::test::write_file(dir_.file("ed.seed"), std::string(32, '\x31'));
    (void)morva::test::write_file(dir_.file("pq.seed"), std::string(32, '\x32'));
    signer_ = *LocalSigner::from_seed_files({"node", dir_.file("ed.seed"), "pq", dir_.file("pq.seed")});
  }

  SweepContext context(std::optional<StorageBudgetSettings> budget, bool with_signer) {
    SweepContext c;
    // Captured by value, as the callback runs after this function has returned and its parameter
    // is gone.
    c.read_budget = [budget] { return budget; };
    c.node_key_id = "node-key";
    c.list_attestations_by = [](std::string_view key) -> std::expected<std::vector<Attestation>, fed::Error> {
      EXPECT_EQ(key, "node-key");
      // An older and a newer announcement of blob 1 (its digest in upper-case hex); the newest
      // announcement of blob 1's type, which names a still-held twin sharing its first 8 hex digits.
      auto older = announcement(1, "00000000-0000-4000-8000-000000000001");
      // The newer claim spells its digest in upper case, so the sweep finds it only if it compares
      // digests without regard to case; otherwise it would settle on the older claim, whose id
      // ends in 1.
      auto newer = announcement(1, "00000000-0000-4000-8000-000000000002", true);
      newer.asserted_at = *Timestamp::from_unix(100, 0);
      auto twin = announcement(1, "00000000-0000-4000-8000-000000000004");
      auto twin_digest = digest(1);
      // Byte 30 lies past the four bytes that go into the type, so the twin keeps blob 1's type
      // and differs in its digest alone.
      twin_digest[30] = 0x77;
      twin.attestation_envelope = json::Value(
          json::Object{{"evidence_refs", json::Value(json::Array{json::Value(hex_encode(twin_digest))})}});
      // The newest of the three, so a choice by type and time alone would withdraw the twin's
      // claim, whose id ends in 4, while its blob is still held.
      twin.asserted_at = *Timestamp::from_unix(200, 0);
      // Blobs 3 and 4 have no announcement, which is why evicting the four blobs gives two
      // withdraws and not four.
      return std::vector<Attestation>{older, newer, twin,
                                      announcement(2, "00000000-0000-4000-8000-000000000003")};
    };
    c.signer = with_signer ? signer_.get() : nullptr;
    c.put = [this](const Attestation& row) -> std::expected<void, fed::Error> {
      emitted_.push_back(row);
      return {};
    };
    return c;
  }

  // The fixture's blobs on a fresh backend: `body` gets the backend, `insert` (which stores the
  // blobs) and `remaining` (which counts rows).
  using Insert = std::function<void()>;
  using Remaining = std::function<std::int64_t()>;
  void on_sqlite(const std::function<void(SqliteBackend&, const Insert&, const Remaining&)>& body);
  void on_postgres(const std::function<void(PostgresBackend&, const Insert&, const Remaining&)>& body);

  testing::TempDir dir_;
  std::shared_ptr<const LocalSigner> signer_;
  std::vector<Attestation> emitted_;
};

// Runs `body` against a newly opened in-memory database, so nothing carries over from an earlier
// test. An ASSERT inside one of the lambdas leaves that lambda only; the test goes on, marked as
// failed.
void Sweep::on_sqlite(const std::function<void(SqliteBackend&, const Insert&, const Remaining&)>& body) {
  auto backend = open_sqlite_backend("sqlite::memory:", true, {});
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  // One reading of the clock serves the four rows, so that their ages differ by whole days
  // exactly.
  const Timestamp now = Timestamp::now();
  auto insert = [&] {
    auto conn = (*backend)->lock();
    // Clearing first lets `body` call insert again and start from the same four rows.
    ASSERT_TRUE(conn->execute_script("DELETE FROM federation_blobs").has_value());
    for (const FixtureBlob& b : kBlobs) {
      // The stored payload is a single byte; the 250 in size_bytes is what the sweep adds up, as
      // the expected total of 1000 shows.
      auto stmt = conn->prepare(
          "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, access_count, "
          "last_accessed_at) VALUES (?1, 'inline', x'00', 250, ?2, ?3)");
      ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
      const std::array<std::uint8_t, 32> d = digest(b.id);
      ASSERT_TRUE(stmt->bind_blob(1, d).has_value());
      ASSERT_TRUE(stmt->bind_int64(2, b.access_count).has_value());
      ASSERT_TRUE(stmt->bind_text(3, sqlite_time_text(
                                         *Timestamp::from_unix(now.unix_seconds() - b.days_ago * 86400, 0)))
                      .has_value());
      ASSERT_TRUE(stmt->step().has_value());
    }
  };
  auto remaining = [&] {
    auto conn = (*backend)->lock();
    auto stmt = conn->prepare("SELECT count(*) FROM federation_blobs");
    EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
    return stmt->column_int64(0);
  };
  body(**backend, insert, remaining);
}

// Works as on_sqlite does, with the rows written over a connection of its own. Outside a
// transaction each statement commits by itself, so the backend's connections see the rows.
void Sweep::on_postgres(const std::function<void(PostgresBackend&, const Insert&, const Remaining&)>& body) {
  testing::PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto backend = open_postgres_backend(db.dsn(), {});
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  auto conn = db.connect();
  auto insert = [&] {
    ASSERT_TRUE(conn.execute("DELETE FROM morvalens.federation_blobs").has_value());
    for (const FixtureBlob& b : kBlobs) {
      const std::array<std::uint8_t, 32> d = digest(b.id);
      const PgParam params[] = {PgParam::bytes(d), PgParam::text(std::to_string(b.access_count)),
                                PgParam::text(std::to_string(b.days_ago))};
      auto done = conn.execute(
          "INSERT INTO morvalens.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
          "access_count, "
          "last_accessed_at) VALUES ($1, 'inline', '\\x00', 250, $2::bigint, NOW() - make_interval(days => "
          "$3::int))",
          params);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
  };
  auto remaining = [&] {
    auto result = conn.execute("SELECT count(*) FROM morvalens.federation_blobs");
    return std::stoll(std::string(result->text(0, 0)));
  };
  body(**backend, insert, remaining);
}

// A watermark of 1000 * 0.8 = 800 bytes, below the 1000 the fixture stores, so one blob has to go.
const StorageBudgetSettings kBudget{1000, 0.8, 7.0};

struct SweepCase {
  const char* name;
  std::optional<StorageBudgetSettings> budget;
  bool with_signer;
  // In the order the cases below fill it: bytes before, bytes after, blobs evicted, withdraws
  // emitted, withdraws that could not be emitted.
  SweepReport expected;
  std::int64_t rows_left;
};

// With a budget of 2000 the watermark is 1600 and the 1000 bytes stay. With 1000 it is 800:
// removing blob 1 leaves 750, low enough to stop. With utilisation 0 it is 0, so the sweep goes on
// to the last row. The first two cases expect zeros although 1000 bytes are stored: no budget, or
// the largest value, ends the cycle before a total is reported.
const SweepCase kSweepCases[] = {
    {"no budget cell", std::nullopt, true, {}, 4},
    {"budget at the largest value", StorageBudgetSettings{~0ull, 0.8, 7}, true, {}, 4},
    {"under the watermark", StorageBudgetSettings{2000, 0.8, 7}, true, {1000, 1000, 0, 0, 0}, 4},
    {"evicts the most decayed and withdraws its announcement", kBudget, true, {1000, 750, 1, 1, 0}, 3},
    {"without a signer the blob still goes", kBudget, false, {1000, 750, 1, 0, 1}, 3},
    {"utilisation 0 empties the table", StorageBudgetSettings{1000, 0, 7}, true, {1000, 0, 4, 2, 0}, 0},
};

// A case on one backend.
struct SweepRow {
  const SweepCase* c;
  bool postgres;
  std::string name;
};

// Crosses the six cases with the two backends into 12 rows. The vector is built once and returned
// by reference, so the values and the row names of the instantiation come from the same list.
const std::vector<SweepRow>& sweep_rows() {
  static const std::vector<SweepRow> rows = [] {
    std::vector<SweepRow> out;
    for (const SweepCase& c : kSweepCases)
      for (bool postgres : {false, true})
        out.push_back({&c, postgres, std::string(c.name) + (postgres ? " Postgres" : " Sqlite")});
    return out;
  }();
  return rows;
}

class SweepCases : public Sweep, public ::testing::WithParamInterface<SweepRow> {
 protected:
  template <class Backend>
  void check(Backend& backend, const Insert& insert, const Remaining& remaining) {
    const SweepCase& c = *GetParam().c;
    insert();
    emitted_.clear();
    auto report = sweep_once(backend, context(c.budget, c.with_signer));
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(*report, c.expected);
    EXPECT_EQ(remaining(), c.rows_left);
    // Compared only where a single withdraws is expected, so that emitted_[0] has to be blob 1's.
    if (c.expected.withdraws_emitted == 1) {
      ASSERT_EQ(emitted_.size(), 1u);
      EXPECT_EQ(emitted_[0].attestation_type, "withdraws");
      // The time, the ids and the key are copied from the row, as they are not known beforehand;
      // the rest is literal. The id ending in 2 proves that the newer claim on blob 1 itself was
      // chosen, and the digest comes out in lower case although that claim spelled it in upper
      // case.
      EXPECT_EQ(json::write_compact(emitted_[0].attestation_envelope),
                R"({"asserted_at":")" + to_rfc3339(emitted_[0].asserted_at, Rfc3339Form::utc_z_micros) +
                    R"(","attestation_id":")" + emitted_[0].attestation_id +
                    R"(","attestation_type":"withdraws","attested_key_id":")" + emitted_[0].attested_key_id +
                    R"(","cohort_scope":"federation","evidence_refs":[")" + hex_encode(digest(1)) +
                    R"("],"expires_at":null,"kind":"withdraws",)"
                    R"("references_attestation_id":"00000000-0000-4000-8000-000000000002",)"
                    R"("references_attestation_type":")" +
                    federation::holds_bytes_dimension(digest(1)) +
                    R"(","subject_key_ids":[],"weight":null})");
    }
  }
};

TEST_P(SweepCases, Sweeps) {
  if (GetParam().postgres)
    on_postgres([&](PostgresBackend& b, const Insert& insert, const Remaining& remaining) {
      check(b, insert, remaining);
    });
  else
    on_sqlite([&](SqliteBackend& b, const Insert& insert, const Remaining& remaining) {
      check(b, insert, remaining);
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, SweepCases, ::testing::ValuesIn(sweep_rows()),
                         morva::test::row_names(sweep_rows(), &SweepRow::name));

TEST_F(Sweep, SqliteDamagedAccessTime) {
  on_sqlite([&](SqliteBackend& backend, const Insert& insert, const Remaining& remaining) {
    // A stored access time that does not read fails the cycle naming its column; nothing is deleted.
    insert();
    {
      // The inner scope gives the connection lock back before the sweep runs. The WHERE matches
      // blob 1 alone, so one bad row among four is enough to fail the cycle.
      auto conn = backend.lock();
      ASSERT_TRUE(conn->execute_script("UPDATE federation_blobs SET last_accessed_at = '2024-01-01 00:00:00' "
                                       "WHERE access_count = 0")
                      .has_value());
    }
    auto damaged = sweep_once(backend, context(StorageBudgetSettings{1000, 0.8, 7}, true));
    ASSERT_FALSE(damaged.has_value());
    EXPECT_TRUE(
        damaged.error().message().starts_with("backend: sweep_candidates: Conversion error from type Text at "
                                              "index: 3, federation_blobs.last_accessed_at "))
        << damaged.error().message();
    EXPECT_EQ(remaining(), 4);
  });
}

TEST_F(Sweep, WithdrawsRowAndItsFailures) {
  // The 5 lies below a microsecond and is there to be cut off: the row's times are expected at the
  // whole second.
  const Timestamp now = *Timestamp::from_unix(1'700'000'000, 5);
  const Attestation withdrawn = announcement(1, "00000000-0000-4000-8000-000000000009");
  std::vector<Attestation> stored;
  PutAttestation put = [&](const Attestation& row) -> std::expected<void, fed::Error> {
    stored.push_back(row);
    return {};
  };
  ASSERT_TRUE(emit_withdraws(put, withdrawn, signer_.get(), now).has_value());
  ASSERT_EQ(stored.size(), 1u);
  const Attestation& row = stored[0];
  const std::string emitter = emitter_key_id(*signer_);
  EXPECT_EQ(row.attesting_key_id, emitter);
  EXPECT_EQ(row.attested_key_id, emitter);
  EXPECT_EQ(row.scrub_key_id, emitter);
  EXPECT_EQ(row.attestation_type, "withdraws");
  // The time signed, at whole microseconds.
  EXPECT_EQ(row.asserted_at, Timestamp::from_unix_seconds(1'700'000'000));
  EXPECT_EQ(row.scrub_timestamp, row.asserted_at);
  EXPECT_EQ(row.pqc_completed_at, row.asserted_at);
  EXPECT_FALSE(row.weight || row.expires_at || row.withdraws_admission_rule || row.promoted_at);
  EXPECT_TRUE(row.subject_key_ids.empty());
  EXPECT_TRUE(row.persist_row_hash.empty());
  EXPECT_EQ(row.cohort_scope, "federation");
  EXPECT_EQ(row.tier, "federation");
  // What the row grants is signed with the body, and the blob the claim it takes back names.
  const std::string body =
      R"({"asserted_at":"2023-11-14T22:13:20.000000Z","attestation_id":")" + row.attestation_id +
      R"(","attestation_type":"withdraws","attested_key_id":")" + emitter +
      R"(","cohort_scope":"federation","evidence_refs":[")" + hex_encode(digest(1)) +
      R"("],"expires_at":null,"kind":"withdraws",)"
      R"("references_attestation_id":"00000000-0000-4000-8000-000000000009",)"
      R"("references_attestation_type":"holds_bytes:sha256:01010101","subject_key_ids":[],"weight":null})";
  // Compared as exact text, since the hash below is taken over these bytes: a change in member
  // order or spacing would change it.
  EXPECT_EQ(json::write_compact(row.attestation_envelope), body);
  EXPECT_EQ(
      row.original_content_hash,
      hex_encode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))));
  ASSERT_TRUE(row.scrub_signature_pqc.has_value());
  EXPECT_TRUE(base64_decode(row.scrub_signature_classical).has_value());
  EXPECT_TRUE(Uuid::parse(row.attestation_id).has_value());

  // Without a hybrid signer nothing is signed and the directory is not called.
  stored.clear();
  auto unsigned_ = emit_withdraws(put, withdrawn, nullptr, now);
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_EQ(unsigned_.error().kind_token(), "blob_backend");
  EXPECT_TRUE(unsigned_.error().message().starts_with("backend: withdraws hybrid-sign: "))
      << unsigned_.error().message();
  EXPECT_TRUE(
      unsigned_.error().message().ends_with(" — cannot emit a conformant federation-tier withdraws without a "
                                            "hybrid (Ed25519 + ML-DSA-65) signer (XK "
                                            "5.3.2.4.3.1)"));
  EXPECT_TRUE(stored.empty());

  PutAttestation refusing = [](const Attestation&) -> std::expected<void, fed::Error> {
    return std::unexpected(fed::backend("admission said no"));
  };
  EXPECT_EQ(emit_withdraws(refusing, withdrawn, signer_.get(), now).error().message(),
            "backend: withdraws put_attestation: backend: admission said no");
}

// The expected scores fit (access_count + 1) * 0.5^(age / half-life). Three reads, the last a day
// ago, give 4 * 0.5 = 2; one read just now gives 2 * 1 = 2.
TEST(SweepRules, ScoreAndWatermark) {
  const Timestamp now = *Timestamp::from_unix(1'000'000'000, 0);
  const double half_life_days = 1.0;
  EvictionCandidate old_and_read{{}, 1, 3, *Timestamp::from_unix(1'000'000'000 - 86400, 0)};
  EvictionCandidate fresh{{}, 1, 1, now};
  // A last access 100 seconds ahead of now counts as age 0: the score is exactly 1, where a
  // negative age would push it above 1.
  EvictionCandidate future{{}, 1, 0, *Timestamp::from_unix(1'000'000'100, 0)};
  EXPECT_DOUBLE_EQ(decay_score(old_and_read, now, half_life_days), 2.0);
  EXPECT_DOUBLE_EQ(decay_score(fresh, now, half_life_days), 2.0);
  EXPECT_DOUBLE_EQ(decay_score(future, now, half_life_days), 1.0);

  EXPECT_EQ(federation::holds_bytes_dimension(digest(0xab)), "holds_bytes:sha256:abababab");
}

struct WatermarkCase {
  const char* name;
  StorageBudgetSettings settings;
  std::uint64_t watermark;
};

// Utilisation is held to the range 0 to 1 before it multiplies the budget: 1.5 gives 1000, not
// 1500, and -1 gives 0. NaN gives 0 too, the same watermark with which the sweep above empties the
// table.
const WatermarkCase kWatermarkCases[] = {{"utilisation 0.8", {1000, 0.8, 1}, 800},
                                         {"utilisation above 1", {1000, 1.5, 1}, 1000},
                                         {"utilisation 0", {1000, 0, 1}, 0},
                                         {"negative utilisation", {1000, -1, 1}, 0},
                                         {"utilisation NaN", {1000, std::nan(""), 1}, 0}};

class SweepWatermark : public ::testing::TestWithParam<WatermarkCase> {};

TEST_P(SweepWatermark, FromSettings) {
  const WatermarkCase& c = GetParam();
  EXPECT_EQ(sweep_watermark(c.settings), c.watermark) << c.settings.steady_state_utilisation;
}

INSTANTIATE_TEST_SUITE_P(Rows, SweepWatermark, ::testing::ValuesIn(kWatermarkCases),
                         morva::test::row_names(kWatermarkCases, &WatermarkCase::name));

}  // namespace blob_eviction_cases
}  // namespace
}  // namespace morva::persist::store
