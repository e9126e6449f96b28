// Budget and want documents: parse, decode, convert, then hand over to the verification core.
// Both document kinds take the same steps, so one template per step serves both.
#include "persist/records/signing/signed_document_checks.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "morva-verify-core/storage_budget_doc.hpp"
#include "persist/records/blobs/corpus_want.hpp"
#include "persist/records/blobs/storage_budget.hpp"

namespace morva::persist::records {
namespace {

using ContentionKind = StorageContentionError::Kind;

// What differs between the two documents.
template <class Payload>
struct Document;

// The primary template is only declared, so using a step with a payload type that has no
// specialisation fails to compile. A new document kind needs Wire, validate, signing_bytes and
// verify here, with Wire derived from the payload.
template <>
struct Document<verify::StorageBudgetPayload> {
  using Wire = StorageBudgetWire;
  static auto validate(const verify::StorageBudgetPayload& p) { return verify::validate_storage_budget(p); }
  static Bytes signing_bytes(const verify::StorageBudgetPayload& p) {
    return verify::storage_budget_signing_bytes(p);
  }
  // Signatures come before keys, and Ed25519 before ML-DSA within each pair. All four are plain
  // byte views, so the compiler would not notice a swap.
  static auto verify(const verify::StorageBudgetPayload& p, ByteView ed_sig, ByteView pq_sig, ByteView ed_key,
                     ByteView pq_key) {
    return verify::verify_storage_budget(p, ed_sig, pq_sig, ed_key, pq_key);
  }
};

template <>
struct Document<verify::CorpusWantPayload> {
  using Wire = CorpusWantWire;
  static auto validate(const verify::CorpusWantPayload& p) { return verify::validate_corpus_want(p); }
  static Bytes signing_bytes(const verify::CorpusWantPayload& p) {
    // Corpus wants take their signing bytes from want_have_signing_bytes, whose name does not
    // follow the pattern of the budget function.
    return verify::want_have_signing_bytes(p);
  }
  static auto verify(const verify::CorpusWantPayload& p, ByteView ed_sig, ByteView pq_sig, ByteView ed_key,
                     ByteView pq_key) {
    return verify::verify_corpus_want(p, ed_sig, pq_sig, ed_key, pq_key);
  }
};

// Used for documents that arrive already signed. Unknown members are ignored on this path, in
// contrast to read_valid_payload, which uses the stricter argument reader.
template <class T>
std::expected<T, StorageContentionError> read(std::string_view text) {
  auto value = json::read_text<T>(text);
  if (!value)
    return std::unexpected(StorageContentionError(ContentionKind::MalformedJson, value.error().text()));
  return std::move(*value);
}

// The payload a host hands in to be signed: what it does not name would be dropped from the
// document, so it is refused.
template <class Payload>
std::expected<Payload, StorageContentionError> read_valid_payload(std::string_view text) {
  // Parsing and the structure rules fail with different kinds: text that cannot be read as the
  // payload gives MalformedJson, while a readable payload that breaks a rule, such as a pin
  // reserve of 11 against a budget of 10, gives Invalid. Both build steps start here, so signing
  // bytes and wire JSON accept the same payloads.
  auto read_payload = json::read_argument_text<Payload>(text);
  if (!read_payload)
    return std::unexpected(
        StorageContentionError(ContentionKind::MalformedJson, read_payload.error().text()));
  std::expected<Payload, StorageContentionError> payload = std::move(*read_payload);
  if (auto valid = Document<Payload>::validate(*payload); !valid)
    return std::unexpected(StorageContentionError(ContentionKind::Invalid, valid.error().message()));
  return payload;
}

template <class Payload>
std::expected<Bytes, StorageContentionError> signing_bytes_json(std::string_view text) {
  // MORVA_TRY leaves the function with the error, so the dereference below it is reached only with
  // a value.
  auto payload = read_valid_payload<Payload>(text);
  MORVA_TRY(payload);
  return Document<Payload>::signing_bytes(*payload);
}

// Validates the payload again instead of relying on an earlier signing_bytes_json call, since the
// two are separate entry points. The caller has to pass the same payload to both, or the
// signatures will not match the document.
template <class Payload>
std::expected<std::string, StorageContentionError> wire_json(std::string_view text, std::string_view ed_sig,
                                                             std::string_view pq_sig) {
  auto payload = read_valid_payload<Payload>(text);
  MORVA_TRY(payload);
  typename Document<Payload>::Wire wire;
  // Wire derives from Payload, so the cast assigns just the payload part and leaves the signature
  // members to be set next. The payload is moved from and must not be read afterwards.
  static_cast<Payload&>(wire) = std::move(*payload);
  // The signature texts are neither decoded nor checked here. Text that is not base64 is first
  // noticed by verify_wire, as MalformedBase64.
  wire.signature_ed25519_base64 = std::string(ed_sig);
  wire.signature_ml_dsa_65_base64 = std::string(pq_sig);
  return json::write_compact(wire);
}

// The field name becomes the detail of the error, so a bad Ed25519 signature text ends up as
// "malformed base64 (sig_ed25519)". Callers can see these names, so changing one changes the error
// text.
std::expected<Bytes, StorageContentionError> decode(std::string_view text, std::string_view field) {
  auto bytes = base64_decode(text);
  if (!bytes)
    return std::unexpected(StorageContentionError(ContentionKind::MalformedBase64, std::string(field)));
  return std::move(*bytes);
}

// The order of steps decides which error is reported when several things are wrong. A wire with
// both an undecodable signature and an unsorted pinned_class gives MalformedBase64, because all
// decoding comes before the structure rules inside Document::verify.
template <class Payload>
std::expected<void, StorageContentionError> verify_wire(std::string_view text, std::string_view ed_key_b64,
                                                        std::string_view pq_key_b64) {
  auto wire = read<typename Document<Payload>::Wire>(text);
  MORVA_TRY(wire);
  auto ed_key = decode(ed_key_b64, "ed25519_pubkey");
  MORVA_TRY(ed_key);
  auto pq_key = decode(pq_key_b64, "ml_dsa_65_pubkey");
  MORVA_TRY(pq_key);
  auto ed_sig = decode(wire->signature_ed25519_base64, "sig_ed25519");
  MORVA_TRY(ed_sig);
  auto pq_sig = decode(wire->signature_ml_dsa_65_base64, "sig_ml_dsa_65");
  MORVA_TRY(pq_sig);
  // There are three outcomes: an error is a broken structure rule and becomes Invalid, a verdict
  // other than Valid becomes SignatureFailed, and Valid is success. A key that decodes but has the
  // wrong length, such as ten bytes for ML-DSA, falls into the second group. The wire is passed
  // where the payload is expected, through its base class.
  auto verdict = Document<Payload>::verify(*wire, *ed_sig, *pq_sig, *ed_key, *pq_key);
  if (!verdict)
    return std::unexpected(StorageContentionError(ContentionKind::Invalid, verdict.error().message()));
  if (*verdict != verify::DocumentSignature::Valid)
    return std::unexpected(StorageContentionError(ContentionKind::SignatureFailed));
  return {};
}

}  // namespace

// Without a default branch, compilers that warn about unhandled enumerators can point here when a
// Kind is added. The return after the switch covers a value outside the enumeration. The switch in
// message() needs the same new case.
std::string_view StorageContentionError::kind_token() const {
  switch (kind_) {
    case ContentionKind::MalformedJson:
      return "storage_contention_malformed_json";
    case ContentionKind::Invalid:
      return "storage_contention_invalid";
    case ContentionKind::MalformedBase64:
      return "storage_contention_malformed_base64";
    case ContentionKind::SignatureFailed:
      return "storage_contention_signature_failed";
  }
  return {};
}

std::string StorageContentionError::message() const {
  switch (kind_) {
    case ContentionKind::MalformedJson:
      return "storage-contention: malformed JSON (" + detail_ + ")";
    case ContentionKind::Invalid:
      return "storage-contention: structural validation failed (" + detail_ + ")";
    case ContentionKind::MalformedBase64:
      return "storage-contention: malformed base64 (" + detail_ + ")";
    // The one kind built without a detail, so its text is fixed and does not say which half of the
    // signature failed.
    case ContentionKind::SignatureFailed:
      return "storage-contention: bound-hybrid signature did not verify (PQC-mandatory)";
  }
  return {};
}

// A bad key text, for example, gives "storage-contention: malformed base64 (ed25519_pubkey)
// (kind=storage_contention_malformed_base64)".
std::string StorageContentionError::lens_query_text() const {
  return message() + " (kind=" + std::string(kind_token()) + ")";
}

// The public functions from here on pick the payload type for the templates above, which stay
// private to this translation unit. Callers thus deal in JSON text, and the payload types do not
// appear in the header.
std::expected<Bytes, StorageContentionError> storage_budget_signing_bytes_json(
    std::string_view payload_json) {
  return signing_bytes_json<verify::StorageBudgetPayload>(payload_json);
}
std::expected<Bytes, StorageContentionError> corpus_want_signing_bytes_json(std::string_view payload_json) {
  return signing_bytes_json<verify::CorpusWantPayload>(payload_json);
}

std::expected<std::string, StorageContentionError> storage_budget_wire_json(std::string_view payload_json,
                                                                            std::string_view ed,
                                                                            std::string_view pq) {
  return wire_json<verify::StorageBudgetPayload>(payload_json, ed, pq);
}
std::expected<std::string, StorageContentionError> corpus_want_wire_json(std::string_view payload_json,
                                                                         std::string_view ed,
                                                                         std::string_view pq) {
  return wire_json<verify::CorpusWantPayload>(payload_json, ed, pq);
}

std::expected<void, StorageContentionError> verify_storage_budget_v1(std::string_view wire_json,
                                                                     std::string_view ed_key,
                                                                     std::string_view pq_key) {
  return verify_wire<verify::StorageBudgetPayload>(wire_json, ed_key, pq_key);
}
std::expected<void, StorageContentionError> verify_corpus_want_v1(std::string_view wire_json,
                                                                  std::string_view ed_key,
                                                                  std::string_view pq_key) {
  return verify_wire<verify::CorpusWantPayload>(wire_json, ed_key, pq_key);
}

std::expected<bool, StorageContentionError> storage_budget_supersedes(std::string_view candidate_wire,
                                                                      std::string_view existing_wire) {
  // The candidate is read first, so if neither text can be read the error describes the candidate.
  auto candidate = read<StorageBudgetWire>(candidate_wire);
  MORVA_TRY(candidate);
  auto existing = read<StorageBudgetWire>(existing_wire);
  MORVA_TRY(existing);
  // A false result means the comparison was made and the candidate does not replace the other; an
  // unreadable document is an error instead. The comparison is strict, so revision 7 does not
  // supersede another 7, and a higher revision from a different node does not count.
  return candidate->node_id == existing->node_id && candidate->revision > existing->revision;
}

std::expected<bool, StorageContentionError> corpus_want_admits_json(std::string_view want_wire,
                                                                    std::string_view content_id,
                                                                    std::uint64_t object_bytes) {
  auto want = read<CorpusWantWire>(want_wire);
  MORVA_TRY(want);
  // The bool is wrapped in the expected, so callers must test for an error before reading the
  // answer: a refused object is a value of false, not an error.
  return verify::corpus_want_admits(*want, content_id, object_bytes);
}

}  // namespace morva::persist::records
