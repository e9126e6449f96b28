// The callback threads (four, started on first use and never stopped, since they may be parked at
// exit), the handler and trust-resolver adapters with their fallbacks, and the wait with a limit.
// A fork's pausing task jumps the queue, as every thread may be busy behind it.
#include "edge/ffi/python_callbacks.hpp"

#include "base/byte_strings.hpp"
#include "base/fork_pause.hpp"
#include "base/log.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/python/log_bridge.hpp"
#include "edge/ffi/capsule_acquisition.hpp"
#include "edge/ffi/edge_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <utility>
#include <vector>

namespace morva::edge::ffi {

namespace {

using log::LogField;
using log::LogLevel;
using python::Ref;

// A few threads: callbacks are serialised by the interpreter lock anyway; more than one lets a
// callback that waits with the lock released (I/O, sleep) leave room for others.
constexpr std::size_t CALLBACK_THREADS = 4;

struct Job {
  std::function<void()> run;
  std::mutex mutex;
  std::condition_variable done_signal;
  bool started = false;
  bool abandoned = false;  // the caller gave up; skip it if not started
  bool done = false;
};

class CallbackThreads {
 public:
  // Never destroyed: its threads may still be parked when the process exits.
  static CallbackThreads& instance() {
    static auto* threads = new CallbackThreads();
    return *threads;
  }

  void submit(std::shared_ptr<Job> job) {
    // Started outside the queue's lock: a fork takes the pause pools' lock, then this one (to queue
    // its pause), so registering the pool under this one could deadlock against it.
    std::call_once(started_, [this] { start_threads(); });
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void start_threads() {
    fork_pause_.emplace(CALLBACK_THREADS,
                        [this](std::function<void()> task) { submit_pause(std::move(task)); });
    for (std::size_t i = 0; i < CALLBACK_THREADS; ++i) {
      std::thread([this, i] {
        const std::string name = "morva-pycb-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        work();
      }).detach();
    }
  }

  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        const std::lock_guard lock(job->mutex);
        if (job->abandoned) continue;
        job->started = true;
      }
      // Only the adapters' own faults are caught (the caller then sees no answer and falls back):
      // the forced unwind by which the interpreter ends this thread at exit must pass untouched.
      try {
        job->run();
      } catch (const std::exception&) {
      }
      job->run = nullptr;  // what it captured goes here, on this thread
      {
        const std::lock_guard lock(job->mutex);
        job->done = true;
      }
      job->done_signal.notify_all();
    }
  }

