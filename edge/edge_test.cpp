/*
 * Exercises the edge from its parts up to the running inbound loop: building and its refusals,
 * overrides, registries, metric keys, the inbound channel, pending answers and dispatch. EdgeSetup
 * supplies the fakes and signed envelopes for the tests that need an edge, and scripted transports
 * and pipelines stand at both ends of the inbound path: a transport's listen sends into the
 * channel, the loop receives, and the pipeline's dispatch records what arrived. Channel tests
 * drive coroutines on a real runtime while the test thread blocks on futures. Many of those waits
 * are bounded, so that a lost wake shows as a failed check instead of a hang. Short sleeps give a
 * task time to start waiting before the next step, so their place in the sequence matters.
 */
#include "edge/edge.hpp"

#include "base/byte_strings.hpp"
#include "base/test_must.hpp"
#include "base/test_rows.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/envelope_signing.hpp"

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace morva::edge {
namespace {

using testing::FakeOutboundQueue;
using testing::run_on;
using testing::ScriptedTransport;
using testing::test_runtime;
using testing::TestIdentity;
namespace ft = persist::federation::testing;

// The parts of a buildable edge, held by shared pointer so that a test can go on using them after
// the edge has taken them. "me" signs for the edge itself; "sender" plays a remote peer.
struct EdgeSetup {
  TestIdentity me{"me", 1};
  TestIdentity sender{"sender", 2};
  std::shared_ptr<ft::FakeDirectory> directory = std::make_shared<ft::FakeDirectory>();
  std::shared_ptr<FakeOutboundQueue> queue = std::make_shared<FakeOutboundQueue>();
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();

  // Both keys go into the directory before an edge exists. Without the sender's row,
  // envelope_from_sender would make envelopes signed by a key the directory does not know, and the
  // row expecting Received would fail.
  EdgeSetup() {
    directory->keys.push_back(me.row());
    directory->keys.push_back(sender.row());
  }
  // Each call starts a new builder on the same fakes, so two edges built from one setup share
  // directory, queue and transport. It already adds one transport: a test that calls
  // with_transport on the result ends up with two.
  EdgeBuilder builder() const {
    return EdgeBuilder()
        .with_directory(directory)
        .with_outbound_queue(queue)
        .with_local_signer(me.identity)
        .with_transport(transport);
  }
  std::shared_ptr<Edge> edge(EdgeBuilder b) const {
    auto built = build_edge(std::move(b));
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // successful result. A fatal ASSERT cannot stand here because the function returns a value.
    EXPECT_TRUE(built) << built.error().message();
    return *built;
  }
  // Gives the serialised bytes of a signed OpaqueEvent, as they would come off a transport. The
  // default destination is the key id the edge signs with; another destination gives an envelope
  // that is well signed but not meant for this edge.
  Bytes envelope_from_sender(std::string destination = "me") const {
    auto envelope = build_envelope(wire::MessageType::OpaqueEvent, sender.key_id, destination,
                                   wire::OpaqueEvent{7, {1, 2}});
    EXPECT_TRUE(envelope);
    // Signing comes before to_writer, because the text must already carry the signature.
    EXPECT_TRUE(sign_envelope(*sender.identity, *envelope));
    std::string text;
    envelope->to_writer(text);
    return to_bytes(text);
  }
};

// One incomplete builder and the exact error text it must give. The setup is passed in when the
// row runs, so the table holds no fakes of its own.
struct MissingPartCase {
  const char* name;
  std::function<EdgeBuilder(EdgeSetup&)> make;
  const char* message;
};

// The rows fix the order of the checks: directory, outbound queue, local signer, transport. With
// nothing set only the directory is named, and each row after the second adds one more part and
// moves the error on by one. The static lives inside a function because the suite's instantiation
// reads the table twice while the program is still initialising, and it must be built by then.
const std::vector<MissingPartCase>& missing_part_cases() {
  static const std::vector<MissingPartCase> cases = {
      {"nothing set", [](EdgeSetup&) { return EdgeBuilder(); }, "config error: directory not set"},
      {"no directory, rest set",
       [](EdgeSetup& s) {
         // Starts from an empty builder, since EdgeSetup::builder() would already have set the
         // directory.
         return EdgeBuilder()
             .with_outbound_queue(s.queue)
             .with_local_signer(s.me.identity)
             .with_transport(s.transport);
       },
       "config error: directory not set"},
      {"no queue", [](EdgeSetup& s) { return EdgeBuilder().with_directory(s.directory); },
       "config error: outbound queue not set"},
      {"no signer",
       [](EdgeSetup& s) { return EdgeBuilder().with_directory(s.directory).with_outbound_queue(s.queue); },
       "config error: local signer not set"},
      {"no transport",
       [](EdgeSetup& s) {
         return EdgeBuilder()
             .with_directory(s.directory)
             .with_outbound_queue(s.queue)
             .with_local_signer(s.me.identity);
       },
       "config error: no transport configured"},
  };
  return cases;
}

class EdgeBuildMissingParts : public ::testing::TestWithParam<MissingPartCase> {};

// Compares the whole message, so a change of wording fails here just as a change in the order of
// the checks does.
TEST_P(EdgeBuildMissingParts, RefusesMissingPartsInOrder) {
  const MissingPartCase& c = GetParam();
  EdgeSetup s;
  auto built = build_edge(c.make(s));
  ASSERT_FALSE(built) << c.name;
  EXPECT_EQ(built.error().message(), c.message) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, EdgeBuildMissingParts, ::testing::ValuesIn(missing_part_cases()),
                         morva::test::row_names(missing_part_cases(), &MissingPartCase::name));

// Objects handed to the builder are compared by address, so an edge that copied them or made its
// own would fail. The second half leaves them out and looks at what the build made instead.
TEST(EdgeBuild, CreatesWhatIsNotGivenAndKeepsWhatIs) {
  EdgeSetup s;
  auto events = std::make_shared<EdgeEvents>(4);
  auto reach = std::make_shared<ReachabilityTracker>(60);
  auto second = std::make_shared<ScriptedTransport>(TransportSendOutcome::delivered(), "http");
  auto edge = s.edge(
      s.builder()
          .with_transport(second)
          .with_events(events)
          .with_reachability(reach)
          .with_canonical_bootstrap_peers({{"boot-1", "AAAA", "", {}, {}}, {"boot-2", "BBBB", "b", {}, {}}}));
  // The setup's own transport was added first and "http" second; the edge keeps them in the order
  // they were added.
  EXPECT_EQ(edge->transports().size(), 2u);
  EXPECT_EQ(edge->transports()[0]->id(), "mesh");
  EXPECT_EQ(edge->transports()[1]->id(), "http");
  EXPECT_EQ(edge->events_handle(), events);
  EXPECT_EQ(edge->reachability_handle(), reach);
  EXPECT_EQ(edge->bootstrap_peer_ids(), (std::set<std::string>{"boot-1", "boot-2"}));
  EXPECT_TRUE(edge->is_bootstrap_peer("boot-1"));
  // The edge's own key is in the directory, but that does not make it a bootstrap peer.
  EXPECT_FALSE(edge->is_bootstrap_peer("me"));
  EXPECT_EQ(edge->signer_key_id(), "me");
  EXPECT_EQ(edge->pending_opaque_requests().size(), 0u);

  // The lambda runs on the spot to change one field of the default configuration. No tracker is
  // given here, so the 77 read back below shows that the build made one from
  // reachability_window_secs.
  auto plain = s.edge(s.builder().with_config([] {
    EdgeConfig c = EdgeConfig::make_default();
    c.reachability_window_secs = 77;
    return c;
  }()));
  EXPECT_EQ(plain->reachability().window_secs(), 77u);
  EXPECT_FALSE(plain->probe_observer());
  EXPECT_FALSE(plain->preloaded_text());
}

TEST(EdgeBuild, DetectionSinkReleasedWhenDetectorOff) {
  EdgeSetup s;
  // Only ownership matters here, so an int stands behind the sink pointer and no call goes through
  // it. The deleter casts back to int, so that delete gets the type that new made.
  std::shared_ptr<DetectionSink> sink(reinterpret_cast<DetectionSink*>(new int(0)),
                                      [](DetectionSink* p) { delete reinterpret_cast<int*>(p); });
  std::weak_ptr<DetectionSink> watch = sink;
  // The pointer is moved in: a copy left in the test would keep the object alive and the watch
  // could not expire. The temporary builder is gone by the end of this statement, so at the check
  // below only the edge could still hold the sink.
  auto edge = s.edge(s.builder().with_detection_sink(std::move(sink)));
  EXPECT_FALSE(edge->probe_observer());
  EXPECT_TRUE(watch.expired());
}

// What the file holds and what reading it must give; an empty expected value means that the text
// is left out.
struct PreloadedTextCase {
  const char* name;
  std::optional<std::string> content;  // none: no file
  std::optional<std::string> expected;
};

// The length rows bracket the limit: 256 bytes are kept whole and 300 give nothing at all, not a
// shortened text. White space is cut at both ends, so " \t\n" leaves nothing and counts as no
// text.
const std::vector<PreloadedTextCase>& preloaded_text_cases() {
  static const std::vector<PreloadedTextCase> cases = {
      {"trimmed", "  abc \n", "abc"},
      {"300 bytes", std::string(300, 'x'), std::nullopt},
      {"256 bytes kept", std::string(256, 'y'), std::string(256, 'y')},
      {"only white space", " \t\n", std::nullopt},
      {"not utf-8", std::string("\xff\xfe"), std::nullopt},
      {"missing file", std::nullopt, std::nullopt},
  };
  return cases;
}

// The process id keeps test programs that run side by side out of each other's directory. Tests
// within one process share the name, so each one removes the directory when it is done.
std::filesystem::path preload_dir() {
  return std::filesystem::temp_directory_path() / ("edge-preload-" + std::to_string(::getpid()));
}

class EdgeBuildPreloadedText : public ::testing::TestWithParam<PreloadedTextCase> {};

// For the row without content only the directory is made. That row relies on the remove_all at the
// end of the rows before it: a file left over from one of them would be read in its place.
TEST_P(EdgeBuildPreloadedText, PreloadedText) {
  const PreloadedTextCase& c = GetParam();
  const auto dir = preload_dir();
  std::filesystem::create_directories(dir);
  const auto path = dir / "t";
  if (c.content) (void)morva::test::write_file(path, *c.content);
  EXPECT_EQ(read_preloaded_text(path.string()), c.expected) << c.name;
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Rows, EdgeBuildPreloadedText, ::testing::ValuesIn(preloaded_text_cases()),
                         morva::test::row_names(preloaded_text_cases(), &PreloadedTextCase::name));

TEST(EdgeBuild, PreloadedTextFromTheConfig) {
  const auto dir = preload_dir();
  std::filesystem::create_directories(dir);
  EdgeSetup s;
  (void)morva::test::write_file(dir / "cfg", "  hello\n");
  EdgeConfig config = EdgeConfig::make_default();
  config.preloaded_text_path = (dir / "cfg").string();
  // The file must be written before this line, since the edge is built here from the path in the
  // configuration. The temporary edge lives until the comparison is done.
  EXPECT_EQ(s.edge(s.builder().with_config(config))->preloaded_text(), "hello");
  std::filesystem::remove_all(dir);
}

// Gives every key the same score. The test below makes two of these and tells them apart by
// address alone, never by what they answer.
class ConstantScorer final : public persist::federation::TrustScoring {
 public:
  std::expected<double, persist::federation::TrustScoringError> trust_score(std::string_view,
                                                                            std::uint32_t) const override {
    return 0.5;
  }
};

// Goes through three states on one edge: the configured values, overrides on top of them, and the
// overrides taken away again. The settings are resolved anew after each change, since the earlier
// result is a plain value that does not follow the edge.
TEST(EdgeOverrides, TrustSettingsResolution) {
  EdgeSetup s;
  auto built_in = std::make_shared<ConstantScorer>();
  auto override_scorer = std::make_shared<ConstantScorer>();
  EdgeConfig config = EdgeConfig::make_default();
  config.trust_threshold = 0.2;
  config.trust_short_circuit_enabled = false;
  auto edge = s.edge(s.builder().with_config(config).with_trust_scorer(built_in));

  TrustSettings t = edge->resolve_trust_settings();
  EXPECT_EQ(t.scorer, built_in);
  EXPECT_EQ(t.threshold, 0.2);
  EXPECT_FALSE(t.short_circuit_enabled);

  edge->set_trust_threshold(0.5);  // switches the short-circuit on
  edge->install_trust_resolver(override_scorer);
  t = edge->resolve_trust_settings();
  EXPECT_EQ(t.scorer, override_scorer);
  EXPECT_EQ(t.threshold, 0.5);
  EXPECT_TRUE(t.short_circuit_enabled);

  // An empty threshold and a null resolver withdraw the overrides. The configured 0.2 and the
  // built-in scorer come back, and the short-circuit is off again although the override had
  // switched it on.
  edge->set_trust_threshold(std::nullopt);
  edge->install_trust_resolver(nullptr);
  t = edge->resolve_trust_settings();
  EXPECT_EQ(t.scorer, built_in);
  EXPECT_EQ(t.threshold, 0.2);
  EXPECT_FALSE(t.short_circuit_enabled);
}

TEST(EdgeRegistries, HandlersAndSubscriptions) {
  EdgeSetup s;
  auto edge = s.edge(s.builder());
  // The two handlers differ only in status, 200 and 201, which is how the call further down tells
  // which of them is registered.
  auto first = std::make_shared<const OpaqueHandler>(
      [](std::string_view, ByteView) { return wire::OpaqueResponse{1, 200, {}}; });
  auto second = std::make_shared<const OpaqueHandler>(
      [](std::string_view, ByteView) { return wire::OpaqueResponse{1, 201, {}}; });
  // Watches the first handler without owning it. Both registrations move their pointer in, so once
  // the second replaces the first under the same kind, nothing may hold the first any longer.
  std::weak_ptr<const OpaqueHandler> first_watch = first;
  edge->register_opaque_handler(1, std::move(first));
  edge->register_opaque_handler(1, std::move(second));
  EXPECT_TRUE(first_watch.expired());
  ASSERT_TRUE(edge->opaque_handler(1));
  EXPECT_EQ((*edge->opaque_handler(1))("x", {}).status, 201);
  EXPECT_FALSE(edge->opaque_handler(2));

  auto [id1, rx1] = edge->subscribe_opaque(9);
  auto [id2, rx2] = edge->subscribe_opaque(9);
  EXPECT_EQ(id1, 1u);
  EXPECT_EQ(id2, 2u);
  // An id that was never given out is refused and leaves the subscriptions alone.
  EXPECT_FALSE(edge->unsubscribe_opaque(77));
  // Ending one subscription closes its own receiver and leaves the other subscriber of the same
  // kind open.
  EXPECT_TRUE(edge->unsubscribe_opaque(id1));
  EXPECT_TRUE(rx1.closed());
  EXPECT_FALSE(rx2.closed());
  auto [id3, rx3] = edge->subscribe_opaque(9);
  EXPECT_EQ(id3, 3u);  // never reused
}

// Each expected map is the whole family, so a stray extra key fails as well as a wrong count.
// Pairs are joined with a colon, as in "mesh:unreachable", while byte counts add up under one key:
// 10 and 5 give 15.
TEST(EdgeMetricsRegistry, SnapshotKeys) {
  EdgeMetrics m;
  m.inc_envelopes_sent(wire::MessageType::OpaqueRequest);
  m.inc_envelopes_sent(wire::MessageType::OpaqueRequest);
  m.inc_envelopes_received(wire::MessageType::ContentFetch);
  m.inc_send_failure("mesh", "unreachable");
  m.inc_verify_failure(InboundVerifyError::Kind::ReplayDetected);
  m.inc_durable_queue_depth(DeliveryClass::Durable);
  m.add_transport_bytes_out("mesh", 10);
  m.add_transport_bytes_out("mesh", 5);
  m.set_peer_reachability_ratio("peer-x", "mesh", 0.5);
  m.inc_trust_short_circuits();
  const EdgeMetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.envelopes_sent_total, (std::map<std::string, std::uint64_t>{{"OpaqueRequest", 2}}));
  EXPECT_EQ(s.envelopes_received_total, (std::map<std::string, std::uint64_t>{{"ContentFetch", 1}}));
  EXPECT_EQ(s.send_failures_total, (std::map<std::string, std::uint64_t>{{"mesh:unreachable", 1}}));
  EXPECT_EQ(s.verify_failures_total, (std::map<std::string, std::uint64_t>{{"replay_detected", 1}}));
  EXPECT_EQ(s.durable_queue_depth, (std::map<std::string, std::uint64_t>{{"durable", 1}}));
  EXPECT_EQ(s.transport_bytes_out_total, (std::map<std::string, std::uint64_t>{{"mesh", 15}}));
  EXPECT_EQ(s.peer_reachability_ratio, (std::map<std::string, double>{{"peer-x:mesh", 0.5}}));
  EXPECT_EQ(s.trust_short_circuits_total, 1u);
  EXPECT_EQ(m.durable_queue_depth(DeliveryClass::Durable), 1u);
  // A class that was never counted reads as 0; no entry has to exist first.
  EXPECT_EQ(m.durable_queue_depth(DeliveryClass::Mandatory), 0u);
  EXPECT_EQ(m.envelopes_received_sum(), 1u);
}

// An envelope's bytes, to compare.
Bytes bytes_in(const InboundEnvelope& envelope) {
  // The view only points into the envelope, so the bytes are copied out. Callers pass temporaries
  // taken straight from the channel, and the copy outlives them.
  const ByteView bytes = envelope.bytes.view();
  return {bytes.begin(), bytes.end()};
}

TEST(InboundChannel, BoundedAndDrainedBeforeItEnds) {
  auto runtime = test_runtime();
  auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor(), 2);
  auto record = [](std::uint8_t b) {
    return InboundEnvelope{Bytes{b}, std::nullopt, "mesh", Timestamp::now()};
  };
  // With a capacity of 2, these two sends find room and complete without a receiver.
  EXPECT_TRUE(run_on(*runtime, sender.send(record(1))));
  EXPECT_TRUE(run_on(*runtime, sender.send(record(2))));
  // Full: the third send waits until the receiver takes one.
  auto third = asio::co_spawn(runtime->io_context(), sender.send(record(3)), asio::use_future);
  // Still pending after 100 ms, so the send is really held back. Taking record 1 below frees a
  // place, and only then does the third send report success.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(bytes_in(*receiver.try_receive()), Bytes{1});
  EXPECT_TRUE(third.get());
  {
    // Moving the only sender into this scope destroys it at the brace. That closes the channel
    // with records 2 and 3 still queued.
    [[maybe_unused]] InboundSender gone = std::move(sender);
  }
  // Every sender gone: the queued records still come out, then the end.
  auto drain = [&]() -> Awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> seen;
    while (auto next = co_await receiver.receive()) seen.push_back(next->bytes.view()[0]);
    co_return seen;
  };
  EXPECT_EQ(run_on(*runtime, drain()), (std::vector<std::uint8_t>{2, 3}));
}

