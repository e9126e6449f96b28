// Resource codecs: advertisement msgpack form, hashes, request / hashmap-update payloads.
#include "mesh-core/resource/resource.hpp"

#include "base/byte_strings.hpp"
#include "mesh-core/resource/msgpack.hpp"
#include "morva-crypto/primitives.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace morva::mesh {

namespace {

// 0xA1 opens a msgpack string of length one, so a key costs two bytes.
void write_key(Bytes& out, char letter) {
  out.push_back(0xA1);
  out.push_back(static_cast<std::uint8_t>(letter));
}

// bin 8 has a single length byte, so `bytes` must stay under 256, or the cast would cut the length
// while the whole body is still appended. The callers pass 32-byte and 4-byte hashes; the hashmap
// and the request id go through `msgpack::write_bin`.
void write_bin8(Bytes& out, ByteView bytes) {
  out.push_back(0xC4);
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  append(out, bytes);
}

}  // namespace

std::string ResourceError::message() const {
  // Each row of the .def file becomes one case, so a new kind needs no edit here. The return after
  // the switch serves a value that matches no row.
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

// Each flag adds its own power of two, so the sum acts as a bitwise or: `compressed` with `bit3`
// gives 2 + 8 = 10.
std::uint64_t ResourceFlags::to_bits() const {
  return (bit0 ? 1u : 0u) + (compressed ? 2u : 0u) + (bit2 ? 4u : 0u) + (bit3 ? 8u : 0u) + (bit4 ? 16u : 0u) +
         (has_metadata ? 32u : 0u);
}

// Bits above 5 are dropped without an error, so 74 (64 + 8 + 2) comes back from `to_bits()` as 10.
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
  // A fixmap header: 0x80 with the entry count 11 in its low bits. The count is fixed by hand, so
  // it must change with the number of keys written below.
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
  // An absent id is written as nil rather than left out, since `unpack` refuses a map that lacks
  // any of the eleven keys.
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
  // A letter's position is its bit in `seen`: 't' sets bit 0, 'm' bit 10. A letter added here also
  // needs a case in the switch, or `ok` stays false and the advertisement is refused.
  constexpr std::string_view LETTERS = "tdnhroilqfm";
  auto read_u32 = [&](std::uint32_t& field) {
    auto v = reader.read_uint();
    // A count past 32 bits is refused, not cut down to a smaller, different one.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return false;
    field = static_cast<std::uint32_t>(*v);
    return true;
  };
  // The length must match exactly, so a short or long hash is refused before the array is touched.
  auto read_fixed = [&](auto& field) {
    auto v = reader.read_bin();
    if (!v || v->size() != field.size()) return false;
    std::copy(v->begin(), v->end(), field.begin());
    return true;
  };
  for (std::uint8_t i = 0; i < *entries; ++i) {
    auto key = reader.read_str();
    if (!key) return invalid;
    // The size test comes first, so an empty key is not indexed and a longer key such as "td"
    // counts as unknown.
    const std::size_t letter = key->size() == 1 ? LETTERS.find((*key)[0]) : std::string_view::npos;
    if (letter == std::string_view::npos) {
      // The unknown value must still be consumed, or the next `read_str` would start inside it.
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
        // Nil is tried first; the bin read that follows relies on a failed `read_nil` leaving the
        // reader in place.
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
    // A repeated key sets the same bit again and its later value wins, so eleven entries with one
    // repeated still fail the check for (1 << 11) - 1 = 2047.
    seen |= 1u << letter;
  }
  if (seen != (1u << LETTERS.size()) - 1) return invalid;
  return adv;
}

// Hashes the same material as `resource_hash_of`, so for equal input the map hash is the first
// four bytes of that hash.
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
  // If no last hash is set, four zero bytes take its place, because `unpack` expects the resource
  // hash at offset 5 whenever the flag is 0xFF.
  if (hashmap_exhausted) append(out, last_map_hash.value_or(MapHash{}));
  append(out, resource_hash);
  for (const MapHash& hash : requested) append(out, hash);
  return out;
}

std::expected<ResourceRequest, ResourceError> ResourceRequest::unpack(ByteView payload) {
  if (payload.empty()) return std::unexpected(ResourceError::Kind::InvalidRequest);
  ResourceRequest request;
  // Any first byte other than 0xFF reads as not exhausted, not just 0x00.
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
  // Takes whole hashes while four bytes remain. In an exhausted request of 42 bytes the list
  // starts at 37: one hash is read up to 41, then 45 > 42 ends the loop and the last byte is left.
  for (; offset + MAP_HASH_LEN <= payload.size(); offset += MAP_HASH_LEN) {
    MapHash hash{};
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), MAP_HASH_LEN, hash.begin());
    request.requested.push_back(hash);
  }
  return request;
}

Bytes HashmapUpdate::pack() const {
  // The resource hash goes out raw, ahead of the msgpack part, so the array header always lands at
  // byte 32.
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
  // Accepts just the one-byte header for two elements (0x90 with 2 in its low bits). After this
  // check the header read below serves to step past that byte, so its result is dropped.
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

}  // namespace morva::mesh
