// `StoreAndForward`: one bounded in-memory queue of envelope bytes per object, the only class of
// the module Python can construct. Its methods keep the interpreter lock: they wait for nothing but
// the queue's own short lock.
#include "base/python/class_type.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "edge/transport/store_and_forward.hpp"
#include "persist/ffi/engine_call.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

// The queue's lock is not movable, so the object holds it behind a pointer.
using QueueValue = std::unique_ptr<StoreAndForward>;

// Declared ahead of its definition to break a circle: queue_of needs the type, the type needs the
// method table, and the table's methods get their queue through queue_of.
python::TypeCell& store_and_forward_type_cell();

// Finds the queue inside a Python object. The type is checked before the borrow, because the
// borrow treats the object's memory as holding a QueueValue. A failure to create the type is
// passed on as it is.
std::expected<python::SharedBorrow<QueueValue>, python::Failure> queue_of(PyObject* self) {
  auto type = store_and_forward_type_cell().get();
  MORVA_TRY(type);
  // Subclasses pass this check as well, so methods inherited by a Python subclass work.
  if (PyObject_TypeCheck(self, *type) == 0)
    return python::fail(
        PyErrorValue::type_error("descriptor requires a 'morva_edge.StoreAndForward' object"));
  return python::SharedBorrow<QueueValue>::take(self);
}

}  // namespace
}  // namespace morva::edge::ffi

// A `StoreAndForward` method's body takes the queue, borrowed from `self` while it runs.
template <>
struct morva::python::SelfOf<morva::edge::ffi::QueueValue> {
  // This specialisation has to stand before the method table below, whose entries need it to turn
  // `self` into the queue. The anonymous namespace is closed around it because a template is
  // specialised in a namespace that encloses its own.
  static std::expected<SharedBorrow<morva::edge::ffi::QueueValue>, Failure> get(PyObject* self) {
    return morva::edge::ffi::queue_of(self);
  }
};

