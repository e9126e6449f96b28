// `_morva_persist_testing`: a module compiled only into test builds (MORVA_TEST_HOOKS) that lets
// the pytest suites drive the binding layer and the blocking bridge before real engine
// operations exist. It lives in the same library as `morva_persist`; the tests load it from that
// file under its own name. Nothing here is part of the product's surface.
//
// The bridged functions run on one process-wide test runtime built like the engine's (one worker
// per core, default names).
#if defined(MORVA_TEST_HOOKS)

#include "base/fork_thread.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/python/call.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/python/log_bridge.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "persist/ffi/bridge.hpp"
#include "persist/ffi/capsule_testing_hooks.hpp"
#include "persist/ffi/drift/scoring_factor_stream.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/ffi/exceptions.hpp"
#include "persist/ffi/grants/trace_event_values.hpp"
#include "persist/records/analytics/maintenance_error.hpp"
#include "persist/records/analytics/query_error.hpp"
#include "persist/records/blobs/blob_error.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/store_error_texts.hpp"
#include "persist/store/sqlite/file/sqlite_file_guard.hpp"
#include "persist/store/store_error.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morva::persist::ffi {

namespace {

using python::fail;
using python::Failure;
using python::Outcome;
using python::Ref;

// The first call starts the runtime while the static is being initialised, and C++ lets concurrent
// first callers wait for that one start. If the start throws, the static stays uninitialised and
// the next call tries again. The static keeps a reference of its own, so the runtime outlives each
// operation that borrows it.
std::shared_ptr<Runtime> test_runtime() {
  static std::shared_ptr<Runtime> runtime = [] {
    auto started = Runtime::start({});
    // Throwing is the one way to leave the initialiser without storing a value; a null pointer
    // stored here would be handed to every later caller.
    if (!started) throw std::runtime_error("test runtime: " + started.error().message());
    return *started;
  }();
  return runtime;
}

std::string current_thread_name() {
  // The zeroed buffer gives an empty name if the lookup fails, since its result is not checked.
  // Linux allows 16 bytes with the terminator, so 32 leaves room.
  std::array<char, 32> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

// A rendezvous of `parties` callers: each arrival waits until that many have arrived.
class Rendezvous {
 public:
  // Returns true once `parties` callers have met, false if the timeout passes first. With parties
  // = 2, the first caller makes arrived_ 1 and waits on generation 0; the second makes it 2,
  // resets it to 0, moves the generation to 1 and wakes the first, and both return true. Callers
  // of one round must pass the same `parties`, because the count is shared: a caller with a
  // smaller number closes the round for everyone waiting. With 0 or 1 the call returns at once.
  bool arrive(std::size_t parties, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The waiter remembers its round by number. Waiting on arrived_ instead would fail, because
    // the last arrival sets it back to 0 before the others wake, and a new round may already be
    // counting.
    const std::size_t generation = generation_;
    if (++arrived_ >= parties) {
      // The reset comes before the wake-up and under the same lock, so a caller that arrives next
      // starts a fresh round and is not counted in the finished one.
      arrived_ = 0;
      ++generation_;
      changed_.notify_all();
      return true;
    }
    // The predicate is checked once more when the time runs out, so a round completed just at the
    // deadline still counts as met. It also absorbs spurious wake-ups.
    const bool met = changed_.wait_for(lock, timeout, [&] { return generation_ != generation; });
    // A caller that gives up takes its arrival back; otherwise the next round of two would be
    // complete after one caller. This is correct only because an unchanged generation means that
    // arrived_ has not been reset since this caller was counted.
    if (!met) --arrived_;
    return met;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;     // guarded by mutex_
  std::size_t generation_ = 0;  // guarded by mutex_
};

// Shared by every bridged_rendezvous call in the process, which is what lets calls from separate
// Python threads meet.
Rendezvous g_rendezvous;

// Turns the bridge's own error type into the failure that a bound function returns. The functions
// below use it for the outer result of run_blocking, while an error of the operation itself
// travels in the inner result.
Outcome fault_outcome(python::Fault fault) { return fail(std::move(fault)); }

// bridged_rendezvous(parties, timeout_ms): True when `parties` callers met inside the bridge.
constexpr python::Signature RENDEZVOUS{python::Method{
                                           .class_name = "",
                                           .name = "bridged_rendezvous",
                                           .returns = "object",
                                           .summary = "",
                                           .kind = python::MethodKind::function,
                                       },
                                       python::arg<python::U64>("parties", ""),
                                       python::arg<python::U64>("timeout_ms", "")};

Outcome rendezvous(std::uint64_t parties, std::uint64_t timeout) {
  // Each caller blocks inside its own run_blocking, so a meeting shows that they were all in there
  // at the same time. If the interpreter lock were kept during the wait, a second Python thread
  // could not enter, and the first would run into its timeout and return False.
  auto met = run_blocking(test_runtime(),
                          [&] { return g_rendezvous.arrive(parties, std::chrono::milliseconds(timeout)); });
  if (!met) return fault_outcome(std::move(met.error()));
  // Py_True and Py_False are borrowed pointers here, so the result takes a reference of its own
  // for the caller to release.
  return Ref::borrow(*met ? Py_True : Py_False);
}

// bridged_spawn_and_wait(): the name of the worker thread that ran a task the operation started.
Outcome spawn_and_wait_body(PyObject*) {
  // The operation starts a task and then blocks its own thread until that task has run, so the
  // task needs another thread to run on. The task captures the locals by reference; the wait below
  // has no timeout and must not be left early, or the task would write into a dead stack frame.
  auto name = run_blocking(test_runtime(), [] {
    std::mutex mutex;
    std::condition_variable done;
    std::string worker_name;
    bool finished = false;
    Runtime::current()->spawn([&] {
      std::string seen = current_thread_name();
      // The lock is held through notify_one. The waiter can return only after it has the mutex
      // again, so `done` cannot be destroyed while the task is still notifying it.
      const std::lock_guard lock(mutex);
      worker_name = std::move(seen);
      finished = true;
      done.notify_one();
    });
    std::unique_lock lock(mutex);
    // The flag, not the notification, decides: if the task finishes before this line is reached,
    // the wait returns at once instead of missing the signal.
    done.wait(lock, [&] { return finished; });
    return worker_name;
  });
  if (!name) return fault_outcome(std::move(name.error()));
  return python::make_str(*name);
}

// Calls `callback()` with the interpreter lock held; its result must be a str.
std::expected<std::string, Failure> call_for_text(PyObject* callback) {
  // Declared first so that it is destroyed last: `result` below gives up its Python reference
  // while the lock is still held.
  const python::GilAcquire held;
  // Taking the lock can fail, and then no Python object may be touched. The error is therefore
  // only described here, with a text, and the callback is not called.
  if (!held.held()) return fail(python::PyErrorValue::runtime_error("interpreter is shutting down"));
  Ref result = Ref::steal(PyObject_CallNoArgs(callback));
  // An exception from the callback is pending on this thread only. It is fetched into the failure
  // value so that it can travel back to the thread that made the call.
  if (!result) return fail(python::fetch_pending_error());
  // A result that is not a str ends in an argument error that names the parameter "result".
  auto text = python::extract_string_arg(result.get(), "result");
  MORVA_TRY(text);
  // The text is copied out because `result` is released on return, and the extracted text may
  // point into that object.
  return std::string(*text);
}

constexpr python::Signature BRIDGED_CALL{python::Method{
                                             .class_name = "",
                                             .name = "bridged_call",
                                             .returns = "object",
                                             .summary = "",
                                             .kind = python::MethodKind::function,
                                         },
                                         python::arg<python::Object>("callback", "")};
constexpr python::Signature CALL_ON_WORKER{python::Method{
                                               .class_name = "",
                                               .name = "call_on_worker",
                                               .returns = "object",
                                               .summary = "",
                                               .kind = python::MethodKind::function,
                                           },
                                           python::arg<python::Object>("callback", "")};

// bridged_call(callback): calls `callback()` from inside an operation on the driving thread.
Outcome bridged_call(PyObject* callback) {
  // The operation's outcome may hold Python references; it only moves while the lock is free.
  auto text = run_blocking(test_runtime(), [callback] { return call_for_text(callback); });
  // Two layers are unpacked in order: first a fault of the bridge, meaning that the operation gave
  // no result, then the failure that call_for_text returned, such as an exception raised by the
  // callback. Reading the inner layer first would dereference an empty outer one.
  if (!text) return fault_outcome(std::move(text.error()));
  if (!*text) return fail(std::move(text->error()));
  return python::make_str(**text);
}

// call_on_worker(callback): calls `callback()` from a task on a runtime worker thread.
Outcome call_on_worker(PyObject* callback) {
  // `callback` is a plain pointer without a reference of its own. It stays valid because the
  // Python caller holds its argument until this function returns, and the function does not return
  // before the task has stored its result.
  auto text = run_blocking(test_runtime(), [callback] {
    std::mutex mutex;
    std::condition_variable done;
    // The optional is empty until the task is done, so it also serves as the completion flag. A
    // failed callback fills it too, with the error side of the expected, and the waiter wakes in
    // both cases.
    std::optional<std::expected<std::string, Failure>> result;
    Runtime::current()->spawn([&] {
      // The callback runs before the mutex is taken, so the mutex covers only the handover. The
      // task never waits for the interpreter lock while it holds the mutex.
      auto called = call_for_text(callback);
      const std::lock_guard lock(mutex);
      result.emplace(std::move(called));
      done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return result.has_value(); });
    // The result is moved, not copied, because its failure may own Python references, and changing
    // their counts needs the interpreter lock, which this thread does not take.
    return std::move(*result);
  });
  if (!text) return fault_outcome(std::move(text.error()));
  if (!*text) return fail(std::move(text->error()));
  return python::make_str(**text);
}

// bridged_fault(message): an operation that fails with an escaping exception carrying `message`,
// or carrying no text when `message` is None.
constexpr python::Signature BRIDGED_FAULT{python::Method{
                                              .class_name = "",
                                              .name = "bridged_fault",
                                              .returns = "object",
                                              .summary = "",
                                              .kind = python::MethodKind::function,
                                          },
                                          python::arg<python::OptionalStr>("message", "")};

Outcome bridged_fault(std::optional<std::string_view> message) {
  // The optional keeps None apart from a str: None leaves it empty and leads to the exception
  // without text, while any str, even one of length zero, leads to the runtime_error.
  std::optional<std::string> text(message ? std::optional<std::string>(std::string(*message)) : std::nullopt);
  // The return type is spelled out because the body only throws; the compiler would otherwise
  // deduce void. The exception crosses the end of the operation, and the bridge hands it back as a
  // fault.
  auto never = run_blocking(test_runtime(), [&]() -> int {
    if (text) throw std::runtime_error(*text);
    // An int is not a std::exception, so there is no what() to read, and a handler for
    // std::exception alone would not catch it.
    throw 42;  // a fault without text
  });
  if (!never) return fault_outcome(std::move(never.error()));
  return python::none();
}

// make_scoring_factor_stream(items, summary)
constexpr python::Signature MAKE_STREAM{python::Method{
                                            .class_name = "",
                                            .name = "make_scoring_factor_stream",
                                            .returns = "object",
                                            .summary = "",
                                            .kind = python::MethodKind::function,
                                        },
                                        python::arg<python::StrList>("items", ""),
                                        python::arg<python::Str>("summary", "")};

Outcome make_stream(std::vector<std::string> items, std::string_view summary) {
  // The stream object lives on after this call, so it owns its data: the items are moved in, and
  // the summary, only a view here, is copied.
  return new_scoring_factor_stream_object({std::move(items), std::string(summary), 0});
}

// hold_stream_exclusively(stream, callback): calls `callback()` while holding an exclusive borrow
// of the stream.
constexpr python::Signature HOLD_STREAM{python::Method{
                                            .class_name = "",
                                            .name = "hold_stream_exclusively",
                                            .returns = "object",
                                            .summary = "",
                                            .kind = python::MethodKind::function,
                                        },
                                        python::arg<python::Object>("stream", ""),
                                        python::arg<python::Object>("callback", "")};

Outcome hold_stream(PyObject* stream, PyObject* callback) {
  auto type = scoring_factor_stream_type();
  MORVA_TRY(type);
  // The test is for the exact type, so a subclass is refused as well. It has to come before the
  // borrow, which treats the object's memory as a ScoringFactorStreamValue without a further check
  // here.
  if (Py_TYPE(stream) != *type) return fail(python::downcast_error(stream, "ScoringFactorStream"));
  // The borrow lasts until this function returns, so whatever the callback does with the stream
  // meets it. If the stream is already borrowed, taking it fails and the callback is not called.
  auto held = python::ExclusiveBorrow<ScoringFactorStreamValue>::take(stream);
  MORVA_TRY(held);
  Ref result = Ref::steal(PyObject_CallNoArgs(callback));
  // The borrow is given back on this path too, by the destructor of `held`, so a callback that
  // raises does not leave the stream locked.
  if (!result) return fail(python::fetch_pending_error());
  return result;
}

// convert(kind, value): runs one argument converter on `value` (parameter name "value").
constexpr python::Signature CONVERT{python::Method{
                                        .class_name = "",
                                        .name = "convert",
                                        .returns = "object",
                                        .summary = "",
                                        .kind = python::MethodKind::function,
                                    },
                                    python::arg<python::Str>("kind", ""),
                                    python::arg<python::Object>("value", "")};

// Each branch extracts with one converter and builds a Python object from the C++ value, so the
// caller sees both what was accepted and what arrived. A converter's refusal is returned
// unchanged, with the parameter name "value" in it.
Outcome convert(std::string_view kind, PyObject* value) {
  // Shared by the signed kinds: an i32 widens to long long without loss, so one constructor serves
  // both.
  auto integer = [](auto converted) -> Outcome {
    MORVA_TRY(converted);
    return Ref::steal(PyLong_FromLongLong(static_cast<long long>(*converted)));
  };
  if (kind == "str") {
    auto text = python::extract_string_arg(value, "value");
    MORVA_TRY(text);
    return python::make_str(*text);
  }
  if (kind == "optional_str") {
    auto text = python::extract_optional_string_arg(value, "value");
    MORVA_TRY(text);
    // Two levels again: the outer one, already tested, says whether the conversion worked; the
    // inner one says whether the value was None, which goes back as None.
    return *text ? python::make_str(**text) : python::none();
  }
  if (kind == "bytes") {
    auto bytes = python::extract_bytes_arg(value, "value");
    MORVA_TRY(bytes);
    // The size is passed along, so zero bytes inside the value survive; nothing here relies on a
    // terminator.
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<Py_ssize_t>(bytes->size())));
  }
  if (kind == "i32") return integer(python::extract_i32_arg(value, "value"));
  if (kind == "i64") return integer(python::extract_i64_arg(value, "value"));
  // Kept apart from `integer`, whose cast to long long would turn 18446744073709551615 into -1.
  // The unsigned constructor returns it as it came in.
  if (kind == "u64") {
    auto converted = python::extract_u64_arg(value, "value");
    MORVA_TRY(converted);
    return Ref::steal(PyLong_FromUnsignedLongLong(*converted));
  }
  if (kind == "vec") {
    auto texts = python::extract_vec_arg(value, "value");
    MORVA_TRY(texts);
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return fail(python::fetch_pending_error());
    for (const std::string& text : *texts) {
      Outcome item = python::make_str(text);
      if (!item) return item;
      // PyList_Append takes a reference of its own, so `item` still releases its one at the end of
      // each round. On failure the list is dropped with whatever it already holds.
      if (PyList_Append(list.get(), item->get()) != 0) return fail(python::fetch_pending_error());
    }
    return list;
  }
  return fail(python::PyErrorValue::value_error("unknown converter"));
}

// probe(a, b, c=None, d=None) and probe_positional_only(a, b, /, c=None): binding only; return
// the bound arguments as a tuple (None for absent ones).
constexpr python::Signature PROBE{python::Method{
                                      .class_name = "",
                                      .name = "probe",
                                      .returns = "object",
                                      .summary = "",
                                      .kind = python::MethodKind::function,
                                  },
                                  python::arg<python::Object>("a", ""), python::arg<python::Object>("b", ""),
                                  python::arg<python::Object>("c", "", "None"),
                                  python::arg<python::Object>("d", "", "None")};

// With positional_only = 2, `a` and `b` cannot be given by keyword, while `c` can be given either
// way or left out.
constexpr python::Signature PROBE_ONLY{python::Method{
                                           .class_name = "",
                                           .name = "probe_positional_only",
                                           .returns = "object",
                                           .summary = "",
                                           .kind = python::MethodKind::function,
                                           .positional_only = 2,
                                       },
                                       python::arg<python::Object>("a", ""),
                                       python::arg<python::Object>("b", ""),
                                       python::arg<python::Object>("c", "", "None")};

// No parameter has a default here, so all three must be given. The signature calls itself
// Probe.required, but the method table registers it as probe_required.
constexpr python::Signature PROBE_REQUIRED{python::Method{
                                               .class_name = "Probe",
                                               .name = "required",
                                               .returns = "object",
                                               .summary = "",
                                               .kind = python::MethodKind::function,
                                           },
                                           python::arg<python::Object>("a", ""),
                                           python::arg<python::Object>("b", ""),
                                           python::arg<python::Object>("c", "")};

// The bound arguments as a tuple, None for absent ones.
template <class... Given>
Outcome probe(Given... given) {
  // The tuple has one place for each template argument, so the instantiation in the method table
  // must list as many PyObject* as its signature has parameters: four for PROBE and three for each
  // of the other two.
  Ref tuple = Ref::steal(PyTuple_New(sizeof...(Given)));
  if (!tuple) return fail(python::fetch_pending_error());
  Py_ssize_t at = 0;
  // PyTuple_SetItem takes over the reference it is given, and the arguments are only borrowed, so
  // each one first gets a new reference, which release() then hands over. An absent argument is a
  // null pointer and becomes None: probe(1, 2) returns (1, 2, None, None).
  for (PyObject* item : {given...})
    PyTuple_SetItem(tuple.get(), at++, Ref::borrow(item ? item : Py_None).release());
  return tuple;
}

// sqlite_execute(path, sql): runs the statements of `sql` on the SQLite file at `path` through the
// engine's own SQLite library and returns the last statement's rows as tuples (int, float, str,
// bytes or None). A second SQLite library in the process (Python's sqlite3 module) would break the
// engine's POSIX locks and WAL bookkeeping: the suites write and read the engine's file with this.
constexpr python::Signature SQLITE_EXECUTE{python::Method{
                                               .class_name = "",
                                               .name = "sqlite_execute",
                                               .returns = "object",
                                               .summary = "",
                                               .kind = python::MethodKind::function,
                                           },
                                           python::arg<python::Str>("path", ""),
                                           python::arg<python::Str>("sql", "")};

Outcome sqlite_column(sqlite3_stmt* statement, int column) {
  // The storage type of this one value decides, not the declared column type, so one column can
  // give an int in one row and a str in the next. The type is read before any accessor, since an
  // accessor may convert the value.
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return Ref::steal(PyLong_FromLongLong(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return Ref::steal(PyFloat_FromDouble(sqlite3_column_double(statement, column)));
    case SQLITE_TEXT:
      // SQLite wants the text fetched before its byte count. The braces guarantee this order,
      // because the elements of a braced list are evaluated from left to right; ordinary function
      // arguments have no such order.
      return python::make_str({reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, column))});
    case SQLITE_BLOB:
      // For a blob of length zero SQLite returns a null pointer; together with the size 0 that
      // gives an empty bytes object.
      return Ref::steal(
          PyBytes_FromStringAndSize(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                                    sqlite3_column_bytes(statement, column)));
    // What is left is SQLITE_NULL.
    default:
      return python::none();
  }
}

