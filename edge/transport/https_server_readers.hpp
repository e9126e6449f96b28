// The listener's readers (https_server_connection.hpp's `Lent` says what one serves). A reader
// is a thread with an epoll of its own, on which each lent descriptor stays registered,
// level-triggered, for as long as it is lent: a request costs it one wait shared by the
// connections that are ready together, one read and one write. Private to the listener.
//
// Threads: `lend`, `interrupt` and `withdraw` come from the connections' strands; a lent
// connection is touched by its reader only, until it is handed back.
#pragma once

#include "edge/transport/https_server_connection.hpp"
#include "edge/transport/stopped_at_shutdown.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morva::edge::https_serving {

class Readers {
 public:
  // `threads` readers (one at least); idle lent connections end after `idle`. They stop when
  // `context` (the listener's) shuts down, before it destroys its services, or when this goes,
  // which may be on one of them.
  Readers(std::size_t threads, std::chrono::milliseconds idle, asio::execution_context& context);
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers();
  // False when no reader could start (no epoll or thread to be had): none is lent then.
  [[nodiscard]] bool running() const { return !readers_.empty(); }

  // Serves `lent` (its descriptor lent already) until it is handed back through `lent.back`.
  // False, nothing taken, once the readers stop.
  bool lend(Lent& lent);
  // Hands `lent` back ended at its reader's next turn, unless it was handed back already.
  void interrupt(Lent& lent);
  // Returns once no reader touches `lent` again: for a loop whose frame ends while it is lent.
  void withdraw(Lent& lent);

 private:
  struct Reader;
  std::shared_ptr<AtShutdown> at_shutdown_;
  std::vector<std::shared_ptr<Reader>> readers_;
  std::size_t next_ = 0;  // the reader a connection lent for the first time goes to
  std::mutex next_lock_;
};

}  // namespace morva::edge::https_serving
