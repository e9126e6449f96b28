// Declarations of the attestation records' JSON forms.
#include "morva-keyring/attestation_json.hpp"

#include "base/json/record.hpp"

using morva::keyring::AndroidAttestation;
using morva::keyring::ExternalSecureElementAttestation;
using morva::keyring::IosAttestation;
using morva::keyring::PcrValue;
using morva::keyring::PlatformAttestation;
using morva::keyring::SoftwareAttestation;
using morva::keyring::TpmAttestation;
using morva::keyring::TpmQuoteData;

namespace morva::json {
namespace {

// A variant whose one value is the whole alternative, itself a declared record: what a reader
// meeting the wrong kind names is that record ("struct TpmAttestation"), not the variant.
template <class Alt>
struct RecordNewtype {
  using alt_type = Alt;
  // The tag: the single key of the enclosing object, which is also the name listed when a reader
  // meets an unknown variant.
  std::string_view name;
  // Called once the tag has been matched. `object_form` tells whether the variant came as {"Tpm":
  // ...} or as the bare string "Tpm"; the bare string has no record to read and is refused.
  template <class E>
  [[nodiscard]] bool read(Reader& in, E& out, bool object_form, std::string_view) const {
    if (!object_form) return in.fail_here("invalid type: unit variant, expected newtype variant");
    // The alternative is put in place first and then filled, so it must be default-constructible.
    // When the read fails, `out` already holds this alternative, perhaps half filled, and must not
    // be used.
    return Codec<Alt>::read(in, out.template emplace<Alt>());
  }
  // Wraps the record in an object with one member, as in {"Software":{...}}. The key has to be
  // written directly before the record, which supplies its own braces.
  template <class Sink>
  void write(Sink& s, const Alt& alt) const {
    s.begin_object();
    s.key(name);
    Codec<Alt>::write(s, alt);
    s.end_object();
  }
};

}  // namespace

// The tuple order is the order written, as in {"index":7,"digest":[0,9]}. The name is what a type
// error reports: "expected struct PcrValue".
template <>
struct Record<PcrValue> {
  static constexpr std::string_view name = "PcrValue";
  static constexpr auto fields =
      std::tuple{required("index", &PcrValue::index), required("digest", &PcrValue::digest)};
};

// Only `pcr_values` may be absent, and none is written as null. An empty `pcr_selection` is
// different: it is written as [] and must be present when read.
template <>
struct Record<TpmQuoteData> {
  static constexpr std::string_view name = "TpmQuoteData";
  static constexpr auto fields = std::tuple{
      required("quoted", &TpmQuoteData::quoted),
      required("signature", &TpmQuoteData::signature),
      required("pcr_selection", &TpmQuoteData::pcr_selection),
      required("qualifying_data", &TpmQuoteData::qualifying_data),
      optional("pcr_values", &TpmQuoteData::pcr_values, null_when_none),
      required("timestamp", &TpmQuoteData::timestamp),
  };
};

// The three optional members keep their place as null when there is no value, so a record without
// a quote or keys still writes six members.
template <>
struct Record<TpmAttestation> {
  static constexpr std::string_view name = "TpmAttestation";
  static constexpr auto fields = std::tuple{
      required("tpm_version", &TpmAttestation::tpm_version),
      required("manufacturer", &TpmAttestation::manufacturer),
      required("discrete", &TpmAttestation::discrete),
      optional("quote", &TpmAttestation::quote, null_when_none),
      optional("ek_cert", &TpmAttestation::ek_cert, null_when_none),
      optional("ak_public_key", &TpmAttestation::ak_public_key, null_when_none),
  };
};

// Only `secure_enclave` must be present; the other two read as none when they are left out.
template <>
struct Record<IosAttestation> {
  static constexpr std::string_view name = "IosAttestation";
  static constexpr auto fields = std::tuple{
      required("secure_enclave", &IosAttestation::secure_enclave),
      optional("app_attest", &IosAttestation::app_attest, null_when_none),
      optional("device_check_token", &IosAttestation::device_check_token, null_when_none),
  };
};

// The chain is a list of byte strings, so it becomes an array of arrays, such as [[1],[2,3]].
template <>
struct Record<AndroidAttestation> {
  static constexpr std::string_view name = "AndroidAttestation";
  static constexpr auto fields = std::tuple{
      required("key_attestation_chain", &AndroidAttestation::key_attestation_chain),
      optional("play_integrity_token", &AndroidAttestation::play_integrity_token, null_when_none),
      required("strongbox_backed", &AndroidAttestation::strongbox_backed),
  };
};

// The chain is required even when it has no certificates: it is then written as [], and leaving it
// out is an error, unlike `firmware` and `serial`.
template <>
struct Record<ExternalSecureElementAttestation> {
  static constexpr std::string_view name = "ExternalSecureElementAttestation";
  static constexpr auto fields = std::tuple{
      required("hardware_class", &ExternalSecureElementAttestation::hardware_class),
      required("attestation_cert_der", &ExternalSecureElementAttestation::attestation_cert_der),
      required("attestation_chain_der", &ExternalSecureElementAttestation::attestation_chain_der),
      optional("firmware", &ExternalSecureElementAttestation::firmware, null_when_none),
      optional("serial", &ExternalSecureElementAttestation::serial, null_when_none),
      required("fips_certified", &ExternalSecureElementAttestation::fips_certified),
      required("touch_always", &ExternalSecureElementAttestation::touch_always),
  };
};

// No member is optional, so a software attestation cannot be read without its `security_warning`;
// the reader stops with a missing field error.
template <>
struct Record<SoftwareAttestation> {
  static constexpr std::string_view name = "SoftwareAttestation";
  static constexpr auto fields = std::tuple{
      required("key_derivation", &SoftwareAttestation::key_derivation),
      required("storage", &SoftwareAttestation::storage),
      required("security_warning", &SoftwareAttestation::security_warning),
  };
};

// Ties each alternative to its tag. The tags are part of the JSON form and independent of the C++
// type names, so changing one makes existing texts unreadable. The order here is also the order in
// which the unknown variant error lists them.
template <>
struct Enum<PlatformAttestation> {
  static constexpr std::string_view name = "PlatformAttestation";
  static constexpr auto variants = std::tuple{
      RecordNewtype<AndroidAttestation>{"Android"},
      RecordNewtype<IosAttestation>{"Ios"},
      RecordNewtype<TpmAttestation>{"Tpm"},
      RecordNewtype<ExternalSecureElementAttestation>{"ExternalSecureElement"},
      RecordNewtype<SoftwareAttestation>{"Software"},
  };
};

}  // namespace morva::json

// These definitions answer the extern template declarations in the header, so the codecs are
// compiled here once. They must follow the specializations above, which have to be declared before
// anything instantiates them. A new record needs a line in both places.
template struct morva::json::Codecs<PcrValue>;
template struct morva::json::Codecs<TpmQuoteData>;
template struct morva::json::Codecs<TpmAttestation>;
template struct morva::json::Codecs<IosAttestation>;
template struct morva::json::Codecs<AndroidAttestation>;
template struct morva::json::Codecs<ExternalSecureElementAttestation>;
template struct morva::json::Codecs<SoftwareAttestation>;
template struct morva::json::Codecs<PlatformAttestation>;
