// Events and feed items turned into plain views and then into dicts; a dict is filled key by key
// and its first failure ends the filling.
#include "edge/ffi/network_event_values.hpp"

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "edge/wire/edge_enums.hpp"

#include <array>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::Ref;

// The event's kind number is the index, so the order is fixed: 0 is "AnnounceReceived" and 13 is
// "Lagged". A name put in the middle would shift the later ones, and with them the ranges in
// group_of and KIND_LAGGED.
constexpr std::array<std::string_view, 14> KIND_NAMES = {
    "AnnounceReceived", "AnnounceSent",     "PathDiscovered",      "PathLost",   "LinkEstablished",
    "LinkDropped",      "TransportUp",      "TransportDown",       "KeyRotated", "SignatureFailure",
    "PolicyBlock",      "ResourcePressure", "TrustShortCircuited", "Lagged",
};

// Says how an event's `detail` text is to be read: as an identity hash, a destination hash, a link
// id, or not at all.
enum KindGroup { Announce, Path, Link, Other };

// Relies on the related kinds being neighbours in KIND_NAMES: 0 and 1 are announces, 2 and 3
// paths, 4 and 5 links. Kind 6, "TransportUp", and everything above it, unknown numbers included,
// falls to Other.
KindGroup group_of(std::uint8_t kind) {
  if (kind <= 1) return Announce;
  if (kind <= 3) return Path;
  if (kind <= 5) return Link;
  return Other;
}

constexpr std::uint8_t KIND_LAGGED = 13;

// Absent text and text that is not hex both give an absent value, so the reader cannot tell them
// apart. The decoded length is not checked here.
std::optional<Bytes> hex_bytes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bytes = hex_decode(*text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// ---- Python values ----

Outcome text_object(std::string_view text) { return python::make_str(text); }

// Copies the bytes into a new Python object, so the view need only last for the call.
Outcome bytes_object(ByteView bytes) {
  Ref object = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<Py_ssize_t>(bytes.size())));
  if (!object) return python::fail(python::fetch_pending_error());
  return object;
}

Outcome float_object(double value) {
  Ref object = Ref::steal(PyFloat_FromDouble(value));
  if (!object) return python::fail(python::fetch_pending_error());
  return object;
}

// Covers the full unsigned 64-bit range: a count above the signed maximum stays positive in
// Python.
Outcome unsigned_object(std::uint64_t value) {
  Ref object = Ref::steal(PyLong_FromUnsignedLongLong(value));
  if (!object) return python::fail(python::fetch_pending_error());
  return object;
}

// The signed form is needed for times, which are negative before 1970.
Outcome signed_object(std::int64_t value) {
  Ref object = Ref::steal(PyLong_FromLongLong(value));
  if (!object) return python::fail(python::fetch_pending_error());
  return object;
}

// An absent value becomes None instead of a missing key, so each event dict has the same keys.
// `make` runs only when there is a value.
template <class T, class Make>
Outcome optional_object(const std::optional<T>& value, Make make) {
  if (!value) return python::none();
  return make(*value);
}

// A dict filled key by key; the first failure is kept and ends the filling.
class DictBuilder {
 public:
  // A constructor cannot return an Outcome, so a failed allocation is stored as the first failure.
  // Every put then does nothing and finish reports it.
  DictBuilder() : dict_(Ref::steal(PyDict_New())) {
    if (!dict_) failure_ = python::fetch_pending_error();
  }
  // The value is built before put is entered, so after a failure the later values are still made
  // and then dropped. The first error is kept and nothing is written to a dict that may be null.
  void put(const char* key, Outcome value) {
    if (failure_) return;
    if (!value) {
      failure_ = std::move(value.error());
      return;
    }
    if (PyDict_SetItemString(dict_.get(), key, value->get()) != 0) failure_ = python::fetch_pending_error();
  }
  // Callable only on an rvalue, because it gives the dict or the failure away; the builder is
  // spent afterwards. The explicit move is needed since a member is not moved out by a plain
  // return.
  Outcome finish() && {
    if (failure_) return python::fail(std::move(*failure_));
    return std::move(dict_);
  }

 private:
  Ref dict_;
  std::optional<python::Failure> failure_;
};

}  // namespace

// 13 gives "Lagged"; 14, the first number past the table, gives "14".
std::string network_event_kind_name(std::uint8_t kind) {
  if (kind < KIND_NAMES.size()) return std::string(KIND_NAMES[kind]);
  return std::to_string(kind);
}

std::string network_event_severity_name(std::uint8_t severity) {
  switch (severity) {
    case 0:
      return "info";
    case 1:
      return "warning";
    default:
      return "error";
  }
}

