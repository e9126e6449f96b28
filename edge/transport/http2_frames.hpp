// Where the frames of an HTTP/2 client's byte stream begin and end, so that the server can drop
// a frame before nghttp2 reads it.
//
// Invariants: the connection preface (its first 24 bytes, whatever they are) and every frame the
// filter keeps are handed on byte for byte, in order; a dropped frame's header and payload are
// both withheld; the result does not depend on how the stream was cut into reads. Nothing here
// judges a frame: its length against the negotiated maximum, its type or its flags are left to
// nghttp2, which reads what is handed on. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace morva::edge {

inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t HTTP2_FRAME_HEADER_SIZE = 9;
inline constexpr std::uint8_t HTTP2_FRAME_RST_STREAM = 0x03;

struct Http2FrameHeader {
  std::uint32_t length = 0;  // of the payload, 24 bits
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream_id = 0;  // the reserved bit cleared
};

// Reads the 9-byte header at the start of `bytes` (which holds at least that many).
[[nodiscard]] Http2FrameHeader read_http2_frame_header(std::string_view bytes);

// Whether the frame of this header is to be dropped, payload and all.
using Http2FrameFilter = std::function<bool(const Http2FrameHeader&)>;

// The state of one client's stream between reads: the preface still to come, a frame header cut
// by a read, and the payload of the current frame still to pass or drop. Used by one connection.
class Http2FrameSplitter {
 public:
  // The bytes of `in` to hand on. `drop` is asked once per complete frame header, when its
  // ninth byte arrives and before any byte of its payload.
  [[nodiscard]] std::string take(std::string_view in, const Http2FrameFilter& drop);

  // Whether the stream stands between frames (the preface and every frame so far complete).
  [[nodiscard]] bool at_frame_boundary() const {
    return preface_left_ == 0 && head_.empty() && pass_left_ == 0 && skip_left_ == 0;
  }

 private:
  std::size_t preface_left_ = HTTP2_PREFACE.size();
  std::string head_;           // an incomplete frame header, held back
  std::size_t pass_left_ = 0;  // payload bytes of the current frame still to hand on
  std::size_t skip_left_ = 0;  // payload bytes of a dropped frame still to drop
};

}  // namespace morva::edge
