// The Python log backend: level reads and record emission through a few lines of Python, the
// hook that refreshes the native levels when the host reconfigures logging, and the queue and
// delivery thread of native threads' records.
#include "base/python/log_bridge.hpp"

#include "base/fork_pause.hpp"
#include "base/fork_thread.hpp"
#include "base/log.hpp"
#include "base/process_exit.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/python/interpreter_exit.hpp"
#include "base/try.hpp"

#include <spdlog/details/log_msg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace morva::python {

#if Py_LIMITED_API + 0 < 0x030D0000
int Py_IsFinalizing() noexcept {
  using Probe = int (*)();
  static const Probe probe = [] {
    void* symbol = ::dlsym(RTLD_DEFAULT, "Py_IsFinalizing");
    if (symbol == nullptr) symbol = ::dlsym(RTLD_DEFAULT, "_Py_IsFinalizing");
    return reinterpret_cast<Probe>(symbol);
  }();
  return probe != nullptr ? probe() : 0;
}
#endif

namespace {

constexpr const char* BRIDGE_SOURCE = R"py(
import logging

_RESERVED = frozenset(vars(logging.LogRecord("", 0, "", 0, "", (), None))) | {"message", "asctime", "fields"}


def logger_name(target):
    return target.replace("::", ".")


def levels():
    """What a logger's level follows, for names not asked yet: the root's level, the ceiling of
    `logging.disable`, the levels loggers were given and the loggers turned off."""
    manager = logging.Logger.manager
    given, disabled = {}, []
    for name, logger in list(manager.loggerDict.items()):
        if isinstance(logger, logging.Logger):
            if logger.level:
                given[name] = logger.level
            if logger.disabled:
                disabled.append(name)
    return logging.root.level, manager.disable, given, disabled


def threshold(target):
    logger = logging.getLogger(logger_name(target))
    if logger.disabled:
        return logging.CRITICAL + 1
    return max(logger.getEffectiveLevel(), logging.root.manager.disable + 1)


def emit(target, level, text, fields, exception, made=None):
    logger = logging.getLogger(logger_name(target))
    if not logger.isEnabledFor(level):
        return
    extra = {name: value for name, value in fields if name not in _RESERVED}
    extra["fields"] = dict(fields)
    if made is None:
        logger.log(level, text, extra=extra, exc_info=exception)
        return
    # A native thread's record, delivered after it was made: its own time and thread.
    nanoseconds, ident, thread_name = made
    path, line, function, stack = logger.findCaller()
    record = logger.makeRecord(logger.name, level, path, line, text, (), exception, function, extra, stack)
    created = nanoseconds / 1e9
    record.relativeCreated -= (record.created - created) * 1000
    record.created = created
    record.msecs = (nanoseconds % 1_000_000_000) // 1_000_000 + 0.0
    if thread_name is not None and record.thread is not None:
        record.thread, record.threadName = ident, thread_name
    logger.handle(record)


def watch(refresh):
    manager = logging.Logger.manager
    clear = getattr(manager, "_clear_cache", None)
    if clear is None:
        return

    def _clear_cache():
        clear()
        refresh()

    manager._clear_cache = _clear_cache
)py";

// Until the host imports logging nobody can have configured it, so the bridge waits for that
// import (which costs more than the rest of loading the module) instead of making it. The first
// import of logging runs through a finder that wraps the loader the next finders give: once the
// module has run, the finder leaves sys.meta_path and `connect` runs the bridge above.
constexpr const char* WATCH_SOURCE = R"py(
import sys


class LoggingImport:
    connect = None

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != "logging":
            return None
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            if finder is cls or find is None:
                continue
            spec = find(name, path, target)
            if spec is not None:
                break
        else:
            return None
        if hasattr(spec.loader, "exec_module"):
            spec.loader = _ThenConnect(spec.loader)
        return spec


class _ThenConnect:
    def __init__(self, loader):
        self._loader = loader

    def __getattr__(self, name):
        return getattr(self._loader, name)

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        module.__loader__ = module.__spec__.loader = self._loader
        # a new list: an import going through the old one on another thread misses no finder
        sys.meta_path = [f for f in sys.meta_path if f is not LoggingImport]
        LoggingImport.connect()


