// Debug texts of node events.
#include "mesh-core/node_event.hpp"

#include "base/text_forms.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace morva::mesh {

namespace {

using namespace node_event;

// Renders "Name { a: x, b: y }" from (name, value-text) pairs.
class Fields {
 public:
  // Starts with the bare name, which is also the whole text of an event that adds no field.
  explicit Fields(std::string_view name) : text_(name) {}
  // The first call opens the brace and later ones put a comma, so Fields("X").add("a",
  // "1").add("b", "2").done() gives "X { a: 1, b: 2 }". The value goes in verbatim: text that
  // could hold quotes or line breaks must be escaped by the caller. Returning *this lets calls
  // chain on a temporary, which lives until the end of the full expression.
  Fields& add(std::string_view name, const std::string& value) {
    text_ += first_ ? " { " : ", ";
    first_ = false;
    text_ += name;
    text_ += ": ";
    text_ += value;
    return *this;
  }
  // Closes the brace only if `add` opened one, and works on a copy, so `text_` stays open for
  // further fields.
  [[nodiscard]] std::string done() const { return first_ ? text_ : text_ + " }"; }

 private:
  std::string text_;
  // True until the first `add`. It picks the separator there and tells `done` whether there is a
  // brace to close.
  bool first_ = true;
};

// Bytes print as decimal numbers, not hex: the bytes 1 and 2 give "[1, 2]", and no bytes give
// "[]". The text grows with the payload, since nothing is cut short.
std::string bytes_list(ByteView bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }
std::string dest(const DestinationHash& d) { return d.fmt_debug(); }
std::string link(const LinkId& l) { return l.fmt_debug(); }
std::string boolean(bool b) { return b ? "true" : "false"; }
template <typename T>
std::string num(T value) {
  return fmt::format("{}", value);
}

// One overload for each alternative of NodeEvent. std::visit needs a call that works for every
// alternative, so a new event without an overload here stops the build. A new field in an existing
// event does not: it stays out of the text until it is added by hand. Field order follows the
// struct declarations, and tests compare the texts exactly.
struct Printer {
  // The announce writes its own nested text, which is inserted as it stands, so its format is not
  // decided here.
  std::string operator()(const AnnounceReceived& e) const {
    return Fields("AnnounceReceived")
        .add("announce", e.announce.debug_text())
        .add("interface_index", num(e.interface_index))
        .done();
  }
  std::string operator()(const PathFound& e) const {
    return Fields("PathFound")
        .add("destination_hash", dest(e.destination_hash))
        .add("hops", num(e.hops))
        .add("interface_index", num(e.interface_index))
        .done();
  }
  std::string operator()(const PathRequestReceived& e) const {
    return Fields("PathRequestReceived").add("destination_hash", dest(e.destination_hash)).done();
  }
  std::string operator()(const PathLost& e) const {
    return Fields("PathLost").add("destination_hash", dest(e.destination_hash)).done();
  }
  std::string operator()(const PacketReceived& e) const {
    return Fields("PacketReceived")
        .add("destination", dest(e.destination))
        .add("data", bytes_list(e.data))
        .add("interface_index", num(e.interface_index))
        .done();
  }
  // The hash is a Hash16 here and in DeliveryFailed, so 16 numbers print. The proof events and
  // LinkDeliveryConfirmed carry a Hash32 and print 32, so the two lists cannot be compared as
  // whole texts.
  std::string operator()(const PacketDeliveryConfirmed& e) const {
    return Fields("PacketDeliveryConfirmed").add("packet_hash", bytes_list(e.packet_hash)).done();
  }
  // `debug_name` returns a string_view, which does not convert to std::string implicitly, hence
  // the explicit std::string around it.
  std::string operator()(const DeliveryFailed& e) const {
    return Fields("DeliveryFailed")
        .add("packet_hash", bytes_list(e.packet_hash))
        .add("error", std::string(debug_name(e.error)))
        .done();
  }
  // `established_send_failed` does not appear in the text. Two events that differ only in it print
  // alike, so code that needs it reads the field.
  std::string operator()(const LinkEstablished& e) const {
    return Fields("LinkEstablished")
        .add("link_id", link(e.link_id))
        .add("is_initiator", boolean(e.is_initiator))
        .done();
  }
  std::string operator()(const MessageReceived& e) const {
    return Fields("MessageReceived")
        .add("link_id", link(e.link_id))
        .add("msgtype", num(e.msgtype))
        .add("sequence", num(e.sequence))
        .add("data", bytes_list(e.data))
        .done();
  }
  std::string operator()(const LinkDataReceived& e) const {
    return Fields("LinkDataReceived").add("link_id", link(e.link_id)).add("data", bytes_list(e.data)).done();
  }
  std::string operator()(const LinkStale& e) const {
    return Fields("LinkStale").add("link_id", link(e.link_id)).done();
  }
  std::string operator()(const LinkRecovered& e) const {
    return Fields("LinkRecovered").add("link_id", link(e.link_id)).done();
  }
  std::string operator()(const ChannelRetransmit& e) const {
    return Fields("ChannelRetransmit")
        .add("link_id", link(e.link_id))
        .add("sequence", num(e.sequence))
        .add("tries", num(e.tries))
        .done();
  }
  std::string operator()(const LinkIdentified& e) const {
    return Fields("LinkIdentified")
        .add("link_id", link(e.link_id))
        .add("identity_hash", bytes_list(e.identity_hash))
        .done();
  }
  std::string operator()(const LinkClosed& e) const {
    return Fields("LinkClosed")
        .add("link_id", link(e.link_id))
        .add("reason", std::string(debug_name(e.reason)))
        .add("is_initiator", boolean(e.is_initiator))
        .add("destination_hash", dest(e.destination_hash))
        .done();
  }
  std::string operator()(const PacketProofRequested& e) const {
    return Fields("PacketProofRequested")
        .add("packet_hash", bytes_list(e.packet_hash))
        .add("destination_hash", dest(e.destination_hash))
        .done();
  }
  std::string operator()(const LinkProofRequested& e) const {
    return Fields("LinkProofRequested")
        .add("link_id", link(e.link_id))
        .add("packet_hash", bytes_list(e.packet_hash))
        .done();
  }
  std::string operator()(const LinkDeliveryConfirmed& e) const {
    return Fields("LinkDeliveryConfirmed")
        .add("link_id", link(e.link_id))
        .add("packet_hash", bytes_list(e.packet_hash))
        .done();
  }
  std::string operator()(const ResourceAdvertised& e) const {
    return Fields("ResourceAdvertised")
        .add("link_id", link(e.link_id))
        .add("resource_hash", bytes_list(e.resource_hash))
        .add("transfer_size", num(e.transfer_size))
        .add("data_size", num(e.data_size))
        .done();
  }
  std::string operator()(const ResourceTransferStarted& e) const {
    return Fields("ResourceTransferStarted")
        .add("link_id", link(e.link_id))
        .add("resource_hash", bytes_list(e.resource_hash))
        .add("is_sender", boolean(e.is_sender))
        .done();
  }
  // `progress` is a float and goes through `num` unscaled: 0.5f prints as "0.5", not as a
  // percentage.
  std::string operator()(const ResourceProgress& e) const {
    return Fields("ResourceProgress")
        .add("link_id", link(e.link_id))
        .add("resource_hash", bytes_list(e.resource_hash))
        .add("progress", num(e.progress))
        .add("transfer_size", num(e.transfer_size))
        .add("data_size", num(e.data_size))
        .add("is_sender", boolean(e.is_sender))
        .done();
  }
  // Absent metadata prints as None while present but empty metadata prints as "[]", so the two can
  // be told apart. Both arms of the conditional are std::string because it needs one common type.
  // `data` is written out whole, so a large resource makes a text several times its size.
  std::string operator()(const ResourceCompleted& e) const {
    return Fields("ResourceCompleted")
        .add("link_id", link(e.link_id))
        .add("resource_hash", bytes_list(e.resource_hash))
        .add("data", bytes_list(e.data))
        .add("metadata", e.metadata ? bytes_list(*e.metadata) : std::string("None"))
        .add("is_sender", boolean(e.is_sender))
        .add("segment_index", num(e.segment_index))
        .add("total_segments", num(e.total_segments))
        .done();
  }
  // Only the error and the sender flag describe the failure in this text. `reason` and `all_sent`
  // are left to the fields themselves.
  std::string operator()(const ResourceFailed& e) const {
    return Fields("ResourceFailed")
        .add("link_id", link(e.link_id))
        .add("resource_hash", bytes_list(e.resource_hash))
        .add("error", e.error.debug_text())
        .add("is_sender", boolean(e.is_sender))
        .done();
  }
  // The path is a string that can hold any character, so it is quoted and escaped instead of
  // inserted raw: a quote or a line break in it cannot end the field early or split the text over
  // two lines. A path of /a"b followed by a newline prints as "/a\"b\n".
  std::string operator()(const RequestReceived& e) const {
    return Fields("RequestReceived")
        .add("link_id", link(e.link_id))
        .add("request_id", bytes_list(e.request_id))
        .add("path", text::debug_str(e.path))
        .add("path_hash", bytes_list(e.path_hash))
        .add("data", bytes_list(e.data))
        .add("requested_at", num(e.requested_at))
        .done();
  }
  std::string operator()(const ResponseReceived& e) const {
    return Fields("ResponseReceived")
        .add("link_id", link(e.link_id))
        .add("request_id", bytes_list(e.request_id))
        .add("response_data", bytes_list(e.response_data))
        .done();
  }
  std::string operator()(const RequestTimedOut& e) const {
    return Fields("RequestTimedOut")
        .add("link_id", link(e.link_id))
        .add("request_id", bytes_list(e.request_id))
        .done();
  }
  // The one variant with a positional form, so it bypasses Fields. The links that went down with
  // the interface are not listed, only its index.
  std::string operator()(const InterfaceDown& e) const {
    return fmt::format("InterfaceDown({})", e.interface_index);
  }
  std::string operator()(const ControlPlaneOverflow& e) const {
    return Fields("ControlPlaneOverflow").add("dropped_count", num(e.dropped_count)).done();
  }
  // The ids are turned into text first because fmt::join formats the elements it is given. Both
  // vectors stay alive until the formatting is done, which matters since join only refers to them.
  // Order and duplicates are kept, and an empty list prints as "[]".
  std::string operator()(const InterfaceReconnected& e) const {
    std::vector<std::string> links;
    for (const LinkId& l : e.links) links.push_back(link(l));
    std::vector<std::string> destinations;
    for (const DestinationHash& d : e.destinations) destinations.push_back(dest(d));
    return Fields("InterfaceReconnected")
        .add("interface_index", num(e.interface_index))
        .add("links", fmt::format("[{}]", fmt::join(links, ", ")))
        .add("destinations", fmt::format("[{}]", fmt::join(destinations, ", ")))
        .done();
  }
  std::string operator()(const LinkProofAfterGivingUp& e) const {
    return Fields("LinkProofAfterGivingUp")
        .add("link_id", link(e.link_id))
        .add("destination_hash", dest(e.destination_hash))
        .done();
  }
};

}  // namespace

