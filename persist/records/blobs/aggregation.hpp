// Aggregation provenance of a fountain composite: what put_aggregated_tier takes
// (`AggregationMetaV1` with the aggregator's signed statement `AggregationMetaVerifyInputsV1`),
// what the get and list methods return (`AggregationRecordV1`), and the admission of a
// provenance against its composite's manifest.
//
// Invariants: the readers check kinds and widths only; every member is required except the
// statement's `n_eff` (absent: 0; null refused). `aggregation_meta` is held as bytes, read from
// strict standard base64 and written back the same way. The aggregator's signature is checked
// with the keys the composite manifest's own `envelope` carries: nothing ties them to a
// registered aggregator key until the directory exists.
// Not here: the composite's own admission (fountain_records.hpp), the rows, descent and shedding.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "persist/records/blobs/fountain_records.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

// The aggregator's signed statement about a fold. `member_commitment_hex` is 64 hex digits of
// either case; the ML-DSA-65 half covers the signed form followed by the Ed25519 signature.
struct AggregationMetaVerifyInputsV1 {
  std::uint32_t version = 0;  // from 2 on, n_eff is signed; below 2 never passes the gate
  std::string content_id;
  std::string corpus_kind;
  std::uint32_t tier = 0;
  std::string aggregation_algorithm_id;
  std::uint32_t source_count = 0;
  std::uint32_t n_eff = 0;
  std::string member_commitment_hex;
  std::string noise_floor_descriptor;
  std::string sig_ed25519_b64;
  std::string sig_ml_dsa_65_b64;  // empty: the post-quantum half is missing
  bool operator==(const AggregationMetaVerifyInputsV1&) const = default;
};

struct AggregationMetaV1 {
  std::string aggregate_content_id;  // the composite admitted in the same call
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;         // stored in a signed 64-bit column
  std::uint64_t fan_in = 0;                    // stored in a signed 64-bit column
  std::string member_commitment;               // 64 hex digits
  Bytes aggregation_meta;                      // opaque, stored byte for byte
  AggregationMetaVerifyInputsV1 verification;  // checked, not stored
  bool operator==(const AggregationMetaV1&) const = default;
};

// Written only: all seven members, `aggregation_meta` as standard base64.
struct AggregationRecordV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  Bytes aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;  // as the caller gave it
  bool operator==(const AggregationRecordV1&) const = default;
};

// `agg_json` of put_aggregated_tier: "decode agg_json: {reader}".
[[nodiscard]] std::expected<AggregationMetaV1, BlobError> decode_agg_json(std::string_view text);

// The record stored for a provenance.
[[nodiscard]] AggregationRecordV1 aggregation_record_of(const AggregationMetaV1& meta,
                                                        std::int64_t aggregated_at_unix_ms);

// "aggregate:" followed by the sources' corpus kind: the corpus kind of the composite.
[[nodiscard]] std::string composite_corpus_kind(std::string_view source_corpus_kind);

// The signed 64-bit columns: "aggregation_level exceeds i64", then "fan_in exceeds i64".
[[nodiscard]] std::expected<void, BlobError> check_aggregation_fits_store(const AggregationMetaV1& meta);

// The admission refusals, in check order; `token` gives the stable error token.
enum class AggregationAdmitError : std::uint8_t {
  member_commitment,  // "aggregation_meta_member_commitment"
  missing_pubkey,     // "aggregation_meta_missing_pubkey"
  hybrid_required,    // "aggregation_meta_hybrid_required"
  invalid,            // "aggregation_meta_invalid"
  dominated,          // "aggregation_meta_dominated"
};
[[nodiscard]] std::string_view token(AggregationAdmitError error);

// One refusal: its kind and, for missing_pubkey the member name and for invalid the fixed detail
// ("pubkey_ed25519 base64", "member_commitment_hex not hex", ...); empty otherwise.
struct AggregationMetaError {
  AggregationAdmitError kind = AggregationAdmitError::invalid;
  std::string detail;
  [[nodiscard]] std::string_view token() const { return records::token(kind); }
  // e.g. "aggregation_meta verify: malformed verification input (sig_ed25519 base64)".
  [[nodiscard]] std::string text() const;
  bool operator==(const AggregationMetaError&) const = default;
};

// The 32 bytes of a member commitment in hex (either case): "member_commitment_hex not hex" for
// an odd length or a non-hex pair, "member_commitment_hex not 32 bytes" for any other length.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, BlobError> decode_member_commitment_hex(
    std::string_view text);

// After the composite itself was admitted: the commitments agree (ASCII case ignored); the
// composite envelope has pubkey_ed25519 and pubkey_ml_dsa_65 texts; keys and signatures decode
// (an empty ML-DSA-65 half: hybrid required) and the commitment is 32 bytes of hex; the bound
// hybrid signature over the statement's signed form verifies; version >= 2, source_count > 0 and
// n_eff >= source_count / 2.
[[nodiscard]] std::expected<void, AggregationMetaError> admit_aggregation_meta(
    const AggregationMetaV1& meta, const FountainManifestV1& composite);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::AggregationMetaVerifyInputsV1>;
extern template struct morva::json::Codecs<morva::persist::records::AggregationMetaV1>;
extern template struct morva::json::Codecs<morva::persist::records::AggregationRecordV1>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::AggregationRecordV1>>;
