// Resource codecs: advertisement msgpack form, hashes, request / hashmap-update payloads, bzip2.
#include "mesh-core/resource/resource.hpp"

#include "base/byte_strings.hpp"
#include "base/large_blocks.hpp"
#include "base/saturating.hpp"
#include "mesh-core/resource/msgpack.hpp"
#include "morva-crypto/primitives.hpp"

#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace morva::mesh {

namespace {

void write_key(Bytes& out, char letter) {
  out.push_back(0xA1);
  out.push_back(static_cast<std::uint8_t>(letter));
}

void write_bin8(Bytes& out, ByteView bytes) {
  out.push_back(0xC4);
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  append(out, bytes);
}

// libbz2's working arrays (about 7.6 MB to compress at block size 9, up to 3.6 MB to decompress)
// come from the process's large blocks: from malloc, every call faulted their pages in again once
// glibc had given them back, and each freed one raised glibc's mmap and trim thresholds for every
// later large allocation of the host. Each block carries its size in front of what libbz2 sees, as
// its free gives none.
constexpr std::size_t BZ_HEADER = alignof(std::max_align_t);

// Called by C code: nothing may be thrown through it.
void* bz_take(void* /*opaque*/, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  const std::uint64_t bytes = sat_mul(static_cast<std::uint64_t>(items), static_cast<std::uint64_t>(size));
  if (bytes > std::numeric_limits<std::size_t>::max() - BZ_HEADER) return nullptr;
  const std::size_t whole = BZ_HEADER + static_cast<std::size_t>(bytes);
  void* head = nullptr;
  if (whole < LargeBlocks::SMALLEST) {
    head = std::malloc(whole);
  } else {
    try {
      head = LargeBlocks::shared().take(whole);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  if (head == nullptr) return nullptr;
  std::memcpy(head, &whole, sizeof whole);
  return static_cast<std::byte*>(head) + BZ_HEADER;
}

void bz_give(void* /*opaque*/, void* address) {
  if (address == nullptr) return;
  void* head = static_cast<std::byte*>(address) - BZ_HEADER;
  std::size_t whole = 0;
  std::memcpy(&whole, head, sizeof whole);
  if (whole < LargeBlocks::SMALLEST)
    std::free(head);
  else
    LargeBlocks::shared().give(head, whole);
}

void use_large_blocks(bz_stream& stream) {
  stream.bzalloc = &bz_take;
  stream.bzfree = &bz_give;
  stream.opaque = nullptr;
}

}  // namespace

std::string ResourceError::message() const {
  switch (kind_) {
#define MORVA_RESOURCE_ERROR(kind, display) \
  case Kind::kind:                          \
    return display;
#include "mesh-core/resource/resource_error_kinds.def"
#undef MORVA_RESOURCE_ERROR
  }
  return "resource error";
}

std::string ResourceError::debug_text() const {
  switch (kind_) {
#define MORVA_RESOURCE_ERROR(kind, display) \
  case Kind::kind:                          \
    return #kind;
#include "mesh-core/resource/resource_error_kinds.def"
#undef MORVA_RESOURCE_ERROR
  }
  return "ResourceError";
}

std::uint64_t ResourceFlags::to_bits() const {
  return (bit0 ? 1u : 0u) + (compressed ? 2u : 0u) + (bit2 ? 4u : 0u) + (bit3 ? 8u : 0u) + (bit4 ? 16u : 0u) +
         (has_metadata ? 32u : 0u);
}

ResourceFlags ResourceFlags::from_bits(std::uint64_t bits) {
  ResourceFlags flags;
  flags.bit0 = (bits & 1) != 0;
  flags.compressed = (bits & 2) != 0;
  flags.bit2 = (bits & 4) != 0;
  flags.bit3 = (bits & 8) != 0;
  flags.bit4 = (bits & 16) != 0;
  flags.has_metadata = (bits & 32) != 0;
  return flags;
}

Bytes ResourceAdvertisement::pack() const {
  Bytes out;
  out.reserve(hashmap.size() + 134);
  out.push_back(0x8B);
  write_key(out, 't');
  msgpack::write_uint(out, transfer_size);
  write_key(out, 'd');
  msgpack::write_uint(out, data_size);
  write_key(out, 'n');
  msgpack::write_uint(out, num_parts);
  write_key(out, 'h');
  write_bin8(out, resource_hash);
  write_key(out, 'r');
  write_bin8(out, random_hash);
  write_key(out, 'o');
  write_bin8(out, original_hash);
  write_key(out, 'i');
  msgpack::write_uint(out, segment_index);
  write_key(out, 'l');
  msgpack::write_uint(out, total_segments);
  write_key(out, 'q');
  if (request_id) {
    msgpack::write_bin(out, *request_id);
  } else {
    msgpack::write_nil(out);
  }
  write_key(out, 'f');
  msgpack::write_uint(out, flags.to_bits());
  write_key(out, 'm');
  msgpack::write_bin(out, hashmap);
  return out;
}

std::expected<ResourceAdvertisement, ResourceError> ResourceAdvertisement::unpack(ByteView bytes) {
  const auto invalid = std::unexpected(ResourceError::Kind::InvalidAdvertisement);
  msgpack::Reader reader(bytes);
  auto entries = reader.read_fixmap_header();
  if (!entries || *entries == 0) return invalid;

  ResourceAdvertisement adv;
  std::uint32_t seen = 0;  // one bit per key letter, in "tdnhroilqfm" order
  constexpr std::string_view LETTERS = "tdnhroilqfm";
  auto read_u32 = [&](std::uint32_t& field) {
    auto v = reader.read_uint();
    // A count past 32 bits is refused, not cut down to a smaller, different one.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return false;
    field = static_cast<std::uint32_t>(*v);
    return true;
  };
  auto read_fixed = [&](auto& field) {
    auto v = reader.read_bin();
    if (!v || v->size() != field.size()) return false;
    std::copy(v->begin(), v->end(), field.begin());
    return true;
  };
  for (std::uint8_t i = 0; i < *entries; ++i) {
    auto key = reader.read_str();
    if (!key) return invalid;
    const std::size_t letter = key->size() == 1 ? LETTERS.find((*key)[0]) : std::string_view::npos;
    if (letter == std::string_view::npos) {
      if (!reader.skip_value()) return invalid;
      continue;
    }
    bool ok = false;
    switch ((*key)[0]) {
      case 't':
        if (auto v = reader.read_uint()) adv.transfer_size = *v, ok = true;
        break;
      case 'd':
        if (auto v = reader.read_uint()) adv.data_size = *v, ok = true;
        break;
      case 'n':
        ok = read_u32(adv.num_parts);
        break;
      case 'h':
        ok = read_fixed(adv.resource_hash);
        break;
      case 'r':
        ok = read_fixed(adv.random_hash);
        break;
      case 'o':
        ok = read_fixed(adv.original_hash);
        break;
      case 'i':
        ok = read_u32(adv.segment_index);
        break;
      case 'l':
        ok = read_u32(adv.total_segments);
        break;
      case 'q':
        if (reader.read_nil()) {
          adv.request_id.reset();
          ok = true;
        } else if (auto v = reader.read_bin()) {
          adv.request_id = Bytes(v->begin(), v->end());
          ok = true;
        }
        break;
      case 'f':
        if (auto v = reader.read_uint()) adv.flags = ResourceFlags::from_bits(*v), ok = true;
        break;
      case 'm':
        if (auto v = reader.read_bin()) adv.hashmap.assign(v->begin(), v->end()), ok = true;
        break;
      default:
        break;
    }
    if (!ok) return invalid;
    seen |= 1u << letter;
  }
  if (seen != (1u << LETTERS.size()) - 1) return invalid;
  return adv;
}

MapHash resource_map_hash(ByteView part, const ResourceRandomHash& random_hash) {
  const auto digest = crypto::sha256_concat({part, random_hash});
  MapHash out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

Hash32 resource_hash_of(ByteView data, const ResourceRandomHash& random_hash) {
  return crypto::sha256_concat({data, random_hash});
}

std::array<std::uint8_t, RESOURCE_PROOF_LEN> resource_proof(ByteView data, const Hash32& resource_hash) {
  const auto digest = crypto::sha256_concat({data, resource_hash});
  std::array<std::uint8_t, RESOURCE_PROOF_LEN> proof{};
  std::copy(resource_hash.begin(), resource_hash.end(), proof.begin());
  std::copy(digest.begin(), digest.end(), proof.begin() + 32);
  return proof;
}

Bytes ResourceRequest::pack() const {
  Bytes out;
  out.reserve(1 + 4 + 32 + 4 * requested.size());
  out.push_back(hashmap_exhausted ? RESOURCE_REQUEST_EXHAUSTED : RESOURCE_REQUEST_NOT_EXHAUSTED);
  if (hashmap_exhausted) append(out, last_map_hash.value_or(MapHash{}));
  append(out, resource_hash);
  for (const MapHash& hash : requested) append(out, hash);
  return out;
}

std::expected<ResourceRequest, ResourceError> ResourceRequest::unpack(ByteView payload) {
  if (payload.empty()) return std::unexpected(ResourceError::Kind::InvalidRequest);
  ResourceRequest request;
  request.hashmap_exhausted = payload[0] == RESOURCE_REQUEST_EXHAUSTED;
  std::size_t offset = 1;
  if (request.hashmap_exhausted) {
    if (payload.size() < offset + MAP_HASH_LEN) return std::unexpected(ResourceError::Kind::InvalidRequest);
    MapHash last{};
    std::copy_n(payload.begin() + 1, MAP_HASH_LEN, last.begin());
    request.last_map_hash = last;
    offset += MAP_HASH_LEN;
  }
  if (payload.size() < offset + 32) return std::unexpected(ResourceError::Kind::InvalidRequest);
  std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), 32, request.resource_hash.begin());
  offset += 32;
  for (; offset + MAP_HASH_LEN <= payload.size(); offset += MAP_HASH_LEN) {
    MapHash hash{};
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), MAP_HASH_LEN, hash.begin());
    request.requested.push_back(hash);
  }
  return request;
}

