// Declaration of the LLM-call listing cursor.
#include "persist/records/traces/llm_call_cursor.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::optional;
using morva::json::required;

template <>
struct morva::json::Record<rec::LlmCallCursor> {
  using T = rec::LlmCallCursor;
  static constexpr std::string_view name = "LlmCallCursor";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("last_ts", &T::last_ts),
      required("last_trace_id", &T::last_trace_id),
      required("last_attempt_index", &T::last_attempt_index),
      optional("last_call_id", &T::last_call_id),
  };
};

template struct morva::json::Codecs<rec::LlmCallCursor>;
