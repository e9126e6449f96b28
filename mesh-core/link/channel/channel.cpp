// Channel receive and send rings, window tiers, retransmission and the receipt table.
#include "mesh-core/link/channel/channel.hpp"

#include "base/encoding.hpp"
#include "base/saturating.hpp"
#include "mesh-core/log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morva::mesh {

namespace {

constexpr std::string_view CHANNEL_LOG_TARGET = "mesh_core::link::channel";
constexpr std::string_view RECEIPT_LOG_TARGET = "mesh_core::node::link_management";

std::uint64_t to_u64_saturating(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551615.0) return U64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::uint16_t read_u16(ByteView bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

double backoff_factor(std::uint8_t tries) { return tries <= 1 ? 1.0 : std::pow(1.5, tries - 1); }

}  // namespace

ChannelError ChannelError::pacing_delay(std::uint64_t ready_at_ms) {
  ChannelError error(Kind::PacingDelay);
  error.ready_at_ms_ = ready_at_ms;
  return error;
}

// What each payload of the kinds table shows (with a leading comma, so that the payload-less
// kinds show nothing).
#define MORVA_CHANNEL_ERROR_SHOW_none
#define MORVA_CHANNEL_ERROR_SHOW_ready_at , ready_at_ms_

std::string ChannelError::message() const {
  switch (kind_) {
#define MORVA_CHANNEL_ERROR(kind, payload, display) \
  case Kind::kind:                                  \
    return fmt::format(display MORVA_CHANNEL_ERROR_SHOW_##payload);
#include "mesh-core/link/channel/channel_error_kinds.def"
#undef MORVA_CHANNEL_ERROR
  }
  return "channel error";
}

#undef MORVA_CHANNEL_ERROR_SHOW_none
#undef MORVA_CHANNEL_ERROR_SHOW_ready_at

Bytes Envelope::pack(const TxEntry& entry) {
  Bytes out;
  out.reserve(CHANNEL_ENVELOPE_HEADER + entry.data.size());
  put_u16(out, entry.msgtype);
  put_u16(out, entry.sequence);
  put_u16(out, static_cast<std::uint16_t>(entry.data.size()));
  out.insert(out.end(), entry.data.begin(), entry.data.end());
  return out;
}

Channel::Channel(std::uint64_t rtt_ms) {
  update_window(rtt_ms);
  if (rtt_ms != 0) {
    srtt_ = static_cast<double>(rtt_ms);
    rttvar_ = srtt_ / 2.0;
  }
}

std::expected<ReceiveOutcome, ChannelError> Channel::on_message(ByteView envelope) {
  if (envelope.size() < CHANNEL_ENVELOPE_HEADER) return std::unexpected(ChannelError::Kind::EnvelopeTooShort);
  const std::uint16_t length = read_u16(envelope, 4);
  if (envelope.size() < CHANNEL_ENVELOPE_HEADER + length) {
    return std::unexpected(ChannelError::Kind::EnvelopeTruncated);
  }
  ChannelMessage message;
  message.msgtype = read_u16(envelope, 0);
  message.sequence = read_u16(envelope, 2);
  const auto data = envelope.subspan(CHANNEL_ENVELOPE_HEADER, length);
  message.data.assign(data.begin(), data.end());

  const std::uint16_t distance = static_cast<std::uint16_t>(message.sequence - next_rx_);
  if (distance == 0) {
    ++next_rx_;
    if (!rx_ring_.empty()) rx_ring_.pop_front();
    return ReceiveOutcome{ReceiveOutcome::Kind::InOrder, std::move(message)};
  }
  if (distance >= 0x8000) {
    mesh_logger(CHANNEL_LOG_TARGET)
        .debug("channel: duplicate/backward sequence, re-proving seq={} next_rx={}", message.sequence,
               next_rx_);
    return ReceiveOutcome{ReceiveOutcome::Kind::Duplicate, std::nullopt};
  }
  if (distance >= CHANNEL_RX_RING_LIMIT) return std::unexpected(ChannelError::Kind::RxRingFull);
  if (rx_ring_.size() <= distance) rx_ring_.resize(distance + 1u);
  const bool had_copy = rx_ring_[distance].has_value();
  rx_ring_[distance] = std::move(message);
  return ReceiveOutcome{had_copy ? ReceiveOutcome::Kind::AlreadyBuffered : ReceiveOutcome::Kind::Buffered,
                        std::nullopt};
}

std::vector<ChannelMessage> Channel::drain_ready() {
  std::vector<ChannelMessage> ready;
  while (!rx_ring_.empty() && rx_ring_.front() && rx_ring_.front()->sequence == next_rx_) {
    ready.push_back(std::move(*rx_ring_.front()));
    rx_ring_.pop_front();
    ++next_rx_;
  }
  return ready;
}

std::uint64_t Channel::update_window(std::uint64_t rtt_ms) {
  const std::uint64_t previous = window_;
  if (rtt_ms < 180) {
    window_min_ = 16, window_max_ = 48;
  } else if (rtt_ms < 750) {
    window_min_ = 2, window_max_ = 12;
  } else if (rtt_ms < 2000) {
    window_min_ = 2, window_max_ = 5;
  } else {
    window_min_ = 1, window_max_ = 3;
    mesh_logger(CHANNEL_LOG_TARGET)
        .debug("channel: VERY_SLOW tier (RTT >= 2s), window_max=3 rtt_ms={}", rtt_ms);
  }
  window_ = std::clamp(window_, window_min_, window_max_);
  return previous;
}

std::uint64_t Channel::effective_rtt(std::uint64_t link_rtt_ms) const {
  return srtt_ > 0.0 ? to_u64_saturating(srtt_) : link_rtt_ms;
}

bool Channel::on_delivered(std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t link_rtt_ms) {
  auto& log = mesh_logger(CHANNEL_LOG_TARGET);
  auto it = std::find_if(tx_ring_.begin(), tx_ring_.end(),
                         [&](const TxEntry& e) { return e.sequence == sequence; });
  if (it == tx_ring_.end()) {
    log.debug("channel: delivered — seq not found (duplicate ACK?) seq={} tx_ring={}", sequence,
              tx_ring_.size());
    return false;
  }
  if (it->tries == 1 && now_ms > it->sent_at_ms) {
    const double sample = static_cast<double>(now_ms - it->sent_at_ms);
    if (srtt_ == 0.0) {
      srtt_ = sample;
      rttvar_ = sample / 2.0;
    } else {
      rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(srtt_ - sample);
      srtt_ = 0.875 * srtt_ + 0.125 * sample;
    }
    log.debug("channel: srtt updated sample_ms={} srtt={} rttvar={}", sample, srtt_, rttvar_);
  }
  tx_ring_.erase(it);
  update_window(link_rtt_ms);
  if (window_ < window_max_) ++window_;
  if (link_rtt_ms != 0 && window_ != 0) pacing_ms_ = std::max<std::uint64_t>(link_rtt_ms / window_, 1);
  const std::uint64_t eff = effective_rtt(link_rtt_ms);
  if (eff != 0 && window_ != 0) pacing_ms_ = std::max<std::uint64_t>(eff / window_, 1);
  log.debug("channel: delivered seq={} tx_ring={} window={} srtt={}", sequence, tx_ring_.size(), window_,
            srtt_);
  return true;
}

std::uint64_t Channel::entry_timeout(const TxEntry& entry, std::uint64_t eff) const {
  const double base = std::max(2.5 * static_cast<double>(eff), 100.0);
  const double queued = static_cast<double>(entry.queue_depth) * static_cast<double>(eff) /
                        static_cast<double>(std::max<std::uint64_t>(window_, 1));
  return to_u64_saturating((queued + base) * backoff_factor(entry.tries));
}

std::vector<RetransmitItem> Channel::poll_retransmit(std::uint64_t now_ms, std::uint64_t link_rtt_ms) {
  auto& log = mesh_logger(CHANNEL_LOG_TARGET);
  const std::uint64_t eff = effective_rtt(link_rtt_ms);
  std::vector<std::size_t> due;
  for (std::size_t i = 0; i < tx_ring_.size(); ++i) {
    const TxEntry& entry = tx_ring_[i];
    if (entry.state != TxEntry::IN_FLIGHT) continue;
    if (now_ms >= sat_add(entry.sent_at_ms, entry_timeout(entry, eff))) due.push_back(i);
  }

  std::vector<RetransmitItem> items;
  std::size_t handled = 0;
  std::uint64_t doublings = 0;
  for (std::size_t index : due) {
    TxEntry& entry = tx_ring_[index];
    ++handled;
    if (entry.tries >= max_tries_) {
      log.debug("channel: max retries exceeded — tearing down link seq={} tries={} max_tries={}",
                entry.sequence, entry.tries, max_tries_);
      entry.state = TxEntry::GIVEN_UP;
      items.push_back(RetransmitItem{true, {}, entry.sequence, entry.tries});
      break;
    }
    if (entry.tries >= 2) ++doublings;
    ++entry.tries;
    entry.sent_at_ms = now_ms;
    items.push_back(RetransmitItem{false, Envelope::pack(entry), entry.sequence, entry.tries});
    const double logged_timeout =
        (static_cast<double>(link_rtt_ms) / static_cast<double>(std::max<std::uint64_t>(window_, 1)) *
             static_cast<double>(tx_ring_.size()) +
         std::max(2.5 * static_cast<double>(link_rtt_ms), 100.0)) *
        backoff_factor(entry.tries);
    log.debug("channel: retransmit seq={} tries={} tx_ring={} timeout_ms={} pacing_ms={}", entry.sequence,
              entry.tries, tx_ring_.size(), to_u64_saturating(logged_timeout), pacing_ms_);
  }

  if (handled > 0) {
    for (std::size_t i = 0; i < handled; ++i) {
      update_window(link_rtt_ms);
      if (window_ > window_min_) --window_;
      if (link_rtt_ms != 0 && window_ != 0) pacing_ms_ = std::max<std::uint64_t>(link_rtt_ms / window_, 1);
    }
    if (eff != 0 && window_ != 0) pacing_ms_ = std::max<std::uint64_t>(eff / window_, 1);
  }
  if (doublings > 0 && pacing_ms_ != 0) {
    const std::uint64_t d = std::min<std::uint64_t>(doublings, 10);
    const std::uint64_t factor = std::uint64_t{1} << d;
    const std::uint64_t scaled = pacing_ms_ > U64_MAX / factor ? U64_MAX : pacing_ms_ * factor;
    pacing_ms_ = std::min(scaled, std::max<std::uint64_t>(eff, 1));
    log.debug("channel: pacing backoff pacing_ms={} doublings={} eff_rtt={}", pacing_ms_, d, eff);
  }
  return items;
}

std::expected<std::pair<std::uint16_t, Bytes>, ChannelError> Channel::send(std::uint16_t msgtype,
                                                                           ByteView data,
                                                                           std::uint64_t now_ms,
                                                                           std::size_t link_mdu) {
  const auto in_flight = static_cast<std::uint64_t>(std::count_if(
      tx_ring_.begin(), tx_ring_.end(), [](const TxEntry& e) { return e.state == TxEntry::IN_FLIGHT; }));
  if (in_flight >= window_) return std::unexpected(ChannelError::Kind::Busy);
  if (last_send_ms_ && pacing_ms_ != 0 && now_ms < sat_add(*last_send_ms_, pacing_ms_)) {
    return std::unexpected(ChannelError::pacing_delay(sat_add(*last_send_ms_, pacing_ms_)));
  }
  if (data.size() > 0xFFFF || CHANNEL_ENVELOPE_HEADER + data.size() > link_mdu) {
    return std::unexpected(ChannelError::Kind::TooLarge);
  }
  TxEntry entry;
  entry.data.assign(data.begin(), data.end());
  entry.msgtype = msgtype;
  entry.sequence = next_tx_++;
  entry.sent_at_ms = now_ms;
  entry.queue_depth = tx_ring_.size();
  Bytes envelope = Envelope::pack(entry);
  const std::uint16_t sequence = entry.sequence;
  tx_ring_.push_back(std::move(entry));
  last_send_ms_ = now_ms;
  return std::make_pair(sequence, std::move(envelope));
}

std::optional<std::uint64_t> Channel::next_retransmit_at(std::uint64_t link_rtt_ms) const {
  const std::uint64_t eff = effective_rtt(link_rtt_ms);
  std::optional<std::uint64_t> earliest;
  for (const TxEntry& entry : tx_ring_) {
    if (entry.state != TxEntry::IN_FLIGHT) continue;
    const std::uint64_t at = sat_add(entry.sent_at_ms, entry_timeout(entry, eff));
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

void ChannelReceiptTable::register_receipt(ByteView packed_packet, const LinkId& link_id,
                                           std::uint16_t sequence, std::uint64_t now_ms) {
  std::erase_if(receipts_,
                [&](const ChannelReceipt& r) { return r.link_id == link_id && r.sequence == sequence; });
  ChannelReceipt receipt;
  receipt.packet_hash = Packet::packet_hash(packed_packet);
  std::copy_n(receipt.packet_hash.begin(), 16, receipt.truncated_hash.begin());
  receipt.link_id = link_id;
  receipt.sent_at_ms = now_ms;
  receipt.sequence = sequence;
  mesh_logger(RECEIPT_LOG_TARGET)
      .debug("link_mgr: registered channel receipt hash={} truncated={} link={}",
             hex_encode(receipt.packet_hash), hex_encode(receipt.truncated_hash), format_id_hex(link_id));
  receipts_.push_back(receipt);
}

std::optional<std::pair<LinkId, Hash32>> ChannelReceiptTable::find(const Hash16& truncated_hash) const {
  for (const ChannelReceipt& r : receipts_) {
    if (r.truncated_hash == truncated_hash) return std::make_pair(r.link_id, r.packet_hash);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> ChannelReceiptTable::take(const Hash16& truncated_hash) {
  auto it = std::find_if(receipts_.begin(), receipts_.end(),
                         [&](const ChannelReceipt& r) { return r.truncated_hash == truncated_hash; });
  if (it == receipts_.end()) return std::nullopt;
  const std::uint16_t sequence = it->sequence;
  receipts_.erase(it);
  return sequence;
}

void ChannelReceiptTable::expire(std::uint64_t now_ms) {
  std::erase_if(receipts_, [&](const ChannelReceipt& r) {
    const std::uint64_t age = now_ms > r.sent_at_ms ? now_ms - r.sent_at_ms : 0;
    return age > CHANNEL_RECEIPT_TTL_MS;
  });
}

std::optional<std::uint64_t> ChannelReceiptTable::next_expiry() const {
  std::optional<std::uint64_t> earliest;
  for (const ChannelReceipt& r : receipts_) {
    const std::uint64_t at = sat_add(r.sent_at_ms, CHANNEL_RECEIPT_TTL_MS);
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

void ChannelReceiptTable::remove_entries_for_id(const LinkId& link_id) {
  std::erase_if(receipts_, [&](const ChannelReceipt& r) { return r.link_id == link_id; });
}

}  // namespace morva::mesh
