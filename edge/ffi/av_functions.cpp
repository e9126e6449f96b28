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
#include "edge/ffi/edge_errors.hpp"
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

Outcome raise_failure(EdgeTokenName token, std::string_view prefix, const std::string& text) {
  return python::fail(edge_call_failure(token, std::string(prefix) + text));
}

// --- seal_av_inner(plaintext, epoch_dek, stream_id, epoch, chunk_seq) --------------------------

// ---- what the methods of this file raise ----

constexpr std::string_view AV_SEAL_REFUSAL =
    "ValueError: a key, nonce or tuple of the wrong length (\"<argument>: expected N bytes ...\", \"expected "
    "tuple of length N, but got ...\")\n"
    "EdgeInputRefused (a ValueError): \"open_av_chunk: parse: ...\" (token av_chunk_malformed)\n"
    "EdgeRefused (a RuntimeError): \"open_av_chunk: aead: ...\", a chunk that does not open under these keys "
    "(av_chunk_unopened)\n"
    "EdgePermanent (a RuntimeError): the sealing itself failed (av_seal_failed)";
constexpr std::string_view AV_SESSION_REFUSAL =
    "EdgeInputRefused (a ValueError): \"handshake decode: ...\", \"handshake missing `algorithm` field\", "
    "\"classical decode: ...\", \"hybrid decode: ...\" (kex_handshake_malformed), \"unknown algorithm: ...\" "
    "(kex_unknown_algorithm), \"algorithm: expected ...\" (av_invalid_algorithm), \"identity: ...\" "
    "(invalid_transport_key)\n"
    "EdgeRefused (a RuntimeError): the key exchange failed (kex_initiate_failed, kex_respond_failed)";
constexpr std::string_view AV_SEAL_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, AV_SEAL_REFUSAL>;
constexpr std::string_view AV_SESSION_FUNCTION_RAISES =
    python::raises_lines<call::RAISES_TYPE, AV_SESSION_REFUSAL>;

constexpr python::Parameter INNER_SIGNATURE_ARGS[] = {
    {"plaintext", "bytes", "", "the chunk's media bytes"},
    {"epoch_dek", "bytes", "", "the group's data key of the epoch, 32 bytes"},
    {"stream_id", "bytes", "", "id of the stream, 32 bytes"},
    {"epoch", "int", "", "the group epoch the data key belongs to"},
    {"chunk_seq", "int", "", "the chunk's sequence number in the stream"}};
constexpr python::Method INNER_SIGNATURE{
    .class_name = "",
    .name = "seal_av_inner",
    .parameters = INNER_SIGNATURE_ARGS,
    .returns = "bytes",
    .summary =
        "Seals the end-to-end layer of one chunk once; seal_av_outer then seals it per link. Every seal "
        "draws a fresh nonce and carries it, so sealing the same bytes again gives another valid chunk.",
    .raises_doc = AV_SEAL_RAISES,
    .kind = python::MethodKind::function};

Outcome seal_av_inner_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(INNER_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto plaintext = a->get<&python::extract_bytes_arg>("plaintext");
  MORVA_TRY(plaintext);
  auto dek_bytes = a->get<&python::extract_bytes_arg>("epoch_dek");
  MORVA_TRY(dek_bytes);
  auto stream_bytes = a->get<&python::extract_bytes_arg>("stream_id");
  MORVA_TRY(stream_bytes);
  auto epoch = a->get<&python::extract_u64_arg>("epoch");
  MORVA_TRY(epoch);
  auto seq = a->get<&python::extract_u64_arg>("chunk_seq");
  MORVA_TRY(seq);
  auto dek = as_array32("epoch_dek", *dek_bytes);
  MORVA_TRY(dek);
  auto stream = as_array32("stream_id", *stream_bytes);
  MORVA_TRY(stream);
  auto sealed =
      av::seal_av_inner(*plaintext, *dek, av::ChunkHeader{*stream, *epoch, *seq, av::CODEC_OPAQUE, {}});
  if (!sealed) return raise_failure("av_seal_failed", "seal_av_inner: ", sealed.error().message());
  return call::as_bytes(*sealed);
}

// --- seal_av_outer(inner_ciphertext, transit_key, link_id, link_seq, stream_id, epoch, chunk_seq)

