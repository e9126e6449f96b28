// The parses and defaults of the edge's start-up settings. The hybrid policy's window is set here
// in whole seconds, not through the records' reader, whose float would lose counts above 2^53.
#include "edge/ffi/edge_settings.hpp"

#include "base/text_forms.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <variant>

namespace morva::edge::ffi {

namespace policy = persist::records::policy;

std::expected<LocalInstanceRole, EdgeError> parse_local_instance_role(std::string_view text) {
  if (text == "auto") return LocalInstanceRole::Auto;
  if (text == "server") return LocalInstanceRole::Server;
  if (text == "client") return LocalInstanceRole::Client;
  return std::unexpected(EdgeError::config(fmt::format(
      "local_instance_role must be one of 'auto'/'server'/'client', got {}", text::debug_str(text))));
}

std::expected<persist::records::HybridPolicy, EdgeError> parse_hybrid_policy(std::string_view text,
                                                                             std::uint64_t window_seconds) {
  // The names and the refusal are the records' edge reader's; the window is set here in whole
  // seconds, since a seconds count above 2^53 would not survive that reader's float.
  auto parsed = persist::records::edge_policy_from_text(text, 0.0);
  if (!parsed) return std::unexpected(EdgeError::config(parsed.error().message()));
  if (std::holds_alternative<policy::SoftFreshness>(*parsed))
    return policy::SoftFreshness{Duration::from_secs(window_seconds)};
  return std::move(*parsed);
}

EdgeConfig edge_config_for(AgentMode mode, std::optional<std::uint64_t> disk_budget_bytes,
                           std::optional<std::uint8_t> trust_recursion_depth,
                           persist::records::HybridPolicy policy) {
  EdgeConfig config = EdgeConfig::make_default();
  config.hybrid_policy = std::move(policy);
  config.apply_agent_mode(mode);
  if (disk_budget_bytes) config.disk_budget_bytes = *disk_budget_bytes;
  if (trust_recursion_depth) config.trust_recursion_depth = *trust_recursion_depth;
  return config;
}

std::uint64_t stall_warn_interval_ms(const char* value) {
  if (value == nullptr) return DEFAULT_STALL_WARN_MS;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return DEFAULT_STALL_WARN_MS;
  std::uint64_t parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return DEFAULT_STALL_WARN_MS;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (parsed > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return DEFAULT_STALL_WARN_MS;
    parsed = parsed * 10 + digit;
  }
  return parsed;
}

std::uint64_t stall_warn_interval_ms_from_env() {
  return stall_warn_interval_ms(
      std::getenv("MORVA_EDGE_RUN_ASYNC_STALL_WARN_MS"));  // NOLINT(concurrency-mt-unsafe)
}

std::string lease_owner_hostname() {
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value != nullptr && is_valid_utf8(value)) return value;
  }
  return "unknown";
}

}  // namespace morva::edge::ffi
