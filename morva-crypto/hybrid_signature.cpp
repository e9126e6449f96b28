// JSON declarations of the hybrid signature records and the algorithm enumerations. The record
// machinery derives readers, writers and messages from these declarations; the names here are
// the wire names and the Display forms (`variant_name`).
#include "morva-crypto/hybrid_signature.hpp"

#include "base/json/record.hpp"

using morva::crypto::ClassicalAlgorithm;
using morva::crypto::HybridSignature;
using morva::crypto::PqcAlgorithm;
using morva::crypto::SignatureMode;
using morva::crypto::TaggedClassicalSignature;
using morva::crypto::TaggedPqcSignature;

// The tuple is the whole mapping between enumerators and JSON strings: the codec and
// `variant_name` both use it, so renaming a string changes stored data as well as displayed text.
// The order shows too, since the error for an unknown name lists the variants as they stand here.
template <>
struct morva::json::Enum<ClassicalAlgorithm> {
  static constexpr std::string_view name = "ClassicalAlgorithm";
  static constexpr auto variants = std::tuple{
      unit("EcdsaP256", ClassicalAlgorithm::EcdsaP256),
      unit("Ed25519", ClassicalAlgorithm::Ed25519),
      unit("EcdsaP384", ClassicalAlgorithm::EcdsaP384),
  };
};

// An enumerator added to the enum without a `unit` row here has no declared name, so
// `variant_name` gives "?" for it.
template <>
struct morva::json::Enum<PqcAlgorithm> {
  static constexpr std::string_view name = "PqcAlgorithm";
  static constexpr auto variants = std::tuple{
      unit("MlDsa44", PqcAlgorithm::MlDsa44),
      unit("MlDsa65", PqcAlgorithm::MlDsa65),
      unit("MlDsa87", PqcAlgorithm::MlDsa87),
      unit("SlhDsaSha2_128s", PqcAlgorithm::SlhDsaSha2_128s),
      unit("SlhDsaSha2_256s", PqcAlgorithm::SlhDsaSha2_256s),
  };
};

template <>
struct morva::json::Enum<SignatureMode> {
  static constexpr std::string_view name = "SignatureMode";
  static constexpr auto variants = std::tuple{
      unit("ClassicalOnly", SignatureMode::ClassicalOnly),
      unit("HybridRequired", SignatureMode::HybridRequired),
      unit("PqcOnly", SignatureMode::PqcOnly),
  };
};

// Tuple order matters twice: it is the order in which members are written and the order in which
// the array form is read. Reordering the rows would make existing array-form data fail or land in
// the wrong member.
template <>
struct morva::json::Record<TaggedClassicalSignature> {
  static constexpr std::string_view name = "TaggedClassicalSignature";
  static constexpr auto fields = std::tuple{
      required("algorithm", &TaggedClassicalSignature::algorithm),
      required("signature", &TaggedClassicalSignature::signature),
      required("public_key", &TaggedClassicalSignature::public_key),
  };
};

template <>
struct morva::json::Record<TaggedPqcSignature> {
  static constexpr std::string_view name = "TaggedPqcSignature";
  static constexpr auto fields = std::tuple{
      required("algorithm", &TaggedPqcSignature::algorithm),
      required("signature", &TaggedPqcSignature::signature),
      required("public_key", &TaggedPqcSignature::public_key),
  };
};

// All four members are `required`, so a signature without `pqc` is refused even when its mode is
// `ClassicalOnly`. When several members are absent, the first in this order is the one reported.
template <>
struct morva::json::Record<HybridSignature> {
  static constexpr std::string_view name = "HybridSignature";
  static constexpr auto fields = std::tuple{
      required("crypto_kind", &HybridSignature::crypto_kind),
      required("classical", &HybridSignature::classical),
      required("pqc", &HybridSignature::pqc),
      required("mode", &HybridSignature::mode),
  };
};

// These definitions match the `extern template` lines of the header, which keep other translation
// units from instantiating the codecs themselves. They must follow the specialisations above,
// because instantiating a codec needs its declaration.
template struct morva::json::Codecs<ClassicalAlgorithm>;
template struct morva::json::Codecs<PqcAlgorithm>;
template struct morva::json::Codecs<SignatureMode>;
template struct morva::json::Codecs<TaggedClassicalSignature>;
template struct morva::json::Codecs<TaggedPqcSignature>;
template struct morva::json::Codecs<HybridSignature>;

namespace morva::crypto {

namespace {

// "?" stands for a value outside the declaration.
template <class E>
std::string_view declared_name(E value) {
  // An empty result means that no row matched.
  const std::string_view name = json::variant_name_of(value);
  return name.empty() ? std::string_view("?") : name;
}

}  // namespace

std::string_view variant_name(ClassicalAlgorithm algorithm) { return declared_name(algorithm); }
std::string_view variant_name(PqcAlgorithm algorithm) { return declared_name(algorithm); }
std::string_view variant_name(SignatureMode mode) { return declared_name(mode); }

}  // namespace morva::crypto
