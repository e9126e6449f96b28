// Comparing the stored wholeness witnesses of one peer: corpus rows become witnesses, the
// equivocation search runs over them, and each equivocation becomes a hard-case event of kind
// "witness_equivocation" ready for the hard-case log.
//
// Invariants: a malformed stored root fails the whole comparison (no later row is looked at);
// the event id is built from the peer, the epoch and the two roots only, so detecting the same
// equivocation again gives the same id.
// Not here: listing the corpus rows and recording the events (directory operations).
#pragma once

#include "base/time.hpp"
#include "morva-verify-core/wholeness_witness.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/signing/wholeness_witness_checks.hpp"

#include <expected>
#include <span>

namespace morva::persist::federation {

inline constexpr std::string_view WITNESS_EQUIVOCATION = "witness_equivocation";

// The comparison of `rows` (one peer's corpus rows), or MalformedRoot of the first bad row.
[[nodiscard]] std::expected<verify::WitnessComparison, records::WholenessWitnessError> decode_witness_rows(
    std::span<const records::WitnessCorpusRow> rows);

// The hard-case event of one equivocation: event_id
// "witness_equivocation:{peer}:{epoch}:{root_a hex}:{root_b hex}", target the peer, no subject
// (empty), detail {peer_id, epoch_id, claim_namespaces, root_a, root_b}.
[[nodiscard]] records::HardCaseEvent compare_witnesses(const verify::WitnessEquivocation& equivocation,
                                                       Timestamp emitted_at);

}  // namespace morva::persist::federation