Outcome sqlite_execute(std::string_view path, std::string_view sql) {
  // The SQLite calls need terminated strings, which a string_view does not promise, so both
  // arguments are copied. The script's copy must also outlive the loop, because `next` points into
  // it.
  const std::string file(path);
  const std::string script(sql);
  store::use_description_locks();  // this library's locks are all of one kind
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, so a mistyped path does not leave a new
  // empty database behind.
  const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Wrapped before the result is tested, because a failed open usually still returns a handle that
  // has to be closed. Being declared before the statements, it is also destroyed after them.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  const auto sqlite_failure = [&](int code) {
    // The handle's own message is the more exact one. If SQLite could not even allocate a handle,
    // `db` is null and only the general text for the code is available.
    return fail(python::PyErrorValue::runtime_error(
        fmt::format("sqlite_execute: {}", db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code))));
  };
  if (opened != SQLITE_OK) return sqlite_failure(opened);
  // The time is in milliseconds: a statement that finds the file locked by another connection
  // retries for up to 30 seconds before it fails as busy.
  sqlite3_busy_timeout(db.get(), 30000);
  // This first list is the result of a script without any statement, such as one that holds only a
  // comment.
  Ref rows = Ref::steal(PyList_New(0));
  if (!rows) return fail(python::fetch_pending_error());
  const char* next = script.c_str();
  while (*next != '\0') {
    sqlite3_stmt* raw_statement = nullptr;
    // One statement is compiled per round, and `next` is moved to the text after it. They cannot
    // all be compiled up front, because a later statement may need a table that an earlier one
    // creates.
    const int prepared = sqlite3_prepare_v2(db.get(), next, -1, &raw_statement, &next);
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw_statement,
                                                                               &sqlite3_finalize);
    if (prepared != SQLITE_OK) return sqlite_failure(prepared);
    // The list is left alone on this path, so a comment after the last statement does not wipe
    // that statement's rows.
    if (!statement) continue;  // white space or a comment
    // Each statement starts a new list, so only the last one's rows remain: "CREATE TABLE t(a);
    // SELECT 1;" returns [(1,)], and a script that ends with a plain INSERT returns an empty list.
    rows = Ref::steal(PyList_New(0));
    if (!rows) return fail(python::fetch_pending_error());
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
      const int columns = sqlite3_column_count(statement.get());
      Ref row = Ref::steal(PyTuple_New(columns));
      if (!row) return fail(python::fetch_pending_error());
      for (int c = 0; c < columns; ++c) {
        Outcome value = sqlite_column(statement.get(), c);
        if (!value) return value;
        // The tuple takes over the reference that release() gives up, so `value` must not drop it
        // again at the end of the round.
        PyTuple_SetItem(row.get(), c, value->release());
      }
      if (PyList_Append(rows.get(), row.get()) != 0) return fail(python::fetch_pending_error());
    }
    // The loop ends on any code other than SQLITE_ROW, and only SQLITE_DONE means success. The
    // message is read before `statement` is finalised on the way out. Earlier statements that
    // committed stay in the file, as no transaction is opened around the script.
    if (stepped != SQLITE_DONE) return sqlite_failure(stepped);
  }
  return rows;
}