Bytes HashmapUpdate::pack() const {
  Bytes out(resource_hash.begin(), resource_hash.end());
  msgpack::write_array_header(out, 2);
  msgpack::write_uint(out, segment);
  msgpack::write_bin(out, hashes);
  return out;
}

std::expected<HashmapUpdate, ResourceError> HashmapUpdate::unpack(ByteView payload) {
  const auto invalid = std::unexpected(ResourceError::Kind::InvalidHashmap);
  if (payload.size() < 33) return invalid;
  HashmapUpdate update;
  std::copy_n(payload.begin(), 32, update.resource_hash.begin());
  msgpack::Reader reader(payload, 32);
  if (reader.peek() != std::optional<std::uint8_t>(0x92)) return invalid;
  (void)reader.read_array_header();
  auto segment = reader.read_uint();
  if (!segment) return invalid;
  auto hashes = reader.read_bin();
  if (!hashes) return invalid;
  update.segment = *segment;
  update.hashes.assign(hashes->begin(), hashes->end());
  return update;
}

std::expected<Bytes, ResourceError> bzip2_compress(ByteView data) {
  const std::size_t capacity = data.size() + data.size() / 100 + 601;
  if (capacity > std::numeric_limits<unsigned int>::max())
    return std::unexpected(ResourceError::Kind::CompressionFailed);
  Bytes out(capacity);
  // libbz2's buffer-to-buffer call, its arrays from the large blocks.
  bz_stream stream{};
  use_large_blocks(stream);
  if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK)
    return std::unexpected(ResourceError::Kind::CompressionFailed);
  // libbz2 refuses a null source even for zero bytes.
  static char empty_source = 0;
  stream.next_in =
      data.empty() ? &empty_source : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  stream.avail_in = static_cast<unsigned int>(data.size());
  stream.next_out = reinterpret_cast<char*>(out.data());
  stream.avail_out = static_cast<unsigned int>(capacity);
  const int rc = BZ2_bzCompress(&stream, BZ_FINISH);
  const unsigned int left = stream.avail_out;
  BZ2_bzCompressEnd(&stream);
  if (rc != BZ_STREAM_END) return std::unexpected(ResourceError::Kind::CompressionFailed);
  out.resize(capacity - left);
  return out;
}

