// The SQLite store's log lines at WARNING and above, for as long as a capture lives (the standard
// error backend put back after it). Test code only.
#pragma once

#include "base/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store::testing {

class StoreWarnings final : public log::LogBackend {
 public:
  StoreWarnings() { log::install_backend(*this); }
  ~StoreWarnings() override { log::install_backend(log::stderr_backend()); }
  StoreWarnings(const StoreWarnings&) = delete;
  StoreWarnings& operator=(const StoreWarnings&) = delete;

  log::Severity threshold(std::string_view) override { return log::Severity::Warn; }
  void write(const log::LogRecord& record) override {
    if (record.target != "morva_persist::store::sqlite") return;
    const std::scoped_lock held(mutex_);
    lines_.emplace_back(record.text);
  }
  // The lines so far that contain `words`.
  [[nodiscard]] std::vector<std::string> containing(std::string_view words) {
    const std::scoped_lock held(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_)
      if (line.find(words) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace morva::persist::store::testing
