// The one JSON value model: null, boolean, number, string, array, object.
//
// Invariants:
// - A number holds its decimal text. Read from JSON, an integer that fits a signed or unsigned
//   64-bit integer is held in plain decimal form ("-0" becomes "0"); any other number is held
//   exactly as written ("1.50", "1E5", "18446744073709551616"), so it is written back unrounded.
//   Built from a native float it holds `float_text` (base/json/json.hpp).
// - An object's members are unique and kept in ascending byte order of their UTF-8 names.
// - Strings hold UTF-8 text.
// A value is 16 bytes: a string's or number's text as a json::Text, or an array or member list as
// a pointer and a size into a block of tree_storage; the last byte tells the kind. Moves copy the
// 16 bytes. Accessors for the wrong kind are preconditions (asserted), never exceptions.
#pragma once

#include "base/json/text.hpp"
#include "base/json/tree_storage.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace morva::json {

class Reader;
class Value;
struct Member;

namespace value_detail {

// The last byte of a value. Texts keep their own tag there (a short length, or 0x80 when long),
// a number's text with 0x20 added; the other kinds have tags of their own, all with 0x40 set. Every
// kind that owns a block has 0x80 set.
inline constexpr unsigned char kNumberMark = 0x20;
inline constexpr unsigned char kNotText = 0x40;
inline constexpr unsigned char kNullTag = 0x40, kBoolTag = 0x41, kArrayTag = 0xC0, kObjectTag = 0xC1;
inline constexpr unsigned char kOwnsBlock = 0x80;

// The containers of a value: elements in one block of tree_storage, a pointer and a 32-bit size,
// in 16 bytes whose last is the value's tag for them. Elements move by their bytes (a value and a
// member hold no pointer into themselves). The capacity is the size (blocks built at their exact
// size) or a power of two. `run_` counts the blocks of a reader's run under this one (see
// tree_storage.hpp); every access that could change an element ends it.
template <class T, unsigned char Tag>
class Block {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Block() noexcept = default;
  explicit Block(std::size_t n) {
    if (n == 0) return;
    allocate_exact(n);
    for (std::size_t i = 0; i < n; ++i) ::new (static_cast<void*>(data_ + i)) T();
    size_ = static_cast<std::uint32_t>(n);
  }
  Block(std::initializer_list<T> items) : Block(items.begin(), items.end()) {}
  template <std::input_iterator It, std::sentinel_for<It> End>
  Block(It first, End last) {
    try {
      if constexpr (std::forward_iterator<It>) {
        const auto n = static_cast<std::size_t>(std::ranges::distance(first, last));
        if (n == 0) return;
        allocate_exact(n);
        for (; first != last; ++first) {
          ::new (static_cast<void*>(data_ + size_)) T(*first);
          ++size_;
        }
      } else {
        for (; first != last; ++first) emplace_back(*first);
      }
    } catch (...) {
      release();  // no destructor runs for a constructor that throws: the elements made so far
      throw;
    }
  }
  Block(const Block& o) : Block(o.begin(), o.end()) {}
  Block(Block&& o) noexcept : data_(o.data_), size_(o.size_), run_(o.run_), capacity_(o.capacity_) {
    o.forget();
  }
  Block& operator=(const Block& o) {
    if (this != &o) *this = Block(o);
    return *this;
  }
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      Block taken(std::move(o));  // `o` may lie under this one
      release();
      data_ = taken.data_;
      size_ = taken.size_;
      run_ = taken.run_;
      capacity_ = taken.capacity_;
      taken.forget();
    }
    return *this;
  }
  Block& operator=(std::initializer_list<T> items) { return *this = Block(items); }
  ~Block() { release(); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept {
    return capacity_ == 0 ? size_ : std::size_t{1} << (capacity_ - 1);
  }
  [[nodiscard]] static constexpr std::size_t max_size() noexcept { return UINT32_MAX; }

  [[nodiscard]] const T* data() const noexcept { return data_; }
  [[nodiscard]] const T* begin() const noexcept { return data_; }
  [[nodiscard]] const T* end() const noexcept { return data_ + size_; }
  [[nodiscard]] const T* cbegin() const noexcept { return data_; }
  [[nodiscard]] const T* cend() const noexcept { return data_ + size_; }
  [[nodiscard]] const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  [[nodiscard]] const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept {
    assert(i < size_);
    return data_[i];
  }
  [[nodiscard]] const T& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("json container index");
    return data_[i];
  }
  [[nodiscard]] const T& front() const noexcept { return (*this)[0]; }
  [[nodiscard]] const T& back() const noexcept { return (*this)[size_ - 1]; }

  [[nodiscard]] T* data() noexcept { return changing(); }
  [[nodiscard]] T* begin() noexcept { return changing(); }
  [[nodiscard]] T* end() noexcept { return changing() + size_; }
  [[nodiscard]] reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  [[nodiscard]] reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  [[nodiscard]] T& operator[](std::size_t i) noexcept {
    assert(i < size_);
    return changing()[i];
  }
  [[nodiscard]] T& at(std::size_t i) {
    if (i >= size_) throw std::out_of_range("json container index");
    return changing()[i];
  }
  [[nodiscard]] T& front() noexcept { return (*this)[0]; }
  [[nodiscard]] T& back() noexcept { return (*this)[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n > capacity()) regrow(n);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    changing();
    if (size_ == capacity()) {
      T made(std::forward<Args>(args)...);  // the arguments may be elements
      regrow(std::size_t{size_} + 1);
      return *::new (static_cast<void*>(data_ + size_++)) T(std::move(made));
    }
    return *::new (static_cast<void*>(data_ + size_++)) T(std::forward<Args>(args)...);
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void pop_back() noexcept {
    assert(size_ > 0);
    changing();
    const std::size_t before = size_;
    data_[--size_].~T();
    shrunk(before);
  }
  T* insert(const T* pos, T v) {
    const auto i = static_cast<std::size_t>(pos - data_);
    assert(i <= size_);
    changing();
    if (size_ == capacity()) regrow(std::size_t{size_} + 1);
    std::memmove(static_cast<void*>(data_ + i + 1), static_cast<const void*>(data_ + i),
                 (size_ - i) * sizeof(T));
    ::new (static_cast<void*>(data_ + i)) T(std::move(v));
    ++size_;
    return data_ + i;
  }
  T* erase(const T* pos) noexcept { return erase(pos, pos + 1); }
  T* erase(const T* first, const T* last) noexcept {
    const auto i = static_cast<std::size_t>(first - data_), j = static_cast<std::size_t>(last - data_);
    assert(i <= j && j <= size_);
    changing();
    if (i == j) return data_ + i;
    for (std::size_t k = i; k < j; ++k) data_[k].~T();
    std::memmove(static_cast<void*>(data_ + i), static_cast<const void*>(data_ + j), (size_ - j) * sizeof(T));
    const std::size_t before = size_;
    size_ = static_cast<std::uint32_t>(size_ - (j - i));
    shrunk(before);
    return data_ + i;
  }
  void resize(std::size_t n) {
    if (n < size_) {
      erase(data_ + n, data_ + size_);
      return;
    }
    reserve(n);
    changing();
    while (size_ < n) {
      ::new (static_cast<void*>(data_ + size_)) T();
      ++size_;
    }
  }
  void clear() noexcept {
    if (size_ > 0) erase(data_, data_ + size_);
  }
  void swap(Block& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(run_, o.run_);
    std::swap(capacity_, o.capacity_);
  }
  friend void swap(Block& a, Block& b) noexcept { a.swap(b); }

  friend bool operator==(const Block& a, const Block& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a.data_[i] == b.data_[i])) return false;
    }
    return true;
  }

 private:
  friend class morva::json::Reader;  // hands over blocks it filled, with their runs

  // An access that could change an element: the run, if any, is over, and every block under this
  // one is freed on its own.
  T* changing() noexcept {
    if (run_ != 0) std::atomic_ref<std::uint16_t>(run_).store(0, std::memory_order_relaxed);
    return data_;
  }
  void forget() noexcept {
    data_ = nullptr;
    size_ = 0;
    run_ = 0;
    capacity_ = 0;
  }
  void allocate_exact(std::size_t n) {
    if (n > max_size()) throw std::length_error("json container");
    data_ = static_cast<T*>(tree_storage::allocate(n * sizeof(T)));
    capacity_ = 0;
  }
  // To a power of two at least `n` and twice the size; elements move by their bytes.
  void regrow(std::size_t n) {
    if (n > max_size()) throw std::length_error("json container");
    const std::size_t want = std::bit_ceil(std::max({n, std::size_t{2} * size_, std::size_t{4}}));
    T* grown = static_cast<T*>(tree_storage::allocate(want * sizeof(T)));
    if (data_ != nullptr) {
      if (size_ > 0)
        std::memcpy(static_cast<void*>(grown), static_cast<const void*>(data_), size_ * sizeof(T));
      tree_storage::deallocate(data_);
    }
    data_ = grown;
    run_ = 0;
    capacity_ = static_cast<std::uint8_t>(std::countr_zero(want) + 1);
  }
  // A block of exact size keeps a power of two at most its old size as its capacity.
  void shrunk(std::size_t before) noexcept {
    if (capacity_ == 0) capacity_ = static_cast<std::uint8_t>(std::bit_width(before));
  }
  void release() noexcept {
    if (data_ == nullptr) return;
    if (run_ != 0) {
      tree_storage::release_run(data_, run_);
    } else {
      for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
      tree_storage::deallocate(data_);
    }
  }

  T* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint16_t run_ = 0;
  std::uint8_t capacity_ = 0;  // 0: the size; k: 2^(k-1)
  [[maybe_unused]] std::uint8_t tag_ = Tag;
};

}  // namespace value_detail

