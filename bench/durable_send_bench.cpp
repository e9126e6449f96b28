// Envelopes between two edges over the mesh beside the same envelopes over HTTPS, in one run:
// two edges in one process, each with its own SQLite store, joined by the mesh transport over
// loopback TCP; the receiving edge also listens for HTTPS on loopback. Direct: sealed envelopes
// handed to the mesh transport one after another, each waited for until its transfer completed.
// In flight: the same, with eight direct sends to the one destination under way at once (each on
// a link of its own, as the dispatcher keeps its rows). Durable: the same envelopes written as queue rows
// (with the wake-up the edge's durable send gives its dispatcher); the sender's dispatcher claims, sends and
// marks them. HTTPS: envelopes posted one after another by the HTTPS transport's client (HTTP/1.1 and HTTP/2)
// to the receiving edge's listener. Every way ends at the receiving edge's verdict: a mesh transfer is
// proved, and a post answered, once that edge has verified and taken the envelope. Each iteration moves one
// batch every way; the counters give the rates and the ratios to the faster HTTPS rate, and the
// process's CPU time (every thread of both edges) an envelope of the direct, in-flight, durable
// and HTTP/1.1 ways: on few cores the CPU an envelope takes bounds the rate of sends in flight together. A
// second row sets the HTTPS client's posts eight in flight beside one after another; a third
// times one request/response round trip between the edges over the mesh (an opaque request
// answered by the other edge's handler), in milliseconds.
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "bench/edge_bench_support.hpp"
#include "bench/edge_pair_support.hpp"
#include "bench/mesh_floor_support.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/outbound_dispatcher.hpp"
#include "edge/send_paths.hpp"
#include "edge/transport/https_settings.hpp"
#include "edge/transport/https_transport.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "edge/transport/store_queue_test_support.hpp"
#include "edge/verify.hpp"
#include "mesh-core/identity.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace morva;
using namespace morva::edge;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rec = persist::records;

const bool QUIET = (spdlog::set_level(spdlog::level::off), true);
constexpr int BATCH = 64;
constexpr int IN_FLIGHT = 8;  // direct sends at once, as many as the dispatcher keeps in flight
constexpr std::uint32_t ECHO_KIND = 7;

using bench::free_port;

using bench::Pair;
using bench::Side;

Pair& pair() {
  // Left to the process end: the nodes' threads outlive main.
  static Pair* p = [] {
    auto* made = new Pair({.shape = Pair::Shape::Joined, .announce_interval = 1s});
    if (made->ready) {
      made->b.edge->register_opaque_handler(
          ECHO_KIND, std::make_shared<const OpaqueHandler>([](std::string_view, ByteView payload) {
            return wire::OpaqueResponse{ECHO_KIND, 200, Bytes(payload.begin(), payload.end())};
          }));
    }
    return made;
  }();
  static const bench::DirRemovedAtExit removed{p->dir};
  return *p;
}

json::Value body(int i) {
  return json::to_value(wire::OpaqueEvent{1, Bytes(256, static_cast<std::uint8_t>(i))});
}

// The same HTTPS listener with no edge behind it, on a runtime like the receiving edge's: every
// envelope it queues is taken at once, unread. Posts to it cost the transport alone.
struct TakingListener {
  std::shared_ptr<Runtime> runtime = *Runtime::start({.workers = 2, .thread_name = "bench-taker"});
  std::shared_ptr<HttpsTransport> listener;
  std::string url;

  explicit TakingListener(const Pair& p) {
    HttpServerConfig server;
    const std::uint16_t port = free_port();
    server.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    server.tls_cert_path = p.cert;
    server.tls_key_path = p.dir / "key.pem";
    listener = *HttpsTransport::create(server, {}, {});
    url = fmt::format("https://127.0.0.1:{}/edge/inbound", port);
    auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor(),
                                                   INBOUND_CHANNEL_CAPACITY, InboundJudging::Reported);
    asio::co_spawn(
        runtime->io_context(),
        [l = listener, s = std::move(sender)]() mutable -> Awaitable<void> {
          (void)co_await l->listen(std::move(s));
        },
        asio::detached);
    asio::co_spawn(
        runtime->io_context(),
        [r = std::move(receiver)]() mutable -> Awaitable<void> {
          while (std::optional<InboundEnvelope> next = co_await r.receive())
            next->judge(InboundVerdict::taken_now());
        },
        asio::detached);
  }
};

