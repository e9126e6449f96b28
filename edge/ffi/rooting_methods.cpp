// Reaching a peer: prime_peer roots a peer's mesh binding given out of band, knows_peer asks
// whether the mesh transport can reach a key id, peer_reachability reads the rolling per-medium
// record of attempts. The first two wait on the engine's runtime with the interpreter lock
// released; peer_reachability only copies the tracker's counts.
#include "base/encoding.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/reachability.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "persist/ffi/engine_call.hpp"

#include <fmt/format.h>

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

// The peer's binding as prime_peer checks it: hash first, then key, each text then length.
struct PrimedBinding {
  mesh::DestinationHash destination;
  std::array<std::uint8_t, 32> ed25519{};
};

// The hash is fully checked before the key is looked at, so when both are bad the caller gets
// invalid_destination_hash. Each length test must stay ahead of its std::copy: the copy writes as
// many bytes as were decoded into a field that does not grow.
std::expected<PrimedBinding, PyErrorValue> parse_binding(std::string_view hash_hex,
                                                         std::string_view key_b64) {
  PrimedBinding binding;
  auto hash = hex_decode(hash_hex);
  if (!hash)
    return std::unexpected(
        edge_call_failure("invalid_destination_hash",
                          fmt::format("prime_peer: mesh_dest_hash_hex must be lowercase hex; got {}: {}",
                                      text::debug_str(hash_hex), hash.error().message())));
  // A text of valid hex digits can still have the wrong length: "abcd" decodes and is refused here
  // with "got 2 bytes", while 32 digits give the 16 that fit. The test uses the size of the field
  // but the message spells out 16, so the two change together.
  if (hash->size() != binding.destination.bytes.size())
    return std::unexpected(edge_call_failure(
        "invalid_destination_hash",
        fmt::format("prime_peer: mesh_dest_hash_hex must decode to 16 bytes; got {} bytes", hash->size())));
  std::copy(hash->begin(), hash->end(), binding.destination.bytes.begin());
  auto key = base64_decode(key_b64);
  if (!key)
    return std::unexpected(
        edge_call_failure("invalid_transport_key",
                          fmt::format("prime_peer: transport_ed25519_pubkey_b64 must be base64-standard: {}",
                                      key.error().message())));
  // 32 bytes take 44 characters of padded base64. A well-formed but shorter or longer text passes
  // the decoding and stops here.
  if (key->size() != binding.ed25519.size())
    return std::unexpected(edge_call_failure(
        "invalid_transport_key",
        fmt::format("prime_peer: transport_ed25519_pubkey_b64 must decode to 32 bytes; got {} bytes",
                    key->size())));
  std::copy(key->begin(), key->end(), binding.ed25519.begin());
  return binding;
}

// ---- what the methods of this file raise ----

constexpr std::string_view PRIME_REFUSAL =
    "EdgeInputRefused (a ValueError): \"prime_peer: mesh_dest_hash_hex must be lowercase hex; got ...\", "
    "\"... must decode to 16 bytes; got N bytes\" (invalid_destination_hash), \"prime_peer: "
    "transport_ed25519_pubkey_b64 must be base64-standard: ...\", \"... must decode to 32 bytes; got N "
    "bytes\", \"prime_peer: transport_ed25519_pubkey_b64 is the federation key of ...\" "
    "(invalid_transport_key)\n"
    "EdgeRefused (a RuntimeError): \"prime_peer: edge has no Mesh transport wired (disable_mesh=True, ...)\" "
    "(no_mesh_transport)";
constexpr std::string_view PRIME_RAISES =
    python::raises_lines<call::RAISES_TYPE, PRIME_REFUSAL, call::RAISES_EDGE_FORK>;
// Shared by the two methods that only read; they list no refusals of their own, since a missing
// transport or an unmeasured peer is an answer there.
constexpr std::string_view ROOTING_READ_RAISES = python::raises_lines<call::RAISES_TYPE>;

constexpr python::Signature PRIME_PEER{
    python::Method{.class_name = "Edge",
                   .name = "prime_peer",
                   .returns = "None",
                   .summary =
                       "Roots the peer's mesh binding (its destination hash and transport Ed25519 key, as "
                       "its mesh_dest_hash_hex() and transport_identity_pubkeys() give them) without "
                       "waiting for an announce.",
                   .raises_doc = PRIME_RAISES},
    python::arg<python::Str>("destination_key_id", "key id of the peer"),
    python::arg<python::Str>("mesh_dest_hash_hex", "the peer's mesh destination hash, 32 hex digits"),
    python::arg<python::Str>("transport_ed25519_pubkey_b64",
                             "the peer's transport Ed25519 public key, base64")};