def watch(connect):
    LoggingImport.connect = connect
    sys.meta_path.insert(0, LoggingImport)
)py";

using log::Severity;

constexpr int PYTHON_LEVEL[] = {5, 10, 20, 30, 40, 50};  // trace ... critical

Severity severity_at(long python_level) {
  for (int s = 0; s <= static_cast<int>(Severity::Critical); ++s)
    if (PYTHON_LEVEL[s] >= python_level) return static_cast<Severity>(s);
  return Severity::Off;
}

constexpr std::string_view LOG_TARGET = "morva::python";

std::atomic<std::uint64_t> g_records{0};
std::atomic<std::uint64_t> g_queued{0};

Ref text_object(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// The exception a record of this thread carries as `exc_info` (log_pending_exception), borrowed.
thread_local PyObject* t_exception = nullptr;

// Keeps a pending exception of the calling thread across the bridge's own calls.
class SavedError {
 public:
  SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  ~SavedError() { PyErr_Restore(type_, value_, traceback_); }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// The host's logging module: not imported, still running its import (its `__spec__` is marked
// initializing while importlib runs it), or there.
enum class Logging : std::uint8_t { Absent, Loading, Loaded };

Logging logging_state() {
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "logging");  // borrowed
  if (module == nullptr) return Logging::Absent;
  Ref spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
  Ref loading = spec ? Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing")) : Ref();
  const int is_loading = loading ? PyObject_IsTrue(loading.get()) : 0;
  PyErr_Clear();  // no spec or no mark: a module that is there
  return is_loading == 1 ? Logging::Loading : Logging::Loaded;
}

// The host's logging as `levels()` of the bridge read it: what a native thread creating a logger
// takes as its level, without the interpreter lock. Before the first read (logging not connected),
// the WARNING of an unconfigured logging.
struct HostLevels {
  long root = PYTHON_LEVEL[static_cast<int>(Severity::Warn)];
  long disable = 0;
  std::map<std::string, long, std::less<>> given;  // Python logger names with a level of their own
  std::set<std::string, std::less<>> disabled;

  // As `threshold` of the bridge answers: the nearest level given on the way to the root, no
  // lower than the ceiling of `logging.disable`.
  [[nodiscard]] Severity threshold(std::string_view target) const {
    std::string name(target);
    for (std::size_t at = name.find("::"); at != std::string::npos; at = name.find("::", at + 1))
      name.replace(at, 2, ".");
    if (disabled.contains(name)) return Severity::Off;
    long level = root;
    for (std::string_view path = name; !path.empty();) {
      if (auto found = given.find(path); found != given.end()) {
        level = found->second;
        break;
      }
      const std::size_t dot = path.rfind('.');
      path = dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
    }
    return severity_at(std::max(level, disable + 1));
  }

  // From `levels()`'s answer; nothing (a Python error pending) for any other shape.
  static std::optional<HostLevels> from(PyObject* read) {
    PyObject* root = nullptr;
    PyObject* disable = nullptr;
    PyObject* given = nullptr;
    PyObject* disabled = nullptr;
    if (!PyArg_ParseTuple(read, "OOO!O!", &root, &disable, &PyDict_Type, &given, &PyList_Type, &disabled))
      return std::nullopt;
    HostLevels levels;
    levels.root = PyLong_AsLong(root);
    levels.disable = PyLong_AsLong(disable);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t at = 0; PyDict_Next(given, &at, &key, &value) != 0;) {
      const char* name = PyUnicode_AsUTF8AndSize(key, nullptr);
      const long level = PyLong_AsLong(value);
      if (name == nullptr || PyErr_Occurred() != nullptr) return std::nullopt;
      levels.given.emplace(name, level);
    }
    for (Py_ssize_t at = 0; at < PyList_Size(disabled); ++at) {
      const char* name = PyUnicode_AsUTF8AndSize(PyList_GetItem(disabled, at), nullptr);
      if (name == nullptr) return std::nullopt;
      levels.disabled.emplace(name);
    }
    if (PyErr_Occurred() != nullptr) return std::nullopt;
    return levels;
  }
};

