// Reaching a peer: prime_peer roots a peer's mesh binding given out of band, knows_peer asks
// whether the mesh transport can reach a key id, peer_reachability reads the rolling per-medium
// record of attempts. The first two wait on the engine's runtime with the interpreter lock
// released; peer_reachability only copies the tracker's counts.
#include "base/encoding.hpp"
#include "base/python/args.hpp"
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

std::expected<PrimedBinding, PyErrorValue> parse_binding(std::string_view hash_hex,
                                                         std::string_view key_b64) {
  PrimedBinding binding;
  auto hash = hex_decode(hash_hex);
  if (!hash)
    return std::unexpected(
        edge_call_failure("invalid_destination_hash",
                          fmt::format("prime_peer: mesh_dest_hash_hex must be lowercase hex; got {}: {}",
                                      text::debug_str(hash_hex), hash.error().message())));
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
constexpr std::string_view ROOTING_READ_RAISES = python::raises_lines<call::RAISES_TYPE>;

constexpr python::Parameter PRIME_SIGNATURE_ARGS[] = {
    {"destination_key_id", "str", "", "key id of the peer"},
    {"mesh_dest_hash_hex", "str", "", "the peer's mesh destination hash, 32 hex digits"},
    {"transport_ed25519_pubkey_b64", "str", "", "the peer's transport Ed25519 public key, base64"}};
constexpr python::Method PRIME_SIGNATURE{
    .class_name = "Edge",
    .name = "prime_peer",
    .parameters = PRIME_SIGNATURE_ARGS,
    .returns = "None",
    .summary =
        "Roots the peer's mesh binding (its destination hash and transport Ed25519 key, as its "
        "mesh_dest_hash_hex() and transport_identity_pubkeys() give them) without waiting for an announce.",
    .raises_doc = PRIME_RAISES};

Outcome prime_peer_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(PRIME_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto destination_key_id = a->get<&python::extract_string_arg>("destination_key_id");
  MORVA_TRY(destination_key_id);
  auto dest_hash_hex = a->get<&python::extract_string_arg>("mesh_dest_hash_hex");
  MORVA_TRY(dest_hash_hex);
  auto ed25519_b64 = a->get<&python::extract_string_arg>("transport_ed25519_pubkey_b64");
  MORVA_TRY(ed25519_b64);
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  // Malformed input is refused before the transport is looked at.
  auto binding = parse_binding(*dest_hash_hex, *ed25519_b64);
  if (!binding) return python::fail(std::move(binding.error()));
  std::shared_ptr<MeshTransport> mesh = (*edge)->edge->mesh_transport();
  if (!mesh)
    return python::fail(
        edge_call_failure("no_mesh_transport",
                          "prime_peer: edge has no Mesh transport wired (disable_mesh=True, or "
                          "wheel built without _mesh-module)"));
  std::string key_id(*destination_key_id);
  // A card whose transport key is the peer's federation key is a mix-up of the two keys: no link
  // would ever prove itself with it.
  const bool federation_key = wait_on_engine<bool>(**edge, [&]() {
    const auto& directory = (*edge)->edge->directory();
    if (!directory) return false;
    auto row = directory->lookup_public_key(key_id);
    return row && *row && (*row)->pubkey_ed25519_base64 == base64_encode(binding->ed25519);
  });
  if (federation_key)
    return python::fail(edge_call_failure(
        "invalid_transport_key",
        fmt::format("prime_peer: transport_ed25519_pubkey_b64 is the federation key of {}, not its "
                    "transport key: give the ed25519_pub_base64 of its transport_identity_pubkeys()",
                    key_id)));
  (void)wait_on_engine<bool>(**edge, [&]() {
    mesh->prime_peer(key_id, binding->ed25519, binding->destination);
    return true;
  });
  return python::none();
}

constexpr python::Parameter KNOWS_SIGNATURE_ARGS[] = {
    {"destination_key_id", "str", "", "key id of the peer"}};
constexpr python::Method KNOWS_SIGNATURE{
    .class_name = "Edge",
    .name = "knows_peer",
    .parameters = KNOWS_SIGNATURE_ARGS,
    .returns = "bool",
    .summary = "Whether the mesh transport can currently reach the key id.",
    .raises_doc = ROOTING_READ_RAISES};

Outcome knows_peer_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(KNOWS_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto key_id = a->get<&call::text>("destination_key_id");
  MORVA_TRY(key_id);
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  std::shared_ptr<MeshTransport> mesh = (*edge)->edge->mesh_transport();
  if (!mesh) return call::as_bool(false);
  const bool known = wait_on_engine<bool>(**edge, [&]() { return mesh->knows_peer(*key_id); });
  return call::as_bool(known);
}

constexpr python::Parameter REACHABILITY_SIGNATURE_ARGS[] = {{"key_id", "str", "", "key id of the peer"}};
constexpr python::Method REACHABILITY_SIGNATURE{
    .class_name = "Edge",
    .name = "peer_reachability",
    .parameters = REACHABILITY_SIGNATURE_ARGS,
    .returns = "dict[str, float]",
    .summary =
        "Per transport medium, the share of attempts to reach the peer that succeeded in the rolling window "
        "and the latest success in epoch milliseconds; {} when nothing is measured yet.",
    .raises_doc = ROOTING_READ_RAISES};

// {"ratio": float, "last_ok_ts": int}; 0 when nothing in the window succeeded.
Outcome medium_entry(const PeerReachability& counts) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  const Ref ratio = Ref::steal(PyFloat_FromDouble(counts.ratio()));
  const Ref last_ok = Ref::steal(PyLong_FromLongLong(counts.last_ok ? counts.last_ok->unix_millis() : 0));
  if (!ratio || !last_ok || PyDict_SetItemString(dict.get(), "ratio", ratio.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "last_ok_ts", last_ok.get()) != 0)
    return python::fail(python::fetch_pending_error());
  return dict;
}

Outcome peer_reachability_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(REACHABILITY_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto key_id = a->get<&python::extract_string_arg>("key_id");
  MORVA_TRY(key_id);
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  // An empty dict means nothing measured yet, which a caller shows as unknown, not as 0 %.
  Ref result = Ref::steal(PyDict_New());
  if (!result) return python::fail(python::fetch_pending_error());
  for (const PeerReachability& counts : (*edge)->edge->reachability().snapshot()) {
    if (counts.peer_key_id != *key_id) continue;
    auto entry = medium_entry(counts);
    if (!entry) return entry;
    const Ref medium = Ref::steal(
        PyUnicode_FromStringAndSize(counts.medium.data(), static_cast<Py_ssize_t>(counts.medium.size())));
    if (!medium || PyDict_SetItem(result.get(), medium.get(), entry->get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return result;
}

}  // namespace

std::vector<PyMethodDef> rooting_methods() {
  return {
      python::fastcall_method<&prime_peer_body>(PRIME_SIGNATURE),
      python::fastcall_method<&knows_peer_body>(KNOWS_SIGNATURE),
      python::fastcall_method<&peer_reachability_body>(REACHABILITY_SIGNATURE),
  };
}

}  // namespace morva::edge::ffi