constexpr python::Parameter OUTER_SIGNATURE_ARGS[] = {
    {"inner_ciphertext", "bytes", "", "the chunk as seal_av_inner sealed it"},
    {"transit_key", "bytes", "", "the link's transit key, 32 bytes"},
    {"link_id", "bytes", "", "id of the link"},
    {"link_seq", "int", "", "the link's counter for this chunk, never used twice under one key"},
    {"stream_id", "bytes", "", "id of the stream, 32 bytes"},
    {"epoch", "int", "", "the group epoch the chunk was sealed in"},
    {"chunk_seq", "int", "", "the chunk's sequence number in the stream"}};
constexpr python::Method OUTER_SIGNATURE{.class_name = "",
                                         .name = "seal_av_outer",
                                         .parameters = OUTER_SIGNATURE_ARGS,
                                         .returns = "bytes",
                                         .summary =
                                             "Seals an inner ciphertext for one link and returns the chunk's "
                                             "wire bytes (CODEC_OPAQUE, layer (0, 0, 0)).",
                                         .raises_doc = AV_SEAL_RAISES,
                                         .kind = python::MethodKind::function};

Outcome seal_av_outer_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(OUTER_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto inner = a->get<&python::extract_bytes_arg>("inner_ciphertext");
  MORVA_TRY(inner);
  auto transit_bytes = a->get<&python::extract_bytes_arg>("transit_key");
  MORVA_TRY(transit_bytes);
  auto link_id = a->get<&python::extract_bytes_arg>("link_id");
  MORVA_TRY(link_id);
  auto link_seq = a->get<&python::extract_u64_arg>("link_seq");
  MORVA_TRY(link_seq);
  auto stream_bytes = a->get<&python::extract_bytes_arg>("stream_id");
  MORVA_TRY(stream_bytes);
  auto epoch = a->get<&python::extract_u64_arg>("epoch");
  MORVA_TRY(epoch);
  auto seq = a->get<&python::extract_u64_arg>("chunk_seq");
  MORVA_TRY(seq);
  auto transit = as_array32("transit_key", *transit_bytes);
  MORVA_TRY(transit);
  auto stream = as_array32("stream_id", *stream_bytes);
  MORVA_TRY(stream);
  const av::InnerSealed chunk = av::inner_sealed_from_parts(
      Bytes(inner->begin(), inner->end()), av::ChunkHeader{*stream, *epoch, *seq, av::CODEC_OPAQUE, {}});
  auto sealed = av::seal_av_outer(chunk, *transit, *link_id, *link_seq);
  if (!sealed) return raise_failure("av_seal_failed", "seal_av_outer: ", sealed.error().message());
  return call::as_bytes(sealed->to_bytes());
}

// --- seal_av_chunk(plaintext, transit_key, link_id, link_seq, epoch_dek, stream_id, epoch, chunk_seq)

constexpr python::Parameter CHUNK_SIGNATURE_ARGS[] = {
    {"plaintext", "bytes", "", "the chunk's media bytes"},
    {"transit_key", "bytes", "", "the link's transit key, 32 bytes"},
    {"link_id", "bytes", "", "id of the link"},
    {"link_seq", "int", "", "the link's counter for this chunk, never used twice under one key"},
    {"epoch_dek", "bytes", "", "the group's data key of the epoch, 32 bytes"},
    {"stream_id", "bytes", "", "id of the stream, 32 bytes"},
    {"epoch", "int", "", "the group epoch the data key belongs to"},
    {"chunk_seq", "int", "", "the chunk's sequence number in the stream"}};
constexpr python::Method CHUNK_SIGNATURE{
    .class_name = "",
    .name = "seal_av_chunk",
    .parameters = CHUNK_SIGNATURE_ARGS,
    .returns = "bytes",
    .summary =
        "Seals one chunk in both layers (inner under the epoch DEK, outer under the link's transit key) and "
        "returns its wire bytes, stamped CODEC_OPAQUE with layer (0, 0, 0).",
    .raises_doc = AV_SEAL_RAISES,
    .kind = python::MethodKind::function};

