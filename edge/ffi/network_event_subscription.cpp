// `NetworkEventSubscription`: an asynchronous iterator over one channel of an edge's event bus,
// one 18-key dict per event.
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "edge/ffi/network_event_values.hpp"
#include "edge/ffi/subscription_iteration.hpp"
#include "edge/ffi/subscription_objects.hpp"

#include <memory>

namespace morva::edge::ffi {

namespace {

using NetworkEventValue = SubscriptionValue<EdgeEvent>;

constexpr const char* NETWORK_EVENT_SUBSCRIPTION_DOC =
    "Asynchronous iterator over the network events of one channel of the edge's event bus, from\n"
    "the subscribe_* methods of Edge: one dict per event with at, kind, severity, message and the\n"
    "optional fields (None when the event does not carry them). A reader that fell behind gets\n"
    "RuntimeError \"network event subscription lagged by N events\" once and then the oldest event\n"
    "still held; the iteration ends when the edge and its event bus are gone.";

// One step of `async for`. The borrow fails before the cell is touched if the object cannot be
// shared. next_step does the waiting common to the subscription classes; this class supplies the
// conversion to a dict and the words that name it, which have to agree with the lag message quoted
// in the class doc.
python::Outcome network_event_anext_body(PyObject* self) {
  auto value = python::SharedBorrow<NetworkEventValue>::take(self);
  MORVA_TRY(value);
  return next_step<EdgeEvent>((*value)->cell, &network_event_dict, "network event subscription");
}

// The size is that of the whole instance, value included, so the deallocator in the slots has to
// be the one for the same event type. Python code cannot construct the class; objects come from
// new_network_event_subscription.
python::ClassDefinition define_network_event_subscription() {
  return {
      .qualified_name = "morva_edge.NetworkEventSubscription",
      .short_name = "NetworkEventSubscription",
      .doc = NETWORK_EVENT_SUBSCRIPTION_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<NetworkEventValue>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_subscription<EdgeEvent>)},
              {Py_am_aiter,
               reinterpret_cast<void*>(&python::unary_slot_entry<&subscription_self<EdgeEvent>>)},
              {Py_am_anext, reinterpret_cast<void*>(&python::unary_slot_entry<&network_event_anext_body>)},
          },
  };
}

// The cell is given the defining function, not a finished class. The accessor below and new_object
// use this same cell, so the class on the module and the class of the objects are one.
python::TypeCell g_network_event_subscription_type(&define_network_event_subscription);

}  // namespace

TypeResult network_event_subscription_type() { return g_network_event_subscription_type.get(); }

// With a category the reader gets that channel alone; without one it is subscribed to all of them.
python::Outcome new_network_event_subscription(const PyEdgeValue& edge,
                                               std::optional<EdgeEvents::Category> category) {
  const std::shared_ptr<EdgeEvents>& bus = edge.edge->events_handle();
  EventReceiver receiver = category ? bus->subscribe(*category) : bus->subscribe_all();
  // The check holds the bus weakly on purpose. A shared pointer here would let an open
  // subscription keep the bus alive, and the iteration would then never see that its owner had
  // gone.
  auto cell = SubscriptionCell<EdgeEvent>::make(
      edge.engine_runtime, std::move(receiver),
      [owner = std::weak_ptr<EdgeEvents>(bus)] { return !owner.expired(); });
  return python::new_object(g_network_event_subscription_type, "NetworkEventSubscription",
                            NetworkEventValue{std::move(cell)});
}

}  // namespace morva::edge::ffi
