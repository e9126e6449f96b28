// The lifecycle group of `Engine`: close, another handle, the consumer registry, the change feed,
// the disk-pressure state and trust threshold, the three properties and the capsule exporters.
// These run on the calling thread with the interpreter lock held (released only to wait for the
// slot's lock); registry locks are never held while Python code runs.
#include "base/fatal_report.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/process_exit.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/python/log_bridge.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/engine/queue/outbound_queue_of.hpp"
#include "persist/ffi/boxed_capsules.hpp"
#include "persist/ffi/capsule_objects.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/engine_slot.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/ffi/exceptions.hpp"
#include "persist/store/queue/outbound_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unistd.h>
#include <vector>

namespace morva::persist::ffi {
namespace {

using call::as_bool;
using python::fail;
using python::Failure;
using python::Outcome;
using python::PyErrorValue;
using python::Ref;

// The reference points into the Python object itself, so it holds only while `self` is alive.
// There is no closed or fork check here: the methods that must refuse a closed engine go through
// `alive_engine`, while `close`, `unsubscribe` and the properties use this on purpose.
const PyEngine& engine_of(PyObject* self) { return python::instance_of<PyEngine>(self)->value(); }

// A null from CPython means an exception is pending; it is moved into the returned Failure, so no
// caller of this helper has to look at the interpreter's error state.
Outcome py_u64(std::uint64_t value) {
  Ref out = Ref::steal(PyLong_FromUnsignedLongLong(value));
  if (!out) return fail(python::fetch_pending_error());
  return out;
}

// An exact, case-sensitive match. `register_consumer`, `subscribe` and `publish_change` refuse a
// name that fails it, while `substrate_owner` does not ask and simply finds no owner.
bool known_substrate(std::string_view name) {
  return std::ranges::find(KNOWN_SUBSTRATES, name) != std::end(KNOWN_SUBSTRATES);
}

// Lists the accepted families from KNOWN_SUBSTRATES itself, so the message follows that table when
// a family is added.
PyErrorValue unknown_substrate(std::string_view name) {
  const std::vector<std::string> known(std::begin(KNOWN_SUBSTRATES), std::end(KNOWN_SUBSTRATES));
  return PyErrorValue::value_error(fmt::format("unknown substrate family {} — must be one of {}",
                                               text::debug_str(name), text::debug_list(known)));
}

// ---- what the methods of this file raise ----

constexpr std::string_view CLOSE_REFUSAL =
    "EngineInUse (RuntimeError): \"close() refused — N consumer(s) still registered: [...]. ...\" unless "
    "force "
    "is true";
constexpr std::string_view CONSUMER_REFUSAL =
    "ValueError: \"consumer name must be non-empty\", \"unknown substrate family ... — must be one of ...\"\n"
    "RuntimeError: \"consumer registry full (...) — ...\"";
constexpr std::string_view CALLBACK_REFUSAL = "ValueError: \"callback must be callable\"";
constexpr std::string_view SUBSTRATE_REFUSAL =
    "ValueError: \"unknown substrate family ... — must be one of [...]\"";
constexpr std::string_view CAPSULE_FAILURE = "LensQueryError: the capsule could not be made";
constexpr std::string_view LOCAL_SIGNER_CAPSULE_REFUSAL =
    "ValueError: \"local_signer_unavailable\" when the engine was built without local_key_id and "
    "local_key_path";
constexpr std::string_view TRUST_SCORING_CAPSULE_REFUSAL =
    "ValueError: \"trust_scoring_unavailable\": this engine exports no trust-scoring hook (the edge runs "
    "without one)";

// The joined texts are built at compile time from the constants above. A std::string_view cannot
// be a template argument by value, so the pieces are bound by reference and must stay at namespace
// scope, where they have static storage.
constexpr std::string_view CLOSE_RAISES = python::raises_lines<call::RAISES_TYPE, CLOSE_REFUSAL>;
constexpr std::string_view CONSUMER_RAISES =
    python::raises_lines<call::RAISES_TYPE, CONSUMER_REFUSAL, call::RAISES_STATE>;
constexpr std::string_view SUBSCRIBE_RAISES =
    python::raises_lines<call::RAISES_TYPE, SUBSTRATE_REFUSAL, CALLBACK_REFUSAL, call::RAISES_STATE>;
constexpr std::string_view PUBLISH_RAISES =
    python::raises_lines<call::RAISES_TYPE, SUBSTRATE_REFUSAL, call::RAISES_STATE>;
constexpr std::string_view STATE_RAISES = python::raises_lines<call::RAISES_TYPE, call::RAISES_STATE>;
constexpr std::string_view THRESHOLD_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_FLOAT, call::RAISES_STATE>;
constexpr std::string_view CAPSULE_RAISES = python::raises_lines<CAPSULE_FAILURE, call::RAISES_STATE>;
constexpr std::string_view LOCAL_SIGNER_CAPSULE_RAISES =
    python::raises_lines<LOCAL_SIGNER_CAPSULE_REFUSAL, CAPSULE_FAILURE, call::RAISES_STATE>;
constexpr std::string_view TRUST_SCORING_CAPSULE_RAISES =
    python::raises_lines<TRUST_SCORING_CAPSULE_REFUSAL, call::RAISES_STATE>;

// ---- close ----

constexpr python::Signature CLOSE{
    python::Method{
        .class_name = "Engine",
        .name = "close",
        .returns = "None",
        .summary =
            "Close the process-wide engine: every handle then raises EngineClosed. Refused while consumers "
            "are\nregistered unless force is true. Operations already running finish. An edge started over "
            "the\n"
            "engine is closed first: its workers stop and its later calls raise EngineClosed. Closing a "
            "closed\n"
            "engine does nothing.",
        .raises_doc = CLOSE_RAISES},
    python::arg<python::Bool>("force", "True: close even while consumers are registered", "False")};

// Works in two stages: under the registry's lock it decides, marks the engine closed and takes the
// edge closers; then, with no registry lock held, it runs the closers and empties the process
// slot. A refusal returns before anything has changed. It uses `engine_of`, so a handle that is
// already closed does not raise EngineClosed here.
Outcome close_engine(PyObject* self, bool force) {
  const PyEngine& engine = engine_of(self);
  std::map<std::uint64_t, std::function<void()>> closers;
  {
    // The consumer check and the closed flag share this one critical section. `register_consumer`
    // tests the flag under the same mutex, so a concurrent registration is either counted here or
    // finds the engine closed; it cannot slip in between.
    const std::lock_guard lock(engine.consumers->mutex);
    if (!force && !engine.consumers->consumers.empty()) {
      std::string names;
      for (const auto& [name, entry] : engine.consumers->consumers) {
        if (!names.empty()) names += ", ";
        names += name;
      }
      // With consumers "edge" and "lens" registered the text begins "close() refused — 2
      // consumer(s) still registered: [edge, lens]".
      std::string message = fmt::format(
          "close() refused — {} consumer(s) still registered: [{}]. Each adapter must deregister_consumer() "
          "on "
          "teardown, or pass force=True to close anyway.",
          engine.consumers->consumers.size(), names);
      // Copied before `message` is moved into the error on the next line; the token's detail needs
      // the same text.
      std::string detail = message;
      return fail(PyErrorValue::lazy(&engine_in_use_class, std::move(message))
                      .with_token("engine_in_use", std::move(detail)));
    }
    // Handles of this engine share the flag, so this store closes them all at once. It comes
    // before the closers run, so work that arrives while the edges are stopping already sees a
    // closed engine.
    engine.closed->store(true);
    // Swapping with an empty map leaves none behind, so a second or concurrent `close` cannot run
    // the same closer again, and the closers can run after the mutex is released.
    closers.swap(engine.consumers->edge_closers);
  }
  std::shared_ptr<EngineCell> taken;
  {
    // `take_if` may wait for the slot's lock, and a constructor that holds that lock needs the
    // interpreter lock back before it can finish. Waiting here with the interpreter lock held
    // would deadlock the two threads.
    const python::GilRelease released;
    // The edges over the engine stop first: their workers would otherwise go on against a closed
    // store. Without the interpreter lock: a closer waits for the edge's lease heartbeat.
    for (auto& [id, close_edge] : closers) close_edge();
    // The slot is asked with this engine's own closed flag, because by now another thread may have
    // put a newly built engine there, and that one must stay.
    taken = engine_singleton().take_if(engine.closed);
    release_taken(std::move(taken));  // after the slot's lock, without the interpreter lock
  }
  return python::none();
}

// ---- context manager: `with Engine(...) as engine:` closes it at the end of the block ----

Outcome enter_body(PyObject* self) {
  // Entering a block with a closed handle fails here, before the body of the `with` runs. On
  // success the same object comes back with a new reference, not another handle, so the block's
  // end closes the very engine it was entered with.
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return Ref::borrow(self);
}

constexpr python::Signature EXIT{
    python::Method{.class_name = "Engine",
                   .name = "__exit__",
                   .returns = "None",
                   .summary = "Calls close() (refused, as close() is, while consumers are registered); "
                              "an exception of the with\nblock propagates.",
                   .raises_doc = CLOSE_RAISES},
    python::EXIT_TYPE, python::EXIT_VALUE, python::EXIT_TRACEBACK};

// The exception arguments are ignored: the result is None, which is false to Python, so an
// exception of the block is not swallowed. The close is never forced, so a consumer left
// registered makes the end of the block raise EngineInUse.
Outcome exit_block(PyObject* self, PyObject* /*exc_type*/, PyObject* /*exc_value*/, PyObject* /*traceback*/) {
  return close_engine(self, false);
}

// ---- engine_handle ----

Outcome engine_handle_body(PyObject* self) {
  // The new object is made with the caller's own type, so a subclass of Engine gets an instance of
  // that subclass. It shares the engine, so closing either handle closes both.
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return new_engine_object(Py_TYPE(self), (*engine)->share());
}

// ---- consumers ----

constexpr python::Signature REGISTER{
    python::Method{
        .class_name = "Engine",
        .name = "register_consumer",
        .returns = "None",
        .summary =
            "Record an in-process consumer and the substrate families it claims (replaces an earlier entry).",
        .raises_doc = CONSUMER_RAISES},
    python::arg<python::Str>("name", "the consumer's name"),
    python::arg<python::OptionalStrList>("substrates", "the substrate families it claims; None: none",
                                         "None")};

// The result tells a first removal from a repeated one, so a teardown path may call this twice
// without an error.
constexpr python::Signature DEREGISTER_CONSUMER{
    python::Method{.class_name = "Engine",
                   .name = "deregister_consumer",
                   .returns = "bool",
                   .summary = "Forget a consumer; whether it was registered.",
                   .raises_doc = STATE_RAISES},
    python::arg<python::Str>("name", "the consumer's name")};

constexpr python::Signature OWNER{
    python::Method{.class_name = "Engine",
                   .name = "substrate_owner",
                   .returns = "str | None",
                   .summary = "The smallest consumer name claiming the substrate, or None.",
                   .raises_doc = STATE_RAISES},
    python::arg<python::Str>("substrate", "the substrate family")};

// The arguments are checked before the lock is taken, and nothing is stored until every check has
// passed, so a refused call leaves an earlier entry of the same name as it was.
Outcome register_consumer(const PyEngine& engine, std::string_view name,
                          std::optional<std::vector<std::string>> claimed) {
  // None and an empty list mean the same: the consumer is registered and blocks an unforced
  // `close`, but `substrate_owner` never returns it.
  std::vector<std::string> substrates = claimed ? std::move(*claimed) : std::vector<std::string>();
  if (name.empty()) return fail(PyErrorValue::value_error("consumer name must be non-empty"));
  // The limit counts bytes, not characters: a name with accented letters reaches it sooner than
  // its length in Python suggests.
  if (name.size() > MAX_CONSUMER_NAME_BYTES)
    return fail(PyErrorValue::value_error(
        fmt::format("consumer name too long ({} bytes, max {})", name.size(), MAX_CONSUMER_NAME_BYTES)));
  for (const std::string& substrate : substrates)
    if (!known_substrate(substrate)) return fail(unknown_substrate(substrate));
  // std::unique drops only neighbouring duplicates, so the sort must come first: claims b, a, b
  // become a, b, b and then a, b. `list_consumers` shows them in this order.
  std::ranges::sort(substrates);
  substrates.erase(std::unique(substrates.begin(), substrates.end()), substrates.end());

  ConsumerRegistry& registry = *engine.consumers;
  const std::lock_guard lock(registry.mutex);
  // Tested inside the lock because `close_engine` sets the flag inside it. A test made before the
  // lock could pass and then add a consumer to an engine that has just been closed.
  if (engine.closed->load()) return fail(engine_closed_error("register_consumer on a closed engine"));
  const std::string key(name);
  // The limit applies to new names only. When the registry holds MAX_CONSUMERS entries, a consumer
  // already in it can still register again, since that replaces its entry and adds none.
  if (!registry.consumers.contains(key) && registry.consumers.size() >= MAX_CONSUMERS)
    return fail(
        PyErrorValue::runtime_error(fmt::format("consumer registry full ({}) — a consumer is likely leaking "
                                                "registrations without deregister_consumer()",
                                                MAX_CONSUMERS)));
  // The whole entry is replaced: the earlier claims are not merged with the new ones, and
  // `registered_at` becomes the time of this call.
  registry.consumers[key] = ConsumerEntry{std::move(substrates), Timestamp::now()};
  return python::none();
}

// Names are unique keys, so `erase` removes one entry or none, and comparing with 1 gives the
// answer. An unknown name is False, not an error.
Outcome deregister_consumer(const PyEngine& engine, std::string_view name) {
  ConsumerRegistry& registry = *engine.consumers;
  const std::lock_guard lock(registry.mutex);
  return as_bool(registry.consumers.erase(std::string(name)) == 1);
}

// Several consumers may claim one substrate, as registration does not refuse an overlap; the
// smallest name then wins whatever the order of registration. If "lens" registered first and
// "edge" later, both claiming it, the answer is "edge".
Outcome substrate_owner(const PyEngine& engine, std::string_view substrate) {
  ConsumerRegistry& registry = *engine.consumers;
  std::optional<std::string> owner;
  {
    const std::lock_guard lock(registry.mutex);
    for (const auto& [name, entry] : registry.consumers) {  // names in byte order: the first is the smallest
      if (std::ranges::find(entry.substrates, substrate) != entry.substrates.end()) {
        // Copied out rather than kept as a reference: once the lock is released, another thread
        // may erase the entry the name belongs to.
        owner = name;
        break;
      }
    }
  }
  if (!owner) return python::none();
  return python::make_str(*owner);
}

// The JSON is written into a C++ string while the lock is held, which runs no Python code; the
// Python string is made only after the lock is gone. With no consumers the text is an empty
// object.
Outcome list_consumers_body(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  std::string out;
  {
    ConsumerRegistry& registry = *(*engine)->consumers;
    const std::lock_guard lock(registry.mutex);
    json::TextWriter writer(out);
    writer.begin_object();
    for (const auto& [name, entry] : registry.consumers) {
      writer.key(name);
      writer.begin_object();
      writer.key("registered_at");
      writer.string(to_rfc3339(entry.registered_at, Rfc3339Form::utc_offset));
      writer.key("substrates");
      writer.begin_array();
      for (const std::string& substrate : entry.substrates) writer.string(substrate);
      writer.end_array();
      writer.end_object();
    }
    writer.end_object();
  }
  return python::make_str(out);
}

// ---- change feed ----

constexpr python::Signature SUBSCRIBE{
    python::Method{.class_name = "Engine",
                   .name = "subscribe",
                   .returns = "int",
                   .summary = "Call callback(substrate, event_json) for each change published on "
                              "the substrate; the subscription id.",
                   .raises_doc = SUBSCRIBE_RAISES},
    python::arg<python::Str>("substrate", "the substrate family whose changes are wanted"),
    python::arg<python::Object>("callback",
                                "called as callback(substrate, event_json) on the publishing thread")
        .typed("Callable[..., Any]")};

// Takes only the id, so any handle of the engine may end a subscription that another handle made.
constexpr python::Signature UNSUBSCRIBE{
    python::Method{.class_name = "Engine",
                   .name = "unsubscribe",
                   .returns = "bool",
                   .summary = "End a subscription; whether it existed.",
                   .raises_doc = STATE_RAISES},
    python::arg<python::U64>("subscription_id", "the id subscribe returned")};

constexpr python::Signature PUBLISH{
    python::Method{
        .class_name = "Engine",
        .name = "publish_change",
        .returns = "int",
        .summary = "Call the substrate's subscribers in id order on this thread; the number called.",
        .raises_doc = PUBLISH_RAISES},
    python::arg<python::Str>("substrate", "the substrate family changed"),
    python::arg<python::Str>("event_json", "the change, JSON text handed to each subscriber")};

// Both arguments are checked before the registry is touched. The callback is only tested for being
// callable: a wrong number of parameters shows at the first publish, where it is logged as a
// raised exception.
Outcome subscribe(const PyEngine& engine, std::string_view substrate, PyObject* callback) {
  if (!known_substrate(substrate)) return fail(unknown_substrate(substrate));
  if (PyCallable_Check(callback) == 0) return fail(PyErrorValue::value_error("callback must be callable"));
  SubscriptionRegistry& registry = *engine.subscriptions;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(registry.mutex);
    // Each call adds an entry, even for a callback and substrate already subscribed; that callback
    // is then called once for each entry, and each counts towards this limit.
    if (registry.entries.size() >= MAX_SUBSCRIPTIONS)
      return fail(
          PyErrorValue::runtime_error(fmt::format("subscription registry full ({}) — a consumer is likely "
                                                  "leaking subscriptions without unsubscribe()",
                                                  MAX_SUBSCRIPTIONS)));
    // The counter only moves forward here, so an id freed by `unsubscribe` is not given to a later
    // subscription, and a stale id cannot end someone else's.
    id = registry.next_id++;
    // The entry stores a raw pointer, and this reference is what keeps the callback alive for it;
    // `unsubscribe` gives it back. Taking a reference runs no Python code, so it may be done under
    // the lock.
    Py_INCREF(callback);
    registry.entries.emplace(id, Subscription{std::string(substrate), callback});
  }
  return py_u64(id);
}

// No alive check: a subscription ends on a closed engine too.
Outcome unsubscribe(PyObject* self, std::uint64_t id) {
  // The pointer is moved out of the entry together with the reference the registry owned. An
  // unknown id leaves it null, which makes the release below a no-op and the answer False.
  SubscriptionRegistry& registry = *engine_of(self).subscriptions;
  PyObject* callback = nullptr;
  {
    const std::lock_guard lock(registry.mutex);
    auto found = registry.entries.find(id);
    if (found != registry.entries.end()) {
      callback = found->second.callback;
      registry.entries.erase(found);
    }
  }
  Py_XDECREF(callback);  // after the registry's lock: a finaliser may call back in
  // The pointer may dangle after the release above. It is only compared with null here and must
  // not be used for anything else.
  return as_bool(callback != nullptr);
}

// Works on a snapshot: the matching callbacks are collected under the lock, each with its own
// reference, and called after it is released. A callback may therefore subscribe, unsubscribe or
// publish itself without deadlock. One that is unsubscribed during the pass is still called in it,
// and one that is added waits for the next. The event text is passed on without being parsed.
Outcome publish_change(const PyEngine& engine, std::string_view substrate, std::string_view event) {
  if (!known_substrate(substrate)) return fail(unknown_substrate(substrate));

  // The references keep each callback alive even if an earlier one in the same pass unsubscribes
  // it and drops the registry's reference.
  std::vector<Ref> callbacks;
  {
    SubscriptionRegistry& registry = *engine.subscriptions;
    const std::lock_guard lock(registry.mutex);
    for (const auto& [id, entry] : registry.entries)
      if (entry.substrate == substrate) callbacks.push_back(Ref::borrow(entry.callback));
  }
  for (const Ref& callback : callbacks) {
    Outcome substrate_text = python::make_str(substrate);
    // A string that cannot be made ends the publish with that error, and the remaining subscribers
    // are not called. That differs from a callback that raises, which ends only its own call.
    if (!substrate_text) return substrate_text;
    Outcome event_text = python::make_str(event);
    if (!event_text) return event_text;
    Ref result = Ref::steal(
        PyObject_CallFunctionObjArgs(callback.get(), substrate_text->get(), event_text->get(), nullptr));
    // The callback's return value is dropped with `result`; only a null, meaning it raised, needs
    // handling.
    if (result) continue;
    python::log_pending_exception(ERROR_LOG_TARGET, log::LogLevel::Warn,
                                  "change-feed subscriber callback raised; continuing",
                                  {{"substrate", substrate}});
  }
  // Counts the calls made, including those that raised: with three subscribers of which the second
  // fails, the result is 3.
  return py_u64(callbacks.size());
}

Outcome list_subscriptions_body(PyObject* self) {
  // The order is that of text, not of numbers: ids 2 and 10 are written as "10", then "2".
  std::map<std::string, std::string> by_text;  // ids written in decimal, in byte order of that text
  {
    SubscriptionRegistry& registry = *engine_of(self).subscriptions;
    const std::lock_guard lock(registry.mutex);
    for (const auto& [id, entry] : registry.entries) by_text.emplace(std::to_string(id), entry.substrate);
  }
  std::string out;
  json::TextWriter writer(out);
  writer.begin_object();
  for (const auto& [id, substrate] : by_text) {
    writer.key(id);
    writer.string(substrate);
  }
  writer.end_object();
  return python::make_str(out);
}

// ---- engine-wide settings ----

constexpr python::Signature THRESHOLD{
    python::Method{.class_name = "Engine",
                   .name = "set_trust_threshold",
                   .returns = "None",
                   .summary = "The write admission's trust threshold, clamped to 0.0..1.0.",
                   .raises_doc = THRESHOLD_RAISES},
    python::arg<python::FiniteFloat>("threshold", "the trust a writer needs, 0.0 to 1.0 (clamped); finite")};

// Takes the value as an Outcome so that a call which makes an object can be passed straight in,
// its failure coming out unchanged. PyDict_SetItemString takes its own reference, so the one held
// by `value` is released on return. The dict in the result only signals success; callers use the
// one they hold.
Outcome dict_set(PyObject* dict, const char* key, Outcome value) {
  if (!value) return value;
  if (PyDict_SetItemString(dict, key, value->get()) != 0) return fail(python::fetch_pending_error());
  return Ref::borrow(dict);
}

// The handle is checked first, then the process's cell is fetched, since the monitor belongs to
// the engine and not to the handle.
Outcome disk_pressure_state_body(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto cell = engine_cell_or_error();
  MORVA_TRY(cell);
  std::shared_ptr<engine::DiskPressureMonitor> monitor;
  {
    // Held only to copy the pointer. The copy keeps the monitor alive through the poll even if the
    // cell lets go of it meanwhile, and the poll itself does not hold up other users of the mutex.
    const std::lock_guard lock((*cell)->disk_mutex);
    monitor = (*cell)->disk_monitor;
  }
  engine::DiskPressureSnapshot snapshot;
  // Without a monitor the default snapshot is reported and "active" is False; a caller must read
  // that key first, because the other figures then measure nothing.
  if (monitor) snapshot = monitor->poll();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return fail(python::fetch_pending_error());
  // Each step returns on its first failure, and `dict` then releases the half-filled dictionary,
  // so Python gets either the six keys or an exception.
  if (auto r = dict_set(dict.get(), "active", as_bool(monitor != nullptr)); !r) return r;
  if (auto r = dict_set(dict.get(), "free_bytes", py_u64(snapshot.free_bytes)); !r) return r;
  if (auto r = dict_set(dict.get(), "tier", python::make_str(engine::tier_name(snapshot.tier))); !r) return r;
  if (auto r = dict_set(dict.get(), "refuses_proxy_writes", as_bool(snapshot.refuses_proxy_writes)); !r)
    return r;
  if (auto r = dict_set(dict.get(), "refuses_proxy_serves", as_bool(snapshot.refuses_proxy_serves)); !r)
    return r;
  if (auto r = dict_set(dict.get(), "force_evicts_proxy", as_bool(snapshot.force_evicts_proxy)); !r) return r;
  return dict;
}

Outcome set_trust_threshold(const PyEngine& /*engine*/, double threshold) {
  auto cell = engine_cell_or_error();
  MORVA_TRY(cell);
  const double stored = std::clamp(threshold, 0.0, 1.0);
  {
    const std::unique_lock lock((*cell)->replication_mutex);
    (*cell)->replication.trust_threshold = stored;
  }
  return python::none();
}

// ---- capsule exporters: the alive and fork checks first, so a forked child never gets a
// capsule over a runtime whose threads stayed in the parent ----

Outcome lens_query_failure(std::string_view method, Failure failure) {
  // Turns a failure of any kind into a LensQueryError whose text is the method's name and the
  // cause, such as "executor_capsule: out of memory". A Python error is first made into a real
  // exception object so that its `str()` can be read; if that yields nothing, the last return
  // supplies "unknown error".
  if (auto* error = std::get_if<PyErrorValue>(&failure)) {
    if (auto made = std::move(*error).materialize(); made && made->value() != nullptr) {
      Ref text = Ref::steal(PyObject_Str(made->value()));
      Py_ssize_t size = 0;
      // The buffer belongs to `text`, which must outlive the formatting below. The explicit size
      // keeps text after an embedded null character.
      const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
      // `str()` may raise, and so may the conversion to UTF-8, for a lone surrogate for instance.
      // That exception must not stay pending beside the LensQueryError returned here.
      PyErr_Clear();
      return fail(PyErrorValue::lazy(&lens_query_error_class,
                                     fmt::format("{}: {}", method,
                                                 utf8 ? std::string_view(utf8, static_cast<std::size_t>(size))
                                                      : std::string_view("unknown error"))));
    }
  }
  if (auto* fault = std::get_if<python::Fault>(&failure))
    return fail(PyErrorValue::lazy(&lens_query_error_class,
                                   fmt::format("{}: {}", method, fault->message.value_or(""))));
  return fail(PyErrorValue::lazy(&lens_query_error_class, fmt::format("{}: unknown error", method)));
}

// `cell` is a pointer to member that names which of the handle's cached capsules is meant, so one
// body serves the four operation capsules. The alive check comes before the cache is read: a
// handle that already holds a capsule still refuses to give it out once the engine is closed or
// the process has forked.
template <class Make>
Outcome cached_capsule(PyObject* self, python::Ref CapsuleCells::* cell, std::string_view method, Make make) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  python::Ref& stored = (*engine)->capsules.get()->*cell;
  // Later calls on this handle return the same object with a new reference. A handle from
  // `engine_handle` has its own cells and makes its own capsule.
  if (stored) return Ref::borrow(stored.get());
  Outcome made = make(**engine);
  // Nothing is stored on failure, so the next call tries again.
  if (!made) return lens_query_failure(method, std::move(made.error()));
  // Two references exist from here on: the cell keeps one for as long as the handle lives, and
  // `made` passes the other to the caller.
  stored = Ref::borrow(made->get());
  return made;
}

