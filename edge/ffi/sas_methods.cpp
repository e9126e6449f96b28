// peer_sas and peer_sas_digits: the short authentication string of this edge's signing key and a
// peer's registered key, as words or digits, the same on both edges of the pair.
//
// Both keys are fixed before the comparison, so the string commits to exactly those two keys; but
// nothing commits either side before it sees the other's key, and a party that placed its own key
// on each side during bootstrap may search for a pair of keys whose strings agree. A short form
// therefore resists only an attacker who cannot choose both keys; operators confirming a bootstrap
// should compare enough words (12 or more) for such a search to be out of reach.
//
// The key reads run on the calling thread with the interpreter lock released: the directory proxy
// and the keyring signer wait for the engine's runtime themselves, so neither may run on it.
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/sas.hpp"
#include "edge/verify.hpp"
#include "persist/ffi/engine_call.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

// The two keys, read without the interpreter lock; a refusal is described lazily.
struct KeyPair {
  Bytes local;
  SasKey peer{};
};

std::expected<KeyPair, python::Failure> read_keys(const Edge& edge, const std::string& peer_key_id) {
  const python::GilRelease released;
  auto local = edge.local_signer().classical_signer().public_key();
  if (!local)
    return python::fail(
        edge_call_failure("local_signer", "local signer public_key: " + local.error().message()));
  const DirectoryVerifier lookup(edge.directory());
  auto peer = lookup.lookup_ed25519_pubkey(peer_key_id);
  if (!peer)
    return python::fail(
        directory_failure_to_py("directory lookup: " + peer.error().text(), peer.error().text()));
  if (!*peer)
    return python::fail(
        edge_call_failure("peer_not_found", "peer not found: " + text::debug_str(peer_key_id)));
  return KeyPair{std::move(*local), **peer};
}

// Reads both keys and checks the local one's length.
std::expected<KeyPair, python::Failure> sas_keys(const PyEdgeValue& edge, const std::string& peer_key_id) {
  auto keys = read_keys(*edge.edge, peer_key_id);
  MORVA_TRY(keys);
  if (keys->local.size() != 32)
    return python::fail(edge_call_failure(
        "sas_needs_ed25519",
        fmt::format("local pubkey must be 32 bytes for SAS derivation, got {}", keys->local.size())));
  return std::move(*keys);
}

SasKey local_key(const KeyPair& keys) {
  SasKey key{};
  std::copy(keys.local.begin(), keys.local.end(), key.begin());
  return key;
}

// ---- what the methods of this file raise ----

constexpr std::string_view SAS_REFUSAL =
    "EdgeInputRefused (a ValueError): \"peer not found: ...\" for a peer the directory does not hold "
    "(peer_not_found), \"local pubkey must be 32 bytes ...\" (sas_needs_ed25519)\n"
    "EdgePermanent (a RuntimeError): \"local signer public_key: ...\" (local_signer)\n"
    "EdgeTransient or EdgePermanent (RuntimeErrors): \"directory lookup: ...\" (directory, classed by its "
    "cause)";
// How many words or digits a string has: outside these, refused at the call.
using Words = python::Ranged<std::uint64_t, 1, 23>;
using Digits = python::Ranged<std::uint64_t, 1, 19>;

constexpr std::string_view SAS_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, SAS_REFUSAL, call::RAISES_EDGE_FORK>;

constexpr python::Signature PEER_SAS{
    python::Method{
        .class_name = "Edge",
        .name = "peer_sas",
        .returns = "list[str]",
        .summary =
            "The short authentication string of this edge's key and the peer's registered key as `words` "
            "(default 5,\n1 to 23) words of the BIP-39 English list; the peer computes the same words. Both "
            "keys are\nchosen before the comparison and nothing else is committed, so a party that could "
            "place "
            "keys\non both sides may search for agreeing strings: compare 12 or more words to confirm a "
            "bootstrap.",
        .raises_doc = SAS_RAISES},
    python::arg<python::Text>("peer_key_id", "key id of the peer, registered in the directory"),
    python::arg<python::Omittable<Words>>("words", "how many words, 1 to 23 (5 when omitted)", "...")};
constexpr python::Signature PEER_SAS_DIGITS{
    python::Method{
        .class_name = "Edge",
        .name = "peer_sas_digits",
        .returns = "str",
        .summary = "The same string as `digits` (default 6, 1 to 19) decimal digits. Six digits resist only "
                   "an attacker who\ncannot choose both keys; see peer_sas.",
        .raises_doc = SAS_RAISES},
    python::arg<python::Text>("peer_key_id", "key id of the peer, registered in the directory"),
    python::arg<python::Omittable<Digits>>("digits", "how many digits, 1 to 19 (6 when omitted)", "...")};

Outcome peer_sas_words(PyEdgeValue& edge, std::string peer_key_id, std::optional<std::uint64_t> requested) {
  const std::uint64_t count = requested.value_or(5);
  auto keys = sas_keys(edge, peer_key_id);
  MORVA_TRY(keys);
  auto words = peer_sas(local_key(*keys), keys->peer, static_cast<std::size_t>(count));
  if (!words) return python::fail(edge_call_failure("invalid_argument", words.error().text()));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return python::fail(python::fetch_pending_error());
  for (const std::string& word : *words) {
    auto item = python::make_str(word);
    if (!item) return item;
    if (PyList_Append(list.get(), item->get()) != 0) return python::fail(python::fetch_pending_error());
  }
  return list;
}

Outcome peer_sas_digit_string(PyEdgeValue& edge, std::string peer_key_id,
                              std::optional<std::uint64_t> requested) {
  const std::uint64_t count = requested.value_or(6);
  auto keys = sas_keys(edge, peer_key_id);
  MORVA_TRY(keys);
  auto digits = peer_sas_digits(local_key(*keys), keys->peer, static_cast<std::size_t>(count));
  if (!digits) return python::fail(edge_call_failure("invalid_argument", digits.error().text()));
  return python::make_str(*digits);
}

}  // namespace

std::vector<PyMethodDef> sas_methods() {
  return {
      python::def<PEER_SAS, &peer_sas_words>(),
      python::def<PEER_SAS_DIGITS, &peer_sas_digit_string>(),
  };
}

}  // namespace morva::edge::ffi
