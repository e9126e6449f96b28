// Peer records and their metadata (slots 89-95, 127) on both backends: an operator declares a
// federation key to be a peer (its key row and a metadata row, in one transaction, and its policy
// in the same transaction when one is given), changes the peer's alias, trust class, notes or
// policy, reads its metadata, and takes it back, softly or hard.
//
// Invariants: a peer is live while its metadata row has no removed_at; only a live peer is
// updated or read. Adding a live peer again with the same key text and transport identity writes
// nothing; another transport identity, or another key text under a stored key_id, is a Conflict
// and writes nothing; adding a soft-removed peer resets its metadata. A hard removal is refused
// while any attestation names the key. Every change of a metadata row stores a hash over the row
// as stored: each write reads and writes in one transaction, and on Postgres the read locks the
// row (FOR UPDATE), so concurrent updates of one peer follow each other. Every refusal or failure
// leaves both tables as they were. add_peer_record is reachable from the edge, so the key must be
// a real Ed25519 key and the identity type must not carry a role that gates admission elsewhere
// (PRIVILEGED_ROLES). Times written are whole microseconds, so the hashes cover exactly what
// Postgres stores.
// Not here: key registration through put_public_key (directory_keys.cpp), the edge's use of a
// peer's policy.
#include "base/json/json.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_material.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/peer_metadata.hpp"
#include "persist/records/keys/privileged_roles.hpp"
#include "persist/store/directory/directory_keys.hpp"
#include "persist/store/directory/directory_rosters_steps.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/directory/federation_helpers.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_key_rows.hpp"
#include "persist/store/postgres/pg_peer_metadata_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/skipped_rows.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_key_rows.hpp"
#include "persist/store/sqlite/sqlite_peer_metadata_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::KeyRecord;

// Names the table in the damaged-row errors of both lookups. It has no schema prefix, so both
// backends report the same name.
constexpr std::string_view PEER_METADATA_TABLE = "federation_peer_metadata";
using records::PeerMetadataRow;

// The key row a declaration finds, and the validity the declaration gives a row held as evidence
// only, guarded by the row's hash so a concurrent change of the row is never overwritten.
const std::string SQLITE_HELD_KEY_SQL =
    fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1", KEY_RECORD_COLUMNS);
const std::string PG_HELD_KEY_SQL =
    fmt::format("SELECT {} FROM morvalens.federation_keys WHERE key_id = $1", KEY_RECORD_COLUMNS);
// The placeholders are not numbered in column order: ?3 is the new hash and ?4 the hash that was
// read, so the bound values must follow the numbers. If the stored hash has changed since the
// read, the WHERE matches no row and nothing is written.
constexpr std::string_view SQLITE_KEY_DECLARED_SQL =
    "UPDATE federation_keys SET valid_from = ?2, valid_until = ?5, identity_type = ?6, identity_ref = ?7, "
    "persist_row_hash = ?3 WHERE key_id = ?1 AND persist_row_hash = ?4";
constexpr std::string_view PG_KEY_DECLARED_SQL =
    "UPDATE morvalens.federation_keys SET valid_from = $2, valid_until = $5, identity_type = $6, "
    "identity_ref "
    "= $7, persist_row_hash = $3 WHERE key_id = $1 AND persist_row_hash = $4";
// No row means the key has no metadata yet. Otherwise the two columns are what peer_state needs:
// the transport to compare, and whether a removal time is set.
constexpr std::string_view SQLITE_PEER_STATE_SQL =
    "SELECT transport_identity, removed_at FROM federation_peer_metadata WHERE key_id = ?1";
constexpr std::string_view PG_PEER_STATE_SQL =
    "SELECT transport_identity, removed_at FROM morvalens.federation_peer_metadata WHERE key_id = $1";
// The literals here must agree with the metadata row that peer_rows hashes: no alias, notes or
// policy, and trust 'untrusted'. Changing one side alone would store a hash over a different row.
// ?3 fills both inserted_at and updated_at.
constexpr std::string_view SQLITE_PEER_INSERT_SQL =
    "INSERT INTO federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, "
    "removed_at, "
    "inserted_at, updated_at, persist_row_hash) VALUES (?1, NULL, 'untrusted', NULL, NULL, ?2, NULL, ?3, ?3, "
    "?4)";
constexpr std::string_view PG_PEER_INSERT_SQL =
    "INSERT INTO morvalens.federation_peer_metadata (key_id, alias, trust, notes, policy_blob, "
    "transport_identity, "
    "removed_at, inserted_at, updated_at, persist_row_hash) VALUES ($1, NULL, 'untrusted', NULL, NULL, $2, "
    "NULL, $3, "
    "$3, $4)";
// Takes the same four placeholders as the insert, so one array of values serves both. Everything
// set before the removal is cleared, and inserted_at starts again with the new declaration.
constexpr std::string_view SQLITE_PEER_READD_SQL =
    "UPDATE federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, policy_blob = "
    "NULL, "
    "transport_identity = ?2, removed_at = NULL, inserted_at = ?3, updated_at = ?3, persist_row_hash = ?4 "
    "WHERE key_id = ?1";
constexpr std::string_view PG_PEER_READD_SQL =
    "UPDATE morvalens.federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, "
    "policy_blob = NULL, "
    "transport_identity = $2, removed_at = NULL, inserted_at = $3, updated_at = $3, persist_row_hash = $4 "
    "WHERE key_id = $1";

// The two backends answer in different shapes. SQLite returns a row only for a live peer, while
// Postgres returns a boolean row for any stored peer and no row for an unknown one, so the removal
// steps read them differently.
constexpr std::string_view SQLITE_PEER_LIVE_SQL =
    "SELECT 1 FROM federation_peer_metadata WHERE key_id = ?1 AND removed_at IS NULL";
constexpr std::string_view PG_PEER_LIVE_SQL =
    "SELECT removed_at IS NULL FROM morvalens.federation_peer_metadata WHERE key_id = $1";
// The three roles are joined by OR within one row test, so an attestation that names the key as
// both attesting and scrub key counts once.
constexpr std::string_view SQLITE_ATTESTATION_COUNT_SQL =
    "SELECT COUNT(*) FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 OR "
    "scrub_key_id = ?1";
constexpr std::string_view PG_ATTESTATION_COUNT_SQL =
    "SELECT COUNT(*)::BIGINT FROM morvalens.federation_attestations WHERE attesting_key_id = $1 OR "
    "attested_key_id = $1 OR scrub_key_id = $1";
