// Frame boundaries of an HTTP/2 client's byte stream.
#include "edge/transport/http2_frames.hpp"

#include <algorithm>

namespace morva::edge {

namespace {

// Cuts a client's HTTP/2 byte stream into frames and leaves out those the caller's filter rejects.
// Each pass of the loop in take does one thing, chosen by what earlier bytes left pending:
// preface, payload to skip, payload to pass, or a header to gather. That state outlives the call,
// so reads must come in stream order.
std::uint32_t byte_at(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

}  // namespace

Http2FrameHeader read_http2_frame_header(std::string_view bytes) {
  Http2FrameHeader header;
  header.length = (byte_at(bytes, 0) << 16) | (byte_at(bytes, 1) << 8) | byte_at(bytes, 2);
  header.type = static_cast<std::uint8_t>(byte_at(bytes, 3));
  header.flags = static_cast<std::uint8_t>(byte_at(bytes, 4));
  header.stream_id =
      static_cast<std::int32_t>(((byte_at(bytes, 5) & 0x7F) << 24) | (byte_at(bytes, 6) << 16) |
                                (byte_at(bytes, 7) << 8) | byte_at(bytes, 8));
  return header;
}

std::string Http2FrameSplitter::take(std::string_view in, const Http2FrameFilter& drop) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    std::size_t n = 0;
    if (preface_left_ > 0) {
      n = std::min(preface_left_, in.size());
      out.append(in.substr(0, n));
      preface_left_ -= n;
    } else if (skip_left_ > 0) {
      n = std::min(skip_left_, in.size());
      skip_left_ -= n;
    } else if (pass_left_ > 0) {
      n = std::min(pass_left_, in.size());
      out.append(in.substr(0, n));
      pass_left_ -= n;
    } else {
      // Takes no more than the header still lacks: with 5 bytes held and 10 arriving, 4 complete
      // it and 6 stay for the next pass.
      n = std::min(HTTP2_FRAME_HEADER_SIZE - head_.size(), in.size());
      head_.append(in.substr(0, n));
      if (head_.size() == HTTP2_FRAME_HEADER_SIZE) {
        const Http2FrameHeader header = read_http2_frame_header(head_);
        if (drop(header)) {
          skip_left_ = header.length;
        } else {
          out.append(head_);
          pass_left_ = header.length;
        }
        // After a zero-length frame both payload counters are 0, so the next byte starts a new
        // header.
        head_.clear();
      }
    }
    in.remove_prefix(n);
  }
  return out;
}

}  // namespace morva::edge
