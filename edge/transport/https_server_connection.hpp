// What the HTTPS listener (https_server.cpp) shares with its two protocol loops
// (https_server_http1.cpp, https_server_http2.cpp): the server's state with its slots and
// per-client shares, the buffer budget, a connection's deadline and body rate, and the admission
// of one request up to its answer. Private to those three files.
//
// Threads: a connection's socket, deadline and budget charge are touched on its strand only; the
// admission lock of ServerState guards the slots and the queue of waiting connections.
#pragma once

#include "base/memory_trim.hpp"
#include "edge/transport/https_request_head.hpp"
#include "edge/transport/https_server.hpp"
#include "edge/transport/https_server_tls.hpp"

#include <asio/ssl.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::persist::federation {
class FederationDirectory;
}

namespace morva::edge {
struct BearerAuth;
}

namespace morva::edge::https_serving {

using asio::experimental::as_tuple;
using Stream = TlsSocket;

constexpr std::string_view ROUTE = "/edge/inbound";
// From the accept to the end of the TLS handshake, time waiting for a slot included.
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
// After an early answer, how long what the client still sends is read and dropped.
constexpr auto DRAIN_AFTER_REFUSAL = std::chrono::seconds(1);
// How long a connection keeps its slot against a waiting client holding one fewer.
constexpr auto LEAVING_AFTER = std::chrono::seconds(5);
// How long a client that holds nothing is remembered by the slot time its connections had.
constexpr auto SERVED_REMEMBERED = std::chrono::seconds(30);
inline const std::string LENGTH_LIMIT_TEXT = "Failed to buffer the request body: length limit exceeded";
inline const std::string BUDGET_TEXT = "request bytes past the server's buffer budget; retry later";
inline const std::string SLOT_WANTED_TEXT = "connection closed for another client's; retry later";
// The bodies of the route's refusals, over both versions.
constexpr std::string_view ROUTE_NOT_FOUND_TEXT = "not found: the only route is POST /edge/inbound";
constexpr std::string_view METHOD_NOT_ALLOWED_TEXT =
    "method not allowed: the only route is POST /edge/inbound";

// A client as the shares count it: an IPv4 address, or the /64 network of an IPv6 address (one
// host commonly holds a whole /64); an IPv4-mapped address is its IPv4 address.
using ClientKey = std::array<unsigned char, 16>;

// One client's part of the slots and of the buffer budget. All but `buffered` are guarded by
// the server's admission lock; `buffered` is charged from the connections' strands.
struct ClientShare {
  std::size_t open = 0;                // connections holding a slot
  std::size_t waiting = 0;             // connections queued for one
  std::size_t leaving = 0;             // of `open`, asked to give their slot to another client
  SteadyClock::duration served{};      // slot time of its connections that ended
  SteadyClock::time_point ended_at{};  // when the last of them ended
  std::atomic<std::uint64_t> buffered{0};
};

// The request bytes the server holds (read and not yet answered, or of an envelope the edge has
// not judged yet) across all its connections, and each client's part of them. Shared by the
// charges on it, which may outlive the server (an envelope still queued).
class BufferBudget : public std::enable_shared_from_this<BufferBudget> {
 public:
  // The bytes held are counted in `control`'s counters.
  BufferBudget(std::size_t cap, std::size_t client_cap, std::shared_ptr<HttpsServerControl> control,
               asio::any_io_executor executor)
      : cap_(cap),
        client_cap_(std::min(client_cap, cap)),
        control_(std::move(control)),
        executor_(std::move(executor)) {}
  // false, with nothing taken, when `n` more would pass the cap or the client's share.
  bool take(std::size_t n, ClientShare& client);
  void give(std::size_t n, ClientShare& client);
  // Of the whole budget alone, for what the edge holds while it judges an envelope taken here:
  // an envelope within the size limit is judged once the budget has room, whatever its client's
  // share. A handle whose end gives the bytes back; null when they do not fit.
  std::shared_ptr<const void> take_for_judging(std::size_t n);
  // Clients holding a slot now: the equal part of the cap a client may always take (within the
  // configured share) is the cap over these, so it shrinks as clients arrive.
  std::atomic<std::size_t> active_clients{0};

