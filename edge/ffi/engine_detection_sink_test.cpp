// The probe detector wired to the engine: a prober's verdict lands in edge_detection_events of
// the engine's database on both backends, and a subject without a key row is refused by the store.
#include "edge/ffi/engine_detection_sink.hpp"

#include "edge/detector/detector_test_support.hpp"
#include "persist/engine/detection/edge_detection_events.hpp"
#include "persist/engine/keys/federation_keys.hpp"
#include "persist/engine/keys/keys_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::edge::ffi {
namespace {

namespace keys = persist::engine::keys;
namespace rec = persist::records;

TEST(EngineDetectionSink, ProberVerdictStoredInTheEngineTable) {
  const keys::testing::Registrant prober("prober-key", 0x52);
  keys::testing::DualBackends backends;
  keys::testing::on_both(
      backends, keys::testing::with_engine_signer, [&](const persist::engine::EngineHandles& h) {
        ASSERT_TRUE(keys::put_public_key(h, prober.self_row(json::Value(json::Object{}))).has_value());
        auto sink = std::make_shared<EngineDetectionSink>(h.backend);
        ProbeDetectorSettings settings;
        settings.min_samples = 3;
        Timestamp now = Timestamp::now();
        ProbePatternObserver observer(std::make_shared<edge::testing::LookupDirectory>(), settings, sink,
                                      [&] { return now; });
        for (const std::string& subject : {prober.key_id, std::string("no-key-row")}) {
          for (int i = 0; i < 3; ++i) observer.observe(subject, wire::MessageType::OpaqueEvent, "mesh");
          auto verdict = observer.evaluate(subject);
          ASSERT_TRUE(verdict) << subject;
          observer.emit_verdict(*verdict);  // a refused write is logged and dropped
        }
        auto stored = persist::engine::detection::get_edge_detection_events(h.backend, {});
        ASSERT_TRUE(stored) << stored.error().message();
        ASSERT_EQ(stored->size(), 1u);
        EXPECT_EQ((*stored)[0].subject_key_id, prober.key_id);
        EXPECT_EQ((*stored)[0].detector_kind, "unconsented_external_probe");
        EXPECT_FALSE((*stored)[0].signature_verified);
      });
}

}  // namespace
}  // namespace morva::edge::ffi
