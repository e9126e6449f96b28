// The `Engine` methods over the durable outbound queue: argument conversion, the alive check, the
// method's own refusals, then one queue operation on the engine's runtime with the interpreter lock
// released. The queue is the store the outbound-queue capsule drives, so both paths keep one set
// of rules.
//
// Who reports is part of each report, as on the capsule: a transport outcome names the claim it
// comes from (`claimed_by`), an acknowledgement or an "already delivered" answer the key it came
// from (`ack_sender_key_id`, `responder_key_id`); the queue refuses or ignores a report from anyone
// else. These parameters come last.
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "persist/engine/queue/outbound_queue_of.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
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
using store::QueueResult;

// ---- Python values of rows and outcomes ----

Outcome py_time(Timestamp t) { return python::make_str(to_rfc3339(t, Rfc3339Form::utc_offset)); }
Outcome py_i64(std::int64_t value) {
  Ref number = Ref::steal(PyLong_FromLongLong(value));
  if (!number) return python::fail(python::fetch_pending_error());
  return number;
}

template <class T, class Convert>
Outcome py_optional(const std::optional<T>& value, Convert convert) {
  if (!value) return python::none();
  return convert(*value);
}

// Sets `key` to a converted value; a failed conversion or insertion is the failure.
std::optional<python::Failure> put(PyObject* dict, const char* key, Outcome value) {
  if (!value) return std::move(value.error());
  if (PyDict_SetItemString(dict, key, value->get()) != 0) return python::fetch_pending_error();
  return std::nullopt;
}

// One dict per row, its 28 keys in column order.
Outcome row_to_py(const OutboundQueueRow& row) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  auto text = [](const std::string& s) { return python::make_str(s); };
  auto bytes = [](const Bytes& b) { return call::as_bytes(b); };
  std::pair<const char*, Outcome> items[] = {
      {"queue_id", python::make_str(row.queue_id)},
      {"sender_key_id", python::make_str(row.sender_key_id)},
      {"destination_key_id", python::make_str(row.destination_key_id)},
      {"message_type", python::make_str(row.message_type)},
      {"edge_schema_version", python::make_str(row.edge_schema_version)},
      {"envelope_bytes", call::as_bytes(row.envelope_bytes)},
      {"body_sha256", call::as_bytes(row.body_sha256)},
      {"body_size_bytes", py_i64(row.body_size_bytes)},
      {"status", python::make_str(records::column_text(row.status))},
      {"enqueued_at", py_time(row.enqueued_at)},
      {"next_attempt_after", py_time(row.next_attempt_after)},
      {"last_attempt_at", py_optional(row.last_attempt_at, py_time)},
      {"transport_delivered_at", py_optional(row.transport_delivered_at, py_time)},
      {"delivered_at", py_optional(row.delivered_at, py_time)},
      {"abandoned_at", py_optional(row.abandoned_at, py_time)},
      {"abandoned_reason",
       py_optional(row.abandoned_reason,
                   [](records::AbandonReason r) { return python::make_str(records::column_text(r)); })},
      {"attempt_count", py_i64(row.attempt_count)},
      {"max_attempts", py_i64(row.max_attempts)},
      {"ttl_seconds", py_i64(row.ttl_seconds)},
      {"last_error_class", py_optional(row.last_error_class, text)},
      {"last_error_detail", py_optional(row.last_error_detail, text)},
      {"last_transport", py_optional(row.last_transport, text)},
      {"requires_ack", as_bool(row.requires_ack)},
      {"ack_timeout_seconds", py_optional(row.ack_timeout_seconds, py_i64)},
      {"ack_envelope_bytes", py_optional(row.ack_envelope_bytes, bytes)},
      {"ack_received_at", py_optional(row.ack_received_at, py_time)},
      {"claimed_until", py_optional(row.claimed_until, py_time)},
      {"claimed_by", py_optional(row.claimed_by, text)},
  };
  for (auto& [key, value] : items) {
    if (auto failed = put(dict.get(), key, std::move(value))) return python::fail(std::move(*failed));
  }
  return dict;
}

Outcome rows_to_py(const std::vector<OutboundQueueRow>& rows) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return python::fail(python::fetch_pending_error());
  for (const auto& row : rows) {
    auto item = row_to_py(row);
    if (!item) return item;
    if (PyList_Append(list.get(), item->get()) != 0) return python::fail(python::fetch_pending_error());
  }
  return list;
}

