// JSON declarations of the key-exchange handshake messages: `algorithm` a string, the ephemeral
// key an array of exactly 32 numbers, the ciphertext an array of numbers 0..255.
#include "base/json/record.hpp"
#include "morva-crypto/hybrid_kex.hpp"

using morva::crypto::ClassicalHandshakeMsg;
using morva::crypto::HybridHandshakeMsg;

template <>
struct morva::json::Record<HybridHandshakeMsg> {
  static constexpr std::string_view name = "HybridHandshakeMsg";
  static constexpr auto fields = std::tuple{
      required("algorithm", &HybridHandshakeMsg::algorithm),
      required("x25519_ephemeral_pub", &HybridHandshakeMsg::x25519_ephemeral_pub),
      required("mlkem768_ciphertext", &HybridHandshakeMsg::mlkem768_ciphertext),
  };
};

template <>
struct morva::json::Record<ClassicalHandshakeMsg> {
  static constexpr std::string_view name = "ClassicalHandshakeMsg";
  static constexpr auto fields = std::tuple{
      required("algorithm", &ClassicalHandshakeMsg::algorithm),
      required("x25519_ephemeral_pub", &ClassicalHandshakeMsg::x25519_ephemeral_pub),
  };
};

template struct morva::json::Codecs<HybridHandshakeMsg>;
template struct morva::json::Codecs<ClassicalHandshakeMsg>;
