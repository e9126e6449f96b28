// The lifecycle group of `Engine`: close, another handle, the consumer registry, the change feed,
// the disk-pressure state and trust threshold, the three properties and the capsule exporters.
// These run on the calling thread with the interpreter lock held (released only to wait for the
// slot's lock); registry locks are never held while Python code runs.
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/process_exit.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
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
using call::bind;
using python::fail;
using python::Failure;
using python::Outcome;
using python::PyErrorValue;
using python::Ref;
using python::Signature;

const PyEngine& engine_of(PyObject* self) { return python::instance_of<PyEngine>(self)->value(); }

Outcome py_u64(std::uint64_t value) {
  Ref out = Ref::steal(PyLong_FromUnsignedLongLong(value));
  if (!out) return fail(python::fetch_pending_error());
  return out;
}

bool known_substrate(std::string_view name) {
  return std::ranges::find(KNOWN_SUBSTRATES, name) != std::end(KNOWN_SUBSTRATES);
}

PyErrorValue unknown_substrate(std::string_view name) {
  const std::vector<std::string> known(std::begin(KNOWN_SUBSTRATES), std::end(KNOWN_SUBSTRATES));
  return PyErrorValue::value_error(fmt::format("unknown substrate family {} — must be one of {}",
                                               text::debug_str(name), text::debug_list(known)));
}

// ---- close ----

constexpr std::string_view CLOSE_PARAMS[] = {"force"};
constexpr Signature CLOSE{"Engine", "close", CLOSE_PARAMS, 0};

Outcome close_engine(PyObject* self, bool force) {
  const PyEngine& engine = engine_of(self);
  {
    const std::lock_guard lock(engine.consumers->mutex);
    if (!force && !engine.consumers->consumers.empty()) {
      std::string names;
      for (const auto& [name, entry] : engine.consumers->consumers) {
        if (!names.empty()) names += ", ";
        names += name;
      }
      return fail(
          PyErrorValue::runtime_error(fmt::format("close() refused — {} consumer(s) still registered: [{}]. "
                                                  "Each adapter must deregister_consumer() on "
                                                  "teardown, or pass force=True to close anyway.",
                                                  engine.consumers->consumers.size(), names)));
    }
    engine.closed->store(true);
  }
  std::shared_ptr<EngineCell> taken;
  {
    const python::GilRelease released;
    taken = engine_singleton().take_if(engine.closed);
    release_taken(std::move(taken));  // after the slot's lock, without the interpreter lock
  }
  return python::none();
}

Outcome close_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(CLOSE, args, nargs, kwnames);
  MORVA_TRY(bound);
  bool force = false;
  if ((*bound)[0] != nullptr) {
    auto flag = python::extract_bool_arg((*bound)[0], "force");
    MORVA_TRY(flag);
    force = *flag;
  }
  return close_engine(self, force);
}

// ---- context manager: `with Engine(...) as engine:` closes it at the end of the block ----

Outcome enter_body(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return Ref::borrow(self);
}

constexpr std::string_view EXIT_PARAMS[] = {"_exc_type", "_exc_value", "_traceback"};
constexpr Signature EXIT{"Engine", "__exit__", EXIT_PARAMS, 0};

Outcome exit_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<3>(EXIT, args, nargs, kwnames);
  MORVA_TRY(bound);
  return close_engine(self, false);
}

// ---- engine_handle ----

Outcome engine_handle_body(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return new_engine_object(Py_TYPE(self), (*engine)->share());
}

// ---- consumers ----

constexpr std::string_view REGISTER_PARAMS[] = {"name", "substrates"};
constexpr Signature REGISTER{"Engine", "register_consumer", REGISTER_PARAMS, 1};
constexpr std::string_view NAME_PARAMS[] = {"name"};
constexpr Signature DEREGISTER_CONSUMER{"Engine", "deregister_consumer", NAME_PARAMS, 1};
constexpr std::string_view SUBSTRATE_PARAMS[] = {"substrate"};
constexpr Signature OWNER{"Engine", "substrate_owner", SUBSTRATE_PARAMS, 1};

