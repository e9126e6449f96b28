// The HTTPS listener's limits seen from its clients: the minimum body rate over a sliding window,
// the per-client shares of slots and buffer budget with the queue of connections that wait for a
// slot, and the budget that holds a request's bytes until it is answered. Clients on other
// loopback addresses (127.0.0.2, 127.0.0.3) are other clients to the server.
#include "edge/transport/https_server.hpp"

#include "base/byte_strings.hpp"
#include "base/large_blocks.hpp"
#include "base/test_rows.hpp"
#include "base/test_wait.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/transport/https_server_connection.hpp"
#include "edge/transport/https_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace morva::edge {
namespace {

using morva::test::eventually;
namespace https_server_cases {

using namespace testing;
using std::chrono::milliseconds;

constexpr const char* LEGITIMATE = "127.0.0.2";
constexpr const char* ABUSER = "127.0.0.3";

// What a test listener's edge does with the envelopes in its inbound channel.
enum class Intake : std::uint8_t {
  Judge,  // takes each at once and judges it taken
  Hold,   // takes each and holds it unjudged (its request waits for its answer) until `release`
  Stall,  // leaves them in the channel until `release` (which takes them) or `drop_channel`
  Keep,   // judges each taken at once and keeps it (as its parse is kept to its end) until `release`
};

// A listener without gates on a loopback port, its inbound channel one that judges.
struct Listener {
  std::shared_ptr<Runtime> runtime = test_runtime();
  std::shared_ptr<PrivateTempDir> dir =
      morva::test::must(PrivateTempDir::create("morva-https-server-"), "the server's directory");
  PemFiles files = write_pem_pair(
      dir->path(), "server",
      morva::test::must(self_signed_ed25519("server", "127.0.0.1"), "the server's certificate"));
  std::string ca = files.cert.string();
  std::shared_ptr<HttpsServerControl> control = std::make_shared<HttpsServerControl>();
  unsigned short port = 0;
  std::future<std::expected<void, TransportError>> served;
  std::future<void> drained;

  std::mutex lock;  // guards held, holding, bodies, refusing
  std::vector<InboundEnvelope> held;
  std::vector<std::string> bodies;  // of the envelopes judged, in the order they came
  std::string refusing;             // the refusal an envelope is judged with; empty: taken
  bool holding = false;
  bool keeping = false;
  std::atomic<bool> stalled{false};
  std::atomic<bool> dropping{false};

