// Fuzz target: the manifest of a chunk_dag blob as another node serves it, read back from bytes.
// Properties: a manifest that reads survives its own JSON text unchanged, and that text is
// stable (writing what it reads back gives the same bytes).
#include "fuzz/fuzz_check.hpp"
#include "persist/records/blobs/chunked_blob.hpp"

#include <string>

using morva::fuzz::check;
namespace records = morva::persist::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = records::parse_stored_manifest(morva::ByteView(data, size));
  if (!manifest) return 0;
  const std::string text = records::write_chunk_manifest_json(*manifest);
  auto back = records::parse_stored_manifest(
      morva::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  check(back.has_value() && *back == *manifest, "manifest does not survive its own text");
  check(records::write_chunk_manifest_json(*back) == text, "manifest text is not stable");
  return 0;
}
