// The `Edge` type object and its method table, put together from the method groups in the class's
// fixed order.
#include "edge/ffi/edge_class.hpp"

#include "base/fatal_report.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/shared_instance.hpp"
#include "edge/transport/https_settings.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/exceptions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace morva::edge::ffi {

namespace {

// Defines the Python type for a running edge and guards access to its native value. Rows from the
// method groups are merged once into a static table, which the type definition hands to Python. A
// method call reaches the value through edge_of or edge_of_any, which check type, then process,
// before lending a shared borrow. At the other end, deallocation and the value's destructor both
// go through finalise(), so an edge gives up its lease and signals its workers whichever way it
// ends.
constexpr const char* EDGE_CLASS_DOC =
    "One running edge, returned by init_edge_runtime(). Sends, requests, subscribes and inspects the\n"
    "edge; close() gives back a held shared-instance lease (the edge runs until the object goes).";

// The class's method order; rows of a group not named here follow in group order.
constexpr std::array<std::string_view, 42> METHOD_ORDER = {
    "crate_version",
    "close",
    "__enter__",
    "__exit__",
    "engine",
    "transport_identity_pubkeys",
    "mesh_dest_hash_hex",
    "listen_addresses",
    "prime_peer",
    "knows_peer",
    "signer_key_id",
    "set_trust_threshold",
    "install_trust_resolver",
    "dispatch_inbound_bytes",
    "build_signed_inbound_envelope",
    "add_lora_node_channel_interface",
    "resolve_peer_kex_pubkeys",
    "list_transport_destinations_for",
    "send_opaque_request",
    "send_opaque_event",
    "register_opaque_handler",
    "subscribe_opaque",
    "opaque_subscriber_count",
    "resolve_default_scope",
    "peer_reachability",
    "fetch_content",
    "fetch_blob_swarm",
    "subscribe_feed",
    "peer_sas",
    "peer_sas_digits",
    "subscribe_announces",
    "subscribe_link_events",
    "subscribe_interface_events",
    "subscribe_path_events",
    "subscribe_resource_events",
    "subscribe_all",
    "metrics_snapshot",
    "start_replication",
};

// A name the list lacks yields the list's size, which ranks it after the named ones; "close"
// yields 1 and "engine" 4.
std::size_t order_of(const char* name) {
  const auto* found = std::find(METHOD_ORDER.begin(), METHOD_ORDER.end(), std::string_view(name));
  return static_cast<std::size_t>(found - METHOD_ORDER.begin());
}

std::vector<PyMethodDef>& method_table() {
  // Static because Python's method descriptors keep pointers into these rows: the vector must
  // outlive the type and must not grow or move once its data() has been handed over.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> rows;
    for (auto&& group :
         {edge_lifecycle_methods(), identity_methods(), rooting_methods(), trust_methods(),
          inbound_conformance_methods(), lora_channel_methods(), opaque_methods(), fetch_methods(),
          subscription_methods(), sas_methods(), metrics_methods(), replication_methods()})
      rows.insert(rows.end(), group.begin(), group.end());
    // Stability matters for names outside the list: they all compare equal, and only a stable sort
    // leaves them in group order.
    std::stable_sort(rows.begin(), rows.end(), [](const PyMethodDef& a, const PyMethodDef& b) {
      return order_of(a.ml_name) < order_of(b.ml_name);
    });
    // The null row ends the table for Python. It is added after the sort because order_of would
    // build a string_view from its null name.
    rows.push_back({nullptr, nullptr, 0, nullptr});
    return rows;
  }();
  return table;
}

