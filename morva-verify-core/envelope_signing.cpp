// The two signature members are dropped from a copy; the input is left as it is.
#include "morva-verify-core/envelope_signing.hpp"

#include "base/byte_strings.hpp"
#include "base/text_forms.hpp"

#include <fmt/format.h>

#include <string>

namespace morva::verify {

namespace {
constexpr std::size_t SHOWN_TEXT_MAX = 64;
}  // namespace

Bytes canonicalize_envelope_for_signing(json::Value envelope) {
  std::string text;
  text.reserve(256);
  if (envelope.is_object()) {
    json::Object& members = envelope.as_object();
    members.erase("signature");
    members.erase("signature_pqc");
  }
  json::write_canonical_json(text, envelope);
  return to_bytes(text);
}

std::expected<Timestamp, std::string> read_signed_sent_at(std::string_view text) {
  // The text comes from outside: shown escaped, and a long one (a fraction of many digits reads)
  // by its length.
  const std::string shown =
      text.size() <= SHOWN_TEXT_MAX ? text::debug_str(text) : fmt::format("of {} bytes", text.size());
  auto instant = parse_rfc3339(text, Rfc3339Reading::strict);
  if (!instant)
    return std::unexpected(
        fmt::format("sent_at {} is not an RFC 3339 date and time: {}", shown, instant.error().message()));
  std::string signed_form = to_rfc3339(*instant);
  if (signed_form != text)
    return std::unexpected(
        fmt::format("sent_at {} is not written in its signed form \"{}\"", shown, signed_form));
  return *instant;
}

}  // namespace morva::verify
