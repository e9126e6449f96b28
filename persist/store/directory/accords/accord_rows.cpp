// Accord row builders, decoders and the decision tally check (see the header).
#include "persist/store/directory/accords/accord_rows.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using federation::StoredAccordDecision;
using federation::StoredAccordParticipation;
using federation::StoredAccordProposal;
using verify::Vote;

// `field` appears only in the error text, as a dotted name for the record and member: a window of
// "soon" reports "accord proposal.window_until not RFC-3339 (soon): ..." with the parser's reason
// at the end. The three builders below use this for each text time they store as a Timestamp.
federation::Result<Timestamp> accord_time(std::string_view field, std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) {
    return std::unexpected(fed::InvalidArgument{
        fmt::format("accord {} not RFC-3339 ({}): {}", field, text, parsed.error().message())});
  }
  return *parsed;
}

// ---- decoding -----------------------------------------------------------------------------------

// A stored JSON value read as its record: the reader's message on failure.
template <class Record>
std::expected<Record, std::string> record_of(const json::Value& value);
// The primary template has no body, so each record type needs a specialization like these three
// before sqlite_record or pg_record can be used with it. Each one flattens its reader's own error
// type to plain text, which lets the two backends wrap the same reason in their own error form.
template <>
std::expected<verify::AccordProposal, std::string> record_of(const json::Value& value) {
  auto r = verify::accord_proposal_from_value(value);
  if (!r) return std::unexpected(r.error().text());
  // The reader returns a different expected type, so the record is moved out of it into the one
  // declared here instead of being copied.
  return std::move(*r);
}
template <>
std::expected<verify::AccordParticipation, std::string> record_of(const json::Value& value) {
  auto r = verify::accord_participation_from_value(value);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}
template <>
std::expected<verify::AccordDecision, std::string> record_of(const json::Value& value) {
  auto r = verify::accord_decision_from_value(value);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// The three tables' names and their record column, for the messages of damaged rows.
struct AccordTable {
  std::string_view table;
  std::string_view record_column;
  // Only pg_record uses this prefix. The SQLite side gets the table name through its
  // SqliteRowReader instead.
  std::string_view deserialize_prefix;  // Postgres: "proposal deserialize"
};
// The record column names here must also appear in the select lists ACCORD_*_COLUMNS of the
// header, because the decoders look columns up by name. Renaming a column means changing both
// places.
constexpr AccordTable PROPOSALS{"accord_proposal", "proposal_json", "proposal deserialize"};
constexpr AccordTable PARTICIPATIONS{"accord_participation", "participation_json",
                                     "participation deserialize"};
constexpr AccordTable DECISIONS{"accord_decision", "decision_json", "decision deserialize"};

// The record column as its record: the JSON value first, then its record form.
template <class Record>
Record sqlite_record(SqliteRowReader& r, const AccordTable& t) {
  json::Value value = r.json(t.record_column);
  // A failed column read stops here, so the value it left behind is never parsed as a record. The
  // empty Record is only a filler: the reader holds the failure, and the decoder's closing
  // finish() call reports it.
  if (r.failed()) return Record{};
  auto record = record_of<Record>(value);
  if (!record) {
    r.damaged(t.record_column, -1, fmt::format("does not read as its record: {}", record.error()));
    return Record{};
  }
  return std::move(*record);
}

// Unlike sqlite_record, this returns the error itself, at the first step that fails. The two steps
// give different messages: a column that cannot be fetched as JSON keeps pg_dir_get's error, while
// JSON of the wrong shape gives "proposal deserialize: accord_proposal.proposal_json does not read
// as its record: ...".
template <class Record>
federation::Result<Record> pg_record(PgRow row, const AccordTable& t) {
  auto value = pg_dir_get<json::Value>(row, t.record_column);
  MORVA_TRY(value);
  auto record = record_of<Record>(*value);
  if (!record) {
    return std::unexpected(
        fed::backend(fmt::format("{}: {}.{} does not read as its record: {}", t.deserialize_prefix, t.table,
                                 t.record_column, record.error())));
  }
  return std::move(*record);
}

}  // namespace

