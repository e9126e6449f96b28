/*
 * Checks which keys list_local_holders reports for a blob, running one scenario against SQLite and
 * Postgres alike. Normal claims go in through put_blob_with_attestation, while withdrawals and
 * misshapen claims are inserted straight into the attestation table, and the listing is then read
 * back and compared. Further tests cover SQLite envelopes that do not parse, the order and length
 * check of Postgres stream chunk hashes, the SQLite row readers, and the SQLite step error texts.
 * Within the shared scenario the steps build on rows left by earlier ones, so their order matters.
 */
#include "persist/store/blobs/blob_holders.hpp"

#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/blobs.hpp"                // holds_bytes_dimension
#include "persist/store/analytics/analytics_rows.hpp"  // sqlite_collect
#include "persist/store/blobs/blob_delete.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>

namespace morva::persist::store {
namespace {
namespace blob_holders_cases {

using records::BlobAddress;
using testing::DualBackends;
using testing::insert_fixture_key;
namespace body = records::decoded_body;
using Keys = std::vector<std::string>;

// Shared by the whole test process, so ids do not repeat between calls, whichever test or backend
// asks.
int id_counter = 0;
std::string next_id() {
  char id[40];
  // The fixed part is 24 characters and the counter is padded to 12, so an id is 36 characters
  // plus the terminator and fits the buffer. The first is 00000000-0000-4000-8000-000000000001.
  // The UUID shape is needed by the Postgres insert below, which casts the id to uuid.
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++id_counter);
  return id;
}

// Puts `sha` (as an external reference, so any digest will do) with a holds attestation by `key`;
// returns the attestation id.
template <class Backend>
std::string put_held(Backend& backend, const BlobAddress& sha, const std::string& key) {
  std::string id = next_id();
  // The time given here, 1'700'000'000, is 2023-11-14T22:13:20 UTC; SqliteRowReaders checks that
  // this value is not what gets stored as asserted_at.
  auto put = put_blob_with_attestation(
      backend, sha, body::External{records::ExternalRef{"https://x/" + hex_encode(sha), 7, std::nullopt}},
      std::nullopt,
      BlobAttestationInput{key, id, "00", "c2ln", std::nullopt, key,
                           Timestamp::from_unix_seconds(1'700'000'000)});
  EXPECT_TRUE(put.has_value()) << put.error().message();
  return id;
}

// An attestation row written directly: withdraws rows and holds rows of odd shapes, each its own
// signed content.
void insert_attestation(SqliteBackend& backend, const std::string& id, const std::string& key,
                        const std::string& type, const std::string& envelope) {
  // The guard lives until the function returns, so the lock is free again before
  // list_local_holders takes it.
  auto conn = backend.lock();
  // ?2 fills the attesting, attested and signing key alike, so the row is the key's own statement
  // about itself. randomblob gives every row its own content hash. The tier column is not named
  // and is left to the schema.
  auto stmt = conn->prepare(
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, "
      "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES (?1, ?2, ?2, ?3, '2001-01-01T00:00:00+00:00', ?4, "
      "randomblob(32), "
      "'sig', ?2, '2001-01-01T00:00:00+00:00', 'h')");
  ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
  const SqliteValue values[] = {id, key, type, envelope};
  ASSERT_TRUE(bind_values(*stmt, values).has_value());
  auto done = stmt->step();
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

// The same row for Postgres. The content hash is derived from the id instead of being random: md5
// yields 32 hex digits, decoded to 16 bytes, so different ids give different hashes. An id that is
// not a UUID fails at the cast.
void insert_attestation(PostgresBackend& backend, const std::string& id, const std::string& key,
                        const std::string& type, const std::string& envelope) {
  auto conn = backend.pool_get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  const PgParam params[] = {PgParam::text(id), PgParam::text(key), PgParam::text(type),
                            PgParam::text(envelope)};
  auto done = (*conn)->execute(
      "INSERT INTO morvalens.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1, $2, $2, $3, '2001-01-01T00:00:00Z', $4, "
      "decode(md5($1::uuid::text), 'hex'), 'sig', $2, '2001-01-01T00:00:00Z', 'h')",
      params);
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

// The envelope names a claim id but no claim type, so the type is taken from the same key's claim
// under that id. The id is pasted in without JSON escaping, which holds for the digits and dashes
// next_id produces.
std::string withdraws_of(const std::string& holds_id) {
  return R"({"references_attestation_id":")" + holds_id + R"("})";
}

// Two digests that share their first 8 hex digits, and others.
BlobAddress digest(std::uint8_t last, std::uint8_t first = 0xab) {
  // digest(1) is ab, thirty bytes of 11, then 01; digest(2) differs in the last byte alone. Both
  // begin ab111111, so their claims carry the same attestation type and can be told apart just by
  // the full digest in evidence_refs.
  BlobAddress sha{};
  sha.fill(0x11);
  sha[0] = first;
  sha[31] = last;
  return sha;
}

// Runs the holder rules on either backend; the insert_attestation overload is picked by the
// backend's type.
template <class Backend>
void exercise(Backend& backend) {
  for (const char* key : {"alice", "bob", "carol", "dave"}) insert_fixture_key(backend, key);
  auto holders = [&](const BlobAddress& sha) {
    auto got = list_local_holders(backend, sha);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    // A failed call becomes a key no test uses, so it cannot pass for the empty listing that some
    // checks below expect.
    Keys keys = got.value_or(Keys{"<failed>"});
    std::ranges::sort(keys);  // the listing has no defined order
    return keys;
  };

  const BlobAddress shared = digest(1), sibling = digest(2);
  // Listed once however many holds rows the key has; only the digest each row names counts.
  put_held(backend, shared, "alice");
  put_held(backend, shared, "alice");
  // The id is kept because the withdrawals below must name this exact claim.
  const std::string bob_holds = put_held(backend, shared, "bob");
  put_held(backend, sibling, "carol");
  // carol's claim on the sibling has the same attestation type, so matching on type alone would
  // list her here too.
  EXPECT_EQ(holders(shared), (Keys{"alice", "bob"}));
  EXPECT_EQ(holders(sibling), (Keys{"carol"}));

  // A withdraws by another key leaves the claim; one by the holder itself takes it back, although
  // it is dated before the claim.
  insert_attestation(backend, next_id(), "carol", "withdraws", withdraws_of(bob_holds));
  EXPECT_EQ(holders(shared), (Keys{"alice", "bob"}));
  insert_attestation(backend, next_id(), "bob", "withdraws", withdraws_of(bob_holds));
  EXPECT_EQ(holders(shared), (Keys{"alice"}));

  // Evidence in upper-case hex, or with no evidence_refs array, holds nothing.
  const BlobAddress plain = digest(3, 0xcd);
  // Gives the digest its blob row and one valid holder, so that dave and carol can be missing for
  // no other reason than their evidence.
  put_held(backend, plain, "alice");
  const std::string plain_type = federation::holds_bytes_dimension(plain);
  std::string upper = hex_encode(plain);
  // The leading cd byte matters: a digest of decimal digits alone would be unchanged by
  // upper-casing, and dave's claim would then be valid. The cast to unsigned char keeps toupper's
  // argument in its defined range.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  insert_attestation(backend, next_id(), "dave", plain_type, R"({"evidence_refs":[")" + upper + R"("]})");
  insert_attestation(backend, next_id(), "carol", plain_type,
                     R"({"evidence_refs":")" + hex_encode(plain) + R"("})");
  EXPECT_EQ(holders(plain), (Keys{"alice"}));

  // Claims on a digest with no blob row hold nothing: never stored, or deleted since.
  const BlobAddress never = digest(4, 0xef);
  // The claim itself is well formed, with the full lower-case digest in an array; the lack of a
  // blob row is what rules it out.
  insert_attestation(backend, next_id(), "dave", federation::holds_bytes_dimension(never),
                     R"({"evidence_refs":[")" + hex_encode(never) + R"("]})");
  EXPECT_EQ(holders(never), Keys{});
  // value_or(false) makes an error and a delete that found no row fail alike; otherwise the empty
  // listing after it would prove nothing about deletion.
  ASSERT_TRUE(delete_blob(backend, sibling).value_or(false));
  EXPECT_EQ(holders(sibling), Keys{});
}

class BlobHoldersOn : public testing::EachBackend {};

TEST_P(BlobHoldersOn, ListLocalHolders) {
  if (on_postgres())
    exercise(*backends().postgres());
  else
    exercise(backends().sqlite());
}

INSTANTIATE_TEST_SUITE_P(Backends, BlobHoldersOn, testing::each_backend(), testing::backend_name);

// SQLite keeps envelopes as text: one that is not JSON is skipped, on a claim or a withdrawal.
TEST(BlobHolders, SqliteSkipsEnvelopesThatAreNotJson) {
  DualBackends b;
  insert_fixture_key(b.sqlite(), "alice");
  insert_fixture_key(b.sqlite(), "bob");
  const BlobAddress sha = digest(9);
  const std::string holds = put_held(b.sqlite(), sha, "alice");
  // The type is right, so the row is selected and its envelope has to be parsed. Counting it would
  // add bob, and reporting it would fail the whole call. Word ids such as this one work on SQLite
  // but would not pass the uuid cast in the Postgres insert.
  insert_attestation(b.sqlite(), "broken-claim", "bob", federation::holds_bytes_dimension(sha), "not json");
  // Cut off after the colon, so it does not parse and alice's claim must stand.
  insert_attestation(b.sqlite(), "broken-withdraws", "alice", "withdraws", "{\"references_attestation_id\":");
  // A withdraws naming the id with different text is no withdrawal either.
  insert_attestation(b.sqlite(), "other-case", "alice", "withdraws", withdraws_of(holds + " "));
  auto got = list_local_holders(b.sqlite(), sha);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, Keys{"alice"});
}

TEST(BlobHolders, PostgresStreamChunkHashesInSeqOrder) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto insert_chunk = [&](const std::string& stream, int seq, const Bytes& sha) {
    const PgParam params[] = {PgParam::text(stream), PgParam::text(std::to_string(seq)), PgParam::bytes(sha)};
    b.pg_exec(
        "INSERT INTO morvalens.federation_stream_chunks (stream_id, seq, chunk_sha, size_bytes) VALUES ($1, "
        "$2, $3, 1)",
        params);
  };
  auto chunk = [](std::uint8_t fill) { return Bytes(32, fill); };
  // Inserted out of order, with each hash filled with its own seq, so index i holds fill i only if
  // the read sorts by seq.
  for (int seq : {2, 0, 1}) insert_chunk("s", seq, chunk(static_cast<std::uint8_t>(seq)));
  // Shares seq 0 with the first stream; a read that ignored stream_id would return four hashes
  // instead of three.
  insert_chunk("other", 0, chunk(9));

  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto got = stream_chunk_hashes(**conn, "s");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(Bytes((*got)[i].begin(), (*got)[i].end()), chunk(i));
  // An unknown stream gives an empty list and no error, so a caller cannot tell it from a stream
  // without chunks by this call.
  auto none = stream_chunk_hashes(**conn, "absent");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A short hash stored behind the schema's length check fails the whole read with its length.
  b.pg_exec(
      "ALTER TABLE morvalens.federation_stream_chunks DROP CONSTRAINT "
      "federation_stream_chunks_chunk_sha_check");
  // Seq 3 sorts after three good hashes, yet the read returns none of them: one bad length fails
  // the whole load.
  insert_chunk("s", 3, Bytes(31, 0));
  auto short_hash = stream_chunk_hashes(**conn, "s");
  ASSERT_FALSE(short_hash.has_value());
  EXPECT_EQ(short_hash.error().kind(), records::BlobError::Kind::Backend);
  // The length text is shared with stored roots, which is why it speaks of root_hash although the
  // value came from chunk_sha.
  EXPECT_EQ(short_hash.error().text(), "stream-sth root_hash column expected 32 bytes, got 31");
}

// The row readers over their own statements, and the rows they refuse.
TEST(BlobHolders, SqliteRowReaders) {
  DualBackends b;
  insert_fixture_key(b.sqlite(), "alice");
  const BlobAddress sha = digest(5);
  const std::string holds = put_held(b.sqlite(), sha, "alice");
  // Sorted by k and then subscriber, these rows run sub-c (k 3), sub-a (k 4), sub-b (k 4), and the
  // limit of 2 bound below drops sub-b. Insertion order or epoch order would put sub-b among the
  // first two, so either mistake shows.
  b.sqlite_exec(
      "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
      "signature_blob, received_at) VALUES ('s', 'sub-b', 1, 4, zeroblob(32), x'0102', 'now'), "
      "('s', 'sub-a', 2, 4, zeroblob(32), x'03', 'now'), ('s', 'sub-c', 0, 3, zeroblob(32), x'', 'now')");
  // Held to the end of the test, since the statements below run on this connection; the setup that
  // goes through the backend is therefore done first.
  auto conn = b.sqlite().lock();

  auto receipts_stmt = conn->prepare(SQLITE_DELIVERY_RECEIPTS_SQL);
  ASSERT_TRUE(receipts_stmt.has_value());
  ASSERT_TRUE(receipts_stmt->bind_text(1, "s").has_value());
  ASSERT_TRUE(receipts_stmt->bind_int64(2, 2).has_value());
  auto receipts = sqlite_collect(*receipts_stmt, sqlite_delivery_receipt_row);
  ASSERT_TRUE(receipts.has_value()) << receipts.error().message;
  ASSERT_EQ(receipts->size(), 2u);
  EXPECT_EQ((*receipts)[0].subscriber_key_id, "sub-c");
  EXPECT_EQ((*receipts)[1].subscriber_key_id, "sub-a");
  EXPECT_EQ((*receipts)[1].epoch, 2);
  EXPECT_EQ((*receipts)[1].k, 4);
  EXPECT_EQ((*receipts)[1].chunk_root, Bytes(32, 0));
  EXPECT_EQ((*receipts)[1].signature_blob, Bytes{3});

  auto holders_stmt = conn->prepare(SQLITE_HOLDERS_SQL);
  ASSERT_TRUE(holders_stmt.has_value());
  ASSERT_TRUE(holders_stmt->bind_text(1, federation::holds_bytes_dimension(sha)).has_value());
  auto holder_rows = sqlite_collect(*holders_stmt, sqlite_holder_row);
  ASSERT_TRUE(holder_rows.has_value()) << holder_rows.error().message;
  ASSERT_EQ(holder_rows->size(), 1u);
  EXPECT_EQ((*holder_rows)[0].attestation_id, holds);
  EXPECT_EQ((*holder_rows)[0].attesting_key_id, "alice");
  // Dated by this node's receipt of the claim, not the caller's time.
  EXPECT_NE((*holder_rows)[0].asserted_at, "2023-11-14T22:13:20+00:00");
  // Both columns carry the one receipt time, which is what a withdrawal's own receipt is later
  // compared with.
  EXPECT_EQ((*holder_rows)[0].asserted_at, (*holder_rows)[0].scrub_timestamp);

  auto held_stmt = conn->prepare(SQLITE_HELD_BY_SQL);
  ASSERT_TRUE(held_stmt.has_value());
  ASSERT_TRUE(held_stmt->bind_text(1, "alice").has_value());
  // This is a LIKE pattern: the trailing % accepts whichever digest prefix follows, so the
  // statement finds the key's claims across blobs.
  ASSERT_TRUE(held_stmt->bind_text(2, "holds_bytes:sha256:%").has_value());
  auto held = sqlite_collect(*held_stmt, sqlite_held_by_row);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  ASSERT_EQ(held->size(), 1u);
  // Compared as exact text, so key order and the absence of spaces in the stored envelope are part
  // of the check.
  EXPECT_EQ((*held)[0].attestation_envelope,
            R"({"evidence_refs":[")" + hex_encode(sha) + R"("],"kind":"holds_bytes"})");

  // Each reader refuses a value of the wrong storage class, NULL included.
  struct Refusal {
    const char* name;
    const char* sql;
    // True when the reader accepted the row, which is the failing outcome for every case listed
    // below.
    std::function<bool(const SqliteStatement&)> read_ok;
  };
  // The receipt cases need no column names because that reader goes by position; the other readers
  // look columns up by name, hence the aliases.
  const std::vector<Refusal> refusals = {
      {"receipt k as text", "SELECT 'a', 1, 'x', x'00', x'00'",
       [](const SqliteStatement& s) { return sqlite_delivery_receipt_row(s).has_value(); }},
      {"receipt root as text", "SELECT 'a', 1, 2, 'root', x'00'",
       [](const SqliteStatement& s) { return sqlite_delivery_receipt_row(s).has_value(); }},
      {"held_by NULL time", "SELECT 'i' AS attestation_id, '{}' AS attestation_envelope, NULL AS asserted_at",
       [](const SqliteStatement& s) { return sqlite_held_by_row(s).has_value(); }},
      {"holder key as integer",
       "SELECT 'i' AS attestation_id, 7 AS attesting_key_id, '{}' AS attestation_envelope, 't' AS "
       "asserted_at",
       [](const SqliteStatement& s) { return sqlite_holder_row(s).has_value(); }},
      {"local holder envelope missing", "SELECT 'i' AS attestation_id, 'k' AS attesting_key_id",
       [](const SqliteStatement& s) { return sqlite_local_holder_row(s).has_value(); }},
  };
  for (const auto& r : refusals) {
    auto stmt = conn->prepare(r.sql);
    ASSERT_TRUE(stmt.has_value()) << r.name;
    // The readers take the statement's current row and do not step, so it must stand on a row
    // first. An error or an empty result stops the test here and is not mistaken for a refusal.
    ASSERT_TRUE(stmt->step().value_or(false)) << r.name;
    EXPECT_FALSE(r.read_ok(*stmt)) << r.name;
  }
}

TEST(BlobHolders, SqliteStreamStepTexts) {
  // The two numeric codes do not appear in the expected texts; only the message is carried over
  // after the step's label.
  const SqliteError failure{19, 19, "boom"};
  const std::pair<SqliteStreamStep, const char*> cases[] = {
      {SqliteStreamStep::seal_manifest_insert, "seal_stream manifest insert: boom"},
      {SqliteStreamStep::seal_sealed_at, "seal_stream sealed_at: boom"},
      {SqliteStreamStep::seal_commit, "seal_stream commit: boom"},
      {SqliteStreamStep::receipt_conflict_reread, "put_delivery_receipt conflict re-read: boom"},
  };
  for (const auto& [step, text] : cases) {
    const auto error = sqlite_stream_step_error(step, failure);
    EXPECT_EQ(error.kind(), records::BlobError::Kind::Backend);
    EXPECT_EQ(error.text(), text);
  }
}

}  // namespace blob_holders_cases
}  // namespace
}  // namespace morva::persist::store
