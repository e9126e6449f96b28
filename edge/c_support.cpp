// The identity hash (SHA-256 of the public key, the post-quantum key appended when there is one),
// routing and blackhole rows with their node-clock times turned into RFC 3339 texts, and the
// length-prefixed map buffers, which refuse a length that does not fit the signed 32-bit prefix.
#include "edge/c_support.hpp"

#include "base/big_endian.hpp"
#include "base/saturating.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"

#include <algorithm>
#include <limits>

namespace morva::edge {

namespace {

constexpr std::uint64_t I32_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// The check comes before the append, so a refused length adds nothing to the buffer. A length of
// 2147483647 still passes; 2147483648 is refused, where a plain cast would give a prefix that
// reads back as negative.
std::expected<void, EdgeError> put_length(Bytes& out, std::size_t n, std::string_view what) {
  if (n > I32_MAX)
    return std::unexpected(EdgeError::config(std::string(what) + " too large for the interface buffer"));
  append_be32(out, static_cast<std::uint32_t>(n));
  return {};
}

// Appends to whatever `out` already holds. An error part of the way leaves the count and the
// earlier entries in `out`, so a caller must discard the buffer on failure. Entries follow the
// map's key order, which makes equal maps give equal bytes.
template <class Value, class Put>
std::expected<void, EdgeError> lower_map(const std::map<std::string, Value>& map, Bytes& out, Put put_value) {
  if (auto ok = put_length(out, map.size(), "map"); !ok) return ok;
  for (const auto& [key, value] : map) {
    if (auto ok = put_length(out, key.size(), "key"); !ok) return ok;
    out.insert(out.end(), key.begin(), key.end());
    if (auto ok = put_value(value); !ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<std::array<std::uint8_t, 32>, EdgeError> identity_hash(const EdgeIdentity& identity) {
  auto keys = identity.public_keys();
  MORVA_TRY(keys);
  // Without a post-quantum key the digest covers the classical key alone; with one, the classical
  // key must go first, as swapping the two would change the identity.
  if (!keys->second) return crypto::sha256(keys->first);
  return crypto::sha256_concat({keys->first, *keys->second});
}

std::vector<RoutingRecord> collect_routing_records(std::vector<AnnounceRateEntry> entries,
                                                   std::uint64_t node_now_ms, Timestamp utc_now) {
  std::vector<RoutingRecord> out;
  out.reserve(entries.size());
  for (const AnnounceRateEntry& e : entries) {
    RoutingRecord r;
    r.destination_hash.assign(e.destination_hash.begin(), e.destination_hash.end());
    if (e.blocked_until_ms != 0) {
      const auto until = static_cast<std::int64_t>(std::min(e.blocked_until_ms, I64_MAX));
      const auto now = static_cast<std::int64_t>(std::min(node_now_ms, I64_MAX));
      const std::int64_t d = until - now;  // both within [0, i64 max]: no overflow
      // The span is unsigned, so the sign of `d` picks the direction instead. With until 7000 and
      // now 9000, `d` is -2000 and the wall time is moved back by 2000 ms. If the moved time
      // cannot be represented, `utc_now` stands in for it.
      const auto span = Duration::from_millis(static_cast<std::uint64_t>(d < 0 ? -d : d));
      const Timestamp at = (d < 0 ? utc_now.checked_sub(span) : utc_now.checked_add(span)).value_or(utc_now);
      r.blocked_until = to_rfc3339(at, Rfc3339Form::utc_offset);
    }
    r.violations = e.violations;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<BlackholeInterfaceRecord> collect_blackhole_records(
    std::vector<persist::records::BlackholeRecord> rules) {
  std::vector<BlackholeInterfaceRecord> out;
  out.reserve(rules.size());
  for (persist::records::BlackholeRecord& rule : rules) {
    BlackholeInterfaceRecord r;
    r.identity_hash = rule.identity_hash;
    r.added_at = to_rfc3339(rule.added_at, Rfc3339Form::utc_offset);
    if (rule.until) r.until = to_rfc3339(*rule.until, Rfc3339Form::utc_offset);
    r.reason = std::move(rule.reason);
    // The sign is tested before the cast, because -1 cast to unsigned would read as
    // 18446744073709551615 hits.
    r.hits = rule.hits < 0 ? 0 : static_cast<std::uint64_t>(rule.hits);
    out.push_back(std::move(r));
  }
  return out;
}

std::expected<void, EdgeError> lower_queue_depth(const std::map<std::string, std::uint64_t>& depths,
                                                 Bytes& out) {
  // The lambda writes into the same `out` that lower_map fills, so the value lands directly behind
  // its key. It needs no length prefix, being eight bytes wide for any count.
  return lower_map(depths, out, [&](std::uint64_t v) -> std::expected<void, EdgeError> {
    append_be64(out, v);
    return {};
  });
}

std::expected<void, EdgeError> lower_public_key_map(const std::map<std::string, Bytes>& keys, Bytes& out) {
  return lower_map(keys, out, [&](const Bytes& v) -> std::expected<void, EdgeError> {
    if (auto ok = put_length(out, v.size(), "value"); !ok) return ok;
    out.insert(out.end(), v.begin(), v.end());
    return {};
  });
}

}  // namespace morva::edge
