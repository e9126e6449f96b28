// Fuzz target: one op text as another module hands it to the signer, outbound-queue and
// directory capsules (the first byte picks the capsule, the rest is the op). Each runs its task
// to its end over stand-ins that sign and store nothing (the directory is an empty in-memory one).
// Properties: every op is answered exactly once, and the answer reads back as the capsule's
// result type; the signer never signs bytes its signing-input check refuses; a directory op text
// that does not read is answered with the parse failure.
#include "fuzz/fuzz_check.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/ffi/directory_ops_capsule.hpp"
#include "persist/ffi/outbound_queue_capsule.hpp"
#include "persist/ffi/signer_capsule.hpp"

#include <memory>
#include <string>

using morva::fuzz::check;
namespace ffi = morva::persist::ffi;
namespace records = morva::persist::records;
namespace store = morva::persist::store;

namespace {

// A queue that refuses every call.
class RefusingQueue final : public store::OutboundQueue {
  using Error = records::OutboundQueueError;
  // Converts to the result type of every override whatever its value type, void included, so all
  // of them can fail the same way.
  static std::unexpected<Error> no() { return std::unexpected(Error(Error::Kind::Backend, "fuzz")); }

 public:
  store::QueueResult<std::string> enqueue_outbound(const records::queue_op::EnqueueOutbound&) override {
    return no();
  }
  // Default arguments are taken from the static type of the call, so the default has to be
  // repeated here for calls made through this class.
  store::QueueResult<std::vector<records::OutboundQueueRow>> claim_pending_outbound(
      std::int64_t, std::int64_t, std::string_view, const store::ClaimSpread& = {}) override {
    return no();
  }
  store::QueueResult<void> mark_transport_delivered(std::string_view, std::string_view,
                                                    std::string_view) override {
    return no();
  }
  store::QueueResult<records::FailureOutcome> mark_transport_failed(std::string_view, std::string_view,
                                                                    std::string_view, std::string_view,
                                                                    std::string_view,
                                                                    morva::Timestamp) override {
    return no();
  }
  store::QueueResult<void> mark_replay_resolved(std::string_view, std::string_view) override { return no(); }
  // An error is not the same as an empty optional, which would report a successful search that
  // matched nothing.
  store::QueueResult<std::optional<records::OutboundQueueRow>> match_ack_to_outbound(
      const records::Sha256Bytes&, std::string_view) override {
    return no();
  }
  store::QueueResult<void> mark_ack_received(std::string_view, std::string_view, morva::ByteView) override {
    return no();
  }
  // The sweeps fail instead of returning 0, so a refusal can't pass for a sweep that found nothing
  // to do.
  store::QueueResult<std::int64_t> sweep_ack_timeouts() override { return no(); }
  store::QueueResult<std::int64_t> sweep_ttl_expired() override { return no(); }
  store::QueueResult<std::int64_t> sweep_expired_claims() override { return no(); }
  store::QueueResult<std::optional<records::OutboundQueueRow>> outbound_status(std::string_view) override {
    return no();
  }
  store::QueueResult<std::vector<records::OutboundQueueRow>> list_outbound(const records::OutboundFilter&,
                                                                           std::int64_t) override {
    return no();
  }
  store::QueueResult<void> cancel_outbound(std::string_view) override { return no(); }
  store::QueueResult<void> replay_abandoned(std::string_view) override { return no(); }
  store::QueueResult<void> hold_outbound(std::string_view, std::string_view, morva::Timestamp) override {
    return no();
  }
  store::QueueResult<std::int64_t> reschedule_destination(std::string_view, std::optional<morva::Timestamp>,
                                                          morva::Timestamp, morva::Timestamp) override {
    return no();
  }
  // Durable intake is refused like everything else, so an op that gets as far as this queue
  // exercises the capsule's error path, never its success path.
  store::QueueResult<store::DurableTake> take_durable_message(std::string_view, std::string_view,
                                                              const store::DurableMessageId&,
                                                              const records::Sha256Bytes&,
                                                              const store::DurableEvent&, std::int64_t,
                                                              std::int64_t) override {
    return no();
  }
  store::QueueResult<std::optional<store::DurableTake>> find_durable_message(std::string_view,
                                                                             std::string_view,
                                                                             const store::DurableMessageId&,
                                                                             std::int64_t) override {
    return no();
  }
  store::QueueResult<void> hand_durable_message(std::string_view, std::string_view,
                                                const store::DurableMessageId&) override {
    return no();
  }
  store::QueueResult<std::vector<store::WaitingDurableEvent>> waiting_durable_events(std::string_view,
                                                                                     std::uint32_t,
                                                                                     std::int64_t) override {
    return no();
  }
  store::QueueResult<std::vector<store::WaitingDurableEvent>> sweep_durable_intake(std::string_view,
                                                                                   std::int64_t,
                                                                                   std::int64_t) override {
    return no();
  }
  store::QueueResult<void> raise_replay_horizon(std::string_view, std::string_view, std::string_view,
                                                morva::Timestamp, morva::ByteView) override {
    return no();
  }
  store::QueueResult<std::vector<store::ReplayHorizon>> replay_horizons(std::string_view) override {
    return no();
  }
  store::QueueResult<void> answer_durable_message(std::string_view, std::string_view,
                                                  const records::Sha256Bytes&, std::string_view) override {
    return no();
  }
};

// Filled by the completion callback during a run. The count is kept beside the text because a
// second answer would overwrite the first and otherwise go unnoticed.
struct Answers {
  int count = 0;
  std::string text;
};

// Builds the op's task, runs it and returns the answer text. The answers live on this stack frame
// and the task holds a pointer to them, so the task must be finished before this returns.
std::string run(const ffi::OpCapsuleHandle& handle, const std::uint8_t* op, std::size_t size) {
  Answers answers;
  // The lambda captures nothing so that it can convert to a plain function pointer; its state
  // arrives through the context argument instead.
  ffi::TaskOpaque* task = handle.vtable->build_op(
      handle.data, op, size,
      [](void* context, const std::uint8_t* result, std::size_t length) {
        auto* a = static_cast<Answers*>(context);
        // Counted before the null test, so a null result is still an answer and leaves the text as
        // it was.
        ++a->count;
        // Copies by length, so the result needs neither a terminating NUL nor to outlive the
        // callback.
        if (result != nullptr) a->text.assign(reinterpret_cast<const char*>(result), length);
      },
      &answers);
  ffi::run_task(task);
  // Has to follow the run: a count of 0 means the op was dropped, 2 that it was completed twice.
  check(answers.count == 1, "op answered other than once");
  return answers.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no capsule to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  // The three handles are built once, on the first non-empty input, and reused for the life of the
  // process. Anything an op leaves behind in a capsule is therefore visible to later inputs, which
  // matters when reproducing a failure from a single input.
  static ffi::OpCapsuleHandle* signer = ffi::new_signer_ops_handle(
      {"fuzz", std::make_shared<morva::keyring::Ed25519SoftwareSigner>("fuzz"), nullptr});
  static ffi::OpCapsuleHandle* queue = ffi::new_outbound_queue_ops_handle(std::make_shared<RefusingQueue>());
  static ffi::OpCapsuleHandle* directory =
      ffi::new_directory_ops_handle(std::make_shared<morva::persist::federation::testing::FakeDirectory>());
  // The remainder picks the capsule: first byte 5 goes to the directory, 3 to the signer and 4 to
  // the queue. A one-byte input hands the capsule an op of length zero.
  if (data[0] % 3 == 2) {
    const std::string answer = run(*directory, data + 1, size - 1);
    auto result = morva::json::read_text<records::DirectoryOpResult>(answer);
    check(result.has_value(), "directory answer does not read back");
    // Reads the same bytes again, apart from the capsule, to learn which kind of answer it owed.
    const bool read = records::directory_op_from_slice(morva::ByteView(data + 1, size - 1)).has_value();
    // The message prefix separates ops that did not read from ops that read and then failed in the
    // directory, since both are answered with Err.
    const bool parse_failure =
        std::holds_alternative<records::directory_result::Err>(*result) &&
        std::get<records::directory_result::Err>(*result).message.starts_with("directory op parse failure: ");
    // Exactly one of the two must hold. An unreadable op answered with success gives false and
    // false, and a readable op reported as a parse failure gives true and true; both fail.
    check(read != parse_failure, "directory op reading and answer disagree");
  } else if (data[0] % 3 == 0) {
    const std::string answer = run(*signer, data + 1, size - 1);
    auto result = morva::json::read_text<records::SignerOpResult>(answer);
    check(result.has_value(), "signer answer does not read back");
    auto op = records::signer_op_from_slice(morva::ByteView(data + 1, size - 1));
    // Ops that do not read, and ops other than Sign, have no signing input to judge, so for them a
    // readable answer is enough.
    if (op && std::holds_alternative<records::signer_op::Sign>(*op)) {
      // Applies the signing-input check directly to the op's data, giving the expected decision to
      // hold against the capsule's answer.
      const bool allowed =
          ffi::check_edge_signing_input(std::get<records::signer_op::Sign>(*op).data).has_value();
      // Recognised by its prefix, so rewording that message in the capsule breaks this target. An
      // error with another message is not counted as a refusal, which lets an allowed input fail
      // to sign for other reasons.
      const bool refused =
          std::holds_alternative<records::signer_result::Err>(*result) &&
          std::get<records::signer_result::Err>(*result).message.starts_with("signer op refused: ");
      // Catches both directions: an allowed input that was refused, and a disallowed one that got
      // a signature or some other error.
      check(allowed != refused, "envelope check and answer disagree");
    }
  } else {
    // The queue refuses every call, so there is no outcome to compare; what is tested is that any
    // op text still gets one well-formed answer.
    const std::string answer = run(*queue, data + 1, size - 1);
    check(morva::json::read_text<records::OutboundQueueOpResult>(answer).has_value(),
          "queue answer does not read back");
  }
  return 0;
}
