// The TLS listener, the two protocol loops and the shared admission of one request.
#include "edge/transport/https_server.hpp"

#include "base/try.hpp"

#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include "base/log.hpp"
#include "edge/transport/http2_frames.hpp"
#include "edge/transport/https_auth.hpp"
#include "edge/transport/https_client.hpp"
#include "edge/transport/https_openssl.hpp"
#include "edge/transport/https_request_head.hpp"
#include "persist/federation/federation_directory.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

namespace morva::edge {

namespace {

using asio::experimental::as_tuple;
using log::LogField;
using log::LogLevel;
using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

constexpr std::string_view ROUTE = "/edge/inbound";
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
const std::string LENGTH_LIMIT_TEXT = "Failed to buffer the request body: length limit exceeded";
const std::string MTLS_NO_DIRECTORY =
    "mtls_required=true requires HttpServerConfig::directory to be set (the federation directory used to "
    "resolve client cert CN → pubkey)";

// What the handshake's certificate check leaves for the connection's task.
struct HandshakeFacts {
  std::optional<ClientCertClaim> claim;
  std::optional<std::string> refusal;
};

int facts_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Reads the certificate's claim only: the handshake does no I/O of its own.
int check_client_certificate(X509_STORE_CTX* store, void*) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* facts = ssl == nullptr ? nullptr : static_cast<HandshakeFacts*>(SSL_get_ex_data(ssl, facts_index()));
  if (leaf == nullptr || facts == nullptr) return 0;
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  if (length <= 0) {
    facts->refusal = "federation cn parse: x509 parse: " + ossl::error_text();
    return 0;
  }
  auto claim = read_client_certificate(ByteView(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  if (!claim) {
    facts->refusal = claim.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  facts->claim = std::move(*claim);
  return 1;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void*) {
  static constexpr unsigned char OURS[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, OURS, sizeof OURS, in, in_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// A client as the shares count it: an IPv4 address, or the /64 network of an IPv6 address (one
// host commonly holds a whole /64); an IPv4-mapped address is its IPv4 address.
using ClientKey = std::array<unsigned char, 16>;

ClientKey client_of(const asio::ip::address& address) {
  const asio::ip::address_v6 v6 =
      address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()) : address.to_v6();
  ClientKey key = v6.to_bytes();
  if (!v6.is_v4_mapped()) std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

// One client's part of the slots and of the buffer budget. `open` and `waiting` are guarded by
// the server's admission lock; `buffered` is charged from the connections' strands.
struct ClientShare {
  std::size_t open = 0;     // connections holding a slot
  std::size_t waiting = 0;  // connections queued for one
  std::atomic<std::uint64_t> buffered{0};
};

// The request bytes the server holds (read and not yet answered) across all its connections,
// and each client's part of them.
class BufferBudget {
 public:
  // `used` is where the bytes held are counted (a server counter).
  BufferBudget(std::size_t cap, std::size_t client_cap, std::atomic<std::uint64_t>& used)
      : cap_(cap), client_cap_(std::min(client_cap, cap)), used_(used) {}
  // false, with nothing taken, when `n` more would pass the cap or the client's share.
  bool take(std::size_t n, ClientShare& client) {
    if (!take_within(client.buffered, client_cap_, n)) return false;
    if (take_within(used_, cap_, n)) return true;
    client.buffered.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  void give(std::size_t n, ClientShare& client) {
    client.buffered.fetch_sub(n, std::memory_order_relaxed);
    const std::uint64_t before = used_.fetch_sub(n, std::memory_order_relaxed);
    const std::size_t freed = freed_.fetch_add(n, std::memory_order_relaxed) + n;
    // The allocator keeps freed bodies for reuse: once nothing is held, what a burst took is
    // handed back (bodies come and go in megabytes, so this is rare).
    if (before == n && freed >= TRIM_AFTER && freed_.exchange(0, std::memory_order_relaxed) >= TRIM_AFTER) {
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
    }
  }

 private:
  static bool take_within(std::atomic<std::uint64_t>& used, std::uint64_t cap, std::size_t n) {
    std::uint64_t now = used.load(std::memory_order_relaxed);
    do {
      if (n > cap - now) return false;
    } while (!used.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
  }
  static constexpr std::size_t TRIM_AFTER = 32 * 1024 * 1024;
  const std::uint64_t cap_;
  const std::uint64_t client_cap_;
  std::atomic<std::uint64_t>& used_;
  std::atomic<std::size_t> freed_{0};  // given back since the last trim
};

// One connection's share of the budget, given back when it ends.
class BufferCharge {
 public:
  BufferCharge(BufferBudget& budget, std::shared_ptr<ClientShare> client)
      : budget_(budget), client_(std::move(client)) {}
  BufferCharge(const BufferCharge&) = delete;
  BufferCharge& operator=(const BufferCharge&) = delete;
  ~BufferCharge() { resize(0); }
  // Makes the share `n`; false (the share unchanged) when growing it would pass the cap.
  bool resize(std::size_t n) {
    if (n > held_ && !budget_.take(n - held_, *client_)) return false;
    if (n < held_) budget_.give(held_ - n, *client_);
    held_ = n;
    return true;
  }
  [[nodiscard]] std::size_t held() const { return held_; }

 private:
  BufferBudget& budget_;
  std::shared_ptr<ClientShare> client_;
  std::size_t held_ = 0;
};

// A connection that holds a slot, and the strand it runs on: its socket is touched on that strand
// only. `idle`, `idle_since` and `evicting` are guarded by the admission lock; `evicted` is
// touched on the strand only.
struct Slot {
  std::weak_ptr<Stream> stream;
  asio::any_io_executor strand;
  std::shared_ptr<ClientShare> client;
  bool idle = false;  // between requests with nothing in progress
  SteadyClock::time_point idle_since{};
  bool evicting = false;  // asked to close for a waiting connection
  bool evicted = false;   // its idle wait was ended for a waiting connection
};

struct ServerState;
// Runs an admitted connection; defined with the protocol loops.
void start_connection(const std::shared_ptr<ServerState>& state, const std::shared_ptr<Slot>& slot,
                      std::shared_ptr<Stream> stream, SteadyClock::time_point accepted);

// The slots are shared out per client: a client holds at most its share of them, and a
// connection accepted past the limit or past its client's share waits in a queue (until its
// handshake limit) rather than being refused. A slot that frees goes to the waiting client that
// holds the fewest, first come first served among equals; while connections wait, idle
// keep-alive connections (the longest idle first) are closed to make room for them.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::ssl::context context, InboundSender inbound, asio::any_io_executor executor,
              std::shared_ptr<HttpsServerControl> server_control, const HttpServerConfig& config)
      : tls(std::move(context)),
        sender(std::move(inbound)),
        acceptor(executor),
        control(std::move(server_control)),
        budget(config.max_buffered_bytes, config.max_buffered_bytes_per_client,
               control->counters().buffered_bytes),
        max_connections(config.max_connections),
        client_share(
            std::max<std::size_t>(std::min(config.max_connections_per_client, config.max_connections), 1)),
        deadlines(config.deadlines),
        executor_(std::move(executor)) {}
  asio::ssl::context tls;
  std::optional<BearerAuth> bearer;  // in force: set and no mutual TLS
  std::shared_ptr<const persist::federation::FederationDirectory> mtls_directory;  // mutual TLS on
  InboundSender sender;
  asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<HttpsServerControl> control;  // never null: its counters
  mutable BufferBudget budget;
  const std::size_t max_connections;
  const std::size_t client_share;  // slots of one client at most
  HttpServerDeadlines deadlines;

  enum class Enlisted : std::uint8_t { Started, Waiting, Stopping, Full };
  // Starts the connection, queues it, or refuses it (the queue holds as many as the slots, and
  // of one client as many as its share).
  Enlisted enlist(std::shared_ptr<Stream> stream, const asio::ip::address& peer) {
    const auto now = SteadyClock::now();
    std::shared_ptr<Slot> slot;
    {
      std::scoped_lock lock(lock_);
      if (stopping_) return Enlisted::Stopping;
      std::shared_ptr<ClientShare>& client = clients_[client_of(peer)];
      if (!client) client = std::make_shared<ClientShare>();
      if (live_.size() < max_connections && client->open < client_share) {
        slot = take_slot(stream, client);
      } else {
        if (waiting_.size() >= max_connections || client->waiting >= client_share) {
          if (client->open == 0 && client->waiting == 0) clients_.erase(client_of(peer));
          return Enlisted::Full;
        }
        ++client->waiting;
        control->counters().connections_waiting.fetch_add(1, std::memory_order_relaxed);
        auto waiter = std::make_shared<Waiter>(Waiter{stream, client, now, asio::steady_timer(executor_)});
        waiting_.push_back(waiter);
        waiter->expiry.expires_at(now + HANDSHAKE_LIMIT);
        waiter->expiry.async_wait([weak = weak_from_this(), waiter](const asio::error_code& error) {
          auto self = weak.lock();
          if (!error && self) self->expire(waiter);
        });
        evict_for(*waiter);
      }
    }
    if (!slot) return Enlisted::Waiting;
    start_connection(shared_from_this(), slot, std::move(stream), now);
    return Enlisted::Started;
  }

  // The connection of `slot` has ended: its slot goes to a waiting connection, if one may have it.
  void leave(const std::shared_ptr<Slot>& slot) {
    std::shared_ptr<Waiter> next;
    std::shared_ptr<Slot> next_slot;
    {
      std::scoped_lock lock(lock_);
      std::erase(live_, slot);
      --slot->client->open;
      forget_if_gone(slot->client);
      if (stopping_) return;
      next = pick_waiter();
      if (!next) return;
      next->expiry.cancel();
      next_slot = take_slot(next->stream, next->client);
    }
    if (!next) return;
    start_connection(shared_from_this(), next_slot, std::move(next->stream), next->since);
  }

  // The connection waits for its client's next request with nothing in progress. True when it
  // is to close now instead, its slot wanted by a waiting connection.
  bool becomes_idle(Slot& slot) {
    std::scoped_lock lock(lock_);
    if (std::ranges::any_of(waiting_, [&](const auto& w) { return would_admit(slot, *w); })) return true;
    slot.idle = true;
    slot.idle_since = SteadyClock::now();
    return false;
  }
  void becomes_busy(Slot& slot) {
    std::scoped_lock lock(lock_);
    slot.idle = false;
  }

  void stop() {
    std::vector<std::shared_ptr<Slot>> open;
    std::deque<std::shared_ptr<Waiter>> queued;
    {
      std::scoped_lock lock(lock_);
      stopping_ = true;
      open = live_;
      queued.swap(waiting_);
      control->counters().connections_waiting.fetch_sub(queued.size(), std::memory_order_relaxed);
      asio::error_code ignored;
      for (const auto& waiter : queued) {
        waiter->expiry.cancel();
        waiter->stream->lowest_layer().close(ignored);
      }
    }
    asio::error_code ignored;
    acceptor.close(ignored);
    // Closed on each connection's strand: a close from here could meet an operation the
    // connection is starting on the same socket.
    for (const auto& slot : open) {
      asio::post(slot->strand, [weak = slot->stream] {
        asio::error_code ignored_too;
        if (auto stream = weak.lock()) stream->lowest_layer().close(ignored_too);
      });
    }
  }
  [[nodiscard]] bool stopping() {
    std::scoped_lock lock(lock_);
    return stopping_;
  }

 private:
  // An accepted connection waiting for a slot; its socket is touched under the lock only.
  struct Waiter {
    std::shared_ptr<Stream> stream;
    std::shared_ptr<ClientShare> client;
    SteadyClock::time_point since;
    asio::steady_timer expiry;
  };

  std::shared_ptr<Slot> take_slot(const std::shared_ptr<Stream>& stream,
                                  const std::shared_ptr<ClientShare>& client) {
    auto slot = std::make_shared<Slot>(Slot{stream, asio::make_strand(executor_), client});
    ++client->open;
    live_.push_back(slot);
    return slot;
  }
  void forget_if_gone(const std::shared_ptr<ClientShare>& client) {
    if (client->open != 0 || client->waiting != 0) return;
    std::erase_if(clients_, [&](const auto& entry) { return entry.second == client; });
  }
  // Whether `waiter` could have the slot of `slot` were it freed.
  bool would_admit(const Slot& slot, const Waiter& waiter) const {
    return waiter.client == slot.client || waiter.client->open < client_share;
  }
  // The waiting connection that may have a free slot: of the client holding the fewest, the
  // first queued.
  std::shared_ptr<Waiter> pick_waiter() {
    if (live_.size() >= max_connections) return nullptr;
    auto best = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if ((*it)->client->open >= client_share) continue;
      if (best == waiting_.end() || (*it)->client->open < (*best)->client->open) best = it;
    }
    if (best == waiting_.end()) return nullptr;
    auto waiter = *best;
    waiting_.erase(best);
    --waiter->client->waiting;
    control->counters().connections_waiting.fetch_sub(1, std::memory_order_relaxed);
    return waiter;
  }
  // Asks the idle connection whose slot `waiter` could have, idle the longest, to close.
  void evict_for(const Waiter& waiter) {
    std::shared_ptr<Slot> chosen;
    for (const auto& slot : live_) {
      if (!slot->idle || slot->evicting || !would_admit(*slot, waiter)) continue;
      if (!chosen || slot->idle_since < chosen->idle_since) chosen = slot;
    }
    if (!chosen) return;
    chosen->evicting = true;
    asio::post(chosen->strand, [weak = weak_from_this(), chosen] {
      auto self = weak.lock();
      if (!self) return;
      std::scoped_lock lock(self->lock_);
      chosen->evicting = false;
      if (!chosen->idle) {
        // A request came first: another idle connection may serve instead.
        if (!self->waiting_.empty()) self->evict_for(*self->waiting_.front());
        return;
      }
      // The idle read is ended; the connection closes (an HTTP/2 one with GOAWAY first).
      if (auto stream = chosen->stream.lock()) {
        chosen->evicted = true;
        asio::error_code ignored;
        stream->lowest_layer().cancel(ignored);
      }
    });
  }
  // A waiting connection's handshake limit passed before it had a slot.
  void expire(const std::shared_ptr<Waiter>& waiter) {
    std::scoped_lock lock(lock_);
    auto it = std::ranges::find(waiting_, waiter);
    if (it == waiting_.end()) return;
    waiting_.erase(it);
    --waiter->client->waiting;
    control->counters().connections_waiting.fetch_sub(1, std::memory_order_relaxed);
    forget_if_gone(waiter->client);
    control->counters().connections_refused.fetch_add(1, std::memory_order_relaxed);
    asio::error_code ignored;
    waiter->stream->lowest_layer().close(ignored);
  }

  asio::any_io_executor executor_;
  std::mutex lock_;  // guards live_, waiting_, clients_, stopping_ and the counts of the shares
  std::vector<std::shared_ptr<Slot>> live_;
  std::deque<std::shared_ptr<Waiter>> waiting_;
  std::map<ClientKey, std::shared_ptr<ClientShare>> clients_;
  bool stopping_ = false;
};

// The one deadline a connection runs under at a time; once it passes the socket is closed, which
// ends the read or write that waits. Set and fired on the connection's strand only.
class ConnectionDeadline {
 public:
  ConnectionDeadline(const asio::any_io_executor& executor, const std::shared_ptr<Stream>& stream,
                     const ServerState& state)
      : shared_(std::make_shared<Shared>(executor, stream, state.control)) {}
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
  ~ConnectionDeadline() {
    shared_->at = SteadyClock::time_point::max();
    shared_->timer.cancel();
  }
  // Replaces the deadline; `max()` is none.
  void set(SteadyClock::time_point at) {
    Shared& s = *shared_;
    s.at = at;
    if (at != SteadyClock::time_point::max() && (!s.armed || at < s.timer.expiry())) arm(shared_);
  }
  void set_after(std::chrono::milliseconds limit) { set(SteadyClock::now() + limit); }
  void clear() { set(SteadyClock::time_point::max()); }

 private:
  struct Shared {
    Shared(const asio::any_io_executor& executor, const std::shared_ptr<Stream>& s,
           std::shared_ptr<HttpsServerControl> c)
        : timer(executor), stream(s), control(std::move(c)) {}
    asio::steady_timer timer;
    std::weak_ptr<Stream> stream;
    std::shared_ptr<HttpsServerControl> control;
    SteadyClock::time_point at = SteadyClock::time_point::max();
    bool armed = false;
  };
  // A later deadline leaves the timer as it is: when it fires early it waits on for the rest.
  static void arm(const std::shared_ptr<Shared>& shared) {
    shared->armed = true;
    shared->timer.expires_at(shared->at);
    shared->timer.async_wait([shared](const asio::error_code& error) {
      if (error) return;  // re-armed or ended
      shared->armed = false;
      if (shared->at == SteadyClock::time_point::max()) return;
      if (SteadyClock::now() < shared->at) {
        arm(shared);
        return;
      }
      if (auto stream = shared->stream.lock()) {
        shared->control->counters().connections_timed_out.fetch_add(1, std::memory_order_relaxed);
        log::log_event(HTTP_LOG_TARGET, LogLevel::Debug, "HTTPS connection closed at its deadline", {});
        asio::error_code ignored;
        stream->lowest_layer().close(ignored);
      }
    });
  }
  std::shared_ptr<Shared> shared_;
};

// The minimum body rate, measured over a sliding window of `request_body`: once a body has run
// a whole window, every window must bring `body_min_rate` bytes a second; bytes sent early earn
// no time later. What it keeps is a few marks of the running total (at most one per sixteenth of
// a window, each dated by its latest bytes, which errs by that much towards the client).
class BodyRate {
 public:
  BodyRate(const HttpServerDeadlines& d, SteadyClock::time_point since)
      : window_(std::max(d.request_body, std::chrono::milliseconds(1))),
        need_(std::max<std::uint64_t>(d.body_min_rate, 1) * static_cast<std::uint64_t>(window_.count()) /
              1000),
        since_(since) {
    need_ = std::max<std::uint64_t>(need_, 1);
  }
  void received(std::uint64_t n, SteadyClock::time_point now) {
    if (n == 0) return;
    total_ += n;
    if (!marks_.empty() && now - marks_.back().at < window_ / 16)
      marks_.back() = {now, total_};
    else
      marks_.push_back({now, total_});
    // A mark that leaves `need_` or more after it can never end a window short again.
    while (!marks_.empty() && total_ - marks_.front().total >= need_) marks_.pop_front();
  }
  // When the body falls short, should nothing more arrive: the first window that ends with
  // fewer than `need_` bytes in it.
  [[nodiscard]] SteadyClock::time_point deadline() const {
    if (total_ < need_ || marks_.empty()) return since_ + window_;
    return std::max(since_, marks_.front().at) + window_;
  }
  // The server's own wait (the client is not read meanwhile) counts for nothing.
  void shift(SteadyClock::duration paused) {
    since_ += paused;
    for (Mark& mark : marks_) mark.at += paused;
  }

 private:
  struct Mark {
    SteadyClock::time_point at;
    std::uint64_t total;
  };
  std::chrono::milliseconds window_;
  std::uint64_t need_;
  SteadyClock::time_point since_;
  std::uint64_t total_ = 0;
  std::deque<Mark> marks_;  // running totals, oldest first; none leaves `need_` bytes after it
};

const std::string BUDGET_TEXT = "request bytes past the server's buffer budget; retry later";

struct Answer {
  int status = 0;
  std::string body;
  std::string_view content_type;  // empty: none
  bool allow_post = false;
};

struct Admitted {
  std::optional<std::string> key_id;
};

Answer plain(int status, std::string body) {
  return {status, std::move(body), "text/plain; charset=utf-8", false};
}

// The checks that run before any body byte is read. `certified` is the key id the connection's
// client certificate proved; with mutual TLS it is the request's sender and no bearer gate runs.
std::variant<Answer, Admitted> admit(const ServerState& state, const std::optional<std::string>& certified,
                                     std::string_view method, std::string_view target,
                                     const HttpHeaders& headers,
                                     std::optional<std::uint64_t> declared_length) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != ROUTE) return Answer{404, {}, {}, false};
  if (method != "POST") return Answer{405, {}, {}, true};
  if (declared_length && *declared_length > HTTPS_MAX_BODY_BYTES) return plain(413, LENGTH_LIMIT_TEXT);
  if (!state.bearer) return Admitted{certified};
  auto key_id = authorize_bearer(*state.bearer, headers, Timestamp::now());
  if (!key_id) {
    log::log_event(HTTP_LOG_TARGET, LogLevel::Warn, "HTTPS bearer-token rejected",
                   {LogField("reason", key_id.error())});
    return plain(401, key_id.error());
  }
  return Admitted{std::move(*key_id)};
}

// One request's envelope handed to the edge: the answer already decided, or the verdict to wait for.
struct Handed {
  int status = 0;
  std::optional<OneShotReceiver<InboundVerdict>> verdict;
};

// Takes the body and key id (they are left empty): no temporaries cross the suspension.
Awaitable<Handed> queue_frame(const ServerState& state, std::string& body,
                              std::optional<std::string>& key_id) {
  InboundEnvelope frame{Bytes(body.begin(), body.end()), std::move(key_id), std::string(HTTP_TRANSPORT_ID),
                        Timestamp::now()};
  body.clear();
  body.shrink_to_fit();
  InboundSender sender = state.sender;
  Handed handed;
  if (sender.judges()) {
    auto [tx, rx] = make_one_shot<InboundVerdict>(co_await asio::this_coro::executor);
    frame.verdict.emplace(std::move(tx));
    handed.verdict.emplace(std::move(rx));
  }
  if (co_await sender.send(std::move(frame))) {
    handed.status = 202;
    co_return handed;
  }
  log::log_event(HTTP_LOG_TARGET, LogLevel::Error, "inbound channel send failed",
                 {LogField("error", "channel closed")});
  co_return Handed{503, std::nullopt};
}

// 202 only for an envelope the edge took; a refusal names its class, a malformed envelope is 400,
// one the edge could not check now (or did not judge in time) 503.
Awaitable<Answer> answer_of(Handed& handed) {
  if (!handed.verdict) co_return Answer{handed.status, {}, {}, false};
  auto [how, verdict] = co_await handed.verdict->receive_for(INBOUND_VERDICT_WAIT);
  if (how != OneShotWait::Value) {
    log::log_event(HTTP_LOG_TARGET, LogLevel::Warn, "inbound envelope not judged; answered 503",
                   {LogField("wait", how == OneShotWait::TimedOut ? "timed out" : "dropped unjudged")});
    co_return plain(503, "envelope not judged; retry later");
  }
  if (verdict->taken) co_return Answer{202, {}, {}, false};
  const std::string_view token = verdict->refusal;
  if (token == "verify_unavailable") co_return plain(503, verdict->refusal);
  if (token == "body_too_large") co_return plain(413, verdict->refusal);
  if (token == "schema_invalid" || token == "unsupported_schema_version" ||
      token == "canonicalization_failed")
    co_return plain(400, verdict->refusal);
  co_return plain(403, verdict->refusal);
}

// A request buffer grows to powers of two: its capacity, which is what stays resident and what
// the budget is charged, then depends on what it holds and not on the sizes of the reads.
// The capacity `make_room` gives `buffer` for `needed` bytes.
std::size_t room_for(const std::string& buffer, std::size_t needed) {
  constexpr std::size_t SMALLEST = 64;
  return needed > buffer.capacity() ? std::bit_ceil(std::max(needed, SMALLEST)) : buffer.capacity();
}
// The heap bytes `buffer` takes: none while its bytes fit in the string itself.
std::size_t resident(const std::string& buffer) {
  static const std::size_t in_place = std::string().capacity();
  return buffer.capacity() > in_place ? buffer.capacity() : 0;
}
void make_room(std::string& buffer, std::size_t needed) {
  const std::size_t room = room_for(buffer, needed);
  if (room == buffer.capacity()) return;
  std::string grown;
  grown.reserve(room);  // from an empty string: exactly `room`
  grown.append(buffer);
  buffer.swap(grown);
}

Awaitable<bool> read_more(Stream& stream, std::string& into) {
  char buffer[16 * 1024];
  auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
  if (error && n == 0) co_return false;
  make_room(into, into.size() + n);
  into.append(buffer, n);
  co_return true;
}

// One connection as its protocol loop sees it.
struct Connection {
  Connection(ServerState& s, Slot& sl, const std::optional<std::string>& c, Stream& st, ConnectionDeadline& d)
      : state(s), slot(sl), certified(c), stream(st), deadline(d), charge(s.budget, sl.client) {}
  ServerState& state;
  Slot& slot;
  const std::optional<std::string>& certified;  // the key id the client certificate proved
  Stream& stream;
  ConnectionDeadline& deadline;
  BufferCharge charge;  // the request bytes this connection holds
};

// Under the write deadline; the caller sets the deadline of what comes next.
Awaitable<bool> write_all(Connection& c, std::string_view bytes) {
  c.deadline.set_after(c.state.deadlines.write);
  auto [error, n] = co_await asio::async_write(c.stream, asio::buffer(bytes.data(), bytes.size()),
                                               as_tuple(asio::use_awaitable));
  co_return !error;
}

// After an early answer the client may still be sending the body it announced: what arrives in
// the next second is read and dropped (never kept), so closing does not reset the connection
// before the client has read the answer.
Awaitable<void> drain_briefly(Stream& stream) {
  struct Guard {
    std::mutex mutex;  // guards done; the stream lives while `done` is false
    bool done = false;
  };
  auto guard = std::make_shared<Guard>();
  const auto until = SteadyClock::now() + std::chrono::seconds(1);
  auto watchdog = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  watchdog->expires_at(until);
  watchdog->async_wait([&stream, guard, watchdog](const asio::error_code& error) {
    std::scoped_lock lock(guard->mutex);
    if (error || guard->done) return;
    asio::error_code ignored;
    stream.lowest_layer().cancel(ignored);
  });
  char buffer[16 * 1024];
  while (SteadyClock::now() < until) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
    if (error) break;
  }
  std::scoped_lock lock(guard->mutex);
  guard->done = true;
  watchdog->cancel();
}

// --- HTTP/1.1 -----------------------------------------------------------------------------------

std::string http1_response(const Answer& answer, bool close) {
  std::string out = fmt::format("HTTP/1.1 {}\r\ncontent-length: {}\r\n", http_status_text(answer.status),
                                answer.body.size());
  if (!answer.content_type.empty()) out += fmt::format("content-type: {}\r\n", answer.content_type);
  if (answer.allow_post) out += "allow: POST\r\n";
  if (close) out += "connection: close\r\n";
  out += "\r\n";
  out += answer.body;
  return out;
}

// Where a request body stands against its rate and the buffer budget: `read` more bytes came from
// the client and the connection now holds `held`. False once the budget refuses it.
struct BodyProgress {
  Connection& c;
  BodyRate rate{c.state.deadlines, SteadyClock::now()};
  bool operator()(std::size_t read, std::size_t held) {
    const auto now = SteadyClock::now();
    rate.received(read, now);
    c.deadline.set(rate.deadline());
    return c.charge.resize(held);
  }
};

Answer over_budget(const ServerState& state) {
  state.control->counters().requests_over_budget.fetch_add(1, std::memory_order_relaxed);
  return plain(503, BUDGET_TEXT);
}

// The body of a chunked request, refused (none) once it passes the limit or the budget; false on
// a broken stream or framing.
Awaitable<std::variant<std::string, Answer, bool>> read_chunked(Connection& c, std::string& in) {
  std::string body;
  BodyProgress progress{c};
  if (!progress(in.size(), resident(in))) co_return over_budget(c.state);
  const auto more = [&]() -> Awaitable<std::optional<Answer>> {
    const std::size_t before = in.size();
    if (!co_await read_more(c.stream, in)) co_return Answer{};
    if (!progress(in.size() - before, resident(body) + resident(in))) co_return over_budget(c.state);
    co_return std::nullopt;
  };
  for (;;) {
    std::size_t line_end;
    while ((line_end = in.find("\r\n")) == std::string::npos) {
      if (in.size() > 1024) co_return false;
      if (auto stop = co_await more()) {
        if (stop->status == 0) co_return false;
        co_return std::move(*stop);
      }
    }
    auto size = parse_chunk_size(std::string_view(in).substr(0, line_end));
    if (!size) co_return plain(400, "Failed to buffer the request body: " + size.error());
    in.erase(0, line_end + 2);
    if (*size == 0) {
      // Trailer fields up to the empty line; they are not kept.
      for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n")) == std::string::npos) {
          if (in.size() > REQUEST_HEAD_MAX) co_return false;
          if (auto stop = co_await more()) {
            if (stop->status == 0) co_return false;
            co_return std::move(*stop);
          }
        }
        in.erase(0, end + 2);
        if (end == 0) co_return body;
      }
    }
    if (*size > HTTPS_MAX_BODY_BYTES - body.size()) co_return plain(413, LENGTH_LIMIT_TEXT);
    while (in.size() < *size + 2) {
      if (auto stop = co_await more()) {
        if (stop->status == 0) co_return false;
        co_return std::move(*stop);
      }
    }
    if (in.compare(*size, 2, "\r\n") != 0)
      co_return plain(400, "Failed to buffer the request body: malformed chunk");
    const std::size_t room = room_for(body, body.size() + *size);
    if (!progress(0, (room > body.capacity() ? room : resident(body)) + resident(in)))
      co_return over_budget(c.state);
    make_room(body, body.size() + *size);
    body.append(in, 0, *size);
    in.erase(0, *size + 2);
  }
}

