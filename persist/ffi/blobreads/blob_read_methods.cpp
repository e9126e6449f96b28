// The `Engine` methods over blob reads, holders, scope blobs and the cache budget: argument
// binding and conversion, the alive check, the method's own decoding, then one body of
// persist/engine/blobreads on the engine's runtime; a BlobError goes through blob_error_to_py.
#include "base/encoding.hpp"
#include "base/python/declare.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/engine/blobreads/actor_eviction.hpp"
#include "persist/engine/blobreads/blob_reads.hpp"
#include "persist/engine/blobreads/holder_listings.hpp"
#include "persist/engine/blobreads/peer_serve.hpp"
#include "persist/engine/blobreads/scope_blobs.hpp"
#include "persist/engine/blobreads/signed_ingest.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/engine_slot.hpp"
#include "persist/records/blobs/blob_upload.hpp"
#include "persist/records/engine_payloads.hpp"

#include <Python.h>
#include <fmt/format.h>

#include <array>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace morva::persist::ffi {
namespace {

namespace blob_read_ops = engine::blobreads;
using call::deliver_blob;
using call::value_error;
using python::Failure;
using python::Outcome;
using python::PyErrorValue;
using python::Ref;

// Turns the hex text into the binary address the operations take, or into a Python ValueError
// carrying the decoder's own message. The digest-taking methods of this file reach it through
// Digest::decode, so they refuse a bad digest with the same text.
std::expected<records::BlobAddress, Failure> digest_arg(std::string_view hex) {
  auto digest = records::decode_blob_address(hex);
  if (!digest) return python::fail(PyErrorValue::value_error(digest.error().message()));
  return *digest;
}

// A SHA-256 digest as 64 hex digits, read after the alive check.
struct Digest {
  using value = std::string_view;
  // The Python side is told str, because the caller passes text; the method body behind the
  // binding receives a decoded BlobAddress instead.
  static constexpr std::string_view stub = "str";
  // First of two steps: it settles that the argument is a string and returns a view of it, without
  // looking at the digits. An int is refused here as a wrong type, while a str such as "xyz" gets
  // through and is refused later by decode.
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return python::extract_string_arg(object, name);
  }
  // Second step, kept apart from convert so that an engine failing the alive check is reported
  // ahead of a malformed digest.
  static std::expected<records::BlobAddress, Failure> decode(value hex) { return digest_arg(hex); }
};

using python::U16;

