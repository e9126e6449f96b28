// The Python face of the trace-event page: each stored row becomes one new dictionary with the
// 27 exported keys in their fixed order (absent optionals as None, "ts" and "payload" as text),
// the page one new list in query order. Lock held.
// Not here: the page query and its bridge onto the engine's runtime.
#pragma once

#include "base/python/failure.hpp"
#include "persist/records/traces/trace_event_page.hpp"

#include <vector>

namespace morva::persist::ffi {

// Consumes the rows (payloads are moved into their texts).
[[nodiscard]] python::Outcome trace_event_rows_to_py(std::vector<records::TraceEventRow>&& rows);

}  // namespace morva::persist::ffi
