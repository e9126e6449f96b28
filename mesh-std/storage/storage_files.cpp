// Encoding and decoding of the storage directory's files over the stack's MessagePack value tree,
// and the listing of the two ratchet directories.
//
// Invariants: decoding refuses nesting deeper than the value tree's limit (1024); a damaged
// entry is skipped without failing its file; a ratchet file is exactly the 61-byte layout
// {"ratchet": bin 32, "received": float 64}.
// Not here: the atomic writes themselves and hex text (stack_files), when files are touched.
#include "mesh-std/storage/storage_files.hpp"

#include "base/encoding.hpp"
#include "base/os_error.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "mesh-std/rpc/value.hpp"
#include "mesh-std/storage/stack_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace morva::mesh {

namespace {

// The whole file, or the errno of the failure.
std::expected<Bytes, int> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The raw errno is returned rather than text, because the loaders compare it with ENOENT to
  // treat a missing file as empty.
  if (fd < 0) return std::unexpected(errno);
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Opening a directory for reading succeeds on Linux and it is this read that fails, so a
    // directory given as a file is reported from here.
    if (n < 0) {
      // Saved first because `close` may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

// The stores' own files are far larger than any request (50 000 known destinations, 200 000
// packet hashes), so they get a budget of their own.
constexpr std::size_t FILE_DECODE_BUDGET = std::size_t{256} << 20;

// The common entry for the readers below: codec errors become the Serialization kind with one
// fixed prefix, whichever file the bytes came from.
std::expected<RpcValue, StackError> decode(ByteView bytes) {
  auto value = msgpack_decode(bytes, FILE_DECODE_BUDGET);
  if (!value) {
    // A malformed file is named once: its reader's detail goes without the codec's frame.
    const RpcError& error = value.error();
    // Decode errors give up their own frame, so "unexpected end of input" follows the prefix
    // directly; an error of another kind keeps its full message.
    std::string text = error.kind() == RpcError::Kind::MsgpackDecode ? error.detail() : error.message();
    return std::unexpected(StackError(StackError::Kind::Serialization, "msgpack decode error: " + text));
  }
  return std::move(*value);
}

std::expected<Bytes, StackError> encode(const RpcValue& value) {
  auto bytes = msgpack_encode(value);
  if (!bytes)
    return std::unexpected(
        StackError(StackError::Kind::Serialization, "msgpack encode error: " + bytes.error().message()));
  return std::move(*bytes);
}

// The bytes of a bin or a str.
const Bytes* byte_string(const RpcValue& value, Bytes& scratch) {
  // The result points into `value` or into `scratch`. It holds while `value` lives unchanged and
  // until `scratch` is used again, so callers copy the bytes out before the next call.
  if (value.kind == RpcValue::Kind::Bytes) return &value.bytes;
  if (value.kind != RpcValue::Kind::String) return nullptr;
  // Text is held as a string, so it has to be copied into a `Bytes` object before a pointer to one
  // can be returned.
  scratch.assign(value.text.begin(), value.text.end());
  return &scratch;
}

// Integers are accepted for times that the writers store as floats: 5 reads as 5.0. Other kinds
// give nothing, which the callers treat as damage.
std::optional<double> number(const RpcValue& value) {
  if (value.kind == RpcValue::Kind::Float) return value.real;
  if (value.kind == RpcValue::Kind::Int) return static_cast<double>(value.integer);
  return std::nullopt;
}

// The four elements are read by position: timestamp, packet hash, public key, app data. This order
// must match `encode_known_destinations`. A bad timestamp or key rejects the record, while a bad
// hash or app data falls back to a default.
std::optional<KnownDestination> known_destination(const RpcValue& value) {
  if (value.kind != RpcValue::Kind::List || value.items.size() != 4) return std::nullopt;
  KnownDestination out;
  auto timestamp = number(value.items[0]);
  if (!timestamp) return std::nullopt;
  out.timestamp = *timestamp;
  Bytes scratch;
  if (const Bytes* hash = byte_string(value.items[1], scratch)) {
    // Copied here because the key lookup below reuses `scratch` and would overwrite a hash that
    // came from a str.
    out.packet_hash = *hash;
  } else {
    // A hash that is neither bin nor str, such as nil, becomes 32 zeros, the form for an unknown
    // packet, and the record is still kept.
    out.packet_hash.assign(32, 0);
  }
  const Bytes* key = byte_string(value.items[2], scratch);
  // The exact size also guards the copy below, which writes into a fixed array of 64 bytes.
  if (key == nullptr || key->size() != 64) return std::nullopt;
  std::copy(key->begin(), key->end(), out.public_key.begin());
  // Just a non-empty bin counts as app data. Nil, an empty bin or a str leaves the field unset,
  // which keeps the rule that present app data is never empty.
  if (value.items[3].kind == RpcValue::Kind::Bytes && !value.items[3].bytes.empty())
    out.app_data = value.items[3].bytes;
  return out;
}

std::filesystem::path entry_path(const std::filesystem::path& dir, const DestinationHash& destination) {
  return dir / storage::to_hex(destination.bytes);
}

// The destination named by a directory entry: 32 hex digits of either case, nothing else.
std::optional<DestinationHash> entry_destination(const std::filesystem::path& name) {
  const std::string& text = name.native();
  // The length test comes first and already turns away temporary files: 32 digits plus ".tmp" make
  // 36 characters. Such names are never passed to a visitor, so they are neither loaded nor
  // deleted.
  if (text.size() != 32 || !is_valid_utf8(text)) return std::nullopt;
  auto bytes = storage::from_hex(text);
  if (!bytes) return std::nullopt;
  DestinationHash out;
  // 32 digits decode to 16 bytes, which is what the hash holds.
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  return out;
}

// Calls `visit` for each named entry of the directory, in listing order.
template <typename Visit>
std::expected<void, StackError> list(const std::filesystem::path& dir, std::string_view label, Visit visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that was never created counts as an empty one, so a fresh node loads nothing
  // without an error.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(StackError::storage(fmt::format("{} dir: {}", label, os_error_text(ec))));
  // `increment(ec)` reports through the error code, where `++` would throw out of a function that
  // returns its errors.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto destination = entry_destination(it->path().filename());
    // The full path goes along with the destination, so the visitor can read the very entry found,
    // whatever the case of its digits, and remove it if damaged.
    if (destination) visit(*destination, it->path());
  }
  return {};
}

std::expected<void, StackError> write_in(const std::filesystem::path& dir, const DestinationHash& destination,
                                         ByteView bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows in the write that follows
  // The temporary file lies in the same directory as "<32 digits>.tmp", a name `entry_destination`
  // rejects, so a leftover one is not mistaken for a ratchet.
  return storage::write_atomic(entry_path(dir, destination), bytes);
}

}  // namespace