Outcome outcome_to_py(const records::FailureOutcome& outcome) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  const auto* retrying = std::get_if<records::failure_outcome::Retrying>(&outcome);
  if (auto failed = put(dict.get(), "outcome", python::make_str(retrying ? "retrying" : "abandoned")))
    return python::fail(std::move(*failed));
  if (auto failed = put(dict.get(), "attempt", retrying ? py_i64(retrying->attempt) : python::none()))
    return python::fail(std::move(*failed));
  return dict;
}

// ---- running one queue operation ----

// Runs `op(queue)` on the engine's runtime with the interpreter lock released; an error becomes
// its exception, a value goes through `convert`.
template <class Op, class Convert>
Outcome run_queue(const PyEngine& engine, Op op, Convert convert) {
  auto result = call::bridged(engine, [&op](const engine::EngineHandles& handles) {
    return op(*engine::outbound_queue_of(handles.backend));
  });
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return python::fail(outbound_error_to_py(result->error()));
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(*result)>::value_type>) {
    return python::none();
  } else {
    return convert(**result);
  }
}

Decoded<const PyEngine*> alive(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return *engine;
}

PyErrorValue length_error(std::string_view name, std::size_t got) {
  return PyErrorValue::value_error(fmt::format("{} must be 32 bytes, got {}", name, got));
}

// ---- the methods ----

// ---- what the methods of this file raise ----

constexpr std::string_view QUEUE_TEXT =
    "ValueError: \"unknown status: ...\", \"<argument> must be 32 bytes, got ...\", a time that is not RFC "
    "3339";
constexpr std::string_view QUEUE_REFUSAL =
    "Refused (ValueError): \"outbound_not_found\", \"outbound_invalid_transition\", "
    "\"outbound_invalid_argument\" (a zero max_attempts, ttl or body size, a body over 8 MiB); the note says "
    "what was found and what to do";
constexpr std::string_view QUEUE_BACKEND =
    "Transient, Permanent (RuntimeError): \"outbound_backend\", the store failed (the note says why)";

constexpr std::string_view QUEUE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, QUEUE_TEXT, QUEUE_REFUSAL, QUEUE_BACKEND,
                         call::RAISES_STATE>;

constexpr python::Parameter ENQUEUE_ARGS[] = {
    {"sender_key_id", "str", "", "key id of the sending agent's federation key (a registered key)"},
    {"destination_key_id", "str", "", "key id of the recipient's federation key (a registered key)"},
    {"message_type", "str", "", "the envelope's message type, as the edge names it"},
    {"edge_schema_version", "str", "", "the edge schema version the envelope was written under"},
    {"envelope_bytes", "bytes", "", "the whole signed envelope, sent as is"},
    {"body_sha256", "bytes", "",
     "SHA-256 of the envelope's body, exactly 32 bytes (an acknowledgement names it)"},
    {"body_size_bytes", "int", "", "size of the body in bytes, 1 to 8388608"},
    {"requires_ack", "bool", "",
     "True: the row waits for the destination's acknowledgement after the transport took it"},
    {"max_attempts", "int", "", "transport attempts allowed before the row is abandoned, above 0"},
    {"ttl_seconds", "int", "",
     "time to live in seconds from enqueueing, above 0; past it the row is abandoned"},
    {"initial_next_attempt_after_rfc3339", "str", "", "RFC 3339 time from which the first attempt is due"},
    {"ack_timeout_seconds", "int | None", "None",
     "seconds to wait for the acknowledgement after delivery to the transport; required (above 0) when "
     "requires_ack, None otherwise"}};
constexpr python::Method ENQUEUE{
    .class_name = "Engine",
    .name = "enqueue_outbound",
    .parameters = ENQUEUE_ARGS,
    .returns = "str",
    .summary =
        "Put a signed envelope into the durable outbound queue as a pending row; returns its queue id.",
    .raises_doc = QUEUE_RAISES};

