// What the subscriptions hand Python: a network event of the edge's event bus as its 18 fields,
// and a verified-feed item as its six, each first as plain values (in dict order), then as the
// Python dict.
//
// The event record keeps some fields in text form, by kind: the hex of a 16-byte identity hash
// (announces), of a link id (link events) or of a destination hash (path events) in `detail`, the
// announce's app data in base64 in `text_a`, the transport id in `extra`, a path's hop count in
// `code` (for a lag notice: the number of lost events). They are turned back into bytes and
// numbers here; a text that does not decode gives an absent field rather than wrong bytes.
#pragma once

#include "base/bytes.hpp"
#include "base/python/failure.hpp"
#include "edge/edge.hpp"
#include "edge/events.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morva::edge::ffi {

// The 14 kind names, "AnnounceReceived" to "Lagged"; another value is written as its number.
[[nodiscard]] std::string network_event_kind_name(std::uint8_t kind);
// "info", "warning", "error" (anything above 2 counts as an error).
[[nodiscard]] std::string network_event_severity_name(std::uint8_t severity);

struct NetworkEventView {
  std::string at;  // RFC 3339, "+00:00", 0/3/6/9 fraction digits
  std::string kind;
  std::string severity;
  std::string message;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> transport_id;
  std::optional<std::string> aspect;
  std::optional<Bytes> identity_hash;
  std::optional<Bytes> app_data;
  std::optional<double> rssi_dbm;
  std::optional<double> snr_db;
  std::optional<Bytes> link_id;
  std::optional<Bytes> destination_hash;
  std::optional<std::uint32_t> hops;
  std::optional<std::string> resource_kind;
  std::optional<double> measurement;
  std::optional<std::string> unit;
  std::optional<std::uint64_t> lagged_count;
};

[[nodiscard]] NetworkEventView network_event_view(const EdgeEvent& event);

struct FeedItemView {
  std::string message_type;
  std::string signing_key_id;
  std::string destination_key_id;
  std::string body_sha256_prefix;  // the first 8 bytes of the body's SHA-256, 16 lower-case hex
  std::string transport_id;
  std::int64_t received_at_ms = 0;  // floor of the receive time in milliseconds since 1970
};

[[nodiscard]] FeedItemView feed_item_view(const VerifiedFeedItem& item);

// The dicts, keys in the order of the views. Lock held.
[[nodiscard]] python::Outcome network_event_dict(const EdgeEvent& event);
[[nodiscard]] python::Outcome feed_item_dict(const VerifiedFeedItem& item);

}  // namespace morva::edge::ffi
