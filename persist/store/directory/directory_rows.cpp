// Directory row mappers for pending post-quantum rows, transport destinations and witnesses.
//
// Invariants: rows are decoded one at a time and the first failure ends the listing; decoded
// records of a failed listing are dropped.
// Not here: statement texts.
#include "persist/store/directory/directory_rows.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

namespace morva::persist::store {
namespace {

using records::federation::Error;

// Only the column names that differ between the tables; the signature columns have the same names
// in all of them. The pointers refer to string literals and stay valid for the whole run.
struct TableColumns {
  const char* id;
  const char* envelope;
};
TableColumns columns_of(PendingPqcTable table) {
  switch (table) {
    case PendingPqcTable::keys:
      return {"key_id", "registration_envelope"};
    case PendingPqcTable::attestations:
      return {"attestation_id", "attestation_envelope"};
    case PendingPqcTable::revocations:
      return {"revocation_id", "revocation_envelope"};
  }
  // Reached by a value that none of the cases names; it gets the columns of the keys table.
  return {"key_id", "registration_envelope"};
}

// Puts the calling method's name before SQLite's message, so the error says which listing failed.
Error sqlite_failed(std::string_view method, const SqliteError& e) {
  return records::federation::backend(fmt::format("{}: {}", method, e.message));
}

// A JSON array of strings, or the reason it is not one.
std::expected<std::vector<std::string>, std::string> string_list(const json::Value& value) {
  // An empty array passes and gives an empty list. One element that is not a string refuses the
  // whole value, so a partial list is never returned.
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<std::string> out;
  for (const auto& v : value.as_array()) {
    if (!v.is_string()) return std::unexpected(std::string("invalid type: expected a string"));
    out.emplace_back(v.as_string());
  }
  return out;
}

// For SQLite, where the array is stored as text. The error is either the parser's or
// string_list's, so the caller need not know which step failed. The Postgres mapper already has a
// parsed value and calls string_list directly.
std::expected<std::vector<std::string>, std::string> string_array(std::string_view text) {
  auto value = json::parse_text(text);
  if (!value) return std::unexpected(value.error().text());
  return string_list(*value);
}

// The witness integers as stored (signed 64-bit columns).
struct StoredWitnessIntegers {
  // Both mappers fill this struct by position, so the field order is part of its contract:
  // swapping two fields would still compile and would mix up the values.
  std::int64_t epoch_id = 0;
  std::int64_t observed_at_unix_ms = 0;
  std::int64_t leaf_count = 0;
  std::int64_t witness_version = 0;
};

// Narrows the stored integers into `w`; a value its field cannot hold is a damaged row, never
// its low bits.
std::expected<void, Error> narrow_witness_integers(const StoredWitnessIntegers& v,
                                                   records::WitnessCorpusRow& w) {
  // The sign is the only check needed here, since every non-negative signed 64-bit value fits in
  // 64 unsigned bits.
  if (v.epoch_id < 0)
    return std::unexpected(records::federation::backend("witness epoch_id out of u64 range"));
  // Without the upper bound, 4294967296 would be cast to a leaf count of 0.
  if (v.leaf_count < 0 || v.leaf_count > std::int64_t{UINT32_MAX})
    return std::unexpected(records::federation::backend("witness leaf_count out of u32 range"));
  if (v.observed_at_unix_ms < 0)
    return std::unexpected(records::federation::backend("witness observed_at out of u64 range"));
  // Likewise 65536 would become version 0; the largest value accepted is 65535.
  if (v.witness_version < 0 || v.witness_version > std::int64_t{UINT16_MAX})
    return std::unexpected(records::federation::backend("witness_version out of u16 range"));
  // Assigned only after all four checks have passed, so a refused row leaves the integers of `w`
  // untouched and the casts cannot lose bits.
  w.epoch_id = static_cast<std::uint64_t>(v.epoch_id);
  w.observed_at_unix_ms = static_cast<std::uint64_t>(v.observed_at_unix_ms);
  w.leaf_count = static_cast<std::uint32_t>(v.leaf_count);
  w.witness_version = static_cast<std::uint16_t>(v.witness_version);
  return {};
}

}  // namespace

// Columns are found by name, so the statement may select them in any order; `table` must be the
// table it read, because the id and envelope names come from it. MORVA_TRY leaves the function at
// the first failed read, and the rows collected so far go with it.
std::expected<std::vector<PendingPqcRow>, Error> pg_pending_pqc_rows(const PgResult& result,
                                                                     PendingPqcTable table) {
  auto cols = columns_of(table);
  std::vector<PendingPqcRow> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) {
    PgRow row{&result, r};
    auto id = pg_dir_get<std::string>(row, cols.id);
    MORVA_TRY(id);
    auto envelope = pg_dir_get<json::Value>(row, cols.envelope);
    MORVA_TRY(envelope);
    auto signature = pg_dir_get<std::string>(row, "scrub_signature_classical");
    MORVA_TRY(signature);
    auto signer = pg_dir_get<std::string>(row, "scrub_key_id");
    MORVA_TRY(signer);
    out.push_back({std::move(*id), std::move(*envelope), std::move(*signature), std::move(*signer)});
  }
  return out;
}