// Nothing reaches the transport until the last check has passed, so a refused call roots nothing.
// The engine is waited on twice, one wait after the other: first to compare the key with the
// directory, then to prime.
Outcome prime_peer(PyEdgeValue& edge, std::string_view destination_key_id, std::string_view dest_hash_hex,
                   std::string_view ed25519_b64) {
  // Malformed input is refused before the transport is looked at.
  auto binding = parse_binding(dest_hash_hex, ed25519_b64);
  if (!binding) return python::fail(std::move(binding.error()));
  // The shared_ptr keeps the transport alive through both waits below, whatever the edge does with
  // its own reference meanwhile.
  std::shared_ptr<MeshTransport> mesh = edge.edge->mesh_transport();
  if (!mesh)
    return python::fail(
        edge_call_failure("no_mesh_transport",
                          "prime_peer: edge has no Mesh transport wired (disable_mesh=True, or "
                          "wheel built without _mesh-module)"));
  // The engine's tasks and the refusal text use this owned copy and not the view into the
  // argument. Both lambdas capture locals by reference, so they rely on wait_on_engine not
  // returning before they have ended.
  std::string key_id(destination_key_id);
  // A card whose transport key is the peer's federation key is a mix-up of the two keys: no link
  // would ever prove itself with it.
  const bool federation_key = wait_on_engine<bool>(edge, [&]() {
    const auto& directory = edge.edge->directory();
    // Without a directory there is no federation key to compare with, and the key is let through.
    if (!directory) return false;
    auto row = directory->lookup_public_key(key_id);
    // Only a proven match refuses. A failed lookup or a peer without a row gives false, and
    // priming goes ahead. The decoded bytes are encoded again for the comparison, so it does not
    // depend on how the caller wrote the key.
    return row && *row && (*row)->pubkey_ed25519_base64 == base64_encode(binding->ed25519);
  });
  if (federation_key)
    return python::fail(edge_call_failure(
        "invalid_transport_key",
        fmt::format("prime_peer: transport_ed25519_pubkey_b64 is the federation key of {}, not its "
                    "transport key: give the ed25519_pub_base64 of its transport_identity_pubkeys()",
                    key_id)));
  (void)wait_on_engine<bool>(edge, [&]() {
    // The key goes before the hash here, the reverse of the Python parameters.
    mesh->prime_peer(key_id, binding->ed25519, binding->destination);
    // wait_on_engine needs a value to hand back; this one carries no meaning and is discarded.
    return true;
  });
  return python::none();
}

constexpr python::Signature KNOWS_PEER{
    python::Method{.class_name = "Edge",
                   .name = "knows_peer",
                   .returns = "bool",
                   .summary = "Whether the mesh transport can currently reach the key id.",
                   .raises_doc = ROOTING_READ_RAISES},
    python::arg<python::Text>("destination_key_id", "key id of the peer")};

Outcome knows_peer(PyEdgeValue& edge, std::string key_id) {
  std::shared_ptr<MeshTransport> mesh = edge.edge->mesh_transport();
  // An edge without a mesh transport can reach nobody through it, so the answer is False, where
  // prime_peer raises no_mesh_transport.
  if (!mesh) return call::as_bool(false);
  const bool known = wait_on_engine<bool>(edge, [&]() { return mesh->knows_peer(key_id); });
  return call::as_bool(known);
}

constexpr python::Signature PEER_REACHABILITY{
    python::Method{.class_name = "Edge",
                   .name = "peer_reachability",
                   .returns = "dict[str, float]",
                   .summary =
                       "Per transport medium, the share of attempts to reach the peer that succeeded in "
                       "the rolling window and the latest success in epoch milliseconds; {} when nothing "
                       "is measured yet.",
                   .raises_doc = ROOTING_READ_RAISES},
    python::arg<python::Str>("key_id", "key id of the peer")};

// {"ratio": float, "last_ok_ts": int}; 0 when nothing in the window succeeded.
Outcome medium_entry(const PeerReachability& counts) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  const Ref ratio = Ref::steal(PyFloat_FromDouble(counts.ratio()));
  const Ref last_ok = Ref::steal(PyLong_FromLongLong(counts.last_ok ? counts.last_ok->unix_millis() : 0));
  // The null tests come first, so a failed allocation never reaches PyDict_SetItemString. That
  // call takes a reference of its own, and the Refs release theirs on every path out.
  if (!ratio || !last_ok || PyDict_SetItemString(dict.get(), "ratio", ratio.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "last_ok_ts", last_ok.get()) != 0)
    return python::fail(python::fetch_pending_error());
  return dict;
}

Outcome peer_reachability(PyEdgeValue& edge, std::string_view key_id) {
  // An empty dict means nothing measured yet, which a caller shows as unknown, not as 0 %.
  Ref result = Ref::steal(PyDict_New());
  if (!result) return python::fail(python::fetch_pending_error());
  // The snapshot holds the counts of all peers, so the cost grows with everything tracked and not
  // just with this peer's media.
  for (const PeerReachability& counts : edge.edge->reachability().snapshot()) {
    if (counts.peer_key_id != key_id) continue;
    auto entry = medium_entry(counts);
    // The failed entry already carries the Python error and is passed on as it is; the partly
    // filled dict is released with its Ref.
    if (!entry) return entry;
    // The length is passed along, so the name needs no closing zero. A name that is not valid
    // UTF-8 gives null and leaves the error that is fetched below.
    const Ref medium = Ref::steal(
        PyUnicode_FromStringAndSize(counts.medium.data(), static_cast<Py_ssize_t>(counts.medium.size())));
    // The medium is the dict key, so a second row for the same peer and medium would replace the
    // first.
    if (!medium || PyDict_SetItem(result.get(), medium.get(), entry->get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return result;
}

}  // namespace

// A method becomes visible to Python only when its Signature is paired with its function here. The
// list has no closing empty entry, which a CPython method table needs at its end.
std::vector<PyMethodDef> rooting_methods() {
  return {
      python::def<PRIME_PEER, &prime_peer>(),
      python::def<KNOWS_PEER, &knows_peer>(),
      python::def<PEER_REACHABILITY, &peer_reachability>(),
  };
}

}  // namespace morva::edge::ffi
