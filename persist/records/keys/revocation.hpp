// The revocation log entry (one row of federation_revocations), its signed wrapper, the revoke
// request (RevokeSpec) of cohort roster removals, and the cursor and page of the revocation listing.
//
// Invariants: declaration order is the written member order and the array-form order. The
// Revocation writers leave out reason, scrub_signature_pqc and pqc_completed_at when none and
// observed_region when exactly "us" (its default when absent on reading), so an entry observed in
// "us" hashes like one written before the field existed. An empty text is a value and is written.
// Readers check JSON types only; region, hex and cursor-version checks belong to the directory
// and the listing.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/store_backend.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

inline constexpr std::string_view DEFAULT_OBSERVED_REGION = "us";

struct Revocation {
  std::string revocation_id;
  std::string revoked_key_id;
  std::string revoking_key_id;
  std::optional<std::string> reason;
  Timestamp revoked_at;
  Timestamp effective_at;
  json::Value revocation_envelope;  // may be JSON null
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Timestamp scrub_timestamp;
  std::optional<Timestamp> pqc_completed_at;
  std::string observed_region = std::string(DEFAULT_OBSERVED_REGION);
  std::string persist_row_hash;

  friend bool operator==(const Revocation&, const Revocation&) = default;
};

// True when the region is exactly "us" (then it is left out of the written form).
[[nodiscard]] inline bool is_default_observed_region(std::string_view region) {
  return region == DEFAULT_OBSERVED_REGION;
}

// {"revocation": Revocation} or [Revocation].
struct SignedRevocation {
  Revocation revocation;
  friend bool operator==(const SignedRevocation&, const SignedRevocation&) = default;
};

// The terms of removing one member from a cohort roster; only read.
struct RevokeSpec {
  Timestamp effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  friend bool operator==(const RevokeSpec&, const RevokeSpec&) = default;
};

// Which backend a listing runs on: the two refuse an unknown cursor version with different texts.
// StoreBackend: persist/records/store_backend.hpp

struct RevocationCursor {
  std::string version;  // any text reads; the listing accepts exactly "v1"
  Timestamp last_revoked_at;
  std::string last_revocation_id;

  [[nodiscard]] static RevocationCursor new_v1(Timestamp last_revoked_at, std::string last_revocation_id) {
    return {"v1", last_revoked_at, std::move(last_revocation_id)};
  }
  [[nodiscard]] bool is_v1() const { return version == "v1"; }
  // "RevocationCursor version {} unsupported; v1 only" (SQLite) or
  // "RevocationCursor version {} unsupported; v0.5.5 ships v1" (Postgres).
  [[nodiscard]] std::string unsupported_version_message(StoreBackend backend) const;

  friend bool operator==(const RevocationCursor&, const RevocationCursor&) = default;
};

// {"items":[...],"next_cursor":cursor or null}; next_cursor is never left out.
struct RevocationListPage {
  std::vector<Revocation> items;
  std::optional<RevocationCursor> next_cursor;

  // next_cursor names the last entry only when the page holds exactly `limit` entries.
  [[nodiscard]] static RevocationListPage from_rows(std::vector<Revocation> rows, std::size_t limit);

  friend bool operator==(const RevocationListPage&, const RevocationListPage&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::Revocation>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::Revocation>>;
extern template struct morva::json::Codecs<morva::persist::records::SignedRevocation>;
extern template struct morva::json::Codecs<morva::persist::records::RevokeSpec>;
extern template struct morva::json::Codecs<morva::persist::records::RevocationCursor>;
extern template struct morva::json::Codecs<morva::persist::records::RevocationListPage>;
