// Data-only pickles of RPC values: a bounded reader of protocols 0-5 and a protocol 3 writer.
//
// Invariants: the reader never reads past its input, checks every length against what is left
// before allocating, and bounds depth and tree size; it knows only data opcodes (never globals,
// object construction, extensions or persistent ids).
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "mesh-std/rpc/value.hpp"
#include "mesh-std/rpc/value_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>
#include <map>

namespace morva::mesh {

using rpc_detail::Budget;
using rpc_detail::normalise_elements;
using rpc_detail::normalise_members;

namespace {

// The protocol the writer speaks: bytes and the opcodes below, no framing.
constexpr std::uint8_t PICKLE_PROTOCOL = 3;

// The data opcodes, by their names in the pickle protocol.
namespace op {
// The reader skips the version byte that follows and accepts any; what it can read is decided
// opcode by opcode.
constexpr std::uint8_t PROTO = 0x80;
// The 8-byte frame length is skipped as well, so frames have no effect on decoding.
constexpr std::uint8_t FRAME = 0x95;
constexpr std::uint8_t STOP = '.';
constexpr std::uint8_t NONE = 'N';
constexpr std::uint8_t NEWTRUE = 0x88;
constexpr std::uint8_t NEWFALSE = 0x89;
constexpr std::uint8_t BININT = 'J';
constexpr std::uint8_t BININT1 = 'K';
constexpr std::uint8_t BININT2 = 'M';
constexpr std::uint8_t INT = 'I';
constexpr std::uint8_t LONG = 'L';
// LONG1 and LONG4 carry a byte count and then a little-endian two's complement number; they differ
// in the width of the count.
constexpr std::uint8_t LONG1 = 0x8a;
constexpr std::uint8_t LONG4 = 0x8b;
constexpr std::uint8_t BINFLOAT = 'G';
constexpr std::uint8_t FLOAT = 'F';
constexpr std::uint8_t SHORT_BINBYTES = 'C';
constexpr std::uint8_t BINBYTES = 'B';
constexpr std::uint8_t BINBYTES8 = 0x8e;
// Read as plain Bytes, so the difference between a bytearray and bytes is lost.
constexpr std::uint8_t BYTEARRAY8 = 0x96;
constexpr std::uint8_t SHORT_BINUNICODE = 0x8c;
constexpr std::uint8_t BINUNICODE = 'X';
constexpr std::uint8_t BINUNICODE8 = 0x8d;
constexpr std::uint8_t EMPTY_LIST = ']';
constexpr std::uint8_t LIST = 'l';
constexpr std::uint8_t APPEND = 'a';
constexpr std::uint8_t APPENDS = 'e';
constexpr std::uint8_t EMPTY_TUPLE = ')';
constexpr std::uint8_t TUPLE = 't';
// step() computes the element count from the distance to TUPLE1, so these three codes must stay
// consecutive.
constexpr std::uint8_t TUPLE1 = 0x85;
constexpr std::uint8_t TUPLE2 = 0x86;
constexpr std::uint8_t TUPLE3 = 0x87;
constexpr std::uint8_t EMPTY_DICT = '}';
constexpr std::uint8_t DICT = 'd';
constexpr std::uint8_t SETITEM = 's';
constexpr std::uint8_t SETITEMS = 'u';
constexpr std::uint8_t EMPTY_SET = 0x8f;
constexpr std::uint8_t ADDITEMS = 0x90;
constexpr std::uint8_t FROZENSET = 0x91;
constexpr std::uint8_t MARK = '(';
constexpr std::uint8_t POP = '0';
constexpr std::uint8_t POP_MARK = '1';
constexpr std::uint8_t DUP = '2';
constexpr std::uint8_t PUT = 'p';
constexpr std::uint8_t BINPUT = 'q';
constexpr std::uint8_t LONG_BINPUT = 'r';
constexpr std::uint8_t MEMOIZE = 0x94;
constexpr std::uint8_t GET = 'g';
constexpr std::uint8_t BINGET = 'h';
constexpr std::uint8_t LONG_BINGET = 'j';
}  // namespace op

// One stack or memo slot: a value plus what the reader must know about its whole subtree. Depth
// and cost are carried along, so that limits can be checked and copies priced without walking the
// tree.
struct Item {
  RpcValue value;
  // Height of the subtree: 0 for a value without children, 1 for a list of numbers.
  std::size_t depth = 0;
  // Covers the node, its payload and everything below it. It is not lowered when settle() drops
  // repeated keys or elements.
  std::size_t cost = RPC_NODE_COST;  // what a copy of the value costs the budget
  bool is_mark = false;
  bool unsorted = false;  // a Dict or Set filled since it was last put in order
};

// A stack machine: run() fetches opcodes and step() carries them out, pushing values or folding
// the topmost ones into a container. Three rules hold throughout. Whatever is built is charged to
// `budget_` first; a container is put in order by settle() before it is read, copied or moved into
// another; and `depth` and `cost` of an Item follow each child it adopts. An error ends the
// decode, so a half-changed stack is never used again.
class PickleReader {
 public:
  PickleReader(ByteView in, std::size_t budget) : in_(in), budget_(budget) {}

