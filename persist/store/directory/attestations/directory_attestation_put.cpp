// put_attestation (slot 4) on both backends: the admission pipeline every federation attestation
// passes before its one row is inserted into federation_attestations.
//
// Invariants: the pipeline is written once (`admit_and_store`); a backend supplies only its three
// statements (attester lookup, structural-composer repeat, insert). Nothing is written before
// every check has passed, and the insert is the last statement, so a refusal leaves the store
// unchanged. The first record of an attestation_id stays: the insert does nothing on a held id,
// and the put then succeeds when the held row is this record (as every store keeps it: see
// `comparable`), the normal repeat of replication, and is Conflict naming the id otherwise; a
// holder claim, whose id its holder does not sign, then goes under the id this node derives from
// its holder and signed content (federation::holder_claim_id), never refused for another's id.
// A holder claim received after its holder's take-back is ordered after it (the holder's claim
// again) only when the holder handed it over itself (SignedAttestation::from_signer); the same
// bytes from anyone else are ordered with what the take-back ended.
// No transaction: each statement runs in autocommit; on SQLite the connection lock is held for
// one statement and never while another directory operation runs; on Postgres the operation's
// pooled connection is held throughout and the operations it calls take their own.
// Only tier "federation" is admitted (the stored row always takes the federation tier, so every
// row must pass the signature check); local rows are written by slots 5 and 6. A caller's
// `withdraws_admission_rule` is never stored: only the withdraws rule sets it. A column that the
// envelope also names (same member name) must agree with it, and scrub_key_id is the attester.
// An older signed form is stored at its least granting values, and signed content whose envelope
// does not name its id is stored under one id only: a check before the insert, and a unique index
// (federation_attestations_signed_once) for two puts that race; the insert skips either conflict.
// Not here: the admission rules themselves (attestation_admission.hpp, shared with promotion), the
// relational rules (persist/federation/admission/relational_rules.hpp), the write-scope gate (slot 72).
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/federation/signed_terms.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/directory/attestations/attestation_admission.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::Attestation;
template <class T>
using Result = federation::Result<T>;

constexpr std::string_view SQLITE_ATTESTER_SQL =
    "SELECT identity_type FROM federation_keys WHERE key_id = ?1";
constexpr std::string_view PG_ATTESTER_SQL =
    "SELECT identity_type FROM morvalens.federation_keys WHERE key_id = $1";

constexpr std::string_view SQLITE_COMPOSER_SQL =
    "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND "
    "attesting_key_id = ?2";
constexpr std::string_view PG_COMPOSER_SQL =
    "SELECT 1 AS one FROM morvalens.federation_attestations WHERE attestation_type = $1 AND attesting_key_id "
    "= $2 "
    "AND attestation_envelope->>'references_attestation_id' = $3 LIMIT 1";

constexpr std::string_view SQLITE_ATTESTATION_INSERT_SQL =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, "
    "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, "
    "subject_key_ids, "
    "withdraws_admission_rule, cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, "
    "?15, ?16, ?17, ?18) ON CONFLICT DO NOTHING";
constexpr std::string_view PG_ATTESTATION_INSERT_SQL =
    "INSERT INTO morvalens.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope) VALUES ($1, $2, $3, $4, "
    "$5::float8::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) "
    "ON CONFLICT DO NOTHING";

// A holder claim received again: its receipt times, guarded by the held row's hash.
constexpr std::string_view SQLITE_RENEW_SQL =
    "UPDATE federation_attestations SET asserted_at = ?2, persist_row_hash = ?3, scrub_timestamp = ?5 "
    "WHERE attestation_id = ?1 AND persist_row_hash = ?4";
constexpr std::string_view PG_RENEW_SQL =
    "UPDATE morvalens.federation_attestations SET asserted_at = $2, persist_row_hash = $3, scrub_timestamp = "
    "$5 WHERE attestation_id::text = $1 AND persist_row_hash = $4";

