// TCP client connect loop, server accept loop and connection tasks.
#include "mesh-std/interfaces/tcp.hpp"

#include "base/log.hpp"
#include "mesh-std/interfaces/reconnect_wait.hpp"
#include "mesh-std/interfaces/stream_io.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <tuple>
#include <vector>

namespace morva::mesh {

namespace {

using asio::ip::tcp;
using iface::ACCEPT_ERROR_PAUSE;
using iface::Awaitable;
using iface::Clock;
using iface::endpoint_text;
using iface::error_text;
using iface::log;
using iface::make_slot_channels;
using iface::REGISTRATION_POLL;
using iface::run_stream_io;
using iface::runtime;
using iface::SlotChannels;
using iface::spawn;
using iface::StreamActivity;
using iface::StreamDeadlines;
using iface::TaskSignal;
using iface::watch_channels;

constexpr int LISTEN_BACKLOG = 128;

// Sets the connection's options; how long its peer may then answer nothing before the connection
// counts as dead: the keep-alive's own bound and one more probe, or zero (no bound) when the
// keep-alive could not be set, since then the kernel draws no answers from a quiet peer. The
// kernel alone does not always end a dead connection (a probe it counts as not sent never counts
// against it), and a client with nothing to send would hold one until the path came back.
std::chrono::milliseconds set_connection_options(tcp::socket& socket, const TcpKeepalive& keepalive) {
  const int fd = socket.native_handle();
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto seconds = [](std::chrono::seconds value) {
    return static_cast<int>(std::clamp<std::chrono::seconds::rep>(value.count(), 1, 32767));
  };
  const int idle = seconds(keepalive.idle);
  const int interval = seconds(keepalive.interval);
  const int count = static_cast<int>(std::clamp(keepalive.count, 1U, 127U));
  const bool probing = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                       ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                       ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
                       ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
  if (!probing) return std::chrono::milliseconds(0);
  // Bytes unacknowledged this long end the connection as unanswered probes do: retransmissions
  // alone would hold a cut connection for minutes.
  const auto user_timeout_ms = static_cast<unsigned>((idle + interval * count) * 1000);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  return std::chrono::seconds(idle + interval * (count + 1));
}

tcp::endpoint to_endpoint(const SocketAddress& address) {
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address.ip, ec);
  if (ip.is_v6()) {
    asio::ip::address_v6 v6 = ip.to_v6();
    v6.scope_id(address.scope_id);
    ip = v6;
  }
  return {ip, address.port};
}

std::string address_text(const SocketAddress& address) {
  return endpoint_text(to_endpoint(address).address(), address.port);
}

struct ClientState {
  TcpClientSettings settings;
  Sender<Bytes> rx;
  Receiver<OutboundFrame> tx;
  std::shared_ptr<InterfaceTraffic> traffic;
  std::shared_ptr<TaskSignal> signal;
};

// How often a connect attempt that meets silence starts a fresh socket, and how many of its
// sockets wait for an answer at once. The kernel sends a socket's SYN again 1 s after the first,
// then backs off (3, 7, 15 s), so one socket left to it finds a path that came back only seconds
// after; a fresh one every 2 s keeps a SYN leaving every second, so a heal is found within a second,
// and a socket waits 4 s before the one after next replaces it, so a slow path still connects.
constexpr auto TRY_PACE = std::chrono::seconds(2);
constexpr std::size_t SOCKETS_IN_FLIGHT = 2;

// Connects `socket` within `timeout`; the error text on failure. The first socket to connect wins
// and the others are closed; the first error (a refusal, an unreachable network) ends the attempt.
Awaitable<std::optional<std::string>> connect_once(tcp::socket& socket, const tcp::endpoint& target,
                                                   std::chrono::milliseconds timeout, TaskSignal& signal) {
  struct Try {
    explicit Try(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    bool done = false;
    asio::error_code error;
  };
  std::vector<std::shared_ptr<Try>> tries;
  const auto close_all = [&tries] {
    for (const std::shared_ptr<Try>& attempt : tries) {
      asio::error_code ignored;
      attempt->socket.close(ignored);
    }
    tries.clear();
  };
  const auto deadline = Clock::now() + timeout;
  auto next_try = Clock::now();
  for (;;) {
    const auto answered = std::ranges::find_if(tries, [](const auto& attempt) { return attempt->done; });
    if (answered != tries.end()) {
      const std::shared_ptr<Try> attempt = *answered;
      tries.erase(answered);
      close_all();
      if (attempt->error) co_return error_text(attempt->error);
      socket = std::move(attempt->socket);
      co_return std::nullopt;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      close_all();
      co_return std::string("connect attempt timed out");
    }
    if (now >= next_try) {
      if (tries.size() >= SOCKETS_IN_FLIGHT) {
        asio::error_code ignored;
        tries.front()->socket.close(ignored);
        tries.erase(tries.begin());
      }
      auto attempt = std::make_shared<Try>(runtime());
      attempt->socket.async_connect(target, [attempt, wake = signal.hook()](const asio::error_code& error) {
        attempt->done = true;
        attempt->error = error;
        wake();
      });
      tries.push_back(std::move(attempt));
      next_try = now + TRY_PACE;
    }
    (void)co_await signal.wait_until(std::min(deadline, next_try));
  }
}

Awaitable<void> sleep_for(std::chrono::milliseconds duration, TaskSignal& signal) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) (void)co_await signal.wait_until(deadline);
}

