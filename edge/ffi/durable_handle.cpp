// `DurableHandle`: observes one durable send's queue row. Every poll of the row is one task on
// the engine's runtime; the waits between polls happen on the calling thread with the
// interpreter lock released.
#include "base/python/class_type.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "edge/ffi/opaque_handles.hpp"
#include "edge/send_paths.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/exceptions.hpp"

#include <array>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
namespace call = persist::ffi::call;

// The queue as `await_ack` sees it: each status read handed to the engine's runtime.
class StatusThroughEngine final : public EdgeOutboundQueue {
 public:
  // The executor is kept by reference and the queue by shared ownership, so this adapter must not
  // outlive the executor it was given. poll() builds it on the stack for a single wait.
  StatusThroughEngine(const persist::ffi::AsyncExecutor& executor, std::shared_ptr<EdgeOutboundQueue> queue)
      : executor_(executor), queue_(std::move(queue)) {}

  // Present only because the interface demands it. Waiting for an acknowledgement just reads, so a
  // write through this adapter is answered with an error and never reaches the real queue.
  Result<std::string> enqueue_outbound(const persist::records::queue_op::EnqueueOutbound& /*row*/) override {
    return std::unexpected(EdgeError::persist("enqueue_outbound not offered by this queue"));
  }
  Result<std::optional<persist::records::OutboundQueueRow>> outbound_status(
      std::string_view queue_id) override {
    using Row = Result<std::optional<persist::records::OutboundQueueRow>>;
    // The task captures its own reference to the queue and its own copy of the id; `queue_id` is
    // only a view and must not be relied on from another thread.
    return run_async<Row>(
        executor_, [queue = queue_, id = std::string(queue_id)] { return queue->outbound_status(id); });
  }

 private:
  const persist::ffi::AsyncExecutor& executor_;
  std::shared_ptr<EdgeOutboundQueue> queue_;
};

// The type is checked before `self` is treated as an instance: the borrow reads the value from the
// object's memory, which would be meaningless for another class. The methods and the getter all
// reach their value through this function.
std::expected<python::SharedBorrow<DurableHandleValue>, python::Failure> durable_handle_of(PyObject* self) {
  auto type = durable_handle_type();
  MORVA_TRY(type);
  if (PyObject_TypeCheck(self, *type) == 0)
    return python::fail(
        python::PyErrorValue::type_error("descriptor requires a 'morva_edge.DurableHandle' object"));
  return python::SharedBorrow<DurableHandleValue>::take(self);
}

// Polls until acknowledged or `timeout_ms` passed (0: exactly one poll); after the edge's close()
// it raises EngineClosed, as the edge's own calls do.
Outcome poll(const DurableHandleValue& handle, std::uint64_t timeout_ms) {
  // A handle without a flag counts as belonging to an open edge. The flag is read once, before the
  // first poll.
  if (handle.edge_closed && handle.edge_closed->load())
    return python::fail(persist::ffi::engine_closed_error(std::string(EDGE_CLOSED_MESSAGE)));
  // Declared outside the block so that the result outlives the lock's release; it holds plain C++
  // values, which may be written without the lock.
  std::expected<bool, EdgeError> acknowledged;
  {
    // The lock is back when this block ends. Nothing inside it may touch a Python object, which is
    // why errors and results are converted only afterwards.
    const python::GilRelease released;
    StatusThroughEngine queue(*handle.executor, handle.queue);
    acknowledged = await_ack(queue, handle.queue_id, timeout_ms);
  }
  // Running out of time is no error: it comes back as False. Only a failed wait raises.
  if (!acknowledged) return python::fail(edge_error_to_py(acknowledged.error().text(), acknowledged.error()));
  return call::as_bool(*acknowledged);
}

}  // namespace
}  // namespace morva::edge::ffi

// A `DurableHandle` method's body takes the handle's value, borrowed from `self` while it runs.
template <>
struct morva::python::SelfOf<morva::edge::ffi::DurableHandleValue> {
  // Lets python::def pass a `const DurableHandleValue&` to poll() as its self argument. The
  // specialization has to stand before the method table below, because C++ requires it to be
  // declared before the use that would instantiate the general template.
  static std::expected<SharedBorrow<morva::edge::ffi::DurableHandleValue>, Failure> get(PyObject* self) {
    return morva::edge::ffi::durable_handle_of(self);
  }
};

