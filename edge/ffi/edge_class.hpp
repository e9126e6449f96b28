// The `Edge` class: the Python handle of one running edge. Its native value holds the edge core,
// the engine's executor and runtime, the engine object, and what start-up made for this edge
// alone (the development-certificate directory, the shared-instance lease record, the transport
// runtime with its tasks, the outbound workers' shutdown signal).
//
// Every method takes a shared borrow of the value, so several Python threads may be inside one
// `Edge` while the interpreter lock is released. The method table is the concatenation of the
// groups of edge_methods.hpp, put in the class's fixed order.
#pragma once

#include "base/process_exit.hpp"
#include "base/python/class_type.hpp"
#include "base/python/ref.hpp"
#include "base/runtime.hpp"
#include "edge/edge.hpp"
#include "edge/ffi/edge_startup.hpp"
#include "edge/ffi/run_async.hpp"
#include "edge/outbound_dispatcher.hpp"
#include "persist/ffi/engine_slot.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace morva::edge::ffi {

class SharedInstanceCleanup;  // edge/ffi/shared_instance.hpp
class EngineLink;             // below
struct MintSigner;            // edge/ffi/inbound_conformance_methods.cpp

struct PyEdgeValue {
  std::shared_ptr<Edge> edge;
  SharedExecutor executor;                  // the engine's executor: every wait runs through it
  std::shared_ptr<Runtime> engine_runtime;  // kept alive as long as the edge
  python::Ref engine;                       // the Engine object given to init_edge_runtime
  std::shared_ptr<SharedInstanceCleanup> shared_instance;  // null: no lease record was made
  std::shared_ptr<Runtime> transport_runtime;              // null only when the edge has no transport
  std::shared_ptr<EdgeTasks> tasks = std::make_shared<EdgeTasks>();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::uint32_t pid = process::current_pid();  // the process whose threads serve this edge
  ListenAddresses listen_addresses;
  // Set by close(): every later call but close, __exit__ and engine is refused.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // The entry by which Engine.close() closes this edge first; removed when the edge goes.
  std::shared_ptr<EngineLink> engine_link;
  // The signer build_signed_inbound_envelope made last (null: none yet); set with the
  // interpreter lock held.
  std::shared_ptr<MintSigner> mint_signer;

  PyEdgeValue() = default;
  PyEdgeValue(PyEdgeValue&&) noexcept = default;
  PyEdgeValue& operator=(PyEdgeValue&&) noexcept = default;
  // Gives back a lease still held and tells the outbound workers to stop (idempotent). Without the
  // interpreter lock.
  void finalise();
  ~PyEdgeValue();
};

// An edge's entry in its engine's registry of edges: while it lives, Engine.close() runs `close`
// (which refuses the edge's later calls and stops its workers) before the engine closes.
class EngineLink {
 public:
  EngineLink(std::shared_ptr<persist::ffi::ConsumerRegistry> registry, std::function<void()> close);
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;
  ~EngineLink();

 private:
  std::shared_ptr<persist::ffi::ConsumerRegistry> registry_;
  std::uint64_t id_ = 0;
};

// The class's type object (made on first use). Lock held.
[[nodiscard]] std::expected<PyTypeObject*, python::Failure> edge_type();

// A new `Edge` object holding `value`. Lock held.
[[nodiscard]] python::Outcome new_edge_object(PyEdgeValue value);

// The shared borrow every method takes of `self` (an `Edge`); EngineUsedAcrossFork in a forked
// child, whose edge has none of the threads that serve it, and EngineClosed once close() ran.
// Lock held.
[[nodiscard]] std::expected<python::SharedBorrow<PyEdgeValue>, python::Failure> edge_of(PyObject* self);
// The same borrow for the methods a closed edge still answers (close, __exit__, engine).
[[nodiscard]] std::expected<python::SharedBorrow<PyEdgeValue>, python::Failure> edge_of_any(PyObject* self);

inline constexpr std::string_view EDGE_CLOSED_MESSAGE =
    "edge has been closed — start a new edge with init_edge_runtime(...)";

// Runs `operation` on the engine's runtime with the interpreter lock released for the wait (the
// synchronous bridge every waiting method uses). Lock held on entry and on return.
template <class T>
[[nodiscard]] T wait_on_engine(const PyEdgeValue& edge, std::function<T()> operation);

}  // namespace morva::edge::ffi

// An `Edge` method's body takes `PyEdgeValue&`, borrowed from `self` while it runs.
template <>
struct morva::python::SelfOf<morva::edge::ffi::PyEdgeValue> {
  static std::expected<SharedBorrow<morva::edge::ffi::PyEdgeValue>, Failure> get(PyObject* self) {
    return morva::edge::ffi::edge_of(self);
  }
};

#include "edge/ffi/edge_class_inl.hpp"
