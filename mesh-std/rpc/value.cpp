// The RPC value tree: ordering, Dict upkeep, diagnostics, and the MessagePack and pickle codecs.
//
// Invariants: readers never read past their input, check every length against what is left
// before allocating, and bound depth and tree size; the pickle reader knows only data opcodes.
#include "mesh-std/rpc/value.hpp"

#include "base/try.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

namespace morva::mesh {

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

int compare_bigint(const Bytes& a, const Bytes& b) {
  const bool na = !a.empty() && (a.back() & 0x80);
  const bool nb = !b.empty() && (b.back() & 0x80);
  if (na != nb) return na ? -1 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  const std::uint8_t fill = na ? 0xFF : 0x00;
  for (std::size_t i = n; i-- > 0;) {
    const std::uint8_t x = i < a.size() ? a[i] : fill;
    const std::uint8_t y = i < b.size() ? b[i] : fill;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_sequences(const std::vector<RpcValue>& a, const std::vector<RpcValue>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare(a[i], b[i]); c != 0) return c;
  }
  return three_way(a.size(), b.size());
}

}  // namespace

int compare(const RpcValue& a, const RpcValue& b) {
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

namespace {

// Sorts members by key, keeping the last of equal keys: one sort for a whole batch, where
// inserting one member at a time into the sorted vector would take quadratic time.
void normalise_members(std::vector<std::pair<RpcValue, RpcValue>>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    const auto next = std::next(it);
    if (next != members.end() && compare(it->first, next->first) == 0) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members.erase(out, members.end());
}

// Sorts set elements and drops repeats.
void normalise_elements(std::vector<RpcValue>& items) {
  std::sort(items.begin(), items.end(),
            [](const RpcValue& a, const RpcValue& b) { return compare(a, b) < 0; });
  items.erase(std::unique(items.begin(), items.end(),
                          [](const RpcValue& a, const RpcValue& b) { return compare(a, b) == 0; }),
              items.end());
}

// What one decode may still build, in the units of RPC_NODE_COST.
class Budget {
 public:
  explicit Budget(std::size_t left) : left_(left) {}
  [[nodiscard]] bool fits(std::size_t cost) const { return cost <= left_; }
  // Takes `cost` when that much is left; otherwise takes nothing and says so.
  [[nodiscard]] bool take(std::size_t cost) {
    if (cost > left_) return false;
    left_ -= cost;
    return true;
  }

 private:
  std::size_t left_;
};

}  // namespace

RpcValue dict_from_pairs(std::vector<std::pair<RpcValue, RpcValue>> pairs) {
  RpcValue dict = RpcValue::dict();
  dict.members = std::move(pairs);
  normalise_members(dict.members);
  return dict;
}

// ---- MessagePack -----------------------------------------------------------------------------------

namespace {

class MsgpackReader {
 public:
  MsgpackReader(ByteView in, std::size_t budget) : in_(in), budget_(budget) {}

  // Parses one value; decode errors stop it, conversion errors are noted and parsing goes on.
  std::optional<RpcValue> value(std::size_t depth) {
    if (depth > RPC_MAX_DEPTH) return fail("nesting limit exceeded");
    if (!budget_.take(RPC_NODE_COST)) return too_large();
    auto marker = byte();
    if (!marker) return std::nullopt;
    const std::uint8_t m = *marker;
    if (m <= 0x7F) return RpcValue::of_int(m);
    if (m >= 0xE0) return RpcValue::of_int(static_cast<std::int8_t>(m));
    if ((m & 0xF0) == 0x80) return map(m & 0x0F, depth);
    if ((m & 0xF0) == 0x90) return array(m & 0x0F, depth);
    if ((m & 0xE0) == 0xA0) return str(m & 0x1F);
    switch (m) {
      case 0xC0:
        return RpcValue::none();
      case 0xC2:
        return RpcValue::of_bool(false);
      case 0xC3:
        return RpcValue::of_bool(true);
      case 0xC4:
        return bin_with(1);
      case 0xC5:
        return bin_with(2);
      case 0xC6:
        return bin_with(4);
      case 0xC7:
        return ext_with(1, 0);
      case 0xC8:
        return ext_with(2, 0);
      case 0xC9:
        return ext_with(4, 0);
      case 0xCA: {
        auto bits = be(4);
        if (!bits) return std::nullopt;
        return RpcValue::of_float(std::bit_cast<float>(static_cast<std::uint32_t>(*bits)));
      }
      case 0xCB: {
        auto bits = be(8);
        if (!bits) return std::nullopt;
        return RpcValue::of_float(std::bit_cast<double>(*bits));
      }
      case 0xCC:
        return uint_with(1);
      case 0xCD:
        return uint_with(2);
      case 0xCE:
        return uint_with(4);
      case 0xCF:
        return uint_with(8);
      case 0xD0:
        return int_with(1);
      case 0xD1:
        return int_with(2);
      case 0xD2:
        return int_with(4);
      case 0xD3:
        return int_with(8);
      case 0xD4:
        return ext_with(0, 1);
      case 0xD5:
        return ext_with(0, 2);
      case 0xD6:
        return ext_with(0, 4);
      case 0xD7:
        return ext_with(0, 8);
      case 0xD8:
        return ext_with(0, 16);
      case 0xD9: {
        auto n = be(1);
        return n ? str(static_cast<std::size_t>(*n)) : std::nullopt;
      }
      case 0xDA: {
        auto n = be(2);
        return n ? str(static_cast<std::size_t>(*n)) : std::nullopt;
      }
      case 0xDB: {
        auto n = be(4);
        return n ? str(static_cast<std::size_t>(*n)) : std::nullopt;
      }
      case 0xDC: {
        auto n = be(2);
        return n ? array(static_cast<std::size_t>(*n), depth) : std::nullopt;
      }
      case 0xDD: {
        auto n = be(4);
        return n ? array(static_cast<std::size_t>(*n), depth) : std::nullopt;
      }
      case 0xDE: {
        auto n = be(2);
        return n ? map(static_cast<std::size_t>(*n), depth) : std::nullopt;
      }
      case 0xDF: {
        auto n = be(4);
        return n ? map(static_cast<std::size_t>(*n), depth) : std::nullopt;
      }
      default:
        return fail("invalid marker byte");
    }
  }

  std::optional<std::string> decode_error;
  std::optional<std::string> conversion_error;

 private:
  std::optional<RpcValue> fail(std::string text) {
    decode_error = std::move(text);
    return std::nullopt;
  }
  std::optional<RpcValue> too_large() { return fail("value too large"); }
  void note(const char* text) {
    if (!conversion_error) conversion_error = text;
  }
  std::optional<std::uint8_t> byte() {
    if (pos_ >= in_.size()) {
      decode_error = "unexpected end of input";
      return std::nullopt;
    }
    return in_[pos_++];
  }
  std::optional<std::uint64_t> be(std::size_t n) {
    if (in_.size() - pos_ < n) {
      decode_error = "unexpected end of input";
      return std::nullopt;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }
  std::optional<ByteView> take(std::size_t n) {
    if (in_.size() - pos_ < n) {
      decode_error = "unexpected end of input";
      return std::nullopt;
    }
    ByteView out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<RpcValue> uint_with(std::size_t n) {
    auto v = be(n);
    if (!v) return std::nullopt;
    RpcValue out = RpcValue::of_int(static_cast<std::int64_t>(*v));
    if (n == 8 && *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out.boolean = true;
    return out;  // `boolean` marks an unsigned value past i64 for the key rule
  }
  std::optional<RpcValue> int_with(std::size_t n) {
    auto v = be(n);
    if (!v) return std::nullopt;
    const unsigned shift = static_cast<unsigned>(64 - 8 * n);
    return RpcValue::of_int(static_cast<std::int64_t>(*v << shift) >> shift);
  }
  std::optional<RpcValue> str(std::size_t n) {
    auto bytes = take(n);
    if (!bytes) return std::nullopt;
    if (!budget_.take(n)) return too_large();
    std::string text(bytes->begin(), bytes->end());
    if (!is_valid_utf8(text)) note("non-utf8 msgpack string");
    RpcValue v = RpcValue::of_string(std::move(text));
    return v;
  }
  std::optional<RpcValue> bin_with(std::size_t n) {
    auto length = be(n);
    if (!length) return std::nullopt;
    auto bytes = take(static_cast<std::size_t>(*length));
    if (!bytes) return std::nullopt;
    if (!budget_.take(bytes->size())) return too_large();
    return RpcValue::of_bytes(*bytes);
  }
  std::optional<RpcValue> ext_with(std::size_t length_bytes, std::size_t fixed) {
    std::size_t length = fixed;
    if (length_bytes) {
      auto n = be(length_bytes);
      if (!n) return std::nullopt;
      length = static_cast<std::size_t>(*n);
    }
    if (!take(1) || !take(length)) return std::nullopt;
    note("unexpected msgpack ext type");
    return RpcValue::none();
  }
  std::optional<RpcValue> array(std::size_t n, std::size_t depth) {
    if (n > in_.size() - pos_) return fail("unexpected end of input");  // each element takes a byte
    if (!budget_.fits(n * RPC_NODE_COST)) return too_large();           // before the reservation
    RpcValue out;
    out.kind = RpcValue::Kind::List;
    out.items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto element = value(depth + 1);
      if (!element) return std::nullopt;
      out.items.push_back(std::move(*element));
    }
    return out;
  }
  std::optional<RpcValue> map(std::size_t n, std::size_t depth) {
    if (n > (in_.size() - pos_) / 2) return fail("unexpected end of input");
    if (!budget_.fits(2 * n * RPC_NODE_COST)) return too_large();
    RpcValue out = RpcValue::dict();
    out.members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t key_start = pos_;
      auto key = value(depth + 1);
      if (!key) return std::nullopt;
      const std::uint8_t marker = in_[key_start];
      const bool is_str = (marker & 0xE0) == 0xA0 || marker == 0xD9 || marker == 0xDA || marker == 0xDB;
      switch (key->kind) {
        case RpcValue::Kind::Bool:
        case RpcValue::Kind::Bytes:
          break;
        case RpcValue::Kind::Int:
          if (key->boolean) note("msgpack integer key out of range");
          key->boolean = false;
          break;
        case RpcValue::Kind::String:
          if (is_str && !is_valid_utf8(key->text)) {
            // the value rule noted a string error; the key rule has its own text
            if (conversion_error && *conversion_error == "non-utf8 msgpack string") conversion_error.reset();
            note("non-utf8 msgpack key");
          }
          break;
        default:
          note("unsupported msgpack map key");
      }
      auto member = value(depth + 1);
      if (!member) return std::nullopt;
      if (member->kind == RpcValue::Kind::Int) member->boolean = false;
      out.members.emplace_back(std::move(*key), std::move(*member));
    }
    normalise_members(out.members);
    return out;
  }

  ByteView in_;
  std::size_t pos_ = 0;
  Budget budget_;
};

void clear_unsigned_marks(RpcValue& v) {
  if (v.kind == RpcValue::Kind::Int) v.boolean = false;
  for (RpcValue& item : v.items) clear_unsigned_marks(item);
  for (auto& [k, m] : v.members) clear_unsigned_marks(m);
}

void put_be(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_length(Bytes& out, std::size_t n, std::uint8_t fix_base, std::size_t fix_limit, std::uint8_t m8,
                std::uint8_t m16, std::uint8_t m32) {
  if (n < fix_limit) {
    out.push_back(static_cast<std::uint8_t>(fix_base | n));
  } else if (m8 != 0 && n <= 0xFF) {
    out.push_back(m8);
    put_be(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(m16);
    put_be(out, n, 2);
  } else {
    out.push_back(m32);
    put_be(out, n, 4);
  }
}

void put_int(Bytes& out, std::int64_t v) {
  if (v >= 0) {
    if (v <= 0x7F) {
      out.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFF) {
      out.push_back(0xCC), put_be(out, static_cast<std::uint64_t>(v), 1);
    } else if (v <= 0xFFFF) {
      out.push_back(0xCD), put_be(out, static_cast<std::uint64_t>(v), 2);
    } else if (v <= 0xFFFFFFFFLL) {
      out.push_back(0xCE), put_be(out, static_cast<std::uint64_t>(v), 4);
    } else {
      out.push_back(0xCF), put_be(out, static_cast<std::uint64_t>(v), 8);
    }
    return;
  }
  if (v >= -32) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v >= -128) {
    out.push_back(0xD0), put_be(out, static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768) {
    out.push_back(0xD1), put_be(out, static_cast<std::uint64_t>(v), 2);
  } else if (v >= -2147483648LL) {
    out.push_back(0xD2), put_be(out, static_cast<std::uint64_t>(v), 4);
  } else {
    out.push_back(0xD3), put_be(out, static_cast<std::uint64_t>(v), 8);
  }
}

std::expected<void, std::string> encode_msgpack(Bytes& out, const RpcValue& v) {
  switch (v.kind) {
    case RpcValue::Kind::None:
      out.push_back(0xC0);
      return {};
    case RpcValue::Kind::Bool:
      out.push_back(v.boolean ? 0xC3 : 0xC2);
      return {};
    case RpcValue::Kind::Int:
      put_int(out, v.integer);
      return {};
    case RpcValue::Kind::Float:
      out.push_back(0xCB);
      put_be(out, std::bit_cast<std::uint64_t>(v.real), 8);
      return {};
    case RpcValue::Kind::Bytes:
      put_length(out, v.bytes.size(), 0, 0, 0xC4, 0xC5, 0xC6);
      out.insert(out.end(), v.bytes.begin(), v.bytes.end());
      return {};
    case RpcValue::Kind::String:
      put_length(out, v.text.size(), 0xA0, 32, 0xD9, 0xDA, 0xDB);
      out.insert(out.end(), v.text.begin(), v.text.end());
      return {};
    case RpcValue::Kind::List:
    case RpcValue::Kind::Tuple:
      put_length(out, v.items.size(), 0x90, 16, 0, 0xDC, 0xDD);
      for (const RpcValue& item : v.items) {
        if (auto r = encode_msgpack(out, item); !r) return r;
      }
      return {};
    case RpcValue::Kind::Dict:
      put_length(out, v.members.size(), 0x80, 16, 0, 0xDE, 0xDF);
      for (const auto& [key, member] : v.members) {
        switch (key.kind) {
          case RpcValue::Kind::Bool:
          case RpcValue::Kind::Int:
          case RpcValue::Kind::Bytes:
          case RpcValue::Kind::String:
            break;
          default:
            return std::unexpected("unsupported msgpack map key: " + key.debug_text());
        }
        if (auto r = encode_msgpack(out, key); !r) return r;
        if (auto r = encode_msgpack(out, member); !r) return r;
      }
      return {};
    default:
      return std::unexpected("cannot msgpack-encode response value: " + v.debug_text());
  }
}

}  // namespace

std::expected<RpcValue, std::string> msgpack_decode(ByteView body, std::size_t budget) {
  MsgpackReader reader(body, budget);
  auto value = reader.value(0);
  if (!value || reader.decode_error) {
    return std::unexpected("msgpack decode: " + reader.decode_error.value_or("invalid input"));
  }
  if (reader.conversion_error) return std::unexpected(*reader.conversion_error);
  clear_unsigned_marks(*value);
  return std::move(*value);
}

std::expected<Bytes, std::string> msgpack_encode(const RpcValue& value) {
  Bytes out;
  MORVA_TRY(encode_msgpack(out, value));
  return out;
}

// ---- Pickle ----------------------------------------------------------------------------------------

namespace {

struct Item {
  RpcValue value;
  std::size_t depth = 0;
  std::size_t cost = RPC_NODE_COST;  // what a copy of the value costs the budget
  bool is_mark = false;
  bool unsorted = false;  // a Dict or Set filled since it was last put in order
};

class PickleReader {
 public:
  PickleReader(ByteView in, std::size_t budget) : in_(in), budget_(budget) {}

  std::expected<RpcValue, std::string> run() {
    for (;;) {
      if (pos_ >= in_.size()) return std::unexpected("pickle data was truncated");
      const std::uint8_t op = in_[pos_++];
      if (op == '.') {
        if (stack_.size() != 1 || stack_[0].is_mark) return std::unexpected("invalid stack at STOP");
        settle(stack_[0]);
        return std::move(stack_[0].value);
      }
      MORVA_TRY(step(op));
    }
  }

 private:
  using Result = std::expected<void, std::string>;

  std::expected<ByteView, std::string> take(std::size_t n) {
    if (in_.size() - pos_ < n) return std::unexpected("pickle data was truncated");
    ByteView out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::expected<std::uint64_t, std::string> le(std::size_t n) {
    auto bytes = take(n);
    MORVA_TRY(bytes);
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | (*bytes)[i];
    return v;
  }
  std::expected<std::string, std::string> line() {
    const auto begin = in_.begin() + static_cast<std::ptrdiff_t>(pos_);
    auto end = std::find(begin, in_.end(), std::uint8_t{'\n'});
    if (end == in_.end()) return std::unexpected("pickle data was truncated");
    std::string out(begin, end);
    pos_ += out.size() + 1;
    return out;
  }

  // Every node, byte and copy is paid for before it is built.
  Result charge(std::size_t cost) {
    if (!budget_.take(cost)) return std::unexpected("pickle value too large");
    return {};
  }
  // Places a value that is already paid for.
  Result place(RpcValue v, std::size_t depth, std::size_t cost) {
    if (depth > RPC_MAX_DEPTH) return std::unexpected("pickle nesting too deep");
    stack_.push_back(Item{std::move(v), depth, cost, false, false});
    return {};
  }
  // A new node without children.
  Result push(RpcValue v, std::size_t payload = 0) {
    if (auto paid = charge(RPC_NODE_COST + payload); !paid) return paid;
    return place(std::move(v), 0, RPC_NODE_COST + payload);
  }
  // A copy of `item` (settled), paid for in full.
  Result push_copy(const Item& item) {
    if (auto paid = charge(item.cost); !paid) return paid;
    return place(item.value, item.depth, item.cost);
  }
  // Puts a Dict's members or a Set's elements in order once, before the value is read or copied.
  static void settle(Item& item) {
    if (!item.unsorted) return;
    if (item.value.kind == RpcValue::Kind::Dict) {
      normalise_members(item.value.members);
    } else {
      normalise_elements(item.value.items);
    }
    item.unsorted = false;
  }
  std::expected<Item, std::string> pop() {
    if (stack_.empty() || stack_.back().is_mark) return std::unexpected("stack underflow");
    Item out = std::move(stack_.back());
    stack_.pop_back();
    settle(out);
    return out;
  }
  // Items above the topmost mark (the mark removed).
  std::expected<std::vector<Item>, std::string> pop_mark() {
    auto mark = std::find_if(stack_.rbegin(), stack_.rend(), [](const Item& i) { return i.is_mark; });
    if (mark == stack_.rend()) return std::unexpected("could not find MARK");
    const auto first = mark.base();
    std::vector<Item> items(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
    stack_.erase(first - 1, stack_.end());
    for (Item& item : items) settle(item);
    return items;
  }
  Item* top() { return stack_.empty() || stack_.back().is_mark ? nullptr : &stack_.back(); }

  static void adopt(Item& container, const Item& child) {
    container.depth = std::max(container.depth, child.depth + 1);
    container.cost += child.cost;
  }

  Result add_to_list(std::vector<Item> items) {
    Item* list = top();
    if (list == nullptr || list->value.kind != RpcValue::Kind::List)
      return std::unexpected("APPEND to non-list");
    for (Item& item : items) {
      adopt(*list, item);
      list->value.items.push_back(std::move(item.value));
    }
    if (list->depth > RPC_MAX_DEPTH) return std::unexpected("pickle nesting too deep");
    return {};
  }
  Result add_to_dict(std::vector<Item> items) {
    if (items.size() % 2 != 0) return std::unexpected("odd number of items for SETITEMS");
    Item* dict = top();
    if (dict == nullptr || dict->value.kind != RpcValue::Kind::Dict)
      return std::unexpected("SETITEM to non-dict");
    for (std::size_t i = 0; i < items.size(); i += 2) {
      if (!items[i].value.is_key()) return std::unexpected("unhashable dict key");
      adopt(*dict, items[i]);
      adopt(*dict, items[i + 1]);
      dict->value.members.emplace_back(std::move(items[i].value), std::move(items[i + 1].value));
    }
    dict->unsorted = true;
    if (dict->depth > RPC_MAX_DEPTH) return std::unexpected("pickle nesting too deep");
    return {};
  }
  Result add_to_set(std::vector<Item> items, Item& set) {
    for (Item& item : items) {
      if (!item.value.is_key()) return std::unexpected("unhashable set element");
      adopt(set, item);
      set.value.items.push_back(std::move(item.value));
    }
    set.unsorted = true;
    if (set.depth > RPC_MAX_DEPTH) return std::unexpected("pickle nesting too deep");
    return {};
  }
  Result make_frozenset(std::vector<Item> items) {
    if (auto paid = charge(RPC_NODE_COST); !paid) return paid;  // the elements are paid for
    Item set;
    set.value.kind = RpcValue::Kind::FrozenSet;
    if (auto added = add_to_set(std::move(items), set); !added) return added;
    settle(set);
    return place(std::move(set.value), set.depth, set.cost);
  }
  Result make_tuple(std::vector<Item> items) {
    if (auto paid = charge(RPC_NODE_COST); !paid) return paid;  // the elements are paid for
    RpcValue tuple;
    tuple.kind = RpcValue::Kind::Tuple;
    std::size_t depth = 0, cost = RPC_NODE_COST;
    for (Item& item : items) {
      depth = std::max(depth, item.depth + 1);
      cost += item.cost;
      tuple.items.push_back(std::move(item.value));
    }
    return place(std::move(tuple), depth, cost);
  }
  Result push_bytes(std::size_t n, bool text) {
    auto bytes = take(n);
    MORVA_TRY(bytes);
    if (auto paid = charge(RPC_NODE_COST + n); !paid) return paid;
    if (!text) return place(RpcValue::of_bytes(*bytes), 0, RPC_NODE_COST + n);
    std::string s(bytes->begin(), bytes->end());
    if (!is_valid_utf8(s)) return std::unexpected("invalid UTF-8 in string");
    return place(RpcValue::of_string(std::move(s)), 0, RPC_NODE_COST + n);
  }
  Result push_long(ByteView le_bytes) {
    if (le_bytes.empty()) return push(RpcValue::of_int(0));
    if (le_bytes.size() <= 8) {
      std::uint64_t v = 0;
      for (std::size_t i = le_bytes.size(); i-- > 0;) v = (v << 8) | le_bytes[i];
      const unsigned shift = static_cast<unsigned>(64 - 8 * le_bytes.size());
      return push(RpcValue::of_int(static_cast<std::int64_t>(v << shift) >> shift));
    }
    if (auto paid = charge(RPC_NODE_COST + le_bytes.size()); !paid) return paid;
    RpcValue big;
    big.kind = RpcValue::Kind::BigInt;
    big.bytes.assign(le_bytes.begin(), le_bytes.end());
    return place(std::move(big), 0, RPC_NODE_COST + le_bytes.size());
  }
  // The memo keeps its own copy, which costs what the value costs.
  Result memo_put(std::uint64_t index) {
    Item* item = top();
    if (item == nullptr) return std::unexpected("memo of an empty stack");
    if (memo_.size() > 100000 && !memo_.contains(index)) return std::unexpected("memo too large");
    settle(*item);
    if (auto paid = charge(item->cost); !paid) return paid;
    memo_[index] = *item;
    return {};
  }
  Result memo_get(std::uint64_t index) {
    auto it = memo_.find(index);
    if (it == memo_.end()) return std::unexpected("memo value not found");
    return push_copy(it->second);
  }

  Result step(std::uint8_t op) {
    switch (op) {
      case 0x80:
      case 0x95: {
        auto skipped = take(op == 0x80 ? 1 : 8);
        MORVA_TRY(skipped);
        return {};
      }
      case 'N':
        return push(RpcValue::none());
      case 0x88:
        return push(RpcValue::of_bool(true));
      case 0x89:
        return push(RpcValue::of_bool(false));
      case 'J': {
        auto v = le(4);
        MORVA_TRY(v);
        return push(RpcValue::of_int(static_cast<std::int32_t>(*v)));
      }
      case 'K': {
        auto v = le(1);
        MORVA_TRY(v);
        return push(RpcValue::of_int(static_cast<std::int64_t>(*v)));
      }
      case 'M': {
        auto v = le(2);
        MORVA_TRY(v);
        return push(RpcValue::of_int(static_cast<std::int64_t>(*v)));
      }
      case 'I':
      case 'L': {
        auto text = line();
        MORVA_TRY(text);
        std::string digits = *text;
        if (op == 'L' && !digits.empty() && digits.back() == 'L') digits.pop_back();
        if (op == 'I' && (digits == "00" || digits == "01")) return push(RpcValue::of_bool(digits == "01"));
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc{} || ptr != digits.data() + digits.size())
          return std::unexpected("invalid integer literal");
        return push(RpcValue::of_int(v));
      }
      case 0x8a: {
        auto n = le(1);
        MORVA_TRY(n);
        auto bytes = take(static_cast<std::size_t>(*n));
        MORVA_TRY(bytes);
        return push_long(*bytes);
      }
      case 0x8b: {
        auto n = le(4);
        MORVA_TRY(n);
        auto bytes = take(static_cast<std::size_t>(*n));
        MORVA_TRY(bytes);
        return push_long(*bytes);
      }
      case 'G': {
        auto bytes = take(8);
        MORVA_TRY(bytes);
        std::uint64_t v = 0;
        for (std::uint8_t b : *bytes) v = (v << 8) | b;
        return push(RpcValue::of_float(std::bit_cast<double>(v)));
      }
      case 'F': {
        auto text = line();
        MORVA_TRY(text);
        double v = 0;
        auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
        if (ec != std::errc{}) return std::unexpected("invalid float literal");
        return push(RpcValue::of_float(v));
      }
      case 'C': {
        auto n = le(1);
        return n ? push_bytes(static_cast<std::size_t>(*n), false) : std::unexpected(n.error());
      }
      case 'B': {
        auto n = le(4);
        return n ? push_bytes(static_cast<std::size_t>(*n), false) : std::unexpected(n.error());
      }
      case 0x8e:
      case 0x96: {
        auto n = le(8);
        return n ? push_bytes(static_cast<std::size_t>(std::min<std::uint64_t>(*n, in_.size())), false)
                 : std::unexpected(n.error());
      }
      case 0x8c: {
        auto n = le(1);
        return n ? push_bytes(static_cast<std::size_t>(*n), true) : std::unexpected(n.error());
      }
      case 'X': {
        auto n = le(4);
        return n ? push_bytes(static_cast<std::size_t>(*n), true) : std::unexpected(n.error());
      }
      case 0x8d: {
        auto n = le(8);
        return n ? push_bytes(static_cast<std::size_t>(std::min<std::uint64_t>(*n, in_.size())), true)
                 : std::unexpected(n.error());
      }
      case ']':
        return push(RpcValue::list({}));
      case 'l': {
        auto items = pop_mark();
        MORVA_TRY(items);
        if (auto r = push(RpcValue::list({})); !r) return r;
        return add_to_list(std::move(*items));
      }
      case 'a': {
        auto item = pop();
        MORVA_TRY(item);
        std::vector<Item> one;
        one.push_back(std::move(*item));
        return add_to_list(std::move(one));
      }
      case 'e': {
        auto items = pop_mark();
        MORVA_TRY(items);
        return add_to_list(std::move(*items));
      }
      case ')': {
        RpcValue tuple;
        tuple.kind = RpcValue::Kind::Tuple;
        return push(std::move(tuple));
      }
      case 't': {
        auto items = pop_mark();
        MORVA_TRY(items);
        return make_tuple(std::move(*items));
      }
      case 0x85:
      case 0x86:
      case 0x87: {
        const std::size_t n = op - 0x84u;
        if (stack_.size() < n) return std::unexpected("stack underflow");
        std::vector<Item> items;
        for (std::size_t i = 0; i < n; ++i) {
          auto item = pop();
          MORVA_TRY(item);
          items.insert(items.begin(), std::move(*item));
        }
        return make_tuple(std::move(items));
      }
      case '}':
        return push(RpcValue::dict());
      case 'd': {
        auto items = pop_mark();
        MORVA_TRY(items);
        if (auto r = push(RpcValue::dict()); !r) return r;
        return add_to_dict(std::move(*items));
      }
      case 's': {
        auto value = pop();
        MORVA_TRY(value);
        auto key = pop();
        MORVA_TRY(key);
        std::vector<Item> pair;
        pair.push_back(std::move(*key));
        pair.push_back(std::move(*value));
        return add_to_dict(std::move(pair));
      }
      case 'u': {
        auto items = pop_mark();
        MORVA_TRY(items);
        return add_to_dict(std::move(*items));
      }
      case 0x8f: {
        RpcValue set;
        set.kind = RpcValue::Kind::Set;
        return push(std::move(set));
      }
      case 0x90: {
        auto items = pop_mark();
        MORVA_TRY(items);
        Item* set = top();
        if (set == nullptr || set->value.kind != RpcValue::Kind::Set)
          return std::unexpected("ADDITEMS to non-set");
        return add_to_set(std::move(*items), *set);
      }
      case 0x91: {
        auto items = pop_mark();
        MORVA_TRY(items);
        return make_frozenset(std::move(*items));
      }
      case '(': {
        if (auto paid = charge(RPC_NODE_COST); !paid) return paid;
        stack_.push_back(Item{{}, 0, 0, true, false});
        return {};
      }
      case '0':
        if (stack_.empty()) return std::unexpected("stack underflow");
        stack_.pop_back();
        return {};
      case '1': {
        auto dropped = pop_mark();
        MORVA_TRY(dropped);
        return {};
      }
      case '2': {
        Item* item = top();
        if (item == nullptr) return std::unexpected("stack underflow");
        settle(*item);
        if (auto paid = charge(item->cost); !paid) return paid;
        RpcValue copy = item->value;  // taken before the stack can grow
        return place(std::move(copy), item->depth, item->cost);
      }
      case 'p': {
        auto text = line();
        MORVA_TRY(text);
        std::uint64_t index = 0;
        auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), index);
        if (ec != std::errc{}) return std::unexpected("invalid memo key");
        return memo_put(index);
      }
      case 'q': {
        auto v = le(1);
        return v ? memo_put(*v) : std::unexpected(v.error());
      }
      case 'r': {
        auto v = le(4);
        return v ? memo_put(*v) : std::unexpected(v.error());
      }
      case 0x94:
        return memo_put(memo_.size());
      case 'g': {
        auto text = line();
        MORVA_TRY(text);
        std::uint64_t index = 0;
        auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), index);
        if (ec != std::errc{}) return std::unexpected("invalid memo key");
        return memo_get(index);
      }
      case 'h': {
        auto v = le(1);
        return v ? memo_get(*v) : std::unexpected(v.error());
      }
      case 'j': {
        auto v = le(4);
        return v ? memo_get(*v) : std::unexpected(v.error());
      }
      default:
        // Globals, reduce/build/object construction, extensions, persistent ids, buffers: never.
        return std::unexpected(fmt::format("unsupported pickle opcode 0x{:02x}", op));
    }
  }

  ByteView in_;
  std::size_t pos_ = 0;
  std::vector<Item> stack_;
  std::map<std::uint64_t, Item> memo_;
  Budget budget_;
};

void put_le(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::expected<void, std::string> write_pickle(Bytes& out, const RpcValue& v, std::size_t depth) {
  if (depth > RPC_MAX_DEPTH) return std::unexpected("value nested too deep");
  switch (v.kind) {
    case RpcValue::Kind::None:
      out.push_back('N');
      return {};
    case RpcValue::Kind::Bool:
      out.push_back(v.boolean ? 0x88 : 0x89);
      return {};
    case RpcValue::Kind::Int:
      if (v.integer >= 0 && v.integer <= 0xFF) {
        out.push_back('K'), put_le(out, static_cast<std::uint64_t>(v.integer), 1);
      } else if (v.integer >= 0 && v.integer <= 0xFFFF) {
        out.push_back('M'), put_le(out, static_cast<std::uint64_t>(v.integer), 2);
      } else if (v.integer >= std::numeric_limits<std::int32_t>::min() &&
                 v.integer <= std::numeric_limits<std::int32_t>::max()) {
        out.push_back('J'), put_le(out, static_cast<std::uint64_t>(v.integer), 4);
      } else {
        out.push_back(0x8a), out.push_back(8), put_le(out, static_cast<std::uint64_t>(v.integer), 8);
      }
      return {};
    case RpcValue::Kind::BigInt:
      if (v.bytes.size() < 256) {
        out.push_back(0x8a), out.push_back(static_cast<std::uint8_t>(v.bytes.size()));
      } else {
        out.push_back(0x8b), put_le(out, v.bytes.size(), 4);
      }
      out.insert(out.end(), v.bytes.begin(), v.bytes.end());
      return {};
    case RpcValue::Kind::Float: {
      out.push_back('G');
      const auto bits = std::bit_cast<std::uint64_t>(v.real);
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      return {};
    }
    case RpcValue::Kind::Bytes:
      if (v.bytes.size() < 256) {
        out.push_back('C'), out.push_back(static_cast<std::uint8_t>(v.bytes.size()));
      } else {
        out.push_back('B'), put_le(out, v.bytes.size(), 4);
      }
      out.insert(out.end(), v.bytes.begin(), v.bytes.end());
      return {};
    case RpcValue::Kind::String:
      out.push_back('X'), put_le(out, v.text.size(), 4);
      out.insert(out.end(), v.text.begin(), v.text.end());
      return {};
    case RpcValue::Kind::List:
      out.push_back(']');
      if (v.items.empty()) return {};
      out.push_back('(');
      for (const RpcValue& item : v.items) {
        if (auto r = write_pickle(out, item, depth + 1); !r) return r;
      }
      out.push_back('e');
      return {};
    case RpcValue::Kind::Tuple:
      if (v.items.empty()) {
        out.push_back(')');
        return {};
      }
      out.push_back('(');
      for (const RpcValue& item : v.items) {
        if (auto r = write_pickle(out, item, depth + 1); !r) return r;
      }
      out.push_back('t');
      return {};
    case RpcValue::Kind::Dict:
      out.push_back('}');
      if (v.members.empty()) return {};
      out.push_back('(');
      for (const auto& [key, member] : v.members) {
        if (auto r = write_pickle(out, key, depth + 1); !r) return r;
        if (auto r = write_pickle(out, member, depth + 1); !r) return r;
      }
      out.push_back('u');
      return {};
    case RpcValue::Kind::Set:
    case RpcValue::Kind::FrozenSet:
      return std::unexpected("sets need globals in protocol 3: " + v.debug_text());
  }
  return {};
}

}  // namespace

std::expected<RpcValue, std::string> pickle_decode(ByteView body, std::size_t budget) {
  return PickleReader(body, budget).run();
}

std::expected<void, std::string> pickle_write_value(Bytes& out, const RpcValue& value) {
  out.push_back(0x80);
  out.push_back(3);
  if (auto r = write_pickle(out, value, 0); !r) return r;
  out.push_back('.');
  return {};
}

}  // namespace morva::mesh
