// The HTTPS client at its end. Its transfer thread resumes each waiting request on the request's
// own executor; once the context's strands have shut down, that resume drops the waiting frame
// on the transfer thread, and with it, when the frame held the last of it, the client itself.
#include "edge/transport/https_client.hpp"

#include "base/test_wait.hpp"

#include <gtest/gtest.h>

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

// Sets its promise, with the thread it ends on, as the frame that holds it is dropped.
struct DroppedOn {
  explicit DroppedOn(std::promise<std::thread::id>& p) : promise(p) {}
  DroppedOn(const DroppedOn&) = delete;
  DroppedOn& operator=(const DroppedOn&) = delete;
  ~DroppedOn() { promise.set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id>& promise;
};

TEST(HttpsClientEnd, ALastOwnerDroppedOnTheTransferThreadEndsTheClientThere) {
  constexpr int ROUNDS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t transfer_threads = threads_named("morva-https-cli");
    asio::io_context context;
    // Takes the connection and answers nothing until the test closes it, which ends the request.
    asio::ip::tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.1"), 0});
    HttpClientConfig config;
    config.timeout = std::chrono::seconds(60);
    auto client = HttpsClient::create(config);
    ASSERT_TRUE(client) << client.error().message();
    std::promise<std::thread::id> dropped;
    std::future<std::thread::id> dropped_on = dropped.get_future();
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    asio::co_spawn(
        asio::make_strand(context),
        [owner = std::move(*client), held = std::make_shared<DroppedOn>(dropped), url]() -> Awaitable<void> {
          Bytes body;
          body.push_back('x');
          (void)co_await owner->post(url, std::move(body));
        },
        asio::detached);
    context.run_for(
        std::chrono::seconds(1));  // the frame runs to its wait for the reply, then no work is left
    asio::ip::tcp::socket taken(context);
    silent.non_blocking(true);
    ASSERT_TRUE(morva::test::eventually([&] {
      asio::error_code error;
      silent.accept(taken, error);
      return !error;
    })) << "the request never connected";
    // Then the strands shut down, as at the context's end, and only then the request ends.
    asio::use_service<asio::detail::strand_executor_service>(context).shutdown();
    taken.close();

    ASSERT_TRUE(morva::test::ends_within(dropped_on, "the waiting frame", std::chrono::seconds(30)));
    EXPECT_NE(dropped_on.get(), std::this_thread::get_id())
        << "the frame was dropped off the transfer thread";
    // The client ended with it, its transfer thread too (which is done with the context then).
    ASSERT_TRUE(morva::test::eventually([&] { return threads_named("morva-https-cli") == transfer_threads; }))
        << "the client's transfer thread did not end";
  }
}

}  // namespace
}  // namespace morva::edge