// Reads by position: id, envelope, signature, signer as columns 0 to 3, so the statement must
// select them in that order. `table` is used only to name the envelope column in a decode error.
std::expected<std::vector<PendingPqcRow>, Error> sqlite_pending_pqc_rows(SqliteStatement& stmt,
                                                                         PendingPqcTable table,
                                                                         std::string_view method) {
  struct Raw {
    std::string id, envelope, signature, signer;
  };
  // Envelopes are kept as text until the statement is exhausted. If an early row has a bad
  // envelope and a later step fails, the step's error is therefore the one reported.
  std::vector<Raw> raw;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sqlite_failed(method, row.error()));
    // A step that succeeds with false means there are no more rows; with no rows at all, the
    // result is an empty list.
    if (!*row) break;
    Raw r;
    // Points into this turn's `r`, so the array is built again for each row and is not used after
    // `r` has been moved away.
    std::string* fields[] = {&r.id, &r.envelope, &r.signature, &r.signer};
    for (int i = 0; i < 4; ++i) {
      auto t = sqlite_read<std::string>(stmt, i);
      if (!t) return std::unexpected(sqlite_failed(method, t.error()));
      *fields[i] = std::move(*t);
    }
    raw.push_back(std::move(r));
  }
  // The envelope pass, once every row is read.
  std::vector<PendingPqcRow> out;
  out.reserve(raw.size());
  for (auto& r : raw) {
    auto envelope = json::parse_text(r.envelope);
    if (!envelope) {
      return std::unexpected(records::federation::backend(
          fmt::format("{} decode: {}", columns_of(table).envelope, envelope.error().text())));
    }
    out.push_back({std::move(r.id), std::move(*envelope), std::move(r.signature), std::move(r.signer)});
  }
  return out;
}

// Unlike the other Postgres mappers here, this one reads by position: occurrence key, transport
// kind, destination, asserted time, last seen. Changing the select list means changing these
// indexes.
std::expected<std::vector<records::TransportDestination>, Error> pg_transport_destination_rows(
    const PgResult& result) {
  std::vector<records::TransportDestination> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) {
    PgRow row{&result, r};
    records::TransportDestination d;
    std::string* texts[] = {&d.occurrence_key_id, &d.transport_kind, &d.destination};
    for (int i = 0; i < 3; ++i) {
      auto t = pg_dir_get<std::string>(row, i);
      MORVA_TRY(t);
      *texts[i] = std::move(*t);
    }
    auto asserted = pg_dir_get<Timestamp>(row, 3);
    MORVA_TRY(asserted);
    // Optional, so a null column gives a destination with no last-seen time, where a null in a
    // required column would be a failed read.
    auto last_seen = pg_dir_get<std::optional<Timestamp>>(row, 4);
    MORVA_TRY(last_seen);
    d.asserted_at = *asserted;
    d.last_seen_at = *last_seen;
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<std::vector<records::TransportDestination>, Error> sqlite_transport_destination_rows(
    SqliteStatement& stmt, std::string_view method) {
  std::vector<records::TransportDestination> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sqlite_failed(method, row.error()));
    if (!*row) return out;
    SqliteRowReader r(stmt, "transport_destinations");
    records::TransportDestination d;
    d.occurrence_key_id = r.read<std::string>(0);
    d.transport_kind = r.read<std::string>(1);
    d.destination = r.read<std::string>(2);
    // The reader remembers a failure rather than returning it from each read, so one check after
    // the three reads covers them all. It must come before `d` is used any further.
    if (r.failed()) return std::unexpected(sqlite_failed(method, *r.error()));
    // Read as a view, not a copy, so the text has to be parsed before the next step() replaces the
    // row.
    auto asserted = sqlite_read<std::string_view>(stmt, 3);
    if (!asserted) return std::unexpected(sqlite_failed(method, asserted.error()));
    // The table, column name and index passed along describe where the text came from; the index
    // has to match the column read just above.
    auto asserted_at = sqlite_stored_time(*asserted, {"transport_destinations", "asserted_at", 3});
    if (!asserted_at) return std::unexpected(sqlite_failed(method, asserted_at.error()));
    d.asserted_at = *asserted_at;
    auto last_seen = sqlite_read<std::optional<std::string_view>>(stmt, 4);
    if (!last_seen) return std::unexpected(sqlite_failed(method, last_seen.error()));
    // A null leaves last_seen_at unset and the row is kept; text that is present but does not
    // parse as a time fails the listing.
    if (*last_seen) {
      auto t = sqlite_stored_time(**last_seen, {"transport_destinations", "last_seen_at", 4});
      if (!t) return std::unexpected(sqlite_failed(method, t.error()));
      d.last_seen_at = *t;
    }
    out.push_back(std::move(d));
  }
}

