#include "mesh-core/ifac.hpp"

#include "base/byte_strings.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

IfacConfig make(std::optional<std::string_view> name, std::optional<std::string_view> pass,
                std::uint64_t size) {
  std::optional<ByteView> n;
  std::optional<ByteView> p;
  if (name) n = bytes_of(*name);
  if (pass) p = bytes_of(*pass);
  return **IfacConfig::create(n, p, size);
}

Bytes sample_packet(std::size_t n) {
  Bytes packet(n);
  for (std::size_t i = 0; i < n; ++i) packet[i] = static_cast<std::uint8_t>(i * 13 + 1);
  packet[0] = 0x08;
  return packet;
}

TEST(Ifac, ApplyInsertsCodeAndVerifyRestores) {
  const IfacConfig config = make("mesh-net", "secret", 8);
  const Bytes packet = sample_packet(20);
  const Bytes coded = *ifac_apply(config, packet);
  ASSERT_EQ(coded.size(), 28u);
  EXPECT_NE(coded[0] & 0x80, 0);
  const auto signature = *config.identity.sign(packet);
  EXPECT_TRUE(std::equal(coded.begin() + 2, coded.begin() + 10, signature.end() - 8));
  EXPECT_EQ(*ifac_verify(config, coded), packet);
}

TEST(Ifac, VerifyFailures) {
  const IfacConfig config = make("mesh-net", "secret", 16);
  const Bytes coded = *ifac_apply(config, sample_packet(40));
  EXPECT_EQ(ifac_verify(make("mesh-net", "other", 16), coded).error().kind(),
            IfacError::Kind::VerificationFailed);
  Bytes unflagged = coded;
  unflagged[0] &= 0x7F;
  EXPECT_EQ(ifac_verify(config, unflagged).error().message(), "MissingIfacFlag");
  // Length is checked before the flag.
  EXPECT_EQ(ifac_verify(config, Bytes(17, 0x00)).error().kind(), IfacError::Kind::PacketTooShort);
  Bytes corrupted = coded;
  corrupted.back() ^= 1;
  EXPECT_EQ(ifac_verify(config, corrupted).error().kind(), IfacError::Kind::VerificationFailed);
  EXPECT_EQ(ifac_apply(config, Bytes{1}).error().kind(), IfacError::Kind::PacketTooShort);
}

TEST(Ifac, KeyDerivationInputs) {
  EXPECT_EQ(make("same", std::nullopt, 8).key, make(std::nullopt, "same", 8).key);
  EXPECT_NE(make("a", "b", 8).key, make("b", "a", 8).key);
  EXPECT_FALSE(*IfacConfig::create(bytes_of("x"), std::nullopt, 0));
  EXPECT_EQ(IfacConfig::create(bytes_of("x"), std::nullopt, 65).error().kind(),
            IfacError::Kind::SizeTooSmall);
  EXPECT_TRUE(IfacConfig::create(bytes_of("x"), std::nullopt, 64));
}

}  // namespace
}  // namespace morva::mesh