Outcome executor_capsule_body(PyObject* self) {
  return cached_capsule(self, &CapsuleCells::executor, "executor_capsule",
                        [](const PyEngine& e) { return make_executor_capsule(e.handles.runtime); });
}

Outcome signer_ops_capsule_body(PyObject* self) {
  return cached_capsule(self, &CapsuleCells::signer_ops, "signer_ops_capsule", [](const PyEngine& e) {
    // The parts come from two signers: the id and the main signer are the keyring's, while the
    // post-quantum signer can only come from the local one and stays null without it.
    // `keyring_signer_capsule_body` builds its handle the same way, so change both together.
    SignerParts parts{e.handles.signing_key_id, e.handles.signer, nullptr};
    if (e.handles.local_signer) parts.pqc = e.handles.local_signer->pqc_signer();
    return make_signer_ops_capsule(std::move(parts));
  });
}

Outcome outbound_queue_ops_capsule_body(PyObject* self) {
  return cached_capsule(self, &CapsuleCells::outbound_queue_ops, "outbound_queue_ops_capsule",
                        [](const PyEngine& e) {
                          auto queue = engine::outbound_queue_of(e.handles.backend);
                          return make_outbound_queue_ops_capsule(std::move(queue));
                        });
}

Outcome directory_ops_capsule_body(PyObject* self) {
  return cached_capsule(self, &CapsuleCells::directory_ops, "directory_ops_capsule", [](const PyEngine& e) {
    // The engine's closed flag goes in along with the backend, since the capsule can outlive the
    // handle that made it and the backend alone does not tell that the engine was closed.
    return make_directory_ops_capsule(e.handles.backend, e.closed);
  });
}

