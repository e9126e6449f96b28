// The waiter tables of the request paths: a request registers a waiter before it leaves, the
// inbound pipeline hands the answer over, and the requester removes its own entry only when its
// send fails or its time-out passes.
//
// A waiter is registered under its question, with the peer asked, and an answer is accepted only
// from that peer: an answer from anyone else leaves the entry and changes nothing. A later request
// for the same question displaces the earlier, to the same peer or another, and the earlier's wait
// ends at once (Closed). Each registration has its own number, so a displaced requester's clean-up
// never removes the entry that displaced it.
// Thread safety: every operation takes the table's mutex once and releases it before returning;
// an answer is sent after the mutex is released.
#pragma once

#include "edge/async_support.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace morva::edge {

template <typename Key, typename Answer>
class PendingAnswers {
 public:
  struct Registration {
    std::uint64_t id = 0;
    OneShotReceiver<Answer> receiver;
  };

  // Registers the waiter for `key` asked of `peer`, displacing an earlier one for `key`.
  [[nodiscard]] Registration register_waiter(const Key& key, std::string_view peer) {
    auto [sender, receiver] = make_one_shot<Answer>();
    std::optional<OneShotSender<Answer>> displaced;
    std::uint64_t id = 0;
    {
      std::scoped_lock lock(mutex_);
      id = next_id_++;
      if (auto it = waiters_.find(key); it != waiters_.end()) {
        displaced.emplace(std::move(it->second.sender));
        waiters_.erase(it);
      }
      waiters_.emplace(key, Entry{id, std::string(peer), std::move(sender)});
    }
    // The displaced sender closes here, outside the lock.
    return Registration{id, std::move(receiver)};
  }

  // Hands `answer` to the waiter for `key` asked of `from`; false when there is none (an answer
  // nobody asked for, or from a peer that was not asked).
  bool deliver(const Key& key, std::string_view from, Answer answer) {
    std::optional<OneShotSender<Answer>> sender;
    {
      std::scoped_lock lock(mutex_);
      auto it = waiters_.find(key);
      if (it == waiters_.end() || it->second.peer != from) return false;
      sender.emplace(std::move(it->second.sender));
      waiters_.erase(it);
    }
    return sender->send(std::move(answer));
  }

  // Whether a waiter for `key` asked of `peer` is registered.
  [[nodiscard]] bool expects(const Key& key, std::string_view peer) const {
    std::scoped_lock lock(mutex_);
    auto it = waiters_.find(key);
    return it != waiters_.end() && it->second.peer == peer;
  }

  // The requester's clean-up: removes the entry only while it is still registration `id`.
  void remove(const Key& key, std::string_view peer, std::uint64_t id) {
    std::optional<OneShotSender<Answer>> sender;
    std::scoped_lock lock(mutex_);
    auto it = waiters_.find(key);
    if (it == waiters_.end() || it->second.id != id || it->second.peer != peer) return;
    sender.emplace(std::move(it->second.sender));
    waiters_.erase(it);
  }

  [[nodiscard]] std::size_t size() const {
    std::scoped_lock lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::string peer;
    OneShotSender<Answer> sender;
  };
  mutable std::mutex mutex_;
  std::map<Key, Entry> waiters_;
  std::uint64_t next_id_ = 1;
};

}  // namespace morva::edge
