// Shape rules, signing bytes and checks of storage-budget and corpus-want documents.
#include "morva-verify-core/storage_budget_doc.hpp"

#include "base/big_endian.hpp"
#include "base/byte_strings.hpp"
#include "base/overloaded.hpp"
#include "base/try.hpp"
#include "morva-verify-core/constants.hpp"
#include "morva-verify-core/hybrid_pair.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::verify {
namespace {

// Turns storage-budget and corpus-want documents into signing bytes and checks a hybrid signature
// pair over them. Verification first checks the shape, then builds the bytes, then checks the
// pair, so a BudgetShapeError concerns the shape and a DocumentSignature the signatures. The
// layout is a raw tag, this version in four bytes, then the fields in fixed order, with a count
// before each list; a signer must produce the same bytes. The functions keep no state.
constexpr std::uint32_t FORMAT_VERSION = 1;

// Used by both validators, so a corpus want and each scope of a budget refuse the same two names.
bool is_suppressed(std::string_view scope) { return scope == "family" || scope == "self"; }

// Each entry greater than the one before in byte order: sorted, no duplicates.
template <class Range, class Key>
bool is_strictly_ascending(const Range& items, Key key) {
  // Starts at the second entry, so empty and one-entry lists pass. {"a", "b"} passes; {"a", "a"}
  // and {"b", "a"} do not. Bytes are compared as unsigned values, so "Z" sorts before "a".
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (!(std::string_view(key(items[i - 1])) < std::string_view(key(items[i])))) return false;
  }
  return true;
}

// Written without a length prefix, unlike the text fields that follow it.
void put_tag(Bytes& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

DocumentSignature check_pair(const Bytes& message, ByteView ed_sig, ByteView pq_sig, ByteView ed_pub,
                             ByteView pq_pub) {
  const SignaturePair pair{ed_sig, pq_sig};
  // Every verdict other than Verified becomes NotValid, so callers do not learn which half failed.
  return verify_hybrid_pair(message, pair, ed_pub, pq_pub) == HybridPairVerdict::Verified
             ? DocumentSignature::Valid
             : DocumentSignature::NotValid;
}

}  // namespace

std::string BudgetShapeError::message() const {
  // Each payload type needs its own lambda here; a new one without a match does not compile.
  return std::visit(
      Overloaded{
          [](const SuppressedScope& e) {
            return fmt::format("suppressed cohort_scope {} MUST NOT appear in a signed §Q shape (XK 5.2)",
                               e.scope);
          },
          [](const NotSortedUnique& e) {
            return fmt::format("{} is not lexicographically sorted + deduplicated (PIN-NORMATIVE)", e.field);
          },
          [](const ReserveExceedsBudget& e) {
            return fmt::format("pin_reserve_bytes ({}) exceeds budget_bytes ({}) for scope {}",
                               e.pin_reserve_bytes, e.budget_bytes, e.scope);
          },
      },
      payload_);
}

std::expected<void, BudgetShapeError> validate_corpus_want(const CorpusWantPayload& want) {
  // Checked before the order of the list, so a want with both faults is refused for its scope.
  if (is_suppressed(want.cohort_scope)) {
    return std::unexpected(BudgetShapeError(BudgetShapeError::SuppressedScope{want.cohort_scope}));
  }
  if (!is_strictly_ascending(want.want, [](const std::string& s) -> const std::string& { return s; })) {
    return std::unexpected(BudgetShapeError(BudgetShapeError::NotSortedUnique{"want"}));
  }
  return {};
}

std::expected<void, BudgetShapeError> validate_storage_budget(const StorageBudgetPayload& budget) {
  // The checks on single scopes finish before any order is checked, so a suppressed name or too
  // large a reserve is reported ahead of unsorted scopes.
  for (const ScopeBudgetWire& scope : budget.scopes) {
    if (is_suppressed(scope.cohort_scope)) {
      return std::unexpected(BudgetShapeError(BudgetShapeError::SuppressedScope{scope.cohort_scope}));
    }
    // The reserve may take up the whole budget: 100 of 100 passes, 101 of 100 is refused.
    if (scope.budget_bytes < scope.pin_reserve_bytes) {
      return std::unexpected(BudgetShapeError(BudgetShapeError::ReserveExceedsBudget{
          scope.cohort_scope, scope.pin_reserve_bytes, scope.budget_bytes}));
    }
  }
  // Strict order also means that a scope name occurs at most once, so no scope can have two
  // budgets.
  if (!is_strictly_ascending(budget.scopes,
                             [](const ScopeBudgetWire& s) -> const std::string& { return s.cohort_scope; })) {
    return std::unexpected(BudgetShapeError(BudgetShapeError::NotSortedUnique{"scopes[].cohort_scope"}));
  }
  if (!is_strictly_ascending(budget.pinned_class,
                             [](const std::string& s) -> const std::string& { return s; })) {
    return std::unexpected(BudgetShapeError(BudgetShapeError::NotSortedUnique{"pinned_class"}));
  }
  return {};
}