Outcome enqueue_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto f = call::Texts::bind(ENQUEUE, args, nargs, kwnames);
  if (!f) return python::fail(std::move(f.error()));
  const call::Texts& s = *f;
  auto envelope = s.get<&python::extract_bytes_arg>("envelope_bytes");
  if (!envelope) return python::fail(std::move(envelope.error()));
  auto digest = s.get<&python::extract_bytes_arg>("body_sha256");
  if (!digest) return python::fail(std::move(digest.error()));
  auto size = s.get<&python::extract_i32_arg>("body_size_bytes");
  if (!size) return python::fail(std::move(size.error()));
  auto requires_ack = s.get<&python::extract_bool_arg>("requires_ack");
  if (!requires_ack) return python::fail(std::move(requires_ack.error()));
  auto max_attempts = s.get<&python::extract_i32_arg>("max_attempts");
  if (!max_attempts) return python::fail(std::move(max_attempts.error()));
  auto ttl = s.get<&python::extract_i64_arg>("ttl_seconds");
  if (!ttl) return python::fail(std::move(ttl.error()));
  auto first_attempt = s.get<&python::extract_string_arg>("initial_next_attempt_after_rfc3339");
  if (!first_attempt) return python::fail(std::move(first_attempt.error()));
  std::optional<std::int64_t> ack_timeout;
  if (PyObject* given = s.arguments()["ack_timeout_seconds"]; given != nullptr && given != Py_None) {
    auto timeout = s.get<&python::extract_i64_arg>("ack_timeout_seconds");
    if (!timeout) return python::fail(std::move(timeout.error()));
    ack_timeout = *timeout;
  }
  auto engine = alive(self);
  if (!engine) return python::fail(std::move(engine.error()));
  if (digest->size() != 32) return python::fail(length_error("body_sha256", digest->size()));
  auto when =
      call::instant(*first_attempt, "initial_next_attempt_after_rfc3339 parse", Rfc3339Reading::strict);
  if (!when) return python::fail(std::move(when.error()));

  records::queue_op::EnqueueOutbound row;
  row.sender_key_id = (*f)["sender_key_id"];
  row.destination_key_id = (*f)["destination_key_id"];
  row.message_type = (*f)["message_type"];
  row.edge_schema_version = (*f)["edge_schema_version"];
  row.envelope_bytes.assign(envelope->begin(), envelope->end());
  std::copy(digest->begin(), digest->end(), row.body_sha256.begin());
  row.body_size_bytes = *size;
  row.requires_ack = *requires_ack;
  row.ack_timeout_seconds = ack_timeout;
  row.max_attempts = *max_attempts;
  row.ttl_seconds = *ttl;
  row.initial_next_attempt_after = *when;
  return run_queue(
      **engine, [&row](OutboundQueue& q) { return q.enqueue_outbound(row); },
      [](const std::string& id) { return python::make_str(id); });
}

constexpr python::Parameter CLAIM_ARGS[] = {
    {"batch_size", "int", "", "the most rows to claim"},
    {"claim_duration_seconds", "int", "",
     "how long the claim holds, in seconds; an unreported claim then runs out"},
    {"claimed_by", "str", "", "name of the claiming dispatcher; its reports on the rows must carry it"}};
constexpr python::Method CLAIM{
    .class_name = "Engine",
    .name = "claim_pending_outbound",
    .parameters = CLAIM_ARGS,
    .returns = "list[dict[str, Any]]",
    .summary = "Claim up to batch_size due pending rows for claimed_by; returns the claimed rows as dicts.",
    .raises_doc = QUEUE_RAISES};

Outcome claim_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto f = call::Texts::bind(CLAIM, args, nargs, kwnames);
  if (!f) return python::fail(std::move(f.error()));
  auto batch = f->get<&python::extract_i64_arg>("batch_size");
  if (!batch) return python::fail(std::move(batch.error()));
  auto duration = f->get<&python::extract_i64_arg>("claim_duration_seconds");
  if (!duration) return python::fail(std::move(duration.error()));
  auto claimer = f->get<&python::extract_string_arg>("claimed_by");
  if (!claimer) return python::fail(std::move(claimer.error()));
  auto engine = alive(self);
  if (!engine) return python::fail(std::move(engine.error()));
  std::string claimed_by(*claimer);
  return run_queue(
      **engine, [&](OutboundQueue& q) { return q.claim_pending_outbound(*batch, *duration, claimed_by); },
      rows_to_py);
}

constexpr python::Parameter DELIVERED_ARGS[] = {
    {"queue_id", "str", "", "id of the row, as enqueue_outbound returned it"},
    {"transport", "str", "", "name of the transport that took the envelope"},
    {"claimed_by", "str", "", "the claimer name the row was claimed under"}};
constexpr python::Method DELIVERED{
    .class_name = "Engine",
    .name = "mark_transport_delivered",
    .parameters = DELIVERED_ARGS,
    .returns = "None",
    .summary = "The transport took the envelope of a row claimed by claimed_by: awaiting_ack or delivered.",
    .raises_doc = QUEUE_RAISES};