// A holder's claims of one type, and their receipts (its take-backs: blob_holders.hpp).
constexpr std::string_view SQLITE_HOLDER_RECEIPTS_SQL =
    "SELECT scrub_timestamp FROM federation_attestations WHERE attesting_key_id = ?1 AND attestation_type = "
    "?2";
constexpr std::string_view PG_HOLDER_RECEIPTS_SQL =
    "SELECT max(scrub_timestamp) AS latest FROM morvalens.federation_attestations "
    "WHERE attesting_key_id = $1 AND attestation_type = $2";

// The id another row holds the same signed content under (an envelope that does not name its id).
constexpr std::string_view SQLITE_SIGNED_ELSEWHERE_SQL =
    "SELECT attestation_id FROM federation_attestations WHERE attesting_key_id = ?1 AND "
    "original_content_hash = ?2 AND attestation_id <> ?3 AND duplicate_of IS NULL LIMIT 1";
constexpr std::string_view PG_SIGNED_ELSEWHERE_SQL =
    "SELECT attestation_id::text AS attestation_id FROM morvalens.federation_attestations WHERE "
    "attesting_key_id = $1 AND original_content_hash = $2 AND attestation_id::text <> $3 AND duplicate_of IS "
    "NULL LIMIT 1";

// Receipts of one claim that may overtake a put's renewal of it before the put gives up.
constexpr int RENEW_TURNS = 256;

fed::Error signed_elsewhere_failed(std::string_view cause) {
  return fed::backend(fmt::format("lookup attestation of the same signed content: {}", cause));
}

fed::Error receipt_lookup_failed(std::string_view cause) {
  return fed::backend(fmt::format("lookup holder receipts: {}", cause));
}

fed::Error invalid_attestation(std::string text) { return fed::Error(fed::InvalidArgument{std::move(text)}); }

fed::Error attester_lookup_failed(std::string_view cause) {
  return fed::backend(fmt::format("lookup attesting identity_type: {}", cause));
}
fed::Error composer_lookup_failed(std::string_view cause) {
  return fed::backend(fmt::format("dedup lookup structural composer: {}", cause));
}
// A foreign-key refusal (told by SQLSTATE or SQLite's extended code) is the caller's mistake.
template <class DbError>
fed::Error attestation_insert_failed(const DbError& e) {
  return insert_refusal("attestation", e);
}

// A record as every store keeps it, to tell a repeat from another record: none of a store's own
// bookkeeping (its row hash, rule number, completion and promotion times), and no time its owner
// did not sign (which orders nothing, so two copies that differ in it are one record).
Attestation comparable(Attestation a) {
  // One id in another text form (upper case, braces) is the same id where the store keeps UUIDs.
  if (auto id = Uuid::parse_any_form(a.attestation_id)) a.attestation_id = id->to_string();
  // The time is what the owner signed, whatever column a store kept beside it (an earlier build
  // kept a relay's copy rounded past it).
  a.asserted_at = federation::signed_asserted_at(a).value_or(Timestamp());
  a.scrub_timestamp = Timestamp();
  a.pqc_completed_at.reset();
  a.promoted_at.reset();
  a.persist_row_hash.clear();
  a.withdraws_admission_rule.reset();
  return a;
}

// The held row is this record: equal as every store keeps it, its times equal to the microsecond.
bool is_repeat(Attestation held, const Attestation& offered) {
  Attestation offer = comparable(offered);
  held = comparable(std::move(held));
  if (federation::same_stored_time(held.asserted_at, offer.asserted_at)) offer.asserted_at = held.asserted_at;
  if (held.expires_at && offer.expires_at &&
      federation::same_stored_time(*held.expires_at, *offer.expires_at))
    offer.expires_at = held.expires_at;
  return held == offer;
}