Outcome register_consumer_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(REGISTER, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto name = python::extract_string_arg((*bound)[0], "name");
  MORVA_TRY(name);
  std::vector<std::string> substrates;
  if ((*bound)[1] != nullptr && (*bound)[1] != Py_None) {
    auto list = python::extract_vec_arg((*bound)[1], "substrates");
    MORVA_TRY(list);
    substrates = std::move(*list);
  }
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  if (name->empty()) return fail(PyErrorValue::value_error("consumer name must be non-empty"));
  if (name->size() > MAX_CONSUMER_NAME_BYTES)
    return fail(PyErrorValue::value_error(
        fmt::format("consumer name too long ({} bytes, max {})", name->size(), MAX_CONSUMER_NAME_BYTES)));
  for (const std::string& substrate : substrates)
    if (!known_substrate(substrate)) return fail(unknown_substrate(substrate));
  std::ranges::sort(substrates);
  substrates.erase(std::unique(substrates.begin(), substrates.end()), substrates.end());

  ConsumerRegistry& registry = *(*engine)->consumers;
  const std::lock_guard lock(registry.mutex);
  if ((*engine)->closed->load())
    return fail(PyErrorValue::lazy(&engine_closed_class, "register_consumer on a closed engine"));
  const std::string key(*name);
  if (!registry.consumers.contains(key) && registry.consumers.size() >= MAX_CONSUMERS)
    return fail(
        PyErrorValue::runtime_error(fmt::format("consumer registry full ({}) — a consumer is likely leaking "
                                                "registrations without deregister_consumer()",
                                                MAX_CONSUMERS)));
  registry.consumers[key] = ConsumerEntry{std::move(substrates), Timestamp::now()};
  return python::none();
}

Outcome deregister_consumer_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(DEREGISTER_CONSUMER, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto name = python::extract_string_arg((*bound)[0], "name");
  MORVA_TRY(name);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  ConsumerRegistry& registry = *(*engine)->consumers;
  const std::lock_guard lock(registry.mutex);
  return as_bool(registry.consumers.erase(std::string(*name)) == 1);
}

Outcome substrate_owner_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(OWNER, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto substrate = python::extract_string_arg((*bound)[0], "substrate");
  MORVA_TRY(substrate);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  ConsumerRegistry& registry = *(*engine)->consumers;
  std::optional<std::string> owner;
  {
    const std::lock_guard lock(registry.mutex);
    for (const auto& [name, entry] : registry.consumers) {  // names in byte order: the first is the smallest
      if (std::ranges::find(entry.substrates, *substrate) != entry.substrates.end()) {
        owner = name;
        break;
      }
    }
  }
  if (!owner) return python::none();
  return python::make_str(*owner);
}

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

constexpr std::string_view SUBSCRIBE_PARAMS[] = {"substrate", "callback"};
constexpr Signature SUBSCRIBE{"Engine", "subscribe", SUBSCRIBE_PARAMS, 2};
constexpr std::string_view UNSUBSCRIBE_PARAMS[] = {"subscription_id"};
constexpr Signature UNSUBSCRIBE{"Engine", "unsubscribe", UNSUBSCRIBE_PARAMS, 1};
constexpr std::string_view PUBLISH_PARAMS[] = {"substrate", "event_json"};
constexpr Signature PUBLISH{"Engine", "publish_change", PUBLISH_PARAMS, 2};

Outcome subscribe_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(SUBSCRIBE, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto substrate = python::extract_string_arg((*bound)[0], "substrate");
  MORVA_TRY(substrate);
  PyObject* callback = (*bound)[1];
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  if (!known_substrate(*substrate)) return fail(unknown_substrate(*substrate));
  if (PyCallable_Check(callback) == 0) return fail(PyErrorValue::value_error("callback must be callable"));
  SubscriptionRegistry& registry = *(*engine)->subscriptions;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(registry.mutex);
    if (registry.entries.size() >= MAX_SUBSCRIPTIONS)
      return fail(
          PyErrorValue::runtime_error(fmt::format("subscription registry full ({}) — a consumer is likely "
                                                  "leaking subscriptions without unsubscribe()",
                                                  MAX_SUBSCRIPTIONS)));
    id = registry.next_id++;
    Py_INCREF(callback);
    registry.entries.emplace(id, Subscription{std::string(*substrate), callback});
  }
  return py_u64(id);
}

