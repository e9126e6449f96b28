// The consent picks the consent default operations make over attestations already read: the
// consent-state candidate that governs at an instant, and the deletion SLA that governs a target.
// They touch no directory and cannot fail.
//
// Invariants: instants compare to the nanosecond; an `expires_at` equal to `at` has expired.
// Ties in the latest-`asserted_at` picks go to the later element in list order; in the consent-state
// pick, to the state granting least (revoked, expired, granted), so rows no signed time orders are
// never ordered by a relay's date.
// Not here: the listings that feed them, the default operations that combine them
// (witness_consent_defaults.cpp), who may attest what (the callers filter by attester).
#pragma once

#include "base/time.hpp"
#include "persist/records/attestations/attestation.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation {

// A list of attestations walked once; the consent helpers resume where the previous one stopped.
struct AttestationCursor {
  std::vector<records::Attestation> items;
  std::size_t position = 0;
};

struct ConsentPick {
  Timestamp asserted_at;
  records::Attestation attestation;
};

struct DeletionSlaPick {
  Timestamp asserted_at;
  std::uint32_t days = 0;
};

// The envelope's "dimension" when the envelope is an object whose member is a JSON string.
[[nodiscard]] std::optional<std::string_view> consent_dimension(const records::Attestation& attestation);

// True when the attestation is by `holder_key`, its dimension is a "consent:state:" text, and it
// has not expired at `at` (an `expires_at` equal to `at` has expired).
[[nodiscard]] bool passes_consent_state_filter(const records::Attestation& attestation,
                                               std::string_view holder_key, Timestamp at);

// The first remaining attestation that passes the filter; the cursor stays just after it.
[[nodiscard]] std::optional<records::Attestation> filter_by_dimension(AttestationCursor& cursor,
                                                                      std::string_view holder_key,
                                                                      Timestamp at);

// The pick with the latest signed `asserted_at` among `pick` and every remaining passing
// attestation (ties to the state granting least); consumes the cursor to its end.
[[nodiscard]] ConsentPick filter_consent_state(AttestationCursor& cursor, ConsentPick pick,
                                               std::string_view holder_key, Timestamp at);

// The pick with the latest `asserted_at` among `pick` and every attestation carrying a deletion SLA.
[[nodiscard]] DeletionSlaPick fold_deletion_sla(std::span<const records::Attestation> attestations,
                                                DeletionSlaPick pick);

}  // namespace morva::persist::federation
