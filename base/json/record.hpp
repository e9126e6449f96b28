// Declaring JSON records, enumerations and value codecs: include this only from the .cpp that
// declares a type (it carries the templates); everyone else includes base/json/json.hpp.
//
// A record: its name and its fields in declaration order. The same declaration drives the
// reader (object form, array form, all messages), the compact writer and to_value().
//
//   // key_record.hpp (light)
//   struct KeyRecord { std::string key_id; std::optional<std::string> alias;
//                      std::vector<std::string> roles; std::string region; Timestamp valid_from; };
//   extern template struct morva::json::Codecs<KeyRecord>;
//
//   // key_record.cpp
//   #include "base/json/record.hpp"
//   template <> struct morva::json::Record<KeyRecord> {
//     static constexpr std::string_view name = "KeyRecord";   // "struct KeyRecord ..."
//     static constexpr auto fields = std::tuple{
//         required("key_id", &KeyRecord::key_id),
//         optional("alias", &KeyRecord::alias),                  // absent/null -> none, omitted
//         defaulted("roles", &KeyRecord::roles),                 // absent -> {}, always written
//         defaulted("region", &KeyRecord::region, "us", omit_when_default),
//         required("valid_from", &KeyRecord::valid_from),
//     };
//   };
//   template struct morva::json::Codecs<KeyRecord>;   // explicit instantiation, no macro
//
// Fields (C is an optional codec type, e.g. required<Usize>(...); for a std::optional member it
// applies to the held value):
//   required<C>(key, &T::m [, policy])    absent: "missing field `key`"; short array: invalid length
//   optional<C>(key, &T::m [, policy])    std::optional member; absent or null: none; the array
//                                         form still needs its element
//   defaulted<C>(key, &T::m [, fallback] [, policy])
//                                         absent, or past the end of the array form: the fallback
//                                         (a value convertible to the member, a callable returning
//                                         one, or none for a value-initialised member)
// Write policies: always (default for plain members), omit_when_none (default for optional
// members), null_when_none, omit_when_default (compares with the fallback).
//
// Unknown members: a member the declaration does not name is skipped, as peers' records need
// (a newer sender's additions). A record a host hands in declares
//   static constexpr auto unknown_members = json::UnknownMembers::refused;
// and such a member fails the read: "unknown field `name`, expected one of `a`, `b`, ...". A record
// peers also send, when a host hands it in, is read with json::read_argument_text, which applies
// the same rule to every record of the text.
//
// An externally tagged enumeration, either a C++ enum of unit variants or a type that is (or
// derives from) std::variant of alternatives:
//   template <> struct morva::json::Enum<Role> {
//     static constexpr std::string_view name = "Role";
//     static constexpr auto variants = std::tuple{unit("founder", Role::founder),
//                                                 unit("member", Role::member)};
//   };
//   template <> struct morva::json::Enum<HybridPolicy> {  // : std::variant<Strict, Soft, ...>
//     static constexpr std::string_view name = "HybridPolicy";
//     static constexpr auto variants = std::tuple{
//         unit<HybridPolicy::Strict>("Strict"),                      // "Strict" or {"Strict":null}
//         struct_variant<HybridPolicy::SoftFreshness>("SoftFreshness"),  // Record<SoftFreshness>
//         newtype_variant("Inline", &Body::Inline::text),             // {"Inline": <value>}
//     };
//   };
// catch_all("unknown", E::unknown) takes every name no other variant has.
// An internally tagged enumeration (tag member inside the object) specialises TaggedEnum<T> with
// `name`, `tag` and unit<>/struct_variant<> variants.
//
// A custom codec for odd members is a type with
//   static bool read(json::Reader&, M&);  template <class Sink> static void write(Sink&, const M&);
// built from the Reader kinds and errors (reader.hpp) and the sink calls (writer.hpp).
#pragma once

#include "base/json/json.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morva::json {

// Specialised per declared type.
template <class T>
struct Record;
template <class T>
struct Enum;
template <class T>
struct TaggedEnum;

namespace detail {
template <class T>
inline constexpr bool always_false = false;
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
// Lvalues only: the rvalue overload below is deleted.
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;  // NOLINT(bugprone-return-const-ref-from-parameter)
}
template <class... Ts>
void as_variant(const std::variant<Ts...>&&) = delete;

