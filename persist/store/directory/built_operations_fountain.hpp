// Held fountain content and tier eviction (slots 112-114): the backend overrides of this group, expanded by
// MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

#define MORVA_BUILT_FOUNTAIN_OPERATIONS                                                               \
  Result<std::vector<FountainHeldMeta>> list_held_fountain_content(std::string_view publisher_key_id) \
      const override;                                                                                 \
  Result<std::uint64_t> evict_fountain_content_to_tier(                                               \
      std::string_view content_id, std::string_view corpus_kind, FountainTier tier) const override;   \
  Result<std::uint64_t> evict_fountain_content_hard_delete(std::string_view content_id,               \
                                                           std::string_view corpus_kind) const override;
