// The `Engine` methods over blob writes, chunked uploads, streams and delivery receipts: each
// binds its arguments, runs the alive check, decodes its arguments (its own message prefix) and
// runs one operation of persist/engine/blobs on the engine's backend through engine_call.hpp; a
// BlobError becomes its Python exception through blob_error_to_py.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "morva-verify-core/transparency.hpp"
#include "persist/engine/blobs/blob_writes.hpp"
#include "persist/engine/blobs/chunked_upload.hpp"
#include "persist/engine/blobs/delivery_receipts.hpp"
#include "persist/engine/blobs/stream_append.hpp"
#include "persist/engine/blobs/stream_heads.hpp"
#include "persist/engine/blobs/stream_proofs.hpp"
#include "persist/engine/blobs/stream_seal.hpp"
#include "persist/engine/disk_pressure_monitor.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/engine_slot.hpp"
#include "persist/records/blobs/blob_upload.hpp"
#include "persist/records/blobs/chunked_blob.hpp"
#include "persist/records/blobs/delivery_receipt.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi {
namespace {

namespace blob_ops = engine::blobs;
using call::as_none;
using call::Decoded;
using call::deliver_blob;
using call::value_error;
using python::Outcome;
using records::BlobError;

// ---- results ----

Outcome hex_str(const records::BlobAddress& sha) { return python::make_str(hex_encode(sha)); }

// None, or the value as compact JSON text.
template <class T>
Outcome optional_json(const std::optional<T>& value) {
  if (!value) return python::none();
  return python::make_str(json::write_compact(*value));
}

// Runs `op(backend)` on the engine's backend with the interpreter lock released.
template <class Op>
auto on_backend(const PyEngine& engine, Op op) {
  return call::bridged(engine, [&](const engine::EngineHandles& handles) {
    return engine::visit_backend(handles.backend, [&](const auto& backend) { return op(backend); });
  });
}

// ---- the proxy-write disk-pressure gate ----

// Under disk pressure that refuses proxied writes, only the engine's own key (whose claim the
// operation still verifies by signature) passes; without an engine cell or a monitor it passes.
std::expected<void, BlobError> proxy_write_gate(const PyEngine& engine, std::string_view attesting_key_id) {
  auto cell = engine_cell_or_error();
  if (!cell) return {};
  std::shared_ptr<engine::DiskPressureMonitor> monitor;
  {
    std::lock_guard lock((*cell)->disk_mutex);
    monitor = (*cell)->disk_monitor;
  }
  if (!monitor) return {};
  const engine::DiskPressureSnapshot snapshot = monitor->snapshot();
  if (!snapshot.refuses_proxy_writes) return {};
  if (!engine.handles.self_key_id.empty() && attesting_key_id == engine.handles.self_key_id) return {};
  return std::unexpected(BlobError::disk_pressure_proxy_refused("accept", engine::tier_name(snapshot.tier)));
}

// ---- the frame ----

// Binds and converts the leading texts; `body(self, texts)` runs the alive check.
template <class Body>
Outcome method(const python::Method& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Body body) {
  auto texts = call::Texts::bind(signature, args, nargs, kwnames);
  if (!texts) return python::fail(std::move(texts.error()));
  return body(self, *texts);
}

// ---- what the methods of this file raise ----

constexpr std::string_view BLOB_WRITE =
    "ValueError: \"<method> decode: ...\", \"sha256 hex decode: ...\" for an argument that does not read; "
    "\"blob_hash_mismatch: ...\", \"blob_inline_size_exceeded: ...\", \"blob_invalid_argument: ...\", "
    "\"blob_attestation_emission_failed: ...\", \"blob_trust_below_threshold\", "
    "\"blob_hash_matched_known_bad\"";
constexpr std::string_view CHUNK_WRITE =
    "ValueError: \"put_blob_chunk body base64 decode: ...\"; \"blob_invalid_argument: ...\" (a sequence "
    "already taken or below the last, another producer's stream), \"blob_inline_size_exceeded: ...\"";
constexpr std::string_view STREAM_REFUSAL =
    "ValueError: \"put_stream_sth: sth_json parse: ...\" for a head that does not read; "
    "\"blob_invalid_argument: ...\" for a head or proof request the stream does not bear out";

constexpr std::string_view BLOB_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, BLOB_WRITE, call::RAISES_BLOB_BACKEND, call::RAISES_STATE>;
constexpr std::string_view CHUNK_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, CHUNK_WRITE, call::RAISES_BLOB_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view STREAM_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, STREAM_REFUSAL, call::RAISES_BLOB_BACKEND,
                         call::RAISES_STATE>;

constexpr python::Parameter PUT_BLOB_ARGS[] = {
    {"payload_json", "str", "", "the blob and its signed holds_bytes attestation, JSON object text"}};
constexpr python::Method PUT_BLOB{
    .class_name = "Engine",
    .name = "put_blob_json",
    .parameters = PUT_BLOB_ARGS,
    .returns = "None",
    .summary = "Store a blob with its signed holds_bytes attestation, in one transaction.",
    .raises_doc = BLOB_WRITE_RAISES};
constexpr python::Parameter STORE_LOCAL_ARGS[] = {
    {"payload_json", "str", "", "the blob (digest, body, media type), JSON object text"}};
constexpr python::Method STORE_LOCAL{.class_name = "Engine",
                                     .name = "store_blob_local_json",
                                     .parameters = STORE_LOCAL_ARGS,
                                     .returns = "None",
                                     .summary = "Store a blob without announcing it.",
                                     .raises_doc = BLOB_WRITE_RAISES};
constexpr python::Parameter PUT_CHUNKS_ARGS[] = {
    {"payload_json", "str", "",
     "the chunk manifest and the chunk bodies in manifest order, JSON object text"}};
constexpr python::Method PUT_CHUNKS{.class_name = "Engine",
                                    .name = "put_blob_chunks_json",
                                    .parameters = PUT_CHUNKS_ARGS,
                                    .returns = "None",
                                    .summary = "Store a chunked blob and its manifest in one transaction.",
                                    .raises_doc = BLOB_WRITE_RAISES};
constexpr python::Parameter PUT_CHUNK_ARGS[] = {
    {"stream_id", "str", "", "id of the live stream"},
    {"seq", "int", "", "the chunk's sequence number in the stream; one already used is refused"},
    {"body_b64", "str", "", "the chunk's bytes, standard base64"},
    {"epoch", "int", "", "the stream epoch the chunk belongs to"},
    {"producer_key_id", "str | None", "None",
     "key id of the stream's producer; None: this engine's own key"}};
constexpr python::Method PUT_CHUNK{
    .class_name = "Engine",
    .name = "put_blob_chunk",
    .parameters = PUT_CHUNK_ARGS,
    .returns = "None",
    .summary = "Append one chunk at the end of a live stream; returns its SHA-256 in hex.",
    .raises_doc = CHUNK_WRITE_RAISES};
constexpr python::Parameter SEAL_ARGS[] = {{"stream_id", "str", "", "id of the stream to seal"}};
constexpr python::Method SEAL{.class_name = "Engine",
                              .name = "seal_stream",
                              .parameters = SEAL_ARGS,
                              .returns = "str",
                              .summary = "Seal a stream into a chunk manifest; returns its address.",
                              .raises_doc = STREAM_RAISES};
constexpr python::Parameter PUT_STH_ARGS[] = {
    {"sth_json", "str", "", "the signed tree head, JSON object text (its log_id names the stream)"},
    {"producer_key_id", "str", "", "key id of the producer whose signature the head carries"}};
constexpr python::Method PUT_STH{
    .class_name = "Engine",
    .name = "put_stream_sth",
    .parameters = PUT_STH_ARGS,
    .returns = "None",
    .summary = "Store a producer-signed tree head of a stream after the root and signature checks.",
    .raises_doc = STREAM_RAISES};
constexpr python::Parameter LATEST_STH_ARGS[] = {{"stream_id", "str", "", "id of the stream"}};
constexpr python::Method LATEST_STH{.class_name = "Engine",
                                    .name = "latest_stream_sth",
                                    .parameters = LATEST_STH_ARGS,
                                    .returns = "str | None",
                                    .summary = "The stream's largest tree head as JSON, or None.",
                                    .raises_doc = STREAM_RAISES};
constexpr python::Parameter STREAM_INCLUSION_ARGS[] = {
    {"stream_id", "str", "", "id of the stream"},
    {"leaf_index", "int", "", "position of the chunk in the stream, from 0"},
    {"tree_size", "int", "", "the tree size the proof is against"}};
constexpr python::Method STREAM_INCLUSION{.class_name = "Engine",
                                          .name = "stream_inclusion_proof",
                                          .parameters = STREAM_INCLUSION_ARGS,
                                          .returns = "str | None",
                                          .summary = "The inclusion proof of a chunk as JSON, or None.",
                                          .raises_doc = STREAM_RAISES};
constexpr python::Parameter CONSISTENCY_ARGS[] = {
    {"stream_id", "str", "", "id of the stream"},
    {"from_size", "int", "", "the older tree size"},
    {"to_size", "int", "", "the newer tree size, not below from_size"}};
constexpr python::Method CONSISTENCY{
    .class_name = "Engine",
    .name = "stream_consistency_proof",
    .parameters = CONSISTENCY_ARGS,
    .returns = "str | None",
    .summary = "The consistency proof between two tree sizes as JSON, or None.",
    .raises_doc = STREAM_RAISES};
constexpr python::Parameter PUT_RECEIPT_ARGS[] = {
    {"receipt_json", "str", "", "the signed delivery receipt, JSON object text"}};
constexpr python::Method PUT_RECEIPT{
    .class_name = "Engine",
    .name = "put_delivery_receipt",
    .parameters = PUT_RECEIPT_ARGS,
    .returns = "None",
    .summary = "Store a subscriber's signed delivery receipt against a published tree head.",
    .raises_doc = BLOB_WRITE_RAISES};
constexpr python::Parameter LIST_RECEIPTS_ARGS[] = {{"stream_id", "str", "", "id of the stream"},
                                                    {"limit", "int", "", "the most receipts to return"}};
constexpr python::Method LIST_RECEIPTS{.class_name = "Engine",
                                       .name = "list_delivery_receipts_for",
                                       .parameters = LIST_RECEIPTS_ARGS,
                                       .returns = "str",
                                       .summary = "The stream's delivery receipts as a JSON array.",
                                       .raises_doc = BLOB_WRITE_RAISES};

Outcome put_blob_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(PUT_BLOB, self, args, nargs, kwnames, [](PyObject* self, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    auto upload = records::decode_put_blob_json(t["payload_json"]);
    if (!upload) return value_error(upload.error().message());
    if (auto admitted = proxy_write_gate(**engine, upload->attestation.attesting_key_id); !admitted)
      return Outcome(python::fail(blob_error_to_py(admitted.error())));
    return deliver_blob(
        on_backend(**engine, [&](const auto& b) { return blob_ops::put_blob(b, std::move(*upload)); }),
        as_none);
  });
}

