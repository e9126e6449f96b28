// Inbound envelopes through the edge's pipeline from four host threads at once, each thread
// registering fresh sender keys (some through another connection, just after a lookup read them
// as absent) and dispatching their envelopes at once, while that other connection keeps writing
// to the store (so a SQLite connection's key-row cache is dropped under the lookups): on a real
// store of each backend, with the signature check run by the engine
// through its directory capsule (as an edge started on an engine does) and by the store in this
// process. Every correctly signed envelope is received and every forged one is refused as a
// signature mismatch.
#include "edge/ffi/engine_verifier.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/envelope_signing.hpp"
#include "edge/wire/bodies.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/ffi/directory/directory_proxy.hpp"
#include "persist/ffi/directory_ops_capsule.hpp"
#include "persist/ffi/executor_capsule.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morva::edge::ffi {
namespace {
namespace engine_verifier_cases {

namespace pffi = persist::ffi;
namespace rec = persist::records;
using persist::federation::FederationDirectory;
using persist::federation::testing::HybridSigner;
using persist::federation::testing::key_row;
using persist::store::PostgresBackend;
using persist::store::testing::DualBackends;

constexpr int THREADS = 4;
constexpr int SENDERS_PER_THREAD = 6;  // two of each registration
static_assert(SENDERS_PER_THREAD % 3 == 0);
constexpr int ENVELOPES_PER_SENDER = 4;
constexpr int OTHER_WRITES = 200;  // at most, by the other connection while the threads run

// A sender with keys of its own, from seeds no other sender of the run shares.
struct Sender {
  std::string key_id;
  bool hybrid;
  std::array<std::uint8_t, 32> ed_seed{};
  Bytes pq_seed;
  std::shared_ptr<const EdgeIdentity> identity;

  Sender(std::string id, bool with_pqc) : key_id(std::move(id)), hybrid(with_pqc) {
    ed_seed = crypto::sha256(to_bytes("seed of " + key_id));
    const auto pq = crypto::sha256(ed_seed);
    pq_seed.assign(pq.begin(), pq.end());
    auto classical = std::make_shared<keyring::Ed25519SoftwareSigner>(key_id);
    EXPECT_TRUE(classical->import_key(ed_seed).has_value());
    keyring::SharedPqcSigner pqc;
    if (hybrid)
      pqc = std::shared_ptr<keyring::PqcSigner>(*keyring::MlDsa65SoftwareSigner::from_seed(key_id, pq_seed));
    identity = std::make_shared<EdgeIdentity>(key_id, classical, pqc);
  }

  [[nodiscard]] std::string ed_public_base64() const {
    return base64_encode(*identity->classical_signer().public_key());
  }

  // The envelope's wire bytes; `forged` changes its body after signing.
  [[nodiscard]] Bytes envelope(const std::string& to, int n, bool forged = false) const {
    auto env =
        build_envelope(wire::MessageType::OpaqueEvent, key_id, to,
                       json::to_value(wire::OpaqueEvent{7, Bytes{static_cast<std::uint8_t>(n), 1, 2}}));
    EXPECT_TRUE(env);
    EXPECT_TRUE(sign_envelope(*identity, *env));
    if (forged)
      env->body =
          json::write_compact(json::to_value(wire::OpaqueEvent{7, Bytes{static_cast<std::uint8_t>(n), 9}}));
    std::string text;
    env->to_writer(text);
    return to_bytes(text);
  }
};

// How a sender's key reaches the store: a hybrid key by its self-signed registration row, an
// Ed25519-only one as a peer record through the edge's directory, or as a peer record written by
// another connection (another process) after an envelope of the sender was refused as unknown, so
// that the refusal's lookup has just read the key as absent.
enum class Registration : std::uint8_t { hybrid_row, peer_record, peer_record_elsewhere };

::testing::AssertionResult register_sender(const Sender& s, Registration how,
                                           const FederationDirectory& edge_directory,
                                           const FederationDirectory& store,
                                           const FederationDirectory& other) {
  if (how == Registration::hybrid_row) {
    const HybridSigner keys(s.key_id, s.ed_seed, s.pq_seed);
    auto put = store.put_public_key(key_row(keys, s.key_id, "agent", keys, s.key_id));
    if (!put) return ::testing::AssertionFailure() << s.key_id << ": " << put.error().message();
    return ::testing::AssertionSuccess();
  }
  const FederationDirectory& writer = how == Registration::peer_record ? edge_directory : other;
  auto added = writer.add_peer_record(s.key_id, s.ed_public_base64(), "agent", std::nullopt);
  if (!added) return ::testing::AssertionFailure() << s.key_id << ": " << added.error().message();
  return ::testing::AssertionSuccess();
}

// What is built around one store: the engine's runtime with its directory capsule and the proxy
// over it, and the edge with its pipeline on a transport runtime of its own.
struct EdgeOnStore {
  std::shared_ptr<Runtime> engine_runtime;
  std::shared_ptr<const pffi::AsyncExecutor> executor;
  std::shared_ptr<const FederationDirectory> edge_directory;
  std::shared_ptr<Runtime> transport_runtime;
  SeededIdentity local{"edge-local", 1};
  std::shared_ptr<Edge> edge;

