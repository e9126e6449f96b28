// The INI dialect reader: one pass over the lines with the current section and the interface
// subsection under construction, a fixed table of node keys and of interface keys (some with
// two spellings), and the filter of supported interface types at the end.
//
// Invariants: values are taken literally (no quotes, no escapes, "#" after a value belongs to
// it); a later line for the same key wins; a second subsection of one name replaces the first in
// its place; every refusal names its line.
// Not here: the TOML form, choosing the form of a file.
#include "mesh-std/config/ini_config.hpp"

#include "base/ascii.hpp"
#include "base/text_forms.hpp"
#include "mesh-core/log.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>

namespace morva::mesh {

namespace {

// Compared exactly and with case, and not until the whole text is read. The array size must match
// the list: a surplus element would be an empty view, and an interface with an empty type would
// then pass the filter.
constexpr std::array<std::string_view, 6> SUPPORTED_TYPES = {"TCPClientInterface", "TCPServerInterface",
                                                             "UDPInterface",       "AutoInterface",
                                                             "SerialInterface",    "LoraNodeInterface"};
// Lower case and a leading capital are listed one by one, so "TRUE" and "YES" are in neither list
// and read_bool() refuses them. A surplus array element would be an empty word and would make an
// empty value valid.
constexpr std::array<std::string_view, 7> TRUE_WORDS = {"1", "on", "On", "yes", "Yes", "true", "True"};
constexpr std::array<std::string_view, 7> FALSE_WORDS = {"0", "off", "Off", "no", "No", "false", "False"};

// Strips Unicode white space, not just blanks and tabs. Lines, section names, keys and values all
// pass through it. The result is a view into the same text, so whatever must outlive the input is
// copied later.
std::string_view trim(std::string_view s) { return morva::text::trim_unicode_white_space(s); }

// Decimal digits with at most one leading '+', up to and including `maximum`; nullopt for anything
// else, including an empty value or a lone "+". Leading zeros are accepted. `maximum` must be at
// least 9, or the subtraction in the range check would wrap; the smallest one passed here is 128.
std::optional<std::uint64_t> parse_unsigned(std::string_view value, std::uint64_t maximum) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : value) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so `out` cannot overflow even when `maximum` is the largest
    // 64-bit value. With 65535, the text 65536 arrives here with out = 6553 and digit 6: (65535 -
    // 6) / 10 = 6552, so it is refused. A last digit of 5 gives 6553 and passes.
    if (out > (maximum - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

// Takes the sign off, reads the rest as an unsigned magnitude, then applies the sign. The limit is
// 128 rather than 127 so that -128 can be read.
std::optional<std::int8_t> parse_signed8(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  auto magnitude = parse_unsigned(value, 128);
  // parse_unsigned() accepts a '+' of its own, so without the second test "-+5" and "++5" would
  // pass with two signs.
  if (!magnitude || value.starts_with('+')) return std::nullopt;
  // 128 fits with a minus sign alone: "-128" is accepted, "128" is not.
  if (!negative && *magnitude > 127) return std::nullopt;
  // Widened to a signed type before negating; negating the unsigned magnitude would wrap round.
  return static_cast<std::int8_t>(negative ? -static_cast<std::int64_t>(*magnitude)
                                           : static_cast<std::int64_t>(*magnitude));
}

// Folds ASCII letters only and does not depend on the locale; bytes of other characters must match
// exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Checks the whole text against its own grammar before converting, so what is accepted is decided
// here and not by the library. "5." and ".5" pass; ".", "1e" and "2.0x" do not.
std::optional<double> parse_float(std::string_view value) {
  std::string_view body = value;
  bool negative = false;
  // The sign is removed first and put back at the end, because std::from_chars does not accept a
  // leading '+'.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A sign before nan is accepted and has no effect.
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], with at least one digit in the mantissa
  std::size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && is_ascii_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++mantissa_digits;
  }
  // Counts digits on both sides of the point together, so one on either side is enough.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i;
    // An exponent mark, with or without a sign, needs at least one digit after it.
    if (i == exponent_start) return std::nullopt;
  }
  // For "1.5e1" the scan ends at 5, the length of the text. Stopping earlier means trailing
  // characters, such as a comment after the value.
  if (i != body.size()) return std::nullopt;
  double out = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (end != body.data() + body.size() && ec != std::errc::result_out_of_range) return std::nullopt;
  return negative ? -out : out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view value) {
  for (std::string_view w : words) {
    if (w == value) return true;
  }
  return false;
}