template <class T>
concept declared_record = requires { Record<T>::fields; };
template <class T>
concept declared_enum = requires { Enum<T>::variants; };
template <class T>
concept declared_tagged_enum = requires { TaggedEnum<T>::variants; };
}  // namespace detail

// --- value codecs -----------------------------------------------------------------------------

// A declared type (record, enumeration): read and written through its Codecs, which its own
// .cpp instantiates.
template <class T>
struct Codec {
  static constexpr bool delegates = true;
  [[nodiscard]] static bool read(Reader& in, T& out) { return Codecs<T>::read(in, out); }
  template <class Sink>
  static void write(Sink& out, const T& v) {
    Codecs<T>::write(out, v);
  }
};

template <>
struct Codec<bool> {
  [[nodiscard]] static bool read(Reader& in, bool& out) { return in.read_bool(out); }
  template <class Sink>
  static void write(Sink& s, bool v) {
    s.boolean(v);
  }
};

template <>
struct Codec<std::string> {
  [[nodiscard]] static bool read(Reader& in, std::string& out) { return in.read_string(out); }
  template <class Sink>
  static void write(Sink& s, const std::string& v) {
    s.string(v);
  }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
  [[nodiscard]] static bool read(Reader& in, I& out) {
    constexpr auto name = detail::integer_name<I>();
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      if (!in.read_signed(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name, v)) {
        return false;
      }
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      if (!in.read_unsigned(std::numeric_limits<I>::max(), name, v)) return false;
      out = static_cast<I>(v);
    }
    return true;
  }
  template <class Sink>
  static void write(Sink& s, I v) {
    if constexpr (std::is_signed_v<I>)
      s.i64(v);
    else
      s.u64(v);
  }
};

// An unsigned 64-bit member whose messages name "usize".
struct Usize {
  [[nodiscard]] static bool read(Reader& in, std::uint64_t& out) {
    return in.read_unsigned(UINT64_MAX, "usize", out);
  }
  template <class Sink>
  static void write(Sink& s, std::uint64_t v) {
    s.u64(v);
  }
};

template <>
struct Codec<double> {
  [[nodiscard]] static bool read(Reader& in, double& out) { return in.read_f64(out); }
  template <class Sink>
  static void write(Sink& s, double v) {
    s.f64(v);
  }
};

template <>
struct Codec<float> {
  [[nodiscard]] static bool read(Reader& in, float& out) { return in.read_f32(out); }
  template <class Sink>
  static void write(Sink& s, float v) {
    s.f32(v);
  }
};

// A timestamp written in another RFC 3339 form than the record default (utc_z).
template <Rfc3339Form Form>
struct TimestampAs {
  [[nodiscard]] static bool read(Reader& in, Timestamp& out) { return in.read_timestamp(out); }
  template <class Sink>
  static void write(Sink& s, Timestamp t) {
    s.string(to_rfc3339(t, Form));
  }
};

template <>
struct Codec<Timestamp> : TimestampAs<Rfc3339Form::utc_z> {};

template <>
struct Codec<Duration> {
  [[nodiscard]] static bool read(Reader& in, Duration& out) { return in.read_duration(out); }
  template <class Sink>
  static void write(Sink& s, const Duration& d) {
    s.begin_object();
    s.key("secs");
    s.u64(d.secs);
    s.key("nanos");
    s.u64(d.nanos);
    s.end_object();
  }
};

template <>
struct Codec<Value> {
  [[nodiscard]] static bool read(Reader& in, Value& out) { return in.value(out); }
  template <class Sink>
  static void write(Sink& s, const Value& v) {
    s.value(v);
  }
};

