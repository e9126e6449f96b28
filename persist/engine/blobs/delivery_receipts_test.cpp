// Delivery receipts on both backends: the subscriber's signature, the join to a published head
// that contains the acknowledged chunk (0-based: tree size above k), equivocation, and the
// listing's order and limit.
#include "persist/engine/blobs/delivery_receipts.hpp"

#include "base/byte_strings.hpp"
#include "persist/engine/blobs/blobs_test_support.hpp"
#include "persist/engine/blobs/stream_append.hpp"
#include "persist/engine/blobs/stream_heads.hpp"
#include "persist/engine/blobs/stream_proofs.hpp"
#include "persist/store/blobs/blob_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace morva::persist::engine::blobs {
namespace {

using records::DeliveryReceipt;
using store::PostgresBackend;
using store::SqliteBackend;
using testing::DualBackends;
using testing::scalar;
using testing::Signer;
using testing::table;

// Builds a receipt the way a subscriber would: the fields go in first with an empty signature,
// then the signer signs the bytes derived from them. With `hybrid` false the receipt carries one
// signature half, which the put has to refuse.
DeliveryReceipt receipt_of(const Signer& signer, std::string stream, std::uint64_t k,
                           const verify::Hash32& root, std::uint64_t epoch = 0, bool hybrid = true) {
  DeliveryReceipt r{std::move(stream), signer.key.key_id, epoch, k, root, {}};
  r.signature = signer.sign(records::receipt_signing_bytes(r), hybrid);
  return r;
}

TEST(DeliveryReceipts, AReceiptJoinsAPublishedHeadThatContainsItsChunk) {
  DualBackends b;
  const Signer producer("producer-1", 0x61);
  const Signer subscriber("subscriber-1", 0x62);
  const Signer stranger("stranger-1", 0x63);  // never registered
  // An ASSERT in here returns from this lambda, not from the TEST body. `pg` is null on the SQLite
  // pass.
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend* pg) {
    producer.register_on(b, pg);
    subscriber.register_on(b, pg);
    for (std::uint64_t seq = 0; seq < 4; ++seq)
      ASSERT_TRUE(put_blob_chunk(backend, {"s", seq, to_bytes("c" + std::to_string(seq)), 0, "producer-1"}));
    // Indexed by tree size: entries 3 and 4 get filled, the others stay zero.
    verify::Hash32 roots[5]{};
    // All four chunks are in before either head is published, so the head of 3 covers chunks 0 to
    // 2 of a longer stream. Chunk 3 thus has one head that contains it and one that does not.
    for (std::uint64_t size : {3, 4}) {
      // A leaf's inclusion proof carries the root of the whole tree of that size, so chunk 0
      // serves to get both roots.
      auto proof = stream_inclusion_proof(backend, "s", 0, size);
      ASSERT_TRUE(proof.has_value() && *proof);
      roots[size] = (*proof)->root;
      verify::SignedTreeHead head{"stream:s", size, roots[size], Timestamp::from_unix_seconds(1'700'000'000),
                                  {},         {}};
      // Signed last, once root and time are filled in: put_stream_sth derives the preimage again
      // from the head it is handed, so a field changed after this would break the signature.
      head.signature = producer.sign(verify::stream_sth_preimage(head));
      ASSERT_TRUE(put_stream_sth(backend, head, "producer-1").has_value());
    }
    struct Case {
      std::string name;
      std::function<DeliveryReceipt()> receipt;
      std::string expected;
    };
    // The cases build on the rows left by earlier ones, so their order matters. Chunk 2 stored
    // under the root of 3 lets its repeats succeed, and turns the root of 4 into equivocation
    // although that head contains chunk 2 as well (4 > 2). The largest k fits a signed 64-bit
    // column, but no tree size in such a column can lie above it.
    const std::vector<Case> cases = {
        {"the last chunk under the head of 3", [&] { return receipt_of(subscriber, "s", 2, roots[3]); }, ""},
        {"the same receipt again", [&] { return receipt_of(subscriber, "s", 2, roots[3]); }, ""},
        {"the same root under another epoch", [&] { return receipt_of(subscriber, "s", 2, roots[3], 9); },
         ""},
        {"chunk 3 is not in the tree of 3", [&] { return receipt_of(subscriber, "s", 3, roots[3]); },
         "blob_invalid_argument"},
        {"chunk 3 under the head of 4", [&] { return receipt_of(subscriber, "s", 3, roots[4]); }, ""},
        {"chunk 2 again, under the other head", [&] { return receipt_of(subscriber, "s", 2, roots[4]); },
         "blob_invalid_argument"},
        {"an unpublished root", [&] { return receipt_of(subscriber, "s", 0, verify::Hash32{}); },
         "blob_invalid_argument"},
        {"the log id instead of the stream id",
         [&] { return receipt_of(subscriber, "stream:s", 0, roots[3]); }, "blob_invalid_argument"},
        {"the Ed25519 half alone", [&] { return receipt_of(subscriber, "s", 1, roots[3], 0, false); },
         "blob_invalid_argument"},
        {"an unregistered subscriber", [&] { return receipt_of(stranger, "s", 1, roots[3]); },
         "blob_invalid_argument"},
        {"k beyond the column",
         [&] { return receipt_of(subscriber, "s", 9'223'372'036'854'775'808ull, roots[3]); },
         "blob_invalid_argument"},
        {"the largest k", [&] { return receipt_of(subscriber, "s", 9'223'372'036'854'775'807ull, roots[3]); },
         "blob_invalid_argument"},
        {"chunk 0 by another subscriber", [&] { return receipt_of(producer, "s", 0, roots[4]); }, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto put = put_delivery_receipt(backend, c.receipt());
      if (c.expected.empty()) {
        // The streamed message is evaluated only if the expectation fails, so error() is not
        // called on a success.
        EXPECT_TRUE(put.has_value()) << put.error().message();
      } else {
        ASSERT_FALSE(put.has_value());
        EXPECT_EQ(put.error().kind_token(), c.expected) << put.error().message();
      }
    }
    // Five cases succeed but three rows remain: the second and third repeat (s, subscriber-1, 2)
    // and add nothing; the other two rows are chunk 3 by the same subscriber and chunk 0 by
    // producer-1.
    EXPECT_EQ(
        scalar(backend, "SELECT COUNT(*) FROM " + table(backend, "federation_stream_delivery_receipts")), 3);

    auto listed = list_delivery_receipts_for(backend, "s", 10);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u);
    // Chunk 0 was stored last and is listed first, so the order comes from k and not from
    // insertion.
    EXPECT_EQ((*listed)[0].k, 0u);
    EXPECT_EQ((*listed)[1].k, 2u);
    EXPECT_EQ((*listed)[1].epoch, 0u);  // the first receipt stays
    EXPECT_EQ((*listed)[1].chunk_root, roots[3]);
    EXPECT_EQ((*listed)[2].k, 3u);
    EXPECT_EQ((*listed)[2].stream_id, "s");
    auto two = list_delivery_receipts_for(backend, "s", 2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->size(), 2u);
    auto none = list_delivery_receipts_for(backend, "s", 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // Zero is a valid limit with an empty result, but a negative one has to be refused before the
    // query: SQLite reads a negative LIMIT as no limit at all.
    auto negative = list_delivery_receipts_for(backend, "s", -1);
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error().kind_token(), "blob_invalid_argument");
  });
}

