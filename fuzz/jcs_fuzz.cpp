// Fuzz target: the JCS writer over every document the reader takes from a peer.
// Properties: the writer's bytes (or its refusal) are those of the plain route (strings escaped
// byte by byte, every object sorted by UTF-16 code units, every number through its double); its
// bytes read back, and writing what they read gives the same bytes again.
#include "base/json/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "morva-verify-core/canonical_json.hpp"

using morva::fuzz::check;
namespace json = morva::json;
namespace verify = morva::verify;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse_bytes(morva::ByteView(data, size));
  if (!value) return 0;
  const auto bytes = verify::jcs_canonical_bytes(*value);
  const auto plain = verify::jcs_canonical_bytes_plain(*value);
  check(bytes.has_value() == plain.has_value(), "the writer and the plain route disagree on failing");
  if (!bytes) {
    check(bytes.error().message() == plain.error().message(),
          "the writer and the plain route fail differently");
    return 0;
  }
  check(*bytes == *plain, "the writer's bytes are not the plain route's");
  auto again = json::parse_bytes(*bytes);
  check(again.has_value(), "canonical bytes do not read");
  const auto twice = verify::jcs_canonical_bytes(*again);
  check(twice.has_value() && *twice == *bytes, "canonical bytes are not stable");
  return 0;
}
