// A library thread whose own start and end a fork waits for: the runtime (its own and the
// sanitizer's) allocates there, between the thread's creation and its body, and between the body's
// return and its join, outside any Active. A fork waits from the creation until the body starts,
// and from the body's return until the thread is joined; it joins itself a thread that ended and
// that no one is joining (a detached one, or one its owner joins later). Otherwise as std::thread.
#pragma once

#include <functional>
#include <memory>
#include <pthread.h>

namespace morva::fork_pause {

class Thread {
 public:
  Thread() noexcept = default;
  // Throws std::system_error when no thread can be made.
  explicit Thread(std::function<void()> body);
  Thread(Thread&& other) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();  // std::terminate when still joinable
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const noexcept { return record_ != nullptr; }
  void join();
  void detach();
  pthread_t native_handle() const noexcept;

  struct Record;

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace morva::fork_pause
