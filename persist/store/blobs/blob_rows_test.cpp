#include "persist/store/blobs/blob_rows.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/store/blobs/blob_delete.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::store {
namespace {
namespace blob_rows_cases {

using records::BlobAddress;
using records::BlobError;
using records::DecodedBlobBody;
using testing::DualBackends;
using testing::insert_fixture_key;
namespace body = records::decoded_body;

BlobAddress address_of(std::string_view text) { return crypto::sha256(to_bytes(text)); }

int attestation_counter = 0;

BlobAttestationInput holder(std::string key = "holder") {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++attestation_counter);
  return {std::move(key),
          id,
          "AB01",
          "c2ln",
          std::nullopt,
          "holder",
          Timestamp::from_unix_seconds(1'700'000'000)};
}

DecodedBlobBody external(std::string uri, std::uint64_t size) {
  return body::External{records::ExternalRef{std::move(uri), size, std::nullopt}};
}

// Runs the same checks on either backend.
template <class Backend>
void exercise(Backend& backend) {
  const Bytes hello = to_bytes("hello");
  const BlobAddress hello_sha = address_of("hello");

  // Refusals, in the order the checks run; nothing is written by any of them.
  struct Refusal {
    const char* name;
    BlobAddress sha;
    DecodedBlobBody body;
    BlobAttestationInput attestation;
    BlobError::Kind kind;
    std::string message_start;
  };
  BlobAttestationInput odd_hex = holder();
  odd_hex.original_content_hash_hex = "ABC";
  const std::vector<Refusal> refusals = {
      {"empty key", hello_sha, body::Inline{hello}, holder(""), BlobError::Kind::InvalidArgument,
       "invalid argument: attesting_key_id is empty"},
      {"chunk dag", hello_sha, body::ChunkDag{}, holder(), BlobError::Kind::InvalidArgument,
       "invalid argument: put_blob does not accept a ChunkDag body"},
      {"wrong digest", address_of("other"), body::Inline{hello}, holder(), BlobError::Kind::HashMismatch,
       "blob hash mismatch: expected sha256=" + hex_encode(address_of("other"))},
      {"odd hex", hello_sha, body::Inline{hello}, odd_hex, BlobError::Kind::InvalidArgument,
       "invalid argument: original_content_hash hex decode: "},
      {"unknown key", hello_sha, body::Inline{hello}, holder("stranger"),
       BlobError::Kind::AttestationEmissionFailed,
       "attestation emission failed: FK violation on holds_bytes attestation: "},
  };
  for (const auto& r : refusals) {
    auto got = put_blob_with_attestation(backend, r.sha, r.body, std::nullopt, r.attestation);
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().kind(), r.kind) << r.name;
    EXPECT_TRUE(got.error().message().starts_with(r.message_start))
        << r.name << ": " << got.error().message();
  }
  auto absent = get_blob(backend, hello_sha);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_FALSE(absent->has_value()) << "a refused put left a blob row";

  // The inline cap: equal passes, one more byte is refused with both numbers.
  backend.set_inline_cap_bytes(5);
  const Bytes six = to_bytes("sixsix");
  auto over =
      put_blob_with_attestation(backend, crypto::sha256(six), body::Inline{six}, std::nullopt, holder());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "inline blob size 6 exceeds deployment cap 5 bytes; use BlobBody::External for larger payloads");
  ASSERT_TRUE(
      put_blob_with_attestation(backend, hello_sha, body::Inline{hello}, "text/plain", holder()).has_value());

  // Two hits; the body comes back whole. A second put of the digest adds only its attestation.
  for (int i = 0; i < 2; ++i) {
    auto got = get_blob(backend, hello_sha);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(std::get<body::Inline>(**got).bytes, hello);
  }
  const BlobAttestationInput repeated = holder();
  ASSERT_TRUE(
      put_blob_with_attestation(backend, hello_sha, body::Inline{hello}, std::nullopt, repeated).has_value());
  // The same attestation id on another blob's claim: that claim goes under the id this node
  // derives for it. Where that too is held by another record (here every claim signs one content
  // hash, so the next blob's derived id is the last one's), the put is refused naming the id, no
  // backend text, and its new blob row is undone.
  const Bytes fresh = to_bytes("fresh");
  ASSERT_TRUE(
      put_blob_with_attestation(backend, crypto::sha256(fresh), body::Inline{fresh}, std::nullopt, repeated)
          .has_value());
  const Bytes third = to_bytes("third");
  auto collision =
      put_blob_with_attestation(backend, crypto::sha256(third), body::Inline{third}, std::nullopt, repeated);
  ASSERT_FALSE(collision.has_value());
  EXPECT_EQ(collision.error().kind(), BlobError::Kind::AttestationEmissionFailed);
  EXPECT_EQ(collision.error().text(), "attestation_id collision: " + repeated.attestation_id +
                                          " and the id this node derives for the claim hold other records")
      << collision.error().message();
  auto undone = get_blob(backend, crypto::sha256(third));
  ASSERT_TRUE(undone.has_value());
  EXPECT_FALSE(undone->has_value());

