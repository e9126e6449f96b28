// ReadScopeError: the refusal of a cohort-scoped read or write (the scope gates), with its
// message text, its diagnostic text and the stable reason token callers log and count.
//
// Invariants: `label` is used only by `InvalidCohortScope` (the offending cohort_scope text).
// Not here: the gates themselves.
#pragma once

#include <string>
#include <string_view>

namespace morva::persist::records {

class ReadScopeError {
 public:
  enum class Kind {
    WrongIdentity,
    NoFamilyMembership,
    NoCommunityMembership,
    BoundaryAuthFailed,
    UnauthenticatedSuppressedCohort,
    InvalidCohortScope,
  };

  explicit ReadScopeError(Kind kind) : kind_(kind) {}
  [[nodiscard]] static ReadScopeError invalid_cohort_scope(std::string label) {
    ReadScopeError e(Kind::InvalidCohortScope);
    e.label_ = std::move(label);
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& label() const { return label_; }
  // "caller identity does not match emitter identity for self-scoped row", ...
  [[nodiscard]] std::string message() const;
  // The variant name; InvalidCohortScope("anonymous").
  [[nodiscard]] std::string diagnostic() const;
  // "scope_wrong_identity", ...
  [[nodiscard]] std::string_view reason_token() const;

  friend bool operator==(const ReadScopeError&, const ReadScopeError&) = default;

 private:
  Kind kind_;
  std::string label_;
};

}  // namespace morva::persist::records
