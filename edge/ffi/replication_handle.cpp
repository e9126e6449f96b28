// The replication handle's methods. Each converts its arguments with the interpreter lock held,
// then runs the runtime's operation with the lock released: the operations take the runtime's
// state lock and `stop` waits for the runtime's tasks.
#include "edge/ffi/replication_handle.hpp"

#include "base/python/class_type.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/python/ref.hpp"
#include "base/python/thread_binding.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "persist/ffi/engine_call.hpp"

#include <fmt/format.h>

#include <array>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
using replication::PeerKey;
using replication::ReplicationError;
using replication::ReplicationRuntime;
namespace call = persist::ffi::call;

// The value stored inside the Python object. It can be moved but not copied, and a moved-from
// value holds a null `runtime`, so when a temporary is moved into a new object, destroying the
// temporary does not touch the runtime.
struct ReplicationHandleValue {
  std::shared_ptr<ReplicationRuntime> runtime;
  python::ThreadBinding binding;  // made on the thread that called start_replication

  ReplicationHandleValue() = default;
  explicit ReplicationHandleValue(std::shared_ptr<ReplicationRuntime> r) : runtime(std::move(r)) {}
  ReplicationHandleValue(ReplicationHandleValue&&) noexcept = default;
  ReplicationHandleValue& operator=(ReplicationHandleValue&&) noexcept = default;
  // Destroyed with the interpreter lock held; the last reference stops the runtime, which
  // waits for its tasks, so the lock is let go for that.
  ~ReplicationHandleValue() {
    // An empty value, default-made or moved from, has nothing to wait for, so the interpreter lock
    // is not let go for it.
    if (!runtime) return;
    const python::GilRelease released;
    // Reset here and not left to the member's own destruction: members are destroyed after this
    // body ends, when `released` is already gone and the interpreter lock is held again. A task
    // needing that lock to finish would then block the wait.
    runtime.reset();
  }
};

// Declared ahead of its definition because the two depend on each other: the cell's class
// definition lists the methods, and the methods reach the cell through `runtime_of`.
python::TypeCell& replication_handle_type_cell();

// The gate in front of the handle's methods: `self` must be a ReplicationHandle and the call must
// satisfy the thread binding before the runtime is handed out. Needs the interpreter lock. The
// pointer is borrowed from the handle's shared_ptr, so it is good only while `self` is alive.
std::expected<ReplicationRuntime*, python::Failure> runtime_of(PyObject* self) {
  auto type = replication_handle_type_cell().get();
  MORVA_TRY(type);
  // Has to come before `instance_of`, which treats the object's memory as this class's instance.
  // Subclass instances pass too.
  if (PyObject_TypeCheck(self, *type) == 0)
    return python::fail(
        PyErrorValue::type_error("descriptor requires a 'morva_edge.ReplicationHandle' object"));
  ReplicationHandleValue& value = python::instance_of<ReplicationHandleValue>(self)->value();
  MORVA_TRY(value.binding.check("morva_edge.ReplicationHandle"));
  return value.runtime.get();
}

}  // namespace
}  // namespace morva::edge::ffi

// A `ReplicationHandle` method's body takes the runtime, checked from `self`.
template <>
struct morva::python::SelfOf<morva::edge::ffi::ReplicationRuntime> {
  // A refusal from `runtime_of` is handed on as it is, so methods with arguments fail on a wrong
  // `self` or thread just as those that call `runtime_of` themselves.
  static std::expected<morva::edge::ffi::ReplicationRuntime*, Failure> get(PyObject* self) {
    return morva::edge::ffi::runtime_of(self);
  }
};