// null or what C reads; none is written as null.
template <class C>
struct OptionalOf {
  template <class T>
  [[nodiscard]] static bool read(Reader& in, std::optional<T>& out) {
    if (in.peek() == 'n') {
      out.reset();
      return in.literal("null");
    }
    return C::read(in, out.emplace());
  }
  template <class Sink, class T>
  static void write(Sink& s, const std::optional<T>& v) {
    if (!v) return s.null();
    C::write(s, *v);
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};

// A JSON array of elements read by C: "a sequence".
template <class C>
struct ListOf {
  template <class T>
  [[nodiscard]] static bool read(Reader& in, std::vector<T>& out) {
    const int c = in.peek();
    if (c == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c != '[') return in.invalid_type("a sequence");
    if (!in.enter()) return false;
    out.clear();
    Reader::Seq seq;
    for (;;) {
      const Reader::Step step = in.next_element(seq);
      if (step == Reader::Step::failed) return false;
      if (step == Reader::Step::done) break;
      if (!C::read(in, out.emplace_back())) return false;
    }
    in.leave();
    return true;
  }
  template <class Sink, class T>
  static void write(Sink& s, const std::vector<T>& v) {
    s.begin_array();
    for (const T& item : v) C::write(s, item);
    s.end_array();
  }
};

template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};

// Exactly N elements: "an array of length N".
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  [[nodiscard]] static bool read(Reader& in, std::array<T, N>& out) {
    const int c = in.peek();
    if (c == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c != '[') return in.invalid_type(expected());
    if (!in.enter()) return false;
    Reader::Seq seq;
    for (std::size_t i = 0; i < N; ++i) {
      const Reader::Step step = in.next_element(seq);
      if (step == Reader::Step::failed) return false;
      if (step == Reader::Step::done) return in.invalid_length(i, expected());
      if (!Codec<T>::read(in, out[i])) return false;
    }
    if (!in.end_seq(seq)) return false;
    in.leave();
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::array<T, N>& v) {
    s.begin_array();
    for (const T& item : v) Codec<T>::write(s, item);
    s.end_array();
  }
  static std::string expected() { return "an array of length " + std::to_string(N); }
};

// Exactly two elements: "a tuple of size 2".
template <class A, class B>
struct Codec<std::pair<A, B>> {
  [[nodiscard]] static bool read(Reader& in, std::pair<A, B>& out) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    const int c = in.peek();
    if (c == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c != '[') return in.invalid_type(kExpected);
    if (!in.enter()) return false;
    Reader::Seq seq;
    for (std::size_t i = 0; i < 2; ++i) {
      const Reader::Step step = in.next_element(seq);
      if (step == Reader::Step::failed) return false;
      if (step == Reader::Step::done) return in.invalid_length(i, kExpected);
      const bool ok = i == 0 ? Codec<A>::read(in, out.first) : Codec<B>::read(in, out.second);
      if (!ok) return false;
    }
    if (!in.end_seq(seq)) return false;
    in.leave();
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::pair<A, B>& v) {
    s.begin_array();
    Codec<A>::write(s, v.first);
    Codec<B>::write(s, v.second);
    s.end_array();
  }
};

// --- record fields ----------------------------------------------------------------------------

enum class WritePolicy : std::uint8_t { always, omit_when_none, null_when_none, omit_when_default };
inline constexpr WritePolicy always = WritePolicy::always;
inline constexpr WritePolicy omit_when_none = WritePolicy::omit_when_none;
inline constexpr WritePolicy null_when_none = WritePolicy::null_when_none;
inline constexpr WritePolicy omit_when_default = WritePolicy::omit_when_default;

enum class Presence : std::uint8_t { required, optional, defaulted };

// The codec chosen when a field names none.
struct AutoCodec {};
struct NoFallback {};

namespace detail {
template <class M, class C>
struct ResolveCodec {
  using type = C;
};
template <class M>
struct ResolveCodec<M, AutoCodec> {
  using type = Codec<M>;
};
template <class U, class C>
struct ResolveCodec<std::optional<U>, C> {
  using type = OptionalOf<C>;
};
template <class U>
struct ResolveCodec<std::optional<U>, AutoCodec> {
  using type = Codec<std::optional<U>>;
};
template <class M>
inline constexpr WritePolicy default_policy = is_optional<M> ? omit_when_none : always;
}  // namespace detail

template <class Owner, class M, class C, class D>
struct Field {
  using owner_type = Owner;
  using member_type = M;
  using codec = C;

  std::string_view key;
  M Owner::* member;
  Presence presence;
  WritePolicy policy;
  D fallback;

