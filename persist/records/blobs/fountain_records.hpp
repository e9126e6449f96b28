// Fountain-coded content as the engine stores it: the signed manifest (`FountainManifestV1`,
// always kept), its symbols (`FountainSymbolV1`, evicted over time), the publisher's held view
// (`FountainHeldMeta`), the eviction tiers' keep counts and spellings, the manifest's signing
// form, and the admission of a manifest with its symbols.
//
// Invariants: the readers check kinds and integer widths only; every member is required except
// the held view's `cohort_scope`, which is left out when absent. The signing form is the RFC 8785
// canonical JSON of the manifest's first ten members. Admission verifies the manifest with the
// keys its own `envelope` carries (`pubkey_ed25519`, `pubkey_ml_dsa_65`): nothing ties them to a
// registered key of `pqc_key_id` until the directory exists. Symbol hashes compare exactly
// (lower-case hex): upper-case hashes in a manifest never match.
// Not here: the store, tier eviction's row selection (lowest retention_priority first, then
// lowest symbol_id), the read's integrity re-check.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/blobs/blob_error.hpp"
#include "persist/records/enums.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct FountainManifestV1 {
  std::string content_id;  // with corpus_kind, the key of the manifest
  std::string corpus_kind;
  std::uint16_t manifest_version = 0;  // admission accepts 1 only
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t symbol_size = 0;
  std::uint64_t original_content_length = 0;
  std::uint32_t min_viable_symbols = 0;
  std::vector<std::string> symbol_hashes;  // element i: SHA-256 of symbol i, lower-case hex
  json::Value envelope;                    // carries pubkey_ed25519, pubkey_ml_dsa_65, cohort_scope
  std::string signature;                   // Ed25519, base64
  std::string signature_ml_dsa_65;         // base64; empty is never admitted
  std::string pqc_key_id;                  // names the publisher
  bool operator==(const FountainManifestV1&) const = default;
};

struct FountainSymbolV1 {
  std::string content_id;
  std::uint32_t symbol_id = 0;
  std::uint8_t retention_priority = 0;  // lower is kept longer
  Bytes symbol_bytes;
  bool operator==(const FountainSymbolV1&) const = default;
};

// A publisher's view of one held content unit, without symbol bytes.
struct FountainHeldMeta {
  std::string content_id;
  std::string corpus_kind;
  std::string pqc_key_id;
  std::uint64_t original_content_length = 0;
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t min_viable_symbols = 0;
  std::uint32_t symbol_size = 0;
  std::uint32_t held_symbols = 0;
  std::uint64_t content_bytes = 0;  // held_symbols x symbol_size
  std::optional<std::string> cohort_scope;
  bool recoverable = false;  // held_symbols >= min_viable_symbols
  std::string admitted_at;   // RFC 3339, "+00:00", plain text to the reader
  bool operator==(const FountainHeldMeta&) const = default;
};

// The held view of a stored manifest with `held_symbols` symbols, admitted at `admitted_at`
// (written "+00:00" with the fewest fraction digits). `cohort_scope` is the envelope's text
// member of that name, if any.
[[nodiscard]] FountainHeldMeta held_meta_of(const FountainManifestV1& manifest, std::uint32_t held_symbols,
                                            Timestamp admitted_at);

// How many symbols survive an eviction to `tier` (n = n_source, k = k_repair, m =
// min_viable_symbols): Full n+k, T2 n, T3 max(m, min(n-1, n-floor((n-m)/2))) when m < n else n,
// T4 min(n, m), T5 0.
[[nodiscard]] std::uint64_t symbols_kept(FountainTier tier, const FountainManifestV1& manifest);

// The Python spellings "full", "t2".."t5": "unknown fountain tier {} — one of full|t2|t3|t4|t5".
[[nodiscard]] std::expected<FountainTier, BlobError> fountain_tier_from_python(std::string_view tier);
// `target_tier` of descend_aggregated_sources: none (the floor) or a Python spelling;
// "unknown target_tier {} — one of full|t2|t3|t4|t5 or null (floor)".
[[nodiscard]] std::expected<std::optional<FountainTier>, BlobError> fountain_target_tier_from_python(
    std::optional<std::string_view> target_tier);

// The persist canonical JSON (json::write_canonical_json) of {content_id, corpus_kind,
// manifest_version, n_source, k_repair, symbol_size, original_content_length,
// min_viable_symbols, symbol_hashes, envelope}: every member but the two signatures and
// pqc_key_id. Numbers are written as held, so this writer cannot fail.
[[nodiscard]] Bytes fountain_manifest_signing_bytes(const FountainManifestV1& manifest);

// What a read of stored content hands back: Full and Partial the manifest with its symbols,
// EnvelopeOnly the manifest alone (too few symbols to rebuild anything).
enum class FountainContentState : std::uint8_t { Full, Partial, EnvelopeOnly };

// One caller-sealed symbol of a scope blob as read back; the store never opens it.
struct ScopeBlobSymbol {
  std::uint16_t symbol_index = 0;
  std::array<std::uint8_t, 24> nonce{};
  Bytes ciphertext;
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t group_dek_epoch = 0;
  bool operator==(const ScopeBlobSymbol&) const = default;
};

// manifest_json / symbols_json of put_fountain_content and put_aggregated_tier:
// "decode manifest_json: {reader}", "decode symbols_json: {reader}".
[[nodiscard]] std::expected<FountainManifestV1, BlobError> decode_manifest_json(std::string_view text);
[[nodiscard]] std::expected<std::vector<FountainSymbolV1>, BlobError> decode_symbols_json(
    std::string_view text);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::FountainManifestV1>;
extern template struct morva::json::Codecs<morva::persist::records::FountainSymbolV1>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::FountainSymbolV1>>;
extern template struct morva::json::Codecs<morva::persist::records::FountainHeldMeta>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::FountainHeldMeta>>;