 private:
  static bool take_within(std::atomic<std::uint64_t>& used, std::uint64_t cap, std::size_t n);
  void give_total(std::size_t n);
  void trim_later();
  // Freed bytes after which, once nothing is held, the allocator is asked to hand memory back,
  // and how long nothing is to be held first.
  static constexpr std::size_t TRIM_AFTER = 1024 * 1024;
  static constexpr auto TRIM_DELAY = std::chrono::seconds(1);
  const std::uint64_t cap_;
  const std::uint64_t client_cap_;
  std::shared_ptr<HttpsServerControl> control_;  // its buffered_bytes counts the bytes held
  asio::any_io_executor executor_;               // where memory is handed back
  MemoryTrim trim_{TRIM_AFTER};                  // counts what was given back since the last trim
  std::atomic<bool> trim_pending_{false};
};

// A part of the budget held for a connection or for one request, given back when it ends.
class BufferCharge {
 public:
  // The budget and the client's share, held once for a connection's charge and the parts split
  // off it: a request's part then counts a reference of its connection's alone, not one of those
  // every connection of every reader shares.
  struct Owners {
    std::shared_ptr<BufferBudget> budget;
    std::shared_ptr<ClientShare> client;
  };
  explicit BufferCharge(std::shared_ptr<const Owners> owners) : owners_(std::move(owners)) {}
  BufferCharge(std::shared_ptr<BufferBudget> budget, std::shared_ptr<ClientShare> client)
      : owners_(std::make_shared<const Owners>(Owners{std::move(budget), std::move(client)})) {}
  BufferCharge(const BufferCharge&) = delete;
  BufferCharge& operator=(const BufferCharge&) = delete;
  ~BufferCharge() { resize(0); }
  // Makes the share `n`; false (the share unchanged) when growing it would pass the cap.
  bool resize(std::size_t n) {
    if (n > held_ && !owners_->budget->take(n - held_, *owners_->client)) return false;
    if (n < held_) owners_->budget->give(held_ - n, *owners_->client);
    held_ = n;
    return true;
  }
  [[nodiscard]] std::size_t held() const { return held_; }
  // Moves `n` of the bytes held (all, when fewer are) to a charge of their own.
  [[nodiscard]] std::shared_ptr<BufferCharge> split_off(std::size_t n) {
    auto part = std::make_shared<BufferCharge>(owners_);
    part->held_ = std::min(n, held_);
    held_ -= part->held_;
    return part;
  }