// The sending side's HTTPS clients, posting to the receiving edge's listener, and the same
// clients posting to the taking listener.
struct HttpsClients {
  std::shared_ptr<Runtime> runtime = *Runtime::start({.workers = 2, .thread_name = "bench-https"});
  std::shared_ptr<HttpsTransport> http1;
  std::shared_ptr<HttpsTransport> http2;
  TakingListener taker;
  std::shared_ptr<HttpsTransport> bare1;
  std::shared_ptr<HttpsTransport> bare2;

  explicit HttpsClients(const Pair& p) : taker(p) {
    const auto client = [&p](HttpVersionChoice version, const std::string& url) {
      return *HttpsTransport::create(std::nullopt, {p.cert, std::nullopt, std::nullopt, 0ms, version},
                                     {{"bob", url}});
    };
    http1 = client(HttpVersionChoice::Http1Only, p.https_url);
    http2 = client(HttpVersionChoice::Http2Only, p.https_url);
    bare1 = client(HttpVersionChoice::Http1Only, taker.url);
    bare2 = client(HttpVersionChoice::Http2Only, taker.url);
  }
};

HttpsClients& https(const Pair& p) {
  static HttpsClients* h = new HttpsClients(p);  // left to the process end, as the edges are
  return *h;
}

// CPU seconds the calling thread has used.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds the process has used, every thread, in the kernel.
double process_sys_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_stime.tv_sec) + 1e-6 * static_cast<double>(used.ru_stime.tv_usec);
}

// Times the process's threads have left a core (waited, or were put off it), every thread.
double process_switches() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_nvcsw + used.ru_nivcsw);
}

// Minor page faults of the process, every thread: memory the kernel handed out and cleared.
double process_minor_faults() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_minflt);
}

// CPU seconds the process has used, every thread.
double process_cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
}