  std::expected<RpcValue, std::string> run() {
    for (;;) {
      if (pos_ >= in_.size()) return std::unexpected("pickle data was truncated");
      const std::uint8_t code = in_[pos_++];
      if (code == op::STOP) {
        // Exactly one finished value may remain. Leftover values, an open mark or an empty stack
        // mean the pickle was not well formed. Bytes after STOP are not looked at.
        if (stack_.size() != 1 || stack_[0].is_mark) return std::unexpected("invalid stack at STOP");
        // The root may have been filled just before STOP, and nothing else would put it in order.
        settle(stack_[0]);
        return std::move(stack_[0].value);
      }
      MORVA_TRY(step(code));
    }
  }

 private:
  using Result = std::expected<void, std::string>;

  std::expected<ByteView, std::string> take(std::size_t n) {
    // `pos_` never exceeds the input size, so the subtraction cannot wrap, however large `n` is.
    if (in_.size() - pos_ < n) return std::unexpected("pickle data was truncated");
    ByteView out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::expected<std::uint64_t, std::string> le(std::size_t n) {
    auto bytes = take(n);
    MORVA_TRY(bytes);
    std::uint64_t v = 0;
    // Starts at the last byte, the most significant one: 2C 01 gives 0x012C, which is 300.
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | (*bytes)[i];
    return v;
  }
  // The argument of a text opcode: everything up to the newline. The newline is consumed but not
  // returned, and a line without one counts as truncated.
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
    // Spent budget is never given back, not even when a value is popped. It therefore bounds the
    // total work of a decode as well as the size of the result.
    if (!budget_.take(cost)) return std::unexpected("pickle value too large");
    return {};
  }
  // Places a value that is already paid for.
  Result place(RpcValue v, std::size_t depth, std::size_t cost) {
    // Containers that grow in place are not placed again, so the add_to functions repeat this
    // check.
    if (depth > RPC_MAX_DEPTH) return std::unexpected("pickle nesting too deep");
    stack_.push_back(Item{std::move(v), depth, cost, false, false});
    return {};
  }
  // A new node without children.
  Result push(RpcValue v, std::size_t payload = 0) {
    if (auto paid = charge(RPC_NODE_COST + payload); !paid) return paid;
    // Charge and recorded cost must be the same sum, or later copies would be priced wrongly.
    return place(std::move(v), 0, RPC_NODE_COST + payload);
  }
  // A copy of `item` (settled), paid for in full.
  Result push_copy(const Item& item) {
    // Pays for the whole subtree. Without this, repeatedly nesting copies of one value could
    // double the tree with a few bytes of input each time.
    if (auto paid = charge(item.cost); !paid) return paid;
    return place(item.value, item.depth, item.cost);
  }
  // Puts a Dict's members or a Set's elements in order once, before the value is read or copied.
  static void settle(Item& item) {
    // Sorting waits until the value is needed. A Dict filled by a thousand SETITEM opcodes is
    // sorted once, not a thousand times, and a second call costs nothing.
    if (!item.unsorted) return;
    if (item.value.kind == RpcValue::Kind::Dict) {
      normalise_members(item.value.members);
    } else {
      normalise_elements(item.value.items);
    }
    item.unsorted = false;
  }
  std::expected<Item, std::string> pop() {
    // A mark is a barrier: an opcode that takes single values cannot reach below it.
    if (stack_.empty() || stack_.back().is_mark) return std::unexpected("stack underflow");
    Item out = std::move(stack_.back());
    stack_.pop_back();
    // The caller may move the value into another container, where its `unsorted` flag would be
    // lost.
    settle(out);
    return out;
  }
  // Items above the topmost mark (the mark removed).
  std::expected<std::vector<Item>, std::string> pop_mark() {
    // Searches from the top, so nested marks are matched innermost first.
    auto mark = std::find_if(stack_.rbegin(), stack_.rend(), [](const Item& i) { return i.is_mark; });
    if (mark == stack_.rend()) return std::unexpected("could not find MARK");
    // base() of the reverse iterator is the slot just above the mark, and `first - 1` is the mark
    // itself. From the stack [list, MARK, 1, 2] this returns 1 and 2 in their original order and
    // leaves [list].
    const auto first = mark.base();
    std::vector<Item> items(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
    stack_.erase(first - 1, stack_.end());
    for (Item& item : items) settle(item);
    return items;
  }
  // Null when there is no value on top, be it an empty stack or a mark. The pointer goes stale as
  // soon as the stack grows.
  Item* top() { return stack_.empty() || stack_.back().is_mark ? nullptr : &stack_.back(); }

  // Must run for each child before or as it is moved in. A list of depth 1 that receives a child
  // of depth 3 gets depth 4, and its cost grows by the child's full cost. Nothing is charged here,
  // since the child was paid for when it was built.
  static void adopt(Item& container, const Item& child) {
    container.depth = std::max(container.depth, child.depth + 1);
    container.cost += child.cost;
  }

  Result add_to_list(std::vector<Item> items) {
    // The target is what lies on top now, so the items must already be off the stack.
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
    // The items alternate key and value, so an odd count would leave a key without a value.
    if (items.size() % 2 != 0) return std::unexpected("odd number of items for SETITEMS");
    Item* dict = top();
    if (dict == nullptr || dict->value.kind != RpcValue::Kind::Dict)
      return std::unexpected("SETITEM to non-dict");
    for (std::size_t i = 0; i < items.size(); i += 2) {
      // Keys come from pop() or pop_mark(), so a FrozenSet inside one is already in order.
      if (!items[i].value.is_key()) return std::unexpected("unhashable dict key");
      adopt(*dict, items[i]);
      adopt(*dict, items[i + 1]);
      dict->value.members.emplace_back(std::move(items[i].value), std::move(items[i + 1].value));
    }
    // Members were appended in arrival order. The flag makes settle() sort them and keep the last
    // of equal keys.
    dict->unsorted = true;
    if (dict->depth > RPC_MAX_DEPTH) return std::unexpected("pickle nesting too deep");
    return {};
  }
  // `set` is either the Set on top of the stack or the local that make_frozenset() is building, so
  // it is passed in and not looked up here.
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
    // A default Item starts with the cost of one node, which matches the charge above.
    Item set;
    set.value.kind = RpcValue::Kind::FrozenSet;
    if (auto added = add_to_set(std::move(items), set); !added) return added;
    // Has to happen before place(), which creates a new Item with `unsorted` false.
    settle(set);
    return place(std::move(set.value), set.depth, set.cost);
  }
  Result make_tuple(std::vector<Item> items) {
    if (auto paid = charge(RPC_NODE_COST); !paid) return paid;  // the elements are paid for
    RpcValue tuple;
    tuple.kind = RpcValue::Kind::Tuple;
    std::size_t depth = 0, cost = RPC_NODE_COST;
    for (Item& item : items) {
      // An empty tuple keeps depth 0, like any value without children.
      depth = std::max(depth, item.depth + 1);
      cost += item.cost;
      tuple.items.push_back(std::move(item.value));
    }
    return place(std::move(tuple), depth, cost);
  }
  // Shared by the byte and string opcodes. take() comes first, so a length beyond the input is
  // refused before anything is charged or copied.
  Result push_bytes(std::size_t n, bool text) {
    auto bytes = take(n);
    MORVA_TRY(bytes);
    if (auto paid = charge(RPC_NODE_COST + n); !paid) return paid;
    if (!text) return place(RpcValue::of_bytes(*bytes), 0, RPC_NODE_COST + n);
    std::string s(bytes->begin(), bytes->end());
    if (!is_valid_utf8(s)) return std::unexpected("invalid UTF-8 in string");
    return place(RpcValue::of_string(std::move(s)), 0, RPC_NODE_COST + n);
  }
  // An empty payload is zero. Up to 8 bytes become an Int, and longer payloads are kept byte for
  // byte as a BigInt, whatever their numeric value.
  Result push_long(ByteView le_bytes) {
    if (le_bytes.empty()) return push(RpcValue::of_int(0));
    if (le_bytes.size() <= 8) {
      std::uint64_t v = 0;
      for (std::size_t i = le_bytes.size(); i-- > 0;) v = (v << 8) | le_bytes[i];
      // Extends the sign from the top payload byte. For the bytes 00 FF, `v` is 0xFF00 and the
      // shift is 48, which gives -256; for FF 00 the result is 255.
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
    // Limits the number of entries. An index already present may still be overwritten, because
    // that does not grow the map.
    if (memo_.size() > 100000 && !memo_.contains(index)) return std::unexpected("memo too large");
    // Memo entries are always in order, which is what push_copy() expects of them.
    settle(*item);
    if (auto paid = charge(item->cost); !paid) return paid;
    memo_[index] = *item;
    return {};
  }
  Result memo_get(std::uint64_t index) {
    auto it = memo_.find(index);
    // An index that was never stored is an error, so a pickle cannot refer to a value ahead of its
    // definition.
    if (it == memo_.end()) return std::unexpected("memo value not found");
    return push_copy(it->second);
  }

  Result step(std::uint8_t code) {
    switch (code) {
      case op::PROTO:
      case op::FRAME: {
        auto skipped = take(code == op::PROTO ? 1 : 8);
        MORVA_TRY(skipped);
        return {};
      }
      case op::NONE:
        return push(RpcValue::none());
      case op::NEWTRUE:
        return push(RpcValue::of_bool(true));
      case op::NEWFALSE:
        return push(RpcValue::of_bool(false));
      case op::BININT: {
        auto v = le(4);
        MORVA_TRY(v);
        // The cast to 32 bits comes first so that the sign survives: FF FF FF FF is -1, not
        // 4294967295. The 1- and 2-byte forms below are unsigned and need no such step.
        return push(RpcValue::of_int(static_cast<std::int32_t>(*v)));
      }
      case op::BININT1: {
        auto v = le(1);
        MORVA_TRY(v);
        return push(RpcValue::of_int(static_cast<std::int64_t>(*v)));
      }
      case op::BININT2: {
        auto v = le(2);
        MORVA_TRY(v);
        return push(RpcValue::of_int(static_cast<std::int64_t>(*v)));
      }
      case op::INT:
      case op::LONG: {
        auto text = line();
        MORVA_TRY(text);
        std::string digits = *text;
        // Text longs may end in an L, as in "12L"; it is removed because from_chars would stop
        // there and the check below would refuse the literal.
        if (code == op::LONG && !digits.empty() && digits.back() == 'L') digits.pop_back();
        // Text pickles spell booleans as the integers "00" and "01". Only these exact spellings
        // count: "1" is Int 1.
        if (code == op::INT && (digits == "00" || digits == "01"))
          return push(RpcValue::of_bool(digits == "01"));
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // The whole line must be a number within 64 bits. An empty line, trailing characters or a
        // larger number is refused and not turned into a BigInt.
        if (ec != std::errc{} || ptr != digits.data() + digits.size())
          return std::unexpected("invalid integer literal");
        return push(RpcValue::of_int(v));
      }
      case op::LONG1: {
        auto n = le(1);
        MORVA_TRY(n);
        auto bytes = take(static_cast<std::size_t>(*n));
        MORVA_TRY(bytes);
        return push_long(*bytes);
      }
      case op::LONG4: {
        auto n = le(4);
        MORVA_TRY(n);
        auto bytes = take(static_cast<std::size_t>(*n));
        MORVA_TRY(bytes);
        return push_long(*bytes);
      }
      case op::BINFLOAT: {
        auto bytes = take(8);
        MORVA_TRY(bytes);
        std::uint64_t v = 0;
        // Big-endian, unlike the integer arguments, so le() cannot be used.
        for (std::uint8_t b : *bytes) v = (v << 8) | b;
        return push(RpcValue::of_float(std::bit_cast<double>(v)));
      }
      case op::FLOAT: {
        auto text = line();
        MORVA_TRY(text);
        double v = 0;
        auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
        if (ec != std::errc{}) return std::unexpected("invalid float literal");
        return push(RpcValue::of_float(v));
      }
      case op::SHORT_BINBYTES: {
        auto n = le(1);
        return n ? push_bytes(static_cast<std::size_t>(*n), false) : std::unexpected(n.error());
      }
      case op::BINBYTES: {
        auto n = le(4);
        return n ? push_bytes(static_cast<std::size_t>(*n), false) : std::unexpected(n.error());
      }
      case op::BINBYTES8:
      case op::BYTEARRAY8: {
        auto n = le(8);
        // The clamp makes the 64-bit length fit std::size_t and still fails when it should: the
        // opcode and length are already consumed, so fewer than in_.size() bytes are left and
        // take() reports truncation.
        return n ? push_bytes(static_cast<std::size_t>(std::min<std::uint64_t>(*n, in_.size())), false)
                 : std::unexpected(n.error());
      }
      case op::SHORT_BINUNICODE: {
        auto n = le(1);
        return n ? push_bytes(static_cast<std::size_t>(*n), true) : std::unexpected(n.error());
      }
      case op::BINUNICODE: {
        auto n = le(4);
        return n ? push_bytes(static_cast<std::size_t>(*n), true) : std::unexpected(n.error());
      }
      case op::BINUNICODE8: {
        auto n = le(8);
        return n ? push_bytes(static_cast<std::size_t>(std::min<std::uint64_t>(*n, in_.size())), true)
                 : std::unexpected(n.error());
      }
      case op::EMPTY_LIST:
        return push(RpcValue::list({}));
      case op::LIST: {
        auto items = pop_mark();
        MORVA_TRY(items);
        // The items must leave the stack before the new list is pushed; pushed earlier, it would
        // lie above the mark and be collected with them.
        if (auto r = push(RpcValue::list({})); !r) return r;
        return add_to_list(std::move(*items));
      }
      case op::APPEND: {
        auto item = pop();
        MORVA_TRY(item);
        std::vector<Item> one;
        one.push_back(std::move(*item));
        return add_to_list(std::move(one));
      }
      case op::APPENDS: {
        auto items = pop_mark();
        MORVA_TRY(items);
        return add_to_list(std::move(*items));
      }
      case op::EMPTY_TUPLE: {
        RpcValue tuple;
        tuple.kind = RpcValue::Kind::Tuple;
        return push(std::move(tuple));
      }
      case op::TUPLE: {
        auto items = pop_mark();
        MORVA_TRY(items);
        return make_tuple(std::move(*items));
      }
      case op::TUPLE1:
      case op::TUPLE2:
      case op::TUPLE3: {
        // 0x85 gives 1, 0x86 gives 2 and 0x87 gives 3.
        const std::size_t n = code - op::TUPLE1 + 1u;
        if (stack_.size() < n) return std::unexpected("stack underflow");
        std::vector<Item> items;
        for (std::size_t i = 0; i < n; ++i) {
          auto item = pop();
          MORVA_TRY(item);
          // Values come off the stack last first, so each goes to the front: from [a, b], b is
          // popped, then a is inserted before it.
          items.insert(items.begin(), std::move(*item));
        }
        return make_tuple(std::move(items));
      }
      case op::EMPTY_DICT:
        return push(RpcValue::dict());
      case op::DICT: {
        auto items = pop_mark();
        MORVA_TRY(items);
        if (auto r = push(RpcValue::dict()); !r) return r;
        return add_to_dict(std::move(*items));
      }
      case op::SETITEM: {
        // The value lies above its key, so it comes off first; the pair is then put back in key,
        // value order for add_to_dict().
        auto value = pop();
        MORVA_TRY(value);
        auto key = pop();
        MORVA_TRY(key);
        std::vector<Item> pair;
        pair.push_back(std::move(*key));
        pair.push_back(std::move(*value));
        return add_to_dict(std::move(pair));
      }
      case op::SETITEMS: {
        auto items = pop_mark();
        MORVA_TRY(items);
        return add_to_dict(std::move(*items));
      }
      case op::EMPTY_SET: {
        RpcValue set;
        set.kind = RpcValue::Kind::Set;
        return push(std::move(set));
      }
      case op::ADDITEMS: {
        auto items = pop_mark();
        MORVA_TRY(items);
        // Looked up after pop_mark(), since until then the elements and the mark lie above the
        // set.
        Item* set = top();
        if (set == nullptr || set->value.kind != RpcValue::Kind::Set)
          return std::unexpected("ADDITEMS to non-set");
        return add_to_set(std::move(*items), *set);
      }
      case op::FROZENSET: {
        auto items = pop_mark();
        MORVA_TRY(items);
        return make_frozenset(std::move(*items));
      }
      case op::MARK: {
        // A mark is charged like a node, so a run of MARK opcodes cannot grow the stack without
        // limit. Its Item has cost 0 because top() and pop() never hand out a mark to be copied.
        if (auto paid = charge(RPC_NODE_COST); !paid) return paid;
        stack_.push_back(Item{{}, 0, 0, true, false});
        return {};
      }
      // Unlike pop(), this also removes a mark.
      case op::POP:
        if (stack_.empty()) return std::unexpected("stack underflow");
        stack_.pop_back();
        return {};
      case op::POP_MARK: {
        auto dropped = pop_mark();
        MORVA_TRY(dropped);
        return {};
      }
      case op::DUP: {
        Item* item = top();
        if (item == nullptr) return std::unexpected("stack underflow");
        // Orders the original before the copy is made, so both are sorted by one pass and the copy
        // can start out as settled.
        settle(*item);
        if (auto paid = charge(item->cost); !paid) return paid;
        RpcValue copy = item->value;  // taken before the stack can grow
        return place(std::move(copy), item->depth, item->cost);
      }
      case op::PUT: {
        auto text = line();
        MORVA_TRY(text);
        std::uint64_t index = 0;
        auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), index);
        if (ec != std::errc{}) return std::unexpected("invalid memo key");
        return memo_put(index);
      }
      case op::BINPUT: {
        auto v = le(1);
        return v ? memo_put(*v) : std::unexpected(v.error());
      }
      case op::LONG_BINPUT: {
        auto v = le(4);
        return v ? memo_put(*v) : std::unexpected(v.error());
      }
      case op::MEMOIZE:
        // The index is the current number of entries, so successive MEMOIZE opcodes fill 0, 1, 2
        // and so on.
        return memo_put(memo_.size());
      case op::GET: {
        auto text = line();
        MORVA_TRY(text);
        std::uint64_t index = 0;
        auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), index);
        if (ec != std::errc{}) return std::unexpected("invalid memo key");
        return memo_get(index);
      }
      case op::BINGET: {
        auto v = le(1);
        return v ? memo_get(*v) : std::unexpected(v.error());
      }
      case op::LONG_BINGET: {
        auto v = le(4);
        return v ? memo_get(*v) : std::unexpected(v.error());
      }
      default:
        // Globals, reduce/build/object construction, extensions, persistent ids, buffers: never.
        return std::unexpected(fmt::format("unsupported pickle opcode 0x{:02x}", code));
    }
  }

  ByteView in_;
  std::size_t pos_ = 0;
  // Values under construction, with marks between them; the last element is the top.
  std::vector<Item> stack_;
  // Keyed by whatever index the pickle gives. A map, unlike an array, needs no space for the gaps
  // between indexes.
  std::map<std::uint64_t, Item> memo_;
  Budget budget_;
};