  [[nodiscard]] M default_value() const {
    if constexpr (std::is_same_v<D, NoFallback>)
      return M{};
    else if constexpr (std::is_invocable_v<const D&>)
      return M(fallback());
    else
      return M(fallback);
  }
};

template <class C = AutoCodec, class Owner, class M>
constexpr auto required(std::string_view key, M Owner::* member,
                        WritePolicy policy = detail::default_policy<M>) {
  using Codec = typename detail::ResolveCodec<M, C>::type;
  return Field<Owner, M, Codec, NoFallback>{key, member, Presence::required, policy, {}};
}

template <class C = AutoCodec, class Owner, class M>
constexpr auto optional(std::string_view key, M Owner::* member, WritePolicy policy = omit_when_none) {
  static_assert(detail::is_optional<M>, "json::optional() takes a std::optional member");
  using Codec = typename detail::ResolveCodec<M, C>::type;
  return Field<Owner, M, Codec, NoFallback>{key, member, Presence::optional, policy, {}};
}

template <class C = AutoCodec, class Owner, class M>
constexpr auto defaulted(std::string_view key, M Owner::* member,
                         WritePolicy policy = detail::default_policy<M>) {
  using Codec = typename detail::ResolveCodec<M, C>::type;
  return Field<Owner, M, Codec, NoFallback>{key, member, Presence::defaulted, policy, {}};
}

template <class C = AutoCodec, class Owner, class M, class D>
  requires(!std::same_as<D, WritePolicy>)
constexpr auto defaulted(std::string_view key, M Owner::* member, D fallback,
                         WritePolicy policy = detail::default_policy<M>) {
  using Codec = typename detail::ResolveCodec<M, C>::type;
  return Field<Owner, M, Codec, D>{key, member, Presence::defaulted, policy, fallback};
}

// --- records ----------------------------------------------------------------------------------

enum class UnknownMembers { skipped, refused };

template <class T>
struct RecordCodec {
  static constexpr const auto& fields = Record<T>::fields;
  static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

  using ReadFn = bool (*)(Reader&, T&);
  using DefaultFn = void (*)(T&);

  template <std::size_t I>
  static bool read_field(Reader& in, T& out) {
    constexpr const auto& f = std::get<I>(fields);
    using F = std::remove_cvref_t<decltype(f)>;
    return F::codec::read(in, out.*(f.member));
  }
  template <std::size_t I>
  static void set_default(T& out) {
    constexpr const auto& f = std::get<I>(fields);
    out.*(f.member) = f.default_value();
  }
  template <std::size_t... I>
  static constexpr auto make_tables(std::index_sequence<I...>) {
    struct Tables {
      std::array<std::string_view, size> keys;
      std::array<Presence, size> presence;
      std::array<ReadFn, size> read;
      std::array<DefaultFn, size> settle;
    };
    return Tables{{std::get<I>(fields).key...},
                  {std::get<I>(fields).presence...},
                  {&read_field<I>...},
                  {&set_default<I>...}};
  }
  static constexpr auto tables = make_tables(std::make_index_sequence<size>{});
  static constexpr bool refuses_unknown = [] {
    if constexpr (requires { Record<T>::unknown_members; })
      return Record<T>::unknown_members == UnknownMembers::refused;
    else
      return false;
  }();

  [[nodiscard]] static Label label() {
    if constexpr (requires { Record<T>::name; })
      return Label{"struct ", Record<T>::name, ""};
    else
      return Label{"struct ", "", ""};
  }

  [[nodiscard]] static bool read(Reader& in, T& out, const Label& label) {
    const int c = in.peek();
    if (c == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c == '{') {
      if (!in.enter() || !read_object_body(in, out)) return false;
      in.leave();
      return true;
    }
    if (c == '[') {
      if (!in.enter()) return false;
      Reader::Seq seq;
      if (!read_array_body(in, out, seq, label)) return false;
      in.leave();
      return true;
    }
    return in.invalid_type(label.text());
  }

