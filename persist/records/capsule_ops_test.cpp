// The capsule operations and results: every variant writes and reads back (object and array
// forms of the payloads), the written forms of the plain and payload-free variants, and the
// reading rules with their exact messages.
#include "persist/records/capsule_ops.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::records {
namespace {
namespace capsule_ops_cases {

using testing::OutcomeCase;
using testing::read_bytes_outcome;
using testing::read_outcome;

// The two arguments are whole seconds and nanoseconds: 1767323045 is 2026-01-02 03:04:05 UTC, and
// 120000000 ns is 0.120 s. The fraction is a whole number of milliseconds, so the value fits the
// three-digit fraction used in the timestamp texts further down. A finer fraction could not be
// written in that form.
const Timestamp kT = *Timestamp::from_unix(1'767'323'045, 120'000'000);  // 2026-01-02T03:04:05.120Z

// Writes each value to compact JSON, then reads that text back through both the text reader and
// the byte reader, comparing with the original by ==. T needs a writer, a reader and an equality
// that looks at its members. A round trip can't notice a mistake made the same way in writer and
// reader, such as a misspelt member name; the written-form table below pins the actual text for
// that reason.
template <class T>
void expect_round_trips(const std::vector<T>& values) {
  for (const T& v : values) {
    // This string must stay alive to the end of the loop body, because the byte view made below
    // points into it without owning it.
    const std::string text = json::write_compact(v);
    const auto back = json::read_text<T>(text);
    // A failed read has no value to dereference, so this has to be an ASSERT. It returns from this
    // helper only: the remaining values of the list are skipped, but the calling test goes on with
    // its next list. The streamed part, including error(), is evaluated only on failure.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    // The comparison sits inside EXPECT_TRUE, so a failure reports the JSON text rather than the
    // two values.
    EXPECT_TRUE(*back == v) << text;
    // JSON text is held as char while ByteView takes unsigned bytes. The cast changes only the
    // pointer type, and the length is passed on separately, so no terminator is relied on.
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_TRUE(json::read_bytes<T>(ByteView(p, text.size())).value() == v) << text;
  }
}

// Covers the operations a directory capsule can carry. Nothing ties this list to the variant
// itself, so a new operation needs a row here, and its name in the unknown-variant message of the
// text edge table.
TEST(CapsuleOps, DirectoryOpsRoundTrip) {
  // The last member is an optional time, left empty here. The TransportDestinations result in the
  // next test sets it, so both states are written and read.
  TransportDestination dest{"occ", "mesh", "abcd", kT, std::nullopt};
  // T is named explicitly because the rows have different types, from which no common element type
  // could be deduced; each one converts to DirectoryOp. Operations with optional members appear
  // both with and without them. Numbers sit at their edges: owner_pid -1, bytes 0 and 255, and
  // limit 4294967295, the largest u32. PutPublicKey and PutAttestation are repeated with their
  // second member set to true, since a default value alone would not show that it survives. The
  // last policy puts key b before a and keeps the number text 1.50 with its trailing zero.
  expect_round_trips<DirectoryOp>({
      directory_op::LookupPublicKey{"k"},
      directory_op::PutTransportDestination{dest},
      directory_op::ListTransportDestinationsFor{"occ"},
      directory_op::LookupSharedInstanceLease{"inst"},
      directory_op::AcquireSharedInstanceLease{"inst", -1, "host", std::nullopt},
      directory_op::AcquireSharedInstanceLease{"inst", 42, "host", Duration{30, 5}},
      directory_op::HeartbeatSharedInstance{SharedInstanceLease{"inst", -1, "host", kT, kT, 1}},
      directory_op::ReleaseSharedInstanceLease{SharedInstanceLease{"inst", 7, "host", kT, kT, -3}},
      directory_op::ListAccordHolders{},
      directory_op::PutRevocation{},
      directory_op::PutPublicKey{},
      directory_op::PutPublicKey{SignedKeyRecord{}, true},
      directory_op::PutLocationProof{},
      directory_op::PutLocationProof{
          SignedLocationProof{LocationProof{"s", "87", 7, kT, kT, Bytes{0, 255}, kT, "h"}}},
      directory_op::PutIdentityOccurrence{},
      directory_op::PutFamily{
          SignedFamily{Family{"f", "n", {FamilyMember{"a", kT, "founder"}}, kT, "majority", true, ""}}},
      directory_op::PutCommunity{},
      directory_op::PutAttestation{},
      directory_op::PutAttestation{SignedAttestation{}, true},
      directory_op::PeerMetadataFor{"k"},
      directory_op::ListOrgMembershipsSince{kT, 10},
      directory_op::ListOrganizationsSince{std::nullopt, 4294967295u},
      directory_op::ListHeldFountainContent{"pub"},
      directory_op::EvictFountainContentToTier{"c", "kind", FountainTier::T3},
      directory_op::EvictFountainContentHardDelete{"c", "kind"},
      directory_op::ReachableUnderScope{"root", "signer", "scope", 3},
      directory_op::VerifyHybridViaDirectory{
          {0, 1, 255}, "k", "E", std::nullopt, policy::Strict{}, std::nullopt},
      directory_op::VerifyHybridViaDirectory{
          {}, "k", "E", "P", policy::SoftFreshness{Duration{60, 0}}, Duration{1, 2}},
      directory_op::BuildDelegationGraph{"k", 3},
      directory_op::AddPeerRecord{"k", "P", "agent", std::nullopt, std::nullopt},
      directory_op::AddPeerRecord{"k", "P", "agent", "t", json::Value(json::Object{{"max_queue_depth", 5}})},
      directory_op::RemovePeerRecord{"k", true},
      directory_op::ListAttestationsFor{"k"},
      directory_op::ListAttestationsBy{""},
      directory_op::KeysByRowHash{{}},
      directory_op::RevocationsFor{"k"},
      directory_op::KeysByRowHash{{"00ff", "ab"}},
      directory_op::UpdatePeerAlias{"k", "alias"},
      directory_op::UpdatePeerAlias{"k", std::nullopt},
      directory_op::UpdatePeerTrust{"k", TrustClass::blocked},
      directory_op::UpdatePeerNotes{"k", "n"},
      directory_op::UpdatePeerPolicy{
          "k", json::Value(json::Object{{"b", 1}, {"a", json::Value::number_text("1.50")}})},
  });
}

// Does the same for the directory results, then for the queue and signer operations and results.
// The lists are independent: a read failure in one ends that call of the helper, and the following
// lists still run.
TEST(CapsuleOps, ResultsRoundTrip) {
  // One edge is enough to exercise the nesting: a list of edges inside the graph, with a list of
  // strings and an empty optional inside the edge.
  DelegationGraph graph{"root", 2, {DelegationEdge{"a", "b", "s", kT, {"e1"}, std::nullopt, 1}}};
  // This attestation has many of its members filled in. It is later paired in one list with a
  // default Attestation, so that filled and default members are both covered.
  Attestation claim;
  claim.attestation_id = "id";
  claim.attesting_key_id = claim.attested_key_id = claim.scrub_key_id = "holder";
  claim.attestation_type = "holds_bytes:sha256:00";
  // 0.5 has an exact binary form, so the exact == of the round trip is fair. A weight such as 0.1
  // would also depend on how many digits the writer prints.
  claim.weight = 0.5;
  claim.expires_at = claim.pqc_completed_at = claim.promoted_at = kT;
  // The envelope is free-form JSON and not a fixed record, so it is given a real object here in
  // order to carry at least one member through the nesting.
  claim.attestation_envelope = json::Value(json::Object{{"kind", "holds_bytes"}});
  claim.scrub_signature_pqc = "P";
  claim.subject_key_ids = {"s"};
  claim.withdraws_admission_rule = 3;
  claim.cohort_scope = "family";
  claim.tier = "local";
  // For results that may hold nothing, an empty value and a default record are separate rows:
  // PublicKey without a key is written as null, while PublicKey with a default KeyRecord is
  // written as an object. Lists are likewise tried empty and filled. UINT64_MAX is
  // 18446744073709551615, which neither a signed 64-bit integer nor a double can hold exactly, so
  // a reader that took either detour would fail this row.
  expect_round_trips<DirectoryOpResult>({
      directory_result::Err{"boom"},
      directory_result::Unit{},
      directory_result::PublicKey{std::nullopt},
      directory_result::PublicKey{KeyRecord{}},
      directory_result::KeyRecords{{KeyRecord{}, KeyRecord{}}},
      directory_result::TransportDestinations{{TransportDestination{"o", "k", "d", kT, kT}}},
      directory_result::SharedLease{std::nullopt},
      directory_result::SharedLease{SharedInstanceLease{"inst", 1, "h", kT, kT, 2}},
      directory_result::PeerMetadata{std::nullopt},
      directory_result::PeerMetadata{PeerMetadataRow{}},
      directory_result::OrgMemberships{{OrgMembership{}}},
      directory_result::Organizations{{Organization{}}},
      directory_result::FountainHeld{},
      directory_result::FountainHeld{{FountainHeldMeta{}, FountainHeldMeta{}}},
      directory_result::U64{UINT64_MAX},
      directory_result::Reachability{ReachabilityVerdict::NoTrustRoots},
      directory_result::HybridVerify{
          verify_result::Ok{outcome::Ed25519VerifiedHybridPending{Duration{3, 0}}}},
      directory_result::HybridVerify{verify_result::Err{"hybrid-pending row rejected by Strict policy"}},
      directory_result::DelegationGraph{graph},
      directory_result::Attestations{},
      directory_result::Attestations{{claim, Attestation{}}},
      directory_result::KeyRowHashes{},
      directory_result::Revocations{{Revocation{}}},
      directory_result::KeyRowHashes{{KeyRowHash{"k", "00ff"}, KeyRowHash{}}},
  });
  // EnqueueOutbound has twelve members, matching the count in its short-array message below; its
  // ninth is optional and is tried both empty and as -30. Sha256Bytes{7} sets only the first byte
  // and the rest are zero, yet all 32 must be written, because the reader refuses any other
  // length. The negative numbers show that those members are signed, and the empty byte list must
  // come back as an empty list.
  expect_round_trips<OutboundQueueOp>({
      queue_op::EnqueueOutbound{
          "s", "d", "m", "v1", {1, 2}, Sha256Bytes{7}, 2, true, std::nullopt, 5, 3600, kT},
      queue_op::EnqueueOutbound{"s", "d", "m", "v1", {}, Sha256Bytes{}, -1, false, -30, 0, -1, kT},
      queue_op::ClaimPendingOutbound{10, 30, "worker"},
      queue_op::MarkTransportDelivered{"q", "mesh", "worker"},
      queue_op::MarkTransportFailed{"q", "timeout", "detail", "https", kT, "worker"},
      queue_op::MarkReplayResolved{"q", "peer"},
      queue_op::MatchAckToOutbound{Sha256Bytes{255, 0, 1}, "peer"},
      queue_op::MarkAckReceived{"q", {9, 8, 7}, "peer"},
      queue_op::SweepAckTimeouts{},
      queue_op::SweepTtlExpired{},
      queue_op::SweepExpiredClaims{},
      queue_op::OutboundStatusOf{"q"},
      queue_op::ListOutbound{OutboundFilter{OutboundStatus::Sending, "s", std::nullopt, "d", kT}, 100},
      queue_op::CancelOutbound{"q"},
      queue_op::ReplayAbandoned{"q"},
  });
  // Count is signed, unlike the directory result U64, hence the -3. Failure nests a second variant
  // that has one alternative without a payload and one with an attempt number, so both shapes are
  // carried. An absent row and a default row are again two different values.
  expect_round_trips<OutboundQueueOpResult>({
      queue_result::Enqueued{"q"},
      queue_result::Rows{},
      queue_result::Rows{{OutboundQueueRow{}}},
      queue_result::MaybeRowDetailed{std::nullopt},
      queue_result::MaybeRowDetailed{OutboundQueueRow{}},
      queue_result::Unit{},
      queue_result::Count{-3},
      queue_result::Failure{failure_outcome::Abandoned{}},
      queue_result::Failure{failure_outcome::Retrying{4}},
      queue_result::Err{"e"},
  });
  // Sign and PqcSign carry bytes, and the other three operations carry nothing. An empty byte list
  // is still a payload and has to be written as such.
  expect_round_trips<SignerOp>({signer_op::Sign{{1, 2, 3}}, signer_op::PqcSign{{}}, signer_op::PublicKey{},
                                signer_op::PqcPublicKey{}, signer_op::KeyId{}});
  // The Maybe results separate no value, written as null, from a list of bytes, whereas PublicKey
  // and Signature hold plain bytes. The reader picks the alternative by its tag alone, as the
  // payloads of PublicKey and MaybePublicKey look the same once a key is present.
  expect_round_trips<SignerOpResult>({
      signer_result::KeyId{"k"},
      signer_result::PublicKey{{1}},
      signer_result::Signature{{2, 3}},
      signer_result::MaybePublicKey{std::nullopt},
      signer_result::MaybePublicKey{Bytes{4}},
      signer_result::MaybeSignature{std::nullopt},
      signer_result::MaybeSignature{Bytes{5, 6}},
      signer_result::Err{"no signer"},
  });
}

// One row of the written-form table: the text the writer produced and the exact text it should be.
struct WrittenFormCase {
  // Holds its own copy, because the writer returns a temporary string.
  std::string got;
  // Points at a string literal, which lives for the whole program. As the other side of the
  // comparison is a std::string, EXPECT_EQ compares characters and not addresses.
  const char* expected;
};

// Pins the exact bytes of the written forms, including member order and the lack of spaces. These
// are the texts another program would have to read, so a row that fails here means the format has
// changed, even when the round trips still pass.
const std::vector<WrittenFormCase>& capsule_ops_written_forms_cases() {
  // An operation without members is written as an object holding {}, while the result Unit is a
  // bare string. Empty optionals are written as null, not left out. Bytes become arrays of
  // numbers, and a Duration becomes secs and nanos. The queue result Failure is tagged
  // FailureOutcome. For PutRevocation only the first 32 characters are compared: 17 for the
  // opening brace, name and colon, 14 for the brace, member name and colon, and 1 for the brace
  // that opens the wrapper. The row thus pins the nesting without depending on the default record.
  static const std::vector<WrittenFormCase> cases = {
      {json::write_compact(DirectoryOp(directory_op::ListAccordHolders{})), R"({"ListAccordHolders":{}})"},
      {json::write_compact(DirectoryOp(directory_op::UpdatePeerNotes{"k", std::nullopt})),
       R"({"UpdatePeerNotes":{"key_id":"k","notes":null}})"},
      {json::write_compact(DirectoryOp(directory_op::AcquireSharedInstanceLease{"i", -1, "h", std::nullopt})),
       R"({"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":-1,"owner_hostname":"h","stale_after":null}})"},
      {json::write_compact(DirectoryOp(directory_op::VerifyHybridViaDirectory{
           {1, 2}, "k", "E", std::nullopt, policy::Ed25519Fallback{}, Duration{5, 0}})),
       R"({"VerifyHybridViaDirectory":{"canonical_bytes":[1,2],"signing_key_id":"k","ed25519_sig_b64":"E",)"
       R"("ml_dsa_65_sig_b64":null,"policy":"Ed25519Fallback","row_age":{"secs":5,"nanos":0}}})"},
      {json::write_compact(DirectoryOp(directory_op::PutRevocation{})).substr(0, 32),
       R"({"PutRevocation":{"revocation":{)"},
      {json::write_compact(DirectoryOpResult(directory_result::Unit{})), R"("Unit")"},
      {json::write_compact(DirectoryOpResult(directory_result::Err{"x"})), R"({"Err":"x"})"},
      {json::write_compact(DirectoryOpResult(directory_result::PublicKey{})), R"({"PublicKey":null})"},
      {json::write_compact(DirectoryOpResult(directory_result::KeyRecords{})), R"({"KeyRecords":[]})"},
      {json::write_compact(DirectoryOpResult(directory_result::U64{7})), R"({"U64":7})"},
      {json::write_compact(
           DirectoryOpResult(directory_result::Reachability{ReachabilityVerdict::MissingScope})),
       R"({"Reachability":"MissingScope"})"},
      {json::write_compact(
           DirectoryOpResult(directory_result::HybridVerify{verify_result::Ok{outcome::HybridVerified{}}})),
       R"({"HybridVerify":{"Ok":"HybridVerified"}})"},
      {json::write_compact(DirectoryOpResult(directory_result::HybridVerify{verify_result::Err{"bad"}})),
       R"({"HybridVerify":{"Err":"bad"}})"},
      {json::write_compact(OutboundQueueOp(queue_op::SweepAckTimeouts{})), R"({"SweepAckTimeouts":{}})"},
      {json::write_compact(OutboundQueueOp(queue_op::MarkAckReceived{"q", {0, 255}, "peer"})),
       R"({"MarkAckReceived":{"queue_id":"q","ack_envelope_bytes":[0,255],"ack_sender_key_id":"peer"}})"},
      {json::write_compact(OutboundQueueOp(queue_op::ListOutbound{{}, 10})),
       R"({"ListOutbound":{"filter":{"status":null,"destination_key_id":null,"sender_key_id":null,"message_type":null,)"
       R"("enqueued_after":null},"limit":10}})"},
      {json::write_compact(OutboundQueueOpResult(queue_result::Unit{})), R"("Unit")"},
      {json::write_compact(OutboundQueueOpResult(queue_result::Failure{failure_outcome::Abandoned{}})),
       R"({"FailureOutcome":"Abandoned"})"},
      {json::write_compact(OutboundQueueOpResult(queue_result::Failure{failure_outcome::Retrying{3}})),
       R"({"FailureOutcome":{"Retrying":{"attempt":3}}})"},
      {json::write_compact(OutboundQueueOpResult(queue_result::Count{-1})), R"({"Count":-1})"},
      {json::write_compact(SignerOp(signer_op::KeyId{})), R"({"KeyId":{}})"},
      {json::write_compact(SignerOp(signer_op::Sign{{104, 105}})), R"({"Sign":{"data":[104,105]}})"},
      {json::write_compact(SignerOpResult(signer_result::MaybeSignature{})), R"({"MaybeSignature":null})"},
      {json::write_compact(SignerOpResult(signer_result::PublicKey{{1, 2}})), R"({"PublicKey":[1,2]})"},
  };
  return cases;
}

// An empty fixture, one for each table. It gives the table a suite name of its own and fixes the
// row type that GetParam returns.
class CapsuleOpsWrittenForms : public ::testing::TestWithParam<WrittenFormCase> {};

// The writer has already run by this point, while the table was being built; the body only
// compares the two texts.
TEST_P(CapsuleOpsWrittenForms, WrittenForms) {
  const WrittenFormCase& k = GetParam();
  EXPECT_EQ(k.got, k.expected);
}

// The table function is called twice, for the rows and for their names. Its static vector makes
// both calls see the same rows in the same order. GoogleTest demands unique names within a suite,
// and the expected texts are not unique: "Unit" is the expected text of both a directory and a
// queue result.
INSTANTIATE_TEST_SUITE_P(Rows, CapsuleOpsWrittenForms, ::testing::ValuesIn(capsule_ops_written_forms_cases()),
                         morva::test::row_names(capsule_ops_written_forms_cases(),
                                                &WrittenFormCase::expected));

// Payloads may also be given as arrays, with the members in declaration order and no names.
// Accepted rows are written back in object form, so the expected text shows which position went to
// which member.
const std::vector<OutcomeCase>& capsule_ops_array_forms_cases() {
  // The same text is used as input and inside the expected output, so the row checks that a nested
  // signed record passes through the array form unchanged, without spelling out its members here.
  static const std::string revocation = json::write_compact(SignedRevocation{});
  // An array must in general hold all positions, even for an optional last member: acquire with
  // three of four fails at the closing bracket, column 45. AddPeerRecord is the exception, as its
  // trailing optionals may be missing and read as null. The array form also works inside payloads:
  // [3, 0] is a Duration, and [[1, 0]] is the SoftFreshness payload with its window inside.
  // Operations without members take only an empty array; an element in it is reported as trailing
  // characters at the element itself.
  static const std::vector<OutcomeCase> cases = {
      {"no members, empty array", read_outcome<DirectoryOp>, R"({"ListAccordHolders": []})",
       R"(ok {"ListAccordHolders":{}})"},
      {"acquire", read_outcome<DirectoryOp>, R"({"AcquireSharedInstanceLease": ["i", -1, "h", [3, 0]]})",
       R"(ok {"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":-1,"owner_hostname":"h",)"
       R"("stale_after":{"secs":3,"nanos":0}}})"},
      {"acquire needs every element", read_outcome<DirectoryOp>,
       R"({"AcquireSharedInstanceLease": ["i", -1, "h"]})",
       "invalid length 3, expected struct variant DirectoryOp::AcquireSharedInstanceLease with 4 elements at "
       "line 1 "
       "column 45"},
      {"delegation graph", read_outcome<DirectoryOp>, R"({"BuildDelegationGraph": ["k", 3]})",
       R"(ok {"BuildDelegationGraph":{"from_key":"k","max_depth":3}})"},
      {"verify hybrid", read_outcome<DirectoryOp>,
       R"({"VerifyHybridViaDirectory": [[7], "k", "E", null, {"SoftFreshness": [[1, 0]]}, null]})",
       R"(ok {"VerifyHybridViaDirectory":{"canonical_bytes":[7],"signing_key_id":"k","ed25519_sig_b64":"E",)"
       R"("ml_dsa_65_sig_b64":null,"policy":{"SoftFreshness":{"window":{"secs":1,"nanos":0}}},"row_age":null}})"},
      {"peer record", read_outcome<DirectoryOp>, R"({"AddPeerRecord": ["k", "P", "agent", null]})",
       R"(ok {"AddPeerRecord":{"key_id":"k","pubkey_ed25519_base64":"P","identity_type":"agent",)"
       R"("transport_identity":null,"policy":null}})"},
      {"peer record with a policy", read_outcome<DirectoryOp>,
       R"({"AddPeerRecord": ["k", "P", "agent", "t", {"max_queue_depth": 5}]})",
       R"(ok {"AddPeerRecord":{"key_id":"k","pubkey_ed25519_base64":"P","identity_type":"agent",)"
       R"("transport_identity":"t","policy":{"max_queue_depth":5}}})"},
      {"peer record from an older sender", read_outcome<DirectoryOp>,
       R"({"AddPeerRecord": {"key_id": "k", "pubkey_ed25519_base64": "P", "identity_type": "agent", )"
       R"("transport_identity": "t"}})",
       R"(ok {"AddPeerRecord":{"key_id":"k","pubkey_ed25519_base64":"P","identity_type":"agent",)"
       R"("transport_identity":"t","policy":null}})"},
      {"peer trust", read_outcome<DirectoryOp>, R"({"UpdatePeerTrust": ["k", "restricted"]})",
       R"(ok {"UpdatePeerTrust":{"key_id":"k","trust":"restricted"}})"},
      {"signed wrapper inside", read_outcome<DirectoryOp>, "{\"PutRevocation\": [" + revocation + "]}",
       "ok {\"PutRevocation\":{\"revocation\":" + revocation + "}}"},
      {"claim", read_outcome<OutboundQueueOp>, R"({"ClaimPendingOutbound": [5, 30, "w"]})",
       R"(ok {"ClaimPendingOutbound":{"batch_size":5,"claim_duration_seconds":30,"claimed_by":"w"}})"},
      {"list outbound", read_outcome<OutboundQueueOp>,
       R"({"ListOutbound": [[null, null, null, null, null], 3]})",
       R"(ok {"ListOutbound":{"filter":{"status":null,"destination_key_id":null,"sender_key_id":null,)"
       R"("message_type":null,"enqueued_after":null},"limit":3}})"},
      {"ack received short", read_outcome<OutboundQueueOp>, R"({"MarkAckReceived": ["q"]})",
       "invalid length 1, expected struct variant OutboundQueueOp::MarkAckReceived with 3 elements at line 1 "
       "column 25"},
      {"ack received with its sender last", read_outcome<OutboundQueueOp>,
       R"({"MarkAckReceived": ["q", [1], "p"]})",
       R"(ok {"MarkAckReceived":{"queue_id":"q","ack_envelope_bytes":[1],"ack_sender_key_id":"p"}})"},
      {"delivered without its claimer", read_outcome<OutboundQueueOp>,
       R"({"MarkTransportDelivered": {"queue_id": "q", "transport": "t"}})",
       "missing field `claimed_by` at line 1 column 62"},
      {"resolved with a null responder", read_outcome<OutboundQueueOp>,
       R"({"MarkReplayResolved": {"queue_id": "q", "responder_key_id": null}})",
       "invalid type: unit value, expected a string at line 1 column 65"},
      {"sweep with element", read_outcome<OutboundQueueOp>, R"({"SweepExpiredClaims": [1]})",
       "trailing characters at line 1 column 25"},
      {"retrying", read_outcome<FailureOutcome>, R"({"Retrying": [2]})", R"(ok {"Retrying":{"attempt":2}})"},
      {"sign", read_outcome<SignerOp>, R"({"PqcSign": [[1, 2]]})", R"(ok {"PqcSign":{"data":[1,2]}})"},
      {"signer no members", read_outcome<SignerOp>, R"({"PqcPublicKey": []})", R"(ok {"PqcPublicKey":{}})"},
  };
  return cases;
}

// The rows carry their own reader function, so this one fixture serves operations of all three
// capsules as well as FailureOutcome.
class CapsuleOpsArrayForms : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(CapsuleOpsArrayForms, ArrayForms) {
  const OutcomeCase& c = GetParam();
  // The outcome is a single string, either "ok " followed by the compact text of the value read,
  // or the error text. One comparison therefore covers success and failure, and an input that
  // unexpectedly starts to be accepted shows up as a plain text difference.
  EXPECT_EQ(c.read(c.input), c.expected);
}

// Names come from the name field here, so a new row needs a short text that tells it apart from
// the others in this table.
INSTANTIATE_TEST_SUITE_P(Rows, CapsuleOpsArrayForms, ::testing::ValuesIn(capsule_ops_array_forms_cases()),
                         morva::test::row_names(capsule_ops_array_forms_cases(), &OutcomeCase::name));

// The capsules' op readers: a bare variant name as the whole text carries no position; every
// other failure, and the same name nested inside a value, keeps its place.
TEST(CapsuleOps, OpTextReaders) {
  // Returns the operation written back after "ok ", or the error text. The two lambdas after it do
  // the same for the other capsules, because each capsule has its own from_slice function.
  auto directory = [](std::string_view text) {
    auto op =
        directory_op_from_slice(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return op ? "ok " + json::write_compact(*op) : op.error().text();
  };
  auto queue = [](std::string_view text) {
    auto op = outbound_queue_op_from_slice(
        ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return op ? "ok " + json::write_compact(*op) : op.error().text();
  };
  auto signer = [](std::string_view text) {
    auto op = signer_op_from_slice(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return op ? "ok " + json::write_compact(*op) : op.error().text();
  };
  EXPECT_EQ(directory(R"("ListAccordHolders")"), "invalid type: unit variant, expected struct variant");
  // Blanks, tabs and line ends around the name do not stop it from being the whole text.
  // PeerMetadataFor has a member and ListAccordHolders has none, yet both give the same message.
  EXPECT_EQ(directory(" \r\n\t\"PeerMetadataFor\" "), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(queue(R"("SweepExpiredClaims")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(signer(R"("KeyId")"), "invalid type: unit variant, expected struct variant");
  // Names are case-sensitive, so keyid is not a variant name at all. The rule about bare names
  // does not apply, and the position stays: column 7 is the closing quote.
  EXPECT_EQ(
      signer(R"("keyid")"),
      "unknown variant `keyid`, expected one of `Sign`, `PqcSign`, `PublicKey`, `PqcPublicKey`, `KeyId` at "
      "line 1 column 7");
  // SoftFreshness is also a bare name where a payload is needed, but it stands inside a value. The
  // message keeps its position, column 116, the closing quote of the policy string. Dropping
  // positions by looking at the message alone would break this row.
  EXPECT_EQ(directory(R"({"VerifyHybridViaDirectory":{"canonical_bytes":[],"signing_key_id":"k",)"
                      R"("ed25519_sig_b64":"","policy":"SoftFreshness"}})"),
            "invalid type: unit variant, expected struct variant at line 1 column 116");
  // With no text at all nothing has been read, so the column is 0 and not 1.
  EXPECT_EQ(directory(""), "EOF while parsing a value at line 1 column 0");
  // An empty array counts as an empty payload, but null does not, as the next check shows. Its
  // column 13 is the last letter of null.
  EXPECT_EQ(directory(R"({"ListAccordHolders":[]})"), R"(ok {"ListAccordHolders":{}})");
  EXPECT_EQ(signer(R"({"KeyId":null})"),
            "invalid type: null, expected struct variant SignerOp::KeyId at line 1 column 13");
  // A date without its time ends early.
  EXPECT_TRUE(queue(R"({"ListOutbound":{"filter":{"enqueued_after":"2026-01-02"},"limit":5}})")
                  .starts_with("premature end of input at line 1 column "));
}

// The directory op text forms at their edges: durations, integer ranges, optional and required
// members, array forms, nesting and the variant list.
struct OpTextEdgeCase {
  // Both texts own their characters, because many rows are joined together at run time. The input
  // also serves as the source of the test name, as this type has no name field.
  std::string input;
  std::string expected;
};

// Goes through directory_op_from_slice and not the general reader, so this table checks the path a
// capsule uses. The result has the same two shapes as in the other tables: "ok " plus compact
// text, or the error text.
std::string read_directory_op(std::string_view text) {
  auto op =
      directory_op_from_slice(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return op ? "ok " + json::write_compact(*op) : op.error().text();
}

// The helper strings below are ordinary locals, rebuilt on each call, while the table is static
// and filled on the first call only. That works because the rows hold copies of them and no
// pointers into them.
const std::vector<OpTextEdgeCase>& capsule_ops_directory_op_text_edges_cases() {
  // An unfinished text of 86 characters that stops after a comma. A row has to add the stale_after
  // member and both closing braces. Columns in these rows count from there: with {"secs":1} the
  // value opens at column 101 and its closing brace is column 110, where the missing nanos is
  // reported.
  const std::string acquire =
      R"({"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":1,"owner_hostname":"h",)";
  // One element short: row_age is optional and may be left out of the object form, yet the array
  // form still needs its place. The error is reported at the closing bracket, column 55.
  const std::string verify5 = R"({"VerifyHybridViaDirectory":[[1],"k","e",null,"Strict"]})";
  // The same array with null in the sixth place, which is accepted.
  const std::string verify6 = R"({"VerifyHybridViaDirectory":[[1],"k","e",null,"Strict",null]})";
  // The policy is free-form JSON, which makes it the place where a text can nest as deeply as its
  // sender likes. This start is 43 characters long and opens two levels.
  std::string deep = R"({"UpdatePeerPolicy":{"key_id":"k","policy":)";
  for (int i = 0; i < 125; ++i) deep += "[";  // 127 levels with the two objects
  // The copy has to be taken here, after the opening brackets and before the closing ones.
  // Starting from 127 levels, its first extra bracket opens level 128 and stands at column 43 +
  // 125 + 1 = 169, exactly where the error is reported. The text is never closed, so the reader
  // must stop at the limit rather than run on to the end and report that instead.
  std::string too_deep = deep + std::string(60, '[');
  // Closes as many arrays as were opened; the two objects are closed on the next line. The
  // finished text nests exactly 127 levels and must be accepted, which fixes the limit from below.
  for (int i = 0; i < 125; ++i) deep += "]";
  deep += "}}";
  // Nanoseconds beyond a second carry over: 1 s and 1500000000 ns become 2 s and 500000000 ns.
  // With secs already at the u64 maximum the carry has no room, and reading fails. Unknown members
  // are skipped in an operation but refused in a Duration. Names are case-sensitive, so Key_id is
  // skipped and key_id is then missing; a repeated known member is an error. An absent alias reads
  // as null, but an absent policy in UpdatePeerPolicy is an error, although null is a valid
  // policy. One object holds one operation, so a comma after it is refused.
  static const std::vector<OpTextEdgeCase> cases = {
      {acquire + R"("stale_after":{"secs":1,"nanos":1500000000}}})",
       R"(ok {"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":1,"owner_hostname":"h",)"
       R"("stale_after":{"secs":2,"nanos":500000000}}})"},
      {acquire + R"("stale_after":[3,4]}})",
       R"(ok {"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":1,"owner_hostname":"h",)"
       R"("stale_after":{"secs":3,"nanos":4}}})"},
      {acquire + R"("stale_after":{"secs":1}}})", "missing field `nanos` at line 1 column 110"},
      {acquire + R"("stale_after":{"secs":1,"nanos":0,"x":1}}})",
       "unknown field `x`, expected `secs` or `nanos` at line 1 column 123"},
      {acquire + R"("stale_after":{"secs":18446744073709551615,"nanos":1000000000}}})",
       "overflow deserializing Duration at line 1 column 148"},
      {acquire + R"("stale_after":[1]}})", "invalid length 1, expected struct Duration at line 1 column 103"},
      {acquire + R"("stale_after":null}})",
       R"(ok {"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":1,"owner_hostname":"h","stale_after":null}})"},
      {R"({"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":-1,"owner_hostname":"h"}})",
       R"(ok {"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":-1,"owner_hostname":"h","stale_after":null}})"},
      {verify5,
       "invalid length 5, expected struct variant DirectoryOp::VerifyHybridViaDirectory with 6 elements at "
       "line 1 column 55"},
      {verify6,
       R"(ok {"VerifyHybridViaDirectory":{"canonical_bytes":[1],"signing_key_id":"k","ed25519_sig_b64":"e",)"
       R"("ml_dsa_65_sig_b64":null,"policy":"Strict","row_age":null}})"},
      {R"({"VerifyHybridViaDirectory":["AQ==","k","e",null,"Strict",null]})",
       R"(invalid type: string "AQ==", expected a sequence at line 1 column 35)"},
      {R"({"VerifyHybridViaDirectory":[[256],"k","e",null,"Strict",null]})",
       "invalid value: integer `256`, expected u8 at line 1 column 33"},
      {R"({"VerifyHybridViaDirectory":[[1],"k","e",null,{"SoftFreshness":{}},null]})",
       "missing field `window` at line 1 column 65"},
      {R"({"LookupPublicKey":{"key_id":"a","key_id":"a"}})", "duplicate field `key_id` at line 1 column 41"},
      {R"({"LookupPublicKey":{"Key_id":"a"}})", "missing field `key_id` at line 1 column 33"},
      {R"({"LookupPublicKey":{"key_id":"a","x":[1,{"y":[]}]}})", R"(ok {"LookupPublicKey":{"key_id":"a"}})"},
      {R"({"RemovePeerRecord":{"hard":true,"key_id":"k"}})",
       R"(ok {"RemovePeerRecord":{"key_id":"k","hard":true}})"},
      {R"({"RemovePeerRecord":["k",true]})", R"(ok {"RemovePeerRecord":{"key_id":"k","hard":true}})"},
      {R"({"RemovePeerRecord":["k"]})",
       "invalid length 1, expected struct variant DirectoryOp::RemovePeerRecord with 2 elements at line 1 "
       "column 25"},
      {R"({"PeerMetadataFor":[]})",
       "invalid length 0, expected struct variant DirectoryOp::PeerMetadataFor with 1 element at line 1 "
       "column 21"},
      {R"({"PeerMetadataFor":5})",
       "invalid type: integer `5`, expected struct variant DirectoryOp::PeerMetadataFor at line 1 column 20"},
      {R"({"UpdatePeerPolicy":{"key_id":"k","policy":null}})",
       R"(ok {"UpdatePeerPolicy":{"key_id":"k","policy":null}})"},
      {R"({"UpdatePeerPolicy":{"key_id":"k"}})", "missing field `policy` at line 1 column 34"},
      {R"({"UpdatePeerAlias":{"key_id":"k"}})", R"(ok {"UpdatePeerAlias":{"key_id":"k","alias":null}})"},
      {R"({"UpdatePeerNotes":{"notes":"n"}})", "missing field `key_id` at line 1 column 32"},
      {R"({"ListOrganizationsSince":{"since":null,"limit":0}})",
       R"(ok {"ListOrganizationsSince":{"since":null,"limit":0}})"},
      {R"({"ListOrganizationsSince":{"since":null,"limit":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 50"},
      {R"({"ListOrganizationsSince":{"since":null,"limit":1.5}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 51"},
      {R"({"ListAccordHolders":{},"PeerMetadataFor":{}})", "expected value at line 1 column 24"},
      {R"({"ListAccordHolders":{}} x)", "trailing characters at line 1 column 26"},
      {" \n {\"ListAccordHolders\":{}} \n ", R"(ok {"ListAccordHolders":{}})"},
      {R"({"ListAccordHolders":[1]})", "trailing characters at line 1 column 23"},
      {R"({"RemovePeerRecord":["k",true,]})", "trailing comma at line 1 column 31"},
      {R"({})", "expected value at line 1 column 2"},
      {R"([])", "expected value at line 1 column 1"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({"ListAccordHolders" {}})", "expected `:` at line 1 column 22"},
      {R"({"ListAccordHolders":)", "EOF while parsing a value at line 1 column 21"},
      {deep, R"(ok {"UpdatePeerPolicy":{"key_id":"k","policy":)" + std::string(125, '[') +
                 std::string(125, ']') + "}}"},
      {too_deep, "recursion limit exceeded at line 1 column 169"},
      {R"({"listaccordholders":{}})",
       "unknown variant `listaccordholders`, expected one of `LookupPublicKey`, `PutTransportDestination`, "
       "`ListTransportDestinationsFor`, `LookupSharedInstanceLease`, `AcquireSharedInstanceLease`, "
       "`HeartbeatSharedInstance`, `ReleaseSharedInstanceLease`, `ListAccordHolders`, `PutRevocation`, "
       "`PutPublicKey`, `PutLocationProof`, `PutIdentityOccurrence`, `PutFamily`, `PutCommunity`, "
       "`PutAttestation`, `PeerMetadataFor`, `ListOrgMembershipsSince`, `ListOrganizationsSince`, "
       "`ListHeldFountainContent`, `EvictFountainContentToTier`, `EvictFountainContentHardDelete`, "
       "`ReachableUnderScope`, `VerifyHybridViaDirectory`, `BuildDelegationGraph`, `AddPeerRecord`, "
       "`RemovePeerRecord`, `UpdatePeerAlias`, `UpdatePeerTrust`, `UpdatePeerNotes`, `UpdatePeerPolicy`, "
       "`ListAttestationsFor`, `ListAttestationsBy`, `KeysByRowHash`, `RevocationsFor` at line 1 column 20"},
  };
  return cases;
}

// A fixture of its own for the rows that have only an input and an expected text.
class CapsuleOpsDirectoryOpTextEdges : public ::testing::TestWithParam<OpTextEdgeCase> {};

TEST_P(CapsuleOpsDirectoryOpTextEdges, DirectoryOpTextEdges) {
  const OpTextEdgeCase& c = GetParam();
  // The input is added to the message because these rows have no name to quote.
  EXPECT_EQ(read_directory_op(c.input), c.expected) << c.input;
}

// The second argument of row_names picks the field the names are drawn from, here the JSON input.
INSTANTIATE_TEST_SUITE_P(Rows, CapsuleOpsDirectoryOpTextEdges,
                         ::testing::ValuesIn(capsule_ops_directory_op_text_edges_cases()),
                         morva::test::row_names(capsule_ops_directory_op_text_edges_cases(),
                                                &OpTextEdgeCase::input));

// Rules for members, ranges, names and payload shapes, across all three capsules and their
// results. The position is part of each error text, so even a changed space in an input moves the
// expected column.
const std::vector<OutcomeCase>& capsule_ops_reading_rules_cases() {
  // Builds a list of 31 zeros, one short of a SHA-256 value. It is 63 characters long: 31 digits,
  // 30 commas and two brackets. It follows 46 characters of surrounding text, so its closing
  // bracket is column 109, where the length error is reported.
  std::string hash31 = "[";
  // Only the first element goes without a leading comma, which keeps the list valid JSON and
  // leaves its length as the only thing to refuse.
  for (int i = 0; i < 31; ++i) hash31 += i == 0 ? "0" : ",0";
  hash31 += "]";
  // Integers are tried one past their range: 256 for u8, 2147483648 for i32 and 4294967296 for
  // u32. Byte lists must be number arrays; base64 strings are refused. When several members are
  // absent, the first in declaration order is named. Unit is accepted as a string or with null,
  // and both write back as "Unit", but {} is refused. In the last row 0xC3 opens a two-byte UTF-8
  // character and 0x28 cannot continue it; the error is placed at the closing quote, column 35,
  // counting bytes.
  static const std::vector<OutcomeCase> cases = {
      {"payload-free op as a string", read_outcome<DirectoryOp>, R"("ListAccordHolders")",
       "invalid type: unit variant, expected struct variant at line 1 column 19"},
      {"payload-free op object", read_outcome<DirectoryOp>, R"( {"ListAccordHolders": {}} )",
       R"(ok {"ListAccordHolders":{}})"},
      {"payload-free op skips members", read_outcome<OutboundQueueOp>,
       R"({"SweepTtlExpired": {"x": [1, {"y": 2}]}})", R"(ok {"SweepTtlExpired":{}})"},
      {"two operations", read_outcome<DirectoryOp>,
       R"({"LookupPublicKey": {"key_id": "k"}, "PeerMetadataFor": {"key_id": "k"}})",
       "expected value at line 1 column 36"},
      {"since left out", read_outcome<DirectoryOp>, R"({"ListOrganizationsSince": {"limit": 5}})",
       R"(ok {"ListOrganizationsSince":{"since":null,"limit":5}})"},
      {"limit left out", read_outcome<DirectoryOp>, R"({"ListOrganizationsSince": {"since": null}})",
       "missing field `limit` at line 1 column 42"},
      {"limit above u32", read_outcome<DirectoryOp>, R"({"ListOrgMembershipsSince": {"limit": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
      {"canonical bytes as base64", read_outcome<DirectoryOp>,
       R"({"VerifyHybridViaDirectory": {"canonical_bytes": "AAEC", "signing_key_id": "k", "ed25519_sig_b64": "E", "policy": "Strict"}})",
       "invalid type: string \"AAEC\", expected a sequence at line 1 column 55"},
      {"verify hybrid optional members left out", read_outcome<DirectoryOp>,
       R"({"VerifyHybridViaDirectory": {"canonical_bytes": [], "signing_key_id": "k", "ed25519_sig_b64": "E", "policy": "Strict"}})",
       R"(ok {"VerifyHybridViaDirectory":{"canonical_bytes":[],"signing_key_id":"k","ed25519_sig_b64":"E",)"
       R"("ml_dsa_65_sig_b64":null,"policy":"Strict","row_age":null}})"},
      {"verify hybrid missing policy", read_outcome<DirectoryOp>,
       R"({"VerifyHybridViaDirectory": {"canonical_bytes": [], "signing_key_id": "k", "ed25519_sig_b64": "E"}})",
       "missing field `policy` at line 1 column 99"},
      {"sha256 of 31 bytes", read_outcome<OutboundQueueOp>,
       "{\"MatchAckToOutbound\": {\"in_reply_to_sha256\": " + hash31 + "}}",
       "invalid length 31, expected an array of length 32 at line 1 column 109"},
      {"byte above 255", read_outcome<OutboundQueueOp>,
       R"({"MarkAckReceived": {"queue_id": "q", "ack_envelope_bytes": [1, 256]}})",
       "invalid value: integer `256`, expected u8 at line 1 column 67"},
      {"negative pid, no staleness", read_outcome<DirectoryOp>,
       R"({"AcquireSharedInstanceLease": {"instance_name": "i", "owner_pid": -1, "owner_hostname": "h"}})",
       R"(ok {"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":-1,"owner_hostname":"h","stale_after":null}})"},
      {"pid beyond i32", read_outcome<DirectoryOp>,
       R"({"AcquireSharedInstanceLease": ["i", 2147483648, "h", null]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 47"},
      {"tier case", read_outcome<DirectoryOp>,
       R"({"EvictFountainContentToTier": {"content_id": "c", "corpus_kind": "k", "tier": "t2"}})",
       "unknown variant `t2`, expected one of `Full`, `T2`, `T3`, `T4`, `T5` at line 1 column 83"},
      {"trust case", read_outcome<DirectoryOp>, R"({"UpdatePeerTrust": {"key_id": "k", "trust": "Trusted"}})",
       "unknown variant `Trusted`, expected one of `untrusted`, `trusted`, `restricted`, `blocked` at line 1 "
       "column 54"},
      {"graph without depth", read_outcome<DirectoryOp>, R"({"BuildDelegationGraph": {"from_key": "k"}})",
       "missing field `max_depth` at line 1 column 42"},
      {"graph depth above u32", read_outcome<DirectoryOp>, R"({"BuildDelegationGraph": ["k", 4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {"failed: first absent member", read_outcome<OutboundQueueOp>,
       R"({"MarkTransportFailed": {"queue_id": "q"}})", "missing field `error_class` at line 1 column 41"},
      {"list outbound, empty filter", read_outcome<OutboundQueueOp>,
       R"({"ListOutbound": {"filter": {}, "limit": 10}})",
       R"(ok {"ListOutbound":{"filter":{"status":null,"destination_key_id":null,"sender_key_id":null,)"
       R"("message_type":null,"enqueued_after":null},"limit":10}})"},
      {"list outbound, negative limit", read_outcome<OutboundQueueOp>,
       R"({"ListOutbound": {"filter": {}, "limit": -1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {"content not a record", read_outcome<DirectoryOp>, R"({"LookupSharedInstanceLease": "x"})",
       "invalid type: string \"x\", expected struct variant DirectoryOp::LookupSharedInstanceLease at line 1 "
       "column 33"},
      {"lease name missing", read_outcome<DirectoryOp>, R"({"LookupSharedInstanceLease": {}})",
       "missing field `instance_name` at line 1 column 32"},
      {"enqueue short array", read_outcome<OutboundQueueOp>, R"({"EnqueueOutbound": []})",
       "invalid length 0, expected struct variant OutboundQueueOp::EnqueueOutbound with 12 elements at line "
       "1 column 22"},
      {"op name case", read_outcome<SignerOp>, R"({"sign": {"data": []}})",
       "unknown variant `sign`, expected one of `Sign`, `PqcSign`, `PublicKey`, `PqcPublicKey`, `KeyId` at "
       "line 1 column 7"},
      {"signer op as a string", read_outcome<SignerOp>, R"("KeyId")",
       "invalid type: unit variant, expected struct variant at line 1 column 7"},
      {"queue op unknown", read_outcome<OutboundQueueOp>, R"({"Sweep": {}})",
       "unknown variant `Sweep`, expected one of `EnqueueOutbound`, `ClaimPendingOutbound`, "
       "`MarkTransportDelivered`, "
       "`MarkTransportFailed`, `MarkReplayResolved`, `MatchAckToOutbound`, `MarkAckReceived`, "
       "`SweepAckTimeouts`, "
       "`SweepTtlExpired`, `SweepExpiredClaims`, `OutboundStatusOf`, `ListOutbound`, `CancelOutbound`, "
       "`ReplayAbandoned` at line 1 column 8"},
      {"trailing text", read_outcome<SignerOp>, R"({"KeyId": {}} x)",
       "trailing characters at line 1 column 15"},
      {"result Unit string", read_outcome<DirectoryOpResult>, R"("Unit")", R"(ok "Unit")"},
      {"result Unit object", read_outcome<DirectoryOpResult>, R"({"Unit": null})", R"(ok "Unit")"},
      {"result Unit with content", read_outcome<DirectoryOpResult>, R"({"Unit": {}})",
       "invalid type: map, expected unit at line 1 column 9"},
      {"result payload name as a string", read_outcome<DirectoryOpResult>, R"("Err")",
       "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {"result public key null", read_bytes_outcome<DirectoryOpResult>, R"({"PublicKey": null})",
       R"(ok {"PublicKey":null})"},
      {"result u64 negative", read_outcome<DirectoryOpResult>, R"({"U64": -1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {"result reachability", read_outcome<DirectoryOpResult>, R"({"Reachability": "SignerUnreached"})",
       R"(ok {"Reachability":"SignerUnreached"})"},
      {"result hybrid ok", read_outcome<DirectoryOpResult>,
       R"({"HybridVerify": {"Ok": {"Ed25519VerifiedHybridPending": {}}}})",
       R"(ok {"HybridVerify":{"Ok":{"Ed25519VerifiedHybridPending":{"row_age":null}}}})"},
      {"result hybrid bare Ok", read_outcome<DirectoryOpResult>, R"({"HybridVerify": "Ok"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 21"},
      {"result hybrid unknown", read_outcome<DirectoryOpResult>,
       R"({"HybridVerify": {"ok": "HybridVerified"}})",
       "unknown variant `ok`, expected `Ok` or `Err` at line 1 column 22"},
      {"queue result Unit", read_outcome<OutboundQueueOpResult>, R"({"Unit": null})", R"(ok "Unit")"},
      {"failure abandoned", read_outcome<FailureOutcome>, R"({"Abandoned": null})", R"(ok "Abandoned")"},
      {"failure retrying bare", read_outcome<FailureOutcome>, R"("Retrying")",
       "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {"failure attempt missing", read_outcome<FailureOutcome>, R"({"Retrying": {}})",
       "missing field `attempt` at line 1 column 15"},
      {"signer result bytes", read_outcome<SignerOpResult>, R"({"MaybeSignature": [1, 2]})",
       R"(ok {"MaybeSignature":[1,2]})"},
      {"signer result base64 refused", read_outcome<SignerOpResult>, R"({"Signature": "AQI="})",
       "invalid type: string \"AQI=\", expected a sequence at line 1 column 20"},
      {"byte reader checks UTF-8", read_bytes_outcome<DirectoryOp>,
       "{\"LookupPublicKey\": {\"key_id\": \"\xc3\x28\"}}", "invalid unicode code point at line 1 column 35"},
  };
  return cases;
}

// Kept apart from the array-form fixture, though the row type is the same, because all instances
// of a fixture run all of its tests.
class CapsuleOpsReadingRules : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(CapsuleOpsReadingRules, ReadingRules) {
  const OutcomeCase& k = GetParam();
  // The row name is added to the message, so a failure can be found in the table even if the
  // generated test name is changed.
  EXPECT_EQ(k.read(k.input), k.expected) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, CapsuleOpsReadingRules, ::testing::ValuesIn(capsule_ops_reading_rules_cases()),
                         morva::test::row_names(capsule_ops_reading_rules_cases(), &OutcomeCase::name));

// Whole records carried inside operations and results. Here it matters which object a member
// belongs to, since an operation's member and the signed wrapper inside it can share a name.
const std::vector<OutcomeCase>& capsule_ops_carried_directory_records_cases() {
  // Written exactly as the writer would do it, in its member order and without spaces, because the
  // rows use it both as input and as expected output. Reformatting it would break the comparison
  // even though the input would still be read.
  static const std::string lease =
      R"({"instance_name":"m","owner_pid":-1,"owner_hostname":"h","acquired_at":"2026-01-02T03:04:05.120Z",)"
      R"("last_heartbeat_at":"2026-01-02T03:04:05.120Z","lease_version":1})";
  // The same rule holds for this text. It stands for the bare family, so rows have to add both the
  // wrapper's family member and the operation's.
  static const std::string family =
      R"({"family_key_id":"f","family_name":"n","members":[],"founded_at":"2026-01-02T03:04:05.120Z",)"
      R"("consensus_protocol":"majority","consensus_protocol_entrenched":false,"persist_row_hash":""})";
  // Generated and not spelled out, but its length still counts. In the row without the wrapper, 28
  // characters come before this text and the error falls on its last brace, column 335, so the
  // text is 307 characters long. A member added to KeyRecord, or a changed default, moves that
  // column.
  static const std::string key = json::write_compact(KeyRecord{});
  // Leaving out one level of wrapping is an error: the key's own members are then skipped as
  // unknown, and record is reported missing. The location proof wrapper differs from the others,
  // as its member is called location_proof; the inner proof is skipped and the error falls on the
  // wrapper's brace, column 44. Extra members beside a wrapper are skipped too, and do not
  // reappear in the output. For results, null stands for no row or lease, and an empty array for
  // an empty list.
  static const std::vector<OutcomeCase> cases = {
      {"heartbeat", read_bytes_outcome<DirectoryOp>,
       R"({"HeartbeatSharedInstance": {"lease": )" + lease + "}}",
       R"(ok {"HeartbeatSharedInstance":{"lease":)" + lease + "}}"},
      {"release as array", read_bytes_outcome<DirectoryOp>,
       R"({"ReleaseSharedInstanceLease": [)" + lease + "]}",
       R"(ok {"ReleaseSharedInstanceLease":{"lease":)" + lease + "}}"},
      {"release lease missing", read_bytes_outcome<DirectoryOp>, R"({"ReleaseSharedInstanceLease": {}})",
       "missing field `lease` at line 1 column 33"},
      {"family with an extra member", read_bytes_outcome<DirectoryOp>,
       R"({"PutFamily": {"family": {"family": )" + family + R"(}, "extra": 1}})",
       R"(ok {"PutFamily":{"family":{"family":)" + family + "}}}"},
      {"family missing", read_bytes_outcome<DirectoryOp>, R"({"PutFamily": {}})",
       "missing field `family` at line 1 column 16"},
      {"family empty array", read_bytes_outcome<DirectoryOp>, R"({"PutFamily": []})",
       "invalid length 0, expected struct variant DirectoryOp::PutFamily with 1 element at line 1 column 16"},
      {"family as a string", read_bytes_outcome<DirectoryOp>, R"("PutFamily")",
       "invalid type: unit variant, expected struct variant at line 1 column 11"},
      {"proof wrapper needs its member", read_bytes_outcome<DirectoryOp>,
       R"({"PutLocationProof": {"proof": {"proof": {}}}})",
       "missing field `location_proof` at line 1 column 44"},
      // The operation's member `record` holds the wrapper, whose own member `record` is the key.
      {"key nests two records", read_bytes_outcome<DirectoryOp>,
       R"({"PutPublicKey": {"record": {"record": )" + key + "}}}",
       R"(ok {"PutPublicKey":{"record":{"record":)" + key + "}}}"},
      {"key without the wrapper", read_bytes_outcome<DirectoryOp>,
       R"({"PutPublicKey": {"record": )" + key + "}}", "missing field `record` at line 1 column 335"},
      {"peer record of three", read_outcome<DirectoryOp>, R"({"AddPeerRecord": ["k", "P", "agent"]})",
       R"(ok {"AddPeerRecord":{"key_id":"k","pubkey_ed25519_base64":"P","identity_type":"agent",)"
       R"("transport_identity":null,"policy":null}})"},
      {"no row", read_bytes_outcome<OutboundQueueOpResult>, R"({"MaybeRowDetailed": null})",
       R"(ok {"MaybeRowDetailed":null})"},
      {"no rows", read_bytes_outcome<OutboundQueueOpResult>, R"({"Rows": []})", R"(ok {"Rows":[]})"},
      {"nothing held", read_bytes_outcome<DirectoryOpResult>, R"({"FountainHeld": []})",
       R"(ok {"FountainHeld":[]})"},
      {"no lease", read_bytes_outcome<DirectoryOpResult>, R"({"SharedLease": null})",
       R"(ok {"SharedLease":null})"},
      {"a lease", read_bytes_outcome<DirectoryOpResult>, R"({"SharedLease": )" + lease + "}",
       R"(ok {"SharedLease":)" + lease + "}"},
  };
  return cases;
}

// Most rows of this table go through the byte reader, which takes the same inputs and gives the
// same kind of outcome text.
class CapsuleOpsCarriedDirectoryRecords : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(CapsuleOpsCarriedDirectoryRecords, CarriedDirectoryRecords) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, CapsuleOpsCarriedDirectoryRecords,
                         ::testing::ValuesIn(capsule_ops_carried_directory_records_cases()),
                         morva::test::row_names(capsule_ops_carried_directory_records_cases(),
                                                &OutcomeCase::name));

// Looks at the value read and not at its text. The rows above would still pass if reader and
// writer both misplaced the record in the same way; this test follows the two record members
// directly.
TEST(CapsuleOps, CarriedDirectoryRecords) {
  const std::string key = json::write_compact(KeyRecord{});
  // The read result is a temporary that ends with this statement, so the operation is kept by
  // value; a reference into it would dangle. std::get throws if another alternative was read,
  // which fails the test.
  const directory_op::PutPublicKey put = std::get<directory_op::PutPublicKey>(
      json::read_text<DirectoryOp>(R"({"PutPublicKey": {"record": {"record": )" + key + "}}}").value());
  // The first record is the operation's member, the signed wrapper, and the second is the key
  // inside it. The input was written from a default KeyRecord, so the one read back must equal a
  // default one.
  EXPECT_EQ(put.record.record, KeyRecord{});
}

}  // namespace capsule_ops_cases
}  // namespace
}  // namespace morva::persist::records
