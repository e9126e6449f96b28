// The stateless AV module functions of `morva_edge`: sealing and opening one chunk in its two
// layers, the two sides of the federation key exchange (whose session key serves as a transit
// key), a mesh destination hash recomputed from its keys, and the layer-policy filter. Each runs
// on the calling thread with the interpreter lock held and keeps nothing.
#include "base/json/json.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/av/av_frame.hpp"
#include "edge/ffi/av_args.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "edge/wire/federation_session.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/packet.hpp"
#include "persist/ffi/engine_call.hpp"

#include <array>
#include <string>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

Outcome raise_runtime(std::string_view prefix, const std::string& text) {
  return python::fail(PyErrorValue::runtime_error(std::string(prefix) + text));
}

// --- seal_av_inner(plaintext, epoch_dek, stream_id, epoch, chunk_seq) --------------------------

constexpr std::array<std::string_view, 5> INNER_PARAMS = {"plaintext", "epoch_dek", "stream_id", "epoch",
                                                          "chunk_seq"};
constexpr python::Signature INNER_SIGNATURE{"", "seal_av_inner", INNER_PARAMS, 5};

Outcome seal_av_inner_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto s = call::bind<5>(INNER_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(s);
  auto plaintext = python::extract_bytes_arg((*s)[0], "plaintext");
  MORVA_TRY(plaintext);
  auto dek_bytes = python::extract_bytes_arg((*s)[1], "epoch_dek");
  MORVA_TRY(dek_bytes);
  auto stream_bytes = python::extract_bytes_arg((*s)[2], "stream_id");
  MORVA_TRY(stream_bytes);
  auto epoch = python::extract_u64_arg((*s)[3], "epoch");
  MORVA_TRY(epoch);
  auto seq = python::extract_u64_arg((*s)[4], "chunk_seq");
  MORVA_TRY(seq);
  auto dek = as_array32("epoch_dek", *dek_bytes);
  MORVA_TRY(dek);
  auto stream = as_array32("stream_id", *stream_bytes);
  MORVA_TRY(stream);
  auto sealed =
      av::seal_av_inner(*plaintext, *dek, av::ChunkHeader{*stream, *epoch, *seq, av::CODEC_OPAQUE, {}});
  if (!sealed) return raise_runtime("seal_av_inner: ", sealed.error().message());
  return call::as_bytes(*sealed);
}

// --- seal_av_outer(inner_ciphertext, transit_key, link_id, link_seq, stream_id, epoch, chunk_seq)

constexpr std::array<std::string_view, 7> OUTER_PARAMS = {
    "inner_ciphertext", "transit_key", "link_id", "link_seq", "stream_id", "epoch", "chunk_seq"};
constexpr python::Signature OUTER_SIGNATURE{"", "seal_av_outer", OUTER_PARAMS, 7};

Outcome seal_av_outer_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto s = call::bind<7>(OUTER_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(s);
  auto inner = python::extract_bytes_arg((*s)[0], "inner_ciphertext");
  MORVA_TRY(inner);
  auto transit_bytes = python::extract_bytes_arg((*s)[1], "transit_key");
  MORVA_TRY(transit_bytes);
  auto link_id = python::extract_bytes_arg((*s)[2], "link_id");
  MORVA_TRY(link_id);
  auto link_seq = python::extract_u64_arg((*s)[3], "link_seq");
  MORVA_TRY(link_seq);
  auto stream_bytes = python::extract_bytes_arg((*s)[4], "stream_id");
  MORVA_TRY(stream_bytes);
  auto epoch = python::extract_u64_arg((*s)[5], "epoch");
  MORVA_TRY(epoch);
  auto seq = python::extract_u64_arg((*s)[6], "chunk_seq");
  MORVA_TRY(seq);
  auto transit = as_array32("transit_key", *transit_bytes);
  MORVA_TRY(transit);
  auto stream = as_array32("stream_id", *stream_bytes);
  MORVA_TRY(stream);
  const av::InnerSealed chunk = av::inner_sealed_from_parts(
      Bytes(inner->begin(), inner->end()), av::ChunkHeader{*stream, *epoch, *seq, av::CODEC_OPAQUE, {}});
  auto sealed = av::seal_av_outer(chunk, *transit, *link_id, *link_seq);
  if (!sealed) return raise_runtime("seal_av_outer: ", sealed.error().message());
  return call::as_bytes(sealed->to_bytes());
}

