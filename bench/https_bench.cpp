// Requests per second through the edge's HTTPS endpoint (the transport's send: a POST of a
// 1 KiB payload over a pooled connection, answered 202 once the envelope's verdict comes from the
// task that drains the inbound channel), over HTTP/1.1 and HTTP/2, beside a plain TLS echo of the same
// 1 KiB over one held connection with the same certificate, TLS settings and loopback. One
// request in flight at a time; the "x_echo" counter is the HTTPS cost per request over the
// echo's (the echo row runs first).
//
// Also the memory of an attack on the endpoint: HTTP/2 connections whose streams each send
// 7.9 MiB of a body they never finish. Without a buffer budget (first row) every byte is held; the
// second row runs the default budget, and "x_unbounded" is its peak RSS growth over the first
// row's. "after_mib" is the RSS growth left once the clients are gone.
//
// And h2load's load (4 HTTP/2 connections, 8 streams each, or 1, 16 and 64 HTTP/1.1 clients, POSTs
// of the same 1 KiB) against the edge's endpoint beside nginx answering 202 on the same
// certificate, each with two workers, in alternating rounds; "x_nginx_rps", "x_nginx_p50" and
// "x_nginx_p99" are the edge's figures over nginx's. `BM_H2loadBesideNginxOneCoreBusy` runs the
// HTTP/1.1 rows again with a busy loop on one of the process's cores for both servers' rounds: the
// load another program puts on a shared machine, made the same for both. The quiet HTTP/1.1 rows
// run a third server in each round, the TLS floor (`TlsFloor`): "floor_rps", "floor_cpu_us", the
// edge over it ("x_floor_rps", "x_floor_cpu") and it over nginx ("floor_x_nginx_rps",
// "floor_x_nginx_cpu"), and the same floor with each request queued for a receiver thread, answered
// at once ("queueing_rps", "queueing_cpu_us", "queueing_x_nginx_rps", "queueing_x_nginx_cpu") or
// once the receiver hands its verdict back ("handing_*").
// MORVA_BENCH_LOAD_CORES puts h2load on cores of its own, MORVA_BENCH_ENGINE_CORES the engine's runtime of
// `BM_H2loadBesideSlowJudging`. "x_nginx_cpu" is the
// edge's CPU time a request (this process's over its rounds, less the busy loop's) over nginx's (its workers'
// over theirs), from the kernel's accounting of each; "x_nginx_client_cpu" h2load's own CPU time against the
// edge over its time against nginx; "edge_sleeps" and "nginx_sleeps" how often a server's threads waited
// for work, a request. `BM_IdleConnectionsBesideNginx`: the resident memory a kept-alive
// HTTP/1.1 connection holds between requests, the edge's process beside nginx's workers ("x_nginx"), with a
// client in a process of its own (python3). `BM_H2loadBesideSlowJudging`: 16 HTTP/1.1 clients judged at
// once beside one client whose every body takes a verification's work to judge, over the 16 alone
// ("x_alone_*"). Both tools come from `scripts/setup --bench`; without them the row is skipped.
// `BM_RequestHeadBesideHttpParser`: a request head's end found and the head parsed, beside
// http-parser reading the same bytes ("x_http_parser"; also from `scripts/setup --bench`).
#include "base/byte_strings.hpp"
#include "base/runtime.hpp"
#include "base/test_ports.hpp"
#include "edge/transport/http2_client_test_support.hpp"
#include "edge/transport/https_request_head.hpp"
#include "edge/transport/https_settings.hpp"
#include "edge/transport/https_transport.hpp"
#include "morva-crypto/primitives.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <benchmark/benchmark.h>
#ifdef MORVA_BENCH_HTTP_PARSER
#include <http_parser.h>
#endif
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
  // The listener's settings on this certificate, defaults otherwise.
  HttpServerConfig server() const {
    HttpServerConfig config;
    config.tls_cert_path = cert;
    config.tls_key_path = key;
    return config;
  }
};

// The edge's HTTPS listener on a loopback port, its inbound channel taken in place, as the edge's
// inbound loop takes it, by a consumer that reports each envelope taken at once (the verdict the
// loop's task would report), or by `take`: each request is answered once its envelope is judged,
// the wait a whole edge's listener makes.
struct Listening {
  std::shared_ptr<HttpsTransport> listener;
  unsigned short port = 0;
  std::future<void> listening;
  std::promise<void> closed;
  std::future<void> drained = closed.get_future();
  std::optional<InboundReceiver> receiver;