// A send that does not wait, as the mesh node's thread hands envelopes on: queued while there is
// room (waking a waiting receiver), refused with the record left whole when the channel is full,
// dropped when its receiver is gone.
TEST(InboundChannel, TrySendQueuesWhileThereIsRoomAndLeavesTheRecordWhenFull) {
  auto runtime = test_runtime();
  auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor(), 1);
  // The receive starts on an empty channel, so the try_send below has to wake it; the bounded wait
  // turns a missed wake into a failure.
  auto waiting = asio::co_spawn(runtime->io_context(), receiver.receive(), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the receiver wait
  InboundEnvelope first{Bytes{1}, std::nullopt, "mesh", Timestamp::now()};
  EXPECT_EQ(sender.try_send(first), InboundSender::Offered::Queued);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the receiver slept on";
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(bytes_in(*got), Bytes{1});
  InboundEnvelope second{Bytes{2}, std::nullopt, "mesh", Timestamp::now()};
  // With a capacity of 1 the second record takes the only place. The third carries two bytes and a
  // peer text, so the checks can see that a refusal for lack of room took neither from it.
  InboundEnvelope third{Bytes{3, 3}, std::string("peer"), "mesh", Timestamp::now()};
  EXPECT_EQ(sender.try_send(second), InboundSender::Offered::Queued);
  EXPECT_EQ(sender.try_send(third), InboundSender::Offered::Full);
  EXPECT_EQ(bytes_in(third), (Bytes{3, 3}));
  EXPECT_EQ(third.peer_text, std::optional<std::string>("peer"));
  // Empties the channel before the receiver goes. The next offer would find room, so its Closed
  // can only come from the missing receiver.
  EXPECT_EQ(bytes_in(*receiver.try_receive()), Bytes{2});
  {
    [[maybe_unused]] InboundReceiver gone = std::move(receiver);
  }
  EXPECT_EQ(sender.try_send(third), InboundSender::Offered::Closed);
  EXPECT_TRUE(third.bytes.empty()) << "dropped, as a failed send drops it";
}

