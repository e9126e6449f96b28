// Fuzz target: the body of a trace batch as the ingest receives it, then the flattening of each
// of its traces into rows.
// Properties: an envelope that parses survives its value-tree form unchanged, and every value
// below a component's data passes the depth rule the parse applied.
#include "fuzz/fuzz_check.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"
#include "persist/records/traces/trace_flatten.hpp"

using morva::fuzz::check;
namespace records = morva::persist::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = records::ingest::parse_batch_envelope(morva::ByteView(data, size));
  if (!envelope) {
    (void)envelope.error().message();
    (void)envelope.error().detail();
    return 0;
  }
  const auto back = records::batch_envelope_from_value(records::batch_envelope_to_value(*envelope));
  check(back.has_value() && *back == *envelope, "envelope does not survive its value tree");
  for (const auto& event : envelope->events) {
    for (const auto& component : event.trace.components) {
      check(records::check_component_data_depth(component.data).has_value(),
            "parsed component data breaks the depth rule");
    }
    (void)records::flatten_trace_components(event.trace);
  }
  return 0;
}
