// Row conversion, detection and event building of the wholeness-witness comparison.
#include "persist/federation/witness_comparison.hpp"

#include "base/try.hpp"

#include <fmt/format.h>

#include <vector>

namespace morva::persist::federation {

std::expected<verify::WitnessComparison, records::WholenessWitnessError> decode_witness_rows(
    std::span<const records::WitnessCorpusRow> rows) {
  std::vector<verify::WholenessWitness> witnesses;
  witnesses.reserve(rows.size());
  for (const records::WitnessCorpusRow& row : rows) {
    auto witness = records::witness_from_corpus_row(row);
    // Leaves before the search runs, so no comparison is ever made on part of the rows, which
    // could miss an equivocation.
    MORVA_TRY(witness);
    witnesses.push_back(std::move(*witness));
  }
  // Takes all witnesses at once because an equivocation shows only between two of them.
  return verify::find_witness_equivocations(witnesses);
}

records::HardCaseEvent compare_witnesses(const verify::WitnessEquivocation& e, Timestamp emitted_at) {
  // Rendered once and used in both the event id and the detail, so the two cannot disagree.
  const std::string root_a = records::hex_lower_32(e.root_a);
  const std::string root_b = records::hex_lower_32(e.root_b);
  json::Array namespaces;
  for (const auto& ns : e.claim_namespaces) namespaces.emplace_back(ns);
  records::HardCaseEvent event;
  // Neither the time nor the namespaces enter the id. The order of the roots does: swapping root_a
  // and root_b gives another id, so a stable id needs the search to report a pair in the same
  // order.
  event.event_id = fmt::format("{}:{}:{}:{}:{}", WITNESS_EQUIVOCATION, e.peer_id, e.epoch_id, root_a, root_b);
  event.kind = std::string(WITNESS_EQUIVOCATION);
  event.target_key_id = e.peer_id;
  event.detail = json::Value(json::Object{{"peer_id", json::Value(e.peer_id)},
                                          {"epoch_id", json::Value(e.epoch_id)},
                                          {"claim_namespaces", json::Value(std::move(namespaces))},
                                          {"root_a", json::Value(root_a)},
                                          {"root_b", json::Value(root_b)}});
  event.emitted_at = emitted_at;
  return event;
}

}  // namespace morva::persist::federation