// A channel taken in place, fed by several threads at once, round after round: each record is
// taken once, one at a time, each sender's in the order it sent them, and none is left queued
// once the round's sends have returned. No thread drains then, so a record queued beside a
// drain that ended without seeing it would wait for the next send (a request's answer waiting
// for another client's request). The end is told once, after the last record.
TEST(InboundChannel, TakenInPlaceFromManyThreadsEachRecordOnceInItsSendersOrder) {
  auto runtime = test_runtime();
  auto [sender, receiver] =
      make_inbound_channel(runtime->io_context().get_executor(), INBOUND_CHANNEL_CAPACITY);
  constexpr int SENDERS = 4;
  constexpr int ROUNDS = 3'000;
  std::mutex mutex;  // guards seen
  std::vector<std::vector<int>> seen(SENDERS);
  // Takes under way at this moment. fetch_add returns the value before the addition, so anything
  // but 0 on entry means that another take has not finished.
  std::atomic<int> taking{0};
  std::atomic<int> overlapped{0};
  std::atomic<int> taken{0};
  // Setting a promise a second time throws, so a second report of the end would not pass
  // unnoticed.
  std::promise<void> ended;
  receiver.take_in_place(InboundTaking{
      .has_room = [] { return true; },
      .take =
          [&](InboundEnvelope&& envelope) {
            if (taking.fetch_add(1) != 0) overlapped.fetch_add(1);
            const ByteView b = envelope.bytes.view();
            {
              std::scoped_lock lock(mutex);
              // Puts the round number back together from its low and high byte. Round 2999 travels
              // as 183 and 11, and 183 | (11 << 8) is 2999 again. The first byte is the number of
              // the sending thread.
              seen[b[0]].push_back(b[1] | (b[2] << 8));
            }
            // A take of some length, so that the others' records come meanwhile.
            std::this_thread::yield();
            // Counted only after the record is stored and the yield is over, so the total read
            // between rounds covers finished takes.
            taken.fetch_add(1);
            taking.fetch_sub(1);
          },
      .closed = [&] { ended.set_value(); },
  });
  // Four senders and the test thread meet here twice a round: once to start the sends together,
  // once when all of them have returned.
  std::barrier rounds(SENDERS + 1);
  std::vector<std::thread> threads;
  // Each thread gets its own number and its own copy of the sender by value. Those copies end with
  // their threads, so after the joins the test's sender is the last one.
  for (int t = 0; t < SENDERS; ++t)
    threads.emplace_back([&, t, s = sender] {
      for (int i = 0; i < ROUNDS; ++i) {
        rounds.arrive_and_wait();
        InboundEnvelope e{Bytes{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i & 0xFF),
                                static_cast<std::uint8_t>(i >> 8)},
                          std::nullopt, "http", Timestamp::now()};
        EXPECT_EQ(s.try_send(e), InboundSender::Offered::Queued);
        rounds.arrive_and_wait();
      }
    });
  int left = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    rounds.arrive_and_wait();
    rounds.arrive_and_wait();  // every send of the round has returned
    // Senders now wait at the next round's first barrier, which needs this thread too, so no new
    // send can blur the count. After the first round 4 takes must be done, after the last 12000.
    if (taken.load() != (i + 1) * SENDERS) ++left;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(left, 0) << "rounds that left a record queued with no thread draining";
  EXPECT_EQ(overlapped.load(), 0) << "two records were taken at once";
  // Works even if the end has already been reported, because the promise keeps its result for a
  // future taken later.
  auto end = ended.get_future();
  {
    [[maybe_unused]] InboundSender gone = std::move(sender);
  }
  ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the end was not told";
  EXPECT_EQ(taken.load(), SENDERS * ROUNDS);
  for (int t = 0; t < SENDERS; ++t) {
    // The size is checked first, since a list with records missing could still be sorted.
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(ROUNDS)) << t;
    EXPECT_TRUE(std::ranges::is_sorted(seen[t])) << t;
  }
}