// A connection the server ends this soon after it was made, before sending a byte, was turned
// away by its listener (a connection limit), not lost on the way.
constexpr auto REFUSED_WITHIN = std::chrono::seconds(1);
// A reconnection's notice to the node, given once the connection is no refusal: its peer
// completed a frame, or it outlived REFUSED_WITHIN; never for a connection that has ended.
struct ReconnectNotice {
  Sender<InterfaceId> notices;
  InterfaceId id = 0;
  std::atomic<bool> told{false};
  std::atomic<bool> ended{false};
  void tell() {
    if (ended.load() || told.exchange(true)) return;
    (void)notices.send_distinct(id);
  }
};

Awaitable<void> tell_past_refusal_window(std::shared_ptr<ReconnectNotice> notice) {
  const std::shared_ptr<TaskSignal> signal = TaskSignal::create();
  co_await sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(REFUSED_WITHIN), *signal);
  notice->tell();
}

Awaitable<void> connect_loop(std::shared_ptr<ClientState> state) {
  ClientState& st = *state;
  const TcpClientSettings& settings = st.settings;
  const tcp::endpoint target = to_endpoint(settings.target);
  const std::string target_text = address_text(settings.target);
  ReconnectWait waits(settings.reconnect_first_wait, settings.reconnect_interval,
                      std::make_unique<OsRandomSource>());
  std::uint64_t attempts = 0;
  bool has_connected = false;
  std::uint64_t refusals = 0;  // connections in a row the server turned away
  for (;;) {
    tcp::socket socket(runtime());
    std::optional<std::string> failure =
        co_await connect_once(socket, target, settings.connect_timeout, *st.signal);
    if (failure) {
      // Once per outage: a peer never reached may be a wrong address (the operator's to check),
      // one reached before is a peer restarting; the retries after the first say nothing new.
      if (attempts > 0)
        log().debug("{}: connect to {} failed: {}", settings.name, target_text, *failure);
      else if (has_connected)
        log().info("{}: connect to {} failed: {}; retrying until it answers", settings.name, target_text,
                   *failure);
      else
        log().warn("{}: connect to {} failed: {}; retrying (check the address and that the peer runs)",
                   settings.name, target_text, *failure);
    } else {
      const std::chrono::milliseconds unanswered = set_connection_options(socket, settings.keepalive);
      const bool reconnection = has_connected;
      has_connected = true;
      attempts = 0;
      // While the server turns this client away, its tries were told once.
      log().log(refusals > 0 ? spdlog::level::debug : spdlog::level::info, "{}: connected to {}",
                settings.name, target_text);
      // A refused try is no reconnection: the node hears of one once the connection shows it is
      // served (the links over the last connection end then, and the destinations are announced).
      std::shared_ptr<ReconnectNotice> notice;
      StreamActivity activity;
      if (reconnection && settings.reconnected.valid()) {
        notice = std::make_shared<ReconnectNotice>();
        notice->notices = settings.reconnected;
        notice->id = settings.id;
        activity.first_framed = [notice] { notice->tell(); };
        spawn(tell_past_refusal_window(notice));
      }
      const auto connected_at = Clock::now();
      const std::uint64_t read_before = st.traffic->rx_bytes.load();
      StreamDeadlines deadlines;
      deadlines.unanswered = unanswered;
      co_await run_stream_io(socket, "TCP interface", settings.name, st.rx, st.tx, st.traffic, st.signal,
                             deadlines, &activity);
      if (notice) notice->ended = true;
      if (st.rx.is_closed() || st.tx.senders_gone()) {
        // The node dropped the interface: its own stop, not a lost connection.
        log().debug("{}: closed with the node, no reconnect", settings.name);
        co_return;
      }
      // The node ends what rode this connection now, by its loss, not by a link's stale time.
      if (settings.lost.valid()) {
        Sender<InterfaceId> lost = settings.lost;
        (void)lost.send_distinct(settings.id);
      }
      const Clock::duration lasted = Clock::now() - connected_at;
      const bool framed = activity.first_frame.load() != 0;
      waits.connection_lost(framed);
      if (lasted < REFUSED_WITHIN && st.traffic->rx_bytes.load() == read_before) {
        waits.refused();
        if (refusals++ == 0)
          log().warn(
              "{}: {} closed the connection at once, before sending anything: its listener turns this client "
              "away (a connection limit per client address, max_connections_per_client, or its total); "
              "trying "
              "again less and less often, up to every {} s (where more nodes share this address, ask its "
              "operator to raise the limit, or connect elsewhere)",
              settings.name, target_text, ReconnectWait::LONGEST_WAIT.count() / 1000);
      } else {
        if (refusals > 0)
          log().info("{}: {} took the connection after {} refused", settings.name, target_text, refusals);
        refusals = 0;
        // A peer stopping closes the connection as a crash does; the reconnects tell the rest.
        log().info("{}: connection lost, will reconnect", settings.name);
      }
    }
    ++attempts;
    if (settings.max_reconnect_tries && attempts >= *settings.max_reconnect_tries) {
      log().error("{}: max reconnect attempts ({}) reached", settings.name, *settings.max_reconnect_tries);
      co_return;
    }
    if (st.rx.is_closed()) {
      log().debug("{}: event loop shut down, stopping reconnect", settings.name);
      co_return;
    }
    const std::chrono::milliseconds wait = waits.take(Clock::now());
    log().log(attempts == 1 && refusals <= 1 ? spdlog::level::info : spdlog::level::debug,
              "{}: reconnecting in {} ms (attempt {})", settings.name, wait.count(), attempts);
    co_await sleep_for(wait, *st.signal);
  }
}

