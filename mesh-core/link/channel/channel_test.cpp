/*
 * Checks the channel's receive ring, its RTT and window adaptation, retransmission, send refusals
 * and the receipt table. Time is passed in as plain millisecond numbers, so a test can hit a
 * deadline to the exact millisecond without sleeping. Receive tests place the next expected
 * sequence and feed packed envelopes to on_message. Delivery and retransmit tests push hand-made
 * ring entries to choose tries, send time and queue depth. Steps within a test share one channel
 * or table, so their order matters.
 */
#include "mesh-core/link/channel/channel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

Bytes envelope(std::uint16_t sequence, Bytes data = {0xAA}, std::uint16_t msgtype = 7) {
  TxEntry entry;
  entry.msgtype = msgtype;
  entry.sequence = sequence;
  entry.data = std::move(data);
  return Envelope::pack(entry);
}

// With 65535 expected, sequence 0 is one step ahead modulo 65536 and must be held, not taken for
// an old one. Once 65535 arrives the held message is in order, and after the drain 1 is expected.
TEST(ChannelReceive, WrapAroundAndDrain) {
  Channel channel(500);
  channel.set_next_rx(65535);
  EXPECT_EQ(channel.on_message(envelope(0))->kind, ReceiveOutcome::Kind::Buffered);
  auto in_order = *channel.on_message(envelope(65535));
  ASSERT_EQ(in_order.kind, ReceiveOutcome::Kind::InOrder);
  EXPECT_EQ(in_order.message->sequence, 65535);
  const auto ready = channel.drain_ready();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].sequence, 0);
  EXPECT_EQ(channel.next_rx(), 1);
}

// The class follows from (sequence - expected) mod 65536. With 10 expected, 9 is 65535 ahead and
// so a duplicate, 521 is 511 ahead and still fits, and 522 is 512 ahead, the first distance
// refused.
TEST(ChannelReceive, DistanceClasses) {
  Channel channel(500);
  channel.set_next_rx(10);
  EXPECT_EQ(channel.on_message(envelope(9))->kind, ReceiveOutcome::Kind::Duplicate);
  EXPECT_EQ(channel.on_message(envelope(10 + 511))->kind, ReceiveOutcome::Kind::Buffered);
  EXPECT_EQ(channel.on_message(envelope(10 + 511))->kind, ReceiveOutcome::Kind::AlreadyBuffered);
  EXPECT_EQ(channel.on_message(envelope(10 + 512)).error().kind(), ChannelError::Kind::RxRingFull);
}

TEST(ChannelReceive, EnvelopeLengths) {
  Channel channel(500);
  EXPECT_EQ(channel.on_message(Bytes(5, 0)).error().kind(), ChannelError::Kind::EnvelopeTooShort);
  Bytes claims_ten = envelope(0, Bytes(8, 1));
  // Byte 5 is the low byte of the big-endian length. Claiming ten with eight present is an error,
  // while claiming two, below, cuts the surplus off the data.
  claims_ten[5] = 10;
  EXPECT_EQ(channel.on_message(claims_ten).error().kind(), ChannelError::Kind::EnvelopeTruncated);
  Bytes claims_two = envelope(0, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  claims_two[5] = 2;
  EXPECT_EQ(channel.on_message(claims_two)->message->data, (Bytes{1, 2}));
}

TEST(ChannelDelivery, RttSamplesAndRetransmittedEntries) {
  Channel channel(500);
  EXPECT_EQ(channel.srtt(), 500.0);
  EXPECT_EQ(channel.rttvar(), 250.0);
  EXPECT_EQ(channel.window_min(), 2u);
  EXPECT_EQ(channel.window_max(), 12u);
  EXPECT_EQ(channel.window(), 2u);

  auto [first, bytes] = *channel.send(1, Bytes{1}, 1000, 431);
  EXPECT_TRUE(channel.on_delivered(first, 1100, 500));
  // The sample is 1100 - 1000 = 100 ms. The variance uses the old mean: 0.75 * 250 + 0.25 * |500 -
  // 100| = 287.5. The mean becomes 0.875 * 500 + 0.125 * 100 = 450.
  EXPECT_DOUBLE_EQ(channel.rttvar(), 287.5);
  EXPECT_DOUBLE_EQ(channel.srtt(), 450.0);

  TxEntry retried;
  retried.sequence = 40;
  retried.tries = 2;
  retried.sent_at_ms = 0;
  channel.push_tx_entry(retried);
  EXPECT_TRUE(channel.on_delivered(40, 5000, 500));
  EXPECT_DOUBLE_EQ(channel.srtt(), 450.0);  // no sample from a retransmitted message
  EXPECT_FALSE(channel.on_delivered(40, 5000, 500));
}

TEST(ChannelDelivery, SamplesFromZero) {
  Channel channel(0);
  EXPECT_EQ(channel.srtt(), 0.0);
  for (std::uint16_t seq : {0, 1}) {
    TxEntry entry;
    entry.sequence = seq;
    channel.push_tx_entry(entry);
  }
  channel.on_delivered(0, 100, 0);
  // Without an earlier mean the first sample is taken whole, and half of it as the variance. The
  // second sample, 200, gives 0.75 * 50 + 0.25 * 100 = 62.5 and 0.875 * 100 + 0.125 * 200 = 112.5.
  EXPECT_DOUBLE_EQ(channel.srtt(), 100.0);
  EXPECT_DOUBLE_EQ(channel.rttvar(), 50.0);
  channel.on_delivered(1, 200, 0);
  EXPECT_DOUBLE_EQ(channel.rttvar(), 62.5);
  EXPECT_DOUBLE_EQ(channel.srtt(), 112.5);
}

TEST(ChannelWindow, FastTierGrowsPerDelivery) {
  Channel channel(100);
  EXPECT_EQ(channel.window(), 16u);
  for (std::uint16_t seq = 0; seq < 40; ++seq) {
    TxEntry entry;
    entry.sequence = seq;
    channel.push_tx_entry(entry);
    channel.on_delivered(seq, 0, 100);
  }
  EXPECT_EQ(channel.window(), 48u);
  EXPECT_EQ(channel.update_window(2000), 48u);
  EXPECT_EQ(channel.window(), 3u);
}

TEST(ChannelRetransmit, TimeoutGrowsPerTry) {
  Channel channel(500);
  channel.set_srtt(400, 100);
  // window 4 lies inside the 2..12 tier of RTT 500.
  for (int i = 0; i < 2; ++i) channel.on_delivered(999, 0, 500);  // not found: no change
  channel.push_tx_entry(TxEntry{});
  channel.on_delivered(0, 0, 500);
  channel.push_tx_entry(TxEntry{});
  channel.on_delivered(0, 0, 500);
  ASSERT_EQ(channel.window(), 4u);

  TxEntry entry;
  entry.sequence = 5;
  entry.queue_depth = 2;
  entry.sent_at_ms = 0;
  channel.push_tx_entry(entry);
  EXPECT_TRUE(channel.poll_retransmit(1199, 500).empty());
  auto items = channel.poll_retransmit(1200, 500);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].tries, 2);
  EXPECT_EQ(items[0].envelope, Envelope::pack(channel.tx_ring().front()));

  Channel third(500);
  third.set_srtt(400, 100);
  third.push_tx_entry(TxEntry{});
  third.on_delivered(0, 0, 500);
  third.push_tx_entry(TxEntry{});
  third.on_delivered(0, 0, 500);
  // The ring got a copy, so the first channel's retry did not change this entry. The expected
  // delay at try three is 1200 * 1.5 * 1.5 = 2700 ms.
  entry.tries = 3;
  third.push_tx_entry(entry);
  EXPECT_TRUE(third.poll_retransmit(2699, 500).empty());
  EXPECT_EQ(third.poll_retransmit(2700, 500).size(), 1u);
}

