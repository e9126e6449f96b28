// `RelayNode`: the Python face of the AV relay. Made only by `with_synthetic_node`, which binds it
// to an in-process mesh node of its own (fresh identity, fresh storage directory, no interfaces,
// not started). The relay holds transit keys only; every method runs on the calling thread with
// the interpreter lock held.
#include "base/python/class_type.hpp"
#include "base/python/declare.hpp"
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

// Used both as the type's short name in `define_relay_node` and as the name given to `new_object`,
// so the two cannot drift apart. `qualified_name` repeats the word in a literal of its own and has
// to be changed with it.
constexpr const char* RELAY_NODE_NAME = "RelayNode";

// The relay is neither copied nor moved; the instance owns it through this box.
struct RelayBox {
  // The synthetic node's private directory (its transport identity is a private key): declared
  // first, so it is removed after the node is gone.
  std::shared_ptr<PrivateTempDir> storage;
  // Held through a pointer so that the box itself can be moved into the Python instance although
  // the relay cannot. Members are destroyed in reverse order, so the relay goes first and the
  // directory's pointer is dropped after it.
  std::unique_ptr<av::RelayNode> relay;
};

// Turns a native relay error into a Python failure: the kind picks the stable code, and the native
// message is passed on unchanged. The bodies of `subscribe`, `unsubscribe`, `set_policy` and
// `forward` report their native errors through here, so a kind gets the same code whichever method
// met it.
python::Failure relay_error_to_py(const av::RelayError& e) {
  using K = av::RelayError::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // kind added later. Without a case of its own such a kind would come out as `av_seal_failed`,
  // because everything that leaves the switch reaches the last return.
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

// Declared ahead because of a circle: the type definition needs the method table, the table needs
// the method bodies, and the bodies need this cell through `relay_of`.
python::TypeCell& relay_node_type_cell();

// Checks that `self` is a relay and borrows its box exclusively. The method bodies keep the result
// in a local, so the borrow lasts until the body returns, past the native call and the conversion
// of its result.
call::Decoded<python::ExclusiveBorrow<RelayBox>> relay_of(PyObject* self) {
  auto type = relay_node_type_cell().get();
  MORVA_TRY(type);
  // This has to come before the borrow, which treats the object's memory as an instance holding a
  // `RelayBox`. `PyObject_TypeCheck` also accepts instances of a subtype, not just the exact type.
  if (PyObject_TypeCheck(self, *type) == 0) {
    return python::fail(PyErrorValue::type_error("descriptor requires a 'morva_edge.RelayNode' object"));
  }
  return python::ExclusiveBorrow<RelayBox>::take(self);
}

// A stream id whose length is judged as soon as it is converted.
struct StreamIdAtOnce {
  using value = av::StreamId;
  static constexpr std::string_view stub = "bytes";
  static std::expected<value, python::Failure> convert(PyObject* object, std::string_view name) {
    auto bytes = python::extract_bytes_arg(object, name);
    MORVA_TRY(bytes);
    // The length is judged inside `convert`, where the object's type is checked too. Moving it to
    // a later step would change which error a caller sees when several arguments are wrong at
    // once.
    return as_array32(name, *bytes);
  }
};

// --- with_synthetic_node(address_hash_bytes) ---------------------------------------------------

// ---- what the methods of this file raise ----

constexpr std::string_view AV_RELAY_REFUSAL =
    "EdgeInputRefused (a ValueError): an argument the relay refuses, its message (av_no_roster, "
    "av_not_subscribed, av_transit_key_reused)\n"
    "EdgeRefused (a RuntimeError): no transit key for the subscriber (av_no_transit_key)\n"
    "EdgePermanent (a RuntimeError): \"synthetic identity: ...\", \"synthetic node storage: ...\", "
    "\"synthetic node build: ...\" (av_relay_setup_failed), the outer sealing failed (av_seal_failed)";
// One text serves every signature in this table, so it also lists errors a given method cannot
// reach: `unsubscribe`, for example, never raises `av_relay_setup_failed`. A new code in
// `relay_error_to_py` should be added to the text above as well.
constexpr std::string_view AV_RELAY_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, AV_RELAY_REFUSAL>;

constexpr python::Signature WITH_SYNTHETIC_NODE{
    python::Method{.class_name = "RelayNode",
                   .name = "with_synthetic_node",
                   .returns = "RelayNode",
                   .summary = "A relay at the given 16-byte address, bound to an in-process mesh node with a "
                              "fresh identity and no "
                              "interfaces.",
                   .raises_doc = AV_RELAY_RAISES,
                   .kind = python::MethodKind::static_method},
    python::arg<Bytes16>("address_hash_bytes", "the relay's mesh address, 16 bytes")};

// Builds the relay in dependent steps: random secret, identity, directory, node, box. Each failure
// returns at once under the code `av_relay_setup_failed`, and the prefix of the message tells
// which step failed. What was made before is owned by locals and released on the way out.
Outcome with_synthetic_node(std::array<std::uint8_t, 16> address) {
  // An identity of its own for every relay, never one built into the program.
  auto secret = crypto::os_random_bytes(64);
  if (!secret)
    return python::fail(
        edge_call_failure("av_relay_setup_failed", "synthetic identity: " + secret.error().message()));
  auto identity = mesh::MeshIdentity::from_private_key_bytes(*secret);
  // Wiped before the result is checked, so the raw key bytes are cleared on the failing path too.
  // The wipe must stay after the identity is derived, since that call reads them.
  crypto::secure_wipe(*secret);
  if (!identity)
    return python::fail(
        edge_call_failure("av_relay_setup_failed", "synthetic identity: " + identity.error().message()));
  // 0700, removed with the relay.
  auto storage = PrivateTempDir::create("morva-edge-pyrelay-");
  if (!storage)
    return python::fail(
        edge_call_failure("av_relay_setup_failed", "synthetic node storage: " + storage.error().text()));
  // The directory is created first because the builder is given its path. The node is only built
  // here; no call starts it. The identity is moved in, so it must not be used after this
  // statement.
  auto node = mesh::NodeBuilder()
                  .config(mesh::Config{})
                  .identity(std::move(*identity))
                  .storage_path((*storage)->path())
                  .build();
  if (!node)
    return python::fail(
        edge_call_failure("av_relay_setup_failed", "synthetic node build: " + node.error().message()));
  // The initialisers follow the declaration order of `RelayBox`: directory, then relay. The built
  // node is turned into a shared pointer because that is what the relay's constructor is given.
  RelayBox box{std::move(*storage),
               std::make_unique<av::RelayNode>(std::shared_ptr<mesh::MeshNode>(std::move(*node)), address)};
  // Moves the box into a new Python object. This is how a relay comes into being, as the type is
  // declared not instantiable from Python.
  return python::new_object(relay_node_type_cell(), RELAY_NODE_NAME, std::move(box));
}

// --- subscribe(stream_id, subscriber_key_id, transit_key, layer_policy) ------------------------

constexpr python::Signature RELAY_SUBSCRIBE{
    python::Method{.class_name = "RelayNode",
                   .name = "subscribe",
                   .returns = "None",
                   .summary = "Registers a subscriber with the transit key of a new key exchange; its link "
                              "counter starts at 0. A "
                              "key this subscriber used on the stream before is refused.",
                   .raises_doc = AV_RELAY_RAISES},
    python::arg<Bytes32>("stream_id", "id of the stream, 32 bytes"),
    python::arg<python::Str>("subscriber_key_id", "key id of the subscriber"),
    python::arg<Bytes32>("transit_key", "the subscriber link's transit key, 32 bytes"),
    python::arg<LayerTriple>(
        "layer_policy", "the highest layer forwarded, a (max_spatial, max_temporal, max_quality) tuple")};

// The relay is checked after the arguments' lengths.
Outcome relay_subscribe(PyObject* self, av::StreamId stream, std::string_view subscriber,
                        std::array<std::uint8_t, 32> key, av::Layer policy) {
  // The arguments have been converted by the time this body runs, so a call with both a wrong
  // `self` and a key of the wrong length reports the key.
  auto relay = relay_of(self);
  MORVA_TRY(relay);
  auto done = (*relay)->relay->subscribe(stream, std::string(subscriber), key, policy);
  // `key` is this function's own copy, taken by value. It is wiped before `done` is looked at, so
  // a refused subscription, for instance one with a reused transit key, clears it as well.
  crypto::secure_wipe(key);
  if (!done) return python::fail(relay_error_to_py(done.error()));
  return python::none();
}

// --- unsubscribe(stream_id, subscriber_key_id), set_policy(..., new_policy) ---------------------

constexpr python::Signature RELAY_UNSUBSCRIBE{
    python::Method{.class_name = "RelayNode",
                   .name = "unsubscribe",
                   .returns = "None",
                   .summary = "Drops a subscriber and wipes its key.",
                   .raises_doc = AV_RELAY_RAISES},
    python::arg<StreamIdAtOnce>("stream_id", "id of the stream, 32 bytes"),
    python::arg<python::Str>("subscriber_key_id", "key id of the subscriber")};

// The stream id arrives through `StreamIdAtOnce`, unlike in the other methods that take one, which
// use `Bytes32`. The difference lies in when a bad length is reported, not in the value the body
// receives.
Outcome relay_unsubscribe(PyObject* self, av::StreamId stream, std::string_view subscriber) {
  auto relay = relay_of(self);
  MORVA_TRY(relay);
  auto done = (*relay)->relay->unsubscribe(stream, std::string(subscriber));
  if (!done) return python::fail(relay_error_to_py(done.error()));
  return python::none();
}

constexpr python::Signature RELAY_SET_POLICY{
    python::Method{.class_name = "RelayNode",
                   .name = "set_policy",
                   .returns = "None",
                   .summary = "Replaces a subscriber's layer policy; its key and counter stay.",
                   .raises_doc = AV_RELAY_RAISES},
    python::arg<Bytes32>("stream_id", "id of the stream, 32 bytes"),
    python::arg<python::Str>("subscriber_key_id", "key id of the subscriber"),
    python::arg<LayerTriple>(
        "new_policy", "the highest layer forwarded, a (max_spatial, max_temporal, max_quality) tuple")};

// Only the policy is handed down. No transit key passes through here, so a change of policy needs
// no new key exchange, whereas `subscribe` demands a fresh key.
Outcome relay_set_policy(PyObject* self, av::StreamId stream, std::string_view subscriber, av::Layer policy) {
  auto relay = relay_of(self);
  MORVA_TRY(relay);
  auto done = (*relay)->relay->set_policy(stream, std::string(subscriber), policy);
  if (!done) return python::fail(relay_error_to_py(done.error()));
  return python::none();
}

// --- forward(stream_id, inner_ciphertext, codec_id, layer, epoch_u64, chunk_seq_u64) ----------

constexpr python::Signature RELAY_FORWARD{
    python::Method{
        .class_name = "RelayNode",
        .name = "forward",
        .returns = "list[tuple[str, bytes]]",
        .summary = "Seals the inner ciphertext once per subscriber whose policy admits the layer; returns "
                   "[(subscriber_key_id, sealed_bytes)].",
        .raises_doc = AV_RELAY_RAISES},
    python::arg<Bytes32>("stream_id", "id of the stream, 32 bytes"),
    python::arg<python::Bytes>("inner_ciphertext", "the chunk as seal_av_inner sealed it"),
    python::arg<U8>("codec_id", "the chunk's codec id, 0 to 255"),
    python::arg<LayerTriple>("layer",
                             "the chunk's layer, a (spatial, temporal, quality) tuple of 0 to 255 each"),
    python::arg<python::U64>("epoch_u64", "the group epoch the chunk was sealed in"),
    python::arg<python::U64>("chunk_seq_u64", "the chunk's sequence number in the stream")};

// Works in two stages: the native relay seals the chunk for the admitted subscribers, then the
// results are copied into Python objects. A failure in the second stage returns an exception
// instead of a partial list.
Outcome relay_forward(PyObject* self, av::StreamId stream, std::span<const std::uint8_t> inner,
                      std::uint8_t codec, av::Layer layer, std::uint64_t epoch, std::uint64_t seq) {
  auto relay = relay_of(self);
  MORVA_TRY(relay);
  // The ciphertext is copied because the chunk owns its bytes while `inner` is only a view. Mind
  // the header's order: stream, epoch, sequence, codec, layer, which differs from the parameter
  // order. Epoch and sequence are both 64-bit integers, so swapping them would still compile.
  const av::InnerSealed chunk = av::inner_sealed_from_parts(
      Bytes(inner.begin(), inner.end()), av::ChunkHeader{stream, epoch, seq, codec, layer});
  // The stream id goes in twice, once inside the chunk's header and once as the argument here.
  // Both come from the same parameter, so they cannot disagree for calls made from Python.
  auto sealed = (*relay)->relay->forward(stream, chunk);
  if (!sealed) return python::fail(relay_error_to_py(sealed.error()));
  // Starts empty and grows by appending, so when the relay returns no sealed copies the caller
  // gets `[]`, not None and not an error.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return python::fail(python::fetch_pending_error());
  for (const auto& [subscriber, wire] : *sealed) {
    Outcome who = call::as_str(subscriber);
    if (!who) return who;
    Outcome bytes = call::as_bytes(wire.to_bytes());
    if (!bytes) return bytes;
    // `PyTuple_Pack` takes references of its own, so `who` and `bytes` are passed with `get()` and
    // drop theirs at the end of the round. Using `release()` here would leak both objects.
    Ref pair = Ref::steal(PyTuple_Pack(2, who->get(), bytes->get()));
    // The null test must come first, as it keeps a failed pack from reaching the append.
    // `PyList_Append` adds its own reference, and `pair` gives up its one when it goes out of
    // scope.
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

// Each entry ties a signature to its body at compile time, and the null entry marks the end for
// the interpreter. The table has static storage because the type keeps pointing into it after
// creation.
PyMethodDef g_relay_node_methods[] = {
    python::def<WITH_SYNTHETIC_NODE, &with_synthetic_node>(),
    python::def<RELAY_SUBSCRIBE, &relay_subscribe>(),
    python::def<RELAY_UNSUBSCRIBE, &relay_unsubscribe>(),
    python::def<RELAY_SET_POLICY, &relay_set_policy>(),
    python::def<RELAY_FORWARD, &relay_forward>(),
    {nullptr, nullptr, 0, nullptr},
};

// The size and the deallocator must name the same box type: the first reserves the memory, the
// second destroys what `new_object` put there. Changing one without the other would corrupt the
// instance.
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

// The one name here with external linkage. It reads the same cell that `relay_of` checks against,
// so the type handed out and the type accepted as `self` are the same object.
TypeResult relay_node_type() { return g_relay_node_type.get(); }

}  // namespace morva::edge::ffi
