// The sending side of a resource transfer; see outgoing.hpp.
#include "mesh-core/resource/outgoing.hpp"

#include "base/saturating.hpp"
#include "base/try.hpp"
#include "mesh-core/crypto/token.hpp"
#include "mesh-core/random.hpp"

#include <algorithm>
#include <limits>

namespace morva::mesh {

namespace {

// The largest length that fits the three-byte prefix written by ResourceBody::make, 16777215.
constexpr std::size_t MAX_METADATA = (1u << 24) - 1;

// Puts the first byte highest, so words sort in the same order as the bytes: 01 02 03 04 becomes
// 0x01020304. Creation and find_part must both use this conversion, or lookups would miss.
std::uint32_t map_hash_word(const MapHash& hash) {
  return (std::uint32_t{hash[0]} << 24) | (std::uint32_t{hash[1]} << 16) | (std::uint32_t{hash[2]} << 8) |
         hash[3];
}

}  // namespace

std::expected<ResourceBody, ResourceError> ResourceBody::make(ByteView data,
                                                              const OutgoingResourceOptions& options) {
  ResourceBody body;
  body.data_ = data;
  if (options.metadata) {
    if (options.metadata->size() > MAX_METADATA)
      return std::unexpected(ResourceError::Kind::ResourceTooLarge);
    const std::size_t length = options.metadata->size();
    body.with_metadata_.reserve(RESOURCE_METADATA_PREFIX_LEN + length + data.size());
    // The length goes out as three bytes, high byte first: 70000 is 0x011170 and is written 01 11
    // 70. The size check above keeps the dropped top byte zero.
    body.with_metadata_.push_back(static_cast<std::uint8_t>(length >> 16));
    body.with_metadata_.push_back(static_cast<std::uint8_t>(length >> 8));
    body.with_metadata_.push_back(static_cast<std::uint8_t>(length));
    body.with_metadata_.insert(body.with_metadata_.end(), options.metadata->begin(), options.metadata->end());
    body.with_metadata_.insert(body.with_metadata_.end(), data.begin(), data.end());
    body.has_metadata_ = true;
  }
  // Must come after has_metadata_ is set, as plain() chooses its source by that flag. Compression
  // therefore covers the prefix and metadata as well as the data. plain() builds its view on each
  // call, so moving the body does not leave it pointing at an old buffer.
  const ByteView plain_data = body.plain();
  // Data above the limit is no error; it simply travels uncompressed.
  if (options.compress && plain_data.size() <= OutgoingResource::MAX_COMPRESS_SIZE) {
    auto bz = bzip2_compress(plain_data);
    MORVA_TRY(bz);
    // Only a strictly shorter result is kept. With equal lengths D itself is sent and compressed_
    // stays false, so the advertised flag matches what the stream holds.
    if (bz->size() < plain_data.size()) {
      body.compressed_ = true;
      body.packed_ = std::move(*bz);
    }
  }
  return body;
}

std::expected<OutgoingResource, ResourceError> OutgoingResource::create(
    ByteView session_key, ByteView data, const OutgoingResourceOptions& options, std::size_t sdu,
    RandomSource& random, std::uint64_t now_ms) {
  // Checked before the body is made, so unusable arguments do not cost a compression.
  if (sdu == 0 || session_key.size() != TOKEN_KEY_SIZE)
    return std::unexpected(ResourceError::Kind::CryptoError);
  auto body = ResourceBody::make(data, options);
  MORVA_TRY(body);
  return create(session_key, *body, options, sdu, random, now_ms);
}

std::expected<OutgoingResource, ResourceError> OutgoingResource::create(
    ByteView session_key, const ResourceBody& resource_body, const OutgoingResourceOptions& options,
    std::size_t sdu, RandomSource& random, std::uint64_t now_ms) {
  // A zero sdu would divide by zero in the part count and never advance the splitting loop.
  if (sdu == 0 || session_key.size() != TOKEN_KEY_SIZE)
    return std::unexpected(ResourceError::Kind::CryptoError);
  const ByteView plain_data = resource_body.plain();  // D
  const bool compressed = resource_body.compressed();
  const ByteView body = resource_body.packed();                   // B
  const Bytes prefix = random.bytes(RESOURCE_RANDOM_PREFIX_LEN);  // drawn before the IV

  // The stream is built in one buffer of its final size: IV, then the plaintext (random prefix and
  // B) where its ciphertext goes, encrypted in place, then the tag.
  const auto iv = random.array<TOKEN_IV_SIZE>();
  const std::size_t plaintext_size = prefix.size() + body.size();
  // The buffer must have its full size before the copies, which write through iterators and do not
  // grow it.
  Bytes stream(token_length(plaintext_size));
  auto at = std::copy(iv.begin(), iv.end(), stream.begin());
  at = std::copy(prefix.begin(), prefix.end(), at);
  std::copy(body.begin(), body.end(), at);
  // Leaves out the IV at the front and the space for the tag at the end. The random prefix is
  // encrypted with B but is not part of D, so the resource hash and proof do not cover it.
  const ByteView plaintext(stream.data() + TOKEN_IV_SIZE, plaintext_size);
  if (!token_encrypt(session_key, iv, plaintext, stream))
    return std::unexpected(ResourceError::Kind::CryptoError);

  OutgoingResource resource;
  // Division rounded up: a stream of 1000 bytes with an sdu of 464 gives (1000 + 463) / 464 = 3
  // parts, of 464, 464 and 72 bytes.
  resource.parts.reserve((stream.size() + sdu - 1) / sdu);
  for (std::size_t offset = 0; offset < stream.size(); offset += sdu) {
    const std::size_t end = std::min(stream.size(), offset + sdu);
    resource.parts.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                                stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // Map hashes must be distinct within the resource: on a collision a new random hash is drawn
  // and every part hashed again.
  ResourceRandomHash random_hash{};
  // Sized once outside the loop, since each attempt overwrites every slot.
  resource.map_hashes.resize(resource.parts.size());
  resource.part_by_map_hash.resize(resource.parts.size());
  for (;;) {
    random_hash = random.array<4>();
    for (std::size_t i = 0; i < resource.parts.size(); ++i) {
      resource.map_hashes[i] = resource_map_hash(resource.parts[i], random_hash);
      resource.part_by_map_hash[i] = {map_hash_word(resource.map_hashes[i]), static_cast<std::uint32_t>(i)};
    }
    // Sorting places equal words next to each other, so comparing neighbours finds every
    // collision. The same order is what find_part needs for its binary search, so the table must
    // not change afterwards.
    std::sort(resource.part_by_map_hash.begin(), resource.part_by_map_hash.end());
    const auto same_hash = [](const auto& a, const auto& b) { return a.first == b.first; };
    if (std::adjacent_find(resource.part_by_map_hash.begin(), resource.part_by_map_hash.end(), same_hash) ==
        resource.part_by_map_hash.end())
      break;
  }

  // Must wait for the loop to end, because the hash depends on the random hash finally accepted.
  // It covers D, not the compressed or encrypted bytes.
  resource.resource_hash = resource_hash_of(plain_data, random_hash);
  const auto proof = resource_proof(plain_data, resource.resource_hash);
  // Keeps only what follows the first 32 bytes of the proof; handle_proof compares the front of a
  // received proof with resource_hash and the rest with this.
  std::copy(proof.begin() + 32, proof.end(), resource.expected_proof.begin());
  resource.total_parts = static_cast<std::uint32_t>(resource.parts.size());
  resource.transfer_size = stream.size();
  resource.data_size = plain_data.size();
  resource.last_activity_ms = now_ms;

  ResourceAdvertisement& adv = resource.advertisement;
  adv.transfer_size = resource.transfer_size;
  adv.data_size = resource.data_size;
  adv.num_parts = resource.total_parts;
  adv.resource_hash = resource.resource_hash;
  adv.random_hash = random_hash;
  // Without a given original hash the resource names itself, as a single or first segment does.
  adv.original_hash = options.original_hash.value_or(resource.resource_hash);
  adv.segment_index = options.segment_index;
  adv.total_segments = options.total_segments;
  adv.request_id = options.request_id;
  adv.flags.compressed = compressed;
  adv.flags.has_metadata = resource_body.has_metadata();
  // Only the first group of map hashes travels in the advertisement; the later ones go out in the
  // updates that handle_request builds.
  const std::size_t advertised = std::min(resource.map_hashes.size(), HASHMAP_SEGMENT_LEN);
  for (std::size_t i = 0; i < advertised; ++i) {
    adv.hashmap.insert(adv.hashmap.end(), resource.map_hashes[i].begin(), resource.map_hashes[i].end());
  }
  // Packed last, when every field is set. poll_timeout resends these stored bytes, so a later
  // change to advertisement would not reach the receiver.
  resource.packed_advertisement = adv.pack();
  return resource;
}

std::expected<ResourceRequestAnswer, ResourceError> OutgoingResource::handle_request(ByteView payload,
                                                                                     std::uint64_t now_ms) {
  if (status == OutgoingStatus::Failed) return std::unexpected(ResourceError::Kind::Cancelled);
  auto request = ResourceRequest::unpack(payload);
  // Both checks come before any state changes, so a malformed or misdirected request does not
  // restart the watchdog or clear its retries.
  if (!request || request->resource_hash != resource_hash) {
    return std::unexpected(ResourceError::Kind::InvalidRequest);
  }
  if (status == OutgoingStatus::Advertised) status = OutgoingStatus::Transferring;
  request_seen = true;
  retries = 0;
  last_activity_ms = now_ms;

  // Parts of the search window whose map hash was asked for, each once, in part order.
  ResourceRequestAnswer answer;
  // The minimum is taken in 64 bits before narrowing, and it keeps start within parts even if
  // window_start lies beyond them.
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(window_start, parts.size()));
  const std::size_t end = std::min(parts.size(), start + SEARCH_WINDOW);
  const auto in_window = [&](std::optional<std::size_t> index) {
    return index && *index >= start && *index < end;
  };
  answer.part_indexes.reserve(request->requested.size());
  for (const MapHash& hash : request->requested) {
    // Unknown hashes and parts outside the window are left out without an error, so an answer may
    // hold fewer parts than were asked for, or none.
    if (const auto index = find_part(hash); in_window(index)) answer.part_indexes.push_back(*index);
  }
  std::sort(answer.part_indexes.begin(), answer.part_indexes.end());
  // unique removes only neighbouring duplicates, so the sort has to come first: 5, 3, 5 becomes 3,
  // 5, 5 and then 3, 5.
  answer.part_indexes.erase(std::unique(answer.part_indexes.begin(), answer.part_indexes.end()),
                            answer.part_indexes.end());
  sent_parts += answer.part_indexes.size();

  if (request->hashmap_exhausted) {
    // Position is the index after the last part whose hash the receiver names. If that hash is
    // unknown or outside the window, the window's end is used.
    std::size_t position = end;
    if (const auto index = find_part(*request->last_map_hash); in_window(index)) position = *index + 1;
    // Moves the window forward but keeps 76 parts before position within reach: position 100 gives
    // a start of 24. Comparing first stops the unsigned subtraction from wrapping, so position 50
    // gives 0.
    window_start = position < HMU_WINDOW_BACKOFF ? 0 : position - HMU_WINDOW_BACKOFF;
    // A position exactly on a boundary selects the group that starts there: after the first
    // HASHMAP_SEGMENT_LEN hashes comes segment 1.
    const std::size_t segment = position / HASHMAP_SEGMENT_LEN;
    HashmapUpdate update;
    update.resource_hash = resource_hash;
    update.segment = segment;
    const std::size_t first = segment * HASHMAP_SEGMENT_LEN;
    // The last group may be short. If position equals the part count and lies on a boundary, first
    // equals last and the update carries no hashes.
    const std::size_t last = std::min(first + HASHMAP_SEGMENT_LEN, map_hashes.size());
    for (std::size_t i = first; i < last; ++i) {
      update.hashes.insert(update.hashes.end(), map_hashes[i].begin(), map_hashes[i].end());
    }
    answer.hashmap_update = update.pack();
  }

  // From this state on, a timeout makes poll_timeout send a proof query, where in Transferring it
  // only counts the stall.
  if (sent_parts >= parts.size()) {
    status = OutgoingStatus::AwaitingProof;
    retries = 0;
  }
  return answer;
}

std::optional<std::size_t> OutgoingResource::find_part(const MapHash& hash) const {
  const std::uint32_t word = map_hash_word(hash);
  // Index 0 makes the key the lowest possible pair for this word, so the search lands on the entry
  // if there is one. Words are distinct within a resource, so the first match is the only one.
  const auto found = std::lower_bound(part_by_map_hash.begin(), part_by_map_hash.end(),
                                      std::pair<std::uint32_t, std::uint32_t>{word, 0});
  if (found == part_by_map_hash.end() || found->first != word) return std::nullopt;
  return found->second;
}

float OutgoingResource::progress() const {
  if (total_parts == 0) return 1.0f;
  return static_cast<float>(sent_parts) / static_cast<float>(total_parts);
}

namespace {

// The wait allowed since the last activity. With an RTT of 200 and two retries it is 6 * 200 +
// 1000 = 2200 when advertised, 1000 + 800 + 10000 = 11800 when transferring (11400 with the short
// allowance) and 1000 + 600 + 10000 = 11600 when awaiting proof. Saturating arithmetic keeps a
// huge RTT from wrapping to a short wait.
std::optional<std::uint64_t> watchdog_allowance(const OutgoingResource& r, std::uint64_t rtt_ms) {
  const std::uint64_t rtt = std::max<std::uint64_t>(rtt_ms, 1);
  switch (r.status) {
    case OutgoingStatus::Advertised:
      return sat_add(sat_mul(6, rtt), 1000);
    case OutgoingStatus::Transferring:
      return sat_add(sat_add(sat_mul(r.retries, 500), sat_mul(rtt, r.short_stall_allowance ? 2 : 4)), 10000);
    case OutgoingStatus::AwaitingProof:
      return sat_add(sat_add(sat_mul(r.retries, 500), sat_mul(3, rtt)), 10000);
    // Complete and Failed have no timer, which makes next_deadline empty and poll_timeout do
    // nothing.
    default:
      return std::nullopt;
  }
}

}  // namespace

// Uses the same allowance as poll_timeout, so with an unchanged state and RTT a poll at the
// returned time is already due.
std::optional<std::uint64_t> OutgoingResource::next_deadline(std::uint64_t rtt_ms) const {
  auto allowance = watchdog_allowance(*this, rtt_ms);
  if (!allowance) return std::nullopt;
  return sat_add(last_activity_ms, *allowance);
}

WatchdogOutcome OutgoingResource::poll_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms) {
  auto allowance = watchdog_allowance(*this, rtt_ms);
  if (!allowance) return {};
  // A clock reading earlier than the last activity counts as no time passed; a plain subtraction
  // would wrap and time out at once.
  const std::uint64_t elapsed = now_ms > last_activity_ms ? now_ms - last_activity_ms : 0;
  if (elapsed < *allowance) return {};
  if (status == OutgoingStatus::Advertised) {
    ++advertisement_retries;
    // The first three timeouts resend the advertisement and the fourth fails the transfer.
    if (advertisement_retries > 3) {
      status = OutgoingStatus::Failed;
      return {WatchdogOutcome::Kind::Failed, {}};
    }
    // Starts a new waiting period; without it every later poll would be due immediately.
    last_activity_ms = now_ms;
    return {WatchdogOutcome::Kind::ResendAdvertisement, packed_advertisement};
  }
  // Transferring and AwaitingProof share this counter, and a valid request sets it back to zero.
  // Each retry also lengthens the next wait by 500, and the sixteenth in a row fails the transfer.
  ++retries;
  last_activity_ms = now_ms;
  if (retries > 15) {
    status = OutgoingStatus::Failed;
    return {WatchdogOutcome::Kind::Failed, {}};
  }
  // Nothing is resent here, because parts leave only in answer to a request; the caller sees the
  // outcome Nothing although a stall was counted.
  if (status == OutgoingStatus::Transferring) return {};
  Bytes query(resource_hash.begin(), resource_hash.end());
  query.insert(query.end(), expected_proof.begin(), expected_proof.end());
  return {WatchdogOutcome::Kind::QueryProof, std::move(query)};
}

