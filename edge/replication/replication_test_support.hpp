// A fake directory the replication tests write through: the fake of the federation layer with
// the puts replication uses (a repeated id is kept once, an attestation typed "refused" is
// refused), every call under one lock so rounds on several threads may share it; and a store's
// C put, through the directory capsule.
#pragma once

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/test_must.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/ffi/directory/directory_proxy.hpp"
#include "persist/ffi/directory_ops_capsule.hpp"
#include "persist/ffi/executor_capsule.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace morva::edge::replication::testing {

inline std::string hash_text(std::string_view seed) { return hex_encode(crypto::sha256(to_bytes(seed))); }
inline wire::Digest32 digest_of(std::string_view seed) { return crypto::sha256(to_bytes(seed)); }

class WritableDirectory final : public persist::federation::testing::FakeDirectory {
 public:
  using Base = persist::federation::testing::FakeDirectory;

  Result<void> put_public_key(KeyRecord record) const override {
    std::scoped_lock lock(mutex);
    auto* self = const_cast<WritableDirectory*>(this);
    for (const auto& k : self->keys)
      if (k.key_id == record.key_id) return {};
    self->keys.push_back(std::move(record));
    return {};
  }
  Result<void> put_attestation(SignedAttestation signed_form) const override {
    std::scoped_lock lock(mutex);
    if (signed_form.attestation.attestation_type == "refused")
      return std::unexpected(persist::records::federation::backend("refused"));
    auto* self = const_cast<WritableDirectory*>(this);
    for (const auto& a : self->attestations)
      if (a.attestation_id == signed_form.attestation.attestation_id) return {};
    self->attestations.push_back(std::move(signed_form.attestation));
    return {};
  }
  Result<void> put_revocation(SignedRevocation signed_form) const override {
    std::scoped_lock lock(mutex);
    auto* self = const_cast<WritableDirectory*>(this);
    for (const auto& r : self->key_revocations)
      if (r.revocation_id == signed_form.revocation.revocation_id) return {};
    self->key_revocations.push_back(std::move(signed_form.revocation));
    return {};
  }
  Result<std::vector<Revocation>> revocations_for(std::string_view revoked_key_id) const override {
    std::scoped_lock lock(mutex);
    ++reads;
    return Base::revocations_for(revoked_key_id);
  }
  Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const override {
    std::scoped_lock lock(mutex);
    ++reads;
    return Base::lookup_public_key(key_id);
  }
  Result<std::vector<Attestation>> list_attestations_for(std::string_view key_id) const override {
    std::scoped_lock lock(mutex);
    ++reads;
    return Base::list_attestations_for(key_id);
  }
  Result<std::vector<Attestation>> list_attestations_by(std::string_view key_id) const override {
    std::scoped_lock lock(mutex);
    ++reads;
    return Base::list_attestations_by(key_id);
  }

  Result<std::vector<KeyRowHash>> keys_by_row_hash(
      const std::vector<std::string>& row_hashes) const override {
    std::scoped_lock lock(mutex);
    ++reads;
    const std::set<std::string> asked(row_hashes.begin(), row_hashes.end());
    std::vector<KeyRowHash> held;
    for (const auto& k : keys)
      if (asked.contains(k.persist_row_hash)) held.push_back({k.key_id, k.persist_row_hash});
    return held;
  }

  persist::records::Attestation& add(std::string id, std::string by, std::string about) {
    std::scoped_lock lock(mutex);
    persist::records::Attestation& a = attest(std::move(by), std::move(about), "vouches");
    a.attestation_id = id;
    a.persist_row_hash = hash_text(id);
    return a;
  }
  // A revocation of `key_id` under `id`, its row hash taken from the id.
  void add_revocation(std::string id, std::string key_id) {
    std::scoped_lock lock(mutex);
    revoke_key(std::move(key_id), Timestamp::from_unix_seconds(1'700'000'000));
    key_revocations.back().revocation_id = id;
    key_revocations.back().persist_row_hash = hash_text(id);
  }
  // A self-signed registration (a peer admits keys only as registrations that verify), with a
  // seed taken from the id's first letter.
  void add_key_record(std::string key_id) {
    std::scoped_lock lock(mutex);
    const persist::federation::testing::HybridSigner signer(
        key_id, static_cast<std::uint8_t>(key_id.empty() ? 1 : key_id.front()));
    keys.push_back(persist::federation::testing::key_row(signer, key_id, "agent", signer, key_id));
    keys.back().persist_row_hash = hash_text("key:" + key_id);
    keys.back().valid_from = Timestamp::from_unix_seconds(1'700'000'000);
  }
  [[nodiscard]] std::set<std::string> attestation_ids() const {
    std::scoped_lock lock(mutex);
    std::set<std::string> ids;
    for (const auto& a : attestations) ids.insert(a.attestation_id);
    return ids;
  }
  [[nodiscard]] std::set<std::string> revocation_ids() const {
    std::scoped_lock lock(mutex);
    std::set<std::string> ids;
    for (const auto& r : key_revocations) ids.insert(r.revocation_id);
    return ids;
  }
  [[nodiscard]] std::set<std::string> key_ids() const {
    std::scoped_lock lock(mutex);
    std::set<std::string> ids;
    for (const auto& k : keys) ids.insert(k.key_id);
    return ids;
  }

  mutable std::recursive_mutex mutex;  // guards every member, the base's included
  mutable std::size_t reads = 0;       // key lookups and listings, attestation and revocation listings
};

// The C put: each store behind the directory capsule's C table, driven through it by the proxy
// the edge uses, over an executor of its own.
class CPuts {
 public:
  CPuts() {
    executor_ = std::shared_ptr<const persist::ffi::AsyncExecutor>(
        persist::ffi::new_async_executor(
            morva::test::must(Runtime::start({2, "c-puts"}), "the C puts' runtime")),
        [](const persist::ffi::AsyncExecutor* e) {
          persist::ffi::release_capsule_handle(const_cast<persist::ffi::AsyncExecutor*>(e));
        });
  }
  CPuts(const CPuts&) = delete;
  CPuts& operator=(const CPuts&) = delete;
  ~CPuts() {
    proxies_.clear();
    for (persist::ffi::OpCapsuleHandle* handle : handles_) persist::ffi::release_capsule_handle(handle);
  }

  // What a C caller's put reaches: `store` through the capsule.
  const persist::federation::FederationDirectory& of(const persist::federation::FederationDirectory& store) {
    auto& proxy = proxies_[&store];
    if (!proxy) {
      persist::ffi::OpCapsuleHandle* handle = persist::ffi::new_directory_ops_handle(
          std::shared_ptr<const persist::federation::FederationDirectory>(std::shared_ptr<void>(), &store));
      handles_.push_back(handle);
      proxy = morva::test::must(persist::ffi::make_directory_proxy(executor_, handle->data, handle->vtable),
                                "the directory capsule's proxy");
    }
    return *proxy;
  }

 private:
  std::shared_ptr<const persist::ffi::AsyncExecutor> executor_;
  std::vector<persist::ffi::OpCapsuleHandle*> handles_;
  std::map<const persist::federation::FederationDirectory*,
           std::shared_ptr<persist::federation::FederationDirectory>>
      proxies_;
};

}  // namespace morva::edge::replication::testing