// "{name} must be exactly {n} bytes, got {m}".
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, Failure> fixed_len(std::span<const std::uint8_t> bytes,
                                                              std::string_view name) {
  // The length test must come before the copy: std::copy writes as many bytes as the input has, so
  // a longer input would run past the end of the N-byte array. A 31-byte record_id with N = 32
  // gives "record_id must be exactly 32 bytes, got 31"; an empty input is refused the same way,
  // with "got 0".
  if (bytes.size() != N)
    return python::fail(
        PyErrorValue::value_error(fmt::format("{} must be exactly {} bytes, got {}", name, N, bytes.size())));
  std::array<std::uint8_t, N> out{};
  // The sizes are equal by now, so the copy fills the array completely and no zero from the
  // initialiser is left in it. The result is an owned array that no longer depends on the caller's
  // buffer.
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// ---- what the methods of this file raise ----

constexpr std::string_view DIGEST_TEXT =
    "ValueError: \"sha256 hex decode: ...\" for a digest that is not 64 hex digits";
// These texts only feed the raises_doc of the signatures below. The messages themselves are built
// where a refusal happens, so rewording one means changing both places.
constexpr std::string_view RANGE_REFUSAL =
    "ValueError: \"blob_range_not_satisfiable: ...\", \"blob_range_spans_external_chunk\", "
    "\"blob_invalid_argument: ...\"";
constexpr std::string_view SERVE_REFUSAL =
    "ValueError: \"blob_not_held: ...\", \"blob_not_granted: ...\", \"blob_invalid_argument: ...\", "
    "\"blob_disk_pressure_proxy_refused\"";
// The group_dek_ref wording repeats the prefix that put_scope_blob hands to call::decode.
constexpr std::string_view SCOPE_WRITE =
    "ValueError: \"group_dek_ref must be JSON {...}: ...\", \"blob_invalid_argument: ...\"";
// The entries that begin with put_blob_signing come from that function's own argument checks,
// before any storage work starts; the blob_ codes after the semicolon stand for refusals by the
// operation itself.
constexpr std::string_view SIGNING_WRITE =
    "ValueError: \"put_blob_signing now_iso parse: ...\", \"put_blob_signing attestation_id_uuid parse: "
    "...\", \"put_blob_signing inline base64 decode: ...\", \"put_blob_signing: one of body_inline_b64 / "
    "external_ref_json required\", \"put_blob_signing: pass either body_inline_b64 or external_ref_json, not "
    "both\"; \"blob_hash_mismatch: ...\", \"blob_inline_size_exceeded: ...\", \"blob_invalid_argument: "
    "...\", "
    "\"blob_attestation_emission_failed: ...\"";
// Same prefix as the one evict_actor_json gives to call::instant.
constexpr std::string_view EVICT_TEXT = "ValueError: \"evict_actor now_iso parse: ...\"";

// The pieces are passed as template arguments, so each has to be a compile-time constant; a text
// built at run time cannot be listed here.
constexpr std::string_view BLOB_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, DIGEST_TEXT, call::RAISES_BLOB_BACKEND, call::RAISES_STATE>;
constexpr std::string_view BLOB_RANGE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, DIGEST_TEXT, RANGE_REFUSAL,
                         call::RAISES_BLOB_BACKEND, call::RAISES_STATE>;
constexpr std::string_view BLOB_SERVE_RAISES =
    python::raises_lines<call::RAISES_TYPE, DIGEST_TEXT, SERVE_REFUSAL, call::RAISES_BLOB_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view BLOB_SCOPE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, SCOPE_WRITE, call::RAISES_BLOB_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view BLOB_SIGNING_RAISES =
    python::raises_lines<call::RAISES_TYPE, DIGEST_TEXT, SIGNING_WRITE, call::RAISES_BLOB_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view BLOB_EVICT_RAISES =
    python::raises_lines<call::RAISES_TYPE, EVICT_TEXT, call::RAISES_BLOB_BACKEND, call::RAISES_STATE>;
constexpr std::string_view BLOB_BUDGET_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, call::RAISES_BLOB_BACKEND, call::RAISES_STATE>;

// The arguments listed here, in this order, become the parameters of the paired function after the
// engine. An argument added, removed or moved here needs the same change in that function. An
// argument declared as Digest arrives there as a BlobAddress.
constexpr python::Signature GET_BLOB{python::Method{.class_name = "Engine",
                                                    .name = "get_blob_json",
                                                    .returns = "str | None",
                                                    .summary = "The stored body as JSON text, or None.",
                                                    .raises_doc = BLOB_READ_RAISES},
                                     python::arg<Digest>("sha256_hex", "the blob's SHA-256, 64 hex digits")};
constexpr python::Signature HAS_BLOB{python::Method{.class_name = "Engine",
                                                    .name = "has_blob_json",
                                                    .returns = "bool",
                                                    .summary = "Whether the blob is stored.",
                                                    .raises_doc = BLOB_READ_RAISES},
                                     python::arg<Digest>("sha256_hex", "the blob's SHA-256, 64 hex digits")};
// The returned str is JSON text that the Python caller still has to parse; it is not a Python
// list.
constexpr python::Signature LIST_HOLDERS{
    python::Method{.class_name = "Engine",
                   .name = "list_holders_json",
                   .returns = "str",
                   .summary = "The keys holding the blob, as a JSON array.",
                   .raises_doc = BLOB_READ_RAISES},
    python::arg<Digest>("sha256_hex", "the blob's SHA-256, 64 hex digits")};
constexpr python::Signature LIST_LOCAL_HOLDERS{
    python::Method{.class_name = "Engine",
                   .name = "list_local_holders_json",
                   .returns = "str",
                   .summary = "The live holders of a blob stored here.",
                   .raises_doc = BLOB_READ_RAISES},
    python::arg<Digest>("sha256_hex", "the blob's SHA-256, 64 hex digits")};

// Shows the shape shared by the storage methods here: the first lambda does the engine work on the
// handles and touches no Python object, and the second turns the plain C++ result into a Python
// one. Keep Python calls out of the first, because call::bridged runs it with the interpreter lock
// released.
Outcome get_blob_json(const PyEngine& engine, records::BlobAddress digest) {
  return deliver_blob(call::bridged(engine,
                                    [digest](const engine::EngineHandles& h) {
                                      // The digest is captured by value, so the work does not
                                      // depend on the argument objects. An empty optional from
                                      // this call is delivered as None, which makes a missing blob
                                      // an ordinary answer and not an exception.
                                      return blob_read_ops::get_blob_json(h.backend, digest);
                                    }),
                      [](std::optional<std::string> text) { return call::as_optional_str(text); });
}

// Unlike get_blob_json, this hands back a plain Python bool, in spite of the _json in its name.
Outcome has_blob_json(const PyEngine& engine, records::BlobAddress digest) {
  return deliver_blob(call::bridged(engine,
                                    [digest](const engine::EngineHandles& h) {
                                      return blob_read_ops::has_blob_json(h.backend, digest);
                                    }),
                      [](bool found) { return call::as_bool(found); });
}

// Reads the holders as of a moment, where list_local_holders_json passes no time at all. Both
// produce their text through key_ids_json, so the two results have the same JSON form.
Outcome list_holders_json(const PyEngine& engine, records::BlobAddress digest) {
  return deliver_blob(
      call::bridged(engine,
                    [digest](const engine::EngineHandles& h) {
                      // The clock is read inside the lambda, when the query is about to run, so
                      // time spent before the work starts does not make the moment stale.
                      return blob_read_ops::list_holders(h.backend, digest, Timestamp::now());
                    }),
      [](const std::vector<std::string>& keys) { return call::as_str(blob_read_ops::key_ids_json(keys)); });
}

// Takes no timestamp from this side; whatever decides that a claim is live is left to the
// operation.
Outcome list_local_holders_json(const PyEngine& engine, records::BlobAddress digest) {
  return deliver_blob(
      call::bridged(engine,
                    [digest](const engine::EngineHandles& h) {
                      return blob_read_ops::list_local_holders(h.backend, digest);
                    }),
      [](const std::vector<std::string>& keys) { return call::as_str(blob_read_ops::key_ids_json(keys)); });
}

// ---- ranges ----

constexpr python::Signature GET_RANGE{
    python::Method{.class_name = "Engine",
                   .name = "get_blob_range",
                   .returns = "bytes | dict[str, Any] | None",
                   .summary = "An inclusive byte range: bytes, a dict naming an external reference, or None.",
                   .raises_doc = BLOB_RANGE_RAISES},
    python::arg<Digest>("sha256_hex", "the blob's SHA-256, 64 hex digits"),
    python::arg<python::U64>("start", "offset of the first byte wanted, from 0"),
    python::arg<python::U64>("end_inclusive", "offset of the last byte wanted (included)")};

// Builds the dict for a range whose bytes live elsewhere: the URI to fetch from and the two
// offsets, the last one inclusive. The offsets are the ones the operation returned, not the ones
// the caller passed.
Outcome range_dict(const blob_read_ops::ExternalRange& range) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  // Each constructor returns a new reference or null, and Ref::steal takes ownership of it, so the
  // values are released on every way out of the function. The URI is decoded as UTF-8; bytes that
  // are not valid UTF-8 give a null value.
  const std::pair<const char*, Ref> items[] = {
      {"external_uri",
       Ref::steal(PyUnicode_FromStringAndSize(range.uri.data(), static_cast<Py_ssize_t>(range.uri.size())))},
      {"range_start", Ref::steal(PyLong_FromUnsignedLongLong(range.range_start))},
      {"range_end_inclusive", Ref::steal(PyLong_FromUnsignedLongLong(range.range_end_inclusive))}};
  for (const auto& [key, value] : items) {
    // The null test has to come first, since PyDict_SetItemString must not be given a null value.
    // That call takes a reference of its own and does not consume ours, which is why value.get()
    // is passed and the Ref keeps its share. On failure the partly filled dict is dropped with its
    // Ref.
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return dict;
}

// Both offsets are inclusive: start 0 with end 99 asks for 100 bytes, and start equal to end asks
// for one. No order or size check is made here; the numbers go to the operation as given.
Outcome get_blob_range(const PyEngine& engine, records::BlobAddress digest, std::uint64_t start,
                       std::uint64_t end) {
  return deliver_blob(call::bridged(engine,
                                    [digest, start, end](const engine::EngineHandles& h) {
                                      return blob_read_ops::get_blob_range(h.backend, digest, start, end);
                                    }),
                      [](std::optional<blob_read_ops::BlobRange> range) -> Outcome {
                        // Three outcomes must stay distinguishable for the caller: None for no
                        // result, bytes when the content is at hand, and a dict when it has to be
                        // fetched from an external place.
                        if (!range) return python::none();
                        // get_if yields null when the variant holds the other alternative, so
                        // falling through means an ExternalRange and the std::get below does not
                        // throw for a variant of these two.
                        if (const auto* bytes = std::get_if<Bytes>(&*range)) return call::as_bytes(*bytes);
                        return range_dict(std::get<blob_read_ops::ExternalRange>(*range));
                      });
}

// ---- serving to peers ----

constexpr python::Signature SERVE{
    python::Method{.class_name = "Engine",
                   .name = "serve_blob_to_peer_json",
                   .returns = "str",
                   .summary = "The body JSON for a federation peer, under the disk-pressure rules.",
                   .raises_doc = BLOB_SERVE_RAISES},
    python::arg<Digest>("sha256_hex", "the blob's SHA-256, 64 hex digits"),
    python::arg<python::Text>("requesting_peer_key_id", "key id of the peer asking for the blob")};

// Passes the current disk-pressure monitor along with the request, so that the operation can
// decide whether a peer is served. A missing engine cell is an error here, whereas a missing
// monitor is not: the operation then receives a null pointer.
Outcome serve_blob_to_peer_json(const PyEngine& engine, records::BlobAddress digest, std::string peer) {
  auto cell = engine_cell_or_error();
  MORVA_TRY(cell);
  std::shared_ptr<engine::DiskPressureMonitor> monitor;
  {
    // The mutex covers just the copy of the pointer. Holding it across the storage work would make
    // other users of disk_mutex wait for a whole blob read.
    const std::lock_guard lock((*cell)->disk_mutex);
    monitor = (*cell)->disk_monitor;
  }
  return deliver_blob(
      call::bridged(
          engine,
          [digest, peer = std::move(peer), monitor = std::move(monitor)](const engine::EngineHandles& h) {
            // The raw pointer is borrowed from the captured shared_ptr and must not be kept after
            // the call. The full handles are passed, not just the backend as in the read methods
            // above.
            return blob_read_ops::serve_blob_to_peer_json(h, monitor.get(), digest, peer);
          }),
      [](const std::string& text) { return call::as_str(text); });
}

// ---- held-by and actor eviction ----

constexpr python::Signature HELD_BY{
    python::Method{.class_name = "Engine",
                   .name = "list_held_by_json",
                   .returns = "str",
                   .summary = "The digests a key's live claims name.",
                   .raises_doc = BLOB_READ_RAISES},
    python::arg<python::Text>("attesting_key_id", "key id whose holder claims are read")};
// now_iso is declared as a string and not as a time: it is parsed in the function body, which
// gives the parse error its own prefix.
constexpr python::Signature EVICT_ACTOR{
    python::Method{
        .class_name = "Engine",
        .name = "evict_actor_json",
        .returns = "str",
        .summary =
            "Withdraw an actor's holder claims and delete the blobs nobody else holds; the report JSON.",
        .raises_doc = BLOB_EVICT_RAISES},
    python::arg<python::Text>("attesting_key_id", "key id of the actor whose holder claims are withdrawn"),
    python::arg<python::Str>("now_iso", "RFC 3339 time recorded as the withdrawal's time")};

constexpr std::string_view NO_LOCAL_SIGNER_FOR_EVICT =
    "evict_actor requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier withdraws (QW "
    "5.3.2.4.3.1); none is configured on this engine";

// The reverse lookup of list_holders_json: from a key to digests. The key is moved into the lambda
// so that the work owns its text.
Outcome list_held_by_json(const PyEngine& engine, std::string key) {
  return deliver_blob(call::bridged(engine,
                                    [key = std::move(key)](const engine::EngineHandles& h) {
                                      return blob_read_ops::list_held_by(h.backend, key, Timestamp::now());
                                    }),
                      [](const std::vector<records::BlobAddress>& digests) {
                        return call::as_str(blob_read_ops::digests_json(digests));
                      });
}

// Checks the time and the signer before any storage work, so a call refused for either reason has
// withdrawn no claim and deleted no blob.
Outcome evict_actor_json(const PyEngine& engine, std::string actor, std::string_view now_iso) {
  // Strict reading applies: a text that does not pass as RFC 3339 is refused, never replaced by
  // the current time.
  auto now = call::instant(now_iso, "evict_actor now_iso parse", Rfc3339Reading::strict);
  MORVA_TRY(now);
  // Withdrawals have to be signed, so an engine without a local signer is turned away with the
  // requirement spelled out. A bad now_iso is reported first when both are wrong.
  if (engine.handles.local_signer == nullptr) return value_error(std::string(NO_LOCAL_SIGNER_FOR_EVICT));
  return deliver_blob(call::bridged(engine,
                                    [actor = std::move(actor), now = *now](const engine::EngineHandles& h) {
                                      // Needs the full handles, since signing takes more than the
                                      // backend.
                                      return blob_read_ops::evict_actor(h, actor, now);
                                    }),
                      [](const federation::EvictActorReport& report) {
                        return call::as_str(federation::write_evict_actor_report_json(report));
                      });
}

// ---- scope blobs ----

constexpr python::Signature PUT_SCOPE{
    python::Method{.class_name = "Engine",
                   .name = "put_scope_blob",
                   .returns = "None",
                   .summary = "Store one sealed symbol (first write wins).",
                   .raises_doc = BLOB_SCOPE_RAISES},
    python::arg<python::Bytes>("record_id", "id of the sealed record, 32 bytes"),
    python::arg<U16>("symbol_index", "index of the symbol within the record, 0 to 65535"),
    python::arg<python::Bytes>("nonce", "the symbol's nonce, 24 bytes"),
    python::arg<python::Bytes>("ciphertext", "the sealed symbol"),
    python::arg<python::Bytes>("tag", "the symbol's authentication tag, 16 bytes"),
    python::arg<python::Str>(
        "group_dek_ref_json",
        "the group data key it is sealed under, JSON {\"community_key_id\": str, \"epoch\": int}")};
constexpr python::Signature GET_SCOPE{
    python::Method{.class_name = "Engine",
                   .name = "get_scope_blob",
                   .returns = "tuple[bytes, bytes, bytes] | None",
                   .summary = "(nonce, ciphertext, tag), or None.",
                   .raises_doc = BLOB_READ_RAISES},
    python::arg<python::Bytes>("record_id", "id of the sealed record, 32 bytes"),
    python::arg<U16>("symbol_index", "index of the symbol within the record, 0 to 65535")};

// Validates record_id, nonce, tag and the key reference in that order and reports the first that
// fails, so one call names one problem. The work on the backend starts after the last check, and a
// refused call stores nothing.
Outcome put_scope_blob(const PyEngine& engine, std::span<const std::uint8_t> record_id, std::uint16_t index,
                       std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
                       std::span<const std::uint8_t> tag, std::string_view dek_ref) {
  blob_read_ops::ScopeBlobPut put;
  // The lengths 32, 24 and 16 are fixed by the array types of ScopeBlobPut, so they are enforced
  // here where the argument's name can still go into the message.
  auto rid = fixed_len<32>(record_id, "record_id");
  MORVA_TRY(rid);
  auto n = fixed_len<24>(nonce, "nonce");
  MORVA_TRY(n);
  auto t = fixed_len<16>(tag, "tag");
  MORVA_TRY(t);
  put.record_id = *rid;
  put.symbol_index = index;
  put.nonce = *n;
  put.tag = *t;
  // The ciphertext has no fixed length, and its length is not checked here. It is copied because
  // the span refers to the caller's buffer, while the work runs on data of its own with the
  // interpreter lock released.
  put.ciphertext.assign(ciphertext.begin(), ciphertext.end());
  // Decoding also serves as the check that the reference has the required form; a text that does
  // not decode is refused with the expected JSON shape in the message.
  auto ref = call::decode<records::GroupDekRef>(
      dek_ref, "group_dek_ref must be JSON {\"community_key_id\": str, \"epoch\": int}: ");
  MORVA_TRY(ref);
  // Of the decoded reference, the epoch is the part carried into the put.
  put.group_dek_epoch = ref->epoch;
  return deliver_blob(call::bridged(engine,
                                    [put = std::move(put)](const engine::EngineHandles& h) {
                                      return blob_read_ops::put_scope_blob(h.backend, put);
                                    }),
                      [] { return python::none(); });
}

// Packs the symbol in the order nonce, ciphertext, tag. Python callers unpack by position, so the
// order is part of the interface.
Outcome scope_tuple(const records::ScopeBlobSymbol& symbol) {
  // The literal sizes 24 here and 16 for the tag mirror fixed_len<24> and fixed_len<16> in
  // put_scope_blob; a change of either length has to be made on both sides.
  Ref nonce = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(symbol.nonce.data()), 24));
  Ref ciphertext =
      Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(symbol.ciphertext.data()),
                                           static_cast<Py_ssize_t>(symbol.ciphertext.size())));
  Ref tag = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(symbol.tag.data()), 16));
  // All three must be tested before packing, because PyTuple_Pack takes a reference to each
  // argument and cannot do so on null.
  if (!nonce || !ciphertext || !tag) return python::fail(python::fetch_pending_error());
  // PyTuple_Pack adds its own references, so the three Refs still release theirs when the function
  // returns.
  Ref tuple = Ref::steal(PyTuple_Pack(3, nonce.get(), ciphertext.get(), tag.get()));
  if (!tuple) return python::fail(python::fetch_pending_error());
  return tuple;
}

