// derive_key_id. The slug keeps ASCII letters and digits of the label's full Unicode lower-case
// form and turns every run of anything else into one dash. Only two non-ASCII characters have a
// lower-case form that contains an ASCII letter (U+0130 -> "i" + U+0307, U+212A KELVIN SIGN -> "k"),
// so those are the only non-ASCII characters that need a table here.
#include "morva-verify-core/key_id.hpp"

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::verify {
std::string derive_key_id(std::string_view label, ByteView public_key) {
  const auto digest = crypto::sha256(public_key);
  std::string suffix = base32_encode_unpadded(digest).substr(0, 10);
  for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  std::string slug;
  auto push_other = [&] {
    if (!slug.empty() && slug.back() != '-') slug += '-';
  };
  auto push_ascii = [&](char32_t c) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      slug += static_cast<char>(c);
    else
      push_other();
  };
  for (std::size_t i = 0; i < label.size();) {
    const char32_t c = decode_utf8(label, i);
    if (c < 0x80) {
      push_ascii(c);
    } else if (c == 0x0130) {  // lower-cases to "i" followed by a combining dot above
      push_ascii('i');
      push_other();
    } else if (c == 0x212A) {  // KELVIN SIGN lower-cases to "k"
      push_ascii('k');
    } else {
      push_other();
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "id-" + suffix : slug + "-" + suffix;
}

}  // namespace morva::verify
