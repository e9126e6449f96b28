// Mesh packet codec and link encryption, beside the raw primitives in the same run: packing and
// parsing a full-size packet, the packet hash beside one SHA-256, and link token encryption /
// decryption (and a whole encrypted link data packet) beside AES-256-CBC + HMAC-SHA256 called
// directly through morva-crypto; the bzip2 encoder beside libbz2's, the same data to the same
// stream format (block size 9).
#include "mesh-core/crypto/token.hpp"
#include "mesh-core/link/link.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/resource/resource.hpp"
#include "morva-crypto/primitives.hpp"

#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <string>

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

// What a resource compresses: an envelope's JSON around a base64 ML-DSA-65 signature (Arg 0, about
// 5.8 KB), or 1 MB of records (Arg 1).
Bytes compression_input(std::int64_t which) {
  std::uint32_t state = 7;
  const auto draw = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  static constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  const auto base64 = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) text += BASE64[draw() % 64];
  };
  if (which == 0) {
    text += R"({"envelope_version":1,"kind":"trace.batch","recipient":"bob","sender":"alice","sent_at":)"
            R"("2026-12-28T10:00:00.000Z","payload":{"events":[)";
    for (int i = 0; i < 6; ++i) {
      text += R"({"id":")";
      base64(22);
      text += R"(","note":"a component finished its step and reported \"ok\"","t":"2026-12-28T10:00:0)";
      text += std::to_string(i) + R"(Z"},)";
    }
    text += R"(]},"signature":{"ed25519":")";
    base64(88);
    text += R"(","ml_dsa_65":")";
    base64(4412);
    text += R"("}})";
  } else {
    while (text.size() < 1'000'000) {
      text += R"({"id":)" + std::to_string(draw()) + R"(,"name":"record )" + std::to_string(draw() % 1000) +
              R"(","score":)" + std::to_string(draw() % 100) + "." + std::to_string(draw() % 100) +
              R"(,"tags":["a","b"]},)";
    }
  }
  return {text.begin(), text.end()};
}

void BM_Bzip2Compress(benchmark::State& state) {
  const Bytes input = compression_input(state.range(0));
  std::size_t produced = 0;
  for (auto _ : state) {
    auto out = bzip2_compress(input);
    produced = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["ratio"] = static_cast<double>(produced) / static_cast<double>(input.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Bzip2Compress)->Arg(0)->Arg(1);

void BM_RawLibbz2Compress(benchmark::State& state) {
  Bytes input = compression_input(state.range(0));
  Bytes out(input.size() + input.size() / 100 + 601);
  unsigned int produced = 0;
  for (auto _ : state) {
    produced = static_cast<unsigned int>(out.size());
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &produced,
                             reinterpret_cast<char*>(input.data()), static_cast<unsigned int>(input.size()),
                             9, 0, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ratio"] = static_cast<double>(produced) / static_cast<double>(input.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_RawLibbz2Compress)->Arg(0)->Arg(1);

}  // namespace
