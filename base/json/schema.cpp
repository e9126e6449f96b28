// JSON Schema compile and validation. Compiling indexes the identified resources and anchors of
// the document, resolves each reference to a node of the document, checks the shape of every
// keyword it evaluates and compiles every pattern with RE2. Validation then walks schema and
// instance together; applicators merge the evaluated-property and evaluated-item annotations of
// their valid branches, which is what "unevaluated*" reads.
#include "base/json/schema.hpp"

#include "base/json/json.hpp"
#include "base/json/meta_schemas.hpp"
#include "base/try.hpp"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace morva::json {
namespace {

// Declared oldest to newest, because the code compares drafts with <= and >=; a new draft has to
// go in at its chronological place.
enum class Draft : std::uint8_t { d4, d6, d7, d2019, d2020 };

// Base URI of a document that declares no identifier. It contains no slash, so resolve_uri returns
// a relative reference such as "other.json" unchanged instead of joining it to this base.
constexpr std::string_view kRootBase = "urn:morva:schema";
// One limit for three recursions: indexing, checking and evaluating. References count as levels
// too, so it bounds a chain of references as well as plain nesting.
constexpr int kMaxDepth = 200;
// Budget of eval calls for one validation. Depth alone would not bound the work, since a shallow
// schema with several branches per level can still multiply into a huge number of calls.
constexpr std::size_t kMaxSteps = 1'000'000;
// Compared with a byte length, so text outside ASCII shows fewer characters than this.
constexpr std::size_t kShownValueChars = 80;

// Reads only the root's "$schema". A missing one, or a root that is not an object, means 2020-12;
// an unrecognized or non-string one gives nullopt, which compile turns into an error. Matching on
// a substring lets http and https forms and a trailing "#" through alike.
std::optional<Draft> draft_of(const Value& document) {
  const Value* uri = document.is_object() ? document.find("$schema") : nullptr;
  if (uri == nullptr) return Draft::d2020;
  if (!uri->is_string()) return std::nullopt;
  const std::string_view s = uri->as_string();
  if (s.find("draft-04") != std::string_view::npos) return Draft::d4;
  if (s.find("draft-06") != std::string_view::npos) return Draft::d6;
  if (s.find("draft-07") != std::string_view::npos) return Draft::d7;
  if (s.find("2019-09") != std::string_view::npos) return Draft::d2019;
  if (s.find("2020-12") != std::string_view::npos) return Draft::d2020;
  return std::nullopt;
}

// Without a '#', find returns npos and substr keeps the whole string, so no separate case is
// needed.
std::string strip_fragment(std::string_view uri) {
  const auto hash = uri.find('#');
  return std::string(uri.substr(0, hash));
}

// A colon marks a scheme only when it stands before the first '/', '?' or '#': "urn:x" has one,
// while "a/b:c" and "#a:b" do not.
bool has_scheme(std::string_view ref) {
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto stop = ref.find_first_of("/?#");
  return stop == std::string_view::npos || colon < stop;
}

// Enough of RFC 3986 reference resolution for references inside one document.
std::string resolve_uri(std::string_view base, std::string_view ref) {
  // An empty reference means the current document, so the base comes back without its fragment.
  if (ref.empty()) return strip_fragment(base);
  if (has_scheme(ref)) return std::string(ref);
  if (ref.front() == '#') return strip_fragment(base) + std::string(ref);
  const std::string doc = strip_fragment(base);
  if (ref.front() == '/') {
    const auto scheme_end = doc.find("://");
    if (scheme_end == std::string::npos) return std::string(ref);
    const auto path = doc.find('/', scheme_end + 3);
    return doc.substr(0, path) + std::string(ref);
  }
  const auto slash = doc.rfind('/');
  if (slash == std::string::npos) return std::string(ref);
  return doc.substr(0, slash + 1) + std::string(ref);
}

// Returns nullopt for a '%' that is not followed by two hex digits, which makes the reference
// unresolvable. Decoded bytes are not scanned again, so "%2541" gives "%41" and not "A".
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(in[i + 1]);
    const int lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// RFC 6901 evaluation of `pointer` (already percent-decoded) below `root`.
const Value* follow_pointer(const Value& root, std::string_view pointer) {
  // Each round consumes one "/token" and steps one level down. An empty pointer returns root
  // itself, and a missing member, a bad index or a step into a scalar gives nullptr.
  const Value* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const auto end = pointer.find('/');
    const std::string_view raw = pointer.substr(0, end);
    // The rest keeps its leading slash, which the check at the top of the loop expects.
    pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are decoded in a single pass, so "~01" becomes "~1" and is not decoded
      // further to "/". A '~' before any other character is kept as it stands.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (at->is_object()) {
      at = at->find(token);
    } else if (at->is_array()) {
      // An index has exactly one spelling: "0" is accepted, while an empty token and "01" are not.
      if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        // Testing the index before it is multiplied keeps a long run of digits from overflowing:
        // once the value has passed the array size, the next digit ends the loop. With three
        // elements, "12" gets through the loop as 12 and the range check below refuses it.
        if (c < '0' || c > '9' || index > at->as_array().size()) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->as_array().size()) return nullptr;
      at = &at->as_array()[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Inverse of the unescaping in follow_pointer: '~' and '/' inside a member name are escaped, so
// the name "a/b" appears in an error path as "/a~1b".
void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  for (char c : token) {
    if (c == '~')
      pointer += "~0";
    else if (c == '/')
      pointer += "~1";
    else
      pointer.push_back(c);
  }
}

// Renders a value for an error message, shortened so that a large instance does not flood the
// output.
std::string shown(const Value& v) {
  std::string text = write_compact(v);
  if (text.size() > kShownValueChars) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Moving the cut back until it stands
    // on a byte that starts a character avoids leaving half of one before the dots.
    std::size_t cut = kShownValueChars;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

std::optional<double> number_of(const Value& v) { return v.is_number() ? v.as_f64() : std::nullopt; }

// Integers are compared as integers first, since doubles above 2^53 run together: 9007199254740993
// and 9007199254740992 would be equal as doubles. The double comparison is left for pairs that do
// not both fit one integer type; if a value has no double either, the answer is false.
bool numbers_equal(const Value& a, const Value& b) {
  const auto ai = a.as_i64();
  const auto bi = b.as_i64();
  if (ai && bi) return *ai == *bi;
  const auto au = a.as_u64();
  const auto bu = b.as_u64();
  if (au && bu) return *au == *bu;
  const auto ad = a.as_f64();
  const auto bd = b.as_f64();
  return ad && bd && *ad == *bd;
}

// Schema equality: numbers by value (1 and 1.0 are equal), containers member by member.
bool json_equal(const Value& a, const Value& b) {
  // Numbers come before the kind test so that their value decides, whatever kind() reports for the
  // two.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const Array& x = a.as_array();
    const Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!json_equal(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const Object& x = a.as_object();
    const Object& y = b.as_object();
    if (x.size() != y.size()) return false;
    // Members are paired by position, so equality rests on both objects yielding the same names in
    // the same order. The size test above keeps j from running past the end of y.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->name != j->name || !json_equal(i->value, j->value)) return false;
    }
    return true;
  }
  return a == b;
}

// Counts the bytes that do not continue a UTF-8 character, so "é", two bytes long, counts as one.
// String lengths in JSON Schema are measured in characters, not bytes.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Goes by value and not by spelling, so 2.0 is accepted as a count. Negative, fractional and
// non-finite values are refused.
bool is_nonnegative_integer(const Value& v) {
  const auto d = number_of(v);
  return d && std::isfinite(*d) && *d >= 0 && std::floor(*d) == *d;
}

// Requires a value that passed is_nonnegative_integer, because the optional is dereferenced
// unchecked. Casting a double beyond the 64-bit range is undefined, so counts from 1.8e19 up
// saturate to UINT64_MAX, a limit larger than any real container.
std::uint64_t count_of(const Value& v) {
  const auto d = *v.as_f64();
  return d >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(d);
}

// check_keywords accepts exactly these names. has_type tests six of them by name and treats
// whatever is left as "integer", so a name added here needs a branch there too.
constexpr std::string_view kTypeNames[] = {"null",   "boolean", "object", "array",
                                           "number", "string",  "integer"};

bool is_type_name(std::string_view t) {
  for (std::string_view n : kTypeNames) {
    if (n == t) return true;
  }
  return false;
}

// Which members of a schema object hold schemas, by draft.
enum class Holds : std::uint8_t { one, list, map, one_or_list, map_or_list_of_names };

// Pairs a keyword with the shape of its value, which tells for_each_subschema where the schemas
// sit inside it.
struct SubschemaKeyword {
  std::string_view name;
  Holds holds;
};

// Drives both the indexing and the checking pass. The entries carry no draft, so a keyword's
// subschemas are indexed and checked even in a draft where the evaluator ignores that keyword. A
// schema placed under a keyword missing from this table is indexed and checked only when a
// reference leads to it.
constexpr SubschemaKeyword kSubschemaKeywords[] = {
    {"additionalItems", Holds::one},
    {"additionalProperties", Holds::one},
    {"not", Holds::one},
    {"contains", Holds::one},
    {"propertyNames", Holds::one},
    {"if", Holds::one},
    {"then", Holds::one},
    {"else", Holds::one},
    {"unevaluatedItems", Holds::one},
    {"unevaluatedProperties", Holds::one},
    {"items", Holds::one_or_list},
    {"allOf", Holds::list},
    {"anyOf", Holds::list},
    {"oneOf", Holds::list},
    {"prefixItems", Holds::list},
    {"properties", Holds::map},
    {"patternProperties", Holds::map},
    {"$defs", Holds::map},
    {"definitions", Holds::map},
    {"dependentSchemas", Holds::map},
    {"dependencies", Holds::map_or_list_of_names},
};

}  // namespace