  explicit Listener(const std::function<void(HttpServerConfig&)>& tweak = {}, Intake intake = Intake::Judge) {
    holding = intake == Intake::Hold;
    keeping = intake == Intake::Keep;
    stalled = intake == Intake::Stall;
    std::promise<unsigned short> bound;
    HttpServerConfig config = loopback_server(files, bound);
    if (tweak) tweak(config);
    auto [sender, receiver] =
        make_inbound_channel(runtime->io_context().get_executor(), 64, InboundJudging::Reported);
    served = asio::co_spawn(runtime->io_context(), serve_https(config, std::move(sender), control),
                            asio::use_future);
    drained = asio::co_spawn(
        runtime->io_context(),
        [this, r = std::move(receiver)]() mutable -> Awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          while (stalled) {
            pause.expires_after(milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
          }
          if (dropping) {
            const InboundReceiver gone = std::move(r);  // what the channel holds goes with it
            co_return;
          }
          while (auto envelope = co_await r.receive()) {
            std::scoped_lock guard(lock);
            if (keeping) envelope->judge(InboundVerdict::taken_now());
            if (holding || keeping) {
              held.push_back(std::move(*envelope));
            } else {
              const ByteView bytes = envelope->bytes.view();
              bodies.emplace_back(bytes.begin(), bytes.end());
              envelope->judge(refusing.empty() ? InboundVerdict::taken_now()
                                               : InboundVerdict::refused(refusing));
            }
          }
        },
        asio::use_future);
    port = bound.get_future().get();
  }
  ~Listener() {
    release();
    control->stop();
    if (morva::test::ends_within(served, "the listener")) {
      EXPECT_TRUE(served.get());
    }
    if (morva::test::ends_within(drained, "the listener's intake")) drained.get();
  }
  // Judges what is held and stops holding (or stalling).
  void release() {
    stalled = false;
    std::scoped_lock guard(lock);
    holding = false;
    keeping = false;
    for (InboundEnvelope& envelope : held) envelope.judge(InboundVerdict::taken_now());
    held.clear();
  }
  // A stalled channel's receiver goes, and with it what the channel holds.
  void drop_channel() {
    dropping = true;
    stalled = false;
  }
  std::size_t held_count() {
    std::scoped_lock guard(lock);
    return held.size();
  }
  HttpsServerCounters& counters() { return control->counters(); }
};

std::string post_head(std::size_t length) {
  return fmt::format("POST /edge/inbound HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: {}\r\n\r\n", length);
}

// Far past the short deadlines the tests set, far short of the time a fault would hold a
// connection: a connection the server closes before this was closed at its deadline.
constexpr auto CLOSED_SOON = std::chrono::seconds(15);

// What the server sends until it closes the connection, and how long that took.
struct Ending {
  std::string bytes;
  SteadyClock::duration after{};
};

Ending read_to_end(TlsConnection& c) {
  Ending end;
  const auto started = SteadyClock::now();
  std::array<char, 4096> buffer{};
  asio::error_code error;
  while (!error) end.bytes.append(buffer.data(), c.stream.read_some(asio::buffer(buffer), error));
  end.after = SteadyClock::now() - started;
  return end;
}

// The status line of the next answer on `c`.
std::string status_line(TlsConnection& c) {
  asio::streambuf answer;
  asio::read_until(c.stream, answer, "\r\n", c.error);
  const std::string line(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  return line.substr(0, line.find("\r\n"));
}

// The minimum rate is measured over the last window, never earned in advance: a body that sends
// much at once and then nothing is closed a window later (it used to earn a second per
// `body_min_rate` bytes sent, here 100 s), over both versions; a body that keeps the rate is
// served however long it runs.
TEST(HttpsServerBodyRate, ABurstEarnsNoTimeAndASteadyBodyIsServed) {
  Listener s([](HttpServerConfig& c) {
    c.deadlines.request_body = milliseconds(300);
    c.deadlines.body_min_rate = 1000;
  });
  {
    TlsConnection h1(s.port, s.ca);
    ASSERT_FALSE(h1.error) << h1.error.message();
    asio::write(h1.stream, asio::buffer(post_head(200'000) + std::string(100'000, 'a')), h1.error);
    const Ending end = read_to_end(h1);
    EXPECT_LT(end.after, CLOSED_SOON) << "HTTP/1.1";
    EXPECT_EQ(end.bytes, "");
  }
  {
    RawHttp2 h2(s.port, s.ca);
    std::string frames = RawHttp2::frame(0x1, 0x4, 1, RawHttp2::post_block("/edge/inbound"));
    for (int i = 0; i < 6; ++i) frames += RawHttp2::frame(0x0, 0, 1, std::string(10'000, 'b'));
    ASSERT_TRUE(h2.write(frames));
    const auto started = SteadyClock::now();
    EXPECT_FALSE(h2.read_until([](const RawHttp2::Frame&) { return false; }));
    EXPECT_LT(SteadyClock::now() - started, CLOSED_SOON) << "HTTP/2";
  }
  EXPECT_EQ(s.counters().connections_timed_out.load(), 2u);
}

TEST(HttpsServerBodyRate, ABodyThatKeepsTheRateIsServedPastItsWindow) {
  // 1,000 bytes every 100 ms against 1,000 bytes per second over 2 s: only a stall of most of a
  // window would close it.
  Listener s([](HttpServerConfig& c) {
    c.deadlines.request_body = milliseconds(2000);
    c.deadlines.body_min_rate = 1000;
  });
  TlsConnection h1(s.port, s.ca);
  ASSERT_FALSE(h1.error) << h1.error.message();
  constexpr int PIECES = 30;
  asio::write(h1.stream, asio::buffer(post_head(PIECES * 1000)), h1.error);
  for (int i = 0; i < PIECES && !h1.error; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    asio::write(h1.stream, asio::buffer(std::string(1000, 'c')), h1.error);
  }
  EXPECT_EQ(status_line(h1), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(s.counters().connections_timed_out.load(), 0u);
}

std::string url_of(unsigned short port) { return fmt::format("https://127.0.0.1:{}/edge/inbound", port); }

struct VersionRow {
  const char* name;
  long version;
};

const std::vector<VersionRow>& version_rows() {
  static const std::vector<VersionRow> rows{{"HTTP/1.1", CURL_HTTP_VERSION_1_1},
                                            {"HTTP/2", CURL_HTTP_VERSION_2TLS}};
  return rows;
}

class HttpsServerBudgetQueued : public ::testing::TestWithParam<VersionRow> {};

// A request's bytes stay in the budget until it is answered, queued ones included: a complete
// body whose envelope waits for its verdict keeps its share, so a second that would pass the
// budget is refused; once the first is answered its bytes are given back.
TEST_P(HttpsServerBudgetQueued, AQueuedBodyHoldsItsBytesUntilItIsAnswered) {
  Listener s([](HttpServerConfig& c) { c.max_buffered_bytes = 100'000; }, Intake::Hold);
  const RawClient client{s.ca, std::nullopt, GetParam().version};
  auto first =
      std::async(std::launch::async, [&] { return client.post(url_of(s.port), std::string(60'000, 'a')); });
  ASSERT_TRUE(eventually([&] { return s.held_count() == 1; }));
  EXPECT_GE(s.counters().buffered_bytes.load(), 60'000u);
  const RawAnswer second = client.post(url_of(s.port), std::string(60'000, 'b'));
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "request bytes past the server's buffer budget; retry later");
  s.release();
  EXPECT_EQ(first.get().status, 202);
  EXPECT_TRUE(eventually([&] { return s.counters().buffered_bytes.load() == 0; }));
  EXPECT_EQ(s.counters().requests_over_budget.load(), 1u);
}

// What judging an envelope holds beside its bytes (the verifier's rebuild) is charged to the
// same budget through the envelope, within what the whole budget leaves (not the client's share:
// an envelope within the size limit is judged once there is room), and given back with its
// handle.
TEST_P(HttpsServerBudgetQueued, AnEnvelopesJudgingIsChargedToTheBudget) {
  Listener s(
      [](HttpServerConfig& c) {
        c.max_buffered_bytes = 1'000'000;
        c.max_buffered_bytes_per_client = 100'000;
      },
      Intake::Hold);
  const RawClient client{s.ca, std::nullopt, GetParam().version};
  auto first =
      std::async(std::launch::async, [&] { return client.post(url_of(s.port), std::string(60'000, 'a')); });
  ASSERT_TRUE(eventually([&] { return s.held_count() == 1; }));
  const std::uint64_t body = s.counters().buffered_bytes.load();
  std::function<std::shared_ptr<const void>(std::size_t)> charge;
  {
    std::scoped_lock guard(s.lock);
    charge = s.held.front().charge_more;
  }
  ASSERT_TRUE(charge);
  EXPECT_EQ(charge(1'000'000 - body + 1), nullptr);
  EXPECT_EQ(s.counters().buffered_bytes.load(), body);
  auto judging = charge(500'000);
  ASSERT_NE(judging, nullptr);
  EXPECT_EQ(s.counters().buffered_bytes.load(), body + 500'000);
  judging.reset();
  EXPECT_EQ(s.counters().buffered_bytes.load(), body);
  s.release();
  EXPECT_EQ(first.get().status, 202);
}

// The edge goes on holding an envelope after its verdict (its bytes, the parse of them) until it
// is done with it: the request's bytes stay in the budget until then, not only until it was
// answered, so what the server holds for requests stays within the budget however the edge lags.
TEST_P(HttpsServerBudgetQueued, AJudgedEnvelopeHoldsItsBytesUntilTheEdgeIsDoneWithIt) {
  Listener s([](HttpServerConfig& c) { c.max_buffered_bytes = 100'000; }, Intake::Keep);
  const RawClient client{s.ca, std::nullopt, GetParam().version};
  EXPECT_EQ(client.post(url_of(s.port), std::string(60'000, 'a')).status, 202);
  ASSERT_EQ(s.held_count(), 1u);
  EXPECT_GE(s.counters().buffered_bytes.load(), 60'000u);
  EXPECT_EQ(client.post(url_of(s.port), std::string(60'000, 'b')).status, 503);
  s.release();
  EXPECT_TRUE(eventually([&] { return s.counters().buffered_bytes.load() == 0; }));
  EXPECT_EQ(client.post(url_of(s.port), std::string(60'000, 'c')).status, 202);
}

// Bodies of a mebibyte or more are held in blocks mapped past malloc: two in turn (the second
// in the blocks the first freed) reach the edge whole, and what is kept of the blocks is unmapped
// once the server has held nothing for a moment.
TEST_P(HttpsServerBudgetQueued, LargeBodiesArriveWholeAndTheirBlocksAreReleasedOnceIdle) {
  Listener s;
  const RawClient client{s.ca, std::nullopt, GetParam().version};
  std::vector<std::string> sent;
  for (std::size_t n = 0; n < 2; ++n) {
    std::string body(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    EXPECT_EQ(client.post(url_of(s.port), body).status, 202);
    sent.push_back(std::move(body));
  }
  {
    std::scoped_lock guard(s.lock);
    EXPECT_TRUE(s.bodies == sent);
  }
  EXPECT_TRUE(eventually([] { return LargeBlocks::shared().kept_bytes() == 0; }));
}

// A large body reaches the edge in the block it was read into, not in a copy from malloc (a
// second block of its size, whose free would raise glibc's thresholds as the buffer's did), and
// that block stays in the budget while the edge holds the envelope.
TEST_P(HttpsServerBudgetQueued, ALargeBodyIsHandedOnInTheBlockItWasReadInto) {
  Listener s({}, Intake::Keep);
  const RawClient client{s.ca, std::nullopt, GetParam().version};
  std::string body(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  const std::size_t taken_before = LargeBlocks::shared().taken_bytes();
  EXPECT_EQ(client.post(url_of(s.port), body).status, 202);
  ASSERT_EQ(s.held_count(), 1u);
  {
    std::scoped_lock guard(s.lock);
    const ByteView held = s.held.front().bytes.view();
    EXPECT_TRUE(std::ranges::equal(held, bytes_of(body)));
  }
  EXPECT_GE(LargeBlocks::shared().taken_bytes(), taken_before + body.size());
  EXPECT_GE(s.counters().buffered_bytes.load(), body.size());
  s.release();
  EXPECT_TRUE(eventually([&] { return s.counters().buffered_bytes.load() == 0; }));
  EXPECT_TRUE(eventually([&] { return LargeBlocks::shared().taken_bytes() <= taken_before; }));
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerBudgetQueued, ::testing::ValuesIn(version_rows()),
                         morva::test::row_names(version_rows(), &VersionRow::name));

struct RefusalCase {
  const char* token;
  long status;
  bool retry_after;  // "retry-after: 1"
};

const std::vector<RefusalCase>& refusal_cases() {
  static const std::vector<RefusalCase> cases{{"replay_window_full", 503, true},
                                              {"verify_unavailable", 503, true},
                                              {"durable_intake_unavailable", 503, true},
                                              {"durable_intake_full", 503, true},
                                              {"replay_detected", 403, false},
                                              {"unknown_key", 403, false},
                                              {"schema_invalid", 400, false}};
  return cases;
}

class HttpsServerRefusals : public ::testing::TestWithParam<RefusalCase> {};

// A refusal of the receiver's passing state (its directory or store out of reach, the sender's
// share of the replay window full) is no refusal of the envelope: 503 with a time to come back,
// which a sender retries; one of the envelope itself is 4xx. Over both versions.
TEST_P(HttpsServerRefusals, APassingRefusalIsAnsweredRetryLater) {
  const RefusalCase& c = GetParam();
  Listener s;
  {
    std::scoped_lock guard(s.lock);
    s.refusing = c.token;
  }
  for (const VersionRow& version : version_rows()) {
    const RawAnswer answer = RawClient{s.ca, std::nullopt, version.version}.post(url_of(s.port), "{}");
    EXPECT_EQ(answer.status, c.status) << version.name;
    EXPECT_THAT(answer.body, ::testing::StartsWith(std::string(c.token) + ": ")) << version.name;
    EXPECT_EQ(answer.headers.find("retry-after: 1\r\n") != std::string::npos, c.retry_after)
        << version.name << "\n"
        << answer.headers;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerRefusals, ::testing::ValuesIn(refusal_cases()),
                         morva::test::row_names(refusal_cases(), &RefusalCase::token));

struct UnjudgedCase {
  const char* name;
  bool http2;
  bool drop;  // the channel is dropped, else its envelopes are taken
};

const std::vector<UnjudgedCase>& unjudged_cases() {
  static const std::vector<UnjudgedCase> cases{{"HTTP/1.1, then taken", false, false},
                                               {"HTTP/2, then dropped", true, true}};
  return cases;
}

class HttpsServerBudgetUnjudged : public ::testing::TestWithParam<UnjudgedCase> {};

// A request whose envelope was not judged in time is answered 503 while the envelope may still
// sit in the inbound channel: its bytes stay in the budget until it leaves the channel, taken by
// the edge or dropped with the channel, and a request that would pass the budget meanwhile is
// refused. Each row waits out the verdict's time limit.
TEST_P(HttpsServerBudgetUnjudged, AnEnvelopeNotJudgedInTimeHoldsItsBytesUntilItLeavesTheChannel) {
  const UnjudgedCase& row = GetParam();
  Listener s([](HttpServerConfig& c) { c.max_buffered_bytes = 100'000; }, Intake::Stall);
  const std::string body(60'000, 'a');
  const auto answered_after_the_wait = INBOUND_VERDICT_WAIT + std::chrono::seconds(10);
  if (row.http2) {
    RawHttp2 h2(s.port, s.ca);
    h2.connection.read_timeout(answered_after_the_wait);
    std::string frames = RawHttp2::frame(0x1, 0x4, 1, RawHttp2::post_block("/edge/inbound"));
    for (std::size_t at = 0; at < body.size(); at += 15'000)
      frames += RawHttp2::frame(0x0, at + 15'000 >= body.size() ? 0x1 : 0, 1, body.substr(at, 15'000));
    ASSERT_TRUE(h2.write(frames));
    std::string answer;
    ASSERT_TRUE(h2.read_until([&](const RawHttp2::Frame& f) {
      if (f.head.type == 0x1 && f.head.stream_id == 1) answer = f.payload;
      return !answer.empty();
    }));
    EXPECT_NE(answer.find("503"), std::string::npos);
  } else {
    TlsConnection h1(s.port, s.ca);
    h1.read_timeout(answered_after_the_wait);
    EXPECT_EQ(h1.post(body), "HTTP/1.1 503 Service Unavailable");
  }
  EXPECT_GE(s.counters().buffered_bytes.load(), body.size());
  const RawAnswer past = RawClient{s.ca, std::nullopt, CURL_HTTP_VERSION_1_1}.post(url_of(s.port), body);
  EXPECT_EQ(past.status, 503);
  EXPECT_EQ(past.body, "request bytes past the server's buffer budget; retry later");
  if (row.drop)
    s.drop_channel();
  else
    s.release();
  EXPECT_TRUE(eventually([&] { return s.counters().buffered_bytes.load() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerBudgetUnjudged, ::testing::ValuesIn(unjudged_cases()),
                         morva::test::row_names(unjudged_cases(), &UnjudgedCase::name));

// A plain TCP connection from `from` that never starts TLS.
struct RawSocket {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  RawSocket(unsigned short port, const char* from) {
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
  }
};

struct AbuserCase {
  const char* name;
  std::function<std::shared_ptr<void>(const Listener&)> open;  // one connection of the abuser
};

const std::vector<AbuserCase>& abuser_cases() {
  static const std::vector<AbuserCase> cases{
      {"plain sockets that never start TLS",
       [](const Listener& s) { return std::make_shared<RawSocket>(s.port, ABUSER); }},
      {"bodies under way",
       [](const Listener& s) {
         auto c = std::make_shared<TlsConnection>(s.port, s.ca, false, ABUSER);
         asio::write(c->stream, asio::buffer(post_head(100'000) + "x"), c->error);
         return c;
       }},
  };
  return cases;
}

class HttpsServerSharesOfSlots : public ::testing::TestWithParam<AbuserCase> {};

// One client holding every slot it can does not shut another out: it has its share, and its
// connections past it wait; the other client is served at once.
TEST_P(HttpsServerSharesOfSlots, OneClientHoldsNoMoreThanItsShareOfSlots) {
  const AbuserCase& c = GetParam();
  Listener s([](HttpServerConfig& config) {
    config.max_connections = 4;
    config.max_connections_per_client = 2;
  });
  std::vector<std::future<std::shared_ptr<void>>> abuser;
  for (int i = 0; i < 4; ++i) abuser.push_back(std::async(std::launch::async, c.open, std::cref(s)));
  ASSERT_TRUE(eventually([&] { return s.counters().connections_waiting.load() == 2; }));
  TlsConnection legitimate(s.port, s.ca, false, LEGITIMATE);
  ASSERT_FALSE(legitimate.error) << legitimate.error.message();
  EXPECT_EQ(legitimate.post("x"), "HTTP/1.1 202 Accepted");
  s.control->stop();  // ends the waiting handshakes
  abuser.clear();
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerSharesOfSlots, ::testing::ValuesIn(abuser_cases()),
                         morva::test::row_names(abuser_cases(), &AbuserCase::name));

// Idle keep-alive connections hold no slot that a waiting connection needs: past the limit, a
// new client is served once an idle connection was closed for it (HTTP/1.1 between requests,
// HTTP/2 with no stream open after a request; the HTTP/2 one is told GOAWAY).
TEST(HttpsServerShares, IdleConnectionsMakeRoomForWaitingOnes) {
  Listener s([](HttpServerConfig& config) { config.max_connections = 2; });
  TlsConnection keep_alive(s.port, s.ca, false, ABUSER);
  ASSERT_EQ(keep_alive.post("k"), "HTTP/1.1 202 Accepted");
  RawHttp2 h2(s.port, s.ca);
  ASSERT_TRUE(h2.write(RawHttp2::frame(0x1, 0x5, 1, RawHttp2::post_block("/edge/inbound"))));
  ASSERT_TRUE(h2.read_until([](const RawHttp2::Frame& f) { return f.head.type == 0x1; }));  // answered
  std::vector<std::unique_ptr<TlsConnection>> legitimate;
  for (int i = 0; i < 2; ++i) {
    legitimate.push_back(std::make_unique<TlsConnection>(s.port, s.ca, false, LEGITIMATE));
    ASSERT_FALSE(legitimate.back()->error) << i << ": " << legitimate.back()->error.message();
    EXPECT_EQ(legitimate.back()->post("x"), "HTTP/1.1 202 Accepted") << i;
  }
  EXPECT_EQ(read_to_end(keep_alive).bytes, "");
  std::optional<std::uint32_t> goaway;
  h2.read_until([&](const RawHttp2::Frame& f) {
    if (f.head.type == 0x7) goaway = RawHttp2::read_code(std::string_view(f.payload).substr(4));
    return goaway.has_value();
  });
  EXPECT_EQ(goaway, std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(s.counters().connections_refused.load(), 0u);
}

// A connection that ends its request while another waits for its slot gives the slot up as it
// goes idle: the waiter came while it was busy, so no idle connection was there to close then.
// Both are of one client, which no share asks to take turns.
TEST(HttpsServerShares, AConnectionGoingIdleWhileAnotherWaitsGivesItsSlotUp) {
  Listener s([](HttpServerConfig& config) { config.max_connections = 1; });
  TlsConnection busy(s.port, s.ca, false, ABUSER);
  ASSERT_FALSE(busy.error) << busy.error.message();
  asio::write(busy.stream, asio::buffer(post_head(2) + "x"), busy.error);
  auto waiting = std::async(std::launch::async,
                            [&] { return std::make_unique<TlsConnection>(s.port, s.ca, false, ABUSER); });
  ASSERT_TRUE(eventually([&] { return s.counters().connections_waiting.load() == 1; }));
  asio::write(busy.stream, asio::buffer(std::string("y")), busy.error);
  EXPECT_EQ(status_line(busy), "HTTP/1.1 202 Accepted");
  const auto admitted = waiting.get();
  ASSERT_FALSE(admitted->error) << admitted->error.message();
  EXPECT_EQ(admitted->post("z"), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(read_to_end(busy).bytes, "");
}

// A freed slot goes to the waiting client that holds the fewest, not to whoever queued first.
TEST(HttpsServerShares, AFreedSlotGoesToTheWaitingClientHoldingFewest) {
  Listener s([](HttpServerConfig& config) { config.max_connections = 2; });
  std::vector<std::unique_ptr<TlsConnection>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<TlsConnection>(s.port, s.ca, false, ABUSER));
    asio::write(busy.back()->stream, asio::buffer(post_head(100'000) + "x"), busy.back()->error);
  }
  auto third = std::async(std::launch::async, [&] {
    TlsConnection c(s.port, s.ca, false, ABUSER);
    return !c.error;
  });
  ASSERT_TRUE(eventually([&] { return s.counters().connections_waiting.load() == 1; }));
  auto legitimate = std::async(
      std::launch::async, [&] { return std::make_unique<TlsConnection>(s.port, s.ca, false, LEGITIMATE); });
  ASSERT_TRUE(eventually([&] { return s.counters().connections_waiting.load() == 2; }));
  busy.front().reset();
  const auto admitted = legitimate.get();  // its handshake is done: it has the slot
  ASSERT_FALSE(admitted->error) << admitted->error.message();
  EXPECT_EQ(s.counters().connections_waiting.load(), 1u);
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(admitted->post("x"), "HTTP/1.1 202 Accepted");
  s.control->stop();
  (void)third.get();  // given the slot once the answered connection went idle, or closed at the stop
}

struct HoldCase {
  const char* name;
  int holders;  // addresses that hold every slot between them
};

const std::vector<HoldCase>& hold_cases() {
  static const std::vector<HoldCase> cases{{"3 addresses", 3}, {"16 addresses", 16}, {"32 addresses", 32}};
  return cases;
}

class HttpsServerHeldPool : public ::testing::TestWithParam<HoldCase> {};

// Other addresses hold every slot with bodies that keep the minimum rate (nothing is late or
// idle, so no deadline frees a slot) and fill the queue with connections that wait: a newcomer
// from an address holding nothing is still served, at each probe. Each probe's slot comes from
// the client holding the most, whose connection is answered 503 and closed; the newcomer's
// place in the full queue from the client with the most waiting.
TEST_P(HttpsServerHeldPool, ANewcomerIsServedWhateverOtherAddressesHold) {
  const HoldCase& row = GetParam();
  constexpr std::size_t SLOTS = 64;
  Listener s([](HttpServerConfig& config) {
    config.max_connections = SLOTS;
    config.max_connections_per_client = SLOTS / 2;
    config.deadlines.request_body = milliseconds(60'000);
    config.deadlines.body_min_rate = 1;
  });
  const auto holder = [&](std::size_t i) { return fmt::format("127.0.1.{}", 1 + i % row.holders); };
  std::vector<std::unique_ptr<TlsConnection>> held;
  const auto first_held = SteadyClock::now();
  for (std::size_t i = 0; i < SLOTS; ++i) {
    held.push_back(std::make_unique<TlsConnection>(s.port, s.ca, false, holder(i).c_str()));
    ASSERT_FALSE(held.back()->error) << i << ": " << held.back()->error.message();
    asio::write(held.back()->stream, asio::buffer(post_head(100'000) + "x"), held.back()->error);
  }
  std::vector<std::unique_ptr<RawSocket>> queued;
  for (std::size_t i = 0; i < SLOTS; ++i)
    queued.push_back(std::make_unique<RawSocket>(s.port, holder(i).c_str()));
  ASSERT_TRUE(eventually([&] { return s.counters().connections_waiting.load() == SLOTS; }));
  constexpr int PROBES = 3;
  for (int probe = 0; probe < PROBES; ++probe) {
    TlsConnection legitimate(s.port, s.ca);
    ASSERT_FALSE(legitimate.error) << probe << ": " << legitimate.error.message();
    EXPECT_EQ(legitimate.post("x"), "HTTP/1.1 202 Accepted") << probe;
  }
  // The server answered the connections that gave their slots up, before it freed them. Only
  // the probes took slots unless a held slot outlived LEAVING_AFTER (a slow machine): then the
  // queued connections of the holders rightly rotate slots among themselves as well.
  const bool rotation_possible = SteadyClock::now() - first_held >= https_serving::LEAVING_AFTER;
  std::size_t told = 0;
  for (auto& c : held) {
    c->stream.next_layer().non_blocking(true);
    if (status_line(*c) == "HTTP/1.1 503 Service Unavailable") ++told;
  }
  EXPECT_GE(told, 1u);
  if (!rotation_possible) {
    EXPECT_LE(told, static_cast<std::size_t>(PROBES));
  }
  s.control->stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerHeldPool, ::testing::ValuesIn(hold_cases()),
                         morva::test::row_names(hold_cases(), &HoldCase::name));

// What one address holds before the newcomer comes: slots with bodies under way, then places in
// the queue (plain sockets that never start TLS).
struct Holding {
  std::string from;
  int open = 0;
  int waiting = 0;
};

struct TurnCase {
  const char* name;
  std::size_t slots;
  std::size_t per_client;
  std::vector<Holding> holdings;
};

std::vector<Holding> one_slot_each(int addresses, int queued) {
  std::vector<Holding> rows;
  for (int i = 1; i <= addresses; ++i) rows.push_back({fmt::format("127.0.1.{}", i), 1, 0});
  for (int i = 1; i <= queued; ++i) rows.push_back({fmt::format("127.0.2.{}", i), 0, 1});
  return rows;
}

const std::vector<TurnCase>& turn_cases() {
  static const std::vector<TurnCase> cases{
      // No holder has two more than the newcomer and none has held its slot a while: the turn
      // comes once one has, with nobody else arriving (it used to wait for an arrival, and was
      // closed at its handshake limit).
      {"every slot held lately by an address of its own", 16, 8, one_slot_each(16, 4)},
      // The full queue makes room from the address that holds the most in all, not only in the
      // queue (the newcomer used to be refused: no address had two more waiting).
      {"the queue full beside an address holding slots", 2, 2, {{"127.0.1.1", 2, 1}, {"127.0.1.2", 0, 1}}},
      // As many addresses as slots and places, one connection each: the newcomer takes the place
      // of the one that waited longest (it used to be refused, no address holding two).
      {"the slots and the queue full of addresses holding one each", 8, 4, one_slot_each(8, 8)},
  };
  return cases;
}

class HttpsServerTurns : public ::testing::TestWithParam<TurnCase> {};

// Many addresses trickling a body each (or waiting) leave a newcomer's upload its turn, within
// its handshake limit.
TEST_P(HttpsServerTurns, ANewcomerIsServedBesideAddressesHoldingOneEach) {
  const TurnCase& row = GetParam();
  Listener s([&](HttpServerConfig& config) {
    config.max_connections = row.slots;
    config.max_connections_per_client = row.per_client;
  });
  std::vector<std::unique_ptr<TlsConnection>> held;
  std::vector<std::unique_ptr<RawSocket>> queued;
  for (const Holding& h : row.holdings) {
    for (int i = 0; i < h.open; ++i) {
      held.push_back(std::make_unique<TlsConnection>(s.port, s.ca, false, h.from.c_str()));
      ASSERT_FALSE(held.back()->error) << h.from << ": " << held.back()->error.message();
      asio::write(held.back()->stream, asio::buffer(post_head(100'000) + "x"), held.back()->error);
    }
  }
  std::size_t waiting = 0;
  for (const Holding& h : row.holdings) {
    for (int i = 0; i < h.waiting; ++i, ++waiting)
      queued.push_back(std::make_unique<RawSocket>(s.port, h.from.c_str()));
  }
  ASSERT_TRUE(eventually([&] { return s.counters().connections_waiting.load() == waiting; }));
  TlsConnection newcomer(s.port, s.ca);
  ASSERT_FALSE(newcomer.error) << newcomer.error.message();
  EXPECT_EQ(newcomer.post(std::string(2'000'000, 'n')), "HTTP/1.1 202 Accepted");
  s.control->stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerTurns, ::testing::ValuesIn(turn_cases()),
                         morva::test::row_names(turn_cases(), &TurnCase::name));

// The buffer budget has per-client shares too: one client's bodies under way are refused past
// its share, and another client's body still fits the budget.
TEST(HttpsServerShares, OneClientHoldsNoMoreThanItsShareOfTheBudget) {
  Listener s([](HttpServerConfig& config) {
    config.max_buffered_bytes = 200'000;
    config.max_buffered_bytes_per_client = 100'000;
  });
  // Each partial body takes a 65,536-byte buffer: three fit the budget, one fits the share.
  std::vector<std::unique_ptr<TlsConnection>> abuser;
  for (int i = 0; i < 3; ++i) {
    abuser.push_back(std::make_unique<TlsConnection>(s.port, s.ca, false, ABUSER));
    asio::write(abuser.back()->stream, asio::buffer(post_head(60'000) + std::string(40'000, 'a')),
                abuser.back()->error);
    ASSERT_TRUE(eventually([&] {
      return s.counters().buffered_bytes.load() + 65'536 * s.counters().requests_over_budget.load() >=
             65'536u * (i + 1);
    }));
  }
  EXPECT_EQ(status_line(*abuser[1]), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(status_line(*abuser[2]), "HTTP/1.1 503 Service Unavailable");
  TlsConnection legitimate(s.port, s.ca, false, LEGITIMATE);
  EXPECT_EQ(legitimate.post(std::string(60'000, 'b')), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(s.counters().requests_over_budget.load(), 2u);
}

struct BudgetStep {
  int client;  // 0 or 1: two clients hold slots, so each has an equal part of half the budget
  std::size_t n;
  bool taken;
};

struct BudgetCase {
  const char* name;
  std::vector<BudgetStep> steps;
};

const std::vector<BudgetCase>& budget_cases() {
  static const std::vector<BudgetCase> cases{
      {"within equal parts the whole budget", {{0, 50, true}, {1, 50, true}, {1, 1, false}, {0, 1, false}}},
      {"past an equal part only room that leaves one free", {{0, 50, true}, {0, 1, false}, {1, 10, true}}},
      // The other client holds more than the room past an equal part leaves: nothing more, of any
      // size (the room left once read as a vast one, so every take passed the budget).
      {"past an equal part while the total is past the rest",
       {{0, 50, true}, {1, 40, true}, {0, 5, false}, {0, 1000, false}, {1, 10, true}, {1, 1, false}}},
  };
  return cases;
}

class HttpsServerBudgetShares : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(HttpsServerBudgetShares, TakesStayWithinTheBudgetTogether) {
  asio::io_context io;
  auto budget = std::make_shared<https_serving::BufferBudget>(
      100, 100, std::make_shared<HttpsServerControl>(), io.get_executor());
  budget->active_clients = 2;
  std::array<https_serving::ClientShare, 2> clients;
  std::size_t held = 0;
  for (const BudgetStep& step : GetParam().steps) {
    const bool taken = budget->take(step.n, clients[step.client]);
    EXPECT_EQ(taken, step.taken) << "client " << step.client << " taking " << step.n << " beside " << held;
    if (taken) held += step.n;
  }
  EXPECT_LE(held, 100u);
  for (auto& client : clients) budget->give(client.buffered.load(), client);
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerBudgetShares, ::testing::ValuesIn(budget_cases()),
                         morva::test::row_names(budget_cases(), &BudgetCase::name));

// The budget bounds what all clients hold together, however many addresses they come from: the
// bytes charged never pass it, and a body refused past it gives its buffer back with its charge,
// before its answer goes out and its rest is read and dropped, so the large blocks the listener
// holds never pass what is charged by more than the buffers growing at that moment. Clients on
// 24 addresses (127.0.2.x) each send 3 MiB of a longer body at once; the 32 MiB budget holds
// eight of them.
TEST(HttpsServerShares, ManyAddressesHoldNoMoreThanTheBudgetTogether) {
  constexpr std::size_t MIB = 1024 * 1024;
  constexpr std::size_t CAP = 32 * MIB;
  constexpr int CLIENTS = 24;
  Listener s([](HttpServerConfig& config) {
    config.max_buffered_bytes = CAP;
    config.max_buffered_bytes_per_client = CAP;
  });
  const auto charged = [&] { return static_cast<std::int64_t>(s.counters().buffered_bytes.load()); };
  const auto blocks = [] { return static_cast<std::int64_t>(LargeBlocks::shared().taken_bytes()); };
  const std::int64_t blocks_before = blocks();
  std::atomic<bool> running{true};
  std::int64_t most_charged = 0;
  std::int64_t most_uncharged = 0;
  std::thread sampler([&] {
    while (running) {
      most_charged = std::max(most_charged, charged());
      most_uncharged = std::max(most_uncharged, blocks() - blocks_before - charged());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const std::string part(3 * MIB, 'a');
  std::atomic<int> written{0};
  std::vector<std::unique_ptr<TlsConnection>> connections(CLIENTS);
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, i] {
      const std::string from = fmt::format("127.0.2.{}", i + 1);
      connections[i] = std::make_unique<TlsConnection>(s.port, s.ca, false, from.c_str());
      TlsConnection& c = *connections[i];
      if (!c.error) asio::write(c.stream, asio::buffer(post_head(8'000'000) + part), c.error);
      ++written;
    });
  }
  for (auto& client : clients) client.join();
  // Past the refusals' answers and the second in which each refused body's rest is dropped.
  std::this_thread::sleep_for(https_serving::DRAIN_AFTER_REFUSAL + milliseconds(500));
  running = false;
  sampler.join();
  EXPECT_GT(s.counters().requests_over_budget.load(), 0u);
  EXPECT_LE(most_charged, static_cast<std::int64_t>(CAP));
  // A buffer that grows is charged its new size while its old one is still there: at most one
  // growth from 2 to 4 MiB per runtime thread.
  EXPECT_LE(most_uncharged, static_cast<std::int64_t>(4 * MIB + MIB / 4));
}

// Shares of the budget follow what clients hold: beside clients that each hold one partial body
// (40,000 bytes in a buffer of 65,536), one client's body far past the cap over the clients is served,
// while it leaves an equal part free; a body that would take that part too is refused.
TEST(HttpsServerShares, ABodyPastAnEqualPartIsServedWhileOthersHoldLittle) {
  constexpr std::size_t CAP = 2'800'000;
  Listener s([](HttpServerConfig& config) {
    config.max_buffered_bytes = CAP;
    config.max_buffered_bytes_per_client = CAP;
    config.deadlines.request_body = milliseconds(60'000);
    config.deadlines.body_min_rate = 1;
  });
  constexpr int TRICKLERS = 9;  // with the uploader, an equal part of 280,000 bytes
  std::vector<std::unique_ptr<TlsConnection>> tricklers;
  for (int i = 0; i < TRICKLERS; ++i) {
    const std::string from = fmt::format("127.0.1.{}", 1 + i);
    tricklers.push_back(std::make_unique<TlsConnection>(s.port, s.ca, false, from.c_str()));
    ASSERT_FALSE(tricklers.back()->error) << tricklers.back()->error.message();
    asio::write(tricklers.back()->stream, asio::buffer(post_head(100'000) + std::string(40'000, 't')),
                tricklers.back()->error);
  }
  ASSERT_TRUE(eventually([&] { return s.counters().buffered_bytes.load() >= 65'536u * TRICKLERS; }));
  // Buffers of 1 MiB, then 2 MiB: the second would leave less than an equal part free.
  TlsConnection uploader(s.port, s.ca, false, LEGITIMATE);
  EXPECT_EQ(uploader.post(std::string(600'000, 'u')), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(uploader.post(std::string(900'000, 'v')), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(s.counters().requests_over_budget.load(), 0u);
  TlsConnection greedy(s.port, s.ca, false, LEGITIMATE);
  EXPECT_NE(greedy.post(std::string(1'500'000, 'w')), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(s.counters().requests_over_budget.load(), 1u);
  s.control->stop();
}

// How a client's requests reach the server's TLS reads: the bytes of each client write (one TLS
// write each, sent at once or after a pause) and the requests they hold.
struct ArrivalCase {
  const char* name;
  std::vector<std::string> writes;
  std::chrono::milliseconds pause{0};  // before each write after the first
  int requests = 0;
};

// A request of exactly `size` bytes, its body filling what the head leaves.
std::string request_of_size(std::size_t size) {
  std::size_t body = size - post_head(size).size();
  while (post_head(body).size() + body != size) --body;
  return post_head(body) + std::string(body, 'r');
}

const std::vector<ArrivalCase>& arrival_cases() {
  static const std::vector<ArrivalCase> cases{
      {"two requests in one record", {post_head(3) + "abc" + post_head(2) + "de"}, milliseconds(0), 2},
      // The first request fills one whole record (a read's room too), the second comes in the next
      // record of the same write: after the first answer its bytes wait in the server's TLS
      // buffer, not on the socket.
      {"two requests in two records that arrive together",
       {request_of_size(16 * 1024) + post_head(2) + "fg"},
       milliseconds(0),
       2},
      {"a head and its body in writes apart", {post_head(5), "hijkl"}, milliseconds(50), 1},
      {"a request after an answer and a pause",
       {post_head(1) + "m", post_head(1) + "n"},
       milliseconds(50),
       2},
      // Past what a reader reads, or chunked: the reader hands the request to the loop at its head,
      // and the loop keeps the connection while its requests are such; the next short one after
      // it is lent again.
      {"a request longer than a reader reads after an answer, then short ones",
       {post_head(1) + "m", request_of_size(100 * 1024), post_head(1) + "n", post_head(1) + "o"},
       milliseconds(50),
       4},
      {"a chunked request after an answer, then a short one",
       {post_head(1) + "m",
        "POST /edge/inbound HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n",
        post_head(1) + "n"},
       milliseconds(50),
       3},
  };
  return cases;
}

class HttpsServerArrivals : public ::testing::TestWithParam<ArrivalCase> {};

// However its bytes fall into TLS records and socket reads, every request on a kept-alive
// connection is answered, in turn, with the same bytes.
TEST_P(HttpsServerArrivals, EveryRequestIsAnsweredInTurn) {
  const ArrivalCase& c = GetParam();
  Listener s;
  TlsConnection client(s.port, s.ca);
  ASSERT_FALSE(client.error) << client.error.message();
  for (std::size_t i = 0; i < c.writes.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(c.pause);
    asio::write(client.stream, asio::buffer(c.writes[i]), client.error);
    ASSERT_FALSE(client.error) << client.error.message();
  }
  const std::string taken = "HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n";
  std::string answers(taken.size() * static_cast<std::size_t>(c.requests), '\0');
  asio::read(client.stream, asio::buffer(answers), client.error);
  ASSERT_FALSE(client.error) << client.error.message();
  std::string expected;
  for (int i = 0; i < c.requests; ++i) expected += taken;
  EXPECT_EQ(answers, expected);
}
INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerArrivals, ::testing::ValuesIn(arrival_cases()),
                         morva::test::row_names(arrival_cases(), &ArrivalCase::name));

// A write the socket cannot take at once leaves what OpenSSL has yet to take (the same bytes, as
// its retry asks), and the stream's coroutine sends it, whole and in order, once the client reads.
TEST(HttpsServerArrivals, WhatTheSocketCannotTakeAtOnceGoesAfterItsWait) {
  const auto dir = morva::test::must(PrivateTempDir::create("morva-https-stream-"), "the server's directory");
  const PemFiles files = write_pem_pair(
      dir->path(), "server",
      morva::test::must(self_signed_ed25519("server", "127.0.0.1"), "the server's certificate"));
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                                  &SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context.get(), files.cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), files.key.c_str(), SSL_FILETYPE_PEM), 1);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Far more than the small send buffer and the client's unread receive buffer hold.
  std::string payload(4 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  std::optional<bool> at_once = true;
  std::size_t left_at_once = 0;
  bool written = false;
  std::promise<void> tried;  // the write at once has given up, or the handshake failed
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(asio::socket_base::send_buffer_size(4096));
        https_serving::TlsSocket stream(std::move(socket), context.get());
        if (co_await stream.handshake()) {
          tried.set_value();
          co_return;
        }
        std::string_view rest = payload;
        at_once = stream.write_at_once(rest);
        left_at_once = rest.size();
        tried.set_value();
        if (!at_once) written = co_await stream.write(rest);
      },
      asio::detached);
  std::thread server([&] { io.run(); });
  // A test that stops early leaves no thread behind.
  struct Ended {
    asio::io_context& io;
    std::thread& thread;
    ~Ended() {
      if (!thread.joinable()) return;
      io.stop();
      thread.join();
    }
  } ended{io, server};
  TlsConnection client(acceptor.local_endpoint().port(), files.cert.string());
  ASSERT_FALSE(client.error) << client.error.message();
  // The client reads nothing until the server's write has found the socket full.
  ASSERT_EQ(tried.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::string received(payload.size(), '\0');
  asio::read(client.stream, asio::buffer(received), client.error);
  server.join();
  ASSERT_FALSE(client.error) << client.error.message();
  EXPECT_FALSE(at_once.has_value());
  EXPECT_GT(left_at_once, 0u);
  EXPECT_TRUE(written);
  EXPECT_TRUE(received == payload);
}

// OpenSSL's error queue is the thread's: an error another task left on a worker (an OpenSSL call
// of its own that failed) is not taken for the failure of a connection's read or write there.
// Both versions, each worker left with errors before every request.
TEST(HttpsServerArrivals, AnErrorLeftOnAWorkerEndsNoConnection) {
  Listener s;
  for (const bool h2 : {false, true}) {
    TlsConnection client(s.port, s.ca, h2);
    ASSERT_FALSE(client.error) << client.error.message();
    std::optional<Http2ClientSession> session;
    int answered = 0;
    if (h2) {
      session.emplace(client, s.port, &answered, [](nghttp2_session_callbacks* set) {
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            set, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
              if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id > 0) ++*static_cast<int*>(user);
              return 0;
            });
      });
    }
    for (int request = 0; request < 4; ++request) {
      // More tasks than workers, each waited for: every worker runs some.
      std::vector<std::future<void>> left;
      for (int i = 0; i < 16; ++i) {
        left.push_back(asio::post(s.runtime->io_context(), asio::use_future([] {
                                    ERR_raise(ERR_LIB_SYS, EPIPE);
                                    std::this_thread::sleep_for(milliseconds(1));
                                  })));
      }
      for (auto& task : left) task.get();
      if (!h2) {
        EXPECT_EQ(client.post("x"), "HTTP/1.1 202 Accepted") << "request " << request;
        continue;
      }
      const auto& head = session->post_head(0);
      ASSERT_GT(nghttp2_submit_request(session->get(), nullptr, head.data(), head.size(), nullptr, nullptr),
                0);
      ASSERT_TRUE(session->flush());
      while (answered <= request && session->read_once()) {
      }
      EXPECT_EQ(answered, request + 1) << "request " << request << ": " << client.error.message();
    }
  }
}

// Connections served at once by the runtime's two threads, each with bodies of one byte to
// several records: every body reaches the edge whole and as its client sent it, however the
// reads of different connections interleave on the threads, and each read into the buffer the
// connection's last request left (a shorter body after a longer one, a small one after a large).
// Once the connections are gone the budget holds nothing of them.
TEST(HttpsServerArrivals, ConcurrentConnectionsEachDeliverTheirOwnBodies) {
  constexpr int CLIENTS = 8;
  constexpr int REQUESTS = 15;
  const std::vector<std::size_t> sizes{1, 700, 300, 16 * 1024 + 3, 40 * 1024};
  const auto body_of = [&](int client, int request) {
    std::string body = fmt::format("{}/{}:", client, request);
    const std::size_t size = std::max(sizes[static_cast<std::size_t>(request) % sizes.size()], body.size());
    body.resize(size, static_cast<char>('a' + (client * REQUESTS + request) % 26));
    return body;
  };
  Listener s;
  std::vector<std::future<std::string>> clients;
  for (int client = 0; client < CLIENTS; ++client) {
    clients.push_back(std::async(std::launch::async, [&, client]() -> std::string {
      TlsConnection c(s.port, s.ca);
      if (c.error) return "connect: " + c.error.message();
      const std::string taken = "HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n";
      for (int request = 0; request < REQUESTS; ++request) {
        const std::string body = body_of(client, request);
        asio::write(c.stream, asio::buffer(post_head(body.size()) + body), c.error);
        std::string answer(taken.size(), '\0');
        if (!c.error) asio::read(c.stream, asio::buffer(answer), c.error);
        if (c.error) return fmt::format("request {}: {}", request, c.error.message());
        if (answer != taken) return fmt::format("request {}: answered {}", request, answer);
      }
      return "";
    }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), "");
  std::vector<std::string> sent;
  for (int client = 0; client < CLIENTS; ++client)
    for (int request = 0; request < REQUESTS; ++request) sent.push_back(body_of(client, request));
  std::ranges::sort(sent);
  {
    std::scoped_lock guard(s.lock);
    std::vector<std::string> received = s.bodies;
    std::ranges::sort(received);
    EXPECT_TRUE(received == sent) << received.size() << " bodies of " << sent.size();
  }
  EXPECT_TRUE(eventually([&] { return s.counters().buffered_bytes.load() == 0; }))
      << s.counters().buffered_bytes.load();
}

// --- HTTP/2 streams as RFC 9113 has them, frame by frame ----------------------------------------

constexpr std::uint8_t DATA = 0x0, HEADERS = 0x1, RST_STREAM = 0x3, SETTINGS = 0x4, GOAWAY = 0x7,
                       WINDOW_UPDATE = 0x8;
constexpr std::uint8_t END_STREAM = 0x1, END_HEADERS = 0x4;
constexpr std::uint32_t PROTOCOL_ERROR = 0x1, REFUSED_STREAM = 0x7;

// A request head for `method` ("\x82" GET, "\x83" POST) on `path`, from the static table only.
std::string head_block(std::string_view method, std::string_view path) {
  std::string block(method);
  block += "\x87\x04";  // :scheme https, :path as a literal
  block += static_cast<char>(path.size());
  block += path;
  block += "\x01\x01x";  // :authority "x"
  return block;
}
const std::string GET_ROOT = head_block("\x82", "/");
// SETTINGS_INITIAL_WINDOW_SIZE 0: the server may send HEADERS but no DATA until a WINDOW_UPDATE.
const std::string NO_WINDOW = RawHttp2::frame(SETTINGS, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));

std::string window_update(std::int32_t stream, std::uint32_t n) {
  return RawHttp2::frame(WINDOW_UPDATE, 0, stream, RawHttp2::code_of(n));
}

struct StreamOrderCase {
  const char* name;
  std::string frames;
  bool refused;  // answered GOAWAY PROTOCOL_ERROR; else stream 1 is answered
};

const std::vector<StreamOrderCase>& stream_order_cases() {
  static const std::vector<StreamOrderCase> cases{
      {"a stream below one already opened",
       RawHttp2::frame(HEADERS, END_STREAM | END_HEADERS, 5, GET_ROOT) +
           RawHttp2::frame(HEADERS, END_STREAM | END_HEADERS, 3, GET_ROOT),
       true},
      {"the same in one frame sequence after an open stream",
       RawHttp2::frame(HEADERS, END_HEADERS, 1, RawHttp2::post_block("/edge/inbound")) +
           RawHttp2::frame(HEADERS, END_STREAM | END_HEADERS, 7, GET_ROOT) +
           RawHttp2::frame(HEADERS, END_STREAM | END_HEADERS, 5, GET_ROOT),
       true},
      // Trailers name an open stream below the highest: no new stream.
      {"trailers of an open stream below the highest",
       RawHttp2::frame(HEADERS, END_HEADERS, 1, RawHttp2::post_block("/edge/inbound")) +
           RawHttp2::frame(HEADERS, END_STREAM | END_HEADERS, 3, GET_ROOT) +
           RawHttp2::frame(HEADERS, END_STREAM | END_HEADERS, 1, std::string("\x00\x01t\x01v", 5)),
       false},
  };
  return cases;
}

class HttpsServerHttp2StreamOrder : public ::testing::TestWithParam<StreamOrderCase> {};

// A HEADERS frame that would open a stream below one the client already opened is a connection
// error PROTOCOL_ERROR (RFC 9113, 5.1.1), however the frames were cut into reads; trailers of a
// stream still open are not.
TEST_P(HttpsServerHttp2StreamOrder, AStreamOpenedOutOfOrderEndsTheConnection) {
  const StreamOrderCase& row = GetParam();
  Listener s;
  RawHttp2 h2(s.port, s.ca);
  ASSERT_TRUE(h2.write(row.frames));
  std::optional<std::uint32_t> goaway;
  bool answered = false;
  h2.read_until([&](const RawHttp2::Frame& f) {
    if (f.head.type == GOAWAY) goaway = RawHttp2::read_code(std::string_view(f.payload).substr(4));
    if (f.head.type == HEADERS && f.head.stream_id == 1) answered = true;
    return goaway || answered;
  });
  if (row.refused) {
    EXPECT_EQ(goaway, PROTOCOL_ERROR);
  } else {
    EXPECT_TRUE(answered);
    EXPECT_EQ(goaway, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerHttp2StreamOrder, ::testing::ValuesIn(stream_order_cases()),
                         morva::test::row_names(stream_order_cases(), &StreamOrderCase::name));

struct ConcurrentLimitCase {
  const char* name;
  bool acknowledged;  // the client acknowledges the server's SETTINGS first
};

const std::vector<ConcurrentLimitCase>& concurrent_limit_cases() {
  static const std::vector<ConcurrentLimitCase> cases{{"settings not yet acknowledged", false},
                                                      {"settings acknowledged", true}};
  return cases;
}

class HttpsServerHttp2ConcurrentLimit : public ::testing::TestWithParam<ConcurrentLimitCase> {};

// One stream past the advertised SETTINGS_MAX_CONCURRENT_STREAMS (RFC 9113, 5.1.2) while the
// others are open (half-closed, their answers' DATA held by a window of 0) is refused: with
// RST_STREAM REFUSED_STREAM while the limit may still be unknown to the client, after which the
// open streams are answered once the window opens and a stream after them is served; once the
// client has acknowledged the limit, as a connection error PROTOCOL_ERROR.
TEST_P(HttpsServerHttp2ConcurrentLimit, AStreamPastTheLimitIsRefused) {
  const ConcurrentLimitCase& row = GetParam();
  Listener s;
  RawHttp2 h2(s.port, s.ca);
  ASSERT_TRUE(h2.write(row.acknowledged ? NO_WINDOW + RawHttp2::frame(SETTINGS, 0x1, 0, "") : NO_WINDOW));
  // One at a time, each answered before the next comes: the limit counts streams still open.
  const auto last = static_cast<std::int32_t>(2 * HTTP2_MAX_CONCURRENT_STREAMS + 1);
  for (std::int32_t id = 1; id <= last; id += 2) {
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(h2.write(RawHttp2::frame(HEADERS, END_STREAM | END_HEADERS, id, GET_ROOT)));
  }
  std::map<std::int32_t, std::uint32_t> resets;
  std::set<std::int32_t> answered;
  std::optional<std::uint32_t> goaway;
  h2.read_until([&](const RawHttp2::Frame& f) {
    if (f.head.type == RST_STREAM) resets[f.head.stream_id] = RawHttp2::read_code(f.payload);
    if (f.head.type == HEADERS) answered.insert(f.head.stream_id);
    if (f.head.type == GOAWAY) goaway = RawHttp2::read_code(std::string_view(f.payload).substr(4));
    return resets.contains(last) || answered.contains(last) || goaway;
  });
  EXPECT_FALSE(answered.contains(last));
  if (row.acknowledged) {
    EXPECT_EQ(goaway, PROTOCOL_ERROR);
    return;
  }
  EXPECT_EQ(resets, (std::map<std::int32_t, std::uint32_t>{{last, REFUSED_STREAM}}));
  std::string open = window_update(0, 1 << 20);
  for (std::int32_t id = 1; id < last; id += 2) open += window_update(id, 1 << 20);
  ASSERT_TRUE(h2.write(open));
  std::set<std::int32_t> ended;
  EXPECT_TRUE(h2.read_until([&](const RawHttp2::Frame& f) {
    if (f.head.type == DATA && (f.head.flags & END_STREAM) != 0) ended.insert(f.head.stream_id);
    return ended.size() == HTTP2_MAX_CONCURRENT_STREAMS;
  }));
  EXPECT_EQ(ended, answered);
  ASSERT_TRUE(h2.write(RawHttp2::frame(HEADERS, END_STREAM | END_HEADERS, last + 2, GET_ROOT)));
  EXPECT_TRUE(h2.read_until(
      [&](const RawHttp2::Frame& f) { return f.head.type == HEADERS && f.head.stream_id == last + 2; }));
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerHttp2ConcurrentLimit, ::testing::ValuesIn(concurrent_limit_cases()),
                         morva::test::row_names(concurrent_limit_cases(), &ConcurrentLimitCase::name));

struct RefusalBodyCase {
  const char* name;
  std::string block;
  std::string body;
};

const std::vector<RefusalBodyCase>& refusal_body_cases() {
  static const std::vector<RefusalBodyCase> cases{
      {"another path", GET_ROOT, "not found: the only route is POST /edge/inbound"},
      {"another method", head_block("\x82", "/edge/inbound"),
       "method not allowed: the only route is POST /edge/inbound"},
  };
  return cases;
}

class HttpsServerHttp2RefusalBody : public ::testing::TestWithParam<RefusalBodyCase> {};

// A refusal carries a short body naming it: a client that keeps the stream half-closed with a
// window of 0 and then opens it (or sends PRIORITY first) gets its DATA, END_STREAM on the last.
TEST_P(HttpsServerHttp2RefusalBody, ARefusalSendsDataOnceTheWindowOpens) {
  const RefusalBodyCase& row = GetParam();
  Listener s;
  RawHttp2 h2(s.port, s.ca);
  ASSERT_TRUE(h2.write(NO_WINDOW + RawHttp2::frame(HEADERS, END_STREAM | END_HEADERS, 1, row.block)));
  ASSERT_TRUE(h2.read_until([](const RawHttp2::Frame& f) { return f.head.type == HEADERS; }));
  const std::string priority = RawHttp2::frame(0x2, 0, 1, std::string("\x00\x00\x00\x00\x10", 5));
  ASSERT_TRUE(h2.write(priority + window_update(1, 1 << 16)));
  std::string body;
  EXPECT_TRUE(h2.read_until([&](const RawHttp2::Frame& f) {
    if (f.head.type == DATA && f.head.stream_id == 1) body += f.payload;
    return f.head.type == DATA && (f.head.flags & END_STREAM) != 0;
  }));
  EXPECT_EQ(body, row.body);
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerHttp2RefusalBody, ::testing::ValuesIn(refusal_body_cases()),
                         morva::test::row_names(refusal_body_cases(), &RefusalBodyCase::name));

struct SlowVerdictCase {
  const char* name;
  bool slow_reset;                     // the client resets the slow stream before its verdict comes
  std::vector<std::int32_t> answered;  // the streams answered, in order
};

const std::vector<SlowVerdictCase>& slow_verdict_cases() {
  static const std::vector<SlowVerdictCase> cases{
      {"the slow verdict comes", false, {3, 1, 5}},
      {"the slow stream is reset while its verdict is awaited", true, {3, 5}},
  };
  return cases;
}

class HttpsServerHttp2SlowVerdict : public ::testing::TestWithParam<SlowVerdictCase> {};

// Streams are independent: a request whose verdict is slow holds up neither the reading of the
// requests that follow it on the connection nor their answers. Stream 1's verdict is held while
// stream 3 arrives and is judged: 3 is answered first; 1 once its verdict comes, or never once
// the client reset it, and the connection serves on with every byte given back.
TEST_P(HttpsServerHttp2SlowVerdict, AFastStreamIsAnsweredWhileASlowOnesVerdictIsAwaited) {
  const SlowVerdictCase& row = GetParam();
  Listener s({}, Intake::Hold);
  RawHttp2 h2(s.port, s.ca);
  const auto post = [](std::int32_t id, std::string_view body) {
    return RawHttp2::frame(HEADERS, END_HEADERS, id, RawHttp2::post_block("/edge/inbound")) +
           RawHttp2::frame(DATA, END_STREAM, id, body);
  };
  ASSERT_TRUE(h2.write(post(1, "slow")));
  ASSERT_TRUE(eventually([&] { return s.held_count() == 1; }));
  ASSERT_TRUE(h2.write(post(3, "fast")));
  ASSERT_TRUE(eventually([&] { return s.held_count() == 2; }));  // read while 1 waits
  {
    std::scoped_lock guard(s.lock);
    s.held[1].judge(InboundVerdict::taken_now());
  }
  std::vector<std::int32_t> answered;
  const auto answers = [&](std::int32_t id) {
    return [&answered, id](const RawHttp2::Frame& f) {
      if (f.head.type == HEADERS) answered.push_back(f.head.stream_id);
      return f.head.type == HEADERS && f.head.stream_id == id;
    };
  };
  ASSERT_TRUE(h2.read_until(answers(3)));
  if (row.slow_reset) {
    ASSERT_TRUE(h2.write(RawHttp2::frame(RST_STREAM, 0, 1, RawHttp2::code_of(0x8))));
    // The verdict comes only once the server has read the reset.
    ASSERT_TRUE(eventually([&] { return s.counters().http2_resets_of_open_streams.load() == 1; }));
  }
  s.release();
  ASSERT_TRUE(h2.write(post(5, "next")));
  ASSERT_TRUE(h2.read_until(answers(5)));
  EXPECT_EQ(answered, row.answered);
  EXPECT_TRUE(eventually([&] { return s.counters().buffered_bytes.load() == 0; }));
}
INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerHttp2SlowVerdict, ::testing::ValuesIn(slow_verdict_cases()),
                         morva::test::row_names(slow_verdict_cases(), &SlowVerdictCase::name));

}  // namespace https_server_cases
}  // namespace
}  // namespace morva::edge
