// The Postgres decoder of one morvalens.federation_keys row into a KeyRecord, and the reader of a
// one-dimensional text[] column it needs for `roles`.
//
// Invariants: columns are found by name, so any select order works; `roles` and
// `attestation_evidence` are lenient (missing from the row, NULL, another SQL type or undecodable
// give no roles / no evidence); every other column failure is federation Backend
// "decode column {}: {}" for the first failing column in read order.
// Not here: statements and the operations' error labels (directory_keys.cpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persist/records/federation_error.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/postgres/pg_row.hpp"

namespace morva::persist::store {

// A text[] (or varchar[]) column in the server's text output form: none for NULL. Errors
// "decode column {}: {}" for a missing column, another SQL type, a NULL element, a nested array
// or text that is not an array literal.
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> pg_read_text_array(
    PgRow row, std::string_view column);

[[nodiscard]] std::expected<records::KeyRecord, records::federation::Error> pg_row_to_key_record(PgRow row);

}  // namespace morva::persist::store