  // After the opening brace; consumes the closing brace.
  [[nodiscard]] static bool read_object_body(Reader& in, T& out) {
    std::array<bool, size> seen{};
    Reader::Map map;
    std::string_view key;
    for (;;) {
      const Reader::Step step = in.next_key(map, key);
      if (step == Reader::Step::failed) return false;
      if (step == Reader::Step::done) break;
      std::size_t i = 0;
      while (i < size && tables.keys[i] != key) ++i;
      if (i == size) {
        if (refuses_unknown || in.refuses_unknown_members()) return in.unknown_field(key, tables.keys);
        if (!in.colon() || !in.skip_value()) return false;
        continue;
      }
      if (seen[i]) return in.duplicate_field(tables.keys[i]);
      seen[i] = true;
      if (!in.colon() || !tables.read[i](in, out)) return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
      if (seen[i]) continue;
      if (tables.presence[i] == Presence::required) return in.missing_field(tables.keys[i]);
      tables.settle[i](out);
    }
    return true;
  }

  // After the opening bracket (and whatever `seq` has already consumed); consumes the closing
  // bracket.
  [[nodiscard]] static bool read_array_body(Reader& in, T& out, Reader::Seq& seq, const Label& label) {
    for (std::size_t i = 0; i < size; ++i) {
      const Reader::Step step = in.next_element(seq);
      if (step == Reader::Step::failed) return false;
      if (step == Reader::Step::done) {
        if (tables.presence[i] != Presence::defaulted) {
          return in.invalid_length(i, label.with_count(size));
        }
        tables.settle[i](out);
        continue;
      }
      if (!tables.read[i](in, out)) return false;
    }
    return in.end_seq(seq);
  }

  template <class Sink>
  static void write(Sink& s, const T& v) {
    s.begin_object();
    write_members(s, v);
    s.end_object();
  }

  template <class Sink>
  static void write_members(Sink& s, const T& v) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (write_field<I>(s, v), ...);
    }(std::make_index_sequence<size>{});
  }

  template <std::size_t I, class Sink>
  static void write_field(Sink& s, const T& v) {
    constexpr const auto& f = std::get<I>(fields);
    using F = std::remove_cvref_t<decltype(f)>;
    using M = typename F::member_type;
    const M& m = v.*(f.member);
    if constexpr (f.policy == omit_when_none || f.policy == null_when_none) {
      static_assert(detail::is_optional<M>, "omit_when_none/null_when_none need an optional");
      if constexpr (f.policy == omit_when_none) {
        if (!m) return;
      }
    } else if constexpr (f.policy == omit_when_default) {
      static_assert(std::equality_comparable<M>, "omit_when_default compares the member with ==");
      if (m == f.default_value()) return;
    }
    s.key(f.key);
    F::codec::write(s, m);
  }
};

// --- enumerations -----------------------------------------------------------------------------

// A unit variant of a C++ enum.
template <class E>
struct UnitValue {
  std::string_view name;
  E value;
  template <class Sink>
  void write(Sink& s) const {
    s.string(name);
  }
  [[nodiscard]] bool read(Reader& in, E& out, bool object_form, std::string_view) const {
    if (object_form && !in.unit_content()) return false;
    out = value;
    return true;
  }
};

// A unit variant of a C++ enum that also takes every name no other variant has.
template <class E>
struct CatchAllValue : UnitValue<E> {};

// A unit variant of a std::variant enumeration: an empty alternative.
template <class Alt>
struct UnitAlt {
  using alt_type = Alt;
  std::string_view name;
  template <class E>
  [[nodiscard]] bool read(Reader& in, E& out, bool object_form, std::string_view) const {
    if (object_form && !in.unit_content()) return false;
    detail::as_variant(out).template emplace<Alt>();
    return true;
  }
  template <class Sink>
  void write(Sink& s, const Alt&) const {
    s.string(name);
  }
};

// A data variant whose content is the record Record<Alt>.
template <class Alt>
struct StructAlt {
  using alt_type = Alt;
  std::string_view name;
  template <class E>
  [[nodiscard]] bool read(Reader& in, E& out, bool object_form, std::string_view enum_name) const {
    if (!object_form) return in.fail_here("invalid type: unit variant, expected struct variant");
    auto& alt = detail::as_variant(out).template emplace<Alt>();
    return RecordCodec<Alt>::read(in, alt, Label{"struct variant ", enum_name, name});
  }
  template <class Sink>
  void write(Sink& s, const Alt& alt) const {
    s.begin_object();
    s.key(name);
    RecordCodec<Alt>::write(s, alt);
    s.end_object();
  }
};