// The older capsules: a boxed in-process object for a consumer built from these same sources,
// a new capsule per call. The destructor finds the box by the capsule's own name and frees it
// without the interpreter lock (the last runtime reference joins worker threads).
template <class Box>
void boxed_capsule_destructor(PyObject* capsule) noexcept {
  // The cast is right only if `Box` is the type `boxed_capsule` allocated; that function names
  // both in one place. Do not set this destructor on a capsule made elsewhere.
  auto* box = static_cast<Box*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (box == nullptr) {
    // A failed lookup leaves an exception pending, and a destructor has no caller to report it to;
    // left in place, it would surface in unrelated Python code.
    PyErr_Clear();
    return;
  }
  // The interpreter calls this as a C function, through which no C++ exception may pass, so one
  // ends the process with a report.
  try {
    const python::GilRelease released;
    delete box;
  } catch (...) {
    fatal::abort_on_exception("a capsule's cleanup threw");
  }
}

// The box is a copy or a shared reference owned by the capsule alone, so what it holds stays alive
// until the capsule is collected, even after `close`. PyCapsule_New keeps the `name` pointer
// without copying the text, so pass a string literal or something else that outlives the capsule.
template <class Box>
Outcome boxed_capsule(const char* name, Box value) {
  auto* box = new Box(std::move(value));
  PyObject* capsule = PyCapsule_New(box, name, &boxed_capsule_destructor<Box>);
  if (capsule == nullptr) {
    // No capsule exists, so its destructor will never run and the box has to be freed here.
    delete box;
    return fail(python::fetch_pending_error());
  }
  return Ref::steal(capsule);
}