 private:
  std::shared_ptr<const Owners> owners_;
  std::size_t held_ = 0;
};

// A connection that holds a slot, and the strand it runs on: its socket is touched on that strand
// only. `since`, `evicting` and `leaving` are guarded by the admission lock; `idle` and
// `idle_since` are written on the strand without it (ServerState::becomes_idle says why that
// holds); `evicted` is touched on the strand only.
struct Lent;
class Readers;

struct Slot {
  std::weak_ptr<Stream> stream;
  asio::any_io_executor strand;
  std::shared_ptr<ClientShare> client;
  SteadyClock::time_point since{};  // given the slot
  std::atomic<bool> idle{false};    // between requests with nothing in progress
  std::atomic<SteadyClock::time_point> idle_since{};
  bool evicting = false;  // asked to close for a waiting connection
  bool leaving = false;   // asked to close, busy or not, for another client's waiting connection
  bool evicted = false;   // what it waited for was ended for a waiting connection: it closes
  Lent* lent = nullptr;   // while a reader serves it: an eviction or a stop ends the loan
};

// The slots are shared out per client, max-min: a client holds at most its configured share, and
// a connection accepted past the limit or past its client's share waits in a queue (until its
// handshake limit) rather than being refused. A slot that frees goes to the waiting client that
// holds the fewest, first come first served among equals; while connections wait, idle
// keep-alive connections (the longest idle first) are closed to make room for them, and with the
// slots all taken, a connection of a client holding the most (the longest held of theirs, busy or
// not) closes for a waiting client holding at least two fewer, or one fewer once that connection
// has held its slot for LEAVING_AFTER: a timer asks again then, so slots taken in turn by as many
// clients as there are slots still come round to those waiting without another arrival. So each
// client's part shrinks as clients arrive, and a newcomer holding nothing is served within
// seconds whatever the others hold. A full queue makes room the same way: a waiting connection
// of the clients that hold the most (slots and places in the queue), at least two more than the
// newcomer's client or one more than a client holding nothing, is closed: of those, the client
// whose connections had the most slot time lately gives its place up, so places go round among
// equals and a newcomer is not the one pushed out by the connections it displaced.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::ssl::context context, InboundSender inbound, asio::any_io_executor executor,
              std::shared_ptr<HttpsServerControl> server_control, const HttpServerConfig& config);
  asio::ssl::context tls;
  std::optional<BearerAuth> bearer;  // in force: set and no mutual TLS
  std::shared_ptr<const persist::federation::FederationDirectory> mtls_directory;  // mutual TLS on
  InboundSender sender;
  asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<HttpsServerControl> control;  // never null: its counters
  std::unique_ptr<Readers> readers;             // null: every connection stays on its strand
  std::shared_ptr<BufferBudget> budget;         // never null
  const std::size_t max_connections;
  const std::size_t client_share;  // slots of one client at most
  HttpServerDeadlines deadlines;

  enum class Enlisted : std::uint8_t { Started, Waiting, Stopping, Full };
  // Starts the connection, queues it, or refuses it (the queue holds as many as the slots, and
  // of one client as many as its share).
  Enlisted enlist(std::shared_ptr<Stream> stream, const asio::ip::address& peer);
  // The connection of `slot` has ended: its slot goes to a waiting connection, if one may have it.
  void leave(const std::shared_ptr<Slot>& slot);
  // The connection waits for its client's next request with nothing in progress. True when it
  // is to close now instead, its slot wanted by a waiting connection.
  bool becomes_idle(Slot& slot, SteadyClock::time_point now = SteadyClock::now());
  void becomes_busy(Slot& slot);
  void stop();
  [[nodiscard]] bool stopping();
  // On the slot's strand: a connection lent to a reader is handed back, ended.
  void end_loan(const Slot& slot) const;

 private:
  // An accepted connection waiting for a slot; its socket is touched under the lock only.
  struct Waiter {
    std::shared_ptr<Stream> stream;
    std::shared_ptr<ClientShare> client;
    SteadyClock::time_point since;
    asio::steady_timer expiry;
  };

  std::shared_ptr<Slot> take_slot(const std::shared_ptr<Stream>& stream,
                                  const std::shared_ptr<ClientShare>& client);
  void forget_if_gone(const std::shared_ptr<ClientShare>& client);
  // Whether `waiter` could have the slot of `slot` were it freed.
  bool would_admit(const Slot& slot, const Waiter& waiter) const;
  // The waiting connection that may have a free slot: of the client holding the fewest, the
  // first queued.
  std::shared_ptr<Waiter> pick_waiter();
  // Asks the idle connection whose slot `waiter` could have, idle the longest, to close; else,
  // with every slot taken, a connection of the client holding the most, as the shares allow.
  void evict_for(const Waiter& waiter);
  // Closes a waiting connection of the waiting clients that hold the most (of the one whose
  // connections had the most slot time, the newest), for one of `client`'s to take its place in
  // the full queue; false when none holds two more than `client`, or one more when `client`
  // holds nothing.
  bool displace_waiter(const ClientShare& client);
  // Asks a busy or idle connection of the client holding the most to give its slot up for
  // `waiter`, when the shares allow it; when they will once a slot has been held for
  // LEAVING_AFTER, asks again then.
  void leave_for(const Waiter& waiter);
  // Asks for the slots the waiting connections may take from others, in their order.
  void make_room();
  void rotate_at(SteadyClock::time_point at);
  // A waiting connection's handshake limit passed before it had a slot.
  void expire(const std::shared_ptr<Waiter>& waiter);

  asio::any_io_executor executor_;
  std::mutex lock_;  // guards live_, waiting_, clients_, rotation_, stopping_ and the shares' counts
  std::atomic<std::size_t> waiting_now_{0};  // waiting_'s size, written under the lock
  std::vector<std::shared_ptr<Slot>> live_;
  std::deque<std::shared_ptr<Waiter>> waiting_;
  std::map<ClientKey, std::shared_ptr<ClientShare>> clients_;
  std::size_t leaving_ = 0;      // slots asked to leave for another client, not yet given back
  asio::steady_timer rotation_;  // when a slot held LEAVING_AFTER may leave for a waiting client
  SteadyClock::time_point rotation_at_ = SteadyClock::time_point::max();  // max: not set
  bool stopping_ = false;
};

// The one deadline a connection runs under at a time; once it passes the socket is closed, which
// ends the read or write that waits. Set and fired on the connection's strand only.
class ConnectionDeadline {
 public:
  ConnectionDeadline(const asio::any_io_executor& executor, const std::shared_ptr<Stream>& stream,
                     const ServerState& state);
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
  ~ConnectionDeadline();
  // Replaces the deadline; `max()` is none.
  void set(SteadyClock::time_point at);
  void set_after(std::chrono::milliseconds limit) { set(SteadyClock::now() + limit); }
  void clear() { set(SteadyClock::time_point::max()); }