// The connections a server holds open, in all and per client address. Shared by the accept loop
// and the connection tasks, which may end on another thread at exit; `mutex` guards both.
class ConnectionShares {
 public:
  explicit ConnectionShares(const TcpListenerLimits& limits) : limits_(limits) {}

  struct Admission {
    std::uint64_t ticket = 0;
    std::function<void()> evicted;  // shuts down the connection whose place was taken, if any
  };

  enum class Refusal : std::uint8_t { ClientShareFull, ServerFull };

  // Takes a place for a connection from `client`; refused when the client's share is full, or when
  // the server is full and no address holding more than `client` does (counting a place it lost
  // lately as held) has a connection that may be given up.
  std::expected<Admission, Refusal> take(const asio::ip::address& client) {
    std::lock_guard lock(mutex_);
    promote_framed_trials();
    // A known peer's connection holds a place kept for it, on top of the shares: it counts
    // against no address (nodes behind one NAT, two nodes on one host) and fills none of the rest.
    const std::map<asio::ip::address, std::size_t> shares = strangers_by_address();
    const auto mine = shares.find(client);
    const std::size_t held = mine == shares.end() ? 0 : mine->second;
    if (held >= limits_.max_connections_per_client) return std::unexpected(Refusal::ClientShareFull);
    std::size_t strangers = 0;
    for (const auto& [address, count] : shares) strangers += count;
    const std::size_t trials = on_trial();
    Admission admission;
    bool newcomer_place = false;
    bool trial = false;
    const auto now = Clock::now();
    const bool lost = lost_lately(client, now);
    // An address holding nothing that never gave up a place is a newcomer: places kept for
    // newcomers come on top, so that however many addresses hold their one connection each
    // (nodes that frame steadily, which give way to nobody holding less), a newcomer gets in.
    // One that gave up a place had its turn, however long it waits before it asks again (a
    // client turned away backs off), so a flood's addresses never turn a newcomer's place over.
    const bool newcomer = held == 0 && !lost_.contains(client);
    const bool full =
        strangers >= limits_.max_connections || held_.size() >= limits_.max_connections * KEPT_PLACES_FACTOR;
    if (full) {
      const std::size_t room_for_newcomers = limits_.newcomer_places;
      if (newcomer && strangers - trials < limits_.max_connections + room_for_newcomers &&
          held_.size() - trials < limits_.max_connections * KEPT_PLACES_FACTOR + room_for_newcomers) {
        newcomer_place = true;
      } else {
        auto victim = choose_victim(shares, held + (lost ? 1 : 0));
        if (victim == held_.end() && newcomer) victim = quietest_newcomer_place();
        // Every newcomer place is held by one that framed: the newcomer waits on trial for a
        // frame of its own, and only then takes one of those places (the trials turn over among
        // themselves, the quietest first, while none frames).
        if (victim == held_.end() && newcomer && room_for_newcomers > 0) {
          if (trials >= room_for_newcomers) victim = quietest_trial();
          trial = trials < room_for_newcomers || victim != held_.end();
        }
        if (victim == held_.end() && !trial) {
          // Still asking: the memory runs from its last try.
          if (held == 0 && lost_.contains(client)) remember_loss(client, now);
          return std::unexpected(Refusal::ServerFull);
        }
        if (victim != held_.end()) {
          newcomer_place = newcomer && !trial && victim->second.newcomer_place;
          admission.evicted = std::move(victim->second.close);
          remember_loss(victim->second.client, now);
          release(victim);
        }
      }
    }
    admission.ticket = ++last_ticket_;
    const bool came_as_newcomer = newcomer && full && limits_.newcomer_places > 0;
    held_.emplace(admission.ticket,
                  Held{client, Clock::now(), {}, {}, {}, newcomer_place, trial, came_as_newcomer});
    return admission;
  }

