// The HTTPS listener and its admission: TLS set-up and the handshake's client-certificate read,
// the accept loop, the slots with their per-client shares and the fair queue of connections that
// wait for one, the deadlines a connection runs under (with the sliding-window body rate), the
// global buffer budget, and the path of one admitted request to its envelope's verdict. The two
// protocol loops (https_server_http1.cpp, https_server_http2.cpp) run on what this file gives them.
#include "edge/transport/https_server.hpp"

#include "base/byte_strings.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/try.hpp"
#include "edge/transport/http2_frames.hpp"
#include "edge/transport/https_auth.hpp"
#include "edge/transport/https_client.hpp"
#include "edge/transport/https_openssl.hpp"
#include "edge/transport/https_server_connection.hpp"
#include "edge/transport/https_server_readers.hpp"
#include "persist/federation/federation_directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace morva::edge {

namespace https_serving {

using log::LogField;
using log::LogLevel;

namespace {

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
    facts->refusal = claim.error().text();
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

ClientKey client_of(const asio::ip::address& address) {
  const asio::ip::address_v6 v6 =
      address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()) : address.to_v6();
  ClientKey key = v6.to_bytes();
  if (!v6.is_v4_mapped()) std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

// Runs an admitted connection.
void start_connection(const std::shared_ptr<ServerState>& state, const std::shared_ptr<Slot>& slot,
                      std::shared_ptr<Stream> stream, SteadyClock::time_point accepted);

}  // namespace

// --- the buffer budget --------------------------------------------------------------------------

// Shared max-min over what clients hold: within an equal part (the cap over the clients holding
// slots) a client takes from the whole budget; past it only from room that still leaves an equal
// part free, so clients holding little leave the rest to one that needs more, and a client that
// starts to need its part later still finds it.
bool BufferBudget::take(std::size_t n, ClientShare& client) {
  const std::uint64_t equal = cap_ / std::max<std::size_t>(active_clients.load(std::memory_order_relaxed), 1);
  const bool within_equal = client.buffered.load(std::memory_order_relaxed) + n <= equal;
  if (!take_within(client.buffered, client_cap_, n)) return false;
  if (take_within(control_->counters().buffered_bytes, within_equal ? cap_ : cap_ - equal, n)) return true;
  client.buffered.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void BufferBudget::give(std::size_t n, ClientShare& client) {
  client.buffered.fetch_sub(n, std::memory_order_relaxed);
  give_total(n);
}

std::shared_ptr<const void> BufferBudget::take_for_judging(std::size_t n) {
  if (!take_within(control_->counters().buffered_bytes, cap_, n)) return nullptr;
  return {this, [self = shared_from_this(), n](const BufferBudget*) { self->give_total(n); }};
}

void BufferBudget::give_total(std::size_t n) {
  const std::uint64_t before = control_->counters().buffered_bytes.fetch_sub(n, std::memory_order_relaxed);
  trim_.freed(n);
  if (before == n && !trim_pending_.exchange(true, std::memory_order_relaxed)) trim_later();
}

// The large blocks and the allocator keep freed bodies for reuse: once nothing has been held for
// a moment (the envelope whose charge went last frees its bytes after it), what was freed is
// handed back, at most once per TRIM_DELAY however often the bytes held come back to none.
void BufferBudget::trim_later() {
  auto timer = std::make_shared<asio::steady_timer>(executor_, TRIM_DELAY);
  timer->async_wait([timer, weak = weak_from_this()](const asio::error_code&) {
    const auto self = weak.lock();
    if (!self) return;
    self->trim_pending_.store(false, std::memory_order_relaxed);
    if (self->control_->counters().buffered_bytes.load(std::memory_order_relaxed) == 0) self->trim_.release();
  });
}

// `used` may stand past `cap` (the room past an equal part is less than the whole budget that
// takes within one may fill), and then nothing fits.
bool BufferBudget::take_within(std::atomic<std::uint64_t>& used, std::uint64_t cap, std::size_t n) {
  std::uint64_t now = used.load(std::memory_order_relaxed);
  do {
    if (now > cap || n > cap - now) return false;
  } while (!used.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

// --- slots, shares and the queue ----------------------------------------------------------------

ServerState::ServerState(asio::ssl::context context, InboundSender inbound, asio::any_io_executor executor,
                         std::shared_ptr<HttpsServerControl> server_control, const HttpServerConfig& config)
    : tls(std::move(context)),
      sender(std::move(inbound)),
      acceptor(executor),
      control(std::move(server_control)),
      budget(std::make_shared<BufferBudget>(config.max_buffered_bytes, config.max_buffered_bytes_per_client,
                                            control, executor)),
      max_connections(config.max_connections),
      client_share(
          std::max<std::size_t>(std::min(config.max_connections_per_client, config.max_connections), 1)),
      deadlines(config.deadlines),
      executor_(std::move(executor)),
      rotation_(executor_) {}

ServerState::Enlisted ServerState::enlist(std::shared_ptr<Stream> stream, const asio::ip::address& peer) {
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
      if (client->waiting >= client_share ||
          (waiting_.size() >= max_connections && !displace_waiter(*client))) {
        forget_if_gone(client);
        return Enlisted::Full;
      }
      ++client->waiting;
      waiting_now_.fetch_add(1);  // before evict_for reads the idle flags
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

void ServerState::leave(const std::shared_ptr<Slot>& slot) {
  std::shared_ptr<Waiter> next;
  std::shared_ptr<Slot> next_slot;
  {
    std::scoped_lock lock(lock_);
    std::erase(live_, slot);
    --slot->client->open;
    slot->client->ended_at = SteadyClock::now();
    slot->client->served += slot->client->ended_at - slot->since;
    if (slot->client->open == 0) budget->active_clients.fetch_sub(1, std::memory_order_relaxed);
    if (slot->leaving) {
      --slot->client->leaving;
      --leaving_;
    }
    forget_if_gone(slot->client);
    if (stopping_) return;
    next = pick_waiter();
    if (next) {
      next->expiry.cancel();
      next_slot = take_slot(next->stream, next->client);
    }
    make_room();
  }
  if (!next) return;
  start_connection(shared_from_this(), next_slot, std::move(next->stream), next->since);
}

// Between two requests of every kept-alive connection: with nobody waiting, it takes no lock
// all connections share. The flag is raised before the count of waiting connections is read,
// and a connection that starts to wait is counted before the flags are read (both sequentially
// consistent): either this sees the waiter and looks under the lock, or the waiter's eviction
// sees this connection idle.
bool ServerState::becomes_idle(Slot& slot, SteadyClock::time_point now) {
  slot.idle_since.store(now, std::memory_order_relaxed);
  slot.idle.store(true);
  if (waiting_now_.load() == 0) return false;
  std::scoped_lock lock(lock_);
  // An eviction that saw the flag already closes this connection: giving the slot up here too
  // would close a second one for the same waiter.
  if (slot.evicting) return false;
  if (std::ranges::none_of(waiting_, [&](const auto& w) { return would_admit(slot, *w); })) return false;
  slot.idle.store(false);
  return true;
}

// On the connection's strand, where an eviction looks again before it closes: one that read
// the flag before this is told the connection is busy there.
void ServerState::becomes_busy(Slot& slot) { slot.idle.store(false); }

void ServerState::stop() {
  std::vector<std::shared_ptr<Slot>> open;
  std::deque<std::shared_ptr<Waiter>> queued;
  {
    std::scoped_lock lock(lock_);
    stopping_ = true;
    rotation_.cancel();
    open = live_;
    queued.swap(waiting_);
    waiting_now_.store(0);
    control->counters().connections_waiting.fetch_sub(queued.size(), std::memory_order_relaxed);
    asio::error_code ignored;
    for (const auto& waiter : queued) {
      waiter->expiry.cancel();
      waiter->stream->lowest_layer().close(ignored);
    }
  }
  asio::error_code ignored;
  acceptor.close(ignored);
  // The control hears of it once the last connection's close has run.
  const std::shared_ptr<void> all_closed(nullptr, [c = control](void*) { c->closed(); });
  // Closed on each connection's strand: a close from here could meet an operation the
  // connection is starting on the same socket.
  for (const auto& slot : open) {
    asio::post(slot->strand, [self = weak_from_this(), slot, all_closed] {
      asio::error_code ignored_too;
      if (auto stream = slot->stream.lock()) stream->lowest_layer().close(ignored_too);
      if (auto state = self.lock()) state->end_loan(*slot);
    });
  }
}

void ServerState::end_loan(const Slot& slot) const {
  if (slot.lent != nullptr && readers) readers->interrupt(*slot.lent);
}

bool ServerState::stopping() {
  std::scoped_lock lock(lock_);
  return stopping_;
}

namespace {

// A strand over the io_context's own executor when the server runs on one: a strand over the
// type-erased executor does not fit in place in an `any_io_executor`, so each handler's work
// guard on it copied it to the heap, several times a request.
asio::any_io_executor strand_for(const asio::any_io_executor& executor) {
  if (const auto* context = executor.target<asio::io_context::executor_type>())
    return asio::make_strand(*context);
  return asio::make_strand(executor);
}

}  // namespace

std::shared_ptr<Slot> ServerState::take_slot(const std::shared_ptr<Stream>& stream,
                                             const std::shared_ptr<ClientShare>& client) {
  auto slot = std::make_shared<Slot>();
  slot->stream = stream;
  slot->strand = strand_for(executor_);
  slot->client = client;
  slot->since = SteadyClock::now();
  if (client->open++ == 0) budget->active_clients.fetch_add(1, std::memory_order_relaxed);
  live_.push_back(slot);
  return slot;
}

// A client whose bytes are still charged (an envelope unjudged after its connections ended) keeps
// its entry, so that its next connection counts against the same share, and so does one whose
// connections ended lately, for the slot time they had; the entries of clients with nothing left
// go here, whichever client this call was for (all of them past a few per slot).
void ServerState::forget_if_gone(const std::shared_ptr<ClientShare>& client) {
  if (client->open != 0 || client->waiting != 0) return;
  const auto now = SteadyClock::now();
  const bool crowded = clients_.size() > 4 * max_connections;
  std::erase_if(clients_, [&](const auto& entry) {
    const ClientShare& share = *entry.second;
    return share.open == 0 && share.waiting == 0 && share.buffered.load(std::memory_order_relaxed) == 0 &&
           (crowded || now - share.ended_at >= SERVED_REMEMBERED);
  });
}

bool ServerState::would_admit(const Slot& slot, const Waiter& waiter) const {
  return waiter.client == slot.client || waiter.client->open < client_share;
}

std::shared_ptr<ServerState::Waiter> ServerState::pick_waiter() {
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
  waiting_now_.fetch_sub(1);
  control->counters().connections_waiting.fetch_sub(1, std::memory_order_relaxed);
  return waiter;
}

void ServerState::evict_for(const Waiter& waiter) {
  std::shared_ptr<Slot> chosen;
  for (const auto& slot : live_) {
    if (!slot->idle.load() || slot->evicting || slot->leaving || !would_admit(*slot, waiter)) continue;
    if (!chosen ||
        slot->idle_since.load(std::memory_order_relaxed) < chosen->idle_since.load(std::memory_order_relaxed))
      chosen = slot;
  }
  if (!chosen) {
    leave_for(waiter);
    return;
  }
  chosen->evicting = true;
  asio::post(chosen->strand, [weak = weak_from_this(), chosen] {
    auto self = weak.lock();
    if (!self) return;
    std::scoped_lock lock(self->lock_);
    chosen->evicting = false;
    if (!chosen->idle.load()) {
      // A request came first: another idle connection may serve instead.
      if (!self->waiting_.empty()) self->evict_for(*self->waiting_.front());
      return;
    }
    // The idle read is ended; the connection closes (an HTTP/2 one with GOAWAY first).
    if (auto stream = chosen->stream.lock()) {
      chosen->evicted = true;
      asio::error_code ignored;
      stream->lowest_layer().cancel(ignored);
      self->end_loan(*chosen);
    }
  });
}

// With every slot taken and no idle connection to close, the waiting client takes a slot of a
// client holding the most, so long as that leaves the two no further apart: from one holding
// two more at once, from one holding one more once its connection has had the slot a while (the
// longest held of those clients' goes first, and the timer asks again when it has). No more
// slots are asked to leave than connections wait.
void ServerState::leave_for(const Waiter& waiter) {
  const ClientShare& wanting = *waiter.client;
  if (live_.size() < max_connections || wanting.open >= client_share || leaving_ >= waiting_.size()) return;
  const auto kept = [](const ClientShare& share) { return share.open - share.leaving; };
  std::size_t most = 0;
  for (const auto& [key, share] : clients_) most = std::max(most, kept(*share));
  if (most <= kept(wanting)) return;
  std::shared_ptr<Slot> chosen;
  for (const auto& slot : live_) {
    if (kept(*slot->client) != most || slot->leaving || slot->evicting) continue;
    if (!chosen || slot->since < chosen->since) chosen = slot;
  }
  if (!chosen) return;
  if (most == kept(wanting) + 1 && SteadyClock::now() - chosen->since < LEAVING_AFTER) {
    rotate_at(chosen->since + LEAVING_AFTER);
    return;
  }
  chosen->leaving = true;
  ++chosen->client->leaving;
  ++leaving_;
  // The connection ends what it waits for (a read, a write, the handshake) and closes; one
  // reading a body answers 503 first.
  asio::post(chosen->strand, [weak = weak_from_this(), chosen] {
    if (auto stream = chosen->stream.lock()) {
      chosen->evicted = true;
      asio::error_code ignored;
      stream->lowest_layer().cancel(ignored);
      if (auto self = weak.lock()) self->end_loan(*chosen);
    }
  });
}

void ServerState::make_room() {
  for (const auto& waiter : waiting_) {
    if (leaving_ >= waiting_.size()) return;
    leave_for(*waiter);
  }
}

// One timer for all: set for the earliest slot that may leave, it fires and asks again.
void ServerState::rotate_at(SteadyClock::time_point at) {
  if (stopping_ || at >= rotation_at_) return;
  rotation_at_ = at;
  rotation_.expires_at(at);
  rotation_.async_wait([weak = weak_from_this(), at](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self) return;
    std::scoped_lock lock(self->lock_);
    if (self->rotation_at_ != at) return;  // set again since
    self->rotation_at_ = SteadyClock::time_point::max();
    self->make_room();
  });
}

// A client holding nothing takes the place of one holding a single connection too: with as many
// clients as slots and places, places then go round instead of shutting newcomers out. (An entry
// left holding nothing goes at the next clean-up: `client` may be such an entry.)
bool ServerState::displace_waiter(const ClientShare& client) {
  const auto held = [](const ClientShare& share) { return share.open + share.waiting; };
  std::size_t most = 0;
  for (const auto& [key, share] : clients_)
    if (share->waiting != 0) most = std::max(most, held(*share));
  if (most < held(client) + (held(client) == 0 ? 1 : 2)) return false;
  auto chosen = waiting_.rend();
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it)
    if (held(*(*it)->client) == most &&
        (chosen == waiting_.rend() || (*it)->client->served > (*chosen)->client->served))
      chosen = it;
  const std::shared_ptr<Waiter> gone = *chosen;
  waiting_.erase(std::next(chosen).base());
  --gone->client->waiting;
  waiting_now_.fetch_sub(1);
  control->counters().connections_waiting.fetch_sub(1, std::memory_order_relaxed);
  control->counters().connections_refused.fetch_add(1, std::memory_order_relaxed);
  gone->expiry.cancel();
  asio::error_code ignored;
  gone->stream->lowest_layer().close(ignored);
  return true;
}

void ServerState::expire(const std::shared_ptr<Waiter>& waiter) {
  std::scoped_lock lock(lock_);
  auto it = std::ranges::find(waiting_, waiter);
  if (it == waiting_.end()) return;
  waiting_.erase(it);
  --waiter->client->waiting;
  waiting_now_.fetch_sub(1);
  control->counters().connections_waiting.fetch_sub(1, std::memory_order_relaxed);
  forget_if_gone(waiter->client);
  control->counters().connections_refused.fetch_add(1, std::memory_order_relaxed);
  asio::error_code ignored;
  waiter->stream->lowest_layer().close(ignored);
}

// --- deadlines ----------------------------------------------------------------------------------

struct ConnectionDeadline::Shared {
  Shared(const asio::any_io_executor& executor, const std::shared_ptr<Stream>& s,
         std::shared_ptr<HttpsServerControl> c, SteadyClock::duration ahead)
      : timer(executor), stream(s), control(std::move(c)), reach(ahead) {}
  asio::steady_timer timer;
  std::weak_ptr<Stream> stream;
  std::shared_ptr<HttpsServerControl> control;
  const SteadyClock::duration reach;  // the timer is set this far ahead at most
  SteadyClock::time_point at = SteadyClock::time_point::max();
  bool armed = false;
};

namespace {

// The shortest of the limits a connection's deadlines are set from, one millisecond at least.
SteadyClock::duration shortest_limit(const HttpServerDeadlines& d) {
  const std::chrono::milliseconds shortest =
      std::min({std::chrono::milliseconds(HANDSHAKE_LIMIT), d.request_head, d.request_body, d.idle, d.write});
  return std::max(shortest, std::chrono::milliseconds(1));
}

}  // namespace

ConnectionDeadline::ConnectionDeadline(const asio::any_io_executor& executor,
                                       const std::shared_ptr<Stream>& stream, const ServerState& state)
    : shared_(std::make_shared<Shared>(executor, stream, state.control, shortest_limit(state.deadlines))) {}

ConnectionDeadline::~ConnectionDeadline() {
  shared_->at = SteadyClock::time_point::max();
  shared_->timer.cancel();
}

void ConnectionDeadline::set(SteadyClock::time_point at) {
  Shared& s = *shared_;
  s.at = at;
  if (at != SteadyClock::time_point::max() && (!s.armed || at < s.timer.expiry())) arm(shared_);
}

// A later deadline leaves the timer as it is: when it fires early it waits on for the rest. Set no
// further ahead than the shortest limit, the timer comes no later than any deadline set from a
// limit afterwards, so a request's deadlines (head, body, write, idle) leave it alone instead of
// cancelling and setting it each time; an idle connection's timer fires once per that limit.
void ConnectionDeadline::arm(const std::shared_ptr<Shared>& shared) {
  shared->armed = true;
  shared->timer.expires_at(std::min(shared->at, SteadyClock::now() + shared->reach));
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

BodyRate::BodyRate(const HttpServerDeadlines& d, SteadyClock::time_point since)
    : window_(std::max(d.request_body, std::chrono::milliseconds(1))),
      need_(std::max<std::uint64_t>(d.body_min_rate, 1) * static_cast<std::uint64_t>(window_.count()) / 1000),
      since_(since) {
  need_ = std::max<std::uint64_t>(need_, 1);
}

void BodyRate::restart(SteadyClock::time_point since) {
  since_ = since;
  total_ = 0;
  marks_.clear();
}

void BodyRate::received(std::uint64_t n, SteadyClock::time_point now) {
  if (n == 0) return;
  total_ += n;
  if (!marks_.empty() && now - marks_.back().at < window_ / MARKS_PER_WINDOW)
    marks_.back() = {now, total_};
  else
    marks_.push_back({now, total_});
  // A mark that leaves `need_` or more after it can never end a window short again.
  const auto spent = std::ranges::find_if(marks_, [&](const Mark& m) { return total_ - m.total < need_; });
  marks_.erase(marks_.begin(), spent);
}

SteadyClock::time_point BodyRate::deadline() const {
  if (total_ < need_ || marks_.empty()) return since_ + window_;
  return std::max(since_, marks_.front().at) + window_;
}

void BodyRate::shift(SteadyClock::duration paused) {
  since_ += paused;
  for (Mark& mark : marks_) mark.at += paused;
}

// --- one request's admission and answer ---------------------------------------------------------

Answer plain(int status, std::string body) {
  return {status, std::move(body), "text/plain; charset=utf-8", false};
}

Answer over_budget(const ServerState& state) {
  state.control->counters().requests_over_budget.fetch_add(1, std::memory_order_relaxed);
  return plain(503, BUDGET_TEXT);
}

std::variant<Answer, Admitted> admit(const ServerState& state, const std::optional<std::string>& certified,
                                     std::string_view method, std::string_view target,
                                     const HttpHeaders& headers,
                                     std::optional<std::uint64_t> declared_length) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != ROUTE) return plain(404, std::string(ROUTE_NOT_FOUND_TEXT));
  if (method != "POST") {
    Answer answer = plain(405, std::string(METHOD_NOT_ALLOWED_TEXT));
    answer.allow_post = true;
    return answer;
  }
  if (declared_length && *declared_length > HTTPS_MAX_BODY_BYTES) return plain(413, LENGTH_LIMIT_TEXT);
  if (!state.bearer) return Admitted{certified};
  auto key_id = authorize_bearer(*state.bearer, headers, Timestamp::now());
  if (!key_id) {
    // A client chooses how many tokens it sends: counted under the step that refused them.
    log::log_summarised(HTTP_LOG_TARGET, LogLevel::Info, "https_bearer_rejected",
                        bearer_refusal_step(key_id.error().text()), "HTTPS bearer-token rejected",
                        {LogField("reason", key_id.error().text())});
    return plain(401, key_id.error().text());
  }
  return Admitted{std::move(*key_id)};
}

namespace {

Handed channel_closed() {
  log::log_event(HTTP_LOG_TARGET, LogLevel::Error, "inbound channel send failed",
                 {LogField("error", "channel closed")});
  return Handed{503, std::nullopt, nullptr};
}

// What the two forms of `queue_frame` share, once `handing.frame.bytes` is set.
void queue_frame_bytes(const ServerState& state, BufferCharge& charge, std::size_t share,
                       std::optional<std::string>& key_id, Handing& handing) {
  handing.frame.peer_text = std::move(key_id);
  handing.frame.transport_id = HTTP_TRANSPORT_ID;
  handing.frame.received_at = Timestamp::now();
  Handed& handed = handing.handed;
  handed.held = charge.split_off(share);
  handing.frame.keeps = handed.held;
  // The budget outlives each call: the envelope's `keeps` holds the charge, which holds the budget.
  // Held by a pointer, the function keeps it in place, with no heap block a request.
  handing.frame.charge_more = [budget = state.budget.get()](std::size_t n) {
    return budget->take_for_judging(n);
  };
  if (state.sender.judges()) {
    auto [tx, rx] = make_one_shot<InboundVerdict>();
    handing.frame.verdict.emplace(std::move(tx));
    handed.verdict.emplace(std::move(rx));
  }
  switch (state.sender.try_send(handing.frame)) {
    case InboundSender::Offered::Queued:
      handed.status = 202;
      break;
    case InboundSender::Offered::Closed:
      handed = channel_closed();
      break;
    case InboundSender::Offered::Full:
      handing.waiting_for_room = true;
      break;
  }
}

}  // namespace

void queue_frame(const ServerState& state, BufferCharge& charge, std::size_t share, BodyText& body,
                 std::optional<std::string>& key_id, Handing& handing) {
  // A body in a large block is handed on as it is (a copy would be a second block of its size,
  // from malloc), the pages past its bytes given back: it holds what a copy would.
  if (body.capacity() >= LargeBlocks::SMALLEST) {
    LargeBlocks::drop_pages_past(body.data(), body.size() + 1, body.capacity());
    handing.frame.bytes = EnvelopeBytes(std::move(body));
  } else {
    handing.frame.bytes = to_bytes(body);
  }
  body.clear();  // a copied body's room is the caller's to free or to read into again
  queue_frame_bytes(state, charge, share, key_id, handing);
}

void queue_frame(const ServerState& state, BufferCharge& charge, std::size_t share, std::string_view body,
                 std::optional<std::string>& key_id, Handing& handing) {
  handing.frame.bytes = to_bytes(body);
  queue_frame_bytes(state, charge, share, key_id, handing);
}

Awaitable<void> queue_when_room(const ServerState& state, Handing& handing) {
  InboundSender sender = state.sender;
  handing.waiting_for_room = false;
  if (co_await sender.send(std::move(handing.frame)))
    handing.handed.status = 202;
  else
    handing.handed = channel_closed();
}

// An envelope not judged in time, or refused for the receiver's passing state rather than for
// itself, is 503 with a time to come back: its sender retries instead of counting it refused.
Answer retry_later(std::string body) {
  Answer answer = plain(503, std::move(body));
  answer.retry_after = "1";
  return answer;
}

Answer answer_of(const Handed& handed) { return Answer{handed.status, {}, {}, false}; }

Answer answer_of(OneShotWait how, std::optional<InboundVerdict>&& verdict) {
  if (how != OneShotWait::Value) {
    log::log_event(HTTP_LOG_TARGET, LogLevel::Warn, "inbound envelope not judged; answered 503",
                   {LogField("wait", how == OneShotWait::TimedOut ? "timed out" : "dropped unjudged")});
    return retry_later("envelope not judged; retry later");
  }
  if (verdict->taken) return Answer{202, {}, {}, false};
  const std::string_view token = verdict->refusal;
  // The body tells the sender why, its token first: which key or field, and what to do.
  std::string body = verdict->reason.empty() ? verdict->refusal : std::move(verdict->reason);
  if (refusal_may_pass_later(token)) return retry_later(std::move(body));
  if (token == "body_too_large") return plain(413, std::move(body));
  if (token == "schema_invalid" || token == "unsupported_schema_version" ||
      token == "canonicalization_failed")
    return plain(400, std::move(body));
  return plain(403, std::move(body));
}

std::size_t room_for(const BodyText& buffer, std::size_t needed) {
  constexpr std::size_t SMALLEST = 64;  // a buffer's first heap capacity
  return needed > buffer.capacity() ? std::bit_ceil(std::max(needed, SMALLEST)) : buffer.capacity();
}
std::size_t resident(const BodyText& buffer) {
  static const std::size_t in_place = BodyText().capacity();
  return buffer.capacity() > in_place ? buffer.capacity() : 0;
}
void make_room(BodyText& buffer, std::size_t needed) {
  const std::size_t room = room_for(buffer, needed);
  if (room == buffer.capacity()) return;
  BodyText grown;
  grown.reserve(room);  // from an empty string: exactly `room`
  grown.append(buffer);
  buffer.swap(grown);
}

bool charge_room(Connection& c, BodyText& buffer, std::size_t wanted, std::size_t others) {
  const std::size_t target =
      std::max(buffer.size() + 1, std::min(buffer.size() + TlsSocket::READ_CHUNK, wanted));
  const std::size_t room = room_for(buffer, target);
  if (room > buffer.capacity() && !c.charge.resize(others + room)) return false;
  make_room(buffer, target);
  return true;
}

// Not coroutines themselves: a read or write is one frame, not two.
Awaitable<bool> read_more(Connection& c, BodyText& into, bool expect_wait) {
  return c.stream.append_some(into, &make_room, expect_wait);
}

Awaitable<bool> write_all(Connection& c, std::string_view bytes) {
  c.deadline.set_after(c.state.deadlines.write);
  return c.stream.write(bytes);
}

Awaitable<void> drain_briefly(Stream& stream) {
  struct Guard {
    std::mutex mutex;  // guards done; the stream lives while `done` is false
    bool done = false;
  };
  auto guard = std::make_shared<Guard>();
  const auto until = SteadyClock::now() + DRAIN_AFTER_REFUSAL;
  auto watchdog = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  watchdog->expires_at(until);
  watchdog->async_wait([&stream, guard, watchdog](const asio::error_code& error) {
    std::scoped_lock lock(guard->mutex);
    if (error || guard->done) return;
    asio::error_code ignored;
    stream.lowest_layer().cancel(ignored);
  });
  BodyText dropped;
  while (SteadyClock::now() < until) {
    if (!co_await stream.append_some(dropped, &make_room)) break;
    dropped.clear();
  }
  std::scoped_lock lock(guard->mutex);
  guard->done = true;
  watchdog->cancel();
}

namespace {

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
  const asio::error_code error = co_await stream->handshake();
  SSL_set_ex_data(stream->native_handle(), facts_index(), nullptr);
  if (error) {
    if (facts.refusal)
      log::log_event(HTTP_LOG_TARGET, LogLevel::Warn, "HTTPS client certificate refused",
                     {LogField("reason", *facts.refusal)});
    co_return;
  }
  std::optional<std::string> certified;
  if (state->mtls_directory) {
    auto admitted = facts.claim ? verify_client_claim(*state->mtls_directory, *facts.claim, Timestamp::now())
                                : std::expected<std::string, TransportError>(
                                      std::unexpected(TransportError::refused("no client certificate")));
    if (!admitted) {
      log::log_event(HTTP_LOG_TARGET, LogLevel::Warn, "HTTPS client certificate refused",
                     {LogField("reason", admitted.error().text())});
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
  BodyText in;
  if (!h2_by_alpn) {
    while (in.size() < HTTP2_PREFACE.size() && HTTP2_PREFACE.starts_with(in)) {
      if (!co_await read_more(connection, in)) co_return;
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
  auto chain = config.tls_pair ? std::expected<std::vector<Bytes>, TransportError>(config.tls_pair->chain)
                               : load_cert_chain(config.tls_cert_path);
  MORVA_TRY(chain);
  auto key_der = config.tls_pair ? std::expected<Bytes, TransportError>(config.tls_pair->key_pkcs8)
                                 : load_private_key(config.tls_key_path);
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
}  // namespace https_serving

std::expected<void, TransportError> check_server_config(const HttpServerConfig& config) {
  static std::once_flag provider_ready;
  std::call_once(provider_ready, [] { OPENSSL_init_ssl(0, nullptr); });
  if (config.mtls_required && !config.directory && !(config.bearer_auth && config.bearer_auth->directory))
    return std::unexpected(TransportError::config(https_serving::MTLS_NO_DIRECTORY));
  auto tls = https_serving::server_tls(config, config.mtls_required);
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

bool HttpsServerControl::stop_and_wait(std::chrono::milliseconds limit) {
  stop();
  std::unique_lock lock(mutex_);
  return closed_changed_.wait_for(lock, limit, [this] { return !serving_ || closed_; });
}

void HttpsServerControl::on_stop(std::function<void()> stopper) {
  {
    std::scoped_lock lock(mutex_);
    serving_ = true;
    if (!stopped_) {
      stopper_ = std::move(stopper);
      return;
    }
  }
  stopper();
}

void HttpsServerControl::closed() {
  {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  closed_changed_.notify_all();
}

Awaitable<std::expected<void, TransportError>> serve_https(HttpServerConfig config, InboundSender sender,
                                                           std::shared_ptr<HttpsServerControl> control) {
  static std::once_flag provider_ready;
  std::call_once(provider_ready, [] { OPENSSL_init_ssl(0, nullptr); });
  if (config.dev_self_signed) {
    log::log_event(
        HTTP_LOG_TARGET, log::LogLevel::Warn,
        "DEV_ONLY: HTTPS transport configured with self-signed certificate — MUST NOT be used in production",
        {config.tls_pair ? log::LogField("cert", "in memory") : log::LogField("cert", config.tls_cert_path)});
  }
  std::shared_ptr<const persist::federation::FederationDirectory> mtls_directory;
  if (config.mtls_required) {
    mtls_directory =
        config.directory ? config.directory : (config.bearer_auth ? config.bearer_auth->directory : nullptr);
    if (!mtls_directory) co_return std::unexpected(TransportError::config(https_serving::MTLS_NO_DIRECTORY));
  }
  auto tls = https_serving::server_tls(config, config.mtls_required);
  MORVA_CO_TRY(tls);
  if (config.mtls_required && config.ca_pool) {
    // The pool names no trust: a client is judged by its key alone. It must still load.
    auto pool = load_cert_chain(*config.ca_pool);
    MORVA_CO_TRY(pool);
  }
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<https_serving::ServerState>(
      std::move(*tls), std::move(sender), executor,
      control ? control : std::make_shared<HttpsServerControl>(), config);
  state->mtls_directory = mtls_directory;
  if (!config.mtls_required) state->bearer = config.bearer_auth;
  // As many readers as the runtime has workers: kept-alive HTTP/1.1 connections wait on them.
  const Runtime* runtime = Runtime::current();
  state->readers = std::make_unique<https_serving::Readers>(runtime != nullptr ? runtime->worker_count() : 1,
                                                            state->deadlines.idle,
                                                            asio::query(executor, asio::execution::context));
  if (!state->readers->running()) state->readers.reset();

  const std::string addr = fmt::format(
      "{}",
      config.listen_addr.address().is_v6()
          ? "[" + config.listen_addr.address().to_string() + "]:" + std::to_string(config.listen_addr.port())
          : config.listen_addr.address().to_string() + ":" + std::to_string(config.listen_addr.port()));
  asio::ip::tcp::acceptor& acceptor = state->acceptor;
  asio::error_code error;
  const auto failed = [&](const asio::error_code& e) {
    return std::unexpected(TransportError::io(fmt::format("serve https {}: {}", addr, e.message())));
  };
  // A start that waits for the socket raises the failure to its caller, whose to report it is:
  // the listen then ends without an error of its own to log.
  const auto not_listening = [&](const asio::error_code& e) -> std::expected<void, TransportError> {
    auto refused = failed(e);
    if (!config.on_listen_failed) return refused;
    config.on_listen_failed(refused.error());
    return {};
  };
  if (acceptor.open(config.listen_addr.protocol(), error)) co_return not_listening(error);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), error)) co_return not_listening(error);
  if (acceptor.bind(config.listen_addr, error)) co_return not_listening(error);
  if (acceptor.listen(asio::socket_base::max_listen_connections, error)) co_return not_listening(error);
  // Said once the socket listens: a busy address is the start's refusal, never a listening line first.
  log::log_event(HTTP_LOG_TARGET, log::LogLevel::Info, "HTTPS transport listening",
                 {log::LogField("addr", addr), log::LogField("mtls", config.mtls_required)});
  // Registered before anyone hears that the socket listens: a stop from then on finds it.
  if (control) {
    control->on_stop([executor, weak = std::weak_ptr<https_serving::ServerState>(state),
                      weak_control = std::weak_ptr<HttpsServerControl>(control)] {
      asio::post(executor, [weak, weak_control] {
        if (auto s = weak.lock()) {
          s->stop();
        } else if (auto c = weak_control.lock()) {
          c->closed();  // the server and its connections are gone already
        }
      });
    });
  }
  if (config.on_listening) config.on_listening(acceptor.local_endpoint());
  for (;;) {
    auto [accept_error, socket] =
        co_await acceptor.async_accept(https_serving::as_tuple(asio::use_awaitable));
    if (state->stopping()) co_return std::expected<void, TransportError>{};
    if (accept_error == asio::error::connection_aborted) continue;
    if (accept_error) co_return failed(accept_error);
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    if (ignored) continue;  // already gone
    auto stream = std::make_shared<https_serving::Stream>(std::move(socket), state->tls.native_handle());
    if (!stream->valid()) continue;  // closed with it
    const auto enlisted = state->enlist(stream, peer.address());
    if (enlisted == https_serving::ServerState::Enlisted::Stopping)
      co_return std::expected<void, TransportError>{};
    if (enlisted == https_serving::ServerState::Enlisted::Full) {
      // Refused rather than left waiting in the backlog: the client learns it at once.
      state->control->counters().connections_refused.fetch_add(1, std::memory_order_relaxed);
      log::log_event(HTTP_LOG_TARGET, log::LogLevel::Debug,
                     "HTTPS connection refused at the connection limit",
                     {log::LogField("limit", static_cast<std::uint64_t>(state->max_connections))});
      stream->lowest_layer().close(ignored);
    }
  }
}

}  // namespace morva::edge