// A data variant holding one value, the member `member` of the alternative.
template <class Alt, class M, class C>
struct NewtypeAlt {
  using alt_type = Alt;
  std::string_view name;
  M Alt::* member;
  template <class E>
  [[nodiscard]] bool read(Reader& in, E& out, bool object_form, std::string_view) const {
    if (!object_form) return in.fail_here("invalid type: unit variant, expected newtype variant");
    auto& alt = detail::as_variant(out).template emplace<Alt>();
    return C::read(in, alt.*member);
  }
  template <class Sink>
  void write(Sink& s, const Alt& alt) const {
    s.begin_object();
    s.key(name);
    C::write(s, alt.*member);
    s.end_object();
  }
};

template <class E>
  requires std::is_enum_v<E>
constexpr UnitValue<E> unit(std::string_view name, E value) {
  return {name, value};
}
template <class Alt>
constexpr UnitAlt<Alt> unit(std::string_view name) {
  return {name};
}
template <class E>
  requires std::is_enum_v<E>
constexpr CatchAllValue<E> catch_all(std::string_view name, E value) {
  return {{name, value}};
}
template <class Alt>
constexpr StructAlt<Alt> struct_variant(std::string_view name) {
  return {name};
}
template <class C = AutoCodec, class Alt, class M>
constexpr auto newtype_variant(std::string_view name, M Alt::* member) {
  return NewtypeAlt<Alt, M, typename detail::ResolveCodec<M, C>::type>{name, member};
}

namespace detail {
template <class V>
inline constexpr bool is_catch_all = false;
template <class E>
inline constexpr bool is_catch_all<CatchAllValue<E>> = true;
}  // namespace detail

template <class E, template <class> class Decl>
struct VariantTable {
  static constexpr const auto& variants = Decl<E>::variants;
  static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(variants)>>;
  using ReadFn = bool (*)(Reader&, E&, bool);

  template <std::size_t I>
  static bool read_variant(Reader& in, E& out, bool object_form) {
    return std::get<I>(variants).read(in, out, object_form, Decl<E>::name);
  }
  template <std::size_t... I>
  static constexpr auto make_tables(std::index_sequence<I...>) {
    struct Tables {
      std::array<std::string_view, size> names;
      std::array<ReadFn, size> read;
      std::size_t fallback;
    };
    std::size_t fallback = size;
    ((detail::is_catch_all<std::remove_cvref_t<decltype(std::get<I>(variants))>> ? (fallback = I, 0) : 0),
     ...);
    return Tables{{std::get<I>(variants).name...}, {&read_variant<I>...}, fallback};
  }
  static constexpr auto tables = make_tables(std::make_index_sequence<size>{});

  // The index of the variant declared for alternative Alt.
  template <class Alt, std::size_t I = 0>
  static constexpr std::size_t index_of() {
    static_assert(I < size, "alternative without a declared variant");
    using V = std::remove_cvref_t<decltype(std::get<I>(variants))>;
    if constexpr (std::is_same_v<typename V::alt_type, Alt>)
      return I;
    else
      return index_of<Alt, I + 1>();
  }
};

// The name Enum<E> declares for `value`: the one table both text directions read. Empty for a
// value outside the declaration.
template <class E>
  requires std::is_enum_v<E>
constexpr std::string_view variant_name_of(E value) {
  std::string_view out;
  std::apply([&](const auto&... v) { (void)((v.value == value ? (out = v.name, true) : false) || ...); },
             Enum<E>::variants);
  return out;
}

// The value Enum<E> declares under exactly `name`; none for any other name (a catch-all variant
// answers only to its own name here).
template <class E>
  requires std::is_enum_v<E>
constexpr std::optional<E> variant_of_name(std::string_view name) {
  std::optional<E> out;
  std::apply([&](const auto&... v) { (void)((v.name == name ? (out = v.value, true) : false) || ...); },
             Enum<E>::variants);
  return out;
}

template <class E>
struct EnumCodec : VariantTable<E, Enum> {
  using Table = VariantTable<E, Enum>;