// A record as the bridge keeps it until it is delivered: for a native thread's, the moment the line
// was made and the thread that made it.
struct OwnedRecord {
  std::string target;
  Severity severity;
  std::string text;
  std::vector<std::pair<std::string, std::string>> fields;
  std::int64_t made_ns = 0;                // since the Unix epoch; zero: made as it is delivered
  unsigned long thread = 0;                // the thread's ident as Python gives one (pthread_self)
  std::optional<std::string> thread_name;  // nothing: the delivering thread's own
};

OwnedRecord owned_record(const log::LogRecord& record) {
  OwnedRecord owned{std::string(record.target), record.severity, std::string(record.text), {}, 0, 0, {}};
  owned.fields.reserve(record.fields.size());
  for (const auto& [key, value] : record.fields) owned.fields.emplace_back(key, value);
  return owned;
}

// A native thread's record, stamped as it is written.
OwnedRecord stamped_record(const log::LogRecord& record) {
  OwnedRecord owned = owned_record(record);
  owned.made_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(record.raw.time.time_since_epoch()).count();
  owned.thread = static_cast<unsigned long>(::pthread_self());
  std::array<char, 16> name{};  // the kernel's bound, its end included
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) == 0) owned.thread_name = name.data();
  return owned;
}

constexpr const char* LEVEL_FIELD[] = {"trace", "debug", "info", "warning", "error", "critical"};

// Records a full queue let go of, by severity, since the last delivery.
struct Dropped {
  std::array<std::uint64_t, std::size(LEVEL_FIELD)> by_severity{};
  std::int64_t first_ns = 0;  // the first one's stamp

  [[nodiscard]] std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const std::uint64_t n : by_severity) sum += n;
    return sum;
  }
  void add(const OwnedRecord& record) {
    if (total() == 0) first_ns = record.made_ns;
    ++by_severity[static_cast<std::size_t>(record.severity)];
  }
};

// The WARNING that tells what a full queue let go of, stamped when the first went.
OwnedRecord dropped_line(const Dropped& dropped) {
  OwnedRecord line{std::string(LOG_TARGET),
                   Severity::Warn,
                   "native log records dropped: the host's handlers fell behind the library's threads "
                   "(make the handlers faster, or raise the level of the loggers that write most)",
                   {{"dropped", std::to_string(dropped.total())}},
                   dropped.first_ns,
                   0,
                   {}};
  for (std::size_t s = 0; s < dropped.by_severity.size(); ++s)
    if (dropped.by_severity[s] > 0)
      line.fields.emplace_back(LEVEL_FIELD[s], std::to_string(dropped.by_severity[s]));
  for (const auto& [key, value] : line.fields) line.text += " " + key + "=" + value;
  return line;
}

// A Python thread (one with a thread state) takes the interpreter lock and hands its record over.
// A native thread never waits for the lock here: its holder may be waiting for that very thread
// (a join at teardown, a blocking call made with the lock held). It queues its record, stamped with
// its time and thread, and wakes the delivery thread, which has a thread state of its own and takes
// the lock itself, whatever the interpreter's main thread is doing. A native thread's level reads
// let every record through and ask the delivery thread to read the levels again, which it does
// before it delivers anything more.
//
// The queue holds QUEUE_LIMIT records; past it the oldest below WARNING goes first (WARNING and
// above only when nothing else is left), and the next delivery begins with a WARNING that says how
// many went, of which levels.
//
// Before the bridge is connected (logging not imported), a logger's level is the one an
// unconfigured logging gives every logger (the root's WARNING), and a record at or above it imports
// logging and connects first.
class PythonBackend final : public log::LogBackend {
 public:
  // Runs the bridge, importing logging if nobody has; true once connected, false with the Python
  // error pending when that failed (or without one while a connect is under way). Lock held.
  bool connect() {
    if (link_ != Link::Deferred) return link_ == Link::Connected;
    link_ = Link::Connecting;  // our own import of logging comes back here through the watch
    if (!run_bridge()) {
      link_ = Link::Deferred;
      return false;
    }
    link_ = Link::Connected;
    log::refresh_levels();
    return true;
  }

