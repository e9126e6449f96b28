// Mesh packet codec and link encryption, beside the raw primitives in the same run: packing and
// parsing a full-size packet, the packet hash beside one SHA-256, and link token encryption /
// decryption (and a whole encrypted link data packet) beside AES-256-CBC + HMAC-SHA256 called
// directly through morva-crypto.
#include "mesh-core/crypto/token.hpp"
#include "mesh-core/link/link.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-core/random.hpp"
#include "morva-crypto/primitives.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace morva;
using namespace morva::mesh;

constexpr std::size_t PAYLOAD = 431;  // the link MDU of a 500-byte MTU

Packet sample_packet() {
  Packet packet;
  packet.header_type = HeaderType::Header2;
  packet.transport_id = Hash16{};
  packet.destination_hash.bytes.fill(0x42);
  packet.context = PacketContext::Request;
  packet.data = PacketData::inline_copy(Bytes(PAYLOAD, 0x5A));
  return packet;
}

void BM_PacketPack(benchmark::State& state) {
  const Packet packet = sample_packet();
  std::array<std::uint8_t, MTU> buffer{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet.pack(buffer));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (PAYLOAD + HEADER2_SIZE));
}
BENCHMARK(BM_PacketPack);

void BM_PacketUnpack(benchmark::State& state) {
  const Bytes packed = *sample_packet().pack_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(Packet::unpack(packed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed.size()));
}
BENCHMARK(BM_PacketUnpack);

void BM_PacketHash(benchmark::State& state) {
  const Bytes packed = *sample_packet().pack_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(Packet::packet_hash(packed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed.size()));
}
BENCHMARK(BM_PacketHash);

void BM_RawSha256SamePacket(benchmark::State& state) {
  const Bytes packed = *sample_packet().pack_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(packed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed.size()));
}
BENCHMARK(BM_RawSha256SamePacket);

struct Keys {
  std::array<std::uint8_t, 64> key{};
  std::array<std::uint8_t, 16> iv{};
  Keys() {
    key.fill(0x11);
    iv.fill(0x22);
  }
};

void BM_TokenEncrypt(benchmark::State& state) {
  const Keys k;
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  Bytes out(token_length(plaintext.size()));
  for (auto _ : state) benchmark::DoNotOptimize(token_encrypt(k.key, k.iv, plaintext, out));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TokenEncrypt)->Arg(PAYLOAD)->Arg(16384);

void BM_RawAesCbcHmacEncrypt(benchmark::State& state) {
  const Keys k;
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  const crypto::FixedView<32> aes_key(k.key.data() + 32, 32);
  const ByteView mac_key = ByteView(k.key).first(32);
  for (auto _ : state) {
    auto ciphertext = *crypto::aes256cbc_encrypt(aes_key, k.iv, plaintext);
    benchmark::DoNotOptimize(crypto::hmac_sha256(mac_key, ciphertext));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawAesCbcHmacEncrypt)->Arg(PAYLOAD)->Arg(16384);

void BM_TokenDecrypt(benchmark::State& state) {
  const Keys k;
  const Bytes token = *token_encrypt(k.key, k.iv, Bytes(static_cast<std::size_t>(state.range(0)), 0x61));
  Bytes out(token.size());
  for (auto _ : state) benchmark::DoNotOptimize(token_decrypt(k.key, token, out));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TokenDecrypt)->Arg(PAYLOAD)->Arg(16384);

void BM_RawHmacAesCbcDecrypt(benchmark::State& state) {
  const Keys k;
  const Bytes token = *token_encrypt(k.key, k.iv, Bytes(static_cast<std::size_t>(state.range(0)), 0x61));
  const crypto::FixedView<32> aes_key(k.key.data() + 32, 32);
  const ByteView mac_key = ByteView(k.key).first(32);
  const ByteView signed_part = ByteView(token).first(token.size() - 32);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::hmac_sha256(mac_key, signed_part));
    benchmark::DoNotOptimize(crypto::aes256cbc_decrypt(aes_key, k.iv, signed_part.subspan(16)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawHmacAesCbcDecrypt)->Arg(PAYLOAD)->Arg(16384);

// A whole encrypted link data packet: IV draw, token, header.
void BM_LinkDataPacket(benchmark::State& state) {
  DeterministicRandomSource random(1);
  Link link;
  link.status = LinkStatus::Active;
  link.derived_key = SessionKey();
  const Bytes payload(PAYLOAD, 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(link.build_data_packet(payload, 0x00, random));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * PAYLOAD);
}
BENCHMARK(BM_LinkDataPacket);

}  // namespace