// invoke(object, name, args): invoke_method_with_tuple on a tuple of arguments.
constexpr python::Signature INVOKE{python::Method{
                                       .class_name = "",
                                       .name = "invoke",
                                       .returns = "object",
                                       .summary = "",
                                       .kind = python::MethodKind::function,
                                   },
                                   python::arg<python::Object>("object", ""),
                                   python::arg<python::Object>("name", ""),
                                   python::arg<python::Object>("args", "")};

Outcome invoke(PyObject* object, PyObject* name, PyObject* args) {
  // The signature declares all three parameters as plain objects, so the types are checked by hand
  // before the call relies on them.
  if (!PyUnicode_Check(name)) return fail(python::downcast_error(name, "str"));
  if (!PyTuple_Check(args)) return fail(python::downcast_error(args, "tuple"));
  return python::invoke_method_with_tuple(object, name, Ref::borrow(args));
}

// raise_lazy_non_exception(): a lazily described error whose type is not an exception class.
Outcome lazy_non_exception_body(PyObject*) {
  // The type object is int, and nothing looks at it here: the description is evaluated only when
  // the error is turned into a Python exception, and there the mismatch comes to light.
  return fail(python::PyErrorValue::lazy(
      []() -> std::expected<PyObject*, python::Fault> { return reinterpret_cast<PyObject*>(&PyLong_Type); },
      "not an exception"));
}