// The three statements of the pipeline, as each backend runs them.
class AttestationStatements {
 public:
  virtual ~AttestationStatements() = default;
  // Takes what the three statements run on (Postgres: the operation's pooled connection).
  [[nodiscard]] virtual Result<void> open() = 0;
  // The attester's identity_type, or none when the key is not registered.
  [[nodiscard]] virtual Result<std::optional<std::string>> attester_identity_type(
      std::string_view key_id) = 0;
  // Whether a composer of this type, by this key, referencing this id is already stored.
  [[nodiscard]] virtual Result<bool> composer_stored(std::string_view attestation_type,
                                                     std::string_view key_id,
                                                     std::string_view referenced_id) = 0;
  // The id of another row holding the same signed content by the same attester, if any.
  [[nodiscard]] virtual Result<std::optional<std::string>> stored_elsewhere(const Attestation& row,
                                                                            ByteView content_hash) = 0;
  // The latest receipt (scrub_timestamp) of `key`'s holder rows of `claim_type`: its take-backs of
  // such claims when `take_backs`, else its claims of that type; none when it has none.
  [[nodiscard]] virtual Result<std::optional<Timestamp>> latest_receipt(std::string_view key,
                                                                        std::string_view claim_type,
                                                                        bool take_backs) = 0;
  // The held row `held` received again at `renewed.asserted_at` (its receipt, which orders it,
  // `renewed.scrub_timestamp`), hashed as `renewed`; false when
  // the row changed meanwhile (nothing written).
  [[nodiscard]] virtual Result<bool> renew(const Attestation& held, const Attestation& renewed) = 0;
  // Backend-specific values and the insert; `content_hash` is the decoded original_content_hash.
  // False when a row of that attestation_id is held already (nothing written).
  [[nodiscard]] virtual Result<bool> insert(const Attestation& row, ByteView content_hash) = 0;
};

// ---- the pipeline -------------------------------------------------------------------------------

