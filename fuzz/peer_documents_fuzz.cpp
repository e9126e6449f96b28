// Fuzz target: what a peer hands the engine's helper methods as JSON text: storage-budget and
// corpus-want documents (payload and signed wire forms) and the two key-exchange handshake
// messages in base64 form.
// Properties: a handshake message that reads survives its own compact text unchanged; a payload
// that passes its checks gives a wire form that reads back as the same payload with the same
// signing bytes; no document verifies under keys that signed nothing; a budget never supersedes
// itself; a want never admits an object above its size cap.
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "persist/records/blobs/corpus_want.hpp"
#include "persist/records/blobs/storage_budget.hpp"
#include "persist/records/signing/signature_records.hpp"
#include "persist/records/signing/signed_document_checks.hpp"

#include <string>

using morva::fuzz::check;
namespace json = morva::json;
namespace records = morva::persist::records;

namespace {

template <class Message>
void round_trip(std::string_view text) {
  auto message = json::read_text<Message>(text);
  if (!message) return;
  const std::string written = json::write_compact(*message);
  auto back = json::read_text<Message>(written);
  check(back.has_value() && *back == *message, "handshake message does not survive its own text");
  check(json::write_compact(*back) == written, "handshake text is not stable");
}

template <class Payload, class Wire>
void payload_to_wire(std::string_view text, auto signing_bytes, auto wire_json) {
  auto bytes = signing_bytes(text);
  if (!bytes) return;
  auto wire = wire_json(text, "AAAA", "");
  check(wire.has_value(), "a checked payload has no wire form");
  auto read = json::read_text<Wire>(*wire);
  check(read.has_value(), "a written wire form does not read");
  // The payload a host hands in names no signature, so the wire form's payload part is what signs.
  const std::string payload = json::write_compact(static_cast<const Payload&>(*read));
  check(signing_bytes(payload) == bytes, "the wire form signs other bytes than its payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = morva::fuzz::as_text(data, size);
  // The host hands these over as str, so the readers see valid UTF-8 only.
  if (!morva::is_valid_utf8(text)) return 0;
  round_trip<records::HybridHandshakeMsgB64>(text);
  round_trip<records::ClassicalHandshakeMsgB64>(text);

  payload_to_wire<records::StorageBudgetPayload, records::StorageBudgetWire>(
      text, &records::storage_budget_signing_bytes_json, &records::storage_budget_wire_json);
  payload_to_wire<records::CorpusWantPayload, records::CorpusWantWire>(
      text, &records::corpus_want_signing_bytes_json, &records::corpus_want_wire_json);

  static const std::string ed_key = morva::base64_encode(morva::Bytes(32, 0x11));
  static const std::string pq_key = morva::base64_encode(morva::Bytes(1952, 0x22));
  check(!records::verify_storage_budget_v1(text, ed_key, pq_key).has_value(), "a budget verified unsigned");
  check(!records::verify_corpus_want_v1(text, ed_key, pq_key).has_value(), "a want verified unsigned");

  if (auto supersedes = records::storage_budget_supersedes(text, text))
    check(!*supersedes, "a budget supersedes itself");
  if (auto want = json::read_text<records::CorpusWantWire>(text)) {
    if (want->size_cap_bytes < UINT64_MAX) {
      const std::string id = want->want.empty() ? std::string("x") : want->want.front();
      auto admits = records::corpus_want_admits_json(text, id, want->size_cap_bytes + 1);
      check(admits.has_value() && !*admits, "a want admits an object above its size cap");
    }
  }
  return 0;
}