Outcome seal_av_chunk_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(CHUNK_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto plaintext = a->get<&python::extract_bytes_arg>("plaintext");
  MORVA_TRY(plaintext);
  auto transit_bytes = a->get<&python::extract_bytes_arg>("transit_key");
  MORVA_TRY(transit_bytes);
  auto link_id = a->get<&python::extract_bytes_arg>("link_id");
  MORVA_TRY(link_id);
  auto link_seq = a->get<&python::extract_u64_arg>("link_seq");
  MORVA_TRY(link_seq);
  auto dek_bytes = a->get<&python::extract_bytes_arg>("epoch_dek");
  MORVA_TRY(dek_bytes);
  auto stream_bytes = a->get<&python::extract_bytes_arg>("stream_id");
  MORVA_TRY(stream_bytes);
  auto epoch = a->get<&python::extract_u64_arg>("epoch");
  MORVA_TRY(epoch);
  auto seq = a->get<&python::extract_u64_arg>("chunk_seq");
  MORVA_TRY(seq);
  auto transit = as_array32("transit_key", *transit_bytes);
  MORVA_TRY(transit);
  auto dek = as_array32("epoch_dek", *dek_bytes);
  MORVA_TRY(dek);
  auto stream = as_array32("stream_id", *stream_bytes);
  MORVA_TRY(stream);
  auto sealed = av::seal_av_chunk(*plaintext, *transit, *link_id, *link_seq, *dek,
                                  av::ChunkHeader{*stream, *epoch, *seq, av::CODEC_OPAQUE, {}});
  if (!sealed) return raise_failure("av_seal_failed", "seal_av_chunk: ", sealed.error().message());
  return call::as_bytes(sealed->to_bytes());
}

// --- open_av_chunk(sealed_bytes, transit_key, link_id, link_seq, epoch_dek) ---------------------

constexpr python::Parameter OPEN_SIGNATURE_ARGS[] = {
    {"sealed_bytes", "bytes", "", "the chunk's wire bytes"},
    {"transit_key", "bytes", "", "the link's transit key, 32 bytes"},
    {"link_id", "bytes", "", "id of the link"},
    {"link_seq", "int", "", "the link's counter the chunk was sealed with"},
    {"epoch_dek", "bytes", "", "the group's data key of the chunk's epoch, 32 bytes"}};
constexpr python::Method OPEN_SIGNATURE{
    .class_name = "",
    .name = "open_av_chunk",
    .parameters = OPEN_SIGNATURE_ARGS,
    .returns = "bytes",
    .summary =
        "Opens the outer layer with the transit key and the link counter, then the inner one with the epoch "
        "DEK; returns the plaintext.",
    .raises_doc = AV_SEAL_RAISES,
    .kind = python::MethodKind::function};

Outcome open_av_chunk_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(OPEN_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto wire = a->get<&python::extract_bytes_arg>("sealed_bytes");
  MORVA_TRY(wire);
  auto transit_bytes = a->get<&python::extract_bytes_arg>("transit_key");
  MORVA_TRY(transit_bytes);
  auto link_id = a->get<&python::extract_bytes_arg>("link_id");
  MORVA_TRY(link_id);
  auto link_seq = a->get<&python::extract_u64_arg>("link_seq");
  MORVA_TRY(link_seq);
  auto dek_bytes = a->get<&python::extract_bytes_arg>("epoch_dek");
  MORVA_TRY(dek_bytes);
  auto transit = as_array32("transit_key", *transit_bytes);
  MORVA_TRY(transit);
  auto dek = as_array32("epoch_dek", *dek_bytes);
  MORVA_TRY(dek);
  auto plain = av::open_av_chunk(*wire, *transit, *link_id, *link_seq, *dek);
  if (!plain) {
    if (plain.error().kind() == av::AvFrameError::Kind::WireTooShort) {
      return raise_failure("av_chunk_malformed", "open_av_chunk: parse: ", plain.error().message());
    }
    return raise_failure("av_chunk_unopened", "open_av_chunk: aead: ", plain.error().message());
  }
  return call::as_bytes(*plain);
}

// --- federation_session_initiate(peer_x25519_pub, peer_mlkem768_pub, algorithm) ---------------

constexpr python::Parameter INITIATE_SIGNATURE_ARGS[] = {
    {"peer_x25519_pub", "bytes", "", "the peer's X25519 public key, 32 bytes"},
    {"peer_mlkem768_pub", "bytes | None", "",
     "the peer's ML-KEM-768 public key; None: the peer has none ('hybrid' then runs classical, "
     "'hybrid-required' refuses)"},
    {"algorithm", "str", "", "'hybrid', 'hybrid-required' or 'classical'"}};
constexpr python::Method INITIATE_SIGNATURE{
    .class_name = "",
    .name = "federation_session_initiate",
    .parameters = INITIATE_SIGNATURE_ARGS,
    .returns = "tuple[str, bytes, str]",
    .summary =
        "Starts the federation key exchange ('hybrid', 'hybrid-required' or 'classical'); returns the "
        "handshake JSON, the 32-byte session key and the algorithm that ran.",
    .raises_doc = AV_SESSION_FUNCTION_RAISES,
    .kind = python::MethodKind::function};

