// Node goals, peer records, peer metadata and the blackhole rules (slots 85-95, 127): the backend overrides
// of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

// Goals are keyed by Uuid and peers by key id, with a separate update for each peer property, so
// changing one needs no read of the others. For alias and notes, a disengaged optional and an
// empty string are distinct arguments that both backends must treat alike. The variant with a
// policy has its own name instead of being an overload, so each name has one signature to
// override. MORVA_BUILT_BLACKHOLE_OPERATIONS below is also defined in built_operations.hpp; a
// source that includes both headers compiles only while the two bodies stay identical, so edit
// them together.
#define MORVA_BUILT_PEER_GOAL_OPERATIONS                                                                    \
  Result<void> put_goal(Goal goal) const override;                                                          \
  Result<std::optional<Goal>> get_goal(const Uuid& goal_id) const override;                                 \
  Result<std::vector<Goal>> list_goals(GoalsFilter filter) const override;                                  \
  Result<void> retire_goal(const Uuid& goal_id, Timestamp retired_at) const override;                       \
  Result<void> add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,             \
                               std::string_view identity_type,                                              \
                               std::optional<std::string> transport_identity) const override;               \
  Result<void> remove_peer_record(std::string_view key_id, bool hard) const override;                       \
  Result<void> update_peer_alias(std::string_view key_id, std::optional<std::string> alias) const override; \
  Result<void> update_peer_trust(std::string_view key_id, TrustClass trust) const override;                 \
  Result<void> update_peer_notes(std::string_view key_id, std::optional<std::string> notes) const override; \
  Result<void> update_peer_policy(std::string_view key_id, json::Value policy) const override;              \
  Result<std::optional<PeerMetadataRow>> peer_metadata_for(std::string_view key_id) const override;         \
  Result<void> add_peer_record_with_policy(                                                                 \
      std::string_view key_id, std::string_view pubkey_ed25519_base64, std::string_view identity_type,      \
      std::optional<std::string> transport_identity, json::Value policy) const override;

// The BlackholeRules overrides (persist/federation/blackhole_rules.hpp), expanded by each backend
// class beside the directory operations.
#define MORVA_BUILT_BLACKHOLE_OPERATIONS                                                \
  Result<std::vector<BlackholeRecord>> blackhole_list() const override;                 \
  Result<void> blackhole_upsert(ByteView identity_hash, std::optional<Timestamp> until, \
                                std::optional<std::string> reason) const override;      \
  Result<void> blackhole_remove(ByteView identity_hash) const override;                 \
  Result<void> blackhole_record_hit(ByteView identity_hash) const override;             \
  Result<std::uint64_t> blackhole_prune_expired(Timestamp now) const override;
