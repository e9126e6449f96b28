// JSON declarations of the fountain records, the tier arithmetic and the manifest's signing form.
#include "persist/records/blobs/fountain_records.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/members.hpp"
#include "base/json/record.hpp"
#include "base/text_forms.hpp"
#include "morva-crypto/primitives.hpp"

#include <algorithm>

namespace records = morva::persist::records;
using records::FountainHeldMeta;
using records::FountainManifestV1;
using records::FountainSymbolV1;

// Maps the three fountain records to JSON and derives values from a manifest. The field tuples
// drive the generic record codec, which turns text into records for the two decode functions and
// writes records back out. From a decoded manifest the code computes the held view, the number of
// symbols a tier keeps, and the canonical bytes that get signed. Tier names from Python callers
// are turned into the enum here as well. The functions share no mutable state and need no call
// order; bad text comes back as a malformed BlobError.
template <>
struct morva::json::Record<FountainManifestV1> {
  using T = FountainManifestV1;
  static constexpr std::string_view name = "FountainManifestV1";
  static constexpr auto fields = std::tuple{
      required("content_id", &T::content_id),
      required("corpus_kind", &T::corpus_kind),
      required("manifest_version", &T::manifest_version),
      required("n_source", &T::n_source),
      required("k_repair", &T::k_repair),
      required("symbol_size", &T::symbol_size),
      required("original_content_length", &T::original_content_length),
      required("min_viable_symbols", &T::min_viable_symbols),
      required("symbol_hashes", &T::symbol_hashes),
      required("envelope", &T::envelope),
      required("signature", &T::signature),
      required("signature_ml_dsa_65", &T::signature_ml_dsa_65),
      required("pqc_key_id", &T::pqc_key_id),
  };
};

template <>
struct morva::json::Record<FountainSymbolV1> {
  using T = FountainSymbolV1;
  static constexpr std::string_view name = "FountainSymbolV1";
  // Order matters twice: objects are written in this order, and the array form is read by
  // position, so ["c1",0,1,[]] gives content_id, symbol_id, retention_priority and symbol_bytes.
  static constexpr auto fields = std::tuple{
      required("content_id", &T::content_id),
      required("symbol_id", &T::symbol_id),
      required("retention_priority", &T::retention_priority),
      required("symbol_bytes", &T::symbol_bytes),
  };
};

template <>
struct morva::json::Record<FountainHeldMeta> {
  using T = FountainHeldMeta;
  static constexpr std::string_view name = "FountainHeldMeta";
  // Only cohort_scope is optional. It is left out of the written object when empty, and a null on
  // reading also gives an empty value.
  static constexpr auto fields = std::tuple{
      required("content_id", &T::content_id),
      required("corpus_kind", &T::corpus_kind),
      required("pqc_key_id", &T::pqc_key_id),
      required("original_content_length", &T::original_content_length),
      required("n_source", &T::n_source),
      required("k_repair", &T::k_repair),
      required("min_viable_symbols", &T::min_viable_symbols),
      required("symbol_size", &T::symbol_size),
      required("held_symbols", &T::held_symbols),
      required("content_bytes", &T::content_bytes),
      optional("cohort_scope", &T::cohort_scope),
      required("recoverable", &T::recoverable),
      required("admitted_at", &T::admitted_at),
  };
};

// These definitions pair with the extern template declarations in the header, which stop other
// units from instantiating the codecs implicitly. Dropping one here leaves its users with
// unresolved symbols at link time.
template struct morva::json::Codecs<FountainManifestV1>;
template struct morva::json::Codecs<FountainSymbolV1>;
template struct morva::json::Codecs<std::vector<FountainSymbolV1>>;
template struct morva::json::Codecs<FountainHeldMeta>;
template struct morva::json::Codecs<std::vector<FountainHeldMeta>>;