// Applies the same 32-byte rule as the write. A record_id of another length is an error, while a
// well-formed id with no stored symbol gives None.
Outcome get_scope_blob(const PyEngine& engine, std::span<const std::uint8_t> record_id, std::uint16_t index) {
  auto rid = fixed_len<32>(record_id, "record_id");
  MORVA_TRY(rid);
  return deliver_blob(call::bridged(engine,
                                    [rid = *rid, index](const engine::EngineHandles& h) {
                                      return blob_read_ops::get_scope_blob(h.backend, rid, index);
                                    }),
                      [](const std::optional<records::ScopeBlobSymbol>& symbol) -> Outcome {
                        if (!symbol) return python::none();
                        return scope_tuple(*symbol);
                      });
}

// ---- the cache budget ----

std::expected<std::shared_ptr<EngineCell>, Failure> alive_cell(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return engine_cell_or_error();
}

// Runs one sweep on the caller's request and returns the number of rows evicted.
Outcome sweep_evictions_once(PyObject* self) {
  auto cell = alive_cell(self);
  MORVA_TRY(cell);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return deliver_blob(
      call::bridged(**engine,
                    [cell = *cell](const engine::EngineHandles&) -> blob_read_ops::BlobResult<std::uint64_t> {
                      // An engine with no sweeper reports 0 rows and does not raise, so 0 can mean
                      // either nothing to evict or no sweeper.
                      if (cell->eviction == nullptr) return 0;
                      return cell->eviction->sweep_evictions_once();
                    }),
      [](std::uint64_t rows) { return call::as_u64(rows); });
}