std::expected<void, ResourceError> OutgoingResource::handle_proof(ByteView payload) {
  if (status == OutgoingStatus::Failed) return std::unexpected(ResourceError::Kind::Cancelled);
  // The length test must stay first: the two comparisons read 64 bytes from the payload without
  // checking its end.
  if (payload.size() != RESOURCE_PROOF_LEN ||
      !std::equal(resource_hash.begin(), resource_hash.end(), payload.begin()) ||
      !std::equal(expected_proof.begin(), expected_proof.end(), payload.begin() + 32)) {
    return std::unexpected(ResourceError::Kind::InvalidProof);
  }
  // Any state but Failed accepts a matching proof, so it need not wait for AwaitingProof.
  status = OutgoingStatus::Complete;
  return {};
}

bool OutgoingResource::handle_cancel(ByteView plaintext) {
  // The four-iterator form compares lengths too, so an empty or shortened hash does not match as a
  // prefix would.
  if (!std::equal(plaintext.begin(), plaintext.end(), resource_hash.begin(), resource_hash.end()))
    return false;
  // A completed transfer stays complete. The result says that the cancel named this resource, not
  // that the status changed.
  if (status != OutgoingStatus::Complete) status = OutgoingStatus::Failed;
  return true;
}

}  // namespace morva::mesh
