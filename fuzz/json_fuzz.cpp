// Fuzz target: JSON documents read as value trees (text and byte readers) and as a few declared
// records (a signed key record, a key list page, a trace filter, a hybrid signature) through the
// text, byte and value-tree readers.
// Properties: the text and byte readers agree on valid UTF-8; what is read is written back in a
// form (compact or canonical) that reads to the same value, and the compact form is the plain
// route's (strings escaped byte by byte, each piece appended) and stable; in a
// tree large enough to be carved from chunks, copies of the document read to the same value, and
// a part kept from it outlives the rest.
#include "base/json/json.hpp"
#include "base/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "morva-crypto/hybrid_signature.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/keys/key_record.hpp"

#include <string>
#include <utility>

using morva::fuzz::check;
namespace json = morva::json;
namespace records = morva::persist::records;

namespace {

void values(morva::ByteView bytes, std::string_view text, bool utf8) {
  auto from_bytes = json::parse_bytes(bytes);
  if (utf8) {
    auto from_text = json::parse_text(text);
    check(from_text.has_value() == from_bytes.has_value(), "text and byte readers disagree");
    if (from_text) check(*from_text == *from_bytes, "text and byte readers read different values");
    if (!from_text) check(from_text.error() == from_bytes.error(), "text and byte readers fail differently");
  }
  if (!from_bytes) return;
  const std::string compact = json::write_compact(*from_bytes);
  check(compact == json::write_compact_plain(*from_bytes), "compact form is not the plain route's");
  auto again = json::parse_text(compact);
  check(again.has_value() && *again == *from_bytes, "compact form reads to another value");
  check(json::write_compact(*again) == compact, "compact form is not stable");
  std::string canonical;
  json::write_canonical_json(canonical, *from_bytes);
  auto from_canonical = json::parse_text(canonical);
  check(from_canonical.has_value() && *from_canonical == *from_bytes,
        "canonical form reads to another value");
}

template <class T>
void record(morva::ByteView bytes, std::string_view text, bool utf8, const json::Value* tree) {
  auto from_bytes = json::read_bytes<T>(bytes);
  if (utf8) {
    auto from_text = json::read_text<T>(text);
    check(from_text.has_value() == from_bytes.has_value(), "record text and byte readers disagree");
    if (from_text) check(*from_text == *from_bytes, "record text and byte readers read different values");
    if (!from_text)
      check(from_text.error() == from_bytes.error(), "record text and byte readers fail differently");
  }
  if (tree != nullptr) (void)json::read_value<T>(*tree);
  if (!from_bytes) return;
  const std::string compact = json::write_compact(*from_bytes);
  auto again = json::read_text<T>(compact);
  check(again.has_value() && *again == *from_bytes, "record compact form reads to another value");
  check(json::write_compact(*again) == compact, "record compact form is not stable");
  auto from_tree = json::read_value<T>(json::to_value(*from_bytes));
  check(from_tree.has_value() && *from_tree == *from_bytes, "record value tree reads to another value");
}

// The document many times over in one array, past the bytes a tree takes from the heap.
void carved(const json::Value& alone, std::string_view text) {
  std::string many = "[";
  const std::size_t copies = 8192 / (text.size() + 1) + 2;
  for (std::size_t i = 0; i < copies; ++i) {
    if (i > 0) many += ',';
    many += text;
  }
  many += ']';
  auto tree = json::parse_text(many);
  if (!tree) {
    // One level deeper than the document alone.
    check(tree.error().message == "recursion limit exceeded", "copies of a document fail to read");
    return;
  }
  check(tree->is_array() && tree->as_array().size() == copies,
        "copies of a document do not read as an array of them");
  for (const json::Value& v : std::as_const(*tree).as_array())
    check(v == alone, "a copy reads to another value");
  json::Value kept = std::move(tree->as_array()[copies / 2]);
  tree->as_array()[copies - 1] = json::Value(std::string(text));
  tree.value() = json::Value();
  check(kept == alone, "a part kept from a large tree changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morva::ByteView bytes(data, size);
  const std::string_view text = morva::fuzz::as_text(data, size);
  const bool utf8 = morva::is_valid_utf8(text);
  values(bytes, text, utf8);
  auto tree = json::parse_bytes(bytes);
  const json::Value* root = tree ? &*tree : nullptr;
  if (tree && utf8) carved(*tree, text);
  record<records::SignedKeyRecord>(bytes, text, utf8, root);
  record<records::FederationKeyListPage>(bytes, text, utf8, root);
  record<records::TraceFilter>(bytes, text, utf8, root);
  record<morva::crypto::HybridSignature>(bytes, text, utf8, root);
  return 0;
}
