// `RelayNode`: the Python face of the AV relay. Made only by `with_synthetic_node`, which binds it
// to an in-process mesh node of its own (fresh identity, fresh storage directory, no interfaces,
// not started). The relay holds transit keys only; every method runs on the calling thread with
// the interpreter lock held.
#include "base/python/args.hpp"
#include "base/python/class_type.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/av/relay_node.hpp"
#include "edge/ffi/av_args.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "edge/transport/https_settings.hpp"
#include "mesh-std/driver/builder.hpp"
#include "persist/ffi/engine_call.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

constexpr const char* RELAY_NODE_NAME = "RelayNode";

// The relay is neither copied nor moved; the instance owns it through this box.
struct RelayBox {
  // The synthetic node's private directory (its transport identity is a private key): declared
  // first, so it is removed after the node is gone.
  std::shared_ptr<PrivateTempDir> storage;
  std::unique_ptr<av::RelayNode> relay;
};

python::Failure relay_error_to_py(const av::RelayError& e) {
  using K = av::RelayError::Kind;
  switch (e.kind()) {
    case K::NoRoster:
      return edge_call_failure("av_no_roster", e.message());
    case K::NotSubscribed:
      return edge_call_failure("av_not_subscribed", e.message());
    case K::TransitKeyReused:
      return edge_call_failure("av_transit_key_reused", e.message());
    case K::NoTransitKey:
      return edge_call_failure("av_no_transit_key", e.message());
    case K::OuterSeal:
      break;
  }
  return edge_call_failure("av_seal_failed", e.message());
}

python::TypeCell& relay_node_type_cell();

call::Decoded<python::ExclusiveBorrow<RelayBox>> relay_of(PyObject* self) {
  auto type = relay_node_type_cell().get();
  MORVA_TRY(type);
  if (PyObject_TypeCheck(self, *type) == 0) {
    return python::fail(PyErrorValue::type_error("descriptor requires a 'morva_edge.RelayNode' object"));
  }
  return python::ExclusiveBorrow<RelayBox>::take(self);
}

call::Decoded<av::StreamId> stream_arg(PyObject* object) {
  auto bytes = python::extract_bytes_arg(object, "stream_id");
  MORVA_TRY(bytes);
  return as_array32("stream_id", *bytes);
}

// --- with_synthetic_node(address_hash_bytes) ---------------------------------------------------

// ---- what the methods of this file raise ----

constexpr std::string_view AV_RELAY_REFUSAL =
    "EdgeInputRefused (a ValueError): an argument the relay refuses, its message (av_no_roster, "
    "av_not_subscribed, av_transit_key_reused)\n"
    "EdgeRefused (a RuntimeError): no transit key for the subscriber (av_no_transit_key)\n"
    "EdgePermanent (a RuntimeError): \"synthetic identity: ...\", \"synthetic node storage: ...\", "
    "\"synthetic node build: ...\" (av_relay_setup_failed), the outer sealing failed (av_seal_failed)";
constexpr std::string_view AV_RELAY_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, AV_RELAY_REFUSAL>;

constexpr python::Parameter SYNTHETIC_SIGNATURE_ARGS[] = {
    {"address_hash_bytes", "bytes", "", "the relay's mesh address, 16 bytes"}};
constexpr python::Method SYNTHETIC_SIGNATURE{
    .class_name = "RelayNode",
    .name = "with_synthetic_node",
    .parameters = SYNTHETIC_SIGNATURE_ARGS,
    .returns = "RelayNode",
    .summary =
        "A relay at the given 16-byte address, bound to an in-process mesh node with a fresh identity and no "
        "interfaces.",
    .raises_doc = AV_RELAY_RAISES,
    .kind = python::MethodKind::static_method};

Outcome with_synthetic_node_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(SYNTHETIC_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto bytes = a->get<&python::extract_bytes_arg>("address_hash_bytes");
  MORVA_TRY(bytes);
  auto address = as_array<16>("address_hash_bytes", *bytes);
  MORVA_TRY(address);

  // An identity of its own for every relay, never one built into the program.
  auto secret = crypto::os_random_bytes(64);
  if (!secret)
    return python::fail(
        edge_call_failure("av_relay_setup_failed", "synthetic identity: " + secret.error().message()));
  auto identity = mesh::MeshIdentity::from_private_key_bytes(*secret);
  crypto::secure_wipe(*secret);
  if (!identity)
    return python::fail(
        edge_call_failure("av_relay_setup_failed", "synthetic identity: " + identity.error().message()));
  // 0700, removed with the relay.
  auto storage = PrivateTempDir::create("morva-edge-pyrelay-");
  if (!storage)
    return python::fail(
        edge_call_failure("av_relay_setup_failed", "synthetic node storage: " + storage.error().text()));
  auto node = mesh::NodeBuilder()
                  .config(mesh::Config{})
                  .identity(std::move(*identity))
                  .storage_path((*storage)->path())
                  .build();
  if (!node)
    return python::fail(
        edge_call_failure("av_relay_setup_failed", "synthetic node build: " + node.error().message()));
  RelayBox box{std::move(*storage),
               std::make_unique<av::RelayNode>(std::shared_ptr<mesh::MeshNode>(std::move(*node)), *address)};
  return python::new_object(relay_node_type_cell(), RELAY_NODE_NAME, std::move(box));
}

