// The post-quantum sweep run on request: one bounded pass over the pending rows of the three
// federation tables, completed with the engine's local ML-DSA-65 key.
//
// Invariants: refused before anything is read when the engine has no local post-quantum key, or
// when `batch_size` is negative (a negative cap would read as "no limit" on one backend and fail
// every listing on the other, and all-zero counts would then look like "nothing pending");
// otherwise the pass of pqc_sweep.hpp with its rules (own rows only, stuck rows passed, failures
// counted and logged, never an error).
#pragma once

#include "persist/engine/engine_handles.hpp"
#include "persist/engine/pqc_sweep.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morva::persist::engine::grants {

inline constexpr std::string_view NO_LOCAL_PQC_KEY =
    "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)";

// The report, or the refusal's text (NO_LOCAL_PQC_KEY, "batch_size must not be negative (got {})").
[[nodiscard]] std::expected<PqcSweepReport, std::string> run_pqc_sweep(const EngineHandles& handles,
                                                                       std::int64_t batch_size);

}  // namespace morva::persist::engine::grants