  [[nodiscard]] static bool read(Reader& in, E& out) {
    Reader::EnumHead head;
    if (!in.enum_head(Table::tables.names, Table::tables.fallback, head)) return false;
    if (!Table::tables.read[head.index](in, out, head.object_form)) return false;
    return !head.object_form || in.enum_tail();
  }

  template <class Sink>
  static void write(Sink& s, const E& v) {
    if constexpr (std::is_enum_v<E>) {
      bool written = false;
      std::apply(
          [&](const auto&... variant) {
            ((!written && variant.value == v ? (variant.write(s), written = true) : false), ...);
          },
          Table::variants);
      if (!written) s.null();  // a value outside the declaration
    } else {
      std::visit(
          [&](const auto& alt) {
            using Alt = std::remove_cvref_t<decltype(alt)>;
            std::get<Table::template index_of<Alt>()>(Table::variants).write(s, alt);
          },
          detail::as_variant(v));
    }
  }
};

template <class E>
struct TaggedEnumCodec : VariantTable<E, TaggedEnum> {
  using Table = VariantTable<E, TaggedEnum>;
  static constexpr std::string_view tag = TaggedEnum<E>::tag;

  [[nodiscard]] static bool read(Reader& in, E& out) {
    const Label self{"internally tagged enum ", TaggedEnum<E>::name, ""};
    const int c = in.peek();
    if (c == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c == '{') {
      if (!in.enter()) return false;
      const std::size_t body = in.offset();
      std::size_t index = Table::size;
      Reader::Map map;
      std::string_view key;
      for (;;) {
        const Reader::Step step = in.next_key(map, key);
        if (step == Reader::Step::failed) return false;
        if (step == Reader::Step::done) break;
        if (key != tag) {
          if (!in.colon() || !in.skip_value()) return false;
          continue;
        }
        if (index != Table::size) return in.duplicate_field(tag);
        if (!in.colon() || !read_name(in, index)) return false;
      }
      if (index == Table::size) return in.missing_field(tag);
      const std::size_t end = in.offset();
      if (!read_object_variant(in, out, index, body, end)) return false;
      in.leave();
      return true;
    }
    if (c == '[') {
      if (!in.enter()) return false;
      Reader::Seq seq;
      const Reader::Step step = in.next_element(seq);
      if (step == Reader::Step::failed) return false;
      if (step == Reader::Step::done) return in.invalid_length(0, self.text());
      std::size_t index = 0;
      if (!read_name(in, index) || !read_array_variant(in, out, index, seq)) return false;
      in.leave();
      return true;
    }
    return in.invalid_type_showing_integers(self.text());
  }

  template <class Sink>
  static void write(Sink& s, const E& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          const auto& variant = std::get<Table::template index_of<Alt>()>(Table::variants);
          s.begin_object();
          s.key(tag);
          s.string(variant.name);
          if constexpr (detail::declared_record<Alt>) RecordCodec<Alt>::write_members(s, alt);
          s.end_object();
        },
        detail::as_variant(v));
  }

 private:
  [[nodiscard]] static bool read_name(Reader& in, std::size_t& index) {
    const int c = in.peek();
    if (c == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c != '"') return in.invalid_type("variant identifier");
    std::string_view name;
    if (!in.string(name)) return false;
    for (index = 0; index < Table::size; ++index) {
      if (Table::tables.names[index] == name) return true;
    }
    return in.unknown_variant(name, Table::tables.names);
  }

  // The variant's members are read from the object once more; the tag is skipped as unknown.
  [[nodiscard]] static bool read_object_variant(Reader& in, E& out, std::size_t index, std::size_t body,
                                                std::size_t end) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = true;
      ((I == index ? (ok = read_object_alt<I>(in, out, body, end), 0) : 0), ...);
      return ok;
    }(std::make_index_sequence<Table::size>{});
  }
  template <std::size_t I>
  [[nodiscard]] static bool read_object_alt(Reader& in, E& out, std::size_t body, std::size_t end) {
    using Alt = typename std::remove_cvref_t<decltype(std::get<I>(Table::variants))>::alt_type;
    auto& alt = detail::as_variant(out).template emplace<Alt>();
    if constexpr (detail::declared_record<Alt>) {
      in.rewind(body);
      return RecordCodec<Alt>::read_object_body(in, alt);
    } else {
      in.rewind(end);
      return true;
    }
  }

  [[nodiscard]] static bool read_array_variant(Reader& in, E& out, std::size_t index, Reader::Seq& seq) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = true;
      ((I == index ? (ok = read_array_alt<I>(in, out, seq), 0) : 0), ...);
      return ok;
    }(std::make_index_sequence<Table::size>{});
  }
  template <std::size_t I>
  [[nodiscard]] static bool read_array_alt(Reader& in, E& out, Reader::Seq& seq) {
    const auto& variant = std::get<I>(Table::variants);
    using Alt = typename std::remove_cvref_t<decltype(variant)>::alt_type;
    auto& alt = detail::as_variant(out).template emplace<Alt>();
    if constexpr (detail::declared_record<Alt>) {
      return RecordCodec<Alt>::read_array_body(in, alt, seq,
                                               Label{"struct variant ", TaggedEnum<E>::name, variant.name});
    } else {
      return in.end_seq(seq);
    }
  }
};

