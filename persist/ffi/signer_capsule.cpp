// The signer capsule's table and tasks, and the check that keeps it from signing anything but
// edge envelopes.
//
// Why the check: the engine's keys also sign attestations, key records, revocations and traces.
// Signing caller-chosen bytes would let any module holding the capsule mint those in the node's
// name. The edge's own signed forms can never be mistaken for one of them: its binary frames
// open with their domain tag (morva-verify-core/signing_bytes.hpp), and an envelope's signing
// input is checked against the envelope's own reader and signing form (the trust layer's, which
// the edge uses too), so exactly one byte string stands for each envelope.
#include "persist/ffi/signer_capsule.hpp"

#include "base/json/json.hpp"
#include "morva-verify-core/edge_envelope.hpp"
#include "morva-verify-core/signing_bytes.hpp"
#include "persist/ffi/capsule_replies.hpp"
#include "persist/records/capsule_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace morva::persist::ffi {

namespace {

namespace sop = records::signer_op;
namespace sres = records::signer_result;

constexpr std::size_t CLASSICAL_SIGNATURE_LENGTH = 64;

std::unexpected<sres::Err> refuse(std::string reason) {
  return std::unexpected(sres::Err{std::move(reason)});
}

bool same_bytes(ByteView data, ByteView other) {
  return std::equal(data.begin(), data.end(), other.begin(), other.end());
}

// --- the table --------------------------------------------------------------------------------

using SignerOpRead = std::expected<records::SignerOp, json::ReadError>;

constexpr std::string_view PARSE_FAILURE = "signer op parse failure: ";
constexpr std::string_view REFUSED = "signer op refused: ";

records::SignerOpResult signer_err(std::string message) { return sres::Err{std::move(message)}; }

records::SignerOpResult sign(const SignerParts& parts, const sop::Sign& op) {
  if (auto checked = check_edge_signing_input(op.data); !checked)
    return signer_err(
        fmt::format("{}Sign takes only an edge signing input (an envelope's or a tagged frame): {}", REFUSED,
                    checked.error().message));
  auto signature = parts.classical->sign(op.data);
  if (!signature) return signer_err(signature.error().message());
  return sres::Signature{std::move(*signature)};
}

records::SignerOpResult pqc_sign(const SignerParts& parts, const sop::PqcSign& op) {
  if (auto checked = check_edge_pqc_signing_input(op.data); !checked)
    return signer_err(
        fmt::format("{}PqcSign takes only an edge signing input followed by its classical signature: {}",
                    REFUSED, checked.error().message));
  if (!parts.pqc) return sres::MaybeSignature{std::nullopt};
  auto signature = parts.pqc->sign(op.data);
  if (!signature) return signer_err(signature.error().message());
  return sres::MaybeSignature{std::move(*signature)};
}

records::SignerOpResult run_signer_op(const SignerParts& parts, const SignerOpRead& read) {
  if (!read) return signer_err(std::string(PARSE_FAILURE) + read.error().text());
  return std::visit(
      [&](const auto& op) -> records::SignerOpResult {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, sop::Sign>) {
          return sign(parts, op);
        } else if constexpr (std::is_same_v<Op, sop::PqcSign>) {
          return pqc_sign(parts, op);
        } else if constexpr (std::is_same_v<Op, sop::PublicKey>) {
          auto key = parts.classical->public_key();
          if (!key) return signer_err(key.error().message());
          return sres::PublicKey{std::move(*key)};
        } else if constexpr (std::is_same_v<Op, sop::PqcPublicKey>) {
          if (!parts.pqc) return sres::MaybePublicKey{std::nullopt};
          auto key = parts.pqc->public_key();
          if (!key) return signer_err(key.error().message());
          return sres::MaybePublicKey{std::move(*key)};
        } else {
          return sres::KeyId{parts.key_id};
        }
      },
      static_cast<const records::SignerOp::variant&>(*read));
}

// A signer that throws instead of returning its error.
std::string signer_fault(std::string_view what) {
  return to_json(signer_err("signer op failed: " + std::string(what)));
}

TaskOpaque* signer_build_op(void* data, const std::uint8_t* op, std::size_t length, OpReplyCallback callback,
                            void* context) noexcept {
  SignerParts parts = *static_cast<const SignerParts*>(data);
  SignerOpRead kept = records::signer_op_from_slice(ByteView(op, length));
  return make_op_task(
      [parts = std::move(parts), kept = std::move(kept)] { return to_json(run_signer_op(parts, kept)); },
      &signer_fault, callback, context);
}

void signer_drop(void* data) noexcept { std::unique_ptr<SignerParts> parts(static_cast<SignerParts*>(data)); }

constexpr OpCapsuleTable SIGNER_TABLE{SIGNER_ABI_VERSION, 0, &signer_build_op, &signer_drop};

}  // namespace

std::expected<void, records::signer_result::Err> check_envelope_signing_input(ByteView data) {
  auto value = json::parse_bytes(data);
  if (!value) return refuse("not JSON text");
  if (!value->is_object()) return refuse("not a JSON object");
  json::Object members = value->as_object();
  for (const char* name : {"signature", "signature_pqc"}) {
    if (members.contains(name))
      return refuse("member `" + std::string(name) +
                    "` is part of a signed envelope, not of its signing input");
  }
  // Read back as the envelope it would be once signed, then ask for that envelope's own signing
  // bytes: only the exact input a sender signs comes out equal.
  members.insert_or_assign("signature", "");
  const std::string text = json::write_compact(json::Value(std::move(members)));
  auto envelope = verify::EdgeEnvelope::from_slice(
      ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!envelope) return refuse("not an envelope: " + envelope.error().message);
  auto signing = verify::envelope_signing_bytes(*envelope);
  if (!signing || !same_bytes(data, *signing)) return refuse("not the envelope's canonical signing bytes");
  return {};
}

std::expected<void, records::signer_result::Err> check_edge_signing_input(ByteView data) {
  for (std::string_view tag : {verify::ANNOUNCE_ATTESTATION_TAG, verify::DELIVERY_ATTESTATION_TAG,
                               verify::ANNOUNCEMENT_ACCORD_TAG, verify::DELIVERY_REFUSAL_TAG}) {
    if (data.size() >= tag.size() &&
        std::equal(tag.begin(), tag.end(), data.begin(),
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
      return {};
  }
  return check_envelope_signing_input(data);
}

std::expected<void, records::signer_result::Err> check_edge_pqc_signing_input(ByteView data) {
  if (data.size() < CLASSICAL_SIGNATURE_LENGTH) return refuse("shorter than a classical signature");
  return check_edge_signing_input(data.first(data.size() - CLASSICAL_SIGNATURE_LENGTH));
}

OpCapsuleHandle* new_signer_ops_handle(SignerParts parts) noexcept {
  auto boxed = std::make_unique<SignerParts>(std::move(parts));
  return new_op_capsule_handle(boxed.release(), &SIGNER_TABLE);
}

const OpCapsuleTable& signer_ops_table() { return SIGNER_TABLE; }

}  // namespace morva::persist::ffi