// Writes the low `n` bytes of `v`, lowest first, the inverse of le(): 300 in two bytes is 2C 01.
void put_le(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends the opcodes of one value, without the header and STOP. `depth` counts down from the root
// at 0, while the reader counts up from the leaves; both accept the same nesting, so a value the
// reader accepted is not refused here for its depth.
std::expected<void, std::string> write_pickle(Bytes& out, const RpcValue& v, std::size_t depth) {
  if (depth > RPC_MAX_DEPTH) return std::unexpected("value nested too deep");
  switch (v.kind) {
    case RpcValue::Kind::None:
      out.push_back(op::NONE);
      return {};
    case RpcValue::Kind::Bool:
      out.push_back(v.boolean ? op::NEWTRUE : op::NEWFALSE);
      return {};
    case RpcValue::Kind::Int:
      // Narrowest form first. The 1- and 2-byte opcodes are unsigned, so negative numbers skip
      // them: 255 is K FF, 256 is M 00 01 and -1 is J FF FF FF FF.
      if (v.integer >= 0 && v.integer <= 0xFF) {
        out.push_back(op::BININT1), put_le(out, static_cast<std::uint64_t>(v.integer), 1);
      } else if (v.integer >= 0 && v.integer <= 0xFFFF) {
        out.push_back(op::BININT2), put_le(out, static_cast<std::uint64_t>(v.integer), 2);
      } else if (v.integer >= std::numeric_limits<std::int32_t>::min() &&
                 v.integer <= std::numeric_limits<std::int32_t>::max()) {
        out.push_back(op::BININT), put_le(out, static_cast<std::uint64_t>(v.integer), 4);
      } else {
        // Numbers outside 32 bits are written as a long of 8 bytes, which push_long() turns back
        // into an Int.
        out.push_back(op::LONG1), out.push_back(8), put_le(out, static_cast<std::uint64_t>(v.integer), 8);
      }
      return {};
    case RpcValue::Kind::BigInt:
      // The bytes are already in the little-endian two's complement form of the opcode and are
      // copied as they are. The one-byte count reaches 255.
      if (v.bytes.size() < 256) {
        out.push_back(op::LONG1), out.push_back(static_cast<std::uint8_t>(v.bytes.size()));
      } else {
        out.push_back(op::LONG4), put_le(out, v.bytes.size(), 4);
      }
      out.insert(out.end(), v.bytes.begin(), v.bytes.end());
      return {};
    case RpcValue::Kind::Float: {
      out.push_back(op::BINFLOAT);
      const auto bits = std::bit_cast<std::uint64_t>(v.real);
      // Highest byte first, as the reader's BINFLOAT case expects.
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      return {};
    }
    case RpcValue::Kind::Bytes:
      if (v.bytes.size() < 256) {
        out.push_back(op::SHORT_BINBYTES), out.push_back(static_cast<std::uint8_t>(v.bytes.size()));
      } else {
        out.push_back(op::BINBYTES), put_le(out, v.bytes.size(), 4);
      }
      out.insert(out.end(), v.bytes.begin(), v.bytes.end());
      return {};
    case RpcValue::Kind::String:
      out.push_back(op::BINUNICODE), put_le(out, v.text.size(), 4);
      out.insert(out.end(), v.text.begin(), v.text.end());
      return {};
    case RpcValue::Kind::List:
      out.push_back(op::EMPTY_LIST);
      // An empty list is complete after its own opcode and needs no mark.
      if (v.items.empty()) return {};
      out.push_back(op::MARK);
      for (const RpcValue& item : v.items) {
        if (auto r = write_pickle(out, item, depth + 1); !r) return r;
      }
      // Collects everything above the mark into the list below it: [1, 2] is written as ] ( K 01 K
      // 02 e.
      out.push_back(op::APPENDS);
      return {};
    case RpcValue::Kind::Tuple:
      if (v.items.empty()) {
        out.push_back(op::EMPTY_TUPLE);
        return {};
      }
      // A tuple has no opcode before its mark, because TUPLE creates it once its elements are
      // known.
      out.push_back(op::MARK);
      for (const RpcValue& item : v.items) {
        if (auto r = write_pickle(out, item, depth + 1); !r) return r;
      }
      out.push_back(op::TUPLE);
      return {};
    case RpcValue::Kind::Dict:
      out.push_back(op::EMPTY_DICT);
      if (v.members.empty()) return {};
      out.push_back(op::MARK);
      for (const auto& [key, member] : v.members) {
        // Key before value, in the stored member order; SETITEMS pairs them up in the same way.
        if (auto r = write_pickle(out, key, depth + 1); !r) return r;
        if (auto r = write_pickle(out, member, depth + 1); !r) return r;
      }
      out.push_back(op::SETITEMS);
      return {};
    case RpcValue::Kind::Set:
    case RpcValue::Kind::FrozenSet:
      return std::unexpected("sets need globals in protocol 3: " + v.debug_text());
  }
  return {};
}

}  // namespace

std::expected<RpcValue, RpcError> pickle_decode(ByteView body, std::size_t budget) {
  // The reader lives for this one call, so memo and budget start fresh with each pickle.
  auto value = PickleReader(body, budget).run();
  if (!value) return std::unexpected(RpcError(RpcError::Kind::Codec, std::move(value.error())));
  return std::move(*value);
}

std::expected<void, RpcError> pickle_write_value(Bytes& out, const RpcValue& value) {
  // Appends to `out` without clearing it. If the value is refused, the header and the opcodes
  // written up to then remain in `out`, so a caller that wants to go on using the buffer has to
  // cut it back itself.
  out.push_back(op::PROTO);
  out.push_back(PICKLE_PROTOCOL);
  if (auto r = write_pickle(out, value, 0); !r)
    return std::unexpected(RpcError(RpcError::Kind::Codec, std::move(r.error())));
  out.push_back(op::STOP);
  return {};
}

}  // namespace morva::mesh
