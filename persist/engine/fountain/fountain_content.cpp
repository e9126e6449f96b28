// Fountain content admission, reads, listing and evictions on both backends.
#include "persist/engine/fountain/fountain_content.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/federation/admission/fountain_admission.hpp"
#include "persist/store/analytics/analytics_rows.hpp"  // sqlite_collect
#include "persist/store/fountain/fountain_integrity.hpp"
#include "persist/store/fountain/fountain_store.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_fountain_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_fountain_rows.hpp"

#include <fmt/format.h>

#include <limits>

namespace morva::persist::engine::fountain {
namespace {

using records::FountainManifestV1;
using records::FountainSymbolV1;
using store::StoreError;

// This pair of overloads gives both backends one name, so the generic lambda in
// get_fountain_content compiles for either.
StoreResult<std::optional<FountainManifestV1>> read_manifest(const store::SqliteBackend& backend,
                                                             std::string_view content_id,
                                                             std::string_view corpus_kind) {
  return store::sqlite_read_content_manifest(backend, content_id, corpus_kind);
}
StoreResult<std::optional<FountainManifestV1>> read_manifest(const store::PostgresBackend& backend,
                                                             std::string_view content_id,
                                                             std::string_view corpus_kind) {
  return store::pg_read_content_manifest(backend, content_id, corpus_kind);
}

// Works in two stages: rows are copied into raw with wide integers while the connection is locked,
// then narrowed to the record's types after the lock is released. Any out-of-range row fails the
// entire read, and a unit without symbols gives an empty vector, not an error.
StoreResult<std::vector<FountainSymbolV1>> read_symbols(const store::SqliteBackend& backend,
                                                        std::string_view content_id,
                                                        std::string_view corpus_kind) {
  std::vector<store::ContentSymbolRaw> raw;
  {
    // The inner block limits the lock to the query. The raw rows are moved out before it ends, so
    // nothing below depends on the statement or the connection.
    auto conn = backend.lock();
    auto run = [&]() -> std::expected<void, store::SqliteError> {
      auto stmt = conn.db().cached(
          "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM content_symbols WHERE "
          "content_id = ?1 "
          "AND corpus_kind = ?2 ORDER BY symbol_id ASC");
      MORVA_TRY(stmt);
      MORVA_TRY(stmt->bind_text(1, content_id));
      MORVA_TRY(stmt->bind_text(2, corpus_kind));
      auto rows = store::sqlite_collect(*stmt, store::sqlite_row_to_content_symbol_raw);
      MORVA_TRY(rows);
      raw = std::move(*rows);
      return {};
    };
    if (auto done = run(); !done)
      return std::unexpected(StoreError::backend("read content_symbols: " + done.error().message));
  }
  std::vector<FountainSymbolV1> out;
  out.reserve(raw.size());
  for (auto& row : raw) {
    // Checked before the cast because narrowing would wrap silently: 4294967296 would become 0 and
    // pass for symbol 0. The index in the message is the column's position in the SELECT, counted
    // from 0.
    if (row.symbol_id < 0 || row.symbol_id > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(StoreError::backend(
          fmt::format("read content_symbols: Integer {} out of range at index 1", row.symbol_id)));
    // The same guard for an 8-bit field: 255 is accepted, while 256 would wrap to 0.
    if (row.retention_priority < 0 || row.retention_priority > 255)
      return std::unexpected(StoreError::backend(
          fmt::format("read content_symbols: Integer {} out of range at index 2", row.retention_priority)));
    out.push_back(FountainSymbolV1{std::move(row.content_id), static_cast<std::uint32_t>(row.symbol_id),
                                   static_cast<std::uint8_t>(row.retention_priority),
                                   std::move(row.symbol_bytes)});
  }
  return out;
}

// Gives the same result as the SQLite overload, ordered by symbol_id, but reads columns by name,
// so the names in the SELECT and in the pg_read calls must stay in step. Its range errors are
// fixed texts without the offending value.
StoreResult<std::vector<FountainSymbolV1>> read_symbols(const store::PostgresBackend& backend,
                                                        std::string_view content_id,
                                                        std::string_view corpus_kind) {
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  const store::PgParam params[] = {store::PgParam::text(content_id), store::PgParam::text(corpus_kind)};
  auto result = (*conn)->execute(
      "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM morvalens.content_symbols WHERE "
      "content_id = $1 AND corpus_kind = $2 ORDER BY symbol_id ASC",
      params);
  if (!result) return std::unexpected(StoreError::backend("read content_symbols: " + result.error().message));
  std::vector<FountainSymbolV1> out;
  out.reserve(static_cast<std::size_t>(result->rows()));
  for (int i = 0; i < result->rows(); ++i) {
    // The row is a view made from the address of result and an index, so result has to stay alive
    // and unmoved throughout the loop.
    const store::PgRow row{&*result, i};
    auto id = store::pg_read<std::int64_t>(row, "symbol_id");
    if (!id) return std::unexpected(StoreError::backend(id.error().message));
    auto priority = store::pg_read<std::int16_t>(row, "retention_priority");
    if (!priority) return std::unexpected(StoreError::backend(priority.error().message));
    auto bytes = store::pg_read<Bytes>(row, "symbol_bytes");
    if (!bytes) return std::unexpected(StoreError::backend(bytes.error().message));
    auto content = store::pg_read<std::string>(row, "content_id");
    if (!content) return std::unexpected(StoreError::backend(content.error().message));
    if (*id < 0 || *id > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(StoreError::backend("symbol_id out of u32 range"));
    // The column is read as 16 bits and can hold more than the record's 8: a stored 300 would turn
    // into 44 if it were cast unchecked.
    if (*priority < 0 || *priority > 255)
      return std::unexpected(StoreError::backend("retention_priority out of u8 range"));
    out.push_back(FountainSymbolV1{std::move(*content), static_cast<std::uint32_t>(*id),
                                   static_cast<std::uint8_t>(*priority), std::move(*bytes)});
  }
  return out;
}

// These words are part of the JSON that fountain_read_json produces, so changing one changes the
// output.
std::string_view state_text(records::FountainContentState state) {
  switch (state) {
    case records::FountainContentState::Full:
      return "full";
    case records::FountainContentState::Partial:
      return "partial";
    // Leaves the switch to share the final return, which also gives every path a value. With no
    // default case, compilers can warn when a new enumerator is left out.
    case records::FountainContentState::EnvelopeOnly:
      break;
  }
  return "envelope_only";
}

}  // namespace

// Splits one verification result into two kinds of error, so that callers can tell a manifest that
// was refused from a check that could not be carried out. It writes nothing itself.
StoreResult<void> admit_fountain_manifest(const federation::FederationDirectory& directory,
                                          const FountainManifestV1& manifest,
                                          std::span<const FountainSymbolV1> symbols, Timestamp now) {
  auto admitted = federation::verify_fountain_manifest(directory, manifest, symbols, now);
  if (admitted) return {};
  // Has to be tested before the general refusal below; otherwise a failed key lookup would be
  // reported as a fault of the manifest.
  if (admitted.error().is<federation::FountainAdmissionError::Backend>())
    return std::unexpected(StoreError::backend(admitted.error().message()));
  return std::unexpected(
      StoreError(StoreError::FountainAdmissionRejected{store::wrap_error(admitted.error())}));
}

// The order goes from cheap to costly: the range check needs only the record, admission needs the
// directory, and only then is a write transaction opened. The first failure returns its error and
// the later steps do not run. A plain unit has no aggregation, hence the two nullopt arguments.
StoreResult<void> put_fountain_content(const BackendDispatch& backend, const FountainManifestV1& manifest,
                                       const std::vector<FountainSymbolV1>& symbols, Timestamp now) {
  MORVA_TRY(check_ranges(manifest, std::nullopt));
  MORVA_TRY(admit_fountain_manifest(directory_of(backend), manifest, symbols, now));
  return write_content_unit(backend, manifest, symbols, std::nullopt);
}

// Reads the manifest, then the symbols, then verifies the symbols against the manifest, and fills
// the result only once that has succeeded. The two reads are separate and not one transaction, so
// the symbols are those present at the moment of the second read.
StoreResult<std::optional<FountainRead>> get_fountain_content(const BackendDispatch& backend,
                                                              std::string_view content_id,
                                                              std::string_view corpus_kind) {
  return visit_backend(backend, [&](const auto& held) -> StoreResult<std::optional<FountainRead>> {
    auto manifest = read_manifest(held, content_id, corpus_kind);
    MORVA_TRY(manifest);
    // A successful result holding no value: callers must test the optional as well as the expected
    // to tell "not held" from a failed read.
    if (!*manifest) return std::nullopt;
    auto symbols = read_symbols(held, content_id, corpus_kind);
    MORVA_TRY(symbols);
    // The state comes from this verification and not from a stored column. An error here returns
    // before any symbol is moved into the result.
    auto state = store::verify_fountain_symbol(**manifest, *symbols);
    MORVA_TRY(state);
    // The manifest can be moved from only now, because the verification above still needed it.
    FountainRead read{std::move(**manifest), *state, {}};
    // Keeps the rule that an EnvelopeOnly read carries no symbols, whatever read_symbols returned.
    if (*state != records::FountainContentState::EnvelopeOnly) read.symbols = std::move(*symbols);
    return read;
  });
}

// Repeats min_viable_symbols and n_source beside the manifest, so a reader can compare them with
// "present" without opening it. With three symbols in a partial read the output has "present":3
// and "state":"partial".
std::string fountain_read_json(const FountainRead& read) {
  json::Object object;
  object.insert_or_assign("manifest", json::to_value(read.manifest));
  object.insert_or_assign("min_viable_symbols", json::Value(read.manifest.min_viable_symbols));
  object.insert_or_assign("n_source", json::Value(read.manifest.n_source));
  // Decided by the state and not by whether the vector is empty, so "present" and "symbols" cannot
  // disagree: EnvelopeOnly gives 0 and no "symbols" key.
  const bool with_symbols = read.state != records::FountainContentState::EnvelopeOnly;
  object.insert_or_assign("present",
                          json::Value(with_symbols ? static_cast<std::uint32_t>(read.symbols.size()) : 0U));
  object.insert_or_assign("state", json::Value(state_text(read.state)));
  if (with_symbols) object.insert_or_assign("symbols", json::to_value(read.symbols));
  return json::write_compact(json::Value(std::move(object)));
}

StoreResult<std::string> list_held_fountain_content(const BackendDispatch& backend,
                                                    std::string_view publisher_key_id) {
  auto listed = directory_of(backend).list_held_fountain_content(publisher_key_id);
  if (!listed) {
    // Takes the bare text out of a directory Backend error, since StoreError::backend builds a new
    // error around it. Other kinds of error make get_if return null, and their full message is
    // used instead. The pointer refers into listed, which outlives its use.
    const auto* inner = std::get_if<records::federation::Backend>(&listed.error().payload());
    return std::unexpected(StoreError::backend(inner != nullptr ? inner->text : listed.error().message()));
  }
  return json::write_compact(*listed);
}

// Hands the concrete backend to the store function and returns its count or error unchanged; the
// tier is passed through without being interpreted here.
StoreResult<std::uint64_t> evict_fountain_content_to_tier(const BackendDispatch& backend,
                                                          std::string_view content_id,
                                                          std::string_view corpus_kind,
                                                          records::FountainTier tier) {
  return visit_backend(backend, [&](const auto& held) {
    return store::evict_content_to_tier(held, content_id, corpus_kind, tier);
  });
}

// Takes no tier, unlike the eviction above, and calls a separate store function. The count it
// returns is the store's own.
StoreResult<std::uint64_t> evict_fountain_content_hard_delete(const BackendDispatch& backend,
                                                              std::string_view content_id,
                                                              std::string_view corpus_kind) {
  return visit_backend(backend, [&](const auto& held) {
    return store::hard_delete_content_symbols(held, content_id, corpus_kind);
  });
}

}  // namespace morva::persist::engine::fountain