Result<void> admit_and_store(const federation::FederationDirectory& directory,
                             const BackendSettings& settings, AttestationStatements& statements,
                             Attestation a, bool from_signer) {
  // Every stored row takes the federation tier, so every row must pass the federation-tier check.
  if (a.tier != records::DEFAULT_TIER) {
    return std::unexpected(invalid_attestation(fmt::format(
        "put_attestation admits only tier 'federation' (got '{}'); local-tier rows are written by "
        "attestation_upsert_local / attestation_insert_local",
        a.tier)));
  }

  // What an older signed form leaves unsigned is stored at its least granting value.
  MORVA_TRY(take_least_granting(a));
  // A holder claim signs no time and no id: it lives by this node's clock, from each receipt of
  // it (a renewal is the holder's claim received again), and each announcement is a row of its
  // own, as on its holder's store.
  // Its latest receipt (scrub_timestamp) orders it against its holder's take-backs, each dated by
  // its receipt alike: a take-back ends what came before it, until the holder's claim comes again.
  const bool holder_claim = federation::is_holder_form(a.attestation_envelope);
  const bool holder_take_back = federation::is_holder_take_back_of_either_form(a.attestation_envelope);
  const Timestamp now = Timestamp::from_unix_micros(Timestamp::now().unix_micros());
  if (holder_claim) a.asserted_at = a.scrub_timestamp = now;
  if (holder_take_back) a.scrub_timestamp = now;
  // A copy moved below the microsecond is stored at the time its owner signed.
  federation::keep_signed_times(a);

  // 1. Trust gate on the writer.
  MORVA_TRY(admit_attester(settings, a));

  // 2. Connection.
  MORVA_TRY(statements.open());

  // A receipt comes after every receipt it is ordered against, as the store remembers them,
  // whichever way this node's clock has stepped.
  if (holder_claim || holder_take_back) {
    const std::string_view claim_type =
        holder_claim ? std::string_view(a.attestation_type)
                     : a.attestation_envelope.find("references_attestation_type")->as_string();
    auto latest = statements.latest_receipt(a.attesting_key_id, claim_type, holder_claim);
    MORVA_TRY(latest);
    if (holder_claim) {
      a.scrub_timestamp = federation::holder_claim_receipt(a.scrub_timestamp, *latest, from_signer);
    } else if (*latest && !(**latest < a.scrub_timestamp)) {
      a.scrub_timestamp = Timestamp::from_unix_micros(latest->value().unix_micros() + 1);
    }
  }

  // 3-6. The attester is registered, the field validators, the write scope.
  auto identity_type = statements.attester_identity_type(a.attesting_key_id);
  MORVA_TRY(identity_type);
  MORVA_TRY(check_attester_standing(directory, a, *identity_type, "put_attestation"));

  // 7. A repeated structural composer is already stored: nothing more to do.
  if (federation::is_referencing_composer(a.attestation_type)) {
    if (auto referenced = federation::references_attestation_id_of(a.attestation_envelope)) {
      auto stored = statements.composer_stored(a.attestation_type, a.attesting_key_id, *referenced);
      MORVA_TRY(stored);
      if (*stored) return {};
    }
  }

  // 8-14. Dimension schema, relational rules, federation tier. Only the withdraws rule may number
  // the row: a number the caller sent is dropped, so a stored rule number always names the rule
  // that admitted the row.
  auto withdraws_rule = check_attestation_content(directory, settings, a);
  MORVA_TRY(withdraws_rule);
  a.withdraws_admission_rule = *withdraws_rule;

  // 16. Content-hash bytes.
  auto content_hash = hex_decode(a.original_content_hash);
  if (!content_hash)
    return std::unexpected(invalid_attestation(
        fmt::format("original_content_hash hex decode: {}", content_hash.error().message())));

  // One id on every store: Postgres keeps a UUID in its one text form, so an id that is none would
  // be refused there alone, and one its owner signed in another form stored altered there.
  auto id = Uuid::parse_any_form(a.attestation_id);
  if (!id) return std::unexpected(err_attestation_id_not_uuid(id.error().message()));
  if (const json::Value* signed_id =
          a.attestation_envelope.is_object() ? a.attestation_envelope.find("attestation_id") : nullptr;
      signed_id != nullptr && signed_id->is_string() && signed_id->as_string() != id->to_string()) {
    return std::unexpected(invalid_attestation(
        fmt::format("attestation_envelope signs `attestation_id` {} in another form than the lowercase "
                    "hyphenated {} every store keeps; sign the id in that form",
                    text::debug_str(signed_id->as_string()), id->to_string())));
  }

  // Stored in the one text form every store keeps, so that a take-back naming the id finds it
  // whatever spelling (upper case, braces, urn:uuid:, no hyphens) a relay gave the row.
  a.attestation_id = id->to_string();

  // A holder claim's id is no member of it: under an id of the form this node derives, only the
  // claim whose id it is. That form is no one else's to take: a record under it would keep the
  // holder's claim out of the id every node derives for it.
  if (holder_claim && federation::is_derived_claim_id(a.attestation_id))
    a.attestation_id = federation::holder_claim_id(a.attesting_key_id, *content_hash);
  if (!holder_claim && federation::is_derived_claim_id(a.attestation_id)) {
    return std::unexpected(invalid_attestation(
        fmt::format("attestation_id {} is of the form this node derives for holder claims (a version 8 "
                    "UUID); store the record under a version 4 id",
                    a.attestation_id)));
  }

  // One signed attestation is stored under one id: an envelope that does not sign its id cannot
  // be stored again under another.
  const bool signs_its_id =
      a.attestation_envelope.is_object() && a.attestation_envelope.find("attestation_id") != nullptr;
  const auto stored_elsewhere = [&]() -> Result<void> {
    if (signs_its_id || holder_claim) return {};
    auto elsewhere = statements.stored_elsewhere(a, *content_hash);
    MORVA_TRY(elsewhere);
    if (!*elsewhere) return {};
    return std::unexpected(fed::Error(
        fed::Conflict{fmt::format("attestation {} is the signed content already stored as attestation {}",
                                  text::debug_str(a.attestation_id), text::debug_str(**elsewhere))}));
  };
  MORVA_TRY(stored_elsewhere());

  // 15, 17-19. The row hash of the record as it will be stored, and the insert. An id already held
  // is the normal repeat of replication when the held row is this very record, and a refusal
  // naming the id otherwise: the first record of an id stays.
  const auto store = [&]() -> Result<void> {
    a.persist_row_hash.clear();
    auto row_hash = records::compute_row_hash(a);
    MORVA_TRY(row_hash);
    a.persist_row_hash = std::move(*row_hash);
    auto inserted = statements.insert(a, *content_hash);
    MORVA_TRY(inserted);
    if (*inserted) return {};
    auto held = directory.get_attestation(a.attestation_id);
    MORVA_TRY(held);
    // A row changed meanwhile was renewed by another receipt of this claim (each one moves it on),
    // or is another record: read it again. Every turn lost is another receipt recorded, so the
    // turns are bounded by the receipts that run at once.
    for (int turn = 0; *held && is_repeat(**held, a); ++turn) {
      // The held row of this record keeps a time its owner did not sign (an earlier build's row):
      // mended to the signed time as it is received again.
      const bool mend = !holder_claim && federation::signed_asserted_at(a) &&
                        !federation::same_stored_time((*held)->asserted_at, a.asserted_at);
      if (!mend && (!holder_claim || !((*held)->asserted_at < a.asserted_at))) return {};
      Attestation renewed = **held;
      renewed.asserted_at = a.asserted_at;
      if (holder_claim) renewed.scrub_timestamp = std::max(a.scrub_timestamp, (*held)->scrub_timestamp);
      renewed.persist_row_hash.clear();
      auto renewed_hash = records::compute_row_hash(renewed);
      MORVA_TRY(renewed_hash);
      renewed.persist_row_hash = std::move(*renewed_hash);
      auto done = statements.renew(**held, renewed);
      MORVA_TRY(done);
      if (*done) return {};
      if (turn == RENEW_TURNS)
        return std::unexpected(fed::backend(fmt::format(
            "put_attestation: attestation_id {} changed while its receipt was recorded", a.attestation_id)));
      held = directory.get_attestation(a.attestation_id);
      MORVA_TRY(held);
    }
    if (!*held) {
      // No row holds the id: another put stored the same signed content under its own id first.
      MORVA_TRY(stored_elsewhere());
      // Or the conflicting row went between the insert and the read: no verdict on this record.
      return std::unexpected(fed::backend(fmt::format(
          "put_attestation: attestation_id {} was held at the insert and is gone", a.attestation_id)));
    }
    return std::unexpected(fed::Conflict{
        fmt::format("attestation_id {} already exists with different content", a.attestation_id)});
  };
  auto stored = store();
  if (stored || !holder_claim || !stored.error().is<fed::Conflict>()) return stored;
  // Another record holds the id this claim came under, which its holder did not sign: the claim is
  // kept under the id this node derives for it.
  std::string derived = federation::holder_claim_id(a.attesting_key_id, *content_hash);
  if (derived == a.attestation_id) return stored;
  a.attestation_id = std::move(derived);
  return store();
}