// ---- builders -----------------------------------------------------------------------------------

federation::Result<AccordProposalRow> accord_proposal_from_row(const verify::AccordProposal& proposal,
                                                               std::optional<json::Value> authority_signature,
                                                               Timestamp now) {
  auto window_until = accord_time("proposal.window_until", proposal.window_until);
  MORVA_TRY(window_until);
  // The digest is the row's identity: fields that would let two proposals share a preimage are
  // refused before anything is stored under it.
  if (auto valid = proposal.validate(); !valid)
    return std::unexpected(fed::InvalidArgument{"accord proposal refused: " + valid.error().message()});
  auto hash = records::compute_row_hash(proposal);
  MORVA_TRY(hash);
  // The values are positional and must follow the member order of AccordProposalRow. Several
  // neighbours are strings, such as prior_family_digest and payload_sha256, so swapping two would
  // still compile and store them in the wrong columns. `action` is a string_view, so the text
  // behind action_name has to outlive the row.
  return AccordProposalRow{proposal.digest(),
                           proposal.family_key_id,
                           verify::action_name(proposal.action),
                           proposal.nonce,
                           *window_until,
                           proposal.prior_family_digest,
                           proposal.payload_sha256,
                           json::to_value(proposal),
                           std::move(authority_signature),
                           std::move(*hash),
                           now};
}

federation::Result<AccordParticipationRow> accord_participation_from_row(
    const StoredAccordProposal& stored, const verify::AccordParticipation& participation,
    std::span<const verify::ThresholdMember> standing_roster, Timestamp now) {
  // An empty roster finds nobody and is refused like an unknown member. `member` points into the
  // caller's span, and its key is used twice: for the verification and then as the pinned key of
  // the row.
  const auto member =
      std::find_if(standing_roster.begin(), standing_roster.end(),
                   [&](const verify::ThresholdMember& m) { return m.member_id == participation.member_id; });
  if (member == standing_roster.end()) {
    return std::unexpected(fed::InvalidArgument{fmt::format(
        "accord participation: member {} is not in the standing roster (C3)", participation.member_id)});
  }
  // This has to pass before a row is built, because the row takes its proposal_digest from the
  // participation and not from `stored`. The tie between the vote and the stored proposal rests on
  // this call.
  if (auto verified = participation.verify(*member, stored.proposal); !verified) {
    return std::unexpected(fed::InvalidArgument{"accord participation verify failed (fail-closed): " +
                                                verified.error().message()});
  }
  auto window_until = accord_time("participation.window_until", participation.window_until);
  MORVA_TRY(window_until);
  auto signed_at = accord_time("participation.signed_at", participation.signed_at);
  MORVA_TRY(signed_at);
  auto hash = records::compute_row_hash(participation);
  MORVA_TRY(hash);
  // The pinned key is the roster key that has just verified the vote, so the row keeps it even if
  // the roster changes later. `now` becomes server_arrival_at, the time check_decision_tally
  // compares with the window; window_until and signed_at are the participant's own statements.
  return AccordParticipationRow{participation.proposal_digest,
                                participation.member_id,
                                member->ed25519_public_key_base64,
                                verify::vote_name(participation.vote),
                                *window_until,
                                *signed_at,
                                now,
                                json::to_value(participation),
                                std::move(*hash)};
}

// The verdict, counts and live set are copied as the decision claims them. Comparing them with the
// stored votes is the work of check_decision_tally, which this builder does not call, so a caller
// that needs the agreement must run both.
federation::Result<AccordDecisionRow> accord_decision_from_row(const verify::AccordDecision& decision,
                                                               std::optional<json::Value> steward_signatures,
                                                               Timestamp now) {
  auto window_until = accord_time("decision.proposal.window_until", decision.proposal.window_until);
  MORVA_TRY(window_until);
  // The member ids keep the decision's own order, and an empty live set becomes an empty JSON
  // array.
  json::Array live_set;
  live_set.reserve(decision.live_set.size());
  for (const std::string& member : decision.live_set) live_set.emplace_back(member);
  auto hash = records::compute_row_hash(decision);
  MORVA_TRY(hash);
  return AccordDecisionRow{decision.proposal.digest(),
                           decision.proposal.family_key_id,
                           decision.authorized,
                           decision.yes,
                           decision.no,
                           decision.abstain,
                           json::Value(std::move(live_set)),
                           *window_until,
                           std::move(steward_signatures),
                           json::to_value(decision),
                           std::move(*hash),
                           now};
}