// Many senders waiting on a full channel at once (HTTP/2 connections behind a slow listener loop):
// every one of them goes on as the receiver frees places; none is left waiting for ever.
TEST(InboundChannel, EveryWaitingSenderGoesOn) {
  auto runtime = test_runtime();
  auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor(), 1);
  auto record = [](std::uint8_t b) {
    return InboundEnvelope{Bytes{b}, std::nullopt, "http", Timestamp::now()};
  };
  // Fills the single place, so each of the six sends started below has to wait.
  EXPECT_TRUE(run_on(*runtime, sender.send(record(0))));
  constexpr int WAITING = 6;
  std::vector<std::future<bool>> sends;
  for (int i = 1; i <= WAITING; ++i)
    sends.push_back(asio::co_spawn(runtime->io_context(), sender.send(record(static_cast<std::uint8_t>(i))),
                                   asio::use_future));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them all wait
  std::set<std::uint8_t> seen;
  // One deadline for the whole drain. try_receive with short pauses is used instead of receive,
  // which would wait without limit if a sender were never woken.
  const auto until = SteadyClock::now() + std::chrono::seconds(20);
  // Ends at seven different values: the record queued first and one from each waiting sender.
  while (seen.size() < WAITING + 1 && SteadyClock::now() < until) {
    if (auto next = receiver.try_receive())
      seen.insert(next->bytes.view()[0]);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(WAITING + 1)) << "a waiting sender was never woken";
  // Taking the records is not enough: each send must also have returned to its caller, with
  // success.
  for (auto& s : sends) {
    ASSERT_EQ(s.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_TRUE(s.get());
  }
}

