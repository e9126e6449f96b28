// The defaults an agent mode brings (disk budget, role limit, trust recursion depth) and the
// parse of the mode's text.
#include "edge/edge_config.hpp"

#include "base/text_forms.hpp"
#include "edge/fresh_uuid.hpp"

#include <fmt/format.h>

namespace morva::edge {

// Only the node id is set here; the member initializers supply the rest and already equal the
// Proxy row of apply_agent_mode, so a default config agrees with its mode without that call.
EdgeConfig EdgeConfig::make_default() {
  EdgeConfig config;
  config.node_id = "edge-" + fresh_uuid_v4_text();
  return config;
}

// Overwrites all four role-dependent fields whatever they held, so a separately chosen value for
// one of them must be set after this call.
void EdgeConfig::apply_agent_mode(AgentMode mode) {
  agent_mode = mode;
  switch (mode) {
    case AgentMode::Client:
      disk_budget_bytes = 0;
      role_limit = 256;
      trust_recursion_depth = 0;
      role_flag = false;
      break;
    case AgentMode::Proxy:
      disk_budget_bytes = 274'877'906'944;
      role_limit = 4096;
      trust_recursion_depth = 0;
      role_flag = true;
      break;
    case AgentMode::Server:
      // 1 TiB (1024^4 bytes), four times the Proxy budget.
      disk_budget_bytes = 1'099'511'627'776;
      role_limit = 65536;
      trust_recursion_depth = 1;
      role_flag = true;
      break;
  }
}

// The match is exact, case and spaces included: "Proxy" or an empty text gives the error.
std::expected<AgentMode, EdgeError> parse_agent_mode(std::string_view text) {
  if (text == "client") return AgentMode::Client;
  if (text == "proxy") return AgentMode::Proxy;
  if (text == "server") return AgentMode::Server;
  return std::unexpected(EdgeError::config(
      fmt::format("agent_mode must be one of 'client'/'proxy'/'server', got {}", text::debug_str(text))));
}

}  // namespace morva::edge
