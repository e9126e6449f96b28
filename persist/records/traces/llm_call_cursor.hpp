// The keyset cursor of the LLM-call listing.
//
// Invariants: members in declaration order, all always written; last_ts in the Z timestamp form.
// Not here: the LLM-call rows and the page that carries this cursor.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.hpp"
#include "base/time.hpp"

namespace morva::persist::records {

struct LlmCallCursor {
  std::string version;
  Timestamp last_ts;
  std::string last_trace_id;
  std::uint32_t last_attempt_index = 0;

  [[nodiscard]] static LlmCallCursor new_v1(Timestamp last_ts, std::string last_trace_id,
                                            std::uint32_t last_attempt_index) {
    return {"v1", last_ts, std::move(last_trace_id), last_attempt_index};
  }
  friend bool operator==(const LlmCallCursor&, const LlmCallCursor&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::LlmCallCursor>;