// Sets one field from one value; the error text (without the line) when the value is refused.
template <typename Record>
using Setter =
    std::function<std::optional<std::string>(Record&, std::string_view key, std::string_view value)>;

// Carries no line number, since the setters do not know it; parse_ini_config() adds it. Some
// callers append a hint to this text.
std::string invalid(std::string_view key, std::string_view value) {
  return fmt::format("invalid value for `{}`: `{}`", key, value);
}

std::optional<std::string> read_bool(bool& out, std::string_view key, std::string_view value) {
  // Only the words the dialect knows: anything else (YES, ture, an empty value) is a mistake.
  if (!contains(TRUE_WORDS, value) && !contains(FALSE_WORDS, value)) {
    return fmt::format("invalid boolean for `{}`: `{}`", key, value);
  }
  // The word is known to be in one of the lists by now, so false here means a false word and not
  // an unknown one. `out` is left untouched when the value is refused.
  out = parse_ini_bool(value);
  return std::nullopt;
}

// Captures a pointer to member instead of an object, so the one setter in the static table serves
// any record passed to it.
template <typename Record>
Setter<Record> boolean(bool Record::* field) {
  return [field](Record& r, std::string_view key, std::string_view value) {
    return read_bool(r.*field, key, value);
  };
}

template <typename Record>
Setter<Record> optional_boolean(std::optional<bool> Record::* field) {
  return [field](Record& r, std::string_view key, std::string_view value) -> std::optional<std::string> {
    // Read into a local first, so a refused word leaves the optional as it was. An accepted "no"
    // stores false, which stays distinct from a key that was not given.
    bool b = false;
    if (auto error = read_bool(b, key, value)) return error;
    r.*field = b;
    return std::nullopt;
  };
}

// Works for string and optional string fields alike, and refuses nothing. `value` is a view into
// the input, so it is copied. An empty value is stored as an empty string, which for an optional
// field still counts as given.
template <typename Record, typename Field>
Setter<Record> literal(Field Record::* field) {
  return [field](Record& r, std::string_view, std::string_view value) -> std::optional<std::string> {
    r.*field = std::string(value);
    return std::nullopt;
  };
}

// An unsigned field of type T (or optional T); `minimum` 1 for sizes of bounded channels.
template <typename T, typename Record, typename Field>
Setter<Record> unsigned_number(Field Record::* field, std::uint64_t minimum = 0) {
  // T cannot be deduced, so each table entry names it. It sets the upper bound and has to fit the
  // field's own width.
  return [field, minimum](Record& r, std::string_view key,
                          std::string_view value) -> std::optional<std::string> {
    // With an 8-bit T the limit is 255: "256" is refused as invalid and is not cut down to 0.
    auto parsed = parse_unsigned(value, std::numeric_limits<T>::max());
    if (!parsed) return invalid(key, value);
    // Tested apart from the upper bound so that the message can state the limit: "0" with minimum
    // 1 ends in "(must be at least 1)".
    if (*parsed < minimum) return invalid(key, value) + fmt::format(" (must be at least {})", minimum);
    r.*field = static_cast<T>(*parsed);
    return std::nullopt;
  };
}

// Built once, on first use. A key that is not listed is passed over without an error by
// parse_ini_config(), so a node setting without an entry cannot be set from this form. Note that
// `share_instance` fills the field shared_instance.
const std::map<std::string_view, Setter<MeshConfig>>& node_keys() {
  static const std::map<std::string_view, Setter<MeshConfig>> keys = {
      {"enable_transport", boolean(&MeshConfig::enable_transport)},
      {"share_instance", boolean(&MeshConfig::shared_instance)},
      {"instance_name", literal(&MeshConfig::instance_name)},
      {"shared_instance_type",
       [](MeshConfig& m, std::string_view key, std::string_view value) -> std::optional<std::string> {
         std::string lowered(value);
         for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
         // Quotes the value as the file has it, not the lowered copy, so the user can find it.
         if (lowered != "tcp" && lowered != "unix") return invalid(key, value) + " (expected tcp or unix)";
         m.shared_instance_type = std::move(lowered);
         return std::nullopt;
       }},
      {"shared_instance_socket", literal(&MeshConfig::shared_instance_socket)},
      {"respond_to_probes", boolean(&MeshConfig::respond_to_probes)},
      {"remote_management_enabled", boolean(&MeshConfig::remote_management_enabled)},
      {"flush_interval", unsigned_number<std::uint64_t>(&MeshConfig::flush_interval_secs)},
      {"keepalive_interval", unsigned_number<std::uint64_t>(&MeshConfig::keepalive_interval)},
  };
  return keys;
}