// Like `cached_capsule` but with no cache: the alive check, then a fresh capsule, then the
// translation of failures. An error that already holds a Python exception object, as one fetched
// from the interpreter does, becomes a LensQueryError; one that is still only a description passes
// through with its own class.
template <class Make>
Outcome older_capsule(PyObject* self, std::string_view method, Make make) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  Outcome made = make(**engine);
  if (!made) {
    if (auto* error = std::get_if<PyErrorValue>(&made.error()); error != nullptr && error->value() == nullptr)
      return made;  // the "unavailable" refusals stay ValueError
    return lens_query_failure(method, std::move(made.error()));
  }
  return made;
}

std::shared_ptr<const federation::FederationDirectory> directory_pointer(
    const engine::BackendDispatch& backend) {
  // The lambda's explicit return type converts whichever backend is held to the same base pointer,
  // which shares ownership with the engine. A backend added to the variant must be a shared
  // pointer convertible to it, or this does not compile.
  return std::visit(
      [](const auto& held) -> std::shared_ptr<const federation::FederationDirectory> { return held; },
      backend);
}

Outcome federation_directory_capsule_body(PyObject* self) {
  return older_capsule(self, "federation_directory_capsule", [](const PyEngine& e) {
    // The box holds the base pointer, not the backend variant the next two capsules hold. A
    // consumer casts the raw address back to the exact boxed type, so changing what is passed here
    // breaks it without a compile error on this side.
    return boxed_capsule("morva_persist::federation_directory", directory_pointer(e.handles.backend));
  });
}

