// subscribe_feed and the six event-bus subscriptions: each returns at once with a new iterator
// that starts at its channel's current end.
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/subscription_objects.hpp"

#include <optional>

namespace morva::edge::ffi {

namespace {

using Category = EdgeEvents::Category;

python::Outcome subscribe_feed_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  return new_feed_subscription(**edge);
}

template <int Channel>  // a Category, or -1 for the all-events channel
python::Outcome subscribe_events_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  std::optional<Category> category;
  if constexpr (Channel >= 0) category = static_cast<Category>(Channel);
  return new_network_event_subscription(**edge, category);
}

constexpr int ALL = -1;

constexpr const char* FEED_DOC =
    "subscribe_feed($self)\n--\n\nA VerifiedFeedSubscription over the envelopes verified from now on.";
constexpr const char* ANNOUNCES_DOC =
    "subscribe_announces($self)\n--\n\nA NetworkEventSubscription on the announce channel.";
constexpr const char* LINKS_DOC =
    "subscribe_link_events($self)\n--\n\nA NetworkEventSubscription on the link channel.";
constexpr const char* INTERFACES_DOC =
    "subscribe_interface_events($self)\n--\n\nA NetworkEventSubscription on the interface channel.";
constexpr const char* PATHS_DOC =
    "subscribe_path_events($self)\n--\n\nA NetworkEventSubscription on the path channel.";
constexpr const char* RESOURCES_DOC =
    "subscribe_resource_events($self)\n--\n\nA NetworkEventSubscription on the resource channel.";
constexpr const char* ALL_DOC =
    "subscribe_all($self)\n--\n\nA NetworkEventSubscription on the channel that receives every event of the "
    "five others.";

}  // namespace

std::vector<PyMethodDef> subscription_methods() {
  return {
      python::noargs_method<&subscribe_feed_body>("subscribe_feed", FEED_DOC),
      python::noargs_method<&subscribe_events_body<static_cast<int>(Category::Announce)>>(
          "subscribe_announces", ANNOUNCES_DOC),
      python::noargs_method<&subscribe_events_body<static_cast<int>(Category::Link)>>("subscribe_link_events",
                                                                                      LINKS_DOC),
      python::noargs_method<&subscribe_events_body<static_cast<int>(Category::Interface)>>(
          "subscribe_interface_events", INTERFACES_DOC),
      python::noargs_method<&subscribe_events_body<static_cast<int>(Category::Path)>>("subscribe_path_events",
                                                                                      PATHS_DOC),
      python::noargs_method<&subscribe_events_body<static_cast<int>(Category::Resource)>>(
          "subscribe_resource_events", RESOURCES_DOC),
      python::noargs_method<&subscribe_events_body<ALL>>("subscribe_all", ALL_DOC),
  };
}

}  // namespace morva::edge::ffi
