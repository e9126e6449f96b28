// The holder and held-by listings on both backends. SQLite reads every candidate row before the
// per-row withdrawal reads, all under one hold of the connection lock; Postgres applies the
// window and the withdrawal rule inside one statement.
#include "persist/engine/blobreads/holder_listings.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/store/analytics/analytics_rows.hpp"  // sqlite_collect
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/skipped_rows.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_blob_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::persist::engine::blobreads {
namespace {

using federation::WITHDRAWS;
using records::BlobError;

// Hex of either case names the same digest.
bool names_digest_anywhere(const json::Value& envelope, std::string_view digest_hex) {
  // The object test comes before the find, so an envelope that is a bare string, number or array
  // counts as naming nothing.
  const json::Value* refs = envelope.is_object() ? envelope.find("evidence_refs") : nullptr;
  if (refs == nullptr || !refs->is_array()) return false;
  // The digest may stand at any position in the array; first_named_digest, which the held-by
  // listings use, looks at the front element alone.
  return std::ranges::any_of(refs->as_array(), [&](const json::Value& ref) {
    return ref.is_string() && ref.as_string().size() == digest_hex.size() &&
           std::ranges::equal(ref.as_string(), digest_hex, [](char a, char b) {
             // Only the envelope's side is folded, so digest_hex must already be lower case, as
             // hex_encode gives it. For example 'B' becomes 66 - 65 + 97 = 98, which is 'b';
             // digits and lower-case letters pass unchanged.
             return (a >= 'A' && a <= 'F' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  });
}

// The blob a claim names: the first evidence_refs element, 64 hex digits of either case.
std::optional<BlobAddress> first_named_digest(const json::Value& envelope) {
  const json::Value* refs = envelope.is_object() ? envelope.find("evidence_refs") : nullptr;
  // The empty test has to precede front(), which has no valid result on an empty array.
  if (refs == nullptr || !refs->is_array() || refs->as_array().empty()) return std::nullopt;
  const json::Value& first = refs->as_array().front();
  // A 32-byte digest is 64 hex digits, so any other length is turned away before the decoder runs.
  if (!first.is_string() || first.as_string().size() != 64) return std::nullopt;
  // Text of the right length can still hold a character that is not a hex digit; the failed decode
  // then yields no digest instead of an error.
  auto decoded = records::decode_blob_address(first.as_string());
  if (!decoded) return std::nullopt;
  return *decoded;
}

// A claim's receipt time, or none, reported, when the stored text does not read (the row is left out).
std::optional<Timestamp> received_at(std::string_view read, const std::string& attestation_id,
                                     std::string_view asserted_at) {
  // Both SQLite listings parse the stored text here and compare instants in C++, while the
  // Postgres statements leave that comparison to the database.
  auto at = parse_rfc3339(asserted_at);
  if (at) return *at;
  store::report_skipped_row(read, attestation_id,
                            store::undecodable_row("federation_attestations", attestation_id,
                                                   fmt::format("asserted_at: {}", at.error().message())));
  return std::nullopt;
}

// The oldest edge of the claim window, 86400 seconds before now: a call at noon gives noon of the
// day before. Callers compare with a strict greater-than, so a claim stamped exactly at the cutoff
// is already out. If the subtraction cannot be represented, the cutoff is now itself, and only
// claims stamped later than now pass.
Timestamp cutoff_of(Timestamp now) {
  return now.checked_sub(Duration::from_secs(HOLDS_BYTES_TTL_SECONDS)).value_or(now);
}

// Appends value unless an equal one is present, which keeps entries in order of first appearance.
// The linear search makes a listing quadratic in its distinct entries, and value is moved from
// only when it is appended.
template <class T>
void add_once(std::vector<T>& out, T value) {
  if (std::ranges::find(out, value) == out.end()) out.push_back(std::move(value));
}

// Lists the keys claiming one digest by filtering candidate rows in C++: envelope, receipt time,
// window, then withdrawal. The withdrawal test comes last because it costs another database read
// per row, so rows that fail the cheaper tests never reach it.
BlobResult<std::vector<std::string>> holders_on(const store::SqliteBackend& backend,
                                                const BlobAddress& sha256, Timestamp now) {
  const std::string digest_hex = hex_encode(sha256);
  const Timestamp cutoff = cutoff_of(now);
  auto conn = backend.lock();
  store::SqliteDb& db = conn.db();
  // The lambda lets MORVA_TRY leave early with a SqliteError from any step; the single conversion
  // to BlobError, with its prefix, happens after the call.
  auto run = [&]() -> std::expected<std::vector<std::string>, store::SqliteError> {
    auto count = store::sqlite_query_blob_count(db, sha256);
    MORVA_TRY(count);
    // A stored blob lifts the time window further down, so for it a claim of any age can count.
    const bool held_here = *count > 0;
    auto stmt = db.prepare(store::SQLITE_HOLDERS_SQL);
    MORVA_TRY(stmt);
    MORVA_TRY(stmt->bind_text(1, federation::holds_bytes_dimension(sha256)));
    auto rows = store::sqlite_collect(*stmt, store::sqlite_holder_row);
    MORVA_TRY(rows);
    std::vector<std::string> out;
    for (auto& row : *rows) {
      auto envelope = json::parse_text(row.attestation_envelope);
      // An envelope that does not parse drops just this row, and so does one that parses but does
      // not name the digest, even though the row's type matched.
      if (!envelope || !names_digest_anywhere(*envelope, digest_hex)) continue;
      // The time is read even when the blob is held here and the window does not apply, so a row
      // with an unreadable asserted_at is left out in both cases.
      auto at = received_at("list_holders", row.attestation_id, row.asserted_at);
      if (!at) continue;
      if (!held_here && !(*at > cutoff)) continue;
      auto withdrawn =
          store::sqlite_taken_back(db, row.attesting_key_id, row.attestation_id,
                                   federation::holds_bytes_dimension(sha256), sha256, row.scrub_timestamp);
      MORVA_TRY(withdrawn);
      // The key is moved out of the row only here, after the withdrawal read has used it.
      if (!*withdrawn) add_once(out, std::move(row.attesting_key_id));
    }
    return out;
  };
  auto listed = run();
  if (!listed) return std::unexpected(BlobError::backend("list_holders: " + listed.error().message));
  return std::move(*listed);
}

// The same listing with the window and withdrawal tests inside the SQL. What remains for C++ is
// matching the digest against the envelope and removing duplicate keys.
BlobResult<std::vector<std::string>> holders_on(const store::PostgresBackend& backend,
                                                const BlobAddress& sha256, Timestamp now) {
  const std::string digest_hex = hex_encode(sha256);
  const std::string cutoff = store::pg_timestamp_text(cutoff_of(now));
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  const store::PgParam probe_params[] = {store::PgParam::bytes(sha256)};
  auto probe = (*conn)->execute("SELECT 1 FROM morvalens.federation_blobs WHERE sha256 = $1", probe_params);
  if (!probe)
    return std::unexpected(BlobError::backend("list_holders local-truth probe: " + probe.error().message));
  // Decides whether the statement built below carries the time condition at all.
  const bool held_here = probe->rows() > 0;
  const std::string dimension = federation::holds_bytes_dimension(sha256);
  std::string sql =
      "SELECT attestation_id::text, attesting_key_id, attestation_envelope FROM "
      "morvalens.federation_attestations "
      "WHERE attestation_type = $1 AND tier = 'federation'";
  // The order fixes the placeholder numbers: $1 is the claim type, $2 the withdrawal type and $3
  // the digest hex. The withdrawal clause refers to $2 and $3 by name, so a new parameter must not
  // be put ahead of them.
  std::vector<store::PgParam> params = {store::PgParam::text(dimension), store::PgParam::text(WITHDRAWS),
                                        store::PgParam::text(digest_hex)};
  // The cutoff goes last and is added together with its condition, so the number of parameters
  // matches the placeholders in the text whether or not $4 appears.
  if (!held_here) {
    sql += " AND asserted_at > $4::timestamptz";
    params.push_back(store::PgParam::text(cutoff));
  }
  sql += " AND NOT " + store::pg_taken_back_sql("$2", "$3");
  auto result = (*conn)->execute(sql, params);
  if (!result) return std::unexpected(BlobError::backend("list_holders query: " + result.error().message));
  std::vector<std::string> out;
  for (int i = 0; i < result->rows(); ++i) {
    const store::PgRow row{&*result, i};
    auto envelope = store::pg_read<json::Value>(row, "attestation_envelope");
    // A column that cannot be decoded ends the whole listing with an error, where the SQLite
    // overload skips a row whose envelope does not parse.
    if (!envelope) return std::unexpected(BlobError::backend(envelope.error().message));
    if (!names_digest_anywhere(*envelope, digest_hex)) continue;
    auto key = store::pg_read<std::string>(row, "attesting_key_id");
    if (!key) return std::unexpected(BlobError::backend(key.error().message));
    add_once(out, std::move(*key));
  }
  return out;
}

// Lists the digests one key claims. The window applies to each row here, with no exception for
// blobs stored on this node, unlike holders_on.
BlobResult<std::vector<BlobAddress>> held_by_on(const store::SqliteBackend& backend, std::string_view key,
                                                Timestamp now) {
  const Timestamp cutoff = cutoff_of(now);
  // The trailing % matches claim types by their prefix, since the digests are not known in
  // advance; they are taken from the envelopes afterwards.
  const std::string pattern = fmt::format("{}%", federation::HOLDS_BYTES_PREFIX);
  auto conn = backend.lock();
  store::SqliteDb& db = conn.db();
  auto run = [&]() -> std::expected<std::vector<BlobAddress>, store::SqliteError> {
    auto stmt = db.prepare(store::SQLITE_HELD_BY_SQL);
    MORVA_TRY(stmt);
    MORVA_TRY(stmt->bind_text(1, key));
    MORVA_TRY(stmt->bind_text(2, pattern));
    auto rows = store::sqlite_collect(*stmt, store::sqlite_held_by_row);
    MORVA_TRY(rows);
    std::vector<BlobAddress> out;
    for (const auto& row : *rows) {
      auto envelope = json::parse_text(row.attestation_envelope);
      if (!envelope) continue;
      auto digest = first_named_digest(*envelope);
      if (!digest) continue;
      auto at = received_at("list_held_by", row.attestation_id, row.asserted_at);
      if (!at || !(*at > cutoff)) continue;
      // The claim type handed to the withdrawal read is rebuilt from the digest in the envelope,
      // so the digest has to be decoded first.
      auto withdrawn =
          store::sqlite_taken_back(db, key, row.attestation_id, federation::holds_bytes_dimension(*digest),
                                   *digest, row.scrub_timestamp);
      MORVA_TRY(withdrawn);
      if (!*withdrawn) add_once(out, *digest);
    }
    return out;
  };
  auto listed = run();
  if (!listed) return std::unexpected(BlobError::backend("list_held_by: " + listed.error().message));
  return std::move(*listed);
}

// Does the same in one statement, leaving C++ to decode the first named digest and drop repeats.
BlobResult<std::vector<BlobAddress>> held_by_on(const store::PostgresBackend& backend, std::string_view key,
                                                Timestamp now) {
  const std::string cutoff = store::pg_timestamp_text(cutoff_of(now));
  const std::string pattern = fmt::format("{}%", federation::HOLDS_BYTES_PREFIX);
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  const store::PgParam params[] = {store::PgParam::text(key), store::PgParam::text(pattern),
                                   store::PgParam::text(cutoff), store::PgParam::text(WITHDRAWS)};
  // The digest differs from row to row, so the withdrawal clause gets an SQL expression over the
  // row's own envelope where holders_on passes a fixed parameter. lower() brings it to the
  // lower-case form that holders_on supplies through hex_encode.
  auto result = (*conn)->execute(
      "SELECT attestation_id::text, attestation_envelope FROM morvalens.federation_attestations WHERE "
      "attesting_key_id = $1 AND attestation_type LIKE $2 AND tier = 'federation' AND asserted_at > "
      "$3::timestamptz AND NOT " +
          store::pg_taken_back_sql("$4",
                                   "lower(morvalens.federation_attestations.attestation_envelope->"
                                   "'evidence_refs'->>0)"),
      params);
  if (!result) return std::unexpected(BlobError::backend("list_held_by query: " + result.error().message));
  std::vector<BlobAddress> out;
  for (int i = 0; i < result->rows(); ++i) {
    auto envelope = store::pg_read<json::Value>(store::PgRow{&*result, i}, "attestation_envelope");
    if (!envelope) return std::unexpected(BlobError::backend(envelope.error().message));
    // A row whose first reference is not a readable digest is passed over silently; only a failed
    // column decode above is an error.
    if (auto digest = first_named_digest(*envelope)) add_once(out, *digest);
  }
  return out;
}

}  // namespace

BlobResult<std::vector<std::string>> list_holders(const BackendDispatch& backend, const BlobAddress& sha256,
                                                  Timestamp now) {
  // The generic lambda receives the concrete backend type, and overload resolution then picks the
  // matching holders_on.
  return visit_backend(backend, [&](const auto& held) { return holders_on(held, sha256, now); });
}

BlobResult<std::vector<std::string>> list_local_holders(const BackendDispatch& backend,
                                                        const BlobAddress& sha256,
                                                        std::string_view except_key) {
  // No instant is passed, because this listing has no time window.
  return visit_backend(backend,
                       [&](const auto& held) { return store::list_local_holders(held, sha256, except_key); });
}

BlobResult<std::vector<BlobAddress>> list_held_by(const BackendDispatch& backend,
                                                  std::string_view attesting_key_id, Timestamp now) {
  return visit_backend(backend, [&](const auto& held) { return held_by_on(held, attesting_key_id, now); });
}

std::string key_ids_json(const std::vector<std::string>& key_ids) {
  json::Array array;
  for (const std::string& key : key_ids) array.emplace_back(key);
  // An empty list is written as [], so callers get a valid array in that case too.
  return json::write_compact(json::Value(std::move(array)));
}

std::string digests_json(const std::vector<BlobAddress>& digests) {
  json::Array array;
  // Digests go out as hex text because JSON has no type for raw bytes.
  for (const BlobAddress& digest : digests) array.emplace_back(hex_encode(digest));
  return json::write_compact(json::Value(std::move(array)));
}

}  // namespace morva::persist::engine::blobreads