call::Decoded<std::optional<Bytes>> optional_bytes(PyObject* object, std::string_view name) {
  if (object == Py_None) return std::optional<Bytes>{};
  auto bytes = python::extract_bytes_arg(object, name);
  MORVA_TRY(bytes);
  return std::optional<Bytes>(Bytes(bytes->begin(), bytes->end()));
}

Outcome federation_session_initiate_body(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  auto a = python::Arguments::bind(INITIATE_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto peer_x = a->get<&python::extract_bytes_arg>("peer_x25519_pub");
  MORVA_TRY(peer_x);
  auto peer_kem = a->get<&optional_bytes>("peer_mlkem768_pub");
  MORVA_TRY(peer_kem);
  auto algorithm = a->get<&python::extract_string_arg>("algorithm");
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
    return raise_failure("av_invalid_algorithm",
                         "algorithm: expected 'hybrid' | 'hybrid-required' | 'classical', got ",
                         std::string(*algorithm));
  }
  auto started = wire::FederationSession::initiate(wire::PeerKexKeys{*x, std::move(*peer_kem)}, mode);
  if (!started) return raise_failure("kex_initiate_failed", "initiate: ", started.error().message());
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

constexpr python::Parameter RESPOND_SIGNATURE_ARGS[] = {
    {"own_x25519_priv", "bytes", "", "this side's X25519 private key, 32 bytes"},
    {"own_mlkem768_priv", "bytes | None", "",
     "this side's ML-KEM-768 private key, needed for a hybrid handshake; None: none"},
    {"own_mlkem768_pub", "bytes | None", "",
     "this side's ML-KEM-768 public key, needed for a hybrid handshake; None: none"},
    {"handshake_msg_json", "bytes", "",
     "the initiator's handshake JSON, as federation_session_initiate gave it"}};
constexpr python::Method RESPOND_SIGNATURE{
    .class_name = "",
    .name = "federation_session_respond",
    .parameters = RESPOND_SIGNATURE_ARGS,
    .returns = "bytes",
    .summary = "Answers a handshake with the own private keys; returns the session key the initiator got.",
    .raises_doc = AV_SESSION_FUNCTION_RAISES,
    .kind = python::MethodKind::function};

Outcome federation_session_respond_body(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  auto a = python::Arguments::bind(RESPOND_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto own_x = a->get<&python::extract_bytes_arg>("own_x25519_priv");
  MORVA_TRY(own_x);
  auto kem_priv = a->get<&optional_bytes>("own_mlkem768_priv");
  MORVA_TRY(kem_priv);
  auto kem_pub = a->get<&optional_bytes>("own_mlkem768_pub");
  MORVA_TRY(kem_pub);
  auto handshake = a->get<&python::extract_bytes_arg>("handshake_msg_json");
  MORVA_TRY(handshake);
  auto x = as_array32("own_x25519_priv", *own_x);
  MORVA_TRY(x);
  auto value = json::parse_bytes(*handshake);
  if (!value) return raise_failure("kex_handshake_malformed", "handshake decode: ", value.error().text());
  const json::Value* algorithm = value->is_object() ? value->find("algorithm") : nullptr;
  if (algorithm == nullptr || !algorithm->is_string()) {
    return raise_failure("kex_handshake_malformed", "handshake missing `algorithm` field", {});
  }
  wire::HandshakeMessage message;
  const std::string_view id = algorithm->as_string();
  if (id == "classical-x25519-hkdf-sha256-v1") {
    auto m = json::read_value<crypto::ClassicalHandshakeMsg>(*value);
    if (!m) return raise_failure("kex_handshake_malformed", "classical decode: ", m.error().text());
    message = std::move(*m);
  } else if (id == "hybrid-x25519-mlkem768-hkdf-sha256-v1") {
    auto m = json::read_value<crypto::HybridHandshakeMsg>(*value);
    if (!m) return raise_failure("kex_handshake_malformed", "hybrid decode: ", m.error().text());
    message = std::move(*m);
  } else {
    return raise_failure("kex_unknown_algorithm", "unknown algorithm: ", std::string(id));
  }
  wire::OwnKexKeys own{*x, std::move(*kem_priv), std::move(*kem_pub)};
  auto key = wire::FederationSession::respond(own, message);
  crypto::secure_wipe(own.own_x25519_priv);
  if (own.own_mlkem768_priv) crypto::secure_wipe(*own.own_mlkem768_priv);
  if (!key) return raise_failure("kex_respond_failed", "respond: ", key.error().message());
  return call::as_bytes(*key);
}

// --- mesh_destination_hash(app_name, aspects, x25519_pub, ed25519_pub) -------------------------

constexpr python::Parameter DEST_SIGNATURE_ARGS[] = {
    {"app_name", "str", "", "the destination's application name"},
    {"aspects", "Sequence[str]", "", "the destination's aspects, in order"},
    {"x25519_pub", "bytes", "", "the peer's transport X25519 public key, 32 bytes"},
    {"ed25519_pub", "bytes", "", "the peer's transport Ed25519 public key, 32 bytes"}};
constexpr python::Method DEST_SIGNATURE{
    .class_name = "",
    .name = "mesh_destination_hash",
    .parameters = DEST_SIGNATURE_ARGS,
    .returns = "bytes",
    .summary =
        "The 16-byte mesh destination hash of an app name and its aspects under a peer's two public keys.",
    .raises_doc = AV_SEAL_RAISES,
    .kind = python::MethodKind::function};

Outcome mesh_destination_hash_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(DEST_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto app_name = a->get<&python::extract_string_arg>("app_name");
  MORVA_TRY(app_name);
  auto x_bytes = a->get<&python::extract_bytes_arg>("x25519_pub");
  MORVA_TRY(x_bytes);
  auto ed_bytes = a->get<&python::extract_bytes_arg>("ed25519_pub");
  MORVA_TRY(ed_bytes);
  auto x = as_array32("x25519_pub", *x_bytes);
  MORVA_TRY(x);
  auto ed = as_array32("ed25519_pub", *ed_bytes);
  MORVA_TRY(ed);
  auto identity = mesh::MeshIdentity::from_public_key_bytes(*x, *ed);
  if (!identity) return raise_failure("invalid_transport_key", "identity: ", identity.error().message());
  // Converted after the keys, and without the parameter's note.
  auto aspects = python::extract_str_sequence((*a)["aspects"]);
  MORVA_TRY(aspects);
  const mesh::NameHash name = mesh::name_hash(*app_name, *aspects);
  const auto destination = mesh::DestinationHash::from_name_hash(name, identity->identity_hash());
  return call::as_bytes(destination.bytes);
}

// --- plan_layered_by_policy(participants_with_policy, chunk_layer) -----------------------------

constexpr python::Parameter PLAN_SIGNATURE_ARGS[] = {
    {"participants_with_policy", "Sequence[tuple[str, tuple[int, int, int]]]", "",
     "(key_id, (max_spatial, max_temporal, max_quality)) pairs"},
    {"chunk_layer", "tuple[int, int, int]", "",
     "the chunk's layer, a (spatial, temporal, quality) tuple of 0 to 255 each"}};
constexpr python::Method PLAN_SIGNATURE{.class_name = "",
                                        .name = "plan_layered_by_policy",
                                        .parameters = PLAN_SIGNATURE_ARGS,
                                        .returns = "list[str]",
                                        .summary =
                                            "The key ids, in input order, whose (max_spatial, max_temporal, "
                                            "max_quality) policy admits the chunk layer.",
                                        .raises_doc = AV_SEAL_RAISES,
                                        .kind = python::MethodKind::function};

Outcome plan_layered_by_policy_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(PLAN_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  PyObject* list = (*a)["participants_with_policy"];
  const std::string_view name = "participants_with_policy";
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
  auto layer = a->get<&layer_arg>("chunk_layer");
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
      python::fastcall_method<&seal_av_chunk_body>(CHUNK_SIGNATURE),
      python::fastcall_method<&open_av_chunk_body>(OPEN_SIGNATURE),
      python::fastcall_method<&seal_av_inner_body>(INNER_SIGNATURE),
      python::fastcall_method<&seal_av_outer_body>(OUTER_SIGNATURE),
      python::fastcall_method<&federation_session_initiate_body>(INITIATE_SIGNATURE),
      python::fastcall_method<&federation_session_respond_body>(RESPOND_SIGNATURE),
      python::fastcall_method<&mesh_destination_hash_body>(DEST_SIGNATURE),
      python::fastcall_method<&plan_layered_by_policy_body>(PLAN_SIGNATURE),
  };
}

}  // namespace morva::edge::ffi
