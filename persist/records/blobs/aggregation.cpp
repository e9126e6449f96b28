// JSON declarations of the aggregation records and the admission of a provenance. The payload
// bytes have their own codec: strict standard base64 text in both directions.
#include "persist/records/blobs/aggregation.hpp"

#include "base/encoding.hpp"
#include "base/json/members.hpp"
#include "base/json/record.hpp"
#include "morva-verify-core/aggregation_meta.hpp"

#include <algorithm>
#include <limits>

namespace records = morva::persist::records;
using records::AggregationMetaV1;
using records::AggregationMetaVerifyInputsV1;
using records::AggregationRecordV1;

namespace {

namespace json = morva::json;

// Gives the aggregation records their JSON form and decides whether a provenance is admitted for
// its composite manifest. Decoding, the range check, the conversion to a stored record and the
// admission are separate functions that do not call one another, so a caller has to run each one
// it needs. The admission compares the provenance with its signed inputs, takes the public keys
// from the manifest's envelope and checks signatures before ratios. Its refusals carry a kind,
// which token and text turn into words.
struct Base64Bytes {
  // Assigns out only after the whole text has decoded, so a failed read leaves it as it was. Bad
  // base64 becomes a reader failure with the decoder's message.
  [[nodiscard]] static bool read(json::Reader& in, morva::Bytes& out) {
    std::string text;
    if (!in.read_string(text)) return false;
    auto bytes = morva::base64_decode(text);
    if (!bytes) return in.fail_here(bytes.error().message());
    out = std::move(*bytes);
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const morva::Bytes& bytes) {
    s.string(morva::base64_encode(bytes));
  }
};

}  // namespace

// A document without n_eff still decodes, with the value 0, but admit_aggregation_meta cannot
// accept it: its ratio test fails for 0 whatever source_count is.
template <>
struct morva::json::Record<AggregationMetaVerifyInputsV1> {
  using T = AggregationMetaVerifyInputsV1;
  static constexpr std::string_view name = "AggregationMetaVerifyInputsV1";
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("content_id", &T::content_id),
      required("corpus_kind", &T::corpus_kind),
      required("tier", &T::tier),
      required("aggregation_algorithm_id", &T::aggregation_algorithm_id),
      required("source_count", &T::source_count),
      defaulted("n_eff", &T::n_eff, std::uint32_t{0}),
      required("member_commitment_hex", &T::member_commitment_hex),
      required("noise_floor_descriptor", &T::noise_floor_descriptor),
      required("sig_ed25519_b64", &T::sig_ed25519_b64),
      required("sig_ml_dsa_65_b64", &T::sig_ml_dsa_65_b64),
  };
};

// The commitment appears twice, here and as member_commitment_hex inside verification. Decoding
// does not compare them; admit_aggregation_meta does.
template <>
struct morva::json::Record<AggregationMetaV1> {
  using T = AggregationMetaV1;
  static constexpr std::string_view name = "AggregationMetaV1";
  static constexpr auto fields = std::tuple{
      required("aggregate_content_id", &T::aggregate_content_id),
      required("source_corpus_kind", &T::source_corpus_kind),
      required("aggregation_level", &T::aggregation_level),
      required("fan_in", &T::fan_in),
      required("member_commitment", &T::member_commitment),
      required<Base64Bytes>("aggregation_meta", &T::aggregation_meta),
      required("verification", &T::verification),
  };
};

// Has aggregated_at_unix_ms in place of verification, so the admission, which reads verification,
// has to run on the AggregationMetaV1 and not on this record.
template <>
struct morva::json::Record<AggregationRecordV1> {
  using T = AggregationRecordV1;
  static constexpr std::string_view name = "AggregationRecordV1";
  static constexpr auto fields = std::tuple{
      required("aggregate_content_id", &T::aggregate_content_id),
      required("source_corpus_kind", &T::source_corpus_kind),
      required("aggregation_level", &T::aggregation_level),
      required("fan_in", &T::fan_in),
      required("member_commitment", &T::member_commitment),
      required<Base64Bytes>("aggregation_meta", &T::aggregation_meta),
      required("aggregated_at_unix_ms", &T::aggregated_at_unix_ms),
  };
};

template struct morva::json::Codecs<AggregationMetaVerifyInputsV1>;
template struct morva::json::Codecs<AggregationMetaV1>;
template struct morva::json::Codecs<AggregationRecordV1>;
template struct morva::json::Codecs<std::vector<AggregationRecordV1>>;

