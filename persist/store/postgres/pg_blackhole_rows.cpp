// pg_row_to_blackhole_record: reads the columns in select order.
#include "persist/store/postgres/pg_blackhole_rows.hpp"

#include "base/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace morva::persist::store {

// Decodes one row into a record column by column, returning at the first failed read, so a partly
// filled record is never handed out. NULL is accepted for until and reason, and becomes no value;
// the other columns are read as required.
federation::Result<records::BlackholeRecord> pg_row_to_blackhole_record(PgRow row) {
  records::BlackholeRecord r;
  auto identity = pg_dir_get<Bytes>(row, "identity_hash");
  MORVA_TRY(identity);
  // The copy below writes into a fixed array and checks no bounds itself, so the length must match
  // exactly: 15 or 17 bytes are refused.
  if (identity->size() != r.identity_hash.size()) {
    return std::unexpected(records::federation::backend(
        fmt::format("decode column identity_hash: blackhole_rules.identity_hash holds {} bytes, expected {}",
                    identity->size(), r.identity_hash.size())));
  }
  std::copy(identity->begin(), identity->end(), r.identity_hash.begin());
  auto until = pg_dir_get<std::optional<Timestamp>>(row, "until");
  MORVA_TRY(until);
  r.until = *until;
  auto reason = pg_dir_get<std::optional<std::string>>(row, "reason");
  MORVA_TRY(reason);
  r.reason = std::move(*reason);
  auto added_at = pg_dir_get<Timestamp>(row, "added_at");
  MORVA_TRY(added_at);
  r.added_at = *added_at;
  auto hits = pg_dir_get<std::int64_t>(row, "hits");
  MORVA_TRY(hits);
  r.hits = *hits;
  auto hash = pg_dir_get<std::string>(row, "persist_row_hash");
  MORVA_TRY(hash);
  r.persist_row_hash = std::move(*hash);
  return r;
}

}  // namespace morva::persist::store
