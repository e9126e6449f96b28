// Waiting in a test for what it needs rather than for a time. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

namespace morva::test {

// Polls `ready` until it holds; false when it did not within `bound`, which only keeps a failing
// test from hanging and never measures how fast anything is.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds bound = std::chrono::seconds(120),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Waits for `pending` to end, at most `bound`: one that did not fails the calling test, naming
// `what`, instead of hanging it. True when it ended (its value or exception may then be taken).
template <class T>
bool ends_within(const std::future<T>& pending, std::string_view what,
                 std::chrono::milliseconds bound = std::chrono::seconds(120)) {
  if (pending.wait_for(bound) == std::future_status::ready) return true;
  ADD_FAILURE() << what << " did not end within " << bound.count() << " ms";
  return false;
}

}  // namespace morva::test
