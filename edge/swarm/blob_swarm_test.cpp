/*
 * Runs whole chunk fetches on a test runtime, with scripted holders in place of real peers. A
 * request leaves through the scripted transport, whose send hook parses it, counts it against the
 * holder and runs that holder's function; the answer is put into the edge's pending table before
 * the send returns, and the fetch picks it up there. A test therefore sets holders, settings and
 * manifest first, then fetches, then looks at the result and the counts. The pure helpers for
 * manifests, pauses, round trips and error text are called directly.
 */
#include "edge/swarm/blob_swarm.hpp"

#include "base/encoding.hpp"
#include "edge/edge_test_support.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/blobs/chunked_blob.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace morva::edge {
namespace {

using testing::FakeOutboundQueue;
using testing::run_on;
using testing::ScriptedTransport;
using testing::test_runtime;
using testing::TestIdentity;

// How each holder answers a chunk request, at once from inside the send.
using Holder = std::function<std::optional<BlobChunkAnswer>(const wire::Digest32& chunk)>;

// The send hook keeps a plain `this`, and so do the holders made by `honest`, so a setup must stay
// where it was built and outlive each request that may still call them.
struct SwarmSetup {
  TestIdentity me{"me", 1};
  std::shared_ptr<persist::federation::testing::FakeDirectory> directory =
      std::make_shared<persist::federation::testing::FakeDirectory>();
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<Runtime> runtime = test_runtime();
  std::shared_ptr<Edge> edge;
  // Looked up with `at`, which throws for an unknown name: each holder that a fetch really asks
  // needs an entry here.
  std::map<std::string, Holder> holders;
  // Requests per holder, counted before the holder's function runs, so requests left unanswered
  // count too.
  std::map<std::string, int> asked;

  // Three different contents of 3, 2 and 1 bytes, so each chunk has its own hash and a swapped or
  // lost chunk shows in the 6 assembled bytes.
  std::vector<Bytes> parts = {Bytes{1, 1, 1}, Bytes{2, 2}, Bytes{3}};
  SwarmManifest manifest;
  wire::Digest32 blob{};

