// Fuzz target: the argument buffers a foreign caller hands the edge's C interface, read by the
// interface's value readers (texts, byte sequences, optionals, peer policies, filters, transport
// handles). The first byte picks the reader, the rest is the buffer.
// Properties: a buffer reads or fails with a reading error, nothing else; a text read holds
// valid UTF-8 without NUL; a value that reads is written back to the very bytes it came from.
#include "base/utf8.hpp"
#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/peer_forms.hpp"
#include "fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string>

using morva::fuzz::check;
namespace cabi = morva::edge::cabi;

namespace {

void check_text(const std::string& text) {
  check(morva::is_valid_utf8(text), "text read with invalid UTF-8");
  check(text.find('\0') == std::string::npos, "text read with a NUL byte");
}

// Reads the whole buffer with `read` and, when it reads, writes it back with `write`.
template <class Read, class Write>
void round_trip(morva::ByteView bytes, Read read, Write write) {
  try {
    cabi::WireReader r(bytes);
    auto value = read(r);
    r.finish();
    cabi::WireWriter w;
    write(w, value);
    check(w.bytes() == morva::Bytes(bytes.begin(), bytes.end()),
          "a value read does not write back to its bytes");
  } catch (const cabi::ReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const morva::ByteView bytes(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      round_trip(
          bytes,
          [](cabi::WireReader& r) {
            auto t = r.optional_text();
            if (t) check_text(*t);
            return t;
          },
          [](cabi::WireWriter& w, const std::optional<std::string>& t) { w.optional_text(t); });
      break;
    case 1:
      round_trip(
          bytes, [](cabi::WireReader& r) { return r.byte_sequence(); },
          [](cabi::WireWriter& w, const morva::Bytes& b) { w.byte_sequence(b); });
      break;
    case 2:
      round_trip(
          bytes,
          [](cabi::WireReader& r) {
            auto p = cabi::read_peer_policy(r);
            for (const auto& entry : p.subscription_filter) check_text(entry);
            return p;
          },
          [](cabi::WireWriter& w, const cabi::PeerPolicy& p) { cabi::write_peer_policy(w, p); });
      break;
    case 3:
      round_trip(
          bytes, [](cabi::WireReader& r) { return r.optional_u32(); },
          [](cabi::WireWriter& w, const std::optional<std::uint32_t>& v) {
            w.optional(v, [&](std::uint32_t x) { w.u32(x); });
          });
      break;
    case 4:
      round_trip(
          bytes,
          [](cabi::WireReader& r) {
            auto f = cabi::read_peer_filter(r);
            if (f.identity_type) check_text(*f.identity_type);
            return f;
          },
          [](cabi::WireWriter& w, const cabi::EdgePeerFilter& f) {
            w.optional(f.trust, [&](cabi::TrustClass t) { w.i32(static_cast<std::int32_t>(t) + 1); });
            w.optional_text(f.identity_type);
            w.optional(f.active, [&](bool a) { w.boolean(a); });
          });
      break;
    default:
      round_trip(
          bytes,
          [](cabi::WireReader& r) {
            const std::uint64_t id = r.u64();
            std::string kind = r.text();
            check_text(kind);
            return std::pair(id, kind);
          },
          [](cabi::WireWriter& w, const std::pair<std::uint64_t, std::string>& h) {
            w.u64(h.first);
            w.text(h.second);
          });
      break;
  }
  return 0;
}
