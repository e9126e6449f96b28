// Fuzz target: a replication frame as a peer sends it, read all the way to its message.
// Properties: a message that reads is re-framed and reads back to the same JSON; its frame
// version agrees with its kind; the size a coordinator counts for each list item adds up to the
// frame's size; a delivered envelope's row hash, when one is read, is what its text names.
#include "base/encoding.hpp"
#include "base/overloaded.hpp"
#include "edge/replication/message_codec.hpp"
#include "edge/transport/https_replication_frame.hpp"
#include "fuzz/fuzz_check.hpp"

using morva::fuzz::check;
namespace wire = morva::edge::wire;

namespace {

// 5 header bytes, the message with an empty list, then each item and a comma between two.
template <class Message, class List>
std::size_t counted_size(const Message& m, const List& list) {
  std::size_t size = 5 + wire::ReplicationMessage(Message{m.kind, {}}).to_writer().size();
  for (const auto& item : list) size += wire::text_size(item) + 1;
  return list.empty() ? size : size - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morva::ByteView payload(data, size);
  auto message = morva::edge::replication::decode_replication_frame(payload);
  if (!message) return 0;
  check(size > 5 && data[4] == wire::frame_version(message->kind()), "version not checked");
  const morva::Bytes frame = morva::edge::encode_replication_frame(*message);
  auto again = morva::edge::replication::decode_replication_frame(frame);
  check(again.has_value() && again->to_writer() == message->to_writer(),
        "message does not survive its frame");
  const std::size_t counted =
      std::visit(morva::Overloaded{
                     [](const wire::SummaryMessage& m) { return counted_size(m, m.refs); },
                     [](const wire::DiffMessage& m) { return counted_size(m, m.want); },
                     [](const wire::FetchMessage& m) { return counted_size(m, m.want); },
                     [](const wire::DeliverMessage& m) { return counted_size(m, m.envelopes); },
                 },
                 static_cast<const wire::ReplicationMessage::variant&>(*message));
  check(counted == frame.size(), "counted frame size differs from the frame's");
  if (const auto* deliver = std::get_if<wire::DeliverMessage>(&*message)) {
    for (const morva::Bytes& envelope : deliver->envelopes) {
      auto hash = morva::edge::replication::envelope_row_hash(envelope);
      if (!hash) continue;
      const std::string text(envelope.begin(), envelope.end());
      const std::string hex = morva::hex_encode(*hash);
      std::string lower = text;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      check(lower.find(hex) != std::string::npos, "a row hash the envelope does not name");
    }
  }
  return 0;
}
