// Rows of the trace-event page read (Engine.fetch_trace_events_page): the stored trace_events
// row as the page query returns it, and its conversion into the 27 exported key/value items
// (in their fixed order) that the Python binding turns into one dictionary per row.
//
// Invariants: every item is present, an absent optional as None; the ten unexported fields
// (scrub, cohort and post-quantum columns, verification_source) never appear; "ts" is the RFC 3339
// text with "+00:00", "payload" the compact text of the payload (members in byte order).
// Not here: the page query, the Python objects themselves.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/enums.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::persist::records {

enum class VerificationSource : std::uint8_t { persist, edge };

// Exactly "persist" or "edge"; anything else (other case, blanks, empty) is none.
[[nodiscard]] std::optional<VerificationSource> parse_verification_source(std::string_view text);

struct TraceEventRow {
  std::int64_t event_id = 0;
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::string> step_point;
  ReasoningEventType event_type = ReasoningEventType::UNKNOWN;
  std::uint32_t attempt_index = 0;
  Timestamp ts;
  std::optional<std::string> agent_name;
  std::string agent_id_hash;
  std::optional<std::string> cognitive_state;
  TraceLevel trace_level = TraceLevel::generic;
  json::Value payload;  // a JSON object
  std::optional<std::int32_t> cost_llm_calls;
  std::optional<std::int32_t> cost_tokens;
  std::optional<double> cost_usd;
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;
  std::string schema_version;
  bool pii_scrubbed = false;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;
  // Stored but not exported by the page.
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<Timestamp> scrub_timestamp;
  std::string cohort_scope;
  std::optional<std::string> cohort_target_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
  VerificationSource verification_source = VerificationSource::persist;
};

// None (std::monostate), an integer, a float, a boolean or a text.
using PageValue = std::variant<std::monostate, std::int64_t, double, bool, std::string>;

struct PageItem {
  std::string_view key;
  PageValue value;
  friend bool operator==(const PageItem&, const PageItem&) = default;
};

inline constexpr std::size_t TRACE_EVENT_PAGE_KEYS = 27;
using TraceEventPageRow = std::array<PageItem, TRACE_EVENT_PAGE_KEYS>;

// Consumes the row (the payload is moved into its text, not copied).
[[nodiscard]] TraceEventPageRow to_page_row(TraceEventRow&& row);

}  // namespace morva::persist::records
