#include "edge/transport/https_server_readers.hpp"

#include "base/fork_pause.hpp"
#include "base/log.hpp"
#include "base/process_exit.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <pthread.h>
#include <queue>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace morva::edge::https_serving {

// A loan among a reader's: where its connection stands and which loan it is. A reader counts its
// loans, so one since ended (its connection perhaps gone, its place another's) finds nothing.
struct Ticket {
  std::uint32_t place = UINT32_MAX;
  std::uint32_t loan = 0;  // the low bits of `Lent::loan`
  [[nodiscard]] std::uint64_t word() const { return std::uint64_t{loan} << 32 | place; }
  static Ticket of(std::uint64_t word) {
    return {static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word >> 32)};
  }
  bool operator==(const Ticket&) const = default;
};
// The two descriptors of a reader's own in its epoll; no loan has their place.
constexpr Ticket WAKE_TICKET{UINT32_MAX, 0};
constexpr Ticket BELL_TICKET{UINT32_MAX, 1};

// Where a verdict that settles tells the reader waiting for it: an eventfd in the reader's epoll
// and the connections told. Shared with the waits, which may outlive the reader.
struct ReaderBell {
  ReaderBell() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ReaderBell(const ReaderBell&) = delete;
  ReaderBell& operator=(const ReaderBell&) = delete;
  ~ReaderBell() {
    if (fd >= 0) ::close(fd);
  }
  void ring(Ticket ticket, std::uint64_t serial) {
    {
      std::scoped_lock held(lock);
      rung.emplace_back(ticket, serial);
    }
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  }
  const int fd;
  std::mutex lock;  // guards rung
  std::vector<std::pair<Ticket, std::uint64_t>> rung;
};

// Held by its thread as well as by its listener's readers: a step may end the listener (its last
// connection's frame dropped there, at the context's shutdown), and the reader then outlives it
// until the step returns.
struct Readers::Reader final : StoppedAtShutdown, std::enable_shared_from_this<Reader> {
  explicit Reader(std::chrono::milliseconds idle);
  ~Reader() override;

  // False when no thread could start.
  bool start();
  void run();
  void stop() override;
  [[nodiscard]] bool on_own_thread() const { return std::this_thread::get_id() == thread_id; }
  void tell() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof(one));
  }
  // What a step is for: bytes (or a hang-up) on the descriptor, the pending request's verdict
  // come, or its time past.
  enum class Why : std::uint8_t { Readable, Verdict, VerdictLate };
  // One step of the loan, unless it was handed back or withdrawn meanwhile (or, for a verdict,
  // its request `serial` is no longer the one pending). `now`: when the reader woke.
  void step(Ticket ticket, Why why, SteadyClock::time_point now, std::uint64_t serial = 0);
  // Under `lock`, after a step that kept `lent`: its pending request waits, or reading goes on.
  void after_step(Lent& lent, SteadyClock::time_point now);
  void set_events(const Lent& lent, std::uint32_t events) const;
  // Under `lock`, `lent` lent here: it leaves the reader.
  void hand_back(std::unique_lock<std::mutex>& held, Lent& lent, Handback back);
  // Under `lock`: the connections whose idle time passed are handed back, those whose verdict
  // is late returned; `timeout` is what the next wait may take.
  std::vector<std::pair<Ticket, std::uint64_t>> expire(std::unique_lock<std::mutex>& held,
                                                       SteadyClock::time_point now, int& timeout);

  // Under `lock`: the connection lent here with `ticket`, if it still is.
  [[nodiscard]] Lent* find(Ticket ticket) const {
    if (ticket.place >= places.size()) return nullptr;
    Lent* lent = places[ticket.place];
    return lent != nullptr && static_cast<std::uint32_t>(lent->loan) == ticket.loan ? lent : nullptr;
  }
  [[nodiscard]] static Ticket ticket_of(const Lent& lent) {
    return {lent.place, static_cast<std::uint32_t>(lent.loan)};
  }
  void take_place(Lent& lent) {
    if (free_places.empty()) {
      lent.place = static_cast<std::uint32_t>(places.size());
      places.push_back(&lent);
    } else {
      lent.place = free_places.back();
      free_places.pop_back();
      places[lent.place] = &lent;
    }
    lent.loan = ++loans;
  }
  void free_place(Lent& lent) {
    places[lent.place] = nullptr;
    free_places.push_back(lent.place);
    lent.place = UINT32_MAX;
  }

  const std::chrono::milliseconds idle_limit;
  const std::uint32_t owner = process::current_pid();  // a forked child forgets the thread
  int poll = -1;
  int wake = -1;  // an eventfd in `poll`: interrupts or the stop
  std::thread thread;
  std::thread::id thread_id;  // of `thread`, set before anyone else may stop it
  std::mutex join_lock;       // one join of `thread` at a time; never taken on that thread
  const std::shared_ptr<ReaderBell> bell = std::make_shared<ReaderBell>();

  std::mutex lock;                     // guards all below
  std::condition_variable step_ended;  // a withdrawal waits for the step under way
  bool stopping = false;
  // The connections lent here now, each at its `Lent::place`: a ticket is looked up without a
  // hash, as every readiness and verdict asks whether its loan still stands.
  std::vector<Lent*> places;
  std::vector<std::uint32_t> free_places;
  std::uint64_t loans = 0;
  std::vector<Ticket> interrupted;
  std::vector<std::function<void()>> tasks;
  // Hands a fork's pause to the thread; dropped outside `lock`, which a fork's hand-off takes.
  std::unique_ptr<fork_pause::Pool> paused_at_fork;
  // At most one entry a connection: when it comes due and the connection has served since, it
  // is put back at its new time instead of an entry being added a request.
  struct Due {
    SteadyClock::time_point at;
    Ticket ticket;  // of the loan it was made for
    bool operator>(const Due& other) const { return at > other.at; }
  };
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
};