std::expected<Bytes, ResourceError> bzip2_decompress(ByteView data, std::uint64_t expected_size,
                                                     std::uint64_t max_output) {
  const auto failed = std::unexpected(ResourceError::Kind::DecompressionFailed);
  // The retry rule (first size, then ×2, ×4, ×8) amounts to one bound of 8 × the first size. The
  // output grows with what the stream really yields, so a lying size costs no memory up front.
  const std::uint64_t first_size = std::max<std::uint64_t>(1024, sat_add(expected_size, expected_size / 10));
  const std::uint64_t bound = std::min(sat_mul(first_size, 8), max_output);
  if (data.size() > std::numeric_limits<unsigned int>::max()) return failed;

  bz_stream stream{};
  use_large_blocks(stream);
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return failed;
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  stream.avail_in = static_cast<unsigned int>(data.size());
  Bytes out;
  constexpr std::size_t CHUNK = std::size_t{64} * 1024;
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    if (out.size() >= bound) break;
    const std::size_t grow = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, bound - out.size()));
    const std::size_t before = out.size();
    out.resize(before + grow);
    stream.next_out = reinterpret_cast<char*>(out.data() + before);
    stream.avail_out = static_cast<unsigned int>(grow);
    rc = BZ2_bzDecompress(&stream);
    out.resize(before + (grow - stream.avail_out));
    if (rc == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;  // truncated stream
  }
  BZ2_bzDecompressEnd(&stream);
  if (rc != BZ_STREAM_END) return failed;
  return out;
}

}  // namespace morva::mesh
