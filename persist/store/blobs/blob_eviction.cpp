// The eviction cycle, written once over the two backends' byte count, candidate read and delete.
#include "persist/store/blobs/blob_eviction.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/blobs/blob_upload.hpp"
#include "persist/records/store_error_texts.hpp"
#include "persist/store/blobs/blob_delete.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_blob_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace morva::persist::store {
namespace {

using records::Attestation;
using records::BlobError;

// Brings the stored blobs down to a watermark under the budget, deleting the lowest decay scores
// first and retracting the node's own announcements of what it deleted. One template drives both
// backends: it measures, reads candidates and announcements, sorts, deletes and withdraws, then
// measures again. Both reads finish before the first delete, so a failure in either leaves the
// table as it was. Each database step takes its own connection or lock, so other work can change
// the table between steps. This constant is both the "no sweeping" setting and the ceiling of the
// freed-byte count.
constexpr std::uint64_t NO_BUDGET = std::numeric_limits<std::uint64_t>::max();

// Keeps the divisor in the decay formula above zero. With the tiny substitute, decay_score gives 0
// to a blob one second old or older.
double effective_half_life_days(double days) {
  return (std::isnan(days) || days <= 0) ? std::numeric_limits<double>::epsilon() : days;
}

// The columns are signed. A negative value counts as 0, since a plain cast would turn -1 into the
// largest 64-bit number.
std::uint64_t unsigned_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// A stored digest that is not 32 bytes names no blob the sweep could withdraw; the row is left
// alone, and said so.
void skip_bad_digest(const Bytes& digest) {
  log::log_event("morva_persist::engine", log::LogLevel::Warn,
                 "morva-persist v3.4.0 sweeper: skipped federation_blobs row whose sha256 is not 32 bytes",
                 {{"sha256", hex_encode(digest)}, {"length", std::to_string(digest.size())}});
}

// Picks the batch by oldest access, then fewest accesses, and leaves the decay formula to the
// caller's sort. That sort ranks only the rows returned here. The settings parameter is unused,
// but it lets the template call both overloads alike.
std::expected<std::vector<EvictionCandidate>, BlobError> candidates(SqliteBackend& backend,
                                                                    const StorageBudgetSettings&) {
  const std::string prefix = "sweep_candidates: ";
  auto conn = backend.lock();
  auto stmt = conn->cached(
      "SELECT sha256, size_bytes, access_count, last_accessed_at FROM federation_blobs ORDER BY "
      "last_accessed_at ASC, "
      "access_count ASC LIMIT ?1");
  if (!stmt) return std::unexpected(BlobError::backend(prefix + stmt.error().message));
  if (auto bound = stmt->bind_int64(1, SWEEP_BATCH_LIMIT); !bound) {
    return std::unexpected(BlobError::backend(prefix + bound.error().message));
  }
  std::vector<EvictionCandidate> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(BlobError::backend(prefix + row.error().message));
    if (!*row) break;
    auto digest = sqlite_read<Bytes>(*stmt, 0);
    auto size = sqlite_read<std::int64_t>(*stmt, 1);
    auto count = sqlite_read<std::int64_t>(*stmt, 2);
    auto last = sqlite_read<std::string>(*stmt, 3);
    // All four reads are checked before any is dereferenced; the first error in column order is
    // the one reported.
    for (const SqliteError* e : {digest ? nullptr : &digest.error(), size ? nullptr : &size.error(),
                                 count ? nullptr : &count.error(), last ? nullptr : &last.error()}) {
      if (e != nullptr) return std::unexpected(BlobError::backend(prefix + e->message));
    }
    auto last_accessed = sqlite_stored_time(*last, {"federation_blobs", "last_accessed_at", 3});
    if (!last_accessed) return std::unexpected(BlobError::backend(prefix + last_accessed.error().message));
    // A skipped row has already used one of the LIMIT's places, so fewer than 1000 candidates can
    // come back from a larger table.
    if (digest->size() != 32) {
      skip_bad_digest(*digest);
      continue;
    }
    EvictionCandidate c;
    std::copy(digest->begin(), digest->end(), c.sha256.begin());
    c.size_bytes = unsigned_of(*size);
    c.access_count = unsigned_of(*count);
    c.last_accessed_at = *last_accessed;
    out.push_back(c);
  }
  return out;
}