// Measures the stored bytes through the backend. The cell is fetched as a precondition, but the
// figure itself comes from the handles.
Outcome cache_usage_bytes(PyObject* self) {
  auto cell = alive_cell(self);
  MORVA_TRY(cell);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return deliver_blob(call::bridged(**engine,
                                    [](const engine::EngineHandles& h) {
                                      // A temporary sweeper is built from the handles just to ask
                                      // for the total, so the answer does not depend on whether
                                      // the cell has a sweeper of its own.
                                      return engine::EvictionSweeper(
                                                 engine::SweeperParts{h.backend, h.signer, h.local_signer},
                                                 nullptr)
                                          .federation_blob_bytes();
                                    }),
                      [](std::uint64_t bytes) { return call::as_u64(bytes); });
}

// Reads the configured limit, not the usage, and needs no backend work: the value sits in the
// cell's replication settings.
Outcome cache_budget_bytes(PyObject* self) {
  auto cell = alive_cell(self);
  MORVA_TRY(cell);
  // A shared lock lets readers run side by side and keeps them apart from the exclusive lock in
  // set_storage_budget_bytes.
  const std::shared_lock lock((*cell)->replication_mutex);
  return call::as_u64((*cell)->replication.storage_budget_bytes);
}

constexpr python::Signature SET_BUDGET{
    python::Method{.class_name = "Engine",
                   .name = "set_storage_budget_bytes",
                   .returns = "None",
                   .summary = "Replace the storage budget; restarts the sweeper.",
                   .raises_doc = BLOB_BUDGET_RAISES},
    python::arg<python::U64>("budget", "the new storage budget in bytes")};