Outcome outbound_queue_capsule_body(PyObject* self) {
  return older_capsule(self, "outbound_queue_capsule", [](const PyEngine& e) {
    // The same backend handle is boxed here and in `blob_storage_capsule_body`; only the capsule's
    // name differs, and a consumer has to ask for the matching one, because PyCapsule_GetPointer
    // compares names.
    return boxed_capsule("morva_persist::outbound_queue", e.handles.backend);
  });
}

Outcome blob_storage_capsule_body(PyObject* self) {
  return older_capsule(self, "blob_storage_capsule", [](const PyEngine& e) {
    return boxed_capsule("morva_persist::blob_storage", e.handles.backend);
  });
}

Outcome keyring_signer_capsule_body(PyObject* self) {
  return older_capsule(self, "keyring_signer_capsule", [](const PyEngine& e) {
    // The second member is the post-quantum signer; null tells the consumer that the engine has no
    // local signer to take it from.
    KeyringSignerHandle handle{e.handles.signer, nullptr, e.handles.signing_key_id};
    if (e.handles.local_signer) handle.pqc = e.handles.local_signer->pqc_signer();
    return boxed_capsule("morva_persist::keyring_signer", std::move(handle));
  });
}

Outcome runtime_handle_capsule_body(PyObject* self) {
  return older_capsule(self, "runtime_handle_capsule", [](const PyEngine& e) {
    // The capsule shares ownership of the runtime, so the runtime outlives the engine for as long
    // as a consumer keeps the capsule, and its worker threads may be joined when that capsule is
    // collected.
    return boxed_capsule("morva_persist::runtime_handle", e.handles.runtime);
  });
}

