// The Python log backend: level reads and record emission through a few lines of Python, and
// the hook that refreshes the native levels when the host reconfigures logging.
#include "base/python/log_bridge.hpp"

#include "base/fork_pause.hpp"
#include "base/log.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/python/interpreter_exit.hpp"
#include "base/try.hpp"

#include <spdlog/details/log_msg.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <string_view>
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


def threshold(target):
    logger = logging.getLogger(logger_name(target))
    if logger.disabled:
        return logging.CRITICAL + 1
    return max(logger.getEffectiveLevel(), logging.root.manager.disable + 1)


def emit(target, level, text, fields, exception):
    logger = logging.getLogger(logger_name(target))
    if logger.isEnabledFor(level):
        extra = {name: value for name, value in fields if name not in _RESERVED}
        extra["fields"] = dict(fields)
        logger.log(level, text, extra=extra, exc_info=exception)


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

std::atomic<std::uint64_t> g_records{0};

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

// A record as the queue keeps it until the interpreter's main thread hands it over.
struct OwnedRecord {
  std::string target;
  Severity severity;
  std::string text;
  std::vector<std::pair<std::string, std::string>> fields;
};

// A Python thread (one with a thread state) takes the interpreter lock and hands its record over.
// A native thread never waits for the lock here: its holder may be waiting for that very thread
// (a join at teardown, a blocking call made with the lock held), so its records are queued and
// handed over by the interpreter's main thread at its next pending-call check; its level reads
// let every record through (Python's logger filters it) and ask for a refresh there.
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
      schedule(PendingWork::Refresh);
      return Severity::Trace;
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
    OwnedRecord owned{std::string(record.target), record.severity, std::string(record.text), {}};
    owned.fields.reserve(record.fields.size());
    for (const auto& [key, value] : record.fields) owned.fields.emplace_back(key, value);
    if (!is_native_thread()) {
      const GilAcquire gil;
      if (!gil.held()) {
        fall_back_to_stderr(record);
        return;
      }
      g_records.fetch_add(1, std::memory_order_relaxed);
      deliver(owned);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      if (queue_.size() >= QUEUE_LIMIT) queue_.pop_front();  // the oldest goes: memory stays bounded
      queue_.push_back(std::move(owned));
    }
    schedule(PendingWork::Records);
  }

 private:
  enum class PendingWork : std::uint8_t { Records = 1, Refresh = 2 };
  enum class Link : std::uint8_t { Deferred, Connecting, Connected };
  static constexpr std::size_t QUEUE_LIMIT = 4096;
  static constexpr Severity UNCONFIGURED = Severity::Warn;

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

  void schedule(PendingWork work) {
    {
      const std::lock_guard lock(mutex_);
      pending_ |= static_cast<std::uint8_t>(work);
      if (scheduled_) return;
      scheduled_ = true;
    }
    // Thread-safe without the interpreter lock; on a full pending-call table the next record tries again.
    if (Py_AddPendingCall(&PythonBackend::run_pending, this) != 0) {
      const std::lock_guard lock(mutex_);
      scheduled_ = false;
    }
  }

  static int run_pending(void* self) {
    auto& backend = *static_cast<PythonBackend*>(self);
    std::deque<OwnedRecord> records;
    std::uint8_t pending = 0;
    {
      const std::lock_guard lock(backend.mutex_);
      records.swap(backend.queue_);
      std::swap(pending, backend.pending_);
      backend.scheduled_ = false;
    }
    // A finalising interpreter may run this after its logging module is gone: standard error then.
    const bool finalizing = Py_IsFinalizing() != 0;
    // Run inside a record of this thread perhaps: the queued ones are not its exception's.
    PyObject* const outer = std::exchange(t_exception, nullptr);
    if (pending & static_cast<std::uint8_t>(PendingWork::Refresh) && !finalizing) log::refresh_levels();
    for (const OwnedRecord& record : records) {
      if (finalizing) {
        to_stderr(record);
      } else {
        backend.deliver(record);
      }
    }
    t_exception = outer;
    return 0;
  }

  static void to_stderr(const OwnedRecord& record) {
    const spdlog::details::log_msg raw(record.target, static_cast<spdlog::level::level_enum>(record.severity),
                                       record.text);
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(record.fields.size());
    for (const auto& [key, value] : record.fields) fields.emplace_back(key, value);
    fall_back_to_stderr(log::LogRecord{record.target, record.severity, record.text, std::move(fields), raw});
  }

  void deliver(const OwnedRecord& record) {
    const SavedError saved;
    if (!connected_now()) {
      if (record.severity < UNCONFIGURED) return;  // what an unconfigured logging drops too
      // Mid-import (this may be a pending call inside it) the watch connects when it is done.
      if (logging_state() == Logging::Loading || !connect()) {
        if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
        to_stderr(record);
        return;
      }
    }
    if (!emit(record)) PyErr_WriteUnraisable(emit_);
  }

  bool emit(const OwnedRecord& record) {
    Ref target = text_object(record.target);
    Ref level = Ref::steal(PyLong_FromLong(PYTHON_LEVEL[static_cast<int>(record.severity)]));
    Ref text = text_object(record.text);
    Ref fields = Ref::steal(PyList_New(0));
    if (!target || !level || !text || !fields) return false;
    for (const auto& [key, value] : record.fields) {
      Ref k = text_object(key);
      Ref v = text_object(value);
      if (!k || !v) return false;
      Ref pair = Ref::steal(PyTuple_Pack(2, k.get(), v.get()));
      if (!pair || PyList_Append(fields.get(), pair.get()) != 0) return false;
    }
    PyObject* exception = t_exception != nullptr ? t_exception : Py_None;
    Ref done = Ref::steal(PyObject_CallFunctionObjArgs(emit_, target.get(), level.get(), text.get(),
                                                       fields.get(), exception, nullptr));
    return static_cast<bool>(done);
  }

  Link link_ = Link::Deferred;  // guarded by the interpreter lock, as are the two below
  PyObject* threshold_ = nullptr;
  PyObject* emit_ = nullptr;
  fork_pause::ProcessMutex mutex_{
      fork_pause::ProcessMutex::HELD_FOR_A_MOMENT};  // guards queue_, pending_ and scheduled_
  std::deque<OwnedRecord> queue_;
  std::uint8_t pending_ = 0;
  bool scheduled_ = false;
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
  if (auto watched = call_with(globals->get(), "watch", &g_refresh_def); !watched)
    return restore(std::move(watched.error()));
  threshold_ = threshold->release();  // owned for the life of the process
  emit_ = emit->release();
  return true;
}

}  // namespace

std::expected<void, Failure> install_python_logging() {
  static bool installed = false;  // guarded by the interpreter lock
  if (installed) return {};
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