namespace morva::edge::ffi {
namespace {

// A replication pair's kind token, parsed.
struct PairKind {
  using value = std::string_view;
  static constexpr std::string_view stub = "str";
  // Takes the text only and does not judge it: an unknown kind such as "bogus" passes here and is
  // refused in `decode`. The result is a view that owns nothing, so it must be used while the
  // argument is alive.
  static std::expected<value, python::Failure> convert(PyObject* object, std::string_view name) {
    return python::extract_string_arg(object, name);
  }
  static std::expected<wire::EnvelopeKind, python::Failure> decode(value&& token) {
    return replication_kind(token);
  }
};

// The runtime's refusal as RuntimeError with its full text.
Outcome settled(const std::expected<void, ReplicationError>& result) {
  // Builds a Python error, so the interpreter lock must be held again by the time this is called.
  if (!result) return python::fail(replication_error_to_py(result.error().message(), result.error()));
  return call::as_none();
}

// ---- what the methods of this file raise ----

constexpr std::string_view REPLICATION_PEER_REFUSAL =
    "ValueError: \"expected tuple of length 2, but got tuple of length N\"\n"
    "EdgeInputRefused (a ValueError): a record kind that is not known (invalid_argument)\n"
    "EdgeRefused (a RuntimeError): the replication runtime refused the change, its message "
    "(replication_<kind>: replication_stopped, ...); EdgeTransient for replication_transport";
constexpr std::string_view REPLICATION_PEER_RAISES =
    python::raises_lines<call::RAISES_TYPE, REPLICATION_PEER_REFUSAL>;
// For the three methods without arguments: they parse no kind and turn no refusal of the runtime
// into an error.
constexpr std::string_view REPLICATION_STATE_RAISES = python::raises_lines<call::RAISES_TYPE>;

// The handle is checked before any argument is converted (after the binding).
constexpr python::Signature REGISTER_PEER{
    python::Method{.class_name = "ReplicationHandle",
                   .name = "register_peer",
                   .returns = "None",
                   .summary =
                       "Registers the pair as a Responder (it answers the rounds that peer opens), replacing "
                       "any registration of the pair; nothing once stopped.",
                   .raises_doc = REPLICATION_PEER_RAISES},
    python::arg<python::AfterSelf<python::Text>>("peer_key_id", "key id of the peer"),
    python::arg<python::AfterSelf<PairKind>>(
        "kind", "the record kind replicated with it, such as \"key\" or \"attestation\"")};
constexpr python::Signature REGISTER_INITIATOR_PEER{
    python::Method{.class_name = "ReplicationHandle",
                   .name = "register_initiator_peer",
                   .returns = "None",
                   .summary =
                       "Starts anti-entropy rounds with the pair at the cadence; an active Initiator is "
                       "left as it is.",
                   .raises_doc = REPLICATION_PEER_RAISES},
    python::arg<python::AfterSelf<python::Text>>("peer_key_id", "key id of the peer"),
    python::arg<python::AfterSelf<PairKind>>(
        "kind", "the record kind replicated with it, such as \"key\" or \"attestation\"")};
constexpr python::Signature REMOVE_PEER{
    python::Method{.class_name = "ReplicationHandle",
                   .name = "remove_peer",
                   .returns = "None",
                   .summary = "Stops the pair's rounds and removes its registration, whatever its role; an "
                              "unknown pair is no error.",
                   .raises_doc = REPLICATION_PEER_RAISES},
    python::arg<python::AfterSelf<python::Text>>("peer_key_id", "key id of the peer"),
    python::arg<python::AfterSelf<PairKind>>("kind", "the record kind of the pair")};
constexpr python::Signature SET_PEERS{
    python::Method{.class_name = "ReplicationHandle",
                   .name = "set_peers",
                   .returns = "None",
                   .summary = "Makes the Initiators exactly the desired pairs (adds first, then removals); "
                              "Responder-only pairs stay registered.",
                   .raises_doc = REPLICATION_PEER_RAISES},
    python::arg<python::AfterSelf<PeerPairs>>("desired",
                                              "the (peer_key_id, kind) pairs that should be Initiators")};

// Runs `op` on the runtime with the interpreter lock released.
template <class Operation>
Outcome without_lock(ReplicationRuntime& runtime, Operation op) {
  // Declared outside the block so that the outcome outlives the release. `op` runs with no
  // interpreter lock and so must touch no Python object; the operations below capture only C++
  // values converted beforehand. The block ends before `settled`, which needs the lock back to
  // make None or the exception.
  std::expected<void, ReplicationError> result;
  {
    const python::GilRelease released;
    result = op(runtime);
  }
  return settled(result);
}

Outcome register_peer(ReplicationRuntime& runtime, std::string peer_key_id, wire::EnvelopeKind kind) {
  // The return type is spelled out because this operation passes on no result from the runtime;
  // the empty return is the success that `without_lock` expects. Capturing by reference and moving
  // the key out are fine, since `without_lock` runs the operation once, before this function
  // returns.
  return without_lock(runtime, [&](ReplicationRuntime& r) -> std::expected<void, ReplicationError> {
    r.register_peer(PeerKey{std::move(peer_key_id), kind});
    return {};
  });
}

Outcome register_initiator_peer(ReplicationRuntime& runtime, std::string peer_key_id,
                                wire::EnvelopeKind kind) {
  // Unlike `register_peer`, the runtime's own result is returned, so a refusal reaches Python as
  // an exception.
  return without_lock(runtime, [&](ReplicationRuntime& r) {
    return r.register_initiator_peer(PeerKey{std::move(peer_key_id), kind});
  });
}

Outcome remove_peer(ReplicationRuntime& runtime, std::string peer_key_id, wire::EnvelopeKind kind) {
  return without_lock(
      runtime, [&](ReplicationRuntime& r) { return r.remove_peer(PeerKey{std::move(peer_key_id), kind}); });
}

Outcome set_peers(ReplicationRuntime& runtime, std::vector<PeerKey> desired) {
  // The whole list goes over in one call. An empty list is passed on like any other and so asks
  // for no Initiators at all.
  return without_lock(runtime, [&](ReplicationRuntime& r) { return r.set_peers(desired); });
}

// Takes `self` and not the runtime, so it makes the `runtime_of` check itself, before the lock is
// released. The handle keeps its shared_ptr after a stop, so later methods still reach a runtime,
// now stopped, and not a null pointer.
Outcome stop_body(PyObject* self) {
  auto runtime = runtime_of(self);
  MORVA_TRY(runtime);
  {
    const python::GilRelease released;
    (*runtime)->stop();
  }
  return call::as_none();
}

Outcome registered_count_body(PyObject* self) {
  auto runtime = runtime_of(self);
  MORVA_TRY(runtime);
  std::size_t count = 0;
  {
    const python::GilRelease released;
    // Only a plain number crosses back; the Python int is made after the block, with the lock
    // held.
    count = (*runtime)->registered_count();
  }
  return call::as_u64(count);
}

// One relationship's state as a dict (the keys are listed in STATUS_METHOD's summary).
Outcome status_entry(const replication::PeerStatus& status) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  // Takes over the reference `made`, which may be null when making the value failed; it then
  // returns false and leaves the interpreter's error pending. PyDict_SetItemString takes a
  // reference of its own, so the one held by `value` is dropped on return.
  const auto put = [&](const char* key, PyObject* made) -> bool {
    Ref value = Ref::steal(made);
    return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
  };
  // The length is passed along because a string_view need not end in a zero byte. The bytes are
  // read as UTF-8; invalid text gives null, which `put` reports as a failure.
  const auto text = [](std::string_view t) {
    return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
  };
  const auto count = [](std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); };
  const replication::CoordinatorProgress& p = status.progress;
  // The && chain stops at the first failure, and later values are not even made, so no further
  // Python call runs while an error is pending. The dict keeps this order of insertion.
  bool ok =
      put("peer_key_id", text(status.key.peer_key_id)) &&
      put("kind", text(wire::wire_name(status.key.kind))) &&
      put("role", text(status.role == replication::CoordinatorRole::Initiator ? "initiator" : "responder")) &&
      put("rounds_started", count(status.rounds_started)) &&
      put("rounds_complete", count(status.rounds_complete)) &&
      put("rounds_partial", count(status.rounds_partial)) &&
      put("rounds_timed_out", count(status.rounds_timed_out)) && put("records_sent", count(p.records_sent)) &&
      put("records_received", count(p.records_received)) &&
      put("records_refused", count(p.records_refused)) && put("still_to_come", count(p.still_to_come));
  if (ok) {
    if (p.last_heard) {
      ok = put("last_answer_at", text(to_rfc3339(*p.last_heard)));
    } else {
      // None is only borrowed here while `put` gives up a reference, so one is taken first. The
      // count goes up by one here, up by one for the dict and down by one when `put` returns,
      // leaving the dict's own.
      Py_INCREF(Py_None);
      ok = put("last_answer_at", Py_None);
    }
  }
  // Whichever step failed left its error pending; it is collected here, and the half-filled dict
  // is dropped with `dict`.
  if (!ok) return python::fail(python::fetch_pending_error());
  return dict;
}

