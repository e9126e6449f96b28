// The blob-read operations on SQLite and Postgres: chunked ranges (only covering chunks fetched,
// every fetched chunk checked, no buffer sized by a manifest's claims), the peer-serve gates, an
// actor's eviction sparing blobs other keys hold, the scope-blob capacity, and the signed ingest.
#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-keyring/keyring_test_support.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/engine/blobreads/actor_eviction.hpp"
#include "persist/engine/blobreads/blob_reads.hpp"
#include "persist/engine/blobreads/holder_listings.hpp"
#include "persist/engine/blobreads/peer_serve.hpp"
#include "persist/engine/blobreads/scope_blobs.hpp"
#include "persist/engine/blobreads/signed_ingest.hpp"
#include "persist/engine/blobs/blob_writes.hpp"
#include "persist/engine/blobs/chunked_upload.hpp"
#include "persist/engine/blobs/stream_append.hpp"
#include "persist/engine/grants/trace_erasure.hpp"
#include "persist/engine/keys/keys_test_support.hpp"
#include "persist/store/analytics/analytics_rows.hpp"  // sqlite_collect
#include "persist/store/blobs/blob_eviction.hpp"
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/directory/attestation_emission.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/skipped_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::engine::blobreads {
namespace {

using keys::testing::DualBackends;
using records::BlobAddress;
using records::BlobError;
namespace body = records::decoded_body;

constexpr std::string_view SELF = "self-key";

BlobAddress address_of(ByteView bytes) { return crypto::sha256(bytes); }

int id_counter = 0;
std::string next_id() {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++id_counter);
  return id;
}

void register_key(const EngineHandles& h, const std::string& key) {
  visit_backend(h.backend, [&](auto& b) { store::testing::insert_fixture_key(b, key); });
}

// Stores `body` under its digest with a holds_bytes claim by `key` (asserted `asserted`).
template <class Body>
void put_held(const EngineHandles& h, const BlobAddress& sha, Body content, const std::string& key) {
  auto put = visit_backend(h.backend, [&](auto& b) {
    return store::put_blob_with_attestation(
        b, sha, records::DecodedBlobBody(std::move(content)), std::nullopt,
        store::BlobAttestationInput{key, next_id(), "00", "c2ln", std::nullopt, key, Timestamp::now()});
  });
  ASSERT_TRUE(put.has_value()) << put.error().message();
}

// A chunk_dag row whose manifest lists `chunks` and claims `total_size`, written directly.
void put_manifest_row(const EngineHandles& h, const BlobAddress& sha,
                      const std::vector<records::ChunkRef>& chunks, std::uint64_t total_size) {
  std::string text = R"({"v":1,"total_size":)" + std::to_string(total_size) + R"(,"chunks":[)";
  for (std::size_t i = 0; i < chunks.size(); ++i)
    text += (i ? "," : "") + std::string(R"({"sha":")") + hex_encode(chunks[i].sha) + R"(","size":)" +
            std::to_string(chunks[i].size) + "}";
  text += "]}";
  if (const auto* sqlite = std::get_if<std::shared_ptr<store::SqliteBackend>>(&h.backend)) {
    auto conn = (*sqlite)->lock();
    auto stmt = conn->prepare(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES (?1, "
        "'chunk_dag', ?2, ?3)");
    ASSERT_TRUE(stmt.has_value());
    const store::SqliteValue values[] = {Bytes(sha.begin(), sha.end()), to_bytes(text),
                                         static_cast<std::int64_t>(total_size)};
    ASSERT_TRUE(store::bind_values(*stmt, values).has_value());
    ASSERT_TRUE(stmt->step().has_value());
    return;
  }
  auto& pg = *std::get<std::shared_ptr<store::PostgresBackend>>(h.backend);
  auto conn = pg.pool_get();
  ASSERT_TRUE(conn.has_value());
  const std::string size = std::to_string(total_size);
  const store::PgParam params[] = {store::PgParam::bytes(sha), store::PgParam::bytes(to_bytes(text)),
                                   store::PgParam::text(size)};
  auto done = (*conn)->execute(
      "INSERT INTO morvalens.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES ($1, "
      "'chunk_dag', $2, $3::int8)",
      params);
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

std::int64_t access_count(const EngineHandles& h, const BlobAddress& sha) {
  if (const auto* sqlite = std::get_if<std::shared_ptr<store::SqliteBackend>>(&h.backend)) {
    auto conn = (*sqlite)->lock();
    auto stmt = conn->prepare("SELECT access_count FROM federation_blobs WHERE sha256 = ?1");
    EXPECT_TRUE(stmt->bind_blob(1, sha).has_value());
    EXPECT_TRUE(*stmt->step());
    return *store::sqlite_read<std::int64_t>(*stmt, 0);
  }
  auto conn = std::get<std::shared_ptr<store::PostgresBackend>>(h.backend)->pool_get();
  const store::PgParam params[] = {store::PgParam::bytes(sha)};
  auto r = (*conn)->execute("SELECT access_count FROM morvalens.federation_blobs WHERE sha256 = $1", params);
  return *store::pg_read<std::int64_t>(store::PgRow{&*r, 0}, "access_count");
}

EngineHandles self_handles(EngineHandles h) {
  h.self_key_id = std::string(SELF);
  h.signing_key_id = "keyring-key";
  return h;
}

// The chunked fixture the range rows read: three held chunks of `n` bytes each and an empty,
// never-stored chunk between the first two, under one chunk_dag manifest.
struct ChunkedFixture {
  std::vector<Bytes> parts;
  std::vector<records::ChunkRef> chunks;
  BlobAddress dag;
  std::uint64_t n = 0;
};

std::vector<Bytes> chunk_parts(const std::string& holder) {
  return {to_bytes("abcd" + holder), to_bytes("efgh" + holder), to_bytes("ijkl" + holder)};
}

BlobAddress dag_of(const std::string& holder) { return address_of(to_bytes("dag" + holder)); }

ChunkedFixture put_chunked_fixture(const EngineHandles& h, const std::string& holder) {
  ChunkedFixture f;
  register_key(h, holder);
  f.parts = chunk_parts(holder);
  for (const Bytes& part : f.parts) {
    f.chunks.push_back({address_of(part), static_cast<std::uint32_t>(part.size())});
    put_held(h, f.chunks.back().sha, body::Inline{part}, holder);
  }
  std::vector<records::ChunkRef> with_empty = f.chunks;
  with_empty.insert(with_empty.begin() + 1, records::ChunkRef{address_of(to_bytes("never stored")), 0});
  f.dag = dag_of(holder);
  f.n = f.parts[0].size();
  put_manifest_row(h, f.dag, with_empty, 3 * f.n);
  return f;
}

struct RangeRow {
  std::string name;
  std::uint64_t start, end;
  Bytes expected;
};

constexpr std::string_view RANGE_HOLDER = "holder-ranges";

const std::vector<RangeRow>& range_rows() {
  static const std::vector<RangeRow> rows = [] {
    const std::vector<Bytes> parts = chunk_parts(std::string(RANGE_HOLDER));
    const std::uint64_t n = parts[0].size();
    Bytes whole = parts[0];
    whole.insert(whole.end(), parts[1].begin(), parts[1].end());
    whole.insert(whole.end(), parts[2].begin(), parts[2].end());
    return std::vector<RangeRow>{
        {"the whole blob", 0, 3 * n - 1, whole},
        {"tail of one chunk and head of the next", n - 2, n + 1,
         Bytes(whole.begin() + n - 2, whole.begin() + n + 2)},
        {"end clamped to the size", 2 * n, 1'000'000, parts[2]},
        {"one byte", n + 1, n + 1, Bytes{whole[n + 1]}},
    };
  }();
  return rows;
}

// One set of backends for the table, the chunked fixture written once on each (the rows only read).
class BlobRangeRows : public store::testing::DualBackendRows<RangeRow> {};

TEST_P(BlobRangeRows, ChunkedRangesGiveTheCoveredBytes) {
  const RangeRow& c = GetParam();
  keys::testing::on_both(backends(), self_handles, [&](const EngineHandles& h) {
    if (first_use(&directory_of(h.backend))) put_chunked_fixture(h, std::string(RANGE_HOLDER));
    auto range = get_blob_range(h.backend, dag_of(std::string(RANGE_HOLDER)), c.start, c.end);
    ASSERT_TRUE(range.has_value()) << range.error().message();
    EXPECT_EQ(std::get<Bytes>(**range), c.expected) << c.start << ".." << c.end;
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, BlobRangeRows, ::testing::ValuesIn(range_rows()),
                         morva::test::row_names(range_rows(), &RangeRow::name));

TEST(BlobRanges, ChunkedRangesFetchOnlyCheckedCoveringChunks) {
  DualBackends backends;
  keys::testing::on_both(backends, self_handles, [&](const EngineHandles& h) {
    const ChunkedFixture f = put_chunked_fixture(h, "holder-" + next_id());
    const std::vector<records::ChunkRef>& chunks = f.chunks;
    const BlobAddress& dag = f.dag;
    const std::uint64_t n = f.n;
    // A range inside the middle chunk fetches (and counts) that chunk alone.
    const std::int64_t first = access_count(h, chunks[0].sha), last = access_count(h, chunks[2].sha);
    ASSERT_TRUE(get_blob_range(h.backend, dag, n + 1, n + 2).has_value());
    EXPECT_EQ(access_count(h, chunks[0].sha), first);
    EXPECT_EQ(access_count(h, chunks[2].sha), last);

    auto unsatisfiable = get_blob_range(h.backend, dag, 3 * n, 3 * n + 5);
    ASSERT_FALSE(unsatisfiable.has_value());
    EXPECT_EQ(unsatisfiable.error().kind_token(), "blob_range_not_satisfiable");
    auto inverted = get_blob_range(h.backend, address_of(to_bytes("absent")), 5, 4);
    ASSERT_FALSE(inverted.has_value());
    EXPECT_EQ(inverted.error().kind_token(), "blob_invalid_argument");
  });
}

TEST(BlobRanges, ManifestClaimsNeitherSizeTheBufferNorPassUncheckedBytes) {
  DualBackends backends;
  keys::testing::on_both(backends, self_handles, [&](const EngineHandles& h) {
    const std::string holder = "holder-" + next_id();
    register_key(h, holder);
    const Bytes part = to_bytes("only this exists " + holder);
    const records::ChunkRef real{address_of(part), static_cast<std::uint32_t>(part.size())};
    put_held(h, real.sha, body::Inline{part}, holder);

    // A manifest claiming a terabyte over one small stored chunk and a missing huge one: the read
    // gives back what exists and then fails on the missing chunk, never reserving the claim.
    const BlobAddress huge = address_of(to_bytes("huge" + holder));
    put_manifest_row(h, huge, {real, {address_of(to_bytes("missing")), 0xFFFF'FFFFU}},
                     std::uint64_t{1} << 40);
    auto read = get_blob_range(h.backend, huge, 0, (std::uint64_t{1} << 40) - 1);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message().find("is missing from federation_blobs"), std::string::npos);
    auto head = get_blob_range(h.backend, huge, 0, part.size() - 1);
    ASSERT_TRUE(head.has_value()) << head.error().message();
    EXPECT_EQ(std::get<Bytes>(**head), part);

    // A covering chunk whose entry names other bytes fails before any of them is copied.
    const Bytes other = to_bytes("other bytes " + holder);
    const BlobAddress lying = address_of(to_bytes("lying" + holder));
    put_held(h, address_of(other), body::Inline{other}, holder);
    records::ChunkRef mislabelled{address_of(other), static_cast<std::uint32_t>(other.size() + 1)};
    put_manifest_row(h, lying, {mislabelled}, other.size() + 1);
    auto wrong = get_blob_range(h.backend, lying, 0, 3);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().message().find("bytes but manifest size is"), std::string::npos);
  });
}

TEST(PeerServe, OwnContentStaysHomeAndPressureRefusesProxiedContent) {
  DualBackends backends;
  keys::testing::on_both(backends, self_handles, [&](const EngineHandles& h) {
    register_key(h, std::string(SELF));
    const std::string foreign = "foreign-" + next_id(), family = "family-" + next_id();
    register_key(h, foreign);
    register_key(h, family);
    const auto blob = [&](const std::string& tag, const std::vector<std::string>& holders) {
      const Bytes content = to_bytes(tag + foreign);
      const BlobAddress sha = address_of(content);
      for (const std::string& key : holders) put_held(h, sha, body::Inline{content}, key);
      return sha;
    };
    const BlobAddress own = blob("own", {std::string(SELF)});
    const BlobAddress proxied = blob("proxied", {foreign});
    const BlobAddress shared = blob("shared", {foreign, std::string(SELF)});
    const BlobAddress familys = blob("family", {family});

    store::DiskPressureSettings settings;
    settings.proxy_exemption = std::make_shared<const std::function<bool(std::string_view)>>(
        [family](std::string_view key) { return key == family; });
    struct Free final : FreeBytesSource {
      std::uint64_t value = 0;
      std::expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path&) const override {
        return value;
      }
    };
    auto source = std::make_shared<Free>();
    auto monitor = DiskPressureMonitor::with_source(settings, source);
    source->value = std::uint64_t{1} << 40;
    monitor->poll();  // normal

    struct Case {
      const DiskPressureMonitor* monitor;
      BlobAddress sha;
      std::string_view token;  // empty: served
    };
    const Case calm[] = {{nullptr, own, "blob_not_granted"},
                         {monitor.get(), familys, "blob_not_granted"},
                         {nullptr, proxied, ""},
                         {monitor.get(), shared, ""},
                         {monitor.get(), own, "blob_not_granted"}};
    for (const Case& c : calm) {
      auto served = serve_blob_to_peer_json(h, c.monitor, c.sha, "peer");
      EXPECT_EQ(served ? std::string_view() : served.error().kind_token(), c.token);
    }
    source->value = 1;
    ASSERT_TRUE(monitor->poll().refuses_proxy_serves);
    const Case pressed[] = {
        {monitor.get(), proxied, "blob_disk_pressure_proxy_refused"},
        {monitor.get(), address_of(to_bytes("absent")), "blob_disk_pressure_proxy_refused"},
        {monitor.get(), shared, ""},
        {monitor.get(), own, "blob_not_granted"}};
    for (const Case& c : pressed) {
      auto served = serve_blob_to_peer_json(h, c.monitor, c.sha, "peer");
      EXPECT_EQ(served ? std::string_view() : served.error().kind_token(), c.token);
    }
    auto refused = serve_blob_to_peer_json(h, monitor.get(), proxied, "peer");
    EXPECT_EQ(refused.error().message(),
              "disk pressure (host_at_risk): refusing to serve federation-proxied content; local + family "
              "content is "
              "unaffected — fetch from another holder");
  });
}

// An engine that signs with its own hybrid key, so that the withdrawals it emits can be admitted.
auto withdrawing_engine(std::uint8_t seed) {
  auto hardware = keys::testing::ed25519_signer("engine-key", seed);
  return [hardware](EngineHandles h) {
    h.signer = hardware;
    h.local_signer = keys::testing::local_signer(hardware, true);
    h.self_key_id = store::emitter_key_id(*h.local_signer);
    return h;
  };
}

// The withdrawals are admitted against the engine's registered hybrid key.
void register_engine_key(DualBackends& backends, const EngineHandles& h) {
  store::testing::insert_hybrid_key(backends, is_postgres(h.backend) ? backends.postgres() : nullptr,
                                    h.self_key_id, base64_encode(h.local_signer->public_key()),
                                    **h.local_signer->local_pqc_public_key());
}

TEST(ActorEviction, BlobsOtherKeysHoldAreKept) {
  DualBackends backends;
  keys::testing::on_both(backends, withdrawing_engine(0x31), [&](const EngineHandles& h) {
    register_engine_key(backends, h);
    const std::string actor = "actor-" + next_id(), other = "other-" + next_id();
    register_key(h, actor);
    register_key(h, other);
    const Bytes alone = to_bytes("alone" + actor), together = to_bytes("together" + actor);
    put_held(h, address_of(alone), body::Inline{alone}, actor);
    put_held(h, address_of(together), body::Inline{together}, actor);
    put_held(h, address_of(together), body::Inline{together}, other);

    auto report = evict_actor(h, actor, Timestamp::now());
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // The directory admits no withdrawal of another key's claim by this engine: both are counted.
    EXPECT_EQ(*report, (federation::EvictActorReport{1, 0, 2}));
    EXPECT_FALSE(*has_blob_json(h.backend, address_of(alone)));
    EXPECT_TRUE(*has_blob_json(h.backend, address_of(together)));
    auto holders = list_local_holders(h.backend, address_of(together));
    EXPECT_NE(std::ranges::find(*holders, other), holders->end());
  });
}

// A blob this engine evicted and the host stores again with the engine's own claim (the put of a
// claim of this node's own key, as put_blob_json makes it), dated by the host's clock (behind or
// ahead of this node's): held again, and listed.
TEST(ActorEviction, ABlobStoredAgainIsHeldAgainWhateverTheHostsClock) {
  DualBackends backends;
  keys::testing::on_both(backends, withdrawing_engine(0x34), [&](const EngineHandles& h) {
    register_engine_key(backends, h);
    for (const Timestamp host_time :
         {Timestamp::from_unix_seconds(1'700'000'000), Timestamp::from_unix_seconds(4'102'444'800)}) {
      SCOPED_TRACE(to_rfc3339(host_time));
      const Bytes content = to_bytes("stored again " + next_id());
      const BlobAddress sha = address_of(content);
      const auto put = [&] {
        auto stored = visit_backend(h.backend, [&](auto& b) {
          return store::put_blob_with_attestation(
              b, sha, records::DecodedBlobBody(body::Inline{content}), std::nullopt,
              store::BlobAttestationInput{h.self_key_id, next_id(), "00", "c2ln", std::nullopt, h.self_key_id,
                                          host_time},
              {}, true);
        });
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
      };
      put();
      auto report = evict_actor(h, h.self_key_id, Timestamp::now());
      ASSERT_TRUE(report.has_value()) << report.error().message();
      EXPECT_FALSE(*has_blob_json(h.backend, sha));
      put();
      EXPECT_EQ(*list_local_holders(h.backend, sha), std::vector<std::string>{h.self_key_id});
      EXPECT_EQ(*list_holders(h.backend, sha, Timestamp::now()), std::vector<std::string>{h.self_key_id});
    }
  });
}

// An engine evicting its own claims at a size: each withdrawal it emits is admitted, so every
// later claim's holders read met all the earlier ones (a read of the actor's withdrawals per
// claim, and of the whole attestation table without an index on the type). Every blob goes,
// every withdrawal is counted, and the one another key holds stays.
TEST(ActorEviction, AnEngineEvictsHundredsOfItsOwnClaims) {
  constexpr int CLAIMS = 500;
  DualBackends backends;
  keys::testing::on_both(backends, withdrawing_engine(0x32), [&](const EngineHandles& h) {
    register_engine_key(backends, h);
    const std::string other = "other-" + next_id();
    register_key(h, other);
    std::vector<BlobAddress> alone;
    for (int i = 0; i < CLAIMS; ++i) {
      const Bytes content = to_bytes("claim " + std::to_string(i) + next_id());
      alone.push_back(address_of(content));
      put_held(h, alone.back(), body::Inline{content}, h.self_key_id);
    }
    const Bytes shared = to_bytes("shared" + next_id());
    put_held(h, address_of(shared), body::Inline{shared}, h.self_key_id);
    put_held(h, address_of(shared), body::Inline{shared}, other);

    auto report = evict_actor(h, h.self_key_id, Timestamp::now());
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(*report, (federation::EvictActorReport{CLAIMS, CLAIMS + 1, 0}));
    for (const BlobAddress& sha : {alone.front(), alone[CLAIMS / 2], alone.back()})
      EXPECT_FALSE(*has_blob_json(h.backend, sha));
    EXPECT_TRUE(*has_blob_json(h.backend, address_of(shared)));
    EXPECT_EQ(*list_local_holders(h.backend, address_of(shared)), std::vector<std::string>{other});

    if (is_postgres(h.backend)) return;
    // The holders read and the withdrawals read go through the type index, not the table.
    auto conn = std::get<std::shared_ptr<store::SqliteBackend>>(h.backend)->lock();
    for (const std::string& sql :
         {std::string(store::SQLITE_LOCAL_HOLDERS_SQL), std::string(store::SQLITE_WITHDRAWALS_SQL)}) {
      auto plan = conn->prepare("EXPLAIN QUERY PLAN " + sql);
      ASSERT_TRUE(plan.has_value()) << plan.error().message;
      auto rows = store::sqlite_collect(
          *plan, [](const store::SqliteStatement& s) { return store::sqlite_read<std::string>(s, 3); });
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      ASSERT_EQ(rows->size(), 1u) << sql;
      EXPECT_NE(rows->front().find("USING INDEX federation_attestations_by_type"), std::string::npos)
          << rows->front();
    }
  });
}

TEST(ScopeBlobs, TheTableKeepsItsCapacityDroppingTheLeastRecentlyRead) {
  DualBackends backends;
  keys::testing::on_both(backends, self_handles, [&](const EngineHandles& h) {
    const auto put_at = [&](std::uint16_t index, std::uint64_t capacity) {
      ScopeBlobPut put;
      put.record_id.fill(0x42);
      put.symbol_index = index;
      put.ciphertext = to_bytes("sealed");
      return put_scope_blob(h.backend, put, capacity);
    };
    ASSERT_TRUE(put_at(0, 2).has_value());
    ASSERT_TRUE(put_at(1, 2).has_value());
    std::array<std::uint8_t, 32> rid{};
    rid.fill(0x42);
    ASSERT_TRUE(get_scope_blob(h.backend, rid, 0).has_value());  // 0 read after 1
    ASSERT_TRUE(put_at(2, 2).has_value());
    EXPECT_TRUE(get_scope_blob(h.backend, rid, 0)->has_value());
    EXPECT_FALSE(get_scope_blob(h.backend, rid, 1)->has_value());
    EXPECT_TRUE(get_scope_blob(h.backend, rid, 2)->has_value());
    ASSERT_TRUE(put_at(2, 2).has_value());  // a repeat adds nothing and drops nothing
    EXPECT_TRUE(get_scope_blob(h.backend, rid, 0)->has_value());
  });
}

// 5,000 symbols written and 1,000 deleted outside the puts (a bulk load, a cleanup): the count the
// trim reads follows every write to the table, so a put at a capacity of 3,000 brings it to exactly
// 3,000, the least recently read gone, and the next one keeps it there. On Postgres the trim reads
// only the rows it removes.
TEST(ScopeBlobs, AtThousandsOfRowsAPutTrimsToTheCapacityExactly) {
  DualBackends backends;
  keys::testing::on_both(backends, self_handles, [&](const EngineHandles& h) {
    const bool pg = std::holds_alternative<std::shared_ptr<store::PostgresBackend>>(h.backend);
    const std::string schema = pg ? "morvalens." : "";
    backends.exec_on(pg, store::testing::scope_blob_rows(5000), {"2026-01-01T00:00:00.000Z"});
    backends.exec_on(
        pg,
        "DELETE FROM federation_scope_blobs WHERE rowid IN (SELECT rowid FROM federation_scope_blobs "
        "ORDER BY last_accessed_at DESC LIMIT 1000)",
        "DELETE FROM morvalens.federation_scope_blobs WHERE record_id IN (SELECT record_id FROM "
        "morvalens.federation_scope_blobs ORDER BY last_accessed_at DESC LIMIT 1000)",
        {});
    for (std::uint8_t record : {0x42, 0x43}) {
      ScopeBlobPut put;
      put.record_id.fill(record);
      put.ciphertext = to_bytes("sealed");
      ASSERT_TRUE(put_scope_blob(h.backend, put, 3000).has_value());
      EXPECT_EQ(backends.text_on(pg, "SELECT count(*) FROM " + schema + "federation_scope_blobs"), "3000");
      EXPECT_EQ(backends.text_on(pg, "SELECT rows FROM " + schema + "federation_scope_blob_count"), "3000");
    }
    // Of the 4,000 bulk rows left, the 1,002 read least recently went (the last 1,000 written had
    // been deleted before).
    const std::string oldest_kept = pg ? "'2026-01-01T00:16:42Z'" : "'2026-01-01T00:16:42.000Z'";
    EXPECT_EQ(backends.text_on(pg, "SELECT count(*) FROM " + schema +
                                       "federation_scope_blobs WHERE last_accessed_at < " + oldest_kept),
              "0");
    EXPECT_EQ(backends.text_on(pg, "SELECT count(*) FROM " + schema +
                                       "federation_scope_blobs WHERE last_accessed_at < '2026-01-02'"),
              "2998");
    if (!pg) return;
    // A trim of one row over the capacity takes that row from the table, nothing else (with the
    // table's statistics taken, as the server's own analysis takes them).
    ASSERT_NO_FATAL_FAILURE(backends.pg_exec("ANALYZE morvalens.federation_scope_blobs"));
    auto conn = std::get<std::shared_ptr<store::PostgresBackend>>(h.backend)->pool_get();
    ASSERT_TRUE(conn.has_value());
    const store::PgParam over[] = {store::PgParam::text("1")};
    const auto scans = store::testing::pg_executed_scans(**conn, std::string(PG_SCOPE_BLOB_TRIM_SQL), over,
                                                         "federation_scope_blobs");
    std::int64_t read = 0;
    for (const auto& scan : scans) {
      EXPECT_NE(scan.node_type, "Seq Scan");
      read += scan.rows_read;
    }
    EXPECT_LE(read, 4);
  });
}

// Runs `sqlite_sql` or the `pg_sql` statements on the handles' own store.
void exec_on(const EngineHandles& h, const std::string& sqlite_sql, const std::vector<std::string>& pg_sql) {
  if (const auto* sqlite = std::get_if<std::shared_ptr<store::SqliteBackend>>(&h.backend)) {
    auto conn = (*sqlite)->lock();
    auto done = conn->execute_script(sqlite_sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    return;
  }
  auto conn = std::get<std::shared_ptr<store::PostgresBackend>>(h.backend)->pool_get();
  ASSERT_TRUE(conn.has_value());
  for (const std::string& sql : pg_sql) {
    auto done = (*conn)->execute(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
}

// Counting an access is bookkeeping: when the count cannot be written (here every UPDATE of the
// two tables fails, as on a full disk) every read still answers from the rows that are there.
TEST(BlobReads, AReadNeverFailsBecauseItsAccessCountCouldNotBeWritten) {
  DualBackends backends;
  keys::testing::on_both(backends, self_handles, [&](const EngineHandles& h) {
    register_key(h, "holder");
    const Bytes content = to_bytes("kept through a full disk");
    const BlobAddress sha = address_of(content);
    put_held(h, sha, body::Inline{content}, "holder");
    ScopeBlobPut put;
    put.record_id.fill(0x24);
    put.ciphertext = to_bytes("sealed");
    ASSERT_TRUE(put_scope_blob(h.backend, put, 8).has_value());
    exec_on(h,
            "CREATE TRIGGER full_blobs BEFORE UPDATE ON federation_blobs BEGIN SELECT RAISE(ABORT, "
            "'database or disk is full'); END; CREATE TRIGGER full_scope BEFORE UPDATE ON "
            "federation_scope_blobs BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
            {"CREATE FUNCTION morvalens.disk_full() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
             "EXCEPTION 'could not extend file: No space left on device'; END $$",
             "CREATE TRIGGER full_blobs BEFORE UPDATE ON morvalens.federation_blobs FOR EACH ROW EXECUTE "
             "FUNCTION morvalens.disk_full()",
             "CREATE TRIGGER full_scope BEFORE UPDATE ON morvalens.federation_scope_blobs FOR EACH ROW "
             "EXECUTE FUNCTION morvalens.disk_full()"});

    auto has = has_blob_json(h.backend, sha);
    ASSERT_TRUE(has.has_value()) << has.error().message();
    EXPECT_TRUE(*has);
    auto missing = has_blob_json(h.backend, address_of(to_bytes("never stored")));
    ASSERT_TRUE(missing.has_value()) << missing.error().message();
    EXPECT_FALSE(*missing);
    auto json = get_blob_json(h.backend, sha);
    ASSERT_TRUE(json.has_value()) << json.error().message();
    EXPECT_TRUE(json->has_value());
    auto range = get_blob_range(h.backend, sha, 0, 3);
    ASSERT_TRUE(range.has_value()) << range.error().message();
    ASSERT_TRUE(range->has_value());
    EXPECT_EQ(std::get<Bytes>(**range), to_bytes("kept"));
    auto scoped = get_scope_blob(h.backend, put.record_id, 0);
    ASSERT_TRUE(scoped.has_value()) << scoped.error().message();
    EXPECT_TRUE(scoped->has_value());
    EXPECT_EQ(access_count(h, sha), 0);
  });
}

TEST(SignedIngest, TheStoredClaimIsTheEnginesOwnSignatureOverItsEnvelope) {
  DualBackends backends;
  auto hardware = keys::testing::ed25519_signer("keyring-key", 0x41);
  auto configure = [&](EngineHandles h) {
    h.signer = hardware;
    h.signing_key_id = "keyring-key";
    h.self_key_id = "keyring-key";
    return h;
  };
  keys::testing::on_both(backends, configure, [&](const EngineHandles& h) {
    register_key(h, "keyring-key");
    register_key(h, *store::local_derived_key_id(*hardware));  // the claim's scrub key
    const Bytes content = to_bytes("signed ingest " + next_id());
    SignedIngest ingest{address_of(content), body::Inline{content}, std::nullopt, "stranger",
                        next_id(),           Timestamp::now()};
    auto refused = put_blob_signing(h, ingest);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind_token(), "blob_invalid_argument");
    EXPECT_FALSE(*has_blob_json(h.backend, ingest.sha256));
    ingest.attesting_key_id = "keyring-key";
    auto stored = put_blob_signing(h, ingest);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    auto holders = list_holders(h.backend, ingest.sha256, Timestamp::now());
    EXPECT_EQ(*holders, std::vector<std::string>{"keyring-key"});
  });
}

// ---- holder claims relayed to a node that does not hold the blob ----

// The holder's claim of `sha` under `id`, as a relay hands it on (the row's time is the relay's).
records::Attestation relayed_claim(const store::LocalSigner& holder, const BlobAddress& sha, std::string id,
                                   Timestamp row_time, bool upper_case = false) {
  json::Value envelope = federation::holds_bytes_evidence(sha);
  if (upper_case) {
    std::string ref = hex_encode(sha);
    for (char& c : ref) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    envelope = json::Value(
        json::Object{{"evidence_refs", json::Value(json::Array{json::Value(ref)})}, {"kind", "holds_bytes"}});
  }
  const Bytes canonical = *verify::jcs_canonical_bytes(envelope);
  const auto signature = *holder.sign(canonical);
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = a.attested_key_id = a.scrub_key_id = store::emitter_key_id(holder);
  a.attestation_type = federation::holds_bytes_dimension(sha);
  a.asserted_at = a.scrub_timestamp = row_time;
  a.attestation_envelope = std::move(envelope);
  a.original_content_hash = hex_encode(crypto::sha256(canonical));
  a.scrub_signature_classical = base64_encode(signature.classical.signature);
  a.scrub_signature_pqc = base64_encode(signature.pqc.signature);
  return a;
}

// `holder`'s withdraws of `body` under `id`, as a relay hands it on.
records::Attestation signed_take_back(const store::LocalSigner& holder, json::Value body, std::string id,
                                      Timestamp row_time) {
  const Bytes canonical = *verify::jcs_canonical_bytes(body);
  const auto signature = *holder.sign(canonical);
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = a.attested_key_id = a.scrub_key_id = store::emitter_key_id(holder);
  a.attestation_type = std::string(federation::WITHDRAWS);
  a.asserted_at = a.scrub_timestamp = row_time;
  a.attestation_envelope = std::move(body);
  a.original_content_hash = hex_encode(crypto::sha256(canonical));
  a.scrub_signature_classical = base64_encode(signature.classical.signature);
  a.scrub_signature_pqc = base64_encode(signature.pqc.signature);
  return a;
}

// The put of rows into `directory`, as the host's put_attestation makes it.
store::PutAttestation put_into(const federation::FederationDirectory& directory) {
  return [&directory](const records::Attestation& row) {
    return directory.put_attestation(records::SignedAttestation{row});
  };
}

// Whether `key` is the one holder listed for `sha` at `at`.
bool listed_for_only(const EngineHandles& h, const BlobAddress& sha, const std::string& key, Timestamp at) {
  auto holders = list_holders(h.backend, sha, at);
  EXPECT_TRUE(holders.has_value()) << holders.error().message();
  return holders && *holders == std::vector<std::string>{key};
}

// A claim signs neither a time nor an id, so what the relay sets of either decides nothing: the
// receiving node counts a claim's life from its own receipt of it (a claim moved two days back or
// to 2100 is current, and no longer than a day), a renewal from the holder (the same signed bytes
// received again, under its id or a new one) renews it after the day has passed, a take-back ends
// only the claim of the blob it signs (so an id carrying another claim takes nothing away, though
// the two blobs share the 8 hex digits of their type), a blob evicted is listed again by its
// holder's own hand-over of its claim (not by the claim's bytes put again), and a claim naming its
// digest in upper-case hex is a claim.
TEST(HolderClaims, OnlyTheHoldersWordAndThisNodesClockDecide) {
  DualBackends backends;
  keys::testing::on_both(backends, withdrawing_engine(0x33), [&](const EngineHandles& h) {
    register_engine_key(backends, h);
    const store::LocalSigner& holder = *h.local_signer;
    const std::string key = store::emitter_key_id(holder);
    const auto& directory = directory_of(h.backend);
    const store::PutAttestation put = put_into(directory);
    const auto blob = [](const std::string& name) { return address_of(to_bytes(name + " " + next_id())); };
    const auto listed = [&](const BlobAddress& sha) {
      return listed_for_only(h, sha, key, Timestamp::now());
    };
    const auto held_by = [&] {
      auto blobs = list_held_by(h.backend, key, Timestamp::now());
      EXPECT_TRUE(blobs.has_value()) << blobs.error().message();
      return blobs ? std::set<BlobAddress>(blobs->begin(), blobs->end()) : std::set<BlobAddress>{};
    };
    const auto take_back = [&](const records::Attestation& claim) {
      auto withdrawn = store::emit_withdraws(put, claim, &holder, Timestamp::now());
      ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().message();
    };
    // A day and an hour of this node's clock passing since the claim `id` was received.
    const auto a_day_passes = [&](const std::string& id) {
      const std::string earlier = to_rfc3339(*Timestamp::now().checked_sub(Duration::from_secs(25 * 3600)));
      backends.exec_on(is_postgres(h.backend),
                       "UPDATE federation_attestations SET asserted_at = ?1 WHERE attestation_id = ?2",
                       "UPDATE morvalens.federation_attestations SET asserted_at = $1::timestamptz WHERE "
                       "attestation_id = $2::uuid",
                       {earlier, id});
    };
    const Timestamp now = Timestamp::now();
    const auto put_ok = [&](const records::Attestation& row) {
      auto stored = put(row);
      ASSERT_TRUE(stored.has_value()) << stored.error().message();
    };

    // Moved back two days, and on to 2100: current from its receipt, and for a day only.
    for (const Timestamp moved :
         {*now.checked_sub(Duration::from_secs(2 * 86'400)), Timestamp::from_unix_seconds(4'102'444'800)}) {
      SCOPED_TRACE(to_rfc3339(moved));
      const BlobAddress sha = blob("moved");
      const records::Attestation claim = relayed_claim(holder, sha, next_id(), moved);
      put_ok(claim);
      EXPECT_TRUE(listed(sha));
      EXPECT_LE((*directory.get_attestation(claim.attestation_id))->asserted_at.unix_seconds(),
                Timestamp::now().unix_seconds());
      a_day_passes(claim.attestation_id);
      EXPECT_FALSE(listed(sha));
    }

    // Renewed by its holder across the day, under a new id and under its own.
    for (const bool new_id : {true, false}) {
      SCOPED_TRACE(new_id ? "a new id" : "its own id");
      const BlobAddress sha = blob("renewed");
      const records::Attestation first = relayed_claim(holder, sha, next_id(), now);
      put_ok(first);
      a_day_passes(first.attestation_id);
      EXPECT_FALSE(listed(sha));
      put_ok(new_id ? relayed_claim(holder, sha, next_id(), now) : first);
      EXPECT_TRUE(listed(sha));
    }

    // The claim of B under the id of the holder's claim of A, beside the take-back of A: B of
    // another type, and B whose digest begins with A's 8 hex digits (so of A's type).
    for (const bool same_type : {false, true}) {
      SCOPED_TRACE(same_type ? "same type" : "another type");
      const BlobAddress a = blob("a");
      BlobAddress b = blob("b");
      if (same_type) std::copy_n(a.begin(), 4, b.begin());
      const std::string a_id = next_id();
      put_ok(relayed_claim(holder, b, a_id, now));
      take_back(relayed_claim(holder, a, a_id, now));
      EXPECT_TRUE(listed(b));
      EXPECT_TRUE(held_by().contains(b));
      put_ok(relayed_claim(holder, b, next_id(), now));
      EXPECT_TRUE(listed(b));
      EXPECT_FALSE(listed(a));
    }

    // A relay hands the holder's claim of B over under the id of its claim of A, before or after
    // that claim: both claims are taken and listed, and each take-back ends its blob's claims,
    // whatever id they were kept under.
    for (const bool relay_first : {true, false}) {
      SCOPED_TRACE(relay_first ? "squatted first" : "squatted after");
      const BlobAddress a = blob("held");
      const BlobAddress b = blob("squat");
      const std::string a_id = next_id();
      const records::Attestation own = relayed_claim(holder, a, a_id, now);
      const records::Attestation squat = relayed_claim(holder, b, a_id, now);
      put_ok(relay_first ? squat : own);
      put_ok(relay_first ? own : squat);
      EXPECT_TRUE(listed(a));
      EXPECT_TRUE(listed(b));
      EXPECT_TRUE(held_by().contains(a));
      EXPECT_TRUE(held_by().contains(b));
      const records::Attestation b_own = relayed_claim(holder, b, next_id(), now);
      put_ok(b_own);
      take_back(b_own);
      EXPECT_FALSE(listed(b));
      EXPECT_FALSE(held_by().contains(b));
      EXPECT_TRUE(listed(a));
      take_back(own);
      EXPECT_FALSE(listed(a));
      EXPECT_FALSE(held_by().contains(a));
    }

    // A claim whose stored receipt time does not read is left out of both listings and reported;
    // the holder's other claims are listed.
    if (!is_postgres(h.backend)) {
      const BlobAddress sha = blob("damaged");
      const records::Attestation damaged = relayed_claim(holder, sha, next_id(), now);
      put_ok(damaged);
      const BlobAddress kept = blob("beside the damaged");
      put_ok(relayed_claim(holder, kept, next_id(), now));
      backends.exec_on(false, "UPDATE federation_attestations SET asserted_at = ?1 WHERE attestation_id = ?2",
                       "", {std::string("not a time"), damaged.attestation_id});
      keyring::testing::LogCapture logs({store::ROW_REPORT_TARGET});
      EXPECT_TRUE(listed(kept));
      auto holders = list_holders(h.backend, sha, Timestamp::now());
      ASSERT_TRUE(holders.has_value()) << holders.error().message();
      EXPECT_TRUE(holders->empty());
      EXPECT_TRUE(held_by().contains(kept));
      EXPECT_FALSE(held_by().contains(sha));
      const auto reported = logs.find("stored row skipped");
      ASSERT_TRUE(reported.has_value());
      EXPECT_NE(reported->text.find(damaged.attestation_id), std::string::npos) << reported->text;
      EXPECT_NE(reported->text.find("asserted_at"), std::string::npos) << reported->text;
    }

    // Evicted (taken back), then claimed again by its holder: listed again. Also by a take-back in the form
    // an older build emitted, which signs the claim's id and type but no blob, and after this node's clock
    // stepped back (it read an hour ahead when it took the take-back in).
    for (const std::string_view way : {"take-back", "older take-back", "clock stepped back"}) {
      SCOPED_TRACE(way);
      const bool older = way == "older take-back";
      const BlobAddress sha = blob("evicted");
      const records::Attestation claim = relayed_claim(holder, sha, next_id(), now);
      put_ok(claim);
      records::Attestation named = claim;
      if (older) named.attestation_envelope.as_object().erase("evidence_refs");
      take_back(named);
      EXPECT_FALSE(listed(sha));
      EXPECT_FALSE(held_by().contains(sha));
      if (way == "clock stepped back") {
        const std::string ahead = to_rfc3339(*Timestamp::now().checked_add(Duration::from_secs(3600)));
        backends.exec_on(
            is_postgres(h.backend),
            "UPDATE federation_attestations SET scrub_timestamp = ?1 WHERE attestation_type = "
            "'withdraws' AND attesting_key_id = ?2",
            "UPDATE morvalens.federation_attestations SET scrub_timestamp = $1::timestamptz WHERE "
            "attestation_type = 'withdraws' AND attesting_key_id = $2",
            {ahead, key});
      }
      // The claim's bytes put again revive nothing: they may be what the holder signed before
      // its take-back. Its own hand-over of them does.
      put_ok(relayed_claim(holder, sha, next_id(), now));
      EXPECT_FALSE(listed(sha));
      ASSERT_TRUE(directory.put_attestation(
          records::SignedAttestation{relayed_claim(holder, sha, next_id(), now), true}));
      EXPECT_TRUE(listed(sha));
      EXPECT_TRUE(held_by().contains(sha));
    }

    // A reference in upper-case hex.
    {
      const BlobAddress sha = blob("upper");
      put_ok(relayed_claim(holder, sha, next_id(), now, true));
      EXPECT_TRUE(listed(sha));
    }
  });
}

// ---- who may read: what this node itself knows of a blob ----

// A peer that knows only the digest of this node's own blob signs a claim of it with its own key,
// and the claim reaches the node (also as a relay's copy dated two days back): the blob stays the
// node's own, refused to that peer and to any other. The honest readers are served: a viewer
// this node holds a key grant for, and anyone asking for content it keeps for another owner.
TEST(PeerServe, WhoMayReadFollowsFromWhatThisNodeKnowsNeverFromAnotherKeysClaim) {
  DualBackends backends;
  keys::testing::on_both(backends, self_handles, [&](const EngineHandles& h) {
    register_key(h, std::string(SELF));
    const auto hardware = keys::testing::ed25519_signer("claimant", 0x61);
    const auto claimant = keys::testing::local_signer(hardware, true, 0x62);
    const std::string peer = store::emitter_key_id(*claimant);
    store::testing::insert_hybrid_key(backends, is_postgres(h.backend) ? backends.postgres() : nullptr, peer,
                                      base64_encode(claimant->public_key()),
                                      **claimant->local_pqc_public_key());
    const std::string owner = "owner-" + next_id(), viewer = "viewer-" + next_id(), other = "other-key";
    register_key(h, owner);
    const auto blob = [&](const std::string& tag, const std::string& holder) {
      const Bytes content = to_bytes(tag + " " + next_id());
      const BlobAddress sha = address_of(content);
      put_held(h, sha, body::Inline{content}, holder);
      return sha;
    };
    const auto served_to = [&](const BlobAddress& sha, const std::string& who) {
      auto served = serve_blob_to_peer_json(h, nullptr, sha, who);
      return served ? std::string() : std::string(served.error().kind_token());
    };
    const auto& directory = directory_of(h.backend);
    const auto claim_put = [&](const BlobAddress& sha, Timestamp row_time) {
      auto stored = directory.put_attestation(
          records::SignedAttestation{relayed_claim(*claimant, sha, next_id(), row_time)});
      ASSERT_TRUE(stored.has_value()) << stored.error().message();
    };

    const BlobAddress own = blob("own", std::string(SELF));
    claim_put(own, Timestamp::now());
    claim_put(own, *Timestamp::now().checked_sub(Duration::from_secs(2 * 86'400)));
    auto holders = list_local_holders(h.backend, own);
    ASSERT_TRUE(holders.has_value());
    EXPECT_NE(std::ranges::find(*holders, peer), holders->end());  // the claim is listed, and opens nothing
    const BlobAddress granted = blob("granted", std::string(SELF));
    const BlobAddress kept = blob("kept for another owner", owner);
    claim_put(kept, Timestamp::now());
    const std::string granted_hex = hex_encode(granted);
    backends.exec_on(
        is_postgres(h.backend),
        "INSERT INTO federation_blob_key_grants (at_rest_sha256, recipient_key_id, wrap_algorithm, "
        "wrapped_dek, cohort_scope) VALUES (X'" +
            granted_hex +
            "', ?1, 'aes256_gcm_content_master', "
            "'wrapped', 'self')",
        "INSERT INTO morvalens.federation_blob_key_grants (at_rest_sha256, recipient_key_id, "
        "wrap_algorithm, wrapped_dek, cohort_scope) VALUES ('\\x" +
            granted_hex +
            "'::bytea, $1, "
            "'aes256_gcm_content_master', 'wrapped', 'self')",
        {viewer});

    const struct {
      const char* what;
      const BlobAddress& sha;
      const std::string& who;
      std::string_view token;  // empty: served
    } rows[] = {
        {"own blob, to the claimant", own, peer, "blob_not_granted"},
        {"own blob, to another key", own, other, "blob_not_granted"},
        {"own blob, to the viewer granted another", own, viewer, "blob_not_granted"},
        {"granted, to its viewer", granted, viewer, ""},
        {"granted, to the claimant", granted, peer, "blob_not_granted"},
        {"kept for another owner, to the claimant", kept, peer, ""},
        {"kept for another owner, to another key", kept, other, ""},
    };
    for (const auto& row : rows) EXPECT_EQ(served_to(row.sha, row.who), row.token) << row.what;
  });
}

// ---- the rules of who holds a blob and who may read it, through every path into their rows ----

// A signer whose hybrid key is registered on the handles' store.
struct Holder {
  std::shared_ptr<const store::LocalSigner> signer;
  std::string key;
};

Holder registered_holder(DualBackends& backends, const EngineHandles& h, std::uint8_t seed) {
  const auto hardware = keys::testing::ed25519_signer("holder-" + std::to_string(seed), seed);
  Holder holder{keys::testing::local_signer(hardware, true, static_cast<std::uint8_t>(seed + 1)), {}};
  holder.key = store::emitter_key_id(*holder.signer);
  store::testing::insert_hybrid_key(backends, is_postgres(h.backend) ? backends.postgres() : nullptr,
                                    holder.key, base64_encode(holder.signer->public_key()),
                                    **holder.signer->local_pqc_public_key());
  return holder;
}

// The claim of `relayed_claim` as put_blob_json carries it.
records::PutBlobAttestationWire wire_of(const records::Attestation& claim) {
  return {claim.attesting_key_id,      claim.attestation_id,
          claim.original_content_hash, claim.scrub_signature_classical,
          claim.scrub_signature_pqc,   claim.scrub_key_id,
          claim.scrub_timestamp};
}

// (owner, provenance or "NULL") of every kept-for row of `sha`, sorted.
std::vector<std::string> kept_rows(DualBackends& backends, const EngineHandles& h, const BlobAddress& sha) {
  std::vector<std::string> rows;
  const std::string hex = hex_encode(sha);
  if (!is_postgres(h.backend)) {
    auto conn = backends.sqlite().lock();
    auto stmt = conn->prepare(
        "SELECT owner_key_id || ' ' || coalesce(provenance, 'NULL') FROM "
        "federation_blobs_kept_for WHERE sha256 = X'" +
        hex + "' ORDER BY 1");
    EXPECT_TRUE(stmt.has_value());
    auto read = store::sqlite_collect(
        *stmt, [](const store::SqliteStatement& st) { return store::sqlite_read<std::string>(st, 0); });
    EXPECT_TRUE(read.has_value());
    return read.value_or(rows);
  }
  auto conn = backends.postgres()->pool_get();
  auto r = (*conn)->execute(
      "SELECT owner_key_id || ' ' || coalesce(provenance, 'NULL') AS row FROM "
      "morvalens.federation_blobs_kept_for WHERE sha256 = '\\x" +
      hex + "'::bytea ORDER BY 1");
  EXPECT_TRUE(r.has_value());
  for (int i = 0; r && i < r->rows(); ++i)
    rows.push_back(*store::pg_read<std::string>(store::PgRow{&*r, i}, "row"));
  return rows;
}

// Every rule, each through the path that brings it (the host's put of a blob with its claim, this
// node's own put, the directory's put of a claim alone and the signer's own hand-over, eviction,
// erasure by key), with rows as an earlier build left them among them. Each row states what peers
// are served afterwards and which kept-for rows stand.
TEST(HolderRules, EveryPathDecidesFromWhatThisNodeKnows) {
  DualBackends backends;
  keys::testing::on_both(backends, self_handles, [&](const EngineHandles& h) {
    register_key(h, std::string(SELF));
    const Holder owner = registered_holder(backends, h, 0x71);
    const Holder peer = registered_holder(backends, h, 0x73);
    const Holder erased = registered_holder(backends, h, 0x75);
    const auto& directory = directory_of(h.backend);
    const auto external = [] {
      return records::DecodedBlobBody(
          body::External{records::ExternalRef{"https://example.invalid/x", 40, {}}});
    };
    // The host's put_blob_json of `body` with `holder`'s claim under `id` (a fresh one when empty).
    const auto host_put = [&](const BlobAddress& sha, records::DecodedBlobBody content, const Holder& holder,
                              std::string id = {}, Timestamp at = Timestamp::now()) {
      if (id.empty()) id = next_id();
      return visit_backend(h.backend, [&](const auto& b) {
        return blobs::put_blob(b, {{sha, std::move(content), std::nullopt},
                                   wire_of(relayed_claim(*holder.signer, sha, id, at))});
      });
    };
    const auto ok = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
    // This node's own put of the blob (its own claim, as put_blob_signing stores it).
    const auto own_put = [&](const BlobAddress& sha, const Bytes& content) {
      return visit_backend(h.backend, [&](const auto& b) {
        return store::put_blob_with_attestation(
            b, sha, records::DecodedBlobBody(body::Inline{content}), std::nullopt,
            store::BlobAttestationInput{std::string(SELF), next_id(), "00", "c2ln", std::nullopt,
                                        std::string(SELF), Timestamp::now()},
            {}, true);
      });
    };
    const auto claim_alone = [&](const BlobAddress& sha, const Holder& holder, bool from_signer = false) {
      return directory.put_attestation(records::SignedAttestation{
          relayed_claim(*holder.signer, sha, next_id(), Timestamp::now()), from_signer});
    };
    const auto served_to = [&](const BlobAddress& sha, const std::string& who) {
      auto served = serve_blob_to_peer_json(h, nullptr, sha, who);
      return served ? std::string("served") : std::string(served.error().kind_token());
    };
    const auto as_earlier_build = [&](const BlobAddress& sha) {
      const std::string hex = hex_encode(sha);
      backends.exec_on(
          is_postgres(h.backend),
          "UPDATE federation_blobs_kept_for SET provenance = NULL WHERE sha256 = X'" + hex + "'",
          "UPDATE morvalens.federation_blobs_kept_for SET provenance = NULL WHERE sha256 = '\\x" + hex +
              "'::bytea",
          {});
    };
    // This node's own content without a claim, in each way it stores it: locally, as a chunk of
    // a chunked upload (its other chunk and manifest beside it), as a chunk of a stream.
    const auto store_local = [&](const BlobAddress& sha, records::DecodedBlobBody content) {
      auto stored = visit_backend(h.backend, [&](const auto& b) {
        return blobs::store_blob_local(b, {sha, std::move(content), std::nullopt});
      });
      EXPECT_TRUE(stored.has_value()) << stored.error().message();
    };
    const auto store_chunked = [&](const Bytes& content) {
      const Bytes other = to_bytes("the other chunk " + next_id());
      records::ChunkedBlobUpload upload;
      upload.manifest = {1,
                         content.size() + other.size(),
                         {{address_of(content), static_cast<std::uint32_t>(content.size())},
                          {address_of(other), static_cast<std::uint32_t>(other.size())}}};
      upload.chunks = {{address_of(content), body::Inline{content}},
                       {address_of(other), body::Inline{other}}};
      auto stored =
          visit_backend(h.backend, [&](const auto& b) { return blobs::put_blob_chunks(b, upload); });
      EXPECT_TRUE(stored.has_value()) << stored.error().message();
      return std::vector<BlobAddress>{address_of(other)};
    };
    const auto store_streamed = [&](const Bytes& content) {
      auto stored = visit_backend(h.backend, [&](const auto& b) {
        return blobs::put_blob_chunk(b, {"stream " + next_id(), 0, content, 0, std::string(SELF)});
      });
      EXPECT_TRUE(stored.has_value()) << stored.error().message();
    };
    const auto plant_earlier_row = [&](const BlobAddress& sha, const std::string& owner) {
      backends.exec_on(is_postgres(h.backend),
                       "INSERT INTO federation_blobs_kept_for (sha256, owner_key_id) VALUES (X'" +
                           hex_encode(sha) + "', ?1)",
                       "INSERT INTO morvalens.federation_blobs_kept_for (sha256, owner_key_id) VALUES ('\\x" +
                           hex_encode(sha) + "'::bytea, $1)",
                       {owner});
    };
    const auto evicted_and_kept = [&](const Holder& holder, const BlobAddress& sha) {
      auto report = evict_actor(h, holder.key, Timestamp::now());
      EXPECT_TRUE(report.has_value()) << report.error().message();
      EXPECT_TRUE(*has_blob_json(h.backend, sha));
    };
    const auto erase_key = [&](const Holder& holder) {
      backends.exec_on(
          is_postgres(h.backend), "UPDATE federation_keys SET identity_type = 'agent' WHERE key_id = ?1",
          "UPDATE morvalens.federation_keys SET identity_type = 'agent' WHERE key_id = $1", {holder.key});
      auto report = grants::delete_traces_for_agent(h.backend, "ref", holder.key, true);
      EXPECT_TRUE(report.has_value()) << report.error().message();
      EXPECT_EQ(report->federation_keys_deleted, 1u);
    };
    const Holder erased_beside_own = registered_holder(backends, h, 0x77);
    const std::string this_node_own = std::string(federation::THIS_NODE) + " own";
    const std::string own_row = std::string(SELF) + " own";
    const std::string owner_bytes = owner.key + " bytes";

    struct Row {
      std::string name;
      // Writes the rows and returns the blob the expectations are about.
      std::function<BlobAddress(const Bytes&, const BlobAddress&)> write;
      std::string served;  // to a key that claims nothing, and to the peer
      std::function<std::vector<std::string>()> kept;
    };
    const std::vector<Row> rows = {
        {"a reference beside this node's own blob",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(own_put(sha, content)), "ok");
           EXPECT_EQ(ok(host_put(sha, external(), peer)), "ok");
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{own_row}; }},
        {"a reference, then this node's own bytes",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(host_put(sha, external(), peer)), "ok");
           EXPECT_EQ(ok(own_put(sha, content)), "ok");
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{own_row}; }},
        {"another key's bytes beside this node's own",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(own_put(sha, content)), "ok");
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, peer)), "ok");
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{own_row}; }},
        {"a reference alone",
         [&](const Bytes&, const BlobAddress& sha) {
           EXPECT_EQ(ok(host_put(sha, external(), peer)), "ok");
           return sha;
         },
         "blob_not_granted", [] { return std::vector<std::string>{}; }},
        {"the owner's bytes with its claim",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, owner)), "ok");
           return sha;
         },
         "served", [&] { return std::vector<std::string>{owner_bytes}; }},
        {"an earlier build's row of another key beside this node's own",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(own_put(sha, content)), "ok");
           backends.exec_on(
               is_postgres(h.backend),
               "INSERT INTO federation_blobs_kept_for (sha256, owner_key_id) VALUES (X'" + hex_encode(sha) +
                   "', ?1)",
               "INSERT INTO morvalens.federation_blobs_kept_for (sha256, owner_key_id) VALUES ('\\x" +
                   hex_encode(sha) + "'::bytea, $1)",
               {peer.key});
           as_earlier_build(sha);
           return sha;
         },
         "blob_not_granted",
         [&] {
           auto rows = std::vector<std::string>{peer.key + " NULL", std::string(SELF) + " NULL"};
           std::ranges::sort(rows);
           return rows;
         }},
        {"an earlier build's row of another owner",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, owner)), "ok");
           as_earlier_build(sha);
           return sha;
         },
         "served", [&] { return std::vector<std::string>{owner.key + " NULL"}; }},
        {"a claim alone, then the owner evicted",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, owner)), "ok");
           EXPECT_TRUE(claim_alone(sha, peer).has_value());
           EXPECT_TRUE(evict_actor(h, owner.key, Timestamp::now()).has_value());
           EXPECT_FALSE(*has_blob_json(h.backend, sha));
           return sha;
         },
         "blob_not_held", [] { return std::vector<std::string>{}; }},
        {"another key's bytes, then the owner evicted",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, owner)), "ok");
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, peer)), "ok");
           EXPECT_TRUE(evict_actor(h, owner.key, Timestamp::now()).has_value());
           return sha;
         },
         "served", [&] { return std::vector<std::string>{peer.key + " bytes"}; }},
        {"a claim alone, then the owner's key erased",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, erased)), "ok");
           EXPECT_TRUE(claim_alone(sha, peer).has_value());
           backends.exec_on(is_postgres(h.backend),
                            "UPDATE federation_keys SET identity_type = 'agent' WHERE key_id = ?1",
                            "UPDATE morvalens.federation_keys SET identity_type = 'agent' WHERE key_id = $1",
                            {erased.key});
           auto report = grants::delete_traces_for_agent(h.backend, "ref", erased.key, true);
           EXPECT_TRUE(report.has_value()) << report.error().message();
           EXPECT_EQ(report->federation_keys_deleted, 1u);
           EXPECT_FALSE(*has_blob_json(h.backend, sha));
           return sha;
         },
         "blob_not_held", [] { return std::vector<std::string>{}; }},
        {"the owner's same claim again, after an earlier build kept no row",
         [&](const Bytes& content, const BlobAddress& sha) {
           const std::string id = next_id();
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, owner, id)), "ok");
           backends.exec_on(is_postgres(h.backend),
                            "DELETE FROM federation_blobs_kept_for WHERE sha256 = X'" + hex_encode(sha) + "'",
                            "DELETE FROM morvalens.federation_blobs_kept_for WHERE sha256 = '\\x" +
                                hex_encode(sha) + "'::bytea",
                            {});
           EXPECT_EQ(served_to(sha, "other-key"), "blob_not_granted");
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, owner, id)), "ok");
           EXPECT_EQ(*list_local_holders(h.backend, sha), std::vector<std::string>{owner.key});
           return sha;
         },
         "served", [&] { return std::vector<std::string>{owner_bytes}; }},
        {"this node's local content, then another key's claim alone, then that key evicted",
         [&](const Bytes& content, const BlobAddress& sha) {
           store_local(sha, body::Inline{content});
           EXPECT_TRUE(claim_alone(sha, peer).has_value());
           evicted_and_kept(peer, sha);
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{this_node_own}; }},
        {"this node's local content, then another key's bytes with its claim, then that key evicted",
         [&](const Bytes& content, const BlobAddress& sha) {
           store_local(sha, body::Inline{content});
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, peer)), "ok");
           EXPECT_EQ(kept_rows(backends, h, sha), std::vector<std::string>{this_node_own});
           evicted_and_kept(peer, sha);
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{this_node_own}; }},
        {"another key's bytes with its claim, then the same bytes as this node's local content, then that "
         "key evicted",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, peer)), "ok");
           store_local(sha, body::Inline{content});
           evicted_and_kept(peer, sha);
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{this_node_own}; }},
        {"a chunk of this node's chunked upload, then another key's claim of it and its bytes, then that key "
         "evicted",
         [&](const Bytes& content, const BlobAddress& sha) {
           const auto others = store_chunked(content);
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, peer)), "ok");
           EXPECT_TRUE(claim_alone(sha, peer).has_value());
           evicted_and_kept(peer, sha);
           for (const BlobAddress& other : others) EXPECT_TRUE(*has_blob_json(h.backend, other));
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{this_node_own}; }},
        {"a chunk of this node's stream, then another key's claim of it and its bytes, then that key evicted",
         [&](const Bytes& content, const BlobAddress& sha) {
           store_streamed(content);
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, peer)), "ok");
           evicted_and_kept(peer, sha);
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{this_node_own}; }},
        {"this node's local content, then another key's claim alone, then that key erased",
         [&](const Bytes& content, const BlobAddress& sha) {
           store_local(sha, body::Inline{content});
           EXPECT_TRUE(claim_alone(sha, erased_beside_own).has_value());
           erase_key(erased_beside_own);
           EXPECT_TRUE(*has_blob_json(h.backend, sha));
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{this_node_own}; }},
        {"an earlier build's local content (no row), then another key's claim alone, then that key evicted",
         [&](const Bytes& content, const BlobAddress& sha) {
           store_local(sha, body::Inline{content});
           backends.exec_on(is_postgres(h.backend),
                            "DELETE FROM federation_blobs_kept_for WHERE sha256 = X'" + hex_encode(sha) + "'",
                            "DELETE FROM morvalens.federation_blobs_kept_for WHERE sha256 = '\\x" +
                                hex_encode(sha) + "'::bytea",
                            {});
           EXPECT_TRUE(claim_alone(sha, peer).has_value());
           evicted_and_kept(peer, sha);
           return sha;
         },
         "blob_not_granted", [] { return std::vector<std::string>{}; }},
        // What an earlier build wrote for a put of a reference with another key's claim: a row that
        // says nothing of why, beside content this node stores as its own.
        {"an earlier build's row of another key beside this node's local content, then that key evicted",
         [&](const Bytes& content, const BlobAddress& sha) {
           store_local(sha, body::Inline{content});
           EXPECT_EQ(ok(host_put(sha, external(), peer)), "ok");
           plant_earlier_row(sha, peer.key);
           EXPECT_EQ(served_to(sha, "other-key"), "blob_not_granted");
           evicted_and_kept(peer, sha);
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{this_node_own}; }},
        {"an earlier build's row of another key's reference, then this node's local bytes",
         [&](const Bytes& content, const BlobAddress& sha) {
           EXPECT_EQ(ok(host_put(sha, external(), peer)), "ok");
           plant_earlier_row(sha, peer.key);
           store_local(sha, body::Inline{content});
           return sha;
         },
         "blob_not_granted", [&] { return std::vector<std::string>{this_node_own, peer.key + " NULL"}; }},
        {"a claim under the id of another record",
         [&](const Bytes& content, const BlobAddress& sha) {
           const std::string id = next_id();
           const BlobAddress other = address_of(to_bytes("another record " + next_id()));
           EXPECT_EQ(ok(host_put(other, external(), peer, id)), "ok");
           EXPECT_EQ(ok(host_put(sha, body::Inline{content}, owner, id)), "ok");
           EXPECT_EQ(*list_local_holders(h.backend, sha), std::vector<std::string>{owner.key});
           return sha;
         },
         "served", [&] { return std::vector<std::string>{owner_bytes}; }},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const Bytes content = to_bytes(row.name + " " + next_id());
      const BlobAddress sha = row.write(content, address_of(content));
      EXPECT_EQ(served_to(sha, "other-key"), row.served);
      EXPECT_EQ(served_to(sha, peer.key), row.served);
      EXPECT_EQ(kept_rows(backends, h, sha), row.kept());
    }

    // Where content lives: a reference signs nothing, so a relay's never stands over this node's
    // own, whichever came first and whichever own path brought it; among others' the first stays.
    {
      const auto reference = [](std::string uri) {
        return records::DecodedBlobBody(body::External{records::ExternalRef{std::move(uri), 40, {}}});
      };
      const auto own_reference_put = [&](const BlobAddress& sha, std::string uri) {
        return visit_backend(h.backend, [&](const auto& b) {
          return store::put_blob_with_attestation(
              b, sha, reference(std::move(uri)), std::nullopt,
              store::BlobAttestationInput{std::string(SELF), next_id(), "00", "c2ln", std::nullopt,
                                          std::string(SELF), Timestamp::now()},
              {}, true);
        });
      };
      const auto lives_at = [&](const BlobAddress& sha) -> std::string {
        auto body = get_blob_json(h.backend, sha);
        EXPECT_TRUE(body.has_value() && *body);
        const std::string text = body && *body ? **body : "{}";
        const auto parsed = json::parse_text(text);
        const json::Value* external = parsed ? parsed->find("external") : nullptr;
        const json::Value* uri = external != nullptr ? external->find("uri") : nullptr;
        if (uri == nullptr || !uri->is_string()) return "<none>";
        return std::string(uri->as_string());
      };
      const std::string relayed = "https://relay.invalid/elsewhere";
      const std::string own = "https://own.example/here";
      struct Placement {
        std::string name;
        std::function<void(const BlobAddress&)> write;
        std::string lives_at;
      };
      const std::vector<Placement> placements = {
          {"a relay's reference, then this node's own put of its reference",
           [&](const BlobAddress& sha) {
             EXPECT_EQ(ok(host_put(sha, reference(relayed), peer)), "ok");
             EXPECT_EQ(ok(own_reference_put(sha, own)), "ok");
           },
           own},
          {"a relay's reference, then this node's local store of its reference",
           [&](const BlobAddress& sha) {
             EXPECT_EQ(ok(host_put(sha, reference(relayed), peer)), "ok");
             store_local(sha, reference(own));
           },
           own},
          {"this node's own reference, then a relay's",
           [&](const BlobAddress& sha) {
             EXPECT_EQ(ok(own_reference_put(sha, own)), "ok");
             EXPECT_EQ(ok(host_put(sha, reference(relayed), peer)), "ok");
           },
           own},
          {"this node's local reference, then its own put of another",
           [&](const BlobAddress& sha) {
             store_local(sha, reference(own));
             EXPECT_EQ(ok(own_reference_put(sha, relayed)), "ok");
           },
           own},
          {"two relays' references",
           [&](const BlobAddress& sha) {
             EXPECT_EQ(ok(host_put(sha, reference(relayed), peer)), "ok");
             EXPECT_EQ(ok(host_put(sha, reference(own), owner)), "ok");
           },
           relayed},
      };
      for (const Placement& placement : placements) {
        SCOPED_TRACE(placement.name);
        const BlobAddress sha = address_of(to_bytes(placement.name + " " + next_id()));
        placement.write(sha);
        EXPECT_EQ(lives_at(sha), placement.lives_at);
      }
    }

    // A local-tier row is the host's, in any key's name and signed by none: a holder claim's type
    // and evidence in another key's name, inserted or upserted, lists no holder.
    for (const bool upsert : {false, true}) {
      SCOPED_TRACE(upsert ? "attestation_upsert_local" : "attestation_insert_local");
      const Bytes content = to_bytes("named locally " + next_id());
      const BlobAddress sha = address_of(content);
      ASSERT_EQ(ok(host_put(sha, body::Inline{content}, owner)), "ok");
      records::LocalAttestationInput local;
      local.attesting_key_id = peer.key;
      local.attestation_type = federation::holds_bytes_dimension(sha);
      local.attestation_envelope = federation::holds_bytes_evidence(sha);
      local.attestation_envelope.as_object().insert_or_assign("dimension",
                                                              json::Value(local.attestation_type));
      auto written =
          upsert ? directory.attestation_upsert_local(local) : directory.attestation_insert_local(local);
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_TRUE(listed_for_only(h, sha, owner.key, Timestamp::now()));
      EXPECT_EQ(*list_local_holders(h.backend, sha), std::vector<std::string>{owner.key});
      auto held = list_held_by(h.backend, peer.key, Timestamp::now());
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(std::ranges::find(*held, sha), held->end());
    }

    // The put with the bytes dates its claim by this node's clock, whatever the caller's says: once
    // the owner is evicted (the blob no longer held here), it is listed for a day from the put.
    {
      std::vector<BlobAddress> dated;
      for (const Timestamp given : {Timestamp::from_unix_seconds(4'102'444'800),
                                    *Timestamp::now().checked_sub(Duration::from_secs(2 * 86'400))}) {
        const Bytes content = to_bytes("dated " + next_id());
        dated.push_back(address_of(content));
        ASSERT_EQ(ok(host_put(dated.back(), body::Inline{content}, owner, {}, given)), "ok");
      }
      ASSERT_TRUE(evict_actor(h, owner.key, Timestamp::now()).has_value());
      const Timestamp a_day_on = *Timestamp::now().checked_add(Duration::from_secs(25 * 3600));
      for (const BlobAddress& sha : dated) {
        EXPECT_FALSE(*has_blob_json(h.backend, sha));
        EXPECT_TRUE(listed_for_only(h, sha, owner.key, Timestamp::now()));
        EXPECT_TRUE(list_holders(h.backend, sha, a_day_on)->empty());
        auto held = list_held_by(h.backend, owner.key, Timestamp::now());
        ASSERT_TRUE(held.has_value());
        EXPECT_NE(std::ranges::find(*held, sha), held->end());
        held = list_held_by(h.backend, owner.key, a_day_on);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(std::ranges::find(*held, sha), held->end());
      }
    }

    // After the holder's take-back, in every form that ends a claim (this build's, an older build's
    // that signs no blob, either without its "kind" member, one naming only the claim's id in any
    // spelling), the claim it signed before comes again under a fresh id, with the bytes or without
    // (what any relay that kept the blob holds): it stays ended; the holder's own hand-over lists it
    // again. A withdraws that names no type and no claim stored here ends nothing.
    struct TakeBackForm {
      std::string name;
      std::function<json::Value(const records::Attestation&)> body;
    };
    const auto form = [](std::vector<std::string> dropped) {
      return [dropped](const records::Attestation& claim) {
        json::Value body = federation::holder_take_back_body(claim.attestation_id, claim.attestation_type,
                                                             claim.attestation_envelope);
        for (const std::string& name : dropped) body.as_object().erase(name);
        // Without its kind the body signs its type by the other member a signed record may.
        if (!body.find("kind"))
          body.as_object().insert_or_assign("attestation_type", json::Value("withdraws"));
        return body;
      };
    };
    const auto bare = [](bool upper) {
      return [upper](const records::Attestation& claim) {
        std::string id = claim.attestation_id;
        if (upper)
          for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return json::Value(json::Object{{"attestation_type", json::Value("withdraws")},
                                        {"references_attestation_id", json::Value(id)}});
      };
    };
    const std::vector<TakeBackForm> forms = {
        {"take-back", form({})},
        {"older take-back", form({"evidence_refs"})},
        {"take-back without its kind", form({"kind"})},
        {"older take-back without its kind", form({"evidence_refs", "kind"})},
        {"the claim's id alone", bare(false)},
        {"the claim's id alone, in upper case", bare(true)},
    };
    const auto take_back = [&](json::Value body) {
      auto put = directory.put_attestation(records::SignedAttestation{
          signed_take_back(*peer.signer, std::move(body), next_id(), Timestamp::now())});
      ASSERT_TRUE(put.has_value()) << put.error().message();
    };
    for (const TakeBackForm& taking : forms) {
      SCOPED_TRACE(taking.name);
      const Bytes content = to_bytes("taken back " + next_id());
      const BlobAddress sha = address_of(content);
      const records::Attestation claim = relayed_claim(*peer.signer, sha, next_id(), Timestamp::now());
      ASSERT_TRUE(directory.put_attestation(records::SignedAttestation{claim}).has_value());
      ASSERT_EQ(ok(host_put(sha, body::Inline{content}, peer)), "ok");
      take_back(taking.body(claim));
      const auto ended = [&] {
        EXPECT_TRUE(list_local_holders(h.backend, sha)->empty());
        EXPECT_TRUE(list_holders(h.backend, sha, Timestamp::now())->empty());
        auto held = list_held_by(h.backend, peer.key, Timestamp::now());
        EXPECT_EQ(std::ranges::find(*held, sha), held->end());
      };
      ended();
      ASSERT_EQ(ok(host_put(sha, body::Inline{content}, peer)), "ok");
      ended();
      ASSERT_TRUE(claim_alone(sha, peer).has_value());
      ended();
      ASSERT_TRUE(claim_alone(sha, peer, true).has_value());
      EXPECT_TRUE(listed_for_only(h, sha, peer.key, Timestamp::now()));
    }
    {
      const Bytes content = to_bytes("not taken back " + next_id());
      const BlobAddress sha = address_of(content);
      ASSERT_EQ(ok(host_put(sha, body::Inline{content}, peer)), "ok");
      take_back(json::Value(json::Object{{"attestation_type", json::Value("withdraws")},
                                         {"references_attestation_id", json::Value(next_id())}}));
      ASSERT_TRUE(claim_alone(sha, peer).has_value());
      EXPECT_TRUE(listed_for_only(h, sha, peer.key, Timestamp::now()));
    }
  });
}

// A put of a key's claim with the bytes and an erasure of the key, in either order and at once:
// each takes the key's row first, so the erasure ends what the put kept, or the put finds the key
// gone and says so; no blob is ever left kept for a key that is gone, and the erasure is never
// refused.
TEST(HolderRules, APutWithTheBytesAndTheErasureOfItsKeyAreOrdered) {
  DualBackends backends;
  keys::testing::on_both(backends, self_handles, [&](const EngineHandles& h) {
    // The put of `holder`'s claim with the bytes, its checks done before `checked` runs, just before it
    // writes.
    const auto put = [&](const Holder& holder, const BlobAddress& sha, const Bytes& content,
                         const store::BeforeBlobWrite& checked = {}) {
      return visit_backend(h.backend, [&](const auto& b) {
        return store::put_blob_with_attestation(
            b, sha, body::Inline{content}, std::nullopt,
            wire_of(relayed_claim(*holder.signer, sha, next_id(), Timestamp::now())), checked);
      });
    };
    const auto erase = [&](const Holder& holder) {
      return grants::delete_traces_for_agent(h.backend, "ref", holder.key, true);
    };
    const auto agent = [&](std::uint8_t seed) {
      Holder holder = registered_holder(backends, h, seed);
      backends.exec_on(
          is_postgres(h.backend), "UPDATE federation_keys SET identity_type = 'agent' WHERE key_id = ?1",
          "UPDATE morvalens.federation_keys SET identity_type = 'agent' WHERE key_id = $1", {holder.key});
      return holder;
    };
    // Nothing is left of the blob once its one keeper's key is gone, whichever came first.
    const auto nothing_left = [&](const BlobAddress& sha) {
      EXPECT_FALSE(*has_blob_json(h.backend, sha));
      EXPECT_TRUE(kept_rows(backends, h, sha).empty());
      auto served = serve_blob_to_peer_json(h, nullptr, sha, "other-key");
      EXPECT_FALSE(served.has_value());
    };
    const auto refused_as_unregistered = [](const auto& result) {
      return !result && result.error().message().find("is not registered") != std::string::npos;
    };
    {
      SCOPED_TRACE("the put, then the erasure");
      const Holder holder = agent(0x81);
      const Bytes content = to_bytes("put then erased " + next_id());
      ASSERT_TRUE(put(holder, address_of(content), content).has_value());
      auto erased = erase(holder);
      ASSERT_TRUE(erased.has_value()) << erased.error().message();
      EXPECT_EQ(erased->federation_keys_deleted, 1u);
      nothing_left(address_of(content));
    }
    {
      SCOPED_TRACE("the erasure, then the put");
      const Holder holder = agent(0x82);
      ASSERT_TRUE(erase(holder).has_value());
      const Bytes content = to_bytes("erased then put " + next_id());
      auto late = put(holder, address_of(content), content);
      EXPECT_TRUE(refused_as_unregistered(late)) << (late ? std::string("stored") : late.error().message());
      nothing_left(address_of(content));
    }
    int stored = 0;
    for (std::uint8_t round = 0; round < 24; ++round) {
      SCOPED_TRACE("at once, round " + std::to_string(round));
      const Holder holder = agent(static_cast<std::uint8_t>(0x90 + round));
      const Bytes content = to_bytes("at once " + next_id());
      std::latch start(2);
      std::optional<decltype(put(holder, address_of(content), content))> put_result;
      std::optional<decltype(erase(holder))> erased;
      std::jthread putting([&] {
        put_result = put(holder, address_of(content), content, [&]() -> std::expected<void, BlobError> {
          start.arrive_and_wait();
          return {};
        });
      });
      std::jthread erasing([&] {
        start.arrive_and_wait();
        erased = erase(holder);
      });
      putting.join();
      erasing.join();
      ASSERT_TRUE(erased->has_value()) << erased->error().message();
      EXPECT_EQ((*erased)->federation_keys_deleted, 1u);
      if (*put_result)
        ++stored;
      else
        EXPECT_TRUE(refused_as_unregistered(*put_result)) << put_result->error().message();
      nothing_left(address_of(content));
    }
    RecordProperty(is_postgres(h.backend) ? "postgres_puts_stored" : "sqlite_puts_stored", stored);
  });
}

// ---- holder claims an earlier build stored ----

// Runs this build's upgrade script `version` on the handles' own store, as its open does.
void run_upgrade(const EngineHandles& h, int version) {
  const store::MigrationRunner runner =
      is_postgres(h.backend) ? store::postgres_migrations_runner() : store::sqlite_migrations_runner();
  const auto found = std::ranges::find(runner.migrations(), version, &store::Migration::version);
  ASSERT_NE(found, runner.migrations().end());
  if (const auto* sqlite = std::get_if<std::shared_ptr<store::SqliteBackend>>(&h.backend)) {
    auto conn = (*sqlite)->lock();
    auto done = conn->execute_script(found->sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    return;
  }
  auto conn = std::get<std::shared_ptr<store::PostgresBackend>>(h.backend)->pool_get();
  ASSERT_TRUE(conn.has_value());
  auto done = (*conn)->execute_script(found->sql);
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

// An earlier build kept the times a relay gave a holder claim's row and its take-back's: a claim
// dated 2100 was listed until 2100, and a take-back dated 2100 ordered every later receipt behind
// it. Upgraded, each is dated by the upgrade's receipt: the claim is listed for a day and renewed
// by its holder, and the blob taken back so is listed again once its holder claims it.
TEST(HolderClaims, RowsAnEarlierBuildDatedAheadAreDatedAtTheUpgrade) {
  DualBackends backends;
  keys::testing::on_both(backends, withdrawing_engine(0x35), [&](const EngineHandles& h) {
    register_engine_key(backends, h);
    const store::LocalSigner& holder = *h.local_signer;
    const std::string key = store::emitter_key_id(holder);
    const auto& directory = directory_of(h.backend);
    const store::PutAttestation put = put_into(directory);
    const auto listed = [&](const BlobAddress& sha, Timestamp at) {
      return listed_for_only(h, sha, key, at);
    };
    const auto dated_2100 = [&](std::string_view where) {
      const std::string at = to_rfc3339(Timestamp::from_unix_seconds(4'102'444'800));
      backends.exec_on(is_postgres(h.backend),
                       "UPDATE federation_attestations SET asserted_at = ?1, scrub_timestamp = ?1 WHERE " +
                           std::string(where),
                       "UPDATE morvalens.federation_attestations SET asserted_at = $1::timestamptz, "
                       "scrub_timestamp = $1::timestamptz WHERE " +
                           std::string(where),
                       {at});
    };
    const Timestamp now = Timestamp::now();
    const Timestamp a_day_on = *now.checked_add(Duration::from_secs(25 * 3600));
    const BlobAddress ahead = address_of(to_bytes("dated 2100 " + next_id()));
    const records::Attestation claim = relayed_claim(holder, ahead, next_id(), now);
    ASSERT_TRUE(put(claim).has_value());
    dated_2100("attestation_id = '" + claim.attestation_id + "'");
    const BlobAddress taken = address_of(to_bytes("taken back 2100 " + next_id()));
    const records::Attestation first = relayed_claim(holder, taken, next_id(), now);
    ASSERT_TRUE(put(first).has_value());
    ASSERT_TRUE(store::emit_withdraws(put, first, &holder, now).has_value());
    dated_2100("attestation_type = 'withdraws' AND attesting_key_id = '" + key + "'");

    run_upgrade(h, 113);
    EXPECT_TRUE(listed(ahead, Timestamp::now()));
    EXPECT_FALSE(listed(ahead, a_day_on));
    ASSERT_TRUE(put(claim).has_value());
    EXPECT_TRUE(listed(ahead, Timestamp::now()));
    EXPECT_FALSE(listed(taken, Timestamp::now()));
    ASSERT_TRUE(directory.put_attestation(
        records::SignedAttestation{relayed_claim(holder, taken, next_id(), now), true}));
    EXPECT_TRUE(listed(taken, Timestamp::now()));
  });
}

// An earlier build kept an attestation id as a relay spelled it (upper case, braces, urn:uuid:, no
// hyphens) on SQLite, so the same claim put again in the one form made a second row, and that
// spelling was then refused as a collision. The upgrade brings every id to the one form: a free
// one is renamed (and the rows naming it follow), two rows of one claim are merged into one, and
// a spelling whose one form another record holds is left as it is (the upgrade runs again here
// over a store that has it). Postgres keeps UUIDs, in one form already.
TEST(HolderClaims, AnEarlierBuildsSpellingsOfAClaimIdAreBroughtToOneForm) {
  DualBackends backends;
  keys::testing::on_both(backends, withdrawing_engine(0x36), [&](const EngineHandles& h) {
    if (is_postgres(h.backend)) return;
    register_engine_key(backends, h);
    const store::LocalSigner& holder = *h.local_signer;
    const std::string key = store::emitter_key_id(holder);
    const auto& directory = directory_of(h.backend);
    const auto count = [&](const std::string& where) {
      auto conn = backends.sqlite().lock();
      auto stmt = conn->prepare("SELECT count(*) FROM federation_attestations WHERE " + where);
      EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
      return stmt->column_int64(0);
    };
    const auto upper = [](std::string id) {
      for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return id;
    };
    const auto respell = [&](const std::string& id, const std::string& written) {
      backends.exec_on(false,
                       "UPDATE federation_attestations SET attestation_id = ?2 WHERE attestation_id = ?1", "",
                       {id, written});
    };
    const auto put = [&](const records::Attestation& claim) {
      auto stored = directory.put_attestation(records::SignedAttestation{claim});
      EXPECT_TRUE(stored.has_value()) << stored.error().message();
    };
    // Ids with hex letters, which a spelling can change the case of.
    const auto next_id = [] { return "abcdef" + blobreads::next_id().substr(6); };
    const auto claim_of = [&](const std::string& tag, const std::string& id) {
      return relayed_claim(holder, address_of(to_bytes(tag + " " + next_id())), id, Timestamp::now());
    };
    struct Spelled {
      std::string id;
      std::string written;
    };
    // One claim in each spelling, renamed.
    std::vector<Spelled> renamed;
    for (const auto& form :
         {std::function<std::string(std::string)>(upper),
          std::function<std::string(std::string)>([](std::string id) { return "{" + id + "}"; }),
          std::function<std::string(std::string)>([](std::string id) { return "urn:uuid:" + id; }),
          std::function<std::string(std::string)>([](std::string id) {
            std::erase(id, '-');
            return id;
          })}) {
      const std::string id = next_id();
      put(claim_of("renamed", id));
      renamed.push_back({id, form(id)});
      respell(id, renamed.back().written);
    }
    backends.exec_on(false, "UPDATE federation_attestations SET duplicate_of = ?1 WHERE attestation_id = ?2",
                     "", {renamed[0].written, renamed[1].written});
    // One claim under two spellings, as the fault left it.
    const std::string twice = next_id();
    const records::Attestation twice_claim = claim_of("twice", twice);
    put(twice_claim);
    {
      auto conn = backends.sqlite().lock();
      auto copied = conn->execute_script(
          "CREATE TEMP TABLE copied AS SELECT * FROM federation_attestations WHERE attestation_id = '" +
          twice + "'; UPDATE copied SET attestation_id = '" + upper(twice) +
          "'; INSERT INTO federation_attestations SELECT * FROM copied; DROP TABLE copied;");
      ASSERT_TRUE(copied.has_value()) << copied.error().message;
    }
    EXPECT_EQ(count("lower(attestation_id) = '" + twice + "'"), 2);
    // Another record under the one form of a spelling.
    const std::string taken = next_id();
    put(claim_of("spelled", taken));
    respell(taken, upper(taken));
    put(claim_of("other record", taken));

    run_upgrade(h, 115);
    for (const Spelled& s : renamed) {
      EXPECT_EQ(count("attestation_id = '" + s.id + "'"), 1) << s.written;
      EXPECT_EQ(count("attestation_id = '" + s.written + "'"), 0) << s.written;
    }
    EXPECT_EQ(count("duplicate_of = '" + renamed[0].id + "'"), 1);
    EXPECT_EQ(count("lower(attestation_id) = '" + twice + "'"), 1);
    EXPECT_EQ(count("attestation_id = '" + twice + "'"), 1);
    EXPECT_EQ(count("attestation_id = '" + upper(taken) + "'"), 1);
    EXPECT_EQ(count("attestation_id = '" + taken + "'"), 1);
    // The claim put again, in any spelling, is the one row.
    for (const std::string& id : {twice, upper(twice)}) {
      records::Attestation again = twice_claim;
      again.attestation_id = id;
      put(again);
    }
    EXPECT_EQ(count("lower(attestation_id) = '" + twice + "'"), 1);
  });
}

// An earlier build's put of a blob with another owner's claim left the blob and the claim's row,
// and nothing that tells that claim from one that reached the node without the bytes (the same
// row, written by the same columns): after the upgrade the blob is the node's own, refused to
// peers, until its owner puts it again.
TEST(PeerServe, ABlobAnEarlierBuildKeptForAnotherOwnerIsServedOnceTheOwnerPutsItAgain) {
  DualBackends backends;
  keys::testing::on_both(backends, self_handles, [&](const EngineHandles& h) {
    register_key(h, std::string(SELF));
    const std::string owner = "owner-" + next_id();
    register_key(h, owner);
    const Bytes content = to_bytes("kept before the upgrade " + next_id());
    const BlobAddress sha = address_of(content);
    put_held(h, sha, body::Inline{content}, owner);
    // What the earlier build's put left: no row says whom the bytes are kept for.
    const std::string hex = hex_encode(sha);
    backends.exec_on(
        is_postgres(h.backend), "DELETE FROM federation_blobs_kept_for WHERE sha256 = X'" + hex + "'",
        "DELETE FROM morvalens.federation_blobs_kept_for WHERE sha256 = '\\x" + hex + "'::bytea", {});
    const auto served_to = [&](const std::string& who) {
      auto served = serve_blob_to_peer_json(h, nullptr, sha, who);
      return served ? std::string() : std::string(served.error().kind_token());
    };
    EXPECT_EQ(served_to("other-key"), "blob_not_granted");
    put_held(h, sha, body::Inline{content}, owner);
    EXPECT_EQ(served_to("other-key"), "");
  });
}

}  // namespace
}  // namespace morva::persist::engine::blobreads