// Result of compilation, read-only during validation. The tables are keyed by the addresses of
// nodes, so the document must not be changed or moved once indexing has begun. CompiledSchema
// holds this struct through a unique_ptr, so moving the schema leaves those addresses alone.
struct CompiledSchema::Impl {
  Value document;
  Draft draft = Draft::d2020;
  std::map<std::string, const Value*> resources;              // absolute URI without fragment -> node
  std::map<std::string, const Value*> anchors;                // URI "#" anchor -> node
  std::unordered_map<const Value*, std::string> base_of;      // schema node -> its base URI
  std::unordered_map<const Value*, const Value*> ref_target;  // schema node -> its $ref target
  std::unordered_map<const Value*, const Value*>
      dynamic_target;                                   // $dynamicRef / $recursiveRef: static target
  std::map<std::string, const Value*> dynamic_anchors;  // URI "#" $dynamicAnchor -> node
  std::unordered_map<const Value*, std::string> dynamic_anchor_of;  // $dynamicRef node -> anchor it looks up
  std::unordered_map<const Value*, std::unique_ptr<RE2>> patterns;  // the pattern text node -> RE2
  // Keyed by the "patternProperties" object. Each entry pairs an expression with its subschema,
  // and the RE2 pointers are borrowed from pattern_property_regexes.
  std::unordered_map<const Value*, std::vector<std::pair<const RE2*, const Value*>>> pattern_properties;
  std::vector<std::unique_ptr<RE2>> pattern_property_regexes;
  // Held through unique_ptr so that growth of the vector does not move a document whose nodes are
  // already indexed.
  std::vector<std::unique_ptr<Value>> meta_documents;  // the carried meta-schemas referenced

  // Through draft 7, "$ref" replaces the schema object it stands in and its sibling keywords are
  // ignored; from 2019-09 on it is evaluated together with them.
  [[nodiscard]] bool legacy_ref() const { return draft <= Draft::d7; }
  [[nodiscard]] std::string_view id_keyword() const { return draft == Draft::d4 ? "id" : "$id"; }
};

namespace {

using Impl = CompiledSchema::Impl;

// The long general-category names of ECMAScript's \p{...} (and their aliases) in the short form
// RE2 takes; script names pass as they are.
constexpr std::pair<std::string_view, std::string_view> kCategoryNames[] = {
    {"Letter", "L"},
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Format", "Cf"},
    {"Surrogate", "Cs"},
    {"Private_Use", "Co"},
};

// ECMAScript property escapes in RE2's spelling: \p{Letter} and \p{gc=Letter} become \p{L},
// \p{Script=Greek} and \p{sc=Greek} become \p{Greek}; everything else is left as written.
std::string re2_pattern(std::string_view pattern) {
  // Copies the pattern while looking for \p{...} and \P{...}. Names in neither form known here
  // pass through, so it is RE2 that accepts or rejects them.
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '\\' || i + 1 >= pattern.size()) {
      out.push_back(c);
      continue;
    }
    const char e = pattern[i + 1];
    const std::size_t close = pattern.find('}', i + 2);
    // Other escapes are copied as a pair. In "\\p{Letter}" the first backslash escapes the second,
    // so skipping both keeps the following "p{Letter}" from being taken for a property escape.
    if ((e != 'p' && e != 'P') || i + 2 >= pattern.size() || pattern[i + 2] != '{' ||
        close == std::string_view::npos) {
      out.push_back(c);
      out.push_back(e);  // an escaped backslash stays one escape
      ++i;
      continue;
    }
    std::string_view name = pattern.substr(i + 3, close - (i + 3));
    // At most one prefix is removed. The bare name then goes through the category table, where a
    // script name such as Greek finds no entry and stays.
    for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc="}) {
      if (name.starts_with(prefix)) {
        name.remove_prefix(prefix.size());
        break;
      }
    }
    for (const auto& [long_name, short_name] : kCategoryNames) {
      if (name == long_name) {
        name = short_name;
        break;
      }
    }
    out.push_back('\\');
    // Writes back the original letter, so the negated form \P stays negated.
    out.push_back(e);
    out.push_back('{');
    out.append(name);
    out.push_back('}');
    // Continues after the closing brace, since the loop's own increment steps past it.
    i = close;
  }
  return out;
}

// Does not fail by itself: callers must test ok() on the result. RE2's own logging is off because
// the error text goes into the compile error instead, and the memory budget of each expression is
// 8 MiB. RE2 keeps its own copy of the pattern, so the translated string may go out of scope here.
std::unique_ptr<RE2> compile_pattern(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(8 << 20);
  const std::string translated = re2_pattern(pattern);
  return std::make_unique<RE2>(re2::StringPiece(translated.data(), translated.size()), options);
}

// Calls f for each direct subschema, in the order of the keyword table and not of the document.
// Values of an unexpected shape are passed over without an error, because index_node runs this
// before check_keywords has looked at any shape.
template <class F>
void for_each_subschema(const Value& node, F&& f) {
  if (!node.is_object()) return;
  for (const SubschemaKeyword& kw : kSubschemaKeywords) {
    const Value* v = node.find(kw.name);
    if (v == nullptr) continue;
    switch (kw.holds) {
      case Holds::one:
        f(*v);
        break;
      case Holds::one_or_list:
      case Holds::list:
        if (v->is_array()) {
          for (const Value& s : v->as_array()) f(s);
        } else if (kw.holds == Holds::one_or_list) {
          f(*v);
        }
        break;
      case Holds::map:
      case Holds::map_or_list_of_names:
        if (v->is_object()) {
          for (const Member& m : v->as_object()) {
            // Under "dependencies" an array lists property names and is not a schema.
            if (!m.value.is_array()) f(m.value);
          }
        }
        break;
    }
  }
}

