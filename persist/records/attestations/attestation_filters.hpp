// The selection and paging forms of the attestation and revocation listings: the attestation
// filter, cursor and page, the revocation filter (its cursor and page are declared with the
// revocation record), and the literal LIKE pattern of a dimension prefix.
//
// Invariants: filter members absent or null set no condition. In the array form the first four
// members of AttestationFilter and all three of RevocationFilter keep their positions (null for
// none); the later AttestationFilter members may be left off the end. dimension_prefixes is
// never null. A page's next_cursor is written as null, never left out, and is set exactly when
// the page is full.
// Not here: the listing queries, the caller's read scope, the limit range check.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"  // CURSOR_VERSION_V1
#include "persist/records/store_backend.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct AttestationFilter {
  std::optional<std::string> attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::optional<std::string> attestation_type;
  std::optional<bool> pqc_completed;            // true: pqc_completed_at set; false: hybrid-pending
  std::vector<std::string> dimension_prefixes;  // any one matches; empty: no condition
  std::optional<Timestamp> valid_at;
  std::optional<double> confidence_floor;     // weight present and not below it
  std::optional<std::string> subject_key_id;  // contained in subject_key_ids
  friend bool operator==(const AttestationFilter&, const AttestationFilter&) = default;
};

struct AttestationCursor {
  std::string version;  // any text reads; the listing accepts exactly "v1"
  Timestamp last_asserted_at;
  std::string last_attestation_id;

  [[nodiscard]] bool is_v1() const { return version == CURSOR_VERSION_V1; }
  // "AttestationCursor version {} unsupported; v1 only" (SQLite) or
  // "AttestationCursor version {} unsupported; v0.5.5 ships v1" (Postgres).
  [[nodiscard]] std::string unsupported_version_message(StoreBackend backend) const;

  friend bool operator==(const AttestationCursor&, const AttestationCursor&) = default;
};

// {"items":[...],"next_cursor":cursor or null}, newest first.
struct AttestationListPage {
  std::vector<Attestation> items;
  std::optional<AttestationCursor> next_cursor;

  // next_cursor names the last row only when the page holds exactly `limit` rows.
  [[nodiscard]] static AttestationListPage from_rows(std::vector<Attestation> rows, std::size_t limit);

  friend bool operator==(const AttestationListPage&, const AttestationListPage&) = default;
};

struct RevocationFilter {
  std::optional<std::string> revoked_key_id;
  std::optional<std::string> revoking_key_id;
  std::optional<bool> pqc_completed;
  friend bool operator==(const RevocationFilter&, const RevocationFilter&) = default;
};

// The texts of the listing methods whose argument does not read; the reader's message follows.
inline constexpr std::string_view ATTESTATION_FILTER_DECODE_PREFIX = "AttestationFilter JSON decode: ";
inline constexpr std::string_view ATTESTATION_CURSOR_DECODE_PREFIX = "AttestationCursor JSON decode: ";
inline constexpr std::string_view REVOCATION_FILTER_DECODE_PREFIX = "RevocationFilter JSON decode: ";
inline constexpr std::string_view REVOCATION_CURSOR_DECODE_PREFIX = "RevocationCursor JSON decode: ";

// The LIKE pattern (escape character backslash) that matches texts beginning with `prefix`
// literally: backslashes doubled, then "%" and "_" escaped, then "%" appended.
[[nodiscard]] std::string like_prefix_pattern(std::string_view prefix);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::AttestationFilter>;
extern template struct morva::json::Codecs<morva::persist::records::AttestationCursor>;
extern template struct morva::json::Codecs<morva::persist::records::AttestationListPage>;
extern template struct morva::json::Codecs<morva::persist::records::RevocationFilter>;