const std::map<std::string_view, Setter<InterfaceConfig>>& interface_keys() {
  using I = InterfaceConfig;
  // Filled inside a lambda so that the second spellings can be copied from finished entries before
  // the map becomes const.
  static const std::map<std::string_view, Setter<I>> keys = [] {
    std::map<std::string_view, Setter<I>> k = {
        {"type", literal(&I::type)},
        {"enabled", boolean(&I::enabled)},
        {"outgoing", boolean(&I::outgoing)},
        {"bitrate", unsigned_number<std::uint64_t>(&I::bitrate)},
        {"listen_ip", literal(&I::listen_ip)},
        {"listen_port", unsigned_number<std::uint16_t>(&I::listen_port)},
        {"target_host", literal(&I::target_host)},
        {"target_port", unsigned_number<std::uint16_t>(&I::target_port)},
        {"forward_ip", literal(&I::forward_ip)},
        {"forward_port", unsigned_number<std::uint16_t>(&I::forward_port)},
        {"port", literal(&I::port)},
        {"speed", unsigned_number<std::uint32_t>(&I::speed)},
        {"databits", unsigned_number<std::uint8_t>(&I::databits)},
        {"parity", literal(&I::parity)},
        {"stopbits", unsigned_number<std::uint8_t>(&I::stopbits)},
        {"buffer_size", unsigned_number<std::uint64_t>(&I::buffer_size, 1)},
        {"reconnect_interval", unsigned_number<std::uint64_t>(&I::reconnect_interval_secs)},
        {"max_reconnect_tries", unsigned_number<std::uint64_t>(&I::max_reconnect_tries)},
        {"max_connections_per_client", unsigned_number<std::uint64_t>(&I::max_connections_per_client, 1)},
        {"group_id", literal(&I::group_id)},
        {"discovery_scope", literal(&I::discovery_scope)},
        {"discovery_port", unsigned_number<std::uint16_t>(&I::discovery_port)},
        {"data_port", unsigned_number<std::uint16_t>(&I::data_port)},
        {"devices", literal(&I::devices)},
        {"ignored_devices", literal(&I::ignored_devices)},
        {"multicast_loopback", optional_boolean(&I::multicast_loopback)},
        {"networkname", literal(&I::networkname)},
        {"passphrase", literal(&I::passphrase)},
        // given in bits, kept in bytes
        {"ifac_size",
         [](I& r, std::string_view key, std::string_view value) -> std::optional<std::string> {
           auto bits = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
           if (!bits) return invalid(key, value);
           // Whole bytes only, the remainder is dropped: 16 gives 2, 12 gives 1, 7 gives 0.
           r.ifac_size = *bits / 8;
           return std::nullopt;
         }},
        {"frequency", unsigned_number<std::uint64_t>(&I::frequency)},
        {"bandwidth", unsigned_number<std::uint32_t>(&I::bandwidth)},
        {"spreading_factor", unsigned_number<std::uint8_t>(&I::spreading_factor)},
        {"coding_rate", unsigned_number<std::uint8_t>(&I::coding_rate)},
        {"tx_power",
         [](I& r, std::string_view key, std::string_view value) -> std::optional<std::string> {
           auto power = parse_signed8(value);
           if (!power) return invalid(key, value);
           r.tx_power = *power;
           return std::nullopt;
         }},
        {"flow_control", optional_boolean(&I::flow_control)},
        {"airtime_limit_short",
         [](I& r, std::string_view key, std::string_view value) -> std::optional<std::string> {
           auto limit = parse_float(value);
           if (!limit) return invalid(key, value);
           r.airtime_limit_short = *limit;
           return std::nullopt;
         }},
        {"airtime_limit_long",
         [](I& r, std::string_view key, std::string_view value) -> std::optional<std::string> {
           auto limit = parse_float(value);
           if (!limit) return invalid(key, value);
           r.airtime_limit_long = *limit;
           return std::nullopt;
         }},
        {"csma_enabled", optional_boolean(&I::csma_enabled)},
    };
    // Each alias copies the setter of the main spelling, so both write one field and the later
    // line wins whichever spelling it uses. Messages still show the spelling in the file, because
    // the key is passed in with each call. at() throws if the main entry is renamed and this line
    // is not.
    k.emplace("baudrate", k.at("speed"));
    k.emplace("network_name", k.at("networkname"));
    k.emplace("spreadingfactor", k.at("spreading_factor"));
    k.emplace("codingrate", k.at("coding_rate"));
    k.emplace("txpower", k.at("tx_power"));
    return k;
  }();
  return keys;
}

