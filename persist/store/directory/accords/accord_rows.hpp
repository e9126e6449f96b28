// The rows of the accord tables (proposals, participations, decisions) as both backends write and
// read them: the builders that turn a record into its column values, the decoders of a selected
// row, and the tally check a decision passes against the stored participations of its proposal.
//
// Invariants: a builder refuses before any statement runs, in a fixed order (times first, then
// the record's own checks), and computes the row hash over the record alone (never over the
// authority or steward signatures, the roster or a stored time). Decoders read their columns by
// name; a stored JSON or time value that does not read is an error naming the table and column,
// never a default or the current time.
// Not here: the statements, locks and transactions (directory_accord_*.cpp), the authority check
// of a proposal (federation/accord_authority.hpp).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "morva-verify-core/accord.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

// The column values of a new accord_proposal row.
struct AccordProposalRow {
  std::string proposal_digest;
  std::string family_key_id;
  std::string_view action;
  std::string nonce;
  Timestamp window_until;
  std::string prior_family_digest;
  std::string payload_sha256;
  json::Value proposal_json;
  std::optional<json::Value> authority_signature;
  std::string persist_row_hash;
  Timestamp created_at;
};

// The column values of a new accord_participation row.
struct AccordParticipationRow {
  std::string proposal_digest;
  std::string member_id;
  std::string pinned_pubkey;
  std::string_view vote;
  Timestamp window_until;
  Timestamp signed_at;
  Timestamp server_arrival_at;
  json::Value participation_json;
  std::string persist_row_hash;
};

// The column values of a new accord_decision row.
struct AccordDecisionRow {
  std::string proposal_digest;
  std::string family_key_id;
  bool authorized = false;
  std::uint64_t yes = 0;
  std::uint64_t no = 0;
  std::uint64_t abstain = 0;
  json::Value live_set;
  Timestamp window_until;
  std::optional<json::Value> steward_signatures;
  json::Value decision_json;
  std::string persist_row_hash;
  Timestamp decided_at;
};

// InvalidArgument "accord {} not RFC-3339 ({}): {}" for a window_until that does not read, then
// InvalidArgument "accord proposal refused: {}" for a proposal whose fields would make its digest
// ambiguous (AccordProposal::validate).
[[nodiscard]] federation::Result<AccordProposalRow> accord_proposal_from_row(
    const verify::AccordProposal& proposal, std::optional<json::Value> authority_signature, Timestamp now);

// In order: the first roster member with the participation's member_id (InvalidArgument "accord
// participation: member {} is not in the standing roster (C3)"); the participation verified
// against that member and the stored proposal (InvalidArgument "accord participation verify
// failed (fail-closed): {}"); window_until, then signed_at, as RFC 3339.
[[nodiscard]] federation::Result<AccordParticipationRow> accord_participation_from_row(
    const federation::StoredAccordProposal& stored, const verify::AccordParticipation& participation,
    std::span<const verify::ThresholdMember> standing_roster, Timestamp now);

// InvalidArgument "accord {} not RFC-3339 ({}): {}" naming decision.proposal.window_until.
[[nodiscard]] federation::Result<AccordDecisionRow> accord_decision_from_row(
    const verify::AccordDecision& decision, std::optional<json::Value> steward_signatures, Timestamp now);

// A decision agrees with the stored participations of its proposal when its live set is, as a
// multiset, the member ids of the participations that arrived by `window_until`, its counts are
// their votes, and an authorized verdict has more yes than no votes. Otherwise InvalidArgument
// naming what differs.
[[nodiscard]] federation::Result<void> check_decision_tally(
    const verify::AccordDecision& decision, Timestamp window_until,
    std::span<const federation::StoredAccordParticipation> stored);

// Select lists the decoders read (by name).
inline constexpr std::string_view ACCORD_PROPOSAL_COLUMNS =
    "proposal_json, authority_signature, persist_row_hash, created_at";
inline constexpr std::string_view ACCORD_PARTICIPATION_COLUMNS =
    "participation_json, pinned_pubkey, server_arrival_at, persist_row_hash";
inline constexpr std::string_view ACCORD_DECISION_COLUMNS =
    "decision_json, steward_signatures, persist_row_hash, decided_at";

// SQLite rows: JSON columns as text, times as RFC 3339 text. A value that does not read is a
// SQLITE_MISMATCH error "{table}.{column} ... does not read ...".
[[nodiscard]] std::expected<federation::StoredAccordProposal, SqliteError> sqlite_row_to_accord_proposal(
    const SqliteStatement& row);
[[nodiscard]] std::expected<federation::StoredAccordParticipation, SqliteError>
sqlite_row_to_accord_participation(const SqliteStatement& row);
[[nodiscard]] std::expected<federation::StoredAccordDecision, SqliteError> sqlite_row_to_accord_decision(
    const SqliteStatement& row);

// Postgres rows: JSONB and TIMESTAMPTZ columns. Backend "decode column {}: {}" for a column of the
// wrong type; "proposal deserialize: {}" (participation, decision) for a JSON value that is not
// the record, naming the table and column.
[[nodiscard]] federation::Result<federation::StoredAccordProposal> pg_row_to_accord_proposal(PgRow row);
[[nodiscard]] federation::Result<federation::StoredAccordParticipation> pg_row_to_accord_participation(
    PgRow row);
[[nodiscard]] federation::Result<federation::StoredAccordDecision> pg_row_to_accord_decision(PgRow row);

}  // namespace morva::persist::store