 private:
  struct Shared;
  static void arm(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

// The minimum body rate, measured over a sliding window of `request_body`: once a body has run
// a whole window, every window must bring `body_min_rate` bytes a second; bytes sent early earn
// no time later. What it keeps is a few marks of the running total (at most one per sixteenth of
// a window, each dated by its latest bytes, which errs by that much towards the client).
class BodyRate {
 public:
  BodyRate(const HttpServerDeadlines& d, SteadyClock::time_point since);
  // A new body from `since`, in the marks' room the last one left.
  void restart(SteadyClock::time_point since);
  void received(std::uint64_t n, SteadyClock::time_point now);
  // When the body falls short, should nothing more arrive: the first window that ends with
  // fewer than `need_` bytes in it.
  [[nodiscard]] SteadyClock::time_point deadline() const;
  // The server's own wait (the client is not read meanwhile) counts for nothing.
  void shift(SteadyClock::duration paused);

 private:
  // Marks per window at most: each is dated by its latest bytes.
  static constexpr int MARKS_PER_WINDOW = 16;
  struct Mark {
    SteadyClock::time_point at;
    std::uint64_t total;
  };
  std::chrono::milliseconds window_;
  std::uint64_t need_;
  SteadyClock::time_point since_;
  std::uint64_t total_ = 0;
  // Running totals, oldest first; none leaves `need_` bytes after it. A vector, as a deque
  // allocates even while empty, and a body holds a few marks at most.
  std::vector<Mark> marks_;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string_view content_type;  // empty: none
  bool allow_post = false;
  std::string_view retry_after = {};  // seconds, as the header says them; empty: none
};

struct Admitted {
  std::optional<std::string> key_id;
};

Answer plain(int status, std::string body);
// 503 past the buffer budget, counted.
Answer over_budget(const ServerState& state);

// The checks that run before any body byte is read. `certified` is the key id the connection's
// client certificate proved; with mutual TLS it is the request's sender and no bearer gate runs.
std::variant<Answer, Admitted> admit(const ServerState& state, const std::optional<std::string>& certified,
                                     std::string_view method, std::string_view target,
                                     const HttpHeaders& headers,
                                     std::optional<std::uint64_t> declared_length);

// One request's envelope handed to the edge: the answer already decided, or the verdict to wait
// for, and the request's part of the budget (the envelope holds it too while it is queued).
struct Handed {
  int status = 0;
  std::optional<OneShotReceiver<InboundVerdict>> verdict;
  std::shared_ptr<BufferCharge> held;
};

// One request's envelope as it goes to the edge, and its answer's part.
struct Handing {
  InboundEnvelope frame;
  Handed handed;
  bool waiting_for_room = false;  // the channel was full: `queue_when_room` sends `frame`
};

// Fills `handing`, made afresh. Takes the body and key id (they are left empty; a body copied into the
// envelope, one short of a large block, leaves its buffer's room, which the caller frees). Of the bytes
// `charge` holds, `share` go with the request (`held`) and its envelope: they are given back once it is
// answered and the edge is done with the envelope (judged, dropped, or answered 503 unjudged and dropped
// later). Queued at once while the channel has room, with no coroutine made for it.
void queue_frame(const ServerState& state, BufferCharge& charge, std::size_t share, BodyText& body,
                 std::optional<std::string>& key_id, Handing& handing);
// The same for a body that stays where it was read: its bytes are copied into the envelope.
void queue_frame(const ServerState& state, BufferCharge& charge, std::size_t share, std::string_view body,
                 std::optional<std::string>& key_id, Handing& handing);
// For a frame the full channel left waiting: queues it once there is room.
Awaitable<void> queue_when_room(const ServerState& state, Handing& handing);
// 202 only for an envelope the edge took; a refusal names its class, a malformed envelope is 400,
// one the edge could not check now (or did not judge in time) 503. The caller awaits
// `handed.verdict->receive_for(INBOUND_VERDICT_WAIT)` in its own frame, when there is a verdict
// to wait for: a coroutine of its own for the wait would be one more frame made a request.
Answer answer_of(const Handed& handed);  // no verdict to wait for: the answer already decided
Answer answer_of(OneShotWait how, std::optional<InboundVerdict>&& verdict);

// A request buffer grows to powers of two: its capacity, which is what stays resident and what
// the budget is charged, then depends on what it holds and not on the sizes of the reads.
// The capacity `make_room` gives `buffer` for `needed` bytes.
std::size_t room_for(const BodyText& buffer, std::size_t needed);
// The heap bytes `buffer` takes: none while its bytes fit in the string itself.
std::size_t resident(const BodyText& buffer);
void make_room(BodyText& buffer, std::size_t needed);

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

// Makes `buffer` room for what one read may bring (`wanted` bytes in all at most), charged to
// the connection before it is taken, with `others` the bytes it holds besides: a buffer grows
// only within the budget. False, nothing grown, when the charge would pass it.
bool charge_room(Connection& c, BodyText& buffer, std::size_t wanted, std::size_t others);

// Appends what one read brings; false on a broken or closed stream. `expect_wait`: as the
// stream's read has it.
Awaitable<bool> read_more(Connection& c, BodyText& into, bool expect_wait = false);

// Under the write deadline; the caller sets the deadline of what comes next.
Awaitable<bool> write_all(Connection& c, std::string_view bytes);
// After an early answer the client may still be sending the body it announced: what arrives
// within DRAIN_AFTER_REFUSAL is read and dropped (never kept), so closing does not reset the
// connection before the client has read the answer.
Awaitable<void> drain_briefly(Stream& stream);

// What a reader hands back to the connection's loop: the loan ended (closed, timed out, evicted,
// stopped), or bytes of a request it does not serve whole in one step (`in` holds them), or a
// request it took and could not answer at once: refused before its body, handed over and
// waiting for its verdict or for room in the channel, or answered in part.
struct Handback {
  enum class Kind : std::uint8_t { Ended, Read, Refused, Handed, Writing };
  static Handback ended() { return {}; }
  static Handback read() { return {Kind::Read, {}, {}, true, {}}; }
  static Handback refused(Answer answer) { return {Kind::Refused, std::move(answer), {}, true, {}}; }
  static Handback handed(Handing handing, bool keep_alive) {
    return {Kind::Handed, {}, std::move(handing), keep_alive, {}};
  }
  static Handback writing(std::string rest, bool keep_alive) {
    return {Kind::Writing, {}, {}, keep_alive, std::move(rest)};
  }
  Kind kind = Kind::Ended;
  std::optional<Answer> refusal;   // Refused
  std::optional<Handing> handing;  // Handed
  bool keep_alive = true;          // Handed, Writing
  std::string rest;                // Writing: the answer's bytes the socket did not take
};

// A kept-alive HTTP/1.1 connection between requests, lent to a reader: a thread of the
// listener's own that waits on the descriptors of all the connections lent to it at once and
// serves each request that comes whole in one read (nearly every one) with no wait, no
// coroutine and no thread crossing; anything else goes back to the connection's loop. Made once
// a connection; the loop it lends is suspended while it is lent, so what it names stays put.
struct Lent {
  Lent(Connection& connection, BodyText& buffer, RequestHead& request_head, HeadFields kept)
      : c(connection), in(buffer), head(request_head), fields(kept) {}
  Connection& c;
  BodyText& in;
  RequestHead& head;
  const HeadFields fields;
  int descriptor = -1;
  std::size_t reader = SIZE_MAX;  // the reader it goes to each time
  std::optional<OneShotSender<Handback>> back;
  bool served = false;  // by the step that just ran, a request: the idle time starts again
  // A request taken whose verdict is still to come: the reader answers it once it is there.
  std::optional<Handing> pending;
  bool pending_keep_alive = true;
  std::uint64_t pending_serial = 0;  // counts the requests that waited so
  // The reader's, under its lock.
  std::uint32_t place = UINT32_MAX;  // among the reader's lent connections, while lent
  bool serving = false;              // a step runs
  bool masked = false;               // its readiness is not asked for while `pending` waits
  bool read_full = false;            // what a reader reads ahead of an answer fills its part
  SteadyClock::time_point idle_until{};
  SteadyClock::time_point verdict_due{};  // of `pending`
  SteadyClock::time_point due_at{};       // of its entry among the reader's deadlines
  std::uint64_t loan = 0;                 // the reader's count of its loans, at this one
  std::uint64_t waited = 0;               // the `pending_serial` a wait was made for
};

// A reader's step on `lent`'s readiness: every request the bytes hold whole is served; one whose
// verdict is still to come is left in `lent.pending`. None while the connection stays lent.
// `now` is the time the reader woke at.
std::optional<Handback> serve_lent(Lent& lent, SteadyClock::time_point now);
// The answer of `lent.pending`, its verdict there (or, `timed_out`, never come), and what follows.
std::optional<Handback> answer_pending(Lent& lent, bool timed_out, SteadyClock::time_point now);
// Bytes that come while `lent.pending` waits (a client that sends before it reads): kept for
// after the answer, as far as `read_full` allows.
std::optional<Handback> read_ahead(Lent& lent);

// The protocol loops; `in` holds what was read before the protocol was known.
Awaitable<void> serve_http1(Connection& c, BodyText& in);
Awaitable<void> serve_http2(Connection& connection, BodyText& in);

}  // namespace morva::edge::https_serving