// A receiver waiting on an empty channel goes on with each record as it comes: sent one at a time,
// most find it waiting or just starting to wait. Once the last sender goes, it sees the end.
TEST(InboundChannel, AWaitingReceiverGoesOnWithEachRecordAndSeesTheEnd) {
  auto runtime = test_runtime();
  auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor(), 4);
  constexpr int RECORDS = 2'000;
  // A lambda coroutine reads its captures through the closure object, so the closure is a named
  // local that lives until the task has ended. A temporary would be gone after the first
  // suspension.
  const auto count = [&receiver]() -> Awaitable<int> {
    int seen = 0;
    while (co_await receiver.receive()) ++seen;
    co_return seen;
  };
  auto counted = asio::co_spawn(runtime->io_context(), count(), asio::use_future);
  // run_on returns only when the send is done, so records go in one by one and the receiver has
  // the chance to catch up and wait again each time.
  for (int i = 0; i < RECORDS; ++i)
    ASSERT_TRUE(
        run_on(*runtime, sender.send(InboundEnvelope{Bytes{1}, std::nullopt, "http", Timestamp::now()})));
  {
    [[maybe_unused]] InboundSender gone = std::move(sender);
  }
  ASSERT_EQ(counted.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a record or the end was lost";
  // The loop in the task stops at the first empty result, so the count also shows that the end did
  // not overtake a queued record.
  EXPECT_EQ(counted.get(), RECORDS);
}

