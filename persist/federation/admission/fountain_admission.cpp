// The admission checks of fountain-coded content and the texts of their refusals.
#include "persist/federation/admission/fountain_admission.hpp"

#include "base/encoding.hpp"
#include "base/overloaded.hpp"
#include "base/text_forms.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/verify_hybrid_via_directory.hpp"
#include "persist/records/signing/hybrid_policy.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace morva::persist::federation {

using E = FountainAdmissionError;

namespace {
// The parameter is the whole variant, so callers pass a bare alternative such as
// E::HybridRequired{} and it converts on the way in. The result then converts to the std::expected
// that verify_fountain_manifest returns.
std::unexpected<E> refuse_manifest(E::Payload payload) { return std::unexpected(E(std::move(payload))); }
}  // namespace

// Overloaded has no catch-all lambda, so a new alternative in Payload does not compile until it
// gets a text here. Lambdas that return a plain literal spell out std::string, because std::visit
// needs the same return type from all of them.
std::string FountainAdmissionError::message() const {
  return std::visit(
      Overloaded{
          [](const HybridRequired&) -> std::string {
            return "fountain manifest classical-only / hybrid-pending rejected (Strict) — #225 hard cut";
          },
          [](const HybridVerify& e) {
            return fmt::format("fountain manifest hybrid verify failed: {}", e.reason);
          },
          [](const Canonicalization& e) {
            return fmt::format("fountain manifest canonicalization failed: {}", e.reason);
          },
          [](const UnsupportedVersion& e) {
            return fmt::format("unsupported fountain manifest_version {} (this build supports {})", e.got,
                               e.supported);
          },
          [](const SymbolHashesLen& e) {
            return fmt::format("symbol_hashes len {} != n_source + k_repair ({})", e.len, e.expected);
          },
          [](const SymbolIdRange& e) {
            return fmt::format("symbol_id {} out of range (total {})", e.symbol_id, e.total);
          },
          [](const DuplicateSymbolId& e) {
            return fmt::format("duplicate symbol_id {} in the provided set", e.symbol_id);
          },
          [](const SymbolContentId& e) {
            // The two ids are quoted and escaped, so that odd characters stay visible: the id c"2
            // is printed as "c\"2".
            return fmt::format("symbol content_id {} != manifest content_id {}", text::debug_str(e.symbol),
                               text::debug_str(e.manifest));
          },
          [](const SymbolHash& e) {
            return fmt::format("symbol {} sha256 {} != signed hash {}", e.symbol_id, e.computed,
                               e.signed_hash);
          },
          [](const Backend& e) { return fmt::format("fountain manifest key lookup failed: {}", e.reason); },
      },
      payload_);
}

std::string_view FountainAdmissionError::kind_token() const {
  // The tokens stand in the order of the alternatives in Payload, since the variant's index picks
  // the entry: HybridRequired is 0, SymbolHash 8, Backend 9. The assertion below compares only the
  // counts, so reordering the variant means reordering this table too.
  static constexpr std::string_view kTokens[] = {
      "fountain_admit_hybrid_required",     "fountain_admit_hybrid_verify",
      "fountain_admit_canonicalization",    "fountain_admit_unsupported_version",
      "fountain_admit_symbol_hashes_len",   "fountain_admit_symbol_id_range",
      "fountain_admit_duplicate_symbol_id", "fountain_admit_symbol_content_id",
      "fountain_admit_symbol_hash",         "store_backend",
  };
  static_assert(std::size(kTokens) == std::variant_size_v<Payload>);
  return kTokens[payload_.index()];
}

// The checks that need only the manifest run first, then the signatures with their directory
// reads, and the hashes and symbols last. By the time a symbol is compared with symbol_hashes,
// that list is covered by verified signatures.
std::expected<void, FountainAdmissionError> verify_fountain_manifest(
    const FederationDirectory& directory, const records::FountainManifestV1& manifest,
    std::span<const records::FountainSymbolV1> symbols, Timestamp now) {
  // The is_object test guards the find. The member only has to be present and a text; its value is
  // not used for the verification below.
  const json::Value* ed25519_key =
      manifest.envelope.is_object() ? manifest.envelope.find("pubkey_ed25519") : nullptr;
  if (ed25519_key == nullptr || !ed25519_key->is_string())
    return refuse_manifest(E::HybridVerify{"manifest envelope missing pubkey_ed25519"});
  if (manifest.manifest_version != SUPPORTED_FOUNTAIN_MANIFEST_VERSION)
    return refuse_manifest(
        E::UnsupportedVersion{manifest.manifest_version, SUPPORTED_FOUNTAIN_MANIFEST_VERSION});
  // An empty text stands for an absent half. Returning here keeps the directory unread for such a
  // manifest, even when its publisher is unknown.
  if (manifest.signature_ml_dsa_65.empty()) return refuse_manifest(E::HybridRequired{});

  // The envelope's keys are the publisher's claim; the signatures are judged with the keys the
  // directory holds for pqc_key_id, so a manifest cannot vouch for itself.
  const Bytes signing_bytes = records::fountain_manifest_signing_bytes(manifest);
  auto verified = verify_hybrid_via_directory(
      directory, signing_bytes, manifest.pqc_key_id, manifest.signature,
      std::string_view(manifest.signature_ml_dsa_65), records::policy::Strict{}, std::nullopt, now);
  if (!verified) {
    // A directory that could not be read says nothing about the manifest.
    if (const std::optional<Error>& lookup = verified.error().lookup)
      return std::unexpected(
          E(E::Backend{fmt::format("pqc_key_id={}: {}", manifest.pqc_key_id, lookup->message())}));
    // A pending refusal from the verifier gets the same kind as the empty half above, so callers
    // meet one error for both.
    if (verified.error().error.kind() == records::HybridVerifyError::Kind::PendingRejected)
      return refuse_manifest(E::HybridRequired{});
    return refuse_manifest(E::HybridVerify{std::string(verified.error().error.kind_token())});
  }

  // The first operand is widened before the addition, so narrower counts cannot wrap round to a
  // small total.
  const std::uint64_t total = std::uint64_t{manifest.n_source} + manifest.k_repair;
  // This equality also bounds the indexing below: once it holds, an id under total is a valid
  // position in symbol_hashes.
  if (manifest.symbol_hashes.size() != total)
    return refuse_manifest(E::SymbolHashesLen{manifest.symbol_hashes.size(), total});
  std::unordered_set<std::uint32_t> seen;
  for (const records::FountainSymbolV1& symbol : symbols) {
    if (symbol.content_id != manifest.content_id)
      return refuse_manifest(E::SymbolContentId{symbol.content_id, manifest.content_id});
    // Ids count from zero, so with a total of 3 the ids 0 to 2 pass and 3 is refused.
    if (symbol.symbol_id >= total) return refuse_manifest(E::SymbolIdRange{symbol.symbol_id, total});
    // insert reports false in second when the id is already in the set, so the repeat is refused
    // before its bytes are hashed.
    if (!seen.insert(symbol.symbol_id).second) return refuse_manifest(E::DuplicateSymbolId{symbol.symbol_id});
    std::string computed = hex_encode(crypto::sha256(symbol.symbol_bytes));
    const std::string& signed_hash = manifest.symbol_hashes[symbol.symbol_id];
    if (computed != signed_hash)
      return refuse_manifest(E::SymbolHash{symbol.symbol_id, std::move(computed), signed_hash});
  }
  return {};
}

}  // namespace morva::persist::federation
