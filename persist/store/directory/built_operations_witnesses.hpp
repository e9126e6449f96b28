// Wholeness witnesses and consent (slots 105-111): the backend overrides of this group, expanded by
// MORVA_BUILT_DIRECTORY_OPERATIONS. The equivocation check and the two consent answers (slots 108, 109, 111)
// are the interface's default operations and are not overridden.
#pragma once

#define MORVA_BUILT_WITNESS_CONSENT_OPERATIONS                                                               \
  Result<void> put_wholeness_witness(                                                                        \
      WholenessWitness witness, std::string_view signature,                                                  \
      std::optional<std::string_view> signature_ml_dsa_65, std::string_view pqc_key_id,                      \
      std::string_view producer_pubkey_ed25519_base64,                                                       \
      std::optional<std::string_view> producer_pubkey_ml_dsa_65_base64,                                      \
      std::optional<std::vector<std::string>> disclosed_leaves) const override;                              \
  Result<std::vector<WitnessCorpusRow>> list_wholeness_witnesses_for_peer(std::string_view peer_id)          \
      const override;                                                                                        \
  Result<std::optional<std::uint64_t>> last_witness_epoch_for_peer(std::string_view peer_id) const override; \
  Result<std::vector<Attestation>> list_consent_revocations(std::optional<Timestamp> since) const override;
