// Answers of the signer and outbound-queue capsules written through the records' one writer.
#include "persist/ffi/capsule_replies.hpp"

namespace morva::persist::ffi {

std::string to_json(const records::SignerOpResult& result) { return json::write_compact(result); }

std::string to_json(const records::OutboundQueueOpResult& result) { return json::write_compact(result); }

}  // namespace morva::persist::ffi
