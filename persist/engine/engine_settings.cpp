// Byte sizes, cache modes, the sweeper's settings and the disk-pressure overrides.
#include "persist/engine/engine_settings.hpp"

#include "base/text_forms.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace morva::persist::engine {
namespace {

// The first three names feed cache_settings_from_env; the other five feed apply_disk_pressure_env
// and disk_pressure_env_present.
constexpr std::string_view MODE_VAR = "MORVA_PERSIST_CACHE_MODE";
constexpr std::string_view BYTES_VAR = "MORVA_PERSIST_CACHE_BYTES";
constexpr std::string_view TTL_VAR = "MORVA_PERSIST_CACHE_TTL_SECONDS";
constexpr std::string_view WARN_VAR = "MORVA_PERSIST_DISK_WARN_BYTES";
constexpr std::string_view CRIT_VAR = "MORVA_PERSIST_DISK_CRIT_BYTES";
constexpr std::string_view STOP_VAR = "MORVA_PERSIST_DISK_STOP_BYTES";
constexpr std::string_view HOST_AT_RISK_VAR = "MORVA_PERSIST_DISK_HOST_AT_RISK_BYTES";
constexpr std::string_view POLL_VAR = "MORVA_PERSIST_DISK_POLL_INTERVAL";

// Used twice: CacheMode::parse fills them in for a named mode, and replication_config_for falls
// back on them when a mode arrives with the field empty.
constexpr std::uint64_t PROXY_DEFAULT_BYTES = 104'857'600;     // 100 MiB
constexpr std::uint64_t CACHE_DEFAULT_BYTES = 10'737'418'240;  // 10 GiB
constexpr std::uint32_t PROXY_DEFAULT_TTL = 60;

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// text passes through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Unit {
  std::string_view name;
  double multiplier;
};
// Names are in lower case because parse_byte_size folds the unit before looking it up. Units with
// an i are powers of 1024, the others powers of 1000: 1 kb is 1000 bytes and 1 KiB is 1024. A lone
// letter such as k is not listed and is refused.
constexpr std::array<Unit, 12> UNITS{{{"", 1.0},
                                      {"b", 1.0},
                                      {"kb", 1e3},
                                      {"mb", 1e6},
                                      {"gb", 1e9},
                                      {"tb", 1e12},
                                      {"pb", 1e15},
                                      {"kib", 1024.0},
                                      {"mib", 1048576.0},
                                      {"gib", 1073741824.0},
                                      {"tib", 1099511627776.0},
                                      {"pib", 1125899906842624.0}}};

