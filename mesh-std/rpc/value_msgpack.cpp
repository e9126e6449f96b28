// The MessagePack form of RPC values: a bounded reader and the writer.
//
// Invariants: the reader never reads past its input, checks every length against what is left
// before allocating, and bounds depth and tree size.
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "mesh-std/rpc/value.hpp"
#include "mesh-std/rpc/value_codec.hpp"

#include <fmt/format.h>

#include <bit>
#include <limits>
#include <optional>

namespace morva::mesh {

using rpc_detail::Budget;
using rpc_detail::normalise_members;

namespace {

// A recursive reader over one input: value() reads a marker byte and hands over to the helper for
// that form, and array() and map() call value() again for their children. `pos_` and `budget_` are
// shared by the whole recursion. An empty optional means the parse has stopped and `decode_error`
// says why. A conversion error leaves the parse running, so a later decode error can still be
// found. Use one reader for each decode.
class MsgpackReader {
 public:
  MsgpackReader(ByteView in, std::size_t budget) : in_(in), budget_(budget) {}

  // Parses one value; decode errors stop it, conversion errors are noted and parsing goes on.
  std::optional<RpcValue> value(std::size_t depth) {
    // The root is at depth 0, so a child at depth 1024 is accepted and one at 1025 is refused. The
    // check also bounds the recursion and thus the stack it uses.
    if (depth > RPC_MAX_DEPTH) return fail("nesting limit exceeded");
    // Each node is paid for here, on entry, before its marker is read. The helpers charge only for
    // payload bytes.
    if (!budget_.take(RPC_NODE_COST)) return too_large();
    auto marker = byte();
    if (!marker) return std::nullopt;
    const std::uint8_t m = *marker;
    // The marker itself holds the number: 0x05 is 5.
    if (m <= 0x7F) return RpcValue::of_int(m);
    // The cast to a signed byte recovers the small negatives: 0xE0 is -32 and 0xFF is -1.
    if (m >= 0xE0) return RpcValue::of_int(static_cast<std::int8_t>(m));
    // The low bits of these three marker ranges hold the count or length, so 0x93 is an array of 3
    // and 0xA5 a string of 5 bytes.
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
        // The two arguments are the width of the length field and the fixed length. One of them is
        // 0 in each ext form.
        return ext_with(1, 0);
      case 0xC8:
        return ext_with(2, 0);
      case 0xC9:
        return ext_with(4, 0);
      case 0xCA: {
        auto bits = be(4);
        if (!bits) return std::nullopt;
        // A 32-bit float is widened to double, so encoding it again writes the 64-bit form.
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

  // Set when the input cannot be parsed; it ends the parse.
  std::optional<std::string> decode_error;
  // Set when the input parses but holds something an RpcValue may not; the parse goes on.
  std::optional<std::string> conversion_error;

 private:
  std::optional<RpcValue> fail(std::string text) {
    decode_error = std::move(text);
    return std::nullopt;
  }
  std::optional<RpcValue> too_large() { return fail("value too large"); }
  // Keeps the first conversion error; later ones are dropped.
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
    // `pos_` never passes the end of the input, so the subtraction cannot wrap. take() relies on
    // the same rule.
    if (in_.size() - pos_ < n) {
      decode_error = "unexpected end of input";
      return std::nullopt;
    }
    std::uint64_t v = 0;
    // Big-endian: bytes 01 02 give 0x0102, which is 258.
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }
  std::optional<ByteView> take(std::size_t n) {
    if (in_.size() - pos_ < n) {
      decode_error = "unexpected end of input";
      return std::nullopt;
    }
    // A view into the input, not a copy; callers charge the budget before they copy it.
    ByteView out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<RpcValue> uint_with(std::size_t n) {
    auto v = be(n);
    if (!v) return std::nullopt;
    RpcValue out = RpcValue::of_int(static_cast<std::int64_t>(*v));
    // Only the 8-byte form can exceed the signed range. The mark lets map() refuse such a number
    // as a key: 2^63 is marked and 2^63 - 1 is not. It has to be cleared before the value leaves
    // the reader.
    if (n == 8 && *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out.boolean = true;
    return out;  // `boolean` marks an unsigned value past i64 for the key rule
  }
  std::optional<RpcValue> int_with(std::size_t n) {
    auto v = be(n);
    if (!v) return std::nullopt;
    // Moves the number's sign bit to bit 63 so that the arithmetic shift back extends it. For n =
    // 1 and byte 0xFE the shift is 56 and the result is -2.
    const unsigned shift = static_cast<unsigned>(64 - 8 * n);
    return RpcValue::of_int(static_cast<std::int64_t>(*v << shift) >> shift);
  }
  std::optional<RpcValue> str(std::size_t n) {
    auto bytes = take(n);
    if (!bytes) return std::nullopt;
    // Charged after take() has shown that the bytes exist and before they are copied.
    if (!budget_.take(n)) return too_large();
    std::string text(bytes->begin(), bytes->end());
    // The invalid text is still returned so that parsing can go on; msgpack_decode refuses the
    // result at the end.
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
    // Skips the type byte and then the payload. None stands in for the value, so the reader stays
    // in step with the bytes that follow.
    if (!take(1) || !take(length)) return std::nullopt;
    note("unexpected msgpack ext type");
    return RpcValue::none();
  }
  std::optional<RpcValue> array(std::size_t n, std::size_t depth) {
    if (n > in_.size() - pos_) return fail("unexpected end of input");  // each element takes a byte
    // Asks without spending, because each element pays for itself in value(). Without this, a
    // large count could reserve far more memory than the budget allows.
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
    // A member needs at least two bytes, one for the key and one for the value. With 9 bytes left,
    // a count of 4 passes and 5 is refused.
    if (n > (in_.size() - pos_) / 2) return fail("unexpected end of input");
    // Two nodes for each member, the key and the value.
    if (!budget_.fits(2 * n * RPC_NODE_COST)) return too_large();
    RpcValue out = RpcValue::dict();
    out.members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Remembered so that the key's own marker can be looked at after value() has moved past it.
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
          // The mark from uint_with is turned into an error here, then cleared so that it does not
          // stay in the key.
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
          // None, Float, List and Dict keys end up here. The member is still parsed, so a decode
          // error further on takes precedence.
          note("unsupported msgpack map key");
      }
      auto member = value(depth + 1);
      if (!member) return std::nullopt;
      if (member->kind == RpcValue::Kind::Int) member->boolean = false;
      out.members.emplace_back(std::move(*key), std::move(*member));
    }
    // Restores the Dict invariant in one pass: keys sorted, and the last of repeated keys kept.
    normalise_members(out.members);
    return out;
  }

  ByteView in_;
  std::size_t pos_ = 0;
  Budget budget_;
};

// Clears the marks uint_with leaves in Int values, at any depth. map() clears those of its direct
// keys and values, but a number at the root or inside an array still carries one.
void clear_unsigned_marks(RpcValue& v) {
  if (v.kind == RpcValue::Kind::Int) v.boolean = false;
  for (RpcValue& item : v.items) clear_unsigned_marks(item);
  for (auto& [k, m] : v.members) clear_unsigned_marks(m);
}

// Writes the low `n` bytes of `v`, highest first. Negative numbers work too, since their low bytes
// are already in two's complement form.
void put_be(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Picks the shortest header for a length. `fix_limit` is the first length that no longer fits in
// the marker, and 0 turns that form off; `m8` of 0 means the type has no 8-bit form. For strings,
// 31 gives BF and 32 gives D9 20; an array of 16 gives DC 00 10.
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

// Tries the ranges from narrow to wide, so the order of the tests is what makes the result
// shortest. 127 is 7F, 128 is CC 80 and 256 is CD 01 00. Non-negative numbers use the unsigned
// forms.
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
  // The low byte is the whole encoding here: -1 is FF and -32 is E0. -33 needs a marker and
  // becomes D0 DF.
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

// Appends the encoding of `v` and recurses into its children. On an error `out` keeps what was
// written so far, so the caller has to discard it.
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
      // Bytes have no form with the length inside the marker, hence the limit of 0.
      put_length(out, v.bytes.size(), 0, 0, 0xC4, 0xC5, 0xC6);
      out.insert(out.end(), v.bytes.begin(), v.bytes.end());
      return {};
    case RpcValue::Kind::String:
      put_length(out, v.text.size(), 0xA0, 32, 0xD9, 0xDA, 0xDB);
      out.insert(out.end(), v.text.begin(), v.text.end());
      return {};
    case RpcValue::Kind::List:
    case RpcValue::Kind::Tuple:
      // Lists and Tuples share one wire form, so a Tuple is read back as a List.
      put_length(out, v.items.size(), 0x90, 16, 0, 0xDC, 0xDD);
      for (const RpcValue& item : v.items) {
        if (auto r = encode_msgpack(out, item); !r) return r;
      }
      return {};
    case RpcValue::Kind::Dict:
      put_length(out, v.members.size(), 0x80, 16, 0, 0xDE, 0xDF);
      for (const auto& [key, member] : v.members) {
        // The same key kinds that the reader's map() accepts. Checking before the key is written
        // gives the error its own text.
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
      // BigInt, Set and FrozenSet have no form here.
      return std::unexpected("cannot msgpack-encode response value: " + v.debug_text());
  }
}

}  // namespace

std::expected<RpcValue, RpcError> msgpack_decode(ByteView body, std::size_t budget) {
  MsgpackReader reader(body, budget);
  auto value = reader.value(0);
  // Decode errors are tested first. Input with a bad string followed by a truncated value
  // therefore reports MsgpackDecode, not Codec.
  if (!value || reader.decode_error) {
    return std::unexpected(
        RpcError(RpcError::Kind::MsgpackDecode, reader.decode_error.value_or("invalid input")));
  }
  if (reader.conversion_error)
    return std::unexpected(RpcError(RpcError::Kind::Codec, *reader.conversion_error));
  // Must come after the parse, when no key check needs the marks any longer; otherwise a plain Int
  // would leave with `boolean` set.
  clear_unsigned_marks(*value);
  return std::move(*value);
}

std::expected<Bytes, RpcError> msgpack_encode(const RpcValue& value) {
  // A local buffer, so a failed encoding hands no partial bytes to the caller.
  Bytes out;
  if (auto encoded = encode_msgpack(out, value); !encoded)
    return std::unexpected(RpcError(RpcError::Kind::Codec, std::move(encoded.error())));
  return out;
}

}  // namespace morva::mesh