// ---- known_destinations ----------------------------------------------------------------------------

std::expected<KnownDestinationMap, StackError> decode_known_destinations(ByteView bytes) {
  auto document = decode(bytes);
  MORVA_TRY(document);
  // A wrong outermost kind fails the whole file; from here on, damage costs a single entry.
  if (document->kind != RpcValue::Kind::Dict) {
    return std::unexpected(StackError(StackError::Kind::Serialization, "known_destinations: expected map"));
  }
  KnownDestinationMap out;
  Bytes scratch;
  for (const auto& [key, value] : document->members) {
    const Bytes* hash = byte_string(key, scratch);
    // Keys may be bin or str but must be exactly 16 bytes, the size copied into the destination
    // below.
    if (hash == nullptr || hash->size() != 16) continue;
    DestinationHash destination;
    std::copy(hash->begin(), hash->end(), destination.bytes.begin());
    auto record = known_destination(value);
    if (!record) continue;
    // If a destination occurs twice, the later readable record wins. A damaged repeat is skipped
    // above and leaves the earlier record in place.
    out.insert_or_assign(destination, std::move(*record));
  }
  return out;
}

std::expected<Bytes, StackError> encode_known_destinations(const KnownDestinationMap& destinations) {
  RpcValue document = RpcValue::dict();
  for (const auto& [destination, record] : destinations) {
    // The push order below is the file format: `known_destination` finds the fields by index
    // alone.
    RpcValue entry = RpcValue::list({});
    entry.items.push_back(RpcValue::of_float(record.timestamp));
    entry.items.push_back(RpcValue::of_bytes(record.packet_hash));
    entry.items.push_back(RpcValue::of_bytes(record.public_key));
    // Missing app data is written as nil to keep the list at four elements; a shorter list would
    // be dropped on reading.
    entry.items.push_back(record.app_data ? RpcValue::of_bytes(*record.app_data) : RpcValue::none());
    document.members.emplace_back(RpcValue::of_bytes(destination.bytes),
                                  std::move(entry));  // map order is key order
  }
  return encode(document);
}

