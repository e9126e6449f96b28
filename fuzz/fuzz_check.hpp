// What the fuzz targets share: the entry point's declaration, a property check that fails the
// run the way a sanitizer does (message, then abort, which the driver turns into a saved input),
// and small views of the input.
#pragma once

#include "base/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace morva::fuzz {

// Aborts with `what` and the caller's line when `ok` is false.
inline void check(bool ok, const char* what, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "==fuzz== property failed at %s:%u: %s\n", at.file_name(),
               static_cast<unsigned>(at.line()), what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace morva::fuzz
