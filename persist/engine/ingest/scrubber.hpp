// The scrubber seam of the trace ingest: the host's rewriting of a batch's content before the
// engine signs and stores it, and the null scrubber used when the host gave none.
//
// Invariants: a scrubber either succeeds with its count of scrubbed fields, the batch possibly
// rewritten in place, or fails with the batch left exactly as it was. Implementations are shared
// across ingest calls and must be safe to call from several threads at once.
// Not here: the Python bridge (persist/ffi), the ingest's checks of what a scrubber changed.
#pragma once

#include "persist/records/traces/trace_batch.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morva::persist::engine {

class ScrubError {
 public:
  enum class Kind { External, Internal };

  [[nodiscard]] static ScrubError external(std::string text) {
    return ScrubError(Kind::External, std::move(text));
  }
  [[nodiscard]] static ScrubError internal(std::string text) {
    return ScrubError(Kind::Internal, std::move(text));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  // "scrubber raised: {}" or "internal: {}".
  [[nodiscard]] std::string message() const;
  // "scrub_external" or "scrub_internal".
  [[nodiscard]] std::string_view kind_token() const;

 private:
  ScrubError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class Scrubber {
 public:
  virtual ~Scrubber() = default;
  [[nodiscard]] virtual std::expected<std::uint64_t, ScrubError> scrub(
      records::BatchEnvelope& batch) const = 0;
  // False only for a scrubber that never changes a component's data: the ingest then signs the
  // canonical data it made on arrival instead of making it again.
  [[nodiscard]] virtual bool may_rewrite() const { return true; }
};

// Changes nothing and reports 0; warns (target morva_persist::scrub) on every batch whose level
// is not generic, since such content then reaches the store unscrubbed.
// Changes nothing. The first batch above the generic level logs the store's notice, once per
// scrubber (one engine holds one): the operator acts on it once, not per ingest. Thread-safe.
class NullScrubber final : public Scrubber {
 public:
  [[nodiscard]] std::expected<std::uint64_t, ScrubError> scrub(records::BatchEnvelope& batch) const override;
  [[nodiscard]] bool may_rewrite() const override { return false; }

 private:
  mutable std::atomic<bool> noticed_{false};
};

}  // namespace morva::persist::engine
