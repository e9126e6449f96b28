// HDLC and KISS encoders and incremental decoders; see framing.hpp for the frame rules.
#include "mesh-core/framing.hpp"

namespace morva::mesh {

void hdlc_encode(ByteView data, Bytes& out) {
  out.clear();
  out.reserve(2 * data.size() + 2);
  out.push_back(HDLC_FLAG);
  for (std::uint8_t b : data) {
    if (b == HDLC_ESC || b == HDLC_FLAG) {
      out.push_back(HDLC_ESC);
      out.push_back(b & 0x5F);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(HDLC_FLAG);
}

HdlcDecoder::HdlcDecoder() { buffer_.reserve(600); }

std::vector<Bytes> HdlcDecoder::feed(ByteView bytes) {
  std::vector<Bytes> frames;
  for (std::uint8_t b : bytes) {
    if (b == HDLC_FLAG) {
      if (in_frame_ && !buffer_.empty()) {
        frames.push_back(buffer_);
        buffer_.clear();
        in_frame_ = false;
        escape_ = false;
        continue;
      }
      in_frame_ = true;
      buffer_.clear();
      escape_ = false;
      continue;
    }
    if (!in_frame_) continue;
    if (escape_) {
      buffer_.push_back(b ^ 0x20);
      escape_ = false;
    } else if (b == HDLC_ESC) {
      escape_ = true;
      continue;
    } else {
      buffer_.push_back(b);
    }
    // A stream that never closes its frame must not grow the buffer without limit.
    if (buffer_.size() > HDLC_MAX_FRAME) {
      buffer_.clear();
      in_frame_ = false;
      escape_ = false;
    }
  }
  return frames;
}

void kiss_encode(std::uint8_t command, ByteView data, Bytes& out) {
  out.clear();
  out.reserve(2 * data.size() + 3);
  out.push_back(KISS_FEND);
  out.push_back(command);
  for (std::uint8_t b : data) {
    if (b == KISS_FEND) {
      out.push_back(KISS_FESC);
      out.push_back(KISS_TFEND);
    } else if (b == KISS_FESC) {
      out.push_back(KISS_FESC);
      out.push_back(KISS_TFESC);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(KISS_FEND);
}

KissDecoder KissDecoder::with_capacity(std::size_t max_frame_len) { return KissDecoder(max_frame_len); }

std::vector<KissFrame> KissDecoder::feed(ByteView bytes) {
  std::vector<KissFrame> frames;
  for (std::uint8_t b : bytes) {
    if (b == KISS_FEND) {
      if (in_frame_ && has_command_) frames.push_back(KissFrame{buffer_, command_});
      in_frame_ = true;
      has_command_ = false;
      buffer_.clear();
      escape_ = false;
      continue;
    }
    if (!in_frame_) continue;
    if (!has_command_) {
      command_ = b;
      has_command_ = true;
      continue;
    }
    std::uint8_t value = b;
    if (escape_) {
      if (b == KISS_TFEND) value = KISS_FEND;
      if (b == KISS_TFESC) value = KISS_FESC;
      escape_ = false;
    } else if (b == KISS_FESC) {
      escape_ = true;
      continue;
    }
    if (buffer_.size() < max_frame_len_) buffer_.push_back(value);
  }
  return frames;
}

}  // namespace morva::mesh
