// The federation key record (one row of federation_keys), its signed wrapper, and the filter,
// cursor and page of the bulk key listing.
//
// Invariants: the declaration order of each struct is the member order of its written JSON and of
// its array form. The KeyRecord writers leave out pubkey_ml_dsa_65_base64, valid_until,
// scrub_signature_pqc, pqc_completed_at and attestation_evidence when none, and always write
// roles (possibly []) and registration_envelope (null included); the row hash covers exactly
// that form. Readers check JSON types only: base64, hash and algorithm texts are taken as given.
// Not here: admission checks, the listing query itself.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct KeyRecord {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;  // none while hybrid-pending
  std::string algorithm;
  std::string identity_type;
  std::string identity_ref;
  Timestamp valid_from;
  std::optional<Timestamp> valid_until;
  json::Value registration_envelope;  // may be JSON null
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Timestamp scrub_timestamp;
  std::optional<Timestamp> pqc_completed_at;
  std::string persist_row_hash;
  std::vector<std::string> roles;
  std::optional<json::Value> attestation_evidence;
  // Handed over by the key itself: replication sets it when the transport authenticated the
  // delivering peer as key_id. No JSON form carries it, so a relay's row, a host's put and the C
  // put are never the owner's own hand-over. An id its owner did not sign is the owner's label
  // only so, and such a record then takes its id from a row stored under a label nobody signed.
  bool from_owner = false;

  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// The registration and replication form: {"record": KeyRecord} or [KeyRecord].
struct SignedKeyRecord {
  KeyRecord record;
  friend bool operator==(const SignedKeyRecord&, const SignedKeyRecord&) = default;
};

// A stored key's id beside its row hash: what the directory answers when asked which of a set of
// row hashes it holds.
struct KeyRowHash {
  std::string key_id;
  std::string persist_row_hash;
  friend bool operator==(const KeyRowHash&, const KeyRowHash&) = default;
};

// Filter of Engine.list_federation_keys; every member optional (none: no restriction). Only
// cohort_scope may be left off the end of the array form.
struct FederationKeyFilter {
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> algorithm;
  std::optional<bool> revoked;
  std::optional<bool> pqc_completed;
  std::optional<std::string> cohort_scope;
  friend bool operator==(const FederationKeyFilter&, const FederationKeyFilter&) = default;
};

inline constexpr std::string_view CURSOR_VERSION_V1 = "v1";

struct FederationKeyCursor {
  std::string version;  // any text reads; the listing accepts "v1" only
  Timestamp last_valid_from;
  std::string last_key_id;

  [[nodiscard]] static FederationKeyCursor new_v1(Timestamp last_valid_from, std::string last_key_id) {
    return {std::string(CURSOR_VERSION_V1), last_valid_from, std::move(last_key_id)};
  }
  [[nodiscard]] bool is_v1() const { return version == CURSOR_VERSION_V1; }
  // "FederationKeyCursor version {} unsupported; v1 only"
  [[nodiscard]] std::string unsupported_version_message() const;

  friend bool operator==(const FederationKeyCursor&, const FederationKeyCursor&) = default;
};

// {"items":[...],"next_cursor":cursor or null}; next_cursor is never left out.
struct FederationKeyListPage {
  std::vector<KeyRecord> items;
  std::optional<FederationKeyCursor> next_cursor;

  // A page of `rows` for a listing asked for `limit` rows: next_cursor names the last row only
  // when the page is full (exactly `limit` rows).
  [[nodiscard]] static FederationKeyListPage from_rows(std::vector<KeyRecord> rows, std::size_t limit);

  friend bool operator==(const FederationKeyListPage&, const FederationKeyListPage&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::KeyRecord>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::KeyRecord>>;
extern template struct morva::json::Codecs<morva::persist::records::SignedKeyRecord>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::SignedKeyRecord>>;
extern template struct morva::json::Codecs<morva::persist::records::KeyRowHash>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::KeyRowHash>>;
extern template struct morva::json::Codecs<morva::persist::records::FederationKeyFilter>;
extern template struct morva::json::Codecs<morva::persist::records::FederationKeyCursor>;
extern template struct morva::json::Codecs<morva::persist::records::FederationKeyListPage>;
