// Waiting in a test for what it needs rather than for a time. Test code only.
#pragma once

#include <chrono>
#include <functional>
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

}  // namespace morva::test