  // What the place's connection shows and how to close it, once it runs.
  void attach(std::uint64_t ticket, std::shared_ptr<StreamActivity> activity,
              std::shared_ptr<const InterfaceTraffic> traffic, std::function<void()> close) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(ticket);
    if (it == held_.end()) return;
    it->second.activity = std::move(activity);
    it->second.traffic = std::move(traffic);
    it->second.close = std::move(close);
  }

  void give_back(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(ticket); it != held_.end()) release(it);
  }

 private:
  struct Held {
    asio::ip::address client;
    Clock::time_point accepted_at;
    std::shared_ptr<StreamActivity> activity;
    std::shared_ptr<const InterfaceTraffic> traffic;
    std::function<void()> close;
    bool newcomer_place = false;  // taken beyond the strangers' places, by an address holding none
    bool on_trial = false;        // a newcomer waiting for its first frame to take a newcomer place
    // It came as a newcomer to a full listener that keeps places for newcomers: whichever place it
    // took, once it framed no connection that has not takes it.
    bool newcomer = false;
  };
  using Places = std::map<std::uint64_t, Held>;

  static bool framed(const Held& h) { return h.activity && h.activity->last_frame.load() != 0; }

  std::size_t on_trial() const {
    return static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), [](const auto& entry) {
      return entry.second.on_trial && !known(entry.second);
    }));
  }

  // Of the places that can be closed and `fits`, the one taken longest ago.
  template <typename Fits>
  Places::iterator taken_longest_ago(Fits&& fits) {
    auto oldest = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      const Held& h = it->second;
      if (!h.close || !fits(h)) continue;
      if (oldest == held_.end() || h.accepted_at < oldest->second.accepted_at) oldest = it;
    }
    return oldest;
  }

  // The trial that has sent nothing longest (one that framed waits for its promotion).
  Places::iterator quietest_trial() {
    return taken_longest_ago([](const Held& h) { return h.on_trial && !framed(h); });
  }

  // A newcomer on trial that has framed takes a newcomer place: a free one, else the quietest,
  // else the one held longest of those whose newcomers framed (a newcomer that framed gives way
  // only to another that framed). Its connection is shut down here; it gives its place back as it
  // ends.
  void promote_framed_trials() {
    const auto now = Clock::now();
    for (auto& [ticket, h] : held_) {
      if (!h.on_trial || !framed(h)) continue;
      const auto placed = static_cast<std::size_t>(std::count_if(
          held_.begin(), held_.end(), [](const auto& entry) { return entry.second.newcomer_place; }));
      if (placed >= limits_.newcomer_places) {
        auto victim = quietest_newcomer_place();
        if (victim == held_.end()) victim = longest_held_newcomer_place();
        if (victim == held_.end()) continue;
        if (victim->second.close) victim->second.close();
        remember_loss(victim->second.client, now);
        release(victim);
      }
      h.on_trial = false;
      h.newcomer_place = true;
    }
  }

  Places::iterator longest_held_newcomer_place() {
    return taken_longest_ago([](const Held& h) { return h.newcomer_place && !known(h); });
  }

  // The newcomer place of a stranger that has completed no frame and was taken longest ago: it
  // has sent nothing longest. A newcomer that framed keeps its place, so a stream of idle arrivals
  // turns over only its own places; the address it held from then asks as one that gave up a place.
  Places::iterator quietest_newcomer_place() {
    return taken_longest_ago([](const Held& h) { return h.newcomer_place && !known(h) && !framed(h); });
  }

  static bool known(const Held& h) {
    return h.traffic && h.traffic->known_peer.load(std::memory_order_relaxed);
  }
  // Whether the connection carries a completed link now, or carried one and framed lately (a
  // peer that opens a link for each envelope closes it between them).
  static bool working_link(const Held& h, Clock::time_point now) {
    if (!h.traffic) return false;
    if (h.traffic->linked.load(std::memory_order_relaxed)) return true;
    if (!h.traffic->linked_once.load(std::memory_order_relaxed) || !h.activity) return false;
    const Clock::rep framed = h.activity->last_frame.load();
    return framed != 0 && now - Clock::time_point(Clock::duration(framed)) < LINKED_FRAMED_LATELY;
  }
  // The places of connections that are not a known peer's, by address.
  std::map<asio::ip::address, std::size_t> strangers_by_address() const {
    std::map<asio::ip::address, std::size_t> shares;
    for (const auto& [ticket, h] : held_)
      if (!known(h)) ++shares[h.client];
    return shares;
  }

  // Whether the connection has framed over STEADY_SPAN at least: a peer that goes on talking,
  // unlike one that said its piece on connecting (a handshake, a burst) and holds the place since.
  static bool steady(const Held& h) {
    if (!h.activity) return false;
    const Clock::rep first = h.activity->first_frame.load();
    return first != 0 && Clock::duration(h.activity->last_frame.load() - first) >= STEADY_SPAN;
  }

  // A connection that carries a link to a peer the host knows keeps its place (a registered
  // peer's, or one this node opened). Room is made from the others of the addresses holding more
  // than `held` (one that frames steadily, of those holding two more): first from connections that stopped
  // framing after their first words, then from those that frame steadily; within either, from those without a
  // working link first, so that a link completed (a node met through discovery, a relay, a peer the host has
  // not decided on) keeps its place ahead of connections that linked nothing, and a peer that goes on framing
  // keeps its place ahead of a flood's connections that linked once and went quiet. Among equals,
  // those of the address holding the most go first, so what unknown peers hold is shared max-min
  // by address. Of that address, one that never completed a frame goes first, else the one held
  // longest, so a newcomer keeps the place it took (through its handshake) while the flood that
  // filled the server turns over its own.
  Places::iterator choose_victim(const std::map<asio::ip::address, std::size_t>& shares, std::size_t held) {
    using Rank = std::tuple<bool, bool, std::size_t, bool, Clock::time_point>;
    auto best = held_.end();
    Rank best_rank{};
    const auto now = Clock::now();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      const Held& h = it->second;
      if (!h.close || known(h)) continue;
      // A newcomer that framed gives way to no connection that has not.
      if (h.newcomer && framed(h)) continue;
      const std::size_t count = shares.at(h.client);
      const bool talks = steady(h);
      // One that frames steadily gives way only to an address holding two fewer: to one holding
      // one fewer (a flood's address asking again) it would only change hands with a quiet one.
      if (count <= held + (talks ? 1 : 0)) continue;
      const bool framed = h.activity && h.activity->last_frame.load() != 0;
      const Rank rank{talks, working_link(h, now), std::numeric_limits<std::size_t>::max() - count, framed,
                      h.accepted_at};
      if (best != held_.end() && rank >= best_rank) continue;
      best = it;
      best_rank = rank;
    }
    return best;
  }

  // An address that gave up a place to make room is no newcomer while it is remembered, and
  // asks for one again as if it still held it for LOSS_MEMORY from its last refused try: it
  // cannot take a place back from an address holding as many as it did, so a flood from more
  // addresses than there are places stops turning the server over once each of its addresses
  // has lost one, and a newcomer keeps the place it took.
  static constexpr auto LOSS_MEMORY = std::chrono::seconds(30);
  // A connection that carried a link stays one with a working link while it frames this often.
  static constexpr auto LINKED_FRAMED_LATELY = std::chrono::seconds(120);
  // Frames this far apart make a connection one that frames steadily.
  static constexpr auto STEADY_SPAN = std::chrono::seconds(2);
  // Known peers' kept places come on top of the shares, up to as many again.
  static constexpr std::size_t KEPT_PLACES_FACTOR = 2;
  // Addresses that gave up a place remembered at most; past it, the older half by their last
  // refused try goes (the bound holds against a flood of fresh addresses).
  static constexpr std::size_t LOSSES_KEPT = 4096;

  bool lost_lately(const asio::ip::address& client, Clock::time_point now) const {
    const auto it = lost_.find(client);
    return it != lost_.end() && now - it->second < LOSS_MEMORY;
  }

  void remember_loss(const asio::ip::address& client, Clock::time_point now) {
    lost_.insert_or_assign(client, now);
    if (lost_.size() <= LOSSES_KEPT) return;
    std::vector<Clock::time_point> times;
    times.reserve(lost_.size());
    for (const auto& entry : lost_) times.push_back(entry.second);
    const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    const Clock::time_point cut = *middle;
    std::erase_if(lost_, [&](const auto& entry) { return entry.second <= cut; });
  }

  void release(Places::iterator it) { held_.erase(it); }

  TcpListenerLimits limits_;
  std::mutex mutex_;
  std::uint64_t last_ticket_ = 0;
  Places held_;
  std::map<asio::ip::address, Clock::time_point> lost_;  // when each address last gave up a place
};