// The engine object goes with the interpreter lock held; the rest without it, since the lease
// release waits on the engine's runtime and the last runtime reference joins worker threads that
// may be waiting for that lock.
void dealloc_edge(PyObject* object) noexcept {
  auto* instance = python::instance_of<PyEdgeValue>(object);
  try {
    // Compares the pid stored when the value was made with the current one; they differ only in a
    // process forked since then.
    if (process::is_other_process(instance->value().pid)) {
      // A forked child's copy: the threads it would stop and join stayed in the parent, and the
      // lease is the parent's. Forgotten, never finalised.
      new PyEdgeValue(std::move(instance->value()));  // NOLINT: deliberately never freed
      // The value was moved from, so its shared pointers are null and a finalise() run by its
      // destructor has nothing to release or signal.
      python::dealloc_instance<PyEdgeValue>(object);
      return;
    }
    PyEdgeValue parts = std::move(instance->value());
    // Taken out of `parts` so that no Python reference count changes while the lock is released;
    // this local dies at the end of the try block, after the lock is back.
    python::Ref engine = std::move(parts.engine);
    {
      const python::GilRelease released;
      parts.finalise();
      // Assigning an empty value drops the edge, executor and runtimes here, inside the unlocked
      // scope. Left to the end of the try block, they would be destroyed with the lock held, and
      // joining a worker that waits for it would deadlock.
      parts = PyEdgeValue{};
    }
  } catch (...) {
    fatal::abort_on_exception("an Edge's cleanup threw");
  }
  python::dealloc_instance<PyEdgeValue>(object);
}

python::ClassDefinition define_edge() {
  return {
      .qualified_name = "morva_edge.Edge",
      .short_name = "Edge",
      .doc = EDGE_CLASS_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<PyEdgeValue>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_edge)},
              {Py_tp_methods, method_table().data()},
          },
  };
}

python::TypeCell g_edge_type(&define_edge);

}  // namespace

EngineLink::EngineLink(std::shared_ptr<persist::ffi::ConsumerRegistry> registry, std::function<void()> close)
    : registry_(std::move(registry)) {
  // The mutex covers both taking the id and storing the closer, so two edges starting at once
  // cannot share an id: if next_edge is 7, this edge gets 7 and the next one 8.
  const std::lock_guard lock(registry_->mutex);
  id_ = registry_->next_edge++;
  registry_->edge_closers.emplace(id_, std::move(close));
}

EngineLink::~EngineLink() {
  const std::lock_guard lock(registry_->mutex);
  registry_->edge_closers.erase(id_);
}

// The registry entry is dropped first, so this edge's closer is out of the engine's reach before
// its parts are wound down. The null checks serve moved-from values, whose pointers are empty.
void PyEdgeValue::finalise() {
  engine_link.reset();
  if (shared_instance) shared_instance->take_and_release(SharedInstanceCleanup::Caller::Finaliser);
  if (shutdown) shutdown->set(true);
}

// Also covers a value destroyed before it ever became a Python object.
PyEdgeValue::~PyEdgeValue() { finalise(); }

std::expected<PyTypeObject*, python::Failure> edge_type() { return g_edge_type.get(); }

python::Outcome new_edge_object(PyEdgeValue value) {
  return python::new_object(g_edge_type, "Edge", std::move(value));
}

// The flag is read once, at entry: a call that has passed this point goes on even if close() runs
// meanwhile. The fork check comes first, so a child using a closed edge is told about the fork.
std::expected<python::SharedBorrow<PyEdgeValue>, python::Failure> edge_of(PyObject* self) {
  auto edge = edge_of_any(self);
  if (edge && (*edge)->closed->load())
    return python::fail(persist::ffi::engine_closed_error(std::string(EDGE_CLOSED_MESSAGE)));
  return edge;
}

std::expected<python::SharedBorrow<PyEdgeValue>, python::Failure> edge_of_any(PyObject* self) {
  auto type = edge_type();
  MORVA_TRY(type);
  // Must precede instance_of, which treats the object's memory as an Edge instance. Subclasses
  // pass as well.
  if (PyObject_TypeCheck(self, *type) == 0)
    return python::fail(python::PyErrorValue::type_error("descriptor requires a 'morva_edge.Edge' object"));
  // Read straight from the value, so a forked child is refused before any borrow is taken.
  const std::uint32_t built_in = python::instance_of<PyEdgeValue>(self)->value().pid;
  if (process::is_other_process(built_in))
    return python::fail(persist::ffi::engine_used_across_fork_error(
        fmt::format("edge was constructed in pid {} but used in pid {} — its runtimes do not survive fork(); "
                    "start the edge after all forking is done, or set the process multiprocessing start "
                    "method to 'spawn'",
                    built_in, process::current_pid())));
  return python::SharedBorrow<PyEdgeValue>::take(self);
}

}  // namespace morva::edge::ffi