constexpr std::string_view SQLITE_KEY_DELETE_SQL = "DELETE FROM federation_keys WHERE key_id = ?1";
constexpr std::string_view PG_KEY_DELETE_SQL = "DELETE FROM morvalens.federation_keys WHERE key_id = $1";
// Leaves out removed_at and updated_at because the soft removal is about to replace both; the
// steps supply the new time for them when they decode the row.
constexpr std::string_view SQLITE_PEER_FETCH_SQL =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at FROM "
    "federation_peer_metadata "
    "WHERE key_id = ?1";
constexpr std::string_view PG_PEER_FETCH_SQL =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at FROM "
    "morvalens.federation_peer_metadata WHERE key_id = $1";
// One time is bound to both removed_at and updated_at. Alias, trust, notes and policy stay in the
// row after a soft removal until the peer is added again.
constexpr std::string_view SQLITE_SOFT_REMOVE_SQL =
    "UPDATE federation_peer_metadata SET removed_at = ?2, updated_at = ?2, persist_row_hash = ?3 WHERE "
    "key_id = ?1";
constexpr std::string_view PG_SOFT_REMOVE_SQL =
    "UPDATE morvalens.federation_peer_metadata SET removed_at = $2, updated_at = $2, persist_row_hash = $3 "
    "WHERE key_id = $1";

// These labels are put in front of database failures only; a refusal reaches the caller without
// one.
constexpr std::string_view SQLITE_ADD_LABEL = "add_peer_record sqlite";
constexpr std::string_view SQLITE_REMOVE_LABEL = "remove_peer_record sqlite";
constexpr std::string_view SQLITE_ADD_WITH_POLICY_LABEL = "add_peer_record_with_policy sqlite";

// The current time in whole microseconds, the precision Postgres keeps.
Timestamp call_time() { return Timestamp::from_unix_micros(Timestamp::now().unix_micros()); }

fed::Error invalid(std::string text) { return fed::InvalidArgument{std::move(text)}; }

// Both backends build the conflict here, so a caller sees the same text from either.
fed::Error pubkey_conflict(std::string_view key_id) {
  return fed::Conflict{fmt::format("key_id {} already exists with different pubkey", key_id)};
}

fed::Error transport_conflict(std::string_view key_id) {
  return fed::Conflict{fmt::format(
      "peer_metadata row for key_id {} already exists with different transport_identity", key_id)};
}

// The two rows of a new peer, hashed before any database work.
struct PeerRows {
  KeyRecord key;
  PeerMetadataRow metadata;
};

// Checks the input and builds both rows before a connection is taken, so bad input never opens a
// transaction. The checks run in order and the first failure wins: with key_id and pubkey both
// empty, the error is about key_id.
federation::Result<PeerRows> peer_rows(std::string_view key_id, std::string_view pubkey,
                                       std::string_view identity_type,
                                       std::optional<std::string> transport_identity) {
  if (key_id.empty()) return std::unexpected(invalid("key_id must be non-empty"));
  if (pubkey.empty()) return std::unexpected(invalid("pubkey_ed25519_base64 must be non-empty"));
  if (identity_type.empty()) return std::unexpected(invalid("identity_type must be non-empty"));
  // The role that was found goes into the message, because identity_type may be a longer text that
  // merely carries it.
  if (auto role = records::privileged_role(identity_type)) {
    return std::unexpected(
        invalid(fmt::format("identity_type {} carries the role \"{}\", which a peer added by an operator may "
                            "not hold; register the key "
                            "with put_public_key",
                            text::debug_str(identity_type), *role)));
  }

  // One reading of the clock serves valid_from, scrub_timestamp, inserted_at and updated_at, so
  // the key counts as in force from the very moment its metadata row begins.
  const Timestamp now = call_time();
  PeerRows rows;
  KeyRecord& k = rows.key;
  k.key_id = std::string(key_id);
  k.pubkey_ed25519_base64 = std::string(pubkey);
  k.algorithm = "hybrid";
  k.identity_type = std::string(identity_type);
  // The key stands as its own identity_ref, and below as its own scrub key, so the row refers to
  // no other key.
  k.identity_ref = std::string(key_id);
  k.valid_from = now;
  // The envelope has no member named identity_type, identity_ref, valid_from or valid_until. If
  // this row is later found out of force, declared_in_force therefore treats all four as unsigned
  // and may replace them.
  k.registration_envelope = json::Value(json::Object{{"peer_added_by_operator", json::Value(true)}});
  k.original_content_hash = std::string(64, '0');
  k.scrub_key_id = std::string(key_id);
  k.scrub_timestamp = now;
  // Called only for its failure: the decoded bytes are dropped, and text that is no Ed25519 key
  // ends the call here.
  MORVA_TRY(records::decode_ed25519_pubkey(k));
  // The hash has to come after the last field is set. A field assigned below this line would be
  // stored without being covered.
  auto key_hash = records::compute_row_hash(k);
  MORVA_TRY(key_hash);
  k.persist_row_hash = std::move(*key_hash);

  PeerMetadataRow& m = rows.metadata;
  m.key_id = std::string(key_id);
  // These values are repeated as literals in the insert and re-add statements, which bind only the
  // key id, transport, time and hash.
  m.trust = records::TrustClass::untrusted;
  m.transport_identity = std::move(transport_identity);
  m.inserted_at = now;
  m.updated_at = now;
  auto metadata_hash = records::compute_row_hash(m);
  MORVA_TRY(metadata_hash);
  m.persist_row_hash = std::move(*metadata_hash);
  return rows;
}

// What the metadata read of an add found.
enum class PeerState : std::uint8_t { absent, soft_removed, live_same_transport, live_other_transport };

// The state of a peer whose metadata row was found.
PeerState peer_state(bool removed, const std::optional<std::string>& stored_transport,
                     const std::optional<std::string>& given_transport) {
  // Removal is tested first, so a soft-removed peer may come back with a different transport
  // identity. For a live peer, a missing transport equals only a missing one: stored "a" and given
  // none is live_other_transport.
  if (removed) return PeerState::soft_removed;
  return stored_transport == given_transport ? PeerState::live_same_transport
                                             : PeerState::live_other_transport;
}

