// JSON declarations of WireBallot and the two handshake messages in base64, and the ballot order.
#include "persist/records/signing/signature_records.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::required;

// The order of this tuple matters as well as the names: an array such as
// [3,"2026-01-02T03:04:05.120Z","AB"] fills weight, time and hash by position, and written objects
// list their members in the same order. Moving an entry changes how existing array input is read.
template <>
struct morva::json::Record<rec::WireBallot> {
  using T = rec::WireBallot;
  static constexpr std::string_view name = "WireBallot";
  static constexpr auto fields = std::tuple{
      required("quorum_weight", &T::quorum_weight),
      required("signed_timestamp", &T::signed_timestamp),
      required("canonical_bytes_hash", &T::canonical_bytes_hash),
  };
};

template <>
struct morva::json::Record<rec::HybridHandshakeMsgB64> {
  using T = rec::HybridHandshakeMsgB64;
  static constexpr std::string_view name = "HybridHandshakeMsgB64";
  static constexpr auto fields = std::tuple{
      required("algorithm", &T::algorithm),
      required("x25519_ephemeral_pub_b64", &T::x25519_ephemeral_pub_b64),
      required("mlkem768_ciphertext_b64", &T::mlkem768_ciphertext_b64),
  };
};

template <>
struct morva::json::Record<rec::ClassicalHandshakeMsgB64> {
  using T = rec::ClassicalHandshakeMsgB64;
  static constexpr std::string_view name = "ClassicalHandshakeMsgB64";
  static constexpr auto fields = std::tuple{
      required("algorithm", &T::algorithm),
      required("x25519_ephemeral_pub_b64", &T::x25519_ephemeral_pub_b64),
  };
};

// The header declares these three instantiations extern, so other translation units rely on the
// definitions emitted here. They stay below the Record specialisations, which have to be declared
// before anything instantiates them.
template struct morva::json::Codecs<rec::WireBallot>;
template struct morva::json::Codecs<rec::HybridHandshakeMsgB64>;
template struct morva::json::Codecs<rec::ClassicalHandshakeMsgB64>;

namespace morva::persist::records {

int verify_coord_compare_for_merge(const WireBallot& a, const WireBallot& b) {
  if (a.quorum_weight != b.quorum_weight) return a.quorum_weight > b.quorum_weight ? -1 : 1;
  if (a.signed_timestamp != b.signed_timestamp) return a.signed_timestamp > b.signed_timestamp ? -1 : 1;
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  const int order = a.canonical_bytes_hash.compare(b.canonical_bytes_hash);
  if (order == 0) return 0;
  // compare() promises only a sign, not a magnitude, so the result is reduced to -1 or 1. Callers
  // may then negate it to get the answer for swapped arguments.
  return order < 0 ? -1 : 1;
}

}  // namespace morva::persist::records