Outcome store_local_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(STORE_LOCAL, self, args, nargs, kwnames, [](PyObject* self, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    auto upload = records::decode_store_blob_local_json(t["payload_json"]);
    if (!upload) return value_error(upload.error().message());
    return deliver_blob(
        on_backend(**engine,
                   [&](const auto& b) { return blob_ops::store_blob_local(b, std::move(*upload)); }),
        as_none);
  });
}

Outcome put_chunks_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(PUT_CHUNKS, self, args, nargs, kwnames, [](PyObject* self, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    auto upload = records::decode_put_blob_chunks_json(t["payload_json"]);
    if (!upload) return value_error(upload.error().message());
    return deliver_blob(
        on_backend(**engine, [&](const auto& b) { return blob_ops::put_blob_chunks(b, *upload); }), as_none);
  });
}

Outcome put_chunk_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(PUT_CHUNK, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto stream_id = slots->get<&call::text>("stream_id");
  if (!stream_id) return python::fail(std::move(stream_id.error()));
  auto seq = slots->get<&python::extract_u64_arg>("seq");
  if (!seq) return python::fail(std::move(seq.error()));
  auto body_b64 = slots->get<&call::text>("body_b64");
  if (!body_b64) return python::fail(std::move(body_b64.error()));
  auto epoch = slots->get<&python::extract_u64_arg>("epoch");
  if (!epoch) return python::fail(std::move(epoch.error()));
  auto producer = slots->get<&call::optional_text>("producer_key_id");
  if (!producer) return python::fail(std::move(producer.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto bytes = base64_decode(*body_b64);
  if (!bytes) return value_error("put_blob_chunk body base64 decode: " + bytes.error().message());
  // The engine's own streams belong to its own key unless the caller names their producer.
  blob_ops::ChunkAppend append{std::move(*stream_id), *seq, std::move(*bytes), *epoch,
                               producer->value_or((*engine)->handles.self_key_id)};
  return deliver_blob(
      on_backend(**engine, [&](const auto& b) { return blob_ops::put_blob_chunk(b, std::move(append)); }),
      hex_str);
}

Outcome seal_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(SEAL, self, args, nargs, kwnames, [](PyObject* self, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    return deliver_blob(
        on_backend(**engine, [&](const auto& b) { return blob_ops::seal_stream(b, t["stream_id"]); }),
        hex_str);
  });
}

Outcome put_sth_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(PUT_STH, self, args, nargs, kwnames, [](PyObject* self, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    auto head = call::decode<verify::SignedTreeHead>(t["sth_json"], "put_stream_sth: sth_json parse: ");
    if (!head) return Outcome(python::fail(std::move(head.error())));
    return deliver_blob(
        on_backend(**engine,
                   [&](const auto& b) { return blob_ops::put_stream_sth(b, *head, t["producer_key_id"]); }),
        as_none);
  });
}

