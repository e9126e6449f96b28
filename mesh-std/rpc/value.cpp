// The RPC value tree: constructors, the total order over values, Dict upkeep and diagnostics.
// Not here: the wire forms (value_msgpack.cpp, value_pickle.cpp).
#include "mesh-std/rpc/value.hpp"

#include "mesh-std/rpc/value_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace morva::mesh {

// Each factory starts from a default value, sets the kind and fills the one field that kind uses;
// the other fields keep their defaults. Readers must therefore check `kind` first: `integer` is 0
// in a String just as it is in Int 0.
RpcValue RpcValue::of_bool(bool b) {
  RpcValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
RpcValue RpcValue::of_int(std::int64_t i) {
  RpcValue v;
  v.kind = Kind::Int;
  v.integer = i;
  return v;
}
RpcValue RpcValue::of_float(double f) {
  RpcValue v;
  v.kind = Kind::Float;
  v.real = f;
  return v;
}
// Copies the viewed bytes, so the value does not depend on the buffer behind the view.
RpcValue RpcValue::of_bytes(ByteView b) {
  RpcValue v;
  v.kind = Kind::Bytes;
  v.bytes.assign(b.begin(), b.end());
  return v;
}
RpcValue RpcValue::of_string(std::string s) {
  RpcValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
RpcValue RpcValue::list(std::vector<RpcValue> items) {
  RpcValue v;
  v.kind = Kind::List;
  v.items = std::move(items);
  return v;
}

namespace {

// Orders two little-endian two's complement numbers that may differ in length. The last byte
// carries the sign, and an empty array counts as zero. Differing signs decide at once; otherwise
// the shorter number is read as if padded with its sign byte, so FF and FF FF both mean -1 and
// compare equal.
int compare_bigint(const Bytes& a, const Bytes& b) {
  const bool na = !a.empty() && (a.back() & 0x80);
  const bool nb = !b.empty() && (b.back() & 0x80);
  if (na != nb) return na ? -1 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  const std::uint8_t fill = na ? 0xFF : 0x00;
  // Runs from the most significant byte down, so the first difference decides. Once the signs
  // agree, unsigned byte order is numeric order too: FE (-2) sorts below FF (-1).
  for (std::size_t i = n; i-- > 0;) {
    const std::uint8_t x = i < a.size() ? a[i] : fill;
    const std::uint8_t y = i < b.size() ? b[i] : fill;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Needs nothing but `<`. For byte vectors and strings that is lexicographic order, with a prefix
// sorting before the longer value.
template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The first differing element decides, then the length: [1, 2] sorts before [1, 2, 0], which sorts
// before [1, 3].
int compare_sequences(const std::vector<RpcValue>& a, const std::vector<RpcValue>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare(a[i], b[i]); c != 0) return c;
  }
  return three_way(a.size(), b.size());
}

}  // namespace

int compare(const RpcValue& a, const RpcValue& b) {
  // Values of different kinds are never equal, so Int(1), Bool(true) and Float(1.0) are three
  // separate Dict keys. Reordering the Kind enum would change the sort order of every Dict and Set
  // with mixed kinds.
  if (a.kind != b.kind) return three_way(static_cast<int>(a.kind), static_cast<int>(b.kind));
  switch (a.kind) {
    case RpcValue::Kind::None:
      return 0;
    case RpcValue::Kind::Bool:
      return three_way(a.boolean, b.boolean);
    case RpcValue::Kind::Int:
      return three_way(a.integer, b.integer);
    case RpcValue::Kind::BigInt:
      return compare_bigint(a.bytes, b.bytes);
    case RpcValue::Kind::Float:
      // `<` is false both ways for NaN, which would make it equal to every number and break
      // sorting. Here NaN equals NaN and sorts after all numbers.
      if (std::isnan(a.real) || std::isnan(b.real)) return three_way(std::isnan(a.real), std::isnan(b.real));
      return three_way(a.real, b.real);
    case RpcValue::Kind::Bytes:
      return three_way(a.bytes, b.bytes);
    case RpcValue::Kind::String:
      return three_way(a.text, b.text);
    case RpcValue::Kind::List:
    case RpcValue::Kind::Tuple:
    case RpcValue::Kind::Set:
    case RpcValue::Kind::FrozenSet:
      return compare_sequences(a.items, b.items);
    case RpcValue::Kind::Dict: {
      // Walks both member lists in step, key before value. This gives a meaningful answer only
      // when both Dicts are sorted with unique keys.
      const std::size_t n = std::min(a.members.size(), b.members.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare(a.members[i].first, b.members[i].first); c != 0) return c;
        if (int c = compare(a.members[i].second, b.members[i].second); c != 0) return c;
      }
      return three_way(a.members.size(), b.members.size());
    }
  }
  return 0;
}

void RpcValue::set(RpcValue key, RpcValue value) {
  // A binary search, so `members` must already be in order; members filled in directly need
  // normalise_members first.
  auto it = std::lower_bound(members.begin(), members.end(), key, [](const auto& member, const RpcValue& k) {
    return compare(member.first, k) < 0;
  });
  if (it != members.end() && compare(it->first, key) == 0) {
    it->second = std::move(value);
    return;
  }
  members.insert(it, {std::move(key), std::move(value)});
}

const RpcValue* RpcValue::get(std::string_view key) const {
  // Matches String keys only: a Bytes key with the same content is passed over. The result points
  // into `members`, so a later set() can invalidate it.
  for (const auto& [k, v] : members) {
    if (k.kind == Kind::String && k.text == key) return &v;
  }
  return nullptr;
}

bool RpcValue::is_key() const {
  switch (kind) {
    case Kind::List:
    case Kind::Set:
    case Kind::Dict:
      return false;
    case Kind::Tuple:
    case Kind::FrozenSet:
      // A Tuple or FrozenSet is hashable only if all it holds is, at any depth: (1, [2]) is
      // refused, while an empty tuple passes.
      return std::ranges::all_of(items, [](const RpcValue& v) { return v.is_key(); });
    default:
      return true;
  }
}

std::string RpcValue::debug_text() const {
  auto join = [](const std::vector<RpcValue>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += items[i].debug_text();
    }
    return out;
  };
  switch (kind) {
    case Kind::None:
      return "None";
    case Kind::Bool:
      return boolean ? "Bool(true)" : "Bool(false)";
    case Kind::Int:
      return fmt::format("Int({})", integer);
    case Kind::BigInt:
      return fmt::format("BigInt({} bytes)", bytes.size());
    case Kind::Float:
      return fmt::format("Float({})", real);
    case Kind::Bytes: {
      std::string out = "Bytes([";
      for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
      return out + "])";
    }
    case Kind::String:
      return "String(\"" + text + "\")";
    case Kind::List:
      return "List([" + join(items) + "])";
    case Kind::Tuple:
      return "Tuple([" + join(items) + "])";
    case Kind::Set:
      return "Set([" + join(items) + "])";
    case Kind::FrozenSet:
      return "FrozenSet([" + join(items) + "])";
    case Kind::Dict: {
      std::string out = "Dict({";
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ", ";
        out += members[i].first.debug_text() + ": " + members[i].second.debug_text();
      }
      return out + "})";
    }
  }
  return "None";
}

