// The handle of a host-channel radio: `detach` and `attached`, both only on the creating thread;
// its one lock guards only the attached radio and is never held while Python runs.
#include "edge/ffi/lora_channel_handle.hpp"

#include "base/python/class_type.hpp"
#include "base/python/guard.hpp"
#include "base/python/thread_binding.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "persist/ffi/engine_call.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
namespace call = persist::ffi::call;

struct HandleState {
  std::mutex mutex;  // guards `radio`
  std::optional<mesh::MeshNode::AttachedRadio> radio;
  python::ThreadBinding binding;
};
// The lock is not movable, so the object holds the state behind a pointer.
using LoraChannelHandleValue = std::unique_ptr<HandleState>;

python::TypeCell& lora_channel_handle_type_cell();

std::expected<HandleState*, python::Failure> state_of(PyObject* self) {
  auto type = lora_channel_handle_type_cell().get();
  MORVA_TRY(type);
  if (PyObject_TypeCheck(self, *type) == 0)
    return python::fail(
        PyErrorValue::type_error("descriptor requires a 'morva_edge.LoraNodeChannelHandle' object"));
  HandleState* state = python::instance_of<LoraChannelHandleValue>(self)->value().get();
  MORVA_TRY(state->binding.check("morva_edge.LoraNodeChannelHandle"));
  return state;
}

Outcome detach_body(PyObject* self) {
  auto state = state_of(self);
  MORVA_TRY(state);
  std::optional<mesh::MeshNode::AttachedRadio> taken;
  {
    std::lock_guard lock((*state)->mutex);
    taken = std::move((*state)->radio);
    (*state)->radio.reset();
  }
  // Dropping the detach handle outside the lock wakes the radio's task, which ends.
  taken.reset();
  return call::as_none();
}

Outcome attached_getter(PyObject* self) {
  auto state = state_of(self);
  MORVA_TRY(state);
  std::lock_guard lock((*state)->mutex);
  return call::as_bool((*state)->radio.has_value());
}

constexpr const char* LORA_CHANNEL_HANDLE_DOC =
    "A LoRa radio attached to the edge's mesh node through the host's read and write callbacks "
    "(Edge.add_lora_node_channel_interface). The radio stays attached while this object exists and "
    "until detach(). Not constructible from Python; usable only on the thread that made it.";
constexpr std::string_view ATTACHED_DOC =
    "True until detach(); it does not follow the radio, whose channel may have ended on its own.";

// ---- what the methods of this file raise ----

constexpr std::string_view LORA_DETACH_RAISES = python::raises_lines<call::RAISES_TYPE>;

constexpr python::Method DETACH_METHOD{
    .class_name = "LoraNodeChannelHandle",
    .name = "detach",
    .parameters = {},
    .returns = "None",
    .summary = "Takes the radio's interface down now; later calls do nothing.",
    .raises_doc = LORA_DETACH_RAISES};

PyMethodDef g_lora_channel_handle_methods[] = {
    python::noargs_method<&detach_body>(DETACH_METHOD),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_lora_channel_handle_getset[] = {
    python::getter({"attached", "bool", ATTACHED_DOC}, &attached_getter),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

python::ClassDefinition define_lora_channel_handle() {
  return {
      .qualified_name = "morva_edge.LoraNodeChannelHandle",
      .short_name = "LoraNodeChannelHandle",
      .doc = LORA_CHANNEL_HANDLE_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<LoraChannelHandleValue>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&python::dealloc_instance<LoraChannelHandleValue>)},
              {Py_tp_methods, static_cast<void*>(g_lora_channel_handle_methods)},
              {Py_tp_getset, static_cast<void*>(g_lora_channel_handle_getset)},
          },
  };
}

python::TypeCell& lora_channel_handle_type_cell() {
  static python::TypeCell cell(&define_lora_channel_handle);
  return cell;
}

}  // namespace

Outcome new_lora_channel_handle(mesh::MeshNode::AttachedRadio radio) {
  auto state = std::make_unique<HandleState>();
  state->radio.emplace(std::move(radio));
  return python::new_object(lora_channel_handle_type_cell(), "LoraNodeChannelHandle", std::move(state));
}

TypeResult lora_channel_handle_type() { return lora_channel_handle_type_cell().get(); }

}  // namespace morva::edge::ffi
