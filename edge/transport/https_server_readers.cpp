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
#include <unistd.h>
#include <unordered_set>

namespace morva::edge::https_serving {

struct Readers::Reader {
  explicit Reader(std::chrono::milliseconds idle);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  void run();
  void tell() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof(one));
  }
  // One step of `lent`, unless it was handed back or withdrawn meanwhile.
  void step(Lent* lent);
  // Under `lock`, `lent` in `lent_`: it leaves the reader.
  void hand_back(std::unique_lock<std::mutex>& held, Lent& lent, Handback back);
  void expire_idle();

  const std::chrono::milliseconds idle_limit;
  const std::uint32_t owner = process::current_pid();  // a forked child forgets the thread
  int poll = -1;
  int wake = -1;  // an eventfd in `poll`: interrupts or the stop
  std::thread thread;

  std::mutex lock;                     // guards all below
  std::condition_variable step_ended;  // a withdrawal waits for the step under way
  bool stopping = false;
  std::unordered_set<Lent*> lent_;  // lent to this reader now
  std::vector<Lent*> interrupted;
  std::vector<std::function<void()>> tasks;
  std::optional<fork_pause::Pool> paused_at_fork;  // hands a fork's pause to the thread
  // At most one entry a connection: when it comes due and the connection has served since, it
  // is put back at its new time instead of an entry being added a request.
  struct Due {
    SteadyClock::time_point at;
    Lent* lent;
    std::uint64_t serial;  // of the loan it was made for
    bool operator>(const Due& other) const { return at > other.at; }
  };
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
};

Readers::Reader::Reader(std::chrono::milliseconds idle) : idle_limit(idle) {
  poll = ::epoll_create1(EPOLL_CLOEXEC);
  wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (poll < 0 || wake < 0) return;
  epoll_event woken{EPOLLIN, {.ptr = this}};
  ::epoll_ctl(poll, EPOLL_CTL_ADD, wake, &woken);
  try {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "morva-https-rd");
      run();
    });
  } catch (const std::system_error&) {
    return;  // no reader: the connections stay on their strands
  }
  paused_at_fork.emplace(1, [this](std::function<void()> task) {
    {
      std::scoped_lock held(lock);
      tasks.push_back(std::move(task));
    }
    tell();
  });
}

Readers::Reader::~Reader() {
  paused_at_fork.reset();
  {
    std::scoped_lock held(lock);
    stopping = true;
  }
  if (thread.joinable() && process::is_other_process(owner)) {
    thread.detach();  // not in this process
  } else if (thread.joinable()) {
    tell();
    thread.join();
  }
  if (poll >= 0) ::close(poll);
  if (wake >= 0) ::close(wake);
}

void Readers::Reader::run() {
  std::array<epoll_event, 64> events{};
  for (;;) {
    int timeout = -1;
    {
      std::scoped_lock held(lock);
      if (stopping) return;
      if (!due.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.top().at - SteadyClock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
      }
    }
    const int n = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == this) {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof(count));
        std::unique_lock held(lock);
        std::vector<Lent*> ended;
        ended.swap(interrupted);
        for (Lent* lent : ended)
          if (lent_.contains(lent) && !lent->serving) hand_back(held, *lent, Handback::ended());
        std::vector<std::function<void()>> run_now;
        run_now.swap(tasks);
        held.unlock();
        for (auto& task : run_now) task();  // a fork's pause: this thread holds no lock now
        continue;
      }
      step(static_cast<Lent*>(events[i].data.ptr));
    }
    expire_idle();
  }
}

void Readers::Reader::step(Lent* lent) {
  {
    std::scoped_lock held(lock);
    if (!lent_.contains(lent)) return;
    lent->serving = true;
  }
  std::optional<Handback> back = serve_lent(*lent);
  std::unique_lock held(lock);
  lent->serving = false;
  const bool still = lent_.contains(lent);
  if (still && back) {
    hand_back(held, *lent, std::move(*back));
  } else if (still && lent->served) {
    lent->served = false;
    lent->idle_until = SteadyClock::now() + idle_limit;
  }
  held.unlock();
  step_ended.notify_all();  // a withdrawn `lent` may be gone from here on
}

void Readers::Reader::hand_back(std::unique_lock<std::mutex>& held, Lent& lent, Handback back) {
  lent_.erase(&lent);
  lent.returned = true;
  const int descriptor = lent.descriptor;
  std::optional<OneShotSender<Handback>> to = std::exchange(lent.back, std::nullopt);
  held.unlock();
  epoll_event none{};
  ::epoll_ctl(poll, EPOLL_CTL_DEL, descriptor, &none);
  if (to) to->send(std::move(back));
  held.lock();
}

void Readers::Reader::expire_idle() {
  std::unique_lock held(lock);
  const auto now = SteadyClock::now();
  while (!due.empty() && due.top().at <= now) {
    const Due top = due.top();
    due.pop();
    Lent* lent = top.lent;
    if (!lent_.contains(lent) || lent->loan != top.serial) continue;  // ended or lent again since
    if (lent->idle_until > now) {
      due.push(Due{lent->idle_until, lent, top.serial});
      continue;
    }
    lent->c.state.control->counters().connections_timed_out.fetch_add(1, std::memory_order_relaxed);
    log::log_event(HTTP_LOG_TARGET, log::LogLevel::Debug, "HTTPS connection closed at its deadline", {});
    hand_back(held, *lent, Handback::ended());
  }
}

Readers::Readers(std::size_t threads, std::chrono::milliseconds idle) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    auto reader = std::make_unique<Reader>(idle);
    if (!reader->thread.joinable()) break;
    readers_.push_back(std::move(reader));
  }
}

Readers::~Readers() = default;

bool Readers::lend(Lent& lent) {
  if (readers_.empty()) return false;
  if (lent.reader >= readers_.size()) {
    std::scoped_lock held(next_lock_);
    lent.reader = next_++ % readers_.size();
  }
  Reader& r = *readers_[lent.reader];
  {
    std::scoped_lock held(r.lock);
    if (r.stopping) return false;
    r.lent_.insert(&lent);
    lent.returned = false;
    lent.served = false;
    lent.idle_until = SteadyClock::now() + r.idle_limit;
    r.due.push(Reader::Due{lent.idle_until, &lent, ++lent.loan});
  }
  epoll_event ready{EPOLLIN | EPOLLRDHUP, {.ptr = &lent}};
  if (::epoll_ctl(r.poll, EPOLL_CTL_ADD, lent.descriptor, &ready) == 0) {
    r.tell();  // its next wait may be further off than this loan's end
    return true;
  }
  std::scoped_lock held(r.lock);
  r.lent_.erase(&lent);
  lent.returned = true;
  return false;
}

void Readers::interrupt(Lent& lent) {
  if (lent.reader >= readers_.size()) return;
  Reader& r = *readers_[lent.reader];
  {
    std::scoped_lock held(r.lock);
    if (!r.lent_.contains(&lent)) return;
    r.interrupted.push_back(&lent);
  }
  r.tell();
}

void Readers::withdraw(Lent& lent) {
  if (lent.reader >= readers_.size()) return;
  Reader& r = *readers_[lent.reader];
  std::unique_lock held(r.lock);
  if (!r.lent_.erase(&lent)) return;
  lent.returned = true;
  lent.back.reset();
  r.step_ended.wait(held, [&] { return !lent.serving; });
  std::erase(r.interrupted, &lent);
  epoll_event none{};
  ::epoll_ctl(r.poll, EPOLL_CTL_DEL, lent.descriptor, &none);
}

}  // namespace morva::edge::https_serving