// A wait ended from a task of the runtime (the listener's connection queueing a record, or its
// last sender ending) is handed on without waking another thread: the receiver goes on once the
// sender's step is done, on a thread that was running anyway, not on the other worker while the
// sender still runs. Each row ends the wait one way; the sender's step stays open a while to see.
TEST(InboundChannel, AWaitEndedOnARuntimeThreadWakesNoOther) {
  auto runtime = test_runtime();  // two workers: a wake would find the other idle
  for (const bool by_the_end : {false, true}) {
    SCOPED_TRACE(by_the_end ? "the last sender ends" : "a record");
    auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor());
    std::atomic<bool> resumed{false};
    // The receiver and the flag are passed as parameters, which live in the coroutine's own frame;
    // this closure is a temporary and captures nothing. The flag is set directly after the wait,
    // so it tells when the receiver went on.
    auto waiting = asio::co_spawn(
        runtime->io_context(),
        [](InboundReceiver r, std::atomic<bool>& gone_on) -> Awaitable<bool> {
          const bool got = (co_await r.receive()).has_value();
          gone_on = true;
          co_return got;
        }(std::move(receiver), resumed),
        asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the receiver wait
    const auto step = [&]() -> Awaitable<bool> {
      if (by_the_end) {
        // The moved sender dies at the end of this branch, on the runtime thread, which closes the
        // channel from inside the task.
        [[maybe_unused]] InboundSender gone = std::move(sender);
      } else {
        InboundEnvelope record{Bytes{1}, std::nullopt, "http", Timestamp::now()};
        EXPECT_EQ(sender.try_send(record), InboundSender::Offered::Queued);
      }
      // Sleeps on the thread instead of suspending, so this worker stays occupied for up to 200
      // ms. If the flag turns true in that time, only the other worker can have resumed the
      // receiver.
      const auto until = SteadyClock::now() + std::chrono::milliseconds(200);
      while (!resumed && SteadyClock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      co_return resumed.load();
    };
    EXPECT_FALSE(run_on(*runtime, step())) << "the receiver went on on another thread during the send";
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A record gives a value and the end gives none, so the expected result is the opposite of
    // by_the_end.
    EXPECT_EQ(waiting.get(), !by_the_end);
  }
}

// The runtime may end while the receiver waits and the last sender is held by another waiting
// task: its end takes the two in either order, and the second's end touches nothing the first
// left behind. The row says which of the two starts waiting first.
struct WaitingAtTheEnd {
  const char* name;
  bool receiver_first;
};

const std::vector<WaitingAtTheEnd>& waiting_at_the_end_rows() {
  static const std::vector<WaitingAtTheEnd> rows{{"receiver first", true}, {"sender first", false}};
  return rows;
}

class InboundChannelAtTheEnd : public ::testing::TestWithParam<WaitingAtTheEnd> {};

TEST_P(InboundChannelAtTheEnd, TheRuntimeMayEndWhileTheReceiverWaits) {
  auto runtime = test_runtime();
  auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor());
  // The receiver travels from the test into the closure and on into the coroutine's parameter.
  // From then on the waiting task alone owns it, and it is destroyed together with that task.
  auto receive = [&, r = std::move(receiver)]() mutable {
    asio::co_spawn(
        runtime->io_context(),
        [](InboundReceiver held) -> Awaitable<void> { (void)co_await held.receive(); }(std::move(r)),
        asio::detached);
  };
  auto hold = [&, s = std::move(sender)]() mutable {
    asio::co_spawn(
        runtime->io_context(),
        []([[maybe_unused]] InboundSender held) -> Awaitable<void> {
          // The timer is set to the latest time there is, so the task does not end by itself and
          // holds the last sender until the runtime goes.
          asio::steady_timer never(co_await asio::this_coro::executor, SteadyClock::time_point::max());
          (void)co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }(std::move(s)),
        asio::detached);
  };
  if (GetParam().receiver_first) {
    receive();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it wait
    hold();
  } else {
    hold();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    receive();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The runtime is destroyed with both tasks still suspended. There is no value to check: the test
  // passes if the two can be torn down in this order without harm.
  runtime.reset();
}

INSTANTIATE_TEST_SUITE_P(Rows, InboundChannelAtTheEnd, ::testing::ValuesIn(waiting_at_the_end_rows()),
                         morva::test::row_names(waiting_at_the_end_rows(), &WaitingAtTheEnd::name));

// An answer counts only if both the question and the peer match. The two refused deliveries must
// also leave the waiter in place, since the right answer is still accepted after them.
TEST(PendingAnswers, MatchedToQuestionAndPeer) {
  auto runtime = test_runtime();
  auto executor = runtime->io_context().get_executor();
  PendingAnswers<int, std::string> table;
  auto asked = table.register_waiter(1, "peer-a");
  EXPECT_FALSE(table.deliver(1, "peer-b", "spoofed"));  // not the peer asked
  EXPECT_FALSE(table.deliver(2, "peer-a", "other question"));
  EXPECT_TRUE(table.deliver(1, "peer-a", "answer"));
  // The answer came before anyone waited for it; the one-shot channel keeps it until this receive.
  auto [how, value] = run_on(*runtime, asked.receiver.receive_for(std::chrono::milliseconds(1000)));
  EXPECT_EQ(how, OneShotWait::Value);
  EXPECT_EQ(value, "answer");
  EXPECT_EQ(table.size(), 0u);

  // A later request of the same question displaces the earlier one at once, whichever peer
  // each asks; a stale clean-up leaves the later entry, and only the peer asked last answers it.
  for (const char* second_peer : {"peer-a", "peer-b"}) {
    SCOPED_TRACE(second_peer);
    auto early = table.register_waiter(5, "peer-a");
    auto late = table.register_waiter(5, second_peer);
    EXPECT_EQ(run_on(*runtime, early.receiver.receive_for(std::chrono::seconds(5))).first,
              OneShotWait::Closed);
    // In the "peer-a" round question and peer are the same as those of the later entry, so only
    // the id shows that this clean-up belongs to the displaced request. Without comparing it, the
    // earlier asker would remove the later one's entry.
    table.remove(5, "peer-a", early.id);
    EXPECT_TRUE(table.expects(5, second_peer));
    EXPECT_EQ(table.size(), 1u);
    if (std::string_view(second_peer) != "peer-a") {
      EXPECT_FALSE(table.expects(5, "peer-a"));
      EXPECT_FALSE(table.deliver(5, "peer-a", "from the displaced question's peer"));
    }
    // A timeout, not Closed or Value: neither the stale clean-up nor the refused delivery has
    // touched the later waiter.
    EXPECT_EQ(run_on(*runtime, late.receiver.receive_for(std::chrono::milliseconds(20))).first,
              OneShotWait::TimedOut);
    table.remove(5, second_peer, late.id);
    EXPECT_EQ(table.size(), 0u);
  }
}

// A pipeline that records what it was handed and answers a fixed outcome.
class RecordingPipeline final : public InboundPipeline {
 public:
  explicit RecordingPipeline(InboundOutcome outcome) : outcome_(outcome) {}
  // The lock is held to the end of the body, which is fine because nothing in it suspends. The
  // trust settings are stored next to the envelope, so entry n of both lists belongs to the same
  // dispatch.
  Awaitable<InboundOutcome> dispatch(std::shared_ptr<Edge>, InboundEnvelope envelope,
                                     TrustSettings trust) override {
    std::scoped_lock lock(mutex);
    seen.push_back(std::move(envelope));
    trusts.push_back(std::move(trust));
    co_return outcome_;
  }
  // Notes the settings it was asked with and returns no observer. An empty observer_settings
  // therefore means that it was not called.
  std::shared_ptr<ProbePatternObserver> make_probe_observer(
      std::shared_ptr<const persist::federation::FederationDirectory>, ProbePatternConfig settings,
      std::shared_ptr<DetectionSink>) override {
    observer_settings = settings;
    return nullptr;
  }
  // Guards the two lists while dispatches may run. The tests read them without it, but only after
  // the dispatches have finished.
  std::mutex mutex;
  std::vector<InboundEnvelope> seen;
  std::vector<TrustSettings> trusts;
  std::optional<ProbePatternConfig> observer_settings;

 private:
  InboundOutcome outcome_;
};

TEST(InboundBytesEntry, OutcomeOfTheDispatch) {
  EdgeSetup s;
  auto runtime = test_runtime();
  // Without a pipeline the verification stage decides.
  auto bare = s.edge(s.builder());
  struct Case {
    const char* name;
    Bytes bytes;
    InboundOutcome expected;
  };
  const Bytes good = s.envelope_from_sender();
  // The rows run in order against one edge and depend on each other: the last has the same bytes
  // as the third and is refused only because the third has already used the nonce.
  const std::vector<Case> cases = {
      {"not an envelope", Bytes{'{', '}'}, InboundOutcome::VerifyFailed},
      {"for another destination", s.envelope_from_sender("someone-else"), InboundOutcome::VerifyFailed},
      {"signed by a known key", good, InboundOutcome::Received},
      {"the same nonce again", good, InboundOutcome::VerifyFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inbound_outcome_text(run_on(*runtime, dispatch_inbound_bytes(bare, c.bytes, "http"))),
              inbound_outcome_text(c.expected))
        << c.name;
  }
  // Four dispatches, one counted: the three that failed verification do not add to the received
  // total.
  EXPECT_EQ(bare->metrics().envelopes_received_sum(), 1u);

  // With a pipeline: its answer is the outcome; the transport id passes verbatim; the trust
  // settings are resolved per call.
  auto pipeline = std::make_shared<RecordingPipeline>(InboundOutcome::TrustShortCircuited);
  EdgeConfig config = EdgeConfig::make_default();
  // Makes the build ask the pipeline for an observer, which is how the settings checked below get
  // recorded.
  config.probe_detector_enabled = true;
  auto edge = s.edge(s.builder().with_config(config).with_inbound_pipeline(pipeline));
  ASSERT_TRUE(pipeline->observer_settings);
  EXPECT_TRUE(pipeline->observer_settings->enabled);
  // Changed after the edge was built, so finding 0.9 in the recorded settings shows that they were
  // not fixed at build time.
  edge->set_trust_threshold(0.9);
  EXPECT_EQ(inbound_outcome_text(run_on(*runtime, dispatch_inbound_bytes(edge, good, "carrier-pigeon"))),
            "trust_short_circuited");
  ASSERT_EQ(pipeline->seen.size(), 1u);
  EXPECT_EQ(pipeline->seen[0].transport_id, "carrier-pigeon");
  EXPECT_EQ(bytes_in(pipeline->seen[0]), good);
  EXPECT_FALSE(pipeline->seen[0].peer_text);
  EXPECT_EQ(pipeline->trusts[0].threshold, 0.9);
  EXPECT_TRUE(pipeline->trusts[0].short_circuit_enabled);
}

// A transport whose listen hands in scripted records, then ends (or fails).
class FeedingTransport final : public EdgeTransport {
 public:
  // The id is kept as a view, so the caller's text must outlive the transport; the tests pass
  // literals.
  FeedingTransport(std::string_view id, std::vector<Bytes> records, bool fail)
      : id_(id), records_(std::move(records)), fail_(fail) {}
  std::string_view id() const override { return id_; }
  Awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string, Bytes) override {
    co_return TransportSendOutcome::delivered();
  }
  // Takes the sender by value, so it is released when the coroutine ends. That is what lets the
  // channel close once the last listener is done. The records are moved out, so a second listen
  // would send empty ones.
  Awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override {
    for (Bytes& b : records_) {
      InboundEnvelope record{std::move(b), std::nullopt, std::string(id_), Timestamp::now()};
      (void)co_await sender.send(std::move(record));
    }
    // The failure comes after all records are sent, so a listener that ends badly must still have
    // its records dispatched.
    if (fail_) co_return std::unexpected(TransportError::io("socket closed"));
    co_return std::expected<void, TransportError>{};
  }

 private:
  std::string_view id_;
  std::vector<Bytes> records_;
  bool fail_;
};

