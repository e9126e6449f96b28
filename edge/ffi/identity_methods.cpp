// Who this edge is and what the directory knows of a peer's addresses and key-exchange keys:
// transport_identity_pubkeys, mesh_dest_hash_hex, listen_addresses, signer_key_id, resolve_peer_kex_pubkeys
// and list_transport_destinations_for. The first four read fixed values of the edge core; the two directory
// reads wait with the interpreter lock released.
#include "base/encoding.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/send_paths.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/records/keys/identity_occurrence.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

// A new str; null with the interpreter's error pending.
Ref new_str(std::string_view text) {
  // The length is passed along, so the text needs no terminating zero and may contain zero bytes.
  // Bytes that are not valid UTF-8 make the call fail.
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Sets `key` of `dict` to `value` (a new reference); false with the interpreter's error pending.
bool set_item(PyObject* dict, const char* key, Ref value) {
  // A null `value` stops the test before the dict is touched and leaves the earlier error pending,
  // which is why callers can nest new_str in the call unchecked. The dict takes its own reference,
  // and `value` releases the one passed in.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

Outcome signer_key_id_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  // Two steps: edge_of gives the value behind the Python object, and that value's `edge` member is
  // the shared pointer to the core.
  return python::make_str((*edge)->edge->signer_key_id());
}

// The named destination: the hash the mesh computes from the transport identity and the edge's
// application name and aspect, which is what the edge announces.
Outcome mesh_dest_hash_hex_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  // An edge without a mesh transport has a null pointer here, which Python sees as None and not as
  // an error.
  const auto& mesh = (*edge)->edge->mesh_transport();
  if (!mesh) return python::none();
  return python::make_str(hex_encode(mesh->named_destination().bytes));
}

Outcome listen_addresses_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  // Read from the value behind the Python object, not from the edge core as in the neighbouring
  // methods.
  const ListenAddresses& addresses = (*edge)->listen_addresses;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  // The pairs hold pointers, so the addresses are not copied. `*address` is therefore the
  // optional, and `**address` the text in it.
  for (const auto& [name, address] :
       {std::pair{"mesh", &addresses.mesh}, std::pair{"https", &addresses.https}}) {
    // None is a shared object, so it is borrowed to gain a reference of its own, which set_item
    // then gives up. Setting it keeps both keys present: an edge with only an HTTPS listener
    // yields 'mesh': None beside the HTTPS address.
    Ref text = *address ? new_str(**address) : Ref::borrow(Py_None);
    if (!text || !set_item(dict.get(), name, std::move(text)))
      return python::fail(python::fetch_pending_error());
  }
  return dict;
}

Outcome transport_identity_pubkeys_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  const auto& mesh = (*edge)->edge->mesh_transport();
  if (!mesh) return python::none();
  // One run of 64 bytes: the X25519 key in bytes 0 to 31 and the Ed25519 key in bytes 32 to 63.
  // Both are 32 bytes long, so swapping the halves would go unnoticed here and publish each key
  // under the other's name.
  const ByteView keys(mesh->transport_identity_pubkeys());
  Ref dict = Ref::steal(PyDict_New());
  // The chain stops at the first step that fails, so the error fetched below is that step's own
  // and no further Python call runs while it is pending.
  if (!dict || !set_item(dict.get(), "x25519_pub_base64", new_str(base64_encode(keys.first(32)))) ||
      !set_item(dict.get(), "ed25519_pub_base64", new_str(base64_encode(keys.subspan(32, 32)))))
    return python::fail(python::fetch_pending_error());
  return dict;
}

// Runs a directory read of the edge core on this thread with the interpreter lock released: the
// directory proxy waits on the engine's runtime and must not be called from one of its workers.
template <class Read>
auto read_directory(const std::shared_ptr<Edge>& edge, Read read) {
  // The lock is taken back when this guard goes out of scope, after the result has been built.
  // `read` must therefore not touch Python objects; the callers build theirs once this function
  // has returned.
  const python::GilRelease released;
  return read(*edge);
}

