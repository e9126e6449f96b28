// The receiving state machine of a resource transfer; see incoming.hpp.
#include "mesh-core/resource/incoming.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/saturating.hpp"
#include "base/try.hpp"
#include "mesh-core/crypto/token.hpp"
#include "mesh-core/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace morva::mesh {

namespace {

constexpr std::string_view INCOMING_LOG_TARGET = "mesh_core::resource::incoming";

}  // namespace

std::uint64_t IncomingResource::memory_charge(std::uint64_t num_parts, std::uint64_t transfer_size) {
  constexpr std::uint64_t PER_PART = sizeof(std::optional<Bytes>) + sizeof(std::optional<MapHash>);
  return sat_add(transfer_size, sat_mul(num_parts, PER_PART));
}

std::expected<std::pair<IncomingResource, Bytes>, ResourceError> IncomingResource::from_advertisement(
    const ResourceAdvertisement& advertisement, std::size_t link_mdu, std::size_t sdu, std::uint64_t now_ms,
    std::uint64_t max_size) {
  if (advertisement.transfer_size > max_size) return std::unexpected(ResourceError::Kind::ResourceTooLarge);
  // The data size sizes the decompression output; a peer must not choose it beyond the limit.
  if (advertisement.data_size > max_size) return std::unexpected(ResourceError::Kind::ResourceTooLarge);
  if (sdu != 0) {
    const std::uint64_t needed = std::max<std::uint64_t>(1, (advertisement.transfer_size + sdu - 1) / sdu);
    if (advertisement.num_parts > needed) return std::unexpected(ResourceError::Kind::InvalidAdvertisement);
  }

  IncomingResource resource;
  resource.parts_.resize(advertisement.num_parts);
  resource.hashmap_.resize(advertisement.num_parts);
  const std::size_t advertised =
      std::min<std::size_t>(advertisement.num_parts, advertisement.hashmap.size() / 4);
  for (std::size_t k = 0; k < advertised; ++k) {
    MapHash hash{};
    std::copy_n(advertisement.hashmap.begin() + static_cast<std::ptrdiff_t>(4 * k), 4, hash.begin());
    resource.hashmap_[k] = hash;
  }
  resource.hashmap_height_ = advertised;
  resource.request_id_ = advertisement.request_id;
  resource.resource_hash_ = advertisement.resource_hash;
  resource.original_hash_ = advertisement.original_hash;
  resource.transfer_size_ = advertisement.transfer_size;
  resource.data_size_ = advertisement.data_size;
  resource.last_activity_ = now_ms;
  resource.sdu_ = sdu;
  resource.link_mdu_ = link_mdu;
  resource.max_size_ = max_size;
  resource.random_hash_ = advertisement.random_hash;
  resource.num_parts_ = advertisement.num_parts;
  resource.segment_index_ = advertisement.segment_index;
  resource.total_segments_ = advertisement.total_segments;
  resource.flags_ = advertisement.flags;

  Bytes request = resource.request_next();
  resource.request_sent_at_ = now_ms;
  return std::make_pair(std::move(resource), std::move(request));
}

Bytes IncomingResource::request_next() {
  outstanding_ = 0;
  while (consecutive_height_ < parts_.size() && parts_[consecutive_height_]) ++consecutive_height_;

  std::vector<MapHash> requested;
  bool exhausted = false;
  const std::size_t end = std::min<std::size_t>(num_parts_, consecutive_height_ + window_);
  for (std::size_t i = consecutive_height_; i < end; ++i) {
    if (parts_[i]) continue;
    if (!hashmap_[i]) {
      exhausted = true;
      break;
    }
    requested.push_back(*hashmap_[i]);
    ++outstanding_;
  }

  auto& log = mesh_logger(INCOMING_LOG_TARGET);
  Bytes request;
  if (!exhausted) {
    request.push_back(RESOURCE_REQUEST_NOT_EXHAUSTED);
    append(request, resource_hash_);
    log.debug("REQ: NOT_EXHAUSTED, outstanding={}, consecutive_height={}, hashmap_height={}, window={}",
              outstanding_, consecutive_height_, hashmap_height_, window_);
  } else {
    MapHash last{};
    if (hashmap_height_ == 0) {
      log.warn("REQ: HASHMAP_EXHAUSTED but hashmap_height=0!");
    } else if (!hashmap_[hashmap_height_ - 1]) {
      log.warn("REQ: HASHMAP_EXHAUSTED but last entry is None!");
    } else {
      last = *hashmap_[hashmap_height_ - 1];
      log.debug(
          "REQ: HASHMAP_EXHAUSTED, hashmap_height={}, last_map_hash={}, outstanding={}, "
          "consecutive_height={}, "
          "window={}",
          hashmap_height_, hex_encode(last), outstanding_, consecutive_height_, window_);
    }
    request.push_back(RESOURCE_REQUEST_EXHAUSTED);
    append(request, last);
    append(request, resource_hash_);
    waiting_for_hmu_ = true;
  }
  for (const MapHash& hash : requested) append(request, hash);
  received_since_request_ = 0;
  last_request_ = request;
  return request;
}