std::expected<std::vector<records::WitnessCorpusRow>, Error> pg_witness_rows(const PgResult& result) {
  std::vector<records::WitnessCorpusRow> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) {
    PgRow row{&result, r};
    records::WitnessCorpusRow w;
    // Paired with text_columns by index, so the two lists must keep the same order and length.
    std::string* texts[] = {&w.peer_id, &w.merkle_root, &w.signature, &w.signature_ml_dsa_65, &w.pqc_key_id};
    const char* text_columns[] = {"peer_id", "merkle_root", "signature", "signature_ml_dsa_65", "pqc_key_id"};
    for (int i = 0; i < 5; ++i) {
      auto t = pg_dir_get<std::string>(row, text_columns[i]);
      MORVA_TRY(t);
      *texts[i] = std::move(*t);
    }
    auto namespaces = pg_dir_get<json::Value>(row, "claim_namespaces");
    MORVA_TRY(namespaces);
    auto epoch = pg_dir_get<std::int64_t>(row, "epoch_id");
    MORVA_TRY(epoch);
    auto observed = pg_dir_get<std::int64_t>(row, "observed_at_unix_ms");
    MORVA_TRY(observed);
    auto leaves = pg_dir_get<std::int64_t>(row, "leaf_count");
    MORVA_TRY(leaves);
    // Read as 32 bits, unlike the three integers above, and widened when passed on, so the same
    // range check serves both backends.
    auto version = pg_dir_get<std::int32_t>(row, "witness_version");
    MORVA_TRY(version);
    // Checked only after every column has been read, so a failed column read is reported before a
    // malformed namespace list.
    auto list = string_list(*namespaces);
    if (!list)
      return std::unexpected(records::federation::backend("deserialize claim_namespaces: " + list.error()));
    w.claim_namespaces = std::move(*list);
    if (auto narrowed = narrow_witness_integers({*epoch, *observed, *leaves, *version}, w); !narrowed)
      return std::unexpected(std::move(narrowed.error()));
    out.push_back(std::move(w));
  }
  return out;
}

// The statement must select ten columns in a fixed order: peer_id, epoch_id, observed_at_unix_ms,
// claim_namespaces, merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65,
// pqc_key_id. The reads below visit them out of order, by index.
std::expected<std::vector<records::WitnessCorpusRow>, Error> sqlite_witness_rows(SqliteStatement& stmt,
                                                                                 std::string_view method) {
  std::vector<records::WitnessCorpusRow> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sqlite_failed(method, row.error()));
    if (!*row) return out;
    records::WitnessCorpusRow w;
    auto namespaces = sqlite_read<std::string>(stmt, 3);
    if (!namespaces) return std::unexpected(sqlite_failed(method, namespaces.error()));
    auto list = string_array(*namespaces);
    // The message quotes the stored text along with the reason, so the damaged value can be found
    // in the table.
    if (!list) {
      return std::unexpected(records::federation::backend(
          fmt::format("{}: wholeness_witness_corpus.claim_namespaces {} does not read: {}", method,
                      text::debug_str(*namespaces), list.error())));
    }
    w.claim_namespaces = std::move(*list);
    std::int64_t ints[4]{};
    // Listed in the order of StoredWitnessIntegers: epoch, observed time, leaf count, version.
    // Column 5, for example, lands in ints[2] and is checked as the leaf count.
    const int int_columns[] = {1, 2, 5, 6};
    for (int i = 0; i < 4; ++i) {
      auto v = sqlite_read<std::int64_t>(stmt, int_columns[i]);
      if (!v) return std::unexpected(sqlite_failed(method, v.error()));
      ints[i] = *v;
    }
    if (auto narrowed = narrow_witness_integers({ints[0], ints[1], ints[2], ints[3]}, w); !narrowed)
      return std::unexpected(std::move(narrowed.error()));
    std::string* texts[] = {&w.peer_id, &w.merkle_root, &w.signature, &w.signature_ml_dsa_65, &w.pqc_key_id};
    // Index i here belongs to texts[i] above: column 4 fills merkle_root, because columns 1 to 3
    // hold two integers and the namespaces.
    const int text_columns[] = {0, 4, 7, 8, 9};
    for (int i = 0; i < 5; ++i) {
      auto t = sqlite_read<std::string>(stmt, text_columns[i]);
      if (!t) return std::unexpected(sqlite_failed(method, t.error()));
      *texts[i] = std::move(*t);
    }
    out.push_back(std::move(w));
  }
}

}  // namespace morva::persist::store