// A connection's place in its server's shares, given back when the connection ends.
class SharePlace {
 public:
  SharePlace(std::shared_ptr<ConnectionShares> shares, std::uint64_t ticket)
      : shares_(std::move(shares)), ticket_(ticket) {}
  SharePlace(SharePlace&& other) noexcept : shares_(std::move(other.shares_)), ticket_(other.ticket_) {}
  SharePlace(const SharePlace&) = delete;
  SharePlace& operator=(const SharePlace&) = delete;
  SharePlace& operator=(SharePlace&&) = delete;
  ~SharePlace() {
    if (shares_) shares_->give_back(ticket_);
  }

 private:
  std::shared_ptr<ConnectionShares> shares_;
  std::uint64_t ticket_;
};

struct ConnectionState {
  std::string name;
  tcp::socket socket;
  Sender<Bytes> rx;
  Receiver<OutboundFrame> tx;
  std::shared_ptr<InterfaceTraffic> traffic;
  std::shared_ptr<TaskSignal> signal;
  StreamDeadlines deadlines;
  std::shared_ptr<StreamActivity> activity;
  SharePlace place;
};

Awaitable<void> run_connection(std::shared_ptr<ConnectionState> state) {
  co_await run_stream_io(state->socket, "TCP interface", state->name, state->rx, state->tx, state->traffic,
                         state->signal, state->deadlines, state->activity.get());
  // Ending drops both channel ends: queued frames are discarded, the driver sees the close.
}