  SwarmSetup() {
    auto built = build_edge(EdgeBuilder()
                                .with_directory(directory)
                                .with_outbound_queue(std::make_shared<FakeOutboundQueue>())
                                .with_local_signer(me.identity)
                                .with_transport(transport));
    edge = *built;
    Bytes whole;
    for (const Bytes& p : parts) {
      manifest.chunks.push_back({crypto::sha256(p), p.size()});
      manifest.total_size += p.size();
      whole.insert(whole.end(), p.begin(), p.end());
    }
    // The address here is the hash of the assembled bytes, the second of the two forms the default
    // verifier accepts.
    blob = crypto::sha256(whole);
    transport->on_send = [this](const std::string& to, const Bytes& bytes) {
      auto envelope = *wire::EdgeEnvelope::from_slice(bytes);
      auto request = *wire::read_body<wire::BlobChunkFetch>(envelope.body);
      std::optional<BlobChunkAnswer> answer;
      {
        // Covers the count and the holder's function, and is let go before the answer is delivered
        // below.
        std::scoped_lock lock(mutex);
        ++asked[to];
        answer = holders.at(to)(request.chunk_sha256);
      }
      // A holder that returns nothing stays silent, so its request can end only by the chunk
      // timeout or with the fetch.
      if (answer)
        edge->blob_chunk_fetch_pending().deliver({request.blob_sha256, request.chunk_sha256}, to, *answer);
    };
  }
  // A fetch may end with requests still out (at its deadline); they finish before the edge goes.
  ~SwarmSetup() {
    // A use count above 1 means a request task still holds the edge. The wait is bounded at 500
    // rounds of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && edge.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Holder honest() const {
    return [this](const wire::Digest32& chunk) -> std::optional<BlobChunkAnswer> {
      for (const Bytes& p : parts)
        if (crypto::sha256(p) == chunk) return chunk_answer::Chunk{p};
      return chunk_answer::Miss{"NotHeld"};
    };
  }
  static Holder says(std::string reason) {
    return [reason](const wire::Digest32&) -> std::optional<BlobChunkAnswer> {
      return chunk_answer::Miss{reason};
    };
  }
  // Pauses run 1, 2, 4, 4 ms and so on, so even a chunk that uses up its 16 attempts fails
  // quickly.
  SwarmSettings settings = [] {
    SwarmSettings quick;
    quick.chunk_timeout = std::chrono::milliseconds(2000);
    quick.retry_pause = std::chrono::milliseconds(1);
    quick.max_retry_pause = std::chrono::milliseconds(4);
    return quick;
  }();
  // `blob_hash` replaces only the address asked for; manifest and holders stay the same. Manifest
  // and settings are copied at the call, so later changes affect the next fetch only.
  std::expected<Bytes, SwarmError> fetch(std::vector<std::string> from,
                                         std::optional<wire::Digest32> blob_hash = {}) {
    return run_on(*runtime,
                  fetch_blob_swarm(edge, blob_hash.value_or(blob), manifest, std::move(from), settings));
  }
  std::mutex mutex;
};

TEST(BlobSwarm, ManifestAndHolderRefusals) {
  EXPECT_EQ(validate_manifest({}).error().message(), "manifest has zero chunks");
  EXPECT_EQ(validate_manifest({}).error().kind(), SwarmError::Kind::InvalidManifest);
  EXPECT_EQ(validate_manifest({{{{}, 10}, {{}, 20}}, 31}).error().message(),
            "chunk sizes sum to 30 but manifest total_size is 31");
  EXPECT_TRUE(validate_manifest({{{{}, 10}, {{}, 20}}, 30}));
  SwarmSetup s;
  const std::string blob_hex = hex_encode(s.blob);
  s.manifest.total_size += 1;
  // No function is registered for "h", so the manifest has to be refused before a request goes
  // out.
  auto invalid = s.fetch({"h"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "invalid manifest for blob " + blob_hex + ": chunk sizes sum to 6 but manifest total_size is 7");
  // Made valid again, so the next fetch gets past the manifest check and fails on its empty holder
  // list.
  s.manifest.total_size -= 1;
  auto nobody = s.fetch({});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "no holders registered for blob " + blob_hex);
}

TEST(BlobSwarm, AssemblesInManifestOrderFromSeveralHolders) {
  SwarmSetup s;
  s.holders["a"] = s.honest();
  s.holders["b"] = s.honest();
  // "a" is listed twice on purpose: a repeated holder must not repeat or misplace a chunk.
  auto got = s.fetch({"a", "b", "a"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Bytes{1, 1, 1, 2, 2, 3}));
}

TEST(BlobSwarm, LyingHolderDemotedAndTheChunkAskedAgain) {
  SwarmSetup s;
  s.holders["liar"] = [](const wire::Digest32&) -> std::optional<BlobChunkAnswer> {
    // One byte, as long as the third part, so for that chunk only the hash can tell the lie.
    return chunk_answer::Chunk{{9}};
  };
  s.holders["good"] = s.honest();
  auto got = s.fetch({"liar", "good"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Bytes{1, 1, 1, 2, 2, 3}));
  EXPECT_EQ(s.asked["liar"], 3);  // its first round only: demoted at its first bad chunk
}

TEST(BlobSwarm, RefusalsOfHolders) {
  {
    // One holder's withdrawal is its own claim: the others still serve the blob.
    SwarmSetup s;
    s.holders["revoker"] = SwarmSetup::says("Revoked");
    s.holders["good"] = s.honest();
    auto got = s.fetch({"revoker", "good"});
    ASSERT_TRUE(got) << got.error().message();
  }
  {
    SwarmSetup s;
    // Two different tokens, one from each holder, together still count as gone everywhere.
    s.holders["a"] = SwarmSetup::says("Withdrawn");
    s.holders["b"] = SwarmSetup::says("Revoked");
    auto gone = s.fetch({"a", "b"});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), SwarmError::Kind::GoneFederationWide);
    EXPECT_EQ(gone.error().message(), "blob " + hex_encode(s.blob) + " withdrawn or revoked federation-wide");
  }
  // These refusals also come from every holder, yet they say nothing of the blob being gone, so
  // the fetch ends as unreachable.
  for (const char* reason : {"PolicyDenied", "DiskPressure"}) {
    SwarmSetup s;
    s.holders["only"] = SwarmSetup::says(reason);
    auto refused = s.fetch({"only"});
    ASSERT_FALSE(refused) << reason;
    EXPECT_EQ(refused.error().kind(), SwarmError::Kind::ChunkUnreachable) << reason;
    EXPECT_EQ(s.asked["only"], 3) << reason;  // its first round, then never again
  }
  {
    // A holder that never has the chunk is asked a bounded number of times.
    SwarmSetup s;
    s.holders["empty"] = SwarmSetup::says("NotHeld");
    auto never = s.fetch({"empty"});
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind(), SwarmError::Kind::ChunkUnreachable);
    // At most 3 chunks × 16 attempts = 48 requests.
    EXPECT_LE(s.asked["empty"], static_cast<int>(3 * MAX_CHUNK_ATTEMPTS));
  }
}

TEST(BlobSwarm, ThreeHoldersOneLyingOneOffline) {
  SwarmSetup s;
  s.holders["liar"] = [](const wire::Digest32&) -> std::optional<BlobChunkAnswer> {
    return chunk_answer::Chunk{{7, 7}};
  };
  s.holders["offline"] = [](const wire::Digest32&) -> std::optional<BlobChunkAnswer> { return std::nullopt; };
  s.holders["good"] = s.honest();
  s.settings.chunk_timeout = std::chrono::milliseconds(200);
  auto got = s.fetch({"liar", "offline", "good"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Bytes{1, 1, 1, 2, 2, 3}));
  // An upper bound, as the split of the first requests among three holders is not fixed here.
  EXPECT_LE(s.asked["liar"], 3);
}

