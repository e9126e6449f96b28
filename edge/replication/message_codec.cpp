// The JSON readers of each message type: a message has exactly its members, each checked for its
// type and range, and the frame's version must be the one its kind is sent under.
#include "edge/replication/message_codec.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/json/read_error.hpp"
#include "base/json/value.hpp"
#include "base/try.hpp"
#include "edge/transport/https_replication_frame.hpp"

#include <fmt/format.h>

#include <charconv>

namespace morva::edge::replication {

namespace {

using wire::Digest32;
using wire::EnvelopeKind;

// Carries only a text saying what was wrong. The two decode functions at the end turn it into a
// malformed ReplicationError, so the readers in between need not know that type.
struct Fail {
  std::string detail;
};

template <class T>
using Read = std::expected<T, Fail>;

// Sets `missing` when the name is absent but never clears it, so one flag can cover several
// lookups and be tested once after them. An absent member yields a shared empty value, which keeps
// the reference valid; test the flag before trusting what came back.
const json::Value& member(const json::Object& object, std::string_view name, bool& missing) {
  static const json::Value none;
  const json::Value* v = object.find(name);
  if (v == nullptr) missing = true;
  return v != nullptr ? *v : none;
}

Read<std::uint64_t> read_u64(const json::Value& v, std::string_view what) {
  std::uint64_t out = 0;
  if (!v.is_number()) return std::unexpected(Fail{fmt::format("{} is not a number", what)});
  const std::string_view text = v.number();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both conditions are needed: `ec` catches text with no leading digit, such as -1, and values
  // past 64 bits, while `end` catches text that only starts as an integer. For 1.5, from_chars
  // succeeds with 1 and stops at the point, so the number is refused.
  if (ec != std::errc{} || end != text.data() + text.size())
    return std::unexpected(Fail{fmt::format("{} is not an unsigned 64-bit integer", what)});
  return out;
}

Read<Bytes> read_byte_array(const json::Value& v, std::string_view what) {
  if (!v.is_array()) return std::unexpected(Fail{fmt::format("{} is not a byte array", what)});
  Bytes out;
  out.reserve(v.as_array().size());
  for (const json::Value& b : v.as_array()) {
    auto n = read_u64(b, what);
    // The order matters: `*n` may be read only once `n` is known to hold a value. 255 passes and
    // 256 is refused, so the cast below never truncates.
    if (!n || *n > 255)
      return std::unexpected(Fail{fmt::format("{} holds a value that is not a byte", what)});
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

Read<Digest32> read_digest(const json::Value& v, std::string_view what) {
  auto bytes = read_byte_array(v, what);
  MORVA_TRY(bytes);
  // Must come before the copy, which writes as many bytes as arrived into an array of fixed size.
  if (bytes->size() != 32)
    return std::unexpected(Fail{fmt::format("{} has {} bytes, expected 32", what, bytes->size())});
  Digest32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Read<EnvelopeKind> read_kind(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(Fail{"kind is not a string"});
  // Relies on the kinds being numbered from 0 to ENVELOPE_KIND_COUNT - 1 without gaps, since each
  // index is cast straight to a kind. The name must match exactly.
  for (std::size_t i = 0; i < wire::ENVELOPE_KIND_COUNT; ++i) {
    if (wire::wire_name(static_cast<EnvelopeKind>(i)) == v.as_string()) return static_cast<EnvelopeKind>(i);
  }
  return std::unexpected(Fail{fmt::format("unknown kind {}", v.as_string())});
}

// Stops at the first item `each` refuses and returns that item's failure, so a caller gets a whole
// list or none. Order and duplicates are kept, and an empty list is valid.
template <class T, class F>
Read<std::vector<T>> read_list(const json::Value& v, std::string_view what, F each) {
  if (!v.is_array()) return std::unexpected(Fail{fmt::format("{} is not a list", what)});
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const json::Value& item : v.as_array()) {
    auto one = each(item);
    MORVA_TRY(one);
    out.push_back(std::move(*one));
  }
  return out;
}

Read<wire::ReplicationMessage> read_message(const json::Value& tree) {
  if (!tree.is_object()) return std::unexpected(Fail{"not an object"});
  const json::Object& o = tree.as_object();
  bool missing = false;
  const json::Value& type = member(o, "type", missing);
  const json::Value& kind_value = member(o, "kind", missing);
  // Either lookup may have set the flag, so this test comes before both values are used.
  if (missing) return std::unexpected(Fail{"missing type or kind"});
  if (!type.is_string()) return std::unexpected(Fail{"type is not a string"});
  auto kind = read_kind(kind_value);
  MORVA_TRY(kind);
  const std::string_view t = type.as_string();
  const auto exactly = [&](std::size_t n) -> Read<void> {
    if (o.size() != n) return std::unexpected(Fail{fmt::format("unexpected members in a {} message", t)});
    return {};
  };
  const auto digests = [&](std::string_view name) -> Read<std::vector<Digest32>> {
    bool absent = false;
    const json::Value& list = member(o, name, absent);
    if (absent) return std::unexpected(Fail{fmt::format("missing {}", name)});
    return read_list<Digest32>(list, name, [&](const json::Value& v) { return read_digest(v, name); });
  };
  // Type, kind and one payload member. The count alone does not prove the shape: each branch below
  // still looks up its own payload name, so a summary carrying `want` instead of `refs` passes
  // here and fails there.
  MORVA_TRY(exactly(3));
  if (t == "summary") {
    bool absent = false;
    const json::Value& refs = member(o, "refs", absent);
    if (absent) return std::unexpected(Fail{"missing refs"});
    auto list =
        read_list<wire::EnvelopeRef>(refs, "refs", [](const json::Value& v) -> Read<wire::EnvelopeRef> {
          // A count of two, together with both names being found below, leaves no room for another
          // member.
          if (!v.is_object() || v.as_object().size() != 2)
            return std::unexpected(Fail{"a ref is not {envelope_hash, seq}"});
          bool gone = false;
          const json::Value& hash = member(v.as_object(), "envelope_hash", gone);
          const json::Value& seq = member(v.as_object(), "seq", gone);
          if (gone) return std::unexpected(Fail{"a ref is not {envelope_hash, seq}"});
          auto h = read_digest(hash, "envelope_hash");
          MORVA_TRY(h);
          auto s = read_u64(seq, "seq");
          MORVA_TRY(s);
          return wire::EnvelopeRef{*h, *s};
        });
    MORVA_TRY(list);
    return wire::SummaryMessage{*kind, std::move(*list)};
  }
  if (t == "diff" || t == "fetch") {
    auto want = digests("want");
    MORVA_TRY(want);
    // Both types have the same shape, but the distinction must survive decoding: the coordinator
    // answers a fetch within its frame limit and reports whether it was cut, while a diff may get
    // a larger deliver.
    if (t == "diff") return wire::DiffMessage{*kind, std::move(*want)};
    return wire::FetchMessage{*kind, std::move(*want)};
  }
  if (t == "deliver") {
    bool absent = false;
    const json::Value& envelopes = member(o, "envelopes", absent);
    if (absent) return std::unexpected(Fail{"missing envelopes"});
    // Envelopes stay plain bytes here; what is inside them is not parsed, so a deliver can decode
    // even if an envelope is not valid JSON.
    auto list = read_list<Bytes>(envelopes, "envelopes",
                                 [](const json::Value& v) { return read_byte_array(v, "envelope"); });
    MORVA_TRY(list);
    return wire::DeliverMessage{*kind, std::move(*list)};
  }
  return std::unexpected(Fail{fmt::format("unknown type {}", t)});
}

}  // namespace

// Expects a JSON object with a single member, whatever its name, whose value is an object holding
// the hash as hex text. Any other shape gives nullopt rather than an error.
std::optional<Digest32> envelope_row_hash(ByteView envelope) {
  auto tree = json::parse_bytes(envelope);
  // The size test also protects `begin()` below, which must not be dereferenced on an empty
  // object.
  if (!tree || !tree->is_object() || tree->as_object().size() != 1) return std::nullopt;
  const json::Value& record = tree->as_object().begin()->value;
  if (!record.is_object()) return std::nullopt;
  const json::Value* hash = record.as_object().find("persist_row_hash");
  if (hash == nullptr || !hash->is_string()) return std::nullopt;
  auto decoded = hex_decode_array<32>(hash->as_string());
  if (!decoded) return std::nullopt;
  return *decoded;
}

// Takes the JSON without a frame header, so no version is checked on this path.
std::expected<wire::ReplicationMessage, ReplicationError> decode_replication_message(ByteView json_text) {
  auto tree = json::parse_bytes(json_text);
  if (!tree)
    return std::unexpected(ReplicationError::malformed("replication message: " + tree.error().text()));
  auto message = read_message(*tree);
  if (!message)
    return std::unexpected(ReplicationError::malformed("replication message: " + message.error().detail));
  return std::move(*message);
}

std::expected<wire::ReplicationMessage, ReplicationError> decode_replication_frame(ByteView payload) {
  auto frame = read_replication_frame(payload);
  if (!frame) return std::unexpected(ReplicationError::malformed(frame.error().message()));
  auto message = decode_replication_message(frame->message);
  if (!message) return message;
  // Can only run after the JSON is decoded, because the header gives the version but the kind is
  // inside the message.
  if (wire::frame_version(message->kind()) != frame->version)
    return std::unexpected(
        ReplicationError::malformed(fmt::format("replication frame version {} does not match kind {}",
                                                frame->version, wire::wire_name(message->kind()))));
  return message;
}

}  // namespace morva::edge::replication
