// send_opaque_request, send_opaque_event, register_opaque_handler, subscribe_opaque and
// opaque_subscriber_count: messages whose meaning only the application knows, carried by kind.
//
// The sends reach the directory proxy (the recipient's cohort check), so neither runs on a worker
// of the engine's runtime: the request runs on the edge's transport runtime, the event's enqueue on
// the calling thread, both with the interpreter lock released.
#include "base/encoding.hpp"
#include "base/python/declare.hpp"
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

#include <fmt/format.h>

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

// Puts the Python method's name before the message, as in "send_opaque_request: ...", while the
// exception class is chosen from the error itself. The method name must match the one quoted in
// the raises texts below.
Outcome runtime_error(std::string_view method, const EdgeError& error) {
  return python::fail(edge_error_to_py(std::string(method) + ": " + error.message(), error));
}

// A callback, refused before the edge is checked when it cannot be called.
using Callback = python::Callable;

// The longest wait a requester may ask for: as long as a handler is waited for by default, so
// that a handler registered without a limit of its own never cuts a requester off.
constexpr std::uint64_t REQUEST_TIMEOUT_MAX_MS =
    static_cast<std::uint64_t>(OPAQUE_HANDLER_TIME_LIMIT.count());
using RequestTimeout = python::Ranged<std::uint64_t, 0, REQUEST_TIMEOUT_MAX_MS>;
using HandlerTimeLimit = python::Ranged<std::uint64_t, 1, 3'600'000>;

// --- send_opaque_request ------------------------------------------------------------------------

// ---- what the methods of this file raise ----

constexpr std::string_view OPAQUE_CALLBACK_REFUSAL = "TypeError: \"callback must be callable\"";
constexpr std::string_view OPAQUE_EDGE_CLOSED = "EngineClosed: the edge was closed";
// This and the next text are documentation only. They have to be kept in step by hand with the
// errors the send paths return and with the classes edge_error_to_py picks for them.
constexpr std::string_view OPAQUE_EVENT_FAILURE =
    "EdgeInputRefused: a recipient key id or payload the envelope cannot carry\n"
    "EdgeError (EdgeTransient, EdgePermanent): \"send_opaque_event: ...\" when the event cannot be signed or "
    "stored in the outbound queue (delivery happens later: DurableHandle.await_ack)\n"
    "EdgeRefused: \"send_opaque_event: ...\" when the queue row names a key this store does not hold "
    "(the recipient, or this edge's own key before register_self_federation_key); a retry alone fails the "
    "same way";
constexpr std::string_view OPAQUE_REQUEST_FAILURE =
    "EdgeTimeout: \"send_opaque_request: opaque request timed out ...\" when timeout_ms ended first: before "
    "the request reached the peer (no path or link within it; 0 never passes), or once the peer took it and "
    "no answer came (its handler may still run)\n"
    "EdgeTransient: \"send_opaque_request: destination unreachable: ...\", \"... transport error: ...\" "
    "when no path to the peer was found or no link came up within the transport's own link time (30 s on "
    "the mesh), or the link failed (a later send can pass)\n"
    "EdgeRefused: \"send_opaque_request: destination unreachable: reject <refusal>: ...\" when the receiver "
    "refused (EdgeTransient for "
    "a refusal a later send can pass); EdgeInputRefused for arguments the envelope cannot carry";
// The pieces are joined at compile time as template arguments, so each has to be a constexpr
// constant. The fork and closed-edge lines are shared with the request's list; only the middle
// text differs.
constexpr std::string_view OPAQUE_SEND_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, OPAQUE_EVENT_FAILURE, OPAQUE_EDGE_CLOSED,
                         call::RAISES_EDGE_FORK>;
constexpr std::string_view OPAQUE_REQUEST_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, OPAQUE_REQUEST_FAILURE, OPAQUE_EDGE_CLOSED,
                         call::RAISES_EDGE_FORK>;
// Serves both register_opaque_handler and subscribe_opaque, the two methods that take a callback.
constexpr std::string_view OPAQUE_HANDLER_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, OPAQUE_CALLBACK_REFUSAL>;
constexpr std::string_view OPAQUE_COUNT_RAISES = python::raises_lines<call::RAISES_TYPE>;