namespace morva::edge::ffi {
namespace {

// The borrow in `handle` lives until poll() returns, so the value stays borrowed while the
// interpreter lock is released.
Outcome is_acknowledged_body(PyObject* self) {
  auto handle = durable_handle_of(self);
  MORVA_TRY(handle);
  return poll(**handle, 0);
}

// ---- what the methods of this file raise ----

constexpr std::string_view DURABLE_WAIT_FAILURE =
    "RuntimeError: the acknowledgement wait failed: the row was abandoned or expired, or the queue could not "
    "be read (its message)";
constexpr std::string_view DURABLE_EDGE_CLOSED = "EngineClosed: the sending edge was closed";
// Adds the integer and fork entries to those of a single poll, since await_ack takes an argument.
// These constants are documentation only: a change in what poll() raises must be repeated here by
// hand.
constexpr std::string_view DURABLE_WAIT_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, DURABLE_WAIT_FAILURE, DURABLE_EDGE_CLOSED,
                         call::RAISES_EDGE_FORK>;
constexpr std::string_view DURABLE_POLL_RAISES =
    python::raises_lines<call::RAISES_TYPE, DURABLE_WAIT_FAILURE, DURABLE_EDGE_CLOSED>;
// Reading a stored value involves neither the queue nor the closed flag, so body_sha256 still
// works after the edge was closed.
constexpr std::string_view DURABLE_VALUE_RAISES = python::raises_lines<call::RAISES_TYPE>;

// The parameter name and type declared here must match poll()'s second argument. The 50 ms is text
// only: poll() hands over just the timeout, so a changed interval would need this summary changed
// too.
constexpr python::Signature AWAIT_ACK{
    python::Method{
        .class_name = "DurableHandle",
        .name = "await_ack",
        .returns = "bool",
        .summary = "Polls the queue row every 50 ms until it is delivered (True) or timeout_ms milliseconds "
                   "passed (False); the first poll happens at once.",
        .raises_doc = DURABLE_WAIT_RAISES},
    python::arg<python::U64>("timeout_ms", "the longest wait, in milliseconds")};

Outcome body_sha256_body(PyObject* self) {
  auto handle = durable_handle_of(self);
  MORVA_TRY(handle);
  return call::as_str((*handle)->body_sha256_hex);
}

// Returns the stored id without a queue read, so it too answers after close().
Outcome queue_id_getter(PyObject* self) {
  auto handle = durable_handle_of(self);
  MORVA_TRY(handle);
  return call::as_str((*handle)->queue_id);
}

constexpr const char* DURABLE_HANDLE_DOC =
    "The outcome of one durable send (Edge.send_opaque_event): its outbound queue row, observed until "
    "the row is delivered. Not constructible from Python.";

constexpr python::Method IS_ACKNOWLEDGED_METHOD{
    .class_name = "DurableHandle",
    .name = "is_acknowledged",
    .parameters = {},
    .returns = "bool",
    .summary = "True when the queue row is delivered now (one status read).",
    .raises_doc = DURABLE_POLL_RAISES};
constexpr python::Method BODY_SHA256_METHOD{.class_name = "DurableHandle",
                                            .name = "body_sha256",
                                            .parameters = {},
                                            .returns = "str",
                                            .summary =
                                                "The SHA-256 of the sent body as 64 lowercase hex "
                                                "characters: what an acknowledgement's in_reply_to carries.",
                                            .raises_doc = DURABLE_VALUE_RAISES};

// Python keeps pointers into this table for as long as the type exists, so it needs static
// storage. The all-null entry marks its end and must stay last.
PyMethodDef g_durable_handle_methods[] = {
    python::noargs_method<&is_acknowledged_body>(IS_ACKNOWLEDGED_METHOD),
    python::def<AWAIT_ACK, &poll>(),
    python::noargs_method<&body_sha256_body>(BODY_SHA256_METHOD),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_durable_handle_getset[] = {
    python::getter({"queue_id", "str", "The outbound queue row's id."}, &queue_id_getter),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The basic size and the deallocator must name the same value type as new_durable_handle() stores:
// the size reserves room for the value inside the object, and the deallocator has to match that
// layout.
python::ClassDefinition define_durable_handle() {
  return {
      .qualified_name = "morva_edge.DurableHandle",
      .short_name = "DurableHandle",
      .doc = DURABLE_HANDLE_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<DurableHandleValue>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&python::dealloc_instance<DurableHandleValue>)},
              {Py_tp_methods, static_cast<void*>(g_durable_handle_methods)},
              {Py_tp_getset, static_cast<void*>(g_durable_handle_getset)},
          },
  };
}

// The one cell behind both durable_handle_type() and new_durable_handle(), so the type check in
// durable_handle_of and the objects created here refer to the same class.
python::TypeCell g_durable_handle_type(&define_durable_handle);

}  // namespace

TypeResult durable_handle_type() { return g_durable_handle_type.get(); }

// The way native code creates a handle, as Python cannot construct one. The value is taken over by
// move, including its shared ownership of the queue.
Outcome new_durable_handle(DurableHandleValue value) {
  return python::new_object(g_durable_handle_type, "DurableHandle", std::move(value));
}

}  // namespace morva::edge::ffi
