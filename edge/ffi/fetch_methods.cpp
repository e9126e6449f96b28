// fetch_content and fetch_blob_swarm: content-addressed data asked of one peer, or a chunked blob
// asked of several holders at once. Every argument is checked before anything is sent; the fetch
// then runs on the edge's transport runtime (it reaches the directory proxy through the send path)
// while the caller waits with the interpreter lock released.
#include "base/encoding.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/transport_wait.hpp"
#include "edge/send_paths.hpp"
#include "edge/swarm/blob_swarm.hpp"
#include "persist/ffi/engine_call.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>
#include <string_view>
#include <variant>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

// Shared by digest_arg and the chunk loop in fetch_swarm, so a bad digit reads the same for a blob
// digest and a chunk digest.
constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";

// 64 hex digits of either case as 32 bytes. The length counts UTF-8 bytes. ValueError
// "{name} must be a 64-char hex string, got {} chars" or "{label} hex parse: {}".
std::expected<wire::Digest32, python::Failure> digest_arg(std::string_view text, std::string_view name,
                                                          std::string_view label) {
  // The length is tested first, so a short text that also holds a bad digit is reported for its
  // length. 63 ASCII digits and one two-byte letter count as 65; 62 digits and such a letter make
  // 64, pass here and fail in the decoding below.
  if (text.size() != 64)
    return python::fail(PyErrorValue::value_error(
        fmt::format("{} must be a 64-char hex string, got {} chars", name, text.size())));
  auto bytes = hex_decode_array<32>(text);
  if (!bytes)
    return python::fail(PyErrorValue::value_error(fmt::format("{} hex parse: {}", label, INVALID_DIGIT)));
  return *bytes;
}

// Clamps before the cast to a signed count: 30000 stays 30000, while the largest 64-bit value
// becomes the largest signed one. Without the clamp that value would turn into -1 ms, a deadline
// already past.
std::chrono::milliseconds millis(std::uint64_t ms) {
  // Beyond the clock's range the wait is unbounded anyway.
  return std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
}

// Puts the Python method's name before the error's message and hands the error itself on too, so
// the mapping to an exception has more than the text to go by.
Outcome failed(std::string_view method, const EdgeError& error) {
  return python::fail(edge_error_to_py(fmt::format("{}: {}", method, error.message()), error));
}

