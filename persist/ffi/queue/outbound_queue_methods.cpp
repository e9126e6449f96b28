// The `Engine` methods over the durable outbound queue: argument conversion, the alive check, the
// method's own refusals, then one queue operation on the engine's runtime with the interpreter lock
// released. The queue is the store the outbound-queue capsule drives, so both paths keep one set
// of rules.
//
// Who reports is part of each report, as on the capsule: a transport outcome names the claim it
// comes from (`claimed_by`), an acknowledgement or an "already delivered" answer the key it came
// from (`ack_sender_key_id`, `responder_key_id`); the queue refuses or ignores a report from anyone
// else. These parameters come last.
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "persist/engine/queue/outbound_queue_of.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/store/queue/outbound_queue.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi {
namespace {

using call::as_bool;
using call::as_none;
using call::Decoded;
using python::Outcome;
using python::PyErrorValue;
using python::Ref;
using records::OutboundQueueRow;
using store::OutboundQueue;

// The queue's numbers, refused at the call outside what a row can hold: a span the sweeps turn
// into an instant, a body the queue takes, at least one attempt.
using Span = python::Ranged<std::int64_t, 1, store::MAX_QUEUE_SPAN_SECONDS>;
using ClaimSpan = python::Ranged<std::int64_t, 0, store::MAX_QUEUE_SPAN_SECONDS>;
// Its range is checked in the call, after max_attempts and ttl_seconds are: the queue's order.
using BodySize = python::I32;
using Attempts = python::Ranged<std::int32_t, 1, std::numeric_limits<std::int32_t>::max()>;
using store::QueueResult;

// ---- Python values of rows and outcomes ----

Outcome py_time(Timestamp t) { return python::make_str(to_rfc3339(t, Rfc3339Form::utc_offset)); }
// Widens to 64 bits, so it serves the 32-bit row counters, optional seconds and the counts the
// sweeps return alike. A null from CPython means an exception is pending; it is taken off the
// interpreter and carried as the failure.
Outcome py_i64(std::int64_t value) {
  Ref number = Ref::steal(PyLong_FromLongLong(value));
  if (!number) return python::fail(python::fetch_pending_error());
  return number;
}

// An empty optional becomes Python None instead of a missing entry, so an undelivered row still
// has its "delivered_at" key. `convert` runs only on a present value and its own failure passes
// through unchanged.
template <class T, class Convert>
Outcome py_optional(const std::optional<T>& value, Convert convert) {
  if (!value) return python::none();
  return convert(*value);
}

// Sets `key` to a converted value; a failed conversion or insertion is the failure.
std::optional<python::Failure> put(PyObject* dict, const char* key, Outcome value) {
  // Checked first because `value->get()` is valid only when the conversion succeeded. The caller
  // sees the conversion's error and the dict is left without the key.
  if (!value) return std::move(value.error());
  // PyDict_SetItemString takes a reference of its own, so `value` still drops the one it holds
  // when this function returns.
  if (PyDict_SetItemString(dict, key, value->get()) != 0) return python::fetch_pending_error();
  return std::nullopt;
}

// A row's 28 keys in column order. A claim hands out many rows a second, so the keys are made and
// interned once (under the interpreter lock, kept for the interpreter's life) rather than made
// and hashed again for every row.
constexpr std::array<const char*, 28> ROW_KEYS = {"queue_id",
                                                  "sender_key_id",
                                                  "destination_key_id",
                                                  "message_type",
                                                  "edge_schema_version",
                                                  "envelope_bytes",
                                                  "body_sha256",
                                                  "body_size_bytes",
                                                  "status",
                                                  "enqueued_at",
                                                  "next_attempt_after",
                                                  "last_attempt_at",
                                                  "transport_delivered_at",
                                                  "delivered_at",
                                                  "abandoned_at",
                                                  "abandoned_reason",
                                                  "attempt_count",
                                                  "max_attempts",
                                                  "ttl_seconds",
                                                  "last_error_class",
                                                  "last_error_detail",
                                                  "last_transport",
                                                  "requires_ack",
                                                  "ack_timeout_seconds",
                                                  "ack_envelope_bytes",
                                                  "ack_received_at",
                                                  "claimed_until",
                                                  "claimed_by"};

// Fills the key table on first use and hands out a view of it. Callers must hold the interpreter
// lock: it is the only thing that keeps two threads from filling the same slot.
std::expected<std::span<PyObject* const>, python::Failure> row_keys() {
  // A null slot means "not made yet". The array owns one reference per key and never gives it up,
  // which is why row_to_py may use the pointers without counting them.
  static std::array<PyObject*, ROW_KEYS.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Makes a failed fill resumable: if key 5 could not be made, keys 0 to 4 stay, and the next
    // call skips them and starts again at 5.
    if (keys[i] != nullptr) continue;
    keys[i] = PyUnicode_InternFromString(ROW_KEYS[i]);
    if (keys[i] == nullptr) return std::unexpected(python::fetch_pending_error());
  }
  // The span points into the static array, not into a local, so it stays valid after the return.
  return keys;
}