// A key row not in force (a record of an older form, stored in force for no time, perhaps labelled
// by a third party) takes the operator's word where its owner said nothing when the operator
// declares the key a peer: the declared identity type and reference, and in force from the
// declaration and open, as a key declared fresh is. What its owner signed is never
// changed, and neither is a row of another key. The row as it is then to be, or none when the
// declaration changes nothing; a refusal when what the owner signed keeps the key out of force at
// the declaration, so the call never answers success for a key that stays unusable.
federation::Result<std::optional<KeyRecord>> declared_in_force(KeyRecord held, const KeyRecord& declared) {
  // Both callers refuse a different key text before they get here; this test keeps the rule inside
  // the function as well.
  if (held.pubkey_ed25519_base64 != declared.pubkey_ed25519_base64) return std::nullopt;
  const json::Value& envelope = held.registration_envelope;
  // It is the presence of the member that counts, not what it says. An envelope that is not an
  // object signs nothing.
  const auto signs = [&](std::string_view member) {
    return envelope.is_object() && envelope.find(member) != nullptr;
  };
  // The time of the declaration rather than a new clock reading, so a row put in force here starts
  // exactly when the declared one would.
  const Timestamp now = declared.valid_from;
  // Captures held by reference, so the second call below judges the row after its changes. The
  // start is included and the end is not: a row valid from 10 until 10 is in force at no time.
  const auto in_force = [&] {
    return held.valid_from <= now && (!held.valid_until || now < *held.valid_until);
  };
  // A key in force stays as it is held.
  if (in_force()) return std::nullopt;
  if (!signs("identity_type")) held.identity_type = declared.identity_type;
  if (!signs("identity_ref")) held.identity_ref = declared.identity_ref;
  // Moves the start only if it lies in the future or the period is empty. With now at 10, a row
  // from 5 until 5 gets 10 as its start, while one from 5 until 8 keeps 5 and only loses its end.
  // This must run before valid_until is cleared below, since the empty-period test reads it.
  if (!signs("valid_from") &&
      (held.valid_from > now || (held.valid_until && *held.valid_until <= held.valid_from)))
    held.valid_from = now;
  if (!signs("valid_until")) held.valid_until.reset();
  // Still out of force means that a signed limit stands in the way. If the owner signed
  // valid_until 8 and now is 10, the end was kept above and the declaration is refused as a
  // Conflict.
  if (!in_force()) {
    return std::unexpected(fed::Error(fed::Conflict{fmt::format(
        "key_id {} is held with the validity its owner signed (valid_from {}, valid_until {}), which is not "
        "in force now: declaring it a peer cannot change what its owner signed; the owner must sign a "
        "record in force",
        text::debug_str(held.key_id), to_rfc3339(held.valid_from),
        held.valid_until ? to_rfc3339(*held.valid_until) : std::string("none"))}));
  }
  // The held hash covers the old fields, so it is computed again. Callers keep a copy of the old
  // one for the guard of their update.
  auto hash = records::compute_row_hash(held);
  MORVA_TRY(hash);
  held.persist_row_hash = std::move(*hash);
  return held;
}

// ---- SQLite ----

// Steps of add_peer_record after BEGIN; a database failure is a SqliteError, the refusals are
// federation errors.
using SqliteAddOutcome = std::expected<std::optional<fed::Error>, SqliteError>;

// Stores the key row, settles what an already held key row means for this declaration, and then
// inserts, resets or leaves the metadata row. An empty optional is success, a filled one is a
// refusal. A refusal can come after a write, so the caller's rollback is what keeps both tables
// unchanged.
SqliteAddOutcome sqlite_add_steps(SqliteDb& db, const PeerRows& rows) {
  const KeyRecord& k = rows.key;
  const auto key_values = sqlite_key_values(k, Bytes(32, 0));
  // The read that follows judges whichever row is now stored under the key_id. A row just inserted
  // has the same key text and starts at the declaration's time, so it passes both tests without
  // another write.
  MORVA_TRY(sqlite_run_bound(db, SQLITE_KEY_INSERT_SQL, key_values));
  {
    auto stmt = db.cached(SQLITE_HELD_KEY_SQL);
    MORVA_TRY(stmt);
    MORVA_TRY(stmt->bind_text(1, k.key_id));
    auto row = stmt->step();
    MORVA_TRY(row);
    if (*row) {
      auto held = sqlite_row_to_key_record_in_key_order(*stmt);
      MORVA_TRY(held);
      if (held->pubkey_ed25519_base64 != k.pubkey_ed25519_base64) return pubkey_conflict(k.key_id);
      // Copied before held is moved into declared_in_force, which replaces the hash in its result.
      // The update needs the old value for its WHERE clause.
      const std::string held_hash = held->persist_row_hash;
      auto declared = declared_in_force(std::move(*held), k);
      // This error is a refusal, so it goes back as the value of the outcome and gets no database
      // label.
      if (!declared) return std::move(declared.error());
      if (*declared) {
        // Listed by placeholder number, ?1 to ?7, not in the order of the SET clause. An open end
        // is bound as a NULL value.
        const SqliteValue values[] = {k.key_id,
                                      sqlite_time_text((*declared)->valid_from),
                                      (*declared)->persist_row_hash,
                                      held_hash,
                                      sqlite_time_value((*declared)->valid_until),
                                      (*declared)->identity_type,
                                      (*declared)->identity_ref};
        MORVA_TRY(sqlite_run_bound(db, SQLITE_KEY_DECLARED_SQL, values));
      }
    }
  }
  // Stays absent unless the read below finds a row.
  PeerState state = PeerState::absent;
  {
    auto stmt = db.cached(SQLITE_PEER_STATE_SQL);
    MORVA_TRY(stmt);
    MORVA_TRY(stmt->bind_text(1, k.key_id));
    auto row = stmt->step();
    MORVA_TRY(row);
    if (*row) {
      auto transport = sqlite_read<std::optional<std::string>>(*stmt, 0);
      MORVA_TRY(transport);
      // removed_at is only tested for NULL and not parsed, so the text of a removal time plays no
      // part in whether the peer can be added again.
      state = peer_state(!stmt->column_is_null(1), *transport, rows.metadata.transport_identity);
    }
  }
  const PeerMetadataRow& m = rows.metadata;
  // Bound in the order that both the insert and the re-add expect: key id, transport, time, hash.
  const SqliteValue peer_values[] = {m.key_id, sqlite_optional_text(m.transport_identity),
                                     sqlite_time_text(m.inserted_at), m.persist_row_hash};
  switch (state) {
    // A repeat leaves the metadata row alone, so the alias, trust, notes and policy set since the
    // first add survive it.
    case PeerState::live_same_transport:
      return std::nullopt;
    // The key row may already have been written above; returning a refusal makes the caller undo
    // that too.
    case PeerState::live_other_transport:
      return transport_conflict(k.key_id);
    case PeerState::absent:
      MORVA_TRY(sqlite_run_bound(db, SQLITE_PEER_INSERT_SQL, peer_values));
      return std::nullopt;
    case PeerState::soft_removed:
      MORVA_TRY(sqlite_run_bound(db, SQLITE_PEER_READD_SQL, peer_values));
      return std::nullopt;
  }
  return std::nullopt;
}

using SqliteRemoveOutcome = std::expected<std::optional<fed::Error>, SqliteError>;