namespace morva::edge::ffi {
namespace {

// All three arguments may be left out or given as None. The defaults named in these texts are not
// filled in here: the constructor of StoreAndForward receives the empty optionals, so a change of
// default there needs a change of text here.
constexpr python::Signature STORE_AND_FORWARD_NEW{
    python::Method{
        .class_name = "StoreAndForward",
        .name = "__new__",
        .returns = "None",
        .summary =
            "A bounded in-memory queue of envelope bytes for destinations that cannot be reached now. It "
            "never sends and never persists.",
        .raises_doc = "TypeError: a limit that is no int\nmorva_persist.Refused (ValueError): "
                      "\"invalid_argument\", a limit outside its field",
        .kind = python::MethodKind::constructor,
    },
    python::arg<python::OrNone<python::U32>>("max_queued_per_destination",
                                             "envelopes per destination (default 256, 0 none)", "None"),
    python::arg<python::OrNone<python::U64>>("max_total_bytes", "total bytes (default 64 MiB)", "None"),
    python::arg<python::OrNone<python::U64>>("ttl_seconds",
                                             "time to live in seconds (default 7 days, 0 never)", "None")};

// The parameters follow the order of the signature above. The instance is made from `subtype`, not
// from the cell's type, so that calling a Python subclass yields an object of that subclass.
Outcome new_queue(PyTypeObject* subtype, std::optional<std::uint32_t> per_destination,
                  std::optional<std::uint64_t> total, std::optional<std::uint64_t> ttl) {
  return python::create_instance(subtype, std::make_unique<StoreAndForward>(per_destination, total, ttl));
}

// ---- what the methods of this file raise ----

constexpr std::string_view STORE_FORWARD_REFUSAL =
    "ValueError: the queue refused the envelope (its message: the queue is full, or the envelope too large)";
// The refusal line is for queue alone, the one method here whose body turns an error of the queue
// into a Python exception.
constexpr std::string_view STORE_FORWARD_QUEUE_RAISES =
    python::raises_lines<call::RAISES_TYPE, STORE_FORWARD_REFUSAL>;
constexpr std::string_view STORE_FORWARD_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT>;

constexpr python::Signature STORE_AND_FORWARD_QUEUE{
    python::Method{.class_name = "StoreAndForward",
                   .name = "queue",
                   .returns = "None",
                   .summary =
                       "Keeps a copy of the envelope for dest; a full destination drops its own oldest "
                       "envelope, a full budget the oldest of the whole queue.",
                   .raises_doc = STORE_FORWARD_QUEUE_RAISES},
    python::arg<python::Str>("dest", "key id of the destination"),
    python::arg<python::Bytes>("envelope_bytes", "the envelope to hold, as sent")};

// The destination and the envelope are views that own nothing and are good only for the length of
// the call, so whatever the queue holds on to must be a copy, as the summary promises.
Outcome queue_envelope(QueueValue& queue, std::string_view dest, std::span<const std::uint8_t> envelope) {
  // The error's own text becomes the message of the ValueError, so Python callers see the queue's
  // wording unchanged.
  if (auto queued = queue->queue(dest, envelope); !queued)
    return python::fail(PyErrorValue::value_error(queued.error().text()));
  return python::none();
}

constexpr python::Signature STORE_AND_FORWARD_DRAIN{
    python::Method{.class_name = "StoreAndForward",
                   .name = "drain",
                   .returns = "list[bytes]",
                   .summary = "Removes and returns up to limit envelopes of dest, oldest first.",
                   .raises_doc = STORE_FORWARD_READ_RAISES},
    python::arg<python::Str>("dest", "key id of the destination"),
    python::arg<python::U32>("limit", "the most envelopes to return")};

Outcome drain_envelopes(QueueValue& queue, std::string_view dest, std::uint32_t limit) {
  const std::vector<Bytes> drained = queue->drain(dest, limit);
  // The list is made at its final length with empty slots, and the loop fills each one before
  // Python code can see it: three envelopes fill slots 0, 1 and 2. With nothing drained the loop
  // is skipped and an empty list is returned. On an early return the Ref frees the list, and slots
  // still empty do no harm.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(drained.size())));
  if (!list) return python::fail(python::fetch_pending_error());
  for (std::size_t i = 0; i < drained.size(); ++i) {
    auto item = call::as_bytes(drained[i]);
    if (!item) return item;
    // PyList_SetItem takes over the reference even when it fails, so release() gives it up
    // beforehand. Keeping it in `item` would drop the same reference twice.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return list;
}

constexpr python::Signature STORE_AND_FORWARD_PENDING_COUNT{
    python::Method{.class_name = "StoreAndForward",
                   .name = "pending_count",
                   .returns = "int",
                   .summary = "The number of envelopes held for dest.",
                   .raises_doc = STORE_FORWARD_READ_RAISES},
    python::arg<python::Str>("dest", "key id of the destination")};

// The argument is a view used only during the call, and the count goes back as a Python int.
Outcome pending_envelopes(QueueValue& queue, std::string_view dest) {
  return call::as_u32(queue->pending_count(dest));
}

// CPython keeps pointers to these entries instead of copying them, so the array must live as long
// as the type and cannot be a local of define_store_and_forward. The entry of nulls marks the end,
// so new methods go before it.
PyMethodDef g_store_and_forward_methods[] = {
    python::def<STORE_AND_FORWARD_QUEUE, &queue_envelope>(),
    python::def<STORE_AND_FORWARD_DRAIN, &drain_envelopes>(),
    python::def<STORE_AND_FORWARD_PENDING_COUNT, &pending_envelopes>(),
    {nullptr, nullptr, 0, nullptr},
};

// The size, the deallocator and the borrow in queue_of must all name the same QueueValue. If the
// stored type changed in only one of them, the object's memory would be misread or freed wrongly.
python::ClassDefinition define_store_and_forward() {
  return {
      .qualified_name = "morva_edge.StoreAndForward",
      .short_name = "StoreAndForward",
      .doc = python::lasting_docstring(STORE_AND_FORWARD_NEW.method),
      .basic_size = static_cast<int>(sizeof(python::Instance<QueueValue>)),
      .instantiable = true,
      .slots =
          {
              {Py_tp_new,
               reinterpret_cast<void*>(&python::constructor_slot<STORE_AND_FORWARD_NEW, &new_queue>)},
              {Py_tp_dealloc, reinterpret_cast<void*>(&python::dealloc_instance<QueueValue>)},
              {Py_tp_methods, static_cast<void*>(g_store_and_forward_methods)},
          },
  };
}

// The cell is a local static, built on the first call, and it is given the function that defines
// the type, not a finished definition. Sharing one cell matters: queue_of must check against the
// very type that the module hands to Python.
python::TypeCell& store_and_forward_type_cell() {
  static python::TypeCell cell(&define_store_and_forward);
  return cell;
}

}  // namespace

// Gives code outside this file access to the type, since the cell itself sits in the anonymous
// namespace. A failure to create the type comes back in the result.
TypeResult store_and_forward_type() { return store_and_forward_type_cell().get(); }

}  // namespace morva::edge::ffi
