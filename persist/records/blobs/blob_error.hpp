// BlobError: the one error type of blob, stream and fountain records and operations, its kinds
// written once in blob_error_kinds.def.
//
// Invariants: the kind order is fixed; the token depends only on the kind.
// Not here: which operation raises which kind; the mapping to Python exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace morva::persist::records {

// The failure of a blob or stream operation, one kind per row of blob_error_kinds.def. The text
// kinds carry the text shown in their placeholder ("invalid argument: {}", "attestation emission
// failed: {}", "backend: {}"); the others carry their whole message. Malformed is a caller's
// payload or argument that does not read, its text the reader's refusal as the caller sees it.
class BlobError {
 public:
#define MORVA_BLOB_ERROR(kind, token, display) kind,
  enum class Kind {
#include "persist/records/blobs/blob_error_kinds.def"
  };
#undef MORVA_BLOB_ERROR
  BlobError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  [[nodiscard]] static BlobError invalid_argument(std::string text) {
    return {Kind::InvalidArgument, std::move(text)};
  }
  [[nodiscard]] static BlobError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  [[nodiscard]] static BlobError attestation_emission_failed(std::string text) {
    return {Kind::AttestationEmissionFailed, std::move(text)};
  }
  [[nodiscard]] static BlobError malformed(std::string text) { return {Kind::Malformed, std::move(text)}; }
  // Digests as 64 lower-case hex digits.
  [[nodiscard]] static BlobError hash_mismatch(std::string_view expected_hex, std::string_view computed_hex);
  [[nodiscard]] static BlobError inline_size_exceeded(std::uint64_t size, std::uint64_t cap);
  [[nodiscard]] static BlobError trust_below_threshold(double score, std::string_view key_id,
                                                       double threshold);
  // `database`: the known-bad hash database's name.
  [[nodiscard]] static BlobError hash_matched_known_bad(double score, double threshold,
                                                        std::string_view database);
  [[nodiscard]] static BlobError range_not_satisfiable(std::uint64_t start, std::uint64_t size);
  [[nodiscard]] static BlobError range_spans_external_chunk(std::string_view sha256_hex);
  [[nodiscard]] static BlobError not_granted(std::string_view blob, std::string_view viewer);
  [[nodiscard]] static BlobError not_held(std::string_view blob);
  // `action` ("serve") and `tier` (the disk-pressure tier's name, "stop") are static texts.
  [[nodiscard]] static BlobError disk_pressure_proxy_refused(std::string_view action, std::string_view tier);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string_view kind_token() const;
  friend bool operator==(const BlobError&, const BlobError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace morva::persist::records