// The arguments stand in the order of opaque_request's parameters after the edge, and their types
// decide what it receives. RequestTimeout refuses a value past the limit before the body runs. The
// "0 to 60000" in the text is written by hand, while the real bound follows
// OPAQUE_HANDLER_TIME_LIMIT, so a change there needs a change here.
constexpr python::Signature SEND_OPAQUE_REQUEST{
    python::Method{.class_name = "Edge",
                   .name = "send_opaque_request",
                   .returns = "tuple[int, bytes]",
                   .summary = "Sends an opaque request of `kind` to one peer and waits up "
                              "to timeout_ms for its answer: (status, payload).",
                   .raises_doc = OPAQUE_REQUEST_RAISES},
    python::arg<python::Text>("recipient_key_id", "key id of the peer asked"),
    python::arg<python::U32>("kind", "the request kind, an unsigned 32-bit number both sides agree on"),
    python::arg<python::ByteSequence>("payload", "the request's bytes"),
    python::arg<RequestTimeout>(
        "timeout_ms",
        "the longest wait, in milliseconds, for the whole call (the send and the answer), 0 to 60000 (past "
        "it refused at the call); a time too short for the send (0 always) ends as EdgeTimeout, saying the "
        "request was not sent within it. A peer with no link up yet must be reached within the transport's "
        "own link time (30 s on the mesh): past it the call fails as EdgeTransient unreachable, saying why, "
        "before timeout_ms ends",
        "5000")};

// The call's time ended before the edge's runtime, too busy, had finished the send or the wait.
constexpr std::string_view OPAQUE_REQUEST_LATE =
    "opaque request timed out: timeout_ms ({} ms) passed before the host had finished the call (too busy to "
    "run "
    "it in time); the request may have reached the recipient";

// Starts the send on the edge's transport, waits for it until the deadline, then turns the answer
// into a (status, payload) tuple. Python objects are made only after the wait is over.
Outcome opaque_request(PyEdgeValue& edge, std::string recipient, std::uint32_t kind,
                       std::vector<std::uint8_t> request, std::uint64_t timeout_ms) {
  // The cast to a signed number cannot overflow, because the argument's type has already limited
  // the value to REQUEST_TIMEOUT_MAX_MS.
  const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  // The deadline is fixed once, before the send is created, and given to both the send and the
  // wait. Time spent sending is thus taken from the time left for the answer: with 5000 ms, a send
  // that needs 2000 leaves about 3000.
  const auto deadline = deadline_after(timeout);
  auto answer = wait_on_transport(
      edge, send_opaque_request(edge.edge, std::move(recipient), kind, std::move(request), timeout, deadline),
      deadline, [timeout]() -> std::expected<OpaqueAnswer, EdgeError> {
        return std::unexpected(EdgeError::timed_out(fmt::format(OPAQUE_REQUEST_LATE, timeout.count())));
      });
  // The result has two layers. An empty outer one means there was no transport to run on; the
  // inner one carries the request's own error, including the late one made above. The outer test
  // has to come first, since the next line looks inside it.
  if (!answer) return runtime_error("send_opaque_request", EdgeError::config("no transport configured"));
  if (!*answer) return runtime_error("send_opaque_request", answer->error());
  // This is the status the peer's handler gave. Any value of it counts as an answer and is
  // returned, not raised.
  Ref status = Ref::steal(PyLong_FromUnsignedLong((*answer)->status));
  if (!status) return python::fail(python::fetch_pending_error());
  auto payload = call::as_bytes((*answer)->payload);
  if (!payload) return payload;
  // PyTuple_Pack takes its own references, so status and payload still release theirs when the
  // function ends.
  Ref pair = Ref::steal(PyTuple_Pack(2, status.get(), payload->get()));
  if (!pair) return python::fail(python::fetch_pending_error());
  return pair;
}

// --- send_opaque_event --------------------------------------------------------------------------

constexpr python::Signature SEND_OPAQUE_EVENT{
    python::Method{
        .class_name = "Edge",
        .name = "send_opaque_event",
        .returns = "DurableHandle",
        .summary = "Queues an opaque event of `kind` for durable delivery; returns its DurableHandle.",
        .raises_doc = OPAQUE_SEND_RAISES},
    python::arg<python::Text>("recipient_key_id", "key id of the recipient"),
    python::arg<python::U32>("kind", "the event kind, an unsigned 32-bit number both sides agree on"),
    python::arg<python::ByteSequence>("payload", "the event's bytes")};

// Returns once the event is queued, not once it is delivered. What happens to it later is followed
// through the handle.
Outcome opaque_event(PyEdgeValue& edge, std::string recipient, std::uint32_t kind,
                     std::vector<std::uint8_t> payload) {
  const Edge& core = *edge.edge;

  // The result is needed after the block below, so it is declared outside it and given an error to
  // start with; the send then overwrites that.
  std::expected<DurableReceipt, EdgeError> receipt = std::unexpected(EdgeError::config("not sent"));
  {
    // No Python object may be touched while this lives. The arguments are already plain C++
    // values, and the block ends before the error or the handle is made, because both need the
    // lock back.
    const python::GilRelease released;
    receipt = send_opaque_event(core, recipient, kind, std::move(payload));
  }
  if (!receipt) return runtime_error("send_opaque_event", receipt.error());
  // The handle gets shares of the queue, the executor and the closed flag, not of the edge itself,
  // so holding one does not keep the edge alive. The flag is shared rather than copied: a close
  // that comes after the send is seen by the handle too.
  return new_durable_handle(DurableHandleValue{
      .queue_id = std::move(receipt->queue_id),
      .body_sha256_hex = hex_encode(receipt->body_sha256),
      .executor = edge.executor,
      .queue = core.outbound_queue_handle(),
      .edge_closed = edge.closed,
  });
}

