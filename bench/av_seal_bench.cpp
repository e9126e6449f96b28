// AV chunk sealing beside raw AES-256-GCM of the same frames: the sealing pays two AEAD passes
// (inner under the epoch key, outer under the transit key) plus the header and two nonces drawn
// from the operating system's generator, so the ratio to one raw pass is expected near two for
// large frames (the draws weigh on small ones). Each seal builds the whole wire
// in one buffer (the outer layer sealed in place over the inner one): two buffers of a large frame
// alive at once used to push every seal onto fresh mappings from the allocator, which cost far more
// than the cipher. Compare the bytes/s columns.
#include "edge/av/av_frame.hpp"
#include "morva-crypto/primitives.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace morva;
using namespace morva::edge::av;

AvKey key_of(std::uint8_t v) {
  AvKey k{};
  k.fill(v);
  return k;
}

void BM_SealAvChunk(benchmark::State& state) {
  const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5a);
  const AvKey transit = key_of(1), dek = key_of(2);
  const Bytes link{'l', 'i', 'n', 'k'};
  ChunkHeader header{key_of(3), 1, 0, CODEC_AV1_SVC, {1, 1, 1}};
  for (auto _ : state) {
    auto sealed = seal_av_chunk(frame, transit, link, header.chunk_seq, dek, header);
    benchmark::DoNotOptimize(sealed);
    ++header.chunk_seq;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawAes256Gcm(benchmark::State& state) {
  const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5a);
  const AvKey key = key_of(1);
  std::array<std::uint8_t, 12> nonce{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(n >> (8 * i));
    auto sealed = crypto::aes256gcm_seal(key, nonce, frame);
    benchmark::DoNotOptimize(sealed);
    ++n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SealAvChunk)->Arg(1200)->Arg(16 * 1024)->Arg(256 * 1024);
BENCHMARK(BM_RawAes256Gcm)->Arg(1200)->Arg(16 * 1024)->Arg(256 * 1024);

}  // namespace