// One dict per row, its 28 keys in column order.
Outcome row_to_py(const OutboundQueueRow& row) {
  // Fetched before any value is converted, so a failure here costs no work on the row.
  auto keys = row_keys();
  if (!keys) return python::fail(std::move(keys.error()));
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  auto text = [](const std::string& s) { return python::make_str(s); };
  auto bytes = [](const Bytes& b) { return call::as_bytes(b); };
  // Values pair with ROW_KEYS by index alone, so an entry must stand at the same position as its
  // key; a new column goes into both lists at the same place. All conversions run before the first
  // insertion, and each failure waits in its own slot until the loop below reaches it.
  Outcome values[] = {
      python::make_str(row.queue_id),
      python::make_str(row.sender_key_id),
      python::make_str(row.destination_key_id),
      python::make_str(row.message_type),
      python::make_str(row.edge_schema_version),
      call::as_bytes(row.envelope_bytes),
      call::as_bytes(row.body_sha256),
      py_i64(row.body_size_bytes),
      python::make_str(records::column_text(row.status)),
      py_time(row.enqueued_at),
      py_time(row.next_attempt_after),
      py_optional(row.last_attempt_at, py_time),
      py_optional(row.transport_delivered_at, py_time),
      py_optional(row.delivered_at, py_time),
      py_optional(row.abandoned_at, py_time),
      py_optional(row.abandoned_reason,
                  [](records::AbandonReason r) { return python::make_str(records::column_text(r)); }),
      py_i64(row.attempt_count),
      py_i64(row.max_attempts),
      py_i64(row.ttl_seconds),
      py_optional(row.last_error_class, text),
      py_optional(row.last_error_detail, text),
      py_optional(row.last_transport, text),
      as_bool(row.requires_ack),
      py_optional(row.ack_timeout_seconds, py_i64),
      py_optional(row.ack_envelope_bytes, bytes),
      py_optional(row.ack_received_at, py_time),
      py_optional(row.claimed_until, py_time),
      py_optional(row.claimed_by, text),
  };
  // Catches a value added without its key, or the reverse. It compares the counts only: two
  // swapped entries still compile and would put values under the wrong names.
  static_assert(std::size(values) == ROW_KEYS.size());
  for (std::size_t i = 0; i < ROW_KEYS.size(); ++i) {
    // The first failed conversion in column order is the one reported. The partly filled dict is
    // released with `dict`, so no caller sees an incomplete row.
    if (!values[i]) return python::fail(std::move(values[i].error()));
    // PyDict_SetItem takes its own references to key and value. The shared keys stay owned by the
    // static table, and each value's first reference goes when `values` is destroyed.
    if (PyDict_SetItem(dict.get(), (*keys)[i], values[i]->get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return dict;
}

// Turns claimed or listed rows into a list in the order the queue gave them; no rows give an empty
// list, not None.
Outcome rows_to_py(const std::vector<OutboundQueueRow>& rows) {
  // The list starts at its full length with null slots, so every index from 0 to size - 1 has to
  // be filled before the list reaches Python code.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return python::fail(python::fetch_pending_error());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // One row that cannot be converted fails the whole call, and the rows converted before it are
    // released with the list.
    auto item = row_to_py(rows[i]);
    if (!item) return item;
    // The list takes the item's reference.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return list;
}

// Gives both keys in either case, so a caller may read "attempt" without testing for it. A
// Retrying with attempt 3 becomes {"outcome": "retrying", "attempt": 3}; an abandoned row becomes
// {"outcome": "abandoned", "attempt": None}.
Outcome outcome_to_py(const records::FailureOutcome& outcome) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  // Null for whatever alternative is not Retrying, and the code below reads null as "abandoned".
  // An alternative added to FailureOutcome would be reported as abandoned too until it gets a
  // branch here.
  const auto* retrying = std::get_if<records::failure_outcome::Retrying>(&outcome);
  if (auto failed = put(dict.get(), "outcome", python::make_str(retrying ? "retrying" : "abandoned")))
    return python::fail(std::move(*failed));
  // The attempt number exists only in Retrying, so `retrying` must be tested before it is read.
  if (auto failed = put(dict.get(), "attempt", retrying ? py_i64(retrying->attempt) : python::none()))
    return python::fail(std::move(*failed));
  return dict;
}

// ---- running one queue operation ----

// Runs `op(queue)` on the engine's runtime with the interpreter lock released; an error becomes
// its exception, a value goes through `convert`.
template <class Op, class Convert>
Outcome run_queue(const PyEngine& engine, Op op, Convert convert) {
  // The result is nested: the outer layer says whether the call could be run on the engine at all,
  // the inner one is the queue's own answer. `op` runs without the interpreter lock, so it must
  // not touch Python objects. It is captured by reference, which holds because the result is back
  // before this function goes on.
  auto result = call::bridged(engine, [&op](const engine::EngineHandles& handles) {
    return op(*engine::outbound_queue_of(handles.backend));
  });
  // The outer failure is already a Python failure and is passed on as it is; only the queue's own
  // error needs the translation on the next line.
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return python::fail(outbound_error_to_py(result->error()));
  // An operation with a void value has nothing to dereference, and `**result` would not compile
  // for it. Such a call returns None and `convert` is not used.
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(*result)>::value_type>) {
    return python::none();
  } else {
    // The first star opens the bridge's layer, the second the queue's. The conversion builds
    // Python objects, so it has to stay out here and not move into `op`.
    return convert(**result);
  }
}

// For a 31-byte digest the text reads "body_sha256 must be 32 bytes, got 31". It is a plain
// ValueError, unlike the size checks in enqueue_outbound, which go through argument_refused.
PyErrorValue length_error(std::string_view name, std::size_t got) {
  return PyErrorValue::value_error(fmt::format("{} must be 32 bytes, got {}", name, got));
}

// ---- the methods ----

// ---- what the methods of this file raise ----

constexpr std::string_view QUEUE_TEXT =
    "ValueError: \"unknown status: ...\", \"<argument> must be 32 bytes, got ...\", a time that is not RFC "
    "3339";
// These are refusals the queue makes after it has looked at the row or the request. This file only
// passes them on through outbound_error_to_py, so a change of the queue's rules has to be matched
// in this text by hand.
constexpr std::string_view QUEUE_REFUSAL =
    "Refused (ValueError): \"outbound_not_found\", \"outbound_invalid_transition\", "
    "\"outbound_invalid_argument\" (an acknowledged row without ack_timeout_seconds); the note says what was "
    "found and what to do";
constexpr std::string_view QUEUE_BACKEND =
    "Transient, Permanent (RuntimeError): \"outbound_backend\", the store failed (the note says why)";

// One text documents every method of this file, so it is the union of their errors: "unknown
// status", for instance, comes only from list_outbound, and the length error only from the two
// methods that take a digest.
constexpr std::string_view QUEUE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, QUEUE_TEXT, QUEUE_REFUSAL, QUEUE_BACKEND,
                         call::RAISES_STATE>;

// The arguments pair by position with the parameters of enqueue_outbound after `engine`.
// Neighbours of one type, such as sender_key_id and destination_key_id, could be swapped on one
// side without a compile error, so both lists must change together. The ranged types refuse at
// conversion: ttl_seconds=0 never reaches the function body.
constexpr python::Signature ENQUEUE{
    python::Method{
        .class_name = "Engine",
        .name = "enqueue_outbound",
        .returns = "str",
        .summary =
            "Put a signed envelope into the durable outbound queue as a pending row; returns its queue id.",
        .raises_doc = QUEUE_RAISES},
    python::arg<python::Str>("sender_key_id",
                             "key id of the sending agent's federation key (a registered key)"),
    python::arg<python::Str>("destination_key_id",
                             "key id of the recipient's federation key (a registered key)"),
    python::arg<python::Str>("message_type", "the envelope's message type, as the edge names it"),
    python::arg<python::Str>("edge_schema_version", "the edge schema version the envelope was written under"),
    python::arg<python::Bytes>("envelope_bytes", "the whole signed envelope, sent as is"),
    python::arg<python::Bytes>(
        "body_sha256", "SHA-256 of the envelope's body, exactly 32 bytes (an acknowledgement names it)"),
    python::arg<BodySize>("body_size_bytes", "size of the body in bytes, 1 to 8388608"),
    python::arg<python::Bool>(
        "requires_ack",
        "True: the row waits for the destination's acknowledgement after the transport took it"),
    python::arg<Attempts>("max_attempts", "transport attempts allowed before the row is abandoned, above 0"),
    python::arg<Span>("ttl_seconds",
                      "time to live in seconds from enqueueing, above 0; past it the row is abandoned"),
    python::arg<python::Str>("initial_next_attempt_after_rfc3339",
                             "RFC 3339 time from which the first attempt is due"),
    python::arg<python::OrNone<Span>>(
        "ack_timeout_seconds",
        "seconds to wait for the acknowledgement after delivery to the transport; required (above 0) when "
        "requires_ack, None otherwise",
        "None")
        .typed("int | None")};

// Checks what conversion could not, fills one row request, then makes a single queue call. No
// check below touches the store, so a refused argument leaves no row behind.
Outcome enqueue_outbound(const PyEngine& engine, std::string_view sender_key_id,
                         std::string_view destination_key_id, std::string_view message_type,
                         std::string_view edge_schema_version, std::span<const std::uint8_t> envelope,
                         std::span<const std::uint8_t> digest, std::int32_t size, bool requires_ack,
                         std::int32_t max_attempts, std::int64_t ttl, std::string_view first_attempt,
                         std::optional<std::int64_t> ack_timeout) {
  // By now max_attempts and ttl_seconds have passed conversion, so a call with both ttl_seconds=0
  // and body_size_bytes=0 is refused for the former. The type is signed, so this test catches
  // negative sizes as well as 0.
  if (size < 1)
    return python::fail(
        python::argument_refused(fmt::format("body_size_bytes must be at least 1 (got {})", size)));
  if (size > store::MAX_BODY_SIZE_BYTES)
    return python::fail(python::argument_refused(
        fmt::format("body_size_bytes must be at most {} (got {})", store::MAX_BODY_SIZE_BYTES, size)));
  // Has to come before the std::copy below, which writes digest.size() bytes into the row's digest
  // without a bound of its own; a longer input would run past its end.
  if (digest.size() != 32) return python::fail(length_error("body_sha256", digest.size()));
  // The text is parsed here so that the queue gets an instant, not a string. A time that strict
  // RFC 3339 reading rejects ends the call before anything is stored.
  auto when =
      call::instant(first_attempt, "initial_next_attempt_after_rfc3339 parse", Rfc3339Reading::strict);
  if (!when) return python::fail(std::move(when.error()));

  records::queue_op::EnqueueOutbound row;
  row.sender_key_id = sender_key_id;
  row.destination_key_id = destination_key_id;
  row.message_type = message_type;
  row.edge_schema_version = edge_schema_version;
  // Copies the envelope out of the caller's buffer, so the queue operation works on the row's own
  // bytes while the interpreter lock is released.
  row.envelope_bytes.assign(envelope.begin(), envelope.end());
  std::copy(digest.begin(), digest.end(), row.body_sha256.begin());
  row.body_size_bytes = size;
  row.requires_ack = requires_ack;
  // Whether the timeout fits requires_ack is not tested here. The queue does that itself and
  // answers an acknowledged row without a timeout with "outbound_invalid_argument".
  row.ack_timeout_seconds = ack_timeout;
  row.max_attempts = max_attempts;
  row.ttl_seconds = ttl;
  row.initial_next_attempt_after = *when;
  // Capturing `row` by reference is enough because run_queue returns only after the operation has
  // finished. The new row's id is the only thing handed back; the other methods take it as
  // queue_id.
  return run_queue(
      engine, [&row](OutboundQueue& q) { return q.enqueue_outbound(row); },
      [](const std::string& id) { return python::make_str(id); });
}

// The claim span starts at 0, while the spans of ENQUEUE start at 1, so a claim of no duration is
// accepted and a time to live of 0 is not.
constexpr python::Signature CLAIM{
    python::Method{
        .class_name = "Engine",
        .name = "claim_pending_outbound",
        .returns = "list[dict[str, Any]]",
        .summary =
            "Claim up to batch_size due pending rows for claimed_by; returns the claimed rows as dicts.",
        .raises_doc = QUEUE_RAISES},
    python::arg<call::Count64>("batch_size", "the most rows to claim"),
    python::arg<ClaimSpan>(
        "claim_duration_seconds",
        "how long the claim holds, in seconds, not negative; an unreported claim then runs out"),
    python::arg<python::Text>("claimed_by",
                              "name of the claiming dispatcher; its reports on the rows must carry it")};

// The claimer's name arrives as an owned string, not as a view, so the queue can read it while the
// interpreter lock is released. The other methods follow the same pattern: what the operation uses
// is owned, and what is only borrowed is parsed or copied first.
Outcome claim_pending(const PyEngine& engine, std::int64_t batch, std::int64_t duration,
                      std::string claimed_by) {
  // When nothing is due the caller gets an empty list. The name given here is the one
  // mark_transport_delivered and mark_transport_failed must repeat for these rows.
  return run_queue(
      engine, [&](OutboundQueue& q) { return q.claim_pending_outbound(batch, duration, claimed_by); },
      rows_to_py);
}

// claimed_by stands last for Python callers, but the queue's own method takes it second;
// mark_delivered does the reordering.
constexpr python::Signature DELIVERED{
    python::Method{
        .class_name = "Engine",
        .name = "mark_transport_delivered",
        .returns = "None",
        .summary =
            "The transport took the envelope of a row claimed by claimed_by: awaiting_ack or delivered.",
        .raises_doc = QUEUE_RAISES},
    python::arg<python::Text>("queue_id", "id of the row, as enqueue_outbound returned it"),
    python::arg<python::Text>("transport", "name of the transport that took the envelope"),
    python::arg<python::Text>("claimed_by", "the claimer name the row was claimed under")};

// Reports success for one claimed row. Whether it becomes awaiting_ack or delivered is decided in
// the queue and not returned; outbound_status shows it.
Outcome mark_delivered(const PyEngine& engine, std::string queue_id, std::string transport,
                       std::string claimed_by) {
  // Note the order: the queue takes the claimer before the transport. All three are strings, so
  // passing them in the Python order would compile and compare the transport's name with the
  // claim.
  return run_queue(
      engine, [&](OutboundQueue& q) { return q.mark_transport_delivered(queue_id, claimed_by, transport); },
      as_none);
}

// Of the text arguments only the time is a borrowed Str, because it is parsed before the queue
// call; the others are Text and reach the queue as owned strings.
constexpr python::Signature FAILED{
    python::Method{
        .class_name = "Engine",
        .name = "mark_transport_failed",
        .returns = "dict[str, Any]",
        .summary = "The transport failed on a row claimed by claimed_by: retried at the given time or "
                   "abandoned;\nreturns {\"outcome\": \"retrying\"|\"abandoned\", \"attempt\": int|None}.",
        .raises_doc = QUEUE_RAISES},
    python::arg<python::Text>("queue_id", "id of the row, as enqueue_outbound returned it"),
    python::arg<python::Text>("error_class",
                              "short class of the failure, kept as the row's last error class"),
    python::arg<python::Text>("error_detail", "text of the failure, kept as the row's last error detail"),
    python::arg<python::Text>("transport", "name of the transport that failed"),
    python::arg<python::Str>("next_attempt_after_rfc3339",
                             "RFC 3339 time from which a retry is due (the caller's back-off)"),
    python::arg<python::Text>("claimed_by", "the claimer name the row was claimed under")};

// The caller proposes the retry time and the queue chooses between retry and abandonment. The
// returned dict tells which it was, so a dispatcher needs no second call to learn it.
Outcome mark_failed(const PyEngine& engine, std::string queue_id, std::string error_class,
                    std::string error_detail, std::string transport, std::string_view next_attempt,
                    std::string claimed_by) {
  // Parsed before the queue is called, so a malformed time means the failure is not recorded at
  // all: the row keeps its claim and its attempt count, and the caller can report again.
  auto when = call::instant(next_attempt, "next_attempt_after_rfc3339 parse", Rfc3339Reading::strict);
  if (!when) return python::fail(std::move(when.error()));
  return run_queue(
      engine,
      [&](OutboundQueue& q) {
        // As in mark_delivered, claimed_by moves from last place to second. `*when` is sound here
        // because the failure case has already returned.
        return q.mark_transport_failed(queue_id, claimed_by, error_class, error_detail, transport, *when);
      },
      outcome_to_py);
}

// No claimer is asked for here: the answer comes from the peer, so responder_key_id identifies the
// reporter instead.
constexpr python::Signature RESOLVED{
    python::Method{.class_name = "Engine",
                   .name = "mark_replay_resolved",
                   .returns = "None",
                   .summary = "The row's destination reports it already had a sent envelope: delivered. "
                              "Other rows are left alone.",
                   .raises_doc = QUEUE_RAISES},
    python::arg<python::Text>("queue_id", "id of the row, as enqueue_outbound returned it"),
    python::arg<python::Text>("responder_key_id",
                              "key id of the peer that answered; only the row's destination counts")};

// Each successful call returns None, also when the queue left the row alone because the responder
// is not its destination. A caller that must know reads the row with outbound_status.
Outcome mark_resolved(const PyEngine& engine, std::string id, std::string responder) {
  return run_queue(engine, [&](OutboundQueue& q) { return q.mark_replay_resolved(id, responder); }, as_none);
}

// The digest is the body_sha256 given to enqueue_outbound, not a hash of the whole envelope. This
// lookup supplies the queue_id that mark_ack_received then needs.
constexpr python::Signature MATCH{
    python::Method{
        .class_name = "Engine",
        .name = "match_ack_to_outbound",
        .returns = "dict[str, Any] | None",
        .summary =
            "The awaiting_ack row with this body digest addressed to ack_sender_key_id, as a dict, or None.",
        .raises_doc = QUEUE_RAISES},
    python::arg<python::Bytes>("in_reply_to_sha256",
                               "SHA-256 of the body the received acknowledgement answers, exactly 32 bytes"),
    python::arg<python::Text>("ack_sender_key_id",
                              "key id of the acknowledgement's sender; only a row addressed to it matches")};

// A lookup for a received acknowledgement, which names a body digest and not a queue id. It only
// finds the row; recording the acknowledgement is a separate call to mark_ack_received.
Outcome match_ack(const PyEngine& engine, std::span<const std::uint8_t> digest, std::string from) {
  // Guards the copy two lines down: `sha` has a fixed size and std::copy would write as many bytes
  // as the input has.
  if (digest.size() != 32) return python::fail(length_error("in_reply_to_sha256", digest.size()));
  records::Sha256Bytes sha{};
  std::copy(digest.begin(), digest.end(), sha.begin());
  // No matching row is an ordinary answer and becomes None; an exception means that the call
  // itself failed.
  return run_queue(
      engine, [&](OutboundQueue& q) { return q.match_ack_to_outbound(sha, from); },
      [](const std::optional<OutboundQueueRow>& row) { return row ? row_to_py(*row) : python::none(); });
}

// The sender is named again although match_ack_to_outbound was already given it, because the two
// calls are independent and this one also accepts a queue_id obtained elsewhere.
constexpr python::Signature ACK{
    python::Method{.class_name = "Engine",
                   .name = "mark_ack_received",
                   .returns = "None",
                   .summary = "Record the acknowledgement from the row's destination: delivered.",
                   .raises_doc = QUEUE_RAISES},
    python::arg<python::Text>("queue_id", "id of the row, as enqueue_outbound returned it"),
    python::arg<python::Bytes>("ack_envelope_bytes",
                               "the acknowledgement envelope as received, kept with the row"),
    python::arg<python::Text>("ack_sender_key_id",
                              "key id of the acknowledgement's sender; only the row's destination counts")};

// Stores the acknowledgement with its row. The envelope is passed through as bytes; nothing in
// this function parses it or compares it with the row's digest.
Outcome mark_ack(const PyEngine& engine, std::string id, std::span<const std::uint8_t> envelope,
                 std::string from) {
  // Takes a copy while the interpreter lock is still held, so the operation does not read the
  // Python buffer after the lock is released. The queue then takes sender before envelope, the
  // reverse of the Python order.
  Bytes ack(envelope.begin(), envelope.end());
  return run_queue(engine, [&](OutboundQueue& q) { return q.mark_ack_received(id, from, ack); }, as_none);
}

// One body for the three sweeps. The queue method is a template argument, so each sweep gets a
// function of its own with the plain `self` signature that noargs_method needs, and the lambda has
// nothing to capture.
template <QueueResult<std::int64_t> (OutboundQueue::*Sweep)()>
Outcome sweep_body(PyObject* self) {
  // Methods bound through python::def receive a `const PyEngine&`; this one gets the bare object,
  // so it makes the alive check itself before touching the engine.
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_queue(**engine, [](OutboundQueue& q) { return (q.*Sweep)(); }, py_i64);
}

// One of three methods whose only argument is the row's id; their bodies share by_queue_id.
constexpr python::Signature STATUS{
    python::Method{.class_name = "Engine",
                   .name = "outbound_status",
                   .returns = "dict[str, Any] | None",
                   .summary = "The row as a dict, or None.",
                   .raises_doc = QUEUE_RAISES},
    python::arg<python::Text>("queue_id", "id of the row, as enqueue_outbound returned it")};

constexpr python::Signature CANCEL{
    python::Method{.class_name = "Engine",
                   .name = "cancel_outbound",
                   .returns = "None",
                   .summary = "Abandon a row that is not final (operator_cancel).",
                   .raises_doc = QUEUE_RAISES},
    python::arg<python::Text>("queue_id", "id of the row, as enqueue_outbound returned it")};

constexpr python::Signature REPLAY{
    python::Method{.class_name = "Engine",
                   .name = "replay_abandoned",
                   .returns = "None",
                   .summary = "Return an abandoned row to pending with its attempts reset.",
                   .raises_doc = QUEUE_RAISES},
    python::arg<python::Text>("queue_id", "id of an abandoned row, as enqueue_outbound returned it")};

// Hands `id` to the operation by reference. The string belongs to the calling method's parameter,
// which outlives the call because run_queue waits for the result.
template <class Op, class Convert>
Outcome by_queue_id(const PyEngine& engine, const std::string& id, Op op, Convert convert) {
  return run_queue(engine, [&](OutboundQueue& q) { return op(q, id); }, convert);
}

// An id without a row gives None, not an "outbound_not_found" refusal, so this can be used to ask
// whether a row exists.
Outcome outbound_status(const PyEngine& engine, std::string id) {
  return by_queue_id(
      engine, id, [](OutboundQueue& q, const std::string& queue_id) { return q.outbound_status(queue_id); },
      [](const std::optional<OutboundQueueRow>& row) { return row ? row_to_py(*row) : python::none(); });
}
// Whether the row may still be cancelled is the queue's decision; a refusal comes back through
// run_queue as an exception, and None means the queue accepted the call.
Outcome cancel_outbound(const PyEngine& engine, std::string id) {
  return by_queue_id(
      engine, id, [](OutboundQueue& q, const std::string& queue_id) { return q.cancel_outbound(queue_id); },
      as_none);
}
// The counterpart of cancel_outbound: the row keeps its queue id, so ids saved by the caller stay
// usable after the replay.
Outcome replay_abandoned(const PyEngine& engine, std::string id) {
  return by_queue_id(
      engine, id, [](OutboundQueue& q, const std::string& queue_id) { return q.replay_abandoned(queue_id); },
      as_none);
}

// Every argument has a default, so list_outbound() alone asks for up to 100 rows of any kind. The
// filters add up: a status and a destination together return only rows that match both.
constexpr python::Signature LIST{
    python::Method{
        .class_name = "Engine",
        .name = "list_outbound",
        .returns = "list[dict[str, Any]]",
        .summary = "Rows matching every given filter, oldest enqueued first, at most limit (not negative).",
        .raises_doc = QUEUE_RAISES},
    python::arg<call::Count64>("limit", "the most rows to return, not negative", "100"),
    python::arg<python::OptionalText>(
        "status",
        "only rows in this state (\"pending\", \"sending\", \"awaiting_ack\", \"delivered\", \"abandoned\"); "
        "None: any",
        "None"),
    python::arg<python::OptionalText>("destination_key_id", "only rows addressed to this key id; None: any",
                                      "None"),
    python::arg<python::OptionalText>("sender_key_id", "only rows sent by this key id; None: any", "None"),
    python::arg<python::OptionalText>("message_type", "only rows of this message type; None: any", "None"),
    python::arg<python::OptionalText>("enqueued_after_rfc3339",
                                      "only rows enqueued after this RFC 3339 time; None: any time", "None")};

// Builds the filter from the arguments that were given. A field left empty does not restrict the
// result, which is why each input has to be either converted or refused, never dropped.
Outcome list_outbound(const PyEngine& engine, std::int64_t limit, std::optional<std::string> status,
                      std::optional<std::string> destination_key_id, std::optional<std::string> sender_key_id,
                      std::optional<std::string> message_type, std::optional<std::string> enqueued_after) {
  records::OutboundFilter filter;
  if (status) {
    filter.status = records::outbound_status_from_column(*status);
    // An unknown word leaves filter.status empty, and empty means "any state". Without this
    // refusal a misspelt "pendng" would list rows of every state instead of failing.
    if (!filter.status) return python::fail(PyErrorValue::value_error("unknown status: " + *status));
  }
  if (enqueued_after) {
    // Parsed only when given, and strictly, as the other times in this file are. The local `after`
    // is tested before its value goes into the filter.
    auto after = call::instant(*enqueued_after, "enqueued_after_rfc3339 parse", Rfc3339Reading::strict);
    if (!after) return python::fail(std::move(after.error()));
    filter.enqueued_after = *after;
  }
  // The three texts are moved in unchecked: an id or type that no row has simply matches nothing
  // and gives an empty list. An argument of None arrives as an empty optional and stays one.
  filter.destination_key_id = std::move(destination_key_id);
  filter.sender_key_id = std::move(sender_key_id);
  filter.message_type = std::move(message_type);
  return run_queue(engine, [&](OutboundQueue& q) { return q.list_outbound(filter, limit); }, rows_to_py);
}

}  // namespace

