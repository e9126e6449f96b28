// Requests per second through the edge's HTTPS endpoint (the transport's send: a POST of a
// 1 KiB payload over a pooled connection, answered 202 once the frame is queued in the inbound
// channel, which a task drains), over HTTP/1.1 and HTTP/2, beside a plain TLS echo of the same
// 1 KiB over one held connection with the same certificate, TLS settings and loopback. One
// request in flight at a time; the "x_echo" counter is the HTTPS cost per request over the
// echo's (the echo row runs first).
//
// Also the memory of an attack on the endpoint: HTTP/2 connections whose streams each send
// 7.9 MiB of a body they never finish. Without a buffer budget (first row) every byte is held; the
// second row runs the default budget, and "x_unbounded" is its peak RSS growth over the first
// row's. "after_mib" is the RSS growth left once the clients are gone.
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/runtime.hpp"
#include "edge/transport/https_settings.hpp"
#include "edge/transport/https_transport.hpp"

namespace morva::edge {
namespace {

constexpr std::size_t PAYLOAD = 1024;
double echo_ns_per_request = 0;
const bool QUIET = (spdlog::set_level(spdlog::level::off), true);

struct Material {
  std::shared_ptr<PrivateTempDir> dir = *PrivateTempDir::create("morva-https-bench-");
  std::filesystem::path cert;
  std::filesystem::path key;
  Material() {
    auto pem = *self_signed_ed25519("bench-server", "127.0.0.1");
    cert = dir->path() / "cert.pem";
    key = dir->path() / "key.pem";
    std::ofstream(cert) << pem.certificate_pem;
    std::ofstream(key) << pem.private_key_pem;
  }
};

template <typename T>
T run_on(Runtime& runtime, Awaitable<T> task) {
  return asio::co_spawn(runtime.io_context(), std::move(task), asio::use_future).get();
}

void BM_TlsEcho(benchmark::State& state) {
  Material material;
  asio::io_context server_io;
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(server_tls.native_handle(), TLS1_2_VERSION);
  server_tls.use_certificate_chain_file(material.cert.string());
  server_tls.use_private_key_file(material.key.string(), asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    asio::ssl::stream<asio::ip::tcp::socket> stream(acceptor.accept(), server_tls);
    stream.next_layer().set_option(asio::ip::tcp::no_delay(true));
    asio::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    char buffer[PAYLOAD];
    while (!error) {
      asio::read(stream, asio::buffer(buffer), error);
      if (!error) asio::write(stream, asio::buffer(buffer), error);
    }
  });
  asio::io_context client_io;
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  client_tls.load_verify_file(material.cert.string());
  client_tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> client(client_io, client_tls);
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  client.next_layer().set_option(asio::ip::tcp::no_delay(true));
  client.handshake(asio::ssl::stream_base::client);
  std::string payload(PAYLOAD, 'e');
  char back[PAYLOAD];
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    asio::write(client, asio::buffer(payload));
    asio::read(client, asio::buffer(back));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  echo_ns_per_request =
      std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  asio::error_code ignored;
  client.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  client.next_layer().close(ignored);
  server.join();
}
BENCHMARK(BM_TlsEcho)->UseRealTime();

void BM_HttpsPost(benchmark::State& state) {
  Material material;
  auto runtime = *Runtime::start({.workers = 2, .thread_name = "bench-https"});
  HttpServerConfig server;
  std::promise<unsigned short> bound;
  server.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  server.tls_cert_path = material.cert;
  server.tls_key_path = material.key;
  server.on_listening = [&bound](const asio::ip::tcp::endpoint& at) { bound.set_value(at.port()); };
  auto listener = *HttpsTransport::create(server, {}, {});
  auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor());
  auto listening = asio::co_spawn(
      runtime->io_context(),
      [listener, s = std::move(sender)]() mutable -> Awaitable<void> {
        (void)co_await listener->listen(std::move(s));
      },
      asio::use_future);
  const unsigned short port = bound.get_future().get();
  auto drained = asio::co_spawn(
      runtime->io_context(),
      [r = std::move(receiver)]() mutable -> Awaitable<void> {
        while (co_await r.receive()) {
        }
      },
      asio::use_future);