// Changes the budget in two places: the setting that cache_budget_bytes reads, and the running
// sweeper if there is one. The engine parameter goes unnamed because both live in the cell.
Outcome set_storage_budget_bytes(const PyEngine& /*engine*/, std::uint64_t budget) {
  auto cell = engine_cell_or_error();
  MORVA_TRY(cell);
  {
    // Held for the one assignment and released before the sweeper is called, so readers of the
    // replication settings do not wait for the sweeper.
    const std::unique_lock lock((*cell)->replication_mutex);
    (*cell)->replication.storage_budget_bytes = budget;
  }
  // Without a sweeper the stored setting is still updated and the call succeeds.
  if ((*cell)->eviction != nullptr) (*cell)->eviction->set_storage_budget_bytes(budget);
  return python::none();
}

// ---- one-call signed ingest ----

constexpr python::Signature PUT_SIGNING{
    python::Method{.class_name = "Engine",
                   .name = "put_blob_signing",
                   .returns = "str",
                   .summary = "Store a blob with a holder claim the engine signs for itself.",
                   .returns_doc =
                       "the id the claim is kept under: the one given, in its one text form, or the "
                       "one this node derives for it when another record holds that",
                   .raises_doc = BLOB_SIGNING_RAISES},
    python::arg<Digest>("sha256_hex", "the blob's SHA-256, 64 hex digits"),
    python::arg<python::OptionalStr>(
        "body_inline_b64",
        "the body's bytes, base64; None when the body is external (exactly one of the two)"),
    python::arg<python::OptionalStr>(
        "external_ref_json", "where an external body lives, JSON object text; None when the body is inline"),
    python::arg<python::OptionalText>("media_type", "the body's media type; None: not stated"),
    python::arg<python::Text>("attesting_key_id", "key id the holder claim is made for"),
    python::arg<python::Str>("now_iso", "RFC 3339 time the claim is signed at"),
    python::arg<python::Str>("attestation_id_uuid", "id of the new holder attestation, a UUID")};