// Pass one: base URIs, identified resources and anchors.
void index_node(Impl& impl, const Value& node, std::string base, int depth) {
  // A node keeps the first base recorded for it, and the walk does not descend into a node that is
  // already indexed. That matters when check_reference indexes a place that encloses nodes found
  // earlier.
  if (depth > kMaxDepth || impl.base_of.contains(&node)) return;
  if (node.is_object()) {
    const Value* id = node.find(impl.id_keyword());
    // Through draft 7 an identifier beside "$ref" is ignored like any other sibling, so it must
    // not change the base either.
    const bool ref_hides_id = impl.legacy_ref() && node.find("$ref") != nullptr;
    if (id != nullptr && id->is_string() && !ref_hides_id) {
      const std::string_view text = id->as_string();
      if (!text.empty() && text.front() == '#' && impl.draft <= Draft::d7) {
        impl.anchors.emplace(strip_fragment(base) + std::string(text), &node);
      } else {
        // base is this call's own copy, so the new value reaches this node and its descendants but
        // not its siblings. emplace keeps the first node when two declare the same URI.
        base = resolve_uri(base, text);
        impl.resources.emplace(strip_fragment(base), &node);
      }
    }
    // A "$dynamicAnchor" is entered in both tables: a plain "$ref" can reach it as an ordinary
    // anchor, and dynamic_resolution looks it up as a dynamic one.
    for (std::string_view anchor_kw : {"$anchor", "$dynamicAnchor"}) {
      const Value* anchor = node.find(anchor_kw);
      if (anchor != nullptr && anchor->is_string()) {
        impl.anchors.emplace(strip_fragment(base) + "#" + std::string(anchor->as_string()), &node);
        if (anchor_kw == "$dynamicAnchor")
          impl.dynamic_anchors.emplace(strip_fragment(base) + "#" + std::string(anchor->as_string()), &node);
      }
    }
  }
  // The base may still end in a fragment, for instance from an identifier ending in "#", which is
  // why lookups strip it first.
  impl.base_of.emplace(&node, base);
  for_each_subschema(node, [&](const Value& sub) { index_node(impl, sub, base, depth + 1); });
}

// Makes the reference absolute, splits it at the first '#', finds the resource and then reads the
// fragment in one of three ways: empty means the resource itself, a leading slash a JSON pointer,
// anything else an anchor. From the default base, "#/$defs/a" splits into "urn:morva:schema" and
// "/$defs/a".
std::expected<const Value*, std::string> resolve_reference(Impl& impl, std::string_view base,
                                                           std::string_view ref) {
  const std::string absolute = resolve_uri(base, ref);
  const auto hash = absolute.find('#');
  const std::string doc = absolute.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string{} : absolute.substr(hash + 1);
  auto unresolvable = [&] { return std::unexpected("unresolvable reference \"" + std::string(ref) + "\""); };
  auto resource = impl.resources.find(doc);
  if (resource == impl.resources.end()) {
    // A draft's own meta-schema (or one of its vocabularies) is carried, not fetched.
    const Value* meta = meta_schema(doc);
    if (meta == nullptr) return unresolvable();
    // The copy belongs to this schema, so the node addresses taken from it last as long as the
    // tables that hold them.
    const Value& copy = *impl.meta_documents.emplace_back(std::make_unique<Value>(*meta));
    // Registered before indexing, so further references to the same meta-schema find this copy
    // instead of making another. The iterator stays valid while index_node adds entries, because
    // insertion into a std::map does not invalidate iterators.
    resource = impl.resources.emplace(doc, &copy).first;
    index_node(impl, copy, doc, 0);
  }
  if (fragment.empty()) return resource->second;
  if (fragment.front() == '/') {
    // Percent-decoding comes before the pointer is split, as the fragment is a URI part first and
    // a JSON pointer second. Anchors below are compared as written.
    const auto decoded = percent_decode(fragment);
    if (!decoded) return unresolvable();
    const Value* target = follow_pointer(*resource->second, *decoded);
    if (target == nullptr) return unresolvable();
    return target;
  }
  const auto anchor = impl.anchors.find(doc + "#" + fragment);
  if (anchor == impl.anchors.end()) return unresolvable();
  return anchor->second;
}

// Declared ahead because check_reference and check_node call each other.
std::expected<void, std::string> check_node(Impl& impl, const Value& node,
                                            std::unordered_set<const Value*>& done, int depth);

// An absent keyword passes. The evaluator hands these values to count_of, which relies on this
// check having been made.
std::expected<void, std::string> check_count(const Object& o, std::string_view kw) {
  const Value* v = o.find(kw);
  if (v != nullptr && !is_nonnegative_integer(*v)) {
    return std::unexpected("\"" + std::string(kw) + "\" must be a non-negative integer");
  }
  return {};
}

std::expected<void, std::string> check_names(const Value& v, std::string_view kw) {
  if (!v.is_array()) return std::unexpected("\"" + std::string(kw) + "\" must be an array of strings");
  for (const Value& e : v.as_array()) {
    if (!e.is_string()) return std::unexpected("\"" + std::string(kw) + "\" must be an array of strings");
  }
  return {};
}