  EdgeOnStore(std::shared_ptr<const FederationDirectory> store, bool through_engine,
              std::size_t engine_workers = 4, std::size_t transport_workers = 2) {
    auto engine = Runtime::start({.workers = engine_workers, .thread_name = "engine-test"});
    EXPECT_TRUE(engine);
    engine_runtime = *engine;
    auto transport = Runtime::start({.workers = transport_workers, .thread_name = "edge-transport"});
    EXPECT_TRUE(transport);
    transport_runtime = *transport;
    EdgeBuilder builder;
    if (through_engine) {
      executor = std::shared_ptr<const pffi::AsyncExecutor>(
          pffi::new_async_executor(engine_runtime), [](const pffi::AsyncExecutor* e) {
            pffi::release_capsule_handle(const_cast<pffi::AsyncExecutor*>(e));
          });
      std::shared_ptr<pffi::OpCapsuleHandle> ops(
          pffi::new_directory_ops_handle(store),
          [](pffi::OpCapsuleHandle* h) { pffi::release_capsule_handle(h); });
      pffi::DirectoryProxyOptions options;
      options.capsule_keepalive = ops;
      auto proxy = pffi::make_directory_proxy(executor, ops->data, ops->vtable, std::move(options));
      EXPECT_TRUE(proxy);
      edge_directory = *proxy;
      builder = std::move(builder).with_verifier_directory(
          std::make_shared<EngineVerifierDirectory>(edge_directory));
    } else {
      edge_directory = std::move(store);
    }
    EdgeConfig config = EdgeConfig::make_default();
    config.hybrid_policy = rec::policy::Ed25519Fallback{};
    auto built = build_edge(std::move(builder)
                                .with_directory(edge_directory)
                                .with_outbound_queue(std::make_shared<testing::FakeOutboundQueue>())
                                .with_local_signer(local.identity)
                                .with_transport(std::make_shared<testing::ScriptedTransport>())
                                .with_config(std::move(config))
                                .with_inbound_pipeline(std::make_shared<DispatchPipeline>()));
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    if (built) edge = *built;
  }

  InboundOutcome dispatch(Bytes bytes) {
    return testing::run_on(*transport_runtime, dispatch_inbound_bytes(edge, std::move(bytes), "http"));
  }
};

struct Refusal {
  std::string key_id;
  int n;
  Bytes bytes;
};

// Four threads register senders and dispatch their envelopes at once while `other` (another
// connection to the same store) adds peers; a good envelope refused is checked again alone. A
// forged envelope, or one sent before its key was stored, must be refused.
void dispatch_from_four_threads(const std::shared_ptr<const FederationDirectory>& store,
                                const FederationDirectory& other, bool through_engine,
                                const std::string& tag) {
  EdgeOnStore rig(store, through_engine);
  ASSERT_TRUE(rig.edge);
  std::mutex mutex;
  std::vector<Refusal> refused;
  std::vector<std::string> forged_taken;
  std::latch start(THREADS + 1);
  std::atomic<int> running{THREADS};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int s = 0; s < SENDERS_PER_THREAD; ++s) {
        const auto how = static_cast<Registration>(s % 3);
        const Sender sender(fmt::format("sender-{}-{}-{}", tag, t, s), how == Registration::hybrid_row);
        if (how == Registration::peer_record_elsewhere &&
            rig.dispatch(sender.envelope(rig.local.key_id, ENVELOPES_PER_SENDER)) !=
                InboundOutcome::VerifyFailed) {
          const std::scoped_lock lock(mutex);
          forged_taken.push_back(sender.key_id + " before its key was stored");
        }
        EXPECT_TRUE(register_sender(sender, how, *rig.edge_directory, *store, other));
        for (int n = 0; n < ENVELOPES_PER_SENDER; ++n) {
          Bytes good = sender.envelope(rig.local.key_id, n);
          if (rig.dispatch(good) != InboundOutcome::Received) {
            const std::scoped_lock lock(mutex);
            refused.push_back({sender.key_id, n, std::move(good)});
          }
        }
        if (rig.dispatch(sender.envelope(rig.local.key_id, 0, true)) != InboundOutcome::VerifyFailed) {
          const std::scoped_lock lock(mutex);
          forged_taken.push_back(sender.key_id);
        }
      }
      running.fetch_sub(1);
    });
  }
  // Writes through the other connection while the threads dispatch: each commit moves the store's
  // change stamp under the lookups.
  start.arrive_and_wait();
  for (int w = 0; w < OTHER_WRITES && running.load() > 0; ++w) {
    const Sender bystander(fmt::format("bystander-{}-{}", tag, w), false);
    EXPECT_TRUE(other.add_peer_record(bystander.key_id, bystander.ed_public_base64(), "agent", std::nullopt));
  }
  for (std::thread& t : threads) t.join();

  // A refused envelope checked again alone tells a race from a fault of the envelope itself.
  std::string seen;
  for (const Refusal& r : refused) {
    auto again = rig.edge->verifier().verify(r.bytes);
    seen += fmt::format("{} envelope {}: refused, alone {}\n", r.key_id, r.n,
                        again ? "verifies" : "refused again as " + std::string(again.error().kind_token()));
  }
  EXPECT_EQ(seen, "");
  EXPECT_EQ(forged_taken, std::vector<std::string>{});
  const std::map<std::string, std::uint64_t> expected{
      {"signature_mismatch", static_cast<std::uint64_t>(THREADS * SENDERS_PER_THREAD)},
      {"unknown_key", static_cast<std::uint64_t>(THREADS * SENDERS_PER_THREAD / 3)}};
  EXPECT_EQ(rig.edge->metrics().snapshot().verify_failures_total, expected);
}