// Sorts the record's general-purpose fields into named ones, by kind. aspect, rssi_dbm and snr_db
// are not set from the record, so they reach Python as None.
NetworkEventView network_event_view(const EdgeEvent& event) {
  NetworkEventView view;
  view.at = to_rfc3339(event.at, Rfc3339Form::utc_offset);
  view.kind = network_event_kind_name(event.kind);
  view.severity = network_event_severity_name(event.flag);
  view.message = event.message;
  view.peer_key_id = event.peer_key_id;
  view.transport_id = event.extra;
  switch (group_of(event.kind)) {
    case Announce:
      view.identity_hash = hex_bytes(event.detail);
      // App data that is not valid base64 leaves app_data absent; the rest of the event is still
      // delivered.
      if (event.text_a) {
        if (auto data = base64_decode(*event.text_a)) view.app_data = std::move(*data);
      }
      break;
    case Path:
      view.destination_hash = hex_bytes(event.detail);
      view.hops = event.code;
      break;
    case Link:
      view.link_id = hex_bytes(event.detail);
      break;
    case Other:
      break;
  }
  // A lag notice is in the Other group, so its code is not taken for a hop count above. A notice
  // without a code leaves lagged_count absent rather than 0.
  if (event.kind == KIND_LAGGED && event.code) view.lagged_count = *event.code;
  view.resource_kind = event.resource_kind;
  view.measurement = event.measurement;
  view.unit = event.unit;
  return view;
}

FeedItemView feed_item_view(const VerifiedFeedItem& item) {
  FeedItemView view;
  view.message_type = std::string(wire::wire_name(item.envelope.message_type));
  view.signing_key_id = item.envelope.signing_key_id;
  view.destination_key_id = item.envelope.destination_key_id;
  view.body_sha256_prefix = hex_encode(ByteView(item.body_sha256.data(), 8));
  view.transport_id = item.transport_id;
  // The integer division drops the part below a millisecond: 12 s and 345,678,901 ns give 12,000 +
  // 345 = 12,345.
  view.received_at_ms = item.received_at.unix_seconds() * 1000 +
                        static_cast<std::int64_t>(item.received_at.subsec_nanos() / 1'000'000u);
  return view;
}

// Makes the plain view first and touches Python only afterwards. Dicts keep insertion order, so
// the order of the puts is the order of the keys a caller sees.
Outcome network_event_dict(const EdgeEvent& event) {
  const NetworkEventView v = network_event_view(event);
  auto text = [](const std::string& t) { return text_object(t); };
  auto bytes = [](const Bytes& b) { return bytes_object(b); };
  DictBuilder d;
  d.put("at", text_object(v.at));
  d.put("kind", text_object(v.kind));
  d.put("severity", text_object(v.severity));
  d.put("message", text_object(v.message));
  d.put("peer_key_id", optional_object(v.peer_key_id, text));
  d.put("transport_id", optional_object(v.transport_id, text));
  d.put("aspect", optional_object(v.aspect, text));
  d.put("identity_hash", optional_object(v.identity_hash, bytes));
  d.put("app_data", optional_object(v.app_data, bytes));
  d.put("rssi_dbm", optional_object(v.rssi_dbm, float_object));
  d.put("snr_db", optional_object(v.snr_db, float_object));
  d.put("link_id", optional_object(v.link_id, bytes));
  d.put("destination_hash", optional_object(v.destination_hash, bytes));
  d.put("hops", optional_object(v.hops, [](std::uint32_t h) { return unsigned_object(h); }));
  d.put("resource_kind", optional_object(v.resource_kind, text));
  d.put("measurement", optional_object(v.measurement, float_object));
  d.put("unit", optional_object(v.unit, text));
  d.put("lagged_count", optional_object(v.lagged_count, unsigned_object));
  return std::move(d).finish();
}

// The six fields are all required, so unlike an event dict this one holds no None.
Outcome feed_item_dict(const VerifiedFeedItem& item) {
  const FeedItemView v = feed_item_view(item);
  DictBuilder d;
  d.put("message_type", text_object(v.message_type));
  d.put("signing_key_id", text_object(v.signing_key_id));
  d.put("destination_key_id", text_object(v.destination_key_id));
  d.put("body_sha256_prefix", text_object(v.body_sha256_prefix));
  d.put("transport_id", text_object(v.transport_id));
  d.put("received_at_ms", signed_object(v.received_at_ms));
  return std::move(d).finish();
}

}  // namespace morva::edge::ffi
