// The probe detector wired to the engine: a prober's verdict lands in edge_detection_events of
// the engine's database on both backends, and a subject without a key row is refused by the store.
#include "edge/ffi/engine_detection_sink.hpp"

#include "edge/detector/detector_test_support.hpp"
#include "persist/engine/detection/edge_detection_events.hpp"
#include "persist/engine/keys/federation_keys.hpp"
#include "persist/engine/keys/keys_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::edge::ffi {
namespace {

namespace keys = persist::engine::keys;
namespace rec = persist::records;

class EngineDetectionSinkOn : public persist::store::testing::EachBackend {
 protected:
  // The engine's handles over this row's backend (not owned: the fixture keeps it).
  persist::engine::EngineHandles handles() {
    persist::engine::EngineHandles h;
    if (on_postgres())
      h.backend =
          std::shared_ptr<persist::store::PostgresBackend>(std::shared_ptr<void>(), backends().postgres());
    else
      h.backend =
          std::shared_ptr<persist::store::SqliteBackend>(std::shared_ptr<void>(), &backends().sqlite());
    return keys::testing::with_engine_signer(std::move(h));
  }
};

TEST_P(EngineDetectionSinkOn, ProberVerdictStoredInTheEngineTable) {
  const keys::testing::Registrant prober("prober-key", 0x52);
  const persist::engine::EngineHandles h = handles();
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
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineDetectionSinkOn, persist::store::testing::each_backend(),
                         persist::store::testing::backend_name);

}  // namespace
}  // namespace morva::edge::ffi