namespace morva::persist::records {

namespace {

// A text member of the envelope, when the envelope is an object and the member is text.
}  // namespace

FountainHeldMeta held_meta_of(const FountainManifestV1& manifest, std::uint32_t held_symbols,
                              Timestamp admitted_at) {
  FountainHeldMeta meta;
  meta.content_id = manifest.content_id;
  meta.corpus_kind = manifest.corpus_kind;
  meta.pqc_key_id = manifest.pqc_key_id;
  meta.original_content_length = manifest.original_content_length;
  meta.n_source = manifest.n_source;
  meta.k_repair = manifest.k_repair;
  meta.min_viable_symbols = manifest.min_viable_symbols;
  meta.symbol_size = manifest.symbol_size;
  meta.held_symbols = held_symbols;
  // One factor is widened first so that the product is taken in 64 bits. 70000 symbols of 70000
  // bytes make 4900000000, which would wrap in 32 bits.
  meta.content_bytes = std::uint64_t{held_symbols} * manifest.symbol_size;
  // The pointer is null unless the envelope holds a text member of this name, so a numeric scope
  // such as 5 leaves cohort_scope empty instead of failing.
  if (const std::string* scope = json::string_member(manifest.envelope, "cohort_scope"))
    meta.cohort_scope = *scope;
  // A threshold of 0 makes the unit recoverable even when no symbols are held.
  meta.recoverable = held_symbols >= manifest.min_viable_symbols;
  meta.admitted_at = to_rfc3339(admitted_at, Rfc3339Form::utc_offset);
  return meta;
}

std::uint64_t symbols_kept(FountainTier tier, const FountainManifestV1& manifest) {
  // The 32-bit counts are widened before any arithmetic, so n + k cannot wrap even with both at
  // their maximum.
  const std::uint64_t n = manifest.n_source;
  const std::uint64_t k = manifest.k_repair;
  const std::uint64_t m = manifest.min_viable_symbols;
  switch (tier) {
    case FountainTier::Full:
      return n + k;
    case FountainTier::T2:
      return n;
    case FountainTier::T3:
      // This guard protects the unsigned subtractions below: n - m needs m < n, and n - 1 needs n
      // > 0. With n = 0 it always returns here.
      if (m >= n) return n;
      // Aims halfway between n and m: for n = 10, m = 6 it gives 10 - 4/2 = 8. The cap at n - 1
      // makes T3 drop at least one source symbol when the gap is 1: n = 10, m = 9 gives 10, capped
      // to 9. The outer max holds the floor at m.
      return std::max(m, std::min(n - 1, n - (n - m) / 2));
    case FountainTier::T4:
      // The threshold may exceed the source count, so n = 4, m = 9 keeps 4.
      return std::min(n, m);
    case FountainTier::T5:
      return 0;
  }
  // Reached only by a value outside the five enumerators; it keeps the full count, so nothing is
  // evicted on its account.
  return n + k;
}

namespace {
// Matches the spelling exactly, case included. An empty result leaves the error wording to the two
// callers, whose messages differ.
std::optional<FountainTier> python_tier(std::string_view text) {
  constexpr std::pair<std::string_view, FountainTier> kTiers[] = {
      {"full", FountainTier::Full}, {"t2", FountainTier::T2}, {"t3", FountainTier::T3},
      {"t4", FountainTier::T4},     {"t5", FountainTier::T5},
  };
  for (const auto& [name, tier] : kTiers) {
    if (text == name) return tier;
  }
  return std::nullopt;
}
}  // namespace

std::expected<FountainTier, BlobError> fountain_tier_from_python(std::string_view tier) {
  if (auto t = python_tier(tier)) return *t;
  return std::unexpected(
      BlobError::malformed("unknown fountain tier " + text::debug_str(tier) + " — one of full|t2|t3|t4|t5"));
}

std::expected<std::optional<FountainTier>, BlobError> fountain_target_tier_from_python(
    std::optional<std::string_view> target_tier) {
  // No tier given is a success holding an empty optional, which callers must tell apart from the
  // error of an unknown spelling.
  if (!target_tier) return std::optional<FountainTier>{};
  if (auto t = python_tier(*target_tier)) return t;
  return std::unexpected(BlobError::malformed("unknown target_tier " + text::debug_str(*target_tier) +
                                              " — one of full|t2|t3|t4|t5 or null (floor)"));
}

Bytes fountain_manifest_signing_bytes(const FountainManifestV1& manifest) {
  // Turns the hash strings into JSON values in manifest order. An array keeps its order in the
  // canonical text, so reordering the hashes changes the signed bytes.
  json::Array hashes(manifest.symbol_hashes.begin(), manifest.symbol_hashes.end());
  // The order of members here has no effect, because the canonical writer sorts them by name.
  // Adding, renaming or dropping one changes the bytes, and signatures made over the earlier form
  // no longer verify.
  const json::Value form(json::Object{
      {"content_id", manifest.content_id},
      {"corpus_kind", manifest.corpus_kind},
      {"manifest_version", manifest.manifest_version},
      {"n_source", manifest.n_source},
      {"k_repair", manifest.k_repair},
      {"symbol_size", manifest.symbol_size},
      {"original_content_length", manifest.original_content_length},
      {"min_viable_symbols", manifest.min_viable_symbols},
      {"symbol_hashes", std::move(hashes)},
      {"envelope", manifest.envelope},
  });
  std::string text;
  json::write_canonical_json(text, form);
  return to_bytes(text);
}

std::expected<FountainManifestV1, BlobError> decode_manifest_json(std::string_view text) {
  auto manifest = json::read_text<FountainManifestV1>(text);
  if (!manifest)
    return std::unexpected(BlobError::malformed("decode manifest_json: " + manifest.error().text()));
  // Moves the record out of the reader's result, whose error type differs from this function's,
  // and so avoids copying the hashes and the envelope.
  return std::move(*manifest);
}

// Reads the whole list or fails as a whole; an empty array is a success with no symbols.
std::expected<std::vector<FountainSymbolV1>, BlobError> decode_symbols_json(std::string_view text) {
  auto symbols = json::read_text<std::vector<FountainSymbolV1>>(text);
  if (!symbols)
    return std::unexpected(BlobError::malformed("decode symbols_json: " + symbols.error().text()));
  return std::move(*symbols);
}

}  // namespace morva::persist::records
