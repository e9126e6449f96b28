// `StoreAndForward`: one bounded in-memory queue of envelope bytes per object, the only class of
// the module Python can construct. Its methods keep the interpreter lock: they wait for nothing but
// the queue's own short lock.
#include "base/python/args.hpp"
#include "base/python/class_type.hpp"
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

python::TypeCell& store_and_forward_type_cell();

std::expected<python::SharedBorrow<QueueValue>, python::Failure> queue_of(PyObject* self) {
  auto type = store_and_forward_type_cell().get();
  MORVA_TRY(type);
  if (PyObject_TypeCheck(self, *type) == 0)
    return python::fail(
        PyErrorValue::type_error("descriptor requires a 'morva_edge.StoreAndForward' object"));
  return python::SharedBorrow<QueueValue>::take(self);
}

template <class T>
std::expected<std::optional<T>, python::Failure> optional_limit(PyObject* object, std::string_view name) {
  if (object == nullptr || object == Py_None) return std::optional<T>();
  if constexpr (sizeof(T) == 4) {
    auto value = python::extract_u32_arg(object, name);
    MORVA_TRY(value);
    return std::optional<T>(*value);
  } else {
    auto value = python::extract_u64_arg(object, name);
    MORVA_TRY(value);
    return std::optional<T>(*value);
  }
}

constexpr python::Parameter NEW_ARGS[] = {
    {"max_queued_per_destination", "int | None", "None", "envelopes per destination (default 256, 0 none)"},
    {"max_total_bytes", "int | None", "None", "total bytes (default 64 MiB)"},
    {"ttl_seconds", "int | None", "None", "time to live in seconds (default 7 days, 0 never)"},
};
constexpr python::Method NEW{
    .class_name = "StoreAndForward",
    .name = "__new__",
    .parameters = NEW_ARGS,
    .returns = "None",
    .summary =
        "A bounded in-memory queue of envelope bytes for destinations that cannot be reached now. It "
        "never sends and never persists.",
    .raises_doc = "TypeError: a limit that is no int\nOverflowError: a limit out of its range",
    .kind = python::MethodKind::constructor,
};

Outcome new_body(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  auto bound = python::Arguments::bind_tuple(NEW, args, kwargs);
  MORVA_TRY(bound);
  auto per_destination = bound->get<&optional_limit<std::uint32_t>>("max_queued_per_destination");
  MORVA_TRY(per_destination);
  auto total = bound->get<&optional_limit<std::uint64_t>>("max_total_bytes");
  MORVA_TRY(total);
  auto ttl = bound->get<&optional_limit<std::uint64_t>>("ttl_seconds");
  MORVA_TRY(ttl);
  return python::create_instance(subtype, std::make_unique<StoreAndForward>(*per_destination, *total, *ttl));
}

// ---- what the methods of this file raise ----

constexpr std::string_view STORE_FORWARD_REFUSAL =
    "ValueError: the queue refused the envelope (its message: the queue is full, or the envelope too large)";
constexpr std::string_view STORE_FORWARD_QUEUE_RAISES =
    python::raises_lines<call::RAISES_TYPE, STORE_FORWARD_REFUSAL>;
constexpr std::string_view STORE_FORWARD_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT>;

constexpr python::Parameter QUEUE_SIGNATURE_ARGS[] = {
    {"dest", "str", "", "key id of the destination"},
    {"envelope_bytes", "bytes", "", "the envelope to hold, as sent"}};
constexpr python::Method QUEUE_SIGNATURE{
    .class_name = "StoreAndForward",
    .name = "queue",
    .parameters = QUEUE_SIGNATURE_ARGS,
    .returns = "None",
    .summary =
        "Keeps a copy of the envelope for dest; a full destination drops its own oldest envelope, a full "
        "budget the oldest of the whole queue.",
    .raises_doc = STORE_FORWARD_QUEUE_RAISES};

Outcome queue_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(QUEUE_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto dest = a->get<&python::extract_string_arg>("dest");
  MORVA_TRY(dest);
  auto envelope = a->get<&python::extract_bytes_arg>("envelope_bytes");
  MORVA_TRY(envelope);
  auto queue = queue_of(self);
  MORVA_TRY(queue);
  if (auto queued = (**queue)->queue(*dest, *envelope); !queued)
    return python::fail(PyErrorValue::value_error(queued.error().text()));
  return python::none();
}

constexpr python::Parameter DRAIN_SIGNATURE_ARGS[] = {{"dest", "str", "", "key id of the destination"},
                                                      {"limit", "int", "", "the most envelopes to return"}};
constexpr python::Method DRAIN_SIGNATURE{
    .class_name = "StoreAndForward",
    .name = "drain",
    .parameters = DRAIN_SIGNATURE_ARGS,
    .returns = "list[bytes]",
    .summary = "Removes and returns up to limit envelopes of dest, oldest first.",
    .raises_doc = STORE_FORWARD_READ_RAISES};

Outcome drain_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(DRAIN_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto dest = a->get<&python::extract_string_arg>("dest");
  MORVA_TRY(dest);
  auto limit = a->get<&python::extract_u32_arg>("limit");
  MORVA_TRY(limit);
  auto queue = queue_of(self);
  MORVA_TRY(queue);
  const std::vector<Bytes> drained = (**queue)->drain(*dest, *limit);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(drained.size())));
  if (!list) return python::fail(python::fetch_pending_error());
  for (std::size_t i = 0; i < drained.size(); ++i) {
    auto item = call::as_bytes(drained[i]);
    if (!item) return item;
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return list;
}

constexpr python::Parameter COUNT_SIGNATURE_ARGS[] = {{"dest", "str", "", "key id of the destination"}};
constexpr python::Method COUNT_SIGNATURE{.class_name = "StoreAndForward",
                                         .name = "pending_count",
                                         .parameters = COUNT_SIGNATURE_ARGS,
                                         .returns = "int",
                                         .summary = "The number of envelopes held for dest.",
                                         .raises_doc = STORE_FORWARD_READ_RAISES};

Outcome pending_count_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(COUNT_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto dest = a->get<&python::extract_string_arg>("dest");
  MORVA_TRY(dest);
  auto queue = queue_of(self);
  MORVA_TRY(queue);
  return call::as_u32((**queue)->pending_count(*dest));
}

PyMethodDef g_store_and_forward_methods[] = {
    python::fastcall_method<&queue_body>(QUEUE_SIGNATURE),
    python::fastcall_method<&drain_body>(DRAIN_SIGNATURE),
    python::fastcall_method<&pending_count_body>(COUNT_SIGNATURE),
    {nullptr, nullptr, 0, nullptr},
};

python::ClassDefinition define_store_and_forward() {
  return {
      .qualified_name = "morva_edge.StoreAndForward",
      .short_name = "StoreAndForward",
      .doc = python::lasting_docstring(NEW),
      .basic_size = static_cast<int>(sizeof(python::Instance<QueueValue>)),
      .instantiable = true,
      .slots =
          {
              {Py_tp_new, reinterpret_cast<void*>(&python::ctor_entry<&new_body>)},
              {Py_tp_dealloc, reinterpret_cast<void*>(&python::dealloc_instance<QueueValue>)},
              {Py_tp_methods, static_cast<void*>(g_store_and_forward_methods)},
          },
  };
}

python::TypeCell& store_and_forward_type_cell() {
  static python::TypeCell cell(&define_store_and_forward);
  return cell;
}

}  // namespace

TypeResult store_and_forward_type() { return store_and_forward_type_cell().get(); }

}  // namespace morva::edge::ffi