// Refused early: the body stays unread, so the connection cannot carry another request.
Awaitable<void> refuse_http1(Connection& c, const Answer& answer) {
  (void)c.charge.resize(0);  // what was read of the request is dropped
  const std::string reply = http1_response(answer, true);
  if (co_await write_all(c, reply)) co_await drain_briefly(c.stream);
}

Awaitable<void> serve_http1(Connection& c, std::string& in) {
  const HttpServerDeadlines& limits = c.state.deadlines;
  for (bool first = true;; first = false) {
    // The first head runs under the deadline set at the handshake; a later one may wait idle
    // for its first byte.
    if (!first) {
      if (in.empty()) {
        if (c.state.becomes_idle(c.slot)) co_return;  // the slot goes to a waiting connection
        c.deadline.set_after(limits.idle);
        const bool more = co_await read_more(c.stream, in);
        c.state.becomes_busy(c.slot);
        if (!more) co_return;
      }
      c.deadline.set_after(limits.request_head);
    }
    std::optional<std::size_t> end;
    while (!(end = request_head_end(in))) {
      if (in.size() > REQUEST_HEAD_MAX) {
        const std::string reply = http1_response(Answer{431, {}, {}, false}, true);
        (void)co_await write_all(c, reply);
        co_return;
      }
      if (!co_await read_more(c.stream, in)) co_return;
    }
    auto head = parse_request_head(std::string_view(in).substr(0, *end));
    in.erase(0, *end);
    if (!head) {
      const std::string reply = http1_response(plain(400, head.error()), true);
      (void)co_await write_all(c, reply);
      co_return;
    }
    std::optional<std::uint64_t> declared;
    if (head->body == RequestHead::Body::Length) declared = head->content_length;
    auto decision = admit(c.state, c.certified, head->method, head->target, head->headers, declared);
    if (auto* refused = std::get_if<Answer>(&decision)) {
      co_await refuse_http1(c, *refused);
      co_return;
    }
    if (head->expects_continue && !co_await write_all(c, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
    std::string body;
    BodyProgress progress{c};
    if (head->body == RequestHead::Body::Length) {
      bool within = progress(in.size(), resident(in));
      while (within && in.size() < head->content_length) {
        const std::size_t before = in.size();
        if (!co_await read_more(c.stream, in)) co_return;
        within = progress(in.size() - before, resident(in));
      }
      if (!within) {
        co_await refuse_http1(c, over_budget(c.state));
        co_return;
      }
      if (in.size() == head->content_length) {
        body = std::move(in);
        in.clear();
      } else {
        body.assign(in, 0, head->content_length);
        in.erase(0, head->content_length);
      }
    } else if (head->body == RequestHead::Body::Chunked) {
      auto chunked = co_await read_chunked(c, in);
      if (auto* refused = std::get_if<Answer>(&chunked)) {
        co_await refuse_http1(c, *refused);
        co_return;
      }
      if (std::holds_alternative<bool>(chunked)) co_return;
      body = std::move(std::get<std::string>(chunked));
    }
    c.deadline.clear();  // the server's own wait
    // The body stays charged while its envelope is queued and judged: its bytes are held for
    // the request until it is answered.
    Handed handed = co_await queue_frame(c.state, body, std::get<Admitted>(decision).key_id);
    const Answer answer = co_await answer_of(handed);
    in.shrink_to_fit();  // what a large body left of the buffer is not kept between requests
    (void)c.charge.resize(resident(in));
    const std::string reply = http1_response(answer, !head->keep_alive);
    if (!co_await write_all(c, reply)) co_return;
    if (!head->keep_alive) co_return;
  }
}

// --- HTTP/2 -------------------------------------------------------------------------------------

struct H2Stream {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::optional<std::uint64_t> declared_length;
  std::string body;
  std::size_t charged = 0;    // the body's capacity, counted in the connection's budget share
  bool answered = false;      // a refusal went out; later data is dropped
  bool request_done = false;  // its END_STREAM arrived
  std::optional<std::string> key_id;
  std::string response;
  std::size_t response_sent = 0;
};

// Resets of open streams a client may send: a burst, refilled at a steady rate (a client that
// cancels requests now and then never runs out; a rapid-reset flood does).
constexpr double RESET_BURST = 1000;
constexpr double RESET_REFILL_PER_SECOND = 33;

struct H2Connection {
  const ServerState* state = nullptr;
  const std::optional<std::string>* certified = nullptr;  // never null: the connection's sender
  Connection* connection = nullptr;
  nghttp2_session* session = nullptr;
  double resets_left = RESET_BURST;
  SteadyClock::time_point resets_counted = SteadyClock::now();
  bool receiving = false;        // some stream's request is still arriving
  bool idle = false;             // a request was served and no stream is open: the slot is idle
  bool opened_any = false;       // some request was opened
  std::optional<BodyRate> rate;  // of the DATA bytes while `receiving`
  SteadyClock::time_point idle_since = SteadyClock::now();
  std::map<std::int32_t, H2Stream> streams;
  std::vector<std::int32_t> complete;  // bodies fully received and admitted, to queue
  Http2FrameSplitter frames;           // where the client's bytes stand in its frame sequence
  ~H2Connection() {
    if (session != nullptr) nghttp2_session_del(session);
  }
};

ssize_t read_response(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                      std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<H2Stream*>(source->ptr);
  const std::size_t n = std::min(length, stream->response.size() - stream->response_sent);
  std::memcpy(buffer, stream->response.data() + stream->response_sent, n);
  stream->response_sent += n;
  if (stream->response_sent == stream->response.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void submit_answer(H2Connection& connection, std::int32_t id, H2Stream& stream, const Answer& answer) {
  const std::string status = std::to_string(answer.status);
  const std::string length = std::to_string(answer.body.size());
  const auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  // No length on an empty answer: its END_STREAM says it, and a client that also sees
  // "content-length: 0" may finish early and reset a stream that is already closed.
  std::vector<nghttp2_nv> fields{nv(":status", status)};
  if (!answer.body.empty()) fields.push_back(nv("content-length", length));
  if (!answer.content_type.empty()) fields.push_back(nv("content-type", answer.content_type));
  if (answer.allow_post) fields.push_back(nv("allow", "POST"));
  stream.answered = true;
  stream.response = answer.body;
  stream.response_sent = 0;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &read_response;
  nghttp2_submit_response(connection.session, id, fields.data(), fields.size(),
                          answer.body.empty() ? nullptr : &provider);
}

H2Stream* find_stream(H2Connection& c, std::int32_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : &it->second;
}

// The stream's body leaves the connection's share of the budget.
void drop_body(H2Connection& c, H2Stream& s) {
  BufferCharge& charge = c.connection->charge;
  (void)charge.resize(charge.held() - std::min(charge.held(), std::exchange(s.charged, 0)));
  s.body.clear();
  s.body.shrink_to_fit();
}

// false once the client has spent its resets: the session then ends with ENHANCE_YOUR_CALM.
bool spend_reset(H2Connection& c) {
  const auto now = SteadyClock::now();
  const double elapsed = std::chrono::duration<double>(now - c.resets_counted).count();
  c.resets_counted = now;
  c.resets_left = std::min(RESET_BURST, c.resets_left + elapsed * RESET_REFILL_PER_SECOND);
  if (c.resets_left < 1) return false;
  c.resets_left -= 1;
  return true;
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<H2Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c.streams.try_emplace(frame->hd.stream_id);
    c.opened_any = true;
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
  auto& c = *static_cast<H2Connection*>(user);
  H2Stream* s = find_stream(c, frame->hd.stream_id);
  if (s == nullptr || s->answered) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), name_length);
  const std::string_view v(reinterpret_cast<const char*>(value), value_length);
  if (n == ":method")
    s->method = v;
  else if (n == ":path")
    s->path = v;
  else if (!n.starts_with(':')) {
    if (s->headers.fields.size() >= REQUEST_HEADERS_MAX) {
      // The rest of the block is still decoded (the header table must stay in step) but not kept.
      s->answered = true;
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (n == "content-length") {
      std::uint64_t length = 0;
      for (const char ch : v)
        length = length * 10 + static_cast<std::uint64_t>(ch - '0');  // checked by nghttp2
      s->declared_length = length;
    }
    s->headers.fields.emplace_back(std::string(n), std::string(v));
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<H2Connection*>(user);
  const std::int32_t id = frame->hd.stream_id;
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    c.state->control->counters().http2_resets_of_open_streams.fetch_add(1, std::memory_order_relaxed);
    if (!spend_reset(c)) {
      log::log_event(HTTP_LOG_TARGET, LogLevel::Warn, "HTTP/2 client reset streams past its budget", {});
      nghttp2_session_terminate_session(c.session, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
  }
  H2Stream* s = find_stream(c, id);
  if (s == nullptr || s->answered) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (end_stream && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA))
    s->request_done = true;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto decision = admit(*c.state, *c.certified, s->method, s->path, s->headers, s->declared_length);
    if (auto* refused = std::get_if<Answer>(&decision)) {
      submit_answer(c, id, *s, *refused);
      return 0;
    }
    s->key_id = std::move(std::get<Admitted>(decision).key_id);
  }
  if (end_stream && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA))
    c.complete.push_back(id);
  return 0;
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                  std::size_t length, void* user) {
  auto& c = *static_cast<H2Connection*>(user);
  H2Stream* s = find_stream(c, id);
  if (s == nullptr || s->answered) return 0;
  if (c.rate) c.rate->received(length, SteadyClock::now());
  if (length > HTTPS_MAX_BODY_BYTES - s->body.size()) {
    drop_body(c, *s);
    submit_answer(c, id, *s, plain(413, LENGTH_LIMIT_TEXT));
    return 0;
  }
  // What stays resident is the buffer's capacity, not its size: the budget is charged for the
  // capacity the buffer is about to take, before it grows.
  const std::size_t room = room_for(s->body, s->body.size() + length);
  if (room > s->body.capacity()) {
    BufferCharge& charge = c.connection->charge;
    if (!charge.resize(charge.held() - std::min(charge.held(), s->charged) + room)) {
      drop_body(c, *s);
      submit_answer(c, id, *s, over_budget(*c.state));
      return 0;
    }
    make_room(s->body, s->body.size() + length);
    s->charged = room;
  }
  s->body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& c = *static_cast<H2Connection*>(user);
  if (H2Stream* s = find_stream(c, id)) drop_body(c, *s);
  c.streams.erase(id);
  return 0;
}

// The deadline the connection is under between reads: the body deadline while some request is
// still arriving, else the idle deadline from when the last one ended. Frames that open no
// request (PING, SETTINGS, WINDOW_UPDATE) do not keep a connection. False when the connection,
// idle, is to close now: a waiting connection wants its slot.
bool set_http2_deadline(H2Connection& c) {
  const HttpServerDeadlines& limits = c.state->deadlines;
  const bool receiving = std::ranges::any_of(
      c.streams, [](const auto& entry) { return !entry.second.answered && !entry.second.request_done; });
  const auto now = SteadyClock::now();
  if (receiving && !c.receiving) c.rate.emplace(limits, now);
  if (!receiving && c.receiving) {
    c.idle_since = now;
    c.rate.reset();
  }
  c.receiving = receiving;
  // A connection that has not asked anything yet is not idle: it has just been given its slot.
  const bool idle = !receiving && c.streams.empty() && c.opened_any;
  if (idle != c.idle) {
    if (idle && c.connection->state.becomes_idle(c.connection->slot)) return false;
    if (!idle) c.connection->state.becomes_busy(c.connection->slot);
    c.idle = idle;
  }
  c.connection->deadline.set(receiving ? c.rate->deadline() : c.idle_since + limits.idle);
  return true;
}

// A reset of a stream already closed on both sides asks nothing of the server, but nghttp2 counts
// every reset against the connection's budget (its guard against rapidly reset requests) and
// ends the connection once the budget is spent. The packaged libcurl resets every HTTP/2
// stream it has finished, after the answer's END_STREAM: a busy peer spends the budget in
// about a thousand requests. Such resets are dropped here, before nghttp2 reads them; a reset
// of a stream still open reaches nghttp2 and its guard as before.
bool resets_closed_stream(const H2Connection& c, const Http2FrameHeader& frame) {
  const std::int32_t id = frame.stream_id;
  return frame.type == HTTP2_FRAME_RST_STREAM && frame.length == 4 && id > 0 && (id & 1) == 1 &&
         id <= nghttp2_session_get_last_proc_stream_id(c.session) &&
         !c.streams.contains(id);  // nghttp2 keeps closed streams for a while; this map does not
}

// The client's bytes as nghttp2 is to read them: everything but resets of closed streams.
std::string take_input(H2Connection& c, std::string_view in) {
  return c.frames.take(in, [&c](const Http2FrameHeader& frame) {
    if (!resets_closed_stream(c, frame)) return false;
    c.state->control->counters().http2_resets_of_closed_streams.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
}

// Writes what the session has to send; false once the session or the connection failed.
Awaitable<bool> send_pending(H2Connection& c) {
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(c.session, &data);
    if (n < 0) co_return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  co_return out.empty() || co_await write_all(*c.connection, out);
}

Awaitable<void> serve_http2(Connection& connection, std::string& in) {
  const ServerState& state = connection.state;
  H2Connection c;
  c.state = &state;
  c.certified = &connection.certified;
  c.connection = &connection;
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  // nghttp2's own reset guard ends a session with INTERNAL_ERROR; ours (spend_reset) says why.
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    co_return;
  }
  nghttp2_option_set_stream_reset_rate_limit(options, std::numeric_limits<std::uint64_t>::max(),
                                             std::numeric_limits<std::uint64_t>::max());
  const int made = nghttp2_session_server_new2(&c.session, callbacks, &c, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) co_return;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, HTTP2_MAX_CONCURRENT_STREAMS},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  for (;;) {
    if (!in.empty()) {
      const std::string input = take_input(c, in);
      const auto used = nghttp2_session_mem_recv(
          c.session, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      if (used < 0) {
        log::log_event(HTTP_LOG_TARGET, LogLevel::Debug, "HTTP/2 session ended on bad input",
                       {LogField("error", nghttp2_strerror(static_cast<int>(used)))});
        co_return;
      }
      in.clear();
    }
    std::vector<std::int32_t> complete;
    complete.swap(c.complete);
    // Every complete request is handed on before any verdict is awaited.
    std::vector<std::pair<std::int32_t, Handed>> handed;
    const auto waited_from = SteadyClock::now();
    for (const std::int32_t id : complete) {
      H2Stream* s = find_stream(c, id);
      if (s == nullptr || s->answered) continue;
      connection.deadline.clear();  // the server's own wait
      // Still charged (s->charged) until answered: queued and judged, its bytes are held for it.
      handed.emplace_back(id, co_await queue_frame(state, s->body, s->key_id));
    }
    for (auto& [id, request] : handed) {
      const Answer answer = co_await answer_of(request);
      if (H2Stream* s = find_stream(c, id)) {
        drop_body(c, *s);
        submit_answer(c, id, *s, answer);
      }
    }
    if (c.rate && !handed.empty()) c.rate->shift(SteadyClock::now() - waited_from);
    if (!co_await send_pending(c)) co_return;
    if (nghttp2_session_want_read(c.session) == 0 && nghttp2_session_want_write(c.session) == 0) co_return;
    if (!set_http2_deadline(c)) {
      // Idle and its slot wanted: GOAWAY, so the client opens its next request elsewhere.
      nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
      (void)co_await send_pending(c);
      co_return;
    }
    if (!co_await read_more(connection.stream, in)) {
      if (connection.slot.evicted) {
        nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
        (void)co_await send_pending(c);
      }
      co_return;
    }
  }
}

// --- one connection -----------------------------------------------------------------------------

// Gives the slot back once the connection's last use of its budget share is over.
struct SlotHeld {
  SlotHeld(std::shared_ptr<ServerState> s, std::shared_ptr<Slot> sl)
      : state(std::move(s)), slot(std::move(sl)) {}
  std::shared_ptr<ServerState> state;
  std::shared_ptr<Slot> slot;
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;
  ~SlotHeld() { state->leave(slot); }
};

// The handshake limit runs from the accept: time spent waiting for a slot counts.
Awaitable<void> serve_connection(std::shared_ptr<ServerState> state, std::shared_ptr<Slot> slot,
                                 std::shared_ptr<Stream> stream, SteadyClock::time_point accepted) {
  const SlotHeld held{state, slot};
  HandshakeFacts facts;
  SSL_set_ex_data(stream->native_handle(), facts_index(), &facts);
  // Runs on the connection's strand: the deadline's timer closes the socket between its steps.
  ConnectionDeadline deadline(co_await asio::this_coro::executor, stream, *state);
  deadline.set(accepted + HANDSHAKE_LIMIT);
  auto [error] =
      co_await stream->async_handshake(asio::ssl::stream_base::server, as_tuple(asio::use_awaitable));
  SSL_set_ex_data(stream->native_handle(), facts_index(), nullptr);
  if (error) {
    if (facts.refusal)
      log::log_event(HTTP_LOG_TARGET, LogLevel::Warn, "HTTPS client certificate refused",
                     {LogField("reason", *facts.refusal)});
    co_return;
  }
  std::optional<std::string> certified;
  if (state->mtls_directory) {
    auto admitted = facts.claim
                        ? verify_client_claim(*state->mtls_directory, *facts.claim, Timestamp::now())
                        : std::expected<std::string, std::string>(std::unexpected("no client certificate"));
    if (!admitted) {
      log::log_event(HTTP_LOG_TARGET, LogLevel::Warn, "HTTPS client certificate refused",
                     {LogField("reason", admitted.error())});
      co_return;  // closed unread: no request of this client reaches the endpoint
    }
    certified = std::move(*admitted);
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_length = 0;
  SSL_get0_alpn_selected(stream->native_handle(), &alpn, &alpn_length);
  const bool h2_by_alpn = std::string_view(reinterpret_cast<const char*>(alpn), alpn_length) == "h2";
  deadline.set_after(state->deadlines.request_head);
  Connection connection(*state, *slot, certified, *stream, deadline);
  std::string in;
  if (!h2_by_alpn) {
    while (in.size() < HTTP2_PREFACE.size() && HTTP2_PREFACE.starts_with(in)) {
      if (!co_await read_more(*stream, in)) co_return;
    }
  }
  if (h2_by_alpn || in.starts_with(HTTP2_PREFACE)) {
    co_await serve_http2(connection, in);
  } else {
    co_await serve_http1(connection, in);
  }
  asio::error_code ignored;
  stream->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void start_connection(const std::shared_ptr<ServerState>& state, const std::shared_ptr<Slot>& slot,
                      std::shared_ptr<Stream> stream, SteadyClock::time_point accepted) {
  state->control->counters().connections_accepted.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(slot->strand, serve_connection(state, slot, std::move(stream), accepted), asio::detached);
}

std::expected<asio::ssl::context, TransportError> server_tls(const HttpServerConfig& config, bool mtls) {
  auto chain = load_cert_chain(config.tls_cert_path);
  MORVA_TRY(chain);
  auto key_der = load_private_key(config.tls_key_path);
  MORVA_TRY(key_der);
  const auto install_failed = [] {
    return std::unexpected(TransportError::config("install server certificate: " + ossl::error_text()));
  };
  ERR_clear_error();
  asio::ssl::context context(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  for (std::size_t i = 0; i < chain->size(); ++i) {
    const unsigned char* p = (*chain)[i].data();
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>((*chain)[i].size())));
    if (!cert) return install_failed();
    const int installed =
        i == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
    if (installed != 1) return install_failed();
  }
  const unsigned char* p = key_der->data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der->size())), &PKCS8_PRIV_KEY_INFO_free);
  OPENSSL_cleanse(key_der->data(), key_der->size());
  ossl::PkeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return install_failed();
  if (mtls) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &check_client_certificate, nullptr);
  }
  SSL_CTX_set_alpn_select_cb(ctx, &select_alpn, nullptr);
  return context;
}

}  // namespace

