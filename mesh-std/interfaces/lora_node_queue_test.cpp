// The send queue of a LoRa node loop (limit, priority lane, random start delay, spacing, flow
// control) and the fairness of the loop's wait.
#include "base/test_rows.hpp"
#include "mesh-std/interfaces/lora_node_link.hpp"
#include "mesh-std/interfaces/lora_node_test_support.hpp"

#include <gtest/gtest.h>

#include <set>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using lora::Clock;
using lora::SendQueue;

OutboundFrame packet(std::uint8_t tag, bool priority = false) { return OutboundFrame{Bytes{tag}, priority}; }

// In a KISS data frame byte 0 is the delimiter and byte 1 the command, so byte 2 is the tag. This
// holds for tags that need no escaping, that is, other than 0xC0 and 0xDB.
std::vector<std::uint8_t> tags(const SendQueue& queue) {
  std::vector<std::uint8_t> out;
  for (const lora::QueuedFrame& entry : queue.entries()) out.push_back(entry.frame[2]);
  return out;
}

// Each block uses a new queue with its own name, so the captured log lines can be told apart.
TEST(LoraSendQueue, LimitDropsTheOldestAndPriorityGoesAheadOfNormal) {
  test::LoraLogCapture logs;
  const auto now = Clock::now();
  {
    SendQueue queue("q", false, 1000, 50ms, [] { return 7; });
    // Tags 0 to 64 make 65 packets. Only the last one finds 64 entries waiting, so there is one
    // warning, tag 0 is dropped and tag 1 becomes the front.
    for (int i = 0; i < 65; ++i) queue.enqueue(packet(static_cast<std::uint8_t>(i)), now);
    EXPECT_EQ(logs.count("q: send queue full, dropping oldest"), 1u);
    ASSERT_EQ(queue.entries().size(), 64u);
    EXPECT_EQ(queue.entries().front().frame[2], 1);
    EXPECT_EQ(queue.entries().back().frame[2], 64);
  }
  {
    SendQueue queue("p", false, 1000, 50ms, [] { return 7; });
    queue.enqueue(packet(0xA1), now);
    queue.enqueue(packet(0xA2), now);
    queue.enqueue(packet(0xB1, true), now);
    // The scan passes B1 and stops at A1, which gives the position 1 expected in the log line
    // below.
    queue.enqueue(packet(0xB2, true), now);
    EXPECT_EQ(tags(queue), (std::vector<std::uint8_t>{0xB1, 0xB2, 0xA1, 0xA2}));
    EXPECT_TRUE(logs.has("p: send queue: 4 packets (priority insert at 1)"));
  }
  {
    SendQueue queue("f", false, 1000, 50ms, [] { return 7; });
    for (int i = 0; i < 64; ++i) queue.enqueue(packet(static_cast<std::uint8_t>(i), true), now);
    // With nothing but priority frames waiting, the newcomer still displaces the front one and
    // lands at the very end.
    queue.enqueue(packet(0xEE, true), now);
    ASSERT_EQ(queue.entries().size(), 64u);
    EXPECT_EQ(queue.entries().front().frame[2], 1);
    EXPECT_EQ(queue.entries().back().frame[2], 0xEE);
  }
  // The frame is built once and the payload length is the packet's, not the escaped frame's.
  SendQueue queue("e", false, 1000, 50ms, [] { return 7; });
  // 0xC0 is escaped as DB DC and 0xDB as DB DD, so three payload bytes become five; the command
  // and two delimiters bring the frame to eight.
  queue.enqueue(OutboundFrame{Bytes{0xC0, 0xDB, 0x01}, false}, now);
  EXPECT_EQ(queue.entries().front().payload_len, 3u);
  EXPECT_EQ(queue.entries().front().frame, (Bytes{0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}));
}

