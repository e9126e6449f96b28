// The engine's eviction sweeper over both backends: the policy snapshot a sweeper keeps, the
// loop on a manual clock (first cycle one interval in, its log lines, nothing logged for a cycle
// that changed nothing, the shutdown line), a failing cycle logged and the loop going on, and the
// engine's slot restarting the loop on a budget change.
#include "persist/engine/eviction_sweeper.hpp"

#include "base/test_must.hpp"
#include "morva-keyring/keyring_test_support.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/store/directory/local_signer.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace morva::persist::engine {
namespace {

using std::chrono::seconds;
using store::PostgresBackend;  // named by the skip macro

// A keyring signer whose public key cannot be read.
class KeylessSigner final : public keyring::HardwareSigner {
 public:
  crypto::ClassicalAlgorithm algorithm() const override { return crypto::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<Bytes> public_key() const override {
    return std::unexpected(keyring::KeyringError::key_not_found("gone"));
  }
  keyring::KeyringResult<Bytes> sign(ByteView) const override {
    return std::unexpected(keyring::KeyringError::key_not_found("gone"));
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return std::unexpected(keyring::KeyringError::unsupported("x"));
  }
  keyring::KeyringResult<void> generate_key(const keyring::KeyGenConfig&) override { return {}; }
  keyring::KeyringResult<bool> key_exists(std::string_view) const override { return false; }
  keyring::KeyringResult<void> delete_key(std::string_view) override { return {}; }
  std::string alias() const override { return "bare-alias"; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }
};

class EvictionSweeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)morva::test::write_file(dir_.file("ed.seed"), std::string(32, '\x31'));
    (void)morva::test::write_file(dir_.file("pq.seed"), std::string(32, '\x32'));
    local_ = *store::LocalSigner::from_seed_files({"node", dir_.file("ed.seed"), "pq", dir_.file("pq.seed")});
  }

  // Four blobs of 250 bytes, read least recently in the order 1..4.
  static void insert_blobs(store::testing::DualBackends& b, bool is_pg) {
    for (int i = 1; i <= 4; ++i) {
      const std::string hex = std::string(62, static_cast<char>('0' + i)) + "ab";
      if (is_pg) {
        b.pg_exec(
            "INSERT INTO morvalens.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
            "access_count, "
            "last_accessed_at) VALUES ('\\x" +
            hex + "', 'inline', '\\x00', 250, 0, NOW() - make_interval(days => " + std::to_string(10 - i) +
            "))");
      } else {
        b.sqlite_exec(
            "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, access_count, "
            "last_accessed_at) VALUES (x'" +
            hex + "', 'inline', x'00', 250, 0, '2026-01-0" + std::to_string(i) + "T00:00:00+00:00')");
      }
    }
  }

  SweeperParts parts(SweepBackend backend, keyring::SharedHardwareSigner signer = nullptr) const {
    if (!signer) signer = std::make_shared<store::LocalSignerAdapter>(local_);
    return {std::move(backend), std::move(signer), local_};
  }

  // Runs `body` on SQLite, then on Postgres when a test cluster is configured.
  void on_both(const std::function<void(SweepBackend, bool is_pg)>& body) {
    {
      SCOPED_TRACE("sqlite");
      insert_blobs(b_, false);
      body(std::shared_ptr<store::SqliteBackend>(&b_.sqlite(), [](store::SqliteBackend*) {}), false);
    }
    MORVA_PG_BACKEND_OR_SKIP(b_, pg);
    SCOPED_TRACE("postgres");
    insert_blobs(b_, true);
    body(std::shared_ptr<store::PostgresBackend>(pg, [](store::PostgresBackend*) {}), true);
  }

  store::testing::TempDir dir_;
  std::shared_ptr<const store::LocalSigner> local_;
  store::testing::DualBackends b_;
};

std::vector<std::string> texts(const keyring::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) out.push_back(e.text);
  return out;
}

