// Which backend a store text is worded for: a few refusals read differently on SQLite and on
// PostgreSQL.
#pragma once

#include <cstdint>

namespace morva::persist::records {

enum class StoreBackend : std::uint8_t { sqlite, postgres };

}  // namespace morva::persist::records
