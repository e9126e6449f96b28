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
using call::PAYLOAD_PARAMS;
using call::value_error;
using python::Outcome;
using python::Signature;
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

// Binds, converts the leading texts and runs the alive check; `body(engine, slots, texts)`.
template <std::size_t N, std::size_t Texts, class Body>
Outcome method(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Body body) {
  auto slots = call::bind<N>(signature, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<Texts>(signature, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  return body(self, *slots, *texts);
}

#define MORVA_BLOB_PARAMS(NAME, ...) constexpr std::string_view NAME##_PARAMS[] = {__VA_ARGS__}

MORVA_BLOB_PARAMS(CHUNK, "stream_id", "seq", "body_b64", "epoch", "producer_key_id");
MORVA_BLOB_PARAMS(STREAM, "stream_id");
MORVA_BLOB_PARAMS(PUT_STH, "sth_json", "producer_key_id");
MORVA_BLOB_PARAMS(STREAM_INCLUSION, "stream_id", "leaf_index", "tree_size");
MORVA_BLOB_PARAMS(CONSISTENCY, "stream_id", "from_size", "to_size");
MORVA_BLOB_PARAMS(RECEIPT, "receipt_json");
MORVA_BLOB_PARAMS(LIST_RECEIPTS, "stream_id", "limit");
#undef MORVA_BLOB_PARAMS

constexpr Signature PUT_BLOB{"Engine", "put_blob_json", PAYLOAD_PARAMS, 1};
constexpr Signature STORE_LOCAL{"Engine", "store_blob_local_json", PAYLOAD_PARAMS, 1};
constexpr Signature PUT_CHUNKS{"Engine", "put_blob_chunks_json", PAYLOAD_PARAMS, 1};
constexpr Signature PUT_CHUNK{"Engine", "put_blob_chunk", CHUNK_PARAMS, 4};
constexpr Signature SEAL{"Engine", "seal_stream", STREAM_PARAMS, 1};
constexpr Signature PUT_STH{"Engine", "put_stream_sth", PUT_STH_PARAMS, 2};
constexpr Signature LATEST_STH{"Engine", "latest_stream_sth", STREAM_PARAMS, 1};
constexpr Signature STREAM_INCLUSION{"Engine", "stream_inclusion_proof", STREAM_INCLUSION_PARAMS, 3};
constexpr Signature CONSISTENCY{"Engine", "stream_consistency_proof", CONSISTENCY_PARAMS, 3};
constexpr Signature PUT_RECEIPT{"Engine", "put_delivery_receipt", RECEIPT_PARAMS, 1};
constexpr Signature LIST_RECEIPTS{"Engine", "list_delivery_receipts_for", LIST_RECEIPTS_PARAMS, 2};

Outcome put_blob_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method<1, 1>(PUT_BLOB, self, args, nargs, kwnames, [](PyObject* self, const auto&, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    auto upload = records::decode_put_blob_json(t[0]);
    if (!upload) return value_error(std::move(upload.error()));
    if (auto admitted = proxy_write_gate(**engine, upload->attestation.attesting_key_id); !admitted)
      return Outcome(python::fail(blob_error_to_py(admitted.error())));
    return deliver_blob(
        on_backend(**engine, [&](const auto& b) { return blob_ops::put_blob(b, std::move(*upload)); }),
        as_none);
  });
}

Outcome store_local_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method<1, 1>(
      STORE_LOCAL, self, args, nargs, kwnames, [](PyObject* self, const auto&, const auto& t) {
        auto engine = alive_engine(self);
        if (!engine) return Outcome(python::fail(std::move(engine.error())));
        auto upload = records::decode_store_blob_local_json(t[0]);
        if (!upload) return value_error(std::move(upload.error()));
        return deliver_blob(
            on_backend(**engine,
                       [&](const auto& b) { return blob_ops::store_blob_local(b, std::move(*upload)); }),
            as_none);
      });
}

Outcome put_chunks_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method<1, 1>(PUT_CHUNKS, self, args, nargs, kwnames, [](PyObject* self, const auto&, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    auto upload = records::decode_put_blob_chunks_json(t[0]);
    if (!upload) return value_error(std::move(upload.error()));
    return deliver_blob(
        on_backend(**engine, [&](const auto& b) { return blob_ops::put_blob_chunks(b, *upload); }), as_none);
  });
}

Outcome put_chunk_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<5>(PUT_CHUNK, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto stream_id = call::text((*slots)[0], "stream_id");
  if (!stream_id) return python::fail(std::move(stream_id.error()));
  auto seq = python::extract_u64_arg((*slots)[1], "seq");
  if (!seq) return python::fail(std::move(seq.error()));
  auto body_b64 = call::text((*slots)[2], "body_b64");
  if (!body_b64) return python::fail(std::move(body_b64.error()));
  auto epoch = python::extract_u64_arg((*slots)[3], "epoch");
  if (!epoch) return python::fail(std::move(epoch.error()));
  auto producer = call::optional_text((*slots)[4], "producer_key_id");
  if (!producer) return python::fail(std::move(producer.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto bytes = base64_decode(*body_b64);
  if (!bytes) return value_error("put_blob_chunk body base64 decode: " + bytes.error());
  // The engine's own streams belong to its own key unless the caller names their producer.
  blob_ops::ChunkAppend append{std::move(*stream_id), *seq, std::move(*bytes), *epoch,
                               producer->value_or((*engine)->handles.self_key_id)};
  return deliver_blob(
      on_backend(**engine, [&](const auto& b) { return blob_ops::put_blob_chunk(b, std::move(append)); }),
      hex_str);
}

Outcome seal_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method<1, 1>(SEAL, self, args, nargs, kwnames, [](PyObject* self, const auto&, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    return deliver_blob(on_backend(**engine, [&](const auto& b) { return blob_ops::seal_stream(b, t[0]); }),
                        hex_str);
  });
}

Outcome put_sth_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method<2, 2>(PUT_STH, self, args, nargs, kwnames, [](PyObject* self, const auto&, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    auto head = call::decode<verify::SignedTreeHead>(t[0], "put_stream_sth: sth_json parse: ");
    if (!head) return Outcome(python::fail(std::move(head.error())));
    return deliver_blob(
        on_backend(**engine, [&](const auto& b) { return blob_ops::put_stream_sth(b, *head, t[1]); }),
        as_none);
  });
}