// --- the entry points of a declared type ------------------------------------------------------

namespace detail {
template <class T, class Sink>
void write_declared(Sink& s, const T& v) {
  if constexpr (declared_record<T>)
    RecordCodec<T>::write(s, v);
  else if constexpr (declared_enum<T>)
    EnumCodec<T>::write(s, v);
  else if constexpr (declared_tagged_enum<T>)
    TaggedEnumCodec<T>::write(s, v);
  else if constexpr (!requires { Codec<T>::delegates; })
    Codec<T>::write(s, v);
  else
    static_assert(always_false<T>, "declare json::Record, Enum or TaggedEnum for this type");
}
}  // namespace detail

template <class T>
bool Codecs<T>::read(Reader& in, T& out) {
  if constexpr (detail::declared_record<T>)
    return RecordCodec<T>::read(in, out, RecordCodec<T>::label());
  else if constexpr (detail::declared_enum<T>)
    return EnumCodec<T>::read(in, out);
  else if constexpr (detail::declared_tagged_enum<T>)
    return TaggedEnumCodec<T>::read(in, out);
  else if constexpr (!requires { Codec<T>::delegates; })
    return Codec<T>::read(in, out);
  else
    static_assert(detail::always_false<T>, "declare json::Record, Enum or TaggedEnum for this type");
}

template <class T>
void Codecs<T>::write(TextWriter& out, const T& value) {
  detail::write_declared(out, value);
}

template <class T>
void Codecs<T>::write(ValueBuilder& out, const T& value) {
  detail::write_declared(out, value);
}

template <class T>
std::expected<T, ReadError> Codecs<T>::read_text(std::string_view text) {
  Reader in(text, false);
  T out{};
  if (!read(in, out) || !in.finish()) return std::unexpected(in.error());
  return out;
}

template <class T>
std::expected<T, ReadError> Codecs<T>::read_argument_text(std::string_view text) {
  Reader in(text, false);
  in.refuse_unknown_members();
  T out{};
  if (!read(in, out) || !in.finish()) return std::unexpected(in.error());
  return out;
}

template <class T>
std::expected<T, ReadError> Codecs<T>::read_bytes(ByteView bytes) {
  Reader in(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
  T out{};
  if (!read(in, out) || !in.finish()) return std::unexpected(in.error());
  return out;
}

template <class T>
std::expected<T, ReadError> Codecs<T>::read_value(const Value& tree) {
  const std::string text = json::write_compact(tree);
  Reader in(text, false, Reader::Source::value_tree);
  T out{};
  if (!read(in, out) || !in.finish()) return std::unexpected(in.error());
  return out;
}

template <class T>
std::string Codecs<T>::write_compact(const T& value) {
  std::string text;
  text.reserve(record_text_room());
  TextWriter out(text);
  write(out, value);
  record_text_written(text);
  return text;
}

template <class T>
Value Codecs<T>::to_value(const T& value) {
  ValueBuilder out;
  write(out, value);
  return out.take();
}

}  // namespace morva::json
