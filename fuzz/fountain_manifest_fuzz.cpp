// Fuzz target: the manifest_json and symbols_json texts of fountain-coded content as a peer's
// publisher hands them over, read with the admission's readers.
// Properties: a manifest or symbol list that reads survives its own compact text unchanged, that
// text is stable, and the manifest's signing bytes are pure ASCII and the same on every call.
#include "base/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "persist/records/blobs/fountain_records.hpp"

#include <string>

using morva::fuzz::check;
namespace json = morva::json;
namespace records = morva::persist::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = morva::fuzz::as_text(data, size);
  // The host hands these over as str, so the readers see valid UTF-8 only.
  if (!morva::is_valid_utf8(text)) return 0;
  if (auto manifest = records::decode_manifest_json(text)) {
    const std::string written = json::write_compact(*manifest);
    auto back = records::decode_manifest_json(written);
    check(back.has_value() && *back == *manifest, "manifest does not survive its own text");
    check(json::write_compact(*back) == written, "manifest text is not stable");
    const morva::Bytes signing = records::fountain_manifest_signing_bytes(*manifest);
    for (std::uint8_t c : signing) check(c >= 0x20 && c < 0x7f, "signing bytes are not printable ASCII");
    check(records::fountain_manifest_signing_bytes(*back) == signing,
          "signing bytes differ after a round trip");
  }
  if (auto symbols = records::decode_symbols_json(text)) {
    const std::string written = json::write_compact(*symbols);
    auto back = records::decode_symbols_json(written);
    check(back.has_value() && *back == *symbols, "symbols do not survive their own text");
    check(json::write_compact(*back) == written, "symbols text is not stable");
  }
  return 0;
}