TEST(EdgeStartUp, ListenersThenTheLoopWhichDrainsEverything) {
  EdgeSetup s;
  auto runtime = test_runtime();
  auto pipeline = std::make_shared<RecordingPipeline>(InboundOutcome::Received);
  // Built from an empty builder because EdgeSetup::builder() would add the scripted transport as a
  // third listener.
  auto edge = s.edge(
      EdgeBuilder()
          .with_directory(s.directory)
          .with_outbound_queue(s.queue)
          .with_local_signer(s.me.identity)
          .with_transport(std::make_shared<FeedingTransport>("mesh", std::vector<Bytes>{{1}, {2}}, false))
          .with_transport(std::make_shared<FeedingTransport>("http", std::vector<Bytes>{{3}}, true))
          .with_inbound_pipeline(pipeline));
  ListenerTasks tasks = spawn_listeners(edge, *runtime);
  EXPECT_EQ(tasks.listeners.size(), 2u);
  for (auto& l : tasks.listeners) l.get();
  tasks.run.get();  // ends once both listeners ended and every record was dispatched
  // The two listeners run side by side and their records may mix in either order, so the
  // comparison ignores order but still notices a lost or repeated record.
  std::multiset<std::pair<std::string, std::uint8_t>> seen;
  for (const auto& e : pipeline->seen) seen.emplace(e.transport_id, e.bytes.view()[0]);
  EXPECT_EQ(seen,
            (std::multiset<std::pair<std::string, std::uint8_t>>{{"mesh", 1}, {"mesh", 2}, {"http", 3}}));

  const OutboundDispatchSettings out = outbound_dispatch_settings(*edge);
  EXPECT_EQ(out.node_id, edge->config().node_id);
  EXPECT_EQ(out.transports.size(), 2u);
  EXPECT_EQ(out.batch_size, 32u);
  EXPECT_EQ(out.claim_duration_secs, 30u);
}