Outcome status_body(PyObject* self) {
  auto runtime = runtime_of(self);
  MORVA_TRY(runtime);
  std::vector<replication::PeerStatus> statuses;
  {
    const python::GilRelease released;
    // A snapshot owned by this call: the dicts are built from it once the lock is back, so changes
    // to the runtime's peers in the meantime do not disturb the loop.
    statuses = (*runtime)->peer_status();
  }
  // Starts empty and grows by appending, so a failure midway drops a shorter but valid list, not
  // one with unfilled slots.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return python::fail(python::fetch_pending_error());
  for (const replication::PeerStatus& status : statuses) {
    auto entry = status_entry(status);
    MORVA_TRY(entry);
    // PyList_Append adds its own reference; the one in `entry` is released at the end of the turn.
    if (PyList_Append(list.get(), entry->get()) != 0) return python::fail(python::fetch_pending_error());
  }
  return list;
}

constexpr const char* REPLICATION_HANDLE_DOC =
    "The replication runtime started by Edge.start_replication: its Initiator and Responder peers, "
    "each a (peer_key_id, kind) pair, and what each has moved (status). Not constructible from Python.";

constexpr python::Method REGISTERED_COUNT_METHOD{
    .class_name = "ReplicationHandle",
    .name = "registered_count",
    .parameters = {},
    .returns = "int",
    .summary = "The registered pairs, Initiators and Responders alike; 0 once stopped.",
    .raises_doc = REPLICATION_STATE_RAISES};
