// The `Engine` type object and its method and getter tables. A method row names the Python name,
// the docstring (text signature, "--", a blank line, the description) and the binding; the
// calling convention follows from the signature: parameters besides $self use the fast call with
// keywords, none use the no-argument convention, static methods add METH_STATIC.
#include "persist/ffi/engine_class.hpp"

#include "base/fatal_report.hpp"
#include "base/process_exit.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "persist/ffi/engine_construction.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/engine_slot.hpp"
#include "persist/ffi/exceptions.hpp"

#include <fmt/format.h>

#include <unistd.h>

namespace morva::persist::ffi {

namespace {

// The tables live as long as the type: built once, on first use, each ending in its sentinel.
std::vector<PyMethodDef>& method_table() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> rows;
    for (auto&& group :
         {lifecycle_methods(), key_signing_methods(), crypto_utility_methods(), key_grant_methods(),
          attestation_methods(), cohort_methods(), grant_goal_erasure_methods(), blob_stream_methods(),
          blob_read_methods(), fountain_methods(), outbound_queue_methods(), detection_methods(),
          analytics_trace_methods(), analytics_listing_methods(), drift_scoring_methods(),
          maintenance_methods()})
      rows.insert(rows.end(), group.begin(), group.end());
    rows.push_back({nullptr, nullptr, 0, nullptr});
    return rows;
  }();
  return table;
}

std::vector<PyGetSetDef>& getter_table() {
  static std::vector<PyGetSetDef> table = [] {
    std::vector<PyGetSetDef> rows = engine_getters();
    rows.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return rows;
  }();
  return table;
}

python::ClassDefinition define_engine_class() {
  return {
      .qualified_name = "morva_persist.Engine",
      .short_name = "Engine",
      .doc = python::lasting_docstring(engine_constructor()),
      .basic_size = static_cast<int>(sizeof(python::Instance<PyEngine>)),
      .instantiable = true,
      .slots =
          {
              {Py_tp_new, reinterpret_cast<void*>(&engine_new)},
              {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_engine)},
              {Py_tp_methods, method_table().data()},
              {Py_tp_getset, getter_table().data()},
          },
  };
}

python::TypeCell g_engine_type(&define_engine_class);

}  // namespace

// The capsule references go with the interpreter lock held; the native parts without it, since
// the last runtime reference joins worker threads that may be waiting for that lock.
void dealloc_engine(PyObject* object) noexcept {
  auto* instance = python::instance_of<PyEngine>(object);
  try {
    PyEngine& engine = instance->value();
    engine.capsules.reset();
    // In a forked child the handles are the parent's: a runtime whose threads are not here and
    // the parent's database sessions. They are forgotten, never closed.
    if (process::is_other_process(engine.pid)) new PyEngine(std::move(engine));  // NOLINT: never freed
    PyEngine parts = std::move(engine);
    {
      const python::GilRelease released;
      parts = PyEngine{};
    }
  } catch (...) {
    fatal::abort_on_exception("an Engine's cleanup threw");
  }
  python::dealloc_instance<PyEngine>(object);
}

PyEngine PyEngine::of(EngineCell& cell) {
  PyEngine engine;
  engine.handles = cell.handles;
  engine.closed = cell.closed;
  engine.pid = cell.pid;
  engine.consumers = cell.consumers;
  engine.subscriptions = cell.subscriptions;
  engine.lease = cell.lease.lock();
  if (!engine.lease) {
    engine.lease = std::make_shared<HandleLease>();
    cell.lease = engine.lease;
  }
  return engine;
}

PyEngine PyEngine::share() const {
  PyEngine engine;
  engine.handles = handles;
  engine.closed = closed;
  engine.pid = pid;
  engine.consumers = consumers;
  engine.subscriptions = subscriptions;
  engine.lease = lease;
  return engine;
}

std::expected<PyTypeObject*, python::Failure> engine_type() { return g_engine_type.get(); }

python::Outcome new_engine_object(PyTypeObject* type, PyEngine engine) {
  return python::create_instance(type, std::move(engine));
}

std::string used_across_fork_message(std::uint32_t constructed, std::uint32_t current) {
  return fmt::format(
      "engine was constructed in pid {} but used in pid {} — an Asio runtime does not survive fork(); "
      "construct the Engine after all forking is done, or set the process multiprocessing start method "
      "to 'spawn'",
      constructed, current);
}

python::PyErrorValue engine_closed_error(std::string message) {
  std::string detail = message;
  return python::PyErrorValue::lazy(&engine_closed_class, std::move(message))
      .with_token("engine_closed", std::move(detail));
}

python::PyErrorValue engine_used_across_fork_error(std::string message) {
  std::string detail = message;
  return python::PyErrorValue::lazy(&engine_used_across_fork_class, std::move(message))
      .with_token("engine_used_across_fork", std::move(detail));
}

std::expected<void, python::Failure> ensure_usable(const PyEngine& engine) {
  if (engine.closed == nullptr || engine.closed->load())
    return python::fail(engine_closed_error(std::string(ENGINE_CLOSED_MESSAGE)));
  const auto current = static_cast<std::uint32_t>(::getpid());
  if (current != engine.pid)
    return python::fail(engine_used_across_fork_error(used_across_fork_message(engine.pid, current))
                            .with_note(std::string(FORKED_CHILD_NOTE)));
  return {};
}

std::expected<const PyEngine*, python::Failure> alive_engine(PyObject* self) {
  const PyEngine& engine = python::instance_of<PyEngine>(self)->value();
  MORVA_TRY(ensure_usable(engine));
  return &engine;
}

}  // namespace morva::persist::ffi