// A pipeline whose dispatches wait until released, counting those under way at once.
class HeldPipeline final : public InboundPipeline {
 public:
  Awaitable<InboundOutcome> dispatch(std::shared_ptr<Edge>, InboundEnvelope envelope,
                                     TrustSettings) override {
    // The count includes this dispatch, so two at once would read 2 here.
    const int now = ++under_way;
    // Raises the maximum without a lock. A failed exchange loads the current maximum into seen,
    // and the loop tries again only while now is still larger, so a higher value stored by another
    // dispatch is not lowered.
    for (int seen = most_at_once.load(); now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    // Waits on a timer instead of blocking the thread, so a held dispatch leaves its worker free
    // for the loop and for any dispatch that would wrongly start beside it.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!released.load()) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // The verdict is given on the envelope before the dispatch counts itself as done; this test's
    // channel is made with InboundJudging::Reported.
    envelope.judge(InboundVerdict::taken_now());
    ++dispatched;
    --under_way;
    co_return InboundOutcome::Received;
  }
  std::shared_ptr<ProbePatternObserver> make_probe_observer(
      std::shared_ptr<const persist::federation::FederationDirectory>, ProbePatternConfig,
      std::shared_ptr<DetectionSink>) override {
    return nullptr;
  }
  std::atomic<bool> released{false};
  std::atomic<int> under_way{0};
  std::atomic<int> most_at_once{0};
  std::atomic<int> dispatched{0};
};

// The loop takes no more than it judges at once out of the channel, so a full channel still
// holds its producers back; its dispatches never overlap; and it ends only once the last of the
// records it took has been dispatched, not when the channel closes.
TEST(InboundLoop, HoldsBackProducersAndEndsOnlyOnceNoJudgingIsLeft) {
  constexpr std::size_t CAPACITY = 2;
  constexpr std::size_t AT_ONCE = 3;
  EdgeSetup s;
  // Four workers, so overlapping dispatches would have threads to run on and a maximum of 1 means
  // something.
  auto runtime = Runtime::start({.workers = 4, .thread_name = "edge-test"});
  ASSERT_TRUE(runtime);
  auto pipeline = std::make_shared<HeldPipeline>();
  auto edge = s.edge(s.builder().with_inbound_pipeline(pipeline));
  auto [sender, receiver] =
      make_inbound_channel((*runtime)->io_context().get_executor(), CAPACITY, InboundJudging::Reported);
  auto loop = asio::co_spawn((*runtime)->io_context(), run_inbound_loop(edge, std::move(receiver), AT_ONCE),
                             asio::use_future);

  // Kept in an optional so that the test can drop the only sender at a chosen moment.
  std::optional<InboundSender> feed = std::move(sender);
  std::size_t queued = 0;
  // Offers new records until one is not queued, and counts those that went in. The record refused
  // last is simply dropped.
  const auto offer_until_full = [&] {
    for (;;) {
      InboundEnvelope record{Bytes{1}, std::nullopt, "mesh", Timestamp::now()};
      if (feed->try_send(record) != InboundSender::Offered::Queued) return;
      ++queued;
    }
  };
  // The loop takes what it may while the first dispatch waits; then the channel fills.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Up to 5 records fit: 3 taken by the loop and 2 queued in the channel. The loop needs time to
  // take its share, so the offers are repeated until the sum is reached or the time is up.
  while (queued < CAPACITY + AT_ONCE && std::chrono::steady_clock::now() < deadline) {
    offer_until_full();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives the loop time to take more than it may. If it did, places would become free, the second
  // round of offers would fill them and the count would pass 5.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  offer_until_full();
  EXPECT_EQ(queued, CAPACITY + AT_ONCE);

  feed.reset();  // the channel closes with every record still to be dispatched
  // The channel is closed but the first dispatch is still held, so the loop must not have ended
  // yet.
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  pipeline->released = true;
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  loop.get();
  EXPECT_EQ(pipeline->dispatched.load(), static_cast<int>(queued));
  EXPECT_EQ(pipeline->under_way.load(), 0);
  // Although the loop had three records in hand, they were dispatched one after the other.
  EXPECT_EQ(pipeline->most_at_once.load(), 1);
}

}  // namespace
}  // namespace morva::edge
