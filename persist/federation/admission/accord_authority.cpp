// The accord-holder signature over a proposal (see the header).
#include "persist/federation/admission/accord_authority.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/keys/key_record.hpp"

#include <fmt/format.h>

#include <span>
#include <string>

namespace morva::persist::federation {
namespace {

namespace fed = records::federation;

fed::Error refused(std::string reason) {
  return fed::InvalidArgument{
      fmt::format("accord proposal authority signature refused (fail-closed): {}", std::move(reason))};
}

}  // namespace

Result<void> check_accord_authority(const FederationDirectory& directory,
                                    const verify::AccordProposal& proposal, const json::Value& signature,
                                    Timestamp now) {
  // The value is written out and read again as text, so the typed reader alone decides what counts
  // as a threshold signature.
  auto read = json::read_text<verify::ThresholdSignature>(json::write_compact(signature));
  if (!read)
    return std::unexpected(refused(fmt::format("not a threshold signature: {}", read.error().text())));
  auto key = signing_key_in_force(directory, read->member_id, now);
  // A failed directory read leaves here without the refusal prefix, so callers can tell it from a
  // bad signature.
  MORVA_TRY(key);
  // An unknown signer has to leave before the record is dereferenced below.
  if (key->standing == SigningKey::Standing::unknown)
    return std::unexpected(
        refused(fmt::format("signer {} is not a registered key", text::debug_str(read->member_id))));
  const records::KeyRecord& record = *key->key;
  // Type is tested before standing: a revoked key of another identity type is refused for its
  // type, not for its revocation.
  if (record.identity_type != ACCORD_HOLDER) {
    return std::unexpected(
        refused(fmt::format("signer {} has identity_type {}, not {}", text::debug_str(read->member_id),
                            text::debug_str(record.identity_type), ACCORD_HOLDER)));
  }
  if (key->standing == SigningKey::Standing::not_in_force) {
    return std::unexpected(refused(fmt::format("signer {} is outside its validity window or revoked",
                                               text::debug_str(read->member_id))));
  }
  // The public keys come from the directory's record; the caller's signature supplies only the
  // member id used to look them up.
  const verify::ThresholdMember signer{record.key_id, record.pubkey_ed25519_base64,
                                       record.pubkey_ml_dsa_65_base64, std::nullopt};
  const std::string preimage = proposal.preimage();
  // This view borrows the bytes of preimage, which must stay a named local until the verification
  // is done.
  const ByteView message(reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size());
  // One member, one signature and a threshold of 1: the single signature has to count, or the call
  // fails.
  auto counted = verify::verify_threshold_signatures(message, std::span(&signer, 1), std::span(&*read, 1), 1);
  if (!counted) {
    return std::unexpected(refused(fmt::format("signature of {} does not verify over the proposal: {}",
                                               text::debug_str(read->member_id), counted.error().debug())));
  }
  return {};
}

}  // namespace morva::persist::federation
