/*
 * Drives the receiving half of a resource transfer, first with made-up parts and then against a
 * real sender, and ends with tests of the sender alone. The synthetic tests hand parts and times
 * straight to the receiver, so windows, deadlines and rates can be worked out by hand. The fixture
 * tests loop requests, parts and hashmap updates between both ends until the receiver is ready to
 * assemble, then check the plaintext and the proof. There is no link, clock or real randomness:
 * times are plain numbers and the random sources are seeded. Packed requests and updates travel as
 * bytes, while advertisements are passed as structs, which lets a test alter one field before the
 * receiver sees it.
 */
#include "mesh-core/resource/incoming.hpp"

#include "mesh-core/crypto/token.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/resource/outgoing.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace morva::mesh {
namespace {

constexpr std::size_t SDU = 464;
constexpr std::size_t MDU_500 = 431;
// 16 MiB, given as `max_size`. It bounds the advertised transfer size and the advertised data size
// separately.
constexpr std::uint64_t LIMIT = 16 * 1024 * 1024;

// Synthetic parts whose map hashes the advertisement carries; no stream behind them.
struct Synthetic {
  std::vector<Bytes> parts;
  ResourceAdvertisement adv;

  // `advertised` may be smaller than `num_parts`; the remaining hashes then have to reach the
  // receiver through a hashmap update. A `transfer_size` of 0 means a full SDU for each part, so 3
  // parts claim 3 × 464 = 1392 bytes although each part really holds nine.
  Synthetic(std::size_t num_parts, std::size_t advertised, std::uint64_t transfer_size = 0) {
    // Must be set before the loop below, because `map` mixes it into each hash.
    adv.random_hash = {1, 2, 3, 4};
    adv.resource_hash.fill(0x77);
    adv.num_parts = static_cast<std::uint32_t>(num_parts);
    adv.transfer_size = transfer_size != 0 ? transfer_size : num_parts * SDU;
    for (std::size_t i = 0; i < num_parts; ++i) {
      parts.push_back(Bytes(8, static_cast<std::uint8_t>(i)));
      // The high byte keeps parts distinct past index 255: parts 0 and 256 have the same
      // eight-byte fill, but end in 0 and 1.
      parts.back().push_back(static_cast<std::uint8_t>(i >> 8));
      if (i < advertised) {
        const MapHash hash = map(i);
        adv.hashmap.insert(adv.hashmap.end(), hash.begin(), hash.end());
      }
    }
  }
  [[nodiscard]] MapHash map(std::size_t i) const { return resource_map_hash(parts[i], adv.random_hash); }
};

// The argument must be a packed request that unpacks, since the result is dereferenced directly.
std::vector<MapHash> requested_hashes(const Bytes& request) {
  const auto parsed = *ResourceRequest::unpack(request);
  return parsed.requested;
}

TEST(IncomingResource, SmallResourceAnyOrder) {
  Synthetic s(3, 3);
  auto [resource, request] = *IncomingResource::from_advertisement(s.adv, MDU_500, SDU, 1000, LIMIT);
  // A leading 0x00 says the receiver still knows enough hashes; here all three were advertised.
  EXPECT_EQ(request[0], 0x00);
  EXPECT_EQ(requested_hashes(request), (std::vector<MapHash>{s.map(0), s.map(1), s.map(2)}));
  EXPECT_EQ(resource.outstanding(), 3u);
  // The last part comes first: parts are matched by map hash, so arrival order does not matter.
  EXPECT_EQ(resource.receive_part(s.parts[2], 1100).kind, PartOutcome::Kind::Nothing);
  EXPECT_FLOAT_EQ(resource.progress(), 1.0f / 3);
  EXPECT_EQ(resource.receive_part(s.parts[2], 1100).kind, PartOutcome::Kind::Ignored);  // duplicate
  EXPECT_EQ(resource.receive_part(s.parts[0], 1150).kind, PartOutcome::Kind::Nothing);
  EXPECT_FLOAT_EQ(resource.progress(), 2.0f / 3);
  EXPECT_EQ(resource.receive_part(s.parts[1], 1200).kind, PartOutcome::Kind::Complete);
  EXPECT_FLOAT_EQ(resource.progress(), 1.0f);
  // The `Complete` outcome only means that no part is lacking. The resource itself stays in
  // `Assembling` until `assemble` has run.
  EXPECT_EQ(resource.state(), IncomingResourceState::Assembling);
  EXPECT_EQ(resource.receive_part(s.parts[1], 1200).kind, PartOutcome::Kind::Ignored);
}

TEST(IncomingResource, HashmapExhaustionAndUpdate) {
  Synthetic s(100, 74);
  auto [resource, request] = *IncomingResource::from_advertisement(s.adv, MDU_500, SDU, 0, LIMIT);
  std::uint64_t now = 0;
  // Receive every part the requests ask for until the window reaches index 74.
  while (request[0] == 0x00) {
    // The hashes are a separate vector, so replacing `request` inside the loop does not disturb
    // the iteration. The next request is normally returned while the last parts of the current one
    // are being delivered.
    for (const MapHash& hash : requested_hashes(request)) {
      for (std::size_t i = 0; i < s.parts.size(); ++i) {
        if (s.map(i) != hash) continue;
        auto outcome = resource.receive_part(s.parts[i], now += 10);
        if (outcome.kind == PartOutcome::Kind::Request) request = outcome.request;
      }
    }
  }
  const auto parsed = *ResourceRequest::unpack(request);
  // The exhausted request names the last hash the receiver knows, index 73 of the 74 advertised,
  // so that the sender can tell which segment has to follow.
  EXPECT_EQ(parsed.last_map_hash, s.map(73));
  for (const MapHash& hash : parsed.requested) {
    const auto index =
        std::find_if(s.parts.begin(), s.parts.end(),
                     [&](const Bytes& p) { return resource_map_hash(p, s.adv.random_hash) == hash; }) -
        s.parts.begin();
    // Even when exhausted, the request may still ask for parts, but only for those whose hashes
    // are known.
    EXPECT_LT(index, 74);
  }
  EXPECT_TRUE(resource.waiting_for_hmu());

  // Segment 1 starts at index 74, where the advertisement stopped, and carries the 26 hashes up to
  // index 99.
  HashmapUpdate update{s.adv.resource_hash, 1, {}};
  for (std::size_t i = 74; i < 100; ++i) {
    const MapHash hash = s.map(i);
    update.hashes.insert(update.hashes.end(), hash.begin(), hash.end());
  }
  // Sent before the genuine update on purpose: a refusal must leave the resource unchanged, which
  // the success of the second call then shows.
  HashmapUpdate foreign = update;
  foreign.resource_hash[0] ^= 1;
  EXPECT_EQ(resource.handle_hmu(foreign.pack()).error().kind(), ResourceError::Kind::InvalidHashmap);
  auto next = resource.handle_hmu(update.pack());
  ASSERT_TRUE(next);
  // 74 advertised hashes plus 26 from the update.
  EXPECT_EQ(resource.hashmap_height(), 100u);
  EXPECT_FALSE(resource.waiting_for_hmu());
  EXPECT_EQ((*next)[0], 0x00);
}

TEST(IncomingResource, PartsBeyondTheSearchWindowAreIgnored) {
  Synthetic s(20, 20);
  auto [resource, request] = *IncomingResource::from_advertisement(s.adv, MDU_500, SDU, 0, LIMIT);
  // window 4: indexes 0..7 are searched (window + 4), index 8 is not.
  EXPECT_EQ(resource.receive_part(s.parts[8], 10).kind, PartOutcome::Kind::Ignored);
  // Only indexes 0 to 3 were requested, yet part 7 is accepted because it lies inside the search
  // range.
  EXPECT_EQ(resource.receive_part(s.parts[7], 10).kind, PartOutcome::Kind::Nothing);
}

TEST(IncomingResource, TimeoutThresholds) {
  Synthetic s(10, 10);
  auto [resource, request] = *IncomingResource::from_advertisement(s.adv, MDU_500, SDU, 0, LIMIT);
  // 4 outstanding before any part, t = 500: 250 + 4 × 500 × 4.
  EXPECT_EQ(resource.next_deadline(500), 8250u);
  // Both parts arrive at time 0, so the next deadline still counts from 0 and only the outstanding
  // count and the multiplier change.
  ASSERT_EQ(resource.receive_part(s.parts[0], 0).kind, PartOutcome::Kind::Nothing);
  ASSERT_EQ(resource.receive_part(s.parts[1], 0).kind, PartOutcome::Kind::Nothing);
  // After the first part: 2 outstanding, × 2.
  EXPECT_EQ(resource.next_deadline(500), 0u + 250 + 2 * 500 * 2);
  // The deadline is inclusive: 250 + 2 × 500 × 2 = 2250, so nothing happens at 2249 and the retry
  // comes at 2250 exactly.
  EXPECT_EQ(resource.check_timeout(2249, 500).kind, TimeoutOutcome::Kind::Nothing);
  EXPECT_EQ(resource.check_timeout(2250, 500).kind, TimeoutOutcome::Kind::Retry);
  EXPECT_EQ(resource.retries(), 1u);
}

TEST(IncomingResource, SixteenthTimeoutFails) {
  Synthetic s(10, 10);
  auto [resource, request] = *IncomingResource::from_advertisement(s.adv, MDU_500, SDU, 0, LIMIT);
  std::uint64_t now = 0;
  for (int i = 1; i <= 15; ++i) {
    // A step far longer than the 8250 ms a first request gets at this round-trip time, so each
    // check finds its deadline passed.
    now += 1000000;
    ASSERT_EQ(resource.check_timeout(now, 500).kind, TimeoutOutcome::Kind::Retry) << i;
  }
  // With `MAX_RETRIES` at 16, fifteen time-outs are answered with a retry and the sixteenth ends
  // the transfer.
  EXPECT_EQ(resource.check_timeout(now + 1000000, 500).kind, TimeoutOutcome::Kind::Failed);
  EXPECT_EQ(resource.state(), IncomingResourceState::Failed);
  EXPECT_FALSE(resource.next_deadline(500));
  // These zero bytes do not name this resource, which would otherwise give InvalidHashmap.
  // Cancelled shows that the failed state is checked first.
  EXPECT_EQ(resource.handle_hmu(Bytes(40, 0)).error().kind(), ResourceError::Kind::Cancelled);
}

TEST(IncomingResource, RateSetsWindowBound) {
  // 4640 bytes over 10 parts makes 464 per part.
  Synthetic s(10, 10, 4640);
  auto [resource, request] = *IncomingResource::from_advertisement(s.adv, MDU_500, SDU, 1000, LIMIT);
  (void)resource.receive_part(s.parts[0], 1200);
  // 464 bytes in the 200 ms since the request at 1000 gives 464 × 1000 / 200 = 2320 per second.
  // The nine bytes actually passed in do not enter into it.
  EXPECT_EQ(resource.rate(), 2320u);
  for (std::size_t i = 1; i < 4; ++i) (void)resource.receive_part(s.parts[i], 1300);
  // Parts 1 to 3 finish the first window of four; at this rate the bound is still
  // `INITIAL_WINDOW_MAX`.
  EXPECT_EQ(resource.window_max(), 10u);
}

TEST(IncomingResource, AdvertisementLimits) {
  Synthetic s(3, 3);
  // Each variant starts from the valid advertisement and changes one field, so the refusal can
  // only come from that field.
  ResourceAdvertisement big = s.adv;
  big.transfer_size = LIMIT + 1;
  EXPECT_EQ(IncomingResource::from_advertisement(big, MDU_500, SDU, 0, LIMIT).error().kind(),
            ResourceError::Kind::ResourceTooLarge);
  // A peer-chosen data size sizes decompression: refused above the limit as well.
  ResourceAdvertisement bomb = s.adv;
  bomb.data_size = std::uint64_t{1} << 62;
  EXPECT_EQ(IncomingResource::from_advertisement(bomb, MDU_500, SDU, 0, LIMIT).error().kind(),
            ResourceError::Kind::ResourceTooLarge);
  ResourceAdvertisement too_many = s.adv;
  too_many.num_parts = 4;  // 3 × 464 bytes need 3 parts
  EXPECT_EQ(IncomingResource::from_advertisement(too_many, MDU_500, SDU, 0, LIMIT).error().kind(),
            ResourceError::Kind::InvalidAdvertisement);
}

// Sender and receiver run against each other without a link, to check assembly.
class TransferFixture : public ::testing::Test {
 protected:
  DeterministicRandomSource random{7};
  std::array<std::uint8_t, 64> key{};

