// The replication runtime's view of the local federation directory, for one record kind at a
// time: the summary of the local records (envelope hash and sequence of each), an envelope by
// its hash, and the admission of an envelope a peer delivered through the directory's own put.
//
// The directory is synchronous, so the coordinators call the bridge directly: no facade that
// blocks a worker on an asynchronous call sits between them.
//
// Invariants: an envelope is the compact JSON text of the record's signed form; its hash is the
// record's row hash (32 bytes, either letter case); a summary holds each hash once, the first
// occurrence winning. The cache holds at most `cache_capacity` envelopes (at least one) and
// evicts the oldest first; a lookup the cache cannot answer lists the kind again, so an evicted
// envelope is still found while the directory holds it. `apply` admits only through the
// directory's put, which carries the admission rules and signature checks.
// Handled kinds: key, attestation, revocation; every other kind summarizes to nothing and
// applies nothing.
// Thread safety: every operation may run concurrently; the cache's mutex is never held across a
// directory call.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge/wire/replication.hpp"
#include "persist/federation/federation_directory.hpp"

namespace morva::edge::replication {

class EnvelopeSource {
 public:
  virtual ~EnvelopeSource() = default;
  [[nodiscard]] virtual std::vector<wire::EnvelopeRef> summary(wire::EnvelopeKind kind) = 0;
  [[nodiscard]] virtual std::optional<Bytes> lookup(wire::EnvelopeKind kind, const wire::Digest32& hash) = 0;
};

class EnvelopeSink {
 public:
  virtual ~EnvelopeSink() = default;
  // True only when the directory admitted the record.
  [[nodiscard]] virtual bool apply(wire::EnvelopeKind kind, ByteView envelope) = 0;
};

inline constexpr std::size_t DEFAULT_ENVELOPE_CACHE_CAPACITY = 4096;

class ReplicationBridge final : public EnvelopeSource, public EnvelopeSink {
 public:
  // `subjects`: the key ids whose records the per-subject listings select, and the keys of the
  // `key` kind unless `key_publish_set` is given.
  ReplicationBridge(std::shared_ptr<const persist::federation::FederationDirectory> directory,
                    std::vector<std::string> subjects,
                    std::optional<std::vector<std::string>> key_publish_set = std::nullopt,
                    std::size_t cache_capacity = DEFAULT_ENVELOPE_CACHE_CAPACITY);

  [[nodiscard]] std::vector<wire::EnvelopeRef> summary(wire::EnvelopeKind kind) override;
  [[nodiscard]] std::optional<Bytes> lookup(wire::EnvelopeKind kind, const wire::Digest32& hash) override;
  [[nodiscard]] bool apply(wire::EnvelopeKind kind, ByteView envelope) override;

  struct Envelope {
    wire::Digest32 hash{};
    std::uint64_t seq = 0;
    Bytes bytes;
  };
  // The kind's local envelopes in listing order, each hash once; nothing is cached.
  [[nodiscard]] std::vector<Envelope> envelopes(wire::EnvelopeKind kind) const;

 private:
  void remember(wire::EnvelopeKind kind, const wire::Digest32& hash, const Bytes& bytes);

  std::shared_ptr<const persist::federation::FederationDirectory> directory_;
  std::vector<std::string> subjects_;
  std::optional<std::vector<std::string>> key_publish_set_;
  std::size_t cache_capacity_;
  std::mutex cache_mutex_;  // guards cache_ and order_
  std::map<std::pair<wire::EnvelopeKind, wire::Digest32>, Bytes> cache_;
  std::deque<std::pair<wire::EnvelopeKind, wire::Digest32>> order_;
};

// Milliseconds since 1970 of `t`, 0 before it.
[[nodiscard]] std::uint64_t envelope_seq(const Timestamp& t);

}  // namespace morva::edge::replication