// Tests that the peer is live before it looks at hard, so both kinds of removal share that
// precondition. A hard removal then counts attestations and deletes the key row; a soft one
// decodes the metadata row, hashes it with the removal time in it and updates it.
SqliteRemoveOutcome sqlite_remove_steps(SqliteDb& db, std::string_view key_id, bool hard, Timestamp now) {
  auto failed = [](const SqliteError& e) { return std::unexpected(e); };
  {
    auto stmt = db.cached(SQLITE_PEER_LIVE_SQL);
    if (!stmt) return failed(stmt.error());
    if (auto bound = stmt->bind_text(1, key_id); !bound) return failed(bound.error());
    auto row = stmt->step();
    if (!row) return failed(row.error());
    // No row covers both an unknown peer and a soft-removed one. A soft-removed peer therefore
    // cannot be removed hard until it has been added again.
    if (!*row) return fed::Error(fed::PeerNotFound{std::string(key_id)});
  }
  const SqliteValue key[] = {std::string(key_id)};
  if (hard) {
    std::int64_t count = 0;
    {
      auto stmt = db.cached(SQLITE_ATTESTATION_COUNT_SQL);
      if (!stmt) return failed(stmt.error());
      if (auto bound = stmt->bind_text(1, key_id); !bound) return failed(bound.error());
      auto row = stmt->step();
      if (!row) return failed(row.error());
      auto read = sqlite_read<std::int64_t>(*stmt, 0);
      if (!read) return failed(read.error());
      count = *read;
    }
    // Returned before the delete, so the key row stays. COUNT is never negative, so the cast keeps
    // its value.
    if (count > 0) {
      return fed::Error(
          fed::HardRemoveWithActiveAttestations{std::string(key_id), static_cast<std::uint64_t>(count)});
    }
    if (auto done = sqlite_run_bound(db, SQLITE_KEY_DELETE_SQL, key); !done) return failed(done.error());
    return std::nullopt;
  }

  // Starts as an error only because the type needs some value: the block below either assigns it
  // or returns. It is declared out here so that the decoded row outlives the statement it was read
  // from.
  std::expected<PeerMetadataRow, SqliteError> decoded = std::unexpected(SqliteError{});
  {
    auto stmt = db.cached(SQLITE_PEER_FETCH_SQL);
    if (!stmt) return failed(stmt.error());
    if (auto bound = stmt->bind_text(1, key_id); !bound) return failed(bound.error());
    auto row = stmt->step();
    if (!row) return failed(row.error());
    if (!*row) return fed::Error(fed::PeerNotFound{std::string(key_id)});
    auto texts = sqlite_read_peer_metadata_texts(*stmt);
    if (!texts) return failed(texts.error());
    // The two times stand for removed_at and updated_at. Setting them while decoding makes the
    // hash below cover the row as the update will leave it.
    decoded = sqlite_row_to_peer_metadata_row(std::move(*texts), now, now);
  }
  if (!decoded) return failed(decoded.error());
  auto hash = records::compute_row_hash(*decoded);
  // A hashing failure is no database error, but here it travels as one, with zero codes and the
  // prefix "hash: ", so the caller puts the removal label on it.
  if (!hash) return std::unexpected(SqliteError{0, 0, "hash: " + hash.error().message()});
  const SqliteValue values[] = {std::string(key_id), sqlite_time_text(now), std::move(*hash)};
  if (auto done = sqlite_run_bound(db, SQLITE_SOFT_REMOVE_SQL, values); !done) return failed(done.error());
  return std::nullopt;
}

// ---- Postgres ----

// Steps of add_peer_record after START TRANSACTION; the caller commits when none refused.
federation::Result<void> pg_add_steps(PgConn& db, const PeerRows& rows) {
  const KeyRecord& k = rows.key;
  const auto key_params = pg_key_params(k, Bytes(32, 0));
  // Each database failure is labelled here with the step it came from, because pg_peer_transaction
  // adds no label of its own to what the steps return.
  if (auto inserted = db.execute(PG_KEY_INSERT_SQL, key_params); !inserted)
    return std::unexpected(labelled("add_peer_record federation_keys", inserted.error().message));

  // The same single parameter serves this read and the read of the peer state below.
  const PgParam key[] = {PgParam::text(k.key_id)};
  auto held_rows = db.execute(PG_HELD_KEY_SQL, key);
  if (!held_rows)
    return std::unexpected(
        labelled("add_peer_record federation_keys conflict check", held_rows.error().message));
  if (held_rows->rows() > 0) {
    // Decoding comes before the comparison of key texts, so a held row that does not decode ends
    // the add with that error and not with a conflict.
    auto held = pg_row_to_key_record(PgRow{&*held_rows, 0});
    MORVA_TRY(held);
    if (held->pubkey_ed25519_base64 != k.pubkey_ed25519_base64)
      return std::unexpected(pubkey_conflict(k.key_id));
    // Has to be copied before the move on the next line; the guarded update compares it with the
    // stored hash.
    const std::string held_hash = held->persist_row_hash;
    auto declared = declared_in_force(std::move(*held), k);
    MORVA_TRY(declared);
    if (*declared) {
      // Follows the numbers $1 to $7, as the SQLite steps do. valid_until is sent as NULL when the
      // declared row is open.
      const PgParam params[] = {PgParam::text(k.key_id),
                                PgParam::text(pg_timestamp_text((*declared)->valid_from)),
                                PgParam::text((*declared)->persist_row_hash),
                                PgParam::text(held_hash),
                                (*declared)->valid_until
                                    ? PgParam::text(pg_timestamp_text(*(*declared)->valid_until))
                                    : PgParam::null(),
                                PgParam::text((*declared)->identity_type),
                                PgParam::text((*declared)->identity_ref)};
      if (auto done = db.execute(PG_KEY_DECLARED_SQL, params); !done)
        return std::unexpected(labelled("add_peer_record federation_keys declared", done.error().message));
    }
  }

  auto existing = db.execute(PG_PEER_STATE_SQL, key);
  if (!existing)
    return std::unexpected(labelled("add_peer_record peer_metadata existence", existing.error().message));
  PeerState state = PeerState::absent;
  if (existing->rows() > 0) {
    const PgRow row{&*existing, 0};
    auto transport = pg_dir_get<std::optional<std::string>>(row, "transport_identity");
    MORVA_TRY(transport);
    // Here the removal time is decoded as a timestamp, where the SQLite steps only test the column
    // for NULL. Only its presence is used afterwards.
    auto removed = pg_dir_get<std::optional<Timestamp>>(row, "removed_at");
    MORVA_TRY(removed);
    state = peer_state(removed->has_value(), *transport, rows.metadata.transport_identity);
  }
  const PeerMetadataRow& m = rows.metadata;
  const PgParam peer_params[] = {PgParam::text(m.key_id), pg_optional_text(m.transport_identity),
                                 PgParam::text(pg_timestamp_text(m.inserted_at)),
                                 PgParam::text(m.persist_row_hash)};
  switch (state) {
    // Nothing is written to the metadata row, yet the transaction still commits, which keeps a
    // change made to the key row above.
    case PeerState::live_same_transport:
      return {};
    // An error return is what rolls back, including the key row handled above.
    case PeerState::live_other_transport:
      return std::unexpected(transport_conflict(k.key_id));
    case PeerState::absent:
      if (auto done = db.execute(PG_PEER_INSERT_SQL, peer_params); !done)
        return std::unexpected(labelled("add_peer_record peer_metadata insert", done.error().message));
      return {};
    case PeerState::soft_removed:
      if (auto done = db.execute(PG_PEER_READD_SQL, peer_params); !done)
        return std::unexpected(labelled("add_peer_record peer_metadata re-add", done.error().message));
      return {};
  }
  return {};
}