// The views point at string literals, so they stay valid for the whole run. There is no default
// case, which lets compilers that check switches over enums warn when a new reason has no name
// here.
std::string_view debug_name(LinkCloseReason reason) {
  switch (reason) {
    case LinkCloseReason::Normal:
      return "Normal";
    case LinkCloseReason::Timeout:
      return "Timeout";
    case LinkCloseReason::InvalidProof:
      return "InvalidProof";
    case LinkCloseReason::PeerClosed:
      return "PeerClosed";
    case LinkCloseReason::Stale:
      return "Stale";
    case LinkCloseReason::ChannelExhausted:
      return "ChannelExhausted";
    case LinkCloseReason::ConnectionLost:
      return "ConnectionLost";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw byte. Without it
  // such a value would run off the end of the function, which is undefined.
  return "LinkCloseReason";
}

// Same scheme as the overload for LinkCloseReason. The names are matched literally by tests, so
// renaming one changes the visible text.
std::string_view debug_name(DeliveryFailureReason reason) {
  switch (reason) {
    case DeliveryFailureReason::Timeout:
      return "Timeout";
    case DeliveryFailureReason::LinkFailed:
      return "LinkFailed";
  }
  return "DeliveryFailureReason";
}

// Picks the overload by the alternative the event holds now. An event left valueless by an
// exception during assignment makes std::visit throw std::bad_variant_access.
std::string debug_text(const NodeEvent& event) { return std::visit(Printer{}, event); }

}  // namespace morva::mesh