Outcome latest_sth_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(LATEST_STH, self, args, nargs, kwnames, [](PyObject* self, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    return deliver_blob(
        on_backend(**engine, [&](const auto& b) { return blob_ops::latest_stream_sth(b, t["stream_id"]); }),
        [](const auto& head) { return optional_json(head); });
  });
}

// stream_id and two unsigned sizes.
template <class Op>
Outcome sized_proof(const python::Method& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Op op) {
  auto slots = python::Arguments::bind(signature, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto stream_id = slots->get<&call::text>("stream_id");
  if (!stream_id) return python::fail(std::move(stream_id.error()));
  // The two sizes after stream_id, each named as its method names it.
  auto first = slots->get<&python::extract_u64_arg>(signature.parameters[1].name);
  if (!first) return python::fail(std::move(first.error()));
  auto second = slots->get<&python::extract_u64_arg>(signature.parameters[2].name);
  if (!second) return python::fail(std::move(second.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return deliver_blob(on_backend(**engine, [&](const auto& b) { return op(b, *stream_id, *first, *second); }),
                      [](const auto& proof) { return optional_json(proof); });
}

Outcome stream_inclusion_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return sized_proof(STREAM_INCLUSION, self, args, nargs, kwnames,
                     [](const auto& b, const std::string& s, std::uint64_t i, std::uint64_t n) {
                       return blob_ops::stream_inclusion_proof(b, s, i, n);
                     });
}

Outcome consistency_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return sized_proof(CONSISTENCY, self, args, nargs, kwnames,
                     [](const auto& b, const std::string& s, std::uint64_t from, std::uint64_t to) {
                       return blob_ops::stream_consistency_proof(b, s, from, to);
                     });
}

Outcome put_receipt_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(PUT_RECEIPT, self, args, nargs, kwnames, [](PyObject* self, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    auto receipt = call::decode<records::DeliveryReceipt>(t["receipt_json"],
                                                          "put_delivery_receipt: receipt_json parse: ");
    if (!receipt) return Outcome(python::fail(std::move(receipt.error())));
    return deliver_blob(
        on_backend(**engine, [&](const auto& b) { return blob_ops::put_delivery_receipt(b, *receipt); }),
        as_none);
  });
}

