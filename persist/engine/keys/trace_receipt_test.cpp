// Signed trace receipt on both backends: a verified batch is stored and counted, a batch whose
// signature does not verify is refused with nothing stored, and the counter-signing signer is
// the local signer only when its key id is the engine's signing key id.
#include "persist/engine/keys/trace_receipt.hpp"

#include "persist/engine/ingest/trace_test_support.hpp"
#include "persist/engine/keys/keys_test_support.hpp"
#include "persist/federation/signed_envelope_check.hpp"

#include <gtest/gtest.h>

namespace morva::persist::engine::keys {
namespace {

using engine::testing::TestAgent;

TEST(TraceReceipt, VerifiedBatchesOnlyOnBothBackends) {
  const TestAgent agent("agent-1", 0x71);
  auto good = engine::testing::sample_trace("trace-good");
  agent.sign(good);
  auto forged = engine::testing::sample_trace("trace-forged");
  agent.sign(forged);
  forged.task_id = "changed after signing";
  const std::string good_body = engine::testing::batch_body({good});
  const std::string forged_body = engine::testing::batch_body({forged});
  const auto bytes = [](const std::string& s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };

  testing::DualBackends backends;
  testing::on_both(
      backends,
      [](EngineHandles h) {
        h.signer = testing::ed25519_signer("engine-key", 0x11);
        h.signing_key_id = "engine-key";
        h.scrubber = std::make_shared<NullScrubber>();
        return h;
      },
      [&](const EngineHandles& handles) {
        auto key = agent.key_record();
        key.algorithm = "hybrid";
        key.identity_ref = "agent";
        key.registration_envelope =
            json::Value(json::Object{{"pubkey_ml_dsa_65_base64", json::Value(*key.pubkey_ml_dsa_65_base64)}});
        key.original_content_hash = std::string(64, '0');
        key.scrub_signature_classical = "c2ln";
        key.scrub_key_id = key.key_id;
        key.scrub_timestamp = key.valid_from;
        federation::add_granted_members(key.registration_envelope, federation::signed_kind("key"),
                                        federation::bound_columns(key));
        auto put = directory_of(handles.backend).put_public_key(key);
        ASSERT_TRUE(put.has_value()) << put.error().message();

        auto summary = receive_and_persist(handles, bytes(good_body));
        ASSERT_TRUE(summary.has_value()) << summary.error().message();
        EXPECT_EQ(summary->envelopes_processed, 1u);
        EXPECT_EQ(summary->signatures_verified, 1u);
        EXPECT_GT(summary->trace_events_inserted, 0u);
        auto again = receive_and_persist(handles, bytes(good_body));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->trace_events_inserted, 0u);
        EXPECT_EQ(again->trace_events_conflicted, summary->trace_events_inserted);

        auto refused = receive_and_persist(handles, bytes(forged_body));
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().kind_token().starts_with("verify_")) << refused.error().message();
      });
}

TEST(TraceReceipt, CounterSigningSigner) {
  auto keyring_signer = testing::ed25519_signer("engine-key", 0x11);
  EngineHandles handles;
  handles.signer = keyring_signer;
  handles.signing_key_id = "engine-key";
  EXPECT_EQ(select_ingest_signer(handles), keyring_signer) << "no local signer";
  handles.local_signer = testing::local_signer(testing::ed25519_signer("engine-key", 0x12), false);
  auto chosen = select_ingest_signer(handles);
  EXPECT_NE(chosen, keyring_signer);
  EXPECT_EQ(chosen->public_key().value(),
            Bytes(handles.local_signer->public_key().begin(), handles.local_signer->public_key().end()));
  handles.signing_key_id = "engine-key-other";
  EXPECT_EQ(select_ingest_signer(handles), keyring_signer) << "ids differ";
}

}  // namespace
}  // namespace morva::persist::engine::keys
