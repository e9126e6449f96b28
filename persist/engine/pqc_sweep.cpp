// The cold-path signing step, the three sweep passes and the two detached tasks.
#include "persist/engine/pqc_sweep.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/directory_results.hpp"

#include <asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace morva::persist::engine {
namespace {

using federation::FederationDirectory;
using federation::PendingPqcRow;
using log::LogLevel;

// The limit applies to each table on its own, so one start-up sweep attempts at most 1000 keys,
// 1000 attestations and 1000 revocations.
constexpr std::int64_t STARTUP_BATCH = 1000;

// One table in the words of its listing, attach and log lines.
struct Pass {
  // The kind selects the listing and attach calls. The three texts below serve the log only, so
  // changing one alters what operators see but not which rows are touched.
  PendingRowKind kind;
  std::string_view id_field;     // "key_id"
  std::string_view list_failed;  // "sweep_keys: list_hybrid_pending_keys failed"
  std::string_view attach_name;  // "attach_key_pqc_signature"
};
constexpr Pass KEYS{PendingRowKind::key, "key_id", "sweep_keys: list_hybrid_pending_keys failed",
                    "attach_key_pqc_signature"};
constexpr Pass ATTESTATIONS{PendingRowKind::attestation, "attestation_id", "sweep_attestations: list failed",
                            "attach_attestation_pqc_signature"};
constexpr Pass REVOCATIONS{PendingRowKind::revocation, "revocation_id", "sweep_revocations: list failed",
                           "attach_revocation_pqc_signature"};

// Returns a reference to one of the constants above, which live as long as the program, so a
// caller may hold on to it.
const Pass& pass_of(PendingRowKind kind) {
  switch (kind) {
    case PendingRowKind::key:
      return KEYS;
    case PendingRowKind::attestation:
      return ATTESTATIONS;
    case PendingRowKind::revocation:
      return REVOCATIONS;
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so a
  // compiler can still warn when a new kind is added without a case.
  return KEYS;
}

// The owner goes down to the directory, which does the filtering. The sweep makes no ownership
// check of its own afterwards, so a listing that returned another key's row would get that row
// signed.
federation::Result<std::vector<PendingPqcRow>> list_pending(const FederationDirectory& d, PendingRowKind kind,
                                                            std::int64_t limit, std::string_view owner) {
  switch (kind) {
    case PendingRowKind::key:
      return d.list_hybrid_pending_keys(limit, owner);
    case PendingRowKind::attestation:
      return d.list_hybrid_pending_attestations(limit, owner);
    case PendingRowKind::revocation:
      return d.list_hybrid_pending_revocations(limit, owner);
  }
  return d.list_hybrid_pending_keys(limit, owner);
}

// Attestations and revocations take only the signature; a key row binds the public key too.
federation::Result<void> attach(const FederationDirectory& d, PendingRowKind kind, std::string_view id,
                                const ColdPathSignature& s) {
  switch (kind) {
    case PendingRowKind::key:
      return d.attach_key_pqc_signature(id, s.pubkey_ml_dsa_65_base64, s.scrub_signature_pqc);
    case PendingRowKind::attestation:
      return d.attach_attestation_pqc_signature(id, s.scrub_signature_pqc);
    case PendingRowKind::revocation:
      return d.attach_revocation_pqc_signature(id, s.scrub_signature_pqc);
  }
  return d.attach_key_pqc_signature(id, s.pubkey_ml_dsa_65_base64, s.scrub_signature_pqc);
}

// A key row binds its own key_id; the other rows complete the signature of their scrub key.
bool is_own_row(PendingRowKind kind, std::string_view id, std::string_view scrub_key_id,
                const OwnKeyTest& is_own) {
  // A job without a test counts as not its own, so the row is left alone. For example, a key row
  // "dave" scrub-signed by "alice" is tested as "dave", while an attestation scrub-signed by
  // "alice" is tested as "alice".
  return is_own && is_own(kind == PendingRowKind::key ? id : scrub_key_id);
}

// The engine closing under the sweep (its store refusing, its pool closed) ends it: that is the
// close, not a fault the operator must act on.
bool cut_by_close(std::string_view error) {
  // The match is on the message text. If either phrase is reworded where it is raised, an ordinary
  // shutdown shows up here as warnings.
  return error.find("engine has been closed") != std::string_view::npos ||
         error.find("connection pool closed") != std::string_view::npos;
}

// Lists once, then signs and attaches row by row. Each scanned row ends as signed, failed or lost
// to another worker, so signed plus failed may be less than scanned.
PqcSweepTableCounts sweep_table(const FederationDirectory& directory, const keyring::PqcSigner& signer,
                                std::string_view own_key_id, std::int64_t batch_size, const Pass& pass) {
  // The rows are fetched before the first attach and not listed again in this call, which is why a
  // row that fails is tried only once per call.
  auto rows = list_pending(directory, pass.kind, batch_size, own_key_id);
  if (!rows) {
    const std::string error = rows.error().message();
    log::log_event(PQC_LOG_TARGET, cut_by_close(error) ? LogLevel::Debug : LogLevel::Warn, pass.list_failed,
                   {{"error", error}});
    // Zero counts stand for this table alone; the caller goes on to the next table.
    return {};
  }
  PqcSweepTableCounts counts;
  counts.scanned = rows->size();
  for (const PendingPqcRow& row : *rows) {
    auto signature = cold_path_pqc_sign(signer, row.envelope, row.scrub_signature_classical);
    if (!signature) {
      ++counts.failed;
      log::log_event(PQC_LOG_TARGET, LogLevel::Warn, "sweep: cold_path_pqc_sign failed",
                     {{pass.id_field, row.id}, {"error", signature.error()}});
      // Nothing has been written for this row, so it stays pending and the rows after it still get
      // their turn.
      continue;
    }
    auto attached = attach(directory, pass.kind, row.id, *signature);
    if (attached) {
      ++counts.signed_rows;
      continue;
    }
    // Another writer completed the row between the listing and this attach. The wanted state is
    // reached, so it counts as neither signed nor failed.
    if (attached.error().is<records::federation::Conflict>()) {
      log::log_event(PQC_LOG_TARGET, LogLevel::Debug, "sweep: row hybrid-completed by another worker",
                     {{pass.id_field, row.id}});
      continue;
    }
    ++counts.failed;
    // A close in mid-pass does not break the loop: each remaining row is still attempted and
    // counted as failed, only logged at Debug.
    const std::string error = attached.error().message();
    log::log_event(PQC_LOG_TARGET, cut_by_close(error) ? LogLevel::Debug : LogLevel::Warn,
                   fmt::format("sweep: {} failed", pass.attach_name),
                   {{pass.id_field, row.id}, {"error", error}});
  }
  return counts;
}

}  // namespace

std::expected<ColdPathSignature, std::string> cold_path_pqc_sign(const keyring::PqcSigner& signer,
                                                                 const json::Value& envelope,
                                                                 std::string_view scrub_signature_classical) {
  // The envelope is put into canonical form again here, so stored member order does not matter:
  // {"b":1,"a":2} is signed as {"a":2,"b":1}.
  auto canonical = verify::jcs_canonical_bytes(envelope);
  if (!canonical) return std::unexpected("canonicalize: " + canonical.error().message());
  // Decoded before the signer is called, so a damaged stored signature costs no signing operation.
  // The raw bytes are signed, not their base64 text.
  auto classical = base64_decode(scrub_signature_classical);
  if (!classical) return std::unexpected("classical_sig base64 decode: " + classical.error().message());
  // Envelope first, signature second, with no separator or length between them. A verifier has to
  // join the same bytes in the same order. A 13-byte canonical envelope and a 64-byte signature
  // make a 77-byte message.
  Bytes message;
  message.reserve(canonical->size() + classical->size());
  message.insert(message.end(), canonical->begin(), canonical->end());
  message.insert(message.end(), classical->begin(), classical->end());
  auto signature = signer.sign(message);
  if (!signature) return std::unexpected("sign: " + signature.error().message());
  // Asked of the same signer that just signed, so the returned key and signature belong together.
  auto key = signer.public_key();
  if (!key) return std::unexpected("public_key: " + key.error().message());
  return ColdPathSignature{base64_encode(*key), base64_encode(*signature)};
}

PqcSweepReport pqc_sweep(const FederationDirectory& directory, const keyring::PqcSigner& signer,
                         std::string_view own_key_id, std::int64_t batch_size) {
  PqcSweepReport report;
  // Each table gets the full batch size, and a listing failure in one leaves the others to run.
  report.federation_keys = sweep_table(directory, signer, own_key_id, batch_size, KEYS);
  report.federation_attestations = sweep_table(directory, signer, own_key_id, batch_size, ATTESTATIONS);
  report.federation_revocations = sweep_table(directory, signer, own_key_id, batch_size, REVOCATIONS);
  // The totals are added up from the table counts and not kept separately, so the two cannot
  // disagree.
  for (const auto* t :
       {&report.federation_keys, &report.federation_attestations, &report.federation_revocations}) {
    report.scanned += t->scanned;
    report.signed_rows += t->signed_rows;
    report.failed += t->failed;
  }
  return report;
}

void cold_path_fill(const ColdPathFillJob& job) {
  const Pass& pass = pass_of(job.kind);
  // Checked here because a fill job names its row directly and does not pass through the owner
  // filter of the listings.
  if (!is_own_row(job.kind, job.row_id, job.scrub_key_id, job.is_own_key)) {
    log::log_event(PQC_LOG_TARGET, LogLevel::Debug,
                   "cold-path PQC skipped: row signed by another key; row stays hybrid-pending",
                   {{pass.id_field, job.row_id}, {"scrub_key_id", job.scrub_key_id}});
    return;
  }
  // The signer and the backend are dereferenced without a test, so a job whose row is the node's
  // own must carry both.
  auto signature = cold_path_pqc_sign(*job.signer, job.envelope, job.scrub_signature_classical);
  if (!signature) {
    log::log_event(PQC_LOG_TARGET, LogLevel::Warn, "cold-path PQC sign failed; row stays hybrid-pending",
                   {{pass.id_field, job.row_id}, {"error", signature.error()}});
    return;
  }
  auto attached = attach(*job.backend, job.kind, job.row_id, *signature);
  if (attached) return;
  // A repeat of a row already complete (the same record put again): nothing stays pending.
  if (attached.error().is<records::federation::Conflict>()) {
    log::log_event(PQC_LOG_TARGET, LogLevel::Debug, "cold-path PQC: row already hybrid-complete",
                   {{pass.id_field, job.row_id}});
    return;
  }
  // There is no retry in this task. The row stays pending, where a later sweep can list it.
  log::log_event(PQC_LOG_TARGET, LogLevel::Warn,
                 fmt::format("cold-path PQC {} failed; row stays hybrid-pending", pass.attach_name),
                 {{pass.id_field, job.row_id}, {"error", attached.error().message()}});
}

void spawn_cold_path_fill(asio::io_context& io, ColdPathFillJob job) {
  // The job moves into the handler, so its strings and handles live until the task has run.
  // Nothing is signed until some thread runs `io`.
  asio::post(io, [job = std::move(job)] { cold_path_fill(job); });
}

PqcSweepReport startup_pqc_sweep(const FederationDirectory& directory, const keyring::PqcSigner& signer,
                                 std::string_view own_key_id) {
  // The INFO line follows even when the sweep found nothing or failed on rows, so its presence
  // shows that the sweep ended, not that it succeeded.
  const PqcSweepReport r = pqc_sweep(directory, signer, own_key_id, STARTUP_BATCH);
  log::log_event(PQC_LOG_TARGET, LogLevel::Info,
                 fmt::format("morva-persist v{}: {}", morva::BUILD, PQC_SWEEP_DONE),
                 {{"scanned", r.scanned},
                  {"signed", r.signed_rows},
                  {"failed", r.failed},
                  {"keys_signed", r.federation_keys.signed_rows},
                  {"attestations_signed", r.federation_attestations.signed_rows},
                  {"revocations_signed", r.federation_revocations.signed_rows}});
  return r;
}

void spawn_startup_pqc_sweep(asio::io_context& io, std::shared_ptr<const FederationDirectory> backend,
                             keyring::SharedPqcSigner signer, std::string own_key_id) {
  // The key id is held as an owned string because the task runs after the caller has returned,
  // when a view could dangle. The report is dropped, so the log is the only trace of the result.
  asio::post(io, [backend = std::move(backend), signer = std::move(signer), own = std::move(own_key_id)] {
    (void)startup_pqc_sweep(*backend, *signer, own);
  });
}

}  // namespace morva::persist::engine