// Walks one queue through a full cycle of delay, frame, spacing, second frame and running empty,
// passing the same `now` throughout so that deadlines can be compared exactly.
TEST(LoraSendQueue, StartDelaySpacingAndPriorityBypass) {
  test::LoraLogCapture logs;
  const auto now = Clock::now();
  // Captured by reference, so the test can change the next draw partway through.
  std::uint64_t draw = 1234;
  SendQueue queue("j", false, 1000, 50ms, [&draw] { return draw; });

  // An idle queue: a normal packet draws the start delay (R mod jitter bound).
  queue.enqueue(packet(1), now);
  EXPECT_FALSE(queue.may_transmit());
  ASSERT_TRUE(queue.transmit_deadline());
  // 1234 modulo the bound of 1000 leaves 234.
  EXPECT_EQ(*queue.transmit_deadline(), now + 234ms);
  EXPECT_TRUE(logs.has("j: send queue: 1 packets, jitter 234ms"));
  // A priority packet during the delay waits for it, then goes first.
  queue.enqueue(packet(2, true), now);
  EXPECT_FALSE(queue.may_transmit());
  // The deadline is unchanged: the priority packet neither shortens the delay nor draws another.
  EXPECT_EQ(*queue.transmit_deadline(), now + 234ms);
  queue.on_transmit_timer();
  ASSERT_TRUE(queue.may_transmit());
  auto first = queue.take_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame[2], 2);
  queue.on_transmitted(now);
  EXPECT_FALSE(queue.may_transmit());
  // The spacing replaces the start delay, which the timer call had already cleared.
  EXPECT_EQ(*queue.transmit_deadline(), now + 50ms);
  // After the spacing the backlog goes on without a new delay.
  queue.on_transmit_timer();
  auto second = queue.take_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame[2], 1);
  queue.on_transmitted(now);
  // The timer restores the permission while nothing is queued, which sets up the empty `take_next`
  // that follows.
  queue.on_transmit_timer();
  // The queue ran empty: sending is no longer permitted and the next packet draws a new delay.
  EXPECT_FALSE(queue.take_next());
  EXPECT_FALSE(queue.may_transmit());
  draw = 0;
  queue.enqueue(packet(3), now);
  EXPECT_EQ(*queue.transmit_deadline(), now);  // a draw of 0 arms a timer that is already due

  // An idle queue lets a priority packet go at once.
  SendQueue idle("b", false, 1000, 50ms, [] { return 999; });
  idle.enqueue(packet(9, true), now);
  // The draw of 999 is never used: with no deadline running, the permission is given inside
  // `enqueue` and no timer is armed.
  EXPECT_TRUE(idle.may_transmit());
  EXPECT_FALSE(idle.transmit_deadline());
  EXPECT_TRUE(logs.has("b: send queue: 1 packets (priority bypass jitter)"));
}

struct FlowCase {
  const char* name;
  bool flow_control;
  bool ready_before_spacing_ends;
  // Read only in rows where the ready report does not come before the spacing ends.
  bool second_may_go_without_ready;
};

// A function-local static is built on first call, so it exists when the suite is registered during
// static initialisation, and the parameters and row names come from the same vector.
const std::vector<FlowCase>& flow_cases() {
  static const std::vector<FlowCase> cases = {
      {"flow control, ready before the spacing ends", true, true, false},
      {"flow control, ready after it", true, false, false},
      {"no flow control", false, false, true}};
  return cases;
}

class LoraSendQueueFlow : public ::testing::TestWithParam<FlowCase> {};

// Sends one frame and then opens the two gates, timer and ready report, in the order the row
// gives, checking the permission after each step.
TEST_P(LoraSendQueueFlow, FlowControlWaitsForReadyAfterEachFrame) {
  const auto now = Clock::now();
  const FlowCase& c = GetParam();
  SendQueue queue("fc", c.flow_control, 1000, 50ms, [] { return 0; });
  queue.enqueue(packet(1, true), now);
  // The first priority packet has already given the permission; this one just queues behind it,
  // leaving a frame for the second round.
  queue.enqueue(packet(2, true), now);
  ASSERT_TRUE(queue.may_transmit());  // the first frame never waits for the device
  ASSERT_TRUE(queue.take_next());
  queue.on_transmitted(now);
  if (c.ready_before_spacing_ends) queue.on_device_ready();
  // Holds in every row: even with the device ready, the spacing timer has not run out yet.
  EXPECT_FALSE(queue.may_transmit());
  queue.on_transmit_timer();
  if (c.ready_before_spacing_ends) {
    EXPECT_TRUE(queue.may_transmit());
    return;
  }
  // With the spacing over, flow control alone decides: its row still waits for the report, the row
  // without it may send.
  EXPECT_EQ(queue.may_transmit(), c.second_may_go_without_ready) << c.flow_control;
  queue.on_device_ready();
  EXPECT_TRUE(queue.may_transmit());
}

