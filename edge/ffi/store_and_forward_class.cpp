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

constexpr std::array<std::string_view, 3> NEW_PARAMS = {"max_queued_per_destination", "max_total_bytes",
                                                        "ttl_seconds"};
constexpr python::Signature NEW_SIGNATURE{"StoreAndForward", "__new__", NEW_PARAMS, 0};

Outcome new_body(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 3> slots{};
  MORVA_TRY(python::bind_tuple(NEW_SIGNATURE, args, kwargs, slots));
  auto per_destination = optional_limit<std::uint32_t>(slots[0], NEW_PARAMS[0]);
  MORVA_TRY(per_destination);
  auto total = optional_limit<std::uint64_t>(slots[1], NEW_PARAMS[1]);
  MORVA_TRY(total);
  auto ttl = optional_limit<std::uint64_t>(slots[2], NEW_PARAMS[2]);
  MORVA_TRY(ttl);
  return python::create_instance(subtype, std::make_unique<StoreAndForward>(*per_destination, *total, *ttl));
}

constexpr std::array<std::string_view, 2> QUEUE_PARAMS = {"dest", "envelope_bytes"};
constexpr python::Signature QUEUE_SIGNATURE{"StoreAndForward", "queue", QUEUE_PARAMS, 2};

Outcome queue_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<2>(QUEUE_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(slots);
  auto dest = python::extract_string_arg((*slots)[0], QUEUE_PARAMS[0]);
  MORVA_TRY(dest);
  auto envelope = python::extract_bytes_arg((*slots)[1], QUEUE_PARAMS[1]);
  MORVA_TRY(envelope);
  auto queue = queue_of(self);
  MORVA_TRY(queue);
  if (auto queued = (**queue)->queue(*dest, *envelope); !queued)
    return python::fail(PyErrorValue::value_error(std::move(queued.error())));
  return python::none();
}

constexpr std::array<std::string_view, 2> DRAIN_PARAMS = {"dest", "limit"};
constexpr python::Signature DRAIN_SIGNATURE{"StoreAndForward", "drain", DRAIN_PARAMS, 2};

Outcome drain_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<2>(DRAIN_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(slots);
  auto dest = python::extract_string_arg((*slots)[0], DRAIN_PARAMS[0]);
  MORVA_TRY(dest);
  auto limit = python::extract_u32_arg((*slots)[1], DRAIN_PARAMS[1]);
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

constexpr std::array<std::string_view, 1> COUNT_PARAMS = {"dest"};
constexpr python::Signature COUNT_SIGNATURE{"StoreAndForward", "pending_count", COUNT_PARAMS, 1};

Outcome pending_count_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<1>(COUNT_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(slots);
  auto dest = python::extract_string_arg((*slots)[0], COUNT_PARAMS[0]);
  MORVA_TRY(dest);
  auto queue = queue_of(self);
  MORVA_TRY(queue);
  return call::as_u32((**queue)->pending_count(*dest));
}

constexpr const char* STORE_AND_FORWARD_DOC =
    "StoreAndForward(max_queued_per_destination=None, max_total_bytes=None, ttl_seconds=None)\n--\n\n"
    "A bounded in-memory queue of envelope bytes for destinations that cannot be reached now. Limits: "
    "envelopes per destination (default 256, 0 none), total bytes (default 64 MiB), time to live in "
    "seconds (default 7 days, 0 never). It never sends and never persists.";
constexpr const char* QUEUE_DOC =
    "queue($self, dest, envelope_bytes)\n--\n\nKeeps a copy of the envelope for dest; a full destination "
    "drops its own oldest envelope, a full budget the oldest of the whole queue.";
constexpr const char* DRAIN_DOC =
    "drain($self, dest, limit)\n--\n\nRemoves and returns up to limit envelopes of dest, oldest first.";
constexpr const char* PENDING_COUNT_DOC =
    "pending_count($self, dest)\n--\n\nThe number of envelopes held for dest.";

PyMethodDef g_store_and_forward_methods[] = {
    python::fastcall_method<&queue_body>("queue", QUEUE_DOC),
    python::fastcall_method<&drain_body>("drain", DRAIN_DOC),
    python::fastcall_method<&pending_count_body>("pending_count", PENDING_COUNT_DOC),
    {nullptr, nullptr, 0, nullptr},
};

python::ClassDefinition define_store_and_forward() {
  return {
      .qualified_name = "morva_edge.StoreAndForward",
      .short_name = "StoreAndForward",
      .doc = STORE_AND_FORWARD_DOC,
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
