// Alias validation, the two injective key-id encodings and a UTF-8 check.
#include "morva-keyring/storage/file_names.hpp"

#include "base/text_forms.hpp"

namespace morva::keyring {
namespace {

constexpr std::size_t MAX_ALIAS_LEN = 128;

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

template <typename IsPlain>
std::string percent_encode(std::string_view text, IsPlain is_plain) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence starting at `i`, or 0 when it is malformed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;                                  // overlong, too big
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;  // surrogate
  return len;
}

}  // namespace

KeyringResult<void> validate_alias(std::string_view alias) {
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
    if (encoded.size() - i < 3) return std::nullopt;
    int hi = hex_value(encoded[i + 1]);
    int lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
    i += 2;
  }
  if (encode(out) != encoded) return std::nullopt;
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace morva::keyring