// The sweeps use a plain Method instead of a Signature since they have no arguments to describe.
// The counts they return come from the queue through sweep_body.
constexpr python::Method SWEEP_ACK_TIMEOUTS_METHOD{
    .class_name = "Engine",
    .name = "sweep_ack_timeouts",
    .parameters = {},
    .returns = "int",
    .summary = "Retry or abandon rows whose acknowledgement wait passed; how many.",
    .raises_doc = QUEUE_RAISES};
constexpr python::Method SWEEP_TTL_EXPIRED_METHOD{
    .class_name = "Engine",
    .name = "sweep_ttl_expired",
    .parameters = {},
    .returns = "int",
    .summary = "Abandon live rows past their time to live; how many.",
    .raises_doc = QUEUE_RAISES};
constexpr python::Method SWEEP_EXPIRED_CLAIMS_METHOD{
    .class_name = "Engine",
    .name = "sweep_expired_claims",
    .parameters = {},
    .returns = "int",
    .summary = "Return sending rows whose claim ended to pending; how many.",
    .raises_doc = QUEUE_RAISES};

// Ties each description to its function; a method defined above but not entered here does not
// exist for Python. The list has no null end entry, which CPython requires of a method table, so
// whoever builds the table from it has to add one.
std::vector<PyMethodDef> outbound_queue_methods() {
  return {
      python::def<ENQUEUE, &enqueue_outbound>(),
      python::def<CLAIM, &claim_pending>(),
      python::def<DELIVERED, &mark_delivered>(),
      python::def<FAILED, &mark_failed>(),
      python::def<RESOLVED, &mark_resolved>(),
      python::def<MATCH, &match_ack>(),
      python::def<ACK, &mark_ack>(),
      python::noargs_method<&sweep_body<&OutboundQueue::sweep_ack_timeouts>>(SWEEP_ACK_TIMEOUTS_METHOD),
      python::noargs_method<&sweep_body<&OutboundQueue::sweep_ttl_expired>>(SWEEP_TTL_EXPIRED_METHOD),
      python::noargs_method<&sweep_body<&OutboundQueue::sweep_expired_claims>>(SWEEP_EXPIRED_CLAIMS_METHOD),
      python::def<STATUS, &outbound_status>(),
      python::def<LIST, &list_outbound>(),
      python::def<CANCEL, &cancel_outbound>(),
      python::def<REPLAY, &replay_abandoned>(),
  };
}

}  // namespace morva::persist::ffi
