// Whole-blob writes and chunked uploads on both backends: a holder claim is stored only when it
// verifies, a refused put leaves neither row, and bytes that prove their digest take the row
// over from an unverified external reference while nothing replaces proven bytes.
#include "persist/engine/blobs/blob_writes.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "base/try.hpp"
#include "persist/engine/blobs/blobs_test_support.hpp"
#include "persist/engine/blobs/chunked_upload.hpp"
#include "persist/engine/blobs/stream_append.hpp"
#include "persist/records/blobs/chunked_blob.hpp"
#include "persist/store/blobs/blob_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace morva::persist::engine::blobs {
namespace {

using records::BlobError;
using records::ExternalRef;
using store::PostgresBackend;
using store::SqliteBackend;
using testing::DualBackends;
using testing::scalar;
using testing::Signer;
using testing::table;
namespace body_kind = records::decoded_body;

// Writes blobs through each entry point on SQLite and then on Postgres, and judges a write by the
// kind of error it returns and by the rows left in the blob and attestation tables. Two suites are
// driven by case tables, whose rows share one set of backends; they register keys on first use and
// number each write from a static counter, which uuid_text turns into an attestation id. The plain
// tests build backends of their own, so they can assert exact row counts instead of differences.
std::string uuid_text(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// Works on either backend because table() adds the schema prefix on Postgres. A failed query
// records a test failure and returns -1, so it can't pass for an empty table. The name is spliced
// into the SQL text, so pass only fixed table names.
template <class Backend>
std::int64_t count_rows(const Backend& backend, std::string_view name) {
  return scalar(backend, "SELECT COUNT(*) FROM " + table(backend, name));
}

// Gives the storage kind as text so that a mismatch prints readably. A failed read and an absent
// row both come back as "none", but only the failed read is recorded as a test failure here.
template <class Backend>
std::string kind_of(const Backend& backend, const records::BlobAddress& sha) {
  auto body = store::get_blob(backend, sha);
  EXPECT_TRUE(body.has_value());
  // Two layers are tested: the outer one says whether the read worked, the inner one whether a row
  // exists for the digest.
  if (!body || !*body) return "none";
  return std::string(records::storage_kind_text(records::storage_kind_of(**body)));
}

// The holder of the claim tables and another registered key, from fixed seeds; made once.
struct ClaimSigners {
  // The seeds must differ, or the two ids would share one key and the case that swaps signatures
  // would verify.
  Signer holder{"holder-1", 0x41};
  Signer other{"holder-2", 0x42};
};

// The signers are static because the lambdas in the case tables keep references to them and run
// long after the function that built the table has returned.
const ClaimSigners& claim_signers() {
  static const ClaimSigners signers;
  return signers;
}

// Every put in the claim table uploads these bytes, so the rows differ only in the claim that goes
// with them.
const Bytes& claimed_bytes() {
  static const Bytes bytes = to_bytes("hello blob");
  return bytes;
}

// The claim is a function, not a value, because each backend's put needs an attestation id that is
// known only when the row runs.
struct HolderClaimCase {
  std::string name;
  std::function<records::PutBlobAttestationWire(int)> claim;  // the claim with attestation id n
  std::string expected;                                       // kind token, empty when stored
};

const std::vector<HolderClaimCase>& holder_claim_cases() {
  static const std::vector<HolderClaimCase> cases = [] {
    const Signer& holder = claim_signers().holder;
    const Signer& other = claim_signers().other;
    // The lambdas capture this digest by value, since it is a local that is gone by the time they
    // are called. The signers may be captured by reference because they refer to static objects.
    const records::BlobAddress sha = crypto::sha256(claimed_bytes());
    return std::vector<HolderClaimCase>{
        {"signed by the holder", [&holder, sha](int n) { return holder.holder_claim(sha, uuid_text(n)); },
         ""},
        {"scrubbed by another key",
         [&holder, &other, sha](int n) {
           // Only the scrub key id changes here; the signatures are still the holder's. The other
           // key is registered too, so the refusal can't come from an unknown key.
           auto c = holder.holder_claim(sha, uuid_text(n));
           c.scrub_key_id = other.key.key_id;
           return c;
         },
         "blob_invalid_argument"},
        {"another key's signature under the holder's id",
         [&holder, &other, sha](int n) {
           // Signed with the other key and then relabelled, so both ids agree with each other and
           // name a registered key. The signature is the one thing wrong.
           auto c = other.holder_claim(sha, uuid_text(n));
           c.attesting_key_id = c.scrub_key_id = holder.key.key_id;
           return c;
         },
         "blob_invalid_argument"},
        {"a claim about other bytes",
         [&holder](int n) {
           // This claim is consistent in itself, with a good signature by a registered key, but it
           // speaks of the digest of "other" while the put uploads "hello blob".
           auto c = holder.holder_claim(crypto::sha256(to_bytes("other")), uuid_text(n));
           return c;
         },
         "blob_invalid_argument"},
        {"no post-quantum half",
         [&holder, sha](int n) {
           // The Ed25519 half stays valid, so this row shows that it isn't enough without the
           // ML-DSA-65 half.
           auto c = holder.holder_claim(sha, uuid_text(n));
           c.scrub_signature_pqc.reset();
           return c;
         },
         "blob_invalid_argument"},
        {"a key the directory does not hold",
         [sha](int n) {
           // The fixture never registers this key, so a correctly made claim still has nothing to
           // be checked against.
           const Signer stranger("stranger", 0x43);
           return stranger.holder_claim(sha, uuid_text(n));
         },
         "blob_invalid_argument"},
        {"an upper-case content hash",
         [&holder, sha](int n) {
           // The signatures cover the canonical evidence and not this field, so changing its case
           // leaves them intact. The empty expectation fixes that the hash is accepted in either
           // case.
           auto c = holder.holder_claim(sha, uuid_text(n));
           for (char& ch : c.original_content_hash_hex) ch = static_cast<char>(std::toupper(ch));
           return c;
         },
         ""},
    };
  }();
  return cases;
}

// One set of backends for the table, the two keys registered once on each; every claim has an
// attestation id of its own.
class BlobHolderClaims : public store::testing::DualBackendRows<HolderClaimCase> {
 protected:
  // GoogleTest makes a new fixture object for each row, so an ordinary member would start again at
  // 0. The static one is raised before every put: a first row run on both backends uses ids 1 and
  // 2, and the next row goes on from 3.
  static inline int next_attestation_ = 0;
};

TEST_P(BlobHolderClaims, AreStoredOnlyWhenTheyVerify) {
  const HolderClaimCase& c = GetParam();
  const Bytes& bytes = claimed_bytes();
  const records::BlobAddress sha = crypto::sha256(bytes);
  DualBackends& b = backends();
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend* pg) {
    // The backends outlive a single row, so later rows find both keys already in place and must
    // not insert them again.
    if (first_use(&backend)) {
      claim_signers().holder.register_on(b, pg);
      claim_signers().other.register_on(b, pg);
    }
    // Earlier rows leave their attestations in the shared tables, so the test compares against a
    // count taken just before the put and not against a fixed number.
    const std::int64_t before = count_rows(backend, "federation_attestations");
    auto put =
        put_blob(backend, {{sha, body_kind::Inline{bytes}, std::nullopt}, c.claim(++next_attestation_)});
    if (c.expected.empty()) {
      ASSERT_TRUE(put.has_value()) << put.error().message();
      // Expects a new attestation even when an earlier row has already stored the same bytes,
      // because each claim carries a fresh id.
      EXPECT_EQ(count_rows(backend, "federation_attestations"), before + 1);
    } else {
      ASSERT_FALSE(put.has_value());
      EXPECT_EQ(put.error().kind_token(), c.expected) << put.error().message();
      EXPECT_EQ(count_rows(backend, "federation_attestations"), before);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, BlobHolderClaims, ::testing::ValuesIn(holder_claim_cases()),
                         morva::test::row_names(holder_claim_cases(), &HolderClaimCase::name));

TEST(BlobWrites, TheStoresOwnChecksComeBeforeTheClaim) {
  DualBackends b;
  const Signer& holder = claim_signers().holder;
  const Bytes& bytes = claimed_bytes();
  const records::BlobAddress sha = crypto::sha256(bytes);
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend* pg) {
    holder.register_on(b, pg);
    // Ids are 1 and 2 on SQLite and 101 and 102 on Postgres, so none repeats within the test.
    int n = pg ? 100 : 0;
    ASSERT_TRUE(put_blob(backend, {{sha, body_kind::Inline{bytes}, std::nullopt},
                                   holder.holder_claim(sha, uuid_text(++n))})
                    .has_value());
    // The store's own checks still come first: bytes that do not hash to the digest.
    auto mismatch =
        put_blob(backend, {{crypto::sha256(to_bytes("x")), body_kind::Inline{bytes}, std::nullopt},
                           holder.holder_claim(crypto::sha256(to_bytes("x")), uuid_text(++n))});
    // The claim in this put is made over the same wrong digest, so it verifies by itself and only
    // the bytes disagree. A token of blob_hash_mismatch, not blob_invalid_argument, shows which
    // check answered.
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().kind_token(), "blob_hash_mismatch");
    // Only the first put's row is there; the refused one added nothing.
    EXPECT_EQ(count_rows(backend, "federation_blobs"), 1);
  });
}