Outcome delivered_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto f = call::Texts::bind(DELIVERED, args, nargs, kwnames);
  if (!f) return python::fail(std::move(f.error()));
  auto engine = alive(self);
  if (!engine) return python::fail(std::move(engine.error()));
  const call::OwnedTexts t(*f);
  return run_queue(
      **engine,
      [&t](OutboundQueue& q) {
        return q.mark_transport_delivered(t["queue_id"], t["claimed_by"], t["transport"]);
      },
      as_none);
}

constexpr python::Parameter FAILED_ARGS[] = {
    {"queue_id", "str", "", "id of the row, as enqueue_outbound returned it"},
    {"error_class", "str", "", "short class of the failure, kept as the row's last error class"},
    {"error_detail", "str", "", "text of the failure, kept as the row's last error detail"},
    {"transport", "str", "", "name of the transport that failed"},
    {"next_attempt_after_rfc3339", "str", "",
     "RFC 3339 time from which a retry is due (the caller's back-off)"},
    {"claimed_by", "str", "", "the claimer name the row was claimed under"}};
constexpr python::Method FAILED{
    .class_name = "Engine",
    .name = "mark_transport_failed",
    .parameters = FAILED_ARGS,
    .returns = "dict[str, Any]",
    .summary =
        "The transport failed on a row claimed by claimed_by: retried at the given time or "
        "abandoned;\nreturns {\"outcome\": \"retrying\"|\"abandoned\", \"attempt\": int|None}.",
    .raises_doc = QUEUE_RAISES};

Outcome failed_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto f = call::Texts::bind(FAILED, args, nargs, kwnames);
  if (!f) return python::fail(std::move(f.error()));
  auto claimed_by = f->get<&call::text>("claimed_by");
  if (!claimed_by) return python::fail(std::move(claimed_by.error()));
  auto engine = alive(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto when = call::instant((*f)["next_attempt_after_rfc3339"], "next_attempt_after_rfc3339 parse",
                            Rfc3339Reading::strict);
  if (!when) return python::fail(std::move(when.error()));
  const call::OwnedTexts t(*f);
  return run_queue(
      **engine,
      [&](OutboundQueue& q) {
        return q.mark_transport_failed(t["queue_id"], *claimed_by, t["error_class"], t["error_detail"],
                                       t["transport"], *when);
      },
      outcome_to_py);
}

constexpr python::Parameter RESOLVED_ARGS[] = {
    {"queue_id", "str", "", "id of the row, as enqueue_outbound returned it"},
    {"responder_key_id", "str", "", "key id of the peer that answered; only the row's destination counts"}};
constexpr python::Method RESOLVED{
    .class_name = "Engine",
    .name = "mark_replay_resolved",
    .parameters = RESOLVED_ARGS,
    .returns = "None",
    .summary =
        "The row's destination reports it already had a sent envelope: delivered. Other rows are left alone.",
    .raises_doc = QUEUE_RAISES};

Outcome resolved_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto f = call::Texts::bind(RESOLVED, args, nargs, kwnames);
  if (!f) return python::fail(std::move(f.error()));
  auto engine = alive(self);
  if (!engine) return python::fail(std::move(engine.error()));
  std::string id((*f)["queue_id"]), responder((*f)["responder_key_id"]);
  return run_queue(
      **engine, [&](OutboundQueue& q) { return q.mark_replay_resolved(id, responder); }, as_none);
}

constexpr python::Parameter MATCH_ARGS[] = {
    {"in_reply_to_sha256", "bytes", "",
     "SHA-256 of the body the received acknowledgement answers, exactly 32 bytes"},
    {"ack_sender_key_id", "str", "",
     "key id of the acknowledgement's sender; only a row addressed to it matches"}};
constexpr python::Method MATCH{
    .class_name = "Engine",
    .name = "match_ack_to_outbound",
    .parameters = MATCH_ARGS,
    .returns = "dict[str, Any] | None",
    .summary =
        "The awaiting_ack row with this body digest addressed to ack_sender_key_id, as a dict, or None.",
    .raises_doc = QUEUE_RAISES};

