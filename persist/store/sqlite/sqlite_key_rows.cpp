// sqlite_row_to_key_record: reads in a fixed order (JSON and blob first, then times, the lenient
// columns, then the texts) so the first failing column is always the same one.
#include "persist/store/sqlite/sqlite_key_rows.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

namespace morva::persist::store {
namespace {

constexpr int ENVELOPE_POSITION = 8;

// The value of a lenient JSON column, or none when it is not selected, not TEXT, empty or not JSON.
std::optional<json::Value> lenient_json(const SqliteStatement& stmt, std::string_view name) {
  auto text = sqlite_read<std::optional<std::string>>(stmt, name);
  if (!text || !*text || (*text)->empty()) return std::nullopt;
  auto value = json::parse_text(**text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::vector<std::string> lenient_roles(const SqliteStatement& stmt) {
  auto value = lenient_json(stmt, "roles");
  if (!value || !value->is_array()) return {};
  std::vector<std::string> roles;
  for (const json::Value& item : value->as_array()) {
    if (!item.is_string()) return {};
    roles.push_back(item.as_string());
  }
  return roles;
}

}  // namespace

std::expected<records::KeyRecord, SqliteError> sqlite_row_to_key_record(const SqliteStatement& stmt) {
  records::KeyRecord r;
  auto envelope_text = sqlite_read<std::string>(stmt, "registration_envelope");
  if (!envelope_text) return std::unexpected(std::move(envelope_text.error()));
  auto envelope = json::parse_text(*envelope_text);
  if (!envelope) {
    return std::unexpected(sqlite_conversion_error(ENVELOPE_POSITION, envelope.error().text()));
  }
  r.registration_envelope = std::move(*envelope);

  auto hash = sqlite_read<Bytes>(stmt, "original_content_hash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto valid_from = sqlite_read<std::string>(stmt, "valid_from");
  if (!valid_from) return std::unexpected(std::move(valid_from.error()));
  auto valid_until = sqlite_read<std::optional<std::string>>(stmt, "valid_until");
  if (!valid_until) return std::unexpected(std::move(valid_until.error()));
  auto scrub_timestamp = sqlite_read<std::string>(stmt, "scrub_timestamp");
  if (!scrub_timestamp) return std::unexpected(std::move(scrub_timestamp.error()));
  auto pqc_completed_at = sqlite_read<std::optional<std::string>>(stmt, "pqc_completed_at");
  if (!pqc_completed_at) return std::unexpected(std::move(pqc_completed_at.error()));

  r.roles = lenient_roles(stmt);
  r.attestation_evidence = lenient_json(stmt, "attestation_evidence");

  auto text = [&](std::string_view name, std::string& out) -> std::expected<void, SqliteError> {
    auto v = sqlite_read<std::string>(stmt, name);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  auto optional_text = [&](std::string_view name, std::optional<std::string>& out) -> std::expected<void, SqliteError> {
    auto v = sqlite_read<std::optional<std::string>>(stmt, name);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  if (auto ok = text("key_id", r.key_id); !ok) return std::unexpected(ok.error());
  if (auto ok = text("pubkey_ed25519_base64", r.pubkey_ed25519_base64); !ok) return std::unexpected(ok.error());
  if (auto ok = optional_text("pubkey_ml_dsa_65_base64", r.pubkey_ml_dsa_65_base64); !ok)
    return std::unexpected(ok.error());
  if (auto ok = text("algorithm", r.algorithm); !ok) return std::unexpected(ok.error());
  if (auto ok = text("identity_type", r.identity_type); !ok) return std::unexpected(ok.error());
  if (auto ok = text("identity_ref", r.identity_ref); !ok) return std::unexpected(ok.error());
  if (auto ok = text("scrub_signature_classical", r.scrub_signature_classical); !ok)
    return std::unexpected(ok.error());
  if (auto ok = optional_text("scrub_signature_pqc", r.scrub_signature_pqc); !ok) return std::unexpected(ok.error());
  if (auto ok = text("scrub_key_id", r.scrub_key_id); !ok) return std::unexpected(ok.error());
  if (auto ok = text("persist_row_hash", r.persist_row_hash); !ok) return std::unexpected(ok.error());

  r.valid_from = parse_rfc3339_or_now(*valid_from);
  if (*valid_until) r.valid_until = parse_rfc3339_or_now(**valid_until);
  r.scrub_timestamp = parse_rfc3339_or_now(*scrub_timestamp);
  if (*pqc_completed_at) r.pqc_completed_at = parse_rfc3339_or_now(**pqc_completed_at);
  r.original_content_hash = hex_encode(*hash);
  return r;
}

}  // namespace morva::persist::store