Readers::Reader::Reader(std::chrono::milliseconds idle) : idle_limit(idle) {
  poll = ::epoll_create1(EPOLL_CLOEXEC);
  wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (poll < 0 || wake < 0 || bell->fd < 0) return;
  epoll_event woken{EPOLLIN, {.u64 = WAKE_TICKET.word()}};
  ::epoll_ctl(poll, EPOLL_CTL_ADD, wake, &woken);
  epoll_event rung{EPOLLIN, {.u64 = BELL_TICKET.word()}};
  ::epoll_ctl(poll, EPOLL_CTL_ADD, bell->fd, &rung);
}

bool Readers::Reader::start() {
  if (poll < 0 || wake < 0 || bell->fd < 0) return false;
  try {
    thread = std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "morva-https-rd");
      self->run();
    });
  } catch (const std::system_error&) {
    return false;  // no reader: the connections stay on their strands
  }
  thread_id = thread.get_id();
  paused_at_fork = std::make_unique<fork_pause::Pool>(1, [this](std::function<void()> task) {
    {
      std::scoped_lock held(lock);
      tasks.push_back(std::move(task));
    }
    tell();
  });
  return true;
}

// Stopped already by its listener's readers, unless it never started: the last owner is either
// the thread as it ends, which is let go, or one that finds it ended.
Readers::Reader::~Reader() {
  if (thread.joinable()) {
    if (std::this_thread::get_id() == thread_id || process::is_other_process(owner)) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  if (poll >= 0) ::close(poll);
  if (wake >= 0) ::close(wake);
}

void Readers::Reader::stop() {
  std::unique_ptr<fork_pause::Pool> registration;
  {
    std::scoped_lock held(lock);
    stopping = true;
    registration = std::move(paused_at_fork);
  }
  registration.reset();
  tell();
  if (on_own_thread()) return;  // a step of its own ended its listener
  std::scoped_lock joining(join_lock);
  if (!thread.joinable()) return;
  if (process::is_other_process(owner)) {
    thread.detach();  // not in this process
  } else {
    thread.join();
  }
}

// One clock read a wake serves every step of it: the limits it sets are seconds long.
void Readers::Reader::run() {
  std::array<epoll_event, 64> events{};
  auto now = SteadyClock::now();
  for (;;) {
    int timeout = -1;
    std::vector<std::pair<Ticket, std::uint64_t>> late;
    {
      std::unique_lock held(lock);
      if (stopping) return;
      late = expire(held, now, timeout);
    }
    if (!late.empty()) {
      for (const auto& [ticket, serial] : late) step(ticket, Why::VerdictLate, now, serial);
      now = SteadyClock::now();
      continue;  // what came due next is looked at again
    }
    const int n = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), timeout);
    now = SteadyClock::now();
    for (int i = 0; i < n; ++i) {
      const Ticket ticket = Ticket::of(events[i].data.u64);
      if (ticket == WAKE_TICKET) {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof(count));
        std::unique_lock held(lock);
        std::vector<Ticket> ended;
        ended.swap(interrupted);
        for (const Ticket t : ended) {
          Lent* lent = find(t);
          if (lent == nullptr) continue;
          // A request taken is still answered, by the loop, once its verdict comes; then it closes.
          Handback back =
              lent->pending ? Handback::handed(std::move(*lent->pending), false) : Handback::ended();
          lent->pending.reset();
          hand_back(held, *lent, std::move(back));
        }
        std::vector<std::function<void()>> run_now;
        run_now.swap(tasks);
        held.unlock();
        for (auto& task : run_now) task();  // a fork's pause: this thread holds no lock now
        continue;
      }
      if (ticket == BELL_TICKET) {
        std::uint64_t count = 0;
        (void)!::read(bell->fd, &count, sizeof(count));
        std::vector<std::pair<Ticket, std::uint64_t>> rung;
        {
          std::scoped_lock held(bell->lock);
          rung.swap(bell->rung);
        }
        for (const auto& [t, serial] : rung) step(t, Why::Verdict, now, serial);
        continue;
      }
      step(ticket, Why::Readable, now);
    }
  }
}