Outcome list_receipts_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(LIST_RECEIPTS, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto stream_id = slots->get<&call::text>("stream_id");
  if (!stream_id) return python::fail(std::move(stream_id.error()));
  auto limit = slots->get<&python::extract_i64_arg>("limit");
  if (!limit) return python::fail(std::move(limit.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return deliver_blob(
      on_backend(**engine,
                 [&](const auto& b) { return blob_ops::list_delivery_receipts_for(b, *stream_id, *limit); }),
      [](const std::vector<records::DeliveryReceipt>& receipts) {
        return python::make_str(json::write_compact(receipts));
      });
}

}  // namespace

std::vector<PyMethodDef> blob_stream_methods() {
  using python::fastcall_method;
  return {
      fastcall_method<&put_blob_body>(PUT_BLOB),
      fastcall_method<&store_local_body>(STORE_LOCAL),
      fastcall_method<&put_chunks_body>(PUT_CHUNKS),
      fastcall_method<&put_chunk_body>(PUT_CHUNK),
      fastcall_method<&seal_body>(SEAL),
      fastcall_method<&put_sth_body>(PUT_STH),
      fastcall_method<&latest_sth_body>(LATEST_STH),
      fastcall_method<&stream_inclusion_body>(STREAM_INCLUSION),
      fastcall_method<&consistency_body>(CONSISTENCY),
      fastcall_method<&put_receipt_body>(PUT_RECEIPT),
      fastcall_method<&list_receipts_body>(LIST_RECEIPTS),
  };
}

}  // namespace morva::persist::ffi