// ---- SQLite -------------------------------------------------------------------------------------

class SqliteStatements final : public AttestationStatements {
 public:
  explicit SqliteStatements(const SqliteBackend& backend) : backend_(backend) {}

  // The connection lock is taken per statement.
  Result<void> open() override { return {}; }

  Result<std::optional<std::string>> attester_identity_type(std::string_view key_id) override {
    auto conn = backend_.lock();
    auto stmt = conn->prepare(SQLITE_ATTESTER_SQL);
    if (!stmt) return std::unexpected(attester_lookup_failed(stmt.error().message));
    if (auto bound = stmt->bind_text(1, key_id); !bound)
      return std::unexpected(attester_lookup_failed(bound.error().message));
    auto row = stmt->step();
    if (!row) return std::unexpected(attester_lookup_failed(row.error().message));
    if (!*row) return std::optional<std::string>();
    auto text = sqlite_read<std::string>(*stmt, 0);
    if (!text) return std::unexpected(attester_lookup_failed(text.error().message));
    return std::optional<std::string>(std::move(*text));
  }

  Result<bool> composer_stored(std::string_view attestation_type, std::string_view key_id,
                               std::string_view referenced_id) override {
    auto conn = backend_.lock();
    auto stmt = conn->prepare(SQLITE_COMPOSER_SQL);
    if (!stmt) return std::unexpected(composer_lookup_failed(stmt.error().message));
    const SqliteValue params[] = {std::string(attestation_type), std::string(key_id)};
    if (auto bound = bind_values(*stmt, params); !bound)
      return std::unexpected(composer_lookup_failed(bound.error().message));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(composer_lookup_failed(row.error().message));
      if (!*row) return false;
      auto text = sqlite_read<std::string>(*stmt, 0);
      if (!text) return std::unexpected(composer_lookup_failed(text.error().message));
      auto envelope = json::parse_text(*text);
      if (!envelope) continue;  // a row that is not JSON cannot match
      auto stored_reference = federation::references_attestation_id_of(*envelope);
      if (stored_reference && *stored_reference == referenced_id) return true;
    }
  }

  Result<std::optional<std::string>> stored_elsewhere(const Attestation& a, ByteView content_hash) override {
    auto conn = backend_.lock();
    auto stmt = conn->prepare(SQLITE_SIGNED_ELSEWHERE_SQL);
    if (!stmt) return std::unexpected(signed_elsewhere_failed(stmt.error().message));
    const SqliteValue params[] = {a.attesting_key_id, Bytes(content_hash.begin(), content_hash.end()),
                                  a.attestation_id};
    if (auto bound = bind_values(*stmt, params); !bound)
      return std::unexpected(signed_elsewhere_failed(bound.error().message));
    auto row = stmt->step();
    if (!row) return std::unexpected(signed_elsewhere_failed(row.error().message));
    if (!*row) return std::optional<std::string>();
    auto id = sqlite_read<std::string>(*stmt, 0);
    if (!id) return std::unexpected(signed_elsewhere_failed(id.error().message));
    return std::optional<std::string>(std::move(*id));
  }

  Result<std::optional<Timestamp>> latest_receipt(std::string_view key, std::string_view claim_type,
                                                  bool take_backs) override {
    auto conn = backend_.lock();
    if (take_backs) {
      auto latest = sqlite_latest_take_back(conn.db(), key, claim_type);
      if (!latest) return std::unexpected(receipt_lookup_failed(latest.error().message));
      return *latest;
    }
    auto stmt = conn->prepare(SQLITE_HOLDER_RECEIPTS_SQL);
    if (!stmt) return std::unexpected(receipt_lookup_failed(stmt.error().message));
    const SqliteValue params[] = {std::string(key), std::string(claim_type)};
    if (auto bound = bind_values(*stmt, params); !bound)
      return std::unexpected(receipt_lookup_failed(bound.error().message));
    std::optional<Timestamp> latest;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(receipt_lookup_failed(row.error().message));
      if (!*row) return latest;
      auto text = sqlite_read<std::string>(*stmt, 0);
      if (!text) return std::unexpected(receipt_lookup_failed(text.error().message));
      auto at = parse_rfc3339(*text);
      if (!at)
        return std::unexpected(receipt_lookup_failed(
            fmt::format("federation_attestations.scrub_timestamp does not read: {}", at.error().message())));
      if (!latest || *latest < *at) latest = *at;
    }
  }

  Result<bool> renew(const Attestation& held, const Attestation& renewed) override {
    const SqliteValue params[] = {held.attestation_id, sqlite_time_text(renewed.asserted_at),
                                  renewed.persist_row_hash, held.persist_row_hash,
                                  sqlite_time_text(renewed.scrub_timestamp)};
    auto conn = backend_.lock();
    auto stmt = conn->prepare(SQLITE_RENEW_SQL);
    if (!stmt) return std::unexpected(fed::backend("renew holder claim: " + stmt.error().message));
    if (auto bound = bind_values(*stmt, params); !bound)
      return std::unexpected(fed::backend("renew holder claim: " + bound.error().message));
    if (auto done = stmt->step(); !done)
      return std::unexpected(fed::backend("renew holder claim: " + done.error().message));
    return conn->changes() != 0;
  }

  Result<bool> insert(const Attestation& a, ByteView content_hash) override {
    auto optional_text = [](const std::optional<std::string>& s) -> SqliteValue {
      if (!s) return std::monostate{};
      return *s;
    };
    SqliteValue weight = std::monostate{};
    if (a.weight) weight = *a.weight;
    SqliteValue rule = std::monostate{};
    if (a.withdraws_admission_rule) rule = static_cast<std::int64_t>(*a.withdraws_admission_rule);
    const json::Value subjects(json::Array(a.subject_key_ids.begin(), a.subject_key_ids.end()));
    const SqliteValue params[] = {
        a.attestation_id,
        a.attesting_key_id,
        a.attested_key_id,
        a.attestation_type,
        std::move(weight),
        sqlite_time_text(a.asserted_at),
        sqlite_time_value(a.expires_at),
        json::write_compact(a.attestation_envelope),
        Bytes(content_hash.begin(), content_hash.end()),
        a.scrub_signature_classical,
        optional_text(a.scrub_signature_pqc),
        a.scrub_key_id,
        sqlite_time_text(a.scrub_timestamp),
        sqlite_time_value(a.pqc_completed_at),
        a.persist_row_hash,
        json::write_compact(subjects),
        std::move(rule),
        a.cohort_scope,
    };
    auto conn = backend_.lock();
    auto stmt = conn->prepare(SQLITE_ATTESTATION_INSERT_SQL);
    if (!stmt) return std::unexpected(attestation_insert_failed(stmt.error()));
    if (auto bound = bind_values(*stmt, params); !bound)
      return std::unexpected(attestation_insert_failed(bound.error()));
    if (auto done = stmt->step(); !done) return std::unexpected(attestation_insert_failed(done.error()));
    return conn->changes() != 0;
  }

 private:
  const SqliteBackend& backend_;
};