  // `connect` for the watch's call: a failure is reported, never raised into the host's import.
  void connect_reporting() {
    const SavedError saved;
    if (!connect() && PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
  }

  Severity threshold(std::string_view target) override {
    if (Py_IsFinalizing()) return log::stderr_backend().threshold(target);
    if (is_native_thread()) {
      // The host's levels as last read; the delivery thread asks Python itself in a moment.
      wake_delivery([](PythonBackend& self) { self.refresh_ = true; });
      const std::lock_guard lock(host_levels_mutex_);
      return host_levels_.threshold(target);
    }
    const GilAcquire gil;
    if (!gil.held()) return log::stderr_backend().threshold(target);
    const SavedError saved;
    if (!connected_now()) return UNCONFIGURED;
    Ref name = text_object(target);
    Ref level = name ? Ref::steal(PyObject_CallFunctionObjArgs(threshold_, name.get(), nullptr)) : Ref();
    const long value = level ? PyLong_AsLong(level.get()) : -1;
    if (!level || PyErr_Occurred() != nullptr) {
      PyErr_WriteUnraisable(threshold_);
      return Severity::Warn;
    }
    return severity_at(value);
  }

  // Reads what the levels of loggers not asked yet follow, for native threads. Lock held.
  void levels_changed() override {
    if (Py_IsFinalizing() || is_native_thread() || link_ != Link::Connected) return;
    const GilAcquire gil;
    if (!gil.held()) return;
    const SavedError saved;
    Ref read = Ref::steal(PyObject_CallNoArgs(levels_));
    std::optional<HostLevels> levels = read ? HostLevels::from(read.get()) : std::nullopt;
    if (!levels) {
      PyErr_WriteUnraisable(levels_);
      return;
    }
    const std::lock_guard lock(host_levels_mutex_);
    host_levels_ = std::move(*levels);
  }

  // A record that can no longer reach Python (the interpreter finalising, its lock not to be had)
  // goes to standard error only at standard error's own level: the level it passed was the host's
  // (DEBUG perhaps), which standard error was never asked to show: MORVA_LOG's, else WARNING, what
  // an unconfigured host shows.
  static void fall_back_to_stderr(const log::LogRecord& record) {
    static const Severity floor = [] {
      const char* named = std::getenv("MORVA_LOG");
      return (named != nullptr ? log::severity_named(named) : std::nullopt).value_or(Severity::Warn);
    }();
    if (record.severity < floor) return;
    log::stderr_backend().write(record);
  }

  void write(const log::LogRecord& record) override {
    if (Py_IsFinalizing()) {
      fall_back_to_stderr(record);
      return;
    }
    if (!is_native_thread()) {
      const GilAcquire gil;
      if (!gil.held()) {
        fall_back_to_stderr(record);
        return;
      }
      g_records.fetch_add(1, std::memory_order_relaxed);
      deliver(owned_record(record));
      return;
    }
    OwnedRecord owned = stamped_record(record);  // made before the queue's lock is taken
    if (!wake_delivery([&](PythonBackend& self) { self.push(std::move(owned)); })) {
      fall_back_to_stderr(record);  // the exit delivered the queue already
      return;
    }
    g_queued.fetch_add(1, std::memory_order_relaxed);
  }

  // The interpreter's exit, before the library's services stop, lock released: the delivery
  // thread ends (a bounded wait: a handler may block), and no other starts.
  void stop_delivery() {
    fork_pause::Thread thread;
    bool ended = false;
    {
      std::unique_lock lock(mutex_);
      this_process();
      stop_ = true;
      stopping_.store(true);
      wake_.notify_all();
      ended =
          stopped_.wait_for(lock, std::chrono::milliseconds(EXIT_DRAIN_LIMIT_MS), [&] { return !running_; });
      thread = std::move(thread_);
      stuck_ = !ended;
    }
    if (ended) {
      if (thread.joinable()) thread.join();
      return;
    }
    if (thread.joinable()) thread.detach();
    log::log_event(LOG_TARGET, log::LogLevel::Warn,
                   "interpreter exit: the log's delivery thread is still in a handler after the wait; the "
                   "records left go to standard error",
                   {{"waited_ms", EXIT_DRAIN_LIMIT_MS}});
  }

  // Then, lock held, once the services stopped: what is queued is delivered on this thread (to
  // standard error when a handler held the delivery thread: it would hold this one too), and
  // native threads' later records go to standard error.
  void finish_delivery() {
    {
      const std::lock_guard lock(mutex_);
      this_process();
    }
    deliver_queued(Until::Empty);
  }

 private:
  enum class Link : std::uint8_t { Deferred, Connecting, Connected };
  enum class Until : std::uint8_t { Stopped, Empty };
  static constexpr std::size_t QUEUE_LIMIT = 4096;
  static constexpr Severity UNCONFIGURED = Severity::Warn;

  struct Queued {
    std::uint64_t order;
    OwnedRecord record;
  };

  // Connected, or connects now if the host imported logging some way the watch did not see.
  bool connected_now() {
    if (link_ == Link::Connected) return true;
    if (link_ != Link::Deferred || logging_state() != Logging::Loaded) return false;
    if (connect()) return true;
    PyErr_WriteUnraisable(nullptr);
    return false;
  }

  // Runs the bridge's source and keeps its two functions. Lock held.
  bool run_bridge();

  // A thread the interpreter has never seen (a runtime's worker): the one kind that may be
  // joined by a holder of the lock while it logs.
  static bool is_native_thread() { return PyGILState_GetThisThreadState() == nullptr; }

  // Gives the delivery thread work (`give` runs under the queue's lock), starting it if this
  // process has none yet; false once the exit delivered the queue (nothing given).
  template <class Give>
  bool wake_delivery(Give&& give) {
    bool start = false;
    {
      const std::lock_guard lock(mutex_);
      this_process();
      if (closed_) return false;
      give(*this);
      if (!started_ && !stop_) {
        started_ = running_ = true;
        owner_pid_ = process::current_pid();
        start = true;
      }
    }
    if (start) start_thread();
    wake_.notify_one();
    return true;
  }

  // A forked child has none of the parent's threads: it forgets the parent's delivery thread
  // (never waits on it, never signals what it waits on) and its queue, which the parent delivers,
  // and starts a thread of its own at its first record. Queue's lock held.
  void this_process() {
    if (owner_pid_ == 0 || !process::is_other_process(owner_pid_)) return;
    new (&thread_) fork_pause::Thread;            // NOLINT: the parent's, left as it is
    new (&wake_) std::condition_variable_any;     // NOLINT: may count the parent's waiter
    new (&stopped_) std::condition_variable_any;  // NOLINT
    low_.clear();
    high_.clear();
    dropped_ = {};
    started_ = running_ = false;
    owner_pid_ = 0;
  }

  void start_thread() {
    try {
      fork_pause::Thread thread([this] { run(); });
      const std::lock_guard lock(mutex_);
      thread_ = std::move(thread);
    } catch (const std::system_error&) {
      {
        const std::lock_guard lock(mutex_);
        started_ = running_ = false;  // the next record tries again; the exit delivers meanwhile
      }
      stopped_.notify_all();
    }
  }

  // The delivery thread. Its thread state is made once, for the thread's life: deleting one frees
  // memory after the interpreter lock is let go, where a fork could copy the allocator mid-call.
  // Once the exit has begun it takes the lock no more (the exit's thread delivers what is left) and
  // leaves its thread state to the interpreter's finalisation.
  void run() {
    pthread_setname_np(pthread_self(), "morva-log");  // not the name of the thread that started it
    PyThreadState* state = nullptr;
    if (detail::enter_native()) {
      (void)PyGILState_Ensure();  // never released: see above
      state = PyEval_SaveThread();
      detail::leave_native();
    }
    std::unique_lock lock(mutex_);
    while (state != nullptr) {
      wake_.wait(lock, [&] { return stop_ || has_work(); });
      if (stop_) break;
      lock.unlock();
      const bool entered = detail::enter_native();
      if (entered) {
        PyEval_RestoreThread(state);
        deliver_queued(Until::Stopped);
        state = PyEval_SaveThread();
        detail::leave_native();
      }
      lock.lock();
      if (!entered) break;
    }
    wake_.wait(lock, [&] { return stop_; });
    running_ = false;
    lock.unlock();
    stopped_.notify_all();
  }

  [[nodiscard]] bool has_work() const {
    return !low_.empty() || !high_.empty() || refresh_ || dropped_.total() > 0;
  }

  // Queue's lock held.
  void push(OwnedRecord record) {
    if (low_.size() + high_.size() >= QUEUE_LIMIT) {
      std::deque<Queued>* from = !low_.empty() ? &low_ : record.severity < Severity::Warn ? nullptr : &high_;
      if (from == nullptr) {
        dropped_.add(record);
        return;
      }
      dropped_.add(from->front().record);
      from->pop_front();
    }
    (record.severity < Severity::Warn ? low_ : high_).push_back(Queued{next_order_++, std::move(record)});
  }

  // The queued records in the order they came. Queue's lock held.
  std::vector<Queued> take_queued() {
    std::vector<Queued> batch;
    batch.reserve(low_.size() + high_.size());
    auto low = low_.begin();
    auto high = high_.begin();
    while (low != low_.end() || high != high_.end()) {
      const bool take_low = high == high_.end() || (low != low_.end() && low->order < high->order);
      batch.push_back(std::move(*(take_low ? low++ : high++)));
    }
    low_.clear();
    high_.clear();
    return batch;
  }

  // Delivers batches until the queue is empty, or (the delivery thread) until asked to stop; the
  // exit's delivery closes the queue once it is empty. Lock held.
  void deliver_queued(Until until) {
    for (;;) {
      std::vector<Queued> batch;
      Dropped dropped;
      bool refresh = false;
      bool aside = false;
      {
        const std::lock_guard lock(mutex_);
        aside = until == Until::Empty && stuck_;
        if (until == Until::Stopped && stop_) return;
        if (!has_work()) {
          if (until == Until::Empty) closed_ = true;
          return;
        }
        batch = take_queued();
        dropped = std::exchange(dropped_, {});
        refresh = std::exchange(refresh_, false);
      }
      const auto hand_over = [&](const OwnedRecord& record) { aside ? to_stderr(record) : deliver(record); };
      if (refresh && !aside) log::refresh_levels();
      if (dropped.total() > 0) hand_over(dropped_line(dropped));
      for (auto at = batch.begin(); at != batch.end(); ++at) {
        if (until == Until::Stopped && stopping_.load()) {
          // The exit waits for this thread: what is left goes back, ahead of what came since.
          const std::lock_guard lock(mutex_);
          for (auto back = batch.end(); back != at;) {
            --back;
            (back->record.severity < Severity::Warn ? low_ : high_).push_front(std::move(*back));
          }
          return;
        }
        hand_over(at->record);
      }
    }
  }

  static void to_stderr(const OwnedRecord& record) {
    spdlog::details::log_msg raw(record.target, static_cast<spdlog::level::level_enum>(record.severity),
                                 record.text);
    if (record.made_ns != 0)
      raw.time = spdlog::log_clock::time_point(
          std::chrono::duration_cast<spdlog::log_clock::duration>(std::chrono::nanoseconds(record.made_ns)));
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(record.fields.size());
    for (const auto& [key, value] : record.fields) fields.emplace_back(key, value);
    fall_back_to_stderr(log::LogRecord{record.target, record.severity, record.text, std::move(fields), raw});
  }

  void deliver(const OwnedRecord& record) {
    const SavedError saved;
    if (!connected_now()) {
      if (record.severity < UNCONFIGURED) return;  // what an unconfigured logging drops too
      // Mid-import (the host's, on another thread) the watch connects when it is done.
      if (logging_state() == Logging::Loading || !connect()) {
        if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
        to_stderr(record);
        return;
      }
    }
    if (!emit(record)) PyErr_WriteUnraisable(emit_);
  }

  // The record's own time and thread, or None for one made as it is delivered.
  static Ref made_of(const OwnedRecord& record) {
    if (record.made_ns == 0) return Ref::borrow(Py_None);
    Ref when = Ref::steal(PyLong_FromLongLong(record.made_ns));
    Ref ident = Ref::steal(PyLong_FromUnsignedLong(record.thread));
    Ref name = record.thread_name ? text_object(*record.thread_name) : Ref::borrow(Py_None);
    if (!when || !ident || !name) return {};
    return Ref::steal(PyTuple_Pack(3, when.get(), ident.get(), name.get()));
  }

  bool emit(const OwnedRecord& record) {
    Ref target = text_object(record.target);
    Ref level = Ref::steal(PyLong_FromLong(PYTHON_LEVEL[static_cast<int>(record.severity)]));
    Ref text = text_object(record.text);
    Ref fields = Ref::steal(PyList_New(0));
    Ref made = made_of(record);
    if (!target || !level || !text || !fields || !made) return false;
    for (const auto& [key, value] : record.fields) {
      Ref k = text_object(key);
      Ref v = text_object(value);
      if (!k || !v) return false;
      Ref pair = Ref::steal(PyTuple_Pack(2, k.get(), v.get()));
      if (!pair || PyList_Append(fields.get(), pair.get()) != 0) return false;
    }
    PyObject* exception = t_exception != nullptr ? t_exception : Py_None;
    Ref done = Ref::steal(PyObject_CallFunctionObjArgs(emit_, target.get(), level.get(), text.get(),
                                                       fields.get(), exception, made.get(), nullptr));
    return static_cast<bool>(done);
  }

  Link link_ = Link::Deferred;  // guarded by the interpreter lock, as are the two below
  PyObject* threshold_ = nullptr;
  PyObject* emit_ = nullptr;
  PyObject* levels_ = nullptr;
  fork_pause::ProcessMutex host_levels_mutex_{fork_pause::ProcessMutex::HELD_FOR_A_MOMENT};
  HostLevels host_levels_;  // guarded by host_levels_mutex_
  // Guards the rest. Native threads take it for a moment; never held while the interpreter lock is waited
  // for.
  fork_pause::ProcessMutex mutex_{fork_pause::ProcessMutex::HELD_FOR_A_MOMENT};
  std::condition_variable_any wake_;     // work for the delivery thread, or its stop
  std::condition_variable_any stopped_;  // the delivery thread ended
  std::deque<Queued> low_;               // below WARNING
  std::deque<Queued> high_;              // WARNING and above
  std::uint64_t next_order_ = 0;
  Dropped dropped_;
  bool refresh_ = false;  // the native levels to read again
  fork_pause::Thread thread_;
  std::uint32_t owner_pid_ = 0;  // the process whose delivery thread `thread_` is
  bool started_ = false;
  bool running_ = false;               // the delivery thread started and not yet ended
  bool stop_ = false;                  // the exit ended delivery on the delivery thread
  std::atomic<bool> stopping_{false};  // stop_, read between records without the lock
  bool closed_ = false;                // the exit delivered the queue: native threads' records go to stderr
  bool stuck_ = false;                 // the delivery thread did not end at the exit (a handler holds it)
};

Outcome refresh_body(PyObject* /*self*/) {
  log::refresh_levels();
  return none();
}

constexpr Method REFRESH{.class_name = "",
                         .name = "refresh_native_log_levels",
                         .parameters = {},
                         .returns = "None",
                         .summary = "Reads the native log levels again from the Python loggers.",
                         .raises_doc = "nothing",
                         .kind = MethodKind::function};
PyMethodDef g_refresh_def = noargs_method<&refresh_body>(REFRESH);

Outcome global(PyObject* globals, const char* name) {
  PyObject* value = PyDict_GetItemString(globals, name);  // borrowed
  if (value == nullptr) return fail(Fault{std::string("log bridge lacks ") + name});
  return Ref::borrow(value);
}

PythonBackend& backend() {
  static auto* backend = new PythonBackend;  // process lifetime
  return *backend;
}

Outcome connect_body(PyObject* /*self*/) {
  backend().connect_reporting();
  return none();
}

constexpr Method CONNECT{.class_name = "",
                         .name = "connect_native_log",
                         .parameters = {},
                         .returns = "None",
                         .summary = "Routes the native log to logging, which has just been imported.",
                         .raises_doc = "nothing",
                         .kind = MethodKind::function};
PyMethodDef g_connect_def = noargs_method<&connect_body>(CONNECT);

// Globals of a few lines of Python run in a namespace of their own.
std::expected<Ref, Failure> run_source(const char* source, const char* name) {
  Ref code = Ref::steal(Py_CompileString(source, name, Py_file_input));
  if (!code) return fail(fetch_pending_error());
  Ref globals = Ref::steal(PyDict_New());
  if (!globals) return fail(fetch_pending_error());
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0)
    return fail(fetch_pending_error());
  Ref ran = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) return fail(fetch_pending_error());
  return globals;
}

