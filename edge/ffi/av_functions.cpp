// The stateless AV module functions of `morva_edge`: sealing and opening one chunk in its two
// layers, the two sides of the federation key exchange (whose session key serves as a transit
// key), a mesh destination hash recomputed from its keys, and the layer-policy filter. Each runs
// on the calling thread with the interpreter lock held and keeps nothing.
#include "base/json/json.hpp"
#include "base/python/declare.hpp"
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

// `prefix` brings its own separator, since the two texts are joined as they are: "initiate: " and
// "x" give "initiate: x". An empty `text` leaves the prefix as the whole message.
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
// The tokens and the openings of the messages repeat by hand the literals passed to
// `raise_failure` further down. A change to one of those has to be made here too, or the Python
// documentation no longer matches what is raised.
constexpr std::string_view AV_SESSION_REFUSAL =
    "EdgeInputRefused (a ValueError): \"handshake decode: ...\", \"handshake missing `algorithm` field\", "
    "\"classical decode: ...\", \"hybrid decode: ...\" (kex_handshake_malformed), \"unknown algorithm: ...\" "
    "(kex_unknown_algorithm), \"algorithm: expected ...\" (av_invalid_algorithm), \"identity: ...\" "
    "(invalid_transport_key)\n"
    "EdgeRefused (a RuntimeError): the key exchange failed (kex_initiate_failed, kex_respond_failed)";
constexpr std::string_view AV_SEAL_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, AV_SEAL_REFUSAL>;
// Leaves out the integer refusals, as neither session function takes an integer.
constexpr std::string_view AV_SESSION_FUNCTION_RAISES =
    python::raises_lines<call::RAISES_TYPE, AV_SESSION_REFUSAL>;

// The arguments stand in the order of `seal_inner`'s parameters, and `av_function_defs` ties the
// two together. A `Bytes32` is first taken as a plain byte string and its length judged once all
// arguments are converted, so a `chunk_seq` of the wrong type is reported before an `epoch_dek` of
// 31 bytes.
constexpr python::Signature SEAL_AV_INNER{
    python::Method{
        .class_name = "",
        .name = "seal_av_inner",
        .returns = "bytes",
        .summary =
            "Seals the end-to-end layer of one chunk once; seal_av_outer then seals it per link. Every seal "
            "draws a fresh nonce and carries it, so sealing the same bytes again gives another valid chunk.",
        .raises_doc = AV_SEAL_RAISES,
        .kind = python::MethodKind::function},
    python::arg<python::Bytes>("plaintext", "the chunk's media bytes"),
    python::arg<Bytes32>("epoch_dek", "the group's data key of the epoch, 32 bytes"),
    python::arg<Bytes32>("stream_id", "id of the stream, 32 bytes"),
    python::arg<python::U64>("epoch", "the group epoch the data key belongs to"),
    python::arg<python::U64>("chunk_seq", "the chunk's sequence number in the stream")};

// `dek` and `stream` come from two neighbouring `Bytes32` arguments, so their order here has to
// follow the signature. The header is built on the spot with the opaque codec and a zero layer,
// the same constants that `seal_outer` and `seal_chunk` use.
Outcome seal_inner(std::span<const std::uint8_t> plaintext, std::array<std::uint8_t, 32> dek,
                   av::StreamId stream, std::uint64_t epoch, std::uint64_t seq) {
  auto sealed = av::seal_av_inner(plaintext, dek, av::ChunkHeader{stream, epoch, seq, av::CODEC_OPAQUE, {}});
  if (!sealed) return raise_failure("av_seal_failed", "seal_av_inner: ", sealed.error().message());
  // The header is not handed back beside the ciphertext, which is why `seal_av_outer` asks for the
  // stream, epoch and sequence number again.
  return call::as_bytes(*sealed);
}

// --- seal_av_outer(inner_ciphertext, transit_key, link_id, link_seq, stream_id, epoch, chunk_seq)

