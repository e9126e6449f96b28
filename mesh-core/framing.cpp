// HDLC and KISS encoders and incremental decoders; see framing.hpp for the frame rules.
#include "mesh-core/framing.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morva::mesh {

namespace {

// The number of bytes from `p` before the first flag or escape, or `n` when there is none: sixteen
// at a time where SSE2 is there (every x86-64). A resource's windows are mostly such runs.
std::size_t hdlc_plain_run(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i flag = _mm_set1_epi8(static_cast<char>(HDLC_FLAG));
  const __m128i esc = _mm_set1_epi8(static_cast<char>(HDLC_ESC));
  for (; i + 16 <= n; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto hit = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, flag), _mm_cmpeq_epi8(w, esc))));
    if (hit != 0) return i + static_cast<std::size_t>(std::countr_zero(hit));
  }
#endif
  while (i < n && p[i] != HDLC_FLAG && p[i] != HDLC_ESC) ++i;
  return i;
}

}  // namespace

void hdlc_encode(ByteView data, Bytes& out) {
  out.clear();
  out.reserve(2 * data.size() + 2);
  out.push_back(HDLC_FLAG);
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left != 0) {
    const std::size_t run = hdlc_plain_run(p, left);
    out.insert(out.end(), p, p + run);
    if (run == left) break;
    out.push_back(HDLC_ESC);
    out.push_back(p[run] ^ 0x20);
    p += run + 1;
    left -= run + 1;
  }
  out.push_back(HDLC_FLAG);
}

HdlcDecoder::HdlcDecoder() { buffer_.reserve(600); }

std::vector<Bytes> HdlcDecoder::feed(ByteView bytes) {
  std::vector<Bytes> frames;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p != end) {
    if (!in_frame_) {  // only a flag matters until one opens a frame
      p = static_cast<const std::uint8_t*>(std::memchr(p, HDLC_FLAG, static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
      ++p;
      in_frame_ = true;
      buffer_.clear();
      escape_ = false;
      continue;
    }
    const std::uint8_t b = *p;
    if (b == HDLC_FLAG) {
      ++p;
      escape_ = false;
      if (!buffer_.empty()) {  // the closing flag opens nothing
        frames.push_back(buffer_);
        buffer_.clear();
        in_frame_ = false;
      }
      continue;
    }
    if (escape_) {
      buffer_.push_back(b ^ 0x20);
      escape_ = false;
      ++p;
      if (buffer_.size() > HDLC_MAX_FRAME) reset();  // as a run past the bound below
    } else if (b == HDLC_ESC) {
      escape_ = true;
      ++p;
      continue;
    } else {
      const std::size_t run = hdlc_plain_run(p, static_cast<std::size_t>(end - p));
      if (buffer_.size() + run > HDLC_MAX_FRAME) {
        // A stream that never closes its frame must not grow the buffer without limit: the frame
        // is dropped (the rest of the run with it) and the next flag opens a new one.
        p += run;
        reset();
        continue;
      }
      buffer_.insert(buffer_.end(), p, p + run);
      p += run;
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