// --- handlers and subscriptions -----------------------------------------------------------------

constexpr python::Signature REGISTER_OPAQUE_HANDLER{
    python::Method{.class_name = "Edge",
                   .name = "register_opaque_handler",
                   .returns = "None",
                   .summary =
                       "Answers opaque requests of `kind` with callback(sender_key_id, payload) -> (status, "
                       "payload), replacing an earlier handler of that kind.",
                   .raises_doc = OPAQUE_HANDLER_RAISES},
    python::arg<python::U32>("kind", "the request kind answered"),
    python::arg<Callback>("callback",
                          "called as callback(sender_key_id, payload); returns (status 0 to 65535, payload)")
        .typed("Callable[[str, bytes], tuple[int, bytes | bytearray | Sequence[int]]]"),
    python::arg<HandlerTimeLimit>(
        "time_limit_ms",
        "how long, in milliseconds, a request waits for the callback's answer (1 to 3600000); past it the "
        "requester is answered (504, b\"handler timed out\") and one WARNING is logged (a requester whose "
        "timeout_ms was shorter has failed already as EdgeTimeout, its request taken). The default is the "
        "most a requester's send_opaque_request may wait (60000), so no requester is cut off first; a "
        "shorter limit answers 504 to requesters that would wait longer",
        "60000")};
// The Callback type turns away an object that cannot be called before opaque_subscription runs,
// which is what start_opaque_subscription expects of its caller. The text in `typed` only
// describes the signature; nothing here checks how many arguments the callback takes.
constexpr python::Signature SUBSCRIBE_OPAQUE{
    python::Method{
        .class_name = "Edge",
        .name = "subscribe_opaque",
        .returns = "SubscriptionHandle",
        .summary =
            "Calls callback(sender_key_id, kind, payload) for every opaque event of `kind` received, on a "
            "thread "
            "of its own, first for those that waited in the store for a subscriber of their kind; an event "
            "counts as had once its callback returned. A callback that raises has had its event too: the "
            "exception is logged with its traceback and the next event follows. Returns the "
            "SubscriptionHandle.",
        .raises_doc = OPAQUE_HANDLER_RAISES},
    python::arg<python::U32>("kind", "the event kind received"),
    python::arg<Callback>("callback",
                          "called as callback(sender_key_id, kind, payload); its result is ignored")
        .typed("Callable[[str, int, bytes], object]")};

// Wraps the Python callable as a native handler and registers it for the kind. The default limit
// equals the longest wait a requester may ask for; a smaller one can answer 504 while the
// requester would still wait.
Outcome opaque_handler(PyEdgeValue& edge, std::uint32_t kind, PyObject* callback,
                       std::uint64_t time_limit_ms) {
  const std::chrono::milliseconds limit(static_cast<std::int64_t>(time_limit_ms));
  // The argument is only borrowed for this call, but the handler is called long after it. The
  // shared reference keeps the callable alive for as long as a copy of the handler exists.
  auto handler = make_opaque_handler(kind, std::make_shared<const SharedPyRef>(Ref::borrow(callback)), limit);
  // The same limit goes to the handler and to the registration. Changing one alone would leave the
  // two with different ideas of when the callback is late.
  edge.edge->register_opaque_handler(kind, std::move(handler), limit);
  return python::none();
}

// Passes the edge on as a shared pointer, since the subscription's thread goes on after this call
// has returned.
Outcome opaque_subscription(PyEdgeValue& edge, std::uint32_t kind, PyObject* callback) {
  return start_opaque_subscription(edge.edge, kind, callback);
}

// As a method without arguments it gets the raw object and has to fetch the edge itself, unlike
// the bodies above, which are handed it. The number is that of the moment and can be out of date
// as soon as it is returned.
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

// Each entry ties a signature to its body at compile time. A new method has to be added here as
// well, or Python will not see it.
std::vector<PyMethodDef> opaque_methods() {
  return {
      python::def<SEND_OPAQUE_REQUEST, &opaque_request>(),
      python::def<SEND_OPAQUE_EVENT, &opaque_event>(),
      python::def<REGISTER_OPAQUE_HANDLER, &opaque_handler>(),
      python::def<SUBSCRIBE_OPAQUE, &opaque_subscription>(),
      python::noargs_method<&opaque_subscriber_count_body>(OPAQUE_SUBSCRIBER_COUNT_METHOD),
  };
}

}  // namespace morva::edge::ffi