constexpr python::Signature SEAL_AV_OUTER{
    python::Method{.class_name = "",
                   .name = "seal_av_outer",
                   .returns = "bytes",
                   .summary = "Seals an inner ciphertext for one link and returns the chunk's "
                              "wire bytes (CODEC_OPAQUE, layer (0, 0, 0)).",
                   .raises_doc = AV_SEAL_RAISES,
                   .kind = python::MethodKind::function},
    python::arg<python::Bytes>("inner_ciphertext", "the chunk as seal_av_inner sealed it"),
    python::arg<Bytes32>("transit_key", "the link's transit key, 32 bytes"),
    python::arg<python::Bytes>("link_id", "id of the link"),
    python::arg<python::U64>("link_seq", "the link's counter for this chunk, never used twice under one key"),
    python::arg<Bytes32>("stream_id", "id of the stream, 32 bytes"),
    python::arg<python::U64>("epoch", "the group epoch the chunk was sealed in"),
    python::arg<python::U64>("chunk_seq", "the chunk's sequence number in the stream")};

// Second half of the two-step path. The caller repeats the stream, epoch and sequence number given
// to `seal_av_inner`, and the header is rebuilt from them. One inner ciphertext can be passed in
// several times, once for each link, with that link's key, id and counter.
Outcome seal_outer(std::span<const std::uint8_t> inner, std::array<std::uint8_t, 32> transit,
                   std::span<const std::uint8_t> link_id, std::uint64_t link_seq, av::StreamId stream,
                   std::uint64_t epoch, std::uint64_t seq) {
  // `inner` is a borrowed view, while the rebuilt chunk owns its bytes, hence the copy.
  const av::InnerSealed chunk = av::inner_sealed_from_parts(
      Bytes(inner.begin(), inner.end()), av::ChunkHeader{stream, epoch, seq, av::CODEC_OPAQUE, {}});
  auto sealed = av::seal_av_outer(chunk, transit, link_id, link_seq);
  // The three sealing functions share the token `av_seal_failed`; the prefix tells which of them
  // failed.
  if (!sealed) return raise_failure("av_seal_failed", "seal_av_outer: ", sealed.error().message());
  return call::as_bytes(sealed->to_bytes());
}

// --- seal_av_chunk(plaintext, transit_key, link_id, link_seq, epoch_dek, stream_id, epoch, chunk_seq)

constexpr python::Signature SEAL_AV_CHUNK{
    python::Method{.class_name = "",
                   .name = "seal_av_chunk",
                   .returns = "bytes",
                   .summary = "Seals one chunk in both layers (inner under the epoch DEK, outer under the "
                              "link's transit key) and "
                              "returns its wire bytes, stamped CODEC_OPAQUE with layer (0, 0, 0).",
                   .raises_doc = AV_SEAL_RAISES,
                   .kind = python::MethodKind::function},
    python::arg<python::Bytes>("plaintext", "the chunk's media bytes"),
    python::arg<Bytes32>("transit_key", "the link's transit key, 32 bytes"),
    python::arg<python::Bytes>("link_id", "id of the link"),
    python::arg<python::U64>("link_seq", "the link's counter for this chunk, never used twice under one key"),
    python::arg<Bytes32>("epoch_dek", "the group's data key of the epoch, 32 bytes"),
    python::arg<Bytes32>("stream_id", "id of the stream, 32 bytes"),
    python::arg<python::U64>("epoch", "the group epoch the data key belongs to"),
    python::arg<python::U64>("chunk_seq", "the chunk's sequence number in the stream")};

// Does in one call what `seal_inner` and `seal_outer` do in two, for a chunk that goes to a single
// link. `transit` and `dek` have the same type, so exchanging them would still compile: the
// signature, this parameter list and the call below must keep the same order.
Outcome seal_chunk(std::span<const std::uint8_t> plaintext, std::array<std::uint8_t, 32> transit,
                   std::span<const std::uint8_t> link_id, std::uint64_t link_seq,
                   std::array<std::uint8_t, 32> dek, av::StreamId stream, std::uint64_t epoch,
                   std::uint64_t seq) {
  auto sealed = av::seal_av_chunk(plaintext, transit, link_id, link_seq, dek,
                                  av::ChunkHeader{stream, epoch, seq, av::CODEC_OPAQUE, {}});
  if (!sealed) return raise_failure("av_seal_failed", "seal_av_chunk: ", sealed.error().message());
  return call::as_bytes(sealed->to_bytes());
}