constexpr python::Method STATUS_METHOD{
    .class_name = "ReplicationHandle",
    .name = "status",
    .parameters = {},
    .returns = "list[ReplicationPeerStatus]",
    .summary =
        "Each registered (peer_key_id, kind) pair's state, in key order, as a dict: peer_key_id, kind, "
        "role (\"initiator\" or \"responder\"); rounds_started, rounds_complete, rounds_partial and "
        "rounds_timed_out (an Initiator's rounds; 0 for a Responder); records_sent (envelopes delivered "
        "to the peer), records_received and records_refused (envelopes the peer delivered, admitted or "
        "refused here), still_to_come (envelopes the peer listed that this side still asks for); "
        "last_answer_at (the UTC time of the peer's last message as RFC 3339 text, or None). Empty once "
        "stopped.",
    .raises_doc = REPLICATION_STATE_RAISES};
constexpr python::Method STOP_METHOD{
    .class_name = "ReplicationHandle",
    .name = "stop",
    .parameters = {},
    .returns = "None",
    .summary = "Stops every round and waits for them; later calls do nothing.",
    .raises_doc = REPLICATION_STATE_RAISES};

// The type refers to this table rather than copying it, so it needs static storage. The all-null
// last entry marks its end.
PyMethodDef g_replication_handle_methods[] = {
    python::noargs_method<&registered_count_body>(REGISTERED_COUNT_METHOD),
    python::def<REGISTER_PEER, &register_peer>(),
    python::def<REGISTER_INITIATOR_PEER, &register_initiator_peer>(),
    python::def<REMOVE_PEER, &remove_peer>(),
    python::def<SET_PEERS, &set_peers>(),
    python::noargs_method<&status_body>(STATUS_METHOD),
    python::noargs_method<&stop_body>(STOP_METHOD),
    {nullptr, nullptr, 0, nullptr},
};