// Fills a SignedIngest step by step and hands it over once complete. Refusals come in a fixed
// order: both bodies given, then an unreadable or missing body, then the time, then the UUID.
Outcome put_blob_signing(const PyEngine& engine, records::BlobAddress digest,
                         std::optional<std::string_view> inline_b64, std::optional<std::string_view> external,
                         std::optional<std::string> media, std::string key, std::string_view now_text,
                         std::string_view uuid_text) {
  blob_read_ops::SignedIngest ingest;
  ingest.sha256 = digest;
  // Presence is what counts, not content: an empty string is a given body, and None alone means
  // absent. Two given bodies are refused before either is decoded.
  if (inline_b64 && external)
    return value_error("put_blob_signing: pass either body_inline_b64 or external_ref_json, not both");
  // Exactly one branch sets the body, and the last one returns, so the code below can rely on
  // ingest.body being set from the caller's arguments.
  if (inline_b64) {
    auto bytes = base64_decode(*inline_b64);
    if (!bytes) return value_error("put_blob_signing inline base64 decode: " + bytes.error().message());
    ingest.body = records::decoded_body::Inline{std::move(*bytes)};
  } else if (external) {
    auto ref = records::decode_external_ref_json(*external);
    // The decoder's error goes through payload_refused, so this message does not carry the
    // put_blob_signing prefix that the neighbouring refusals have.
    if (!ref) return call::payload_refused(ref.error());
    ingest.body = records::decoded_body::External{std::move(*ref)};
  } else {
    return value_error("put_blob_signing: one of body_inline_b64 / external_ref_json required");
  }
  auto now = call::instant(now_text, "put_blob_signing now_iso parse", Rfc3339Reading::strict);
  MORVA_TRY(now);
  // Several spellings of a UUID are accepted, and to_string below writes the parsed value in one
  // form. Two spellings of the same id therefore reach the operation as the same text.
  auto uuid = Uuid::parse_any_form(uuid_text);
  if (!uuid) return value_error("put_blob_signing attestation_id_uuid parse: " + uuid.error().message());
  ingest.media_type = std::move(media);
  ingest.attesting_key_id = std::move(key);
  ingest.attestation_id = uuid->to_string();
  ingest.now = *now;
  return deliver_blob(call::bridged(engine,
                                    [ingest = std::move(ingest)](const engine::EngineHandles& h) mutable {
                                      return blob_read_ops::put_blob_signing(h, std::move(ingest));
                                    }),
                      [](const std::string& id) { return python::make_str(id); });
}

}  // namespace