// --- open_av_chunk(sealed_bytes, transit_key, link_id, link_seq, epoch_dek) ---------------------

constexpr python::Signature OPEN_AV_CHUNK{
    python::Method{.class_name = "",
                   .name = "open_av_chunk",
                   .returns = "bytes",
                   .summary = "Opens the outer layer with the transit key and the link counter, then the "
                              "inner one with the epoch "
                              "DEK; returns the plaintext.",
                   .raises_doc = AV_SEAL_RAISES,
                   .kind = python::MethodKind::function},
    python::arg<python::Bytes>("sealed_bytes", "the chunk's wire bytes"),
    python::arg<Bytes32>("transit_key", "the link's transit key, 32 bytes"),
    python::arg<python::Bytes>("link_id", "id of the link"),
    python::arg<python::U64>("link_seq", "the link's counter the chunk was sealed with"),
    python::arg<Bytes32>("epoch_dek", "the group's data key of the chunk's epoch, 32 bytes")};

// Takes no stream, epoch or chunk number, unlike the sealing side. The caller supplies the two
// keys, the link id and the counter the chunk was sealed with; another `link_seq` than that one
// does not fit the outer layer. The plaintext is returned only when the whole opening succeeded.
Outcome open_chunk(std::span<const std::uint8_t> wire, std::array<std::uint8_t, 32> transit,
                   std::span<const std::uint8_t> link_id, std::uint64_t link_seq,
                   std::array<std::uint8_t, 32> dek) {
  auto plain = av::open_av_chunk(wire, transit, link_id, link_seq, dek);
  if (!plain) {
    // Splits the failures in two for the caller. Wire bytes that are too short are malformed input
    // and end as a ValueError; any other kind of error is reported as a chunk that does not open
    // under these keys, a RuntimeError.
    if (plain.error().kind() == av::AvFrameError::Kind::WireTooShort) {
      return raise_failure("av_chunk_malformed", "open_av_chunk: parse: ", plain.error().message());
    }
    return raise_failure("av_chunk_unopened", "open_av_chunk: aead: ", plain.error().message());
  }
  return call::as_bytes(*plain);
}

// --- federation_session_initiate(peer_x25519_pub, peer_mlkem768_pub, algorithm) ---------------

constexpr python::Signature FEDERATION_SESSION_INITIATE{
    python::Method{
        .class_name = "",
        .name = "federation_session_initiate",
        .returns = "tuple[str, bytes, str]",
        .summary =
            "Starts the federation key exchange ('hybrid', 'hybrid-required' or 'classical'); returns the "
            "handshake JSON, the 32-byte session key and the algorithm that ran.",
        .raises_doc = AV_SESSION_FUNCTION_RAISES,
        .kind = python::MethodKind::function},
    python::arg<Bytes32>("peer_x25519_pub", "the peer's X25519 public key, 32 bytes"),
    python::arg<python::OptionalBytes>(
        "peer_mlkem768_pub",
        "the peer's ML-KEM-768 public key; None: the peer has none ('hybrid' then "
        "runs classical, 'hybrid-required' refuses)"),
    python::arg<python::Str>("algorithm", "'hybrid', 'hybrid-required' or 'classical'")};

