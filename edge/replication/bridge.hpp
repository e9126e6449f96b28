// The replication runtime's view of the local federation directory, for one record kind at a
// time: the summary of the local records (envelope hash and sequence of each), an envelope by
// its hash, the hashes of a peer's summary not held here, and the admission of an envelope a
// peer delivered through the directory's own put.
//
// The directory is synchronous, so the coordinators call the bridge directly: no facade that
// blocks a worker on an asynchronous call sits between them.
//
// Invariants: an envelope is the compact JSON text of the record's signed form. Its hash is the
// record's row hash (32 bytes, either letter case) for the ten trust kinds, and the SHA-256 of
// the signed form's RFC 8785 bytes for organizations, org memberships and partner records. A
// summary holds each hash once, the first occurrence winning. The three kinds listed by time
// ("since" listings) are summarized one keyset page per call, each call taking the page after
// the previous one and starting again from the beginning after a short page, so a round costs
// one page whatever the table holds; what a peer's page lacks here is judged against the local
// rows of that page's time window only. The cache holds at most `cache_capacity` envelopes (at
// least one) and evicts the oldest first; a lookup the cache cannot answer lists a trust kind
// again, so an evicted envelope is still found while the directory holds it. `apply` admits
// only through the admission the engine's own puts pass (the directory's put with its rules and
// signature checks; a key's registration check; the organisation kinds' pinned anchors), and
// the three later kinds only with an organization admission context. The kinds whose rows carry
// no signature (occurrences, families, communities and their removals) are summarized and
// served but never applied: nothing in such a row proves the authority its first write needs.
// The key kind lists, after the publish set, every key this bridge admitted from a peer and every
// key a peer offered that the store already held (as the store holds it now); those are listed by
// hash alone (not cached), and read when a peer asks. What a peer's key summary lacks here is
// what the store holds by row hash (one read a summary), so a receiver started again over the
// same store asks for nothing it took before, and offers it on from the first summary naming it.
// What a peer's summary of a per-subject kind lacks is judged against the store's rows of the
// subjects and of the key ids each record taken from a peer is about, and the hashes the records
// taken were named by (a holder claim is dated by its receipt, its row hash here another); both
// kept while the bridge lives: a receiver started again asks once more for what it took about
// others.
// Thread safety: every operation may run concurrently; no mutex is held across a directory call.
#pragma once

#include "edge/wire/replication.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/federation/federation_directory.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::edge::replication {

class EnvelopeSource {
 public:
  virtual ~EnvelopeSource() = default;
  [[nodiscard]] virtual std::vector<wire::EnvelopeRef> summary(wire::EnvelopeKind kind) = 0;
  [[nodiscard]] virtual std::optional<Bytes> lookup(wire::EnvelopeKind kind, const wire::Digest32& hash) = 0;
  // The hashes of `refs` not held here, in their order (a hash listed twice is named twice); only
  // the hash counts. By default judged against a fresh `summary`.
  [[nodiscard]] virtual std::vector<wire::Digest32> missing(wire::EnvelopeKind kind,
                                                            const std::vector<wire::EnvelopeRef>& refs);
  // The hash a peer's summary names `envelope` by, read from the envelope itself; nothing when it
  // cannot be read (by default, always).
  [[nodiscard]] virtual std::optional<wire::Digest32> envelope_hash(wire::EnvelopeKind kind,
                                                                    ByteView envelope);
};

class EnvelopeSink {
 public:
  virtual ~EnvelopeSink() = default;
  // True only when the directory admitted the record. `sender`: the key id the transport
  // authenticated for the peer that delivered it.
  [[nodiscard]] virtual bool apply(wire::EnvelopeKind kind, ByteView envelope, std::string_view sender) = 0;
};

inline constexpr std::size_t DEFAULT_ENVELOPE_CACHE_CAPACITY = 4096;
// Rows of one page of a "since" listing: well under the cache, so a page's envelopes stay
// cached while its peer asks for them.
inline constexpr std::uint32_t DEFAULT_SINCE_PAGE_ROWS = 512;

// What admitting organizations, org memberships and partner records needs; each source hands out
// a fresh list at every use.
struct OrgAdmissionContext {
  std::function<std::vector<verify::ThresholdMember>()> key_directory;
  std::function<std::vector<std::string>()> root_stewards;
  std::function<std::vector<verify::ThresholdMember>()> steward_roster;
};

class ReplicationBridge final : public EnvelopeSource, public EnvelopeSink {
 public:
  // `subjects`: the key ids whose records the per-subject listings select, and the keys of the
  // `key` kind unless `key_publish_set` is given. `page_limit` 0 is taken as 1.
  ReplicationBridge(std::shared_ptr<const persist::federation::FederationDirectory> directory,
                    std::vector<std::string> subjects,
                    std::optional<std::vector<std::string>> key_publish_set = std::nullopt,
                    std::size_t cache_capacity = DEFAULT_ENVELOPE_CACHE_CAPACITY,
                    std::uint32_t page_limit = DEFAULT_SINCE_PAGE_ROWS);

  // Without one (the default) the three later kinds are never admitted.
  void set_org_admission(OrgAdmissionContext context);

