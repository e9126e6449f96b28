// Defaults of the disk-pressure monitor.
#include "persist/store/open/disk_pressure_settings.hpp"

#include "base/text_forms.hpp"

#include <cstdlib>
#include <system_error>

namespace morva::persist::store {

// Gives the tier actions their log names and builds the monitor's default settings. The variant
// for a database file starts from the general defaults and replaces only monitor_path.
std::string_view tier_action_name(TierAction action) {
  switch (action) {
    case TierAction::LogOnly:
      return "LogOnly";
    case TierAction::RejectProxyWrites:
      return "RejectProxyWrites";
    case TierAction::RejectProxyAll:
      return "RejectProxyAll";
    case TierAction::ForceEvictProxy:
      return "ForceEvictProxy";
    case TierAction::All:
      return "All";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. With no
  // default label, compilers can warn when a new enumerator lacks a case.
  return "LogOnly";
}

DiskPressureSettings disk_pressure_defaults() {
  DiskPressureSettings settings;
  const char* data_dir = std::getenv("MORVA_DATA_DIR");
  if (data_dir != nullptr && !text::trim_unicode_white_space(data_dir).empty()) {
    settings.monitor_path = data_dir;  // untrimmed, as given
    return settings;
  }
  // The error_code overload reports failure, for instance a removed working directory, without
  // throwing.
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  settings.monitor_path = error ? std::filesystem::path(".") : current;
  return settings;
}

DiskPressureSettings disk_pressure_defaults_for_file(const std::filesystem::path& database_file) {
  DiskPressureSettings settings = disk_pressure_defaults();
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(database_file, error);
  // The path as given still works: "data/x.db" yields "data", and a bare "x.db" has an empty
  // parent and yields ".".
  if (error) absolute = database_file;
  std::filesystem::path dir = absolute.parent_path();
  settings.monitor_path = dir.empty() ? std::filesystem::path(".") : dir;
  return settings;
}

}  // namespace morva::persist::store
