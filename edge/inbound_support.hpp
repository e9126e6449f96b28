// Self-contained checks the inbound pipeline runs on a verified envelope: the integrity of an
// inline content body, hexadecimal digests, a detached base64 Ed25519 signature, and the
// fast-path class of a takedown notice.
#pragma once

#include "base/bytes.hpp"
#include "edge/verify.hpp"
#include "edge/wire/bodies.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace morva::edge {

// An external content answer passes at once (no inline bytes). Otherwise the body must read as a
// ContentBody ("schema invalid: ContentBody body parse: {}"), hold at most `max_bytes`
// (BodyTooLarge) and hash to its claimed digest (ContentIntegrity, both digests in hex).
[[nodiscard]] std::expected<void, InboundVerifyError> check_content_body(std::string_view body_text,
                                                                         std::uint64_t max_bytes);

// Exactly 64 hex digits of either case; none otherwise.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> parse_sha256_hex(std::string_view text);

// true exactly when `signature_b64` is standard base64 of a 64-byte Ed25519 signature of
// `message` under `public_key`.
[[nodiscard]] bool verify_base64_ed25519(const std::array<std::uint8_t, 32>& public_key, ByteView message,
                                         std::string_view signature_b64);

// The routing view of a contribution body is the dispatch probe: every member absent when the
// body does not read.
using ContributionRouting = wire::ContributionDispatchProbe;

// 0 "tvec", 1 "gifct_cip", 2 "ncmec" for a "takedown_notice" with that exact legal basis; 3 (the
// standard dispatch) for everything else.
[[nodiscard]] std::uint8_t takedown_fast_path_class(const ContributionRouting& routing);
// The logged names of classes 0 to 2.
[[nodiscard]] std::string_view takedown_class_name(std::uint8_t fast_path_class);

}  // namespace morva::edge