// These three are plain Method constants and not Signatures, as they take no arguments and are
// bound through noargs_method.
constexpr python::Method SWEEP_EVICTIONS_ONCE_METHOD{.class_name = "Engine",
                                                     .name = "sweep_evictions_once",
                                                     .parameters = {},
                                                     .returns = "int",
                                                     .summary = "One eviction cycle; the rows evicted.",
                                                     .raises_doc = BLOB_READ_RAISES};
constexpr python::Method CACHE_USAGE_BYTES_METHOD{.class_name = "Engine",
                                                  .name = "cache_usage_bytes",
                                                  .parameters = {},
                                                  .returns = "int",
                                                  .summary = "The bytes stored in federation_blobs.",
                                                  .raises_doc = BLOB_READ_RAISES};
constexpr python::Method CACHE_BUDGET_BYTES_METHOD{.class_name = "Engine",
                                                   .name = "cache_budget_bytes",
                                                   .parameters = {},
                                                   .returns = "int",
                                                   .summary = "The storage budget in bytes.",
                                                   .raises_doc = BLOB_READ_RAISES};

// Pairs each declaration with its function; a method left out here is not handed to Python even if
// both exist. The vector holds the entries alone, without the null entry that ends a CPython
// method table.
std::vector<PyMethodDef> blob_read_methods() {
  return {
      python::def<GET_BLOB, &get_blob_json>(),
      python::def<HAS_BLOB, &has_blob_json>(),
      python::def<GET_RANGE, &get_blob_range>(),
      python::def<SERVE, &serve_blob_to_peer_json>(),
      python::def<LIST_HOLDERS, &list_holders_json>(),
      python::def<LIST_LOCAL_HOLDERS, &list_local_holders_json>(),
      python::def<HELD_BY, &list_held_by_json>(),
      python::def<EVICT_ACTOR, &evict_actor_json>(),
      python::def<PUT_SCOPE, &put_scope_blob>(),
      python::def<GET_SCOPE, &get_scope_blob>(),
      python::noargs_method<&sweep_evictions_once>(SWEEP_EVICTIONS_ONCE_METHOD),
      python::noargs_method<&cache_usage_bytes>(CACHE_USAGE_BYTES_METHOD),
      python::noargs_method<&cache_budget_bytes>(CACHE_BUDGET_BYTES_METHOD),
      python::def<SET_BUDGET, &set_storage_budget_bytes>(),
      python::def<PUT_SIGNING, &put_blob_signing>(),
  };
}

}  // namespace morva::persist::ffi