std::expected<void, Failure> call_with(PyObject* globals, const char* function, PyMethodDef* def) {
  auto target = global(globals, function);
  MORVA_TRY(target);
  Ref argument = Ref::steal(PyCFunction_NewEx(def, nullptr, nullptr));
  if (!argument) return fail(fetch_pending_error());
  Ref done = Ref::steal(PyObject_CallFunctionObjArgs(target->get(), argument.get(), nullptr));
  if (!done) return fail(fetch_pending_error());
  return {};
}

// Leaves `failure` as the pending Python error; false, for the caller's return.
bool restore(Failure failure) {
  PyObject* none_given = detail::deliver(fail(std::move(failure)));
  Py_XDECREF(none_given);
  return false;
}

bool PythonBackend::run_bridge() {
  auto globals = run_source(BRIDGE_SOURCE, "<morva logging>");
  if (!globals) return restore(std::move(globals.error()));
  auto threshold = global(globals->get(), "threshold");
  if (!threshold) return restore(std::move(threshold.error()));
  auto emit = global(globals->get(), "emit");
  if (!emit) return restore(std::move(emit.error()));
  auto levels = global(globals->get(), "levels");
  if (!levels) return restore(std::move(levels.error()));
  if (auto watched = call_with(globals->get(), "watch", &g_refresh_def); !watched)
    return restore(std::move(watched.error()));
  threshold_ = threshold->release();  // owned for the life of the process
  emit_ = emit->release();
  levels_ = levels->release();
  return true;
}

}  // namespace

