// The location proof (one row of federation_location_proofs: a subject's coarse claim to one H3
// cell) and its signed wrapper.
//
// Invariants: declaration order is the written member order and the array-form order.
// valid_until, attestation_evidence and withdrawn_at are left out when none (never null); an
// empty evidence array is a value and is written, so it hashes differently from none.
// attestation_evidence is raw bytes as a JSON array of 0..255, never base64 text. The array form
// needs all eight elements, as persist_row_hash is required.
// Not here: the cell checks (lower-case hex, valid H3 cell, resolution agreement, the rough-only
// bound), which belong to the directory's write.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::records {

struct LocationProof {
  std::string subject_key_id;
  std::string cell_id;               // lower-case hex H3 index, not checked here
  std::uint8_t cell_resolution = 0;  // 0..255 reads; the schema bounds it to 15
  Timestamp asserted_at;
  std::optional<Timestamp> valid_until;
  std::optional<Bytes> attestation_evidence;  // opaque hardware attestation blob
  std::optional<Timestamp> withdrawn_at;
  std::string persist_row_hash;
  friend bool operator==(const LocationProof&, const LocationProof&) = default;
};

// {"location_proof": LocationProof} or [LocationProof]; the transfer form, never stored.
struct SignedLocationProof {
  LocationProof location_proof;
  friend bool operator==(const SignedLocationProof&, const SignedLocationProof&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::LocationProof>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::LocationProof>>;
extern template struct morva::json::Codecs<morva::persist::records::SignedLocationProof>;
