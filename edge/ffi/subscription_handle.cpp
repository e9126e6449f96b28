// `SubscriptionHandle` and the drainer thread behind it: one opaque-event subscription whose
// events reach the Python callback on a thread of their own, never on the edge's runtimes.
//
// The handle holds the edge weakly, so it never keeps the edge alive. Ending the subscription
// (unsubscribe, __exit__ or the object's release) removes the registry entry, which closes the
// channel; the drainer delivers what the channel still holds and ends, and the caller waits for
// it with the interpreter lock released. Called from its own callback, the wait is skipped (the
// thread is left to end by itself) and nothing more reaches the callback.
#include "base/fatal_report.hpp"
#include "base/log.hpp"
#include "base/process_exit.hpp"
#include "base/python/class_type.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/python/log_bridge.hpp"
#include "base/try.hpp"
#include "edge/ffi/capsule_acquisition.hpp"
#include "edge/ffi/edge_settings.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "edge/ffi/opaque_handles.hpp"
#include "edge/ffi/python_callbacks.hpp"
#include "persist/ffi/engine_call.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <system_error>
#include <thread>

namespace morva::edge::ffi {

namespace {

using log::LogField;
using log::LogLevel;
using python::Outcome;
using python::Ref;
namespace call = persist::ffi::call;

// How often a waiting drainer looks whether its channel closed.
constexpr std::chrono::milliseconds DRAINER_POLL{250};

struct DrainerControl {
  std::mutex mutex;                            // guards thread
  std::optional<std::thread> thread;           // taken at most once
  std::atomic<bool> silenced{false};           // set when the subscription ended from its own callback
  std::uint32_t pid = process::current_pid();  // the process the drainer runs in
};

struct SubscriptionHandleValue {
  std::weak_ptr<Edge> edge;
  std::uint64_t id = 0;
  std::shared_ptr<DrainerControl> control = std::make_shared<DrainerControl>();
};

// One callback call. Lock held.
void call_back(PyObject* callback, const OpaqueDelivery& item) {
  Ref result = Ref::steal(PyObject_CallFunction(callback, "s#Iy#", item.sender_key_id.data(),
                                                static_cast<Py_ssize_t>(item.sender_key_id.size()),
                                                static_cast<unsigned int>(item.kind), bytes_arg(item.payload),
                                                static_cast<Py_ssize_t>(item.payload.size())));
  if (!result)
    python::log_pending_exception(PY_LOG_TARGET, LogLevel::Warn, "opaque-event callback raised; continuing",
                                  {LogField("sender_key_id", item.sender_key_id)});
}

void drain(std::uint64_t id, OpaqueReceiver receiver, PyObject* callback,
           std::shared_ptr<DrainerControl> control) {
  const std::string name = fmt::format("opqdrain-{}", id);  // the system keeps 15 bytes of a name
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    std::optional<OpaqueDelivery> item = receiver.recv_for(DRAINER_POLL);
    if (!item) {
      if (!receiver.closed()) continue;
      item = receiver.recv_for(std::chrono::milliseconds(0));  // anything pushed just before the close
      if (!item) break;
    }
    if (const std::uint64_t dropped = receiver.take_dropped(); dropped != 0)
      log::log_event(PY_LOG_TARGET, LogLevel::Warn,
                     "opaque-event subscription fell behind; its oldest events were dropped",
                     {LogField("subscription_id", id), LogField("dropped", dropped),
                      LogField("capacity", static_cast<std::uint64_t>(OPAQUE_SUBSCRIPTION_CAPACITY))});
    if (control->silenced.load()) {
      item->not_handed();  // left for a later subscriber of its kind
      continue;
    }
    const python::GilAcquire held;
    if (held.held()) {
      call_back(callback, *item);
    } else {
      item->not_handed();
    }
  }
  python::release_later(callback);
}

// Ends the subscription once; later calls find nothing. Lock held on entry and on return.
void end_subscription(const SubscriptionHandleValue& value) {
  std::optional<std::thread> thread;
  {
    const std::lock_guard lock(value.control->mutex);
    thread = std::exchange(value.control->thread, std::nullopt);
  }
  if (process::is_other_process(value.control->pid)) {
    if (thread) thread->detach();  // a forked child: the drainer stayed in the parent
    return;
  }
  const bool own_thread = thread && thread->get_id() == std::this_thread::get_id();
  if (own_thread) value.control->silenced.store(true);
  const python::GilRelease released;
  if (std::shared_ptr<Edge> edge = value.edge.lock()) edge->unsubscribe_opaque(value.id);
  if (!thread) return;
  if (own_thread) {
    thread->detach();
  } else {
    thread->join();
  }
}

std::expected<python::SharedBorrow<SubscriptionHandleValue>, python::Failure> subscription_handle_of(
    PyObject* self) {
  auto type = subscription_handle_type();
  MORVA_TRY(type);
  if (PyObject_TypeCheck(self, *type) == 0)
    return python::fail(
        python::PyErrorValue::type_error("descriptor requires a 'morva_edge.SubscriptionHandle' object"));
  return python::SharedBorrow<SubscriptionHandleValue>::take(self);
}

Outcome subscription_unsubscribe_body(PyObject* self) {
  auto handle = subscription_handle_of(self);
  MORVA_TRY(handle);
  end_subscription(**handle);
  return python::none();
}

Outcome subscription_enter_body(PyObject* self) {
  auto handle = subscription_handle_of(self);
  MORVA_TRY(handle);
  return Ref::borrow(self);
}

// ---- what the methods of this file raise ----

constexpr std::string_view SUBSCRIPTION_HANDLE_REFUSAL =
    "RuntimeError: \"SubscriptionHandle type unavailable\"";
constexpr std::string_view SUBSCRIPTION_HANDLE_RAISES =
    python::raises_lines<call::RAISES_TYPE, SUBSCRIPTION_HANDLE_REFUSAL>;

constexpr python::Signature SUBSCRIPTION_EXIT{
    python::Method{
        .class_name = "SubscriptionHandle",
        .name = "__exit__",
        .returns = "None",
        .summary = "Calls unsubscribe(); returns False, so an exception of the with block propagates.",
        .raises_doc = SUBSCRIPTION_HANDLE_RAISES},
    python::arg<python::Object>("_exc_type", "the with block's exception class, None when it ended normally")
        .typed("type[BaseException] | None"),
    python::arg<python::Object>("_exc_value", "the with block's exception, None when it ended normally")
        .typed("BaseException | None"),
    python::arg<python::Object>("_traceback", "the exception's traceback, None when it ended normally")};

Outcome subscription_exit(PyObject* self, PyObject* /*exc_type*/, PyObject* /*exc_value*/,
                          PyObject* /*traceback*/) {
  auto handle = subscription_handle_of(self);
  MORVA_TRY(handle);
  end_subscription(**handle);
  return call::as_bool(false);
}

Outcome id_getter(PyObject* self) {
  auto handle = subscription_handle_of(self);
  MORVA_TRY(handle);
  return call::as_u64((*handle)->id);
}

void dealloc_handle(PyObject* object) noexcept {
  try {
    end_subscription(python::instance_of<SubscriptionHandleValue>(object)->value());
  } catch (...) {
    fatal::abort_on_exception("a subscription's end threw");
  }
  python::dealloc_instance<SubscriptionHandleValue>(object);
}

constexpr const char* SUBSCRIPTION_HANDLE_DOC =
    "One opaque-event subscription (Edge.subscribe_opaque). Its callback runs on a thread of its own; "
    "unsubscribe() ends it. Not constructible from Python.";

constexpr python::Method UNSUBSCRIBE_METHOD{
    .class_name = "SubscriptionHandle",
    .name = "unsubscribe",
    .parameters = {},
    .returns = "None",
    .summary =
        "Ends the subscription; returns once its callback will not be called again (events already received "
        "are delivered first). Idempotent.",
    .raises_doc = SUBSCRIPTION_HANDLE_RAISES};
constexpr python::Method ENTER_METHOD{.class_name = "SubscriptionHandle",
                                      .name = "__enter__",
                                      .parameters = {},
                                      .returns = "SubscriptionHandle",
                                      .summary = "The handle itself.",
                                      .raises_doc = SUBSCRIPTION_HANDLE_RAISES};

PyMethodDef g_subscription_handle_methods[] = {
    python::noargs_method<&subscription_unsubscribe_body>(UNSUBSCRIBE_METHOD),
    python::noargs_method<&subscription_enter_body>(ENTER_METHOD),
    python::def<SUBSCRIPTION_EXIT, &subscription_exit>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_subscription_handle_getset[] = {
    python::getter({"id", "int", "Subscription id — diagnostic surface."}, &id_getter),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

python::ClassDefinition define_subscription_handle() {
  return {
      .qualified_name = "morva_edge.SubscriptionHandle",
      .short_name = "SubscriptionHandle",
      .doc = SUBSCRIPTION_HANDLE_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<SubscriptionHandleValue>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_handle)},
              {Py_tp_methods, static_cast<void*>(g_subscription_handle_methods)},
              {Py_tp_getset, static_cast<void*>(g_subscription_handle_getset)},
          },
  };
}