void run_ready(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST_F(EvictionSweeperTest, PolicyFromSettingsAndTheNodeKeyId) {
  ReplicationConfig config;
  config.sweep_interval = seconds(10);
  config.storage_budget_bytes = 5000;
  config.steady_state_utilization = 0.5;
  config.decay_half_life_days = 0.5;
  EXPECT_EQ(eviction_policy_of(config), (EvictionPolicy{seconds(10), 5000, 0.5, 0.5}));
  EXPECT_EQ(eviction_policy_of(ReplicationConfig{}), EvictionPolicy{});

  auto sqlite = std::shared_ptr<store::SqliteBackend>(&b_.sqlite(), [](store::SqliteBackend*) {});
  const EvictionSweeper derived(parts(sqlite), nullptr);
  EXPECT_EQ(derived.node_key_id(), verify::derive_key_id("node", local_->public_key()));
  const EvictionSweeper fallback(parts(sqlite, std::make_shared<KeylessSigner>()), nullptr);
  EXPECT_EQ(fallback.node_key_id(), "bare-alias");
}

TEST_F(EvictionSweeperTest, NoPolicyOrNoBudgetDoesNothing) {
  on_both([&](SweepBackend backend, bool) {
    asio::io_context io;
    auto clock = std::make_shared<ManualLoopClock>();
    for (auto policy : {std::shared_ptr<const EvictionPolicy>(), std::make_shared<const EvictionPolicy>()}) {
      const EvictionSweeper sweeper(parts(backend), policy);
      EXPECT_EQ(sweeper.sweep_once(), store::SweepReport{});
      EXPECT_FALSE(spawn_sweeper(io, clock, sweeper).has_value());
    }
    EXPECT_EQ(clock->started_intervals().size(), 0u);
    EXPECT_EQ(EvictionSweeper(parts(backend), nullptr).federation_blob_bytes(), 1000u);
  });
}

// 2,500 blobs of 4 KiB (10 MB, past SQLite's page cache) of which 2,000 must go: each cycle
// evicts from one batch of at most 1,000 candidates, the least recently read first, and the next
// cycle goes on until the watermark holds; the 500 most recent stay.
TEST_F(EvictionSweeperTest, CyclesOfOneBatchEachBringThousandsOfBlobsDownToTheWatermark) {
  store::testing::DualBackends big;
  const auto policy =
      std::make_shared<const EvictionPolicy>(EvictionPolicy{seconds(60), 2'226'087, 0.92, 30.0});
  const std::string base = "2026-01-01T00:00:00.000Z";
  big.on_both([&](federation::FederationDirectory& directory) {
    const bool pg = dynamic_cast<store::PostgresBackend*>(&directory) != nullptr;
    SweepBackend backend = std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &big.sqlite());
    if (pg) backend = std::shared_ptr<store::PostgresBackend>(std::shared_ptr<void>(), big.postgres());
    big.exec_on(pg, store::testing::blob_rows(2500), {base});
    const EvictionSweeper sweeper(parts(backend), policy);
    std::vector<std::uint64_t> evicted;
    for (int cycle = 0; cycle < 3; ++cycle) {
      auto report = sweeper.sweep_once();
      ASSERT_TRUE(report.has_value()) << report.error().message();
      evicted.push_back(report->rows_evicted);
    }
    EXPECT_EQ(evicted, (std::vector<std::uint64_t>{1000, 1000, 0}));
    EXPECT_EQ(sweeper.federation_blob_bytes(), 500u * 4096);  // the watermark, 2,048,000
    const std::string table = pg ? "morvalens.federation_blobs" : "federation_blobs";
    const std::string newest = pg ? "'2026-01-01T00:33:20Z'" : "'2026-01-01T00:33:20.000Z'";
    EXPECT_EQ(big.text_on(pg, "SELECT count(*) FROM " + table + " WHERE last_accessed_at >= " + newest),
              "500");
  });
}

TEST_F(EvictionSweeperTest, LoopRunsOneIntervalInLogsAndStops) {
  on_both([&](SweepBackend backend, bool) {
    asio::io_context io;
    auto clock = std::make_shared<ManualLoopClock>();
    keyring::testing::LogCapture logs({ENGINE_LOG_TARGET});
    // Below one second runs every second; the watermark 500 leaves two of the four blobs.
    const EvictionSweeper sweeper(parts(backend), std::make_shared<const EvictionPolicy>(EvictionPolicy{
                                                      std::chrono::milliseconds(10), 1000, 0.5, 30}));
    auto handle = spawn_sweeper(io, clock, sweeper);
    ASSERT_TRUE(handle.has_value());
    run_ready(io);
    EXPECT_EQ(sweeper.federation_blob_bytes(), 1000u);  // nothing before the first interval
    clock->advance(seconds(1));
    run_ready(io);
    EXPECT_EQ(sweeper.federation_blob_bytes(), 500u);
    clock->advance(seconds(1));  // at the watermark: a cycle that changes nothing logs nothing
    run_ready(io);
    handle->stop();
    run_ready(io);
    clock->advance(seconds(5));
    run_ready(io);
    EXPECT_EQ(texts(logs),
              (std::vector<std::string>{
                  "morva-persist v3.4.0 sweeper cycle rows_evicted=2 bytes_freed=500 withdraws_emitted=0 "
                  "withdraws_failed=0",
                  "morva-persist v3.4.0 sweeper: shutdown signal received"}));
    for (auto interval : clock->started_intervals()) EXPECT_EQ(interval, seconds(1));
  });
}