Outcome local_signer_capsule_body(PyObject* self) {
  return older_capsule(self, "local_signer_capsule", [](const PyEngine& e) -> Outcome {
    // Raised as a plain ValueError, since `older_capsule` does not wrap it. Without this check the
    // capsule would carry an empty pointer, which a consumer would discover only on use.
    if (!e.handles.local_signer) return fail(PyErrorValue::value_error("local_signer_unavailable"));
    return boxed_capsule("morva_persist::local_signer", e.handles.local_signer);
  });
}

// The backends install no admission gate with a trust scoring, so there is none to hand out.
Outcome trust_scoring_capsule_body(PyObject* self) {
  // Still goes through `older_capsule` for its alive check, so a closed engine reports that it is
  // closed, and only a live one gives "trust_scoring_unavailable".
  return older_capsule(self, "trust_scoring_capsule", [](const PyEngine&) -> Outcome {
    return fail(PyErrorValue::value_error("trust_scoring_unavailable"));
  });
}

// ---- properties (no alive check) ----

Outcome is_closed_getter(PyObject* self) { return as_bool(engine_of(self).closed->load()); }

// The count is read under the registry's mutex, as another thread may be changing the map; the
// Python int is made from the value while the lock is held, which runs no Python code.
Outcome consumer_count_getter(PyObject* self) {
  ConsumerRegistry& registry = *engine_of(self).consumers;
  const std::lock_guard lock(registry.mutex);
  return py_u64(registry.consumers.size());
}

