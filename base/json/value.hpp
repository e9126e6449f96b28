// The one JSON value model: null, boolean, number, string, array, object.
//
// Invariants:
// - A number holds its decimal text. Read from JSON, an integer that fits a signed or unsigned
//   64-bit integer is held in plain decimal form ("-0" becomes "0"); any other number is held
//   exactly as written ("1.50", "1E5", "18446744073709551616"), so it is written back unrounded.
//   Built from a native float it holds `float_text` (base/json/json.hpp).
// - An object's members are unique and kept in ascending byte order of their UTF-8 names.
// - Strings hold UTF-8 text.
// Moves are cheap (one std::variant of texts and standard containers). Accessors for the wrong kind are
// preconditions (asserted), never exceptions.
#pragma once

#include "base/json/text.hpp"
#include "base/json/tree_storage.hpp"

#include <cassert>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morva::json {

class Reader;
class Value;
struct Member;
using Array = std::vector<Value, TreeAllocator<Value>>;
using Members = std::vector<Member, TreeAllocator<Member>>;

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
  [[nodiscard]] auto begin() const { return members_.begin(); }
  [[nodiscard]] auto end() const { return members_.end(); }
  [[nodiscard]] auto begin() { return members_.begin(); }
  [[nodiscard]] auto end() { return members_.end(); }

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
  Members::const_iterator lower_bound(std::string_view name) const;
  Members members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  // Only a bool is a boolean: a float, a pointer or a char never turns into one on the way in.
  template <std::same_as<bool> B>
  Value(B b) : data_(b) {}
  // A float is a number: its JSON float text (float_text, shortest for its own precision);
  // NaN and infinities become null, as from_f64.
  template <class F>
    requires(std::same_as<F, double> || std::same_as<F, float>)
  Value(F d) : Value(from_float(d)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : data_(NumberText{integer_text(i)}) {}
  Value(const char* s) : data_(std::in_place_type<Text>, s) {}
  Value(const std::string& s) : data_(std::in_place_type<Text>, s) {}
  Value(std::string_view s) : data_(std::in_place_type<Text>, s) {}
  Value(Text s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // A number from its decimal text; the caller guarantees JSON number grammar.
  [[nodiscard]] static Value number_text(Text text) {
    Value v;
    v.data_ = NumberText{std::move(text)};
    return v;
  }
  // A finite float as its JSON float text (float_text); NaN and infinities become null.
  [[nodiscard]] static Value from_f64(double d);
  [[nodiscard]] static Value from_f32(float f);

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_number() const { return kind() == Kind::Number; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }

  // Preconditions: the value is of that kind.
  [[nodiscard]] bool as_bool() const { return *get<bool>(); }
  [[nodiscard]] std::string_view number() const { return get<NumberText>()->text; }
  [[nodiscard]] std::string_view as_string() const { return *get<Text>(); }
  [[nodiscard]] const Array& as_array() const { return *get<Array>(); }
  [[nodiscard]] Array& as_array() { return *get<Array>(); }
  [[nodiscard]] const Object& as_object() const { return *get<Object>(); }
  [[nodiscard]] Object& as_object() { return *get<Object>(); }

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
  friend class Reader;  // builds numbers in place from their scanned text
  struct NumberText {
    explicit NumberText(Text t) : text(std::move(t)) {}
    explicit NumberText(std::string_view t) : text(t) {}
    Text text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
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
  template <class T>
  const T* get() const {
    const T* p = std::get_if<T>(&data_);
    assert(p != nullptr);
    return p;
  }
  template <class T>
  T* get() {
    T* p = std::get_if<T>(&data_);
    assert(p != nullptr);
    return p;
  }

  std::variant<std::monostate, bool, NumberText, Text, Array, Object> data_;
};

struct Member {
  Text name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

}  // namespace morva::json
