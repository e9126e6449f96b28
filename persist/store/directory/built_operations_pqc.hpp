// Post-quantum completion, promotion, hybrid-pending listings and trust columns (slots 73-84): the backend
// overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

// Signatures made at different times meet here: the attach operations require a post-quantum
// signature for a row named by id, while promote_attestation takes a classical one and leaves the
// post-quantum one optional. Attaching to a key also needs its ML-DSA-65 public key, which the
// other two don't ask for. promote_attestation returns a bool inside a Result, so `if (result)`
// tests whether the call succeeded and not what it answered; a successful `false` passes that
// test. The pending listings take a signed 64-bit limit, so an implementation can be handed zero
// or a negative number.
#define MORVA_BUILT_PQC_TRUST_OPERATIONS                                                                     \
  Result<void> attach_key_pqc_signature(std::string_view key_id, std::string_view pubkey_ml_dsa_65_base64,   \
                                        std::string_view scrub_signature_pqc) const override;                \
  Result<void> attach_attestation_pqc_signature(std::string_view attestation_id,                             \
                                                std::string_view scrub_signature_pqc) const override;        \
  Result<void> attach_revocation_pqc_signature(std::string_view revocation_id,                               \
                                               std::string_view scrub_signature_pqc) const override;         \
  Result<bool> promote_attestation(std::string_view attestation_id, std::string_view original_content_hash,  \
                                   std::string_view scrub_signature_classical,                               \
                                   std::optional<std::string_view> scrub_signature_pqc,                      \
                                   std::string_view scrub_key_id, Timestamp scrub_timestamp) const override; \
  Result<std::vector<federation::PendingPqcRow>> list_hybrid_pending_keys(                                   \
      std::int64_t limit, std::string_view owner_key_id) const override;                                     \
  Result<std::vector<federation::PendingPqcRow>> list_hybrid_pending_attestations(                           \
      std::int64_t limit, std::string_view owner_key_id) const override;                                     \
  Result<std::vector<federation::PendingPqcRow>> list_hybrid_pending_revocations(                            \
      std::int64_t limit, std::string_view owner_key_id) const override;                                     \
  Result<void> grant_trust(TrustGrant grant) const override;                                                 \
  Result<void> revoke_trust(std::string_view key_id, std::string_view revoked_by) const override;            \
  Result<std::optional<TrustRow>> lookup_trust(std::string_view key_id) const override;                      \
  Result<std::vector<TrustRow>> list_trusted_keys(TrustFilter filter) const override;
