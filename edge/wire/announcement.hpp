// `FederationAnnouncement`: the body of a FederationAnnouncement envelope, only ever read by the
// edge, with its accord carrier and the accord holders' signatures; and the accord signing bytes
// each holder signs and every receiver checks an `AccordSignature` against.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "edge/wire/edge_enums.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace morva::edge::wire {

struct AccordCarrier {
  Bytes payload_bytes;
  std::optional<std::string> rationale;
  friend bool operator==(const AccordCarrier&, const AccordCarrier&) = default;
};

struct AccordSignature {
  std::string key_id;
  std::string signature_ed25519_base64;  // not decoded on reading; a bad one fails verification
  friend bool operator==(const AccordSignature&, const AccordSignature&) = default;
};

struct FederationAnnouncement {
  AnnouncementPriority priority = AnnouncementPriority::Informational;
  AnnouncementKind kind;
  std::string title;
  std::string body;
  AuthorityClass authority_class = AuthorityClass::BootstrapSeed;
  std::optional<AccordCarrier> accord_payload;
  std::optional<std::string> supersedes;
  Timestamp expires_at;
  std::vector<std::string> evidence_refs;
  std::vector<AccordSignature> accord_signatures;

  [[nodiscard]] static std::expected<FederationAnnouncement, json::ReadError> from_slice(ByteView bytes);
  // Tag, priority, kind, title, body, authority, payload, supersedes, expiry, evidence; the
  // accord signatures are not part of them.
  [[nodiscard]] Bytes accord_signing_bytes() const;

  friend bool operator==(const FederationAnnouncement&, const FederationAnnouncement&) = default;
};

}  // namespace morva::edge::wire

extern template struct morva::json::Codecs<morva::edge::wire::AccordCarrier>;
extern template struct morva::json::Codecs<morva::edge::wire::AccordSignature>;
extern template struct morva::json::Codecs<morva::edge::wire::FederationAnnouncement>;
