// `EdgeConfig`: the plain settings of one edge, made with its defaults, adjusted once by the
// start-up routine and then copied whole into the shared edge state, where it never changes.
#pragma once

#include "base/time.hpp"
#include "edge/edge_error.hpp"
#include "persist/records/signing/hybrid_policy.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morva::edge {

enum class CohortEnforcement : std::uint8_t { Strict, WarnOnly };
enum class AgentMode : std::uint8_t { Client, Proxy, Server };

struct ProbePatternConfig {
  std::unordered_map<std::string, double> weights;  // read by the probe-pattern detector
  std::uint64_t window_secs = 60;
  double entropy_threshold = 0.3;
  double z_score_threshold = 3.0;
  double p_value_threshold = 0.01;
  std::uint32_t min_samples = 10;
  bool enabled = false;  // the builder sets it in the copy it hands over
};

struct EdgeConfig {
  // Durable outbound delivery.
  std::string node_id;  // "edge-" and a fresh UUID version 4
  Duration outbound_poll_interval = Duration::from_millis(500);
  Duration outbound_retry_base = Duration::from_secs(1);
  Duration outbound_retry_max = Duration::from_secs(3600);
  std::uint64_t outbound_batch_size = 32;
  std::uint64_t outbound_claim_duration_secs = 30;

  // Inbound verification.
  persist::records::HybridPolicy hybrid_policy = persist::records::policy::Strict{};
  std::uint64_t replay_window_secs = 300;
  std::uint64_t replay_cache_capacity = 0;  // 0: sized by the window (replay_cache_triples)
  // Set only by a test build's hook: the process kills itself (SIGKILL) once it has taken this
  // many new durable events, each in its store and not yet answered (0: never).
  std::uint64_t kill_after_durable_takes = 0;
  std::uint64_t max_body_bytes = 8'388'608;

  // Inbound gates.
  std::uint64_t max_content_body_bytes = 16'777'216;
  std::optional<CohortEnforcement> cohort_enforcement = CohortEnforcement::Strict;
  double trust_threshold = 0.0;
  bool trust_short_circuit_enabled = true;
  std::uint8_t trust_recursion_depth = 0;
  AgentMode agent_mode = AgentMode::Proxy;
  bool l1_cdn_edge_enabled = false;
  std::optional<std::string> l1_cdn_edge_external_uri_base;
  bool delegation_authority_gate_enabled = false;
  std::uint64_t delegation_graph_max_depth = 4;

  // Probe-pattern detector.
  bool probe_detector_enabled = false;
  ProbePatternConfig probe_detector;

  // Shared-state sizing.
  std::uint64_t event_channel_capacity = 1024;
  std::uint64_t reachability_window_secs = 300;
  std::optional<std::string> preloaded_text_path;

  // Storage and role-dependent settings.
  std::uint64_t disk_budget_bytes = 274'877'906'944;  // 256 GiB
  std::uint32_t role_limit = 4096;
  bool role_flag = true;
  std::uint64_t limit_86400 = 86400;
  std::uint64_t limit_3600_a = 3600;
  std::uint64_t limit_3600_b = 3600;
  std::uint32_t limit_3 = 3;

  // The defaults, with a fresh node id.
  [[nodiscard]] static EdgeConfig make_default();

  // The role's budget, limit, recursion depth and flag (the agent-mode table).
  void apply_agent_mode(AgentMode mode);
};

// "client", "proxy", "server"; anything else: "agent_mode must be one of
// 'client'/'proxy'/'server', got {}" (`Config`) with the text in its quoted form.
[[nodiscard]] std::expected<AgentMode, EdgeError> parse_agent_mode(std::string_view text);

// A channel capacity from a setting: 0 is taken as 1.
[[nodiscard]] constexpr std::size_t channel_capacity(std::uint64_t setting) {
  return setting == 0 ? 1 : static_cast<std::size_t>(setting);
}

}  // namespace morva::edge
