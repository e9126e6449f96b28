// Storage-budget and corpus-want documents: their shape rules, the binary signing bytes their
// bound-hybrid signatures cover, the signature check, and the admission of one object against a
// want.
//
// The document types are plain values; their JSON wire forms (with the base64 signature fields)
// belong to the record layer, which decodes them and calls these operations. Pure; any thread.
#pragma once

#include "base/bytes.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::verify {

struct CorpusWantPayload {
  std::string node_id;
  std::string epoch_id;
  std::string cohort_scope;
  std::uint64_t size_cap_bytes = 0;
  std::uint64_t remaining_budget_bytes = 0;
  std::vector<std::string> want;  // content ids, strictly ascending
  bool operator==(const CorpusWantPayload&) const = default;
};

struct ScopeBudgetWire {
  std::string cohort_scope;
  std::uint64_t budget_bytes = 0;
  std::uint64_t pin_reserve_bytes = 0;
  bool operator==(const ScopeBudgetWire&) const = default;
};

struct StorageBudgetPayload {
  std::string node_id;
  std::string epoch_id;
  std::uint64_t revision = 0;
  std::vector<ScopeBudgetWire> scopes;    // strictly ascending by cohort_scope
  std::vector<std::string> pinned_class;  // strictly ascending
  bool operator==(const StorageBudgetPayload&) const = default;
};

// Display texts:
//   SuppressedScope       "suppressed cohort_scope {} MUST NOT appear in a signed §Q shape (XK 5.2)"
//   NotSortedUnique       "{} is not lexicographically sorted + deduplicated (PIN-NORMATIVE)", naming
//                         "want", "scopes[].cohort_scope" or "pinned_class"
//   ReserveExceedsBudget  "pin_reserve_bytes ({}) exceeds budget_bytes ({}) for scope {}"
class BudgetShapeError {
 public:
  struct SuppressedScope {
    std::string scope;
  };
  struct NotSortedUnique {
    std::string field;
  };
  struct ReserveExceedsBudget {
    std::string scope;
    std::uint64_t pin_reserve_bytes;
    std::uint64_t budget_bytes;
  };
  using Payload = std::variant<SuppressedScope, NotSortedUnique, ReserveExceedsBudget>;

  BudgetShapeError(Payload payload) : payload_(std::move(payload)) {}
  [[nodiscard]] const Payload& payload() const { return payload_; }
  [[nodiscard]] std::string message() const;

 private:
  Payload payload_;
};

// The outcome of a signature check that passed the shape rules. Only `Valid` is success.
enum class DocumentSignature { Valid, NotValid };

// The scope "family" or "self" (exact case) never appears in a signed document, and `want` is
// strictly ascending by bytes.
[[nodiscard]] std::expected<void, BudgetShapeError> validate_corpus_want(const CorpusWantPayload& want);
// Per scope in order: not suppressed, reserve not above budget; then scopes strictly ascending,
// then `pinned_class` strictly ascending.
[[nodiscard]] std::expected<void, BudgetShapeError> validate_storage_budget(
    const StorageBudgetPayload& budget);

// The want-have tag, version 1, then the fields big-endian with u32 length prefixes and counts.
// Does not validate.
[[nodiscard]] Bytes want_have_signing_bytes(const CorpusWantPayload& want);
// The storage-budget tag, version 1, then the fields likewise. Does not validate.
[[nodiscard]] Bytes storage_budget_signing_bytes(const StorageBudgetPayload& budget);

// Shape rules first (their error is returned), then the bound-hybrid check of the signing bytes;
// only a verified pair (both halves) gives Valid.
[[nodiscard]] std::expected<DocumentSignature, BudgetShapeError> verify_corpus_want(
    const CorpusWantPayload& want, ByteView ed25519_signature, ByteView mldsa65_signature,
    ByteView ed25519_public_key, ByteView mldsa65_public_key);
[[nodiscard]] std::expected<DocumentSignature, BudgetShapeError> verify_storage_budget(
    const StorageBudgetPayload& budget, ByteView ed25519_signature, ByteView mldsa65_signature,
    ByteView ed25519_public_key, ByteView mldsa65_public_key);

// True when the object fits the size cap (equal passes) and `content_id` is listed, byte for
// byte. Neither the shape rules nor the signatures are checked here.
[[nodiscard]] bool corpus_want_admits(const CorpusWantPayload& want, std::string_view content_id,
                                      std::uint64_t size_bytes);

}  // namespace morva::verify