// sample_trace_event_page(): two stored rows as the page hands them to Python: one with every
// field set (and unexported fields filled, which must not show), one with every optional absent.
Outcome sample_trace_event_page_body(PyObject*) {
  using persist::records::TraceEventRow;
  TraceEventRow full;
  full.event_id = 41;
  full.trace_id = "trace-1";
  full.thought_id = "th-1";
  full.task_id = "task-1";
  full.step_point = "dma";
  full.event_type = persist::records::ReasoningEventType::DMA_RESULTS;
  // The largest value of 32 unsigned bits; a conversion through a signed 32-bit integer would show
  // it as -1.
  full.attempt_index = 4294967295u;
  full.ts = *Timestamp::from_unix(1'767'323'045, 120'000'000);
  full.agent_name = "agent";
  full.agent_id_hash = "ab12";
  full.cognitive_state = "WORK";
  full.trace_level = persist::records::TraceLevel::full_traces;
  // The raw literal leaves the backslashes to the JSON parser, which turns them into an accented
  // letter and a line break. The keys are out of alphabetical order, so a conversion that sorts
  // them can be told from one that keeps their order.
  full.payload = *json::parse_text(R"({"z":1,"a":"\u00e9\n"})");
  full.cost_llm_calls = 2;
  full.cost_tokens = -1;
  full.cost_usd = 0.25;
  full.signature = "sig";
  full.signing_key_id = "key";
  full.signature_verified = true;
  full.schema_version = "2.7.0";
  full.pii_scrubbed = true;
  full.agent_role = "role";
  full.agent_template = "tpl";
  full.deployment_domain = "dom";
  full.deployment_type = "type";
  full.deployment_region = "eu";
  full.deployment_trust_mode = "strict";
  // These two fields are the unexported ones; their value makes it plain if one slips into the
  // Python result.
  full.scrub_key_id = "hidden";
  full.pqc_key_id = "hidden";
  // Only the number, the time and an empty payload object are set; the other fields keep the
  // defaults of TraceEventRow.
  TraceEventRow bare;
  bare.event_id = 42;
  bare.ts = *Timestamp::from_unix(0, 1);
  bare.payload = json::Value(json::Object{});
  std::vector<TraceEventRow> rows;
  rows.push_back(std::move(full));
  rows.push_back(std::move(bare));
  return persist::ffi::trace_event_rows_to_py(std::move(rows));
}

// emit_log(target, level, message, detail=None): a structured event with the fields `detail` and
// `message` when `detail` is given, else `message` as a line formatted by its caller.
constexpr python::Signature EMIT_LOG{
    python::Method{
        .class_name = "",
        .name = "emit_log",
        .returns = "object",
        .summary = "",
        .kind = python::MethodKind::function,
    },
    python::arg<python::Str>("target", ""), python::arg<python::Str>("level", ""),
    python::arg<python::Str>("message", ""), python::arg<python::OptionalStr>("detail", "", "None")};

Outcome emit_log(std::string_view target, std::string_view level, std::string_view message,
                 std::optional<std::string_view> detail) {
  // Owned copies are made before the interpreter lock is released, so the logging calls read none
  // of the caller's buffers.
  const std::string target_text(target), message_text(message);
  const std::optional<std::string> detail_text(detail);
  // An unknown level name is not refused but logged as an error. The spdlog ladder below has the
  // same names and the same fallback, and the two must be changed together.
  const log::LogLevel event_level = level == "trace"   ? log::LogLevel::Trace
                                    : level == "debug" ? log::LogLevel::Debug
                                    : level == "info"  ? log::LogLevel::Info
                                    : level == "warn"  ? log::LogLevel::Warn
                                                       : log::LogLevel::Error;
  const python::GilRelease released;  // as a worker thread would log
  if (detail_text) {
    log::log_event(target_text, event_level, message_text,
                   {{"detail", *detail_text}, {"message", message_text}});
  } else {
    auto logger = log::target_logger(target_text);
    const auto spd = level == "trace"   ? spdlog::level::trace
                     : level == "debug" ? spdlog::level::debug
                     : level == "info"  ? spdlog::level::info
                     : level == "warn"  ? spdlog::level::warn
                                        : spdlog::level::err;
    // The message is passed as an argument, not as the format string, so braces in it are printed
    // as they are instead of being read as placeholders.
    logger->log(spd, "{}", message_text);
  }
  return python::none();
}

// exception_kinds(): [(module, name, retry meaning, class)] of every exception class, from their
// one declaration.
Outcome exception_kinds_body(PyObject*) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return fail(python::fetch_pending_error());
  for (const ExceptionKind& kind : exception_kinds()) {
    auto cls = kind.get();
    if (!cls) return fail(std::move(cls.error()));
    const std::string_view meaning = retry_meaning_name(kind.retry);
    // The names are string views without a promised terminator, so each goes in as a pointer and a
    // length. The casts are needed because variadic arguments are not converted to Py_ssize_t. The
    // format O adds a reference to the class for the tuple.
    Ref row =
        Ref::steal(Py_BuildValue("(s#s#s#O)", kind.module.data(), static_cast<Py_ssize_t>(kind.module.size()),
                                 kind.name.data(), static_cast<Py_ssize_t>(kind.name.size()), meaning.data(),
                                 static_cast<Py_ssize_t>(meaning.size()), *cls));
    // The order of the test matters: a row that could not be built is null and must not reach
    // PyList_Append. Either failure leaves a pending Python error for the fetch.
    if (!row || PyList_Append(list.get(), row.get()) != 0) return fail(python::fetch_pending_error());
  }
  return list;
}