Outcome subscription_count_getter(PyObject* self) {
  SubscriptionRegistry& registry = *engine_of(self).subscriptions;
  const std::lock_guard lock(registry.mutex);
  return py_u64(registry.entries.size());
}

}  // namespace

// Methods without parameters are declared as a bare Method and bound with `noargs_method`; those
// with parameters need a Signature and `def`. The texts here are what Python users read as the
// docstring, so keep them in step with the bodies.
constexpr python::Method ENTER_METHOD{.class_name = "Engine",
                                      .name = "__enter__",
                                      .parameters = {},
                                      .returns = "Engine",
                                      .summary = "The engine itself.",
                                      .raises_doc = STATE_RAISES};
constexpr python::Method ENGINE_HANDLE_METHOD{
    .class_name = "Engine",
    .name = "engine_handle",
    .parameters = {},
    .returns = "Engine",
    .summary = "Another handle onto the same engine (its own capsule caches).",
    .raises_doc = STATE_RAISES};
constexpr python::Method LIST_CONSUMERS_METHOD{
    .class_name = "Engine",
    .name = "list_consumers",
    .parameters = {},
    .returns = "str",
    .summary = "The consumers as JSON: name -> {registered_at, substrates}.",
    .raises_doc = STATE_RAISES};
constexpr python::Method LIST_SUBSCRIPTIONS_METHOD{
    .class_name = "Engine",
    .name = "list_subscriptions",
    .parameters = {},
    .returns = "str",
    .summary = "The subscriptions as JSON: id (decimal text) -> substrate.",
    .raises_doc = STATE_RAISES};
constexpr python::Method DISK_PRESSURE_STATE_METHOD{
    .class_name = "Engine",
    .name = "disk_pressure_state",
    .parameters = {},
    .returns = "dict[str, Any]",
    .summary = "Poll the disk-pressure monitor once; its tier and refusals as a dict.",
    .raises_doc = STATE_RAISES};
// The four operation capsules from here on are cached per handle and carry a version in their
// names. The capsules marked "older form" below have unversioned names and are made anew on each
// call.
constexpr python::Method EXECUTOR_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "executor_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary = "The engine runtime's executor capsule (\"morva_persist::executor_capsule_v1\").",
    .raises_doc = CAPSULE_RAISES};
constexpr python::Method SIGNER_OPS_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "signer_ops_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary = "The engine signers' operation capsule (\"morva_persist::signer_ops_v1\").",
    .raises_doc = CAPSULE_RAISES};