INSTANTIATE_TEST_SUITE_P(Rows, LoraSendQueueFlow, ::testing::ValuesIn(flow_cases()),
                         morva::test::row_names(flow_cases(), &FlowCase::name));

// A port that always has one byte to give.
class EndlessPort final : public lora::LoraNodePort {
 public:
  // Writes to the first element unconditionally, so the buffer passed in must not be empty.
  std::optional<lora::ReadResult> try_read(std::span<std::uint8_t> buffer) override {
    buffer[0] = 0x42;
    return lora::ReadResult(1);
  }
  std::expected<std::optional<std::size_t>, StackError> try_write(ByteView bytes) override {
    return std::optional<std::size_t>(bytes.size());
  }
  std::optional<std::expected<void, StackError>> try_flush() override {
    return std::expected<void, StackError>{};
  }
};

// Both timers are already due, and the port and channel always have something, so the source at
// the start index should win each round.
TEST(LoraEventWait, EveryReadySourceIsChosenAndADisabledOneNever) {
  EndlessPort port;
  std::vector<std::uint8_t> buffer(1024);
  auto [sender, receiver] = make_channel<OutboundFrame>(1000);
  // Each half of the test takes about 50 packets, one for every fourth start index, so the channel
  // cannot run dry and stop being ready.
  for (int i = 0; i < 1000; ++i) (void)sender.try_send(OutboundFrame{Bytes{1}, false});
  const auto now = Clock::now();
  for (bool timer_armed : {true, false}) {
    std::set<lora::EventSource> seen;
    for (unsigned round = 0; round < 200; ++round) {
      lora::EventSources sources{port, buffer, receiver, now - 1ms, now - 1ms, {}};
      if (!timer_armed) {
        sources.transmit_deadline.reset();
        sources.disabled[2] = true;
      }
      // Starts cycle through 0 to 3. With the timer disabled, start 2 falls through to the
      // heartbeat, which leaves three distinct sources.
      auto event = lora::poll_event(sources, round % 4, now);
      ASSERT_TRUE(event);
      seen.insert(event->source);
    }
    EXPECT_EQ(seen.size(), timer_armed ? 4u : 3u);
    EXPECT_EQ(seen.contains(lora::EventSource::TransmitTimer), timer_armed);
  }
  // With every sender gone the outgoing source reports the end.
  auto [gone_sender, gone_receiver] = make_channel<OutboundFrame>(1);
  gone_sender.reset();
  // Read and timer are disabled and the heartbeat is an hour away, so only the closed channel can
  // produce an event.
  lora::EventSources sources{port, buffer, gone_receiver, std::nullopt, now + 1h, {true, false, true, false}};
  auto event = lora::poll_event(sources, 0, now);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->source, lora::EventSource::Outgoing);
  EXPECT_FALSE(event->outgoing);
}

TEST(LoraEventWait, RandomStartPicksEachReadySourceOverManyWaits) {
  EndlessPort port;
  std::vector<std::uint8_t> buffer(1024);
  auto [sender, receiver] = make_channel<OutboundFrame>(500);
  // At most 200 of the 500 packets are taken, so the outgoing source stays ready in every wait.
  for (int i = 0; i < 500; ++i) (void)sender.try_send(OutboundFrame{Bytes{1}, false});
  auto signal = iface::TaskSignal::create();
  // A null detach flag counts as not detached, so these waits cannot throw `Detached`.
  lora::TaskWake wake(signal, nullptr);
  std::promise<std::set<lora::EventSource>> done;
  asio::co_spawn(
      iface::runtime(),
      [&]() -> lora::Awaitable<void> {
        std::set<lora::EventSource> seen;
        const auto now = Clock::now();
        for (int i = 0; i < 200; ++i) {
          // Deadlines equal to `now` are already due, so every wait finds something on its first
          // poll and only the random start decides what it returns.
          lora::EventSources sources{port, buffer, receiver, now, now, {}};
          seen.insert((co_await lora::wait_event(sources, wake)).source);
        }
        done.set_value(seen);
      },
      asio::detached);
  // Blocking here keeps the locals captured by reference in place while the waits run. With evenly
  // spread starts, the chance that a given source is missed 200 times is 0.75 to the power 200,
  // roughly 1e-25.
  EXPECT_EQ(done.get_future().get().size(), 4u);
}

}  // namespace
}  // namespace morva::mesh