Outcome latest_sth_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method<1, 1>(LATEST_STH, self, args, nargs, kwnames, [](PyObject* self, const auto&, const auto& t) {
    auto engine = alive_engine(self);
    if (!engine) return Outcome(python::fail(std::move(engine.error())));
    return deliver_blob(
        on_backend(**engine, [&](const auto& b) { return blob_ops::latest_stream_sth(b, t[0]); }),
        [](const auto& head) { return optional_json(head); });
  });
}

// stream_id and two unsigned sizes.
template <class Op>
Outcome sized_proof(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Op op) {
  auto slots = call::bind<3>(signature, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto stream_id = call::text((*slots)[0], "stream_id");
  if (!stream_id) return python::fail(std::move(stream_id.error()));
  auto first = python::extract_u64_arg((*slots)[1], signature.parameters[1]);
  if (!first) return python::fail(std::move(first.error()));
  auto second = python::extract_u64_arg((*slots)[2], signature.parameters[2]);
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
  return method<1, 1>(
      PUT_RECEIPT, self, args, nargs, kwnames, [](PyObject* self, const auto&, const auto& t) {
        auto engine = alive_engine(self);
        if (!engine) return Outcome(python::fail(std::move(engine.error())));
        auto receipt =
            call::decode<records::DeliveryReceipt>(t[0], "put_delivery_receipt: receipt_json parse: ");
        if (!receipt) return Outcome(python::fail(std::move(receipt.error())));
        return deliver_blob(
            on_backend(**engine, [&](const auto& b) { return blob_ops::put_delivery_receipt(b, *receipt); }),
            as_none);
      });
}

Outcome list_receipts_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<2>(LIST_RECEIPTS, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto stream_id = call::text((*slots)[0], "stream_id");
  if (!stream_id) return python::fail(std::move(stream_id.error()));
  auto limit = python::extract_i64_arg((*slots)[1], "limit");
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

#define MORVA_BLOB_DOC(SIG, TEXT) SIG "\n--\n\n" TEXT

}  // namespace

std::vector<PyMethodDef> blob_stream_methods() {
  using python::fastcall_method;
  return {
      fastcall_method<&put_blob_body>(
          "put_blob_json",
          MORVA_BLOB_DOC("put_blob_json($self, payload_json)",
                         "Store a blob with its signed holds_bytes attestation, in one transaction.")),
      fastcall_method<&store_local_body>("store_blob_local_json",
                                         MORVA_BLOB_DOC("store_blob_local_json($self, payload_json)",
                                                        "Store a blob without announcing it.")),
      fastcall_method<&put_chunks_body>(
          "put_blob_chunks_json",
          MORVA_BLOB_DOC("put_blob_chunks_json($self, payload_json)",
                         "Store a chunked blob and its manifest in one transaction.")),
      fastcall_method<&put_chunk_body>(
          "put_blob_chunk",
          MORVA_BLOB_DOC("put_blob_chunk($self, stream_id, seq, body_b64, epoch, producer_key_id=None)",
                         "Append one chunk at the end of a live stream; returns its SHA-256 in hex.")),
      fastcall_method<&seal_body>(
          "seal_stream", MORVA_BLOB_DOC("seal_stream($self, stream_id)",
                                        "Seal a stream into a chunk manifest; returns its address.")),
      fastcall_method<&put_sth_body>(
          "put_stream_sth",
          MORVA_BLOB_DOC(
              "put_stream_sth($self, sth_json, producer_key_id)",
              "Store a producer-signed tree head of a stream after the root and signature checks.")),
      fastcall_method<&latest_sth_body>("latest_stream_sth",
                                        MORVA_BLOB_DOC("latest_stream_sth($self, stream_id)",
                                                       "The stream's largest tree head as JSON, or None.")),
      fastcall_method<&stream_inclusion_body>(
          "stream_inclusion_proof",
          MORVA_BLOB_DOC("stream_inclusion_proof($self, stream_id, leaf_index, tree_size)",
                         "The inclusion proof of a chunk as JSON, or None.")),
      fastcall_method<&consistency_body>(
          "stream_consistency_proof",
          MORVA_BLOB_DOC("stream_consistency_proof($self, stream_id, from_size, to_size)",
                         "The consistency proof between two tree sizes as JSON, or None.")),
      fastcall_method<&put_receipt_body>(
          "put_delivery_receipt",
          MORVA_BLOB_DOC("put_delivery_receipt($self, receipt_json)",
                         "Store a subscriber's signed delivery receipt against a published tree head.")),
      fastcall_method<&list_receipts_body>(
          "list_delivery_receipts_for", MORVA_BLOB_DOC("list_delivery_receipts_for($self, stream_id, limit)",
                                                       "The stream's delivery receipts as a JSON array.")),
  };
}
#undef MORVA_BLOB_DOC

}  // namespace morva::persist::ffi