// --- seal_av_chunk(plaintext, transit_key, link_id, link_seq, epoch_dek, stream_id, epoch, chunk_seq)

constexpr std::array<std::string_view, 8> CHUNK_PARAMS = {"plaintext", "transit_key", "link_id", "link_seq",
                                                          "epoch_dek", "stream_id",   "epoch",   "chunk_seq"};
constexpr python::Signature CHUNK_SIGNATURE{"", "seal_av_chunk", CHUNK_PARAMS, 8};

Outcome seal_av_chunk_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto s = call::bind<8>(CHUNK_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(s);
  auto plaintext = python::extract_bytes_arg((*s)[0], "plaintext");
  MORVA_TRY(plaintext);
  auto transit_bytes = python::extract_bytes_arg((*s)[1], "transit_key");
  MORVA_TRY(transit_bytes);
  auto link_id = python::extract_bytes_arg((*s)[2], "link_id");
  MORVA_TRY(link_id);
  auto link_seq = python::extract_u64_arg((*s)[3], "link_seq");
  MORVA_TRY(link_seq);
  auto dek_bytes = python::extract_bytes_arg((*s)[4], "epoch_dek");
  MORVA_TRY(dek_bytes);
  auto stream_bytes = python::extract_bytes_arg((*s)[5], "stream_id");
  MORVA_TRY(stream_bytes);
  auto epoch = python::extract_u64_arg((*s)[6], "epoch");
  MORVA_TRY(epoch);
  auto seq = python::extract_u64_arg((*s)[7], "chunk_seq");
  MORVA_TRY(seq);
  auto transit = as_array32("transit_key", *transit_bytes);
  MORVA_TRY(transit);
  auto dek = as_array32("epoch_dek", *dek_bytes);
  MORVA_TRY(dek);
  auto stream = as_array32("stream_id", *stream_bytes);
  MORVA_TRY(stream);
  auto sealed = av::seal_av_chunk(*plaintext, *transit, *link_id, *link_seq, *dek,
                                  av::ChunkHeader{*stream, *epoch, *seq, av::CODEC_OPAQUE, {}});
  if (!sealed) return raise_runtime("seal_av_chunk: ", sealed.error().message());
  return call::as_bytes(sealed->to_bytes());
}

// --- open_av_chunk(sealed_bytes, transit_key, link_id, link_seq, epoch_dek) ---------------------

constexpr std::array<std::string_view, 5> OPEN_PARAMS = {"sealed_bytes", "transit_key", "link_id", "link_seq",
                                                         "epoch_dek"};
constexpr python::Signature OPEN_SIGNATURE{"", "open_av_chunk", OPEN_PARAMS, 5};

Outcome open_av_chunk_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto s = call::bind<5>(OPEN_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(s);
  auto wire = python::extract_bytes_arg((*s)[0], "sealed_bytes");
  MORVA_TRY(wire);
  auto transit_bytes = python::extract_bytes_arg((*s)[1], "transit_key");
  MORVA_TRY(transit_bytes);
  auto link_id = python::extract_bytes_arg((*s)[2], "link_id");
  MORVA_TRY(link_id);
  auto link_seq = python::extract_u64_arg((*s)[3], "link_seq");
  MORVA_TRY(link_seq);
  auto dek_bytes = python::extract_bytes_arg((*s)[4], "epoch_dek");
  MORVA_TRY(dek_bytes);
  auto transit = as_array32("transit_key", *transit_bytes);
  MORVA_TRY(transit);
  auto dek = as_array32("epoch_dek", *dek_bytes);
  MORVA_TRY(dek);
  auto plain = av::open_av_chunk(*wire, *transit, *link_id, *link_seq, *dek);
  if (!plain) {
    if (plain.error().kind() == av::AvFrameError::Kind::WireTooShort) {
      return python::fail(PyErrorValue::value_error("open_av_chunk: parse: " + plain.error().message()));
    }
    return raise_runtime("open_av_chunk: aead: ", plain.error().message());
  }
  return call::as_bytes(*plain);
}

// --- federation_session_initiate(peer_x25519_pub, peer_mlkem768_pub, algorithm) ---------------