Outcome unsubscribe_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(UNSUBSCRIBE, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto id = python::extract_u64_arg((*bound)[0], "subscription_id");
  MORVA_TRY(id);
  SubscriptionRegistry& registry = *engine_of(self).subscriptions;
  PyObject* callback = nullptr;
  {
    const std::lock_guard lock(registry.mutex);
    auto found = registry.entries.find(*id);
    if (found != registry.entries.end()) {
      callback = found->second.callback;
      registry.entries.erase(found);
    }
  }
  Py_XDECREF(callback);  // after the registry's lock: a finaliser may call back in
  return as_bool(callback != nullptr);
}

Outcome publish_change_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(PUBLISH, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto substrate = python::extract_string_arg((*bound)[0], "substrate");
  MORVA_TRY(substrate);
  auto event = python::extract_string_arg((*bound)[1], "event_json");
  MORVA_TRY(event);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  if (!known_substrate(*substrate)) return fail(unknown_substrate(*substrate));

  std::vector<Ref> callbacks;
  {
    SubscriptionRegistry& registry = *(*engine)->subscriptions;
    const std::lock_guard lock(registry.mutex);
    for (const auto& [id, entry] : registry.entries)
      if (entry.substrate == *substrate) callbacks.push_back(Ref::borrow(entry.callback));
  }
  for (const Ref& callback : callbacks) {
    Outcome substrate_text = python::make_str(*substrate);
    if (!substrate_text) return substrate_text;
    Outcome event_text = python::make_str(*event);
    if (!event_text) return event_text;
    Ref result = Ref::steal(
        PyObject_CallFunctionObjArgs(callback.get(), substrate_text->get(), event_text->get(), nullptr));
    if (result) continue;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string shown = python::type_qualname(value);
    if (Ref text = Ref::steal(value != nullptr ? PyObject_Str(value) : nullptr)) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
        shown += ": " + std::string(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    log::log_event(ERROR_LOG_TARGET, log::LogLevel::Warn,
                   "change-feed subscriber callback raised; continuing",
                   {{"substrate", *substrate}, {"error", shown}});
  }
  return py_u64(callbacks.size());
}

Outcome list_subscriptions_body(PyObject* self) {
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

constexpr std::string_view THRESHOLD_PARAMS[] = {"threshold"};
constexpr Signature THRESHOLD{"Engine", "set_trust_threshold", THRESHOLD_PARAMS, 1};

Outcome dict_set(PyObject* dict, const char* key, Outcome value) {
  if (!value) return value;
  if (PyDict_SetItemString(dict, key, value->get()) != 0) return fail(python::fetch_pending_error());
  return Ref::borrow(dict);
}

Outcome disk_pressure_state_body(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto cell = engine_cell_or_error();
  MORVA_TRY(cell);
  std::shared_ptr<engine::DiskPressureMonitor> monitor;
  {
    const std::lock_guard lock((*cell)->disk_mutex);
    monitor = (*cell)->disk_monitor;
  }
  engine::DiskPressureSnapshot snapshot;
  if (monitor) snapshot = monitor->poll();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return fail(python::fetch_pending_error());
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

Outcome set_trust_threshold_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(THRESHOLD, args, nargs, kwnames);
  MORVA_TRY(bound);
  const double threshold = PyFloat_AsDouble((*bound)[0]);
  if (threshold == -1.0 && PyErr_Occurred() != nullptr)
    return fail(python::annotate_argument_error(python::fetch_pending_error(), "threshold"));
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto cell = engine_cell_or_error();
  MORVA_TRY(cell);
  const double stored = std::isnan(threshold) ? threshold : std::clamp(threshold, 0.0, 1.0);
  {
    const std::unique_lock lock((*cell)->replication_mutex);
    (*cell)->replication.trust_threshold = stored;
  }
  return python::none();
}

// ---- capsule exporters: the alive and fork checks first, so a forked child never gets a
// capsule over a runtime whose threads stayed in the parent ----

Outcome lens_query_failure(std::string_view method, Failure failure) {
  if (auto* error = std::get_if<PyErrorValue>(&failure)) {
    if (auto made = std::move(*error).materialize(); made && made->value() != nullptr) {
      Ref text = Ref::steal(PyObject_Str(made->value()));
      Py_ssize_t size = 0;
      const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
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

template <class Make>
Outcome cached_capsule(PyObject* self, python::Ref CapsuleCells::* cell, std::string_view method, Make make) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  python::Ref& stored = (*engine)->capsules.get()->*cell;
  if (stored) return Ref::borrow(stored.get());
  Outcome made = make(**engine);
  if (!made) return lens_query_failure(method, std::move(made.error()));
  stored = Ref::borrow(made->get());
  return made;
}

Outcome executor_capsule_body(PyObject* self) {
  return cached_capsule(self, &CapsuleCells::executor, "executor_capsule",
                        [](const PyEngine& e) { return make_executor_capsule(e.handles.runtime); });
}

Outcome signer_ops_capsule_body(PyObject* self) {
  return cached_capsule(self, &CapsuleCells::signer_ops, "signer_ops_capsule", [](const PyEngine& e) {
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
    return make_directory_ops_capsule(e.handles.backend, e.closed);
  });
}

// The older capsules: a boxed in-process object for a consumer built from these same sources,
// a new capsule per call. The destructor finds the box by the capsule's own name and frees it
// without the interpreter lock (the last runtime reference joins worker threads).
template <class Box>
void boxed_capsule_destructor(PyObject* capsule) noexcept {
  auto* box = static_cast<Box*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (box == nullptr) {
    PyErr_Clear();
    return;
  }
  try {
    const python::GilRelease released;
    delete box;
  } catch (...) {
    std::abort();
  }
}

template <class Box>
Outcome boxed_capsule(const char* name, Box value) {
  auto* box = new Box(std::move(value));
  PyObject* capsule = PyCapsule_New(box, name, &boxed_capsule_destructor<Box>);
  if (capsule == nullptr) {
    delete box;
    return fail(python::fetch_pending_error());
  }
  return Ref::steal(capsule);
}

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
  return std::visit(
      [](const auto& held) -> std::shared_ptr<const federation::FederationDirectory> { return held; },
      backend);
}

Outcome federation_directory_capsule_body(PyObject* self) {
  return older_capsule(self, "federation_directory_capsule", [](const PyEngine& e) {
    return boxed_capsule("morva_persist::federation_directory", directory_pointer(e.handles.backend));
  });
}

Outcome outbound_queue_capsule_body(PyObject* self) {
  return older_capsule(self, "outbound_queue_capsule", [](const PyEngine& e) {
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
    KeyringSignerHandle handle{e.handles.signer, nullptr, e.handles.signing_key_id};
    if (e.handles.local_signer) handle.pqc = e.handles.local_signer->pqc_signer();
    return boxed_capsule("morva_persist::keyring_signer", std::move(handle));
  });
}

Outcome runtime_handle_capsule_body(PyObject* self) {
  return older_capsule(self, "runtime_handle_capsule", [](const PyEngine& e) {
    return boxed_capsule("morva_persist::runtime_handle", e.handles.runtime);
  });
}

Outcome local_signer_capsule_body(PyObject* self) {
  return older_capsule(self, "local_signer_capsule", [](const PyEngine& e) -> Outcome {
    if (!e.handles.local_signer) return fail(PyErrorValue::value_error("local_signer_unavailable"));
    return boxed_capsule("morva_persist::local_signer", e.handles.local_signer);
  });
}

// The backends install no admission gate with a trust scoring, so there is none to hand out.
Outcome trust_scoring_capsule_body(PyObject* self) {
  return older_capsule(self, "trust_scoring_capsule", [](const PyEngine&) -> Outcome {
    return fail(PyErrorValue::value_error("trust_scoring_unavailable"));
  });
}

// ---- properties (no alive check) ----

Outcome is_closed_getter(PyObject* self) { return as_bool(engine_of(self).closed->load()); }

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

constexpr const char* CLOSE_DOC =
    "close($self, force=False)\n--\n\n"
    "Close the process-wide engine: every handle then raises EngineClosed. Refused while consumers are\n"
    "registered unless force is true. Operations already running finish.";
constexpr const char* ENTER_DOC = "__enter__($self)\n--\n\nThe engine itself.";
constexpr const char* EXIT_DOC =
    "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
    "Calls close() (refused, as close() is, while consumers are registered); an exception of the with\n"
    "block propagates.";
constexpr const char* ENGINE_HANDLE_DOC =
    "engine_handle($self)\n--\n\nAnother handle onto the same engine (its own capsule caches).";
constexpr const char* REGISTER_DOC =
    "register_consumer($self, name, substrates=None)\n--\n\n"
    "Record an in-process consumer and the substrate families it claims (replaces an earlier entry).";
constexpr const char* DEREGISTER_DOC =
    "deregister_consumer($self, name)\n--\n\nForget a consumer; whether it was registered.";
constexpr const char* OWNER_DOC =
    "substrate_owner($self, substrate)\n--\n\nThe smallest consumer name claiming the substrate, or None.";
constexpr const char* LIST_CONSUMERS_DOC =
    "list_consumers($self)\n--\n\nThe consumers as JSON: name -> {registered_at, substrates}.";
constexpr const char* SUBSCRIBE_DOC =
    "subscribe($self, substrate, callback)\n--\n\n"
    "Call callback(substrate, event_json) for each change published on the substrate; the subscription id.";
constexpr const char* UNSUBSCRIBE_DOC =
    "unsubscribe($self, subscription_id)\n--\n\nEnd a subscription; whether it existed.";
constexpr const char* PUBLISH_DOC =
    "publish_change($self, substrate, event_json)\n--\n\n"
    "Call the substrate's subscribers in id order on this thread; the number called.";
constexpr const char* LIST_SUBSCRIPTIONS_DOC =
    "list_subscriptions($self)\n--\n\nThe subscriptions as JSON: id (decimal text) -> substrate.";
constexpr const char* DISK_DOC =
    "disk_pressure_state($self)\n--\n\nPoll the disk-pressure monitor once; its tier and refusals as a dict.";
constexpr const char* THRESHOLD_DOC =
    "set_trust_threshold($self, threshold)\n--\n\nThe write admission's trust threshold, clamped to "
    "0.0..1.0.";
constexpr const char* EXECUTOR_DOC =
    "executor_capsule($self)\n--\n\nThe engine runtime's executor capsule "
    "(\"morva_persist::executor_capsule_v1\").";
constexpr const char* SIGNER_OPS_DOC =
    "signer_ops_capsule($self)\n--\n\nThe engine signers' operation capsule "
    "(\"morva_persist::signer_ops_v1\").";
constexpr const char* OUTBOUND_OPS_DOC =
    "outbound_queue_ops_capsule($self)\n--\n\n"
    "The outbound queue's operation capsule (\"morva_persist::outbound_queue_ops_v1\").";

constexpr const char* DIRECTORY_OPS_DOC =
    "directory_ops_capsule($self)\n--\n\n"
    "The directory's operation capsule (\"morva_persist::directory_ops_v1\"), cached per handle.";
constexpr const char* FEDERATION_DIRECTORY_DOC =
    "federation_directory_capsule($self)\n--\n\n"
    "Capsule \"morva_persist::federation_directory\" holding the shared directory (older form).";
constexpr const char* OUTBOUND_QUEUE_DOC =
    "outbound_queue_capsule($self)\n--\n\n"
    "Capsule \"morva_persist::outbound_queue\" holding the backend handle of the queue (older form).";
constexpr const char* BLOB_STORAGE_DOC =
    "blob_storage_capsule($self)\n--\n\n"
    "Capsule \"morva_persist::blob_storage\" holding the backend handle of the blob store (older form).";
constexpr const char* KEYRING_SIGNER_DOC =
    "keyring_signer_capsule($self)\n--\n\n"
    "Capsule \"morva_persist::keyring_signer\" holding the signer parts (older form).";
constexpr const char* RUNTIME_HANDLE_DOC =
    "runtime_handle_capsule($self)\n--\n\n"
    "Capsule \"morva_persist::runtime_handle\" holding the engine's runtime (older form).";
constexpr const char* LOCAL_SIGNER_DOC =
    "local_signer_capsule($self)\n--\n\n"
    "Capsule \"morva_persist::local_signer\" holding the local signer; ValueError without one.";
constexpr const char* TRUST_SCORING_DOC =
    "trust_scoring_capsule($self)\n--\n\n"
    "Capsule \"morva_persist::trust_scoring\" of the admission gate's trust scoring; ValueError without one.";

}  // namespace

std::vector<PyMethodDef> lifecycle_methods() {
  return {
      python::fastcall_method<&close_body>("close", CLOSE_DOC),
      python::noargs_method<&enter_body>("__enter__", ENTER_DOC),
      python::fastcall_method<&exit_body>("__exit__", EXIT_DOC),
      python::noargs_method<&engine_handle_body>("engine_handle", ENGINE_HANDLE_DOC),
      python::fastcall_method<&register_consumer_body>("register_consumer", REGISTER_DOC),
      python::fastcall_method<&deregister_consumer_body>("deregister_consumer", DEREGISTER_DOC),
      python::fastcall_method<&substrate_owner_body>("substrate_owner", OWNER_DOC),
      python::noargs_method<&list_consumers_body>("list_consumers", LIST_CONSUMERS_DOC),
      python::fastcall_method<&subscribe_body>("subscribe", SUBSCRIBE_DOC),
      python::fastcall_method<&unsubscribe_body>("unsubscribe", UNSUBSCRIBE_DOC),
      python::fastcall_method<&publish_change_body>("publish_change", PUBLISH_DOC),
      python::noargs_method<&list_subscriptions_body>("list_subscriptions", LIST_SUBSCRIPTIONS_DOC),
      python::noargs_method<&disk_pressure_state_body>("disk_pressure_state", DISK_DOC),
      python::fastcall_method<&set_trust_threshold_body>("set_trust_threshold", THRESHOLD_DOC),
      python::noargs_method<&executor_capsule_body>("executor_capsule", EXECUTOR_DOC),
      python::noargs_method<&signer_ops_capsule_body>("signer_ops_capsule", SIGNER_OPS_DOC),
      python::noargs_method<&outbound_queue_ops_capsule_body>("outbound_queue_ops_capsule", OUTBOUND_OPS_DOC),
      python::noargs_method<&directory_ops_capsule_body>("directory_ops_capsule", DIRECTORY_OPS_DOC),
      python::noargs_method<&federation_directory_capsule_body>("federation_directory_capsule",
                                                                FEDERATION_DIRECTORY_DOC),
      python::noargs_method<&outbound_queue_capsule_body>("outbound_queue_capsule", OUTBOUND_QUEUE_DOC),
      python::noargs_method<&blob_storage_capsule_body>("blob_storage_capsule", BLOB_STORAGE_DOC),
      python::noargs_method<&keyring_signer_capsule_body>("keyring_signer_capsule", KEYRING_SIGNER_DOC),
      python::noargs_method<&runtime_handle_capsule_body>("runtime_handle_capsule", RUNTIME_HANDLE_DOC),
      python::noargs_method<&local_signer_capsule_body>("local_signer_capsule", LOCAL_SIGNER_DOC),
      python::noargs_method<&trust_scoring_capsule_body>("trust_scoring_capsule", TRUST_SCORING_DOC),
  };
}

std::vector<PyGetSetDef> engine_getters() {
  return {
      python::getter("is_closed", "Whether the engine has been closed (by any handle or reset_engine).",
                     &is_closed_getter),
      python::getter("consumer_count", "The number of registered consumers.", &consumer_count_getter),
      python::getter("subscription_count", "The number of live change-feed subscriptions.",
                     &subscription_count_getter),
  };
}

}  // namespace morva::persist::ffi