// Writes the ids in the order given and does not validate. The sorted, duplicate-free rule in
// validate_corpus_want is what gives one set of ids a single byte string.
Bytes want_have_signing_bytes(const CorpusWantPayload& want) {
  Bytes out;
  put_tag(out, WANT_HAVE_TAG);
  append_be(out, FORMAT_VERSION, 4);
  append_len_prefixed_to(out, bytes_of(want.node_id));
  append_len_prefixed_to(out, bytes_of(want.epoch_id));
  append_len_prefixed_to(out, bytes_of(want.cohort_scope));
  append_be(out, want.size_cap_bytes, 8);
  append_be(out, want.remaining_budget_bytes, 8);
  // The count marks where the list ends; it is written for an empty list too, as four zero bytes.
  append_be(out, want.want.size(), 4);
  for (const std::string& id : want.want) append_len_prefixed_to(out, bytes_of(id));
  return out;
}

Bytes storage_budget_signing_bytes(const StorageBudgetPayload& budget) {
  Bytes out;
  put_tag(out, STORAGE_BUDGET_TAG);
  append_be(out, FORMAT_VERSION, 4);
  append_len_prefixed_to(out, bytes_of(budget.node_id));
  append_len_prefixed_to(out, bytes_of(budget.epoch_id));
  append_be(out, budget.revision, 8);
  append_be(out, budget.scopes.size(), 4);
  // Each entry is the prefixed name, then the budget, then the reserve. Both numbers have a fixed
  // width and no label, so swapping them would change what is signed.
  for (const ScopeBudgetWire& scope : budget.scopes) {
    append_len_prefixed_to(out, bytes_of(scope.cohort_scope));
    append_be(out, scope.budget_bytes, 8);
    append_be(out, scope.pin_reserve_bytes, 8);
  }
  // A second count keeps the pinned classes apart from the scopes before them.
  append_be(out, budget.pinned_class.size(), 4);
  for (const std::string& c : budget.pinned_class) append_len_prefixed_to(out, bytes_of(c));
  return out;
}

std::expected<DocumentSignature, BudgetShapeError> verify_corpus_want(const CorpusWantPayload& want,
                                                                      ByteView ed25519_signature,
                                                                      ByteView mldsa65_signature,
                                                                      ByteView ed25519_public_key,
                                                                      ByteView mldsa65_public_key) {
  // Returns the shape error before any signing bytes are built, so a badly shaped want is refused
  // even if its signatures would match.
  MORVA_TRY(validate_corpus_want(want));
  return check_pair(want_have_signing_bytes(want), ed25519_signature, mldsa65_signature, ed25519_public_key,
                    mldsa65_public_key);
}

std::expected<DocumentSignature, BudgetShapeError> verify_storage_budget(const StorageBudgetPayload& budget,
                                                                         ByteView ed25519_signature,
                                                                         ByteView mldsa65_signature,
                                                                         ByteView ed25519_public_key,
                                                                         ByteView mldsa65_public_key) {
  // The shape comes first here as well: a budget with both a shape fault and a bad signature
  // yields the shape error.
  MORVA_TRY(validate_storage_budget(budget));
  return check_pair(storage_budget_signing_bytes(budget), ed25519_signature, mldsa65_signature,
                    ed25519_public_key, mldsa65_public_key);
}

bool corpus_want_admits(const CorpusWantPayload& want, std::string_view content_id,
                        std::uint64_t size_bytes) {
  // The cap is inclusive: with a cap of 1000, an item of 1000 bytes goes on to the id check and
  // one of 1001 does not.
  if (want.size_cap_bytes < size_bytes) return false;
  // Compares every id for equality and so does not depend on the list being sorted. An empty list
  // admits nothing.
  return std::any_of(want.want.begin(), want.want.end(),
                     [&](const std::string& id) { return id == content_id; });
}

}  // namespace morva::verify
