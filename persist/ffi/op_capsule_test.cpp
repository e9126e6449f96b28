// The op-task cell: one answer whether it runs, faults or is dropped; handles released through
// their table's drop slot; the blocking consumer call against a capsule that echoes its op, from
// outside the runtime and from its own workers.
#include "persist/ffi/op_capsule.hpp"

#include "base/test_rows.hpp"
#include "persist/ffi/executor_capsule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace morva::persist::ffi {
namespace {

// Collects answers in arrival order, with nullopt for a null text. A vector rather than one slot,
// so a second answer to the same task shows up as a size of 2.
struct Answers {
  std::vector<std::optional<std::string>> seen;
};

void record_answer(void* context, const std::uint8_t* text, std::size_t length) {
  auto* answers = static_cast<Answers*>(context);
  // The pointer, not the length, tells a drop from an empty result: an empty string still passes a
  // non-null pointer with length 0 and is recorded as "".
  if (text == nullptr) {
    answers->seen.emplace_back(std::nullopt);
    return;
  }
  answers->seen.emplace_back(std::string(reinterpret_cast<const char*>(text), length));
}

std::string fault_text(std::string_view what) { return "fault: " + std::string(what); }

// One row: `run` picks run_task or drop_task, and an `expected` of nullopt means the callback must
// get a null text.
struct OpTaskCase {
  const char* name;
  OpBody body;
  bool run;
  std::optional<std::string> expected;
};

const std::vector<OpTaskCase>& op_task_answers_cases() {
  static const std::vector<OpTaskCase> cases = {
      {"run", [] { return std::string(R"({"KeyId":"k"})"); }, true, R"({"KeyId":"k"})"},
      {"empty answer", [] { return std::string(); }, true, ""},
      {"body throws", []() -> std::string { throw std::runtime_error("boom"); }, true, "fault: boom"},
      {"body throws a non-exception", []() -> std::string { throw 7; }, true,
       "fault: task failed with a non-standard exception"},
      {"dropped unrun", [] { return std::string("never"); }, false, std::nullopt},
  };
  return cases;
}

class OpTaskAnswers : public ::testing::TestWithParam<OpTaskCase> {};

TEST_P(OpTaskAnswers, AnswersOnceWhetherRunFaultedOrDropped) {
  const OpTaskCase& c = GetParam();
  Answers answers;
  // The body is copied out of the row, while `answers` is passed by address. That is enough
  // because run_task and drop_task both answer before they return.
  TaskOpaque* task = make_op_task(c.body, &fault_text, &record_answer, &answers);
  if (c.run)
    run_task(task);
  else
    drop_task(task);
  // Must stop the test on failure, since the next line indexes the first element.
  ASSERT_EQ(answers.seen.size(), 1u) << c.name;
  EXPECT_EQ(answers.seen[0], c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, OpTaskAnswers, ::testing::ValuesIn(op_task_answers_cases()),
                         morva::test::row_names(op_task_answers_cases(), &OpTaskCase::name));

// The flag starts as true, so the test also fails if the callback never runs.
TEST(OpTask, ReleasesWhatTheBodyHeldBeforeAnswering) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  bool alive_at_answer = true;
  struct Context {
    std::weak_ptr<int>* watch;
    bool* alive;
  } context{&watch, &alive_at_answer};
  // The move leaves the task's body as the only owner of the int, so the weak pointer expires in
  // the callback only if the body was cleared first.
  TaskOpaque* task = make_op_task([held = std::move(held)] { return std::string("x"); }, &fault_text,
                                  [](void* c, const std::uint8_t*, std::size_t) {
                                    auto* ctx = static_cast<Context*>(c);
                                    *ctx->alive = !ctx->watch->expired();
                                  },
                                  &context);
  run_task(task);
  EXPECT_FALSE(alive_at_answer);
}

// A capsule whose op answers "echo:" and the op text; it counts its drops.
int g_echo_drops = 0;
// Copies both the op text and the prefix into the body, because the task may run after the
// caller's buffer is gone.
TaskOpaque* echo_build(void* data, const std::uint8_t* op, std::size_t length, OpReplyCallback callback,
                       void* context) {
  std::string text(reinterpret_cast<const char*>(op), length);
  std::string prefix = *static_cast<std::string*>(data);
  return make_op_task([prefix, text] { return prefix + text; }, &fault_text, callback, context);
}
// Only counts: `data` points at a string on the test's stack, which must not be freed here.
void echo_drop(void*) { ++g_echo_drops; }
constexpr OpCapsuleTable ECHO_TABLE{1, 0, &echo_build, &echo_drop};

TEST(OpCapsule, BlockingCallGetsTheAnswerFromARuntimeThread) {
  auto runtime = Runtime::start({2, "echo-rt"});
  ASSERT_TRUE(runtime.has_value());
  AsyncExecutor* executor = new_async_executor(*runtime);
  std::string prefix = "echo:";
  OpCapsuleHandle* handle = new_op_capsule_handle(&prefix, &ECHO_TABLE);
  EXPECT_EQ(announced_abi_version(*handle->vtable), 1u);

  // The test thread is not a runtime thread, so call_op spawns the task and waits on its slot.
  EXPECT_EQ(call_op_blocking(*handle, *executor, R"({"KeyId":{}})"), R"(echo:{"KeyId":{}})");
  EXPECT_EQ(call_op_blocking(*handle, *executor, ""), "echo:");

  // The counter is global and other tests release echo handles too, so it is reset just before the
  // release being measured.
  g_echo_drops = 0;
  release_capsule_handle(handle);
  EXPECT_EQ(g_echo_drops, 1);
  release_capsule_handle(executor);
}

// A runtime's own workers that ask through its executor are answered however few they are, also
// when every one of them asks at once: none of them waits for a worker that is not free.
TEST(OpCapsule, ItsRuntimesOwnWorkersAreAnsweredEvenWhenAllOfThemAsk) {
  for (const std::size_t workers : {1U, 2U}) {
    SCOPED_TRACE(workers);
    auto runtime = Runtime::start({workers, "echo-rt"});
    ASSERT_TRUE(runtime.has_value());
    AsyncExecutor* executor = new_async_executor(*runtime);
    std::string prefix = "echo:";
    OpCapsuleHandle* handle = new_op_capsule_handle(&prefix, &ECHO_TABLE);

    // Each job waits here until every worker holds one, so no worker is free when call_op starts.
    // With 2 workers, both are blocked until the second arrives.
    std::latch all_taken(static_cast<std::ptrdiff_t>(workers));
    std::vector<std::promise<std::expected<std::string, OpCallEnd>>> asked(workers);
    for (auto& answer : asked) {
      (*runtime)->spawn([&all_taken, &answer, handle, executor] {
        all_taken.arrive_and_wait();
        // On a worker, call_op finds its own runtime behind the executor and runs the task in
        // place. If it spawned instead, the time-out would end the wait with timed_out, not a
        // hang.
        answer.set_value(call_op(*handle, *executor, "x", std::chrono::seconds(5)));
      });
    }
    // Waiting for every answer also keeps the handles, the prefix and the latch alive while the
    // jobs use them. An error result compares unequal to the text.
    for (auto& answer : asked) EXPECT_EQ(answer.get_future().get(), "echo:x");

    release_capsule_handle(handle);
    release_capsule_handle(executor);
  }
}

// With the low word 1 and the high word 0, a little-endian 64-bit read gives 1 + 0 * 2^32 = 1.
TEST(OpCapsule, TableVersionReadsAsOneAtEitherWidth) {
  std::uint64_t wide = 0;
  std::memcpy(&wide, &ECHO_TABLE, sizeof wide);
  EXPECT_EQ(wide, 1u);
}

}  // namespace
}  // namespace morva::persist::ffi