void Readers::Reader::step(Ticket ticket, Why why, SteadyClock::time_point now, std::uint64_t serial) {
  Lent* lent = nullptr;
  {
    std::scoped_lock held(lock);
    lent = find(ticket);
    if (lent == nullptr) return;
    if (why != Why::Readable && (!lent->pending || lent->pending_serial != serial)) return;
    lent->serving = true;
  }
  std::optional<Handback> back;
  if (why == Why::Readable && lent->pending && lent->masked) {
    // Only a hang-up or an error is told now: nobody is left to answer.
    lent->pending.reset();
    back = Handback::ended();
  } else if (why == Why::Readable && lent->pending) {
    back = read_ahead(*lent);
  } else if (why == Why::Readable) {
    back = serve_lent(*lent, now);
  } else {
    back = answer_pending(*lent, why == Why::VerdictLate, now);
  }
  std::unique_lock held(lock);
  lent->serving = false;
  if (find(ticket) == lent) {
    if (back) {
      hand_back(held, *lent, std::move(*back));
    } else {
      after_step(*lent, now);
    }
  }
  held.unlock();
  step_ended.notify_all();  // a withdrawn `lent` may be gone from here on
}

void Readers::Reader::after_step(Lent& lent, SteadyClock::time_point now) {
  if (lent.served) {
    lent.served = false;
    lent.idle_until = now + idle_limit;
  }
  if (!lent.pending) {
    if (lent.masked) set_events(lent, EPOLLIN | EPOLLRDHUP);
    lent.masked = false;
    return;
  }
  // Read ahead as far as its part allows; past that, a hang-up or an error is still told.
  if (lent.read_full && !lent.masked) {
    set_events(lent, 0);
    lent.masked = true;
  }
  if (lent.waited == lent.pending_serial) return;  // waits already
  lent.waited = lent.pending_serial;
  lent.verdict_due = now + INBOUND_VERDICT_WAIT;
  if (lent.verdict_due < lent.due_at) {
    lent.due_at = lent.verdict_due;
    due.push(Due{lent.due_at, ticket_of(lent)});
  }
  lent.pending->handed.verdict->when_settled(
      [bell = bell, ticket = ticket_of(lent), serial = lent.pending_serial] { bell->ring(ticket, serial); });
}

void Readers::Reader::set_events(const Lent& lent, std::uint32_t events) const {
  epoll_event ready{events, {.u64 = ticket_of(lent).word()}};
  ::epoll_ctl(poll, EPOLL_CTL_MOD, lent.descriptor, &ready);
}

void Readers::Reader::hand_back(std::unique_lock<std::mutex>& held, Lent& lent, Handback back) {
  free_place(lent);
  const int descriptor = lent.descriptor;
  std::optional<OneShotSender<Handback>> to = std::exchange(lent.back, std::nullopt);
  held.unlock();
  epoll_event none{};
  ::epoll_ctl(poll, EPOLL_CTL_DEL, descriptor, &none);
  if (to) to->send(std::move(back));
  held.lock();
}

