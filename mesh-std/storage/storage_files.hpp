// The files of a mesh node's storage directory: `known_destinations` (a MessagePack map of
// destination hash to `KnownDestination`), `packet_hashlist` (a MessagePack array of 32-byte
// hashes), and the directories `ratchets` (one 61-byte document per remote destination) and
// `ratchetkeys` (the signed ratchet private keys of each local destination, kept as given).
//
// Invariants: every file is replaced whole through `storage::write_atomic`; files inside the two
// directories are named by the destination hash as 32 lower-case hex digits; writers use bin for
// every byte string, float 64 for every time and the shortest length prefixes; readers take the
// first MessagePack value of a file, drop damaged entries one by one, delete damaged ratchet files
// and empty ratchet-key files, and leave every file of another name in place.
// Not here: when files are read or written (file_storage), the transport identity file.
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-std/driver/stack_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::mesh {

struct KnownDestination {
  Bytes packet_hash;              // the packet the destination was learned from; 32 zeros when unknown
  std::optional<Bytes> app_data;  // none, never empty
  double timestamp = 0.0;         // UNIX seconds when last recorded
  std::array<std::uint8_t, 64> public_key{};  // X25519 public key, then Ed25519 public key
};

using KnownDestinationMap = std::map<DestinationHash, KnownDestination>;

struct StoredRatchet {
  DestinationHash destination;
  Key32 ratchet{};
  double received = 0.0;  // UNIX seconds
};

// A missing file gives the empty map; another read failure is a storage error with the operating
// system's text; a document that is not a map is "known_destinations: expected map".
[[nodiscard]] std::expected<KnownDestinationMap, StackError> load_known_destinations(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<void, StackError> save_known_destinations(
    const std::filesystem::path& path, const KnownDestinationMap& destinations);
[[nodiscard]] std::expected<KnownDestinationMap, StackError> decode_known_destinations(ByteView bytes);
[[nodiscard]] std::expected<Bytes, StackError> encode_known_destinations(
    const KnownDestinationMap& destinations);

// Ascending, without repeats; a missing file gives none. Not an array: "packet_hashlist: expected array".
[[nodiscard]] std::expected<std::vector<Hash32>, StackError> load_packet_hashlist(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<std::set<Hash32>, StackError> decode_packet_hashlist(ByteView bytes);
[[nodiscard]] std::expected<Bytes, StackError> encode_packet_hashlist(std::span<const Hash32> hashes);

// Creates the directory when missing, then writes the destination's 61-byte ratchet document.
[[nodiscard]] std::expected<void, StackError> save_known_ratchet(const std::filesystem::path& dir,
                                                                 const DestinationHash& destination,
                                                                 const Key32& ratchet, double received);
// The valid ratchet files in listing order; a missing directory gives none, another listing
// failure is "ratchets dir: {}".
[[nodiscard]] std::expected<std::vector<StoredRatchet>, StackError> load_known_ratchets(
    const std::filesystem::path& dir);
// Deletes the destination's ratchet file if there is one; never fails.
void remove_known_ratchet(const std::filesystem::path& dir, const DestinationHash& destination);

// Private keys: the directory is made owner-only and the file written by `storage::write_secret`.
[[nodiscard]] std::expected<void, StackError> save_ratchet_keys(const std::filesystem::path& dir,
                                                                const DestinationHash& destination,
                                                                ByteView keys);
// Listing failure: "ratchetkeys dir: {}".
[[nodiscard]] std::expected<std::vector<std::pair<DestinationHash, Bytes>>, StackError> load_ratchet_keys(
    const std::filesystem::path& dir);

namespace storage {

// Pairs of hexadecimal digits of either case; none for anything else.
[[nodiscard]] std::optional<Bytes> from_hex(std::string_view text);

}  // namespace storage

}  // namespace morva::mesh