TEST(BlobSwarm, AnswerFromAnotherPeerThanTheHolderAskedIsIgnored) {
  SwarmSetup s;
  // "asked" never answers; "intruder" pushes the right bytes under the asked chunk.
  s.holders["asked"] = [&s](const wire::Digest32& chunk) -> std::optional<BlobChunkAnswer> {
    // The bytes would pass the hash check, so only the sender's name can rule this answer out.
    for (const Bytes& p : s.parts)
      if (crypto::sha256(p) == chunk)
        (void)s.edge->blob_chunk_fetch_pending().deliver({s.blob, chunk}, "intruder", chunk_answer::Chunk{p});
    return std::nullopt;
  };
  s.settings.chunk_timeout = std::chrono::milliseconds(50);
  // Sixteen timeouts of 50 ms would take 800 ms, so the deadline at 400 ms comes before the
  // attempts run out.
  s.settings.fetch_deadline = std::chrono::milliseconds(400);
  auto got = s.fetch({"asked"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SwarmError::Kind::DeadlineExceeded);
}

TEST(BlobSwarm, RetriesPausedAndTheFetchGivesUpAtItsDeadline) {
  using std::chrono::milliseconds;
  EXPECT_EQ(retry_pause_after(1, milliseconds(100), milliseconds(2000)), milliseconds(100));
  // The third attempt gives 100 × 2^2 = 400 ms; the fortieth, below, would be far over the cap and
  // gets 2000 ms.
  EXPECT_EQ(retry_pause_after(3, milliseconds(100), milliseconds(2000)), milliseconds(400));
  EXPECT_EQ(retry_pause_after(40, milliseconds(100), milliseconds(2000)), milliseconds(2000));

  // Sixteen unpaused attempts would end at once as unreachable; the pauses reach the deadline first.
  SwarmSetup s;
  s.holders["empty"] = SwarmSetup::says("NotHeld");
  // Base and cap are equal, so each pause is 50 ms: the 15 pauses between 16 attempts need 750 ms,
  // well over the 300 ms deadline.
  s.settings.retry_pause = milliseconds(50);
  s.settings.max_retry_pause = milliseconds(50);
  s.settings.fetch_deadline = milliseconds(300);
  auto gave_up = s.fetch({"empty"});
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().kind(), SwarmError::Kind::DeadlineExceeded);
  // `rfind` from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(
      gave_up.error().message().rfind("fetch of blob " + hex_encode(s.blob) + " gave up after 300 ms", 0),
      0u);
  EXPECT_LT(s.asked["empty"], static_cast<int>(3 * MAX_CHUNK_ATTEMPTS));
}

TEST(BlobSwarm, AssembledBlobCheckedAgainstItsAddress) {
  SwarmSetup s;
  s.holders["a"] = s.honest();
  // Each chunk still matches its own hash, so the wrong address comes to light only in the final
  // check of the assembled blob.
  auto wrong = s.fetch({"a"}, crypto::sha256(Bytes{0}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), SwarmError::Kind::Substrate);
  EXPECT_NE(wrong.error().message().find("finalize: Mismatch { chunk_sha: "), std::string::npos);

  // The manifest's own address is accepted too.
  persist::records::ChunkManifest stored{1, s.manifest.total_size, {}};
  // The same hashes and sizes in the stored manifest's form, whose sizes are 32 bits wide.
  for (const auto& c : s.manifest.chunks)
    stored.chunks.push_back({c.sha256, static_cast<std::uint32_t>(c.size)});
  EXPECT_TRUE(s.fetch({"a"}, persist::records::manifest_address(stored)));
}

// A backend's text may hold quotes and line breaks: the debug form escapes them.
TEST(BlobSwarm, ChunkVerifyErrorDebugForms) {
  EXPECT_EQ(ChunkVerifyError(ChunkVerifyError::Mismatch{"ab"}).debug_text(),
            "Mismatch { chunk_sha: \"ab\" }");
  EXPECT_EQ(ChunkVerifyError(ChunkVerifyError::Backend{"no \"row\"\n"}).debug_text(),
            "Backend(\"no \\\"row\\\"\\n\")");
}

TEST(BlobSwarm, RoundTripSmoothing) {
  using namespace std::chrono;
  EXPECT_EQ(update_rtt(std::nullopt, milliseconds(100), 0.3), milliseconds(100));
  // 200 × 0.3 + 100 × 0.7 = 130 ms, compared in seconds; the tolerance of one nanosecond allows
  // for floating-point rounding.
  EXPECT_NEAR(duration<double>(update_rtt(milliseconds(100), milliseconds(200), 0.3)).count(), 0.13, 1e-9);
}

}  // namespace
}  // namespace morva::edge