// refusal_tokens(): the refusal tokens whose note names a fix.
Outcome refusal_tokens_body(PyObject*) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return fail(python::fetch_pending_error());
  for (std::string_view token : mendable_refusal_tokens()) {
    auto text = python::make_str(token);
    MORVA_TRY(text);
    if (PyList_Append(list.get(), text->get()) != 0) return fail(python::fetch_pending_error());
  }
  return list;
}

// Calls `each` with every alternative of `Payload` that can be made without arguments.
template <class Payload, std::size_t I = 0, class Each>
void each_alternative(const Each& each) {
  if constexpr (I < std::variant_size_v<Payload>) {
    // An alternative that needs arguments is passed over in silence, so its token is missing from
    // the walk unless it is added by hand.
    if constexpr (std::is_default_constructible_v<std::variant_alternative_t<I, Payload>>)
      each(Payload(std::in_place_index<I>));
    each_alternative<Payload, I + 1>(each);
  }
}

// The engine's tokens: one error of each kind of the enumerations its converters map, as mapped.
std::vector<RaisedToken> persist_token_walk() {
  std::vector<RaisedToken> raised;
  const auto add = [&](MappedError mapped) {
    if (mapped.text.empty()) return;  // a wrapped error made empty carries no token of its own
    // The token is copied out before `mapped` is moved into the converter below. A mapped error
    // without a token of its own is listed under its text.
    std::string token = mapped.token.empty() ? mapped.text : mapped.token;
    raised.push_back({"morva_persist", std::move(token), mapped_error_to_py(std::move(mapped))});
  };
  each_alternative<records::federation::Error::Payload>(
      [&](auto payload) { add(map_federation_error(records::federation::Error(std::move(payload)))); });
// The included list expands this macro once for each blob error kind, so a kind added there joins
// the walk by itself. The token and display columns are ignored: the token comes from the
// converter, as it does for the engine.
#define MORVA_BLOB_ERROR(kind, token, display) \
  add(map_blob_error(records::BlobError(records::BlobError::Kind::kind, "a failure")));
#include "persist/records/blobs/blob_error_kinds.def"
#undef MORVA_BLOB_ERROR
  using Outbound = records::OutboundQueueError;
  // Written out by hand, unlike the walks over variants: a new kind of OutboundQueueError has to
  // be added here as well.
  for (Outbound::Kind kind : {Outbound::Kind::InvalidArgument, Outbound::Kind::QueueIdNotFound,
                              Outbound::Kind::InvalidStateTransition, Outbound::Kind::Backend})
    add(map_outbound_error(Outbound(kind, "a failure")));
  each_alternative<records::QueryError::Payload>(
      [&](auto payload) { add(map_read_error(records::QueryError(std::move(payload)))); });
  each_alternative<store::DerivedError::Payload>(
      [&](auto payload) { add(map_derived_error(store::DerivedError(std::move(payload)))); });
  each_alternative<store::StoreError::Payload>(
      [&](auto payload) { add(map_fountain_error(store::StoreError(std::move(payload)))); });
  each_alternative<store::IngestError::Payload>(
      [&](auto payload) { add(map_ingest_error(store::IngestError(std::move(payload)))); });
  // A default-made Verify wraps no real cause, so the walk over IngestError cannot reach these
  // tokens. Here each verification error is built first, wrapped as the cause and sent through the
  // same ingest converter.
  each_alternative<records::TraceVerifyError::Payload>([&](auto payload) {
    const records::TraceVerifyError verify(std::move(payload));
    add(map_ingest_error(store::IngestError(store::IngestError::Verify{store::wrap_error(verify)})));
  });
  // The engine's own states, and a construction that met a server down.
  raised.push_back(
      {"morva_persist", "engine_closed", engine_closed_error(std::string(ENGINE_CLOSED_MESSAGE))});
  // This state and the closed one have ready-made Python errors and no MappedError, so they go
  // straight into the list instead of through `add`.
  raised.push_back({"morva_persist", "engine_used_across_fork",
                    engine_used_across_fork_error(used_across_fork_message(1, 2))});
  add(backend_failure("engine_open_backend", "pool get: server closed the connection unexpectedly"));
  // The caller's mistakes: the ones the store meets, the arguments refused before it and the
  // maintenance refusals.
  add(backend_failure("store_backend", "fetch_trace_events_page: LIMIT must not be negative (got -1)"));
  add(backend_failure("federation_backend", "emit sign_hybrid: PQC local not configured"));
  add(backend_failure("federation_backend", "Engine has no LocalSigner"));
  for (const std::string_view token :
       {INVALID_ARGUMENT_TOKEN, DSN_SCHEME_TOKEN, KEY_STORED_NOT_IN_FORCE_TOKEN})
    add(refusal(ErrorClass::Refused, token, "a failure"));
  using Maintenance = records::MaintenanceError;
  for (Maintenance::Kind kind : {Maintenance::Kind::Backend, Maintenance::Kind::InvalidArgument})
    add(map_maintenance_error(Maintenance{kind, "a failure"}, true));
  return raised;
}