TEST_F(EvictionSweeperTest, AFailedCycleIsLoggedAndTheLoopGoesOn) {
  on_both([&](SweepBackend backend, bool is_pg) {
    asio::io_context io;
    auto clock = std::make_shared<ManualLoopClock>();
    keyring::testing::LogCapture logs({ENGINE_LOG_TARGET});
    const EvictionSweeper sweeper(
        parts(backend), std::make_shared<const EvictionPolicy>(EvictionPolicy{seconds(60), 100, 0.5, 30}));
    if (is_pg) {
      b_.pg_exec("ALTER TABLE morvalens.federation_blobs RENAME TO federation_blobs_away");
    } else {
      b_.sqlite_exec("ALTER TABLE federation_blobs RENAME TO federation_blobs_away");
    }
    auto handle = spawn_sweeper(io, clock, sweeper);
    run_ready(io);
    clock->advance(seconds(60));
    run_ready(io);
    clock->advance(seconds(60));
    run_ready(io);
    handle->stop();
    run_ready(io);
    const auto lines = texts(logs);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with(
        "morva-persist v3.4.0 sweeper cycle failed error=backend: federation_blob_bytes: "))
        << lines[0];
    EXPECT_EQ(lines[1], lines[0]);  // no back-off, same failure next round
    EXPECT_EQ(lines[2], "morva-persist v3.4.0 sweeper: shutdown signal received");
    if (is_pg) {
      b_.pg_exec("ALTER TABLE morvalens.federation_blobs_away RENAME TO federation_blobs");
    } else {
      b_.sqlite_exec("ALTER TABLE federation_blobs_away RENAME TO federation_blobs");
    }
  });
}

TEST_F(EvictionSweeperTest, TheSlotRestartsOnEveryBudgetChange) {
  on_both([&](SweepBackend backend, bool) {
    asio::io_context io;
    auto clock = std::make_shared<ManualLoopClock>();
    keyring::testing::LogCapture logs({ENGINE_LOG_TARGET});
    EvictionSlot slot(io, clock, parts(backend), EvictionPolicy{seconds(30), NO_STORAGE_BUDGET, 0.5, 30});
    slot.start();  // no budget: nothing started
    EXPECT_EQ(clock->pending_timers(), 0u);
    EXPECT_EQ(slot.sweep_evictions_once(), 0u);
    EXPECT_EQ(slot.cache_usage_bytes(), 1000u);

    slot.set_storage_budget_bytes(800);  // watermark 400
    run_ready(io);
    EXPECT_EQ(clock->pending_timers(), 1u);
    const auto first_policy = slot.policy();
    EXPECT_EQ(first_policy->budget_bytes, 800u);

    slot.set_storage_budget_bytes(2000);  // the first loop is told to stop; a new one waits
    run_ready(io);
    EXPECT_EQ(clock->pending_timers(), 1u);
    EXPECT_EQ(first_policy->budget_bytes, 800u);  // a sweeper's own snapshot never changes
    clock->advance(seconds(30));
    run_ready(io);
    EXPECT_EQ(slot.cache_usage_bytes(), 1000u);  // under the new watermark 1000: nothing evicted

    slot.set_storage_budget_bytes(800);
    EXPECT_EQ(slot.sweep_evictions_once(), 3u);  // on demand, beside the loop: 750 bytes free the 600 over
    slot.close();
    run_ready(io);
    clock->advance(seconds(60));
    run_ready(io);
    EXPECT_EQ(clock->pending_timers(), 0u);
    int shutdowns = 0;
    for (const auto& t : texts(logs))
      shutdowns += t == "morva-persist v3.4.0 sweeper: shutdown signal received";
    EXPECT_EQ(shutdowns, 3);
    slot.set_storage_budget_bytes(100);  // closed: nothing starts again
    EXPECT_EQ(clock->pending_timers(), 0u);
  });
}

}  // namespace
}  // namespace morva::persist::engine