// Checks shapes and compiles patterns for one schema object, stopping at the first error. The
// evaluator builds on it: it calls as_array, as_string and as_object on keyword values without
// testing them, so a new keyword whose value is used that way needs its check here.
std::expected<void, std::string> check_keywords(Impl& impl, const Value& node) {
  const Object& o = node.as_object();
  if (const Value* t = o.find("type")) {
    bool ok = t->is_string() && is_type_name(t->as_string());
    if (t->is_array()) {
      // An empty list of types is refused.
      ok = !t->as_array().empty();
      for (const Value& e : t->as_array()) ok = ok && e.is_string() && is_type_name(e.as_string());
    }
    if (!ok) return std::unexpected("\"type\" must name JSON types");
  }
  if (const Value* e = o.find("enum"); e != nullptr && !e->is_array()) {
    return std::unexpected("\"enum\" must be an array");
  }
  for (std::string_view kw : {"minLength", "maxLength", "minItems", "maxItems", "minProperties",
                              "maxProperties", "minContains", "maxContains"}) {
    if (auto r = check_count(o, kw); !r) return r;
  }
  for (std::string_view kw : {"minimum", "maximum"}) {
    if (const Value* v = o.find(kw); v != nullptr && !v->is_number()) {
      return std::unexpected("\"" + std::string(kw) + "\" must be a number");
    }
  }
  for (std::string_view kw : {"exclusiveMinimum", "exclusiveMaximum"}) {
    const Value* v = o.find(kw);
    if (v == nullptr) continue;
    // In draft 4 these are flags that sharpen "minimum" and "maximum"; from draft 6 on they are
    // limits of their own.
    if (impl.draft == Draft::d4 ? !v->is_bool() : !v->is_number()) {
      return std::unexpected("\"" + std::string(kw) + "\" must be a " +
                             (impl.draft == Draft::d4 ? "boolean" : "number"));
    }
  }
  if (const Value* m = o.find("multipleOf")) {
    const auto d = number_of(*m);
    // Written as a negated comparison so that NaN is refused along with zero and negatives. The
    // evaluator divides by this value.
    if (!d || !(*d > 0)) return std::unexpected("\"multipleOf\" must be a number greater than 0");
  }
  if (const Value* r = o.find("required")) {
    if (auto c = check_names(*r, "required"); !c) return c;
  }
  if (const Value* d = o.find("dependentRequired")) {
    if (!d->is_object()) return std::unexpected("\"dependentRequired\" must be an object");
    for (const Member& m : d->as_object()) {
      if (auto c = check_names(m.value, "dependentRequired"); !c) return c;
    }
  }
  if (const Value* d = o.find("dependencies")) {
    if (!d->is_object()) return std::unexpected("\"dependencies\" must be an object");
    for (const Member& m : d->as_object()) {
      // Only the lists of names are checked here; a member that holds a schema is reached later
      // through for_each_subschema.
      if (m.value.is_array()) {
        if (auto c = check_names(m.value, "dependencies"); !c) return c;
      }
    }
  }
  for (std::string_view kw : {"allOf", "anyOf", "oneOf", "prefixItems"}) {
    const Value* v = o.find(kw);
    // An empty "prefixItems" is let through, while the three combinators need at least one branch.
    if (v != nullptr && (!v->is_array() || (kw != "prefixItems" && v->as_array().empty()))) {
      return std::unexpected("\"" + std::string(kw) + "\" must be a non-empty array of schemas");
    }
  }
  for (std::string_view kw :
       {"properties", "patternProperties", "$defs", "definitions", "dependentSchemas"}) {
    if (const Value* v = o.find(kw); v != nullptr && !v->is_object()) {
      return std::unexpected("\"" + std::string(kw) + "\" must be an object of schemas");
    }
  }
  if (const Value* p = o.find("pattern")) {
    if (!p->is_string()) return std::unexpected("\"pattern\" must be a string");
    auto re = compile_pattern(p->as_string());
    if (!re->ok())
      return std::unexpected("invalid pattern \"" + std::string(p->as_string()) + "\": " + re->error());
    // Keyed by the node of the pattern text, the same address check_string looks up. Compiling
    // here means a bad pattern fails the compile and not a later validation.
    impl.patterns.emplace(p, std::move(re));
  }
  if (const Value* pp = o.find("patternProperties")) {
    // operator[] creates the list even when the object has no members, so check_object can use
    // at() on any "patternProperties" it meets.
    auto& list = impl.pattern_properties[pp];
    for (const Member& m : pp->as_object()) {
      auto re = compile_pattern(m.name);
      if (!re->ok()) return std::unexpected("invalid pattern \"" + m.name.str() + "\": " + re->error());
      list.emplace_back(re.get(), &m.value);
      // Moving the unique_ptr does not move the RE2 object, so the raw pointer stored a line
      // earlier stays good.
      impl.pattern_property_regexes.push_back(std::move(re));
    }
  }
  return {};
}

// Handles one reference keyword of a node: resolves it, records the target in the given table and
// then checks the target as a schema. An absent keyword is no error.
std::expected<void, std::string> check_reference(Impl& impl, const Value& node, std::string_view kw,
                                                 std::unordered_map<const Value*, const Value*>& into,
                                                 std::unordered_set<const Value*>& done, int depth) {
  const Value* ref = node.find(kw);
  if (ref == nullptr) return {};
  if (!ref->is_string()) return std::unexpected("\"" + std::string(kw) + "\" must be a string");
  // index_node may add entries to base_of while this reference is in use. An unordered_map keeps
  // references to its elements valid when it grows, so that does no harm.
  const std::string& base = impl.base_of.at(&node);
  auto target = resolve_reference(impl, base, ref->as_string());
  MORVA_TRY(target);
  into.emplace(&node, *target);
  if (!impl.base_of.contains(*target)) {
    // A reference into a place no keyword marks as a schema: index it under its resource's base.
    index_node(impl, **target, resolve_uri(base, ref->as_string()), 0);
  }
  return check_node(impl, **target, done, depth + 1);
}

std::expected<void, std::string> check_node(Impl& impl, const Value& node,
                                            std::unordered_set<const Value*>& done, int depth) {
  // A node is marked before its contents are checked, which is what ends the recursion on cyclic
  // schemas: a "$ref" of "#" leads back to a root that is already in the set.
  if (!done.insert(&node).second) return {};
  if (depth > kMaxDepth) return std::unexpected("schema nested too deeply");
  if (node.is_bool()) {
    if (impl.draft == Draft::d4) return std::unexpected("boolean schemas need draft 6 or later");
    return {};
  }
  if (!node.is_object())
    return std::unexpected("a schema must be an object or a boolean, not " + shown(node));
  if (auto r = check_keywords(impl, node); !r) return r;
  if (auto r = check_reference(impl, node, "$ref", impl.ref_target, done, depth); !r) return r;
  // In the older drafts the dynamic keywords are unknown and stay out of dynamic_target, which is
  // how the evaluator comes to ignore them.
  if (!impl.legacy_ref()) {
    // Both keywords share one table. If a node carries both, the "$dynamicRef" target stays, since
    // it is entered first and emplace does not overwrite.
    for (std::string_view kw : {"$dynamicRef", "$recursiveRef"}) {
      if (auto r = check_reference(impl, node, kw, impl.dynamic_target, done, depth); !r) return r;
    }
    // A $dynamicRef is dynamic only when its static target declares the same name with
    // $dynamicAnchor; otherwise it is the plain reference it names.
    if (const Value* ref = node.find("$dynamicRef")) {
      // check_reference has already refused a value that is not a string.
      const std::string_view text = ref->as_string();
      const auto hash = text.find('#');
      // Only an anchor name can be dynamic: "#node" yields "node", whereas "#/$defs/a" yields a
      // pointer, which the test for a leading slash keeps static.
      const std::string name = hash == std::string::npos ? std::string{} : std::string(text.substr(hash + 1));
      const Value* anchor = impl.dynamic_target.at(&node)->find("$dynamicAnchor");
      if (!name.empty() && name.front() != '/' && anchor != nullptr && anchor->is_string() &&
          anchor->as_string() == name)
        impl.dynamic_anchor_of.emplace(&node, name);
    }
  }
  // Draft 4 takes a boolean where additionalProperties and additionalItems stand, only not as a
  // whole schema.
  auto boolean_position = [&](const Value& sub) {
    // The comparison is by address, so the exception covers exactly the value of one of these two
    // keywords and not another boolean elsewhere in the node.
    return impl.draft == Draft::d4 && sub.is_bool() &&
           (node.find("additionalProperties") == &sub || node.find("additionalItems") == &sub);
  };
  std::expected<void, std::string> result;
  for_each_subschema(node, [&](const Value& sub) {
    // The walk cannot be stopped from inside the callback, so once there is an error the remaining
    // subschemas are skipped and the first error is the one returned.
    if (result && !boolean_position(sub)) result = check_node(impl, sub, done, depth + 1);
  });
  return result;
}

// What the valid part of an evaluation has looked at, for the "unevaluated" keywords.
struct Annotations {
  // The transparent comparator allows a lookup by member name without building a std::string.
  std::set<std::string, std::less<>> properties;
  std::size_t items = 0;            // items [0, items) evaluated
  std::set<std::size_t> contained;  // items "contains" matched (2020-12)
  bool all_items = false;

  // Union of two sets of annotations. Both item ranges start at 0, so the longer one covers the
  // shorter: prefixes of 2 and 3 merge to 3.
  void merge(const Annotations& other) {
    properties.insert(other.properties.begin(), other.properties.end());
    items = std::max(items, other.items);
    contained.insert(other.contained.begin(), other.contained.end());
    all_items = all_items || other.all_items;
  }
};

// Runs one validation and carries its mutable state: the step budget, the dynamic scope and the
// error list. With report set, evaluation goes on after a failure to collect further errors;
// without it, evaluation may stop at the first. The path string is shared by the whole recursion,
// so whoever appends a token must cut it off again before returning.
class Evaluator {
 public:
  Evaluator(const Impl& impl, std::vector<std::string>* errors) : impl_(impl), errors_(errors) {}