struct Row {
  std::string name;
  bool through_engine;
  bool postgres;
};

// Each way of checking signatures on each backend.
const std::vector<Row>& rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    for (const auto& [name, through_engine] :
         {std::pair{"engine directory through its capsule", true}, std::pair{"store of this process", false}})
      for (const bool postgres : {false, true})
        out.push_back(
            {fmt::format("{} {}", name, postgres ? "Postgres" : "Sqlite"), through_engine, postgres});
    return out;
  }();
  return rows;
}

class ConcurrentInbound : public ::testing::TestWithParam<Row> {};

TEST_P(ConcurrentInbound, EverySignedEnvelopeIsReceivedFromFourThreads) {
  static std::atomic<int> run{0};
  DualBackends backends;
  const std::string tag = std::to_string(run++);
  if (!GetParam().postgres) {
    const std::shared_ptr<const FederationDirectory> store(std::shared_ptr<void>(), &backends.sqlite());
    auto other = backends.another_sqlite();
    ASSERT_TRUE(other);
    dispatch_from_four_threads(store, *other, GetParam().through_engine, tag + "s");
    return;
  }
  MORVA_PG_BACKEND_OR_SKIP(backends, pg);
  const std::shared_ptr<const FederationDirectory> store(std::shared_ptr<void>(), pg);
  auto other = backends.another_postgres();
  ASSERT_TRUE(other);
  dispatch_from_four_threads(store, *other, GetParam().through_engine, tag + "p");
}

INSTANTIATE_TEST_SUITE_P(Directories, ConcurrentInbound, ::testing::ValuesIn(rows()),
                         morva::test::row_names(rows(), &Row::name));

// The inbound loop's signature check through the capsule waits for the engine without holding the
// transport's thread: with the engine's one worker held, the transport's one worker runs other
// work meanwhile, and the envelope is received once the engine answers.
TEST(InboundLoopThroughTheEngine, TheSignatureCheckHoldsNoTransportThread) {
  DualBackends backends;
  const std::shared_ptr<const FederationDirectory> store(std::shared_ptr<void>(), &backends.sqlite());
  EdgeOnStore rig(store, true, 1, 1);
  ASSERT_TRUE(rig.edge);
  const Sender sender("held-sender", true);
  ASSERT_TRUE(register_sender(sender, Registration::hybrid_row, *rig.edge_directory, *store, *store));

  std::promise<void> engine_held;
  std::promise<void> release;
  asio::post(rig.engine_runtime->io_context(), [&, released = release.get_future()] {
    engine_held.set_value();
    released.wait();
  });
  engine_held.get_future().get();

  auto [feed, receiver] = make_inbound_channel(rig.transport_runtime->io_context().get_executor(),
                                               INBOUND_CHANNEL_CAPACITY, InboundJudging::Reported);
  auto loop = asio::co_spawn(rig.transport_runtime->io_context(),
                             run_inbound_loop(rig.edge, std::move(receiver), 1), asio::use_future);
  auto [verdict_sender, verdict] = make_one_shot<InboundVerdict>();
  InboundEnvelope record{sender.envelope(rig.local.key_id, 0), std::nullopt, "http", Timestamp::now()};
  record.verdict.emplace(std::move(verdict_sender));
  ASSERT_EQ(feed.try_send(record), InboundSender::Offered::Queued);

  std::promise<void> ran;
  asio::post(rig.transport_runtime->io_context(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(rig.edge->metrics().snapshot().envelopes_received_total.count("OpaqueEvent"), 0u);

  release.set_value();
  std::promise<InboundVerdict> judged;
  std::move(verdict).when_settled_for(std::chrono::seconds(20),
                                      rig.transport_runtime->io_context().get_executor(),
                                      [&](OneShotWait, std::optional<InboundVerdict> given) {
                                        judged.set_value(given.value_or(InboundVerdict{}));
                                      });
  auto given = judged.get_future();
  ASSERT_EQ(given.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(given.get().taken);
  EXPECT_EQ(rig.edge->metrics().snapshot().envelopes_received_total.at("OpaqueEvent"), 1u);
  {
    [[maybe_unused]] InboundSender closed = std::move(feed);
  }
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace engine_verifier_cases
}  // namespace
}  // namespace morva::edge::ffi