constexpr std::array<std::string_view, 3> INITIATE_PARAMS = {"peer_x25519_pub", "peer_mlkem768_pub",
                                                             "algorithm"};
constexpr python::Signature INITIATE_SIGNATURE{"", "federation_session_initiate", INITIATE_PARAMS, 3};

call::Decoded<std::optional<Bytes>> optional_bytes(PyObject* object, std::string_view name) {
  if (object == Py_None) return std::optional<Bytes>{};
  auto bytes = python::extract_bytes_arg(object, name);
  MORVA_TRY(bytes);
  return std::optional<Bytes>(Bytes(bytes->begin(), bytes->end()));
}

Outcome federation_session_initiate_body(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  auto s = call::bind<3>(INITIATE_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(s);
  auto peer_x = python::extract_bytes_arg((*s)[0], "peer_x25519_pub");
  MORVA_TRY(peer_x);
  auto peer_kem = optional_bytes((*s)[1], "peer_mlkem768_pub");
  MORVA_TRY(peer_kem);
  auto algorithm = python::extract_string_arg((*s)[2], "algorithm");
  MORVA_TRY(algorithm);
  auto x = as_array32("peer_x25519_pub", *peer_x);
  MORVA_TRY(x);
  wire::KexMode mode{};
  if (*algorithm == "hybrid") {
    mode = wire::KexMode::Hybrid;
  } else if (*algorithm == "hybrid-required") {
    mode = wire::KexMode::HybridRequired;
  } else if (*algorithm == "classical") {
    mode = wire::KexMode::Classical;
  } else {
    return python::fail(PyErrorValue::value_error(
        "algorithm: expected 'hybrid' | 'hybrid-required' | 'classical', got " + std::string(*algorithm)));
  }
  auto started = wire::FederationSession::initiate(wire::PeerKexKeys{*x, std::move(*peer_kem)}, mode);
  if (!started) return raise_runtime("initiate: ", started.error().message());
  std::string json;
  std::string wire_id;
  ByteView key;
  if (const auto* hybrid = std::get_if<crypto::HybridKexInitiation>(&*started)) {
    json = json::write_compact(hybrid->message);
    wire_id = hybrid->message.algorithm;
    key = hybrid->session_key;
  } else {
    const auto& classical = std::get<crypto::ClassicalKexInitiation>(*started);
    json = json::write_compact(classical.message);
    wire_id = classical.message.algorithm;
    key = classical.session_key;
  }
  Outcome json_bytes =
      call::as_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  if (!json_bytes) return json_bytes;
  Outcome key_bytes = call::as_bytes(key);
  if (!key_bytes) return key_bytes;
  Outcome id = call::as_str(wire_id);
  if (!id) return id;
  Ref triple = Ref::steal(PyTuple_Pack(3, json_bytes->get(), key_bytes->get(), id->get()));
  if (!triple) return python::fail(python::fetch_pending_error());
  return triple;
}

// --- federation_session_respond(own_x25519_priv, own_mlkem768_priv, own_mlkem768_pub, handshake_msg_json)

constexpr std::array<std::string_view, 4> RESPOND_PARAMS = {"own_x25519_priv", "own_mlkem768_priv",
                                                            "own_mlkem768_pub", "handshake_msg_json"};
constexpr python::Signature RESPOND_SIGNATURE{"", "federation_session_respond", RESPOND_PARAMS, 4};

Outcome federation_session_respond_body(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  auto s = call::bind<4>(RESPOND_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(s);
  auto own_x = python::extract_bytes_arg((*s)[0], "own_x25519_priv");
  MORVA_TRY(own_x);
  auto kem_priv = optional_bytes((*s)[1], "own_mlkem768_priv");
  MORVA_TRY(kem_priv);
  auto kem_pub = optional_bytes((*s)[2], "own_mlkem768_pub");
  MORVA_TRY(kem_pub);
  auto handshake = python::extract_bytes_arg((*s)[3], "handshake_msg_json");
  MORVA_TRY(handshake);
  auto x = as_array32("own_x25519_priv", *own_x);
  MORVA_TRY(x);
  auto value = json::parse_bytes(*handshake);
  if (!value) return python::fail(PyErrorValue::value_error("handshake decode: " + value.error().text()));
  const json::Value* algorithm = value->is_object() ? value->find("algorithm") : nullptr;
  if (algorithm == nullptr || !algorithm->is_string()) {
    return python::fail(PyErrorValue::value_error("handshake missing `algorithm` field"));
  }
  wire::HandshakeMessage message;
  const std::string& id = algorithm->as_string();
  if (id == "classical-x25519-hkdf-sha256-v1") {
    auto m = json::read_value<crypto::ClassicalHandshakeMsg>(*value);
    if (!m) return python::fail(PyErrorValue::value_error("classical decode: " + m.error().text()));
    message = std::move(*m);
  } else if (id == "hybrid-x25519-mlkem768-hkdf-sha256-v1") {
    auto m = json::read_value<crypto::HybridHandshakeMsg>(*value);
    if (!m) return python::fail(PyErrorValue::value_error("hybrid decode: " + m.error().text()));
    message = std::move(*m);
  } else {
    return python::fail(PyErrorValue::value_error("unknown algorithm: " + id));
  }
  wire::OwnKexKeys own{*x, std::move(*kem_priv), std::move(*kem_pub)};
  auto key = wire::FederationSession::respond(own, message);
  crypto::secure_wipe(own.own_x25519_priv);
  if (own.own_mlkem768_priv) crypto::secure_wipe(*own.own_mlkem768_priv);
  if (!key) return raise_runtime("respond: ", key.error().message());
  return call::as_bytes(*key);
}

// --- mesh_destination_hash(app_name, aspects, x25519_pub, ed25519_pub) -------------------------

constexpr std::array<std::string_view, 4> DEST_PARAMS = {"app_name", "aspects", "x25519_pub", "ed25519_pub"};
constexpr python::Signature DEST_SIGNATURE{"", "mesh_destination_hash", DEST_PARAMS, 4};

Outcome mesh_destination_hash_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto s = call::bind<4>(DEST_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(s);
  auto app_name = python::extract_string_arg((*s)[0], "app_name");
  MORVA_TRY(app_name);
  auto x_bytes = python::extract_bytes_arg((*s)[2], "x25519_pub");
  MORVA_TRY(x_bytes);
  auto ed_bytes = python::extract_bytes_arg((*s)[3], "ed25519_pub");
  MORVA_TRY(ed_bytes);
  auto x = as_array32("x25519_pub", *x_bytes);
  MORVA_TRY(x);
  auto ed = as_array32("ed25519_pub", *ed_bytes);
  MORVA_TRY(ed);
  auto identity = mesh::MeshIdentity::from_public_key_bytes(*x, *ed);
  if (!identity) return python::fail(PyErrorValue::value_error("identity: " + identity.error().message()));
  // Converted after the keys, and without the parameter's note.
  auto aspects = python::extract_str_sequence((*s)[1]);
  MORVA_TRY(aspects);
  const mesh::NameHash name = mesh::name_hash(*app_name, *aspects);
  const auto destination = mesh::DestinationHash::from_name_hash(name, identity->identity_hash());
  return call::as_bytes(destination.bytes);
}

// --- plan_layered_by_policy(participants_with_policy, chunk_layer) -----------------------------

constexpr std::array<std::string_view, 2> PLAN_PARAMS = {"participants_with_policy", "chunk_layer"};
constexpr python::Signature PLAN_SIGNATURE{"", "plan_layered_by_policy", PLAN_PARAMS, 2};

Outcome plan_layered_by_policy_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto s = call::bind<2>(PLAN_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(s);
  PyObject* list = (*s)[0];
  const std::string_view name = PLAN_PARAMS[0];
  if (PyUnicode_Check(list)) {
    return std::unexpected(python::annotate_argument_error(
        python::Failure(PyErrorValue::type_error("Can't extract `str` to `Vec`")), name));
  }
  if (!PySequence_Check(list)) {
    return std::unexpected(
        python::annotate_argument_error(python::Failure(python::downcast_error(list, "Sequence")), name));
  }
  const Py_ssize_t count = PySequence_Size(list);
  if (count < 0) return python::fail(python::fetch_pending_error());
  std::vector<std::pair<std::string, av::Layer>> participants;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(list, i));
    if (!item) return python::fail(python::fetch_pending_error());
    if (!PyTuple_Check(item.get())) {
      return std::unexpected(python::annotate_argument_error(
          python::Failure(python::downcast_error(item.get(), "PyTuple")), name));
    }
    if (PyTuple_Size(item.get()) != 2) {
      return std::unexpected(python::annotate_argument_error(
          python::Failure(PyErrorValue::value_error("expected tuple of length 2, but got tuple of length " +
                                                    std::to_string(PyTuple_Size(item.get())))),
          name));
    }
    auto key_id = python::extract_string_arg(PyTuple_GetItem(item.get(), 0), name);
    MORVA_TRY(key_id);
    auto policy = layer_arg(PyTuple_GetItem(item.get(), 1), name);
    MORVA_TRY(policy);
    participants.emplace_back(std::string(*key_id), *policy);
  }
  auto layer = layer_arg((*s)[1], PLAN_PARAMS[1]);
  MORVA_TRY(layer);
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return python::fail(python::fetch_pending_error());
  for (const auto& [key_id, policy] : participants) {
    if (!av::layer_admitted(policy, *layer)) continue;
    Outcome text = call::as_str(key_id);
    if (!text) return text;
    if (PyList_Append(out.get(), text->get()) != 0) return python::fail(python::fetch_pending_error());
  }
  return out;
}

}  // namespace

