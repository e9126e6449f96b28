// Fuzz target: the head of an HTTP/1.1 request as a peer sends it to the HTTPS endpoint, and a
// chunk-size line.
// Properties: a head that reads frames its body one way only (a length, chunks or none), keeps
// no more fields than the cap, and its fields hold no control byte but tab; the end of the head
// is found where the first empty line is, and only there; a head read into the room of the inputs before
// reads as a fresh one, and one read for its framing alone as the whole read, without its fields;
// one read at the front of what follows it reads as it does alone.
#include "edge/transport/https_request_head.hpp"
#include "fuzz/fuzz_check.hpp"

#include <string>

using morva::fuzz::check;
namespace edge = morva::edge;

namespace {

// Two reads of one head that hold the same.
bool same_head(const edge::RequestHead& a, const edge::RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.minor_version == b.minor_version &&
         a.headers.fields == b.headers.fields && a.body == b.body && a.content_length == b.content_length &&
         a.keep_alive == b.keep_alive && a.expects_continue == b.expects_continue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = morva::fuzz::as_text(data, size);
  const auto empty_line = text.find("\r\n\r\n");
  check(edge::request_head_end(text) ==
            (empty_line == std::string_view::npos ? std::nullopt : std::optional(empty_line + 4)),
        "head end is not after the first empty line");
  // Read at the front of the bytes, a head ends where its end is found and reads as it does alone.
  static edge::RequestHead front;
  if (const auto at_front = edge::parse_request_head_at_front(text, front)) {
    const auto end = edge::request_head_end(text);
    check(end == *at_front, "a head read at the front ends elsewhere than its end");
    const auto alone = edge::parse_request_head(text.substr(0, *at_front));
    check(alone.has_value(), "a head read at the front is refused alone");
    if (alone) check(same_head(front, *alone), "a head read at the front reads otherwise than alone");
  } else if (const auto end = edge::request_head_end(text); end && *end <= edge::REQUEST_HEAD_MAX) {
    check(!edge::parse_request_head(text.substr(0, *end)), "a head refused at the front reads alone");
  }
  if (auto end = edge::request_head_end(text)) {
    static edge::RequestHead reused;  // holds what earlier inputs left
    const auto fresh = edge::parse_request_head(text.substr(0, *end));
    const auto into = edge::parse_request_head(text.substr(0, *end), reused);
    check(into.has_value() == fresh.has_value(), "a reused head reads otherwise than a fresh one");
    if (fresh && into) check(same_head(reused, *fresh), "a reused head keeps something of an earlier one");
    // Read for its framing alone, it is refused or taken as the whole read is, with no field kept.
    static edge::RequestHead framed;
    const auto framing =
        edge::parse_request_head(text.substr(0, *end), framed, edge::HeadFields::FramingOnly);
    check(framing.has_value() == fresh.has_value(), "a head read for its framing reads otherwise");
    if (fresh && framing) {
      check(framed.method == fresh->method && framed.target == fresh->target && framed.body == fresh->body &&
                framed.content_length == fresh->content_length && framed.keep_alive == fresh->keep_alive &&
                framed.expects_continue == fresh->expects_continue && framed.headers.fields.empty(),
            "a head read for its framing differs from the whole read");
    }
    if (!fresh && !framing)
      check(framing.error().message() == fresh.error().message(),
            "a head read for its framing is refused otherwise");
    if (const auto& head = fresh) {
      check(head->headers.fields.size() <= edge::REQUEST_HEADERS_MAX, "more fields than the cap");
      const bool has_length = head->headers.first("content-length") != nullptr;
      const bool has_chunks = head->headers.first("transfer-encoding") != nullptr;
      check(!(has_length && has_chunks), "body framed twice");
      check((head->body == edge::RequestHead::Body::Length) == has_length, "length framing lost");
      for (const auto& [name, value] : head->headers.fields) {
        for (const char c : value) {
          const auto u = static_cast<unsigned char>(c);
          check(!((u < 0x20 && c != '\t') || u == 0x7F), "control byte kept in a field value");
        }
        check(!name.empty(), "empty field name kept");
      }
    }
  }
  const auto line = text.substr(0, text.find('\n'));
  if (auto chunk = edge::parse_chunk_size(line))
    check(*chunk < (std::uint64_t{1} << 60), "chunk size overflowed");
  return 0;
}