  const auto version = state.range(0) == 2 ? HttpVersionChoice::Http2Only : HttpVersionChoice::Http1Only;
  auto client = *HttpsTransport::create(
      std::nullopt, {material.cert, std::nullopt, std::nullopt, std::chrono::milliseconds(0), version},
      {{"peer", fmt::format("https://127.0.0.1:{}/edge/inbound", port)}});
  const Bytes payload(PAYLOAD, 'e');
  if (!run_on(*runtime, client->send("peer", payload))) state.SkipWithError("warm-up send failed");
  const auto start = std::chrono::steady_clock::now();
  std::size_t done = 0;
  for (auto _ : state) {
    auto sent = run_on(*runtime, client->send("peer", payload));
    ++done;
    if (!sent || sent->kind != TransportSendOutcome::Kind::Delivered) {
      const std::string why = sent ? sent->reason : sent.error().message();
      state.SkipWithError(fmt::format("send {} not delivered: {}", done, why).c_str());
      break;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double ns =
      std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  if (echo_ns_per_request > 0) state.counters["x_echo"] = ns / echo_ns_per_request;
  client.reset();
  listener->stop_serving();
  listening.get();
  drained.get();
}
BENCHMARK(BM_HttpsPost)->Arg(1)->ArgName("http")->UseRealTime();
BENCHMARK(BM_HttpsPost)->Arg(2)->ArgName("http")->UseRealTime();

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

constexpr int ATTACK_CONNECTIONS = 8;
constexpr int ATTACK_STREAMS = 8;
constexpr std::size_t ATTACK_BODY = 7'900 * 1024;  // of a declared 8 MiB, never finished
double unbounded_peak_growth = 0;

// One attacking connection: ATTACK_STREAMS POSTs each sending ATTACK_BODY bytes and no end,
// until every stream has sent them or was answered; then the connection is held until `release`.
void attack_connection(unsigned short port, const std::string& ca, const std::atomic<bool>& release,
                       std::atomic<int>& streams_done) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(ca);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  asio::error_code error;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return;
  SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
  stream.handshake(asio::ssl::stream_base::client, error);
  if (error) return;
  struct Sent {
    std::map<std::int32_t, std::size_t> bytes;
    std::atomic<int>* done;
    std::set<std::int32_t> finished;
  } sent{{}, &streams_done, {}};
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, +[](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        auto& s = *static_cast<Sent*>(user);
        if (s.finished.insert(id).second) s.done->fetch_add(1);
        return 0;
      });
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &sent);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  const std::string authority = fmt::format("127.0.0.1:{}", port);
  const auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv head[] = {nv(":method", "POST"), nv(":scheme", "https"), nv(":authority", authority),
                             nv(":path", "/edge/inbound"), nv("content-length", "8388608")};
  nghttp2_data_provider body{};
  body.source.ptr = &sent;
  body.read_callback = +[](nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t*, nghttp2_data_source* source, void*) -> ssize_t {
    auto& s = *static_cast<Sent*>(source->ptr);
    std::size_t& so_far = s.bytes[id];
    if (so_far >= ATTACK_BODY) {
      if (s.finished.insert(id).second) s.done->fetch_add(1);
      return NGHTTP2_ERR_DEFERRED;  // never the end
    }
    const std::size_t n = std::min(length, ATTACK_BODY - so_far);
    std::memset(buffer, 'a', n);
    so_far += n;
    return static_cast<ssize_t>(n);
  };
  for (int i = 0; i < ATTACK_STREAMS; ++i)
    nghttp2_submit_request(session, nullptr, head, std::size(head), &body, nullptr);
  stream.next_layer().non_blocking(false);
  const timeval tick{0, 20'000};
  setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::array<std::uint8_t, 64 * 1024> buffer{};
  while (!release.load()) {
    const std::uint8_t* data = nullptr;
    ssize_t n = 0;
    while ((n = nghttp2_session_mem_send(session, &data)) > 0 && !error)
      asio::write(stream, asio::buffer(data, static_cast<std::size_t>(n)), error);
    if (error && error != asio::error::would_block && error != asio::error::try_again) break;
    error.clear();
    const std::size_t got = stream.read_some(asio::buffer(buffer), error);
    if (got > 0 && nghttp2_session_mem_recv(session, buffer.data(), got) < 0) break;
    if (error && error != asio::error::would_block && error != asio::error::try_again) break;
    error.clear();
  }
  nghttp2_session_del(session);
}

void BM_HttpsUnfinishedBodies(benchmark::State& state) {
  Material material;
  auto runtime = *Runtime::start({.workers = 2, .thread_name = "bench-https"});
  HttpServerConfig server;
  std::promise<unsigned short> bound;
  server.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  server.tls_cert_path = material.cert;
  server.tls_key_path = material.key;
  if (state.range(0) == 0) server.max_buffered_bytes = std::numeric_limits<std::size_t>::max();
  server.on_listening = [&bound](const asio::ip::tcp::endpoint& at) { bound.set_value(at.port()); };
  auto listener = *HttpsTransport::create(server, {}, {});
  auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor());
  auto listening = asio::co_spawn(
      runtime->io_context(),
      [listener, s = std::move(sender)]() mutable -> Awaitable<void> {
        (void)co_await listener->listen(std::move(s));
      },
      asio::use_future);
  const unsigned short port = bound.get_future().get();
  double peak_growth = 0;
  double after_growth = 0;
  for (auto _ : state) {
    const std::size_t before = rss_bytes();
    std::atomic<bool> release{false};
    std::atomic<int> streams_done{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < ATTACK_CONNECTIONS; ++i)
      clients.emplace_back(attack_connection, port, material.cert.string(), std::cref(release),
                           std::ref(streams_done));
    std::size_t peak = before;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (streams_done.load() < ATTACK_CONNECTIONS * ATTACK_STREAMS && std::chrono::steady_clock::now() < until) {
      peak = std::max(peak, rss_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    peak = std::max(peak, rss_bytes());
    release = true;
    for (auto& c : clients) c.join();
    // The server sees the connections end on its own time.
    const auto& counters = listener->server_counters();
    while (counters.buffered_bytes.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peak_growth = static_cast<double>(peak - std::min(peak, before));
    after_growth = static_cast<double>(rss_bytes() - std::min(rss_bytes(), before));
  }
  constexpr double MIB = 1024.0 * 1024.0;
  state.counters["peak_mib"] = peak_growth / MIB;
  state.counters["after_mib"] = after_growth / MIB;
  state.counters["refused"] = static_cast<double>(listener->server_counters().requests_over_budget.load());
  if (state.range(0) == 0) unbounded_peak_growth = peak_growth;
  if (state.range(0) == 1 && unbounded_peak_growth > 0) state.counters["x_unbounded"] = peak_growth / unbounded_peak_growth;
  listener->stop_serving();
  listening.get();
}
BENCHMARK(BM_HttpsUnfinishedBodies)->Arg(0)->Arg(1)->ArgName("budget")->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace morva::edge
