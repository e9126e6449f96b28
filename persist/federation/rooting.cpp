// The provenance walk and the rooting verifier.
#include "persist/federation/rooting.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/keys/key_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::federation {
namespace {

using records::KeyRecord;
using records::ProvenanceChain;
using records::ProvenanceLink;
using records::RootingRejection;
using Kind = RootingRejection::Kind;

// The same wording covers a revoked key and one outside its validity window, so the verdict does
// not tell them apart. The refusal cases in the tests compare the filled-in text exactly.
constexpr std::string_view KEY_NOT_IN_FORCE =
    "key {} is not in force (outside its validity window or revoked)";

RootingRejection rejection(Kind kind) {
  RootingRejection r;
  r.code = kind;
  return r;
}

RootingRejection with_key(Kind kind, std::string key_id) {
  RootingRejection r = rejection(kind);
  r.key_id = std::move(key_id);
  return r;
}

// Keeps only the message text: the error's kind is lost here, which is why check_root_binding
// hands the Error itself to callers that must tell a failed read from a refusal.
RootingRejection directory_error(const Error& error) {
  RootingRejection r = rejection(Kind::DirectoryError);
  r.detail = error.message();
  return r;
}

ProvenanceLink link_of(const KeyRecord& row) {
  ProvenanceLink link;
  link.key_id = row.key_id;
  link.pubkey_ed25519_base64 = row.pubkey_ed25519_base64;
  link.pubkey_ml_dsa_65_base64 = row.pubkey_ml_dsa_65_base64;
  link.identity_type = row.identity_type;
  link.identity_ref = row.identity_ref;
  link.original_content_hash = row.original_content_hash;
  link.registration_envelope = row.registration_envelope;
  link.scrub_signature_classical = row.scrub_signature_classical;
  link.scrub_signature_pqc = row.scrub_signature_pqc;
  link.scrub_key_id = row.scrub_key_id;
  link.scrub_timestamp = to_rfc3339(row.scrub_timestamp, Rfc3339Form::utc_offset);
  // Compares ids alone and proves nothing about the signature; that is left to
  // verify_key_registration, which check_root_binding runs on the finished chain.
  link.is_self_signed = row.scrub_key_id == row.key_id;
  return link;
}

// The walk, keeping the rows it read (same order as the links) for the standing check.
struct Walked {
  // rows[i] is the row that chain.chain[i] was made from. The standing check indexes both with one
  // counter, so the two must grow together.
  ProvenanceChain chain;
  std::vector<KeyRecord> rows;
};

// A failed read is the walk's error; the public forms turn it into directory_error.
Result<std::variant<Walked, RootingRejection>> walk(const FederationDirectory& directory,
                                                    std::string_view key_id) {
  Walked walked;
  walked.chain.key_id = std::string(key_id);
  std::set<std::string, std::less<>> visited;
  std::string current(key_id);
  for (;;) {
    // Tested before the lookup, so a 65th row is never read. A chain of exactly 64 links still
    // passes, because its self-signed last link returns below before the loop comes round to this
    // test.
    if (walked.chain.chain.size() >= MAX_PROVENANCE_DEPTH)
      return RootingRejection::over_depth(MAX_PROVENANCE_DEPTH);
    // For k0 -> k1 -> k0 the third round finds k0 already visited and names it. A self-signed row
    // is no cycle: the walk returns on it before following its pointer. The insert copies
    // `current`, so it is still whole when moved into the rejection.
    if (!visited.insert(current).second) return with_key(Kind::CycleDetected, std::move(current));
    auto row = directory.lookup_public_key(current);
    MORVA_TRY(row);
    if (!*row) {
      // With no links yet, the start key itself has no row. Later on, the last link is the child
      // whose pointer led nowhere, and `current` is the missing parent.
      if (walked.chain.chain.empty()) return with_key(Kind::UnknownKeyId, std::move(current));
      return RootingRejection::broken_provenance_link(walked.chain.chain.back().key_id, std::move(current));
    }
    // The link must be copied out of the row before the next line moves the row away.
    walked.chain.chain.push_back(link_of(**row));
    walked.rows.push_back(std::move(**row));
    const ProvenanceLink& link = walked.chain.chain.back();
    if (link.is_self_signed) {
      // A self-signed end without such a role is still returned as a chain, with this flag false;
      // refusing it is up to check_root_binding.
      walked.chain.terminates_at_steward_bootstrap =
          records::roles_grant_steward_or_accord_holder(link.identity_type);
      return walked;
    }
    current = link.scrub_key_id;
  }
}

bool in_anchor(std::string_view pubkey_base64, std::span<const verify::Ed25519PublicKey> anchor) {
  auto decoded = base64_decode(pubkey_base64);
  // The length test must come before std::equal, which reads 32 bytes from the decoded key
  // whatever its size. Text that does not decode counts as not pinned, and so does every key when
  // the anchor is empty.
  if (!decoded || decoded->size() != 32) return false;
  return std::any_of(anchor.begin(), anchor.end(), [&](const verify::Ed25519PublicKey& key) {
    return std::equal(key.begin(), key.end(), decoded->begin());
  });
}

}  // namespace

