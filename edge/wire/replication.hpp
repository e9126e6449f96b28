// The messages of directory-record replication between edges (summary, diff, fetch, deliver),
// the thirteen record kinds they speak of, and the frame that carries one message to the
// replication transport: "MRPL", a version byte, the message's compact JSON.
#pragma once

#include "base/bytes.hpp"
#include "edge/wire/envelope.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::edge::wire {

enum class EnvelopeKind : std::uint8_t {
  Key,
  Attestation,
  Revocation,
  IdentityOccurrence,
  Family,
  Community,
  IdentityOccurrenceRevocation,
  FamilyMembershipRevocation,
  CommunityMembershipRevocation,
  LocationProof,
  Organization,
  OrgMembership,
  PartnerRecord,
};
inline constexpr std::size_t ENVELOPE_KIND_COUNT = 13;
// The first ten are trust data and travel under frame version 1; the three operational kinds
// under version 2.
inline constexpr std::size_t TRUST_KIND_COUNT = 10;

[[nodiscard]] std::string_view wire_name(EnvelopeKind kind);
[[nodiscard]] std::uint8_t frame_version(EnvelopeKind kind);
// Only the ten trust kinds may be named for a replication peer; any other text is refused with
// "unknown EnvelopeKind: {} (valid: key, attestation, ...)".
[[nodiscard]] std::expected<EnvelopeKind, json::ReadError> trust_kind_from_name(std::string_view name);

// The most bytes one replication frame may take: what the mesh and HTTPS transports carry.
inline constexpr std::size_t REPLICATION_FRAME_MAX_BYTES = 8'388'608;

struct EnvelopeRef {
  Digest32 envelope_hash{};
  std::uint64_t seq = 0;
  friend bool operator==(const EnvelopeRef&, const EnvelopeRef&) = default;
};

struct SummaryMessage {
  EnvelopeKind kind = EnvelopeKind::Key;
  std::vector<EnvelopeRef> refs;
};
struct DiffMessage {
  EnvelopeKind kind = EnvelopeKind::Key;
  std::vector<Digest32> want;
};
struct FetchMessage {
  EnvelopeKind kind = EnvelopeKind::Key;
  std::vector<Digest32> want;
};
struct DeliverMessage {
  EnvelopeKind kind = EnvelopeKind::Key;
  std::vector<Bytes> envelopes;  // each the exact bytes of one signed record
};

struct ReplicationMessage : std::variant<SummaryMessage, DiffMessage, FetchMessage, DeliverMessage> {
  using variant::variant;

  [[nodiscard]] EnvelopeKind kind() const;
  // Compact JSON: {"type":..., "kind":..., then the list}; nothing is optional.
  [[nodiscard]] Bytes to_writer() const;
  // "MRPL", `version`, the JSON text; no length field, terminator or checksum.
  [[nodiscard]] Bytes to_frame(std::uint8_t version) const;
};

// What one list item adds to a message's JSON text, the comma before it not counted: a byte
// array (an envelope or a digest) and a summary's ref.
[[nodiscard]] std::size_t text_size(ByteView bytes);
[[nodiscard]] std::size_t text_size(const EnvelopeRef& ref);

}  // namespace morva::edge::wire

// The edge's version text, static and NUL-terminated.
extern "C" const char* morva_edge_version();
