// The read-back re-check of stored fountain content: hash and id failures in symbol order, and
// the content state from the number of symbols stored.
#include "persist/store/fountain/fountain_integrity.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace fountain_integrity_cases {

using records::FountainContentState;
using records::FountainManifestV1;
using records::FountainSymbolV1;

// Builds small manifests and symbol lists that agree by construction, runs them through
// verify_fountain_symbol and compares one string per case. Symbols and signed hashes come from the
// same one-byte content, so an untouched pair verifies and the table reaches its failures by
// spoiling a single piece. Both a state and an error are flattened to text, which lets one
// parameterized test cover every row.
std::string hash_of(const Bytes& b) { return hex_encode(crypto::sha256(b)); }

// Symbol i holds the single byte i.
FountainSymbolV1 symbol(std::uint32_t id) { return {"c1", id, 0, Bytes{static_cast<std::uint8_t>(id)}}; }

// Source and repair ids share one hash list: n 3 and k 2 sign ids 0 to 4, and id 5 is the first
// without an entry.
FountainManifestV1 manifest(std::uint32_t n, std::uint32_t k, std::uint32_t min_viable) {
  FountainManifestV1 m;
  m.content_id = "c1";
  m.n_source = n;
  m.k_repair = k;
  m.min_viable_symbols = min_viable;
  for (std::uint32_t i = 0; i < n + k; ++i) m.symbol_hashes.push_back(hash_of(symbol(i).symbol_bytes));
  return m;
}

// An error gives its kind token and its message, so a failing case pins down both.
std::string outcome(const FountainManifestV1& m, const std::vector<FountainSymbolV1>& s) {
  auto r = verify_fountain_symbol(m, s);
  if (!r) return std::string(r.error().kind_token()) + " | " + r.error().message();
  switch (*r) {
    case FountainContentState::Full:
      return "full";
    case FountainContentState::Partial:
      return "partial";
    case FountainContentState::EnvelopeOnly:
      return "envelope_only";
  }
  // The switch has no default; this line is reached only by a value outside the three enumerators.
  return "?";
}

std::vector<FountainSymbolV1> symbols(std::initializer_list<std::uint32_t> ids) {
  std::vector<FountainSymbolV1> out;
  for (std::uint32_t id : ids) out.push_back(symbol(id));
  return out;
}

struct IntegrityCase {
  const char* name;
  FountainManifestV1 manifest;
  std::vector<FountainSymbolV1> stored;
  std::string expected;
};

const std::vector<IntegrityCase>& integrity_cases() {
  static const std::vector<IntegrityCase> cases = [] {
    const std::string integrity = "fountain_integrity | fountain integrity: ";
    FountainManifestV1 upper = manifest(2, 1, 1);
    // toupper is defined only for unsigned char values and EOF, hence the inner cast. Digits stay
    // as they are, so the case rests on the digest of byte 0 containing a letter, which it does.
    for (auto& c : upper.symbol_hashes[0]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<FountainSymbolV1> changed = symbols({0, 1});
    // The id stays 1, so symbol 0 passes and the digest of 9 is then compared with the signed
    // digest of 1.
    changed[1].symbol_bytes = {9};
    std::vector<FountainSymbolV1> other_content = symbols({0, 0});  // ids and content ids are not looked at
    // Both rows carry id 0 and still count as two, which reaches n_source 2 and gives full.
    other_content[1].content_id = "elsewhere";
    // The failing rows differ in position: with the upper-case hash, symbol 1 passes before symbol
    // 0 fails, while in the last case id 7 ends the walk before the valid symbol 0 is reached.
    return std::vector<IntegrityCase>{
        {"all symbols", manifest(3, 2, 2), symbols({0, 1, 2, 3, 4}), "full"},
        {"n_source symbols, repair missing", manifest(3, 2, 2), symbols({0, 3, 4}), "full"},
        {"below n_source, at min_viable", manifest(3, 2, 2), symbols({1, 4}), "partial"},
        {"below n_source and min_viable", manifest(3, 2, 2), symbols({4}), "envelope_only"},
        {"none stored, min_viable 0", manifest(3, 2, 0), {}, "partial"},
        {"none stored, n_source 0", manifest(0, 0, 0), {}, "full"},
        {"none stored, min_viable above n_source", manifest(3, 0, 5), symbols({0, 1}), "envelope_only"},
        {"same id twice, another content id", manifest(2, 0, 2), other_content, "full"},
        {"id without a signed hash", manifest(2, 1, 1), symbols({0, 3}),
         integrity + "symbol_id 3 has no signed hash (symbol_hashes len 3)"},
        {"changed bytes", manifest(2, 1, 1), changed,
         integrity + "stored symbol 1 sha256 " + hash_of({9}) + " != signed hash " + hash_of({1})},
        {"upper-case signed hash", upper, symbols({1, 0}),
         integrity + "stored symbol 0 sha256 " + hash_of({0}) + " != signed hash " + upper.symbol_hashes[0]},
        {"first failure decides", manifest(2, 1, 1), symbols({7, 0}),
         integrity + "symbol_id 7 has no signed hash (symbol_hashes len 3)"},
    };
  }();
  return cases;
}

class FountainIntegrityRows : public ::testing::TestWithParam<IntegrityCase> {};

TEST_P(FountainIntegrityRows, StateFromTheStoredCountAndFailuresInSymbolOrder) {
  const IntegrityCase& c = GetParam();
  EXPECT_EQ(outcome(c.manifest, c.stored), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, FountainIntegrityRows, ::testing::ValuesIn(integrity_cases()),
                         morva::test::row_names(integrity_cases(), &IntegrityCase::name));

}  // namespace fountain_integrity_cases
}  // namespace
}  // namespace morva::persist::store