// raised_tokens(): [(module, token, exception)] of every token both modules raise, each as the
// exception its converter raises (the edge's once morva_edge is imported).
Outcome raised_tokens_body(PyObject*) {
  // This library's own tokens come first, then those of each registered walk in turn. The list is
  // not cached, so a walk registered later shows up in the next call.
  std::vector<RaisedToken> raised = persist_token_walk();
  for (TokenWalk walk : token_walks()) {
    std::vector<RaisedToken> more = walk();
    for (RaisedToken& row : more) raised.push_back(std::move(row));
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return fail(python::fetch_pending_error());
  for (RaisedToken& row : raised) {
    // Materialising consumes the error and makes the real exception object. The module and token
    // of the row are not touched by it and are still read below.
    auto made = std::move(row.error).materialize();
    if (!made) return fail(std::move(made.error()));
    Ref entry =
        Ref::steal(Py_BuildValue("(s#s#O)", row.module.data(), static_cast<Py_ssize_t>(row.module.size()),
                                 row.token.data(), static_cast<Py_ssize_t>(row.token.size()), made->value()));
    // The entry holds its own reference to the exception, so `made` can drop its one at the end of
    // the round.
    if (!entry || PyList_Append(list.get(), entry.get()) != 0) return fail(python::fetch_pending_error());
  }
  return list;
}

constexpr python::Signature RAISE_REFUSAL{python::Method{
                                              .class_name = "",
                                              .name = "raise_refusal",
                                              .returns = "object",
                                              .summary = "",
                                              .kind = python::MethodKind::function,
                                          },
                                          python::arg<python::Str>("token", ""),
                                          python::arg<python::Str>("detail", "")};

// raise_refusal(token, detail): the refusal an engine method raises for this token.
Outcome raise_refusal(std::string_view token, std::string_view detail) {
  // The same two steps as for the refusals in the token walk, but with the caller's detail. The
  // token is not looked up or checked in this function.
  return fail(mapped_error_to_py(refusal(ErrorClass::Refused, token, detail)));
}

// emit_log_natively(target, levels): a native thread named "morva-test-log" writes one record per
// letter of `levels` (t, d, i, w, e), "native record" with the field n (its place), while the caller
// keeps the interpreter lock and joins it, as a host's close joins a runtime's workers.
constexpr python::Signature EMIT_LOG_NATIVELY{python::Method{
                                                  .class_name = "",
                                                  .name = "emit_log_natively",
                                                  .returns = "object",
                                                  .summary = "",
                                                  .kind = python::MethodKind::function,
                                              },
                                              python::arg<python::Str>("target", ""),
                                              python::arg<python::Str>("levels", "")};

// The caller keeps the interpreter lock during the whole call, so the logging path must not need
// it: a record that waited for the lock would never finish, and the join would never return.
Outcome emit_log_natively(std::string_view target, std::string_view levels) {
  const std::string target_text(target), letters(levels);
  // The thread reads the two strings by reference, which holds because it is joined before they go
  // out of scope.
  fork_pause::Thread writer([&] {
    // A Linux thread name has at most 15 characters, and a longer one is refused rather than cut;
    // this one has 14.
    pthread_setname_np(pthread_self(), "morva-test-log");
    for (std::size_t n = 0; n < letters.size(); ++n) {
      const char letter = letters[n];
      // A letter outside the list gives an error record instead of being skipped, so there is one
      // record for each character. With "tie", the records are trace with n = 0, info with n = 1
      // and error with n = 2.
      const log::LogLevel level = letter == 't'   ? log::LogLevel::Trace
                                  : letter == 'd' ? log::LogLevel::Debug
                                  : letter == 'i' ? log::LogLevel::Info
                                  : letter == 'w' ? log::LogLevel::Warn
                                                  : log::LogLevel::Error;
      log::log_event(target_text, level, "native record", {{"n", n}});
    }
  });
  writer.join();
  return python::none();
}

Outcome log_records_queued_body(PyObject*) {
  return Ref::steal(PyLong_FromUnsignedLongLong(python::native_log_records_queued()));
}

// Python sees this count as log_records_forwarded, next to log_records_queued for the function
// above.
Outcome log_records_body(PyObject*) {
  return Ref::steal(PyLong_FromUnsignedLongLong(python::python_log_records()));
}

// Each hook pairs a signature with a function whose parameters must match it in number and order.
// CPython keeps pointers into this table for as long as the functions exist, so it has to be
// static, and it finds the end by the row of nulls, which must stay last.
PyMethodDef g_functions[] = {
    testing_hooks::hook<EMIT_LOG, &emit_log>(),
    python::noargs_method<&log_records_body>("log_records_forwarded", nullptr),
    testing_hooks::hook<EMIT_LOG_NATIVELY, &emit_log_natively>(),
    python::noargs_method<&log_records_queued_body>("log_records_queued", nullptr),
    python::noargs_method<&exception_kinds_body>("exception_kinds", nullptr),
    python::noargs_method<&refusal_tokens_body>("refusal_tokens", nullptr),
    python::noargs_method<&raised_tokens_body>("raised_tokens", nullptr),
    testing_hooks::hook<RAISE_REFUSAL, &raise_refusal>(),
    testing_hooks::hook<RENDEZVOUS, &rendezvous>(),
    python::noargs_method<&spawn_and_wait_body>("bridged_spawn_and_wait", nullptr),
    testing_hooks::hook<BRIDGED_CALL, &bridged_call>(),
    testing_hooks::hook<CALL_ON_WORKER, &call_on_worker>(),
    testing_hooks::hook<BRIDGED_FAULT, &bridged_fault>(),
    testing_hooks::hook<MAKE_STREAM, &make_stream>(),
    testing_hooks::hook<HOLD_STREAM, &hold_stream>(),
    testing_hooks::hook<CONVERT, &convert>(),
    testing_hooks::hook<PROBE, &probe<PyObject*, PyObject*, PyObject*, PyObject*>>(),
    testing_hooks::hook<PROBE_ONLY, &probe<PyObject*, PyObject*, PyObject*>>(),
    testing_hooks::hook<PROBE_REQUIRED, &probe<PyObject*, PyObject*, PyObject*>>("probe_required"),
    python::noargs_method<&lazy_non_exception_body>("raise_lazy_non_exception", nullptr),
    testing_hooks::hook<INVOKE, &invoke>(),
    testing_hooks::hook<SQLITE_EXECUTE, &sqlite_execute>(),
    python::noargs_method<&sample_trace_event_page_body>("sample_trace_event_page", nullptr),
    python::noargs_method<&testing_hooks::executor_capsule_body>("executor_capsule", nullptr),
    python::noargs_method<&testing_hooks::executor_runtime_alive_body>("executor_runtime_alive", nullptr),
    testing_hooks::signer_capsule_row(),
    testing_hooks::capsule_call_row(),
    testing_hooks::scrub_row(),
    {nullptr, nullptr, 0, nullptr},
};

// The size 0 says that the module keeps no state of its own. Initialisation in two phases, used
// below, does not accept a negative size.
PyModuleDef g_testing_definition = {
    PyModuleDef_HEAD_INIT,
    "_morva_persist_testing",
    "Test-only hooks of morva_persist.",
    0,
    g_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace morva::persist::ffi

// The import system derives this symbol from the module name, PyInit_ plus _morva_persist_testing,
// which is how one library file can hold a second module. Only the definition is returned; the
// interpreter creates the module from it afterwards.
PyMODINIT_FUNC PyInit__morva_persist_testing() {
  return PyModuleDef_Init(&morva::persist::ffi::g_testing_definition);
}

#endif  // MORVA_TEST_HOOKS
