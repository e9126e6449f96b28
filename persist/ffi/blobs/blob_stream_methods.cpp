// The `Engine` methods over blob writes, chunked uploads, streams and delivery receipts: each
// binds its arguments, runs the alive check, decodes its arguments (its own message prefix) and
// runs one operation of persist/engine/blobs on the engine's backend through engine_call.hpp; a
// BlobError becomes its Python exception through blob_error_to_py.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "morva-verify-core/transparency.hpp"
#include "persist/engine/blobreads/signed_ingest.hpp"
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

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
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
  // Nothing found becomes Python None, not the JSON text null, so callers can test the result
  // before parsing it.
  if (!value) return python::none();
  return python::make_str(json::write_compact(*value));
}

// Runs `op(backend)` on the engine's backend with the interpreter lock released.
template <class Op>
auto on_backend(const PyEngine& engine, Op op) {
  // Two layers: bridged supplies the handles, and visit_backend supplies the concrete backend. The
  // operations take it as const auto&, so each lambda passed in must compile for every backend
  // type that can be visited. An op that moves from its captures relies on being run once per
  // call.
  return call::bridged(engine, [&](const engine::EngineHandles& handles) {
    return engine::visit_backend(handles.backend, [&](const auto& backend) { return op(backend); });
  });
}

// ---- the proxy-write disk-pressure gate ----