// `stored` must hold the participations of this one proposal, since their proposal digest is not
// compared here. Example: a and b vote yes and c votes no in time, d arrives late. The live set is
// then {a, b, c} with yes=2, no=1, abstain=0; a decision naming [c, a, b] with those counts
// passes, authorized or not, and one that also names d is refused.
federation::Result<void> check_decision_tally(const verify::AccordDecision& decision, Timestamp window_until,
                                              std::span<const StoredAccordParticipation> stored) {
  std::vector<std::string> live;
  std::uint64_t yes = 0, no = 0, abstain = 0;
  for (const StoredAccordParticipation& s : stored) {
    // The server's arrival time is the window clock; the participant's own times are advisory.
    if (s.server_arrival_at > window_until) continue;
    // An arrival exactly at window_until still counts, as only later ones are skipped. Rows are
    // not deduplicated: a member with two rows would be listed twice and have both votes counted.
    live.push_back(s.participation.member_id);
    // There is no default case, so a new Vote value needs its own counter here; otherwise its
    // member would join the live set without appearing in any count.
    switch (s.participation.vote) {
      case Vote::yes:
        ++yes;
        break;
      case Vote::no:
        ++no;
        break;
      case Vote::abstain:
        ++abstain;
        break;
    }
  }
  const std::string digest = decision.proposal.digest();
  // Both lists are sorted so that order does not matter but repeats do: [b, a] matches [a, b],
  // while [a, a] does not match [a]. The claimed list is a copy because the decision is const.
  std::vector<std::string> claimed = decision.live_set;
  std::sort(claimed.begin(), claimed.end());
  std::sort(live.begin(), live.end());
  if (claimed != live) {
    return std::unexpected(
        fed::InvalidArgument{fmt::format("accord decision for proposal {} names live set {} but the "
                                         "participations that arrived by its window are {}",
                                         digest, text::debug_list(claimed), text::debug_list(live))});
  }
  // Matching members do not imply matching votes: for {a, b} a claim of yes=2 fails here if b
  // voted no.
  if (decision.yes != yes || decision.no != no || decision.abstain != abstain) {
    return std::unexpected(fed::InvalidArgument{
        fmt::format("accord decision for proposal {} counts yes={} no={} abstain={} but its live "
                    "participations give yes={} "
                    "no={} abstain={}",
                    digest, decision.yes, decision.no, decision.abstain, yes, no, abstain)});
  }
  // The counts are known to agree by now. A tie is not enough, so 2 to 2 fails, and so does 0 to
  // 0, which means an empty live set can only carry an unauthorized decision. Abstentions carry no
  // weight: 1 yes, 0 no and 5 abstain passes.
  if (decision.authorized && yes <= no) {
    return std::unexpected(fed::InvalidArgument{fmt::format(
        "accord decision for proposal {} is authorized with {} yes against {} no votes", digest, yes, no)});
  }
  return {};
}

// ---- SQLite decoders ----------------------------------------------------------------------------

std::expected<StoredAccordProposal, SqliteError> sqlite_row_to_accord_proposal(const SqliteStatement& row) {
  // One reader serves the whole row: the column reads below run without checks between them, and
  // finish() at the end returns either the filled record or the failure. `out` must not be
  // returned by any other way.
  SqliteRowReader r(row, PROPOSALS.table);
  StoredAccordProposal out;
  out.proposal = sqlite_record<verify::AccordProposal>(r, PROPOSALS);
  out.authority_signature = r.optional_json("authority_signature");
  out.created_at = r.time("created_at");
  out.persist_row_hash = r.text("persist_row_hash");
  return r.finish(std::move(out));
}