// ---- Postgres -----------------------------------------------------------------------------------

PgParam optional_text_param(const std::optional<std::string>& s) {
  return s ? PgParam::text(*s) : PgParam::null();
}
PgParam optional_time_param(const std::optional<Timestamp>& t) {
  return t ? PgParam::text(pg_timestamp_text(*t)) : PgParam::null();
}
PgParam weight_param(const std::optional<double>& w) {
  if (!w) return PgParam::null();
  if (std::isnan(*w)) return PgParam::text("NaN");
  if (std::isinf(*w)) return PgParam::text(*w > 0 ? "Infinity" : "-Infinity");
  return PgParam::text(json::float_text(*w));
}

class PostgresStatements final : public AttestationStatements {
 public:
  explicit PostgresStatements(const PostgresBackend& backend) : backend_(backend) {}

  // Held until the operation ends; the operations the pipeline calls take connections of their own.
  Result<void> open() override {
    auto conn = backend_.pool_get();
    if (!conn) return std::unexpected(fed::backend(conn.error().message()));
    conn_.emplace(std::move(*conn));
    return {};
  }

  Result<std::optional<std::string>> attester_identity_type(std::string_view key_id) override {
    const PgParam params[] = {PgParam::text(key_id)};
    auto result = (*conn_)->execute(PG_ATTESTER_SQL, params);
    if (!result) return std::unexpected(attester_lookup_failed(result.error().message));
    if (result->rows() == 0) return std::optional<std::string>();
    auto text = pg_dir_get<std::string>(PgRow{&*result, 0}, "identity_type");
    MORVA_TRY(text);
    return std::optional<std::string>(std::move(*text));
  }

