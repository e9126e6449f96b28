// What both store backends override, declared once for both classes. The directory operations
// marked `built` in federation/directory_operations.def are declared by expanding that list with
// MORVA_BUILT_DIRECTORY_OP inside each backend class:
//
//   #define MORVA_DIRECTORY_OP MORVA_BUILT_DIRECTORY_OP
//   #include "persist/federation/directory_operations.def"
//
// An operation marked `built` must be defined by both backends (directory/*.cpp), or the library
// does not link. Not here: the operations' contracts, which stand in federation/.
#pragma once

#define MORVA_BUILT_OP_built(result, name, params) [[nodiscard]] result name params const override;
#define MORVA_BUILT_OP_inherited(result, name, params)
#define MORVA_BUILT_DIRECTORY_OP(result, name, params, args, default_body, proxy, backends) \
  MORVA_BUILT_OP_##backends(result, name, params)

// The BlackholeRules overrides (persist/federation/blackhole_rules.hpp), expanded by each backend
// class beside the directory operations.
#define MORVA_BUILT_BLACKHOLE_OPERATIONS                                                \
  Result<std::vector<BlackholeRecord>> blackhole_list() const override;                 \
  Result<void> blackhole_upsert(ByteView identity_hash, std::optional<Timestamp> until, \
                                std::optional<std::string> reason) const override;      \
  Result<void> blackhole_remove(ByteView identity_hash) const override;                 \
  Result<void> blackhole_record_hit(ByteView identity_hash) const override;             \
  Result<std::uint64_t> blackhole_prune_expired(Timestamp now) const override;
