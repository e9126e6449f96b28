// The admission of fountain-coded content: a manifest and the symbols supplied with it are
// checked before anything of them is stored, and a refusal is a FountainAdmissionError.
//
// Invariants: the manifest is verified against its publisher's key as the directory holds it
// (pqc_key_id, through the one signing-key lookup at the caller's time), never against the keys
// the manifest's own envelope carries, so an unknown, expired, not yet valid or revoked publisher
// admits nothing. Both signature halves are required (Strict). The first failing check decides;
// a symbol hash compares byte for byte with the lower-case hex SHA-256 of the symbol's bytes.
// Not here: the signing form (records/blobs/fountain_records), storing the content, the
// integrity re-check on reading (store/fountain/fountain_integrity).
#pragma once

#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/blobs/fountain_records.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace morva::persist::federation {

class FountainAdmissionError {
 public:
  struct HybridRequired {};
  struct HybridVerify {
    std::string reason;
  };
  struct Canonicalization {
    std::string reason;
  };
  struct UnsupportedVersion {
    std::uint16_t got;
    std::uint16_t supported;
  };
  struct SymbolHashesLen {
    std::uint64_t len;
    std::uint64_t expected;
  };
  struct SymbolIdRange {
    std::uint32_t symbol_id;
    std::uint64_t total;
  };
  struct DuplicateSymbolId {
    std::uint32_t symbol_id;
  };
  struct SymbolContentId {
    std::string symbol;
    std::string manifest;
  };
  struct SymbolHash {
    std::uint32_t symbol_id;
    std::string computed;
    std::string signed_hash;
  };
  // The publisher's key could not be looked up: no verdict on the manifest, the store's failure.
  struct Backend {
    std::string reason;  // the key id and the directory's error text
  };
  using Payload =
      std::variant<HybridRequired, HybridVerify, Canonicalization, UnsupportedVersion, SymbolHashesLen,
                   SymbolIdRange, DuplicateSymbolId, SymbolContentId, SymbolHash, Backend>;

  FountainAdmissionError(Payload payload) : payload_(std::move(payload)) {}  // NOLINT: a variant is an error

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(payload_);
  }

  // "fountain manifest hybrid verify failed: {}", "symbol_id {} out of range (total {})", ...
  [[nodiscard]] std::string message() const;
  // "fountain_admit_hybrid_required", ...: depends only on the variant; Backend is the store's
  // "store_backend".
  [[nodiscard]] std::string_view kind_token() const;

 private:
  Payload payload_;
};

// The only manifest_version this build admits.
inline constexpr std::uint16_t SUPPORTED_FOUNTAIN_MANIFEST_VERSION = 1;

// Checks, first failure decides: the envelope has a text pubkey_ed25519 (HybridVerify "manifest
// envelope missing pubkey_ed25519"); manifest_version 1; a non-empty signature_ml_dsa_65
// (HybridRequired, no signature checked); both halves verify over the signing form with the
// publisher's registered keys under Strict (a pending refusal is HybridRequired, any other -
// including an unknown or not-in-force key - HybridVerify carrying the refusal's token; a failed
// directory read is Backend "fountain manifest key lookup failed: pqc_key_id={}: {}");
// n_source + k_repair symbol hashes; then per symbol in order its content_id, id range,
// uniqueness and hash. An empty symbol list passes the symbol checks.
[[nodiscard]] std::expected<void, FountainAdmissionError> verify_fountain_manifest(
    const FederationDirectory& directory, const records::FountainManifestV1& manifest,
    std::span<const records::FountainSymbolV1> symbols, Timestamp now);

}  // namespace morva::persist::federation