namespace morva::persist::records {

namespace {

// 2^63 - 1, held as unsigned so that the range checks compare unsigned values.
constexpr auto kStoreMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Folds only A to Z and ignores the locale, which is enough for hex digits: "AB" equals "ab".
// Texts of different length are unequal, and two empty texts are equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Both failure kinds share one prefix; an unknown member is invalid_argument, any other read
// failure is malformed. Success says nothing about ranges or signatures.
std::expected<AggregationMetaV1, BlobError> decode_agg_json(std::string_view text) {
  auto meta = json::read_argument_text<AggregationMetaV1>(text);
  if (!meta && json::is_unknown_member(meta.error()))
    return std::unexpected(BlobError::invalid_argument("decode agg_json: " + meta.error().text()));
  if (!meta) return std::unexpected(BlobError::malformed("decode agg_json: " + meta.error().text()));
  return std::move(*meta);
}

AggregationRecordV1 aggregation_record_of(const AggregationMetaV1& meta, std::int64_t aggregated_at_unix_ms) {
  // Filled by position, so the order must follow the members of AggregationRecordV1. Exchanging
  // two members of the same type would still compile.
  return {meta.aggregate_content_id, meta.source_corpus_kind, meta.aggregation_level, meta.fan_in,
          meta.member_commitment,    meta.aggregation_meta,   aggregated_at_unix_ms};
}

// For example, "notes" becomes "aggregate:notes". An existing prefix is not detected, so a second
// call would give "aggregate:aggregate:notes".
std::string composite_corpus_kind(std::string_view source_corpus_kind) {
  return "aggregate:" + std::string(source_corpus_kind);
}

// The limit itself passes and 2^63 is refused. When both values are too large, only
// aggregation_level is reported.
std::expected<void, BlobError> check_aggregation_fits_store(const AggregationMetaV1& meta) {
  if (meta.aggregation_level > kStoreMax)
    return std::unexpected(BlobError::invalid_argument("aggregation_level exceeds i64"));
  if (meta.fan_in > kStoreMax) return std::unexpected(BlobError::invalid_argument("fan_in exceeds i64"));
  return {};
}

// The views point at string literals, so they stay valid for the whole program.
std::string_view token(AggregationAdmitError error) {
  switch (error) {
    case AggregationAdmitError::member_commitment:
      return "aggregation_meta_member_commitment";
    case AggregationAdmitError::missing_pubkey:
      return "aggregation_meta_missing_pubkey";
    case AggregationAdmitError::hybrid_required:
      return "aggregation_meta_hybrid_required";
    case AggregationAdmitError::invalid:
      return "aggregation_meta_invalid";
    case AggregationAdmitError::dominated:
      return "aggregation_meta_dominated";
  }
  // Reached only by a value outside the enumerators above, which is then reported like invalid.
  return "aggregation_meta_invalid";
}

// Only the missing_pubkey and invalid texts, and the fallback, include detail; for the other kinds
// it is not shown. A missing Ed25519 key ends in "missing aggregator pubkey_ed25519".
std::string AggregationMetaError::text() const {
  switch (kind) {
    case AggregationAdmitError::member_commitment:
      return "aggregation_meta verify: stored member_commitment != signed \u00a719.7.1 commitment";
    case AggregationAdmitError::missing_pubkey:
      return "aggregation_meta verify: composite manifest envelope missing aggregator " + detail;
    case AggregationAdmitError::hybrid_required:
      return "aggregation_meta \u00a719.7.1 bound-hybrid verify failed (PQC-mandatory)";
    case AggregationAdmitError::invalid:
      return "aggregation_meta verify: malformed verification input (" + detail + ")";
    case AggregationAdmitError::dominated:
      return "aggregation_meta \u00a719.7.1.2 dominance gate: effective source count below the noise-floor "
             "ratio "
             "(n_eff too low, or a version-1 tier with no signed n_eff)";
  }
  return "aggregation_meta verify: malformed verification input (" + detail + ")";
}

// Expects 64 hex digits. With 63 the parity test answers "not hex"; 62 valid digits decode to 31
// bytes and answer "not 32 bytes".
std::expected<std::array<std::uint8_t, 32>, BlobError> decode_member_commitment_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(BlobError::malformed("member_commitment_hex not hex"));
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(BlobError::malformed("member_commitment_hex not hex"));
  if (bytes->size() != 32) return std::unexpected(BlobError::malformed("member_commitment_hex not 32 bytes"));
  std::array<std::uint8_t, 32> out{};
  // Relies on the size check above, since the copy writes as many bytes as were decoded into an
  // array of 32.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Stops at the first refusal, so the order of the steps decides which kind a caller sees when
// several things are wrong. Nothing is changed in either argument.
std::expected<void, AggregationMetaError> admit_aggregation_meta(const AggregationMetaV1& meta,
                                                                 const FountainManifestV1& composite) {
  using Kind = AggregationAdmitError;
  const auto refuse = [](Kind kind, std::string detail = {}) {
    return std::unexpected(AggregationMetaError{kind, std::move(detail)});
  };
  const AggregationMetaVerifyInputsV1& v = meta.verification;
  // The signature covers the commitment inside verification, not the record's own copy, so the two
  // must be tied together here. Letter case is ignored because both are hex texts.
  if (!equal_ignoring_ascii_case(meta.member_commitment, v.member_commitment_hex))
    return refuse(Kind::member_commitment);
  const auto ed25519_key_b64 = json::string_member(composite.envelope, "pubkey_ed25519");
  if (!ed25519_key_b64) return refuse(Kind::missing_pubkey, "pubkey_ed25519");
  const auto mldsa_key_b64 = json::string_member(composite.envelope, "pubkey_ml_dsa_65");
  // A missing ML-DSA key counts as a missing half of the hybrid pair, unlike a missing Ed25519
  // key, which is missing_pubkey.
  if (!mldsa_key_b64) return refuse(Kind::hybrid_required);

  auto ed25519_key = base64_decode(*ed25519_key_b64);
  if (!ed25519_key) return refuse(Kind::invalid, "pubkey_ed25519 base64");
  auto mldsa_key = base64_decode(*mldsa_key_b64);
  if (!mldsa_key) return refuse(Kind::invalid, "pubkey_ml_dsa_65 base64");
  auto ed25519_sig = base64_decode(v.sig_ed25519_b64);
  if (!ed25519_sig) return refuse(Kind::invalid, "sig_ed25519 base64");
  // Tested before decoding so that an absent second signature is reported as hybrid_required and
  // not as a base64 problem.
  if (v.sig_ml_dsa_65_b64.empty()) return refuse(Kind::hybrid_required);
  auto mldsa_sig = base64_decode(v.sig_ml_dsa_65_b64);
  if (!mldsa_sig) return refuse(Kind::invalid, "sig_ml_dsa_65 base64");
  auto commitment = decode_member_commitment_hex(v.member_commitment_hex);
  // Passes on the decoder's own message as the detail, such as "member_commitment_hex not 32
  // bytes".
  if (!commitment) return refuse(Kind::invalid, commitment.error().message());

  // Built only from the signed inputs, with the commitment as raw bytes. The values go in by
  // position, in an order that differs from the JSON table.
  const verify::SignedAggregationMeta signed_form{v.content_id,
                                                  v.corpus_kind,
                                                  v.aggregation_algorithm_id,
                                                  v.noise_floor_descriptor,
                                                  *commitment,
                                                  v.version,
                                                  v.tier,
                                                  v.source_count,
                                                  v.n_eff};
  // The ByteView borrows from mldsa_sig, which must live until the verification below is done.
  const verify::SignaturePair pair{*ed25519_sig, ByteView(*mldsa_sig)};
  if (verify::verify_aggregation_meta(signed_form, pair, *ed25519_key, *mldsa_key) !=
      verify::AggregationMetaCheck::Authentic) {
    // Any result other than Authentic ends here, so the caller does not learn which part of the
    // pair failed.
    return refuse(Kind::hybrid_required);
  }
  // n_eff >= source_count x 0.5, in integers.
  if (v.version < 2 || v.source_count == 0 || std::uint64_t{v.n_eff} * 2 < v.source_count) {
    // With source_count 5, n_eff 2 gives 4 < 5 and is refused, while 3 gives 6 and passes.
    // Widening to 64 bits matters because doubling a 32-bit 2^31 would wrap to 0. Zero sources
    // need their own test, since 0 < 0 is false and would pass. This comes after the signature
    // check, so the numbers compared here are the signed ones.
    return refuse(Kind::dominated);
  }
  return {};
}

}  // namespace morva::persist::records
