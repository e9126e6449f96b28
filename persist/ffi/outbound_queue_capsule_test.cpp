// The outbound-queue capsule through its C table over a scripted queue: which queue call each op
// makes and with what, the reporter identities the reporting ops must carry, every answer form,
// queue failures as their display text, and unreadable ops.
#include "persist/ffi/outbound_queue_capsule.hpp"

#include "base/test_rows.hpp"
#include "persist/ffi/capsule_replies.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::ffi {
namespace {
namespace outbound_queue_capsule_cases {

using records::OutboundQueueError;
using records::OutboundQueueRow;
using store::PostgresBackend;
using store::QueueResult;

const Timestamp kT = *Timestamp::from_unix(1'767'323'045, 0);  // 2026-01-02T03:04:05Z

// Answers every call with what the test scripted and logs the call with its arguments.
class ScriptedQueue final : public store::OutboundQueue {
 public:
  // Calls are logged before `failure` is looked at, so a call that fails still shows up here.
  std::vector<std::string> calls;
  std::optional<OutboundQueueError> failure;  // every call fails with it when set
  // A claim or a list answers all of these; a match or a status lookup answers the first one, or
  // no row when this is empty.
  std::vector<OutboundQueueRow> rows;
  std::int64_t count = 0;
  // Written as {"Retrying":{"attempt":1}} inside the FailureOutcome answer.
  records::FailureOutcome outcome = records::failure_outcome::Retrying{1};

  // A missing time-out is logged as -1, so an absent member and an explicit null can both be
  // checked as "enqueue me -1".
  QueueResult<std::string> enqueue_outbound(const records::queue_op::EnqueueOutbound& row) override {
    log("enqueue " + row.sender_key_id + " " + std::to_string(row.ack_timeout_seconds.value_or(-1)));
    return give(std::string("q-1"));
  }
  // The spread is left out of the log because the capsule passes only batch size, duration and
  // claimer.
  QueueResult<std::vector<OutboundQueueRow>> claim_pending_outbound(std::int64_t batch, std::int64_t seconds,
                                                                    std::string_view by,
                                                                    const store::ClaimSpread& = {}) override {
    log("claim " + std::to_string(batch) + " " + std::to_string(seconds) + " " + std::string(by));
    return give(rows);
  }
  // Logs the arguments in the order received. The op names the transport before the claimer, so
  // the expected "delivered q-1 w1 mesh" would expose a swap of the two.
  QueueResult<void> mark_transport_delivered(std::string_view id, std::string_view by,
                                             std::string_view transport) override {
    log("delivered " + std::string(id) + " " + std::string(by) + " " + std::string(transport));
    return give_void();
  }
  // All six arguments go into the log because five of them are text, where a mix-up would not be
  // caught by the compiler.
  QueueResult<records::FailureOutcome> mark_transport_failed(std::string_view id, std::string_view by,
                                                             std::string_view error_class,
                                                             std::string_view detail,
                                                             std::string_view transport,
                                                             Timestamp next) override {
    log("failed " + std::string(id) + " " + std::string(by) + " " + std::string(error_class) + " " +
        std::string(detail) + " " + std::string(transport) + " " + to_rfc3339(next));
    return give(outcome);
  }
  QueueResult<void> mark_replay_resolved(std::string_view id, std::string_view responder) override {
    log("resolved " + std::string(id) + " " + std::string(responder));
    return give_void();
  }
  // The first digest byte is enough to recognise kDigest, which starts with 7 and gives "match 7
  // peer".
  QueueResult<std::optional<OutboundQueueRow>> match_ack_to_outbound(const records::Sha256Bytes& digest,
                                                                     std::string_view sender) override {
    log("match " + std::to_string(digest[0]) + " " + std::string(sender));
    return give(rows.empty() ? std::optional<OutboundQueueRow>() : std::optional(rows[0]));
  }
  // Logs the envelope's length rather than its bytes: [1,2,3] appears as 3.
  QueueResult<void> mark_ack_received(std::string_view id, std::string_view sender, ByteView ack) override {
    log("ack " + std::string(id) + " " + std::string(sender) + " " + std::to_string(ack.size()));
    return give_void();
  }
  // The three sweeps return the same count, so only the logged name shows which one an op reached.
  QueueResult<std::int64_t> sweep_ack_timeouts() override { return sweep("sweep ack"); }
  QueueResult<std::int64_t> sweep_ttl_expired() override { return sweep("sweep ttl"); }
  QueueResult<std::int64_t> sweep_expired_claims() override { return sweep("sweep claims"); }
  QueueResult<std::optional<OutboundQueueRow>> outbound_status(std::string_view id) override {
    log("status " + std::string(id));
    return give(rows.empty() ? std::optional<OutboundQueueRow>() : std::optional(rows[0]));
  }
  // Of the filter only the presence of a status is logged: a status filter with limit 10 gives
  // "list status 10".
  QueueResult<std::vector<OutboundQueueRow>> list_outbound(const records::OutboundFilter& filter,
                                                           std::int64_t limit) override {
    log("list " + std::string(filter.status ? "status " : "") + std::to_string(limit));
    return give(rows);
  }
  QueueResult<void> cancel_outbound(std::string_view id) override {
    log("cancel " + std::string(id));
    return give_void();
  }
  QueueResult<void> replay_abandoned(std::string_view id) override {
    log("replay " + std::string(id));
    return give_void();
  }
  // No capsule op leads to this override or to those after it. Should one be called by mistake,
  // its log entry would break the tests' comparison of `calls`.
  QueueResult<void> hold_outbound(std::string_view id, std::string_view, Timestamp) override {
    log("hold " + std::string(id));
    return give_void();
  }
  QueueResult<std::int64_t> reschedule_destination(std::string_view destination, std::optional<Timestamp>,
                                                   Timestamp, Timestamp) override {
    log("reschedule " + std::string(destination));
    return 0;
  }
  QueueResult<store::DurableTake> take_durable_message(std::string_view, std::string_view sender,
                                                       const store::DurableMessageId&,
                                                       const records::Sha256Bytes&,
                                                       const store::DurableEvent&, std::int64_t,
                                                       std::int64_t) override {
    log("take " + std::string(sender));
    return give(store::DurableTake{});
  }
  QueueResult<std::optional<store::DurableTake>> find_durable_message(std::string_view,
                                                                      std::string_view sender,
                                                                      const store::DurableMessageId&,
                                                                      std::int64_t) override {
    log("find " + std::string(sender));
    return give(std::optional<store::DurableTake>());
  }
  QueueResult<void> hand_durable_message(std::string_view, std::string_view sender,
                                         const store::DurableMessageId&) override {
    log("hand " + std::string(sender));
    return give_void();
  }
  QueueResult<std::vector<store::WaitingDurableEvent>> waiting_durable_events(std::string_view, std::uint32_t,
                                                                              std::int64_t) override {
    log("waiting");
    return give(std::vector<store::WaitingDurableEvent>());
  }
  QueueResult<std::vector<store::WaitingDurableEvent>> sweep_durable_intake(std::string_view, std::int64_t,
                                                                            std::int64_t) override {
    log("sweep intake");
    return give(std::vector<store::WaitingDurableEvent>());
  }
  QueueResult<void> raise_replay_horizon(std::string_view, std::string_view sender, std::string_view,
                                         Timestamp, ByteView) override {
    log("raise horizon " + std::string(sender));
    return give_void();
  }
  QueueResult<std::vector<store::ReplayHorizon>> replay_horizons(std::string_view) override {
    log("horizons");
    return give(std::vector<store::ReplayHorizon>());
  }
  QueueResult<void> answer_durable_message(std::string_view, std::string_view sender,
                                           const records::Sha256Bytes&, std::string_view) override {
    log("answer " + std::string(sender));
    return give_void();
  }

 private:
  void log(std::string call) { calls.push_back(std::move(call)); }
  // Answers the scripted failure if there is one, otherwise the value. T comes from the argument,
  // which is why callers spell out std::string or an empty optional. Passing `rows` copies it, so
  // the script stays intact for the next call.
  template <class T>
  QueueResult<T> give(T value) {
    if (failure) return std::unexpected(*failure);
    return value;
  }
  // The void counterpart of give(), needed because there is no void value to pass as an argument.
  QueueResult<void> give_void() {
    if (failure) return std::unexpected(*failure);
    return {};
  }
  QueueResult<std::int64_t> sweep(std::string name) {
    log(std::move(name));
    return give(count);
  }
};

// Sends one op the way a foreign module would: build the task through the table, run it, return
// the reply. Running it before returning matters, since the callback writes into the local `text`.
std::string answer(const OpCapsuleHandle& handle, std::string_view op) {
  std::string text;
  // A C callback cannot capture, so the string to fill travels as the context pointer. The
  // callback copies the bytes instead of keeping the result pointer.
  TaskOpaque* task = handle.vtable->build_op(
      handle.data, reinterpret_cast<const std::uint8_t*>(op.data()), op.size(),
      [](void* context, const std::uint8_t* result, std::size_t length) {
        static_cast<std::string*>(context)->assign(reinterpret_cast<const char*>(result), length);
      },
      &text);
  run_task(task);
  return text;
}

// A row with recognisable ids for the reply checks. The body size agrees with the two envelope
// bytes, and fields not set here keep their defaults.
OutboundQueueRow sample_row() {
  OutboundQueueRow row;
  row.queue_id = "q-1";
  row.sender_key_id = "me";
  row.destination_key_id = "peer";
  row.message_type = "OpaqueEvent";
  row.edge_schema_version = "v2_0_0";
  row.envelope_bytes = {1, 2};
  row.body_size_bytes = 2;
  row.enqueued_at = kT;
  row.next_attempt_after = kT;
  row.max_attempts = 3;
  row.ttl_seconds = 60;
  return row;
}

// Thirty-two numbers, one per digest byte. The leading 7 makes it recognisable in the call log.
const std::string kDigest = "[7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
// Closes the inner object but not the outer one. Adding "}" completes the op; to add a member, a
// test drops the last brace and appends the member with "}}". It must stay below kDigest, because
// globals in one file are initialised in order.
const std::string kEnqueue =
    R"({"EnqueueOutbound":{"sender_key_id":"me","destination_key_id":"peer","message_type":"OpaqueEvent",)"
    R"("edge_schema_version":"v2_0_0","envelope_bytes":[1,2],"body_sha256":)" +
    kDigest +
    R"(,"body_size_bytes":2,"requires_ack":false,"max_attempts":3,"ttl_seconds":60,)"
    R"("initial_next_attempt_after":"2026-01-02T03:04:05Z"})";

// One op text, the single queue call it should cause and the exact JSON it should be answered
// with.
struct QueueOpCase {
  const char* name;
  std::string op;
  std::string expected_call;  // empty: the queue is not called
  std::string expected_reply;
};

// The list is built on first use and then kept, so test registration and naming see the same rows
// in the same order.
const std::vector<QueueOpCase>& queue_op_cases() {
  // The rows cover object and array forms, skipped extra members and null optionals. The limit row
  // is one above the signed maximum and expects no queue call. Sweep rows expect -1 because the
  // test below scripts that count.
  static const std::vector<QueueOpCase> cases = {
      {"enqueue without ack time-out", kEnqueue + "}", "enqueue me -1", R"({"Enqueued":"q-1"})"},
      {"enqueue with null ack time-out",
       kEnqueue.substr(0, kEnqueue.size() - 1) + R"(,"ack_timeout_seconds":null}})", "enqueue me -1",
       R"({"Enqueued":"q-1"})"},
      {"claim", R"({"ClaimPendingOutbound":{"batch_size":5,"claim_duration_seconds":30,"claimed_by":"w1"}})",
       "claim 5 30 w1", R"({"Rows":[]})"},
      {"claim as an array", R"({"ClaimPendingOutbound":[0,30,"w2"]})", "claim 0 30 w2", R"({"Rows":[]})"},
      {"delivered", R"({"MarkTransportDelivered":{"queue_id":"q-1","transport":"mesh","claimed_by":"w1"}})",
       "delivered q-1 w1 mesh", R"("Unit")"},
      {"failed",
       R"({"MarkTransportFailed":{"queue_id":"q-1","error_class":"io","error_detail":"reset","transport":"https",)"
       R"("next_attempt_after":"2026-01-02T03:04:05Z","claimed_by":"w1"}})",
       "failed q-1 w1 io reset https 2026-01-02T03:04:05Z",
       R"({"FailureOutcome":{"Retrying":{"attempt":1}}})"},
      {"replay resolved", R"({"MarkReplayResolved":{"queue_id":"q-1","responder_key_id":"peer"}})",
       "resolved q-1 peer", R"("Unit")"},
      {"match nothing",
       R"({"MatchAckToOutbound":{"in_reply_to_sha256":)" + kDigest + R"(,"ack_sender_key_id":"peer"}})",
       "match 7 peer", R"({"MaybeRowDetailed":null})"},
      {"ack",
       R"({"MarkAckReceived":{"queue_id":"q-1","ack_envelope_bytes":[1,2,3],"ack_sender_key_id":"peer"}})",
       "ack q-1 peer 3", R"("Unit")"},
      {"ack sweep, object", R"({"SweepAckTimeouts":{}})", "sweep ack", R"({"Count":-1})"},
      {"ttl sweep, object", R"({"SweepTtlExpired":{}})", "sweep ttl", R"({"Count":-1})"},
      {"ttl sweep, array", R"({"SweepTtlExpired":[]})", "sweep ttl", R"({"Count":-1})"},
      {"claim sweep, extra members skipped", R"({"SweepExpiredClaims":{"x":1}})", "sweep claims",
       R"({"Count":-1})"},
      {"status of an unknown id", R"({"OutboundStatusOf":{"queue_id":"nope","extra":[1]}})", "status nope",
       R"({"MaybeRowDetailed":null})"},
      {"list", R"({"ListOutbound":{"filter":{"status":"AwaitingAck"},"limit":10}})", "list status 10",
       R"({"Rows":[]})"},
      {"list, limit beyond the signed range", R"({"ListOutbound":{"filter":{},"limit":9223372036854775808}})",
       "", R"({"Err":"invalid argument: limit out of range: 9223372036854775808"})"},
      {"cancel", R"({"CancelOutbound":{"queue_id":"q-1"}})", "cancel q-1", R"("Unit")"},
      {"replay", R"({"ReplayAbandoned":{"queue_id":"q-1"}})", "replay q-1", R"("Unit")"},
  };
  return cases;
}

TEST(OutboundQueueCapsule, TheHandleCarriesTheQueueTable) {
  auto queue = std::make_shared<ScriptedQueue>();
  OpCapsuleHandle* handle = new_outbound_queue_ops_handle(queue);
  // Compares addresses, not contents: the handle must point at the one static table.
  EXPECT_EQ(handle->vtable, &outbound_queue_ops_table());
  EXPECT_EQ(handle->vtable->abi_version, 1u);
  release_capsule_handle(handle);
}

class OutboundQueueCapsuleOps : public ::testing::TestWithParam<QueueOpCase> {};

// Compares the whole log, so an op that makes a second call or the wrong one fails even when its
// reply is right.
TEST_P(OutboundQueueCapsuleOps, EachOpMakesItsQueueCallAndAnswersItsVariant) {
  const QueueOpCase& c = GetParam();
  auto queue = std::make_shared<ScriptedQueue>();
  // Differs from the default 0, so the sweep replies prove that the scripted number was passed on,
  // sign included.
  queue->count = -1;
  OpCapsuleHandle* handle = new_outbound_queue_ops_handle(queue);
  EXPECT_EQ(answer(*handle, c.op), c.expected_reply);
  // An empty expected call stands for an empty log, not for a log holding one empty entry.
  EXPECT_EQ(queue->calls,
            c.expected_call.empty() ? std::vector<std::string>{} : std::vector{c.expected_call});
  release_capsule_handle(handle);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutboundQueueCapsuleOps, ::testing::ValuesIn(queue_op_cases()),
                         morva::test::row_names(queue_op_cases(), &QueueOpCase::name));

// Covers what the table of ops leaves out: replies that carry a row, and the outcome without an
// attempt number.
TEST(OutboundQueueCapsule, RowsAndOutcomesAnswerInTheirWrittenForms) {
  auto queue = std::make_shared<ScriptedQueue>();
  queue->rows = {sample_row()};
  queue->outcome = records::failure_outcome::Abandoned{};
  OpCapsuleHandle* handle = new_outbound_queue_ops_handle(queue);
  // Expected text comes from the same JSON writer the reply uses, so this alone would not notice a
  // changed format. The starts_with check further down pins the leading text.
  const std::string row =
      json::write_compact(records::OutboundQueueOpResult(records::queue_result::Rows{queue->rows}));
  EXPECT_EQ(answer(*handle, R"({"ClaimPendingOutbound":[1,30,"w"]})"), row);
  EXPECT_EQ(answer(*handle, R"({"OutboundStatusOf":{"queue_id":"q-1"}})"),
            to_json(records::queue_result::MaybeRowDetailed{sample_row()}));
  // Abandoned has no members and is written as a bare string, while Retrying is written as an
  // object.
  EXPECT_EQ(
      answer(*handle, R"({"MarkTransportFailed":{"queue_id":"q","error_class":"c","error_detail":"d",)"
                      R"("transport":"t","next_attempt_after":"2026-01-02T03:04:05Z","claimed_by":"w"}})"),
      R"({"FailureOutcome":"Abandoned"})");
  EXPECT_TRUE(row.starts_with(R"({"Rows":[{"queue_id":"q-1","sender_key_id":"me",)")) << row;
  release_capsule_handle(handle);
}

TEST(OutboundQueueCapsule, QueueFailuresAnswerTheirDisplayText) {
  auto queue = std::make_shared<ScriptedQueue>();
  OpCapsuleHandle* handle = new_outbound_queue_ops_handle(queue);
  // Set after the handle was made, yet it takes effect because handle and test share one queue
  // object. The reply is the kind's text, a colon and this detail.
  queue->failure =
      OutboundQueueError(OutboundQueueError::Kind::InvalidStateTransition, "queue_id q-1 not in 'sending'");
  EXPECT_EQ(
      answer(*handle, R"({"MarkTransportDelivered":{"queue_id":"q-1","transport":"mesh","claimed_by":"w"}})"),
      R"({"Err":"invalid state transition: queue_id q-1 not in 'sending'"})");
  // The detail has a colon of its own, which must come through unchanged after the "backend: "
  // prefix.
  queue->failure = OutboundQueueError(OutboundQueueError::Kind::Backend, "pool: closed");
  EXPECT_EQ(answer(*handle, R"({"SweepTtlExpired":{}})"), R"({"Err":"backend: pool: closed"})");
  release_capsule_handle(handle);
}

// Needs no expected reply: the parameterised test checks only that each op gives a parse failure
// and no queue call.
struct UnreadableQueueOpCase {
  const char* name;
  std::string op;
};

const std::vector<UnreadableQueueOpCase>& unreadable_queue_op_cases() {
  // A lambda builds the list so that the shortened digest can be worked out once and used within
  // it.
  static const std::vector<UnreadableQueueOpCase> cases = [] {
    // Cuts the last three characters, ",0]", and puts the bracket back, leaving 31 numbers instead
    // of 32.
    const std::string digest31 = kDigest.substr(0, kDigest.size() - 3) + "]";
    // The enqueue text is cut before its last member, inside the inner object, so "}}" closes both
    // levels and only the member is missing. The 33-byte digest swaps the closing bracket for
    // ",1]". The array form of the delivered op has two elements where the claimer should be the
    // third.
    return std::vector<UnreadableQueueOpCase>{
        {"enqueue without its first attempt time",
         kEnqueue.substr(0, kEnqueue.find(R"(,"initial_next)")) + "}}"},
        {"digest of 31 bytes",
         R"({"MatchAckToOutbound":{"in_reply_to_sha256":)" + digest31 + R"(,"ack_sender_key_id":"p"}})"},
        {"digest of 33 bytes", R"({"MatchAckToOutbound":{"in_reply_to_sha256":)" +
                                   kDigest.substr(0, kDigest.size() - 1) +
                                   R"(,1],"ack_sender_key_id":"p"}})"},
        {"two variants", R"({"SweepTtlExpired":{},"SweepAckTimeouts":{}})"},
        {"bare variant name", R"("SweepAckTimeouts")"},
        {"trailing text", R"({"SweepTtlExpired":{}} [])"},
        {"delivered without its claimer", R"({"MarkTransportDelivered":{"queue_id":"q","transport":"t"}})"},
        {"delivered as an array", R"({"MarkTransportDelivered":["q","t"]})"},
        {"claimer not a string",
         R"({"MarkTransportDelivered":{"queue_id":"q","transport":"t","claimed_by":7}})"},
        {"ack without its sender", R"({"MarkAckReceived":{"queue_id":"q","ack_envelope_bytes":[]}})"},
        {"match without its sender", R"({"MatchAckToOutbound":{"in_reply_to_sha256":)" + kDigest + "}}"},
        {"resolved without its responder",
         R"({"MarkReplayResolved":{"queue_id":"q","responder_key_id":null}})"},
    };
  }();
  return cases;
}

class OutboundQueueCapsuleUnreadableOps : public ::testing::TestWithParam<UnreadableQueueOpCase> {};

// Reads the reply back into its typed form and checks the prefix only, so the rows do not depend
// on the exact error text or position.
TEST_P(OutboundQueueCapsuleUnreadableOps, UnreadableOpsNeverReachTheQueue) {
  const UnreadableQueueOpCase& c = GetParam();
  auto queue = std::make_shared<ScriptedQueue>();
  OpCapsuleHandle* handle = new_outbound_queue_ops_handle(queue);
  auto reply = json::read_text<records::OutboundQueueOpResult>(answer(*handle, c.op));
  // Released before the assertions, because a failing ASSERT leaves the test at once and would
  // skip it.
  release_capsule_handle(handle);
  // Must hold before the reply is dereferenced on the next line.
  ASSERT_TRUE(reply.has_value()) << c.name;
  const auto* err = std::get_if<records::queue_result::Err>(&*reply);
  ASSERT_NE(err, nullptr) << c.name;
  EXPECT_TRUE(err->message.starts_with("outbound op parse failure: ")) << c.name << ": " << err->message;
  EXPECT_TRUE(queue->calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, OutboundQueueCapsuleUnreadableOps,
                         ::testing::ValuesIn(unreadable_queue_op_cases()),
                         morva::test::row_names(unreadable_queue_op_cases(), &UnreadableQueueOpCase::name));

// Pins the complete text for two missing members, including the position that the parameterised
// rows leave open.
TEST(OutboundQueueCapsule, UnreadableOpsNeverReachTheQueue) {
  auto queue = std::make_shared<ScriptedQueue>();
  OpCapsuleHandle* handle = new_outbound_queue_ops_handle(queue);
  // Column 59 is the brace closing the inner object, counted from 1; the missing member is noticed
  // there, not at the end of the text, which is column 60.
  EXPECT_EQ(answer(*handle, R"({"MarkAckReceived":{"queue_id":"q","ack_envelope_bytes":[]}})"),
            R"({"Err":"outbound op parse failure: missing field `ack_sender_key_id` at line 1 column 59"})");
  // find() gives the offset, from 0, of the comma where the text was cut. The closing brace now
  // stands there, so its column, counted from 1, is that offset plus one.
  EXPECT_EQ(
      answer(*handle, kEnqueue.substr(0, kEnqueue.find(R"(,"initial_next)")) + "}}"),
      R"({"Err":"outbound op parse failure: missing field `initial_next_attempt_after` at line 1 column )" +
          std::to_string(kEnqueue.find(R"(,"initial_next)") + 1) + R"("})");
  EXPECT_TRUE(queue->calls.empty());
  release_capsule_handle(handle);
}

// Releases the handle between building and running the task, the order in which a task without its
// own reference would be left with a dead queue.
TEST(OutboundQueueCapsule, TheTaskHoldsItsOwnQueueReference) {
  auto queue = std::make_shared<ScriptedQueue>();
  // Observes the queue without keeping it alive, so it shows when the last reference is gone.
  std::weak_ptr<ScriptedQueue> watch = queue;
  // Moved, not copied: from here on the test holds no reference that could hide a missing one.
  OpCapsuleHandle* handle = new_outbound_queue_ops_handle(std::move(queue));
  const std::string op = R"({"SweepExpiredClaims":{}})";
  std::string text;
  // Written out instead of calling answer(), which would run the task before the handle could be
  // released.
  TaskOpaque* task = handle->vtable->build_op(
      handle->data, reinterpret_cast<const std::uint8_t*>(op.data()), op.size(),
      [](void* context, const std::uint8_t* result, std::size_t length) {
        static_cast<std::string*>(context)->assign(reinterpret_cast<const char*>(result), length);
      },
      &text);
  release_capsule_handle(handle);
  // The handle's reference is gone, so the task's copy is the one keeping the queue alive.
  EXPECT_FALSE(watch.expired());
  run_task(task);
  EXPECT_EQ(text, R"({"Count":0})");
  // Once run, the task must have let go of its reference too; otherwise each op would keep the
  // queue alive.
  EXPECT_TRUE(watch.expired());
}

// The capsule over the real queue: one row's way through the ops, then the answers that do not
// depend on a row, on each backend.
void drive_real_queue(std::shared_ptr<store::OutboundQueue> queue) {
  OpCapsuleHandle* handle = new_outbound_queue_ops_handle(std::move(queue));
  // The first attempt time lies far in the past, so the row can be claimed at once. Two attempts
  // leave room for one failure and a second claim, and the body digest is the one the
  // acknowledgement is matched by later.
  const std::string enqueue =
      R"({"EnqueueOutbound":{"sender_key_id":"node-me","destination_key_id":"node-peer","message_type":"OpaqueEvent",)"
      R"("edge_schema_version":"v2_0_0","envelope_bytes":[1,2],"body_sha256":)" +
      kDigest +
      R"(,"body_size_bytes":2,"requires_ack":true,"ack_timeout_seconds":30,"max_attempts":2,)"
      R"("ttl_seconds":3600,"initial_next_attempt_after":"2000-01-01T00:00:00Z"}})";
  auto enqueued = json::parse_text(answer(*handle, enqueue));
  // ASSERT returns from this function on failure, so the lookup below does not follow a null
  // pointer.
  ASSERT_TRUE(enqueued.has_value() && enqueued->find("Enqueued") != nullptr) << answer(*handle, "{}");
  // The store picks the id, so it is copied out here and put into the later ops.
  const std::string id(enqueued->find("Enqueued")->as_string());
  // Replaces each "{id}" in an op with the real id before sending it. JSON's own braces are not
  // affected, as an object's brace is followed by a quote or another brace.
  auto reply = [&](std::string op) {
    std::string::size_type at;
    while ((at = op.find("{id}")) != std::string::npos) op.replace(at, 4, id);
    return answer(*handle, op);
  };
  const std::string not_sending = "queue_id " + id + " not in 'sending'";
  // Reports before any claim are refused because the row is not in 'sending'. The claim with batch
  // size 0 takes nothing, so the failure report after it is refused for the same reason.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {R"({"MarkTransportDelivered":{"queue_id":"{id}","transport":"mesh","claimed_by":"w1"}})",
       to_json(records::queue_result::Err{"invalid state transition: " + not_sending})},
      {R"({"ClaimPendingOutbound":{"batch_size":0,"claim_duration_seconds":30,"claimed_by":"w1"}})",
       R"({"Rows":[]})"},
      {R"({"MarkTransportFailed":{"queue_id":"{id}","error_class":"io","error_detail":"reset","transport":"mesh",)"
       R"("next_attempt_after":"2000-01-01T00:00:00Z","claimed_by":"w1"}})",
       to_json(records::queue_result::Err{"invalid state transition: " + not_sending})},
  };
  for (const auto& [op, expected] : steps) EXPECT_EQ(reply(op), expected) << op;

  // Asks for up to five rows and gets the one that exists, now held by w1.
  auto claimed = json::parse_text(reply(R"({"ClaimPendingOutbound":[5,30,"w1"]})"));
  ASSERT_TRUE(claimed.has_value());
  // Checked with ASSERT because the next line reads element 0.
  ASSERT_EQ(claimed->find("Rows")->as_array().size(), 1u);
  EXPECT_EQ(claimed->find("Rows")->as_array()[0].find("status")->as_string(), "Sending");
  // The first of two attempts fails, so the row is to be retried as attempt 1. The next attempt
  // time is again in the past, which lets w2 claim the row straight away.
  EXPECT_EQ(reply(R"({"MarkTransportFailed":{"queue_id":"{id}","error_class":"io","error_detail":"reset",)"
                  R"("transport":"mesh","next_attempt_after":"2000-01-01T00:00:00Z","claimed_by":"w1"}})"),
            R"({"FailureOutcome":{"Retrying":{"attempt":1}}})");
  (void)reply(R"({"ClaimPendingOutbound":[5,30,"w2"]})");
  // w1 held the row earlier, but w2 has claimed it since. The same report is refused from w1 and
  // accepted from w2 just below.
  EXPECT_TRUE(reply(R"({"MarkTransportDelivered":{"queue_id":"{id}","transport":"mesh","claimed_by":"w1"}})")
                  .starts_with(R"({"Err":"invalid state transition: )"));
  EXPECT_EQ(reply(R"({"MarkTransportDelivered":{"queue_id":"{id}","transport":"mesh","claimed_by":"w2"}})"),
            R"("Unit")");
  // The digest is right but the sender is the row's own sender, not its destination, so the answer
  // is no row rather than an error.
  EXPECT_EQ(reply(R"({"MatchAckToOutbound":{"in_reply_to_sha256":)" + kDigest +
                  R"(,"ack_sender_key_id":"node-me"}})"),
            R"({"MaybeRowDetailed":null})");
  // Same digest, now from the destination, so the row is found.
  auto matched = json::parse_text(reply(R"({"MatchAckToOutbound":{"in_reply_to_sha256":)" + kDigest +
                                        R"(,"ack_sender_key_id":"node-peer"}})"));
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(matched->find("MaybeRowDetailed")->find("queue_id")->as_string(), id);
  EXPECT_EQ(
      reply(
          R"({"MarkAckReceived":{"queue_id":"{id}","ack_envelope_bytes":[9],"ack_sender_key_id":"node-peer"}})"),
      R"("Unit")");
  // Reads the row back to show that the acknowledgement did more than answer Unit: the status is
  // now Delivered.
  auto status = json::parse_text(reply(R"({"OutboundStatusOf":{"queue_id":"{id}"}})"));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->find("MaybeRowDetailed")->find("status")->as_string(), "Delivered");
  // On a row already Delivered, a cancel still answers Unit.
  EXPECT_EQ(reply(R"({"CancelOutbound":{"queue_id":"{id}"}})"), R"("Unit")");

  // Both spellings of an op without members must read. The count is 0, as the one row was
  // delivered and has an hour to live.
  EXPECT_EQ(reply(R"({"SweepTtlExpired":{}})"), R"({"Count":0})");
  EXPECT_EQ(reply(R"({"SweepTtlExpired":[]})"), R"({"Count":0})");
  EXPECT_EQ(reply(R"({"ListOutbound":{"filter":{"message_type":"Nothing"},"limit":10}})"), R"({"Rows":[]})");
  // A well-formed id that no row has answers null, not an error.
  EXPECT_EQ(reply(R"({"OutboundStatusOf":{"queue_id":"00000000-0000-4000-8000-000000000000"}})"),
            R"({"MaybeRowDetailed":null})");
  release_capsule_handle(handle);
}

// Runs the same walk once per backend, so both stores are held to identical replies.
class OutboundQueueCapsuleOn : public store::testing::EachBackend {};

TEST_P(OutboundQueueCapsuleOn, DrivesTheQueueStore) {
  store::testing::DualBackends& b = backends();
  if (on_postgres()) {
    store::PostgresBackend* pg = b.postgres();
    // Both keys named by the enqueue op are put into the store before the queue is driven.
    for (const char* key : {"node-me", "node-peer"}) store::testing::insert_fixture_key(*pg, key);
    // Sharing with an empty owner gives a pointer that never deletes the backend, which belongs to
    // the fixture. This works because the queue is used only within this call, while the fixture
    // is alive.
    drive_real_queue(
        store::postgres_outbound_queue(std::shared_ptr<store::PostgresBackend>(std::shared_ptr<void>(), pg)));
    // Keeps a PostgreSQL run from going on into the SQLite half.
    return;
  }
  for (const char* key : {"node-me", "node-peer"}) store::testing::insert_fixture_key(b.sqlite(), key);
  // Again a pointer that does not own its backend, here to the fixture's SQLite store.
  drive_real_queue(store::sqlite_outbound_queue(
      std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &b.sqlite())));
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboundQueueCapsuleOn, store::testing::each_backend(),
                         store::testing::backend_name);

}  // namespace outbound_queue_capsule_cases
}  // namespace
}  // namespace morva::persist::ffi