// The holder's key cannot be looked up (here its table is gone, as when the server is): that is
// the store's failure, which a host retries, never a refusal of a claim that may be sound. The
// directory's own signed puts keep the same distinction.
TEST(BlobWrites, AFailedKeyLookupIsABackendFailureNotABadClaim) {
  // These backends belong to this test alone, because the rename below leaves them unusable for
  // any later key lookup.
  DualBackends b;
  const Signer holder("holder-1", 0x41);
  const Bytes bytes = to_bytes("hello blob");
  const records::BlobAddress sha = crypto::sha256(bytes);
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend* pg) {
    // Registering comes before the rename, so the key is known and the put can only trip over the
    // lookup itself.
    holder.register_on(b, pg);
    if (pg)
      b.pg_exec("ALTER TABLE morvalens.federation_revocations RENAME TO revocations_gone");
    else
      b.sqlite_exec("ALTER TABLE federation_revocations RENAME TO revocations_gone");
    auto put = put_blob(backend, {{sha, body_kind::Inline{bytes}, std::nullopt},
                                  holder.holder_claim(sha, uuid_text(pg ? 201 : 200))});
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().kind_token(), "blob_backend") << put.error().message();
    // Other store failures share the blob_backend kind, so the message is checked as well to prove
    // that the lookup was the step that failed.
    EXPECT_NE(put.error().message().find("lookup_public_key"), std::string::npos) << put.error().message();
    EXPECT_EQ(count_rows(backend, "federation_blobs"), 0);
  });
}