// The size and the dealloc slot must name the same value type, or the object's memory would not
// match what is destroyed in it. As Python cannot construct the class, handles come from
// `new_replication_handle`.
python::ClassDefinition define_replication_handle() {
  return {
      .qualified_name = "morva_edge.ReplicationHandle",
      .short_name = "ReplicationHandle",
      .doc = REPLICATION_HANDLE_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<ReplicationHandleValue>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&python::dealloc_instance<ReplicationHandleValue>)},
              {Py_tp_methods, static_cast<void*>(g_replication_handle_methods)},
          },
  };
}

// One cell, made on the first call, serves the type check in `runtime_of`, the making of handles
// and `replication_handle_type`, so all three speak of the same type.
python::TypeCell& replication_handle_type_cell() {
  static python::TypeCell cell(&define_replication_handle);
  return cell;
}

}  // namespace

// Shared by the single `kind` argument and the pairs of a list, so an unknown token is refused
// with the same error in both.
std::expected<wire::EnvelopeKind, python::Failure> replication_kind(std::string_view token) {
  auto kind = wire::trust_kind_from_name(token);
  if (!kind) return python::fail(edge_call_failure("invalid_argument", kind.error().text()));
  return *kind;
}

// Turns a Python sequence of (peer, kind) tuples into keys, in the given order and with duplicates
// kept. For [("a", "bogus"), ("b", 5)] the first pass fails on the 5, so the caller sees the type
// error and not the refusal of "bogus". An empty sequence gives an empty vector.
std::expected<std::vector<PeerKey>, python::Failure> replication_pairs(PyObject* object,
                                                                       std::string_view name) {
  // Adds the argument's name to failures that lack it. `extract_string_arg` is given the name
  // directly, so its failures are returned without this step.
  const auto refused = [&](python::Failure failure) {
    return std::unexpected(python::annotate_argument_error(std::move(failure), name));
  };
  if (auto checked = python::check_tuple_sequence_arg(object, name); !checked)
    return std::unexpected(std::move(checked.error()));
  const Py_ssize_t count = PySequence_Size(object);
  // Must precede the reserve below: -1 cast to an unsigned size would ask for an enormous
  // allocation.
  if (count < 0) return refused(python::fetch_pending_error());
  // Every pair is read before any kind is judged, so a type error wins over a bad token.
  std::vector<std::pair<std::string, std::string>> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The length was read once, and a sequence may shrink while it is read; a missing item then
    // fails here as a Python error. Items added past `count` are not read.
    Ref item = Ref::steal(PySequence_GetItem(object, i));
    if (!item) return refused(python::fetch_pending_error());
    if (!PyTuple_Check(item.get()))
      return refused(python::Failure{python::downcast_error(item.get(), "PyTuple")});
    // ("a", "key", "x") is refused with "expected tuple of length 2, but got tuple of length 3".
    if (PyTuple_Size(item.get()) != 2)
      return refused(python::Failure{PyErrorValue::value_error(
          fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_Size(item.get())))});
    std::array<std::string, 2> pair;
    for (Py_ssize_t j = 0; j < 2; ++j) {
      auto text = python::extract_string_arg(PyTuple_GetItem(item.get(), j), name);
      MORVA_TRY(text);
      // Copied into an owned string, because the text belongs to a tuple element that may go away
      // once `item` is released.
      pair[static_cast<std::size_t>(j)] = std::string(*text);
    }
    texts.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  std::vector<PeerKey> pairs;
  pairs.reserve(texts.size());
  for (auto& [peer, token] : texts) {
    auto kind = replication_kind(token);
    MORVA_TRY(kind);
    pairs.push_back({std::move(peer), *kind});
  }
  return pairs;
}

// `runtime` must not be null: the methods use the pointer from `runtime_of` without checking it.
// Call this on the thread that is to use the handle, since the value made here carries the thread
// binding that `runtime_of` checks.
Outcome new_replication_handle(std::shared_ptr<ReplicationRuntime> runtime) {
  return python::new_object(replication_handle_type_cell(), "ReplicationHandle",
                            ReplicationHandleValue(std::move(runtime)));
}

TypeResult replication_handle_type() { return replication_handle_type_cell().get(); }

}  // namespace morva::edge::ffi
