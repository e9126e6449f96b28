// Fuzz target: HDLC and KISS deframing of a byte stream. Byte 0 sets the chunk size the stream
// is fed in, byte 1 the KISS frame capacity; the rest is the stream.
// Properties: chunking does not change the frames; HDLC frames are never empty and never longer
// than the bound; KISS frames are cut to the capacity; every frame re-encoded decodes to itself.
#include "fuzz/fuzz_check.hpp"
#include "mesh-core/framing.hpp"

#include <algorithm>
#include <vector>

using morva::fuzz::check;
using namespace morva::mesh;

namespace {

template <class Decoder, class Frame>
std::vector<Frame> feed_in_chunks(Decoder& decoder, morva::ByteView stream, std::size_t chunk) {
  std::vector<Frame> frames;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto got = decoder.feed(stream.subspan(at, std::min(chunk, stream.size() - at)));
    frames.insert(frames.end(), got.begin(), got.end());
  }
  return frames;
}

void hdlc(morva::ByteView stream, std::size_t chunk) {
  HdlcDecoder whole;
  const auto expected = whole.feed(stream);
  HdlcDecoder chunked;
  const auto frames = feed_in_chunks<HdlcDecoder, morva::Bytes>(chunked, stream, chunk);
  check(frames == expected, "HDLC frames depend on how the stream is cut");
  check(chunked.pending_size() <= HDLC_MAX_FRAME, "HDLC partial frame past the bound");
  morva::Bytes encoded;
  for (const auto& frame : frames) {
    check(!frame.empty(), "empty HDLC frame");
    check(frame.size() <= HDLC_MAX_FRAME, "HDLC frame past the bound");
    hdlc_encode(frame, encoded);
    HdlcDecoder again;
    const auto back = again.feed(encoded);
    check(back.size() == 1 && back[0] == frame, "HDLC frame does not survive re-encoding");
  }
}

void kiss(morva::ByteView stream, std::size_t chunk, std::size_t capacity) {
  auto whole = KissDecoder::with_capacity(capacity);
  const auto expected = whole.feed(stream);
  auto chunked = KissDecoder::with_capacity(capacity);
  const auto frames = feed_in_chunks<KissDecoder, KissFrame>(chunked, stream, chunk);
  check(frames == expected, "KISS frames depend on how the stream is cut");
  morva::Bytes encoded;
  for (const auto& frame : frames) {
    check(frame.data.size() <= capacity, "KISS frame past its capacity");
    check(frame.command != KISS_FEND, "KISS command byte is a frame end");
    kiss_encode(frame.command, frame.data, encoded);
    auto again = KissDecoder::with_capacity(capacity);
    const auto back = again.feed(encoded);
    check(back.size() == 1 && back[0] == frame, "KISS frame does not survive re-encoding");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 97;
  const std::size_t capacity = data[1] == 0xFF ? 600 : data[1];
  const morva::ByteView stream(data + 2, size - 2);
  hdlc(stream, chunk);
  kiss(stream, chunk, capacity);
  return 0;
}