TEST(ChannelRetransmit, LastTryTearsDown) {
  Channel channel(500);
  TxEntry entry;
  entry.sequence = 3;
  // Eight is the default limit of tries. The entry stays in the ring as GIVEN_UP and the later
  // poll skips it, so teardown is asked for once.
  entry.tries = 8;
  channel.push_tx_entry(entry);
  auto items = channel.poll_retransmit(1000000, 500);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].is_teardown);
  EXPECT_EQ(channel.tx_ring().front().state, TxEntry::GIVEN_UP);
  EXPECT_TRUE(channel.poll_retransmit(2000000, 500).empty());
}

TEST(ChannelSend, RefusalsOfTheSendingSide) {
  Channel channel(500);
  // 426 data bytes plus the 6-byte header make 432, one above the limit of 431; 425 fits exactly.
  EXPECT_EQ(channel.send(1, Bytes(426, 0), 0, 431).error().kind(), ChannelError::Kind::TooLarge);
  ASSERT_TRUE(channel.send(1, Bytes(425, 0), 0, 431));
  // Window 2: the second send fits, the third is busy.
  ASSERT_TRUE(channel.send(1, Bytes{1}, 0, 431));
  EXPECT_EQ(channel.send(1, Bytes{1}, 0, 431).error().kind(), ChannelError::Kind::Busy);
  channel.on_delivered(0, 10, 500);
  // Pacing now holds the next send back.
  auto paced = channel.send(1, Bytes{1}, 10, 431);
  ASSERT_FALSE(paced);
  EXPECT_EQ(paced.error().kind(), ChannelError::Kind::PacingDelay);
  EXPECT_EQ(paced.error().message(), fmt::format("pacing delay until {}ms", paced.error().ready_at_ms()));
  EXPECT_TRUE(channel.send(1, Bytes{1}, paced.error().ready_at_ms(), 431));
  // Sequences 0, 1 and 2 went out; the refused sends used up none.
  EXPECT_EQ(channel.next_tx(), 3);
}

TEST(ChannelReceipts, RegisterFindTakeExpire) {
  ChannelReceiptTable table;
  LinkId link{};
  link.bytes.fill(1);
  const Bytes packet_a{0x0C, 0, 1, 2, 3};
  const Bytes packet_b{0x0C, 0, 4, 5, 6};
  table.register_receipt(packet_a, link, 7, 1000);
  table.register_receipt(packet_b, link, 7, 2000);  // same sequence: replaces
  EXPECT_EQ(table.size(), 1u);
  const Hash16 truncated = Packet::truncated_hash(packet_b);
  auto found = table.find(truncated);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, Packet::packet_hash(packet_b));
  EXPECT_EQ(table.next_expiry(), 32000u);
  // The expiry is 2000 + 30000 = 32000, yet a receipt aged exactly 30000 ms is kept; the next
  // expire call, at age 30001, drops one.
  table.expire(32000);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.take(truncated), 7);
  EXPECT_FALSE(table.take(truncated));
  table.register_receipt(packet_a, link, 8, 0);
  table.expire(30001);
  EXPECT_EQ(table.size(), 0u);
  table.register_receipt(packet_a, link, 9, 0);
  table.remove_entries_for_id(link);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace morva::mesh