  bool eval(const Value& schema, const Value& inst, std::string& at, Annotations& ann, bool report,
            int depth) {
    // Once the budget is spent, each later call returns false at once, so the recursion unwinds
    // quickly. The flag also keeps the message from being added more than once.
    if (++steps_ > kMaxSteps || exhausted_) {
      if (!exhausted_ && report) add(at, "validation stopped: the schema needs too many steps");
      exhausted_ = true;
      return false;
    }
    if (depth > kMaxDepth)
      return fail(report, at, [&] { return "validation stopped: references nest too deeply"; });
    if (schema.is_bool()) {
      return schema.as_bool() ||
             fail(report, at, [&] { return "False schema does not allow " + shown(inst); });
    }
    if (!schema.is_object()) return true;
    const Object& s = schema.as_object();
    // Has to be a named variable: its destructor leaves the scope on whichever return is taken. It
    // is created before references are followed, so that the target sees this resource in the
    // dynamic scope.
    const ScopeEntry entered(*this, schema);

    if (impl_.legacy_ref() && s.contains("$ref")) {
      // With the siblings ignored, nothing else in this schema adds annotations, so the target can
      // write straight into the caller's.
      return eval(*impl_.ref_target.at(&schema), inst, at, ann, report, depth + 1);
    }
    bool valid = true;
    // In a silent evaluation the first failure settles the answer and the remaining checks are
    // skipped; in a reporting one they still run for their messages.
    auto keep_going = [&] { return valid || report; };
    if (s.contains("$ref")) {
      valid &= apply(*impl_.ref_target.at(&schema), inst, at, ann, report, depth);
    }
    // Drafts before 2019-09 do not know these keywords: compile left them unresolved, as annotations.
    if (keep_going()) {
      if (auto dynamic = impl_.dynamic_target.find(&schema); dynamic != impl_.dynamic_target.end()) {
        valid &= apply(dynamic_resolution(schema, *dynamic->second), inst, at, ann, report, depth);
      }
    }
    if (keep_going()) valid &= check_type(s, inst, at, report);
    if (keep_going()) valid &= check_enum_const(s, inst, at, report);
    if (keep_going() && inst.is_number()) valid &= check_number(s, inst, at, report);
    if (keep_going() && inst.is_string()) valid &= check_string(s, inst, at, report);
    // The applicators run before the two unevaluated checks, which read the annotations gathered
    // in ann. Moving one behind them would make items or properties it covers look unevaluated.
    if (keep_going()) valid &= check_combinators(s, inst, at, ann, report, depth);
    if (keep_going() && inst.is_array()) valid &= check_array(s, inst, at, ann, report, depth);
    if (keep_going() && inst.is_object()) valid &= check_object(s, inst, at, ann, report, depth);
    if (keep_going() && inst.is_array()) valid &= check_unevaluated_items(s, inst, at, ann, report, depth);
    if (keep_going() && inst.is_object())
      valid &= check_unevaluated_properties(s, inst, at, ann, report, depth);
    return valid;
  }

 private:
  // The dynamic scope: the base URI of each schema resource evaluation has entered, outermost
  // first. An object schema whose resource differs from the innermost one enters its resource
  // for as long as it is evaluated.
  class ScopeEntry {
   public:
    ScopeEntry(Evaluator& evaluator, const Value& schema) : evaluator_(evaluator) {
      // Only dynamic_resolution reads the scope, and the older drafts have no dynamic references,
      // so the bookkeeping is skipped for them.
      if (evaluator.impl_.legacy_ref()) return;
      const auto base = evaluator.impl_.base_of.find(&schema);
      if (base == evaluator.impl_.base_of.end()) return;
      auto& scope = evaluator.scope_;
      // Nested schemas of one resource share a base, so moving between them adds no entry.
      if (!scope.empty() && *scope.back() == base->second) return;
      scope.push_back(&base->second);
      // Remembered so that the destructor pops exactly what this object pushed.
      pushed_ = true;
    }
    ~ScopeEntry() {
      if (pushed_) evaluator_.scope_.pop_back();
    }
    // A copy would pop the same entry a second time.
    ScopeEntry(const ScopeEntry&) = delete;
    ScopeEntry& operator=(const ScopeEntry&) = delete;

   private:
    Evaluator& evaluator_;
    bool pushed_ = false;
  };