// Takes no time from its caller, unlike the SQLite steps: a soft removal reads the clock itself,
// after the peer has been found live.
federation::Result<void> pg_remove_steps(PgConn& db, std::string_view key_id, bool hard) {
  const PgParam key[] = {PgParam::text(key_id)};
  auto live = db.execute(PG_PEER_LIVE_SQL, key);
  if (!live) return std::unexpected(labelled("remove_peer_record existence", live.error().message));
  bool is_live = false;
  // The query returns false for a soft-removed peer and no row for an unknown one. Both leave
  // is_live false and end in PeerNotFound.
  if (live->rows() > 0) {
    auto flag = pg_dir_get<bool>(PgRow{&*live, 0}, 0);
    MORVA_TRY(flag);
    is_live = *flag;
  }
  if (!is_live) return std::unexpected(fed::PeerNotFound{std::string(key_id)});

  if (hard) {
    auto counted = db.execute(PG_ATTESTATION_COUNT_SQL, key);
    if (!counted)
      return std::unexpected(labelled("remove_peer_record attestation count", counted.error().message));
    // COUNT without GROUP BY yields exactly one row, so row 0 can be read without checking rows().
    auto count = pg_dir_get<std::int64_t>(PgRow{&*counted, 0}, 0);
    MORVA_TRY(count);
    if (*count > 0) {
      return std::unexpected(
          fed::HardRemoveWithActiveAttestations{std::string(key_id), static_cast<std::uint64_t>(*count)});
    }
    if (auto deleted = db.execute(PG_KEY_DELETE_SQL, key); !deleted)
      return std::unexpected(labelled("remove_peer_record federation_keys delete", deleted.error().message));
    return {};
  }

  const Timestamp now = call_time();
  auto fetched = db.execute(PG_PEER_FETCH_SQL, key);
  if (!fetched)
    return std::unexpected(labelled("remove_peer_record peer_metadata fetch", fetched.error().message));
  // Row 0 is decoded next, so an empty result has to end here.
  if (fetched->rows() == 0) return std::unexpected(fed::PeerNotFound{std::string(key_id)});
  auto row = pg_row_to_peer_metadata_row(PgRow{&*fetched, 0}, now, now);
  MORVA_TRY(row);
  // Computed after the decode has put the removal time into the row; hashing the row as fetched
  // would leave removed_at and updated_at uncovered.
  auto hash = records::compute_row_hash(*row);
  MORVA_TRY(hash);
  const PgParam params[] = {PgParam::text(key_id), PgParam::text(pg_timestamp_text(now)),
                            PgParam::text(*hash)};
  if (auto updated = db.execute(PG_SOFT_REMOVE_SQL, params); !updated)
    return std::unexpected(labelled("remove_peer_record peer_metadata update", updated.error().message));
  return {};
}

// `steps` in one transaction on one pooled connection; a refusal or failure rolls it back.
template <class Steps>
federation::Result<void> pg_peer_transaction(const PostgresBackend& backend, Steps steps) {
  // The connection is held by this function, so it outlives the transaction that runs on it.
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  return pg_in_transaction(**conn, [&] { return steps(**conn); });
}

// `steps` after BEGIN on the locked connection, then COMMIT; a database failure of any of them
// is labelled with `label`, a refusal of the steps passes unchanged, and either rolls back.
std::string_view message_of(const SqliteError& e) { return e.message; }

template <class Steps>
federation::Result<void> sqlite_peer_transaction(const SqliteBackend& backend, std::string_view label,
                                                 Steps steps) {
  // Declared before the transaction so that it is destroyed after it: when an early return ends
  // the transaction, the connection is still locked and no other user of it can step in between.
  auto conn = backend.lock();
  SqliteTransaction tx(*conn);
  if (auto begun = tx.begin(); !begun) return std::unexpected(labelled(label, begun.error().message));
  auto outcome = steps(*conn);
  if (!outcome) return std::unexpected(labelled(label, message_of(outcome.error())));
  // Two levels are unwrapped, the expected and then the optional inside it. The refusal leaves
  // before the commit, so what the steps wrote is not kept.
  if (*outcome) return std::unexpected(std::move(**outcome));
  // Success is reported only once the commit itself has succeeded; its failure carries the same
  // label as that of any step.
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(labelled(label, committed.error().message));
  return {};
}

// ---- metadata updates and lookup ----

namespace peer_field {
struct Alias {
  // No value clears the alias: it is bound as NULL.
  std::optional<std::string> value;
};
struct Trust {
  records::TrustClass value;
};
struct Notes {
  std::optional<std::string> value;
};
struct PolicyBlob {
  json::Value value;  // JSON null included: stored as a present null, never SQL NULL
};
}  // namespace peer_field

// The change of exactly one field of a peer's metadata row.
using PeerFieldUpdate =
    std::variant<peer_field::Alias, peer_field::Trust, peer_field::Notes, peer_field::PolicyBlob>;

// The one column an update writes, from this fixed list, and the text bound to it (none: NULL).
struct FieldWrite {
  // Carrying an index instead of a name means that only names from the fixed list can become part
  // of the SQL text.
  std::size_t column = 0;  // index into PEER_FIELD_COLUMNS
  std::optional<std::string> value;
};

// The positions are shared knowledge: the numbers returned in apply_field and the two arrays of
// update statements follow this order. A column inserted in the middle would send a value to its
// neighbour unless all of them change together.
constexpr std::array<std::string_view, 4> PEER_FIELD_COLUMNS = {"alias", "trust", "notes", "policy_blob"};

