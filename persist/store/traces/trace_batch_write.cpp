// Column values shared by both backends' trace batch writes.
#include "persist/store/traces/trace_batch_write.hpp"

#include "base/json/json.hpp"

#include <array>

namespace morva::persist::store {
namespace {

// Each enumeration's JSON text, read once from its declaration.
template <class E>
const std::string& enum_text(E value) {
  // Built once per enumeration on its first call and kept for the rest of the program, so the
  // returned references stay valid.
  static const auto names = [] {
    // Values 0 to 15 have a slot, and one without a JSON string keeps an empty text. The lookup
    // below does not check its index, so an enumerator of 16 or more needs a larger array.
    std::array<std::string, 16> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto v = json::to_value(static_cast<E>(i));
      if (v.is_string()) out[i] = v.as_string();
    }
    return out;
  }();
  return names[static_cast<std::size_t>(value)];
}

}  // namespace

// The hash and signature are views, not copies, so the row must outlive the result.
AuditColumns audit_columns(const records::TraceEventRow& row) {
  AuditColumns out;
  if (row.event_type != records::ReasoningEventType::ACTION_RESULT || !row.payload.is_object()) return out;
  // No type test is needed here: as_i64 decides, so 42 is kept while "42" or 42.0 leaves the
  // column absent.
  if (const json::Value* seq = row.payload.find("audit_sequence_number"); seq != nullptr)
    out.sequence_number = seq->as_i64();
  if (const json::Value* hash = row.payload.find("audit_entry_hash"); hash != nullptr && hash->is_string())
    out.entry_hash = hash->as_string();
  if (const json::Value* sig = row.payload.find("audit_signature"); sig != nullptr && sig->is_string())
    out.signature = sig->as_string();
  return out;
}

const std::string& stored_text(records::ReasoningEventType value) { return enum_text(value); }
const std::string& stored_text(records::TraceLevel value) { return enum_text(value); }
const std::string& stored_text(records::LlmCallStatus value) { return enum_text(value); }
std::string_view stored_text(records::VerificationSource value) {
  return value == records::VerificationSource::edge ? "edge" : "persist";
}

}  // namespace morva::persist::store