// Seconds to send every envelope of `sealed` over `transport`, one after another; negative when
// one was not delivered.
double timed_sends(Runtime& runtime, EdgeTransport& transport, const std::vector<SealedEnvelope>& sealed) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const SealedEnvelope& s : sealed) {
    auto sent = asio::co_spawn(runtime.io_context(), transport.send("bob", s.bytes), asio::use_future).get();
    if (!sent || sent->kind != TransportSendOutcome::Kind::Delivered) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds to send every envelope of `sealed` over `transport` with up to `width` sends in flight at
// once (each send takes the next envelope as it ends, as the dispatcher keeps its rows in flight);
// negative when one was not delivered.
double timed_sends_in_flight(Runtime& runtime, EdgeTransport& transport,
                             const std::vector<SealedEnvelope>& sealed, int width) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto sender = [&]() -> Awaitable<void> {
    for (std::size_t i = next++; i < sealed.size() && !failed; i = next++) {
      auto sent = co_await transport.send("bob", sealed[i].bytes);
      if (!sent || sent->kind != TransportSendOutcome::Kind::Delivered) failed = true;
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<void>> senders;
  for (int i = 0; i < width; ++i)
    senders.push_back(asio::co_spawn(runtime.io_context(), sender(), asio::use_future));
  for (auto& s : senders) s.get();
  if (failed) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DurableVsDirect(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ready) {
    state.SkipWithError("the two edges did not root each other");
    return;
  }
  HttpsClients& h = https(p);
  double direct_secs = 0;
  double in_flight_secs = 0;
  double durable_secs = 0;
  double http1_secs = 0;
  double http2_secs = 0;
  double direct_cpu = 0;
  double in_flight_cpu = 0;
  double durable_cpu = 0;
  double http1_cpu = 0;
  int n = 0;
  // Envelopes of the same body, sealed apart for each way (the receiver takes each envelope once).
  const auto seal_batch = [&p](int first) {
    std::vector<SealedEnvelope> sealed;
    for (int i = 0; i < BATCH; ++i)
      sealed.push_back(*seal_envelope(*p.a.edge, wire::MessageType::OpaqueEvent, "bob", body(first + i)));
    return sealed;
  };
  {
    // Warm-up: the HTTPS clients' connections and one mesh send.
    const auto one = [&p] {
      return std::vector<SealedEnvelope>{
          *seal_envelope(*p.a.edge, wire::MessageType::OpaqueEvent, "bob", body(0))};
    };
    if (timed_sends(*h.runtime, *h.http1, one()) < 0 || timed_sends(*h.runtime, *h.http2, one()) < 0 ||
        timed_sends(*p.a.runtime, *p.a.mesh, one()) < 0) {
      state.SkipWithError("warm-up send failed");
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<SealedEnvelope> sealed = seal_batch(n);
    const std::vector<SealedEnvelope> together = seal_batch(n);
    const std::vector<SealedEnvelope> queued = seal_batch(n);
    const std::vector<SealedEnvelope> posted1 = seal_batch(n);
    const std::vector<SealedEnvelope> posted2 = seal_batch(n);
    state.ResumeTiming();
    const double c0 = process_cpu_seconds();
    const double direct = timed_sends(*p.a.runtime, *p.a.mesh, sealed);
    const double c1 = process_cpu_seconds();
    if (direct < 0) {
      state.SkipWithError("a direct mesh send was not delivered");
      return;
    }
    const double in_flight = timed_sends_in_flight(*p.a.runtime, *p.a.mesh, together, IN_FLIGHT);
    const double c1b = process_cpu_seconds();
    if (in_flight < 0) {
      state.SkipWithError("a direct mesh send in flight was not delivered");
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<std::string> ids;
    for (const SealedEnvelope& s : queued) {
      rec::queue_op::EnqueueOutbound row;
      row.sender_key_id = "alice";
      row.destination_key_id = "bob";
      row.message_type = "OpaqueEvent";
      row.edge_schema_version = std::string(QUEUE_ROW_SCHEMA_VERSION);
      row.envelope_bytes = s.bytes;
      row.body_sha256 = s.body_sha256;
      row.body_size_bytes = static_cast<std::int32_t>(s.bytes.size());
      row.max_attempts = 10;
      row.ttl_seconds = 86400;
      row.initial_next_attempt_after = Timestamp::now();
      ids.push_back(*p.a.queue->enqueue_outbound(row));
      p.a.edge->outbound_rows_added()->advance();  // as send_durable does after its write
    }
    for (const std::string& id : ids) {
      for (;;) {
        auto row = p.a.queue->outbound_status(id);
        if (row && *row && (*row)->status == rec::OutboundStatus::Delivered) break;
        std::this_thread::sleep_for(200us);
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    const double c2 = process_cpu_seconds();
    const double http1 = timed_sends(*h.runtime, *h.http1, posted1);
    const double c3 = process_cpu_seconds();
    const double http2 = timed_sends(*h.runtime, *h.http2, posted2);
    if (http1 < 0 || http2 < 0) {
      state.SkipWithError("an HTTPS send was not delivered");
      return;
    }
    direct_secs += direct;
    durable_secs += std::chrono::duration<double>(t2 - t1).count();
    http1_secs += http1;
    http2_secs += http2;
    in_flight_secs += in_flight;
    direct_cpu += c1 - c0;
    in_flight_cpu += c1b - c1;
    durable_cpu += c2 - c1b;
    http1_cpu += c3 - c2;
    n += BATCH;
  }
  const double https_secs = std::min(http1_secs, http2_secs);
  state.counters["direct_per_s"] = n / direct_secs;
  state.counters["in_flight_per_s"] = n / in_flight_secs;
  state.counters["durable_per_s"] = n / durable_secs;
  state.counters["https1_per_s"] = n / http1_secs;
  state.counters["https2_per_s"] = n / http2_secs;
  state.counters["durable_over_direct"] = direct_secs / durable_secs;
  state.counters["direct_over_https"] = https_secs / direct_secs;
  state.counters["in_flight_over_https"] = https_secs / in_flight_secs;
  state.counters["durable_over_https"] = https_secs / durable_secs;
  state.counters["direct_cpu_ms"] = 1e3 * direct_cpu / n;
  state.counters["in_flight_cpu_ms"] = 1e3 * in_flight_cpu / n;
  state.counters["durable_cpu_ms"] = 1e3 * durable_cpu / n;
  state.counters["https1_cpu_ms"] = 1e3 * http1_cpu / n;
  state.SetItemsProcessed(5 * n);
}
BENCHMARK(BM_DurableVsDirect)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seconds for the receiving edge to judge every envelope of `sealed` handed to it straight, one
// after another in one task on its runtime, as its inbound loop judges what its listener queued;
// negative when one was not taken.
double timed_judging(Side& receiver, const std::vector<SealedEnvelope>& sealed) {
  const auto judge_all = [&]() -> Awaitable<bool> {
    for (const SealedEnvelope& s : sealed) {
      bool taken = false;
      (void)co_await dispatch_inbound_bytes(receiver.edge, s.bytes, std::string(HTTP_TRANSPORT_ID),
                                            [&taken](const InboundVerdict& v) { taken = v.taken; });
      if (!taken) co_return false;
    }
    co_return true;
  };
  const auto t0 = std::chrono::steady_clock::now();
  if (!asio::co_spawn(receiver.runtime->io_context(), judge_all(), asio::use_future).get()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds for the receiving edge's inbound loop to judge every envelope of `sealed`, all queued
// at once on a channel of its own (as its listener queues posts in flight), the loop checking as
// many ahead as its runtime has workers; negative when one was not taken.
double timed_loop_judging(Side& receiver, const std::vector<SealedEnvelope>& sealed) {
  asio::io_context& io = receiver.runtime->io_context();
  auto [sender, channel] = make_inbound_channel(io.get_executor(), sealed.size(), InboundJudging::Reported);
  std::vector<OneShotReceiver<InboundVerdict>> verdicts;
  const auto t0 = std::chrono::steady_clock::now();
  auto loop = asio::co_spawn(
      io, run_inbound_loop(receiver.edge, std::move(channel), receiver.runtime->worker_count()),
      asio::use_future);
  for (const SealedEnvelope& s : sealed) {
    auto [verdict, heard] = make_one_shot<InboundVerdict>();
    InboundEnvelope record{.bytes = s.bytes,
                           .peer_text = std::nullopt,
                           .transport_id = std::string(HTTP_TRANSPORT_ID),
                           .received_at = Timestamp::now(),
                           .verdict = std::move(verdict)};
    if (sender.try_send(record) != InboundSender::Offered::Queued) return -1;
    verdicts.push_back(std::move(heard));
  }
  {
    [[maybe_unused]] InboundSender closed = std::move(sender);
  }
  loop.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& v : verdicts) {
    auto [how, verdict] = asio::co_spawn(io, v.receive_for(std::chrono::seconds(5)), asio::use_future).get();
    if (how != OneShotWait::Value || !verdict->taken) return -1;
  }
  return secs;
}

// The HTTPS client with eight posts to the one peer under way at once (as the dispatcher keeps its
// rows in flight) beside the same client posting one after another, HTTP/1.1 and HTTP/2, the four
// interleaved in each iteration; every post ends at the receiving edge's verdict. Counters: the
// rates, each version's in flight over one after another, and the process's CPU a post. Beside
// them, in the same iterations, the same envelopes judged straight one after another with no
// transport (`judged_per_s`): the most a receiver judging one envelope at a time could take;
// `https1_ceiling` and `https2_ceiling` are what in flight over one after another could read at
// most with such a receiver (judging's rate over the posts' one after another). The inbound loop
// checks the signatures of the records it took ahead, several at once, so posts in flight may
// pass that ceiling: the same envelopes queued at once for the receiving edge's inbound loop, with
// no transport (`looped_per_s`), give the receiver's own ceiling (`https1_loop_ceiling`,
// `https2_loop_ceiling`). And the transport's own: the same clients posting eight in flight to a
// listener that takes every envelope unread (`bare1_in_flight_per_s`, `bare2_in_flight_per_s`),
// over the posts to the edge one after another (`https1_transport_ceiling`,
// `https2_transport_ceiling`): no receiver lets in flight over one after another read more.
void BM_HttpsInFlight(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ready) {
    state.SkipWithError("the two edges did not root each other");
    return;
  }
  HttpsClients& h = https(p);
  struct Way {
    const char* name;
    HttpsTransport* client;
    int width;
    double secs = 0;
    double cpu = 0;
  };
  Way ways[] = {{"https1", h.http1.get(), 1},
                {"https1_in_flight", h.http1.get(), IN_FLIGHT},
                {"https2", h.http2.get(), 1},
                {"https2_in_flight", h.http2.get(), IN_FLIGHT},
                {"bare1_in_flight", h.bare1.get(), IN_FLIGHT},
                {"bare2_in_flight", h.bare2.get(), IN_FLIGHT}};
  const auto seal_batch = [&p](int first) {
    std::vector<SealedEnvelope> sealed;
    for (int i = 0; i < BATCH; ++i)
      sealed.push_back(*seal_envelope(*p.a.edge, wire::MessageType::OpaqueEvent, "bob", body(first + i)));
    return sealed;
  };
  for (Way& way : ways) {  // warm-up: each client's connections
    if (timed_sends_in_flight(*h.runtime, *way.client, seal_batch(2'000'000), way.width) < 0) {
      state.SkipWithError("warm-up post failed");
      return;
    }
  }
  int n = 0;
  double judged_secs = 0;
  double judged_cpu = 0;
  double looped_secs = 0;
  for (auto _ : state) {
    for (Way& way : ways) {
      state.PauseTiming();
      const std::vector<SealedEnvelope> sealed = seal_batch(3'000'000 + n);
      state.ResumeTiming();
      const double c0 = process_cpu_seconds();
      const double secs = timed_sends_in_flight(*h.runtime, *way.client, sealed, way.width);
      if (secs < 0) {
        state.SkipWithError("an HTTPS post was not delivered");
        return;
      }
      way.secs += secs;
      way.cpu += process_cpu_seconds() - c0;
    }
    state.PauseTiming();
    const std::vector<SealedEnvelope> sealed = seal_batch(4'000'000 + n);
    state.ResumeTiming();
    const double c0 = process_cpu_seconds();
    const double secs = timed_judging(p.b, sealed);
    if (secs < 0) {
      state.SkipWithError("an envelope judged straight was not taken");
      return;
    }
    judged_secs += secs;
    judged_cpu += process_cpu_seconds() - c0;
    state.PauseTiming();
    const std::vector<SealedEnvelope> queued = seal_batch(5'000'000 + n);
    state.ResumeTiming();
    const double looped = timed_loop_judging(p.b, queued);
    if (looped < 0) {
      state.SkipWithError("an envelope queued for the inbound loop was not taken");
      return;
    }
    looped_secs += looped;
    n += BATCH;
  }
  for (const Way& way : ways) {
    state.counters[fmt::format("{}_per_s", way.name)] = n / way.secs;
    state.counters[fmt::format("{}_cpu_ms", way.name)] = 1e3 * way.cpu / n;
  }
  state.counters["https1_in_flight_over_one"] = ways[0].secs / ways[1].secs;
  state.counters["https2_in_flight_over_one"] = ways[2].secs / ways[3].secs;
  state.counters["judged_per_s"] = n / judged_secs;
  state.counters["judged_cpu_ms"] = 1e3 * judged_cpu / n;
  state.counters["https1_ceiling"] = ways[0].secs / judged_secs;
  state.counters["https2_ceiling"] = ways[2].secs / judged_secs;
  // What the inbound loop judges with a batch queued at once, over the posts one after another.
  state.counters["looped_per_s"] = n / looped_secs;
  state.counters["https1_loop_ceiling"] = ways[0].secs / looped_secs;
  state.counters["https2_loop_ceiling"] = ways[2].secs / looped_secs;
  // The transport's own floor: posts in flight to a receiver that takes them unread, over the
  // posts to the edge one after another.
  state.counters["https1_transport_ceiling"] = ways[0].secs / ways[4].secs;
  state.counters["https2_transport_ceiling"] = ways[2].secs / ways[5].secs;
  state.SetItemsProcessed(6 * n);
}
BENCHMARK(BM_HttpsInFlight)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one envelope edge to edge over the mesh mandates, timed step by step beside the send of
// the same envelope, the two interleaved in each iteration. Narrow floor: the link handshake (two
// X25519 key pairs, two agreements, two session-key derivations, the responder's Ed25519 proof
// signature and the initiator's check), bzip2 of the envelope and the resource's hash and cipher
// passes over the compressed bytes (bench/mesh_floor_support.hpp). Wide floor: that and the
// identify (one more signature and its check), bunzip2, the tokens of five control packets
// (advertisement, three requests, proof; both ends) and the receiver's hybrid verdict through its
// directory. Counters: milliseconds per send and per floor, and the send over each floor. The
// hops' floor adds what the protocol's exchanges in turn take between two nodes at their least:
// the wide floor and MANDATED_LEGS legs of a loopback TCP frame to a thread blocked on the far end
// (`leg_us`, timed in each iteration), the link request, its proof, the RTT packet with the
// identify and the advertisement, three part requests and their windows, and the resource's proof.
// The mandated floor adds the steps of the send that the wide floor leaves out but the protocol
// and the intake ask for (`mandated_steps_us`, each timed in every iteration).
constexpr int MANDATED_LEGS = 10;

// The least durable write an envelope taken asks of the receiver's store: its bytes inserted by
// key with one prepared statement, in a write transaction of its own, on the receiver's own
// database (the same file, settings and checkpoint thread as the intake's), under a key no write
// of this process used before (repetitions of a run share the table). False when a step failed;
// the transaction is then rolled back.
constexpr std::string_view LEAST_INTAKE_TABLE =
    "CREATE TABLE IF NOT EXISTS bench_least_intake("
    "sender TEXT NOT NULL, id TEXT NOT NULL, bytes BLOB NOT NULL, PRIMARY KEY (sender, id))";
bool least_intake_write(persist::store::SqliteBackend& backend, std::string_view sender, ByteView bytes) {
  static std::uint64_t written = 0;
  const std::string id = std::to_string(written++);
  auto conn = backend.lock();
  persist::store::SqliteTransaction transaction(*conn);
  if (!transaction.begin("BEGIN IMMEDIATE")) return false;
  auto insert = conn->cached("INSERT INTO bench_least_intake (sender, id, bytes) VALUES (?1, ?2, ?3)");
  if (!insert || !insert->bind_text(1, sender) || !insert->bind_text(2, id) || !insert->bind_blob(3, bytes) ||
      !insert->step())
    return false;
  return transaction.commit().has_value();
}

void BM_EnvelopeBesideItsFloor(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ready) {
    state.SkipWithError("the two edges did not root each other");
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto sample = *seal_envelope(*p.a.edge, wire::MessageType::OpaqueEvent, "bob", body(-1));
  const auto parsed = *wire::EdgeEnvelope::from_slice(sample.bytes);
  const Bytes canonical = *wire::envelope_signing_bytes(parsed);
  const DirectoryVerifier verifier(p.b.backend);
  const rec::HybridPolicy policy = rec::policy::Strict{};
  const auto signer = *crypto::Ed25519SigningKey::from_seed(crypto::FixedView<32>(Bytes(32, 9).data(), 32));
  const Bytes proof_data(83, 0x21);     // link id, X25519 and Ed25519 keys, signalling
  const Bytes identify_data(80, 0x22);  // link id and the public keys
  const Bytes control(200, 0x23);
  const auto token_key = mesh::DeterministicRandomSource(3).array<mesh::TOKEN_KEY_SIZE>();
  const auto token_iv = mesh::DeterministicRandomSource(4).array<mesh::TOKEN_IV_SIZE>();
  const Bytes compressed = *mesh::bzip2_compress(sample.bytes);
  mesh::bench::ResourceCryptoFloor resource(compressed);
  mesh::bench::LoopbackLegs legs;
  if (!p.b.backend->lock()->execute_script(LEAST_INTAKE_TABLE)) {
    state.SkipWithError("the least intake write's table could not be made");
    return;
  }
  mesh::OsRandomSource random;
  const mesh::Key32 received_key = signer.public_key();
  double send_secs = 0, narrow_secs = 0, wide_secs = 0, leg_secs = 0, steps_secs = 0;
  double send_cpu = 0, send_sys = 0, wide_cpu = 0, leg_cpu = 0, steps_cpu = 0, send_switches = 0;
  double send_faults = 0, wide_faults = 0;
  int n = 0;
  const auto since = [](Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<SealedEnvelope> one{
        *seal_envelope(*p.a.edge, wire::MessageType::OpaqueEvent, "bob", body(1'000'000 + n))};
    state.ResumeTiming();
    const double c0 = process_cpu_seconds();
    const double s0 = process_sys_seconds();
    const double w0 = process_switches();
    const double m0 = process_minor_faults();
    const double sent = timed_sends(*p.a.runtime, *p.a.mesh, one);
    if (sent < 0) {
      state.SkipWithError("a direct mesh send was not delivered");
      return;
    }
    send_switches += process_switches() - w0;
    send_faults += process_minor_faults() - m0;
    send_cpu += process_cpu_seconds() - c0;
    send_sys += process_sys_seconds() - s0;
    send_secs += sent;

    const double f0 = thread_cpu_seconds();
    const double fm0 = process_minor_faults();
    auto t0 = Clock::now();
    for (int side = 0; side < 2; ++side) {
      auto pair_keys = *crypto::x25519::generate_ephemeral_keypair();
      auto shared = *crypto::x25519_agree(pair_keys.private_key, pair_keys.public_key);
      benchmark::DoNotOptimize(mesh::derive_session_key(shared, ByteView(proof_data).first(16)));
    }
    const auto proof = *signer.sign(proof_data);
    benchmark::DoNotOptimize(crypto::ed25519_verify(signer.public_key(), proof_data, proof));
    benchmark::DoNotOptimize(mesh::bzip2_compress(sample.bytes));
    resource.run();
    const double narrow = since(t0);

    t0 = Clock::now();
    const auto identified = *signer.sign(identify_data);
    benchmark::DoNotOptimize(crypto::ed25519_verify(signer.public_key(), identify_data, identified));
    benchmark::DoNotOptimize(mesh::bzip2_decompress(compressed, sample.bytes.size()));
    for (int packet = 0; packet < 5; ++packet) {
      const Bytes token = *mesh::token_encrypt(token_key, token_iv, control);
      benchmark::DoNotOptimize(mesh::token_decrypt(token_key, token));
    }
    benchmark::DoNotOptimize(verifier.verify_hybrid_via_directory(
        canonical, parsed.signing_key_id, parsed.signature, parsed.signature_pqc, policy, std::nullopt));
    narrow_secs += narrow;
    wide_secs += narrow + since(t0);
    wide_cpu += thread_cpu_seconds() - f0;
    wide_faults += process_minor_faults() - fm0;
    const double l0 = process_cpu_seconds();
    const double leg = legs.leg_seconds(MANDATED_LEGS);
    if (leg < 0) {
      state.SkipWithError("the loopback legs failed");
      return;
    }
    leg_cpu += process_cpu_seconds() - l0;
    leg_secs += leg;

    // The steps the send mandates that the wide floor leaves out, each as the send's path takes
    // it: the link's own Ed25519 pair (the initiator draws a fresh one for every link), the point
    // checks of three Ed25519 keys (the destination's, which the proof is checked with, the link
    // request's and the identify's), the receiver's read of the envelope and its signing bytes,
    // and the least durable write of what the intake takes. Process CPU: the store's checkpoint
    // thread is part of the write.
    const double x0 = process_cpu_seconds();
    t0 = Clock::now();
    benchmark::DoNotOptimize(mesh::SigningKey::generate(random));
    for (int key = 0; key < 3; ++key)
      benchmark::DoNotOptimize(mesh::is_valid_ed25519_public_key(received_key));
    const auto reading = wire::SignedEnvelopeReading::read(sample.bytes);
    if (!reading || !wire::envelope_signing_bytes(*reading)) {
      state.SkipWithError("the envelope did not read back");
      return;
    }
    if (!least_intake_write(*p.b.backend, parsed.signing_key_id, sample.bytes)) {
      state.SkipWithError("the least intake write failed");
      return;
    }
    steps_secs += since(t0);
    steps_cpu += process_cpu_seconds() - x0;
    ++n;
  }
  state.counters["envelope_bytes"] = static_cast<double>(sample.bytes.size());
  state.counters["send_ms"] = 1e3 * send_secs / n;
  state.counters["narrow_floor_ms"] = 1e3 * narrow_secs / n;
  state.counters["wide_floor_ms"] = 1e3 * wide_secs / n;
  state.counters["send_over_narrow"] = send_secs / narrow_secs;
  state.counters["send_over_wide"] = send_secs / wide_secs;
  // CPU: every thread of the process over the send, the bench's one thread over the floor.
  state.counters["send_cpu_ms"] = 1e3 * send_cpu / n;
  state.counters["send_sys_ms"] = 1e3 * send_sys / n;
  state.counters["wide_floor_cpu_ms"] = 1e3 * wide_cpu / n;
  state.counters["send_cpu_over_wide"] = send_cpu / wide_cpu;
  state.counters["leg_us"] = 1e6 * leg_secs / n;
  const double hops_floor = wide_secs + MANDATED_LEGS * leg_secs;
  state.counters["hops_floor_ms"] = 1e3 * hops_floor / n;
  state.counters["send_over_hops_floor"] = send_secs / hops_floor;
  // The legs' CPU on both their threads (the writer's and the one it wakes) added to the wide
  // floor's: what the protocol's exchanges in turn cost two nodes at their least. The switches:
  // every time a thread of the process left its core during the send (the legs: two a leg).
  state.counters["hops_floor_cpu_ms"] = 1e3 * (wide_cpu + leg_cpu) / n;
  state.counters["send_cpu_over_hops_floor"] = send_cpu / (wide_cpu + leg_cpu);
  // The mandated floor: the hops' floor and the mandated steps the wide floor leaves out. Its
  // ratios to the wide floor show how much of a goal set against the wide floor is left to
  // everything else the send does (its threads' loops and hand-offs).
  const double mandated = hops_floor + steps_secs;
  const double mandated_cpu = wide_cpu + leg_cpu + steps_cpu;
  state.counters["mandated_steps_us"] = 1e6 * steps_secs / n;
  state.counters["mandated_floor_ms"] = 1e3 * mandated / n;
  state.counters["mandated_floor_cpu_ms"] = 1e3 * mandated_cpu / n;
  state.counters["mandated_over_wide"] = mandated / wide_secs;
  state.counters["mandated_cpu_over_wide"] = mandated_cpu / wide_cpu;
  state.counters["send_over_mandated"] = send_secs / mandated;
  state.counters["send_cpu_over_mandated"] = send_cpu / mandated_cpu;
  state.counters["send_switches"] = send_switches / n;
  // Memory the kernel handed out and cleared for each side, every thread for the send.
  state.counters["send_minor_faults"] = send_faults / n;
  state.counters["wide_floor_minor_faults"] = wide_faults / n;
}
BENCHMARK(BM_EnvelopeBesideItsFloor)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// One opaque request from one edge to the other over the mesh and its answer back (each way a
// link, a resource, verification and the handler or the waiter), one at a time.
void BM_MeshRoundTrip(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ready) {
    state.SkipWithError("the two edges did not root each other");
    return;
  }
  const Bytes payload(64, 0x2a);
  for (auto _ : state) {
    auto answer =
        asio::co_spawn(p.a.runtime->io_context(),
                       send_opaque_request(p.a.edge, "bob", ECHO_KIND, payload, 30'000ms), asio::use_future)
            .get();
    if (!answer || answer->payload != payload) {
      state.SkipWithError(answer ? "the answer did not echo the payload" : answer.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MeshRoundTrip)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