// Lets the server rank by the decay formula itself, so an old but often-read blob can stay out of
// the batch, where the SQLite query would take it on age first.
std::expected<std::vector<EvictionCandidate>, BlobError> candidates(PostgresBackend& backend,
                                                                    const StorageBudgetSettings& settings) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend("pool get: " + conn.error().message()));
  // The SQL measures age in seconds, so the half-life must be too: 7 days become 604800.
  const double half_life_secs = effective_half_life_days(settings.half_life_days) * 86400.0;
  const PgParam params[] = {PgParam::text(fmt::format("{}", half_life_secs)),
                            PgParam::text(std::to_string(SWEEP_BATCH_LIMIT))};
  // exp(-ln 2 × age / half-life) equals 2^(-age / half-life), as in decay_score. NOW() is the
  // server's clock and keeps fractions of a second, so the order may differ slightly from the
  // caller's later sort.
  auto result = (*conn)->execute(
      "SELECT sha256, size_bytes, access_count, last_accessed_at FROM morvalens.federation_blobs ORDER BY "
      "(access_count + 1)::float8 * exp(-ln(2.0) * EXTRACT(EPOCH FROM (NOW() - last_accessed_at))::float8 / "
      "$1::float8) ASC, last_accessed_at ASC LIMIT $2",
      params);
  if (!result)
    return std::unexpected(BlobError::backend("sweep_candidates query: " + result.error().message));
  std::vector<EvictionCandidate> out;
  for (int i = 0; i < result->rows(); ++i) {
    const PgRow row{&*result, i};
    auto digest = pg_read<Bytes>(row, "sha256");
    auto size = pg_read<std::int64_t>(row, "size_bytes");
    auto count = pg_read<std::int64_t>(row, "access_count");
    auto last = pg_read<Timestamp>(row, "last_accessed_at");
    for (const std::string* e :
         {digest ? nullptr : &digest.error().message, size ? nullptr : &size.error().message,
          count ? nullptr : &count.error().message, last ? nullptr : &last.error().message}) {
      if (e != nullptr) return std::unexpected(BlobError::backend(*e));
    }
    if (digest->size() != 32) {
      skip_bad_digest(*digest);
      continue;
    }
    EvictionCandidate c;
    std::copy(digest->begin(), digest->end(), c.sha256.begin());
    c.size_bytes = unsigned_of(*size);
    c.access_count = unsigned_of(*count);
    c.last_accessed_at = *last;
    out.push_back(c);
  }
  return out;
}

// The digests an announcement names in its evidence_refs; hex of either case, compared as bytes.
std::vector<records::BlobAddress> named_digests(const Attestation& a) {
  std::vector<records::BlobAddress> out;
  // An envelope that is no object, or a missing or non-array member, yields no digests instead of
  // an error.
  const json::Value* refs =
      a.attestation_envelope.is_object() ? a.attestation_envelope.find("evidence_refs") : nullptr;
  if (refs == nullptr || !refs->is_array()) return out;
  for (const json::Value& r : refs->as_array()) {
    // Entries that are not strings or don't decode are passed over one by one, so a bad reference
    // doesn't hide the good ones beside it.
    if (!r.is_string()) continue;
    if (auto named = records::decode_blob_address(r.as_string())) out.push_back(*named);
  }
  return out;
}

