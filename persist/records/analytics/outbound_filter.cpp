// The keyword-argument path of the outbound-queue listing filter.
#include "persist/records/analytics/outbound_filter.hpp"

#include "base/time.hpp"

namespace morva::persist::records {

// Turns optional keyword texts into a typed filter, parsing the status first and the time second,
// and returns at the first text that fails, so a call with both wrong reports the status. An
// unknown status leaves filter.status empty, which is the failure test. The three remaining texts
// are moved over unchecked, so an empty string stays present and is not treated as absent.
std::expected<OutboundFilter, OutboundQueueError> outbound_filter_from_arguments(
    OutboundFilterArguments arguments) {
  OutboundFilter filter;
  if (arguments.status) {
    filter.status = outbound_status_from_column(*arguments.status);
    if (!filter.status)
      return std::unexpected(OutboundQueueError(OutboundQueueError::Kind::InvalidArgument,
                                                "unknown status: " + *arguments.status));
  }
  if (arguments.enqueued_after_rfc3339) {
    const auto at = parse_rfc3339(*arguments.enqueued_after_rfc3339);
    if (!at)
      return std::unexpected(
          OutboundQueueError(OutboundQueueError::Kind::InvalidArgument,
                             "enqueued_after_rfc3339 parse: " + std::string(at.error().message())));
    filter.enqueued_after = *at;
  }
  filter.destination_key_id = std::move(arguments.destination_key_id);
  filter.sender_key_id = std::move(arguments.sender_key_id);
  filter.message_type = std::move(arguments.message_type);
  return filter;
}

}  // namespace morva::persist::records
