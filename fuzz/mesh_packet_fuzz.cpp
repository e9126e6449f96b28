// Fuzz target: mesh packets as they arrive on interfaces. Byte 0 sets the transport's options;
// then come frames, each behind two bytes whose top two bits name the interface (3 carries an
// access code) and whose low 14 bits give the length (the last frame may be cut short). Each
// frame is unpacked and, for announces, parsed and validated, then handed to one transport that
// keeps its state across the frames of the input.
// Properties: a packet that unpacks packs back to the same bytes when it fits the MTU; an
// announce that validates has a matching hash and signature and yields its identity.
#include "fuzz/fuzz_check.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/ifac.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-core/transport/memory_storage.hpp"
#include "mesh-core/transport/transport.hpp"

#include <memory>
#include <optional>
#include <string_view>

using morva::fuzz::check;
using namespace morva::mesh;

namespace {

constexpr InterfaceId kIfacInterface = 3;

const IfacConfig& access_code() {
  static const IfacConfig config = [] {
    constexpr std::string_view name = "fuzz-network";
    auto made = IfacConfig::create(morva::fuzz::as_bytes(name), std::nullopt, 8);
    check(made.has_value() && made->has_value(), "access code setup");
    return std::move(**made);
  }();
  return config;
}

void check_packet(morva::ByteView frame) {
  auto packet = Packet::unpack(frame);
  if (!packet) return;
  (void)Packet::packet_hash(frame);
  auto packed = packet->pack_to_vec();
  if (frame.size() + 3 <= MTU) {
    check(packed.has_value() && std::equal(packed->begin(), packed->end(), frame.begin(), frame.end()),
          "unpacked packet does not pack back to its bytes");
  }
  auto announce = parse_announce(*packet);
  if (!announce) return;
  (void)announce->debug_text();
  if (!validate_announce(*announce)) return;
  check(announce_hash_matches(*announce), "validated announce with a foreign hash");
  check(verify_announce_signature(*announce), "validated announce with a bad signature");
  check(announce_identity(*announce).has_value(), "validated announce without an identity");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  TransportConfig config;
  config.enable_transport = (data[0] & 1) != 0;
  config.announce_rate_target = (data[0] & 2) != 0 ? std::optional<TimeMs>(1000) : std::nullopt;
  Hash16 own{};
  own.fill(0x42);
  Transport transport(config, own, std::make_unique<MemoryStorage>());
  for (InterfaceId i = 0; i < 4; ++i) transport.interface_names()[i] = "if" + std::to_string(i);
  transport.interface_access_codes().emplace(kIfacInterface, access_code());

  TimeMs now = 1'000'000;
  std::size_t at = 1;
  while (at + 2 <= size) {
    const InterfaceId interface = data[at] >> 6;
    const std::size_t length = ((data[at] & 0x3F) << 8) | data[at + 1];
    at += 2;
    const morva::ByteView frame(data + at, std::min(length, size - at));
    at += frame.size();
    check_packet(frame);
    if (interface == kIfacInterface) {
      if (auto plain = ifac_verify(access_code(), frame)) check_packet(*plain);
    }
    (void)transport.handle_inbound(interface, frame, now);
    now += 700;
    transport.tick(now);
    (void)transport.take_events();
    (void)transport.take_actions();
  }
  return 0;
}
