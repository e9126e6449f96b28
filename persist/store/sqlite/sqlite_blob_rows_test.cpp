// The blob and stream single-row reads over rows written by raw SQL, good and damaged (CHECK
// constraints off where the damage needs it).
#include "persist/store/sqlite/sqlite_blob_rows.hpp"

#include "base/test_rows.hpp"
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::store {
namespace {
namespace sqlite_blob_rows_cases {

using testing::DualBackends;

// Fills an SQLite database with raw rows, some of them malformed, then checks what each read
// returns or how its error text begins. The fixture stores three blobs whose digests are one byte
// repeated, and digest() builds the matching key, so 0x11 finds the row written as sixty-four '1'
// hex digits; 0x44 is not stored and serves as the absent case. The stream tables are filled by
// the one test that reads them. Reads taking an SqliteDb run while a connection handle is held;
// the chunk-hash load runs after it is released.
records::BlobAddress digest(std::uint8_t first) {
  records::BlobAddress d{};
  d.fill(first);
  return d;
}

class SqliteBlobReads : public ::testing::Test {
 protected:
  void SetUp() override {
    b_.sqlite_exec("PRAGMA ignore_check_constraints = ON");
    // The first body is 10 bytes long, matching its size_bytes. The third row has text in
    // bytes_inline and 'twelve' in size_bytes; SQLite keeps a text that is no number as TEXT even
    // in an integer column, so the row is stored and the damage shows only on reading.
    b_.sqlite_exec(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
        "media_type) "
        "VALUES (x'" +
        std::string(64, '1') +
        "', 'inline', x'00010203040506070809', NULL, 10, 'text/plain'), "
        "(x'" +
        std::string(64, '2') +
        "', 's3', NULL, 's3://b/k', 4096, NULL), "
        "(x'" +
        std::string(64, '3') + "', 'inline', 'not bytes', NULL, 'twelve', NULL)");
  }
  DualBackends b_;
};

struct BlobRowCase {
  const char* name;
  // The byte digest() repeats to form the key.
  std::uint8_t id;
  // Looked at only when error is empty, so its value for the damaged row is not checked.
  bool found;
  std::string error;  // expected start; empty: reads
};

// A function-local static is built on first use, so the suite's instantiation, which runs before
// main, finds the list ready, and the values and their names come from the same one.
const std::vector<BlobRowCase>& blob_row_cases() {
  static const std::vector<BlobRowCase> cases = {
      {"inline", 0x11, true, ""},
      {"external", 0x22, true, ""},
      {"text where bytes belong", 0x33, true, "Invalid column type Text at index: 1, name: bytes_inline"},
      {"absent", 0x44, false, ""},
  };
  return cases;
}

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SqliteBlobReadRows : public SqliteBlobReads, public ::testing::WithParamInterface<BlobRowCase> {};

TEST_P(SqliteBlobReadRows, BlobRow) {
  const BlobRowCase& c = GetParam();
  auto conn = b_.sqlite().lock();
  auto row = sqlite_query_blob_row(*conn, digest(c.id));
  if (!c.error.empty()) {
    ASSERT_FALSE(row.has_value());
    EXPECT_TRUE(row.error().message.starts_with(c.error)) << row.error().message;
  } else {
    ASSERT_TRUE(row.has_value()) << row.error().message;
    // The outer value says the read worked, the inner one whether there was a row: for 0x44 the
    // outer holds and the inner is empty.
    EXPECT_EQ(row->has_value(), c.found);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteBlobReadRows, ::testing::ValuesIn(blob_row_cases()),
                         morva::test::row_names(blob_row_cases(), &BlobRowCase::name));

TEST_F(SqliteBlobReads, BlobRowAndMetadata) {
  auto conn = b_.sqlite().lock();
  auto db = [&]() -> SqliteDb& { return *conn; };
  auto inline_row = sqlite_query_blob_row(db(), digest(0x11));
  // Both levels are asserted before the double dereference below; an absent row would pass the
  // outer test alone.
  ASSERT_TRUE(inline_row.has_value() && inline_row->has_value());
  EXPECT_EQ((*inline_row)->storage_kind, "inline");
  EXPECT_EQ((*inline_row)->bytes_inline->size(), 10u);
  EXPECT_EQ((*inline_row)->media_type, "text/plain");
  auto external = sqlite_query_blob_row(db(), digest(0x22));
  ASSERT_TRUE(external.has_value() && external->has_value());
  EXPECT_FALSE((*external)->bytes_inline);
  EXPECT_EQ((*external)->external_ref, "s3://b/k");
  EXPECT_EQ((*external)->size_bytes, 4096);

  auto meta = sqlite_query_blob_meta(db(), digest(0x22));
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_EQ((*meta)->storage_kind, "s3");
  EXPECT_EQ((*meta)->size_bytes, 4096);
  EXPECT_FALSE((*meta)->media_type);
  EXPECT_FALSE(sqlite_query_blob_meta(db(), digest(0x44)).value().has_value());
  // The same row fails at bytes_inline in the full read. The metadata does not select that column,
  // so here the error comes from size_bytes, which has index 1 in this shorter list.
  auto damaged_meta = sqlite_query_blob_meta(db(), digest(0x33));
  ASSERT_FALSE(damaged_meta.has_value());  // 'twelve' kept as TEXT
  EXPECT_TRUE(
      damaged_meta.error().message.starts_with("Invalid column type Text at index: 1, name: size_bytes"))
      << damaged_meta.error().message;
}

TEST_F(SqliteBlobReads, CountsTotalsAndRanges) {
  auto conn = b_.sqlite().lock();
  auto db = [&]() -> SqliteDb& { return *conn; };
  EXPECT_EQ(sqlite_query_blob_count(db(), digest(0x11)).value(), 1);
  EXPECT_EQ(sqlite_query_blob_count(db(), digest(0x44)).value(), 0);
  // A size stored as text turns SQLite's SUM into a REAL: the total is refused, not guessed.
  auto damaged_total = sqlite_query_blob_total_size(db());
  ASSERT_FALSE(damaged_total.has_value());
  EXPECT_TRUE(damaged_total.error().message.starts_with("Invalid column type Real at index: 0"))
      << damaged_total.error().message;
  // Removes the one damaged row, so the next total adds integers only, 10 + 4096, and reads as an
  // integer.
  ASSERT_TRUE(conn->execute_script("DELETE FROM federation_blobs WHERE size_bytes = 'twelve'").has_value());
  EXPECT_EQ(sqlite_query_blob_total_size(db()).value(), 10 + 4096);
  // Bytes 0 to 9 bind 1 and 10; past the end gives what exists.
  EXPECT_EQ(sqlite_read_blob_range(db(), digest(0x11), 1, 10).value(), Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The start counts from 1, so 9 is the ninth byte, whose value is 8. Of the 100 bytes asked for,
  // two are left.
  EXPECT_EQ(sqlite_read_blob_range(db(), digest(0x11), 9, 100).value(), Bytes({8, 9}));
  // A range of an absent blob is the no-row error, not an empty result, so it can be told from a
  // range with nothing in it.
  auto no_row = sqlite_read_blob_range(db(), digest(0x44), 1, 1);
  ASSERT_FALSE(no_row.has_value());
  EXPECT_EQ(no_row.error().code, sqlite_no_row_error().code);
  // The external row exists but its body is NULL, which is reported as a type error and not as a
  // missing row.
  auto null_body = sqlite_read_blob_bytes_inline(db(), digest(0x22));
  ASSERT_FALSE(null_body.has_value());
  EXPECT_TRUE(null_body.error().message.starts_with("Invalid column type Null at index: 0"))
      << null_body.error().message;
}

TEST_F(SqliteBlobReads, StreamTreeHeadsAndReceipts) {
  // Sixty-four hex digits make 32 bytes, so these roots read back as 32 times 0xaa and 32 times
  // 0xbb.
  const std::string root_a = "x'" + std::string(64, 'a') + "'", root_b = "x'" + std::string(64, 'b') + "'";
  // Stream 's' has heads at sizes 3 and 5, with a gap at 4 for the missing-root check. The time of
  // 'bad' has a space in place of the T and no offset, so it does not parse.
  b_.sqlite_exec(
      "INSERT INTO federation_stream_sth (stream_id, tree_size, root_hash, signed_at, producer_key_id, "
      "signature_blob, witness_signatures) VALUES ('s', 3, " +
      root_a + ", '2030-01-02T03:04:05+00:00', 'p', x'01', '[]'), ('s', 5, " + root_b +
      ", '2030-01-02T03:04:06.5+00:00', 'p', x'02', '[{\"w\":1}]'), ('bad', 1, " + root_a +
      ", '2030-01-02 03:04:05', 'p', x'03', '[]')");
  // Stream 's' has two chunks in epoch 0 and one in epoch 1. The third hash of 'short' has 62 hex
  // digits, which is 31 bytes.
  b_.sqlite_exec(
      "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) VALUES "
      "('s', 1, " +
      root_a + ", 0, 1), ('s', 2, " + root_b + ", 0, 1), ('s', 3, " + root_a + ", 1, 1), ('short', 1, " +
      root_a + ", 0, 1), ('short', 2, " + root_b + ", 0, 1), ('short', 3, x'" + std::string(62, 'c') +
      "', 0, 1)");
  b_.sqlite_exec(
      "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, k, chunk_root, "
      "signature_blob, received_at) VALUES ('s', 'sub', 2, " +
      root_b + ", x'04', '2030-01-02T03:04:07Z')");

  {
    // The handle lives only in this inner block. The chunk-hash load below locks the same
    // non-recursive mutex, so holding the handle until then would block the test on itself.
    auto conn = b_.sqlite().lock();
    auto db = [&]() -> SqliteDb& { return *conn; };
    auto latest = sqlite_query_latest_stream_sth(db(), "s");
    ASSERT_TRUE(latest.has_value() && latest->has_value()) << (latest ? "" : latest.error().message);
    EXPECT_EQ((*latest)->tree_size, 5);
    EXPECT_EQ((*latest)->root_hash, Bytes(32, 0xbb));
    // The seconds are those of 2030-01-02T03:04:06 UTC, and the stored .5 becomes 500'000'000
    // nanoseconds, so the fraction must survive the parse.
    EXPECT_EQ((*latest)->signed_at, *Timestamp::from_unix(1'893'553'446, 500'000'000));
    EXPECT_EQ((*latest)->witness_signatures, R"([{"w":1}])");
    EXPECT_FALSE(sqlite_query_latest_stream_sth(db(), "none").value().has_value());
    auto damaged = sqlite_query_latest_stream_sth(db(), "bad");
    ASSERT_FALSE(damaged.has_value());
    EXPECT_TRUE(
        damaged.error().message.starts_with("Conversion error from type Text at index: 2, "
                                            "federation_stream_sth.signed_at \"2030-01-02 03:04:05\""))
        << damaged.error().message;

    EXPECT_EQ(sqlite_query_sth_root_at(db(), "s", 3).value(), Bytes(32, 0xaa));
    auto missing_root = sqlite_query_sth_root_at(db(), "s", 4);
    ASSERT_FALSE(missing_root.has_value());  // a re-read that finds nothing is a failure
    EXPECT_EQ(missing_root.error().code, sqlite_no_row_error().code);

    const Bytes a(32, 0xaa), b(32, 0xbb);
    struct Cover {
      Bytes root;
      std::int64_t k;
      std::int64_t count;
    };
    // Root a sits at size 3, so k = 3 counts it and k = 4 does not; root b at size 5 covers k = 1.
    // No head has the 0xcc root, so even k = 0 gives 0.
    for (const Cover& c : {Cover{a, 3, 1}, Cover{a, 4, 0}, Cover{b, 1, 1}, Cover{Bytes(32, 0xcc), 0, 0}})
      EXPECT_EQ(sqlite_query_sth_cover_count(db(), "s", c.root, c.k).value(), c.count) << c.k;
    EXPECT_EQ(sqlite_query_stream_chunk_count(db(), "s", 0).value(), 2);
    EXPECT_EQ(sqlite_query_stream_chunk_count(db(), "s", 1).value(), 1);
    EXPECT_EQ(sqlite_query_stream_chunk_count(db(), "none", 0).value(), 0);

    EXPECT_EQ(sqlite_query_receipt_chunk_root(db(), "s", "sub", 2).value(), b);
    // Only k differs from the stored receipt, which shows that k is part of the match.
    auto no_receipt = sqlite_query_receipt_chunk_root(db(), "s", "sub", 3);
    ASSERT_FALSE(no_receipt.has_value());
    EXPECT_EQ(no_receipt.error().code, sqlite_no_row_error().code);
  }
  // The chunk-hash load takes the lock itself.
  auto hashes = sqlite_load_stream_chunk_hashes(b_.sqlite(), "s");
  ASSERT_TRUE(hashes.has_value()) << hashes.error().message();
  // All three chunks come back although they span epochs 0 and 1, so the load is by stream alone.
  // Index 1 is the chunk with seq 2, whose hash is root_b.
  ASSERT_EQ(hashes->size(), 3u);
  EXPECT_EQ((*hashes)[1][0], 0xbb);
  // An unknown stream is an empty list here, unlike the single-root reads above, which fail.
  auto empty = sqlite_load_stream_chunk_hashes(b_.sqlite(), "none");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto short_hash = sqlite_load_stream_chunk_hashes(b_.sqlite(), "short");
  ASSERT_FALSE(short_hash.has_value());  // the third is 31 bytes: the whole load fails
  EXPECT_EQ(short_hash.error().kind(), records::BlobError::Kind::Backend);
  EXPECT_NE(short_hash.error().message().find("31"), std::string::npos) << short_hash.error().message();
}

}  // namespace sqlite_blob_rows_cases
}  // namespace
}  // namespace morva::persist::store
