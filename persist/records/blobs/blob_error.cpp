// BlobError's factories, Display texts and tokens; the kinds' texts come from blob_error_kinds.def.
#include "persist/records/blobs/blob_error.hpp"

#include "base/text_forms.hpp"

#include <fmt/format.h>

namespace morva::persist::records {

// The text is the finished sentence. The digests are inserted as given, so callers pass them
// already in hex.
BlobError BlobError::hash_mismatch(std::string_view expected_hex, std::string_view computed_hex) {
  return {Kind::HashMismatch,
          fmt::format("blob hash mismatch: expected sha256={}, computed={}", expected_hex, computed_hex)};
}

// Both numbers are byte counts; size is the payload's and cap the limit it went over.
BlobError BlobError::inline_size_exceeded(std::uint64_t size, std::uint64_t cap) {
  return {
      Kind::InlineSizeExceeded,
      fmt::format(
          "inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for larger payloads",
          size, cap)};
}

BlobError BlobError::trust_below_threshold(double score, std::string_view key_id, double threshold) {
  return {Kind::TrustBelowThreshold,
          fmt::format("trust score {} for key_id={} is below threshold {}", text::display_f64(score), key_id,
                      text::display_f64(threshold))};
}

// The arguments come as score, threshold, database, but the sentence names the database first, so
// the order in the format call differs from the signature.
BlobError BlobError::hash_matched_known_bad(double score, double threshold, std::string_view database) {
  return {Kind::HashMatchedKnownBad,
          fmt::format("hash matched known-bad database HashDatabaseId({}) (score {} >= threshold {})",
                      text::debug_str(database), text::display_f64(score), text::display_f64(threshold))};
}

// start is the requested first byte, size the whole blob's length.
BlobError BlobError::range_not_satisfiable(std::uint64_t start, std::uint64_t size) {
  return {Kind::RangeNotSatisfiable,
          fmt::format("range start {} not satisfiable for blob of size {}", start, size)};
}

BlobError BlobError::range_spans_external_chunk(std::string_view sha256_hex) {
  return {Kind::RangeSpansExternalChunk,
          fmt::format(
              "range spans an External chunk (sha256={}); persist cannot dereference it — fetch the chunk "
              "from its external ref directly",
              sha256_hex)};
}

BlobError BlobError::not_granted(std::string_view blob, std::string_view viewer) {
  // The viewer is the requesting peer's word: shown escaped, so it forges no line of a log or a note.
  return {Kind::NotGranted, fmt::format("viewer {} holds no key_grant for blob {}", text::one_line(viewer),
                                        text::one_line(blob))};
}

BlobError BlobError::not_held(std::string_view blob) {
  return {Kind::NotHeld, fmt::format("blob {} is not held by this substrate", blob)};
}

// The sentence takes tier before action: "serve" and "stop" give "disk pressure (stop): refusing
// to serve federation-proxied content".
BlobError BlobError::disk_pressure_proxy_refused(std::string_view action, std::string_view tier) {
  return {
      Kind::DiskPressureProxyRefused,
      fmt::format("disk pressure ({}): refusing to {} federation-proxied content; local + family content is "
                  "unaffected — fetch from another holder",
                  tier, action)};
}

// Puts text_ into the display form of its kind: InvalidArgument with "fan_in exceeds i64" reads
// "invalid argument: fan_in exceeds i64". text_ is an argument and not the format, so braces in it
// come out unchanged.
std::string BlobError::message() const {
  switch (kind_) {
// Turns each row of the .def file into one case, so a new kind gets its message from its row
// without an edit here. The display must work as a fmt format string that takes one text.
#define MORVA_BLOB_ERROR(kind, token, display) \
  case Kind::kind:                             \
    return fmt::format(display, text_);
#include "persist/records/blobs/blob_error_kinds.def"
#undef MORVA_BLOB_ERROR
  }
  // Reached only for a value that is no enumerator.
  return text_;
}

// Looks at the kind alone, so errors with different texts share a token.
std::string_view BlobError::kind_token() const {
  switch (kind_) {
// The same rows expanded again, this time to the token. The name can be defined anew because
// message() undefines it after use.
#define MORVA_BLOB_ERROR(kind, token, display) \
  case Kind::kind:                             \
    return token;
#include "persist/records/blobs/blob_error_kinds.def"
#undef MORVA_BLOB_ERROR
  }
  // A value outside the enumerators is reported under this general token.
  return "blob_backend";
}

}  // namespace morva::persist::records
