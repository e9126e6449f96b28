// Requests per second through the edge's HTTPS endpoint (the transport's send: a POST of a
// 1 KiB payload over a pooled connection, answered 202 once the frame is queued in the inbound
// channel, which a task drains), over HTTP/1.1 and HTTP/2, beside a plain TLS echo of the same
// 1 KiB over one held connection with the same certificate, TLS settings and loopback. One
// request in flight at a time; the "x_echo" counter is the HTTPS cost per request over the
// echo's (the echo row runs first).
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <fstream>
#include <future>
#include <memory>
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

}  // namespace
}  // namespace morva::edge
