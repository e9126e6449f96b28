// The waiter tables of the request paths: a request registers a waiter before it leaves, the
// inbound pipeline hands the answer over, and the requester removes its own entry only when its
// send fails or its time-out passes.
//
// A waiter is registered under its question and the peer asked, and an answer is accepted only
// from that peer: an answer from anyone else finds no entry and changes nothing. A later request
// for the same question to the same peer displaces the earlier, whose wait ends at once
// (Closed). Each registration has its own number, so a displaced requester's clean-up never
// removes the entry that displaced it.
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

  // Registers the waiter for `key` asked of `peer`, displacing an earlier one.
  [[nodiscard]] Registration register_waiter(const Key& key, std::string_view peer,
                                             asio::any_io_executor executor) {
    auto [sender, receiver] = make_one_shot<Answer>(std::move(executor));
    std::optional<OneShotSender<Answer>> displaced;
    std::uint64_t id = 0;
    {
      std::scoped_lock lock(mutex_);
      id = next_id_++;
      Slot slot{key, std::string(peer)};
      if (auto it = waiters_.find(slot); it != waiters_.end()) {
        displaced.emplace(std::move(it->second.sender));
        waiters_.erase(it);
      }
      waiters_.emplace(std::move(slot), Entry{id, std::move(sender)});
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
      auto it = waiters_.find(Slot{key, std::string(from)});
      if (it == waiters_.end()) return false;
      sender.emplace(std::move(it->second.sender));
      waiters_.erase(it);
    }
    return sender->send(std::move(answer));
  }

  // Whether a waiter for `key` asked of `peer` is registered.
  [[nodiscard]] bool expects(const Key& key, std::string_view peer) const {
    std::scoped_lock lock(mutex_);
    return waiters_.contains(Slot{key, std::string(peer)});
  }

  // The requester's clean-up: removes the entry only while it is still registration `id`.
  void remove(const Key& key, std::string_view peer, std::uint64_t id) {
    std::optional<OneShotSender<Answer>> sender;
    std::scoped_lock lock(mutex_);
    auto it = waiters_.find(Slot{key, std::string(peer)});
    if (it == waiters_.end() || it->second.id != id) return;
    sender.emplace(std::move(it->second.sender));
    waiters_.erase(it);
  }

  [[nodiscard]] std::size_t size() const {
    std::scoped_lock lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Slot {
    Key key;
    std::string peer;
    auto operator<=>(const Slot&) const = default;
  };
  struct Entry {
    std::uint64_t id;
    OneShotSender<Answer> sender;
  };
  mutable std::mutex mutex_;
  std::map<Slot, Entry> waiters_;
  std::uint64_t next_id_ = 1;
};

}  // namespace morva::edge