std::vector<std::pair<Ticket, std::uint64_t>> Readers::Reader::expire(std::unique_lock<std::mutex>& held,
                                                                      SteadyClock::time_point now,
                                                                      int& timeout) {
  std::vector<std::pair<Ticket, std::uint64_t>> late;
  while (!due.empty() && due.top().at <= now) {
    const Due top = due.top();
    due.pop();
    Lent* lent = find(top.ticket);
    if (lent == nullptr) continue;  // ended or lent again since
    const auto until = lent->pending ? lent->verdict_due : lent->idle_until;
    if (until > now) {
      lent->due_at = until;
      due.push(Due{until, top.ticket});
      continue;
    }
    lent->due_at = SteadyClock::time_point::max();
    if (lent->pending) {
      late.emplace_back(top.ticket, lent->pending_serial);  // answered 503 in a step of its own
      continue;
    }
    lent->c.state.control->counters().connections_timed_out.fetch_add(1, std::memory_order_relaxed);
    log::log_event(HTTP_LOG_TARGET, log::LogLevel::Debug, "HTTPS connection closed at its deadline", {});
    hand_back(held, *lent, Handback::ended());
  }
  timeout = -1;
  if (!due.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.top().at - now);
    timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }
  return late;
}

// The readers stop at the context's shutdown: it then destroys its services one by one, and a
// reader's step meanwhile (a client's close, a verdict that comes) would reach into them.
Readers::Readers(std::size_t threads, std::chrono::milliseconds idle, asio::execution_context& context)
    : at_shutdown_(AtShutdown::of(context)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    auto reader = std::make_shared<Reader>(idle);
    if (!reader->start()) break;
    if (!at_shutdown_->tie(reader)) {
      reader->stop();  // none serves a context shut down already
      break;
    }
    readers_.push_back(std::move(reader));
  }
}

// Possibly on a reader of its own, whose step ended the listener: that one is not joined here
// but stays tied to the context, whose shutdown joins it once the step is done.
Readers::~Readers() {
  for (const auto& reader : readers_) {
    reader->stop();
    if (!reader->on_own_thread()) at_shutdown_->leave(*reader);
  }
}

bool Readers::lend(Lent& lent) {
  if (readers_.empty()) return false;
  if (lent.reader >= readers_.size()) {
    std::scoped_lock held(next_lock_);
    lent.reader = next_++ % readers_.size();
  }
  Reader& r = *readers_[lent.reader];
  bool sooner = false;  // than what the reader waits for now
  epoll_event ready{EPOLLIN | EPOLLRDHUP, {}};
  {
    std::scoped_lock held(r.lock);
    if (r.stopping) return false;
    r.take_place(lent);
    lent.served = false;
    lent.masked = false;
    lent.read_full = false;
    lent.idle_until = SteadyClock::now() + r.idle_limit;
    lent.due_at = lent.idle_until;
    sooner = r.due.empty() || lent.idle_until < r.due.top().at;
    r.due.push(Reader::Due{lent.idle_until, Reader::ticket_of(lent)});
    ready.data.u64 = Reader::ticket_of(lent).word();
  }
  if (::epoll_ctl(r.poll, EPOLL_CTL_ADD, lent.descriptor, &ready) == 0) {
    if (sooner) r.tell();  // its wait is timed by what came due first
    return true;
  }
  std::scoped_lock held(r.lock);
  r.free_place(lent);
  return false;
}

void Readers::interrupt(Lent& lent) {
  if (lent.reader >= readers_.size()) return;
  Reader& r = *readers_[lent.reader];
  {
    std::scoped_lock held(r.lock);
    const Ticket ticket = Reader::ticket_of(lent);
    if (r.find(ticket) != &lent) return;
    r.interrupted.push_back(ticket);
  }
  r.tell();
}

void Readers::withdraw(Lent& lent) {
  if (lent.reader >= readers_.size()) return;
  Reader& r = *readers_[lent.reader];
  std::unique_lock held(r.lock);
  const Ticket ticket = Reader::ticket_of(lent);
  if (r.find(ticket) != &lent) return;
  r.free_place(lent);
  r.step_ended.wait(held, [&] { return !lent.serving; });
  std::erase(r.interrupted, ticket);
  epoll_event none{};
  ::epoll_ctl(r.poll, EPOLL_CTL_DEL, lent.descriptor, &none);
}

}  // namespace morva::edge::https_serving
