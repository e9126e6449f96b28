// The `Engine` method of the signed trace ingest: a batch from the host is verified in full and
// stored, and its counts come back as a dict.
#include "base/python/declare.hpp"
#include "base/try.hpp"
#include "persist/engine/keys/trace_receipt.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/error_mapping.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace morva::persist::ffi {
namespace {

using python::Outcome;

constexpr std::string_view INGEST_REFUSAL =
    "ValueError: (token, detail) for a batch the engine refuses: its schema (an empty events list is "
    "\"schema_missing_field\" with the detail \"events\": a batch carries at least one event), a verify_* "
    "or scrub refusal, the write scope";
constexpr std::string_view INGEST_FAILURE =
    "RuntimeError: (token, detail) when the store or the signer failed; a store backend failure is also "
    "Transient or Permanent (the note says why)";
constexpr std::string_view INGEST_RAISES =
    python::raises_lines<call::RAISES_TYPE, INGEST_REFUSAL, INGEST_FAILURE, call::RAISES_STATE>;

constexpr python::Signature RECEIVE{
    python::Method{
        .class_name = "Engine",
        .name = "receive_and_persist",
        .returns = "BatchSummary",
        .summary = "Verify and store a signed trace batch; every batch is verified here. The body is the "
                   "batch\nas JSON "
                   "bytes: events (each {\"event_type\": \"complete_trace\", \"trace_level\", "
                   "\"trace\"}),\nbatch_timestamp, consent_timestamp, trace_level and trace_schema_version; "
                   "each trace "
                   "is signed\nover its canonical form (canonical_trace_shapes). pre_verified is accepted "
                   "and ignored: "
                   "the\nhost's word never skips the check.",
        .returns_doc =
            "a dict of counts: envelopes_processed, trace_events_inserted,\ntrace_events_conflicted, "
            "trace_llm_calls_inserted, scrubbed_fields and signatures_verified",
        .raises_doc = INGEST_RAISES},
    python::arg<python::Bytes>("body", "the trace batch, UTF-8 JSON bytes"),
    python::arg<python::Bool>("pre_verified", "ignored: every batch is verified", "False")};

Outcome summary_dict(const engine::BatchSummary& summary) {
  python::Ref dict = python::Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  const std::array<std::pair<const char*, std::uint64_t>, 6> counts = {{
      {"envelopes_processed", summary.envelopes_processed},
      {"trace_events_inserted", summary.trace_events_inserted},
      {"trace_events_conflicted", summary.trace_events_conflicted},
      {"trace_llm_calls_inserted", summary.trace_llm_calls_inserted},
      {"scrubbed_fields", summary.scrubbed_fields},
      {"signatures_verified", summary.signatures_verified},
  }};
  for (const auto& [key, count] : counts) {
    python::Ref value = python::Ref::steal(PyLong_FromUnsignedLongLong(count));
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return dict;
}

// `pre_verified` stays on the surface, but the host's word never skips the check: bytes from
// the host are of unknown origin, so every batch is verified in full here.
Outcome receive_and_persist(const PyEngine& engine, std::span<const std::uint8_t> body,
                            bool /*pre_verified*/) {
  // Read in place with the interpreter lock released: a bytes object cannot change, and the
  // caller's reference keeps it alive for the call.
  const ByteView batch = body;
  auto summary = call::bridged(engine, [batch](const engine::EngineHandles& h) {
    return engine::keys::receive_and_persist(h, batch);
  });
  MORVA_TRY(summary);
  if (!*summary) return std::unexpected(ingest_error_to_py(summary->error()));
  return summary_dict(**summary);
}

}  // namespace

std::vector<PyMethodDef> ingest_methods() {
  return {
      python::def<RECEIVE, &receive_and_persist>(),
  };
}

}  // namespace morva::persist::ffi
