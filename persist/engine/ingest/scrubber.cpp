// The null scrubber and the scrub error texts.
#include "persist/engine/ingest/scrubber.hpp"

#include "persist/store/background_helpers.hpp"

namespace morva::persist::engine {

std::string ScrubError::message() const {
  return (kind_ == Kind::External ? "scrubber raised: " : "internal: ") + text_;
}

std::string_view ScrubError::kind_token() const {
  return kind_ == Kind::External ? "scrub_external" : "scrub_internal";
}

std::expected<std::uint64_t, ScrubError> NullScrubber::scrub(records::BatchEnvelope& batch) const {
  // The level is tested first, so a generic batch leaves the flag unset. The exchange returns the
  // old value, so of several threads arriving together only one sees false and logs.
  if (batch.trace_level != records::TraceLevel::generic && !noticed_.exchange(true))
    store::null_scrub_notice(batch.trace_level);
  return 0;
}

}  // namespace morva::persist::engine