// ---- what the methods of this file raise ----

constexpr std::string_view IDENTITY_LOOKUP_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_EDGE_DIRECTORY, call::RAISES_EDGE_FORK>;
// The four methods without arguments wait on nothing and list only the type error; the two lookups
// above add the directory and fork errors.
constexpr std::string_view IDENTITY_VALUE_RAISES = python::raises_lines<call::RAISES_TYPE>;

constexpr python::Signature RESOLVE_PEER_KEX_PUBKEYS{
    python::Method{.class_name = "Edge",
                   .name = "resolve_peer_kex_pubkeys",
                   .returns = "dict[str, str] | None",
                   .summary = "The occurrence's X25519 (and ML-KEM-768, when held) public keys from the "
                              "directory, or None when it holds none.",
                   .raises_doc = IDENTITY_LOOKUP_RAISES},
    python::arg<python::Text>("occurrence_key_id", "key id of the peer's occurrence")};
constexpr python::Signature LIST_TRANSPORT_DESTINATIONS_FOR{
    python::Method{.class_name = "Edge",
                   .name = "list_transport_destinations_for",
                   .returns = "list[str]",
                   .summary = "The occurrence's registered transport destinations, in the directory's order.",
                   .raises_doc = IDENTITY_LOOKUP_RAISES},
    python::arg<python::Text>("occurrence_key_id", "key id of the peer's occurrence")};

// Takes the edge value instead of the raw `self`, so it has no edge_of step of its own. The fetch
// methods take `self` because they must refuse a bad digest before they look at the edge.
Outcome peer_kex_pubkeys(PyEdgeValue& edge, std::string key_id) {
  // Capturing `key_id` by reference is enough, as read_directory runs the lambda to its end on
  // this thread before it returns.
  auto keys = read_directory(edge.edge, [&](const Edge& e) { return resolve_peer_kex_pubkeys(e, key_id); });
  if (!keys)
    return python::fail(
        edge_error_to_py("resolve_peer_kex_pubkeys: " + keys.error().message(), keys.error()));
  // Two layers again: a failed read has raised above, while a read that succeeded and found
  // nothing gives None.
  if (!*keys) return python::none();
  Ref dict = Ref::steal(PyDict_New());
  // The X25519 entry is in each dict returned; the ML-KEM entry is left out when there is no key,
  // so a Python caller has to test for it.
  if (!dict || !set_item(dict.get(), "x25519_pub_base64", new_str(base64_encode((*keys)->x25519))))
    return python::fail(python::fetch_pending_error());
  // An occurrence without an ML-KEM key stores an empty text.
  if (!(*keys)->ml_kem_768.empty() &&
      !set_item(dict.get(), "ml_kem_768_pub_base64", new_str(base64_encode((*keys)->ml_kem_768))))
    return python::fail(python::fetch_pending_error());
  return dict;
}

// RFC 3339 with "+00:00" and the fewest of 3, 6 or 9 fraction digits that hold the time.
Ref timestamp_text(const Timestamp& at) { return new_str(to_rfc3339(at, Rfc3339Form::utc_offset)); }

// One row as a dict that has the same five keys each time: a missing last_seen_at becomes None and
// is not dropped, unlike the ML-KEM key above.
Outcome destination_row(const persist::records::TransportDestination& row) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "occurrence_key_id", new_str(row.occurrence_key_id)) ||
      !set_item(dict.get(), "transport_kind", new_str(row.transport_kind)) ||
      !set_item(dict.get(), "destination", new_str(row.destination)) ||
      !set_item(dict.get(), "asserted_at", timestamp_text(row.asserted_at)) ||
      !set_item(dict.get(), "last_seen_at",
                row.last_seen_at ? timestamp_text(*row.last_seen_at) : Ref::borrow(Py_None)))
    return python::fail(python::fetch_pending_error());
  return dict;
}

