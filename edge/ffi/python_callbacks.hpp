// Calls from the edge into Python. The edge never runs Python on a thread it needs for its own
// traffic: each call is handed to one of a few dedicated callback threads, which take the
// interpreter lock for it, while the edge's thread waits at most a time limit for the answer
// (without the lock). A call still queued when its caller gives up is skipped; one already running
// finishes on its callback thread and its answer is dropped.
//
// Adapters never let a Python exception or a malformed result into the edge: each case is logged
// at WARN and replaced by a fixed fallback. Python references held by an adapter may be released
// from any thread (without the lock they are handed to `release_later`).
#pragma once

#include "base/python/ref.hpp"
#include "edge/edge.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morva::edge::ffi {

// One strong reference to a Python object, shareable between threads and releasable without the
// interpreter lock.
class SharedPyRef {
 public:
  explicit SharedPyRef(python::Ref ref) : object_(ref.release()) {}
  SharedPyRef(const SharedPyRef&) = delete;
  SharedPyRef& operator=(const SharedPyRef&) = delete;
  ~SharedPyRef();
  [[nodiscard]] PyObject* get() const { return object_; }

 private:
  PyObject* object_;
};
using PyCallable = std::shared_ptr<const SharedPyRef>;

// The pointer a "y#" argument of a Python call is built from: never null, because a null pointer
// would reach Python as None instead of b"".
[[nodiscard]] inline const char* bytes_arg(ByteView bytes) {
  return bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data());
}

namespace detail {
// Runs `job` on a callback thread; true when it ran to its end within `limit`. The calling
// thread must not hold the interpreter lock (the job would wait for it until the limit).
bool run_on_callback_thread(std::function<void()> job, std::chrono::milliseconds limit);
}  // namespace detail

// Runs `call` on a callback thread with the interpreter lock held; none when the limit passed
// first or Python cannot be called any more. `call` may hold no Python object beyond its run.
template <class T>
[[nodiscard]] std::optional<T> call_python_within(std::function<T()> call, std::chrono::milliseconds limit) {
  auto result = std::make_shared<std::optional<T>>();
  const bool finished =
      detail::run_on_callback_thread([result, call = std::move(call)] { result->emplace(call()); }, limit);
  if (!finished) return std::nullopt;
  return std::move(*result);
}

// The opaque-request handler around `callable`, registered under `kind` with the pipeline's time
// limit `limit`: called as callback(sender_key_id: str, payload: bytes) and answered by its
// (status, payload) pair. A raise or another shape answers 500 ("handler raised", "handler
// returned invalid shape"); every answer carries `kind`. The pipeline answers 504 for a handler
// past `limit` and logs it; the call here waits a little longer, silently, so that one limit and
// one line say what happened.
[[nodiscard]] std::shared_ptr<const OpaqueHandler> make_opaque_handler(std::uint32_t kind,
                                                                       PyCallable callable,
                                                                       std::chrono::milliseconds limit);

// How long an inbound dispatch waits for the Python trust resolver before scoring the sender 0.0.
inline constexpr std::chrono::milliseconds TRUST_RESOLVER_TIME_LIMIT{5000};

// The callable's score for one sender, called as callable(signing_key_id: str, recursion_depth:
// int): its float clamped to 0.0..1.0, or 0.0 with a warning when it raised or gave no finite
// number. Lock held.
[[nodiscard]] double invoke_trust_resolver(PyObject* callable, std::string_view sender_key_id,
                                           std::uint32_t recursion_depth);

// The trust resolver around `callable`: each score is `invoke_trust_resolver` on a callback
// thread; no answer within `limit` scores 0.0 with a warning. It never reports a failure.
[[nodiscard]] std::shared_ptr<const persist::federation::TrustScoring> make_trust_resolver(
    PyCallable callable, std::chrono::milliseconds limit = TRUST_RESOLVER_TIME_LIMIT);

}  // namespace morva::edge::ffi