// --- subscribe(stream_id, subscriber_key_id, transit_key, layer_policy) ------------------------

constexpr python::Parameter RELAY_SUBSCRIBE_SIGNATURE_ARGS[] = {
    {"stream_id", "bytes", "", "id of the stream, 32 bytes"},
    {"subscriber_key_id", "str", "", "key id of the subscriber"},
    {"transit_key", "bytes", "", "the subscriber link's transit key, 32 bytes"},
    {"layer_policy", "tuple[int, int, int]", "",
     "the highest layer forwarded, a (max_spatial, max_temporal, max_quality) tuple"}};
constexpr python::Method RELAY_SUBSCRIBE_SIGNATURE{
    .class_name = "RelayNode",
    .name = "subscribe",
    .parameters = RELAY_SUBSCRIBE_SIGNATURE_ARGS,
    .returns = "None",
    .summary =
        "Registers a subscriber with the transit key of a new key exchange; its link counter starts at 0. A "
        "key this subscriber used on the stream before is refused.",
    .raises_doc = AV_RELAY_RAISES};

Outcome subscribe_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(RELAY_SUBSCRIBE_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto stream_bytes = a->get<&python::extract_bytes_arg>("stream_id");
  MORVA_TRY(stream_bytes);
  auto subscriber = a->get<&python::extract_string_arg>("subscriber_key_id");
  MORVA_TRY(subscriber);
  auto key_bytes = a->get<&python::extract_bytes_arg>("transit_key");
  MORVA_TRY(key_bytes);
  auto policy = a->get<&layer_arg>("layer_policy");
  MORVA_TRY(policy);
  auto stream = as_array32("stream_id", *stream_bytes);
  MORVA_TRY(stream);
  auto key = as_array32("transit_key", *key_bytes);
  MORVA_TRY(key);
  auto relay = relay_of(self);
  MORVA_TRY(relay);
  auto done = (*relay)->relay->subscribe(*stream, std::string(*subscriber), *key, *policy);
  crypto::secure_wipe(*key);
  if (!done) return python::fail(relay_error_to_py(done.error()));
  return python::none();
}

// --- unsubscribe(stream_id, subscriber_key_id), set_policy(..., new_policy) ---------------------

constexpr python::Parameter UNSUBSCRIBE_SIGNATURE_ARGS[] = {
    {"stream_id", "bytes", "", "id of the stream, 32 bytes"},
    {"subscriber_key_id", "str", "", "key id of the subscriber"}};
constexpr python::Method UNSUBSCRIBE_SIGNATURE{.class_name = "RelayNode",
                                               .name = "unsubscribe",
                                               .parameters = UNSUBSCRIBE_SIGNATURE_ARGS,
                                               .returns = "None",
                                               .summary = "Drops a subscriber and wipes its key.",
                                               .raises_doc = AV_RELAY_RAISES};

Outcome unsubscribe_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(UNSUBSCRIBE_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto stream = stream_arg((*a)["stream_id"]);
  MORVA_TRY(stream);
  auto subscriber = a->get<&python::extract_string_arg>("subscriber_key_id");
  MORVA_TRY(subscriber);
  auto relay = relay_of(self);
  MORVA_TRY(relay);
  auto done = (*relay)->relay->unsubscribe(*stream, std::string(*subscriber));
  if (!done) return python::fail(relay_error_to_py(done.error()));
  return python::none();
}

constexpr python::Parameter POLICY_SIGNATURE_ARGS[] = {
    {"stream_id", "bytes", "", "id of the stream, 32 bytes"},
    {"subscriber_key_id", "str", "", "key id of the subscriber"},
    {"new_policy", "tuple[int, int, int]", "",
     "the highest layer forwarded, a (max_spatial, max_temporal, max_quality) tuple"}};
constexpr python::Method POLICY_SIGNATURE{
    .class_name = "RelayNode",
    .name = "set_policy",
    .parameters = POLICY_SIGNATURE_ARGS,
    .returns = "None",
    .summary = "Replaces a subscriber's layer policy; its key and counter stay.",
    .raises_doc = AV_RELAY_RAISES};

