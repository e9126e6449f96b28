// Fuzz target: JSON Schema documents compiled and applied. The input is a schema, optionally
// followed by a NUL byte and an instance; without one, the schema is applied to itself and to a
// few fixed instances.
// Properties: compiling and validating end (bounded steps and depth); every violation starts
// with the instance location as a JSON Pointer.
#include "base/json/json.hpp"
#include "base/json/schema.hpp"
#include "fuzz/fuzz_check.hpp"

#include <algorithm>
#include <string_view>

using morva::fuzz::check;
namespace json = morva::json;

namespace {

constexpr std::string_view kInstances[] = {"null",
                                           "true",
                                           "0",
                                           "-1.5",
                                           "1e400",
                                           "\"\"",
                                           "\"abc\"",
                                           "[]",
                                           "[1,\"a\",[null]]",
                                           "{}",
                                           "{\"a\":1,\"b\":{\"c\":[1,2,2]},\"x-y\":\"z\"}"};

void apply(const json::CompiledSchema& schema, const json::Value& instance) {
  for (const std::string& violation : schema.validate(instance)) {
    check(violation.empty() || violation.front() == '/' || violation.front() == ':',
          "violation does not start with its location");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = morva::fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  auto document = json::parse_bytes(morva::fuzz::as_bytes(input.substr(0, split)));
  if (!document) return 0;
  auto schema = json::CompiledSchema::compile(*document);
  if (!schema) return 0;
  if (split != std::string_view::npos) {
    if (auto instance = json::parse_bytes(morva::fuzz::as_bytes(input.substr(split + 1))))
      apply(*schema, *instance);
    return 0;
  }
  apply(*schema, *document);
  for (std::string_view text : kInstances) apply(*schema, *json::parse_text(text));
  return 0;
}
