// send_opaque_request, send_opaque_event, register_opaque_handler, subscribe_opaque and
// opaque_subscriber_count: messages whose meaning only the application knows, carried by kind.
//
// The sends reach the directory proxy (the recipient's cohort check), so neither runs on a worker
// of the engine's runtime: the request runs on the edge's transport runtime, the event's enqueue on
// the calling thread, both with the interpreter lock released.
#include "base/encoding.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/opaque_handles.hpp"
#include "edge/ffi/python_callbacks.hpp"
#include "edge/ffi/transport_wait.hpp"
#include "edge/send_paths.hpp"
#include "persist/ffi/engine_call.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

Outcome runtime_error(std::string_view method, const EdgeError& error) {
  return python::fail(edge_error_to_py(std::string(method) + ": " + error.message(), error));
}

std::expected<void, python::Failure> check_callable(PyObject* callback) {
  if (PyCallable_Check(callback) == 0)
    return python::fail(PyErrorValue::value_error("callback must be callable"));
  return {};
}

// The common head of the two sends: recipient, kind and payload.
struct SendArguments {
  std::string recipient;
  std::uint32_t kind = 0;
  Bytes payload;
};

std::expected<SendArguments, python::Failure> send_arguments(const python::Arguments& a) {
  SendArguments out;
  auto recipient = a.get<&call::text>("recipient_key_id");
  MORVA_TRY(recipient);
  out.recipient = std::move(*recipient);
  auto kind = a.get<&python::extract_u32_arg>("kind");
  MORVA_TRY(kind);
  out.kind = *kind;
  auto payload = a.get<&python::extract_byte_sequence_arg>("payload");
  MORVA_TRY(payload);
  out.payload = std::move(*payload);
  return out;
}

// --- send_opaque_request ------------------------------------------------------------------------

// ---- what the methods of this file raise ----

constexpr std::string_view OPAQUE_CALLBACK_REFUSAL = "ValueError: \"callback must be callable\"";
constexpr std::string_view OPAQUE_EDGE_CLOSED = "EngineClosed: the edge was closed";
constexpr std::string_view OPAQUE_EVENT_FAILURE =
    "EdgeInputRefused: a recipient key id or payload the envelope cannot carry\n"
    "EdgeError (EdgeTransient, EdgePermanent): \"send_opaque_event: ...\" when the event cannot be signed or "
    "stored in the outbound queue (delivery happens later: DurableHandle.await_ack)\n"
    "EdgeRefused: \"send_opaque_event: ...\" when the queue row names a key this store does not hold "
    "(the recipient, or this edge's own key before register_self_federation_key); a retry alone fails the "
    "same way";
constexpr std::string_view OPAQUE_REQUEST_FAILURE =
    "EdgeTimeout: \"send_opaque_request: ...\" when no answer came within timeout_ms\n"
    "EdgeTransient: \"send_opaque_request: destination unreachable: ...\", \"... transport error: ...\" "
    "when no path to the peer was found or the link failed (a later send can pass)\n"
    "EdgeRefused: \"send_opaque_request: reject <status>: ...\" when the receiver refused (EdgeTransient for "
    "a refusal a later send can pass); EdgeInputRefused for arguments the envelope cannot carry";
constexpr std::string_view OPAQUE_SEND_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, OPAQUE_EVENT_FAILURE, OPAQUE_EDGE_CLOSED,
                         call::RAISES_EDGE_FORK>;
constexpr std::string_view OPAQUE_REQUEST_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, OPAQUE_REQUEST_FAILURE, OPAQUE_EDGE_CLOSED,
                         call::RAISES_EDGE_FORK>;
constexpr std::string_view OPAQUE_HANDLER_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, OPAQUE_CALLBACK_REFUSAL>;
constexpr std::string_view OPAQUE_COUNT_RAISES = python::raises_lines<call::RAISES_TYPE>;

