// The kinds' wire names and frame versions (1 for the ten trust kinds, 2 for the organisation
// kinds), and the messages' compact JSON written by hand, member order fixed. Also the library's
// exported version text.
#include "edge/wire/replication.hpp"

#include "base/overloaded.hpp"
#include "base/version.hpp"

#include <fmt/format.h>

#include <array>

namespace morva::edge::wire {

namespace {

// Indexed by the enumerator's value, so the order must follow `EnvelopeKind` exactly, with the
// trust kinds first.
constexpr std::array<std::string_view, ENVELOPE_KIND_COUNT> KIND_NAMES{
    "key",
    "attestation",
    "revocation",
    "identity_occurrence",
    "family",
    "community",
    "identity_occurrence_revocation",
    "family_membership_revocation",
    "community_membership_revocation",
    "location_proof",
    "organization",
    "org_membership",
    "partner_record",
};

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Digits come out lowest first and are then pushed in reverse: 305 is stored as 5, 0, 3. The
// do-while makes zero yield one digit, and 20 places hold the largest 64-bit value.
void append_decimal(Bytes& out, std::uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(static_cast<std::uint8_t>(digits[--n]));
}

// Must agree with `append_decimal` on the digit count: 100 divides twice before falling below ten,
// giving 3.
std::size_t decimal_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

void append_byte_array(Bytes& out, ByteView bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_decimal(out, bytes[i]);
  }
  out.push_back(']');
}

// Writes the leading comma itself, so a member must already precede the list. `each` writes one
// item without separators, and an empty list still appears as [].
template <class List, class Each>
void append_list(Bytes& out, std::string_view name, const List& list, Each each) {
  append(out, ",\"");
  append(out, name);
  append(out, "\":[");
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(',');
    first = false;
    each(item);
  }
  out.push_back(']');
}

}  // namespace

// Computes the length of what `append_byte_array` writes, without building it: two brackets, a
// comma between neighbours, and one to three digits per byte. For 0, 10, 255 that is 2 + 2 + 6 =
// 10. A 32-byte digest takes from 65 to 129 characters.
std::size_t text_size(ByteView bytes) {
  std::size_t n = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (std::uint8_t b : bytes) n += b >= 100 ? 3 : b >= 10 ? 2 : 1;
  return n;
}

// The constants count the fixed text `to_writer` puts around a ref: 17 up to the hash, 7 for the
// sequence member's name and punctuation, 1 for the closing brace. Changing either side requires
// changing the other.
std::size_t text_size(const EnvelopeRef& ref) {
  // {"envelope_hash":[...],"seq":N}
  return 17 + text_size(ref.envelope_hash) + 7 + decimal_size(ref.seq) + 1;
}

std::string_view wire_name(EnvelopeKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

// Relies on the trust kinds being declared first: `LocationProof` is 9 and gets version 1,
// `Organization` is 10 and gets version 2.
std::uint8_t frame_version(EnvelopeKind kind) {
  return static_cast<std::size_t>(kind) < TRUST_KIND_COUNT ? 1 : 2;
}

// The search stops at `TRUST_KIND_COUNT`, so "organization" is refused although the table holds
// it, and the error lists only the names that would be accepted.
std::expected<EnvelopeKind, json::ReadError> trust_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < TRUST_KIND_COUNT; ++i) {
    if (KIND_NAMES[i] == name) return static_cast<EnvelopeKind>(i);
  }
  std::string message = "unknown EnvelopeKind: " + std::string(name);
  message.append(" (valid: ");
  for (std::size_t i = 0; i < TRUST_KIND_COUNT; ++i) message.append(i ? ", " : "").append(KIND_NAMES[i]);
  return std::unexpected(json::ReadError{message + ")"});
}

// Works because each message type has a `kind` member of the same type; the cast hands
// `std::visit` the plain variant base.
EnvelopeKind ReplicationMessage::kind() const {
  return std::visit([](const auto& m) { return m.kind; }, static_cast<const variant&>(*this));
}

Bytes ReplicationMessage::to_writer() const {
  Bytes out;
  // Only a starting capacity; longer messages grow the buffer.
  out.reserve(128);
  // Indexed by the variant's alternative, so the order must match the base list of
  // `ReplicationMessage`. Tags and kind names are plain lower-case ASCII and need no JSON
  // escaping.
  static constexpr std::array<std::string_view, 4> TAGS{"summary", "diff", "fetch", "deliver"};
  append(out, "{\"type\":\"");
  append(out, TAGS[index()]);
  append(out, "\",\"kind\":\"");
  append(out, wire_name(kind()));
  out.push_back('"');
  std::visit(Overloaded{
                 [&](const SummaryMessage& m) {
                   append_list(out, "refs", m.refs, [&](const EnvelopeRef& ref) {
                     append(out, "{\"envelope_hash\":");
                     append_byte_array(out, ref.envelope_hash);
                     append(out, ",\"seq\":");
                     append_decimal(out, ref.seq);
                     out.push_back('}');
                   });
                 },
                 [&](const DiffMessage& m) {
                   append_list(out, "want", m.want, [&](const Digest32& h) { append_byte_array(out, h); });
                 },
                 [&](const FetchMessage& m) {
                   append_list(out, "want", m.want, [&](const Digest32& h) { append_byte_array(out, h); });
                 },
                 [&](const DeliverMessage& m) {
                   // Envelopes travel as arrays of decimal byte values, which keeps their exact
                   // bytes but takes up to four characters per byte.
                   append_list(out, "envelopes", m.envelopes,
                               [&](const Bytes& e) { append_byte_array(out, e); });
                 },
             },
             static_cast<const variant&>(*this));
  out.push_back('}');
  return out;
}

// The version is written as passed, not derived from the message; `frame_version(kind())` gives
// the number that matches its kind. The extra 5 bytes reserved are the four-letter mark and the
// version byte.
Bytes ReplicationMessage::to_frame(std::uint8_t version) const {
  Bytes json = to_writer();
  Bytes frame;
  frame.reserve(json.size() + 5);
  append(frame, "MRPL");
  frame.push_back(version);
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

}  // namespace morva::edge::wire

// C linkage keeps the exported symbol unmangled, so it can be looked up by its plain name.
extern "C" const char* morva_edge_version() { return morva::BUILD; }
