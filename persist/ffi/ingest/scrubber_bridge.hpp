// `PyScrubber`: the trace ingest's scrubber when the host gave a Python callable. The batch goes
// to Python as the objects `json.loads` makes of its JSON form; the callable returns
// (scrubbed batch, count of scrubbed fields), and the rewrite is taken only when the batch keeps
// its `trace_schema_version`, its `trace_level` and its number of events.
//
// Every failure is a `ScrubError` value with the batch left as it was; no exception crosses into
// the ingest and none is left set in the interpreter. Batches at level "generic" never reach
// Python. Thread safety: any number of threads may scrub at once; each takes the interpreter
// lock for its Python steps, so the caller must not hold it.
#pragma once

#include "base/python/python.hpp"
#include "persist/engine/ingest/scrubber.hpp"

#include <cstdint>
#include <expected>

namespace morva::persist::ffi {

class PyScrubber final : public engine::Scrubber {
 public:
  // Keeps one reference to `callable`, unchecked (a non-callable fails at the first scrub).
  // Lock held.
  explicit PyScrubber(PyObject* callable);
  PyScrubber(const PyScrubber&) = delete;
  PyScrubber& operator=(const PyScrubber&) = delete;
  // May run without the lock: the reference is given back at the next entry into the module.
  ~PyScrubber() override;

  [[nodiscard]] std::expected<std::uint64_t, engine::ScrubError> scrub(
      records::BatchEnvelope& batch) const override;

 private:
  PyObject* callable_;  // one strong reference, immutable
};

}  // namespace morva::persist::ffi