std::expected<void, TransportError> check_server_config(const HttpServerConfig& config) {
  static std::once_flag provider_ready;
  std::call_once(provider_ready, [] { OPENSSL_init_ssl(0, nullptr); });
  if (config.mtls_required && !config.directory && !(config.bearer_auth && config.bearer_auth->directory))
    return std::unexpected(TransportError::config(MTLS_NO_DIRECTORY));
  auto tls = server_tls(config, config.mtls_required);
  MORVA_TRY(tls);
  if (config.mtls_required && config.ca_pool) {
    auto pool = load_cert_chain(*config.ca_pool);
    MORVA_TRY(pool);
  }
  return {};
}

void HttpsServerControl::stop() {
  std::function<void()> stopper;
  {
    std::scoped_lock lock(mutex_);
    stopped_ = true;
    stopper = std::move(stopper_);
  }
  if (stopper) stopper();
}

void HttpsServerControl::on_stop(std::function<void()> stopper) {
  {
    std::scoped_lock lock(mutex_);
    if (!stopped_) {
      stopper_ = std::move(stopper);
      return;
    }
  }
  stopper();
}

Awaitable<std::expected<void, TransportError>> serve_https(HttpServerConfig config, InboundSender sender,
                                                           std::shared_ptr<HttpsServerControl> control) {
  static std::once_flag provider_ready;
  std::call_once(provider_ready, [] { OPENSSL_init_ssl(0, nullptr); });
  if (config.dev_self_signed) {
    log::log_event(
        HTTP_LOG_TARGET, LogLevel::Warn,
        "DEV_ONLY: HTTPS transport configured with self-signed certificate — MUST NOT be used in production",
        {LogField("cert", config.tls_cert_path)});
  }
  std::shared_ptr<const persist::federation::FederationDirectory> mtls_directory;
  if (config.mtls_required) {
    mtls_directory =
        config.directory ? config.directory : (config.bearer_auth ? config.bearer_auth->directory : nullptr);
    if (!mtls_directory) co_return std::unexpected(TransportError::config(MTLS_NO_DIRECTORY));
  }
  auto tls = server_tls(config, config.mtls_required);
  MORVA_CO_TRY(tls);
  if (config.mtls_required && config.ca_pool) {
    // The pool names no trust: a client is judged by its key alone. It must still load.
    auto pool = load_cert_chain(*config.ca_pool);
    MORVA_CO_TRY(pool);
  }
  auto executor = co_await asio::this_coro::executor;
  auto state =
      std::make_shared<ServerState>(std::move(*tls), std::move(sender), executor,
                                    control ? control : std::make_shared<HttpsServerControl>(), config);
  state->mtls_directory = mtls_directory;
  if (!config.mtls_required) state->bearer = config.bearer_auth;

  const std::string addr = fmt::format(
      "{}",
      config.listen_addr.address().is_v6()
          ? "[" + config.listen_addr.address().to_string() + "]:" + std::to_string(config.listen_addr.port())
          : config.listen_addr.address().to_string() + ":" + std::to_string(config.listen_addr.port()));
  log::log_event(HTTP_LOG_TARGET, LogLevel::Info, "HTTPS transport listening",
                 {LogField("addr", addr), LogField("mtls", config.mtls_required)});
  asio::ip::tcp::acceptor& acceptor = state->acceptor;
  asio::error_code error;
  const auto failed = [&](const asio::error_code& e) {
    return std::unexpected(TransportError::io(fmt::format("serve https {}: {}", addr, e.message())));
  };
  if (acceptor.open(config.listen_addr.protocol(), error)) co_return failed(error);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), error)) co_return failed(error);
  if (acceptor.bind(config.listen_addr, error)) co_return failed(error);
  if (acceptor.listen(asio::socket_base::max_listen_connections, error)) co_return failed(error);
  if (config.on_listening) config.on_listening(acceptor.local_endpoint());
  if (control) {
    control->on_stop([executor, weak = std::weak_ptr<ServerState>(state)] {
      asio::post(executor, [weak] {
        if (auto s = weak.lock()) s->stop();
      });
    });
  }
  for (;;) {
    auto [accept_error, socket] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
    if (state->stopping()) co_return std::expected<void, TransportError>{};
    if (accept_error == asio::error::connection_aborted) continue;
    if (accept_error) co_return failed(accept_error);
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    if (ignored) continue;  // already gone
    auto stream = std::make_shared<Stream>(std::move(socket), state->tls);
    const auto enlisted = state->enlist(stream, peer.address());
    if (enlisted == ServerState::Enlisted::Stopping) co_return std::expected<void, TransportError>{};
    if (enlisted == ServerState::Enlisted::Full) {
      // Refused rather than left waiting in the backlog: the client learns it at once.
      state->control->counters().connections_refused.fetch_add(1, std::memory_order_relaxed);
      log::log_event(HTTP_LOG_TARGET, LogLevel::Debug, "HTTPS connection refused at the connection limit",
                     {LogField("limit", static_cast<std::uint64_t>(state->max_connections))});
      stream->lowest_layer().close(ignored);
    }
  }
}

}  // namespace morva::edge