// Replaces the named field of `row` and says what to write.
FieldWrite apply_field(PeerFieldUpdate update, PeerMetadataRow& row) {
  // The update was passed by value, so the visitor takes its alternatives by non-const reference
  // and may move out of them. In the alias and notes cases the row gets its copy first and the
  // write then takes the original.
  struct Visitor {
    PeerMetadataRow& row;
    FieldWrite operator()(peer_field::Alias& a) const {
      row.alias = a.value;
      return {0, std::move(a.value)};
    }
    FieldWrite operator()(peer_field::Trust& t) const {
      row.trust = t.value;
      // The row keeps the enum value for hashing, while the column gets its text form.
      return {1, std::string(records::text_form(t.value))};
    }
    FieldWrite operator()(peer_field::Notes& n) const {
      row.notes = n.value;
      return {2, std::move(n.value)};
    }
    FieldWrite operator()(peer_field::PolicyBlob& p) const {
      // Written out before the value is moved into the row. JSON null becomes the four characters
      // null, so a text is bound and the column does not turn into SQL NULL.
      std::string text = json::write_compact(p.value);
      row.policy_blob = std::move(p.value);
      return {3, std::move(text)};
    }
  };
  return std::visit(Visitor{row}, update);
}

// Indexed by the position of the alternative in PeerFieldUpdate, so the names must stay in the
// variant's order. The returned view points at a string literal and stays valid after the local
// array is gone.
std::string_view operation_of(const PeerFieldUpdate& update) {
  constexpr std::array<std::string_view, 4> names = {"update_peer_alias", "update_peer_trust",
                                                     "update_peer_notes", "update_peer_policy"};
  return names[update.index()];
}

// One statement for each column, formatted once at start-up. Index 1 gives "SET trust = ?2,
// updated_at = ?3, persist_row_hash = ?4". The column list is constexpr, so it is ready before
// this initializer runs.
const std::array<std::string, 4> SQLITE_FIELD_UPDATE_SQL = [] {
  std::array<std::string, 4> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = fmt::format(
        "UPDATE federation_peer_metadata SET {} = ?2, updated_at = ?3, persist_row_hash = ?4 WHERE key_id = "
        "?1",
        PEER_FIELD_COLUMNS[i]);
  }
  return out;
}();
const std::array<std::string, 4> PG_FIELD_UPDATE_SQL = [] {
  std::array<std::string, 4> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = fmt::format(
        "UPDATE morvalens.federation_peer_metadata SET {} = $2, updated_at = $3, persist_row_hash = $4 WHERE "
        "key_id = $1",
        PEER_FIELD_COLUMNS[i]);
  }
  return out;
}();
// removed_at is the last column because the update steps read it by position, as column 7 counted
// from zero. A column added before it would shift that read.
constexpr std::string_view SQLITE_FIELD_FETCH_SQL =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at, removed_at FROM "
    "federation_peer_metadata WHERE key_id = ?1";
// FOR UPDATE: a second update of the same peer waits for this one, so the hash it computes
// starts from the row this one stored.
constexpr std::string_view PG_FIELD_FETCH_SQL =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at FROM "
    "morvalens.federation_peer_metadata WHERE key_id = $1 FOR UPDATE";
// Fetches updated_at and persist_row_hash too, since a lookup hands back the stored values, where
// an update replaces both.
constexpr std::string_view SQLITE_PEER_LOOKUP_SQL =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, "
    "updated_at, "
    "persist_row_hash FROM federation_peer_metadata WHERE key_id = ?1";
constexpr std::string_view PG_PEER_LOOKUP_SQL =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, "
    "updated_at, "
    "persist_row_hash FROM morvalens.federation_peer_metadata WHERE key_id = $1";

// The steps of a SQLite field update after BEGIN. The outer error is the database's (labelled by
// the caller), the inner one a refusal or decoding failure returned as it stands.
using SqliteUpdateOutcome = std::expected<std::optional<fed::Error>, SqliteError>;

// Decodes the whole row although a single field changes, because the stored hash covers the whole
// row. The order matters: refuse a missing or removed peer, decode, apply the field, hash, write.
SqliteUpdateOutcome sqlite_update_steps(SqliteDb& db, std::string_view key_id, PeerFieldUpdate update,
                                        Timestamp now) {
  std::expected<PeerMetadataRow, SqliteError> decoded = std::unexpected(SqliteError{});
  {
    auto stmt = db.cached(SQLITE_FIELD_FETCH_SQL);
    MORVA_TRY(stmt);
    MORVA_TRY(stmt->bind_text(1, key_id));
    auto row = stmt->step();
    MORVA_TRY(row);
    if (!*row) return fed::Error(fed::PeerNotFound{std::string(key_id)});
    auto texts = sqlite_read_peer_metadata_texts(*stmt);
    MORVA_TRY(texts);
    // A soft-removed peer cannot be edited; its removal time is only tested for NULL.
    auto removed = sqlite_read<std::optional<std::string_view>>(*stmt, 7);
    MORVA_TRY(removed);
    // A soft-removed peer gets the same error as an unknown one, so a caller cannot tell the two
    // apart.
    if (*removed) return fed::Error(fed::PeerNotFound{std::string(key_id)});
    // The removal time can be passed as none because the row has just been found live. updated_at
    // is already the new time, so the hash will cover it.
    decoded = sqlite_row_to_peer_metadata_row(std::move(*texts), std::nullopt, now);
  }
  if (!decoded) return fed::backend(std::move(decoded.error().message));
  // Changes the decoded row as well as producing the value to bind. It has to run before the hash,
  // or the hash would describe the old field.
  FieldWrite write = apply_field(std::move(update), *decoded);
  auto hash = records::compute_row_hash(*decoded);
  // Returned as a federation error and so without the label, where the soft removal passes a
  // hashing failure on as a database error.
  if (!hash) return std::move(hash.error());
  const SqliteValue values[] = {std::string(key_id), sqlite_optional_text(write.value), sqlite_time_text(now),
                                std::move(*hash)};
  // The write's column number picks the matching statement. All four statements share the same
  // placeholders, so one array of values fits each of them.
  MORVA_TRY(sqlite_run_bound(db, SQLITE_FIELD_UPDATE_SQL[write.column], values));
  return std::nullopt;
}

federation::Result<void> sqlite_update_peer_field(const SqliteBackend& backend, std::string_view key_id,
                                                  PeerFieldUpdate update) {
  // Kept in a local string because the transaction helper takes only a view of it and uses it
  // until it returns. For a trust change it reads "update_peer_trust sqlite".
  const std::string label = fmt::format("{} sqlite", operation_of(update));
  const Timestamp now = call_time();
  // The lambda moves the update out of this function's parameter, so it may run only once.
  return sqlite_peer_transaction(
      backend, label, [&](SqliteDb& db) { return sqlite_update_steps(db, key_id, std::move(update), now); });
}