// Runs one cycle. With a budget of 1000 bytes, utilisation 0.8 and 950 bytes stored, the watermark
// is 800 and the excess 150; two candidates of 100 bytes are then deleted, since the first leaves
// 50 still to free.
template <class Backend>
std::expected<SweepReport, BlobError> sweep(Backend& backend, const SweepContext& context) {
  SweepReport report;
  auto settings = context.read_budget ? context.read_budget() : std::nullopt;
  if (!settings || settings->budget_bytes == NO_BUDGET) return report;
  auto before = federation_blob_bytes(backend);
  MORVA_TRY(before);
  // Both fields start equal, so the early returns below report a cycle that changed nothing.
  report.bytes_before = report.bytes_after = *before;
  // Summing the table can take time; the second read lets a budget changed or removed meanwhile
  // decide this cycle.
  settings = context.read_budget();
  if (!settings || settings->budget_bytes == NO_BUDGET) return report;
  const std::uint64_t watermark = sweep_watermark(*settings);
  if (*before <= watermark) return report;
  const std::uint64_t excess = *before - watermark;
  // Taken once, so that every comparison in the sort uses the same instant; a moving clock could
  // make the order inconsistent.
  const Timestamp now = Timestamp::now();  // the decay scores' instant

  auto found = candidates(backend, *settings);
  MORVA_TRY(found);
  auto listed = context.list_attestations_by(context.node_key_id);
  if (!listed) {
    return std::unexpected(
        BlobError::backend("sweeper: list_attestations_by failed: " + listed.error().message()));
  }
  // Full digest -> latest own announcement naming it. The type carries only 8 hex digits, so two
  // blobs may share it; keying by the type would let one blob's announcement hide the other's.
  std::map<records::BlobAddress, const Attestation*> holds;
  // The map keeps pointers into `listed`, which must therefore stay alive and unmodified until the
  // delete loop ends.
  for (const Attestation& a : *listed) {
    if (!a.attestation_type.starts_with(federation::HOLDS_BYTES_PREFIX)) continue;
    for (const records::BlobAddress& named : named_digests(a)) {
      // The type must be the one derived from the full digest. An announcement that names a digest
      // but carries another blob's type is not taken as holding it.
      if (federation::holds_bytes_dimension(named) != a.attestation_type) continue;
      auto [at, inserted] = holds.emplace(named, &a);
      // Only a strictly later announcement replaces the one kept; on equal times the first listed
      // stays.
      if (!inserted && a.asserted_at > at->second->asserted_at) at->second = &a;
    }
  }

  const double half_life = effective_half_life_days(settings->half_life_days);
  // Lowest score first. Stability keeps the query's order among equal scores, such as blobs whose
  // scores have all fallen to 0.
  std::stable_sort(found->begin(), found->end(), [&](const EvictionCandidate& a, const EvictionCandidate& b) {
    return decay_score(a, now, half_life) < decay_score(b, now, half_life);
  });

  std::uint64_t freed = 0;
  for (const EvictionCandidate& c : *found) {
    // Checked before each delete, so the last blob may free more than was needed, but no further
    // one is touched.
    if (freed >= excess) break;
    auto deleted = delete_blob(backend, c.sha256);
    MORVA_TRY(deleted);
    if (!*deleted) continue;  // another cycle took it: nothing to count, nothing to withdraw
    ++report.rows_evicted;
    // Saturates, because a wrapped sum would look small and the loop would go on deleting.
    freed = freed > NO_BUDGET - c.size_bytes ? NO_BUDGET : freed + c.size_bytes;
    auto announcement = holds.find(c.sha256);
    if (announcement == holds.end()) continue;
    // Uses a fresh time, so each withdraws is dated after its own delete and not at the start of
    // the cycle.
    auto emitted = emit_withdraws(context.put, *announcement->second, context.signer, Timestamp::now());
    if (emitted) {
      ++report.withdraws_emitted;
      continue;
    }
    ++report.withdraws_failed;
    log::log_event(
        "morva_persist::engine", log::LogLevel::Warn,
        "morva-persist v3.4.0 sweeper: withdraws emission failed",
        {{"error", emitted.error().message()}, {"sha256_prefix", hex_encode(c.sha256).substr(0, 16)}});
  }
  // Measured again, not computed from `freed`, so it also reflects blobs that others stored or
  // removed during the cycle.
  auto after = federation_blob_bytes(backend);
  MORVA_TRY(after);
  report.bytes_after = *after;
  return report;
}

}  // namespace