Outcome set_policy_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(POLICY_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto stream_bytes = a->get<&python::extract_bytes_arg>("stream_id");
  MORVA_TRY(stream_bytes);
  auto subscriber = a->get<&python::extract_string_arg>("subscriber_key_id");
  MORVA_TRY(subscriber);
  auto policy = a->get<&layer_arg>("new_policy");
  MORVA_TRY(policy);
  auto stream = as_array32("stream_id", *stream_bytes);
  MORVA_TRY(stream);
  auto relay = relay_of(self);
  MORVA_TRY(relay);
  auto done = (*relay)->relay->set_policy(*stream, std::string(*subscriber), *policy);
  if (!done) return python::fail(relay_error_to_py(done.error()));
  return python::none();
}

// --- forward(stream_id, inner_ciphertext, codec_id, layer, epoch_u64, chunk_seq_u64) ----------

constexpr python::Parameter FORWARD_SIGNATURE_ARGS[] = {
    {"stream_id", "bytes", "", "id of the stream, 32 bytes"},
    {"inner_ciphertext", "bytes", "", "the chunk as seal_av_inner sealed it"},
    {"codec_id", "int", "", "the chunk's codec id, 0 to 255"},
    {"layer", "tuple[int, int, int]", "",
     "the chunk's layer, a (spatial, temporal, quality) tuple of 0 to 255 each"},
    {"epoch_u64", "int", "", "the group epoch the chunk was sealed in"},
    {"chunk_seq_u64", "int", "", "the chunk's sequence number in the stream"}};
constexpr python::Method FORWARD_SIGNATURE{
    .class_name = "RelayNode",
    .name = "forward",
    .parameters = FORWARD_SIGNATURE_ARGS,
    .returns = "list[tuple[str, bytes]]",
    .summary =
        "Seals the inner ciphertext once per subscriber whose policy admits the layer; returns "
        "[(subscriber_key_id, sealed_bytes)].",
    .raises_doc = AV_RELAY_RAISES};

Outcome forward_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(FORWARD_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto stream_bytes = a->get<&python::extract_bytes_arg>("stream_id");
  MORVA_TRY(stream_bytes);
  auto inner = a->get<&python::extract_bytes_arg>("inner_ciphertext");
  MORVA_TRY(inner);
  auto codec = a->get<&u8_arg>("codec_id");
  MORVA_TRY(codec);
  auto layer = a->get<&layer_arg>("layer");
  MORVA_TRY(layer);
  auto epoch = a->get<&python::extract_u64_arg>("epoch_u64");
  MORVA_TRY(epoch);
  auto seq = a->get<&python::extract_u64_arg>("chunk_seq_u64");
  MORVA_TRY(seq);
  auto stream = as_array32("stream_id", *stream_bytes);
  MORVA_TRY(stream);
  auto relay = relay_of(self);
  MORVA_TRY(relay);
  const av::InnerSealed chunk = av::inner_sealed_from_parts(
      Bytes(inner->begin(), inner->end()), av::ChunkHeader{*stream, *epoch, *seq, *codec, *layer});
  auto sealed = (*relay)->relay->forward(*stream, chunk);
  if (!sealed) return python::fail(relay_error_to_py(sealed.error()));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return python::fail(python::fetch_pending_error());
  for (const auto& [subscriber, wire] : *sealed) {
    Outcome who = call::as_str(subscriber);
    if (!who) return who;
    Outcome bytes = call::as_bytes(wire.to_bytes());
    if (!bytes) return bytes;
    Ref pair = Ref::steal(PyTuple_Pack(2, who->get(), bytes->get()));
    if (!pair || PyList_Append(list.get(), pair.get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return list;
}

constexpr const char* RELAY_NODE_DOC =
    "A selective forwarding hop for realtime audio/video: per stream a roster of subscribers, per subscriber "
    "a "
    "transit key, a link counter and a layer policy. It re-seals only the outer layer of a chunk, once per "
    "admitted "
    "subscriber, and never holds an epoch key. Made by RelayNode.with_synthetic_node only.";

PyMethodDef g_relay_node_methods[] = {
    python::fastcall_method<&with_synthetic_node_body>(SYNTHETIC_SIGNATURE),
    python::fastcall_method<&subscribe_body>(RELAY_SUBSCRIBE_SIGNATURE),
    python::fastcall_method<&unsubscribe_body>(UNSUBSCRIBE_SIGNATURE),
    python::fastcall_method<&set_policy_body>(POLICY_SIGNATURE),
    python::fastcall_method<&forward_body>(FORWARD_SIGNATURE),
    {nullptr, nullptr, 0, nullptr},
};

python::ClassDefinition define_relay_node() {
  return {
      .qualified_name = "morva_edge.RelayNode",
      .short_name = RELAY_NODE_NAME,
      .doc = RELAY_NODE_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<RelayBox>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&python::dealloc_instance<RelayBox>)},
              {Py_tp_methods, static_cast<void*>(g_relay_node_methods)},
          },
  };
}

python::TypeCell g_relay_node_type(&define_relay_node);
python::TypeCell& relay_node_type_cell() { return g_relay_node_type; }

}  // namespace

TypeResult relay_node_type() { return g_relay_node_type.get(); }

}  // namespace morva::edge::ffi
