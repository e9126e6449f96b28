// Fuzz target: the resource messages a link peer sends, driven through one receiving transfer.
// The input is a run of records, each a kind byte, a big-endian 16-bit length and that many
// bytes (the last may be cut short): an advertisement (starts a new transfer), a part, a hashmap
// update, a request, a cancel, a time step, an assembly with the fixed session key, or a bzip2
// stream. Every record's bytes are also walked as msgpack values.
// Properties: what unpacks packs to a form that unpacks to the same; an assembled transfer can
// be proved; skipping msgpack values always moves forward inside the input.
#include "fuzz/fuzz_check.hpp"
#include "mesh-core/resource/incoming.hpp"
#include "mesh-core/resource/msgpack.hpp"
#include "mesh-core/resource/resource.hpp"

#include <algorithm>
#include <optional>

using morva::fuzz::check;
using namespace morva::mesh;

namespace {

constexpr std::size_t kSdu = 464;
constexpr std::size_t kLinkMdu = 431;
constexpr std::uint64_t kMaxSize = 1 << 20;

const morva::Bytes& session_key() {
  static const morva::Bytes key = [] {
    morva::Bytes k(64);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  return key;
}

void walk_msgpack(morva::ByteView bytes) {
  msgpack::Reader reader(bytes);
  while (!reader.at_end()) {
    const std::size_t before = reader.position();
    if (!reader.skip_value()) break;
    check(reader.position() > before && reader.position() <= bytes.size(), "msgpack skip went astray");
  }
}

void advertisement_round_trip(const ResourceAdvertisement& adv) {
  const auto again = ResourceAdvertisement::unpack(adv.pack());
  check(again.has_value() && *again == adv, "advertisement does not survive pack and unpack");
}

void request_round_trip(morva::ByteView bytes) {
  auto request = ResourceRequest::unpack(bytes);
  if (!request) return;
  const morva::Bytes packed = request->pack();
  auto again = ResourceRequest::unpack(packed);
  check(again.has_value() && again->pack() == packed, "request does not survive pack and unpack");
  check(request->hashmap_exhausted == request->last_map_hash.has_value(), "exhausted flag without its hash");
}

void hmu_round_trip(morva::ByteView bytes) {
  auto update = HashmapUpdate::unpack(bytes);
  if (!update) return;
  const morva::Bytes packed = update->pack();
  auto again = HashmapUpdate::unpack(packed);
  check(again.has_value() && again->pack() == packed, "hashmap update does not survive pack and unpack");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<IncomingResource> resource;
  std::uint64_t now = 1000;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t kind = data[at] % 8;
    const std::size_t length = (static_cast<std::size_t>(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    const morva::ByteView bytes(data + at, std::min(length, size - at));
    at += bytes.size();
    walk_msgpack(bytes);
    switch (kind) {
      case 0: {
        auto adv = ResourceAdvertisement::unpack(bytes);
        if (!adv) break;
        advertisement_round_trip(*adv);
        auto started = IncomingResource::from_advertisement(*adv, kLinkMdu, kSdu, now, kMaxSize);
        if (started) resource.emplace(std::move(started->first));
        break;
      }
      case 1:
        if (resource) (void)resource->receive_part(bytes, now);
        break;
      case 2:
        hmu_round_trip(bytes);
        if (resource) (void)resource->handle_hmu(bytes);
        break;
      case 3:
        request_round_trip(bytes);
        if (resource) (void)resource->request_next();
        break;
      case 4:
        if (resource) (void)resource->handle_cancel(bytes);
        break;
      case 5:
        now += bytes.empty() ? 1 : std::uint64_t{bytes[0]} * 1000;
        if (resource) {
          (void)resource->check_timeout(now, 100);
          (void)resource->next_deadline(100);
          (void)resource->progress();
        }
        break;
      case 6:
        if (resource) {
          const bool was_complete_before = resource->state() == IncomingResourceState::Complete;
          auto assembled = resource->assemble(session_key());
          if (assembled && !was_complete_before) {
            check(resource->prove().has_value(), "assembled resource cannot be proved");
          }
        }
        break;
      default:
        (void)bzip2_decompress(bytes, bytes.empty() ? 0 : std::uint64_t{bytes[0]} << 4, kMaxSize);
        break;
    }
  }
  return 0;
}
