// The JSON layer over the two signed storage documents, storage budgets and corpus wants: payload
// JSON to signing bytes and to the signed wire JSON, verification of a wire JSON against given
// keys, budget supersession and want admission. The structure rules, signing bytes and the
// bound-hybrid check are the verification core's (morva-verify-core/storage_budget_doc.hpp).
//
// Invariants: every base64 text is strict standard base64; the first failing step decides the
// error; nothing here keeps state.
// Not here: signing (the engine's local signer), the aggregation-meta admission
// (aggregation.hpp), the fountain manifest signing bytes (fountain_records.hpp).
#pragma once

#include "base/bytes.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morva::persist::records {

class StorageContentionError {
 public:
  enum class Kind { MalformedJson, Invalid, MalformedBase64, SignatureFailed };

  StorageContentionError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The reader's message, the rule's text or the base64 field name; empty for SignatureFailed.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "storage_contention_malformed_json", ...
  [[nodiscard]] std::string_view kind_token() const;
  // "storage-contention: malformed JSON ({})", ...
  [[nodiscard]] std::string message() const;
  // The host's exception text: "{message} (kind={token})".
  [[nodiscard]] std::string lens_query_text() const;
  friend bool operator==(const StorageContentionError&, const StorageContentionError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// Payload JSON -> signing bytes, after the structure rules (MalformedJson, Invalid).
[[nodiscard]] std::expected<Bytes, StorageContentionError> storage_budget_signing_bytes_json(
    std::string_view payload_json);
[[nodiscard]] std::expected<Bytes, StorageContentionError> corpus_want_signing_bytes_json(
    std::string_view payload_json);

// Payload JSON plus the two signature texts (copied unchanged) -> the wire JSON.
[[nodiscard]] std::expected<std::string, StorageContentionError> storage_budget_wire_json(
    std::string_view payload_json, std::string_view signature_ed25519_base64,
    std::string_view signature_ml_dsa_65_base64);
[[nodiscard]] std::expected<std::string, StorageContentionError> corpus_want_wire_json(
    std::string_view payload_json, std::string_view signature_ed25519_base64,
    std::string_view signature_ml_dsa_65_base64);

// Wire JSON against the signer's keys: read, decode keys then signatures (MalformedBase64 naming
// "ed25519_pubkey", "ml_dsa_65_pubkey", "sig_ed25519", "sig_ml_dsa_65"), structure rules
// (Invalid), then both halves of the signature (SignatureFailed).
[[nodiscard]] std::expected<void, StorageContentionError> verify_storage_budget_v1(
    std::string_view wire_json, std::string_view ed25519_public_key_base64,
    std::string_view ml_dsa_65_public_key_base64);
[[nodiscard]] std::expected<void, StorageContentionError> verify_corpus_want_v1(
    std::string_view wire_json, std::string_view ed25519_public_key_base64,
    std::string_view ml_dsa_65_public_key_base64);

// Same node_id and a strictly higher revision. Signatures and structure are not looked at.
[[nodiscard]] std::expected<bool, StorageContentionError> storage_budget_supersedes(
    std::string_view candidate_wire, std::string_view existing_wire);

// The object fits size_cap_bytes and `content_id` is listed. Signatures and structure are not
// looked at.
[[nodiscard]] std::expected<bool, StorageContentionError> corpus_want_admits_json(std::string_view want_wire,
                                                                                  std::string_view content_id,
                                                                                  std::uint64_t object_bytes);

}  // namespace morva::persist::records