namespace rpc_detail {

// Sorts members by key, keeping the last of equal keys: one sort for a whole batch, where
// inserting one member at a time into the sorted vector would take quadratic time.
void normalise_members(std::vector<std::pair<RpcValue, RpcValue>>& members) {
  // The sort must be stable: equal keys keep their arrival order, which is what makes "the last
  // one" below the latest one.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    const auto next = std::next(it);
    // Skips a member while its successor has the same key. For a=1, a=2, b=3 the first is skipped,
    // a=2 moves to slot 0 and b=3 to slot 1, and the erase drops the leftover slot.
    if (next != members.end() && compare(it->first, next->first) == 0) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members.erase(out, members.end());
}

// Sorts set elements and drops repeats.
void normalise_elements(std::vector<RpcValue>& items) {
  // Stability does not matter here, since one of several equal elements survives; unique() needs
  // the sort to bring them together.
  std::sort(items.begin(), items.end(),
            [](const RpcValue& a, const RpcValue& b) { return compare(a, b) < 0; });
  items.erase(std::unique(items.begin(), items.end(),
                          [](const RpcValue& a, const RpcValue& b) { return compare(a, b) == 0; }),
              items.end());
}

}  // namespace rpc_detail

using rpc_detail::normalise_members;

RpcValue dict_from_pairs(std::vector<std::pair<RpcValue, RpcValue>> pairs) {
  RpcValue dict = RpcValue::dict();
  dict.members = std::move(pairs);
  normalise_members(dict.members);
  return dict;
}

}  // namespace morva::mesh
