// The HTTPS client at its end. Its transfer thread resumes each waiting request on the request's
// own executor; once the context's strands have shut down, that resume drops the waiting frame
// on the transfer thread, and with it, when the frame held the last of it, the client itself.
#include "edge/transport/https_client.hpp"

#include "base/runtime.hpp"
#include "base/test_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace morva::edge {
namespace {

// The threads of this process named `name`: a client's transfer thread is "morva-https-cli".
std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Takes the client's connection into `taken`; false when none came within the wait's bound.
bool accepted(asio::ip::tcp::acceptor& silent, asio::ip::tcp::socket& taken) {
  silent.non_blocking(true);
  return morva::test::eventually([&] {
    asio::error_code error;
    silent.accept(taken, error);
    return !error;
  });
}

// Sets its promise, with the thread it ends on, as the frame that holds it is dropped.
struct DroppedOn {
  explicit DroppedOn(std::promise<std::thread::id>& p) : promise(p) {}
  DroppedOn(const DroppedOn&) = delete;
  DroppedOn& operator=(const DroppedOn&) = delete;
  ~DroppedOn() { promise.set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id>& promise;
};

// Set as its context starts to shut down: made after the context's other services, it is told
// before them.
struct ShutdownSeen : asio::execution_context::service {
  using key_type = ShutdownSeen;
  static inline asio::execution_context::id id;
  explicit ShutdownSeen(asio::execution_context& context) : asio::execution_context::service(context) {}
  void shutdown() override {
    if (seen) seen->store(true);
  }
  std::shared_ptr<std::atomic<bool>> seen;
};

// The rest of a frame's end on the transfer thread, after the frame has said it is dropped: it
// waits for the context's shutdown to start, then lingers, so that a context that does not wait
// for the thread is gone before the thread's last step reaches into it.
struct Lingers {
  explicit Lingers(std::shared_ptr<std::atomic<bool>> s) : seen(std::move(s)) {}
  Lingers(const Lingers&) = delete;
  Lingers& operator=(const Lingers&) = delete;
  ~Lingers() {
    (void)morva::test::eventually([&] { return seen->load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::shared_ptr<std::atomic<bool>> seen;
};

TEST(HttpsClientEnd, ALastOwnerDroppedOnTheTransferThreadEndsTheClientThere) {
  constexpr int ROUNDS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t transfer_threads = threads_named("morva-https-cli");
    std::promise<std::thread::id> dropped;
    std::future<std::thread::id> dropped_on = dropped.get_future();
    const auto shutting = std::make_shared<std::atomic<bool>>(false);
    {
      asio::io_context context;
      // Takes the connection and answers nothing until the test closes it, which ends the request.
      asio::ip::tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.1"), 0});
      HttpClientConfig config;
      config.timeout = std::chrono::seconds(60);
      auto client = HttpsClient::create(config);
      ASSERT_TRUE(client) << client.error().message();
      const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
      asio::co_spawn(
          asio::make_strand(context),
          // Ended in the reverse order: what says the frame is dropped, the client, then the rest.
          [lingers = std::make_shared<Lingers>(shutting), owner = std::move(*client),
           held = std::make_shared<DroppedOn>(dropped), url]() -> Awaitable<void> {
            Bytes body;
            body.push_back('x');
            (void)co_await owner->post(url, std::move(body));
          },
          asio::detached);
      context.run_for(
          std::chrono::seconds(1));  // the frame runs to its wait for the reply, then no work is left
      asio::use_service<ShutdownSeen>(context).seen = shutting;
      asio::ip::tcp::socket taken(context);
      ASSERT_TRUE(accepted(silent, taken)) << "the request never connected";
      // Then the strands shut down, as at the context's end, and only then the request ends.
      asio::use_service<asio::detail::strand_executor_service>(context).shutdown();
      taken.close();

      ASSERT_TRUE(morva::test::ends_within(dropped_on, "the waiting frame", std::chrono::seconds(30)));
      EXPECT_NE(dropped_on.get(), std::this_thread::get_id())
          << "the frame was dropped off the transfer thread";
      // The context ends at once: its end, not the test, waits for the transfer thread, which
      // may still be in the strand's teardown and the client's end.
    }
    // The client ended with it, its transfer thread too.
    ASSERT_TRUE(morva::test::eventually([&] { return threads_named("morva-https-cli") == transfer_threads; }))
        << "the client's transfer thread did not end";
  }
}

// A client outlives the runtime it served: that runtime's end stops its transfer thread there
// (what the thread resumes is gone from then on), whether a request was in flight or not, and a
// later request from another runtime is told the client stopped.
TEST(HttpsClientEnd, TheEndOfARuntimeItServedEndsTheTransferThread) {
  struct Case {
    const char* name;
    bool in_flight;  // a request waits on a silent peer as the runtime ends
  };
  for (const Case c : {Case{"a request in flight", true}, Case{"no request in flight", false}}) {
    SCOPED_TRACE(c.name);
    const std::size_t transfer_threads = threads_named("morva-https-cli");
    HttpClientConfig config;
    config.timeout = std::chrono::seconds(60);
    auto client = HttpsClient::create(config);
    ASSERT_TRUE(client) << client.error().message();
    std::shared_ptr<HttpsClient> owner = std::move(*client);
    // The thread names itself once it runs.
    ASSERT_TRUE(morva::test::eventually([&] {
      return threads_named("morva-https-cli") == transfer_threads + 1;
    })) << "the client's transfer thread never ran";
    // The silent peer outlives the runtime, its connection held open past the runtime's end.
    asio::io_context peer_side;
    asio::ip::tcp::acceptor silent(peer_side, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket taken(peer_side);
    {
      auto runtime = Runtime::start({.workers = 2, .thread_name = "cli-end-test"});
      ASSERT_TRUE(runtime);
      // Refused at once when nothing is to be in flight: the port is closed before the request.
      const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
      if (!c.in_flight) silent.close();
      auto sent = asio::co_spawn((*runtime)->io_context(),
                                 [owner, url]() -> Awaitable<std::expected<HttpResponse, TransportError>> {
                                   co_return co_await owner->post(url, Bytes(1, 'x'));
                                 },
                                 asio::use_future);
      if (c.in_flight) {
        ASSERT_TRUE(accepted(silent, taken)) << "the request never connected";
      } else {
        ASSERT_TRUE(morva::test::ends_within(sent, "the refused request"));
        EXPECT_FALSE(sent.get());
      }
    }
    // The runtime's end joined the thread; only the kernel's count of it may lag.
    EXPECT_TRUE(morva::test::eventually([&] { return threads_named("morva-https-cli") == transfer_threads; }))
        << "the transfer thread outlived the runtime it served";

    auto later = Runtime::start({.workers = 1, .thread_name = "cli-end-test"});
    ASSERT_TRUE(later);
    auto refused = asio::co_spawn((*later)->io_context(),
                                  [owner]() -> Awaitable<std::expected<HttpResponse, TransportError>> {
                                    co_return co_await owner->post("https://127.0.0.1:1/", Bytes(1, 'x'));
                                  },
                                  asio::use_future);
    ASSERT_TRUE(morva::test::ends_within(refused, "the request after the end"));
    const auto after = refused.get();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "http client stopped");
  }
}

}  // namespace
}  // namespace morva::edge
