// Inbound envelopes per second through the whole dispatch pipeline (verification, the gates,
// the detector off, routing of an opaque event nobody subscribed to) beside the raw cost of the
// hybrid signature check through the directory on the same envelope's canonical bytes, and the
// verification stage alone. Envelopes are hybrid-signed (Ed25519 + ML-DSA-65) under the default
// Strict policy; each is dispatched once (a fresh edge takes over when the pool of distinct
// envelopes is spent, outside the timing).
#include "base/encoding.hpp"
#include "bench/edge_bench_support.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/envelope_signing.hpp"
#include "edge/wire/bodies.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/federation/fake_directory_test_support.hpp"

#include <asio.hpp>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

namespace {

using namespace morva;
using namespace morva::edge;
namespace rec = persist::records;

const bool QUIET = (spdlog::set_level(spdlog::level::off), true);
constexpr std::size_t POOL = 1024;

using Identity = bench::EdgeBenchIdentity;

class NullQueue final : public EdgeOutboundQueue {
 public:
  std::expected<std::string, EdgeError> enqueue_outbound(const rec::queue_op::EnqueueOutbound&) override {
    return std::string("q");
  }
  std::expected<std::optional<rec::OutboundQueueRow>, EdgeError> outbound_status(std::string_view) override {
    return std::optional<rec::OutboundQueueRow>{};
  }
};

class NullTransport final : public EdgeTransport {
 public:
  std::string_view id() const override { return "mesh"; }
  Awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string, Bytes) override {
    co_return TransportSendOutcome::delivered();
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
};

struct Setup {
  Identity local{"edge-local", 1};
  Identity sender{"sender", 2};
  std::shared_ptr<persist::federation::testing::FakeDirectory> directory =
      std::make_shared<persist::federation::testing::FakeDirectory>();
  std::vector<Bytes> envelopes;
  std::vector<wire::EdgeEnvelope> parsed;

  Setup() {
    directory->keys.push_back(local.row());
    directory->keys.push_back(sender.row());
    const json::Value body = json::to_value(wire::OpaqueEvent{7, Bytes(64, 0x5A)});
    for (std::size_t i = 0; i < POOL; ++i) {
      auto env = *build_envelope(wire::MessageType::OpaqueEvent, sender.key_id, local.key_id, body);
      (void)sign_envelope(*sender.identity, env);
      std::string text;
      env.to_writer(text);
      envelopes.emplace_back(text.begin(), text.end());
      parsed.push_back(std::move(env));
    }
  }

  [[nodiscard]] std::shared_ptr<Edge> edge(std::shared_ptr<DispatchPipeline> pipeline) const {
    return *build_edge(EdgeBuilder()
                           .with_transport(std::make_shared<NullTransport>())
                           .with_directory(directory)
                           .with_outbound_queue(std::make_shared<NullQueue>())
                           .with_local_signer(local.identity)
                           .with_inbound_pipeline(std::move(pipeline)));
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

// The hybrid check through the directory alone: key lookup, Ed25519 and ML-DSA-65.
void BM_RawHybridVerify(benchmark::State& state) {
  const Setup& s = setup();
  const DirectoryVerifier verifier(s.directory);
  const wire::EdgeEnvelope& env = s.parsed[0];
  const Bytes canonical = *wire::envelope_signing_bytes(env);
  const rec::HybridPolicy policy = rec::policy::Strict{};
  for (auto _ : state) {
    auto outcome = verifier.verify_hybrid_via_directory(canonical, env.signing_key_id, env.signature,
                                                        env.signature_pqc, policy, std::nullopt);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawHybridVerify);

// The verification stage alone: size, parse, destination, replay window, canonical bytes, hybrid check.
void BM_VerifyStage(benchmark::State& state) {
  const Setup& s = setup();
  auto make = [&] {
    return std::make_unique<EnvelopeVerifier>(EnvelopeVerifier::Settings{.local_key_id = s.local.key_id},
                                              std::make_shared<DirectoryVerifier>(s.directory));
  };
  auto verifier = make();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == POOL) {
      state.PauseTiming();
      verifier = make();
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(verifier->verify(s.envelopes[next++]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyStage);

// One envelope through every stage, driven on this thread's own io_context.
void BM_WholePipeline(benchmark::State& state) {
  const Setup& s = setup();
  asio::io_context context;
  auto pipeline = std::make_shared<DispatchPipeline>();
  auto edge = s.edge(pipeline);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == POOL) {
      state.PauseTiming();
      edge = s.edge(pipeline);  // a fresh replay window for the reused envelopes
      next = 0;
      state.ResumeTiming();
    }
    InboundEnvelope record{s.envelopes[next++], std::nullopt, "mesh", Timestamp::now()};
    InboundOutcome outcome = InboundOutcome::VerifyFailed;
    asio::co_spawn(context, pipeline->dispatch(edge, std::move(record), edge->resolve_trust_settings()),
                   [&](std::exception_ptr, InboundOutcome o) { outcome = o; });
    context.run();
    context.restart();
    if (outcome != InboundOutcome::Received) state.SkipWithError("envelope not received");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WholePipeline);

}  // namespace
