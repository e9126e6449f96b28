// Edge.add_lora_node_channel_interface: a LoRa radio behind the host's own bus, given as two
// Python callables, attached to the edge's running mesh node. Each session of the radio opens the
// channel anew: two in-memory pipes of one chunk each and two pump threads, one calling read_cb
// and one calling write_cb, each with the interpreter lock taken for the call only. A callback
// that raises or answers with something that is not bytes closes its side of the channel, which
// the radio's interface sees as a lost link.
#include "base/log.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/lora_channel_handle.hpp"
#include "edge/ffi/python_callbacks.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "mesh-std/interfaces/lora_node.hpp"
#include "persist/ffi/engine_call.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

constexpr std::string_view LOG_TARGET = "morva_edge::lora_node_channel";
constexpr std::string_view METHOD = "add_lora_node_channel_interface";

// The text of the interpreter's pending error, which is cleared. Lock held.
std::string pending_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const Ref owned_type = Ref::steal(type);
  const Ref owned_value = Ref::steal(value);
  const Ref owned_traceback = Ref::steal(traceback);
  if (!owned_value) return "unknown error";
  const Ref shown = Ref::steal(PyObject_Str(owned_value.get()));
  Py_ssize_t size = 0;
  const char* utf8 = shown ? PyUnicode_AsUTF8AndSize(shown.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return {utf8, static_cast<std::size_t>(size)};
}

// One read call: the bytes, or none to close the channel.
std::optional<Bytes> call_read(const PyCallable& read_cb, std::size_t chunk) {
  const python::GilAcquire gil;
  if (!gil.held()) return std::nullopt;
  const Ref size = Ref::steal(PyLong_FromSize_t(chunk));
  const Ref result =
      size ? Ref::steal(PyObject_CallFunctionObjArgs(read_cb->get(), size.get(), nullptr)) : Ref();
  if (!result) {
    log::log_event(LOG_TARGET, log::LogLevel::Warn,
                   "lora_node_channel: read_cb raised; treating as channel close",
                   {{"error", pending_error_text()}});
    return std::nullopt;
  }
  auto bytes = python::extract_byte_sequence(result.get(), "read_cb result");
  if (!bytes) {
    PyErr_Clear();
    log::log_event(LOG_TARGET, log::LogLevel::Warn,
                   "lora_node_channel: read_cb returned non-bytes; treating as channel close",
                   {{"error", fmt::format("expected bytes, got '{}'", python::type_qualname(result.get()))}});
    return std::nullopt;
  }
  if (bytes->empty()) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

// One write call: false to close the channel.
bool call_write(const PyCallable& write_cb, ByteView chunk) {
  const python::GilAcquire gil;
  if (!gil.held()) return false;
  const Ref payload = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(chunk.data()),
                                                           static_cast<Py_ssize_t>(chunk.size())));
  const Ref result =
      payload ? Ref::steal(PyObject_CallFunctionObjArgs(write_cb->get(), payload.get(), nullptr)) : Ref();
  if (!result) {
    log::log_event(LOG_TARGET, log::LogLevel::Warn,
                   "lora_node_channel: write_cb raised; treating as channel close",
                   {{"error", pending_error_text()}, {"bytes_len", chunk.size()}});
    return false;
  }
  return true;
}

class PythonChannelFactory final : public mesh::LoraNodeChannelFactory {
 public:
  PythonChannelFactory(PyCallable read_cb, PyCallable write_cb, std::size_t chunk)
      : read_cb_(std::move(read_cb)), write_cb_(std::move(write_cb)), chunk_(chunk) {}

  std::expected<mesh::LoraNodeChannelEnds, mesh::StackError> open() override {
    auto inbound = std::make_shared<mesh::BytePipe>(chunk_);
    auto outbound = std::make_shared<mesh::BytePipe>(chunk_);
    // The pumps block inside the host's callbacks, so each has a thread of its own.
    std::thread([read_cb = read_cb_, inbound, chunk = chunk_] {
      for (;;) {
        std::optional<Bytes> got = call_read(read_cb, chunk);
        if (!got || !inbound->write_blocking(*got)) break;
      }
      inbound->close_writer();
    }).detach();
    std::thread([write_cb = write_cb_, outbound, chunk = chunk_] {
      Bytes buffer(chunk, 0);
      for (;;) {
        const std::size_t n = outbound->read_blocking(buffer);
        if (n == 0 || !call_write(write_cb, ByteView(buffer.data(), n))) break;
      }
      outbound->close_reader();
    }).detach();
    return mesh::LoraNodeChannelEnds{std::move(inbound), std::move(outbound)};
  }

 private:
  PyCallable read_cb_;
  PyCallable write_cb_;
  std::size_t chunk_;
};

template <class T>
using SmallUnsigned = python::Unsigned<T>;

// ---- what the methods of this file raise ----

constexpr std::string_view LORA_ATTACH_REFUSAL =
    "RuntimeError: \"add_lora_node_channel_interface: edge has no Mesh transport ...\", the interface could "
    "not "
    "be attached (its message)";
constexpr std::string_view LORA_ATTACH_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, LORA_ATTACH_REFUSAL, call::RAISES_EDGE_FORK>;