std::expected<void, Failure> install_python_logging() {
  static bool installed = false;  // guarded by the interpreter lock
  if (installed) return {};
  // The delivery thread may be the first to import logging, and threading with it: threading takes
  // the thread that first imports it for the main thread and waits for that one at exit, and the
  // delivery thread ends only after. So threading is imported here first, on the main thread.
  if (::gettid() == ::getpid()) {
    const Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    if (!threading) return fail(fetch_pending_error());
  }
  PythonBackend& bridge = backend();
  if (logging_state() != Logging::Absent) {
    if (!bridge.connect()) return fail(fetch_pending_error());
  } else {
    auto watch = run_source(WATCH_SOURCE, "<morva logging watch>");
    MORVA_TRY(watch);
    MORVA_TRY(call_with(watch->get(), "watch", &g_connect_def));
  }
  installed = true;
  log::install_backend(bridge);
  return {};
}

std::uint64_t python_log_records() { return g_records.load(std::memory_order_relaxed); }

std::uint64_t native_log_records_queued() { return g_queued.load(std::memory_order_relaxed); }

void stop_native_log_delivery() { backend().stop_delivery(); }

void finish_native_log_delivery() { backend().finish_delivery(); }

void log_pending_exception(std::string_view target, log::LogLevel level, std::string_view message,
                           std::initializer_list<log::LogField> fields) {
  const TakenError taken = take_pending();
  const Ref& exception = taken.value;
  std::string text = "unknown error";
  if (exception) {
    Ref shown = Ref::steal(PyObject_Str(exception.get()));
    Py_ssize_t size = 0;
    const char* utf8 = shown ? PyUnicode_AsUTF8AndSize(shown.get(), &size) : nullptr;
    text =
        type_qualname(exception.get()) + ": " +
        (utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(size)) : std::string("<unprintable>"));
    PyErr_Clear();
  }
  std::vector<log::LogField> all(fields);
  all.emplace_back("error", text);
  PyObject* const outer = std::exchange(t_exception, exception.get());
  log::log_event(target, level, message, all);
  t_exception = outer;
}

}  // namespace morva::python
