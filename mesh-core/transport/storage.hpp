// The storage interface through which the transport reaches every routing table, and the
// duplicate-suppression set of packet hashes.
//
// Contract: lookups return a pointer into the table (null when absent) that is valid only until
// the next call on the storage; listings return copies in ascending key order; inserting under a
// present key replaces the value; removing an absent key does nothing; nothing fails. Times are
// node-clock milliseconds; ages are now minus the stored time, saturating at 0.
// Not here: what to insert or when to expire (the transport decides), persistence (the file-backed
// store of the host wraps a MemoryStorage).
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-core/transport/tables.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace morva::mesh {

using PathListing = std::vector<std::pair<DestinationHash, PathEntry>>;
using LinkListing = std::vector<std::pair<LinkId, LinkEntry>>;

// What an operation's kind in storage_operations.def makes of its declaration.
#define MORVA_STORAGE_NODISCARD_read [[nodiscard]]
#define MORVA_STORAGE_NODISCARD_lookup [[nodiscard]]
#define MORVA_STORAGE_NODISCARD_write
#define MORVA_STORAGE_CONST_read const
#define MORVA_STORAGE_CONST_lookup
#define MORVA_STORAGE_CONST_write
// The declaration of an operation in a storage that implements it.
#define MORVA_STORAGE_OVERRIDE(kind, result, name, params, args, file) \
  MORVA_STORAGE_NODISCARD_##kind result name params MORVA_STORAGE_CONST_##kind override;

class Storage {
 public:
  virtual ~Storage() = default;

  // One pure virtual per entry of storage_operations.def (contracts beside each entry there).
#define MORVA_STORAGE_OP(kind, result, name, params, args, file) \
  MORVA_STORAGE_NODISCARD_##kind virtual result name params MORVA_STORAGE_CONST_##kind = 0;
#include "mesh-core/transport/storage_operations.def"
};

// The key of the path-request tag store: destination hash ‖ request tag.
[[nodiscard]] PathRequestTagKey path_request_tag_key(const DestinationHash& destination,
                                                     std::span<const std::uint8_t, 16> tag);

}  // namespace morva::mesh