std::expected<KnownDestinationMap, StackError> load_known_destinations(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  // A first start has no file yet, so ENOENT becomes an empty map; other failures are passed on as
  // storage errors.
  if (!bytes && bytes.error() == ENOENT) return KnownDestinationMap{};
  if (!bytes) return std::unexpected(StackError::storage(os_error_text(bytes.error())));
  return decode_known_destinations(*bytes);
}

std::expected<void, StackError> save_known_destinations(const std::filesystem::path& path,
                                                        const KnownDestinationMap& destinations) {
  // Encoding finishes before the file system is touched, so an encoding error leaves the old file
  // as it was.
  auto bytes = encode_known_destinations(destinations);
  MORVA_TRY(bytes);
  return storage::write_atomic(path, *bytes);
}

// ---- packet_hashlist -------------------------------------------------------------------------------

std::expected<std::set<Hash32>, StackError> decode_packet_hashlist(ByteView bytes) {
  auto document = decode(bytes);
  MORVA_TRY(document);
  if (document->kind != RpcValue::Kind::List) {
    return std::unexpected(StackError(StackError::Kind::Serialization, "packet_hashlist: expected array"));
  }
  // The set removes repeats and sorts, which is where the ascending order of
  // `load_packet_hashlist` comes from.
  std::set<Hash32> out;
  Bytes scratch;
  for (const RpcValue& item : document->items) {
    const Bytes* hash = byte_string(item, scratch);
    // An entry of another kind or length is skipped and the rest are still read.
    if (hash == nullptr || hash->size() != 32) continue;
    Hash32 h{};
    std::copy(hash->begin(), hash->end(), h.begin());
    out.insert(h);
  }
  return out;
}

// Hashes are written in the order given, repeats included; sorting and merging happen on reading.
std::expected<Bytes, StackError> encode_packet_hashlist(std::span<const Hash32> hashes) {
  RpcValue document = RpcValue::list({});
  document.items.reserve(hashes.size());
  for (const Hash32& hash : hashes) document.items.push_back(RpcValue::of_bytes(hash));
  return encode(document);
}

std::expected<std::vector<Hash32>, StackError> load_packet_hashlist(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes && bytes.error() == ENOENT) return std::vector<Hash32>{};
  if (!bytes) return std::unexpected(StackError::storage(os_error_text(bytes.error())));
  auto hashes = decode_packet_hashlist(*bytes);
  MORVA_TRY(hashes);
  // Iterating the set yields its sorted order, so the vector is ascending and free of repeats.
  return std::vector<Hash32>(hashes->begin(), hashes->end());
}

// ---- ratchets --------------------------------------------------------------------------------------

std::expected<void, StackError> save_known_ratchet(const std::filesystem::path& dir,
                                                   const DestinationHash& destination, const Key32& ratchet,
                                                   double received) {
  // The insertion order fixes the layout: map header 1, key "ratchet" 8, bin 32 with its prefix
  // 34, key "received" 9, float 64 with its marker 9, which add up to 61 bytes.
  RpcValue document = RpcValue::dict();
  document.set("ratchet", RpcValue::of_bytes(ratchet));
  document.set("received", RpcValue::of_float(received));
  auto bytes = encode(document);
  MORVA_TRY(bytes);
  return write_in(dir, destination, *bytes);
}