constexpr python::Parameter REQUEST_SIGNATURE_ARGS[] = {
    {"recipient_key_id", "str", "", "key id of the peer asked"},
    {"kind", "int", "", "the request kind, an unsigned 32-bit number both sides agree on"},
    {"payload", "bytes | bytearray | Sequence[int]", "", "the request's bytes"},
    {"timeout_ms", "int", "5000", "the longest wait for the answer, in milliseconds"}};
constexpr python::Method REQUEST_SIGNATURE{.class_name = "Edge",
                                           .name = "send_opaque_request",
                                           .parameters = REQUEST_SIGNATURE_ARGS,
                                           .returns = "tuple[int, bytes]",
                                           .summary =
                                               "Sends an opaque request of `kind` to one peer and waits up "
                                               "to timeout_ms for its answer: (status, payload).",
                                           .raises_doc = OPAQUE_REQUEST_RAISES};
constexpr std::uint64_t DEFAULT_REQUEST_TIMEOUT_MS = 5000;

Outcome send_opaque_request_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(REQUEST_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto head = send_arguments(*a);
  MORVA_TRY(head);
  std::uint64_t timeout_ms = DEFAULT_REQUEST_TIMEOUT_MS;
  if (a->given("timeout_ms")) {
    auto given = a->get<&python::extract_u64_arg>("timeout_ms");
    MORVA_TRY(given);
    timeout_ms = *given;
  }
  auto edge = edge_of(self);
  MORVA_TRY(edge);

  // Beyond the clock's range the wait is unbounded anyway.
  const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      timeout_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  auto answer = wait_on_transport(**edge,
                                  send_opaque_request((*edge)->edge, std::move(head->recipient), head->kind,
                                                      std::move(head->payload), timeout),
                                  timeout);
  if (!answer) return runtime_error("send_opaque_request", EdgeError::config("no transport configured"));
  if (!*answer) return runtime_error("send_opaque_request", answer->error());
  Ref status = Ref::steal(PyLong_FromUnsignedLong((*answer)->status));
  if (!status) return python::fail(python::fetch_pending_error());
  auto payload = call::as_bytes((*answer)->payload);
  if (!payload) return payload;
  Ref pair = Ref::steal(PyTuple_Pack(2, status.get(), payload->get()));
  if (!pair) return python::fail(python::fetch_pending_error());
  return pair;
}

// --- send_opaque_event --------------------------------------------------------------------------

constexpr python::Parameter EVENT_SIGNATURE_ARGS[] = {
    {"recipient_key_id", "str", "", "key id of the recipient"},
    {"kind", "int", "", "the event kind, an unsigned 32-bit number both sides agree on"},
    {"payload", "bytes | bytearray | Sequence[int]", "", "the event's bytes"}};
constexpr python::Method EVENT_SIGNATURE{
    .class_name = "Edge",
    .name = "send_opaque_event",
    .parameters = EVENT_SIGNATURE_ARGS,
    .returns = "DurableHandle",
    .summary = "Queues an opaque event of `kind` for durable delivery; returns its DurableHandle.",
    .raises_doc = OPAQUE_SEND_RAISES};

Outcome send_opaque_event_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(EVENT_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto head = send_arguments(*a);
  MORVA_TRY(head);
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  const Edge& core = *(*edge)->edge;

  std::expected<DurableReceipt, EdgeError> receipt = std::unexpected(EdgeError::config("not sent"));
  {
    const python::GilRelease released;
    receipt = send_opaque_event(core, head->recipient, head->kind, std::move(head->payload));
  }
  if (!receipt) return runtime_error("send_opaque_event", receipt.error());
  return new_durable_handle(DurableHandleValue{
      .queue_id = std::move(receipt->queue_id),
      .body_sha256_hex = hex_encode(receipt->body_sha256),
      .executor = (*edge)->executor,
      .queue = core.outbound_queue_handle(),
      .edge_closed = (*edge)->closed,
  });
}

