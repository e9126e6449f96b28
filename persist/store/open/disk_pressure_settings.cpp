// Defaults of the disk-pressure monitor.
#include "persist/store/open/disk_pressure_settings.hpp"

#include "base/text_forms.hpp"

#include <cstdlib>
#include <system_error>

namespace morva::persist::store {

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
  return "LogOnly";
}

DiskPressureSettings disk_pressure_defaults() {
  DiskPressureSettings settings;
  const char* data_dir = std::getenv("MORVA_DATA_DIR");
  if (data_dir != nullptr && !text::trim_unicode_white_space(data_dir).empty()) {
    settings.monitor_path = data_dir;  // untrimmed, as given
    return settings;
  }
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  settings.monitor_path = error ? std::filesystem::path(".") : current;
  return settings;
}

}  // namespace morva::persist::store
