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
#include "base/python/args.hpp"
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

// Binds (peer_key_id, <count>=default), reads both keys and checks the local one's length.
std::expected<std::pair<KeyPair, std::uint64_t>, python::Failure> sas_inputs(
    PyObject* self, const python::Method& signature, std::string_view count_name, std::uint64_t default_count,
    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(a);
  auto peer = a->get<&call::text>("peer_key_id");
  MORVA_TRY(peer);
  std::uint64_t count = default_count;
  if (a->given(count_name)) {
    auto given = a->get<&python::extract_u64_arg>(count_name);
    MORVA_TRY(given);
    count = *given;
  }
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  auto keys = read_keys(*(*edge)->edge, *peer);
  MORVA_TRY(keys);
  if (keys->local.size() != 32)
    return python::fail(edge_call_failure(
        "sas_needs_ed25519",
        fmt::format("local pubkey must be 32 bytes for SAS derivation, got {}", keys->local.size())));
  return std::pair{std::move(*keys), count};
}

SasKey local_key(const KeyPair& keys) {
  SasKey key{};
  std::copy(keys.local.begin(), keys.local.end(), key.begin());
  return key;
}

// ---- what the methods of this file raise ----

constexpr std::string_view SAS_REFUSAL =
    "EdgeInputRefused (a ValueError): \"peer not found: ...\" for a peer the directory does not hold "
    "(peer_not_found), \"peer_sas words must be in 1..=23, got N\", \"peer_sas_digits digits must be in "
    "1..=19, got N\" (invalid_argument), \"local pubkey must be 32 bytes ...\" (sas_needs_ed25519)\n"
    "EdgePermanent (a RuntimeError): \"local signer public_key: ...\" (local_signer)\n"
    "EdgeTransient or EdgePermanent (RuntimeErrors): \"directory lookup: ...\" (directory, classed by its "
    "cause)";
constexpr std::string_view SAS_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, SAS_REFUSAL, call::RAISES_EDGE_FORK>;

constexpr python::Parameter WORDS_SIGNATURE_ARGS[] = {
    {"peer_key_id", "str", "", "key id of the peer, registered in the directory"},
    {"words", "int", "...", "how many words, 1 to 23 (5 when omitted)"}};
constexpr python::Method WORDS_SIGNATURE{
    .class_name = "Edge",
    .name = "peer_sas",
    .parameters = WORDS_SIGNATURE_ARGS,
    .returns = "list[str]",
    .summary =
        "The short authentication string of this edge's key and the peer's registered key as `words` "
        "(default 5,\n1 to 23) words of the BIP-39 English list; the peer computes the same words. Both keys "
        "are\nchosen before the comparison and nothing else is committed, so a party that could place "
        "keys\non both sides may search for agreeing strings: compare 12 or more words to confirm a "
        "bootstrap.",
    .raises_doc = SAS_RAISES};
constexpr python::Parameter DIGITS_SIGNATURE_ARGS[] = {
    {"peer_key_id", "str", "", "key id of the peer, registered in the directory"},
    {"digits", "int", "...", "how many digits, 1 to 19 (6 when omitted)"}};
constexpr python::Method DIGITS_SIGNATURE{
    .class_name = "Edge",
    .name = "peer_sas_digits",
    .parameters = DIGITS_SIGNATURE_ARGS,
    .returns = "str",
    .summary =
        "The same string as `digits` (default 6, 1 to 19) decimal digits. Six digits resist only an attacker "
        "who\ncannot choose both keys; see peer_sas.",
    .raises_doc = SAS_RAISES};

Outcome peer_sas_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto inputs = sas_inputs(self, WORDS_SIGNATURE, "words", 5, args, nargs, kwnames);
  MORVA_TRY(inputs);
  const auto& [keys, count] = *inputs;
  if (count < 1 || count > 23)
    return python::fail(edge_call_failure("invalid_argument",
                                          fmt::format("peer_sas words must be in 1..=23, got {}", count)));
  auto words = peer_sas(local_key(keys), keys.peer, static_cast<std::size_t>(count));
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

Outcome peer_sas_digits_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto inputs = sas_inputs(self, DIGITS_SIGNATURE, "digits", 6, args, nargs, kwnames);
  MORVA_TRY(inputs);
  const auto& [keys, count] = *inputs;
  if (count < 1 || count > 19)
    return python::fail(edge_call_failure(
        "invalid_argument", fmt::format("peer_sas_digits digits must be in 1..=19, got {}", count)));
  auto digits = peer_sas_digits(local_key(keys), keys.peer, static_cast<std::size_t>(count));
  if (!digits) return python::fail(edge_call_failure("invalid_argument", digits.error().text()));
  return python::make_str(*digits);
}

}  // namespace

std::vector<PyMethodDef> sas_methods() {
  return {
      python::fastcall_method<&peer_sas_body>(WORDS_SIGNATURE),
      python::fastcall_method<&peer_sas_digits_body>(DIGITS_SIGNATURE),
  };
}

}  // namespace morva::edge::ffi