  Result<bool> composer_stored(std::string_view attestation_type, std::string_view key_id,
                               std::string_view referenced_id) override {
    const PgParam params[] = {PgParam::text(attestation_type), PgParam::text(key_id),
                              PgParam::text(referenced_id)};
    auto result = (*conn_)->execute(PG_COMPOSER_SQL, params);
    if (!result) return std::unexpected(composer_lookup_failed(result.error().message));
    return result->rows() > 0;
  }

  Result<std::optional<std::string>> stored_elsewhere(const Attestation& a, ByteView content_hash) override {
    auto id = Uuid::parse_any_form(a.attestation_id);
    const PgParam params[] = {PgParam::text(a.attesting_key_id), PgParam::bytes(content_hash),
                              PgParam::text(id ? id->to_string() : a.attestation_id)};
    auto result = (*conn_)->execute(PG_SIGNED_ELSEWHERE_SQL, params);
    if (!result) return std::unexpected(signed_elsewhere_failed(result.error().message));
    if (result->rows() == 0) return std::optional<std::string>();
    auto held = pg_dir_get<std::string>(PgRow{&*result, 0}, "attestation_id");
    MORVA_TRY(held);
    return std::optional<std::string>(std::move(*held));
  }

  Result<std::optional<Timestamp>> latest_receipt(std::string_view key, std::string_view claim_type,
                                                  bool take_backs) override {
    if (take_backs) {
      auto latest = pg_latest_take_back(**conn_, key, claim_type);
      if (!latest) return std::unexpected(receipt_lookup_failed(latest.error().message));
      return *latest;
    }
    const PgParam params[] = {PgParam::text(key), PgParam::text(claim_type)};
    auto result = (*conn_)->execute(PG_HOLDER_RECEIPTS_SQL, params);
    if (!result) return std::unexpected(receipt_lookup_failed(result.error().message));
    return pg_dir_get_opt_ts(PgRow{&*result, 0}, "latest");
  }