// Reports the shape of the chain only: signatures, revocations, validity windows and the anchor
// are not looked at here.
ProvenanceWalk provenance_chain(const FederationDirectory& directory, std::string_view key_id) {
  auto walked = walk(directory, key_id);
  if (!walked) return directory_error(walked.error());
  if (auto* refused = std::get_if<RootingRejection>(&*walked)) return std::move(*refused);
  return std::move(std::get<Walked>(*walked).chain);
}

records::RootingVerdict root_binding(const FederationDirectory& directory, std::string_view key_id,
                                     std::string_view claimed_pubkey_ed25519_base64) {
  // Built once, on the first call, and kept for the life of the program, so the span passed on
  // stays valid.
  static const std::vector<verify::Ed25519PublicKey> anchor = verify::accord_holder_bootstrap_anchor();
  return root_binding(directory, key_id, claimed_pubkey_ed25519_base64, anchor, Timestamp::now());
}

records::RootingVerdict root_binding(const FederationDirectory& directory, std::string_view key_id,
                                     std::string_view claimed_pubkey_ed25519_base64,
                                     std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  auto verdict = check_root_binding(directory, key_id, claimed_pubkey_ed25519_base64, anchor, now);
  if (!verdict) return directory_error(verdict.error());
  return std::move(*verdict);
}

Result<records::RootingVerdict> check_root_binding(const FederationDirectory& directory,
                                                   std::string_view key_id,
                                                   std::string_view claimed_pubkey_ed25519_base64,
                                                   std::span<const verify::Ed25519PublicKey> anchor,
                                                   Timestamp now) {
  // The claim is settled before the walk, so an unknown key or a wrong claim costs a single read.
  // The walk then reads this row again for itself.
  auto row = directory.lookup_public_key(key_id);
  MORVA_TRY(row);
  if (!*row) return with_key(Kind::UnknownKeyId, std::string(key_id));
  if ((*row)->pubkey_ed25519_base64 != claimed_pubkey_ed25519_base64) {
    RootingRejection r = with_key(Kind::PubkeyMismatch, std::string(key_id));
    r.claimed_pubkey_ed25519_base64 = std::string(claimed_pubkey_ed25519_base64);
    r.directory_pubkey_ed25519_base64 = std::move((*row)->pubkey_ed25519_base64);
    return r;
  }

  auto walked = walk(directory, key_id);
  MORVA_TRY(walked);
  if (auto* refused = std::get_if<RootingRejection>(&*walked)) return std::move(*refused);
  Walked& found = std::get<Walked>(*walked);
  // The chain cannot be empty here, since walk only succeeds after adding a self-signed link. The
  // reference points into `found.chain`, which must not be moved from until the last use of
  // `terminus`.
  const ProvenanceLink& terminus = found.chain.chain.back();
  if (!found.chain.terminates_at_steward_bootstrap) {
    RootingRejection r = with_key(Kind::NotRootedAtSteward, terminus.key_id);
    r.identity_type = terminus.identity_type;
    return r;
  }
  if (!in_anchor(terminus.pubkey_ed25519_base64, anchor)) {
    RootingRejection r = with_key(Kind::TerminusNotInAnchor, terminus.key_id);
    r.terminus_pubkey_ed25519_base64 = terminus.pubkey_ed25519_base64;
    return r;
  }
  // The error is already a RootingRejection, so it goes out as a verdict and not as a directory
  // failure.
  if (auto proved = records::verify_key_registration(found.chain); !proved) return std::move(proved.error());

  // Every key of the chain signs for the one below it (the start key for its holder): a key
  // revoked or outside its window proves nothing.
  for (std::size_t i = 0; i < found.rows.size(); ++i) {
    // Comes last because it costs a directory read per link, which a chain refused earlier never
    // pays. It runs from the start key upwards, so with both leaf and mid revoked the verdict
    // names leaf. A failed read leaves as the error, never as "not in force".
    auto in_force = key_in_force(directory, found.rows[i], now);
    MORVA_TRY(in_force);
    if (!*in_force) {
      const ProvenanceLink& link = found.chain.chain[i];
      return RootingRejection::unsigned_provenance_link(link.key_id, link.scrub_key_id,
                                                        fmt::format(KEY_NOT_IN_FORCE, link.key_id));
    }
  }
  return std::move(found.chain);
}

}  // namespace morva::persist::federation