using Array = value_detail::Block<Value, value_detail::kArrayTag>;
using Members = value_detail::Block<Member, value_detail::kObjectTag>;

// Members sorted by name (byte order), names unique.
class Object {
 public:
  Object() = default;
  // Later duplicates of a name replace earlier ones.
  Object(std::initializer_list<Member> members);
  // Sorts and removes duplicate names, keeping the last value given for each.
  [[nodiscard]] static Object from_members(Members members);

  [[nodiscard]] std::size_t size() const { return members_.size(); }
  [[nodiscard]] bool empty() const { return members_.empty(); }
  [[nodiscard]] const Member* begin() const { return members_.begin(); }
  [[nodiscard]] const Member* end() const { return members_.end(); }
  [[nodiscard]] Member* begin() { return members_.begin(); }
  [[nodiscard]] Member* end() { return members_.end(); }

  [[nodiscard]] const Value* find(std::string_view name) const;
  [[nodiscard]] Value* find(std::string_view name);
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Adds the member or replaces the value of the member of that name.
  Value& insert_or_assign(Text name, Value value);
  // True when a member of that name was there.
  bool erase(std::string_view name);

  friend bool operator==(const Object&, const Object&);

 private:
  friend class Reader;  // hands over members it has already sorted and made unique
  [[nodiscard]] std::size_t lower_bound(std::string_view name) const;
  Members members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() noexcept { set_scalar(value_detail::kNullTag, 0); }
  Value(std::nullptr_t) noexcept : Value() {}
  // Only a bool is a boolean: a float, a pointer or a char never turns into one on the way in.
  template <std::same_as<bool> B>
  Value(B b) noexcept {
    set_scalar(value_detail::kBoolTag, b ? 1 : 0);
  }
  // A float is a number: its JSON float text (float_text, shortest for its own precision);
  // NaN and infinities become null, as from_f64.
  template <class F>
    requires(std::same_as<F, double> || std::same_as<F, float>)
  Value(F d) : Value(from_float(d)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) {
    ::new (static_cast<void*>(&text_)) Text(integer_text(i));
    mark_number();
  }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string_view s) { ::new (static_cast<void*>(&text_)) Text(s); }
  Value(Text s) noexcept { ::new (static_cast<void*>(&text_)) Text(std::move(s)); }
  Value(Array a) noexcept { ::new (static_cast<void*>(&array_)) Array(std::move(a)); }
  Value(Object o) noexcept { ::new (static_cast<void*>(&object_)) Object(std::move(o)); }

  Value(const Value& o);
  Value(Value&& o) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Value));
    o.set_scalar(value_detail::kNullTag, 0);
  }
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      // Taken first: `o` may lie under this value.
      alignas(8) unsigned char taken[sizeof(Value)];
      std::memcpy(taken, static_cast<const void*>(&o), sizeof(Value));
      o.set_scalar(value_detail::kNullTag, 0);
      destroy();
      std::memcpy(static_cast<void*>(this), taken, sizeof(Value));
    }
    return *this;
  }
  ~Value() { destroy(); }

  // A number from its decimal text; the caller guarantees JSON number grammar.
  [[nodiscard]] static Value number_text(Text text) {
    text.forget_plain();  // a string's mark, not a number's
    Value v(std::move(text));
    v.mark_number();
    return v;
  }
  // A finite float as its JSON float text (float_text); NaN and infinities become null.
  [[nodiscard]] static Value from_f64(double d);
  [[nodiscard]] static Value from_f32(float f);

  [[nodiscard]] Kind kind() const noexcept { return kKinds[tag()]; }
  // A string or a number (it holds a text), and a number's text, told by the tag's bits alone:
  // for walks over every value that take texts first, without the kind table.
  [[nodiscard]] bool holds_text() const noexcept { return (tag() & value_detail::kNotText) == 0; }
  [[nodiscard]] bool holds_number_text() const noexcept {
    return (tag() & (value_detail::kNotText | value_detail::kNumberMark)) == value_detail::kNumberMark;
  }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_number() const { return kind() == Kind::Number; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }

  // Preconditions: the value is of that kind.
  [[nodiscard]] bool as_bool() const {
    assert(is_bool());
    return scalar_.bits != 0;
  }
  [[nodiscard]] std::string_view number() const {
    assert(is_number());
    return text_.view();
  }
  [[nodiscard]] std::string_view as_string() const {
    assert(is_string());
    return text_.view();
  }
  // The held text of a string or a number (precondition), as its json::Text.
  [[nodiscard]] const Text& text() const {
    assert(is_string() || is_number());
    return text_;
  }
  [[nodiscard]] const Array& as_array() const {
    assert(is_array());
    return array_;
  }
  [[nodiscard]] Array& as_array() {
    assert(is_array());
    return array_;
  }
  [[nodiscard]] const Object& as_object() const {
    assert(is_object());
    return object_;
  }
  [[nodiscard]] Object& as_object() {
    assert(is_object());
    return object_;
  }

  // A number held as a plain integer that fits the type; none otherwise (also for 1.0, 1e2).
  [[nodiscard]] std::optional<std::int64_t> as_i64() const;
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
  // Any number, correctly rounded; none for other kinds or beyond the double range.
  [[nodiscard]] std::optional<double> as_f64() const;

  // The member of that name when this is an object that has it.
  [[nodiscard]] const Value* find(std::string_view name) const;

  // Structural equality; numbers compare by their held text.
  friend bool operator==(const Value&, const Value&);

 private:
  friend class Reader;  // builds values in place from their scanned text

  struct Scalar {
    std::uint64_t bits;
    unsigned char unused[7];
    unsigned char tag;
  };
  static constexpr std::array<Kind, 256> kKinds = [] {
    std::array<Kind, 256> k{};
    for (std::size_t t = 0; t < 256; ++t) {
      if ((t & value_detail::kNotText) != 0) {
        k[t] = (t & value_detail::kOwnsBlock) != 0 ? ((t & 1) != 0 ? Kind::Object : Kind::Array)
                                                   : ((t & 1) != 0 ? Kind::Bool : Kind::Null);
      } else {
        k[t] = (t & value_detail::kNumberMark) != 0 ? Kind::Number : Kind::String;
      }
    }
    return k;
  }();

  [[nodiscard]] unsigned char tag() const noexcept {
    return reinterpret_cast<const unsigned char*>(this)[sizeof(Value) - 1];
  }
  void set_scalar(unsigned char tag, std::uint64_t bits) noexcept {
    ::new (static_cast<void*>(&scalar_)) Scalar{bits, {}, tag};
  }
  void mark_number() noexcept {
    reinterpret_cast<unsigned char*>(this)[sizeof(Value) - 1] |= value_detail::kNumberMark;
  }
  void destroy() noexcept {
    if ((tag() & value_detail::kOwnsBlock) != 0) destroy_block();
  }
  void destroy_block() noexcept;

  static Value from_float(double d) { return from_f64(d); }
  static Value from_float(float f) { return from_f32(f); }
  template <std::integral I>
  static Text integer_text(I i) {
    char digits[24];
    const auto end =
        std::is_signed_v<I>
            ? std::to_chars(digits, digits + sizeof digits, static_cast<long long>(i)).ptr
            : std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long long>(i)).ptr;
    return Text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  union {
    Text text_;  // strings and numbers
    Array array_;
    Object object_;
    Scalar scalar_;  // null and booleans
  };
};

struct Member {
  Text name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

static_assert(sizeof(Value) == 16 && sizeof(Member) == 32);

}  // namespace morva::json
