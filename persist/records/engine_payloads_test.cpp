// The engine payload records: both forms, optional members, exact status names in the filter.
#include "persist/records/engine_payloads.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using testing::OutcomeCase;
using testing::read_bytes_outcome;
using testing::read_outcome;

const std::vector<OutcomeCase>& engine_payloads_reading_cases() {
  static const std::vector<OutcomeCase> cases = {
      {"group ref with unknown member", read_outcome<GroupDekRef>,
       R"({"community_key_id":"c","epoch":7,"x":{}})",
       "unknown field `x`, expected `community_key_id` or `epoch` at line 1 column 37"},
      {"group ref without epoch", read_outcome<GroupDekRef>, R"({"community_key_id":"c"})",
       "missing field `epoch` at line 1 column 24"},
      {"group ref array", read_outcome<GroupDekRef>, R"(["c",18446744073709551615])",
       R"(ok {"community_key_id":"c","epoch":18446744073709551615})"},
      {"group ref array of one", read_outcome<GroupDekRef>, R"(["c"])",
       "invalid length 1, expected struct GroupDekRef with 2 elements at line 1 column 5"},
      {"group ref array of three", read_outcome<GroupDekRef>, R"(["c",1,2])",
       "trailing characters at line 1 column 8"},
      {"group ref negative epoch", read_outcome<GroupDekRef>, R"(["c",-1])",
       "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"peer without transport", read_outcome<AddPeerRecordPayload>,
       R"({"key_id":"k","pubkey_ed25519_base64":"P","identity_type":"agent"})",
       R"(ok {"key_id":"k","pubkey_ed25519_base64":"P","identity_type":"agent","transport_identity":null})"},
      {"peer with transport", read_outcome<AddPeerRecordPayload>, R"(["k","P","agent","t"])",
       R"(ok {"key_id":"k","pubkey_ed25519_base64":"P","identity_type":"agent","transport_identity":"t"})"},
      {"peer array may end after identity_type", read_outcome<AddPeerRecordPayload>, R"(["k","P","agent"])",
       R"(ok {"key_id":"k","pubkey_ed25519_base64":"P","identity_type":"agent","transport_identity":null})"},
      {"peer missing type", read_outcome<AddPeerRecordPayload>,
       R"({"key_id":"k","pubkey_ed25519_base64":"P"})", "missing field `identity_type` at line 1 column 42"},
      {"hybrid handshake", read_outcome<HybridHandshakeMsgB64>, R"(["alg","X","C"])",
       R"(ok {"algorithm":"alg","x25519_ephemeral_pub_b64":"X","mlkem768_ciphertext_b64":"C"})"},
      {"hybrid handshake missing ciphertext", read_outcome<HybridHandshakeMsgB64>,
       R"({"algorithm":"alg","x25519_ephemeral_pub_b64":"X"})",
       "missing field `mlkem768_ciphertext_b64` at line 1 column 50"},
      // The initiator's whole answer reads as the handshake: the session key is skipped.
      {"initiator answer", read_outcome<HybridHandshakeMsgB64>,
       R"({"algorithm":"a","x25519_ephemeral_pub_b64":"X","mlkem768_ciphertext_b64":"C","session_key_b64":"K"})",
       R"(ok {"algorithm":"a","x25519_ephemeral_pub_b64":"X","mlkem768_ciphertext_b64":"C"})"},
      {"group ref fractional epoch", read_outcome<GroupDekRef>, R"({"community_key_id":"c","epoch":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {"peer key id as number", read_outcome<AddPeerRecordPayload>, R"({"key_id":1})",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"filter empty", read_outcome<OutboundFilter>, "{}",
       R"(ok {"status":null,"destination_key_id":null,"sender_key_id":null,"message_type":null,"enqueued_after":null})"},
      {"filter object", read_outcome<OutboundFilter>,
       R"({"enqueued_after":"2026-01-02T03:04:05Z","status":"AwaitingAck","destination_key_id":"d"})",
       R"(ok {"status":"AwaitingAck","destination_key_id":"d","sender_key_id":null,"message_type":null,)"
       R"("enqueued_after":"2026-01-02T03:04:05Z"})"},
      {"filter array", read_outcome<OutboundFilter>, R"(["Pending","d","s","m","2026-01-02T03:04:05Z"])",
       R"(ok {"status":"Pending","destination_key_id":"d","sender_key_id":"s","message_type":"m",)"
       R"("enqueued_after":"2026-01-02T03:04:05Z"})"},
      {"filter short array", read_outcome<OutboundFilter>, R"(["Pending"])",
       "invalid length 1, expected struct OutboundFilter with 5 elements at line 1 column 11"},
      {"filter lower-case status", read_outcome<OutboundFilter>, R"({"status":"pending"})",
       "unknown variant `pending`, expected one of `Pending`, `Sending`, `AwaitingAck`, `Delivered`, "
       "`Abandoned` "
       "at line 1 column 19"},
      {"filter bytes", read_bytes_outcome<OutboundFilter>, R"({"sender_key_id":"s"})",
       R"(ok {"status":null,"destination_key_id":null,"sender_key_id":"s","message_type":null,"enqueued_after":null})"},
  };
  return cases;
}

class EnginePayloadsReading : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(EnginePayloadsReading, Reading) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, EnginePayloadsReading, ::testing::ValuesIn(engine_payloads_reading_cases()),
                         morva::test::row_names(engine_payloads_reading_cases(), &OutcomeCase::name));

TEST(EnginePayloads, RoundTrips) {
  EXPECT_TRUE(testing::round_trips(GroupDekRef{"c", 3}));
  EXPECT_TRUE(testing::round_trips(AddPeerRecordPayload{"k", "P", "agent", std::nullopt}));
  EXPECT_TRUE(testing::round_trips(AddPeerRecordPayload{"k", "P", "agent", "t"}));
  EXPECT_TRUE(testing::round_trips(HybridHandshakeMsgB64{"a", "x", "c"}));
  EXPECT_TRUE(testing::round_trips(OutboundFilter{}));
  EXPECT_TRUE(testing::round_trips(OutboundFilter{OutboundStatus::Abandoned, "s", "m", "d",
                                                  Timestamp::from_unix_millis(1'700'000'000'250)}));
}

}  // namespace
}  // namespace morva::persist::records
