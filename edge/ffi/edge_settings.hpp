// The start-up settings of the Python edge that are texts or environment values: the shared-instance
// role, the hybrid policy (the agent mode is the edge core's parse_agent_mode), the per-mode defaults, the
// stall-warning interval of blocking calls and the owner host name of a shared-instance lease.
//
// Refusal texts repeat the given text in quoted form (debug_str). No setting is ever mapped to a
// default silently: an unrecognised text is always an error.
#pragma once

#include "edge/edge_config.hpp"
#include "persist/records/signing/hybrid_policy.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::edge::ffi {

inline constexpr std::string_view PY_LOG_TARGET = "morva_edge::python";

enum class LocalInstanceRole : std::uint8_t { Auto = 0, Server = 1, Client = 2 };

// "auto", "server", "client"; anything else `Config`, "local_instance_role must be one of
// 'auto'/'server'/'client', got {}" with the text quoted.
[[nodiscard]] std::expected<LocalInstanceRole, EdgeError> parse_local_instance_role(std::string_view text);
// Matched case-sensitively; the soft policy takes `window_seconds` as its window (0 included).
// Refused (`Config`) with the records' reader's text.
[[nodiscard]] std::expected<persist::records::HybridPolicy, EdgeError> parse_hybrid_policy(
    std::string_view text, std::uint64_t window_seconds);

// The per-mode values with the two overrides applied (mode capacity and flag always follow the
// mode).
[[nodiscard]] EdgeConfig edge_config_for(AgentMode mode, std::optional<std::uint64_t> disk_budget_bytes,
                                         std::optional<std::uint8_t> trust_recursion_depth,
                                         persist::records::HybridPolicy policy);

// The stall-warning interval in milliseconds from the variable's value (null: unset): an
// optional "+" then ASCII digits, any unsigned 64-bit number; anything else 5000. 0 turns
// warnings off.
inline constexpr std::uint64_t DEFAULT_STALL_WARN_MS = 5000;
// The longest single wait of the bridge: a deadline computed from a larger interval would not be
// representable, so a long interval is waited out in steps of this.
inline constexpr std::uint64_t MAX_STALL_WAIT_STEP_MS = 7ULL * 24 * 3600 * 1000;  // a week
[[nodiscard]] std::uint64_t stall_warn_interval_ms(const char* value);
// The same, read from MORVA_EDGE_RUN_ASYNC_STALL_WARN_MS now.
[[nodiscard]] std::uint64_t stall_warn_interval_ms_from_env();

// HOSTNAME, else COMPUTERNAME (each only when valid UTF-8), else "unknown".
[[nodiscard]] std::string lease_owner_hostname();

}  // namespace morva::edge::ffi
