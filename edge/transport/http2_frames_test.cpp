// The HTTP/2 frame splitter: what it hands on and drops, whatever the cut of the reads.
#include "edge/transport/http2_frames.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::edge {
namespace {

std::string frame(std::uint32_t length, std::uint8_t type, std::int32_t id, std::string_view payload = {},
                  std::uint8_t flags = 0) {
  std::string out;
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>(id >> 24);
  out += static_cast<char>(id >> 16);
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id);
  out += payload;
  return out;
}

constexpr std::uint8_t DATA = 0x0;
constexpr std::uint8_t SETTINGS = 0x4;
const std::string PREFACE(HTTP2_PREFACE);

// Drops resets of stream 3 only.
bool drop_reset_of_3(const Http2FrameHeader& h) {
  return h.type == HTTP2_FRAME_RST_STREAM && h.stream_id == 3;
}

TEST(Http2FrameHeader, ReadsItsFields) {
  const std::string bytes = frame(0xABCDEF, 0x01, 0x7FFFFFFF, {}, 0x05);
  const Http2FrameHeader h = read_http2_frame_header(bytes);
  EXPECT_EQ(h.length, 0xABCDEFu);
  EXPECT_EQ(h.type, 0x01);
  EXPECT_EQ(h.flags, 0x05);
  EXPECT_EQ(h.stream_id, 0x7FFFFFFF);
  // The reserved bit is not part of the id.
  std::string reserved = frame(0, 0, 5);
  reserved[5] = static_cast<char>(0x80);
  EXPECT_EQ(read_http2_frame_header(reserved).stream_id, 5);
}

struct SplitCase {
  const char* name;
  std::string in;
  std::string out;
};

const std::vector<SplitCase>& split_cases() {
  static const std::string reset3 = frame(4, HTTP2_FRAME_RST_STREAM, 3, std::string(4, '\0'));
  static const std::string reset5 = frame(4, HTTP2_FRAME_RST_STREAM, 5, std::string(4, '\x08'));
  static const std::string data = frame(5, DATA, 1, "hello");
  static const std::string settings = frame(0, SETTINGS, 0);
  // Far larger than any maximum frame size a server announces: judging it is nghttp2's part,
  // so its header is handed on and every byte after it counts as its payload.
  static const std::string oversized_head = frame(0xFFFFFF, DATA, 1);
  static const std::vector<SplitCase> cases{
      {"preface only", PREFACE, PREFACE},
      {"frames after the preface", PREFACE + settings + data, PREFACE + settings + data},
      {"a dropped frame goes with its payload", PREFACE + data + reset3 + settings,
       PREFACE + data + settings},
      {"a frame the filter keeps", PREFACE + reset5, PREFACE + reset5},
      // The preface is not judged: bytes in its place are handed on, and framing starts after them.
      {"not a preface", std::string(24, 'x') + reset3 + data, std::string(24, 'x') + data},
      {"oversized length", PREFACE + oversized_head + reset3, PREFACE + oversized_head + reset3},
      // A header cut short is held back until its ninth byte arrives.
      {"partial header", PREFACE + data + reset5.substr(0, 8), PREFACE + data},
      {"partial payload", PREFACE + data.substr(0, 11), PREFACE + data.substr(0, 11)},
  };
  return cases;
}

class Http2FrameSplitterCut : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Http2FrameSplitterCut, HandsOnWhatItKeepsWhateverTheCut) {
  const SplitCase& c = GetParam();
  for (const std::size_t cut :
       {std::size_t{1}, std::size_t{2}, std::size_t{9}, std::size_t{23}, std::size_t{1 << 20}}) {
    Http2FrameSplitter splitter;
    std::string out;
    for (std::size_t at = 0; at < c.in.size(); at += cut)
      out += splitter.take(std::string_view(c.in).substr(at, cut), drop_reset_of_3);
    EXPECT_EQ(out, c.out) << "reads of " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Http2FrameSplitterCut, ::testing::ValuesIn(split_cases()),
                         morva::test::row_names(split_cases(), &SplitCase::name));

TEST(Http2FrameSplitter, AsksOncePerHeaderBeforeItsPayload) {
  Http2FrameSplitter splitter;
  std::vector<Http2FrameHeader> asked;
  const auto record = [&asked](const Http2FrameHeader& h) {
    asked.push_back(h);
    return false;
  };
  EXPECT_EQ(splitter.take(PREFACE, record), PREFACE);
  EXPECT_TRUE(asked.empty());
  // Its payload is a frame of its own that the filter would drop: payload is never judged.
  const std::string inner = frame(4, HTTP2_FRAME_RST_STREAM, 3, std::string(4, '\0'));
  const std::string data = frame(static_cast<std::uint32_t>(inner.size()), DATA, 7, inner);
  EXPECT_EQ(splitter.take(data.substr(0, 9), record), data.substr(0, 9));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].stream_id, 7);
  EXPECT_FALSE(splitter.at_frame_boundary());
  EXPECT_EQ(splitter.take(data.substr(9), drop_reset_of_3), inner);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(splitter.at_frame_boundary());
}

}  // namespace
}  // namespace morva::edge