PartOutcome IncomingResource::receive_part(ByteView part, std::uint64_t now_ms) {
  if (state_ != IncomingResourceState::Transferring) return {PartOutcome::Kind::Ignored, {}};
  const MapHash hash = resource_map_hash(part, random_hash_);
  const std::size_t end = std::min<std::size_t>(num_parts_, consecutive_height_ + window_ + 4);
  std::optional<std::size_t> slot;
  for (std::size_t i = consecutive_height_; i < end; ++i) {
    if (!parts_[i] && hashmap_[i] == hash) {
      slot = i;
      break;
    }
  }
  if (!slot) return {PartOutcome::Kind::Ignored, {}};

  const std::size_t window_at_entry = window_;
  const std::size_t outstanding_before = outstanding_;
  parts_[*slot] = Bytes(part.begin(), part.end());
  ++received_count_;
  if (outstanding_ > 0) --outstanding_;
  ++received_since_request_;
  last_activity_ = now_ms;
  part_received_ = true;
  retries_ = 0;

  if (request_sent_at_ && received_since_request_ == 1 && now_ms > *request_sent_at_) {
    const std::uint64_t part_size = num_parts_ != 0 ? transfer_size_ / num_parts_ : sdu_;
    rate_ = sat_mul(part_size, 1000) / (now_ms - *request_sent_at_);
  }
  if (outstanding_before >= 2) return {PartOutcome::Kind::Nothing, {}};

  ++completed_windows_;
  if (completed_windows_ >= window_at_entry + 4) {
    if (window_ < window_max_) ++window_;
    completed_windows_ = 0;
  }
  if (rate_ > 50000) {
    window_max_ = 75;
  } else if (rate_ < 1000) {
    window_max_ = 4;
    window_ = std::min<std::size_t>(window_, 4);
  } else if (rate_ < 15000) {
    window_max_ = 10;
    window_ = std::min<std::size_t>(window_, 10);
  }

  if (received_count_ == parts_.size()) {
    state_ = IncomingResourceState::Assembling;
    return {PartOutcome::Kind::Complete, {}};
  }
  if (waiting_for_hmu_) {
    mesh_logger(INCOMING_LOG_TARGET)
        .debug("Window complete but waiting_for_hmu=true, consecutive_height={}, hashmap_height={}",
               consecutive_height_, hashmap_height_);
    return {PartOutcome::Kind::Nothing, {}};
  }
  Bytes request = request_next();
  request_sent_at_ = now_ms;
  return {PartOutcome::Kind::Request, std::move(request)};
}

std::expected<Bytes, ResourceError> IncomingResource::handle_hmu(ByteView payload) {
  if (state_ == IncomingResourceState::Failed) return std::unexpected(ResourceError::Kind::Cancelled);
  auto update = HashmapUpdate::unpack(payload);
  MORVA_TRY(update);
  if (update->resource_hash != resource_hash_) return std::unexpected(ResourceError::Kind::InvalidHashmap);

  const std::size_t entries = update->hashes.size() / 4;
  mesh_logger(INCOMING_LOG_TARGET)
      .debug("HMU received: segment={}, seg_len={}, num_entries={}, hashmap_height_before={}",
             update->segment, HASHMAP_SEGMENT_LEN, entries, hashmap_height_);
  const std::uint64_t first = sat_mul(HASHMAP_SEGMENT_LEN, update->segment);
  for (std::size_t k = 0; k < entries; ++k) {
    const std::uint64_t index = sat_add(first, k);
    if (index >= num_parts_) break;
    MapHash hash{};
    std::copy_n(update->hashes.begin() + static_cast<std::ptrdiff_t>(4 * k), 4, hash.begin());
    if (!hashmap_[index]) ++hashmap_height_;
    hashmap_[index] = hash;
  }
  waiting_for_hmu_ = false;
  retries_ = 0;
  return request_next();
}

std::uint64_t IncomingResource::timeout_threshold(std::uint64_t rtt_ms) const {
  std::uint64_t t = std::max<std::uint64_t>(rtt_ms, 1);
  if (rate_ != 0 && num_parts_ != 0) {
    const std::uint64_t per_part = sat_mul(transfer_size_, 1000) / num_parts_ / rate_;
    t = std::min(t, per_part);
  }
  const std::uint64_t factor = part_received_ ? 2 : 4;
  const std::uint64_t waiting = sat_mul(sat_mul(std::max<std::uint64_t>(outstanding_, 1), t), factor);
  return sat_add(sat_add(sat_mul(retries_, 500), 250), waiting);
}

std::optional<std::uint64_t> IncomingResource::next_deadline(std::uint64_t rtt_ms) const {
  if (state_ != IncomingResourceState::Transferring) return std::nullopt;
  return sat_add(last_activity_, timeout_threshold(rtt_ms));
}

