// Threads of this layer's own that reach into an execution context from outside it: they resume
// its waits, and once its strands have shut down they drop its handlers there, with whatever
// those held (a waiting frame, the owner of the thread itself). Such a thread must have ended
// before the context destroys its services, so the context's shutdown stops and joins each one
// tied to it. No thread is joined under the list's lock: a thread's last step may end its owner,
// which then leaves the list.
//
// Threads: any thread may tie, leave or shut at once.
#pragma once

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace morva::edge {

// A thread a context's shutdown ends.
class StoppedAtShutdown {
 public:
  StoppedAtShutdown() = default;
  StoppedAtShutdown(const StoppedAtShutdown&) = delete;
  StoppedAtShutdown& operator=(const StoppedAtShutdown&) = delete;
  virtual ~StoppedAtShutdown() = default;
  // Ends the thread once its step is done and joins it, unless called on that thread, which then
  // ends by itself after the step. Any thread may call it, more than one at once.
  virtual void stop() = 0;
};

// The threads tied to one context. Held by them too: it may outlive the context.
class AtShutdown {
 public:
  // `context`'s own, made at its first use.
  [[nodiscard]] static std::shared_ptr<AtShutdown> of(asio::execution_context& context);

  // False, nothing tied, once the context has shut down: the thread must not serve it then.
  bool tie(std::shared_ptr<StoppedAtShutdown> thread);
  // For a thread joined already: the context has nothing left to wait for. A thread whose owner
  // ended on the thread itself stays tied, and the context's shutdown joins it.
  void leave(const StoppedAtShutdown& thread);

 private:
  class Service;
  void shut();

  std::mutex lock_;  // guards all below
  std::vector<std::shared_ptr<StoppedAtShutdown>> threads_;
  bool shut_ = false;
};

}  // namespace morva::edge