// These are 14 bytes long, the same size that the bogus reference below claims.
const Bytes& proven_bytes() {
  static const Bytes bytes = to_bytes("the real bytes");
  return bytes;
}

// Each way of writing the real bytes after a bogus reference claimed their digest.
struct ProvenWriteCase {
  std::string name;
  // Exactly one of the two pointers is set. The number is a fresh id, which only the announced put
  // and the stream append use.
  std::function<std::expected<void, BlobError>(const SqliteBackend*, const PostgresBackend*, int)> write;
};

const std::vector<ProvenWriteCase>& proven_write_cases() {
  static const std::vector<ProvenWriteCase> cases = [] {
    const Signer& holder = claim_signers().holder;
    const Bytes& bytes = proven_bytes();
    const records::BlobAddress sha = crypto::sha256(bytes);
    // Runs the operation on whichever backend is present; the Postgres pointer is dereferenced
    // only when the SQLite one is null. Both branches must return the same type, since they meet
    // in one conditional expression.
    auto on = [](const SqliteBackend* s, const PostgresBackend* p, auto&& op) { return s ? op(*s) : op(*p); };
    return std::vector<ProvenWriteCase>{
        {"local store",
         [=, &bytes](const SqliteBackend* s, const PostgresBackend* p, int) {
           return on(s, p, [&](const auto& be) {
             return store_blob_local(be, {sha, body_kind::Inline{bytes}, "text/plain"});
           });
         }},
        {"announced put",
         [=, &holder, &bytes](const SqliteBackend* s, const PostgresBackend* p, int n) {
           // The return type is spelled out because it can't be deduced from the bare {} at the
           // end. The value of a successful put is dropped, so this row fits the signature that
           // all rows share.
           return on(s, p, [&](const auto& be) -> std::expected<void, BlobError> {
             MORVA_TRY(put_blob(be, {{sha, body_kind::Inline{bytes}, std::nullopt},
                                     holder.holder_claim(sha, uuid_text(n))}));
             return {};
           });
         }},
        {"chunked upload",
         [=, &bytes](const SqliteBackend* s, const PostgresBackend* p, int) {
           records::ChunkedBlobUpload upload;
           // A manifest of version 1 with a single chunk: the total of 14 equals the size of that
           // one chunk, as validation demands.
           upload.manifest = {1, bytes.size(), {{sha, static_cast<std::uint32_t>(bytes.size())}}};
           upload.chunks.push_back({sha, body_kind::Inline{bytes}});
           return on(s, p, [&](const auto& be) { return put_blob_chunks(be, upload); });
         }},
        {"stream append",
         [=, &bytes](const SqliteBackend* s, const PostgresBackend* p, int n) {
           return on(s, p, [&](const auto& be) -> std::expected<void, BlobError> {
             // The stream is named after the id, s7 for instance, because the test clears the blob
             // table between rows but no stream table.
             auto appended = put_blob_chunk(be, {fmt::format("s{}", n), 0, bytes, 0, "producer"});
             MORVA_TRY(appended);
             return {};
           });
         }},
    };
  }();
  return cases;
}