// Builds, canonicalizes, signs, numbers and assembles the row before storing it, and returns at
// the first step that fails.
std::expected<void, BlobError> emit_withdraws(const PutAttestation& put, const Attestation& withdrawn,
                                              const LocalSigner* signer, Timestamp now) {
  // Without a signer there is no attester; signing then says so.
  const std::string attester = signer != nullptr ? emitter_key_id(*signer) : std::string();
  // The body must be complete here: the signature covers the canonical bytes of this envelope, and
  // a later change to it would no longer match.
  const records::EmitAttestationInput input = with_granted_members(
      records::EmitAttestationInput::for_key(
          "withdraws", federation::holder_take_back_body(withdrawn.attestation_id, withdrawn.attestation_type,
                                                         withdrawn.attestation_envelope)),
      attester, now);
  auto canonical = verify::jcs_canonical_bytes(input.attestation_envelope);
  if (!canonical) {
    return std::unexpected(
        BlobError::backend("withdraws canonicalize: " +
                           records::TraceVerifyError(records::TraceVerifyError::CanonicalizationViolated{
                                                         "jcs (rfc 8785): " + canonical.error().message()})
                               .message()));
  }
  auto signature = sign_hybrid(signer, *canonical);
  if (!signature) {
    return std::unexpected(BlobError::backend("withdraws hybrid-sign: " + signature.error().message() +
                                              " — cannot emit a conformant federation-tier withdraws without "
                                              "a hybrid (Ed25519 + ML-DSA-65) signer (XK "
                                              "5.3.2.4.3.1)"));
  }
  auto id = crypto::random_uuid_v4();
  if (!id) return std::unexpected(BlobError::backend("withdraws attestation_id: " + id.error().message()));
  // Takes the same canonical bytes that were signed, and the same attester and time that went into
  // the input.
  auto row = assemble_emitted_attestation(input, attester, *signature, *canonical, now, *id);
  if (!row) return std::unexpected(BlobError::backend("withdraws put_attestation: " + row.error().message()));
  if (auto stored = put(*row); !stored) {
    return std::unexpected(BlobError::backend("withdraws put_attestation: " + stored.error().message()));
  }
  return {};
}

// NaN, zero and negative products give 0, so every stored byte counts as excess; a utilisation of
// 1 or more gives the whole budget. These cases must come before the cast, since converting a NaN,
// negative or too large double to an integer is undefined.
std::uint64_t sweep_watermark(const StorageBudgetSettings& settings) {
  const double product = static_cast<double>(settings.budget_bytes) * settings.steady_state_utilisation;
  if (std::isnan(product) || product <= 0) return 0;
  if (product >= static_cast<double>(settings.budget_bytes)) return settings.budget_bytes;
  return static_cast<std::uint64_t>(product);
}

// A blob with 3 accesses, last read 14 days ago at a half-life of 7 days, scores 4 × 2^-2 = 1,
// level with a never-read blob stored just now.
double decay_score(const EvictionCandidate& candidate, Timestamp now, double half_life_days) {
  // Without the added 1, blobs that were never read would all score 0 whatever their age.
  const double weight = static_cast<double>(candidate.access_count) + 1.0;
  // Borrows a second when the nanoseconds run backwards, so the age rounds down: from 8.9 s to
  // 10.2 s is 10 - 8 - 1 = 1.
  const std::int64_t age = now.unix_seconds() - candidate.last_accessed_at.unix_seconds() -
                           (now.subsec_nanos() < candidate.last_accessed_at.subsec_nanos() ? 1 : 0);
  // An access time ahead of `now` would otherwise give a factor above 1 and lift the blob over its
  // plain weight.
  if (age <= 0) return weight;
  return weight * std::exp2(-static_cast<double>(age) / (effective_half_life_days(half_life_days) * 86400.0));
}

std::expected<std::uint64_t, BlobError> federation_blob_bytes(SqliteBackend& backend) {
  auto conn = backend.lock();
  auto total = sqlite_query_blob_total_size(*conn);
  if (!total) return std::unexpected(BlobError::backend("federation_blob_bytes: " + total.error().message));
  return unsigned_of(*total);
}

std::expected<std::uint64_t, BlobError> federation_blob_bytes(PostgresBackend& backend) {
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(BlobError::backend("pool get: " + conn.error().message));
  // SUM over an empty table is NULL, which COALESCE turns into 0; the cast is needed because
  // Postgres sums BIGINT as NUMERIC.
  auto result = (*conn)->execute(
      "SELECT COALESCE(SUM(size_bytes), 0)::BIGINT AS total FROM morvalens.federation_blobs");
  if (!result) return std::unexpected(BlobError::backend("federation_blob_bytes: " + result.error().message));
  // An aggregate without GROUP BY returns exactly one row, so row 0 exists even for an empty
  // table.
  auto total = pg_read<std::int64_t>(PgRow{&*result, 0}, "total");
  if (!total) return std::unexpected(BlobError::backend("federation_blob_bytes: " + total.error().message));
  return unsigned_of(*total);
}

// The two overloads are the template's only entry points, which lets its body stay private to this
// source file.
std::expected<SweepReport, BlobError> sweep_once(SqliteBackend& backend, const SweepContext& context) {
  return sweep(backend, context);
}

std::expected<SweepReport, BlobError> sweep_once(PostgresBackend& backend, const SweepContext& context) {
  return sweep(backend, context);
}

}  // namespace morva::persist::store
