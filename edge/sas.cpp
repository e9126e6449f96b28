// The derivation from both keys, then words 11 bits at a time or digits from the first 8 bytes.
// The 64 key bytes are sorted one by one, which makes the result the same on both ends.
#include "edge/sas.hpp"

#include "base/big_endian.hpp"
#include "morva-crypto/primitives.hpp"

#include <algorithm>

namespace morva::edge {

namespace {

// There are 2048 entries, 2^11, so an 11-bit index can't run past the table.
constexpr std::array<std::string_view, 2048> WORDS{
#include "edge/bip39_english.inc"
};

}  // namespace

SasDigest derive_peer_sas(const SasKey& a, const SasKey& b) {
  std::array<std::uint8_t, 64 + PEER_SAS_TAG.size()> input{};
  std::copy(a.begin(), a.end(), input.begin());
  std::copy(b.begin(), b.end(), input.begin() + 32);
  std::sort(input.begin(), input.begin() + 64);
  // The tag goes in after the sort, which covers only the first 64 bytes, so it keeps its own byte
  // order.
  std::copy(PEER_SAS_TAG.begin(), PEER_SAS_TAG.end(), input.begin() + 64);
  return crypto::sha256(input);
}

std::expected<std::vector<std::string>, EdgeError> peer_sas(const SasKey& a, const SasKey& b,
                                                            std::size_t count) {
  // 23 words use 253 of the digest's 256 bits; a 24th would need 264.
  if (count < 1 || count > 23)
    return std::unexpected(
        EdgeError::config("peer_sas words must be in 1..=23, got " + std::to_string(count)));
  const SasDigest digest = derive_peer_sas(a, b);
  // Word 22 starts at bit 242 and loads bytes 30, 31 and 32; the last is past the digest and reads
  // as 0.
  const auto at = [&](std::size_t i) -> std::uint32_t { return i < digest.size() ? digest[i] : 0; };
  std::vector<std::string> words;
  words.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t bit = 11 * i;
    const std::uint32_t window = (at(bit / 8) << 16) | (at(bit / 8 + 1) << 8) | at(bit / 8 + 2);
    // For i = 1, bit is 11: the window starts at byte 1 and shifts by 10, leaving digest bits 11
    // to 21.
    words.emplace_back(WORDS[(window >> (13 - bit % 8)) & 0x7ff]);
  }
  return words;
}

std::expected<std::string, EdgeError> peer_sas_digits(const SasKey& a, const SasKey& b, std::size_t count) {
  // 10^19 still fits in 64 bits; 10^20 would overflow modulus.
  if (count < 1 || count > 19) {
    return std::unexpected(
        EdgeError::config("peer_sas_digits digits must be in 1..=19, got " + std::to_string(count)));
  }
  const SasDigest digest = derive_peer_sas(a, b);
  const std::uint64_t n = load_be64(digest);
  std::uint64_t modulus = 1;
  for (std::size_t i = 0; i < count; ++i) modulus *= 10;
  std::string digits = std::to_string(n % modulus);
  // The remainder has at most count digits, so the subtraction can't wrap: 4217 with count 6 gives
  // 004217.
  return std::string(count - digits.size(), '0') + digits;
}

}  // namespace morva::edge
