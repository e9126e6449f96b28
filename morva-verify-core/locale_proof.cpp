// Locale leaf hashes, the padded root, hex parsing and inclusion checks.
#include "morva-verify-core/locale_proof.hpp"

#include "base/ascii.hpp"
#include "base/json/record.hpp"
#include "base/try.hpp"
#include "morva-verify-core/constants.hpp"
#include "morva-verify-core/line_preimage.hpp"

#include <fmt/format.h>

#include <bit>

namespace morva::verify {
Hash32 locale_manifest_digest(const LocaleLeaf& leaf) {
  std::string text(LOCALE_MANIFEST_TAG);
  append_line(text, "target=", leaf.target);
  append_line(text, "locale=", leaf.lang_code);
  append_line(text, "files_root=", leaf.files_root);
  append_line(text, "build_id=", leaf.build_id);
  append_line(text, "signer_identity=", leaf.signer_identity, /*last=*/true);
  return leaf_hash(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, VerifyError> validate_locale_leaf(const LocaleLeaf& leaf) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"target", &leaf.target},
      {"lang_code", &leaf.lang_code},
      {"files_root", &leaf.files_root},
      {"build_id", &leaf.build_id},
      {"signer_identity", &leaf.signer_identity},
  };
  for (const auto& [name, value] : fields) {
    if (auto c = first_control_character(*value)) {
      return refuse(control_character_refusal(fmt::format("locale leaf `{}`", name), *c));
    }
  }
  return {};
}

std::expected<Hash32, VerifyError> merkle_root(std::span<const Hash32> leaf_hashes) {
  if (leaf_hashes.empty()) return refuse("merkle_root called on empty leaf set");
  std::vector<Hash32> level(leaf_hashes.begin(), leaf_hashes.end());
  level.resize(std::bit_ceil(level.size()), level.back());
  while (level.size() > 1) {
    std::vector<Hash32> next;
    next.reserve(level.size() / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) next.push_back(node_hash(level[i], level[i + 1]));
    level = std::move(next);
  }
  return level[0];
}

std::expected<Hash32, VerifyError> parse_hex32(std::string_view text, std::string_view label) {
  if (text.size() > 6 && text.starts_with("sha256:")) text.remove_prefix(7);
  if (text.size() % 2 != 0) {
    return refuse(fmt::format("{}: hex decode failed (hex string odd length ({}))", label, text.size()));
  }
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    const std::size_t bad = high < 0 ? i : (low < 0 ? i + 1 : text.size());
    if (bad != text.size()) {
      return refuse(fmt::format("{}: hex decode failed (invalid hex char: {})", label,
                                byte_as_character(static_cast<unsigned char>(text[bad]))));
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  if (bytes.size() != 32) return refuse(fmt::format("{}: expected 32 bytes, got {}", label, bytes.size()));
  Hash32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::expected<void, VerifyError> verify_locale_inclusion(const LocaleLeaf& leaf,
                                                         const LocaleInclusionProof& proof,
                                                         const Hash32& expected_root) {
  if (auto valid = validate_locale_leaf(leaf); !valid) return valid;
  if (proof.lang_code != leaf.lang_code) {
    return refuse(fmt::format("locale inclusion proof lang_code mismatch: leaf={}, proof={}", leaf.lang_code,
                              proof.lang_code));
  }
  const Hash32 computed = locale_manifest_digest(leaf);
  auto claimed = parse_hex32(proof.leaf_hash, "leaf_hash");
  MORVA_TRY(claimed);
  if (*claimed != computed)
    return refuse("locale inclusion proof leaf_hash != computed leaf hash from sub-manifest");
  if (!std::has_single_bit(proof.tree_size)) {
    return refuse(
        fmt::format("locale inclusion proof tree_size not a power of 2 (got {}); padding contract violated",
                    proof.tree_size));
  }
  if (proof.leaf_index >= proof.tree_size) {
    return refuse(fmt::format("locale inclusion proof leaf_index {} >= tree_size {}", proof.leaf_index,
                              proof.tree_size));
  }
  const auto depth = static_cast<std::size_t>(std::countr_zero(proof.tree_size));
  if (proof.sibling_hashes.size() != depth) {
    return refuse(fmt::format("locale inclusion proof sibling count {} != log2(tree_size)={}",
                              proof.sibling_hashes.size(), depth));
  }
  Hash32 value = computed;
  std::uint64_t index = proof.leaf_index;
  for (std::size_t k = 0; k < depth; ++k) {
    auto sibling = parse_hex32(proof.sibling_hashes[k], fmt::format("sibling_hashes[{}]", k));
    MORVA_TRY(sibling);
    value = (index & 1) ? node_hash(*sibling, value) : node_hash(value, *sibling);
    index >>= 1;
  }
  if (value != expected_root)
    return refuse("locale inclusion proof reconstructed root != expected parent root");
  return {};
}

}  // namespace morva::verify

using morva::verify::LocaleInclusionProof;
using morva::verify::LocaleLeaf;

template <>
struct morva::json::Record<LocaleLeaf> {
  static constexpr std::string_view name = "LocaleLeaf";
  static constexpr auto fields = std::tuple{
      required("target", &LocaleLeaf::target),
      required("lang_code", &LocaleLeaf::lang_code),
      required("files_root", &LocaleLeaf::files_root),
      required("build_id", &LocaleLeaf::build_id),
      required("signer_identity", &LocaleLeaf::signer_identity),
  };
};

template <>
struct morva::json::Record<LocaleInclusionProof> {
  static constexpr std::string_view name = "LocaleInclusionProof";
  static constexpr auto fields = std::tuple{
      required("lang_code", &LocaleInclusionProof::lang_code),
      required("leaf_hash", &LocaleInclusionProof::leaf_hash),
      required("leaf_index", &LocaleInclusionProof::leaf_index),
      required("tree_size", &LocaleInclusionProof::tree_size),
      required("sibling_hashes", &LocaleInclusionProof::sibling_hashes),
  };
};

template struct morva::json::Codecs<LocaleLeaf>;
template struct morva::json::Codecs<LocaleInclusionProof>;
template struct morva::json::Codecs<std::vector<LocaleLeaf>>;
