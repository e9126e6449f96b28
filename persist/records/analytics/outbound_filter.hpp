// The outbound-queue listing filter as Engine.list_outbound builds it from keyword arguments
// (the JSON form, read from the ListOutbound capsule operation, is OutboundFilter in
// engine_payloads.hpp).
//
// Invariants: on this path the status is spelled as the queue table stores it ("pending",
// "sending", "awaiting_ack", "delivered", "abandoned"), never as the JSON names; an absent
// argument leaves its member absent.
// Not here: the listing statement (it compares the stored text with the status's column text).
#pragma once

#include "persist/records/engine_payloads.hpp"
#include "persist/records/store_error_texts.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::records {

struct OutboundFilterArguments {
  std::optional<std::string> status;
  std::optional<std::string> destination_key_id;
  std::optional<std::string> sender_key_id;
  std::optional<std::string> message_type;
  std::optional<std::string> enqueued_after_rfc3339;
};

// The filter, or "unknown status: {text}" / "enqueued_after_rfc3339 parse: {parser}".
[[nodiscard]] std::expected<OutboundFilter, OutboundQueueError> outbound_filter_from_arguments(
    OutboundFilterArguments arguments);

}  // namespace morva::persist::records
