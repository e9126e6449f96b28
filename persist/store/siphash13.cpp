// SipHash-1-3 over a byte stream: full 8-byte little-endian blocks are compressed as they arrive,
// the remainder waits in `tail_`; the last block carries the total length modulo 256 in its top
// byte, as the reference algorithm does.
#include "persist/store/siphash13.hpp"

#include <bit>

namespace morva::persist::store {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
};

void sip_round(State& s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t key0, std::uint64_t key1)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t block) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= block;
  sip_round(s);
  s.v0 ^= block;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(ByteView bytes) {
  total_len_ += bytes.size();
  std::size_t i = 0;
  if (tail_len_ > 0) {
    while (tail_len_ < 8 && i < bytes.size()) tail_[tail_len_++] = bytes[i++];
    if (tail_len_ < 8) return;
    compress(load_le64(tail_.data()));
    tail_len_ = 0;
  }
  for (; i + 8 <= bytes.size(); i += 8) compress(load_le64(bytes.data() + i));
  for (; i < bytes.size(); ++i) tail_[tail_len_++] = bytes[i];
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t last = (total_len_ & 0xff) << 56;
  for (std::size_t i = 0; i < tail_len_; ++i) last |= std::uint64_t{tail_[i]} << (8 * i);
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= last;
  sip_round(s);
  s.v0 ^= last;
  s.v2 ^= 0xff;
  sip_round(s);
  sip_round(s);
  sip_round(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace morva::persist::store