// --- handlers and subscriptions -----------------------------------------------------------------

constexpr python::Parameter HANDLER_SIGNATURE_ARGS[] = {
    {"kind", "int", "", "the request kind answered"},
    {"callback",
     "Callable[[str, bytes], tuple[int, bytes | bytearray | Sequence[int]]]",
     {},
     "called as callback(sender_key_id, payload); returns (status 0 to 65535, payload)"}};
constexpr python::Method HANDLER_SIGNATURE{
    .class_name = "Edge",
    .name = "register_opaque_handler",
    .parameters = HANDLER_SIGNATURE_ARGS,
    .returns = "None",
    .summary =
        "Answers opaque requests of `kind` with callback(sender_key_id, payload) -> (status, payload), "
        "replacing an earlier handler of that kind.",
    .raises_doc = OPAQUE_HANDLER_RAISES};
constexpr python::Parameter OPAQUE_SUBSCRIBE_SIGNATURE_ARGS[] = {
    {"kind", "int", "", "the event kind received"},
    {"callback",
     "Callable[[str, int, bytes], object]",
     {},
     "called as callback(sender_key_id, kind, payload); its result is ignored"}};
constexpr python::Method OPAQUE_SUBSCRIBE_SIGNATURE{
    .class_name = "Edge",
    .name = "subscribe_opaque",
    .parameters = OPAQUE_SUBSCRIBE_SIGNATURE_ARGS,
    .returns = "SubscriptionHandle",
    .summary =
        "Calls callback(sender_key_id, kind, payload) for every opaque event of `kind` received, on a thread "
        "of its own, first for those that waited in the store for a subscriber of their kind; an event "
        "counts as had once its callback returned. A callback that raises has had its event too: the "
        "exception is logged with its traceback and the next event follows. Returns the "
        "SubscriptionHandle.",
    .raises_doc = OPAQUE_HANDLER_RAISES};

Outcome register_opaque_handler_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  auto a = python::Arguments::bind(HANDLER_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto kind = a->get<&python::extract_u32_arg>("kind");
  MORVA_TRY(kind);
  MORVA_TRY(check_callable((*a)["callback"]));
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  auto handler =
      make_opaque_handler(*kind, std::make_shared<const SharedPyRef>(Ref::borrow((*a)["callback"])));
  (*edge)->edge->register_opaque_handler(*kind, std::move(handler));
  return python::none();
}

Outcome subscribe_opaque_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(OPAQUE_SUBSCRIBE_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  auto kind = a->get<&python::extract_u32_arg>("kind");
  MORVA_TRY(kind);
  MORVA_TRY(check_callable((*a)["callback"]));
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  return start_opaque_subscription((*edge)->edge, *kind, (*a)["callback"]);
}

Outcome opaque_subscriber_count_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  return call::as_u64((*edge)->edge->opaque_subscribers().size());
}

}  // namespace

constexpr python::Method OPAQUE_SUBSCRIBER_COUNT_METHOD{
    .class_name = "Edge",
    .name = "opaque_subscriber_count",
    .parameters = {},
    .returns = "int",
    .summary = "The number of live opaque-event subscriptions.",
    .raises_doc = OPAQUE_COUNT_RAISES};

std::vector<PyMethodDef> opaque_methods() {
  return {
      python::fastcall_method<&send_opaque_request_body>(REQUEST_SIGNATURE),
      python::fastcall_method<&send_opaque_event_body>(EVENT_SIGNATURE),
      python::fastcall_method<&register_opaque_handler_body>(HANDLER_SIGNATURE),
      python::fastcall_method<&subscribe_opaque_body>(OPAQUE_SUBSCRIBE_SIGNATURE),
      python::noargs_method<&opaque_subscriber_count_body>(OPAQUE_SUBSCRIBER_COUNT_METHOD),
  };
}

}  // namespace morva::edge::ffi