// Does the same as the SQLite update, but labels its failures itself, with the operation's name
// and the step, as in "update_peer_trust fetch".
federation::Result<void> pg_update_steps(PgConn& db, std::string_view key_id, PeerFieldUpdate update) {
  const std::string_view operation = operation_of(update);
  const PgParam key[] = {PgParam::text(key_id)};
  auto fetched = db.execute(PG_FIELD_FETCH_SQL, key);
  if (!fetched) return std::unexpected(labelled(fmt::format("{} fetch", operation), fetched.error().message));
  if (fetched->rows() == 0) return std::unexpected(fed::PeerNotFound{std::string(key_id)});
  const PgRow row{&*fetched, 0};
  auto removed = pg_dir_get<std::optional<Timestamp>>(row, "removed_at");
  MORVA_TRY(removed);
  if (*removed) return std::unexpected(fed::PeerNotFound{std::string(key_id)});
  // Read after the locking fetch has returned, so an update that had to wait for another takes its
  // time from after the wait.
  const Timestamp now = call_time();
  auto decoded = pg_row_to_peer_metadata_row(row, std::nullopt, now);
  MORVA_TRY(decoded);
  FieldWrite write = apply_field(std::move(update), *decoded);
  auto hash = records::compute_row_hash(*decoded);
  MORVA_TRY(hash);
  const PgParam params[] = {PgParam::text(key_id), pg_optional_text(write.value),
                            PgParam::text(pg_timestamp_text(now)), PgParam::text(*hash)};
  // Both the new field and the new hash go into this one statement, so a reader never sees one
  // without the other.
  if (auto updated = db.execute(PG_FIELD_UPDATE_SQL[write.column], params); !updated)
    return std::unexpected(labelled(fmt::format("{} update", operation), updated.error().message));
  return {};
}

federation::Result<void> pg_update_peer_field(const PostgresBackend& backend, std::string_view key_id,
                                              PeerFieldUpdate update) {
  // Runs the fetch and the write on one connection in one transaction, which holds the row lock
  // from the first to the second.
  return pg_peer_transaction(backend,
                             [&](PgConn& db) { return pg_update_steps(db, key_id, std::move(update)); });
}

// Three answers are possible: an error, no value for an unknown or soft-removed peer, or the
// decoded row. A single SELECT does the work, so no transaction is opened.
federation::Result<std::optional<PeerMetadataRow>> sqlite_peer_metadata_for(const SqliteBackend& backend,
                                                                            std::string_view key_id) {
  auto failed = [](const SqliteError& e) {
    return std::unexpected(labelled("peer_metadata_for query", e.message));
  };
  // Stays locked until the function returns, because the columns are read from the statement right
  // to the end.
  auto conn = backend.lock();
  auto stmt = conn->cached(SQLITE_PEER_LOOKUP_SQL);
  if (!stmt) return failed(stmt.error());
  if (auto bound = stmt->bind_text(1, key_id); !bound) return failed(bound.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  if (!*row) return std::nullopt;
  // From here on a failure is the stored row's own: it names the row, and no retry mends it.
  const auto damaged = [&](std::string_view why) {
    return std::unexpected(labelled("peer_metadata_for", undecodable_row(PEER_METADATA_TABLE, key_id, why)));
  };
  // Looked at before the other columns, so a soft-removed row counts as no peer even if something
  // else in it would not decode. The time itself is read as text and not parsed.
  auto removed = sqlite_read<std::optional<std::string>>(*stmt, "removed_at");
  if (!removed) return damaged(removed.error().message);
  if (*removed) return std::nullopt;
  auto updated_text = sqlite_read<std::string>(*stmt, "updated_at");
  if (!updated_text) return damaged(updated_text.error().message);
  // Parsed here because the shared decoder takes updated_at as an argument instead of reading it
  // from the row.
  auto updated_at = sqlite_parse_stored_time(*updated_text, "federation_peer_metadata", "updated_at",
                                             Rfc3339Reading::strict);
  if (!updated_at) return damaged("updated_at parse: " + updated_at.error().message);
  auto texts = sqlite_read_peer_metadata_texts(*stmt);
  if (!texts) return damaged(texts.error().message);
  auto hash = sqlite_read<std::string>(*stmt, "persist_row_hash");
  if (!hash) return damaged(hash.error().message);
  auto decoded = sqlite_row_to_peer_metadata_row(std::move(*texts), std::nullopt, *updated_at);
  if (!decoded) return damaged(decoded.error().message);
  // The hash handed back is the one stored with the row, not one computed from the decoded fields.
  decoded->persist_row_hash = std::move(*hash);
  return std::optional<PeerMetadataRow>(std::move(*decoded));
}

federation::Result<std::optional<PeerMetadataRow>> pg_peer_metadata_for(const PostgresBackend& backend,
                                                                        std::string_view key_id) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  const PgParam key[] = {PgParam::text(key_id)};
  auto result = (*conn)->execute(PG_PEER_LOOKUP_SQL, key);
  if (!result) return std::unexpected(labelled("peer_metadata_for", result.error().message));
  if (result->rows() == 0) return std::nullopt;
  const PgRow row{&*result, 0};
  // From here on a failure is the stored row's own: it names the row, and no retry mends it.
  const auto damaged = [&](const fed::Error& why) {
    // For a backend error the bare text is taken in place of message(), so that the new error does
    // not wrap a message that already carries its own prefix.
    const auto* text = std::get_if<fed::Backend>(&why.payload());
    return std::unexpected(labelled("peer_metadata_for", undecodable_row(PEER_METADATA_TABLE, key_id,
                                                                         text ? text->text : why.message())));
  };
  auto removed = pg_dir_get<std::optional<Timestamp>>(row, "removed_at");
  if (!removed) return damaged(removed.error());
  // As on SQLite, removal is settled before the remaining columns are decoded.
  if (*removed) return std::nullopt;
  auto updated_at = pg_dir_get<Timestamp>(row, "updated_at");
  if (!updated_at) return damaged(updated_at.error());
  auto hash = pg_dir_get<std::string>(row, "persist_row_hash");
  if (!hash) return damaged(hash.error());
  auto decoded = pg_row_to_peer_metadata_row(row, std::nullopt, *updated_at);
  if (!decoded) return damaged(decoded.error());
  // Set after decoding, from the stored column, so the caller gets the hash exactly as the last
  // write left it.
  decoded->persist_row_hash = std::move(*hash);
  return std::optional<PeerMetadataRow>(std::move(*decoded));
}

}  // namespace