// One set of backends for the table, the holder registered once on each; each row clears the
// blobs and writes under ids of its own.
class BlobProvenWrites : public store::testing::DualBackendRows<ProvenWriteCase> {
 protected:
  // Raised before each write, so claim ids and stream names don't repeat across rows or backends.
  static inline int next_id_ = 0;
};

TEST_P(BlobProvenWrites, ProvenBytesTakeADigestOverFromAnUnverifiedReference) {
  const ProvenWriteCase& c = GetParam();
  DualBackends& b = backends();
  const Bytes& bytes = proven_bytes();
  const records::BlobAddress sha = crypto::sha256(bytes);
  // The claimed size equals the real length, so the takeover can't be explained by a difference in
  // size.
  const auto squat = [&] {
    return body_kind::External{ExternalRef{"https://squat.example/x", 14, std::nullopt}};
  };
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend* pg) {
    if (first_use(&backend)) claim_signers().holder.register_on(b, pg);
    const SqliteBackend* s = pg ? nullptr : &b.sqlite();
    // The row before this one left proven bytes under the same digest. Since those are never
    // replaced, the bogus reference could not be stored without this delete and the next check
    // would fail.
    if (pg)
      b.pg_exec("DELETE FROM morvalens.federation_blobs");
    else
      b.sqlite_exec("DELETE FROM federation_blobs");
    ASSERT_TRUE(store_blob_local(backend, {sha, squat(), "application/bogus"}).has_value());
    // Confirms the starting state; otherwise a write into an empty table would pass for a
    // takeover.
    EXPECT_EQ(kind_of(backend, sha), "external_url");
    auto written = c.write(s, pg, ++next_id_);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    auto body = store::get_blob(backend, sha);
    ASSERT_TRUE(body.has_value() && *body);
    // Compares the whole body, not just its kind, so the stored bytes are known to be the real
    // ones.
    EXPECT_EQ(**body, records::DecodedBlobBody(body_kind::Inline{bytes}));
    // Proven bytes are never replaced, by a reference or by anything else.
    ASSERT_TRUE(store_blob_local(backend, {sha, squat(), std::nullopt}).has_value());
    // The second reference reports success although it changes nothing, so only reading the row
    // back shows that the bytes stayed.
    EXPECT_EQ(kind_of(backend, sha), "inline");
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, BlobProvenWrites, ::testing::ValuesIn(proven_write_cases()),
                         morva::test::row_names(proven_write_cases(), &ProvenWriteCase::name));

