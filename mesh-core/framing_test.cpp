/*
 * Checks the HDLC and KISS encoders against literal bytes and the decoders against tables of input
 * and expected frames. The HDLC decoder, which copies plain runs in blocks, is also compared with
 * a simple byte-by-byte model on pseudo-random streams, fed whole and in chunks. Further tests
 * cover frames split between calls and frames past the size bounds, where HDLC drops the frame and
 * KISS cuts it.
 */
#include "mesh-core/framing.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace morva::mesh {
namespace {

TEST(Hdlc, EncodeEscapes) {
  Bytes out{0xAA};  // cleared first
  hdlc_encode(Bytes{0x01, 0x7E, 0x02, 0x7D}, out);
  // An escaped byte is XORed with 0x20: 0x7E becomes 7D 5E and 0x7D becomes 7D 5D.
  EXPECT_EQ(out, (Bytes{0x7E, 0x01, 0x7D, 0x5E, 0x02, 0x7D, 0x5D, 0x7E}));
  hdlc_encode({}, out);
  EXPECT_EQ(out, (Bytes{0x7E, 0x7E}));
}

struct HdlcDecodeCase {
  const char* name;
  Bytes input;
  std::vector<Bytes> frames;
};

const std::vector<HdlcDecodeCase>& hdlc_decode_cases() {
  // In the second row the middle flag closes {01}, so 02 lies outside any frame and the last flag
  // merely opens one. The third row has a flag of its own for 02, and both frames come out.
  static const std::vector<HdlcDecodeCase> cases = {
      {"one frame", {0x7E, 0x01, 0x02, 0x7E}, {{0x01, 0x02}}},
      {"closing flag opens nothing", {0x7E, 0x01, 0x7E, 0x02, 0x7E}, {{0x01}}},
      {"two flags open", {0x7E, 0x01, 0x7E, 0x7E, 0x02, 0x7E}, {{0x01}, {0x02}}},
      {"no empty frames", {0x7E, 0x7E, 0x7E}, {}},
      {"leading garbage", {0x33, 0x7E, 0x7D, 0x5E, 0x7E}, {{0x7E}}},
  };
  return cases;
}

class HdlcDecode : public ::testing::TestWithParam<HdlcDecodeCase> {};

TEST_P(HdlcDecode, DecodeTable) {
  const HdlcDecodeCase& c = GetParam();
  HdlcDecoder decoder;
  EXPECT_EQ(decoder.feed(c.input), c.frames) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, HdlcDecode, ::testing::ValuesIn(hdlc_decode_cases()),
                         morva::test::row_names(hdlc_decode_cases(), &HdlcDecodeCase::name));

TEST(Hdlc, SplitAtEveryByte) {
  // Framed, this takes 10 bytes, three of its five data bytes being escaped. Some cuts fall
  // between 0x7D and the byte it escapes, so the pending escape must survive from one call to the
  // next.
  const Bytes payload{0x10, 0x7D, 0x7E, 0x20, 0x7D};
  Bytes framed;
  hdlc_encode(payload, framed);
  for (std::size_t cut = 0; cut <= framed.size(); ++cut) {
    HdlcDecoder decoder;
    auto first = decoder.feed(ByteView(framed).first(cut));
    auto second = decoder.feed(ByteView(framed).subspan(cut));
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_EQ(first, std::vector<Bytes>{payload}) << cut;
  }
}

TEST(Hdlc, UnterminatedFrameIsBounded) {
  HdlcDecoder decoder;
  // After the opening flag come 8201 data bytes, 9 over the bound.
  Bytes flood(HDLC_MAX_FRAME + 10, 0x41);
  flood[0] = 0x7E;
  EXPECT_TRUE(decoder.feed(flood).empty());
  // The oversized partial frame was dropped; the decoder waits for the next opening flag.
  EXPECT_TRUE(decoder.feed(Bytes{0x42, 0x7E}).empty());
  // The 0x7E fed before has already opened a frame, and this leading flag finds it empty and keeps
  // it open. Had the flood been kept, that earlier flag would have closed and returned it.
  EXPECT_EQ(decoder.feed(Bytes{0x7E, 0x43, 0x7E}), std::vector<Bytes>{{0x43}});
}

// The frame rules one byte at a time, as the decoder must apply them whatever its steps.
std::vector<Bytes> hdlc_frames_byte_by_byte(ByteView stream) {
  std::vector<Bytes> frames;
  Bytes frame;
  bool open = false, escaped = false;
  for (const std::uint8_t b : stream) {
    if (b == HDLC_FLAG) {
      // A flag closes only a frame that has data. On an empty or closed one it opens, so repeated
      // flags yield no empty frames.
      if (open && !frame.empty()) {
        frames.push_back(frame);
        open = false;
      } else {
        open = true;
      }
      frame.clear();
      escaped = false;
    } else if (open && escaped) {
      frame.push_back(b ^ 0x20);
      escaped = false;
    } else if (open && b == HDLC_ESC) {
      escaped = true;
      continue;
    } else if (open) {
      frame.push_back(b);
    }
    // Exactly 8192 decoded bytes are still accepted; the next one drops the frame. What follows is
    // skipped until a flag, which matches the decoder discarding the rest of a run in one step.
    if (frame.size() > HDLC_MAX_FRAME) {
      frame.clear();
      open = false;
      escaped = false;
    }
  }
  return frames;
}

// Streams of long plain runs, flags and escapes in every order, frames up to past the bound, each
// fed whole and in chunks of random size, and the frames re-encoded.
TEST(Hdlc, AgreesWithTheRulesByteByByte) {
  // A fixed seed repeats the same streams on each run, so the round number in a failure message is
  // enough to find the input again.
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    Bytes stream;
    const std::size_t spans = random() % 12;
    for (std::size_t i = 0; i < spans; ++i) {
      switch (random() % 5) {
        case 0:
          stream.push_back(HDLC_FLAG);
          break;
        case 1:
          stream.push_back(HDLC_ESC);
          break;
        case 2: {  // a run of plain bytes: short, a block or two, or past the bound
          // 15, 16, 17 and 33 sit around the edges of the 16-byte blocks the decoder may scan; the
          // last two land just under and just over the frame bound.
          const std::size_t sizes[] = {1, 15, 16, 17, 33, 600, HDLC_MAX_FRAME - 1, HDLC_MAX_FRAME + 5};
          const std::size_t size = sizes[random() % std::size(sizes)];
          // The remainder is at most 0x7C, so neither 0x7D nor 0x7E can break up the run.
          for (std::size_t k = 0; k < size; ++k) stream.push_back(static_cast<std::uint8_t>(random() % 0x7D));
          break;
        }
        default: {  // any bytes, flags and escapes among them
          // The values run from 0x7C to 0x7F, so about half are flags or escapes, next to
          // neighbours that must pass unchanged.
          const std::size_t size = random() % 64;
          for (std::size_t k = 0; k < size; ++k)
            stream.push_back(static_cast<std::uint8_t>(0x7C + random() % 4));
          break;
        }
      }
    }
    const std::vector<Bytes> expected = hdlc_frames_byte_by_byte(stream);
    HdlcDecoder whole;
    ASSERT_EQ(whole.feed(stream), expected) << round;
    HdlcDecoder chunked;
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < stream.size();) {
      // Chunks are 1 to 40 bytes, cut to what is left, so the loop always advances and open
      // frames, runs and escapes get split across calls.
      const std::size_t size = std::min<std::size_t>(1 + random() % 40, stream.size() - at);
      for (Bytes& frame : chunked.feed(ByteView(stream).subspan(at, size)))
        frames.push_back(std::move(frame));
      at += size;
    }
    ASSERT_EQ(frames, expected) << round;
    // These frames are non-empty and within the bound, which counts decoded bytes, so encoding one
    // must give back exactly that frame however many escapes it needs.
    for (const Bytes& frame : expected) {
      Bytes framed;
      hdlc_encode(frame, framed);
      HdlcDecoder again;
      ASSERT_EQ(again.feed(framed), std::vector<Bytes>{frame}) << round;
    }
  }
}

