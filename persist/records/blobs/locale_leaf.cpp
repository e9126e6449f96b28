// JSON declaration of the locale manifest leaf; the record machinery derives its readers.
#include "persist/records/blobs/locale_leaf.hpp"

#include "base/json/record.hpp"

using morva::persist::records::LocaleLeaf;

// Names the leaf's five members for the generic JSON codec; their order is both the written order
// and the positions of the array form.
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

// The list gets its own codec, so whole arrays of leaves can be read.
template struct morva::json::Codecs<LocaleLeaf>;
template struct morva::json::Codecs<std::vector<LocaleLeaf>>;