std::expected<std::vector<StoredRatchet>, StackError> load_known_ratchets(const std::filesystem::path& dir) {
  std::vector<StoredRatchet> out;
  auto listed =
      list(dir, "ratchets", [&](const DestinationHash& destination, const std::filesystem::path& path) {
        auto bytes = read_file(path);
        if (!bytes) return;  // unreadable: left in place
        // Optionals record whether each required key was seen, since a document can be well formed
        // and still lack one of them.
        std::optional<Key32> ratchet;
        std::optional<double> received;
        bool valid = false;
        // A file that does not decode, is not a map or is an empty map leaves `valid` false and is
        // deleted below.
        if (auto document = decode(*bytes);
            document && document->kind == RpcValue::Kind::Dict && !document->members.empty()) {
          valid = true;
          Bytes scratch;
          for (const auto& [key, value] : document->members) {
            // A key that is not a string condemns the whole document, while an unknown string key
            // such as "note" is passed over. If a known key repeats, the last value stands.
            if (key.kind != RpcValue::Kind::String) {
              valid = false;
              break;
            }
            if (key.text == "ratchet") {
              const Bytes* raw = byte_string(value, scratch);
              // Bin and str are both accepted, but the length must match the fixed 32-byte key
              // that is filled below.
              if (raw == nullptr || raw->size() != 32) {
                valid = false;
                break;
              }
              ratchet.emplace();
              std::copy(raw->begin(), raw->end(), ratchet->begin());
            } else if (key.text == "received") {
              received = number(value);
              if (!received) {
                valid = false;
                break;
              }
            }
          }
        }
        // Content that was read and found damaged is deleted, unlike a file that could not be
        // read. A failed deletion is ignored, and the entry is left out of the result either way.
        if (!valid || !ratchet || !received) {
          std::error_code ec;
          std::filesystem::remove(path, ec);
          return;
        }
        out.push_back({destination, *ratchet, *received});
      });
  MORVA_TRY(listed);
  return out;
}

void remove_known_ratchet(const std::filesystem::path& dir, const DestinationHash& destination) {
  // The error code keeps `remove` from throwing, and its value is dropped: a missing file is
  // already the wanted state.
  std::error_code ec;
  std::filesystem::remove(entry_path(dir, destination), ec);
}

std::expected<void, StackError> save_ratchet_keys(const std::filesystem::path& dir,
                                                  const DestinationHash& destination, ByteView keys) {
  (void)storage::private_directory(dir);  // a failure shows in the write that follows
  // The key bytes are stored without any framing or check, so their format is up to the caller.
  // Empty `keys` produce an empty file, which the next `load_ratchet_keys` deletes.
  return storage::write_secret(entry_path(dir, destination), keys);
}

std::expected<std::vector<std::pair<DestinationHash, Bytes>>, StackError> load_ratchet_keys(
    const std::filesystem::path& dir) {
  std::vector<std::pair<DestinationHash, Bytes>> out;
  auto listed =
      list(dir, "ratchetkeys", [&](const DestinationHash& destination, const std::filesystem::path& path) {
        auto bytes = read_file(path);
        // A read failure may pass, so the file stays and its destination is left out of this load.
        if (!bytes) return;
        // Emptiness is the one kind of damage recognised here; other content is returned as it
        // stands for the caller to interpret.
        if (bytes->empty()) {
          std::error_code ec;
          std::filesystem::remove(path, ec);
          return;
        }
        out.emplace_back(destination, std::move(*bytes));
      });
  MORVA_TRY(listed);
  return out;
}

namespace storage {

std::optional<Bytes> from_hex(std::string_view text) {
  auto bytes = hex_decode(text);
  // The decoder's reason is dropped, because callers need just whether the text was valid hex.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace storage

}  // namespace morva::mesh