  // A pausing task goes first: the threads may all be busy with host callbacks behind it.
  void submit_pause(std::function<void()> task) {
    auto job = std::make_shared<Job>();
    job->run = std::move(task);
    {
      const std::lock_guard lock(mutex_);
      queue_.push_front(std::move(job));
    }
    ready_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::once_flag started_;
  std::optional<fork_pause::Pool> fork_pause_;  // never dropped, as the threads are never stopped
};

std::string text_of(PyObject* object) {
  Ref shown = Ref::steal(PyObject_Str(object));
  Py_ssize_t size = 0;
  const char* utf8 = shown ? PyUnicode_AsUTF8AndSize(shown.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return {utf8, static_cast<std::size_t>(size)};
}

// The failure's display text, whatever it is (the interpreter's error is cleared).
std::string failure_text(python::Failure failure) {
  if (auto* fault = std::get_if<python::Fault>(&failure)) return fault->message.value_or("internal fault");
  auto made = std::move(std::get<python::PyErrorValue>(failure)).materialize();
  if (!made) return made.error().message.value_or("internal fault");
  if (made->value() == nullptr) return "unknown error";
  // A refusal's text is its token; what was wrong is its detail.
  Ref detail = Ref::steal(PyObject_GetAttrString(made->value(), "detail"));
  if (detail && PyUnicode_Check(detail.get())) return text_of(detail.get());
  PyErr_Clear();
  return text_of(made->value());
}

constexpr std::string_view HANDLER_RAISED = "handler raised";
constexpr std::string_view HANDLER_INVALID_SHAPE = "handler returned invalid shape";
constexpr std::string_view HANDLER_TIMED_OUT = "handler timed out";

wire::OpaqueResponse fallback(std::uint32_t kind, std::string_view payload) {
  return wire::OpaqueResponse{kind, 500, to_bytes(payload)};
}

// The handler's result as the response, or the conversion's error text. Lock held.
std::expected<wire::OpaqueResponse, std::string> response_of(std::uint32_t kind, PyObject* result) {
  if (PyTuple_Check(result) == 0)
    return std::unexpected(
        fmt::format("'{}' object is not an instance of 'tuple'", python::type_qualname(result)));
  if (PyTuple_Size(result) != 2)
    return std::unexpected(fmt::format("expected a tuple of length 2, got {}", PyTuple_Size(result)));
  auto status = python::extract_u64_arg(PyTuple_GetItem(result, 0), "status");
  if (!status) return std::unexpected(failure_text(std::move(status.error())));
  if (*status > 65535) return std::unexpected(std::string("out of range integral type conversion attempted"));
  auto payload = python::extract_byte_sequence(PyTuple_GetItem(result, 1), "payload");
  if (!payload) return std::unexpected(failure_text(std::move(payload.error())));
  return wire::OpaqueResponse{kind, static_cast<std::uint16_t>(*status), std::move(*payload)};
}

// One handler call. Lock held.
wire::OpaqueResponse call_handler(std::uint32_t kind, PyObject* callable, std::string_view sender,
                                  ByteView payload) {
  Ref result = Ref::steal(PyObject_CallFunction(callable, "s#y#", sender.data(),
                                                static_cast<Py_ssize_t>(sender.size()), bytes_arg(payload),
                                                static_cast<Py_ssize_t>(payload.size())));
  if (!result) {
    python::log_pending_exception(PY_LOG_TARGET, LogLevel::Warn, "opaque handler raised; replying 500",
                                  {LogField("kind", kind)});
    return fallback(kind, HANDLER_RAISED);
  }
  auto response = response_of(kind, result.get());
  if (!response) {
    log::log_event(PY_LOG_TARGET, LogLevel::Warn,
                   "opaque handler returned a non-(int,bytes) value; replying 500",
                   {LogField("error", response.error()), LogField("kind", kind)});
    return fallback(kind, HANDLER_INVALID_SHAPE);
  }
  return std::move(*response);
}

}  // namespace

SharedPyRef::~SharedPyRef() {
  // Whether this thread holds the lock cannot be told here: the next entry releases it.
  if (object_ != nullptr) python::release_later(object_);
}

namespace detail {

bool run_on_callback_thread(std::function<void()> job, std::chrono::milliseconds limit) {
  if (!python::interpreter_accepts_threads()) return false;
  auto state = std::make_shared<Job>();
  state->run = [job = std::move(job)] {
    const python::GilAcquire held;
    if (!held.held()) throw std::runtime_error("interpreter is shutting down");
    job();
  };
  CallbackThreads::instance().submit(state);
  std::unique_lock lock(state->mutex);
  if (state->done_signal.wait_for(lock, limit, [&] { return state->done; })) return true;
  state->abandoned = true;
  return false;
}

}  // namespace detail

std::shared_ptr<const OpaqueHandler> make_opaque_handler(std::uint32_t kind, PyCallable callable,
                                                         std::chrono::milliseconds limit) {
  return std::make_shared<const OpaqueHandler>(
      [kind, callable = std::move(callable), limit](std::string_view sender, ByteView payload) {
        // Past the pipeline's limit its 504 has gone out; the grace only frees this slot after it.
        constexpr std::chrono::seconds GRACE{1};
        auto answered = call_python_within<wire::OpaqueResponse>(
            [kind, callable, sender = std::string(sender), payload = Bytes(payload.begin(), payload.end())] {
              return call_handler(kind, callable->get(), sender, payload);
            },
            limit + GRACE);
        if (answered) return std::move(*answered);
        return fallback(kind, HANDLER_TIMED_OUT);
      });
}

namespace {

class PythonTrustResolver final : public persist::federation::TrustScoring {
 public:
  PythonTrustResolver(PyCallable callable, std::chrono::milliseconds limit)
      : callable_(std::move(callable)), limit_(limit) {}

  std::expected<double, persist::federation::TrustScoringError> trust_score(
      std::string_view key_id, std::uint32_t recursion_depth) const override {
    auto score = call_python_within<double>(
        [callable = callable_, key_id = std::string(key_id), recursion_depth] {
          return invoke_trust_resolver(callable->get(), key_id, recursion_depth);
        },
        limit_);
    if (score) return *score;
    log::log_event(PY_LOG_TARGET, LogLevel::Warn,
                   "trust_resolver callback gave no answer in time; treating as 0.0",
                   {LogField("sender_key_id", key_id),
                    LogField("limit_ms", static_cast<std::uint64_t>(limit_.count()))});
    return 0.0;
  }

 private:
  PyCallable callable_;
  std::chrono::milliseconds limit_;
};

}  // namespace

double invoke_trust_resolver(PyObject* callable, std::string_view sender_key_id,
                             std::uint32_t recursion_depth) {
  Ref result = Ref::steal(PyObject_CallFunction(
      callable, "s#I", sender_key_id.data(), static_cast<Py_ssize_t>(sender_key_id.size()), recursion_depth));
  if (!result) {
    python::log_pending_exception(PY_LOG_TARGET, LogLevel::Warn,
                                  "trust_resolver callback raised; treating as 0.0",
                                  {LogField("sender_key_id", sender_key_id)});
    return 0.0;
  }
  // The interpreter's float conversion: a str is not a number here.
  const double value = PyFloat_AsDouble(result.get());
  const bool converted = !(value == -1.0 && PyErr_Occurred() != nullptr);
  if (!converted) PyErr_Clear();
  if (!converted || !std::isfinite(value)) {
    log::log_event(PY_LOG_TARGET, LogLevel::Warn,
                   "trust_resolver callback returned non-finite / non-numeric; treating as 0.0",
                   {LogField("sender_key_id", sender_key_id)});
    return 0.0;
  }
  return std::min(1.0, std::max(0.0, value));
}

std::shared_ptr<const persist::federation::TrustScoring> make_trust_resolver(
    PyCallable callable, std::chrono::milliseconds limit) {
  return std::make_shared<const PythonTrustResolver>(std::move(callable), limit);
}

}  // namespace morva::edge::ffi
