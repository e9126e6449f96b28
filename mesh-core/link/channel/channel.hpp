// The channel of a link: reliable, ordered, typed messages in 6-byte envelopes (msgtype,
// sequence, length; big-endian). The receive ring delivers in sequence order and buffers early
// arrivals; the send ring keeps messages until their packet is proven, retransmits on a timeout
// that grows per try, adapts its window to the RTT and asks for teardown after the last try.
// Also the node's table of channel receipts that maps packet proofs back to sequences.
//
// Invariants: sequences wrap at 65536; an entry leaves the send ring only when delivered; no I/O
// and no clock of its own (node-clock milliseconds from the caller).
// Not here: link packets and encryption (the node wraps envelopes as context-0x0E data packets).
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/packet.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::mesh {

inline constexpr std::size_t CHANNEL_ENVELOPE_HEADER = 6;
inline constexpr std::uint16_t CHANNEL_RX_RING_LIMIT = 512;
inline constexpr std::uint64_t CHANNEL_RECEIPT_TTL_MS = 30000;

// The error of channel messages, one kind per row of channel_error_kinds.def.
class ChannelError {
 public:
#define MORVA_CHANNEL_ERROR(kind, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/link/channel/channel_error_kinds.def"
  };
#undef MORVA_CHANNEL_ERROR

  constexpr ChannelError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] static ChannelError pacing_delay(std::uint64_t ready_at_ms);
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] std::uint64_t ready_at_ms() const { return ready_at_ms_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ChannelError&, const ChannelError&) = default;

 private:
  Kind kind_;
  std::uint64_t ready_at_ms_ = 0;
};

struct ChannelMessage {
  Bytes data;
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  friend bool operator==(const ChannelMessage&, const ChannelMessage&) = default;
};

struct TxEntry {
  static constexpr std::uint8_t IN_FLIGHT = 1;
  static constexpr std::uint8_t GIVEN_UP = 3;

  Bytes data;
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t queue_depth = 0;
  std::uint8_t state = IN_FLIGHT;
  std::uint8_t tries = 1;
};

struct Envelope {
  // msgtype ‖ sequence ‖ (length mod 65536) ‖ data.
  [[nodiscard]] static Bytes pack(const TxEntry& entry);
};

struct ReceiveOutcome {
  enum class Kind : std::uint8_t { InOrder, Buffered, AlreadyBuffered, Duplicate };
  Kind kind = Kind::Buffered;
  std::optional<ChannelMessage> message;  // InOrder only
};

struct RetransmitItem {
  bool is_teardown = false;  // the node closes the link
  Bytes envelope;
  std::uint16_t sequence = 0;
  std::uint8_t tries = 0;
};

class Channel {
 public:
  // A channel for a link whose RTT is `rtt_ms` (500 before one is known).
  explicit Channel(std::uint64_t rtt_ms);

  // Errors: EnvelopeTooShort, EnvelopeTruncated, RxRingFull.
  [[nodiscard]] std::expected<ReceiveOutcome, ChannelError> on_message(ByteView envelope);
  // Buffered messages that are now in order.
  [[nodiscard]] std::vector<ChannelMessage> drain_ready();
  // Removes the send-ring entry of `sequence`; false when there is none.
  bool on_delivered(std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t link_rtt_ms);
  // Applies the RTT tier; returns the previous window.
  std::uint64_t update_window(std::uint64_t rtt_ms);
  [[nodiscard]] std::vector<RetransmitItem> poll_retransmit(std::uint64_t now_ms, std::uint64_t link_rtt_ms);

  // Queues a new message and returns its envelope for the first send. Errors: Busy (window full of
  // in-flight messages), PacingDelay (sent less than `pacing_ms` ago), TooLarge (envelope above
  // `link_mdu`).
  [[nodiscard]] std::expected<std::pair<std::uint16_t, Bytes>, ChannelError> send(std::uint16_t msgtype,
                                                                                  ByteView data,
                                                                                  std::uint64_t now_ms,
                                                                                  std::size_t link_mdu);
  // When the earliest in-flight entry becomes due for retransmission, if any.
  [[nodiscard]] std::optional<std::uint64_t> next_retransmit_at(std::uint64_t link_rtt_ms) const;

  [[nodiscard]] const std::deque<TxEntry>& tx_ring() const { return tx_ring_; }
  [[nodiscard]] std::size_t rx_ring_size() const { return rx_ring_.size(); }
  [[nodiscard]] std::uint64_t window() const { return window_; }
  [[nodiscard]] std::uint64_t window_min() const { return window_min_; }
  [[nodiscard]] std::uint64_t window_max() const { return window_max_; }
  [[nodiscard]] std::uint64_t pacing_ms() const { return pacing_ms_; }
  [[nodiscard]] double srtt() const { return srtt_; }
  [[nodiscard]] double rttvar() const { return rttvar_; }
  [[nodiscard]] std::uint16_t next_tx() const { return next_tx_; }
  [[nodiscard]] std::uint16_t next_rx() const { return next_rx_; }
  [[nodiscard]] std::uint8_t max_tries() const { return max_tries_; }

  // For tests and restores: place the sequence counters.
  void set_next_rx(std::uint16_t value) { next_rx_ = value; }
  void set_next_tx(std::uint16_t value) { next_tx_ = value; }
  void set_srtt(double srtt, double rttvar) { srtt_ = srtt, rttvar_ = rttvar; }
  void push_tx_entry(TxEntry entry) { tx_ring_.push_back(std::move(entry)); }

 private:
  [[nodiscard]] std::uint64_t effective_rtt(std::uint64_t link_rtt_ms) const;
  [[nodiscard]] std::uint64_t entry_timeout(const TxEntry& entry, std::uint64_t eff) const;

  std::deque<TxEntry> tx_ring_;
  std::deque<std::optional<ChannelMessage>> rx_ring_;
  std::uint64_t window_ = 2;
  std::uint64_t window_min_ = 2;
  std::uint64_t window_max_ = 5;
  std::uint64_t pacing_ms_ = 0;
  double srtt_ = 0.0;
  double rttvar_ = 0.0;
  std::uint16_t next_tx_ = 0;
  std::uint16_t next_rx_ = 0;
  std::uint8_t max_tries_ = 8;
  std::optional<std::uint64_t> last_send_ms_;
};

struct ChannelReceipt {
  Hash32 packet_hash{};
  Hash16 truncated_hash{};
  LinkId link_id;
  std::uint64_t sent_at_ms = 0;
  std::uint16_t sequence = 0;
};

// The node's receipts of sent channel packets, kept for at most 30000 ms.
class ChannelReceiptTable {
 public:
  // Replaces any receipt of the same link and sequence with one for `packed_packet`.
  void register_receipt(ByteView packed_packet, const LinkId& link_id, std::uint16_t sequence,
                        std::uint64_t now_ms);
  // `channel_receipt_find`: the link and full packet hash of a truncated hash.
  [[nodiscard]] std::optional<std::pair<LinkId, Hash32>> find(const Hash16& truncated_hash) const;
  // `channel_receipt_take`: removes the receipt and returns its sequence.
  [[nodiscard]] std::optional<std::uint16_t> take(const Hash16& truncated_hash);
  // Drops receipts older than 30000 ms.
  void expire(std::uint64_t now_ms);
  [[nodiscard]] std::optional<std::uint64_t> next_expiry() const;
  void remove_entries_for_id(const LinkId& link_id);
  [[nodiscard]] std::size_t size() const { return receipts_.size(); }

 private:
  std::vector<ChannelReceipt> receipts_;
};

}  // namespace morva::mesh