// Copies a borrowed argument into bytes that the key structures can own. None stays absent,
// whereas an empty bytes object becomes a present key of length 0, so the two remain distinct for
// the key exchange.
std::optional<Bytes> owned(std::optional<std::span<const std::uint8_t>> bytes) {
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

// Maps the algorithm name to a mode, runs the exchange, then packs the message, the session key
// and the algorithm id into a tuple. The names accepted here are the caller's wishes; the id
// returned is the longer one written in the handshake, which `session_respond` matches on.
Outcome session_initiate(std::array<std::uint8_t, 32> x,
                         std::optional<std::span<const std::uint8_t>> peer_kem, std::string_view algorithm) {
  wire::KexMode mode{};
  if (algorithm == "hybrid") {
    mode = wire::KexMode::Hybrid;
  } else if (algorithm == "hybrid-required") {
    mode = wire::KexMode::HybridRequired;
  } else if (algorithm == "classical") {
    mode = wire::KexMode::Classical;
  } else {
    // An unknown name ends the call before any key exchange is started. Names are compared
    // exactly, so "Hybrid" is refused with a text ending in "got Hybrid".
    return raise_failure("av_invalid_algorithm",
                         "algorithm: expected 'hybrid' | 'hybrid-required' | 'classical', got ",
                         std::string(algorithm));
  }
  // `x` arrives with its 32 bytes already checked. The ML-KEM key has no fixed width in the
  // signature, so a refusal of it comes from `initiate` and is reported as `kex_initiate_failed`.
  auto started = wire::FederationSession::initiate(wire::PeerKexKeys{x, owned(peer_kem)}, mode);
  if (!started) return raise_failure("kex_initiate_failed", "initiate: ", started.error().message());
  std::string json;
  std::string wire_id;
  // A view into the session key inside `started`, not a copy; `started` has to stay in place until
  // the Python bytes object is made from it.
  ByteView key;
  // What ran is read from the result and not from `mode`: 'hybrid' with a peer that has no ML-KEM
  // key runs classical, and the returned id then names the classical algorithm.
  if (const auto* hybrid = std::get_if<crypto::HybridKexInitiation>(&*started)) {
    json = json::write_compact(hybrid->message);
    wire_id = hybrid->message.algorithm;
    key = hybrid->session_key;
  } else {
    // Whatever is not hybrid is taken to be classical; if the variant gained a third alternative,
    // `std::get` would throw here.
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
  // `PyTuple_Pack` takes its own references to the three objects, so the local ones are still
  // released on return. A null result means that Python has an error pending, which is fetched and
  // passed on as the failure.
  Ref triple = Ref::steal(PyTuple_Pack(3, json_bytes->get(), key_bytes->get(), id->get()));
  if (!triple) return python::fail(python::fetch_pending_error());
  return triple;
}

// --- federation_session_respond(own_x25519_priv, own_mlkem768_priv, own_mlkem768_pub, handshake_msg_json)

constexpr python::Signature FEDERATION_SESSION_RESPOND{
    python::Method{
        .class_name = "",
        .name = "federation_session_respond",
        .returns = "bytes",
        .summary =
            "Answers a handshake with the own private keys; returns the session key the initiator got.",
        .raises_doc = AV_SESSION_FUNCTION_RAISES,
        .kind = python::MethodKind::function},
    python::arg<Bytes32>("own_x25519_priv", "this side's X25519 private key, 32 bytes"),
    python::arg<python::OptionalBytes>(
        "own_mlkem768_priv", "this side's ML-KEM-768 private key, needed for a hybrid handshake; None: none"),
    python::arg<python::OptionalBytes>(
        "own_mlkem768_pub", "this side's ML-KEM-768 public key, needed for a hybrid handshake; None: none"),
    python::arg<python::Bytes>("handshake_msg_json",
                               "the initiator's handshake JSON, as federation_session_initiate gave it")};

// Reads the handshake in two passes: first the `algorithm` field alone, then the whole value as
// the message type that the field selects. The own keys are copied just before the exchange, so a
// handshake that cannot be decoded is refused without those copies having been made.
Outcome session_respond(std::array<std::uint8_t, 32> x, std::optional<std::span<const std::uint8_t>> kem_priv,
                        std::optional<std::span<const std::uint8_t>> kem_pub,
                        std::span<const std::uint8_t> handshake) {
  auto value = json::parse_bytes(handshake);
  if (!value) return raise_failure("kex_handshake_malformed", "handshake decode: ", value.error().text());
  // `find` is asked only of an object; an array or a bare number goes the same way as an object
  // without the field.
  const json::Value* algorithm = value->is_object() ? value->find("algorithm") : nullptr;
  // A field of another type counts as absent, so {"algorithm": 5} gives the same text as {}.
  if (algorithm == nullptr || !algorithm->is_string()) {
    return raise_failure("kex_handshake_malformed", "handshake missing `algorithm` field", {});
  }
  wire::HandshakeMessage message;
  // A view into the parsed value. The decoding below reads `value` without moving from it, so `id`
  // stays valid for the error text as well.
  const std::string_view id = algorithm->as_string();
  // These are the ids carried in the message, compared whole with their version suffix. The mode
  // names of `federation_session_initiate` are not accepted here: a handshake that says "hybrid"
  // ends as an unknown algorithm.
  if (id == "classical-x25519-hkdf-sha256-v1") {
    auto m = json::read_value<crypto::ClassicalHandshakeMsg>(*value);
    if (!m) return raise_failure("kex_handshake_malformed", "classical decode: ", m.error().text());
    message = std::move(*m);
  } else if (id == "hybrid-x25519-mlkem768-hkdf-sha256-v1") {
    // Decodes the message and nothing more; whether the ML-KEM keys that a hybrid handshake needs
    // were given is left to `respond`, whose refusal carries the token `kex_respond_failed`.
    auto m = json::read_value<crypto::HybridHandshakeMsg>(*value);
    if (!m) return raise_failure("kex_handshake_malformed", "hybrid decode: ", m.error().text());
    message = std::move(*m);
  } else {
    return raise_failure("kex_unknown_algorithm", "unknown algorithm: ", std::string(id));
  }
  wire::OwnKexKeys own{x, owned(kem_priv), owned(kem_pub)};
  auto key = wire::FederationSession::respond(own, message);
  // The private keys in `own` are wiped before the result is looked at, so the failure path clears
  // them as well as the success path. Moving the error check above these two lines would leave
  // them in memory after a failed exchange.
  crypto::secure_wipe(own.own_x25519_priv);
  if (own.own_mlkem768_priv) crypto::secure_wipe(*own.own_mlkem768_priv);
  if (!key) return raise_failure("kex_respond_failed", "respond: ", key.error().message());
  return call::as_bytes(*key);
}

// --- mesh_destination_hash(app_name, aspects, x25519_pub, ed25519_pub) -------------------------

constexpr python::Signature MESH_DESTINATION_HASH{
    python::Method{.class_name = "",
                   .name = "mesh_destination_hash",
                   .returns = "bytes",
                   .summary = "The 16-byte mesh destination hash of an app name and its aspects under a "
                              "peer's two public keys.",
                   .raises_doc = AV_SEAL_RAISES,
                   .kind = python::MethodKind::function},
    python::arg<python::Str>("app_name", "the destination's application name"),
    python::arg<python::Object>("aspects", "the destination's aspects, in order").typed("Sequence[str]"),
    python::arg<Bytes32>("x25519_pub", "the peer's transport X25519 public key, 32 bytes"),
    python::arg<Bytes32>("ed25519_pub", "the peer's transport Ed25519 public key, 32 bytes")};

// Hashes in two stages: the app name and aspects give a name hash, which is then combined with the
// identity hash of the two keys. The same name under other keys therefore leads to another
// destination. When both the keys and the aspects are bad, the key failure is the one reported,
// since `aspects` is still an unconverted object on entry.
Outcome destination_hash(std::string_view app_name, PyObject* aspects_arg, std::array<std::uint8_t, 32> x,
                         std::array<std::uint8_t, 32> ed) {
  auto identity = mesh::MeshIdentity::from_public_key_bytes(x, ed);
  if (!identity) return raise_failure("invalid_transport_key", "identity: ", identity.error().message());
  // Converted after the keys; a str is one name, never its characters.
  auto aspects = python::extract_vec_arg(aspects_arg, "aspects");
  MORVA_TRY(aspects);
  const mesh::NameHash name = mesh::name_hash(app_name, *aspects);
  const auto destination = mesh::DestinationHash::from_name_hash(name, identity->identity_hash());
  return call::as_bytes(destination.bytes);
}

// --- plan_layered_by_policy(participants_with_policy, chunk_layer) -----------------------------

// (key_id, layer policy) pairs, read whole before the chunk's layer.
struct Participants {
  using value = std::vector<std::pair<std::string, av::Layer>>;
  static constexpr std::string_view stub = "Sequence[tuple[str, tuple[int, int, int]]]";
  // Copies every pair into C++ values before the function body runs. The first bad entry fails the
  // whole argument and drops what was collected so far. Failures carry the name of the argument,
  // not the position of the entry.
  static std::expected<value, python::Failure> convert(PyObject* list, std::string_view name) {
    if (auto checked = python::check_tuple_sequence_arg(list, name); !checked)
      return std::unexpected(std::move(checked.error()));
    // The size is read once. A sequence that shrinks during the loop makes a later
    // `PySequence_GetItem` fail, and that Python error is what the caller sees.
    const Py_ssize_t count = PySequence_Size(list);
    if (count < 0) return python::fail(python::fetch_pending_error());
    value participants;
    for (Py_ssize_t i = 0; i < count; ++i) {
      // This call returns a new reference, which `Ref` releases at the end of each round. The two
      // parts taken from the tuple below are borrowed, and stay valid only while `item` is held.
      Ref item = Ref::steal(PySequence_GetItem(list, i));
      if (!item) return python::fail(python::fetch_pending_error());
      // The pair must be a real tuple: ["k", (0, 0, 0)] is refused for being a list, although it
      // has two elements.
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
      // The same check as for `chunk_layer`, so the policy too must be a tuple of exactly three
      // ints from 0 to 255.
      auto policy = layer_arg(PyTuple_GetItem(item.get(), 1), name);
      MORVA_TRY(policy);
      // The key id is copied into a string of its own, because `item` is let go before the next
      // round.
      participants.emplace_back(std::string(*key_id), *policy);
    }
    return participants;
  }
};

constexpr python::Signature PLAN_LAYERED_BY_POLICY{
    python::Method{.class_name = "",
                   .name = "plan_layered_by_policy",
                   .returns = "list[str]",
                   .summary = "The key ids, in input order, whose (max_spatial, max_temporal, "
                              "max_quality) policy admits the chunk layer.",
                   .raises_doc = AV_SEAL_RAISES,
                   .kind = python::MethodKind::function},
    python::arg<Participants>("participants_with_policy",
                              "(key_id, (max_spatial, max_temporal, max_quality)) pairs"),
    python::arg<LayerTriple>("chunk_layer",
                             "the chunk's layer, a (spatial, temporal, quality) tuple of 0 to 255 each")};

// Filters without sorting or merging: an id that occurs in two admitted pairs appears twice in the
// result, and no participants give an empty list. Policy and layer have the same type, so their
// order in the call to `layer_admitted` is not checked by the compiler.
Outcome plan_by_policy(std::vector<std::pair<std::string, av::Layer>> participants, av::Layer layer) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return python::fail(python::fetch_pending_error());
  for (const auto& [key_id, policy] : participants) {
    if (!av::layer_admitted(policy, layer)) continue;
    Outcome text = call::as_str(key_id);
    if (!text) return text;
    // The list takes its own reference to the string, and `text` releases its one at the end of
    // the round. On failure `out` releases the partly filled list.
    if (PyList_Append(out.get(), text->get()) != 0) return python::fail(python::fetch_pending_error());
  }
  return out;
}

}  // namespace

// Joins each signature to the function that serves it. Parameters have to agree with the signature
// in number, order and converted type, so a change to one side needs the same change on the other.
// A new function needs a signature, a body and an entry here.
std::vector<PyMethodDef> av_function_defs() {
  return {
      python::def<SEAL_AV_CHUNK, &seal_chunk>(),
      python::def<OPEN_AV_CHUNK, &open_chunk>(),
      python::def<SEAL_AV_INNER, &seal_inner>(),
      python::def<SEAL_AV_OUTER, &seal_outer>(),
      python::def<FEDERATION_SESSION_INITIATE, &session_initiate>(),
      python::def<FEDERATION_SESSION_RESPOND, &session_respond>(),
      python::def<MESH_DESTINATION_HASH, &destination_hash>(),
      python::def<PLAN_LAYERED_BY_POLICY, &plan_by_policy>(),
  };
}

}  // namespace morva::edge::ffi