  void SetUp() override { key.fill(0x3C); }

  // Runs a lossless transfer and returns the receiver in `Assembling`.
  IncomingResource transfer(OutgoingResource& sender) {
    auto [receiver, request] =
        *IncomingResource::from_advertisement(sender.advertisement, MDU_500, SDU, 0, LIMIT);
    // The round limit turns a stalled exchange into a failed assertion in the caller instead of an
    // endless loop.
    for (int round = 0; round < 1000 && receiver.state() == IncomingResourceState::Transferring; ++round) {
      auto answer = *sender.handle_request(request, 0);
      bool asked = false;
      for (std::size_t index : answer.part_indexes) {
        auto outcome = receiver.receive_part(sender.parts[index], 0);
        // The comma keeps both assignments under the `if`.
        if (outcome.kind == PartOutcome::Kind::Request) request = outcome.request, asked = true;
      }
      // Applied after the parts of the same answer. `handle_hmu` returns the next request itself,
      // so none has to be asked for separately.
      if (answer.hashmap_update) request = *receiver.handle_hmu(*answer.hashmap_update), asked = true;
      // Without this, a round that produced no new request would send the old one again.
      if (!asked && receiver.state() == IncomingResourceState::Transferring)
        request = receiver.request_next();
    }
    // A structured binding is not moved implicitly on return, so without `std::move` the whole
    // receiver would be copied.
    return std::move(receiver);
  }
};

TEST_F(TransferFixture, MetadataCompressionAndProof) {
  const Bytes data(20000, 'z');
  OutgoingResourceOptions options;
  options.metadata = Bytes{'m', 'e', 't', 'a'};
  auto sender = *OutgoingResource::create(key, data, options, SDU, random, 0);
  EXPECT_TRUE(sender.advertisement.flags.compressed);
  EXPECT_TRUE(sender.advertisement.flags.has_metadata);
  IncomingResource receiver = transfer(sender);
  auto assembled = receiver.assemble(key);
  ASSERT_TRUE(assembled);
  EXPECT_EQ(assembled->payload, data);
  EXPECT_EQ(assembled->metadata, options.metadata);
  EXPECT_EQ(receiver.state(), IncomingResourceState::Complete);
  // Only possible after `assemble`, which is what makes the proof available.
  const auto proof = *receiver.prove();
  EXPECT_TRUE(sender.handle_proof(proof));
  EXPECT_EQ(sender.status, OutgoingStatus::Complete);
}

TEST_F(TransferFixture, StreamIsTheTokenOfPrefixAndDataAndRoundTrips) {
  // 40000 incompressible bytes: 87 parts, so the hashmap takes a second segment.
  const Bytes data = DeterministicRandomSource{5}.bytes(40000);
  const Bytes metadata{'m', 'e', 't', 'a'};
  for (const bool with_metadata : {false, true}) {
    OutgoingResourceOptions options;
    if (with_metadata) options.metadata = metadata;
    DeterministicRandomSource draws{21};
    // Same seed as `draws`: while `create` consumes one generator, the test replays the same
    // values from the other. This works only if both draw the same amounts in the same order.
    DeterministicRandomSource twin{21};
    auto sender = *OutgoingResource::create(key, data, options, SDU, draws, 0);
    // The expected stream below is built from the raw data, so it could not match a compressed
    // one.
    ASSERT_FALSE(sender.advertisement.flags.compressed);

    // Drawn in this order: the 4-byte prefix, the IV, the random hash.
    Bytes d;
    // A three-byte big-endian length, here 4, then the metadata, then the data.
    if (with_metadata) d = {0, 0, 4, 'm', 'e', 't', 'a'};
    d.insert(d.end(), data.begin(), data.end());
    Bytes plaintext = twin.bytes(RESOURCE_RANDOM_PREFIX_LEN);
    plaintext.insert(plaintext.end(), d.begin(), d.end());
    const auto iv = twin.array<TOKEN_IV_SIZE>();
    const Bytes expected_stream = *token_encrypt(key, iv, plaintext);
    const auto random_hash = twin.array<4>();
    Bytes stream;
    for (const Bytes& part : sender.parts) {
      ASSERT_LE(part.size(), SDU);
      stream.insert(stream.end(), part.begin(), part.end());
    }
    EXPECT_EQ(stream, expected_stream) << with_metadata;
    // Rounded up, so a last partial slice counts as a part.
    EXPECT_EQ(sender.parts.size(), (expected_stream.size() + SDU - 1) / SDU);
    EXPECT_EQ(sender.advertisement.random_hash, random_hash);
    // The resource hash covers the metadata header, the metadata and the data, followed by the
    // random hash, but not the random prefix, which exists only inside the encrypted stream.
    Bytes hashed = d;
    hashed.insert(hashed.end(), random_hash.begin(), random_hash.end());
    EXPECT_EQ(sender.resource_hash, crypto::sha256(hashed));
    // Counts the metadata and its three-byte length too: 40007 with metadata, 40000 without.
    EXPECT_EQ(sender.data_size, d.size());

    IncomingResource receiver = transfer(sender);
    auto assembled = receiver.assemble(key);
    ASSERT_TRUE(assembled) << with_metadata;
    EXPECT_EQ(assembled->payload, data);
    EXPECT_EQ(assembled->metadata, with_metadata ? std::optional<Bytes>(metadata) : std::nullopt);
    const auto proof = *receiver.prove();
    Bytes proved = d;
    proved.insert(proved.end(), sender.resource_hash.begin(), sender.resource_hash.end());
    // The second half of the proof is the hash of the data followed by the resource hash, so it
    // can only be computed from the decrypted data.
    EXPECT_TRUE(std::equal(proof.begin() + 32, proof.end(), crypto::sha256(proved).begin()));
    EXPECT_TRUE(sender.handle_proof(proof));
  }
}

TEST_F(TransferFixture, AssemblyFailures) {
  const Bytes data(3000, 'q');
  OutgoingResourceOptions plain;
  // Keeps the bytes as given, which the last case needs: its data must be read as a metadata
  // length.
  plain.compress = false;
  {
    auto sender = *OutgoingResource::create(key, data, plain, SDU, random, 0);
    IncomingResource receiver = transfer(sender);
    std::array<std::uint8_t, 64> wrong = key;
    wrong[0] ^= 1;
    EXPECT_EQ(receiver.assemble(wrong).error().kind(), ResourceError::Kind::CryptoError);
    // A failed assembly leaves no proof behind, so this is the same error as before assembly.
    EXPECT_EQ(receiver.prove().error().kind(), ResourceError::Kind::InvalidRequest);
  }
  {
    // The sender lies about the hash of the data: assembly marks the resource corrupt.
    auto sender = *OutgoingResource::create(key, data, plain, SDU, random, 0);
    sender.advertisement.resource_hash[0] ^= 1;
    // The receiver's requests carry the advertised hash, so the sender's own copy is changed with
    // it and both ends still name the same resource.
    sender.resource_hash = sender.advertisement.resource_hash;
    IncomingResource receiver = transfer(sender);
    EXPECT_EQ(receiver.assemble(key).error().kind(), ResourceError::Kind::HashMismatch);
    EXPECT_EQ(receiver.state(), IncomingResourceState::Corrupt);
  }
  {
    // Metadata length claiming more bytes than present.
    auto sender = *OutgoingResource::create(key, Bytes{0xFF, 0xFF, 0xFF, 1, 2}, plain, SDU, random, 0);
    // The flag is set after creation, so the hash still fits these five bytes and only the length
    // is false: 0xFFFFFF claims 16777215 bytes where two follow.
    sender.advertisement.flags.has_metadata = true;
    IncomingResource receiver = transfer(sender);
    EXPECT_EQ(receiver.assemble(key).error().kind(), ResourceError::Kind::HashMismatch);
  }
}

TEST_F(TransferFixture, CancelMustNameTheResource) {
  auto sender = *OutgoingResource::create(key, Bytes(100, 1), {}, SDU, random, 0);
  auto [receiver, request] =
      *IncomingResource::from_advertisement(sender.advertisement, MDU_500, SDU, 0, LIMIT);
  // Neither an empty payload nor one of the right length with another hash may cancel, and the
  // state must not move.
  EXPECT_FALSE(receiver.handle_cancel(Bytes{}));
  EXPECT_FALSE(sender.handle_cancel(Bytes(32, 0)));
  EXPECT_EQ(receiver.state(), IncomingResourceState::Transferring);
  EXPECT_TRUE(receiver.handle_cancel(sender.resource_hash));
  EXPECT_EQ(receiver.state(), IncomingResourceState::Failed);
  EXPECT_TRUE(sender.handle_cancel(sender.resource_hash));
  // The request is a genuine one from this receiver, so the refusal comes from the cancelled state
  // alone.
  EXPECT_EQ(sender.handle_request(request, 0).error().kind(), ResourceError::Kind::Cancelled);
}

TEST(OutgoingResourceWatchdog, AdvertisementRetries) {
  DeterministicRandomSource random{1};
  std::array<std::uint8_t, 64> key{};
  auto sender = *OutgoingResource::create(key, Bytes(10, 1), {}, SDU, random, 0);
  std::uint64_t now = 0;
  EXPECT_EQ(sender.next_deadline(0), 1006u);
  EXPECT_EQ(sender.poll_timeout(1005, 0).kind, WatchdogOutcome::Kind::Nothing);
  for (int retry = 1; retry <= 3; ++retry) {
    // Each resend starts a new interval of 1006 ms, so the polls fall at 1006, 2012 and 3018.
    now += 1006;
    auto outcome = sender.poll_timeout(now, 0);
    ASSERT_EQ(outcome.kind, WatchdogOutcome::Kind::ResendAdvertisement) << retry;
    EXPECT_EQ(outcome.bytes, sender.packed_advertisement);
  }
  // Three resends are allowed; the fourth expiry fails the transfer.
  EXPECT_EQ(sender.poll_timeout(now + 1006, 0).kind, WatchdogOutcome::Kind::Failed);
  EXPECT_EQ(sender.handle_proof(Bytes(64, 0)).error().kind(), ResourceError::Kind::Cancelled);
}

TEST(OutgoingResourceWatchdog, ProofQueryAndInvalidProof) {
  DeterministicRandomSource random{2};
  std::array<std::uint8_t, 64> key{};
  auto sender = *OutgoingResource::create(key, Bytes(10, 1), {}, SDU, random, 0);
  ResourceRequest request;
  request.resource_hash = sender.resource_hash;
  // Asks for every part at once, which takes the sender straight to waiting for the proof.
  request.requested = sender.map_hashes;
  ASSERT_TRUE(sender.handle_request(request.pack(), 0));
  EXPECT_EQ(sender.status, OutgoingStatus::AwaitingProof);
  // With a round-trip time of 100 ms this polls at 10300. The sender then asks after the proof
  // instead of sending parts again.
  auto outcome = sender.poll_timeout(10000 + 3 * 100, 100);
  ASSERT_EQ(outcome.kind, WatchdogOutcome::Kind::QueryProof);
  EXPECT_EQ(outcome.bytes.size(), 64u);
  // One byte short of the 64-byte proof.
  EXPECT_EQ(sender.handle_proof(Bytes(63, 0)).error().message(), "invalid resource proof");
}

// What a request is answered with: the parts of the search window (224 parts from the window
// start) whose map hash it names, each once and in part order whatever the order and repeats of
// the request; and, when the receiver ran out of hashes, the hashmap segment after the last hash
// it knows (after the window when that hash is not in it), the window start moved back 76 parts.
TEST(OutgoingResourceRequests, AnswersTheNamedPartsOfTheWindowAndTheNextSegment) {
  DeterministicRandomSource random{3};
  std::array<std::uint8_t, 64> key{};
  OutgoingResourceOptions options;
  options.compress = false;
  auto sender = *OutgoingResource::create(key, random.bytes(500 * SDU), options, SDU, random, 0);
  ASSERT_GT(sender.parts.size(), 300u);
  // Builds a packed request from part indexes. Giving `last` also marks the hashmap as exhausted
  // and names that entry as the last hash known.
  const auto request = [&](std::vector<std::size_t> indexes, std::optional<std::size_t> last = std::nullopt) {
    ResourceRequest r;
    r.resource_hash = sender.resource_hash;
    r.hashmap_exhausted = last.has_value();
    if (last) r.last_map_hash = sender.map_hashes[*last];
    for (std::size_t i : indexes) r.requested.push_back(sender.map_hashes[i]);
    return r.pack();
  };
  struct Case {
    const char* name;
    Bytes request;
    std::vector<std::size_t> parts;
    std::optional<std::uint64_t> segment;
    std::uint64_t window_start_after;
    std::uint64_t sent_after;
  };
  // Looks for a map hash that belongs to no part by counting up the first byte while the others
  // stay zero.
  MapHash unknown{};
  for (unknown[0] = 0;; ++unknown[0])
    if (std::find(sender.map_hashes.begin(), sender.map_hashes.end(), unknown) == sender.map_hashes.end())
      break;
  Bytes with_unknown = request({5});
  // The requested hashes are the tail of a packed request, so one more can simply be appended.
  with_unknown.insert(with_unknown.end(), unknown.begin(), unknown.end());
  // The cases share one sender and must run in this order, since the window start and the sent
  // count carry over. Entry 300 is outside the window 0 to 223, so the answer continues from 224:
  // segment 224 / 74 = 3, window start 224 − 76 = 148. Entry 221 is then inside, giving 222 / 74 =
  // 3 and 222 − 76 = 146. Entry 10 lies before that window, so its end counts: 370 / 74 = 5 and
  // 370 − 76 = 294. For entry 73, 74 − 76 would be negative and the start stays at 0.
  const Case cases[] = {
      {"out of order and repeated", request({9, 3, 9, 0, 3}), {0, 3, 9}, std::nullopt, 0, 3},
      {"beyond the search window", request({223, 224, 400}), {223}, std::nullopt, 0, 4},
      {"a hash of no part", with_unknown, {5}, std::nullopt, 0, 5},
      {"exhausted at entry 73", request({70, 72}, 73), {70, 72}, 1, 0, 7},
      {"exhausted past the window", request({}, 300), {}, 3, 148, 7},
      {"exhausted inside the moved window", request({150, 221}, 221), {150, 221}, 3, 146, 9},
      {"exhausted before the moved window", request({140}, 10), {}, 5, 294, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = sender.handle_request(c.request, 0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->part_indexes, c.parts);
    ASSERT_EQ(answer->hashmap_update.has_value(), c.segment.has_value());
    if (c.segment) {
      const auto update = *HashmapUpdate::unpack(*answer->hashmap_update);
      EXPECT_EQ(update.segment, *c.segment);
      // Four bytes per hash. The segments asked for all end before the last part, so each is full;
      // segment 5 covers entries 370 to 443.
      ASSERT_EQ(update.hashes.size(), 4 * HASHMAP_SEGMENT_LEN);
      const MapHash first = sender.map_hashes[*c.segment * HASHMAP_SEGMENT_LEN];
      EXPECT_TRUE(std::equal(first.begin(), first.end(), update.hashes.begin()));
    }
    EXPECT_EQ(sender.window_start, c.window_start_after);
    // A running total over the cases, not the count for this one.
    EXPECT_EQ(sender.sent_parts, c.sent_after);
  }
}

}  // namespace
}  // namespace morva::mesh