  // $dynamicRef: the outermost resource in scope that declares the anchor dynamically.
  // $recursiveRef: from the innermost resource outwards, while each says "$recursiveAnchor": true.
  const Value& dynamic_resolution(const Value& schema, const Value& target) const {
    if (auto name = impl_.dynamic_anchor_of.find(&schema); name != impl_.dynamic_anchor_of.end()) {
      // Runs from the outermost resource inwards, and the first hit wins. That is how a schema
      // that extends another can replace a node the inner one refers to.
      for (const std::string* base : scope_) {
        auto hit = impl_.dynamic_anchors.find(strip_fragment(*base) + "#" + name->second);
        if (hit != impl_.dynamic_anchors.end()) return *hit->second;
      }
      // No resource in scope declares the name, so the static target stands.
      return target;
    }
    auto recursive_anchor = [](const Value& node) {
      const Value* anchor = node.is_object() ? node.find("$recursiveAnchor") : nullptr;
      return anchor != nullptr && anchor->is_bool() && anchor->as_bool();
    };
    // A "$dynamicRef" that gets here had no matching dynamic anchor at compile time and is a plain
    // reference. A "$recursiveRef" is dynamic only if its static target says "$recursiveAnchor":
    // true.
    if (schema.find("$dynamicRef") != nullptr || !recursive_anchor(target)) return target;
    const Value* resolved = &target;
    // Walks outwards and stops at the first resource root without the flag. With scope A, B, C
    // from the outside in, and the flag on B and C only, the result is B.
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      auto resource = impl_.resources.find(strip_fragment(**it));
      if (resource == impl_.resources.end() || !recursive_anchor(*resource->second)) break;
      resolved = resource->second;
    }
    return *resolved;
  }

  void add(const std::string& at, std::string message) {
    // The path is empty at the root, so messages about the whole instance begin with ": ".
    if (errors_ != nullptr) errors_->push_back(at + ": " + std::move(message));
  }
  // The message is built only when it is reported: branches tried by anyOf/oneOf/not are silent.
  template <class MakeMessage>
  bool fail(bool report, const std::string& at, MakeMessage&& make_message) {
    // The false result lets callers write "valid = fail(...) && valid". The call has to stand on
    // the left: with valid first, an earlier failure would short-circuit it and the message would
    // be lost.
    if (report) add(at, std::string(make_message()));
    return false;
  }

  // A subschema applied to the same instance: its annotations count only when it holds.
  bool apply(const Value& sub, const Value& inst, std::string& at, Annotations& ann, bool report, int depth) {
    // A failing branch may have gathered annotations before it failed. They stay in the local set
    // and vanish with it.
    Annotations local;
    const bool ok = eval(sub, inst, at, local, report, depth + 1);
    if (ok) ann.merge(local);
    return ok;
  }

  // Silent form of apply, for keywords where a failing branch is not in itself an error.
  // Annotations of a branch that holds are still merged.
  bool matches(const Value& sub, const Value& inst, std::string& at, Annotations& ann, int depth) {
    return apply(sub, inst, at, ann, false, depth);
  }

  bool has_type(const Value& inst, std::string_view type) const {
    if (type == "null") return inst.is_null();
    if (type == "boolean") return inst.is_bool();
    if (type == "object") return inst.is_object();
    if (type == "array") return inst.is_array();
    if (type == "string") return inst.is_string();
    if (type == "number") return inst.is_number();
    // What remains is "integer", the only other name the compile step lets through.
    if (!inst.is_number()) return false;
    if (inst.as_i64() || inst.as_u64()) return true;
    // Draft 4 goes by spelling here, so a number written with a point or an exponent is not an
    // integer. Later drafts go by value, which makes 1.0 one.
    if (impl_.draft == Draft::d4 && inst.number().find_first_of(".eE") != std::string_view::npos)
      return false;
    const auto d = inst.as_f64();
    return d && std::isfinite(*d) && std::floor(*d) == *d;
  }

  bool check_type(const Object& s, const Value& inst, const std::string& at, bool report) {
    const Value* t = s.find("type");
    if (t == nullptr) return true;
    if (t->is_string()) {
      return has_type(inst, t->as_string()) || fail(report, at, [&] {
               return shown(inst) + " is not of type \"" + std::string(t->as_string()) + "\"";
             });
    }
    std::string names;
    for (const Value& e : t->as_array()) {
      if (has_type(inst, e.as_string())) return true;
      // Gathers the quoted names as the types fail, giving for example "string", "null" with the
      // quotes included. The text is used only if none matches.
      names += (names.empty() ? "\"" : ", \"") + std::string(e.as_string()) + "\"";
    }
    return fail(report, at, [&] { return shown(inst) + " is not of types " + names; });
  }

  bool check_enum_const(const Object& s, const Value& inst, const std::string& at, bool report) {
    bool valid = true;
    if (const Value* e = s.find("enum")) {
      bool found = false;
      for (const Value& option : e->as_array()) found = found || json_equal(option, inst);
      if (!found) valid = fail(report, at, [&] { return shown(inst) + " is not one of " + shown(*e); });
    }
    // "const" exists from draft 6 on, so a draft 4 schema may carry the word without effect.
    if (const Value* c = s.find("const"); c != nullptr && impl_.draft >= Draft::d6 && !json_equal(*c, inst)) {
      valid = fail(report, at, [&] { return shown(inst) + " was expected to equal " + shown(*c); }) && valid;
    }
    return valid;
  }

  bool check_number(const Object& s, const Value& inst, const std::string& at, bool report) {
    const double x = inst.as_f64().value_or(0.0);
    bool valid = true;
    // Handles one side of the range, lower or upper. In draft 4 the exclusive keyword is a flag on
    // the plain limit: "minimum" 5 with "exclusiveMinimum" true refuses 5 itself. In later drafts
    // it is a second, independent limit, so one number can draw both messages.
    auto bound = [&](std::string_view kw, std::string_view exclusive_kw, bool lower) {
      const Value* b = s.find(kw);
      if (b != nullptr) {
        const double limit = b->as_f64().value_or(0.0);
        const Value* ex = s.find(exclusive_kw);
        const bool exclusive = impl_.draft == Draft::d4 && ex != nullptr && ex->as_bool();
        const bool ok = lower ? (exclusive ? x > limit : x >= limit) : (exclusive ? x < limit : x <= limit);
        if (!ok) {
          valid = fail(report, at,
                       [&] {
                         return std::string(inst.number()) +
                                (lower ? " is less than " : " is greater than ") +
                                (exclusive ? "or equal to " : "") + "the " + (lower ? "minimum" : "maximum") +
                                " of " + std::string(b->number());
                       }) &&
                  valid;
        }
      }
      if (impl_.draft != Draft::d4) {
        if (const Value* e = s.find(exclusive_kw)) {
          const double limit = e->as_f64().value_or(0.0);
          if (lower ? !(x > limit) : !(x < limit)) {
            valid = fail(report, at,
                         [&] {
                           return std::string(inst.number()) +
                                  (lower ? " is less than or equal to" : " is greater than or equal to") +
                                  " the exclusive " + (lower ? "minimum" : "maximum") + " of " +
                                  std::string(e->number());
                         }) &&
                    valid;
          }
        }
      }
    };
    bound("minimum", "exclusiveMinimum", true);
    bound("maximum", "exclusiveMaximum", false);
    if (const Value* m = s.find("multipleOf")) {
      bool ok;
      const auto xi = inst.as_i64();
      const auto mi = m->as_i64();
      // Two integers use the exact remainder. The divisor cannot be zero, because check_keywords
      // demands a "multipleOf" above 0.
      if (xi && mi) {
        ok = *xi % *mi == 0;
      } else {
        // Decimal fractions are inexact in binary: 0.3 / 0.1 gives 2.9999999999999996, so the
        // quotient only has to lie near a whole number. The tolerance grows with the quotient;
        // 0.35 / 0.1 is about 3.5 and fails. A quotient that overflows to infinity fails as well.
        const double q = x / m->as_f64().value_or(1.0);
        ok = std::isfinite(q) && std::abs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::abs(q));
      }
      if (!ok)
        valid =
            fail(report, at,
                 [&] {
                   return std::string(inst.number()) + " is not a multiple of " + std::string(m->number());
                 }) &&
            valid;
    }
    return valid;
  }

  bool check_string(const Object& s, const Value& inst, const std::string& at, bool report) {
    const std::string_view text = inst.as_string();
    bool valid = true;
    // Counting characters walks the whole string, so it is done only when a length limit will use
    // the result.
    const std::size_t length = (s.contains("minLength") || s.contains("maxLength")) ? code_points(text) : 0;
    if (const Value* m = s.find("minLength"); m != nullptr && length < count_of(*m)) {
      valid = fail(report, at, [&] {
        return shown(inst) + " is shorter than " + std::string(m->number()) + " characters";
      });
    }
    if (const Value* m = s.find("maxLength"); m != nullptr && length > count_of(*m)) {
      valid =
          fail(report, at,
               [&] { return shown(inst) + " is longer than " + std::string(m->number()) + " characters"; }) &&
          valid;
    }
    if (const Value* p = s.find("pattern")) {
      const RE2& re = *impl_.patterns.at(p);
      // The match is unanchored, as JSON Schema requires: the pattern "b" accepts "abc".
      if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re)) {
        valid =
            fail(report, at,
                 [&] { return shown(inst) + " does not match \"" + std::string(p->as_string()) + "\""; }) &&
            valid;
      }
    }
    return valid;
  }

  bool check_combinators(const Object& s, const Value& inst, std::string& at, Annotations& ann, bool report,
                         int depth) {
    bool valid = true;
    if (const Value* all = s.find("allOf")) {
      for (const Value& sub : all->as_array()) {
        // When reporting, later branches still run, so errors from several of them can appear
        // together.
        valid &= apply(sub, inst, at, ann, report, depth);
        if (!valid && !report) return false;
      }
    }
    if (const Value* any = s.find("anyOf")) {
      bool one = false;
      // The call stands left of the || so that each branch runs even after one has matched: every
      // branch that holds contributes annotations. Stopping early would leave properties looking
      // unevaluated.
      for (const Value& sub : any->as_array()) one = matches(sub, inst, at, ann, depth) || one;
      if (!one)
        valid =
            fail(report, at, [&] { return shown(inst) + " is not valid under any of the given schemas"; }) &&
            valid;
    }
    if (const Value* one_of = s.find("oneOf")) {
      std::vector<std::size_t> holding;
      // Annotations of the first branch that holds are set aside here and reach ann only if no
      // second branch holds.
      Annotations first;
      const Array& subs = one_of->as_array();
      for (std::size_t i = 0; i < subs.size(); ++i) {
        Annotations local;
        if (matches(subs[i], inst, at, local, depth)) {
          if (holding.empty()) first = std::move(local);
          holding.push_back(i);
        }
      }
      if (holding.size() == 1) {
        ann.merge(first);
      } else if (holding.empty()) {
        valid =
            fail(report, at, [&] { return shown(inst) + " is not valid under any of the given schemas"; }) &&
            valid;
      } else {
        valid = fail(report, at,
                     [&] { return shown(inst) + " is valid under more than one of the given schemas"; }) &&
                valid;
      }
    }
    if (const Value* n = s.find("not")) {
      // Whatever a schema under "not" has looked at does not count as evaluated, so its
      // annotations are dropped.
      Annotations ignored;
      if (matches(*n, inst, at, ignored, depth)) {
        valid = fail(report, at, [&] { return shown(inst) + " should not be valid under " + shown(*n); }) &&
                valid;
      }
    }
    if (const Value* cond = s.find("if"); cond != nullptr && impl_.draft >= Draft::d7) {
      // The condition adds its annotations when it holds, even without a "then". When it fails it
      // reports nothing and only selects "else".
      if (matches(*cond, inst, at, ann, depth)) {
        if (const Value* then = s.find("then")) valid &= apply(*then, inst, at, ann, report, depth);
      } else if (const Value* otherwise = s.find("else")) {
        valid &= apply(*otherwise, inst, at, ann, report, depth);
      }
    }
    if (const Value* deps = s.find("dependentSchemas"); deps != nullptr && impl_.draft >= Draft::d2019) {
      for (const Member& m : deps->as_object()) {
        // The subschema applies to the whole object and not to the value of the property that
        // triggers it.
        if (inst.is_object() && inst.as_object().contains(m.name))
          valid &= apply(m.value, inst, at, ann, report, depth);
      }
    }
    return valid;
  }

  // Evaluates one array element under its own path. The child's annotations describe the inside of
  // the element and say nothing about this array, so they are dropped.
  bool item(const Value& sub, const Value& element, std::size_t index, std::string& at, bool report,
            int depth) {
    const std::size_t mark = at.size();
    append_pointer_token(at, std::to_string(index));
    Annotations child;
    const bool ok = eval(sub, element, at, child, report, depth + 1);
    // Takes the index off again, so the caller's later messages carry the path of the array.
    at.resize(mark);
    return ok;
  }

  bool check_array(const Object& s, const Value& inst, std::string& at, Annotations& ann, bool report,
                   int depth) {
    const Array& items = inst.as_array();
    bool valid = true;
    const Value* tuple = s.find("prefixItems");
    const Value* items_kw = s.find("items");
    const Value* rest = nullptr;
    // The array form of "items" is the older spelling of "prefixItems", with "additionalItems" for
    // the remainder. Without it, a single "items" schema covers what the prefix leaves over, or
    // the whole array if there is no prefix.
    if (tuple == nullptr && items_kw != nullptr && items_kw->is_array()) {
      tuple = items_kw;
      rest = s.find("additionalItems");
    } else if (items_kw != nullptr && !items_kw->is_array()) {
      rest = items_kw;
    }
    std::size_t prefix = 0;
    if (tuple != nullptr) {
      // An array shorter than the tuple is no error; the surplus positions simply do not apply.
      prefix = std::min(tuple->as_array().size(), items.size());
      for (std::size_t i = 0; i < prefix; ++i)
        valid &= item(tuple->as_array()[i], items[i], i, at, report, depth);
      ann.items = std::max(ann.items, prefix);
    }
    if (rest != nullptr) {
      // With two prefix schemas and five elements, this covers indexes 2 to 4.
      for (std::size_t i = tuple != nullptr ? prefix : 0; i < items.size(); ++i) {
        valid &= item(*rest, items[i], i, at, report, depth);
      }
      ann.all_items = true;
    }
    if (const Value* m = s.find("minItems"); m != nullptr && items.size() < count_of(*m)) {
      valid = fail(report, at,
                   [&] { return shown(inst) + " has fewer than " + std::string(m->number()) + " items"; }) &&
              valid;
    }
    if (const Value* m = s.find("maxItems"); m != nullptr && items.size() > count_of(*m)) {
      valid = fail(report, at,
                   [&] { return shown(inst) + " has more than " + std::string(m->number()) + " items"; }) &&
              valid;
    }
    if (const Value* u = s.find("uniqueItems"); u != nullptr && u->is_bool() && u->as_bool()) {
      bool unique = true;
      // Compares each pair until a duplicate turns up, using schema equality, so 1 and 1.0 count
      // as duplicates.
      for (std::size_t i = 0; i < items.size() && unique; ++i) {
        for (std::size_t j = i + 1; j < items.size() && unique; ++j) unique = !json_equal(items[i], items[j]);
      }
      if (!unique)
        valid = fail(report, at, [&] { return shown(inst) + " has non-unique elements"; }) && valid;
    }
    if (const Value* c = s.find("contains"); c != nullptr && impl_.draft >= Draft::d6) {
      std::uint64_t hits = 0;
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t mark = at.size();
        append_pointer_token(at, std::to_string(i));
        Annotations child;
        // Evaluated silently, because an element that does not match is no error in itself; only
        // the number of matches counts.
        if (eval(*c, items[i], at, child, false, depth + 1)) {
          ++hits;
          // From 2020-12 on, the items "contains" matched count as evaluated.
          if (impl_.draft >= Draft::d2020) ann.contained.insert(i);
        }
        at.resize(mark);
      }
      const Value* min_c = impl_.draft >= Draft::d2019 ? s.find("minContains") : nullptr;
      const Value* max_c = impl_.draft >= Draft::d2019 ? s.find("maxContains") : nullptr;
      // Without "minContains" at least one match is needed. With a value of 0 the lower limit
      // cannot fail, so even an empty array passes.
      const std::uint64_t least = min_c != nullptr ? count_of(*min_c) : 1;
      if (hits < least) {
        valid = fail(report, at,
                     [&] {
                       return min_c == nullptr
                                  ? shown(inst) + " does not contain items matching the given schema"
                                  : shown(inst) + " contains fewer than " + std::string(min_c->number()) +
                                        " matching items";
                     }) &&
                valid;
      }
      if (max_c != nullptr && hits > count_of(*max_c)) {
        valid = fail(report, at,
                     [&] {
                       return shown(inst) + " contains more than " + std::string(max_c->number()) +
                              " matching items";
                     }) &&
                valid;
      }
    }
    return valid;
  }

  // Counterpart of item for object members: the name is escaped into the path and cut off again
  // afterwards.
  bool property(const Value& sub, const Member& m, std::string& at, bool report, int depth) {
    const std::size_t mark = at.size();
    append_pointer_token(at, m.name);
    Annotations child;
    const bool ok = eval(sub, m.value, at, child, report, depth + 1);
    at.resize(mark);
    return ok;
  }

  bool check_object(const Object& s, const Value& inst, std::string& at, Annotations& ann, bool report,
                    int depth) {
    const Object& o = inst.as_object();
    bool valid = true;
    const Value* props = s.find("properties");
    const Value* pattern_props = s.find("patternProperties");
    const Value* additional = s.find("additionalProperties");
    // Present for each "patternProperties" the compile step has checked, empty ones included.
    const auto* patterns = pattern_props != nullptr ? &impl_.pattern_properties.at(pattern_props) : nullptr;
    for (const Member& m : o) {
      bool matched = false;
      if (props != nullptr) {
        if (const Value* sub = props->as_object().find(m.name)) {
          matched = true;
          valid &= property(*sub, m, at, report, depth);
        }
      }
      if (patterns != nullptr) {
        // A member is tested against every pattern, even after "properties" has named it, and must
        // satisfy each subschema that applies.
        for (const auto& [re, sub] : *patterns) {
          if (RE2::PartialMatch(re2::StringPiece(m.name.data(), m.name.size()), *re)) {
            matched = true;
            valid &= property(*sub, m, at, report, depth);
          }
        }
      }
      // Only a member that neither "properties" nor a pattern has claimed counts as additional.
      // With "properties" naming a and the pattern "^x", the member x1 is covered and b is
      // additional.
      if (!matched && additional != nullptr) {
        // The plain false is handled here so that the message names the property instead of saying
        // that a false schema refuses its value.
        if (additional->is_bool() && !additional->as_bool()) {
          valid = fail(report, at,
                       [&] { return "additional property \"" + m.name.str() + "\" is not allowed"; }) &&
                  valid;
        } else {
          valid &= property(*additional, m, at, report, depth);
        }
        matched = true;
      }
      // Recorded even if the value failed; apply discards the set when the enclosing schema turns
      // out not to hold.
      if (matched) ann.properties.insert(m.name.str());
      if (!valid && !report) return false;
    }
    if (const Value* r = s.find("required")) {
      for (const Value& name : r->as_array()) {
        if (!o.contains(name.as_string())) {
          valid = fail(report, at,
                       [&] { return "\"" + std::string(name.as_string()) + "\" is a required property"; }) &&
                  valid;
        }
      }
    }
    // Shared by the list form of "dependencies" and by "dependentRequired", which mean the same:
    // if the owner is present, each listed name must be too.
    auto require_all = [&](const std::string& owner, const Value& names) {
      for (const Value& name : names.as_array()) {
        if (!o.contains(name.as_string())) {
          valid =
              fail(report, at,
                   [&] {
                     return "\"" + std::string(name.as_string()) + "\" is a dependency of \"" + owner + "\"";
                   }) &&
              valid;
        }
      }
    };
    if (const Value* deps = s.find("dependencies"); deps != nullptr && impl_.draft <= Draft::d7) {
      for (const Member& d : deps->as_object()) {
        if (!o.contains(d.name)) continue;
        if (d.value.is_array())
          require_all(d.name.str(), d.value);
        else
          valid &= apply(d.value, inst, at, ann, report, depth);
      }
    }
    if (const Value* deps = s.find("dependentRequired"); deps != nullptr && impl_.draft >= Draft::d2019) {
      for (const Member& d : deps->as_object()) {
        if (o.contains(d.name)) require_all(d.name.str(), d.value);
      }
    }
    if (const Value* names = s.find("propertyNames"); names != nullptr && impl_.draft >= Draft::d6) {
      for (const Member& m : o) {
        Annotations child;
        // The name is wrapped as a string value so that an ordinary schema can judge it. The path
        // stays that of the object, since a name has no pointer of its own.
        const Value name(m.name);
        valid &= eval(*names, name, at, child, report, depth + 1);
      }
    }
    if (const Value* m = s.find("minProperties"); m != nullptr && o.size() < count_of(*m)) {
      valid =
          fail(report, at,
               [&] { return shown(inst) + " has fewer than " + std::string(m->number()) + " properties"; }) &&
          valid;
    }
    if (const Value* m = s.find("maxProperties"); m != nullptr && o.size() > count_of(*m)) {
      valid =
          fail(report, at,
               [&] { return shown(inst) + " has more than " + std::string(m->number()) + " properties"; }) &&
          valid;
    }
    return valid;
  }

  bool check_unevaluated_items(const Object& s, const Value& inst, std::string& at, Annotations& ann,
                               bool report, int depth) {
    const Value* u = impl_.draft >= Draft::d2019 ? s.find("unevaluatedItems") : nullptr;
    if (u == nullptr || ann.all_items) return true;
    const Array& items = inst.as_array();
    bool valid = true;
    // Starts behind the evaluated prefix and skips what "contains" matched. With a prefix of 1,
    // index 2 matched and four elements, indexes 1 and 3 are judged.
    for (std::size_t i = ann.items; i < items.size(); ++i) {
      if (ann.contained.contains(i)) continue;
      if (u->is_bool() && !u->as_bool()) {
        valid =
            fail(report, at, [&] { return "unevaluated item " + std::to_string(i) + " is not allowed"; }) &&
            valid;
      } else {
        valid &= item(*u, items[i], i, at, report, depth);
      }
    }
    // Each element has now been looked at, so an "unevaluatedItems" in an enclosing schema finds
    // nothing left once these annotations are merged.
    ann.all_items = true;
    return valid;
  }

  bool check_unevaluated_properties(const Object& s, const Value& inst, std::string& at, Annotations& ann,
                                    bool report, int depth) {
    const Value* u = impl_.draft >= Draft::d2019 ? s.find("unevaluatedProperties") : nullptr;
    if (u == nullptr) return true;
    bool valid = true;
    for (const Member& m : inst.as_object()) {
      // Holds what this schema's other keywords and their valid branches covered. Annotations of
      // an enclosing schema are not visible here, because apply starts each subschema with an
      // empty set.
      if (ann.properties.contains(m.name)) continue;
      if (u->is_bool() && !u->as_bool()) {
        valid = fail(report, at,
                     [&] { return "unevaluated property \"" + m.name.str() + "\" is not allowed"; }) &&
                valid;
      } else {
        valid &= property(*u, m, at, report, depth);
      }
      ann.properties.insert(m.name.str());
    }
    return valid;
  }

  const Impl& impl_;
  // Not owned, and may be null, in which case messages are dropped.
  std::vector<std::string>* errors_;
  std::vector<const std::string*> scope_;  // into impl_.base_of, which outlives the evaluation
  // Counts over the whole validation and is not reset between branches.
  std::size_t steps_ = 0;
  bool exhausted_ = false;
};

}  // namespace

