// The keyset cursor of the LLM-call listing.
//
// Invariants: members in declaration order, all always written but `last_call_id`, which is
// written only when present; last_ts in the Z timestamp form. `last_call_id` is the row id that
// makes the key unique: calls sharing time, trace and attempt would otherwise be skipped at a page
// boundary. A cursor without it (an older one) resumes on the first three members alone.
// Not here: the LLM-call rows and the page that carries this cursor.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morva::persist::records {

struct LlmCallCursor {
  std::string version;
  Timestamp last_ts;
  std::string last_trace_id;
  std::uint32_t last_attempt_index = 0;
  std::optional<std::int64_t> last_call_id;

  [[nodiscard]] static LlmCallCursor new_v1(Timestamp last_ts, std::string last_trace_id,
                                            std::uint32_t last_attempt_index,
                                            std::optional<std::int64_t> last_call_id = std::nullopt) {
    return {"v1", last_ts, std::move(last_trace_id), last_attempt_index, last_call_id};
  }
  friend bool operator==(const LlmCallCursor&, const LlmCallCursor&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::LlmCallCursor>;