// The signer's key cannot be looked up (its revocations table is gone, as when the server is): a
// tree head or a receipt is then the store's failure, which a host retries, never a refused
// signature.
TEST(DeliveryReceipts, AFailedKeyLookupIsABackendFailureForHeadsAndReceipts) {
  DualBackends b;
  const Signer producer("producer-1", 0x61);
  const Signer subscriber("subscriber-1", 0x62);
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend* pg) {
    producer.register_on(b, pg);
    subscriber.register_on(b, pg);
    for (std::uint64_t seq = 0; seq < 2; ++seq)
      ASSERT_TRUE(put_blob_chunk(backend, {"s", seq, to_bytes("c" + std::to_string(seq)), 0, "producer-1"}));
    // The root is the real one for these two chunks, so the head passes the root check and
    // put_stream_sth gets as far as the key lookup.
    auto proof = stream_inclusion_proof(backend, "s", 0, 2);
    ASSERT_TRUE(proof.has_value() && *proof);
    verify::SignedTreeHead head{"stream:s", 2, (*proof)->root, Timestamp::from_unix_seconds(1'700'000'000),
                                {},         {}};
    head.signature = producer.sign(verify::stream_sth_preimage(head));
    // Renamed after the appends and the proof, so the failures below come from the two puts.
    if (pg)
      b.pg_exec("ALTER TABLE morvalens.federation_revocations RENAME TO revocations_gone");
    else
      b.sqlite_exec("ALTER TABLE federation_revocations RENAME TO revocations_gone");
    auto put_head = put_stream_sth(backend, head, "producer-1");
    ASSERT_FALSE(put_head.has_value());
    EXPECT_EQ(put_head.error().kind_token(), "blob_backend") << put_head.error().message();
    // No head was stored, so with a working lookup this receipt would be refused as an invalid
    // argument. A blob_backend error shows that the signature check comes before the search for a
    // head.
    auto put_receipt = put_delivery_receipt(backend, receipt_of(subscriber, "s", 0, (*proof)->root));
    ASSERT_FALSE(put_receipt.has_value());
    EXPECT_EQ(put_receipt.error().kind_token(), "blob_backend") << put_receipt.error().message();
    // Both messages have to name the directory lookup, so a backend failure at some other step
    // does not pass for this one.
    for (const auto& message : {put_head.error().message(), put_receipt.error().message()})
      EXPECT_NE(message.find("federation directory lookup"), std::string::npos) << message;
  });
}

}  // namespace
}  // namespace morva::persist::engine::blobs