python::TypeCell g_subscription_handle_type(&define_subscription_handle);

}  // namespace

TypeResult subscription_handle_type() { return g_subscription_handle_type.get(); }

Outcome start_opaque_subscription(const std::shared_ptr<Edge>& edge, std::uint32_t kind, PyObject* callback) {
  auto type = g_subscription_handle_type.get();
  if (!type) return python::fail(python::PyErrorValue::runtime_error("SubscriptionHandle type unavailable"));
  // The events of its kind that wait in the store are read into the channel: no lock for that.
  std::optional<std::pair<std::uint64_t, OpaqueReceiver>> made_subscription;
  {
    const python::GilRelease released;
    made_subscription.emplace(edge->subscribe_opaque(kind, OPAQUE_SUBSCRIPTION_CAPACITY));
  }
  auto [id, receiver] = std::move(*made_subscription);
  SubscriptionHandleValue value;
  value.edge = edge;
  value.id = id;
  Py_INCREF(callback);
  try {
    value.control->thread.emplace(&drain, id, std::move(receiver), callback, value.control);
  } catch (const std::system_error& e) {
    Py_DECREF(callback);
    // The registry entry stays until a delivery finds its channel closed.
    return python::fail(python::PyErrorValue::runtime_error(
        fmt::format("spawn opaque drainer thread: {}", e.code().message())));
  }
  auto control = value.control;
  Outcome made = python::create_instance(*type, std::move(value));
  if (!made) {
    // No handle to end it later: end it now (the value was moved into nothing).
    SubscriptionHandleValue orphan;
    orphan.edge = edge;
    orphan.id = id;
    orphan.control = control;
    end_subscription(orphan);
  }
  return made;
}

}  // namespace morva::edge::ffi
