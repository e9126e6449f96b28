// subscribe_feed and the six event-bus subscriptions: each returns at once with a new iterator
// that starts at its channel's current end.
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/subscription_objects.hpp"
#include "persist/ffi/engine_call.hpp"

#include <optional>

namespace morva::edge::ffi {

namespace call = persist::ffi::call;

namespace {

using Category = EdgeEvents::Category;

// Takes the bare `self` that a no-argument method gets, so the edge has to be looked up here
// before anything else. `edge_of` gives a result that may hold a failure instead of an edge.
python::Outcome subscribe_feed_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  // The outer `*` opens the result, which is valid only because MORVA_TRY has already returned any
  // failure; the inner one reaches the edge value. The local `edge` lives until the new object has
  // been made.
  return new_feed_subscription(**edge);
}

// The channel is a template argument because `noargs_method` takes the body as a compile-time
// function pointer, which leaves no room for a run-time category. Each channel thus gets a
// function of its own.
template <int Channel>  // a Category, or -1 for the all-events channel
python::Outcome subscribe_events_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  std::optional<Category> category;
  // With -1 the cast is dropped at compile time and `category` stays empty, which selects the
  // all-events channel. Casting -1 would instead give a filled optional whose value names no
  // category. For `Category::Link` the optional holds exactly that category.
  if constexpr (Channel >= 0) category = static_cast<Category>(Channel);
  return new_network_event_subscription(**edge, category);
}

// Has to stay negative: zero or more would pass the `Channel >= 0` test and be taken for the
// category with that number.
constexpr int ALL = -1;

}  // namespace

// ---- what the methods of this file raise ----

constexpr std::string_view SUBSCRIBE_EVENTS_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT>;

constexpr python::Method SUBSCRIBE_FEED_METHOD{
    .class_name = "Edge",
    .name = "subscribe_feed",
    .parameters = {},
    .returns = "VerifiedFeedSubscription",
    .summary = "A VerifiedFeedSubscription over the envelopes verified from now on.",
    .raises_doc = SUBSCRIBE_EVENTS_RAISES};
// The text here does not choose the channel. That is done by the template argument paired with
// this description in `subscription_methods()`, and a wrong pairing would still compile.
constexpr python::Method SUBSCRIBE_ANNOUNCES_METHOD{
    .class_name = "Edge",
    .name = "subscribe_announces",
    .parameters = {},
    .returns = "NetworkEventSubscription",
    .summary = "A NetworkEventSubscription on the announce channel.",
    .raises_doc = SUBSCRIBE_EVENTS_RAISES};
constexpr python::Method SUBSCRIBE_LINK_EVENTS_METHOD{
    .class_name = "Edge",
    .name = "subscribe_link_events",
    .parameters = {},
    .returns = "NetworkEventSubscription",
    .summary = "A NetworkEventSubscription on the link channel.",
    .raises_doc = SUBSCRIBE_EVENTS_RAISES};
constexpr python::Method SUBSCRIBE_INTERFACE_EVENTS_METHOD{
    .class_name = "Edge",
    .name = "subscribe_interface_events",
    .parameters = {},
    .returns = "NetworkEventSubscription",
    .summary = "A NetworkEventSubscription on the interface channel.",
    .raises_doc = SUBSCRIBE_EVENTS_RAISES};
constexpr python::Method SUBSCRIBE_PATH_EVENTS_METHOD{
    .class_name = "Edge",
    .name = "subscribe_path_events",
    .parameters = {},
    .returns = "NetworkEventSubscription",
    .summary = "A NetworkEventSubscription on the path channel.",
    .raises_doc = SUBSCRIBE_EVENTS_RAISES};
constexpr python::Method SUBSCRIBE_RESOURCE_EVENTS_METHOD{
    .class_name = "Edge",
    .name = "subscribe_resource_events",
    .parameters = {},
    .returns = "NetworkEventSubscription",
    .summary = "A NetworkEventSubscription on the resource channel.",
    .raises_doc = SUBSCRIBE_EVENTS_RAISES};
constexpr python::Method SUBSCRIBE_ALL_METHOD{
    .class_name = "Edge",
    .name = "subscribe_all",
    .parameters = {},
    .returns = "NetworkEventSubscription",
    .summary = "A NetworkEventSubscription on the channel that receives every event of the five others.",
    .raises_doc = SUBSCRIBE_EVENTS_RAISES};

// The returned rows have no closing null row, which CPython needs at the end of a method table, so
// the vector cannot serve as a type's `tp_methods` as it stands.
std::vector<PyMethodDef> subscription_methods() {
  return {
      python::noargs_method<&subscribe_feed_body>(SUBSCRIBE_FEED_METHOD),
      python::noargs_method<&subscribe_events_body<static_cast<int>(Category::Announce)>>(
          SUBSCRIBE_ANNOUNCES_METHOD),
      python::noargs_method<&subscribe_events_body<static_cast<int>(Category::Link)>>(
          SUBSCRIBE_LINK_EVENTS_METHOD),
      python::noargs_method<&subscribe_events_body<static_cast<int>(Category::Interface)>>(
          SUBSCRIBE_INTERFACE_EVENTS_METHOD),
      python::noargs_method<&subscribe_events_body<static_cast<int>(Category::Path)>>(
          SUBSCRIBE_PATH_EVENTS_METHOD),
      python::noargs_method<&subscribe_events_body<static_cast<int>(Category::Resource)>>(
          SUBSCRIBE_RESOURCE_EVENTS_METHOD),
      python::noargs_method<&subscribe_events_body<ALL>>(SUBSCRIBE_ALL_METHOD),
  };
}

}  // namespace morva::edge::ffi