TEST(Kiss, EncodeEscapes) {
  Bytes out;
  kiss_encode(0x00, Bytes{0xC0, 0xDB}, out);
  // 0xC0 is sent as DB DC and 0xDB as DB DD; the command byte follows the opening delimiter as it
  // is.
  EXPECT_EQ(out, (Bytes{0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}));
  kiss_encode(0x06, {}, out);
  EXPECT_EQ(out, (Bytes{0xC0, 0x06, 0xC0}));
}

struct KissDecodeCase {
  const char* name;
  Bytes input;
  std::vector<KissFrame> frames;
};

const std::vector<KissDecodeCase>& kiss_decode_cases() {
  // Unlike HDLC, the middle 0xC0 of the first row both ends {01} and starts the next frame, whose
  // command is 0x02. In the escapes row, DB 41 is no known escape: the DB is dropped and 0x41
  // kept. A frame with a command but no data is still returned.
  static const std::vector<KissDecodeCase> cases = {
      {"shared delimiters", {0xC0, 0x06, 0x01, 0xC0, 0x02, 0x05, 0xC0}, {{{0x01}, 0x06}, {{0x05}, 0x02}}},
      {"no command", {0xC0, 0xC0}, {}},
      {"empty data", {0xC0, 0x0A, 0xC0}, {{{}, 0x0A}}},
      {"escapes", {0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xDB, 0x41, 0xC0}, {{{0xC0, 0xDB, 0x41}, 0x00}}},
      {"command never escaped", {0xC0, 0xDB, 0x01, 0xC0}, {{{0x01}, 0xDB}}},
  };
  return cases;
}

class KissDecode : public ::testing::TestWithParam<KissDecodeCase> {};

TEST_P(KissDecode, DecodeTable) {
  const KissDecodeCase& c = GetParam();
  auto decoder = KissDecoder::with_capacity(508);
  EXPECT_EQ(decoder.feed(c.input), c.frames) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, KissDecode, ::testing::ValuesIn(kiss_decode_cases()),
                         morva::test::row_names(kiss_decode_cases(), &KissDecodeCase::name));

TEST(Kiss, LongFrameIsCut) {
  Bytes input{0xC0, 0x00};
  input.insert(input.end(), 600, 0x55);
  input.push_back(0xC0);
  auto decoder = KissDecoder::with_capacity(508);
  const auto frames = decoder.feed(input);
  // Of the 600 data bytes the last 92 are discarded, yet the frame is delivered at its closing
  // delimiter.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, Bytes(508, 0x55));
}

}  // namespace
}  // namespace morva::mesh
