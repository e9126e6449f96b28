// `VerifiedFeedSubscription`: an asynchronous iterator over the verified inbound envelopes of one
// edge, one small dict per envelope (no body).
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "edge/ffi/network_event_values.hpp"
#include "edge/ffi/subscription_iteration.hpp"
#include "edge/ffi/subscription_objects.hpp"

#include <memory>

namespace morva::edge::ffi {

namespace {

using FeedValue = SubscriptionValue<VerifiedFeedItem>;

constexpr const char* FEED_SUBSCRIPTION_DOC =
    "Asynchronous iterator over the envelopes this edge verified after Edge.subscribe_feed():\n"
    "one dict per envelope with message_type, signing_key_id, destination_key_id,\n"
    "body_sha256_prefix, transport_id and received_at_ms. A reader that fell behind gets\n"
    "RuntimeError \"feed subscription lagged by N events\" once and then the oldest item still held;\n"
    "the iteration ends when the edge is gone.";

// Backs `__anext__`. The borrow is held while next_step works on the cell, and feed_item_dict
// turns one item into the dict that Python sees. The last argument matches the opening words of
// the lag message quoted in the doc string, so change the two together.
python::Outcome feed_anext_body(PyObject* self) {
  auto value = python::SharedBorrow<FeedValue>::take(self);
  MORVA_TRY(value);
  return next_step<VerifiedFeedItem>((*value)->cell, &feed_item_dict, "feed subscription");
}

// Not instantiable from Python: new_feed_subscription makes the instances. The size, the dealloc
// slot and both iterator slots must name the same item type, because the casts to void* hide a
// mismatch from the compiler.
python::ClassDefinition define_feed_subscription() {
  return {
      .qualified_name = "morva_edge.VerifiedFeedSubscription",
      .short_name = "VerifiedFeedSubscription",
      .doc = FEED_SUBSCRIPTION_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<FeedValue>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_subscription<VerifiedFeedItem>)},
              {Py_am_aiter,
               reinterpret_cast<void*>(&python::unary_slot_entry<&subscription_self<VerifiedFeedItem>>)},
              {Py_am_anext, reinterpret_cast<void*>(&python::unary_slot_entry<&feed_anext_body>)},
          },
  };
}

// Both the type lookup and new_feed_subscription go through this one cell, so the instances are of
// the type handed out.
python::TypeCell g_feed_subscription_type(&define_feed_subscription);

}  // namespace

TypeResult verified_feed_subscription_type() { return g_feed_subscription_type.get(); }

python::Outcome new_feed_subscription(const PyEdgeValue& edge) {
  const std::shared_ptr<VerifiedFeed>& feed = edge.edge->verified_feed_handle();
  // The predicate holds the edge weakly and turns false once its last owner is gone. A shared
  // pointer here would let an open iterator keep the edge alive, and the iteration would never see
  // it go.
  auto cell = SubscriptionCell<VerifiedFeedItem>::make(
      edge.engine_runtime, feed->subscribe(feed),
      [owner = std::weak_ptr<Edge>(edge.edge)] { return !owner.expired(); });
  return python::new_object(g_feed_subscription_type, "VerifiedFeedSubscription", FeedValue{std::move(cell)});
}

}  // namespace morva::edge::ffi