  // External bodies: only a lower-case "s3://" prefix is s3; both read back as references, with
  // the media type the put was given.
  for (const char* uri : {"s3://bucket/a", "S3://bucket/b", "s3:/x"}) {
    const BlobAddress sha = address_of(uri);
    ASSERT_TRUE(
        put_blob_with_attestation(backend, sha, external(uri, 42), "text/plain", holder()).has_value())
        << uri;
    auto got = get_blob(backend, sha);
    ASSERT_TRUE(got.has_value() && got->has_value()) << uri;
    const auto& ref = std::get<body::External>(**got).ref;
    EXPECT_EQ(ref.uri, uri);
    EXPECT_EQ(ref.size_bytes, 42u);
    EXPECT_EQ(ref.media_type, "text/plain");
  }
  auto huge = put_blob_with_attestation(backend, address_of("huge"), external("https://x", 1ull << 63),
                                        std::nullopt, holder());
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().text().starts_with("size_bytes exceeds i64")) << huge.error().message();

  // Deleting: true once, then false.
  auto deleted = delete_blob(backend, hello_sha);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(delete_blob(backend, hello_sha).value_or(true));
}

class BlobRowsOn : public testing::EachBackend {};

TEST_P(BlobRowsOn, PutGetAndDelete) {
  DualBackends& b = backends();
  if (!on_postgres()) {
    insert_fixture_key(b.sqlite(), "holder");
    exercise(b.sqlite());
    // The stored kinds and the access count of the SQLite rows.
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare("SELECT storage_kind FROM federation_blobs ORDER BY external_ref");
    ASSERT_TRUE(stmt.has_value());
    std::vector<std::string> kinds;
    while (stmt->step().value_or(false)) kinds.emplace_back(stmt->column_text(0));
    EXPECT_EQ(kinds, (std::vector<std::string>{"inline", "external_url", "s3",
                                               "external_url"}));  // fresh, S3://b, s3://a, s3:/x
    return;
  }
  PostgresBackend* pg = b.postgres();
  insert_fixture_key(*pg, "holder");
  exercise(*pg);
  auto not_uuid = holder();
  not_uuid.attestation_id = "not-a-uuid";
  auto refused = put_blob_with_attestation(*pg, address_of("hello"), body::Inline{to_bytes("hello")},
                                           std::nullopt, not_uuid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("attestation_id is not a valid UUID: "))
      << refused.error().message();
}

INSTANTIATE_TEST_SUITE_P(Backends, BlobRowsOn, testing::each_backend(), testing::backend_name);

// A damaged row read behind the schema's back: SQLite repairs, and two hits count twice.
TEST(BlobRows, SqliteRepairsDamagedRowsAndCountsAccess) {
  DualBackends b;
  const BlobAddress sha = address_of("damaged");
  {
    auto conn = b.sqlite().lock();
    ASSERT_TRUE(conn->execute_script("PRAGMA ignore_check_constraints = ON").has_value());
    auto stmt = conn->prepare(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
        "last_accessed_at, "
        "access_count) VALUES (?1, 's3', NULL, NULL, -5, '2024-01-01T00:00:00+00:00', 0)");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    ASSERT_TRUE(stmt->bind_blob(1, sha).has_value());
    auto done = stmt->step();
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  for (int i = 0; i < 2; ++i) {
    auto got = get_blob(b.sqlite(), sha);
    ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "" : got.error().message());
    const auto& ref = std::get<body::External>(**got).ref;
    EXPECT_EQ(ref.uri, "");
    EXPECT_EQ(ref.size_bytes, 0u);
  }
  auto conn = b.sqlite().lock();
  auto stmt = conn->prepare("SELECT access_count FROM federation_blobs");
  ASSERT_TRUE(stmt.has_value() && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_int64(0), 2);
}

// Insert failures are told apart by SQLite's result code: a trigger's refusal whose text merely
// mentions a foreign key is a backend failure, not a missing holder key.
TEST(BlobRows, SqliteInsertFailuresClassifiedByResultCode) {
  DualBackends b;
  insert_fixture_key(b.sqlite(), "holder");
  {
    auto conn = b.sqlite().lock();
    ASSERT_TRUE(
        conn->execute_script("CREATE TRIGGER refuse_holds BEFORE INSERT ON federation_attestations "
                             "BEGIN SELECT RAISE(ABORT, 'FOREIGN KEY and UNIQUE constraint failed'); END")
            .has_value());
  }
  const Bytes body = to_bytes("trigger");
  auto got =
      put_blob_with_attestation(b.sqlite(), crypto::sha256(body), body::Inline{body}, std::nullopt, holder());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), BlobError::Kind::Backend);
  EXPECT_EQ(got.error().message(), "backend: put_blob tx: FOREIGN KEY and UNIQUE constraint failed");
  auto undone = get_blob(b.sqlite(), crypto::sha256(body));
  ASSERT_TRUE(undone.has_value());
  EXPECT_FALSE(undone->has_value());
}

TEST(BlobRows, SqliteInlineAndRangeReads) {
  DualBackends b;
  insert_fixture_key(b.sqlite(), "holder");
  const Bytes body = to_bytes("abcdefgh");
  const BlobAddress sha = crypto::sha256(body);
  ASSERT_TRUE(
      put_blob_with_attestation(b.sqlite(), sha, body::Inline{body}, std::nullopt, holder()).has_value());
  auto conn = b.sqlite().lock();
  EXPECT_EQ(sqlite_read_blob_bytes_inline(*conn, sha).value_or(Bytes{}), body);
  EXPECT_EQ(sqlite_read_blob_range(*conn, sha, 1, 4).value_or(Bytes{}), to_bytes("abcd"));
  EXPECT_EQ(sqlite_read_blob_range(*conn, sha, 7, 10).value_or(Bytes{}), to_bytes("gh"));
  EXPECT_FALSE(sqlite_read_blob_bytes_inline(*conn, address_of("absent")).has_value());
}

}  // namespace blob_rows_cases
}  // namespace
}  // namespace morva::persist::store
