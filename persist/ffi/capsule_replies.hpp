// The JSON text of the answers that cross the signer and outbound-queue capsules: externally
// tagged, compact, bytes as arrays of decimal numbers, `Unit` as the bare string "Unit".
//
// The forms are declared once with the records (persist/records/capsule_ops.hpp); these are the
// capsules' single way of turning an answer into the bytes a consumer's callback receives.
// Writing cannot fail: every payload the answers carry has a total writer.
#pragma once

#include "persist/records/capsule_ops.hpp"

#include <string>

namespace morva::persist::ffi {

[[nodiscard]] std::string to_json(const records::SignerOpResult& result);
[[nodiscard]] std::string to_json(const records::OutboundQueueOpResult& result);

}  // namespace morva::persist::ffi