  Result<bool> renew(const Attestation& held, const Attestation& renewed) override {
    const PgParam params[] = {PgParam::text(held.attestation_id),
                              PgParam::text(pg_timestamp_text(renewed.asserted_at)),
                              PgParam::text(renewed.persist_row_hash), PgParam::text(held.persist_row_hash),
                              PgParam::text(pg_timestamp_text(renewed.scrub_timestamp))};
    auto result = (*conn_)->execute(PG_RENEW_SQL, params);
    if (!result) return std::unexpected(fed::backend("renew holder claim: " + result.error().message));
    return result->affected_rows() != 0;
  }

  Result<bool> insert(const Attestation& a, ByteView content_hash) override {
    auto id = Uuid::parse_any_form(a.attestation_id);
    if (!id) return std::unexpected(err_attestation_id_not_uuid(id.error().message()));
    const json::Value subjects(json::Array(a.subject_key_ids.begin(), a.subject_key_ids.end()));
    const PgParam params[] = {
        PgParam::text(id->to_string()),
        PgParam::text(a.attesting_key_id),
        PgParam::text(a.attested_key_id),
        PgParam::text(a.attestation_type),
        weight_param(a.weight),
        PgParam::text(pg_timestamp_text(a.asserted_at)),
        optional_time_param(a.expires_at),
        PgParam::text(json::write_compact(a.attestation_envelope)),
        PgParam::bytes(content_hash),
        PgParam::text(a.scrub_signature_classical),
        optional_text_param(a.scrub_signature_pqc),
        PgParam::text(a.scrub_key_id),
        PgParam::text(pg_timestamp_text(a.scrub_timestamp)),
        optional_time_param(a.pqc_completed_at),
        PgParam::text(a.persist_row_hash),
        PgParam::text(json::write_compact(subjects)),
        a.withdraws_admission_rule ? PgParam::text(std::to_string(*a.withdraws_admission_rule))
                                   : PgParam::null(),
        PgParam::text(a.cohort_scope),
    };
    auto result = (*conn_)->execute(PG_ATTESTATION_INSERT_SQL, params);
    if (!result) return std::unexpected(attestation_insert_failed(result.error()));
    return result->affected_rows() != 0;
  }

 private:
  const PostgresBackend& backend_;
  std::optional<PooledConnection> conn_;
};

}  // namespace

auto SqliteBackend::put_attestation(SignedAttestation attestation) const -> federation::Result<void> {
  SqliteStatements statements(*this);
  return admit_and_store(*this, *this, statements, std::move(attestation.attestation),
                         attestation.from_signer);
}

auto PostgresBackend::put_attestation(SignedAttestation attestation) const -> federation::Result<void> {
  PostgresStatements statements(*this);
  return admit_and_store(*this, *this, statements, std::move(attestation.attestation),
                         attestation.from_signer);
}

}  // namespace morva::persist::store
