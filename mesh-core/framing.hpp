// Byte-stream framing of packets: HDLC-like flags (TCP, local-socket and serial interfaces) and
// KISS (LoRa node radios). Encoders write one complete frame into a caller-owned vector; decoders
// are incremental and keep only their partial frame.
//
// Invariants: an HDLC frame always needs its own opening flag and empty HDLC frames are never
// emitted; a KISS 0xC0 both closes one frame and opens the next; neither decoder's buffer grows
// beyond its bound.
// Not here: what a frame means, and length checks of finished frames (the interfaces do those).
#pragma once

#include "base/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morva::mesh {

inline constexpr std::uint8_t HDLC_FLAG = 0x7E;
inline constexpr std::uint8_t HDLC_ESC = 0x7D;
inline constexpr std::uint8_t KISS_FEND = 0xC0;
inline constexpr std::uint8_t KISS_FESC = 0xDB;
inline constexpr std::uint8_t KISS_TFEND = 0xDC;
inline constexpr std::uint8_t KISS_TFESC = 0xDD;

// Partial HDLC frames longer than this are dropped and the decoder waits for the next flag: far
// above any frame an interface accepts (a packet with a 64-byte access code is 564 bytes).
inline constexpr std::size_t HDLC_MAX_FRAME = 8192;

// Clears `out` and writes 0x7E, the escaped data, 0x7E.
void hdlc_encode(ByteView data, Bytes& out);

class HdlcDecoder {
 public:
  HdlcDecoder();
  // Complete frames found in `bytes`, in order, without flags and escapes.
  [[nodiscard]] std::vector<Bytes> feed(ByteView bytes);
  // Whether a start flag has been seen and its frame is still open.
  [[nodiscard]] bool in_frame() const { return in_frame_; }
  // Bytes collected so far for the open frame.
  [[nodiscard]] std::size_t pending_size() const { return buffer_.size(); }
  // Drops the open frame; the next flag opens a new one.
  void reset() {
    buffer_.clear();
    in_frame_ = false;
    escape_ = false;
  }

 private:
  Bytes buffer_;
  bool in_frame_ = false;
  bool escape_ = false;
};

// Clears `out` and writes 0xC0, the command byte (never escaped), the escaped data, 0xC0.
void kiss_encode(std::uint8_t command, ByteView data, Bytes& out);

struct KissFrame {
  Bytes data;
  std::uint8_t command = 0;
  friend bool operator==(const KissFrame&, const KissFrame&) = default;
};

class KissDecoder {
 public:
  // Frames are cut to `max_frame_len` data bytes.
  [[nodiscard]] static KissDecoder with_capacity(std::size_t max_frame_len);
  // Complete frames found in `bytes`, in order.
  [[nodiscard]] std::vector<KissFrame> feed(ByteView bytes);

 private:
  explicit KissDecoder(std::size_t max_frame_len) : max_frame_len_(max_frame_len) {}
  Bytes buffer_;
  std::size_t max_frame_len_;
  bool in_frame_ = false;
  bool has_command_ = false;
  std::uint8_t command_ = 0;
  bool escape_ = false;
};

}  // namespace morva::mesh