auto SqliteBackend::add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                    std::string_view identity_type,
                                    std::optional<std::string> transport_identity) const
    -> federation::Result<void> {
  // Done before the connection is locked, so refused input costs no database work.
  auto rows = peer_rows(key_id, pubkey_ed25519_base64, identity_type, std::move(transport_identity));
  MORVA_TRY(rows);
  return sqlite_peer_transaction(*this, SQLITE_ADD_LABEL,
                                 [&](SqliteDb& db) { return sqlite_add_steps(db, *rows); });
}

// The add and the policy write share one transaction, so a refused policy leaves no peer behind.
auto SqliteBackend::add_peer_record_with_policy(std::string_view key_id,
                                                std::string_view pubkey_ed25519_base64,
                                                std::string_view identity_type,
                                                std::optional<std::string> transport_identity,
                                                json::Value policy) const -> federation::Result<void> {
  auto rows = peer_rows(key_id, pubkey_ed25519_base64, identity_type, std::move(transport_identity));
  MORVA_TRY(rows);
  // A second clock reading, used for the policy write. The updated_at of the new peer may
  // therefore be later than the inserted_at set by peer_rows.
  const Timestamp now = call_time();
  return sqlite_peer_transaction(*this, SQLITE_ADD_WITH_POLICY_LABEL, [&](SqliteDb& db) -> SqliteAddOutcome {
    auto added = sqlite_add_steps(db, *rows);
    // Passes on a database failure or a refusal of the add. Only an empty optional, meaning
    // success, goes on to the policy.
    if (!added || *added) return added;
    // Reads the metadata row back inside the same transaction and hashes it with the policy in it.
    // If the peer was already live and the add wrote no metadata, the policy is still replaced. A
    // database failure here carries the label of the add, not that of a policy update.
    return sqlite_update_steps(db, key_id, peer_field::PolicyBlob{std::move(policy)}, now);
  });
}

auto SqliteBackend::remove_peer_record(std::string_view key_id, bool hard) const -> federation::Result<void> {
  // Taken before the wait for the connection, so removed_at is the time of the call and not of the
  // write.
  const Timestamp now = call_time();
  return sqlite_peer_transaction(*this, SQLITE_REMOVE_LABEL,
                                 [&](SqliteDb& db) { return sqlite_remove_steps(db, key_id, hard, now); });
}

auto PostgresBackend::add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                      std::string_view identity_type,
                                      std::optional<std::string> transport_identity) const
    -> federation::Result<void> {
  auto rows = peer_rows(key_id, pubkey_ed25519_base64, identity_type, std::move(transport_identity));
  MORVA_TRY(rows);
  return pg_peer_transaction(*this, [&](PgConn& db) { return pg_add_steps(db, *rows); });
}

auto PostgresBackend::add_peer_record_with_policy(std::string_view key_id,
                                                  std::string_view pubkey_ed25519_base64,
                                                  std::string_view identity_type,
                                                  std::optional<std::string> transport_identity,
                                                  json::Value policy) const -> federation::Result<void> {
  // Validates and hashes both rows before a connection is taken from the pool.
  auto rows = peer_rows(key_id, pubkey_ed25519_base64, identity_type, std::move(transport_identity));
  MORVA_TRY(rows);
  return pg_peer_transaction(*this, [&](PgConn& db) -> federation::Result<void> {
    // An error ends the transaction here, before the policy is looked at.
    if (auto added = pg_add_steps(db, *rows); !added) return added;
    // Labels its own failures, so on Postgres a database error in this step names
    // update_peer_policy although the caller asked for an add.
    return pg_update_steps(db, key_id, peer_field::PolicyBlob{std::move(policy)});
  });
}

auto PostgresBackend::remove_peer_record(std::string_view key_id, bool hard) const
    -> federation::Result<void> {
  // Refusals such as PeerNotFound or remaining attestations come back as errors of the steps,
  // which also rolls the transaction back.
  return pg_peer_transaction(*this, [&](PgConn& db) { return pg_remove_steps(db, key_id, hard); });
}

// Passing no alias clears the stored one. An unknown or soft-removed peer gives PeerNotFound, as
// in the other updates of a single field.
auto SqliteBackend::update_peer_alias(std::string_view key_id, std::optional<std::string> alias) const
    -> federation::Result<void> {
  return sqlite_update_peer_field(*this, key_id, peer_field::Alias{std::move(alias)});
}
auto SqliteBackend::update_peer_trust(std::string_view key_id, TrustClass trust) const
    -> federation::Result<void> {
  return sqlite_update_peer_field(*this, key_id, peer_field::Trust{trust});
}
auto SqliteBackend::update_peer_notes(std::string_view key_id, std::optional<std::string> notes) const
    -> federation::Result<void> {
  return sqlite_update_peer_field(*this, key_id, peer_field::Notes{std::move(notes)});
}
// Replaces the whole policy; nothing is merged with the stored one. A JSON null is kept as a
// present value.
auto SqliteBackend::update_peer_policy(std::string_view key_id, json::Value policy) const
    -> federation::Result<void> {
  return sqlite_update_peer_field(*this, key_id, peer_field::PolicyBlob{std::move(policy)});
}
auto SqliteBackend::peer_metadata_for(std::string_view key_id) const
    -> federation::Result<std::optional<PeerMetadataRow>> {
  return sqlite_peer_metadata_for(*this, key_id);
}

auto PostgresBackend::update_peer_alias(std::string_view key_id, std::optional<std::string> alias) const
    -> federation::Result<void> {
  return pg_update_peer_field(*this, key_id, peer_field::Alias{std::move(alias)});
}
auto PostgresBackend::update_peer_trust(std::string_view key_id, TrustClass trust) const
    -> federation::Result<void> {
  return pg_update_peer_field(*this, key_id, peer_field::Trust{trust});
}
// No value sets the column to NULL, while an empty text is stored as a text of its own.
auto PostgresBackend::update_peer_notes(std::string_view key_id, std::optional<std::string> notes) const
    -> federation::Result<void> {
  return pg_update_peer_field(*this, key_id, peer_field::Notes{std::move(notes)});
}
auto PostgresBackend::update_peer_policy(std::string_view key_id, json::Value policy) const
    -> federation::Result<void> {
  return pg_update_peer_field(*this, key_id, peer_field::PolicyBlob{std::move(policy)});
}
auto PostgresBackend::peer_metadata_for(std::string_view key_id) const
    -> federation::Result<std::optional<PeerMetadataRow>> {
  return pg_peer_metadata_for(*this, key_id);
}

}  // namespace morva::persist::store
