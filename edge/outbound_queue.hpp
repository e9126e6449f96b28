// `EdgeOutboundQueue`: the edge's view of the engine's durable outbound queue (over the
// outbound-queue capsule, or a fake in tests). The edge writes rows on its own behalf (durable
// sends, refusals, chunk misses) and reads one row's state for the acknowledgement wait.
// Thread safety: implementations are shared and called from any thread at once; a call may
// block the calling thread until the queue answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/capsule_ops.hpp"

namespace morva::edge {

class EdgeOutboundQueue {
 public:
  virtual ~EdgeOutboundQueue() = default;
  // Inserts one pending row; its queue id, or the queue's error text. Nothing deduplicates.
  [[nodiscard]] virtual std::expected<std::string, std::string> enqueue_outbound(
      const persist::records::queue_op::EnqueueOutbound& row) = 0;
  // The row, none when there is no such row, or the queue's error text.
  [[nodiscard]] virtual std::expected<std::optional<persist::records::OutboundQueueRow>, std::string>
  outbound_status(std::string_view queue_id) = 0;
};

// The queue's `edge_schema_version` of every row the edge writes, whatever envelope it holds.
inline constexpr std::string_view QUEUE_ROW_SCHEMA_VERSION = "1.0.0";

}  // namespace morva::edge
