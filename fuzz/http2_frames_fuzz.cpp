// Fuzz target: an HTTP/2 client's byte stream as the HTTPS server splits it into frames.
// Input: one byte choosing the size of the reads, one byte choosing which frame type the filter
// drops (or none), then the stream.
// Properties: whatever the cut of the reads, the result is that of a plain walk over the whole
// stream (the preface as it came, then each frame whose type is kept, header and payload, the
// last perhaps cut short) and the filter is asked about exactly the headers that walk meets.
#include "edge/transport/http2_frames.hpp"
#include "fuzz/fuzz_check.hpp"

#include <algorithm>
#include <string>
#include <vector>

using morva::fuzz::check;
namespace edge = morva::edge;

namespace {

struct Run {
  std::string out;
  std::vector<std::string> headers;  // as asked, in order
};

Run split(std::string_view stream, std::size_t read_size, int dropped_type) {
  Run run;
  edge::Http2FrameSplitter splitter;
  const edge::Http2FrameFilter drop = [&run, dropped_type](const edge::Http2FrameHeader& h) {
    std::string bytes;
    bytes += static_cast<char>(h.length >> 16);
    bytes += static_cast<char>(h.length >> 8);
    bytes += static_cast<char>(h.length);
    bytes += static_cast<char>(h.type);
    bytes += static_cast<char>(h.flags);
    run.headers.push_back(bytes + std::to_string(h.stream_id));
    return h.type == dropped_type;
  };
  for (std::size_t at = 0; at < stream.size(); at += read_size)
    run.out += splitter.take(stream.substr(at, read_size), drop);
  return run;
}

// The same over the whole stream at once, frame by frame.
Run walk(std::string_view stream, int dropped_type) {
  Run run;
  const std::size_t preface = std::min(stream.size(), edge::HTTP2_PREFACE.size());
  run.out.append(stream.substr(0, preface));
  stream.remove_prefix(preface);
  while (stream.size() >= edge::HTTP2_FRAME_HEADER_SIZE) {
    const auto length = (static_cast<std::size_t>(static_cast<unsigned char>(stream[0])) << 16) |
                        (static_cast<std::size_t>(static_cast<unsigned char>(stream[1])) << 8) |
                        static_cast<unsigned char>(stream[2]);
    const auto type = static_cast<unsigned char>(stream[3]);
    const std::uint32_t id = ((static_cast<unsigned char>(stream[5]) & 0x7Fu) << 24) |
                             (static_cast<std::uint32_t>(static_cast<unsigned char>(stream[6])) << 16) |
                             (static_cast<std::uint32_t>(static_cast<unsigned char>(stream[7])) << 8) |
                             static_cast<unsigned char>(stream[8]);
    run.headers.push_back(std::string(stream.substr(0, 5)) + std::to_string(id));
    const std::size_t whole = std::min(stream.size(), edge::HTTP2_FRAME_HEADER_SIZE + length);
    if (type != dropped_type) run.out.append(stream.substr(0, whole));
    stream.remove_prefix(whole);
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t read_size = 1 + data[0] % 32;
  const int dropped_type = (data[1] & 0x10) != 0 ? -1 : data[1] & 0x0F;  // -1: nothing is dropped
  const std::string_view stream = morva::fuzz::as_text(data + 2, size - 2);

  const Run expected = walk(stream, dropped_type);
  for (const std::size_t cut : {read_size, stream.size() + 1}) {
    const Run got = split(stream, cut, dropped_type);
    check(got.out == expected.out, "the result is not the kept frames");
    check(got.headers == expected.headers, "the filter was not asked about each header once, in order");
  }
  return 0;
}
