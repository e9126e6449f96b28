// Erasure of an agent's stored traces on request: the per-key form (the events one agent signed
// with one key, and on request that key's directory row with the attestations and revocations
// naming it) and the whole form (every event of the agent, its derived detections turned into
// tombstones and one "trace_erasure" audit row). On Postgres each runs in one transaction. On
// SQLite, where one long write would stop every other writer, each commits a mark of its subject
// first and then deletes in short turns (sqlite_trace_erasure.hpp); from the mark on its readers
// see nothing of the subject. A call that fails after the mark leaves it, and the next call for the
// same subject (or the next open of the file) goes on from it; the next call reports the whole
// erasure, with the first call's time.
//
// Invariants:
// - Only the erased agent's rows go. An LLM-call row and a detection row name their trace alone,
//   so they are erased only for a trace the erasure leaves without any event: a trace that still
//   holds another agent's (or, per key, another key's) events keeps them, since nothing tells
//   whose they are and another subject's data must not be lost with the erased one's.
// - A tombstone clears trace_id, body_sha256 and canonical_bytes and stamps erased_at; a row
//   tombstoned before keeps its first time and is not counted again.
// - A failure rolls back its transaction (on Postgres the whole call; on SQLite the failed turn,
//   or everything when the mark was not yet committed); it is the backend variant of StoreError
//   with the step's text ("erasure tx: {}" / "dsar tx: {}" on SQLite, one text per step on
//   Postgres). Events ingested while the SQLite turns run go with the erasure when they land before
//   its last turn.
// - Nothing checks who asks: the host has verified the erasure request before calling.
// Not here: the Python conversion of the reports.
#pragma once

#include "base/time.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace morva::persist::engine::grants {

struct PerKeyErasureReport {
  std::uint64_t trace_events_deleted = 0;
  std::uint64_t trace_llm_calls_deleted = 0;
  std::uint64_t federation_keys_deleted = 0;  // 0 or 1
  std::uint64_t federation_attestations_deleted = 0;
  std::uint64_t federation_revocations_deleted = 0;
  Timestamp deleted_at;  // read after the commit
};

struct TraceErasureReport {
  std::uint64_t trace_events = 0;
  std::uint64_t trace_llm_calls = 0;
  std::uint64_t detection_events_tombstoned = 0;
  Timestamp erased_at;  // read before the transaction; stamped into every row it writes
};

// The audit row's kind.
inline constexpr std::string_view TRACE_ERASURE_KIND = store::TRACE_ERASURE_KIND;

// The events of `agent_id_hash` signed by `signature_key_id`, the LLM calls of the traces that
// leaves empty, and with `include_federation_key` the key's directory row when it is an agent key
// of this agent (identity_type 'agent', identity_ref the agent), after the revocations and
// attestations that name it. Texts are compared exactly; finding nothing is no failure.
[[nodiscard]] std::expected<PerKeyErasureReport, store::StoreError> delete_traces_for_agent(
    const BackendDispatch& backend, std::string_view agent_id_hash, std::string_view signature_key_id,
    bool include_federation_key);

// Every event of `agent_id_hash` over all keys, the LLM calls of the traces that leaves empty,
// their detections tombstoned, and one audit row when any count is non-zero.
[[nodiscard]] std::expected<TraceErasureReport, store::StoreError> delete_traces_for_agent_id_hash(
    const BackendDispatch& backend, std::string_view agent_id_hash);

}  // namespace morva::persist::engine::grants
