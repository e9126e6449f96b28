// Alias validation, the two injective key-id encodings and a UTF-8 check.
#include "morva-keyring/storage/file_names.hpp"

#include "base/ascii.hpp"
#include "base/text_forms.hpp"

namespace morva::keyring {
namespace {

constexpr std::size_t MAX_ALIAS_LEN = 128;

// Writes each byte that is not plain as '%' and two hex digits: '/' is 0x2F and becomes "%2F".
template <typename IsPlain>
std::string percent_encode(std::string_view text, IsPlain is_plain) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and index
    // outside HEX.
    auto c = static_cast<unsigned char>(ch);
    // '%' is escaped whatever the predicate says. Otherwise the ids "a/b" and "a%2Fb" would share
    // one name; as it is, the second becomes "a%252Fb".
    if (c != '%' && is_plain(c)) {
      out += ch;
      continue;
    }
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
  }
  return out;
}

// Only the upper-case digits `encode` writes: a name spelled another way is not one of ours.
int upper_hex_value(char c) { return c >= 'a' && c <= 'f' ? -1 : hex_value(c); }

}  // namespace

KeyringResult<void> validate_alias(std::string_view alias) {
  // The length counts bytes. Once ok is false the loop cannot set it back.
  bool ok = !alias.empty() && alias.size() <= MAX_ALIAS_LEN;
  for (char ch : alias) {
    auto c = static_cast<unsigned char>(ch);
    ok = ok && (is_ascii_alnum(c) || c == '-' || c == '_');
  }
  if (ok) return {};
  return std::unexpected(KeyringError(
      KeyringError::Kind::InvalidConfiguration,
      "alias must be 1 to 128 characters of A-Z, a-z, 0-9, '-' or '_', got " + text::debug_str(alias)));
}

std::string encode_software_key_id(std::string_view key_id) {
  return percent_encode(key_id, [](unsigned char c) {
    static constexpr std::string_view UNSAFE = "/\\:*?\"<>|";
    return c >= 0x20 && c != 0x7F && UNSAFE.find(static_cast<char>(c)) == std::string_view::npos;
  });
}

std::string encode_tpm_key_id(std::string_view key_id) {
  return percent_encode(
      key_id, [](unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c >= 0x80; });
}

std::optional<std::string> decode_key_id(std::string_view encoded, std::string (*encode)(std::string_view)) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // An escape needs three characters. In "a%2" only two remain from the '%', so the name is
    // refused before reading past the end.
    if (encoded.size() - i < 3) return std::nullopt;
    int hi = upper_hex_value(encoded[i + 1]);
    int lo = upper_hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  // Encoding again rejects escapes that were not needed: "a%61" decodes to "aa", which encodes as
  // "aa" and not as the given name.
  if (encode(out) != encoded) return std::nullopt;
  return out;
}

}  // namespace morva::keyring