  [[nodiscard]] std::vector<wire::EnvelopeRef> summary(wire::EnvelopeKind kind) override;
  [[nodiscard]] std::optional<Bytes> lookup(wire::EnvelopeKind kind, const wire::Digest32& hash) override;
  [[nodiscard]] std::vector<wire::Digest32> missing(wire::EnvelopeKind kind,
                                                    const std::vector<wire::EnvelopeRef>& refs) override;
  // The row hash a trust kind's record carries, or the canonical digest of an organisation kind's.
  [[nodiscard]] std::optional<wire::Digest32> envelope_hash(wire::EnvelopeKind kind,
                                                            ByteView envelope) override;
  // A location proof is admitted only from its subject (and, by the store, only as it signed it).
  [[nodiscard]] bool apply(wire::EnvelopeKind kind, ByteView envelope, std::string_view sender) override;

  struct Envelope {
    wire::Digest32 hash{};
    std::uint64_t seq = 0;
    Bytes bytes;
    std::size_t where = 0;  // a trust kind's: the position of its key or subject in the listing
  };
  // A trust kind's local envelopes in listing order, each hash once; nothing is cached. The
  // three "since" kinds give nothing here (they are read by page).
  [[nodiscard]] std::vector<Envelope> envelopes(wire::EnvelopeKind kind) const;

  struct Page {
    std::vector<Envelope> envelopes;
    std::optional<persist::federation::ListingCursor> last;  // of the last row listed
    std::size_t rows = 0;                                    // rows listed, usable or not
  };
  // One page of a "since" kind after `after` (from the beginning when none), `limit` rows.
  [[nodiscard]] Page since_page(wire::EnvelopeKind kind,
                                std::optional<persist::federation::ListingCursor> after,
                                std::uint32_t limit) const;

 private:
  void remember(wire::EnvelopeKind kind, const wire::Digest32& hash, const Bytes& bytes);
  // A trust kind's envelopes in listing order, each hash once, to `each` (with their bytes when
  // `with_bytes`); `only`: the one key or subject at that position.
  // With `held`, a per-subject kind lists the subjects of the records taken from peers too: what
  // the store holds of a peer's summary, not what this node offers. `over`: these subjects alone.
  void walk(wire::EnvelopeKind kind, bool with_bytes, std::optional<std::size_t> only,
            const std::function<void(Envelope)>& each, bool held = false,
            const std::vector<std::string>* over = nullptr) const;
  // After the put of a per-subject record delivered by a peer (`admitted` its outcome): its hash
  // and the subjects it is about count when judging a peer's summary from now on, when the store
  // took it or holds it already. Returns `admitted`.
  bool took(wire::EnvelopeKind kind, std::vector<std::string> about, bool admitted, ByteView envelope);
  // The row hashes of `refs` that stored keys carry; the held keys outside the publish set join
  // the taken ones. None when the directory cannot tell.
  [[nodiscard]] std::optional<std::set<wire::Digest32>> held_keys(const std::vector<wire::EnvelopeRef>& refs);
  // Where the last summary of a trust kind found each hash, so a lookup the cache cannot answer
  // asks the directory about one key or subject instead of all of them.
  void locate(wire::EnvelopeKind kind, std::map<wire::Digest32, std::size_t> where);

  std::shared_ptr<const persist::federation::FederationDirectory> directory_;
  std::vector<std::string> subjects_;
  std::optional<std::vector<std::string>> key_publish_set_;
  std::size_t cache_capacity_;
  std::uint32_t page_limit_;
  std::mutex cache_mutex_;  // guards cache_, order_ and where_
  std::map<std::pair<wire::EnvelopeKind, wire::Digest32>, Bytes> cache_;
  std::deque<std::pair<wire::EnvelopeKind, wire::Digest32>> order_;
  std::array<std::map<wire::Digest32, std::size_t>, wire::TRUST_KIND_COUNT> where_;  // under cache_mutex_
  std::mutex page_mutex_;                                                            // guards next_page_
  std::array<std::optional<persist::federation::ListingCursor>, 3> next_page_{};
  mutable std::mutex taken_mutex_;       // guards taken_keys_, taken_index_ and the taken subjects
  std::vector<std::string> taken_keys_;  // admitted from peers, in the order first admitted
  std::set<std::string> taken_index_;
  // Per trust kind, the key ids a record taken from a peer is about, in the order first taken.
  std::array<std::vector<std::string>, wire::TRUST_KIND_COUNT> taken_subjects_;
  std::array<std::set<std::string>, wire::TRUST_KIND_COUNT> taken_subject_index_;
  // Per trust kind, the hashes peers named the records taken (or held already) by.
  std::array<std::set<wire::Digest32>, wire::TRUST_KIND_COUNT> taken_hashes_;
  std::mutex admission_mutex_;  // guards org_admission_
  std::optional<OrgAdmissionContext> org_admission_;
};

// Milliseconds since 1970 of `t`, 0 before it.
[[nodiscard]] std::uint64_t envelope_seq(const Timestamp& t);

// Whether `kind` is read by time-ordered pages (organization, org_membership, partner_record).
[[nodiscard]] bool is_since_kind(wire::EnvelopeKind kind);

}  // namespace morva::edge::replication