// A dict from (key, value) pairs in order; values already made.
Outcome dict_of(std::initializer_list<std::pair<const char*, Outcome>> items) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  for (const auto& [key, value] : items) {
    if (!value) return python::fail(python::fetch_pending_error());
    // PyDict_SetItemString takes its own reference, so the Outcomes in the list still release
    // theirs. On a failure the Ref drops the half-filled dict.
    if (PyDict_SetItemString(dict.get(), key, value->get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return dict;
}

// --- fetch_content ------------------------------------------------------------------------------

// ---- what the methods of this file raise ----

constexpr std::string_view FETCH_DIGEST_REFUSAL =
    "ValueError: \"<argument> must be a 64-char hex string, got N chars\", \"<argument> hex parse: ...\", "
    "\"manifest_chunks[i].sha_hex must be 64 chars, got N\"";
constexpr std::string_view FETCH_FAILURE =
    "RuntimeError: \"<method>: ...\": the send failed or no answer came within the time-out";
// Both signatures below use this list, so a new kind of refusal in either method body belongs here
// as well.
constexpr std::string_view FETCH_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, FETCH_DIGEST_REFUSAL, FETCH_FAILURE,
                         call::RAISES_EDGE_FORK>;

// The arguments stand in the order of fetch_one's parameters after `self`: peer, digest text,
// time-out. Reorder or retype one side only together with the other.
constexpr python::Signature FETCH_CONTENT{
    python::Method{.class_name = "Edge",
                   .name = "fetch_content",
                   .returns = "FetchedContent",
                   .summary =
                       "Asks the peer for the content whose SHA-256 is given (64 hex digits) and waits up "
                       "to timeout_ms\nfor its answer: {'kind': 'bytes', 'bytes': ...}, {'kind': "
                       "'content_miss', 'reason': ...} or\n{'kind': 'external', 'external_uri': ..., "
                       "'external_sha256_hex': ...}.",
                   .raises_doc = FETCH_RAISES},
    python::arg<python::Text>("peer_key_id", "key id of the peer asked"),
    python::arg<python::Str>("sha256", "SHA-256 of the content, 64 hex digits"),
    python::arg<python::U64>("timeout_ms", "the longest wait for the answer, in milliseconds", "30000")};

// Each dict carries `kind`, which tells the caller what other keys to expect. The final std::get
// throws std::bad_variant_access on anything but External, so a new alternative of the answer
// needs its own branch above it.
Outcome content_dict(const ContentFetchAnswer& answer) {
  if (const auto* body = std::get_if<content_answer::Content>(&answer))
    return dict_of({{"kind", python::make_str("bytes")}, {"bytes", call::as_bytes(body->bytes)}});
  if (const auto* miss = std::get_if<content_answer::Miss>(&answer))
    return dict_of({{"kind", python::make_str("content_miss")}, {"reason", python::make_str(miss->reason)}});
  const auto& external = std::get<content_answer::External>(answer);
  return dict_of({{"kind", python::make_str("external")},
                  {"external_uri", python::make_str(external.external_uri)},
                  {"external_sha256_hex", python::make_str(external.external_sha256_hex)}});
}

// The digest is read before the edge is checked.
Outcome fetch_one(PyObject* self, std::string peer, std::string_view sha_text, std::uint64_t timeout_ms) {
  auto sha256 = digest_arg(sha_text, "sha256", "sha256");
  MORVA_TRY(sha256);
  auto edge = edge_of(self);
  MORVA_TRY(edge);

  // The time-out is used twice: the fetch gets it as its own limit, and this deadline bounds the
  // caller's wait. The clock starts only after the digest and the edge have passed their checks.
  const auto deadline = deadline_after(millis(timeout_ms));
  // The result has two layers. The outer one is empty when the edge has no transport to run on;
  // the inner one holds the answer or an EdgeError, which comes from the fetch or, when the
  // deadline passes first, from the lambda.
  auto answer = wait_on_transport(
      **edge, fetch_content((*edge)->edge, std::move(peer), *sha256, millis(timeout_ms)), deadline,
      [timeout_ms]() -> std::expected<ContentFetchAnswer, EdgeError> {
        return std::unexpected(EdgeError::config(fmt::format(
            "fetch_content timeout after {}", text::debug_duration(Duration::from_millis(timeout_ms)))));
      });
  // The outer layer must be tested before the inner one is dereferenced.
  if (!answer) return failed("fetch_content", EdgeError::config("no transport configured"));
  if (!*answer) return failed("fetch_content", answer->error());
  return content_dict(**answer);
}

// --- fetch_blob_swarm ---------------------------------------------------------------------------

// One manifest entry as given: the chunk digest's text and the size.
struct ChunkArgument {
  // Unchecked text at this point: manifest_of only proves that it is a str, and fetch_swarm checks
  // its length and digits.
  std::string sha_hex;
  std::uint64_t size = 0;
};

// A sequence (not a str) of 2-tuples (str, int).
std::expected<std::vector<ChunkArgument>, python::Failure> manifest_of(PyObject* object) {
  // A str is itself a sequence and would pass the next test. An empty one would then come through
  // as an empty manifest, and others would fail with a puzzling complaint about their first
  // character.
  if (PyUnicode_Check(object))
    return python::fail(PyErrorValue::type_error("a str is not accepted where a list of chunks is expected"));
  if (!PySequence_Check(object)) return python::fail(python::downcast_error(object, "Sequence"));
  const Py_ssize_t count = PySequence_Size(object);
  // A `__len__` that raises gives -1. It has to be caught before the reserve, where the cast would
  // make it an enormous size.
  if (count < 0) return python::fail(python::fetch_pending_error());
  std::vector<ChunkArgument> chunks;
  chunks.reserve(static_cast<std::size_t>(count));
  // The count is read once. If the sequence shrinks during the loop, PySequence_GetItem fails and
  // that error is returned; items added later are not read.
  for (Py_ssize_t i = 0; i < count; ++i) {
    // PySequence_GetItem returns a new reference, hence the steal. PyTuple_GetItem below lends its
    // result, so `sha` stays valid only while `item` is held.
    Ref item = Ref::steal(PySequence_GetItem(object, i));
    if (!item) return python::fail(python::fetch_pending_error());
    // Tuple subclasses such as named tuples pass; a two-element list does not.
    if (!PyTuple_Check(item.get())) return python::fail(python::downcast_error(item.get(), "PyTuple"));
    if (PyTuple_Size(item.get()) != 2)
      return python::fail(PyErrorValue::value_error(
          fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_Size(item.get()))));
    PyObject* sha = PyTuple_GetItem(item.get(), 0);
    if (!PyUnicode_Check(sha)) return python::fail(python::downcast_error(sha, "str"));
    Py_ssize_t length = 0;
    // The buffer belongs to the str object. The result is null for a str that has no UTF-8 form,
    // for instance one with a lone surrogate.
    const char* utf8 = PyUnicode_AsUTF8AndSize(sha, &length);
    if (utf8 == nullptr) return python::fail(python::fetch_pending_error());
    auto size = python::extract_u64_arg(PyTuple_GetItem(item.get(), 1), "size_bytes");
    MORVA_TRY(size);
    // Copies the digits out, because `item` gives up its reference at the end of this pass and the
    // buffer may go with it.
    chunks.push_back({std::string(utf8, static_cast<std::size_t>(length)), *size});
  }
  return chunks;
}

// The argument kind behind `python::arg<Manifest>`: `value` is the C++ type the method body
// receives, `stub` the type text, and `convert` the step from the Python object.
struct Manifest {
  using value = std::vector<ChunkArgument>;
  static constexpr std::string_view stub = "Sequence[Any]";
  static std::expected<value, python::Failure> convert(PyObject* object, std::string_view name) {
    auto chunks = manifest_of(object);
    // manifest_of does not know which argument it reads, so the name is added to its failure here.
    if (!chunks) return std::unexpected(python::annotate_argument_error(std::move(chunks.error()), name));
    // Moves the vector out of the expected; a plain `*chunks` is an lvalue and would copy each
    // digest string.
    return std::move(*chunks);
  }
};

// The five arguments match fetch_swarm's parameters after `self` in order and type. `Manifest`
// delivers the vector of ChunkArgument.
constexpr python::Signature FETCH_BLOB_SWARM{
    python::Method{.class_name = "Edge",
                   .name = "fetch_blob_swarm",
                   .returns = "bytes",
                   .summary =
                       "Fetches a chunked blob from several holders at once and returns its bytes. "
                       "manifest_chunks is\nthe list of (chunk SHA-256 hex, size) in order; holders the "
                       "key ids to ask; timeout_ms bounds\neach chunk request and the whole fetch.",
                   .raises_doc = FETCH_RAISES},
    python::arg<python::Str>("blob_sha256_hex", "SHA-256 of the whole blob, 64 hex digits"),
    python::arg<Manifest>("manifest_chunks", "the chunks in order, (chunk SHA-256 hex, size in bytes) pairs"),
    python::arg<python::U64>("total_size", "size of the whole blob in bytes"),
    python::arg<python::StrList>("holders", "key ids of the peers to ask"),
    python::arg<python::U64>(
        "timeout_ms", "the longest wait, in milliseconds, for each chunk and for the whole fetch", "30000")};

// The digests are read before the edge is checked.
Outcome fetch_swarm(PyObject* self, std::string_view blob_text, std::vector<ChunkArgument> chunks,
                    std::uint64_t total_size, std::vector<std::string> holders, std::uint64_t timeout_ms) {
  // The two names differ on purpose of the messages: a wrong length reads "blob_sha256_hex must be
  // ...", a bad digit "blob_sha256 hex parse: ...".
  auto blob = digest_arg(blob_text, "blob_sha256_hex", "blob_sha256");
  MORVA_TRY(blob);
  SwarmManifest manifest;
  manifest.total_size = total_size;
  // Stops at the first bad digest. The index in the length message starts at 0, so a short digest
  // in the second pair is reported as manifest_chunks[1]. The entries keep the caller's order,
  // which is the order of the chunks in the blob.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkArgument& chunk = chunks[i];
    if (chunk.sha_hex.size() != 64)
      return python::fail(PyErrorValue::value_error(
          fmt::format("manifest_chunks[{}].sha_hex must be 64 chars, got {}", i, chunk.sha_hex.size())));
    auto sha = hex_decode_array<32>(chunk.sha_hex);
    if (!sha)
      return python::fail(PyErrorValue::value_error(fmt::format("chunk_sha hex parse: {}", INVALID_DIGIT)));
    manifest.chunks.push_back(SwarmChunk{*sha, chunk.size});
  }
  SwarmSettings settings;
  settings.chunk_timeout = millis(timeout_ms);
  // The caller's time-out bounds the whole call, not only each chunk's request.
  settings.fetch_deadline = millis(timeout_ms);
  settings.rtt_smoothing = 0.3;
  settings.endgame_threshold = 2;
  settings.max_in_flight_per_peer = 4;
  settings.demotion_strikes = 1;

  auto edge = edge_of(self);
  MORVA_TRY(edge);
  // A third use of the same time-out, next to the chunk and fetch limits in the settings: it frees
  // the caller even if the fetch does not get to run in time to notice its own deadline.
  const auto deadline = deadline_after(millis(timeout_ms));
  auto fetched = wait_on_transport(
      **edge,
      fetch_blob_swarm((*edge)->edge, *blob, std::move(manifest), std::move(holders), std::move(settings)),
      deadline, [timeout_ms]() -> std::expected<Bytes, SwarmError> {
        // Made by the waiting side, yet with the kind DeadlineExceeded, so it takes the same path
        // through swarm_error_to_py as an error from the fetch itself.
        return std::unexpected(SwarmError(SwarmError::Kind::DeadlineExceeded,
                                          fmt::format("fetch of blob gave up after {} ms: the host had not "
                                                      "finished it (too busy to run it in time)",
                                                      timeout_ms)));
      });
  // A missing transport is reported as an EdgeError through failed(), as in fetch_one; errors of
  // the fetch are SwarmErrors and have their own mapping below.
  if (!fetched) return failed("fetch_blob_swarm", EdgeError::config("no transport configured"));
  if (!*fetched)
    return python::fail(
        swarm_error_to_py(fmt::format("fetch_blob_swarm: {}", fetched->error().message()), fetched->error()));
  return call::as_bytes(**fetched);
}

}  // namespace

// Signature and body are template arguments, so both must be known at compile time. A new fetch
// method needs a Signature, a body whose parameters follow it, and an entry here.
std::vector<PyMethodDef> fetch_methods() {
  return {
      python::def<FETCH_CONTENT, &fetch_one>(),
      python::def<FETCH_BLOB_SWARM, &fetch_swarm>(),
  };
}

}  // namespace morva::edge::ffi