Outcome transport_destinations_for(PyEdgeValue& edge, std::string key_id) {
  auto rows =
      read_directory(edge.edge, [&](const Edge& e) { return list_transport_destinations_for(e, key_id); });
  if (!rows)
    return python::fail(
        edge_error_to_py("list_transport_destinations_for: " + rows.error().message(), rows.error()));
  // Starts empty and grows by appending, so the rows keep their order and an occurrence without
  // destinations gives an empty list, not None.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return python::fail(python::fetch_pending_error());
  for (const auto& row : *rows) {
    auto item = destination_row(row);
    // Passes the row's failure on unchanged; the Ref releases the partly filled list.
    if (!item) return item;
    // PyList_Append takes its own reference, so `item` can release its own at the end of the pass.
    if (PyList_Append(list.get(), item->get()) != 0) return python::fail(python::fetch_pending_error());
  }
  return list;
}

}  // namespace

// A bare Method and not a Signature, since there are no arguments to convert. identity_methods
// ties it to its body, and the same holds for the three below.
constexpr python::Method TRANSPORT_IDENTITY_PUBKEYS_METHOD{
    .class_name = "Edge",
    .name = "transport_identity_pubkeys",
    .parameters = {},
    .returns = "TransportIdentityKeys | None",
    .summary =
        "The mesh transport identity's X25519 and Ed25519 public keys in standard base64, or None without a "
        "mesh transport.",
    .raises_doc = IDENTITY_VALUE_RAISES};
constexpr python::Method MESH_DEST_HASH_HEX_METHOD{
    .class_name = "Edge",
    .name = "mesh_dest_hash_hex",
    .parameters = {},
    .returns = "str | None",
    .summary =
        "The 16-byte mesh destination hash this edge announces, in lower-case hex, or None without a mesh "
        "transport.",
    .raises_doc = IDENTITY_VALUE_RAISES};
// The promise that both keys are there rests on the loop in listen_addresses_body, which sets None
// for an absent listener.
constexpr python::Method LISTEN_ADDRESSES_METHOD{
    .class_name = "Edge",
    .name = "listen_addresses",
    .parameters = {},
    .returns = "ListenAddresses",
    .summary =
        "The addresses this edge's listeners took, as {'mesh': 'host:port', 'https': 'host:port'}; a port "
        "given as 0 shows the one chosen. Both keys are always there: None for a listener the edge does "
        "not have.",
    .raises_doc = IDENTITY_VALUE_RAISES};
constexpr python::Method SIGNER_KEY_ID_METHOD{.class_name = "Edge",
                                              .name = "signer_key_id",
                                              .parameters = {},
                                              .returns = "str",
                                              .summary = "This edge's federation key id.",
                                              .raises_doc = IDENTITY_VALUE_RAISES};

// Two ways to register: noargs_method takes the body as template argument and the Method as an
// ordinary one, while def takes Signature and body both as template arguments and serves the
// methods with arguments. Pairing a description with the wrong body would compile for the first
// four, as their bodies share one type.
std::vector<PyMethodDef> identity_methods() {
  return {
      python::noargs_method<&transport_identity_pubkeys_body>(TRANSPORT_IDENTITY_PUBKEYS_METHOD),
      python::noargs_method<&mesh_dest_hash_hex_body>(MESH_DEST_HASH_HEX_METHOD),
      python::noargs_method<&listen_addresses_body>(LISTEN_ADDRESSES_METHOD),
      python::noargs_method<&signer_key_id_body>(SIGNER_KEY_ID_METHOD),
      python::def<RESOLVE_PEER_KEX_PUBKEYS, &peer_kex_pubkeys>(),
      python::def<LIST_TRANSPORT_DESTINATIONS_FOR, &transport_destinations_for>(),
  };
}

}  // namespace morva::edge::ffi