constexpr python::Method OUTBOUND_QUEUE_OPS_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "outbound_queue_ops_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary = "The outbound queue's operation capsule (\"morva_persist::outbound_queue_ops_v1\").",
    .raises_doc = CAPSULE_RAISES};
constexpr python::Method DIRECTORY_OPS_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "directory_ops_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary = "The directory's operation capsule (\"morva_persist::directory_ops_v1\"), cached per handle.",
    .raises_doc = CAPSULE_RAISES};
constexpr python::Method FEDERATION_DIRECTORY_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "federation_directory_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary = "Capsule \"morva_persist::federation_directory\" holding the shared directory (older form).",
    .raises_doc = CAPSULE_RAISES};
constexpr python::Method OUTBOUND_QUEUE_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "outbound_queue_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary =
        "Capsule \"morva_persist::outbound_queue\" holding the backend handle of the queue (older form).",
    .raises_doc = CAPSULE_RAISES};
constexpr python::Method BLOB_STORAGE_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "blob_storage_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary =
        "Capsule \"morva_persist::blob_storage\" holding the backend handle of the blob store (older form).",
    .raises_doc = CAPSULE_RAISES};
constexpr python::Method KEYRING_SIGNER_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "keyring_signer_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary = "Capsule \"morva_persist::keyring_signer\" holding the signer parts (older form).",
    .raises_doc = CAPSULE_RAISES};
constexpr python::Method RUNTIME_HANDLE_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "runtime_handle_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary = "Capsule \"morva_persist::runtime_handle\" holding the engine's runtime (older form).",
    .raises_doc = CAPSULE_RAISES};
constexpr python::Method LOCAL_SIGNER_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "local_signer_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary = "Capsule \"morva_persist::local_signer\" holding the local signer; ValueError without one.",
    .raises_doc = LOCAL_SIGNER_CAPSULE_RAISES};
constexpr python::Method TRUST_SCORING_CAPSULE_METHOD{
    .class_name = "Engine",
    .name = "trust_scoring_capsule",
    .parameters = {},
    .returns = "types.CapsuleType",
    .summary =
        "Capsule \"morva_persist::trust_scoring\" of the admission gate's trust scoring; ValueError without "
        "one.",
    .raises_doc = TRUST_SCORING_CAPSULE_RAISES};

// A method is reachable from Python only if it is listed here, and each entry pairs a declaration
// with its body. The list has no null entry at its end, which CPython needs in a finished method
// table, and the table must outlive the type, because the type's descriptors point into it.
std::vector<PyMethodDef> lifecycle_methods() {
  return {
      python::def<CLOSE, &close_engine>(),
      python::noargs_method<&enter_body>(ENTER_METHOD),
      python::def<EXIT, &exit_block>(),
      python::noargs_method<&engine_handle_body>(ENGINE_HANDLE_METHOD),
      python::def<REGISTER, &register_consumer>(),
      python::def<DEREGISTER_CONSUMER, &deregister_consumer>(),
      python::def<OWNER, &substrate_owner>(),
      python::noargs_method<&list_consumers_body>(LIST_CONSUMERS_METHOD),
      python::def<SUBSCRIBE, &subscribe>(),
      python::def<UNSUBSCRIBE, &unsubscribe>(),
      python::def<PUBLISH, &publish_change>(),
      python::noargs_method<&list_subscriptions_body>(LIST_SUBSCRIPTIONS_METHOD),
      python::noargs_method<&disk_pressure_state_body>(DISK_PRESSURE_STATE_METHOD),
      python::def<THRESHOLD, &set_trust_threshold>(),
      python::noargs_method<&executor_capsule_body>(EXECUTOR_CAPSULE_METHOD),
      python::noargs_method<&signer_ops_capsule_body>(SIGNER_OPS_CAPSULE_METHOD),
      python::noargs_method<&outbound_queue_ops_capsule_body>(OUTBOUND_QUEUE_OPS_CAPSULE_METHOD),
      python::noargs_method<&directory_ops_capsule_body>(DIRECTORY_OPS_CAPSULE_METHOD),
      python::noargs_method<&federation_directory_capsule_body>(FEDERATION_DIRECTORY_CAPSULE_METHOD),
      python::noargs_method<&outbound_queue_capsule_body>(OUTBOUND_QUEUE_CAPSULE_METHOD),
      python::noargs_method<&blob_storage_capsule_body>(BLOB_STORAGE_CAPSULE_METHOD),
      python::noargs_method<&keyring_signer_capsule_body>(KEYRING_SIGNER_CAPSULE_METHOD),
      python::noargs_method<&runtime_handle_capsule_body>(RUNTIME_HANDLE_CAPSULE_METHOD),
      python::noargs_method<&local_signer_capsule_body>(LOCAL_SIGNER_CAPSULE_METHOD),
      python::noargs_method<&trust_scoring_capsule_body>(TRUST_SCORING_CAPSULE_METHOD),
  };
}

// The getters are read-only, as no setter is given. As with the methods, the end entry CPython
// expects is not part of this list.
std::vector<PyGetSetDef> engine_getters() {
  return {
      python::getter(
          {"is_closed", "bool", "Whether the engine has been closed (by any handle or reset_engine)."},
          &is_closed_getter),
      python::getter({"consumer_count", "int", "The number of registered consumers."},
                     &consumer_count_getter),
      python::getter({"subscription_count", "int", "The number of live change-feed subscriptions."},
                     &subscription_count_getter),
  };
}

}  // namespace morva::persist::ffi