// The interface whose lines are being read. It stays out of the configuration until finish() files
// it.
struct Subsection {
  std::string name;
  InterfaceConfig config;
};

// Called at each header and once after the last line; does nothing when no interface is open.
void finish(std::optional<Subsection>& open, Config& config) {
  if (!open) return;
  auto same = std::find_if(config.interfaces.begin(), config.interfaces.end(),
                           [&](const auto& entry) { return entry.first == open->name; });
  if (same != config.interfaces.end()) {
    // The whole record is replaced, not merged: keys given just in the earlier subsection fall
    // back to their defaults. The earlier position is kept.
    same->second = std::move(open->config);
  } else {
    config.interfaces.emplace_back(std::move(open->name), std::move(open->config));
  }
  // An open subsection also decides where key lines go, so it must be closed, or the lines after a
  // [section] header would land in a moved-from record.
  open.reset();
}

}  // namespace

// An unknown word is false here, not an error; read_bool() is the strict form.
bool parse_ini_bool(std::string_view value) { return contains(TRUE_WORDS, value); }

// The first refused line ends the read and nothing read so far is returned. The line number is
// added here to the text a setter gives.
std::expected<Config, IniConfigError> parse_ini_config(std::string_view input) {
  Config config;
  std::string section;
  std::optional<Subsection> open;
  std::size_t number = 0;
  // `<=` lets an empty text or one ending in a newline yield a last empty line, which is skipped.
  // The loop still ends, because `start` is then set to one past the size.
  for (std::size_t start = 0; start <= input.size();) {
    // Counted before blank lines and comments are skipped, so the numbers match what an editor
    // shows.
    ++number;
    std::size_t newline = input.find('\n', start);
    if (newline == std::string_view::npos) newline = input.size();
    std::string_view raw = input.substr(start, newline - start);
    start = newline + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // Has to come before the single-bracket test, which would also match and take `[[x]]` as a
    // section named "[x]". The current section is not consulted, so an interface may stand before
    // any [mesh] header.
    if (line.size() >= 4 && line.starts_with("[[") && line.ends_with("]]")) {
      finish(open, config);
      // Drops two characters at each end and then trims: `[[ Uplink one ]]` has 16, the inner 12
      // are " Uplink one ", and the name is "Uplink one".
      open = Subsection{std::string(trim(line.substr(2, line.size() - 4))), {}};
      continue;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // A section header ends the open interface, so node keys that follow an interface need a new
      // [mesh] header.
      finish(open, config);
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    // Splits at the first '=', so a value may hold more of them: `passphrase = a=b` gives "a=b".
    const std::size_t equals = line.find('=');
    // Applies in unknown sections too, where keys are otherwise ignored. `[mesh] # node` ends up
    // here as well, since it does not end in a bracket.
    if (equals == std::string_view::npos) {
      return std::unexpected(IniConfigError{
          number, fmt::format("expected a [section], [[interface]] or key = value line, found `{}`", line)});
    }
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    std::optional<std::string> error;
    // An open interface comes before the section: under [mesh], lines after `[[x]]` belong to x.
    if (open) {
      if (auto it = interface_keys().find(key); it != interface_keys().end())
        error = it->second(open->config, key, value);
    } else if (section == "mesh") {
      if (auto it = node_keys().find(key); it != node_keys().end())
        error = it->second(config.mesh, key, value);
    }
    if (error) return std::unexpected(IniConfigError{number, std::move(*error)});
  }
  // The last interface has no header after it to file it.
  finish(open, config);
  // Left until the end because the type and the socket path may come in either order.
  if (config.mesh.shared_instance_type == "tcp") config.mesh.shared_instance_socket.reset();
  // Runs last because `type` may stand anywhere in a subsection, and a later subsection of the
  // same name may change it. A refused value in an interface of an unsupported type has therefore
  // already failed the whole file. Removal closes the gaps, so later interfaces move up in the
  // list.
  std::erase_if(config.interfaces, [](const auto& entry) {
    if (contains(SUPPORTED_TYPES, entry.second.type)) return false;
    mesh_logger("mesh_std::ini_config")
        .info("Skipping unsupported interface type '{}' for '{}'", entry.second.type, entry.first);
    return true;
  });
  return config;
}

}  // namespace morva::mesh