InterfaceSlot spawn_tcp_connection_interface(InterfaceId id, std::string name, tcp::socket socket,
                                             const asio::ip::address& client,
                                             const TcpServerSettings& settings, ConnectionShares& shares,
                                             std::uint64_t ticket, SharePlace place,
                                             std::chrono::milliseconds unanswered) {
  SlotChannels channels = make_slot_channels(id, name, settings.capacity);
  channels.slot.ifac = settings.ifac;
  channels.slot.mtu = TCP_HW_MTU;
  channels.slot.source = client.to_string();
  const TcpListenerLimits& limits = settings.limits;
  auto state = std::make_shared<ConnectionState>(
      ConnectionState{std::move(name), std::move(socket), std::move(channels.rx), std::move(channels.tx),
                      channels.slot.traffic, TaskSignal::create(),
                      StreamDeadlines{limits.idle, limits.frame, limits.first_frame, unanswered},
                      std::make_shared<StreamActivity>(), std::move(place)});
  // A shut-down socket reads as the end of stream, so the connection's own loop ends it.
  shares.attach(ticket, state->activity, state->traffic, [weak = std::weak_ptr<ConnectionState>(state)] {
    if (auto connection = weak.lock()) {
      asio::error_code ignored;
      connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
  });
  watch_channels(state->tx, state->rx, state->signal);
  spawn(run_connection(std::move(state)));
  return std::move(channels.slot);
}

struct ServerState {
  tcp::acceptor acceptor;
  TcpServerSettings settings;
  std::shared_ptr<TaskSignal> signal;
  std::shared_ptr<ConnectionShares> shares;
};

// Waits for room on the registration channel; false when the driver is gone. Other producers
// may share the channel, so room is looked for by polling.
Awaitable<bool> hand_over(Sender<InterfaceSlot>& registrations, InterfaceSlot slot, TaskSignal& signal) {
  for (;;) {
    if (registrations.is_closed()) co_return false;
    if (registrations.free_places() > 0)
      co_return registrations.try_send(std::move(slot)) == SendResult::Sent;
    (void)co_await signal.wait_until(Clock::now() + std::chrono::milliseconds(10));
  }
}

// A refused connection, told once a minute per client address: more nodes behind one address (a
// host, a NAT) than the share allows is the operator's to mend, a flood is seen in the counts.
void log_refusal(const TcpServerSettings& settings, const asio::ip::address& client,
                 ConnectionShares::Refusal refusal) {
  const std::string listen = address_text(settings.listen);
  if (refusal == ConnectionShares::Refusal::ClientShareFull) {
    ::morva::log::log_summarised(
        "mesh_std::interfaces", ::morva::log::LogLevel::Warn, "tcp_refused_client_share", client.to_string(),
        "TCP connection refused: its address holds max_connections_per_client connections already; "
        "where more nodes share that address (one host, a NAT), raise max_connections_per_client where the "
        "listener is set: its TCPServerInterface entry, or the edge's start setting of that name",
        {::morva::log::LogField("listener", listen),
         ::morva::log::LogField("max_connections_per_client",
                                std::to_string(settings.limits.max_connections_per_client))});
    return;
  }
  ::morva::log::log_summarised(
      "mesh_std::interfaces", ::morva::log::LogLevel::Info, "tcp_refused_server_full", client.to_string(),
      "TCP connection refused: the listener holds all its places for peers it does not know",
      {::morva::log::LogField("listener", listen),
       ::morva::log::LogField("max_connections", std::to_string(settings.limits.max_connections))});
}

Awaitable<void> accept_tcp_connections(std::shared_ptr<ServerState> state) {
  ServerState& st = *state;
  struct Accepted {
    bool done = false;
    asio::error_code error;
    tcp::socket socket;
    tcp::endpoint peer;
  };
  for (;;) {
    auto accepted = std::make_shared<Accepted>(Accepted{false, {}, tcp::socket(runtime()), {}});
    st.acceptor.async_accept(accepted->socket, accepted->peer,
                             [accepted, s = st.signal](const asio::error_code& error) {
                               accepted->done = true;
                               accepted->error = error;
                               s->notify();
                             });
    while (!accepted->done) {
      if (st.settings.new_interfaces.is_closed()) {
        log().debug("TCP server shutting down (event loop exited)");
        asio::error_code ignored;
        st.acceptor.close(ignored);
        co_return;
      }
      (void)co_await st.signal->wait_until(Clock::now() + REGISTRATION_POLL);
    }
    if (accepted->error) {
      log().warn("TCP accept error: {}", error_text(accepted->error));
      co_await sleep_for(ACCEPT_ERROR_PAUSE, *st.signal);
      continue;
    }
    const asio::ip::address client = accepted->peer.address();
    std::expected<ConnectionShares::Admission, ConnectionShares::Refusal> admission = st.shares->take(client);
    if (!admission) {
      // Closed before any byte is read or any id is taken: a peer over its share costs nothing.
      // The reset tells the client at once that it was turned away, not lost on the way.
      log_refusal(st.settings, client, admission.error());
      const ::linger reset{1, 0};
      (void)::setsockopt(accepted->socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      asio::error_code ignored;
      accepted->socket.close(ignored);
      continue;
    }
    if (admission->evicted) {
      log().debug("TCP connection closed to make room for {}", endpoint_text(client, accepted->peer.port()));
      admission->evicted();
    }
    SharePlace place(st.shares, admission->ticket);
    const InterfaceId id = st.settings.next_interface_id->fetch_add(1);
    const std::string name = "tcp_server/" + endpoint_text(client, accepted->peer.port());
    const std::chrono::milliseconds unanswered =
        set_connection_options(accepted->socket, st.settings.keepalive);
    InterfaceSlot slot =
        spawn_tcp_connection_interface(id, name, std::move(accepted->socket), client, st.settings, *st.shares,
                                       admission->ticket, std::move(place), unanswered);
    log().debug("Accepted connection: {} ({})", name, format_interface_index(id));
    if (!co_await hand_over(st.settings.new_interfaces, std::move(slot), *st.signal)) {
      asio::error_code ignored;
      st.acceptor.close(ignored);
      co_return;
    }
  }
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty())
    return std::nullopt;
  SocketAddress out;
  out.port = port;
  if (text.starts_with('[')) {
    const auto percent = host.find('%');
    if (percent != std::string_view::npos) {
      const std::string_view scope = host.substr(percent + 1);
      const auto [scope_end, scope_error] =
          std::from_chars(scope.data(), scope.data() + scope.size(), out.scope_id);
      if (scope_error != std::errc{} || scope_end != scope.data() + scope.size() || scope.empty())
        return std::nullopt;
      host = host.substr(0, percent);
    }
    asio::error_code ec;
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    out.ip = v6.to_string();
    return out;
  }
  asio::error_code ec;
  const asio::ip::address_v4 v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  out.ip = v4.to_string();
  return out;
}

InterfaceSlot spawn_tcp_client_interface(TcpClientSettings settings) {
  SlotChannels channels = make_slot_channels(settings.id, settings.name, settings.capacity);
  channels.slot.mtu = TCP_HW_MTU;
  auto state = std::make_shared<ClientState>();
  state->rx = std::move(channels.rx);
  state->tx = std::move(channels.tx);
  state->traffic = channels.slot.traffic;
  state->signal = TaskSignal::create();
  state->settings = std::move(settings);
  watch_channels(state->tx, state->rx, state->signal);
  spawn(connect_loop(std::move(state)));
  return std::move(channels.slot);
}

std::expected<void, StackError> spawn_tcp_server_interface(TcpServerSettings settings) {
  const tcp::endpoint endpoint = to_endpoint(settings.listen);
  tcp::acceptor acceptor(runtime());
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) return std::unexpected(StackError::io(error_text(ec)));
  log().info("TCP server listening on {}", address_text(settings.listen));
  auto shares = std::make_shared<ConnectionShares>(settings.limits);
  auto state = std::make_shared<ServerState>(
      ServerState{std::move(acceptor), std::move(settings), TaskSignal::create(), std::move(shares)});
  spawn(accept_tcp_connections(std::move(state)));
  return {};
}

}  // namespace morva::mesh
