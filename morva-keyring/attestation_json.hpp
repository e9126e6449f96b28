// The JSON forms of the platform attestation records: objects with their members in declaration
// order, bytes as arrays of integers 0-255, absent optional members written as null;
// `PlatformAttestation` externally tagged ({"Software": {...}}). Read and write them with
// json::read_text<T> / json::write_compact / json::to_value for any of the types below.
#pragma once

#include "base/json/json.hpp"
#include "morva-keyring/signer.hpp"

extern template struct morva::json::Codecs<morva::keyring::PcrValue>;
extern template struct morva::json::Codecs<morva::keyring::TpmQuoteData>;
extern template struct morva::json::Codecs<morva::keyring::TpmAttestation>;
extern template struct morva::json::Codecs<morva::keyring::IosAttestation>;
extern template struct morva::json::Codecs<morva::keyring::AndroidAttestation>;
extern template struct morva::json::Codecs<morva::keyring::ExternalSecureElementAttestation>;
extern template struct morva::json::Codecs<morva::keyring::SoftwareAttestation>;
extern template struct morva::json::Codecs<morva::keyring::PlatformAttestation>;
