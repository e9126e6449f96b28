// BlackholeRules: the operator's durable deny-list of mesh identities, a second interface of the
// store backends beside FederationDirectory. One rule per 16-byte mesh identity hash: drop traffic
// of that identity, optionally until an instant, with a free-text reason and a hit counter.
//
// Invariants: the store never filters by time on its own (an expired rule stays listed until a
// prune removes it; the caller supplies the instant a prune compares with); a rule's added_at and
// hits survive every later upsert; hits are not part of the row hash, so counting never changes
// it. Every operation is synchronous and returns its result or a federation::Error:
// InvalidArgument for an identity hash that is not 16 bytes (checked before any database work),
// Backend for storage failures and for stored values that do not read.
// Implementors: SqliteBackend and PostgresBackend (persist/store/directory/directory_blackhole_rules.cpp).
// Not here: the edge's send-path use of the rules, the JSON the engine methods return.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/analytics/operational_records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::federation {

class BlackholeRules {
 public:
  using BlackholeRecord = records::BlackholeRecord;

  // The length every identity hash must have.
  static constexpr std::size_t IDENTITY_HASH_LEN = 16;

  virtual ~BlackholeRules() = default;

  // Every rule, expired ones included, oldest added_at first (ties in the database's order).
  [[nodiscard]] virtual Result<std::vector<BlackholeRecord>> blackhole_list() const = 0;
  // Writes the rule of `identity_hash` in one transaction: a new rule starts with hits 0 and
  // added_at now; an existing one has its until and reason replaced (absent clears them) and
  // keeps added_at and hits. The row hash is recomputed either way.
  [[nodiscard]] virtual Result<void> blackhole_upsert(ByteView identity_hash, std::optional<Timestamp> until,
                                                      std::optional<std::string> reason) const = 0;
  // Deletes the rule; a missing rule is no error.
  [[nodiscard]] virtual Result<void> blackhole_remove(ByteView identity_hash) const = 0;
  // Adds 1 to the rule's hits in one statement, leaving its row hash as stored; a missing rule is
  // no error. On the edge's send path: no read, no hashing.
  [[nodiscard]] virtual Result<void> blackhole_record_hit(ByteView identity_hash) const = 0;
  // Deletes the rules whose until lies before `now` (a rule ending exactly at `now` stays;
  // permanent rules always stay) and returns how many went.
  [[nodiscard]] virtual Result<std::uint64_t> blackhole_prune_expired(Timestamp now) const = 0;
};

}  // namespace morva::persist::federation
