// persist_row_hash: the content identity of a directory row. The record's JSON value form (the
// same members the record's writers emit, with the same omissions) without its own top-level
// "persist_row_hash" member is written as the persist canonical text (base/json
// write_canonical_json) and hashed with SHA-256; the result is 64 lower-case hex characters.
//
// Invariants: a pure function of the record; the value held in the record's own persist_row_hash
// never changes the result; only the top level loses that member (an envelope's member of the
// same name is hashed).
// Not here: the record declarations (each record's .cpp), comparing hashes on repeated puts.
#pragma once

#include "base/json/json.hpp"
#include "persist/records/federation_error.hpp"

#include <expected>
#include <string>

namespace morva::persist::records {

// The message of the Backend error when a record cannot become a JSON value.
inline constexpr std::string_view ROW_HASH_SERIALIZE_PREFIX = "serialize for hash: ";

// The row hash of an already built value form. Cannot fail.
[[nodiscard]] std::string row_hash_of_value(json::Value value);

// compute_row_hash of any declared record (KeyRecord, Attestation, Revocation, ...): its value
// form, then row_hash_of_value. Fails only with Backend "serialize for hash: {}"; the declared
// writers of this layer cannot fail, so in practice it always succeeds.
template <class T>
[[nodiscard]] std::expected<std::string, federation::Error> compute_row_hash(const T& record) {
  return row_hash_of_value(json::to_value(record));
}

}  // namespace morva::persist::records
