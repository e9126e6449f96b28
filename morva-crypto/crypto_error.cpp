// CryptoError's Display texts and the variant names of the algorithm enumerations. The texts are
// interface: other layers and peers compare them, so each is spelled exactly once, here.
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>

namespace morva::crypto {

std::string_view variant_name(ClassicalAlgorithm algorithm) {
  switch (algorithm) {
    case ClassicalAlgorithm::EcdsaP256:
      return "EcdsaP256";
    case ClassicalAlgorithm::Ed25519:
      return "Ed25519";
    case ClassicalAlgorithm::EcdsaP384:
      return "EcdsaP384";
  }
  return "?";
}

std::string_view variant_name(PqcAlgorithm algorithm) {
  switch (algorithm) {
    case PqcAlgorithm::MlDsa44:
      return "MlDsa44";
    case PqcAlgorithm::MlDsa65:
      return "MlDsa65";
    case PqcAlgorithm::MlDsa87:
      return "MlDsa87";
    case PqcAlgorithm::SlhDsaSha2_128s:
      return "SlhDsaSha2_128s";
    case PqcAlgorithm::SlhDsaSha2_256s:
      return "SlhDsaSha2_256s";
  }
  return "?";
}

std::string_view variant_name(SignatureMode mode) {
  switch (mode) {
    case SignatureMode::ClassicalOnly:
      return "ClassicalOnly";
    case SignatureMode::HybridRequired:
      return "HybridRequired";
    case SignatureMode::PqcOnly:
      return "PqcOnly";
  }
  return "?";
}

namespace {

std::string kind_code_text(const CryptoKind& kind) {
  return fmt::format("[{}, {}, {}, {}]", kind[0], kind[1], kind[2], kind[3]);
}

}  // namespace

CryptoError CryptoError::invalid_signature(std::string text) {
  CryptoError e(Kind::InvalidSignature);
  e.text_ = std::move(text);
  return e;
}
CryptoError CryptoError::signature_verification_failed() {
  return CryptoError(Kind::SignatureVerificationFailed);
}
CryptoError CryptoError::classical_verification_failed(ClassicalAlgorithm algorithm) {
  CryptoError e(Kind::ClassicalVerificationFailed);
  e.classical_ = algorithm;
  return e;
}
CryptoError CryptoError::pqc_verification_failed(PqcAlgorithm algorithm) {
  CryptoError e(Kind::PqcVerificationFailed);
  e.pqc_ = algorithm;
  return e;
}
CryptoError CryptoError::invalid_public_key(std::string text) {
  CryptoError e(Kind::InvalidPublicKey);
  e.text_ = std::move(text);
  return e;
}
CryptoError CryptoError::invalid_private_key(std::string text) {
  CryptoError e(Kind::InvalidPrivateKey);
  e.text_ = std::move(text);
  return e;
}
CryptoError CryptoError::key_generation_failed(std::string text) {
  CryptoError e(Kind::KeyGenerationFailed);
  e.text_ = std::move(text);
  return e;
}
CryptoError CryptoError::signing_failed(std::string text) {
  CryptoError e(Kind::SigningFailed);
  e.text_ = std::move(text);
  return e;
}
CryptoError CryptoError::algorithm_not_supported(std::string text) {
  CryptoError e(Kind::AlgorithmNotSupported);
  e.text_ = std::move(text);
  return e;
}
CryptoError CryptoError::pqc_algorithm_too_weak(PqcAlgorithm algorithm) {
  CryptoError e(Kind::PqcAlgorithmTooWeak);
  e.pqc_ = algorithm;
  return e;
}
CryptoError CryptoError::crypto_kind_mismatch(CryptoKind expected, CryptoKind got) {
  CryptoError e(Kind::CryptoKindMismatch);
  e.expected_kind_ = expected;
  e.got_kind_ = got;
  return e;
}
CryptoError CryptoError::missing_hybrid_signature(std::string which_half) {
  CryptoError e(Kind::MissingHybridSignature);
  e.text_ = std::move(which_half);
  return e;
}
CryptoError CryptoError::serialization(std::string text) {
  CryptoError e(Kind::Serialization);
  e.text_ = std::move(text);
  return e;
}
CryptoError CryptoError::aes256gcm(std::string_view operation, std::string detail) {
  CryptoError e(Kind::Aes256Gcm);
  e.operation_ = std::string(operation);
  e.text_ = std::move(detail);
  return e;
}
CryptoError CryptoError::kdf_parameter(std::string text) {
  CryptoError e(Kind::KdfParameter);
  e.text_ = std::move(text);
  return e;
}
CryptoError CryptoError::xchacha20poly1305(std::string_view operation, std::string detail) {
  CryptoError e(Kind::XChaCha20Poly1305);
  e.operation_ = std::string(operation);
  e.text_ = std::move(detail);
  return e;
}
CryptoError CryptoError::hpke(std::string_view operation, std::string detail) {
  CryptoError e(Kind::Hpke);
  e.operation_ = std::string(operation);
  e.text_ = std::move(detail);
  return e;
}
CryptoError CryptoError::rng_health_check(std::string text) {
  CryptoError e(Kind::RngHealthCheck);
  e.text_ = std::move(text);
  return e;
}
CryptoError CryptoError::fault(std::string text) {
  CryptoError e(Kind::Fault);
  e.text_ = std::move(text);
  return e;
}

std::string CryptoError::message() const {
  switch (kind_) {
    case Kind::InvalidSignature:
      return fmt::format("Invalid signature: {}", text_);
    case Kind::SignatureVerificationFailed:
      return "Signature verification failed";
    case Kind::ClassicalVerificationFailed:
      return fmt::format("Classical signature verification failed: {}", variant_name(classical_));
    case Kind::PqcVerificationFailed:
      return fmt::format("PQC signature verification failed: {}", variant_name(pqc_));
    case Kind::InvalidPublicKey:
      return fmt::format("Invalid public key: {}", text_);
    case Kind::InvalidPrivateKey:
      return fmt::format("Invalid private key: {}", text_);
    case Kind::KeyGenerationFailed:
      return fmt::format("Key generation failed: {}", text_);
    case Kind::SigningFailed:
      return fmt::format("Signing failed: {}", text_);
    case Kind::AlgorithmNotSupported:
      return fmt::format("Algorithm not supported: {}", text_);
    case Kind::PqcAlgorithmTooWeak:
      return fmt::format("PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)",
                         variant_name(pqc_));
    case Kind::CryptoKindMismatch:
      return fmt::format("Crypto kind mismatch: expected {}, got {}", kind_code_text(expected_kind_),
                         kind_code_text(got_kind_));
    case Kind::MissingHybridSignature:
      return fmt::format("Missing {} signature in hybrid mode", text_);
    case Kind::Serialization:
      return fmt::format("Serialization error: {}", text_);
    case Kind::Aes256Gcm:
      return fmt::format("AES-256-GCM {} failed: {}", operation_, text_);
    case Kind::KdfParameter:
      return fmt::format("KDF parameter error: {}", text_);
    case Kind::XChaCha20Poly1305:
      return fmt::format("XChaCha20-Poly1305 {} failed: {}", operation_, text_);
    case Kind::Hpke:
      return fmt::format("HPKE {} failed: {}", operation_, text_);
    case Kind::RngHealthCheck:
      return fmt::format("RNG health-check failed: {}", text_);
    case Kind::Fault:
      return fmt::format("internal fault: {}", text_);
  }
  return "?";
}

}  // namespace morva::crypto
