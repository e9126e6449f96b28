// An external-probe body passes the content check as it is, carrying no bytes of its own; a
// signature that is not 64 bytes of base64 or does not verify is simply false; an unknown legal
// basis is the standard class.
#include "edge/inbound_support.hpp"

#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::edge {

std::expected<void, InboundVerifyError> check_content_body(std::string_view body_text,
                                                           std::uint64_t max_bytes) {
  using K = InboundVerifyError::Kind;
  // A body of kind "external" is accepted here, before any size or digest check; a probe that
  // fails to read or finds another kind falls through to the full parse, which then reports the
  // error.
  if (auto probe = wire::read_body<wire::KindProbe>(body_text); probe && probe->kind == "external") return {};
  auto body = wire::read_body<wire::ContentBody>(body_text);
  if (!body)
    return std::unexpected(
        InboundVerifyError::of(K::SchemaInvalid, "ContentBody body parse: " + body.error().text()));
  // The limit counts the content bytes after parsing, not the length of the JSON text, and is
  // inclusive: with a limit of 16, 16 bytes pass and 17 fail. It is tested before hashing, so an
  // oversized body costs no digest.
  if (body->bytes.size() > max_bytes) {
    return std::unexpected(InboundVerifyError::body_too_large(body->bytes.size(), max_bytes));
  }
  const auto computed = crypto::sha256(body->bytes);
  if (computed != body->sha256) {
    return std::unexpected(
        InboundVerifyError::content_integrity(hex_encode(body->sha256), hex_encode(computed)));
  }
  return {};
}

std::optional<std::array<std::uint8_t, 32>> parse_sha256_hex(std::string_view text) {
  // Two digits make one byte, so 64 characters are needed to fill the 32 bytes; 63 or 65 are
  // turned away before decoding.
  if (text.size() != 64) return std::nullopt;
  auto bytes = hex_decode_array<32>(text);
  if (!bytes) return std::nullopt;
  return *bytes;
}

bool verify_base64_ed25519(const std::array<std::uint8_t, 32>& public_key, ByteView message,
                           std::string_view signature_b64) {
  auto signature = base64_decode(signature_b64);
  if (!signature || signature->size() != 64) return false;
  auto verified = crypto::ed25519_verify(public_key, message, *signature);
  // Two results fold into one here: a verification that could not be carried out and one that ran
  // and said no both give false.
  return verified && *verified;
}

std::uint8_t takedown_fast_path_class(const ContributionRouting& routing) {
  // The missing basis is ruled out first because the comparisons below dereference it. They match
  // the whole text, so "ncmec_csam" does not count as "ncmec" and ends at 3.
  if (routing.subject_kind != "takedown_notice" || !routing.legal_basis) return 3;
  if (*routing.legal_basis == "tvec") return 0;
  if (*routing.legal_basis == "gifct_cip") return 1;
  if (*routing.legal_basis == "ncmec") return 2;
  return 3;
}

std::string_view takedown_class_name(std::uint8_t fast_path_class) {
  switch (fast_path_class) {
    case 0:
      return "tvec";
    case 1:
      return "gifct_cip";
    case 2:
      return "ncmec";
    default:
      return "standard";
  }
}

}  // namespace morva::edge