Outcome match_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto f = call::Texts::bind(MATCH, args, nargs, kwnames);
  if (!f) return python::fail(std::move(f.error()));
  auto digest = f->get<&python::extract_bytes_arg>("in_reply_to_sha256");
  if (!digest) return python::fail(std::move(digest.error()));
  auto sender = f->get<&python::extract_string_arg>("ack_sender_key_id");
  if (!sender) return python::fail(std::move(sender.error()));
  auto engine = alive(self);
  if (!engine) return python::fail(std::move(engine.error()));
  if (digest->size() != 32) return python::fail(length_error("in_reply_to_sha256", digest->size()));
  records::Sha256Bytes sha{};
  std::copy(digest->begin(), digest->end(), sha.begin());
  std::string from(*sender);
  return run_queue(
      **engine, [&](OutboundQueue& q) { return q.match_ack_to_outbound(sha, from); },
      [](const std::optional<OutboundQueueRow>& row) { return row ? row_to_py(*row) : python::none(); });
}

constexpr python::Parameter ACK_ARGS[] = {
    {"queue_id", "str", "", "id of the row, as enqueue_outbound returned it"},
    {"ack_envelope_bytes", "bytes", "", "the acknowledgement envelope as received, kept with the row"},
    {"ack_sender_key_id", "str", "",
     "key id of the acknowledgement's sender; only the row's destination counts"}};
constexpr python::Method ACK{.class_name = "Engine",
                             .name = "mark_ack_received",
                             .parameters = ACK_ARGS,
                             .returns = "None",
                             .summary = "Record the acknowledgement from the row's destination: delivered.",
                             .raises_doc = QUEUE_RAISES};

Outcome ack_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto f = call::Texts::bind(ACK, args, nargs, kwnames);
  if (!f) return python::fail(std::move(f.error()));
  auto envelope = f->get<&python::extract_bytes_arg>("ack_envelope_bytes");
  if (!envelope) return python::fail(std::move(envelope.error()));
  auto sender = f->get<&python::extract_string_arg>("ack_sender_key_id");
  if (!sender) return python::fail(std::move(sender.error()));
  auto engine = alive(self);
  if (!engine) return python::fail(std::move(engine.error()));
  std::string id((*f)["queue_id"]), from(*sender);
  Bytes ack(envelope->begin(), envelope->end());
  return run_queue(**engine, [&](OutboundQueue& q) { return q.mark_ack_received(id, from, ack); }, as_none);
}

template <QueueResult<std::int64_t> (OutboundQueue::*Sweep)()>
Outcome sweep_body(PyObject* self) {
  auto engine = alive(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_queue(**engine, [](OutboundQueue& q) { return (q.*Sweep)(); }, py_i64);
}

constexpr python::Parameter STATUS_ARGS[] = {
    {"queue_id", "str", "", "id of the row, as enqueue_outbound returned it"}};
constexpr python::Method STATUS{.class_name = "Engine",
                                .name = "outbound_status",
                                .parameters = STATUS_ARGS,
                                .returns = "dict[str, Any] | None",
                                .summary = "The row as a dict, or None.",
                                .raises_doc = QUEUE_RAISES};
constexpr python::Parameter CANCEL_ARGS[] = {
    {"queue_id", "str", "", "id of the row, as enqueue_outbound returned it"}};
constexpr python::Method CANCEL{.class_name = "Engine",
                                .name = "cancel_outbound",
                                .parameters = CANCEL_ARGS,
                                .returns = "None",
                                .summary = "Abandon a row that is not final (operator_cancel).",
                                .raises_doc = QUEUE_RAISES};
constexpr python::Parameter REPLAY_ARGS[] = {
    {"queue_id", "str", "", "id of an abandoned row, as enqueue_outbound returned it"}};
constexpr python::Method REPLAY{.class_name = "Engine",
                                .name = "replay_abandoned",
                                .parameters = REPLAY_ARGS,
                                .returns = "None",
                                .summary = "Return an abandoned row to pending with its attempts reset.",
                                .raises_doc = QUEUE_RAISES};

template <const python::Method& SIG, class Op, class Convert>
Outcome by_queue_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Op op,
                    Convert convert) {
  auto f = call::Texts::bind(SIG, args, nargs, kwnames);
  if (!f) return python::fail(std::move(f.error()));
  auto engine = alive(self);
  if (!engine) return python::fail(std::move(engine.error()));
  std::string id((*f)["queue_id"]);
  return run_queue(**engine, [&](OutboundQueue& q) { return op(q, id); }, convert);
}

