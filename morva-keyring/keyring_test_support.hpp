// Fixtures of the keyring tests: temporary directories, environment overrides, captured log
// events, file helpers, and the controls of the software TPM plugin built in tests/tpm_plugin.
#pragma once

#include "base/byte_strings.hpp"
#include "base/bytes.hpp"
#include "base/test_must.hpp"
#include "base/test_paths.hpp"
#include "base/test_temp_dir.hpp"
#include "morva-keyring/keyring_log.hpp"
#include "morva-keyring/storage/secure_blob_storage.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace morva::keyring::testing {

namespace fs = std::filesystem;

using TempDir = morva::test::TempDir;

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  // The old value is copied into old_ before anything is set, because the pointer from getenv may
  // stop being valid once setenv changes the variable. An empty string and nullopt differ: ""
  // leaves the variable present but empty, nullopt removes it. The destructor keeps the same
  // distinction, so a variable that was absent is unset again rather than left empty.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, possibly after a later override, so the guard
  // stays with one scope. Nested guards for one name unwind correctly because locals are destroyed
  // in reverse order.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct CapturedEvent {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// Captures every event of the keyring's targets (or of the given ones), at all levels, for the scope.
class LogCapture {
 public:
  LogCapture() : LogCapture({LOG_KEYRING, LOG_STORAGE, LOG_SOFTWARE, LOG_PQC, LOG_FACTORY}) {}
  // One sink is shared by all targets, so events from different loggers land in a single list in
  // the order they were logged. Only events logged after construction are seen, so a capture has
  // to be created before the call under test.
  explicit LogCapture(std::initializer_list<std::string_view> targets) : sink_(std::make_shared<Sink>()) {
    for (std::string_view target : targets) {
      auto logger = keyring_logger(target);
      // The level is saved before it is lowered to trace below, since the destructor needs the
      // original. Without trace, the debug events that some tests look for would be filtered out
      // by the logger before reaching the sink.
      loggers_.push_back({logger, logger->level()});
      logger->sinks().push_back(sink_);
      logger->set_level(spdlog::level::trace);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Removes only this capture's sink and leaves the others attached. The loggers outlive the
  // capture, so a sink left behind would go on collecting events from later tests.
  ~LogCapture() {
    for (auto& [logger, level] : loggers_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      logger->set_level(level);
    }
  }

  // Returns a copy made under the lock, so the caller can walk it while other threads keep
  // logging.
  [[nodiscard]] std::vector<CapturedEvent> events() const {
    std::lock_guard lock(sink_->events_mutex);
    return sink_->events;
  }
  // The first event whose text starts with `message`, if any.
  [[nodiscard]] std::optional<CapturedEvent> find(std::string_view message) const {
    // The temporary copy from events() lives until the loop ends, and the match is returned by
    // value, so nothing refers to the sink's list afterwards. The prefix match lets a test name
    // just the message and ignore the key=value fields behind it.
    for (const auto& e : events()) {
      if (std::string_view(e.text).starts_with(message)) return e;
    }
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(sink_->events_mutex);
    sink_->events.clear();
  }

 private:
  // base_sink already serialises writers with its own mutex. The separate events_mutex is what the
  // readers in LogCapture take, so both sides must lock it.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex events_mutex;
    std::vector<CapturedEvent> events;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(events_mutex);
      // The log_msg only views its logger name and payload, and those views are not kept valid
      // after this call, so both are copied into strings. The payload is the bare message and
      // fields, without the timestamp or level a formatter would add.
      events.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                        std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
};

inline void write_bytes(const fs::path& path, const Bytes& content) {
  (void)morva::test::write_file(
      path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

// Reads raw characters, so whitespace and zero bytes are kept. A file that cannot be opened gives
// empty Bytes, the same as an empty file.
inline Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline unsigned file_mode(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular file
  // with st_mode 0100600 gives 0600. If stat fails, the zeroed struct makes the result 0 next to
  // the recorded failure.
  return st.st_mode & 07777;
}

inline std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  // Directory iteration has no specified order, so the names are sorted before tests compare them.
  // Subdirectories are listed by name but not entered.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A stored secret as text, or "error: " and the failure's message.
inline std::string loaded_text(const SecureBlobStorage& storage, std::string_view key_id) {
  auto secret = storage.load(key_id);
  // Folding the failure into the text lets a test check success and failure with one string
  // comparison.
  if (!secret) return "error: " + secret.error().message();
  return std::string(secret->view().begin(), secret->view().end());
}

// The software TPM plugin of one variant ("soft" is the full ABI 3 plugin).
inline std::string plugin_path(const std::string& variant = "soft") {
  return std::string(morva::test::BINARY_DIR) + "/tests/tpm_plugin/libmorva_tpm_plugin_" + variant + ".so";
}

// The test controls of a loaded plugin variant; the loader's handle and this one share the image.
class SoftTpm {
 public:
  explicit SoftTpm(const std::string& variant = "soft")
      : handle_(::dlopen(plugin_path(variant).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    // dlopen of a path that is already loaded returns the same image with its reference count
    // raised. That is why settings made through this handle also reach the code under test.
    EXPECT_NE(handle_, nullptr) << ::dlerror();
    reset();
  }
  SoftTpm(const SoftTpm&) = delete;
  SoftTpm& operator=(const SoftTpm&) = delete;
  ~SoftTpm() {
    // The image can stay loaded while the keyring still holds it, so closing this handle need not
    // clear its state. Resetting here and in the constructor keeps settings and counters from
    // carrying over between tests.
    reset();
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  void reset() { call<void (*)()>("soft_tpm_reset")(); }
  void set_available(bool available) { call<void (*)(int)>("soft_tpm_set_available")(available ? 1 : 0); }
  void set_fail(const char* op, int code) { call<void (*)(const char*, int)>("soft_tpm_set_fail")(op, code); }
  void set_output(const char* op, const Bytes& bytes, bool null_output = false) {
    call<void (*)(const char*, const std::uint8_t*, std::size_t, int)>("soft_tpm_set_output")(
        op, bytes.data(), bytes.size(), null_output ? 1 : 0);
  }
  [[nodiscard]] int calls(const char* op) { return call<int (*)(const char*)>("soft_tpm_calls")(op); }
  [[nodiscard]] int frees() { return call<int (*)()>("soft_tpm_frees")(); }
  [[nodiscard]] int outstanding() { return call<int (*)()>("soft_tpm_outstanding")(); }
  [[nodiscard]] std::size_t last_freed_len() { return call<std::size_t (*)()>("soft_tpm_last_freed_len")(); }

 private:
  template <typename Fn>
  Fn call(const char* name) {
    // The symbol is looked up by name on each call. Nothing checks Fn against the plugin's real
    // signature, so a change to a control function there must be repeated in the wrapper above.
    auto fn = reinterpret_cast<Fn>(::dlsym(handle_, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }
  void* handle_;
};

}  // namespace morva::keyring::testing