std::vector<PyMethodDef> av_function_defs() {
  return {
      python::fastcall_method<&seal_av_chunk_body>(
          "seal_av_chunk",
          "seal_av_chunk(plaintext, transit_key, link_id, link_seq, epoch_dek, stream_id, epoch, "
          "chunk_seq)\n--\n\n"
          "Seals one chunk in both layers (inner under the epoch DEK, outer under the link's transit key) "
          "and "
          "returns its wire bytes, stamped CODEC_OPAQUE with layer (0, 0, 0)."),
      python::fastcall_method<&open_av_chunk_body>(
          "open_av_chunk",
          "open_av_chunk(sealed_bytes, transit_key, link_id, link_seq, epoch_dek)\n--\n\n"
          "Opens the outer layer with the transit key and the link counter, then the inner one with the "
          "epoch DEK; "
          "returns the plaintext."),
      python::fastcall_method<&seal_av_inner_body>(
          "seal_av_inner",
          "seal_av_inner(plaintext, epoch_dek, stream_id, epoch, chunk_seq)\n--\n\n"
          "Seals the end-to-end layer of one chunk once; seal_av_outer then seals it per link. Every seal "
          "draws a fresh nonce and carries it, so sealing the same bytes again gives another valid chunk."),
      python::fastcall_method<&seal_av_outer_body>("seal_av_outer",
                                                   "seal_av_outer(inner_ciphertext, transit_key, link_id, "
                                                   "link_seq, stream_id, epoch, chunk_seq)\n--\n\n"
                                                   "Seals an inner ciphertext for one link and returns the "
                                                   "chunk's wire bytes (CODEC_OPAQUE, layer (0, 0, "
                                                   "0))."),
      python::fastcall_method<&federation_session_initiate_body>(
          "federation_session_initiate",
          "federation_session_initiate(peer_x25519_pub, peer_mlkem768_pub, algorithm)\n--\n\n"
          "Starts the federation key exchange ('hybrid', 'hybrid-required' or 'classical'); returns the "
          "handshake "
          "JSON, the 32-byte session key and the algorithm that ran."),
      python::fastcall_method<&federation_session_respond_body>(
          "federation_session_respond",
          "federation_session_respond(own_x25519_priv, own_mlkem768_priv, own_mlkem768_pub, "
          "handshake_msg_json)\n--"
          "\n\nAnswers a handshake with the own private keys; returns the session key the initiator got."),
      python::fastcall_method<&mesh_destination_hash_body>(
          "mesh_destination_hash",
          "mesh_destination_hash(app_name, aspects, x25519_pub, ed25519_pub)\n--\n\n"
          "The 16-byte mesh destination hash of an app name and its aspects under a peer's two public keys."),
      python::fastcall_method<&plan_layered_by_policy_body>(
          "plan_layered_by_policy",
          "plan_layered_by_policy(participants_with_policy, chunk_layer)\n--\n\n"
          "The key ids, in input order, whose (max_spatial, max_temporal, max_quality) policy admits the "
          "chunk "
          "layer."),
  };
}

}  // namespace morva::edge::ffi