  Listening(Runtime& runtime, HttpServerConfig server,
            std::function<void(InboundEnvelope&&)> take = nullptr) {
    std::promise<unsigned short> bound;
    server.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    server.on_listening = [&bound](const asio::ip::tcp::endpoint& at) { bound.set_value(at.port()); };
    listener = *HttpsTransport::create(server, {}, {});
    auto [sender, receiver] = make_inbound_channel(runtime.io_context().get_executor(),
                                                   INBOUND_CHANNEL_CAPACITY, InboundJudging::Reported);
    listening = asio::co_spawn(
        runtime.io_context(),
        [l = listener, s = std::move(sender)]() mutable -> Awaitable<void> {
          (void)co_await l->listen(std::move(s));
        },
        asio::use_future);
    port = bound.get_future().get();
    this->receiver.emplace(std::move(receiver));
    this->receiver->take_in_place(InboundTaking{
        .has_room = [] { return true; },
        .take = take ? std::move(take)
                     : [](InboundEnvelope&& envelope) { envelope.judge(InboundVerdict::taken_now()); },
        .closed = [this] { closed.set_value(); },
    });
  }
  ~Listening() {
    listener->stop_serving();
    listening.get();
    drained.get();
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
  Listening edge(*runtime, material.server());
  const auto version = state.range(0) == 2 ? HttpVersionChoice::Http2Only : HttpVersionChoice::Http1Only;
  auto client = *HttpsTransport::create(
      std::nullopt, {material.cert, std::nullopt, std::nullopt, std::chrono::milliseconds(0), version},
      {{"peer", fmt::format("https://127.0.0.1:{}/edge/inbound", edge.port)}});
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

// The attacking connections' sockets, shut down at the release: a client's blocking read waits for
// the server without a limit (Asio polls again once the socket's receive time-out fires), and a
// server with nothing to send would hold it there for good.
struct AttackSockets {
  std::mutex lock;
  std::set<int> open;
  void shut_down_all() {
    std::scoped_lock held(lock);
    for (const int fd : open) ::shutdown(fd, SHUT_RDWR);
  }
};

// One socket in `AttackSockets` while it is open.
struct OpenSocket {
  AttackSockets& sockets;
  int fd;
  OpenSocket(AttackSockets& s, int socket) : sockets(s), fd(socket) {
    std::scoped_lock held(s.lock);
    s.open.insert(fd);
  }
  OpenSocket(const OpenSocket&) = delete;
  OpenSocket& operator=(const OpenSocket&) = delete;
  ~OpenSocket() {
    std::scoped_lock held(sockets.lock);
    sockets.open.erase(fd);
  }
};

// One attacking connection: ATTACK_STREAMS POSTs each sending ATTACK_BODY bytes and no end,
// until every stream has sent them or was answered; then the connection is held until `release`.
void attack_connection(unsigned short port, const std::string& ca, const std::atomic<bool>& release,
                       std::atomic<int>& streams_done, AttackSockets& sockets) {
  testing::TlsConnection connection(port, ca, true);
  if (connection.error) return;
  const OpenSocket registered(sockets, connection.stream.next_layer().native_handle());
  struct Sent {
    std::map<std::int32_t, std::size_t> bytes;
    std::atomic<int>* done;
    std::set<std::int32_t> finished;
  } sent{{}, &streams_done, {}};
  testing::Http2ClientSession session(connection, port, &sent, [](nghttp2_session_callbacks* callbacks) {
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, +[](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
          auto& s = *static_cast<Sent*>(user);
          if (s.finished.insert(id).second) s.done->fetch_add(1);
          return 0;
        });
  });
  const auto& head = session.post_head(8 * 1024 * 1024);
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
    nghttp2_submit_request(session.get(), nullptr, head.data(), head.size(), &body, nullptr);
  connection.read_timeout(std::chrono::milliseconds(20));
  const auto quiet = [&connection] {
    const bool timed_out =
        connection.error == asio::error::would_block || connection.error == asio::error::try_again;
    if (timed_out) connection.error.clear();
    return timed_out;
  };
  while (!release.load()) {
    if (!session.flush() && !quiet()) break;
    if (!session.read_once() && !quiet()) break;
  }
}

void BM_HttpsUnfinishedBodies(benchmark::State& state) {
  Material material;
  auto runtime = *Runtime::start({.workers = 2, .thread_name = "bench-https"});
  HttpServerConfig server = material.server();
  if (state.range(0) == 0) {
    server.max_buffered_bytes = std::numeric_limits<std::size_t>::max();
    server.max_buffered_bytes_per_client = std::numeric_limits<std::size_t>::max();
  }
  Listening edge(*runtime, server);
  const auto& listener = edge.listener;
  const unsigned short port = edge.port;
  double peak_growth = 0;
  double after_growth = 0;
  for (auto _ : state) {
    const std::size_t before = rss_bytes();
    std::atomic<bool> release{false};
    std::atomic<int> streams_done{0};
    AttackSockets sockets;
    std::vector<std::thread> clients;
    for (int i = 0; i < ATTACK_CONNECTIONS; ++i)
      clients.emplace_back(attack_connection, port, material.cert.string(), std::cref(release),
                           std::ref(streams_done), std::ref(sockets));
    std::size_t peak = before;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (streams_done.load() < ATTACK_CONNECTIONS * ATTACK_STREAMS &&
           std::chrono::steady_clock::now() < until) {
      peak = std::max(peak, rss_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    peak = std::max(peak, rss_bytes());
    release = true;
    sockets.shut_down_all();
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
  if (state.range(0) == 1 && unbounded_peak_growth > 0)
    state.counters["x_unbounded"] = peak_growth / unbounded_peak_growth;
}
BENCHMARK(BM_HttpsUnfinishedBodies)->Arg(0)->Arg(1)->ArgName("budget")->Iterations(1)->UseRealTime();

// Request heads as the HTTP/1.1 loop reads them: the end searched for, then the head parsed for
// its framing (the bearer gate's fields kept for the `authorization` shape), beside http-parser
// reading the same bytes to the end of the head, with each field's name and value handed to its
// callbacks. Shapes: h2load's POST (4 fields, 143 bytes), a client's with a bearer token (12
// fields, 921 bytes), and the field cap's worth of short fields (100, about 3.8 KiB).
std::string head_of_shape(int shape) {
  switch (shape) {
    case 0:
      return "POST /edge/inbound HTTP/1.1\r\nHost: 127.0.0.1:18999\r\nuser-agent: h2load nghttp2/1.52.0\r\n"
             "content-type: application/json\r\nContent-Length: 1024\r\n\r\n";
    case 1:
      return "POST /edge/inbound?trace=1 HTTP/1.1\r\nHost: edge.example.org\r\n"
             "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)\r\n"
             "Accept: application/json, text/plain;q=0.9, */*;q=0.8\r\nAccept-Language: en-GB,en;q=0.7\r\n"
             "Accept-Encoding: gzip, deflate, br\r\nContent-Type: application/json; charset=utf-8\r\n"
             "Content-Length: 5120\r\nConnection: keep-alive\r\nAuthorization: Bearer " +
             std::string(420, 'J') +
             "\r\nX-Request-Id: 3f2b6c1e-8d4a-4f7b-9a0c-5e6d7f8a9b0c\r\nCache-Control: no-cache\r\n"
             "Origin: https://agents.example.org\r\n\r\n";
    default: {
      std::string head = "POST / HTTP/1.1\r\n";
      for (int i = 0; i < 99; ++i)
        head += fmt::format("x-field-{:02}: value of field number {:02}\r\n", i, i);
      return head + "Content-Length: 16\r\n\r\n";
    }
  }
}

#ifdef MORVA_BENCH_HTTP_PARSER
// The least a caller of http-parser does: take each name and value as it is handed over, and
// note the head's end.
const http_parser_settings& http_parser_callbacks() {
  static const http_parser_settings settings = [] {
    http_parser_settings s{};
    const auto take = [](http_parser*, const char* at, std::size_t n) {
      benchmark::DoNotOptimize(at + n);
      return 0;
    };
    s.on_header_field = take;
    s.on_header_value = take;
    s.on_headers_complete = [](http_parser* p) {
      *static_cast<bool*>(p->data) = true;
      return 0;
    };
    return s;
  }();
  return settings;
}
#endif

void BM_RequestHeadBesideHttpParser(benchmark::State& state) {
  const std::string head = head_of_shape(static_cast<int>(state.range(0)));
  const HeadFields kept = state.range(0) == 1 ? HeadFields::Kept : HeadFields::FramingOnly;
  constexpr int ROUND = 1000;
  RequestHead parsed;
  double ours = 0;
#ifdef MORVA_BENCH_HTTP_PARSER
  double theirs = 0;
#endif
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUND; ++i) {
      const auto end = request_head_end(head);
      if (!end || !parse_request_head(std::string_view(head).substr(0, *end), parsed, kept)) {
        state.SkipWithError("the head did not read");
        return;
      }
      benchmark::DoNotOptimize(parsed.content_length);
    }
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
#ifdef MORVA_BENCH_HTTP_PARSER
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUND; ++i) {
      http_parser parser;
      http_parser_init(&parser, HTTP_REQUEST);
      bool complete = false;
      parser.data = &complete;
      (void)http_parser_execute(&parser, &http_parser_callbacks(), head.data(), head.size());
      if (!complete || HTTP_PARSER_ERRNO(&parser) != HPE_OK) {
        state.SkipWithError("http-parser did not read the head");
        return;
      }
      benchmark::DoNotOptimize(parser.content_length);
    }
    theirs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
#endif
  }
  const double heads = static_cast<double>(state.iterations()) * ROUND;
  state.counters["head_bytes"] = static_cast<double>(head.size());
  state.counters["ns"] = 1e9 * ours / heads;
#ifdef MORVA_BENCH_HTTP_PARSER
  state.counters["http_parser_ns"] = 1e9 * theirs / heads;
  state.counters["x_http_parser"] = ours / theirs;
#endif
}
BENCHMARK(BM_RequestHeadBesideHttpParser)->DenseRange(0, 2)->ArgName("shape");

// --- h2load beside nginx ------------------------------------------------------------------------

constexpr int H2LOAD_CONNECTIONS = 4;
constexpr int H2LOAD_STREAMS = 8;        // the edge's stream limit per connection
constexpr int H2LOAD_REQUESTS = 40'000;  // per round (nginx drops bodies it never reads past ~60,000)
constexpr int H2LOAD_ROUNDS = 3;

std::optional<std::string> tool_path(std::string_view name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
    std::string path = std::string(dir) + std::string(name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Starts `argv` with stdout and stderr to `log`; the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The cores h2load runs on, from MORVA_BENCH_LOAD_CORES ("10,11" or "10-11"): with them the load
// generator and the servers (this process and nginx, on the set the bench was started with) take
// no CPU from each other. Unset: h2load shares the bench's set.
std::optional<cpu_set_t> load_cores(const char* variable = "MORVA_BENCH_LOAD_CORES") {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto dash = item.find('-');
    const int from = std::stoi(item.substr(0, dash));
    const int to = dash == std::string::npos ? from : std::stoi(item.substr(dash + 1));
    for (int cpu = from; cpu <= to && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  }
  return set;
}

// Moves a just-spawned load generator onto its cores, before it has started its threads.
void pin_load(pid_t pid) {
  static const std::optional<cpu_set_t> cores = load_cores();
  if (pid > 0 && cores) (void)sched_setaffinity(pid, sizeof(*cores), &*cores);
}

// Puts the calling thread (once) on the cores of MORVA_BENCH_ENGINE_CORES, where an engine of its
// own would run beside the listener's; unset, it shares the bench's set.
void pin_engine_thread() {
  static const std::optional<cpu_set_t> cores = load_cores("MORVA_BENCH_ENGINE_CORES");
  thread_local bool pinned = false;
  if (pinned || !cores) return;
  pinned = true;
  (void)sched_setaffinity(0, sizeof(*cores), &*cores);
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// nginx answering 202 to POST "/edge/inbound" on `port`, in the foreground of its own pid, over
// TLS 1.3 as the edge speaks it: nginx before 1.23.4 offers only TLS 1.2 unless told, and a TLS 1.2
// record costs both ends less than a TLS 1.3 one. Each
// worker listens on its own socket (reuseport): on one shared socket the first worker to wake took
// most connections, and nginx ran on about one core. Its body files go to a directory of their own:
// nginx makes it at start, and h2load reads its body from "body".
struct Nginx {
  pid_t pid = -1;
  Nginx(const std::string& binary, const Material& m, unsigned short port) {
    const auto dir = m.dir->path();
    std::ofstream(dir / "nginx.conf") << fmt::format(R"(worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path {0}/nginx-body;
  server {{
    listen 127.0.0.1:{1} ssl http2 reuseport;
    ssl_certificate {2};
    ssl_certificate_key {3};
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /edge/inbound {{ return 202; }}
  }}
}}
)",
                                                     dir.string(), port, m.cert.string(), m.key.string());
    pid = spawn({binary, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"},
                dir / "nginx.out");
  }
  ~Nginx() {
    if (pid <= 0) return;
    kill(pid, SIGQUIT);
    (void)wait_exit(pid);
  }
};

// Waits until something accepts on `port` (a started server), at most five seconds.
bool accepting(unsigned short port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct LoadFigures {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double mean_ms = 0;  // with one request in flight a client, near the clients over the rate
  int answered_2xx = 0;
  int logged = 0;                 // requests in h2load's log, answered or not
  int other_status = 0;           // the status of the last one not answered 2xx
  double client_cpu_seconds = 0;  // h2load's, user and system
  double client_switches = 0;     // h2load's context switches, voluntary and not
};

// One h2load round against `port`; figures from its per-request log. `http1_clients` zero: the
// HTTP/2 load (H2LOAD_CONNECTIONS × H2LOAD_STREAMS); else that many HTTP/1.1 clients, one request
// in flight each.
std::optional<LoadFigures> h2load_round(const std::string& binary, const Material& m, unsigned short port,
                                        int http1_clients) {
  const auto dir = m.dir->path();
  const auto body = dir / "body";
  if (!std::filesystem::exists(body)) std::ofstream(body) << std::string(PAYLOAD, 'e');
  const auto log = dir / "h2load.log";
  std::filesystem::remove(log);  // h2load appends to its log
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> argv{binary,
                                "-n",
                                std::to_string(H2LOAD_REQUESTS),
                                "-t",
                                http1_clients == 1 ? "1" : "2",  // h2load wants a client a thread
                                "-d",
                                body.string(),
                                "-H",
                                "content-type: application/json",
                                "--log-file=" + log.string()};
  const std::vector<std::string> shape =
      http1_clients == 0 ? std::vector<std::string>{"-c", std::to_string(H2LOAD_CONNECTIONS), "-m",
                                                    std::to_string(H2LOAD_STREAMS)}
                         : std::vector<std::string>{"--h1", "-c", std::to_string(http1_clients), "-m", "1"};
  argv.insert(argv.end(), shape.begin(), shape.end());
  argv.push_back(fmt::format("https://127.0.0.1:{}/edge/inbound", port));
  const pid_t pid = spawn(argv, dir / "h2load.out");
  pin_load(pid);
  if (pid <= 0) return std::nullopt;
  int exit_status = 0;
  rusage client{};
  while (wait4(pid, &exit_status, 0, &client) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(exit_status) || WEXITSTATUS(exit_status) != 0) return std::nullopt;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(log);
  std::vector<double> latencies;
  LoadFigures figures;
  std::uint64_t began = 0;
  int status = 0;
  std::uint64_t micros = 0;
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last = 0;
  while (in >> began >> status >> micros) {
    ++figures.logged;
    if (status / 100 == 2)
      ++figures.answered_2xx;
    else
      figures.other_status = status;
    latencies.push_back(static_cast<double>(micros) / 1000.0);
    first = std::min(first, began);
    last = std::max(last, began + micros);
  }
  if (latencies.empty()) return std::nullopt;
  std::ranges::sort(latencies);
  const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  figures.p50_ms = at(0.50);
  figures.p99_ms = at(0.99);
  double sum = 0;
  for (const double l : latencies) sum += l;
  figures.mean_ms = sum / static_cast<double>(latencies.size());
  // From the first request's start to the last answer (h2load's own span, without its start-up).
  const double span = last > first ? static_cast<double>(last - first) / 1e6 : seconds;
  figures.requests_per_second = static_cast<double>(figures.answered_2xx) / span;
  figures.client_cpu_seconds = seconds_of(client.ru_utime) + seconds_of(client.ru_stime);
  figures.client_switches = static_cast<double>(client.ru_nvcsw + client.ru_nivcsw);
  return figures;
}

// CPU seconds (user and system) this process has spent: the edge's threads and, idle while h2load
// runs, the bench's own.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// CPU seconds of the calling thread: the bench's own, spawning h2load and reading its log.
double this_thread_cpu_seconds() {
  timespec spent{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent) != 0) return 0;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// The times this process's threads waited for work (voluntary switches), less the calling
// thread's own waits for h2load.
double own_sleeps() {
  rusage process{};
  rusage thread{};
  getrusage(RUSAGE_SELF, &process);
  getrusage(RUSAGE_THREAD, &thread);
  return static_cast<double>(process.ru_nvcsw - thread.ru_nvcsw);
}

// nginx's workers: the children of `master`, as /proc lists them.
std::vector<pid_t> workers_of(pid_t master) {
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", master));
  std::vector<pid_t> workers;
  pid_t worker = 0;
  while (children >> worker) workers.push_back(worker);
  return workers;
}

// CPU seconds (user and system) nginx's workers have spent; negative when /proc does not list
// them.
double workers_cpu_seconds(pid_t master) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  int found = 0;
  for (const pid_t worker : workers_of(master)) {
    std::ifstream stat(fmt::format("/proc/{}/stat", worker));
    std::string line;
    std::getline(stat, line);
    // Fields 14 and 15 (utime, stime), counted after the command's closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    double user = 0;
    double system = 0;
    if (fields >> user >> system) {
      total += (user + system) / tick;
      ++found;
    }
  }
  return found == 0 ? -1 : total;
}

// The times nginx's workers waited for work (voluntary switches, from /proc).
double workers_sleeps(pid_t master) {
  double total = 0;
  for (const pid_t worker : workers_of(master)) {
    std::ifstream status(fmt::format("/proc/{}/status", worker));
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stod(line.substr(line.find(':') + 1));
  }
  return total;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// One server's h2load rounds: rate and latency of each.
struct Rounds {
  std::vector<double> rps, p50, p99, mean;
  void add(const LoadFigures& f) {
    rps.push_back(f.requests_per_second);
    p50.push_back(f.p50_ms);
    p99.push_back(f.p99_ms);
    mean.push_back(f.mean_ms);
  }
};

// The medians of `ours` and `theirs` as "{name}_rps", "{name}_p50_ms" and "{name}_p99_ms", and
// ours over theirs as "x_{theirs}_rps", "x_{theirs}_p50" and "x_{theirs}_p99".
void pair_counters(benchmark::State& state, const std::string& ours_name, const Rounds& ours,
                   const std::string& theirs_name, const Rounds& theirs) {
  for (const auto& [name, r] : {std::pair{ours_name, &ours}, std::pair{theirs_name, &theirs}}) {
    state.counters[name + "_rps"] = median(r->rps);
    state.counters[name + "_p50_ms"] = median(r->p50);
    state.counters[name + "_p99_ms"] = median(r->p99);
  }
  state.counters["x_" + theirs_name + "_rps"] = median(ours.rps) / median(theirs.rps);
  state.counters["x_" + theirs_name + "_p50"] = median(ours.p50) / median(theirs.p50);
  state.counters["x_" + theirs_name + "_p99"] = median(ours.p99) / median(theirs.p99);
}

// A busy loop on the last core the process may run on, while it lives: another program's load on
// one of the two cores the servers and h2load share. Children spawned meanwhile keep the whole set.
class BusyCore {
 public:
  BusyCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) last = cpu;
    if (last < 0) return;
    spinner_ = std::thread([this, last] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(last, &one);
      pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
    pthread_setname_np(spinner_.native_handle(), "bench-busy");
    core = last;
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;
  ~BusyCore() {
    stop_ = true;
    if (spinner_.joinable()) spinner_.join();
  }
  // The loop's own CPU seconds so far: this process's, not the edge's.
  [[nodiscard]] double cpu_seconds() {
    clockid_t clock{};
    timespec spent{};
    if (!spinner_.joinable() || pthread_getcpuclockid(spinner_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &spent) != 0)
      return 0;
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
  }
  int core = -1;

 private:
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

// The floor of one HTTP/1.1 request over TLS on loopback: two threads, each with a listening
// socket of its own on the one port (reuseport) and an epoll of its own (nginx's shape), every
// connection edge-triggered and served where it was accepted: OpenSSL's own socket BIO, one
// SSL_read_ex until it wants more, a request ended by its head and content-length, and a 202
// written at once. No deadline, budget, slot or hand-off: what any server's request costs at the
// least on this machine with these TLS settings. The threads' own CPU clocks give its CPU. Its
// descriptors close on exec: h2load, spawned meanwhile, must not hold copies of them.
// Past `Verdict::None`, each request's body is copied out and queued for one receiver thread, as
// the edge's go to its inbound loop: `Queued` answers at once, `Judged` once the receiver hands
// the answer back to the connection's thread (a list and an eventfd in its epoll), as the edge
// answers on its verdict.
class TlsFloor {
 public:
  static constexpr int THREADS = 2;
  enum class Verdict : std::uint8_t { None, Queued, Judged };
  explicit TlsFloor(const Material& m, Verdict verdict = Verdict::None) : verdict_(verdict) {
    std::signal(SIGPIPE, SIG_IGN);  // OpenSSL's socket BIO writes with write(2)
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_use_certificate_chain_file(context_, m.cert.c_str());
    SSL_CTX_use_PrivateKey_file(context_, m.key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_mode(context_, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(context_, 1);
    SSL_CTX_set_alpn_select_cb(
        context_,
        [](SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
           unsigned int in_length, void*) {
          static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, out_length, http11, sizeof(http11), in, in_length) !=
              OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    for (int i = 0; i < THREADS; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      at.sin_port = htons(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(fd, 512) != 0) {
        ::close(fd);
        return;
      }
      socklen_t length = sizeof(at);
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
      port = ntohs(at.sin_port);
      listeners_.push_back(fd);
    }
    loops_ = std::vector<Loop>(listeners_.size());
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      loops_[i].wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      threads_.emplace_back([this, i] { serve(loops_[i], listeners_[i]); });
    }
    if (verdict_ != Verdict::None) threads_.emplace_back([this] { receive(); });
  }
  TlsFloor(const TlsFloor&) = delete;
  TlsFloor& operator=(const TlsFloor&) = delete;
  ~TlsFloor() {
    {
      const std::scoped_lock lock(judging_mutex_);
      stop_ = true;
    }
    judging_wake_.notify_one();
    for (auto& t : threads_) t.join();
    for (const int fd : listeners_) ::close(fd);
    for (const Loop& loop : loops_) ::close(loop.wake);
    SSL_CTX_free(context_);
  }
  [[nodiscard]] bool started() const { return listeners_.size() == THREADS; }
  // CPU seconds its threads have spent.
  [[nodiscard]] double cpu_seconds() {
    double total = 0;
    for (auto& t : threads_) {
      clockid_t clock{};
      timespec spent{};
      if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &spent) == 0)
        total += static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    }
    return total;
  }
  unsigned short port = 0;

 private:
  struct Client {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string in;
    bool judged = false;   // its request is with the receiver
    bool closing = false;  // ended while judged: closed once its answer comes back
  };
  struct Loop {
    int wake = -1;  // an eventfd in the loop's epoll: answers are back
    std::mutex mutex;
    std::vector<Client*> answered;
  };
  struct Judging {
    Loop* loop;
    Client* client;  // null: answered already
    std::string body;
  };
  static constexpr std::string_view ACCEPTED = "HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n";

  // Answers every whole request `c.in` holds, up to one the receiver is to answer; false once the
  // connection is to close.
  bool answer(Loop& loop, Client& c) {
    while (!c.judged) {
      const auto head = c.in.find("\r\n\r\n");
      if (head == std::string::npos) return true;
      std::size_t length = 0;
      const auto field = std::string_view(c.in).substr(0, head).find("content-length:");
      if (field != std::string::npos) length = std::strtoul(c.in.c_str() + field + 15, nullptr, 10);
      if (c.in.size() < head + 4 + length) return true;
      if (verdict_ != Verdict::None) {
        const bool judged = verdict_ == Verdict::Judged;
        std::string body = c.in.substr(head + 4, length);
        c.in.erase(0, head + 4 + length);
        bool idle = false;
        {
          const std::scoped_lock lock(judging_mutex_);
          idle = judging_.empty();
          judging_.push_back(Judging{&loop, judged ? &c : nullptr, std::move(body)});
        }
        if (idle) judging_wake_.notify_one();
        if (judged) {
          c.judged = true;
          return true;
        }
        std::size_t written = 0;
        if (SSL_write_ex(c.ssl, ACCEPTED.data(), ACCEPTED.size(), &written) != 1) return false;
        continue;
      }
      c.in.erase(0, head + 4 + length);
      std::size_t written = 0;
      if (SSL_write_ex(c.ssl, ACCEPTED.data(), ACCEPTED.size(), &written) != 1) return false;
    }
    return true;
  }

  // The receiver: takes what the loops handed over, drops the bodies and hands each answer back.
  void receive() {
    std::vector<Judging> taken;
    for (;;) {
      {
        std::unique_lock lock(judging_mutex_);
        judging_wake_.wait(lock, [&] { return stop_.load(std::memory_order_relaxed) || !judging_.empty(); });
        if (judging_.empty()) return;
        taken.swap(judging_);
      }
      for (Judging& j : taken) {
        benchmark::DoNotOptimize(j.body.data());
        std::string().swap(j.body);
        if (j.client == nullptr) continue;
        bool first = false;
        {
          const std::scoped_lock lock(j.loop->mutex);
          first = j.loop->answered.empty();
          j.loop->answered.push_back(j.client);
        }
        const std::uint64_t one = 1;
        if (first) (void)!::write(j.loop->wake, &one, sizeof(one));
      }
      taken.clear();
    }
  }

  // Writes the answers the receiver handed back; a connection that fails, or ended meanwhile, is
  // closed.
  void write_answers(Loop& loop, int poll, std::set<Client*>& clients) {
    std::uint64_t count = 0;
    (void)!::read(loop.wake, &count, sizeof(count));
    std::vector<Client*> answered;
    {
      const std::scoped_lock lock(loop.mutex);
      answered.swap(loop.answered);
    }
    for (Client* c : answered) {
      c->judged = false;
      std::size_t written = 0;
      if (c->closing || SSL_write_ex(c->ssl, ACCEPTED.data(), ACCEPTED.size(), &written) != 1 ||
          !answer(loop, *c)) {
        clients.erase(c);
        close_client(poll, c);
      }
    }
  }

  // Reads what the connection has; false once it is to close.
  bool step(Loop& loop, Client& c) {
    if (!SSL_is_init_finished(c.ssl)) {
      const int done = SSL_do_handshake(c.ssl);
      if (done != 1) {
        const int why = SSL_get_error(c.ssl, done);
        return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE;
      }
    }
    char buffer[16 * 1024];
    for (;;) {
      std::size_t n = 0;
      if (SSL_read_ex(c.ssl, buffer, sizeof(buffer), &n) == 1) {
        c.in.append(buffer, n);
        if (!answer(loop, c)) return false;
        continue;
      }
      const int why = SSL_get_error(c.ssl, 0);
      ERR_clear_error();
      return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE;
    }
  }

  void serve(Loop& loop, int listener) {
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event listening{EPOLLIN, {.ptr = nullptr}};
    epoll_ctl(poll, EPOLL_CTL_ADD, listener, &listening);
    epoll_event woken{EPOLLIN, {.ptr = &loop}};
    epoll_ctl(poll, EPOLL_CTL_ADD, loop.wake, &woken);
    std::set<Client*> clients;
    epoll_event events[64];
    while (!stop_.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(poll, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &loop) {
          write_answers(loop, poll, clients);
          continue;
        }
        auto* c = static_cast<Client*>(events[i].data.ptr);
        if (c == nullptr) {
          int fd;
          while ((fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            auto* fresh = new Client{fd, SSL_new(context_), {}};
            SSL_set_fd(fresh->ssl, fd);
            SSL_set_accept_state(fresh->ssl);
            epoll_event ready{EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP, {.ptr = fresh}};
            epoll_ctl(poll, EPOLL_CTL_ADD, fd, &ready);
            clients.insert(fresh);
          }
          continue;
        }
        if (!step(loop, *c)) {
          if (c->judged) {
            c->closing = true;  // the receiver holds it until its answer comes back
            continue;
          }
          clients.erase(c);
          close_client(poll, c);
        }
      }
    }
    for (Client* c : clients) close_client(poll, c);
    ::close(poll);
  }

  // Its registration goes first: a descriptor another process holds a copy of would stay in the
  // epoll set past its close.
  static void close_client(int poll, Client* c) {
    epoll_ctl(poll, EPOLL_CTL_DEL, c->fd, nullptr);
    SSL_free(c->ssl);
    ::close(c->fd);
    delete c;
  }

  const Verdict verdict_;
  SSL_CTX* context_ = nullptr;
  std::vector<int> listeners_;
  std::vector<Loop> loops_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex judging_mutex_;  // guards judging_
  std::condition_variable judging_wake_;
  std::vector<Judging> judging_;
};

void h2load_beside_nginx(benchmark::State& state, bool one_core_busy) {
  const auto h2load = tool_path("h2load");
  const auto nginx = tool_path("nginx");
  if (!h2load || !nginx) {
    state.SkipWithError("h2load or nginx missing: run scripts/setup --bench");
    return;
  }
  Material material;
  auto runtime = *Runtime::start({.workers = 2, .thread_name = "bench-https"});
  Listening edge(*runtime, material.server());
  const unsigned short nginx_port = ::morva::test::free_port();
  Nginx proxy(*nginx, material, nginx_port);
  if (proxy.pid <= 0 || !accepting(nginx_port)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  // nginx's master listens before it starts its workers: their CPU is read from the first round on.
  for (int tries = 0; tries < 250 && workers_of(proxy.pid).size() < 2; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The HTTP/1.1 rows run the floors' rounds too (they speak no HTTP/2): the plain one, and the
  // two whose requests a receiver thread takes. Each one's counters are named by its prefix.
  struct Floor {
    std::string_view name;
    TlsFloor::Verdict verdict;
    std::optional<TlsFloor> server;
    std::vector<double> rps, cpu;
  };
  Floor floors[] = {{"floor", TlsFloor::Verdict::None, {}, {}, {}},
                    {"queueing", TlsFloor::Verdict::Queued, {}, {}, {}},
                    {"handing", TlsFloor::Verdict::Judged, {}, {}, {}}};
  const bool floored = state.range(0) > 0 && !one_core_busy;
  if (floored) {
    for (Floor& f : floors) {
      f.server.emplace(material, f.verdict);
      if (!f.server->started() || !accepting(f.server->port)) {
        state.SkipWithError("the TLS floor did not start");
        return;
      }
    }
  }
  std::optional<BusyCore> busy;
  if (one_core_busy) busy.emplace();
  // The edge's CPU: this process's, less the busy loop's and the bench thread's own (it starts h2load
  // and reads its per-request log within the edge's round; nginx's and the floor's figures hold
  // only their own threads).
  const auto edge_cpu_seconds = [&] {
    return own_cpu_seconds() - (busy ? busy->cpu_seconds() : 0) - this_thread_cpu_seconds();
  };

  Rounds edge_rounds, nginx_rounds;
  std::vector<double> edge_cpu, nginx_cpu;                // CPU seconds of a round
  std::vector<double> edge_client_cpu, nginx_client_cpu;  // h2load's in the same round
  std::vector<double> edge_client_switches, nginx_client_switches;
  std::vector<double> edge_sleeps, nginx_sleeps;  // the servers' waits for work in a round
  for (auto _ : state) {
    for (int round = 0; round < H2LOAD_ROUNDS; ++round) {
      const double nginx_before = workers_cpu_seconds(proxy.pid);
      const double nginx_slept = workers_sleeps(proxy.pid);
      const auto theirs = h2load_round(*h2load, material, nginx_port, static_cast<int>(state.range(0)));
      const double nginx_after = workers_cpu_seconds(proxy.pid);
      nginx_sleeps.push_back(workers_sleeps(proxy.pid) - nginx_slept);
      const double edge_before = edge_cpu_seconds();
      const double edge_slept = own_sleeps();
      const auto ours = h2load_round(*h2load, material, edge.port, static_cast<int>(state.range(0)));
      const double edge_after = edge_cpu_seconds();
      edge_sleeps.push_back(own_sleeps() - edge_slept);
      if (!theirs || !ours) {
        state.SkipWithError("h2load failed");
        return;
      }
      if (ours->answered_2xx != H2LOAD_REQUESTS || theirs->answered_2xx != H2LOAD_REQUESTS) {
        state.SkipWithError(
            fmt::format("answered: edge {}, nginx {} of {} (logged {} / {}, last other status "
                        "{} / {})",
                        ours->answered_2xx, theirs->answered_2xx, H2LOAD_REQUESTS, ours->logged,
                        theirs->logged, ours->other_status, theirs->other_status)
                .c_str());
        return;
      }
      edge_rounds.add(*ours);
      nginx_rounds.add(*theirs);
      edge_cpu.push_back(edge_after - edge_before);
      edge_client_cpu.push_back(ours->client_cpu_seconds);
      nginx_client_cpu.push_back(theirs->client_cpu_seconds);
      edge_client_switches.push_back(ours->client_switches);
      nginx_client_switches.push_back(theirs->client_switches);
      if (nginx_before >= 0 && nginx_after >= 0) nginx_cpu.push_back(nginx_after - nginx_before);
      for (Floor& f : floors) {
        if (!f.server) continue;
        const double before = f.server->cpu_seconds();
        const auto least = h2load_round(*h2load, material, f.server->port, static_cast<int>(state.range(0)));
        if (!least || least->answered_2xx != H2LOAD_REQUESTS) {
          state.SkipWithError("h2load against a TLS floor failed");
          return;
        }
        f.cpu.push_back(f.server->cpu_seconds() - before);
        f.rps.push_back(least->requests_per_second);
      }
    }
  }
  pair_counters(state, "edge", edge_rounds, "nginx", nginx_rounds);
  state.counters["x_nginx_mean"] = median(edge_rounds.mean) / median(nginx_rounds.mean);
  // CPU a request: the same requests each round, so the rounds' CPU time compares as it is.
  state.counters["edge_cpu_us"] = median(edge_cpu) / H2LOAD_REQUESTS * 1e6;
  if (nginx_cpu.size() == edge_cpu.size()) {
    state.counters["nginx_cpu_us"] = median(nginx_cpu) / H2LOAD_REQUESTS * 1e6;
    if (median(nginx_cpu) > 0) state.counters["x_nginx_cpu"] = median(edge_cpu) / median(nginx_cpu);
  }
  // The client's CPU a request against each: the same work, unless the answers' timing differs.
  state.counters["x_nginx_client_cpu"] = median(edge_client_cpu) / median(nginx_client_cpu);
  // How often h2load slept or was preempted a request: the fewer, the more answers one wake took.
  state.counters["edge_client_switches"] = median(edge_client_switches) / H2LOAD_REQUESTS;
  state.counters["nginx_client_switches"] = median(nginx_client_switches) / H2LOAD_REQUESTS;
  // How often the servers' threads waited for work a request: each such wait ends in a wake-up that
  // the client's write pays for, and h2load's CPU is what bounds the rate.
  state.counters["edge_sleeps"] = median(edge_sleeps) / H2LOAD_REQUESTS;
  state.counters["nginx_sleeps"] = median(nginx_sleeps) / H2LOAD_REQUESTS;
  if (busy) state.counters["busy_core"] = busy->core;
  if (!floored) return;
  const Floor& plain = floors[0];
  state.counters["x_floor_rps"] = median(edge_rounds.rps) / median(plain.rps);
  state.counters["x_floor_cpu"] = median(edge_cpu) / median(plain.cpu);
  // What each floor reaches beside nginx: the plain one's is the most any server could have here.
  for (const Floor& f : floors) {
    const std::string name(f.name);
    state.counters[name + "_rps"] = median(f.rps);
    state.counters[name + "_cpu_us"] = median(f.cpu) / H2LOAD_REQUESTS * 1e6;
    state.counters[name + "_x_nginx_rps"] = median(f.rps) / median(nginx_rounds.rps);
    if (!nginx_cpu.empty() && median(nginx_cpu) > 0)
      state.counters[name + "_x_nginx_cpu"] = median(f.cpu) / median(nginx_cpu);
  }
}

// --- kept-alive connections' memory beside nginx's ------------------------------------------------

constexpr int IDLE_CONNECTIONS = 256;

// The client of the idle row, in a process of its own so that its memory is not the edge's: opens
// the connections, sends one POST of PAYLOAD bytes on each and reads its answer's head, says
// "ready" and holds them open until it is killed.
constexpr std::string_view IDLE_CLIENT = R"(import socket, ssl, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"])
body = b"e" * int(sys.argv[3])
request = b"POST /edge/inbound HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
request += b"content-length: %d\r\n\r\n" % len(body) + body
held = []
for _ in range(n):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    s.sendall(request)
    got = b""
    while b"\r\n\r\n" not in got:
        more = s.recv(4096)
        if not more:
            sys.exit(1)
        got += more
    held.append(s)
print("ready", flush=True)
time.sleep(600)
)";

// Resident bytes of `pid` (0 when it is gone).
std::size_t rss_of(pid_t pid) {
  std::ifstream statm(fmt::format("/proc/{}/statm", pid));
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Resident bytes of nginx's workers.
std::size_t workers_rss(pid_t master) {
  std::size_t total = 0;
  for (const pid_t worker : workers_of(master)) total += rss_of(worker);
  return total;
}

// The growth of `resident()` while IDLE_CONNECTIONS clients hold a kept-alive connection each to
// `port` after one answered POST; none when the client failed.
std::optional<double> idle_growth(const std::string& python, const Material& m, unsigned short port,
                                  const std::function<std::size_t()>& resident) {
  const auto log = m.dir->path() / "idle-client.out";
  const std::size_t before = resident();
  const pid_t pid = spawn({python, "-c", std::string(IDLE_CLIENT), std::to_string(port),
                           std::to_string(IDLE_CONNECTIONS), std::to_string(PAYLOAD)},
                          log);
  if (pid <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream out(log);
    std::string word;
    ready = (out >> word) && word == "ready";
    int status = 0;
    if (!ready && waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;  // it gave up
  }
  // What the answers left settles: the edge's envelopes drained.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t after = resident();
  kill(pid, SIGKILL);
  (void)wait_exit(pid);
  if (!ready) return std::nullopt;
  return static_cast<double>(after - std::min(after, before));
}

// Memory a kept-alive HTTP/1.1 connection holds between requests: the edge's process beside nginx's
// two workers, each after IDLE_CONNECTIONS connections were opened and answered once.
void BM_IdleConnectionsBesideNginx(benchmark::State& state) {
  const auto python = tool_path("python3");
  const auto nginx = tool_path("nginx");
  if (!python || !nginx) {
    state.SkipWithError("python3 or nginx missing: run scripts/setup --bench");
    return;
  }
  Material material;
  auto runtime = *Runtime::start({.workers = 2, .thread_name = "bench-https"});
  HttpServerConfig server = material.server();
  server.max_connections = IDLE_CONNECTIONS;
  server.max_connections_per_client = IDLE_CONNECTIONS;
  Listening edge(*runtime, server);
  const unsigned short nginx_port = ::morva::test::free_port();
  Nginx proxy(*nginx, material, nginx_port);
  if (proxy.pid <= 0 || !accepting(nginx_port)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto edge_growth = idle_growth(*python, material, edge.port, [] { return rss_bytes(); });
    const auto nginx_growth =
        idle_growth(*python, material, nginx_port, [&] { return workers_rss(proxy.pid); });
    if (!edge_growth || !nginx_growth) {
      state.SkipWithError("the idle client failed");
      return;
    }
    ours = *edge_growth;
    theirs = *nginx_growth;
  }
  state.counters["edge_kib"] = ours / IDLE_CONNECTIONS / 1024;
  state.counters["nginx_kib"] = theirs / IDLE_CONNECTIONS / 1024;
  if (theirs > 0) state.counters["x_nginx"] = ours / theirs;
}
BENCHMARK(BM_IdleConnectionsBesideNginx)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_H2loadBesideNginx(benchmark::State& state) { h2load_beside_nginx(state, false); }
void BM_H2loadBesideNginxOneCoreBusy(benchmark::State& state) { h2load_beside_nginx(state, true); }
// http1:0 is the HTTP/2 load; http1:1, http1:16 and http1:64 that many HTTP/1.1 clients. Each row is one
// iteration of several rounds, timed by the wall clock.
void h2load_row(benchmark::internal::Benchmark* b) {
  b->ArgName("http1")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
}
BENCHMARK(BM_H2loadBesideNginx)->Arg(0)->Arg(1)->Arg(16)->Arg(64)->Apply(h2load_row);
BENCHMARK(BM_H2loadBesideNginxOneCoreBusy)->Arg(16)->Arg(64)->Apply(h2load_row);

// --- a verification's length beside the other connections ------------------------------------------

// What one verification through the directory takes (hybrid_verify_bench's
// `BM_EngineVerifyHybridViaDirectory`: about 0.4 ms wall, 0.34 ms of CPU).
constexpr double VERIFICATION_SECONDS = 400e-6;

// Verification work for VERIFICATION_SECONDS of the calling thread's CPU: Ed25519 checks of one
// signature, over and over.
void verify_for_a_verification() {
  struct Signed {
    Bytes message = to_bytes(std::string(PAYLOAD, 's'));
    std::array<std::uint8_t, crypto::ED25519_PUBLIC_KEY_LEN> key{};
    std::array<std::uint8_t, crypto::ED25519_SIGNATURE_LEN> signature{};
  };
  static const Signed one = [] {
    Signed s;
    const std::array<std::uint8_t, crypto::ED25519_SEED_LEN> seed{7};
    s.key = *crypto::ed25519_public_from_seed(seed);
    s.signature = *crypto::ed25519_sign(seed, s.message);
    return s;
  }();
  const double until = this_thread_cpu_seconds() + VERIFICATION_SECONDS;
  while (this_thread_cpu_seconds() < until) {
    auto verified = crypto::ed25519_verify(one.key, one.message, one.signature);
    benchmark::DoNotOptimize(verified);
  }
}

// One HTTP/1.1 client (a second h2load) posting bodies that take a verification's work
// (VERIFICATION_SECONDS) to judge, beside HTTP1_FAST_CLIENTS clients whose bodies are judged at
// once; the same fast round alone, interleaved in the same process, is the baseline ("x_alone_*":
// beside over alone). `held:0`: the slow judging runs as a task of its own on the runtime, as the
// edge's inbound loop starts it; `held:1`: on the thread that read the request, what the loop must
// not do, for contrast. Two workers, as the other rows.
constexpr int HTTP1_FAST_CLIENTS = 16;

// Where the slow client's verification runs (the row's `held`): 0 on a task of the listener's
// runtime, 1 on the thread that read the request, 2 and 3 on the engine's runtime while a task of
// the listener's waits for it (as an edge started by the host had it checked through the
// directory capsule) or awaits it, holding no thread (as it now has it checked). Rows 2 and 3 have
// two slow clients, as many as the edge's inbound loop judges at once.
enum class SlowJudging : std::uint8_t {
  OnATaskOfItsOwn,
  OnTheReadingThread,
  WaitingForTheEngine,
  AwaitingTheEngine
};

void BM_H2loadBesideSlowJudging(benchmark::State& state) {
  const auto h2load = tool_path("h2load");
  if (!h2load) {
    state.SkipWithError("h2load missing: run scripts/setup --bench");
    return;
  }
  const auto how = static_cast<SlowJudging>(state.range(0));
  Material material;
  auto runtime = *Runtime::start({.workers = 2, .thread_name = "bench-https"});
  Runtime& workers = *runtime;
  // The engine's runtime, where an edge started by the host has its signatures checked.
  auto engine = *Runtime::start({.workers = 2, .thread_name = "bench-engine"});
  std::atomic<int> slow_taken{0};
  Listening edge(workers, material.server(),
                 [&workers, &engine, &slow_taken, how](InboundEnvelope&& envelope) {
                   const ByteView body = envelope.bytes.view();
                   if (body.empty() || body.front() != 's') {
                     envelope.judge(InboundVerdict::taken_now());
                     return;
                   }
                   slow_taken.fetch_add(1);
                   if (how == SlowJudging::OnTheReadingThread) {
                     verify_for_a_verification();
                     envelope.judge(InboundVerdict::taken_now());
                     return;
                   }
                   auto judged = std::make_shared<InboundEnvelope>(std::move(envelope));
                   switch (how) {
                     case SlowJudging::OnATaskOfItsOwn:
                       workers.spawn([judged] {
                         verify_for_a_verification();
                         judged->judge(InboundVerdict::taken_now());
                       });
                       return;
                     case SlowJudging::WaitingForTheEngine:
                       workers.spawn([judged, engine] {
                         std::promise<void> checked;
                         engine->spawn([&checked] {
                           pin_engine_thread();
                           verify_for_a_verification();
                           checked.set_value();
                         });
                         checked.get_future().wait();
                         judged->judge(InboundVerdict::taken_now());
                       });
                       return;
                     case SlowJudging::AwaitingTheEngine:
                       asio::co_spawn(
                           workers.io_context(),
                           [judged, engine]() -> Awaitable<void> {
                             auto [sender, receiver] = make_one_shot<bool>();
                             engine->spawn([sent = std::make_shared<OneShotSender<bool>>(std::move(sender))] {
                               pin_engine_thread();
                               verify_for_a_verification();
                               sent->send(true);
                             });
                             (void)co_await receiver.receive_for(std::chrono::seconds(60));
                             judged->judge(InboundVerdict::taken_now());
                           },
                           asio::detached);
                       return;
                     case SlowJudging::OnTheReadingThread:
                       return;
                   }
                 });
  const auto dir = material.dir->path();
  std::ofstream(dir / "slow-body") << std::string(PAYLOAD, 's');
  const std::vector<std::string> slow_argv{*h2load,
                                           "-n",
                                           "100000000",
                                           "-t",
                                           "1",
                                           "--h1",
                                           "-c",
                                           how >= SlowJudging::WaitingForTheEngine ? "2" : "1",
                                           "-m",
                                           "1",
                                           "-d",
                                           (dir / "slow-body").string(),
                                           "-H",
                                           "content-type: application/json",
                                           fmt::format("https://127.0.0.1:{}/edge/inbound", edge.port)};
  Rounds alone_rounds, beside_rounds;
  std::vector<double> slow_rate;
  for (auto _ : state) {
    for (int round = 0; round < H2LOAD_ROUNDS; ++round) {
      const auto alone = h2load_round(*h2load, material, edge.port, HTTP1_FAST_CLIENTS);
      const pid_t slow = spawn(slow_argv, dir / "slow-h2load.out");
      pin_load(slow);
      // The slow client is under way once its first body was taken.
      const int before = slow_taken.load();
      for (int tries = 0; tries < 500 && slow_taken.load() == before; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const int slow_from = slow_taken.load();
      const auto start = std::chrono::steady_clock::now();
      const auto beside = h2load_round(*h2load, material, edge.port, HTTP1_FAST_CLIENTS);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const int slow_count = slow_taken.load() - slow_from;
      if (slow > 0) {
        kill(slow, SIGKILL);
        (void)wait_exit(slow);
      }
      if (!alone || !beside || slow_count == 0 || alone->answered_2xx != H2LOAD_REQUESTS ||
          beside->answered_2xx != H2LOAD_REQUESTS) {
        state.SkipWithError("h2load failed, or the slow client posted nothing");
        return;
      }
      alone_rounds.add(*alone);
      beside_rounds.add(*beside);
      slow_rate.push_back(slow_count / seconds);
    }
  }
  pair_counters(state, "beside", beside_rounds, "alone", alone_rounds);
  // The slow client's bodies a second: each one a verification's work.
  state.counters["slow_per_s"] = median(slow_rate);
}
BENCHMARK(BM_H2loadBesideSlowJudging)
    ->ArgName("held")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
    });

}  // namespace
}  // namespace morva::edge