// Under disk pressure that refuses proxied writes, only the engine's own key (whose claim the
// operation still verifies by signature) passes; without an engine cell or a monitor it passes.
std::expected<void, BlobError> proxy_write_gate(const PyEngine& engine, std::string_view attesting_key_id) {
  // A failed lookup of the cell is deliberately not passed on as an error: with no cell there is
  // no pressure reading, and the write goes ahead. serve_blob_to_peer_json treats the same lookup
  // failure as an error.
  auto cell = engine_cell_or_error();
  if (!cell) return {};
  std::shared_ptr<engine::DiskPressureMonitor> monitor;
  {
    // The lock covers the pointer copy; the shared_ptr then keeps the monitor alive while the
    // snapshot is taken without the lock.
    std::lock_guard lock((*cell)->disk_mutex);
    monitor = (*cell)->disk_monitor;
  }
  if (!monitor) return {};
  // One snapshot serves both the decision and the message, so the tier named in a refusal is the
  // tier that caused it.
  const engine::DiskPressureSnapshot snapshot = monitor->snapshot();
  if (!snapshot.refuses_proxy_writes) return {};
  // The emptiness test matters when the engine has no key id: without it, an attestation with an
  // empty key id would compare equal to the engine's empty one and pass as its own.
  if (!engine.handles.self_key_id.empty() && attesting_key_id == engine.handles.self_key_id) return {};
  // Returned as a BlobError and not as a Python failure, so the caller does the conversion with
  // blob_error_to_py like the errors of the operations.
  return std::unexpected(BlobError::disk_pressure_proxy_refused("accept", engine::tier_name(snapshot.tier)));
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
// This list and the stream list name call::RAISES_INT because put_blob_chunk and the two proof
// methods take integers.
constexpr std::string_view CHUNK_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, CHUNK_WRITE, call::RAISES_BLOB_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view STREAM_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, STREAM_REFUSAL, call::RAISES_BLOB_BACKEND,
                         call::RAISES_STATE>;

constexpr python::Signature PUT_BLOB{
    python::Method{.class_name = "Engine",
                   .name = "put_blob_json",
                   .returns = "str",
                   .summary = "Store a blob with its signed holds_bytes attestation, in one transaction.",
                   .returns_doc =
                       "the id the claim is kept under: the one given, in its one text form, or the "
                       "one this node derives for it when another record holds that",
                   .raises_doc = BLOB_WRITE_RAISES},
    python::arg<python::Str>("payload_json",
                             "the blob and its signed holds_bytes attestation, JSON object text")};
constexpr python::Signature STORE_LOCAL{
    python::Method{.class_name = "Engine",
                   .name = "store_blob_local_json",
                   .returns = "None",
                   .summary = "Store a blob without announcing it.",
                   .raises_doc = BLOB_WRITE_RAISES},
    python::arg<python::Str>("payload_json", "the blob (digest, body, media type), JSON object text")};
constexpr python::Signature PUT_CHUNKS{
    python::Method{.class_name = "Engine",
                   .name = "put_blob_chunks_json",
                   .returns = "None",
                   .summary = "Store a chunked blob and its manifest in one transaction.",
                   .raises_doc = BLOB_WRITE_RAISES},
    python::arg<python::Str>("payload_json",
                             "the chunk manifest and the chunk bodies in manifest order, JSON object text")};
// The producer has a default, so Python callers may leave it out; the value that then applies is
// chosen in put_chunk, not here.
constexpr python::Signature PUT_CHUNK{
    python::Method{.class_name = "Engine",
                   .name = "put_blob_chunk",
                   .returns = "str",
                   .summary = "Append one chunk at the end of a live stream; returns its SHA-256 in hex.",
                   .raises_doc = CHUNK_WRITE_RAISES},
    python::arg<python::Text>("stream_id", "id of the live stream"),
    python::arg<python::U64>("seq", "the chunk's sequence number in the stream; one already used is refused"),
    python::arg<python::Str>("body_b64", "the chunk's bytes, standard base64"),
    python::arg<python::U64>("epoch", "the stream epoch the chunk belongs to"),
    python::arg<python::OptionalText>(
        "producer_key_id", "key id of the stream's producer; None: this engine's own key", "None")};
constexpr python::Signature SEAL{
    python::Method{.class_name = "Engine",
                   .name = "seal_stream",
                   .returns = "str",
                   .summary = "Seal a stream into a chunk manifest; returns its address.",
                   .raises_doc = STREAM_RAISES},
    python::arg<python::Str>("stream_id", "id of the stream to seal")};
constexpr python::Signature PUT_STH{
    python::Method{
        .class_name = "Engine",
        .name = "put_stream_sth",
        .returns = "None",
        .summary = "Store a producer-signed tree head of a stream after the root and signature checks.",
        .raises_doc = STREAM_RAISES},
    python::arg<python::Str>("sth_json",
                             "the signed tree head, JSON object text (its log_id names the stream)"),
    python::arg<python::Str>("producer_key_id", "key id of the producer whose signature the head carries")};
constexpr python::Signature LATEST_STH{
    python::Method{.class_name = "Engine",
                   .name = "latest_stream_sth",
                   .returns = "str | None",
                   .summary = "The stream's largest tree head as JSON, or None.",
                   .raises_doc = STREAM_RAISES},
    python::arg<python::Str>("stream_id", "id of the stream")};
constexpr python::Signature STREAM_INCLUSION{
    python::Method{.class_name = "Engine",
                   .name = "stream_inclusion_proof",
                   .returns = "str | None",
                   .summary = "The inclusion proof of a chunk as JSON, or None.",
                   .raises_doc = STREAM_RAISES},
    python::arg<python::Text>("stream_id", "id of the stream"),
    python::arg<python::U64>("leaf_index", "position of the chunk in the stream, from 0"),
    python::arg<python::U64>("tree_size", "the tree size the proof is against")};
// The lower bound of 1 is part of the argument type, so a from_size of 0 is refused during
// conversion and never reaches the function. The relation between the two sizes cannot be
// expressed this way and is checked in the body.
constexpr python::Signature CONSISTENCY{
    python::Method{.class_name = "Engine",
                   .name = "stream_consistency_proof",
                   .returns = "str | None",
                   .summary = "The consistency proof between two tree sizes as JSON, or None.",
                   .raises_doc = STREAM_RAISES},
    python::arg<python::Text>("stream_id", "id of the stream"),
    python::arg<python::Ranged<std::uint64_t, 1, std::numeric_limits<std::uint64_t>::max()>>(
        "from_size", "the older tree size, at least 1"),
    python::arg<python::U64>("to_size", "the newer tree size, not below from_size")};
constexpr python::Signature PUT_RECEIPT{
    python::Method{.class_name = "Engine",
                   .name = "put_delivery_receipt",
                   .returns = "None",
                   .summary = "Store a subscriber's signed delivery receipt against a published tree head.",
                   .raises_doc = BLOB_WRITE_RAISES},
    python::arg<python::Str>("receipt_json", "the signed delivery receipt, JSON object text")};
constexpr python::Signature LIST_RECEIPTS{
    python::Method{.class_name = "Engine",
                   .name = "list_delivery_receipts_for",
                   .returns = "str",
                   .summary = "The stream's delivery receipts as a JSON array.",
                   .raises_doc = BLOB_WRITE_RAISES},
    python::arg<python::Text>("stream_id", "id of the stream"),
    python::arg<call::Count64>("limit", "the most receipts to return")};

// Decodes, passes the pressure gate, then stores. The gate comes second because the key it judges
// is inside the payload, so a malformed payload is reported as such even under disk pressure.
Outcome put_blob(const PyEngine& engine, std::string_view payload_json) {
  auto upload = records::decode_put_blob_json(payload_json);
  if (!upload) return call::payload_refused(upload.error());
  // A refusal ends the call here, before the backend is touched.
  if (auto admitted = proxy_write_gate(engine, upload->attestation.attesting_key_id); !admitted)
    return python::fail(blob_error_to_py(admitted.error()));
  // Worked out before the lambda below moves the upload away; reading the attestation afterwards
  // would see a moved-from object. The flag tells the operation whether the claim is made under
  // one of the engine's keys.
  const bool own = engine::blobreads::is_engine_key(engine.handles, upload->attestation.attesting_key_id);
  // The upload is moved out of a by-reference capture, which spares a copy of the body and is
  // sound because the operation finishes before this function returns.
  return deliver_blob(
      on_backend(engine, [&](const auto& b) { return blob_ops::put_blob(b, std::move(*upload), own); }),
      [](const std::string& id) { return python::make_str(id); });
}

// No attestation and no pressure gate are involved: the blob is stored for this node itself, and
// success is reported as None.
Outcome store_local(const PyEngine& engine, std::string_view payload_json) {
  auto upload = records::decode_store_blob_local_json(payload_json);
  if (!upload) return call::payload_refused(upload.error());
  return deliver_blob(
      on_backend(engine, [&](const auto& b) { return blob_ops::store_blob_local(b, std::move(*upload)); }),
      as_none);
}

// The whole payload, manifest and chunk bodies, is decoded before the backend is used. The decoded
// upload is passed on without being moved, unlike in put_blob.
Outcome put_chunks(const PyEngine& engine, std::string_view payload_json) {
  auto upload = records::decode_put_blob_chunks_json(payload_json);
  if (!upload) return call::payload_refused(upload.error());
  return deliver_blob(
      on_backend(engine, [&](const auto& b) { return blob_ops::put_blob_chunks(b, *upload); }), as_none);
}

// Returns the chunk's address as hex text, so the caller learns under which digest the bytes were
// stored.
Outcome put_chunk(const PyEngine& engine, std::string stream_id, std::uint64_t seq, std::string_view body_b64,
                  std::uint64_t epoch, std::optional<std::string> producer) {
  // Decoding comes first, so a body that is not base64 is refused before the stream is touched and
  // its sequence number stays unused by this call.
  auto bytes = base64_decode(body_b64);
  if (!bytes) return value_error("put_blob_chunk body base64 decode: " + bytes.error().message());
  // The engine's own streams belong to its own key unless the caller names their producer.
  blob_ops::ChunkAppend append{std::move(stream_id), seq, std::move(*bytes), epoch,
                               std::move(producer).value_or(engine.handles.self_key_id)};
  // The append now owns the stream id, the bytes and the producer, and is moved into the
  // operation. The producer is the caller's text when one was given, even an empty one; value_or
  // falls back to the engine's key id for None alone.
  return deliver_blob(
      on_backend(engine, [&](const auto& b) { return blob_ops::put_blob_chunk(b, std::move(append)); }),
      hex_str);
}

// hex_str turns the manifest's binary address into the same hex form that the digest-taking read
// methods accept.
Outcome seal(const PyEngine& engine, std::string_view stream_id) {
  return deliver_blob(on_backend(engine, [&](const auto& b) { return blob_ops::seal_stream(b, stream_id); }),
                      hex_str);
}

Outcome put_sth(const PyEngine& engine, std::string_view sth_json, std::string_view producer_key_id) {
  // Only the JSON form is settled here, with the method's prefix put before the parse message. The
  // root and signature checks need the stored stream and belong to the operation.
  auto head = call::decode<verify::SignedTreeHead>(sth_json, "put_stream_sth: sth_json parse: ");
  // The error is already a complete Python failure and is moved on unchanged; adding a prefix here
  // would repeat the one given to decode.
  if (!head) return python::fail(std::move(head.error()));
  return deliver_blob(
      on_backend(engine, [&](const auto& b) { return blob_ops::put_stream_sth(b, *head, producer_key_id); }),
      as_none);
}

// A stream without a stored head gives None through optional_json, so callers must handle both a
// str and None.
Outcome latest_sth(const PyEngine& engine, std::string_view stream_id) {
  return deliver_blob(
      on_backend(engine, [&](const auto& b) { return blob_ops::latest_stream_sth(b, stream_id); }),
      [](const auto& head) { return optional_json(head); });
}

// leaf_index counts from 0 and tree_size is a count: in a tree of size 4 the last leaf has index
// 3. Both numbers are passed on as given, and an absent proof comes back as None.
Outcome stream_inclusion(const PyEngine& engine, std::string stream_id, std::uint64_t leaf_index,
                         std::uint64_t tree_size) {
  return deliver_blob(on_backend(engine,
                                 [&](const auto& b) {
                                   return blob_ops::stream_inclusion_proof(b, stream_id, leaf_index,
                                                                           tree_size);
                                 }),
                      [](const auto& proof) { return optional_json(proof); });
}

// Refuses sizes in the wrong order before any backend work. With from_size 5 and to_size 3 the
// message reads "to_size must be at least 5 (got 3)"; equal sizes such as 4 and 4 pass the check
// and go to the operation.
Outcome consistency(const PyEngine& engine, std::string stream_id, std::uint64_t from_size,
                    std::uint64_t to_size) {
  // No tree has a proof between these sizes: the caller's numbers, whatever the stream holds.
  if (to_size < from_size)
    return python::fail(
        python::argument_refused(fmt::format("to_size must be at least {} (got {})", from_size, to_size)));
  return deliver_blob(on_backend(engine,
                                 [&](const auto& b) {
                                   // By now from_size is at least 1, thanks to the argument's
                                   // range, and to_size is not below it.
                                   return blob_ops::stream_consistency_proof(b, stream_id, from_size,
                                                                             to_size);
                                 }),
                      [](const auto& proof) { return optional_json(proof); });
}

Outcome put_receipt(const PyEngine& engine, std::string_view receipt_json) {
  // The decoded receipt holds the data the operation checks and stores; a text that does not parse
  // is refused here, with its own prefix, and leaves the stored receipts as they were.
  auto receipt =
      call::decode<records::DeliveryReceipt>(receipt_json, "put_delivery_receipt: receipt_json parse: ");
  if (!receipt) return python::fail(std::move(receipt.error()));
  return deliver_blob(
      on_backend(engine, [&](const auto& b) { return blob_ops::put_delivery_receipt(b, *receipt); }),
      as_none);
}

// limit arrives as a signed 64-bit count, already through the conversion of call::Count64, and is
// handed to the operation that applies it.
Outcome list_receipts(const PyEngine& engine, std::string stream_id, std::int64_t limit) {
  return deliver_blob(
      on_backend(engine,
                 [&](const auto& b) { return blob_ops::list_delivery_receipts_for(b, stream_id, limit); }),
      [](const std::vector<records::DeliveryReceipt>& receipts) {
        // The list is written as one JSON text. A stream without receipts gives an empty array and
        // not None, in contrast to the head and proof methods above.
        return python::make_str(json::write_compact(receipts));
      });
}

}  // namespace

// Binds each signature to the function that implements it. The two are matched by position of
// their arguments, so swapping two functions of equal parameter types would still compile.
std::vector<PyMethodDef> blob_stream_methods() {
  return {
      python::def<PUT_BLOB, &put_blob>(),
      python::def<STORE_LOCAL, &store_local>(),
      python::def<PUT_CHUNKS, &put_chunks>(),
      python::def<PUT_CHUNK, &put_chunk>(),
      python::def<SEAL, &seal>(),
      python::def<PUT_STH, &put_sth>(),
      python::def<LATEST_STH, &latest_sth>(),
      python::def<STREAM_INCLUSION, &stream_inclusion>(),
      python::def<CONSISTENCY, &consistency>(),
      python::def<PUT_RECEIPT, &put_receipt>(),
      python::def<LIST_RECEIPTS, &list_receipts>(),
  };
}

}  // namespace morva::persist::ffi
