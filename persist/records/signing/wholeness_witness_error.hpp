// WholenessWitnessError: why a wholeness witness is refused at admission, with its message and
// diagnostic texts.
//
// Invariants: `detail` is used by HybridVerify, MalformedKey and MalformedSignature only; `got`
// and `supported` by UnsupportedVersion only.
// Not here: the admission check that raises it.
#pragma once

#include <cstdint>
#include <string>

namespace morva::persist::records {

class WholenessWitnessError {
 public:
  enum class Kind {
    HybridRequired,
    HybridVerify,
    NamespaceInvalid,
    RootMismatch,
    MalformedKey,
    MalformedSignature,
    UnsupportedVersion,
    MalformedRoot,
  };

  explicit WholenessWitnessError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] static WholenessWitnessError unsupported_version(std::uint16_t got, std::uint16_t supported) {
    WholenessWitnessError e(Kind::UnsupportedVersion);
    e.got_ = got;
    e.supported_ = supported;
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::uint16_t got() const { return got_; }
  [[nodiscard]] std::uint16_t supported() const { return supported_; }
  [[nodiscard]] std::string message() const;
  // HybridRequired, HybridVerify("..."), UnsupportedVersion { got: 2, supported: 1 }.
  [[nodiscard]] std::string diagnostic() const;

  friend bool operator==(const WholenessWitnessError&, const WholenessWitnessError&) = default;

 private:
  Kind kind_;
  std::string detail_;
  std::uint16_t got_ = 0;
  std::uint16_t supported_ = 0;
};

}  // namespace morva::persist::records