Outcome status_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return by_queue_id<STATUS>(
      self, args, nargs, kwnames,
      [](OutboundQueue& q, const std::string& id) { return q.outbound_status(id); },
      [](const std::optional<OutboundQueueRow>& row) { return row ? row_to_py(*row) : python::none(); });
}
Outcome cancel_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return by_queue_id<CANCEL>(
      self, args, nargs, kwnames,
      [](OutboundQueue& q, const std::string& id) { return q.cancel_outbound(id); }, as_none);
}
Outcome replay_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return by_queue_id<REPLAY>(
      self, args, nargs, kwnames,
      [](OutboundQueue& q, const std::string& id) { return q.replay_abandoned(id); }, as_none);
}

constexpr python::Parameter LIST_ARGS[] = {
    {"limit", "int", "100", "the most rows to return, not negative"},
    {"status", "str | None", "None",
     "only rows in this state (\"pending\", \"sending\", \"awaiting_ack\", \"delivered\", \"abandoned\"); "
     "None: any"},
    {"destination_key_id", "str | None", "None", "only rows addressed to this key id; None: any"},
    {"sender_key_id", "str | None", "None", "only rows sent by this key id; None: any"},
    {"message_type", "str | None", "None", "only rows of this message type; None: any"},
    {"enqueued_after_rfc3339", "str | None", "None",
     "only rows enqueued after this RFC 3339 time; None: any time"}};
constexpr python::Method LIST{
    .class_name = "Engine",
    .name = "list_outbound",
    .parameters = LIST_ARGS,
    .returns = "list[dict[str, Any]]",
    .summary = "Rows matching every given filter, oldest enqueued first, at most limit (not negative).",
    .raises_doc = QUEUE_RAISES};

Outcome list_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto f = call::Texts::bind(LIST, args, nargs, kwnames);
  if (!f) return python::fail(std::move(f.error()));
  std::int64_t limit = 100;
  if (f->given("limit")) {
    auto given = f->get<&python::extract_i64_arg>("limit");
    if (!given) return python::fail(std::move(given.error()));
    limit = *given;
  }
  // The optional filters, in the order of the parameters.
  std::array<std::optional<std::string>, 5> texts;
  constexpr std::array<std::string_view, 5> FILTERS = {"status", "destination_key_id", "sender_key_id",
                                                       "message_type", "enqueued_after_rfc3339"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = f->get<&call::optional_text>(FILTERS[i]);
    if (!text) return python::fail(std::move(text.error()));
    texts[i] = std::move(*text);
  }
  auto engine = alive(self);
  if (!engine) return python::fail(std::move(engine.error()));
  records::OutboundFilter filter;
  if (texts[0]) {
    filter.status = records::outbound_status_from_column(*texts[0]);
    if (!filter.status) return python::fail(PyErrorValue::value_error("unknown status: " + *texts[0]));
  }
  if (texts[4]) {
    auto after = call::instant(*texts[4], "enqueued_after_rfc3339 parse", Rfc3339Reading::strict);
    if (!after) return python::fail(std::move(after.error()));
    filter.enqueued_after = *after;
  }
  filter.destination_key_id = std::move(texts[1]);
  filter.sender_key_id = std::move(texts[2]);
  filter.message_type = std::move(texts[3]);
  return run_queue(**engine, [&](OutboundQueue& q) { return q.list_outbound(filter, limit); }, rows_to_py);
}

}  // namespace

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

std::vector<PyMethodDef> outbound_queue_methods() {
  return {
      python::fastcall_method<&enqueue_body>(ENQUEUE),
      python::fastcall_method<&claim_body>(CLAIM),
      python::fastcall_method<&delivered_body>(DELIVERED),
      python::fastcall_method<&failed_body>(FAILED),
      python::fastcall_method<&resolved_body>(RESOLVED),
      python::fastcall_method<&match_body>(MATCH),
      python::fastcall_method<&ack_body>(ACK),
      python::noargs_method<&sweep_body<&OutboundQueue::sweep_ack_timeouts>>(SWEEP_ACK_TIMEOUTS_METHOD),
      python::noargs_method<&sweep_body<&OutboundQueue::sweep_ttl_expired>>(SWEEP_TTL_EXPIRED_METHOD),
      python::noargs_method<&sweep_body<&OutboundQueue::sweep_expired_claims>>(SWEEP_EXPIRED_CLAIMS_METHOD),
      python::fastcall_method<&status_body>(STATUS),
      python::fastcall_method<&list_body>(LIST),
      python::fastcall_method<&cancel_body>(CANCEL),
      python::fastcall_method<&replay_body>(REPLAY),
  };
}

}  // namespace morva::persist::ffi