TimeoutOutcome IncomingResource::check_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms) {
  if (state_ != IncomingResourceState::Transferring) return {TimeoutOutcome::Kind::Nothing, {}};
  const std::uint64_t elapsed = now_ms > last_activity_ ? now_ms - last_activity_ : 0;
  if (elapsed < timeout_threshold(rtt_ms)) return {TimeoutOutcome::Kind::Nothing, {}};
  ++retries_;
  mesh_logger(INCOMING_LOG_TARGET)
      .debug(
          "Resource timeout: retry={}/{}, waiting_for_hmu={}, consecutive_height={}, hashmap_height={}, "
          "outstanding={}",
          retries_, MAX_RETRIES, waiting_for_hmu_, consecutive_height_, hashmap_height_, outstanding_);
  if (retries_ < MAX_RETRIES) {
    last_activity_ = now_ms;
    Bytes request = request_next();
    request_sent_at_ = now_ms;
    return {TimeoutOutcome::Kind::Retry, std::move(request)};
  }
  state_ = IncomingResourceState::Failed;
  return {TimeoutOutcome::Kind::Failed, {}};
}

std::expected<AssembledResource, ResourceError> IncomingResource::assemble(ByteView session_key) {
  if (state_ != IncomingResourceState::Assembling)
    return std::unexpected(ResourceError::Kind::InvalidRequest);
  // One buffer of the exact stream size, each part copied in once, then decrypted in place.
  std::size_t stream_size = 0;
  for (const auto& part : parts_) {
    if (!part) return std::unexpected(ResourceError::Kind::HashMismatch);
    stream_size += part->size();
  }
  Bytes stream;
  stream.reserve(stream_size);
  for (const auto& part : parts_) append(stream, *part);
  if (session_key.size() != TOKEN_KEY_SIZE || stream.size() < TOKEN_MIN_SIZE) {
    return std::unexpected(ResourceError::Kind::CryptoError);
  }
  const std::size_t ciphertext_size = stream.size() - TOKEN_IV_SIZE - TOKEN_TAG_SIZE;
  auto plaintext_size =
      token_decrypt(session_key, stream, std::span(stream).subspan(TOKEN_IV_SIZE, ciphertext_size));
  if (!plaintext_size) return std::unexpected(ResourceError::Kind::CryptoError);
  if (*plaintext_size < RESOURCE_RANDOM_PREFIX_LEN) return std::unexpected(ResourceError::Kind::HashMismatch);
  // The plaintext now sits behind the IV: the random prefix, then the (maybe compressed) data.
  const std::size_t data_begin = TOKEN_IV_SIZE + RESOURCE_RANDOM_PREFIX_LEN;
  const std::size_t data_end = TOKEN_IV_SIZE + *plaintext_size;
  Bytes data;
  if (flags_.compressed) {
    // A lying data size must not let a small stream expand past the node's limit.
    auto decompressed =
        bzip2_decompress(ByteView(stream).subspan(data_begin, data_end - data_begin), data_size_, max_size_);
    if (!decompressed) return std::unexpected(ResourceError::Kind::DecompressionFailed);
    data = std::move(*decompressed);
  } else {
    stream.resize(data_end);
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(data_begin));
    data = std::move(stream);
  }
  if (resource_hash_of(data, random_hash_) != resource_hash_) {
    state_ = IncomingResourceState::Corrupt;
    return std::unexpected(ResourceError::Kind::HashMismatch);
  }
  // The proof is all that is kept of the data; the payload goes to the caller.
  proof_ = resource_proof(data, resource_hash_);

  AssembledResource result;
  if (segment_index_ == 1 && flags_.has_metadata) {
    if (data.size() < RESOURCE_METADATA_PREFIX_LEN) return std::unexpected(ResourceError::Kind::HashMismatch);
    const std::size_t length = (std::size_t{data[0]} << 16) | (std::size_t{data[1]} << 8) | data[2];
    if (data.size() < RESOURCE_METADATA_PREFIX_LEN + length) {
      return std::unexpected(ResourceError::Kind::HashMismatch);
    }
    const auto metadata_end =
        data.begin() + static_cast<std::ptrdiff_t>(RESOURCE_METADATA_PREFIX_LEN + length);
    result.metadata = Bytes(data.begin() + RESOURCE_METADATA_PREFIX_LEN, metadata_end);
    data.erase(data.begin(), metadata_end);
  }
  result.payload = std::move(data);
  state_ = IncomingResourceState::Complete;
  return result;
}

std::expected<std::array<std::uint8_t, RESOURCE_PROOF_LEN>, ResourceError> IncomingResource::prove() const {
  if (!proof_) return std::unexpected(ResourceError::Kind::InvalidRequest);
  return *proof_;
}

bool IncomingResource::handle_cancel(ByteView plaintext) {
  if (!std::equal(plaintext.begin(), plaintext.end(), resource_hash_.begin(), resource_hash_.end()))
    return false;
  if (state_ == IncomingResourceState::Transferring) state_ = IncomingResourceState::Failed;
  return true;
}

float IncomingResource::progress() const {
  if (num_parts_ == 0) return 1.0f;
  return static_cast<float>(received_count_) / static_cast<float>(num_parts_);
}

}  // namespace morva::mesh