TEST(BlobWrites, LocalStoreWritesTheRowAloneAndRefusesWhatItCannotStore) {
  DualBackends b;
  const Bytes bytes = to_bytes("local");
  const records::BlobAddress sha = crypto::sha256(bytes);
  struct Case {
    std::string name;
    records::BlobUpload upload;
    std::string expected;
  };
  // The order matters, as "the same again" repeats the digest stored by the case before it. The
  // two size cases sit just past their limits: 2^63 is one more than a signed 64-bit column can
  // hold, and 1,048,577 bytes is one more than 1 MiB.
  const std::vector<Case> cases = {
      {"inline", {sha, body_kind::Inline{bytes}, std::nullopt}, ""},
      {"the same again", {sha, body_kind::Inline{bytes}, "text/plain"}, ""},
      {"bytes of another digest",
       {crypto::sha256(to_bytes("x")), body_kind::Inline{bytes}, std::nullopt},
       "blob_hash_mismatch"},
      {"a manifest", {sha, body_kind::ChunkDag{}, std::nullopt}, "blob_invalid_argument"},
      {"a size beyond the column",
       {crypto::sha256(to_bytes("big")),
        body_kind::External{ExternalRef{"s3://b/k", 1ull << 63, std::nullopt}}, std::nullopt},
       "blob_invalid_argument"},
      {"one byte over the inline cap",
       {crypto::sha256(Bytes(1'048'577, 7)), body_kind::Inline{Bytes(1'048'577, 7)}, std::nullopt},
       "blob_inline_size_exceeded"},
  };
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend*) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto stored = store_blob_local(backend, c.upload);
      if (c.expected.empty()) {
        EXPECT_TRUE(stored.has_value()) << stored.error().message();
      } else {
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error().kind_token(), c.expected);
      }
    }
    // The two accepted uploads share one digest and so one row, and the four refused ones leave
    // none.
    EXPECT_EQ(count_rows(backend, "federation_blobs"), 1);
    EXPECT_EQ(count_rows(backend, "federation_attestations"), 0);
  });
}

TEST(ChunkedUpload, WritesEveryChunkAndTheManifestOrNothing) {
  DualBackends b;
  const Bytes a = to_bytes("chunk-a");
  const Bytes c = to_bytes("chunk-c");
  // Builds a two-chunk upload with one fault at a time. The chunks are 7 bytes each, so 14 is the
  // right total and 15 a wrong one; with second_matches false, the second chunk carries the first
  // one's bytes under its own digest, which is wrong in digest but not in size.
  auto upload = [&](std::uint64_t total, bool second_matches) {
    records::ChunkedBlobUpload u;
    u.manifest = {1, total, {{crypto::sha256(a), 7}, {crypto::sha256(c), 7}}};
    u.chunks.push_back({crypto::sha256(a), body_kind::Inline{a}});
    u.chunks.push_back({crypto::sha256(c), body_kind::Inline{second_matches ? c : a}});
    return u;
  };
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend*) {
    auto refused = put_blob_chunks(backend, upload(14, false));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind_token(), "blob_hash_mismatch");
    // The first chunk was sound, so an empty table shows that it was not kept when the second was
    // refused.
    EXPECT_EQ(count_rows(backend, "federation_blobs"), 0);
    auto wrong_total = put_blob_chunks(backend, upload(15, true));
    ASSERT_FALSE(wrong_total.has_value());
    EXPECT_EQ(wrong_total.error().kind_token(), "blob_invalid_argument");

    const auto good = upload(14, true);
    // Sending the same upload twice must succeed both times and add no rows the second time.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(put_blob_chunks(backend, good).has_value());
    // Two chunks and one manifest.
    EXPECT_EQ(count_rows(backend, "federation_blobs"), 3);
    auto manifest = store::get_blob(backend, records::manifest_address(good.manifest));
    ASSERT_TRUE(manifest.has_value() && *manifest);
    EXPECT_EQ(**manifest, records::DecodedBlobBody(body_kind::ChunkDag{good.manifest}));

    records::ChunkedBlobUpload empty;
    empty.manifest = {1, 0, {}};
    // An upload without chunks is valid and still writes its manifest row, which takes the count
    // from 3 to 4.
    ASSERT_TRUE(put_blob_chunks(backend, empty).has_value());
    // Fixes the text to the byte, with sorted keys and no spaces. A manifest is addressed by the
    // hash of its canonical text, so such details decide its address.
    EXPECT_EQ(records::write_chunk_manifest_json(empty.manifest), R"({"chunks":[],"total_size":0,"v":1})");
    EXPECT_EQ(count_rows(backend, "federation_blobs"), 4);
  });
}

}  // namespace
}  // namespace morva::persist::engine::blobs
