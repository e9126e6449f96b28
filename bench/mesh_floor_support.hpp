// The crypto floor of one resource transfer, shared by the benchmarks that set a mesh transfer
// beside the work its protocol mandates: every hash and cipher pass on the bulk bytes, with the
// primitives alone. Over the data D (4 passes): the resource hash SHA-256(D ‖ random hash) on both
// ends, and SHA-256(D ‖ resource hash) for the sender's expected proof and the receiver's proof.
// Over the stream (the token of the random prefix and D): AES-256-CBC encryption and HMAC-SHA256
// by the sender, the HMAC check and AES-256-CBC decryption by the receiver. Over each 464-byte
// part (5 passes): the map hash on both ends, and the packet hash of its link packet three times
// (the sender's duplicate-set entry, the receiver's duplicate check, the receiver's check of the
// re-packed form). Left out: the control packets (advertisement, about one request per window,
// proof), each a small token of its own. Benchmark code only.
#pragma once

#include "mesh-core/crypto/token.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/resource/resource.hpp"
#include "morva-crypto/primitives.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace morva::mesh::bench {

class ResourceCryptoFloor {
 public:
  explicit ResourceCryptoFloor(ByteView data)
      : data_(data.begin(), data.end()),
        key_(random_.array<TOKEN_KEY_SIZE>()),
        iv_(random_.array<TOKEN_IV_SIZE>()),
        random_hash_(random_.array<4>()),
        plaintext_(RESOURCE_RANDOM_PREFIX_LEN + data.size()),
        stream_(token_length(plaintext_.size())),
        packet_(PACKET_HEADER + SDU) {
    std::copy(data_.begin(), data_.end(), plaintext_.begin() + RESOURCE_RANDOM_PREFIX_LEN);
  }

  // One transfer's passes, sender and receiver.
  void run() {
    const ByteView mac_key = ByteView(key_).first(32);
    const crypto::FixedView<32> aes_key(key_.data() + 32, 32);
    const crypto::FixedView<16> aes_iv(iv_.data(), 16);
    // Sender.
    const Hash32 resource_hash = crypto::sha256_concat({data_, random_hash_});
    benchmark::DoNotOptimize(crypto::sha256_concat({data_, resource_hash}));
    std::copy(iv_.begin(), iv_.end(), stream_.begin());
    const std::size_t signed_length = stream_.size() - TOKEN_TAG_SIZE;
    auto encrypted = crypto::aes256cbc_encrypt_into(
        aes_key, aes_iv, plaintext_,
        std::span(stream_).subspan(TOKEN_IV_SIZE, signed_length - TOKEN_IV_SIZE));
    benchmark::DoNotOptimize(encrypted);
    const ByteView signed_part = ByteView(stream_).first(signed_length);
    const auto tag = crypto::hmac_sha256(mac_key, signed_part);
    std::copy(tag.begin(), tag.end(), stream_.begin() + static_cast<std::ptrdiff_t>(signed_length));
    for (std::size_t offset = 0; offset < stream_.size(); offset += SDU) {
      const ByteView part = ByteView(stream_).subspan(offset, std::min(SDU, stream_.size() - offset));
      benchmark::DoNotOptimize(crypto::sha256_concat({part, random_hash_}));
      std::copy(part.begin(), part.end(), packet_.begin() + PACKET_HEADER);
      const ByteView packed = ByteView(packet_).first(PACKET_HEADER + part.size());
      benchmark::DoNotOptimize(Packet::packet_hash(packed));
      // Receiver.
      benchmark::DoNotOptimize(Packet::packet_hash(packed));
      benchmark::DoNotOptimize(Packet::packet_hash(packed));
      benchmark::DoNotOptimize(crypto::sha256_concat({part, random_hash_}));
    }
    const auto check = crypto::hmac_sha256(mac_key, signed_part);
    benchmark::DoNotOptimize(crypto::constant_time_equal(check, ByteView(stream_).last(TOKEN_TAG_SIZE)));
    auto decrypted = crypto::aes256cbc_decrypt_into(
        aes_key, aes_iv, ByteView(stream_).subspan(TOKEN_IV_SIZE, signed_length - TOKEN_IV_SIZE),
        std::span(stream_).subspan(TOKEN_IV_SIZE, signed_length - TOKEN_IV_SIZE));
    benchmark::DoNotOptimize(decrypted);
    const ByteView received =
        ByteView(stream_).subspan(TOKEN_IV_SIZE + RESOURCE_RANDOM_PREFIX_LEN, data_.size());
    benchmark::DoNotOptimize(crypto::sha256_concat({received, random_hash_}) == resource_hash);
    benchmark::DoNotOptimize(crypto::sha256_concat({received, resource_hash}));
  }

 private:
  static constexpr std::size_t SDU = MDU;                     // resource part size of a 500-byte MTU
  static constexpr std::size_t PACKET_HEADER = HEADER1_SIZE;  // flags, hops, link id, context

  DeterministicRandomSource random_{7};
  Bytes data_;
  std::array<std::uint8_t, TOKEN_KEY_SIZE> key_;
  std::array<std::uint8_t, TOKEN_IV_SIZE> iv_;
  std::array<std::uint8_t, 4> random_hash_;
  Bytes plaintext_;
  Bytes stream_;
  Bytes packet_;
};

// A connected loopback TCP pair (writer, reader), Nagle off on both; both -1 on failure.
inline std::pair<int, int> loopback_tcp_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return {-1, -1};
  }
  const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(writer);
    ::close(listener);
    return {-1, -1};
  }
  const int reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int on = 1;
  ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(reader, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {writer, reader};
}

// One leg of a hop between two nodes at its least: a small frame written to a loopback TCP
// socket and read by a thread blocked on the other end, which answers at once. `leg_seconds`
// times `legs` legs in turn and gives one leg's time (negative when the pair failed).
class LoopbackLegs {
 public:
  LoopbackLegs() {
    const auto [a, b] = loopback_tcp_pair();
    near_ = a;
    far_ = b;
    if (near_ < 0 || far_ < 0) return;
    echo_ = std::thread([this] {
      std::uint8_t frame[64];
      while (::read(far_, frame, sizeof frame) > 0)
        if (::write(far_, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) break;
    });
  }
  LoopbackLegs(const LoopbackLegs&) = delete;
  LoopbackLegs& operator=(const LoopbackLegs&) = delete;
  ~LoopbackLegs() {
    if (near_ >= 0) ::shutdown(near_, SHUT_RDWR);
    if (echo_.joinable()) echo_.join();
    if (near_ >= 0) ::close(near_);
    if (far_ >= 0) ::close(far_);
  }

  double leg_seconds(int legs) {
    if (near_ < 0 || far_ < 0 || !echo_.joinable()) return -1;
    std::uint8_t frame[64] = {};
    const auto t0 = std::chrono::steady_clock::now();
    for (int leg = 0; leg < legs; leg += 2) {
      if (::write(near_, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) return -1;
      std::size_t got = 0;
      while (got < sizeof frame) {
        const ssize_t n = ::read(near_, frame + got, sizeof frame - got);
        if (n <= 0) return -1;
        got += static_cast<std::size_t>(n);
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return seconds / (legs + legs % 2);
  }

 private:
  int near_ = -1;
  int far_ = -1;
  std::thread echo_;
};

}  // namespace morva::mesh::bench
