// What the owner of a stored attestation signed of the members that reads decide by: its type,
// its subject and its time. A column decides only where it is what its owner signed, in either
// direction: a row whose type or subject nobody signed is no grant and no withdrawal, and a time
// nobody signed orders nothing. Every read that decides (the admission walk, the delegation reads
// and graph, the trust topology, the consent state, holder listings) asks here.
//
// Which members are signed is a property of the form: the present form names `attestation_type`,
// `attested_key_id` and `asserted_at`; older forms name the type as `kind`, a delegation its
// delegate as `delegate_key_id`; the holder form signs only the digest, so its type is the
// digest's holder dimension and its subject is its own signer.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/attestations/attestation.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation {

// {"evidence_refs": ["<64 hex digits, either case>", ...], "kind": "holds_bytes"} and nothing more.
[[nodiscard]] bool is_holder_form(const json::Value& envelope);

// The row's attestation_type is the one its owner signed.
[[nodiscard]] bool signs_type(const records::Attestation& row);
// The row's attested_key_id is the one its owner signed.
[[nodiscard]] bool signs_subject(const records::Attestation& row);
// The time its owner signed, none when the envelope names none (or one that does not read).
[[nodiscard]] std::optional<Timestamp> signed_asserted_at(const records::Attestation& row);
// The time a read orders the row by: the signed one, else the epoch, before every signed time
// (an older build signed it, before its owner signed the present form).
[[nodiscard]] Timestamp signed_order_time(const records::Attestation& row);
// The row's times as its owner signed them, to the nanosecond: a column within a microsecond of
// the signed member of its name (a relay's copy moved below it, or a store that keeps whole
// microseconds) takes the signed value. A column further off is left for the binding to refuse.
void keep_signed_times(records::Attestation& row);
// A row of type `type` whose type and subject are both signed: the only rows that grant or
// withdraw as that type.
[[nodiscard]] bool signed_as(const records::Attestation& row, std::string_view type);

// "withdraws" or "recants".
[[nodiscard]] bool is_retraction_type(std::string_view type);

// One granter's retractions (from the rows it attested), per delegate. A retraction that names one
// of the granter's own grants ends that grant only; one that names none ends the grants to its
// signed delegate made at or before it, in the order the owner signed: a time nobody signed comes
// before every signed one (an older build signed it, before its owner signed the present form), so
// a renewal with a signed time stands against an older retraction, and a grant without one cannot
// show that it came after any retraction.
class Retractions {
 public:
  // Keeps pointers into the rows, which must outlive it.
  explicit Retractions(const std::vector<records::Attestation>& granter_rows);
  explicit Retractions(std::vector<records::Attestation>&&) = delete;
  [[nodiscard]] bool retracts(const records::Attestation& grant) const;
  // The retraction that ends `grant`, if any (the first such row of the granter's).
  [[nodiscard]] const records::Attestation* retraction_of(const records::Attestation& grant) const;

 private:
  struct Latest {
    const records::Attestation* row = nullptr;  // a retraction of the delegate
    std::optional<Timestamp> signed_at;         // the latest signed time among them
    const records::Attestation* signed_row = nullptr;
  };
  std::map<std::string, const records::Attestation*, std::less<>> referenced_;
  std::map<std::string, Latest, std::less<>> latest_;
};

}  // namespace morva::persist::federation