std::expected<StoredAccordParticipation, SqliteError> sqlite_row_to_accord_participation(
    const SqliteStatement& row) {
  SqliteRowReader r(row, PARTICIPATIONS.table);
  StoredAccordParticipation out;
  out.participation = sqlite_record<verify::AccordParticipation>(r, PARTICIPATIONS);
  // This is the arrival time the server stored, which the tally check uses; the participant's own
  // times remain as text inside the decoded record.
  out.server_arrival_at = r.time("server_arrival_at");
  out.pinned_pubkey = r.text("pinned_pubkey");
  out.persist_row_hash = r.text("persist_row_hash");
  return r.finish(std::move(out));
}

std::expected<StoredAccordDecision, SqliteError> sqlite_row_to_accord_decision(const SqliteStatement& row) {
  SqliteRowReader r(row, DECISIONS.table);
  StoredAccordDecision out;
  // The counts, verdict and live set come from decision_json; their separate columns are not in
  // the select list and are not read here.
  out.decision = sqlite_record<verify::AccordDecision>(r, DECISIONS);
  out.steward_signatures = r.optional_json("steward_signatures");
  out.decided_at = r.time("decided_at");
  out.persist_row_hash = r.text("persist_row_hash");
  return r.finish(std::move(out));
}

// ---- Postgres decoders --------------------------------------------------------------------------

federation::Result<StoredAccordProposal> pg_row_to_accord_proposal(PgRow row) {
  // Each MORVA_TRY leaves at the first column that fails, so the read order decides which error a
  // row with several bad columns reports.
  auto proposal = pg_record<verify::AccordProposal>(row, PROPOSALS);
  MORVA_TRY(proposal);
  auto signature = pg_dir_get<std::optional<json::Value>>(row, "authority_signature");
  MORVA_TRY(signature);
  auto hash = pg_dir_get<std::string>(row, "persist_row_hash");
  MORVA_TRY(hash);
  auto created_at = pg_dir_get<Timestamp>(row, "created_at");
  MORVA_TRY(created_at);
  return StoredAccordProposal{std::move(*proposal), std::move(*signature), std::move(*hash), *created_at};
}

federation::Result<StoredAccordParticipation> pg_row_to_accord_participation(PgRow row) {
  auto participation = pg_record<verify::AccordParticipation>(row, PARTICIPATIONS);
  MORVA_TRY(participation);
  auto pinned = pg_dir_get<std::string>(row, "pinned_pubkey");
  MORVA_TRY(pinned);
  auto arrival = pg_dir_get<Timestamp>(row, "server_arrival_at");
  MORVA_TRY(arrival);
  auto hash = pg_dir_get<std::string>(row, "persist_row_hash");
  MORVA_TRY(hash);
  // The order here is that of the struct's members, not of the reads. The pinned key and the row
  // hash are both strings, so swapping them would compile unnoticed.
  return StoredAccordParticipation{std::move(*participation), std::move(*pinned), *arrival, std::move(*hash)};
}

federation::Result<StoredAccordDecision> pg_row_to_accord_decision(PgRow row) {
  auto decision = pg_record<verify::AccordDecision>(row, DECISIONS);
  MORVA_TRY(decision);
  auto signatures = pg_dir_get<std::optional<json::Value>>(row, "steward_signatures");
  MORVA_TRY(signatures);
  auto hash = pg_dir_get<std::string>(row, "persist_row_hash");
  MORVA_TRY(hash);
  auto decided_at = pg_dir_get<Timestamp>(row, "decided_at");
  MORVA_TRY(decided_at);
  // The signatures stay optional, so a decision stored without steward signatures decodes as one
  // that has none.
  return StoredAccordDecision{std::move(*decision), std::move(*signatures), std::move(*hash), *decided_at};
}

}  // namespace morva::persist::store