// The digits-and-full-stops prefix as a double: none unless it is one decimal number.
std::optional<double> read_decimal(std::string_view digits) {
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Checked before the error code, so that leftover text is refused whatever the code says: 1.2.3
  // stops at its second full stop, and a lone full stop consumes nothing.
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // from_chars refuses what strtod rounds (to infinity or zero); the number itself is well formed.
    const std::string copy(digits);
    // strtod needs a terminated string, which a view does not promise, hence the copy. A huge
    // number comes back as infinity and is refused by parse_byte_size; a vanishingly small one
    // becomes zero or close to it, and so 0 bytes.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

// An unsigned decimal with an optional leading '+', after trimming; none on anything else or
// overflow.
template <class T>
std::optional<T> read_unsigned(std::string_view text) {
  // from_chars takes no plus sign, so one is removed by hand; a second plus, or a minus, still
  // fails. For a 32-bit T, 4294967296 is out of range and gives none.
  text = text::trim_unicode_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string ByteSizeError::message() const { return fmt::format("invalid byte size {}: {}", input, reason); }

// Traced for " 1.5 GiB ": trimming leaves "1.5 GiB", the split gives 1.5 and gib, and 1.5 *
// 1073741824 is 1610612736. Errors carry the text as it was given, untrimmed.
std::expected<std::uint64_t, ByteSizeError> parse_byte_size(std::string_view text) {
  auto refuse = [&](std::string reason) {
    return std::unexpected(ByteSizeError{std::string(text), std::move(reason)});
  };
  const std::string_view trimmed = text::trim_unicode_white_space(text);
  if (trimmed.empty()) return refuse("empty");
  std::size_t split = 0;
  // Neither a sign nor an exponent belongs to the number: -5 has no digits at the front and is
  // refused as having no numeric component, while 1e3 becomes 1 with the unknown unit e3.
  while (split < trimmed.size() &&
         ((trimmed[split] >= '0' && trimmed[split] <= '9') || trimmed[split] == '.'))
    ++split;
  const std::string_view digits = trimmed.substr(0, split);
  const std::string unit = ascii_lower(text::trim_unicode_white_space(trimmed.substr(split)));
  if (digits.empty()) return refuse("no numeric component");
  auto value = read_decimal(digits);
  if (!value) return refuse("numeric component not a number");
  if (!std::isfinite(*value) || *value < 0) return refuse("must be a finite non-negative number");
  const Unit* found = nullptr;
  for (const Unit& u : UNITS) {
    if (u.name == unit) found = &u;
  }
  if (found == nullptr) return refuse("unknown unit " + unit);
  const double product = *value * found->multiplier;
  // The bound is 2^64, which a double holds exactly; the largest 64-bit integer would round up to
  // it, so the test has to be >=. Converting a double beyond the range is undefined, so this must
  // come before the cast, which drops any fraction: 1.5 b is 1 byte.
  if (product >= 18446744073709551616.0) return refuse("exceeds 18446744073709551615 bytes");
  return static_cast<std::uint64_t>(product);
}

// The name is copied because getenv needs a terminator, and the value is copied so the result does
// not hang on the environment's own storage. A value that is not UTF-8 reads as unset.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

// Unset and unreadable look the same to the caller, who then keeps the setting already in place.
std::optional<std::uint64_t> env_byte_size(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value) return std::nullopt;
  auto parsed = parse_byte_size(*value);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<CacheMode> CacheMode::parse(std::string_view text) {
  const std::string name = ascii_lower(text::trim_unicode_white_space(text));
  if (name == "proxy") return CacheMode{CacheModeKind::Proxy, PROXY_DEFAULT_TTL, PROXY_DEFAULT_BYTES};
  if (name == "cache") return CacheMode{CacheModeKind::Cache, std::nullopt, CACHE_DEFAULT_BYTES};
  if (name == "server") return CacheMode{CacheModeKind::Server, std::nullopt, std::nullopt};
  return std::nullopt;
}

std::optional<CacheMode> cache_settings_from_env(const EnvLookup& env) {
  const auto mode_text = env(MODE_VAR);
  const auto bytes_text = env(BYTES_VAR);
  const auto ttl_text = env(TTL_VAR);
  if (!mode_text && !bytes_text && !ttl_text) return std::nullopt;
  // An explicit mode wins. Without one, a byte size implies cache; a TTL alone yields server,
  // where the TTL has no effect.
  auto mode = CacheMode::parse(mode_text ? *mode_text : bytes_text ? "cache" : "server");
  // An unknown mode name gives up the whole environment setting, the byte size and TTL included,
  // and reports no error.
  if (!mode) return std::nullopt;
  // A TTL matters only to Proxy and a byte size only outside Server. An unreadable figure leaves
  // the mode's default, so Proxy keeps its 60 seconds.
  if (ttl_text && mode->kind == CacheModeKind::Proxy) {
    if (auto ttl = read_unsigned<std::uint32_t>(*ttl_text)) mode->cache_ttl_seconds = *ttl;
  }
  if (bytes_text && mode->kind != CacheModeKind::Server) {
    if (auto bytes = parse_byte_size(*bytes_text)) mode->max_cache_bytes = *bytes;
  }
  return mode;
}

// Arguments beat the environment, and unlike the environment a bad mode or byte size here is an
// error. A cache_mode argument replaces the whole mode rather than its kind alone: an environment
// Proxy with TTL 10, given the argument proxy, starts again from TTL 60.
std::expected<std::optional<CacheMode>, std::string> resolve_cache_settings(std::optional<CacheMode> from_env,
                                                                            const CacheArguments& arguments) {
  std::optional<CacheMode> mode = std::move(from_env);
  if (arguments.cache_mode) {
    mode = CacheMode::parse(*arguments.cache_mode);
    if (!mode)
      return std::unexpected(
          fmt::format("invalid cache_mode {} (expected proxy|cache|server)", *arguments.cache_mode));
  }
  if (arguments.cache_ttl_seconds && mode && mode->kind == CacheModeKind::Proxy) {
    mode->cache_ttl_seconds = *arguments.cache_ttl_seconds;
  }
  if (arguments.max_cache_bytes) {
    auto bytes = parse_byte_size(*arguments.max_cache_bytes);
    if (!bytes) return std::unexpected("max_cache_bytes: " + bytes.error().message());
    // A size with no mode from either source means Cache, with the TTL left empty.
    if (!mode) mode = CacheMode{CacheModeKind::Cache, std::nullopt, std::nullopt};
    mode->max_cache_bytes = *bytes;
  }
  return mode;
}

ReplicationConfig replication_config_for(const std::optional<CacheMode>& mode) {
  ReplicationConfig config;
  if (!mode) return config;
  switch (mode->kind) {
    case CacheModeKind::Proxy: {
      const std::uint32_t ttl = mode->cache_ttl_seconds.value_or(PROXY_DEFAULT_TTL);
      // The sweep follows the TTL within 1 to 30 seconds: the default 60 becomes 30, 10 stays 10,
      // and 0 is raised to 1 so that the interval is never zero.
      config.sweep_interval = std::chrono::seconds(std::clamp<std::uint32_t>(ttl, 1, 30));
      config.storage_budget_bytes = mode->max_cache_bytes.value_or(PROXY_DEFAULT_BYTES);
      config.steady_state_utilization = 0.5;
      config.decay_half_life_days = 0.5;
      break;
    }
    case CacheModeKind::Cache:
      config.sweep_interval = std::chrono::seconds(60);
      config.storage_budget_bytes = mode->max_cache_bytes.value_or(CACHE_DEFAULT_BYTES);
      config.steady_state_utilization = 0.92;
      config.decay_half_life_days = 30.0;
      break;
    case CacheModeKind::Server:
      config.sweep_interval = std::chrono::seconds(300);
      // Server mode has no budget even when max_cache_bytes is set; that figure is not read here.
      config.storage_budget_bytes = NO_STORAGE_BUDGET;
      config.steady_state_utilization = 0.92;
      config.decay_half_life_days = 90.0;
      break;
  }
  return config;
}

// Works on its own copy of the settings, so a refused value leaves the caller's untouched. The
// first bad field ends the call, and its key is named in the message.
std::expected<store::DiskPressureSettings, std::string> apply_disk_pressure_overrides(
    store::DiskPressureSettings settings, const DiskPressureOverrides& overrides) {
  // Holds references into the overrides and the local settings, so writing target changes the copy
  // that is returned.
  struct Field {
    std::string_view key;
    const std::optional<DiskPressureOverrides::ByteValue>& value;
    std::uint64_t& target;
  };
  const Field fields[] = {{"warn_free_bytes", overrides.warn_free_bytes, settings.warn_free_bytes},
                          {"crit_free_bytes", overrides.crit_free_bytes, settings.crit_free_bytes},
                          {"stop_free_bytes", overrides.stop_free_bytes, settings.stop_free_bytes},
                          {"host_at_risk_bytes", overrides.host_at_risk_bytes, settings.host_at_risk_bytes}};
  for (const Field& f : fields) {
    if (!f.value) continue;
    if (const auto* count = std::get_if<std::uint64_t>(&*f.value)) {
      f.target = *count;
      continue;
    }
    auto parsed = parse_byte_size(std::get<std::string>(*f.value));
    if (!parsed) return std::unexpected(fmt::format("disk_pressure.{}: {}", f.key, parsed.error().message()));
    f.target = *parsed;
  }
  if (overrides.poll_interval_seconds) {
    // Beyond what a duration holds the interval would wrap; the longest one is kept instead.
    constexpr std::uint64_t longest = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    settings.poll_interval =
        std::chrono::seconds(static_cast<std::int64_t>(std::min(*overrides.poll_interval_seconds, longest)));
  }
  if (overrides.monitor_path) settings.monitor_path = *overrides.monitor_path;
  return settings;
}

store::DiskPressureSettings apply_disk_pressure_env(store::DiskPressureSettings settings,
                                                    const EnvLookup& env) {
  const std::pair<std::string_view, std::uint64_t*> fields[] = {
      {WARN_VAR, &settings.warn_free_bytes},
      {CRIT_VAR, &settings.crit_free_bytes},
      {STOP_VAR, &settings.stop_free_bytes},
      {HOST_AT_RISK_VAR, &settings.host_at_risk_bytes}};
  for (const auto& [name, target] : fields) {
    if (auto bytes = env_byte_size(env, name)) *target = *bytes;
  }
  if (auto text = env(POLL_VAR)) {
    // A longer interval is ignored here and the earlier one stays, whereas
    // apply_disk_pressure_overrides caps it at the limit of 9223372036 seconds.
    constexpr std::uint64_t longest = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    auto seconds = read_unsigned<std::uint64_t>(*text);
    if (seconds && *seconds <= longest)
      settings.poll_interval = std::chrono::seconds(static_cast<std::int64_t>(*seconds));
  }
  return settings;
}

// Tests presence, not validity: a variable set to unreadable text still answers true, although
// apply_disk_pressure_env would change nothing for it.
bool disk_pressure_env_present(const EnvLookup& env) {
  for (std::string_view name : {WARN_VAR, CRIT_VAR, STOP_VAR, HOST_AT_RISK_VAR, POLL_VAR}) {
    if (env(name)) return true;
  }
  return false;
}

}  // namespace morva::persist::engine
