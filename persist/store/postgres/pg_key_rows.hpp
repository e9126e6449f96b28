// The Postgres decoder of one morvalens.federation_keys row into a KeyRecord.
//
// Invariants: columns are found by name, so any select order works; `roles` and
// `attestation_evidence` are lenient (missing from the row, NULL, another SQL type or undecodable
// give no roles / no evidence); every other column failure is federation Backend
// "decode column {}: {}" for the first failing column in read order.
// Not here: statements and the operations' error labels (directory_keys.cpp).
#pragma once

#include "persist/records/federation_error.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

[[nodiscard]] std::expected<records::KeyRecord, records::federation::Error> pg_row_to_key_record(PgRow row);

}  // namespace morva::persist::store
