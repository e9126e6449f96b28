// The listener's readers at their end. A reader's own step may drop a listener's last connection
// (its frame destroyed where the loan is handed back, once the context's strands have shut down),
// and with it that listener's readers: on that very thread, while the context's shutdown stops
// and joins the readers. Each case is repeated, the step's end landing before, during and after
// the shutdown's joins; every wait has a bound and fails by name.
#include "edge/transport/https_server_readers.hpp"

#include "base/test_rows.hpp"
#include "edge/transport/https_server_connection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::edge::https_serving {
namespace {

using std::chrono::milliseconds;

// Far past what any step here takes; only a hang reaches it.
constexpr auto HUNG = std::chrono::seconds(30);

// An io_context whose shutdown the test starts, as its destruction would.
struct ShuttingContext : asio::io_context {
  using asio::io_context::shutdown;
};

// One connection as a reader sees it, never run: a reader's hand-back touches its loan only.
struct Connected {
  explicit Connected(asio::io_context& context)
      : state(asio::ssl::context(asio::ssl::context::tls_server),
              make_inbound_channel(context.get_executor(), 1).first, context.get_executor(),
              std::make_shared<HttpsServerControl>(), HttpServerConfig{}),
        stream(std::make_shared<Stream>(asio::ip::tcp::socket(context), state.tls.native_handle())),
        deadline(context.get_executor(), stream, state),
        connection(state, slot_with_client(slot), certified, *stream, deadline),
        lent(connection, in, head, HeadFields::Kept) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) == 0) lent.descriptor = ends[0];
  }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;
  ~Connected() {
    for (const int end : ends)
      if (end >= 0) ::close(end);
  }
  static Slot& slot_with_client(Slot& slot) {
    slot.client = std::make_shared<ClientShare>();
    return slot;
  }

  ServerState state;
  Slot slot;
  std::optional<std::string> certified;
  std::shared_ptr<Stream> stream;
  ConnectionDeadline deadline;
  Connection connection;
  BodyText in;
  RequestHead head;
  Lent lent;
  std::array<int, 2> ends{-1, -1};
};

// What the reader's step ends: the readers it runs on, or another listener's.
enum class Ends : std::uint8_t { OwnListener, OtherListener };

struct EndCase {
  const char* name;
  Ends ends;
  bool shutting_down;  // the context shuts down meanwhile
};

class ReadersAtTheirEnd : public ::testing::TestWithParam<EndCase> {};

// The step that hands the loan back drops a listener's readers on the reader's thread; the
// context's shutdown runs meanwhile. Both end, in every order the repetitions give.
TEST_P(ReadersAtTheirEnd, AStepThatEndsAListenerEndsWithTheShutdown) {
  const EndCase& c = GetParam();
  constexpr int REPEATS = 48;
  for (int round = 0; round < REPEATS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto context = std::make_unique<ShuttingContext>();
    auto own = std::make_unique<Readers>(2, std::chrono::minutes(1), *context);
    auto other = std::make_unique<Readers>(2, std::chrono::minutes(1), *context);
    ASSERT_TRUE(own->running() && other->running());
    std::unique_ptr<Readers>& dropped = c.ends == Ends::OwnListener ? own : other;
    Connected connected(*context);
    ASSERT_GE(connected.lent.descriptor, 0);

    std::atomic<bool> in_step{false};
    std::atomic<bool> shutting{false};
    std::promise<std::thread::id> step_done;
    auto [sender, receiver] = make_one_shot<Handback>();
    connected.lent.back.emplace(std::move(sender));
    receiver.when_settled([&, round] {
      in_step = true;
      const auto bound = std::chrono::steady_clock::now() + HUNG;
      while (c.shutting_down && !shutting && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
      // The drop lands before, during or after the shutdown's joins.
      std::this_thread::sleep_for(std::chrono::microseconds(150 * (round % 4)));
      dropped.reset();
      step_done.set_value(std::this_thread::get_id());
    });
    ASSERT_TRUE(own->lend(connected.lent));
    own->interrupt(connected.lent);

    const auto bound = std::chrono::steady_clock::now() + HUNG;
    while (!in_step && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    ASSERT_TRUE(in_step) << "the interrupted loan was never handed back";
    std::promise<void> shut;
    std::future<void> shut_done = shut.get_future();
    std::thread shutting_thread([&] {
      if (c.shutting_down) {
        shutting = true;
        context->shutdown();
      }
      shut.set_value();
    });
    std::future<std::thread::id> stepped = step_done.get_future();
    const auto hung_at = std::chrono::steady_clock::now() + HUNG;
    const bool stepped_in_time = stepped.wait_until(hung_at) == std::future_status::ready;
    const bool shut_in_time = shut_done.wait_until(hung_at) == std::future_status::ready;
    if (!stepped_in_time || !shut_in_time) {
      // A reader joined where its own step waits: left hanging, the test fails here rather than
      // the suite at its bound.
      shutting_thread.detach();
      (void)context.release();
      (void)own.release();
      (void)other.release();
      FAIL() << "hung: the step that dropped the readers " << (stepped_in_time ? "ended" : "never ended")
             << ", the context's shutdown " << (shut_in_time ? "returned" : "never returned");
    }
    shutting_thread.join();
    EXPECT_NE(stepped.get(), std::this_thread::get_id()) << "the hand-back ran off the reader's thread";
    EXPECT_EQ(dropped, nullptr);
    // Nothing is lent once the shutdown has stopped the readers left.
    if (c.shutting_down && c.ends == Ends::OtherListener) {
      EXPECT_FALSE(own->lend(connected.lent));
    }
    own.reset();
    other.reset();
  }
}

const std::vector<EndCase>& end_cases() {
  static const std::vector<EndCase> cases{
      {"its own listener, at the shutdown", Ends::OwnListener, true},
      {"another listener, at the shutdown", Ends::OtherListener, true},
      {"its own listener, no shutdown", Ends::OwnListener, false},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadersAtTheirEnd, ::testing::ValuesIn(end_cases()),
                         morva::test::row_names(end_cases(), &EndCase::name));

}  // namespace
}  // namespace morva::edge::https_serving