constexpr python::Signature ADD_LORA_NODE_CHANNEL_INTERFACE{
    python::Method{
        .class_name = "Edge",
        .name = METHOD,
        .returns = "LoraNodeChannelHandle",
        .summary =
            "Attaches a LoRa node radio that the host reaches over its own bus. read_cb(max_bytes) -> bytes "
            "returns up to max_bytes received from the radio, blocking until at least one byte is there, and "
            "empty bytes when the bus closed; write_cb(payload) sends bytes to the radio, blocking until the "
            "bus "
            "took them. Both are called from the edge's threads. The radio parameters are checked against "
            "the "
            "device's ranges here. Returns a LoraNodeChannelHandle; the radio stays attached until it is "
            "detached or dropped.",
        .raises_doc = LORA_ATTACH_RAISES,
        .keyword_only = 4},
    python::arg<python::Object>(
        "read_cb",
        "called as read_cb(max_bytes) -> bytes, the radio's next bytes; empty bytes: the bus closed")
        .typed("Callable[..., Any]"),
    python::arg<python::Object>("write_cb", "called as write_cb(payload) to send bytes to the radio")
        .typed("Callable[..., Any]"),
    python::arg<python::U32>("frequency_hz", "the carrier frequency, in Hz"),
    python::arg<python::U32>("bandwidth_hz", "the channel bandwidth, in Hz"),
    python::arg<SmallUnsigned<std::uint8_t>>("tx_power_dbm", "the transmit power, in dBm"),
    python::arg<SmallUnsigned<std::uint8_t>>("sf", "the spreading factor"),
    python::arg<SmallUnsigned<std::uint8_t>>("cr", "the coding rate"),
    python::arg<python::OrNone<SmallUnsigned<std::uint16_t>>>(
        "st_alock", "short-term airtime limit, in hundredths of a percent; None: the radio keeps its own",
        "None"),
    python::arg<python::OrNone<SmallUnsigned<std::uint16_t>>>(
        "lt_alock", "long-term airtime limit, in hundredths of a percent; None: the radio keeps its own",
        "None"),
    python::arg<python::Bool>("flow_control", "True: wait for the radio's ready signal between frames",
                              "True"),
    python::arg<python::U64>("buffer_size", "capacity of each direction of the channel, in KiB", "16")};
static_assert(mesh::LORA_NODE_DEFAULT_BUFFER_SIZE == 16, "buffer_size's default is the node's");

// The callbacks are judged after the numbers and before the edge is checked.
Outcome add_lora_channel(PyObject* self, PyObject* read_cb, PyObject* write_cb, std::uint32_t frequency,
                         std::uint32_t bandwidth, std::uint8_t tx_power, std::uint8_t sf, std::uint8_t cr,
                         std::optional<std::uint16_t> st_alock, std::optional<std::uint16_t> lt_alock,
                         bool flow_control, std::uint64_t buffer_size) {
  if (PyCallable_Check(read_cb) == 0 || PyCallable_Check(write_cb) == 0)
    return python::fail(
        PyErrorValue::type_error("add_lora_node_channel_interface: read_cb and write_cb must be callable"));
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  std::shared_ptr<MeshTransport> mesh_transport = (*edge)->edge->mesh_transport();
  if (!mesh_transport)
    return python::fail(
        PyErrorValue::runtime_error("add_lora_node_channel_interface: edge has no Mesh transport "
                                    "(disable_mesh=True, or wheel built without "
                                    "_mesh-module)"));

  // The pipes hold one chunk; a buffer size beyond what a pipe can hold is capped at 1 GiB.
  const std::uint64_t kib = std::clamp<std::uint64_t>(buffer_size, 1, std::uint64_t{1} << 20);
  mesh::LoraNodeChannelSpec spec;
  spec.factory = std::make_shared<PythonChannelFactory>(
      std::make_shared<const SharedPyRef>(Ref::borrow(read_cb)),
      std::make_shared<const SharedPyRef>(Ref::borrow(write_cb)), static_cast<std::size_t>(kib * 1024));
  spec.buffer_size = buffer_size;
  spec.frequency_hz = frequency;
  spec.bandwidth_hz = bandwidth;
  spec.st_alock = st_alock;
  spec.lt_alock = lt_alock;
  spec.tx_power_dbm = static_cast<std::int8_t>(tx_power);
  spec.sf = sf;
  spec.cr = cr;
  spec.flow_control = flow_control;
  // Without the interpreter lock: the attach may wait for the node's loop, whose radio
  // callbacks need the lock to run.
  auto attached = [&] {
    const python::GilRelease released;
    return mesh_transport->node().spawn_lora_node_channel_interface(std::move(spec));
  }();
  if (!attached)
    return python::fail(PyErrorValue::runtime_error(
        fmt::format("add_lora_node_channel_interface: spawn_lora_node_channel_interface: {}",
                    attached.error().message())));
  return new_lora_channel_handle(std::move(*attached));
}

}  // namespace

std::vector<PyMethodDef> lora_channel_methods() {
  return {python::def<ADD_LORA_NODE_CHANNEL_INTERFACE, &add_lora_channel>()};
}

}  // namespace morva::edge::ffi