CompiledSchema::CompiledSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moves only the pointer to Impl, so the node addresses in its tables stay valid.
CompiledSchema::CompiledSchema(CompiledSchema&&) noexcept = default;
CompiledSchema& CompiledSchema::operator=(CompiledSchema&&) noexcept = default;
// Defined here, where Impl is a complete type, as the unique_ptr must be able to delete it.
CompiledSchema::~CompiledSchema() = default;

// Indexes the whole document before checking it, so a reference may point forward to a resource or
// anchor that stands later in the text.
std::expected<CompiledSchema, ReadError> CompiledSchema::compile(Value document) {
  auto impl = std::make_unique<Impl>();
  const auto draft = draft_of(document);
  if (!draft) {
    // Cannot be null: draft_of fails only when the root is an object that has a "$schema".
    const Value* uri = document.find("$schema");
    return std::unexpected(ReadError{.message = "unknown \"$schema\" " + shown(*uri)});
  }
  impl->draft = *draft;
  // The document reaches its final place before any node address is taken.
  impl->document = std::move(document);
  const Value& root = impl->document;
  // The root stays reachable under the default base even when it declares an identifier of its
  // own, which index_node then adds as a second entry.
  impl->resources.emplace(std::string(kRootBase), &root);
  index_node(*impl, root, std::string(kRootBase), 0);
  std::unordered_set<const Value*> done;
  if (auto checked = check_node(*impl, root, done, 0); !checked)
    return std::unexpected(ReadError{.message = std::move(checked.error())});
  return CompiledSchema(std::move(impl));
}

// Returns one message per error, each starting with the JSON pointer of the place in the instance;
// an empty list means valid. The mutable state lives in the local evaluator, so nothing carries
// over from one call to the next.
std::vector<std::string> CompiledSchema::validate(const Value& instance) const {
  std::vector<std::string> errors;
  Evaluator evaluator(*impl_, &errors);
  std::string at;
  Annotations ann;
  const bool valid = evaluator.eval(impl_->document, instance, at, ann, true, 0);
  // A limit reached inside a silent branch can make the result false without a message. This entry
  // keeps such a failure from looking like success to the caller.
  if (!valid && errors.empty()) errors.emplace_back(": the instance is not valid");
  return errors;
}

}  // namespace morva::json
