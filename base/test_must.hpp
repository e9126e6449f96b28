// Steps of test support that a test cannot go on without (a file written, a store opened, a
// transport made): their value, or an exception naming the step and its error. gtest reports an
// exception from a fixture's constructor, a helper or a test body by its text and ends that test
// there, where an EXPECT would let it go on with no value (and an ASSERT cannot stop a fixture or
// a helper that returns a value). Call on the test's own thread only. Test code only.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace morva::test {

struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An error's own words, whichever form its type gives them in.
template <class E>
std::string step_error_text(const E& error) {
  if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else if constexpr (requires { error.message; }) {
    return std::string(error.message);
  } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (std::is_enum_v<E>) {
    return "error " + std::to_string(static_cast<long long>(error));
  } else {
    return "failed";
  }
}

template <class T, class E>
T must(std::expected<T, E> result, std::string_view what) {
  if (!result) throw StepFailed(std::string(what) + ": " + step_error_text(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T must(std::optional<T> value, std::string_view what) {
  if (!value) throw StepFailed(std::string(what) + ": nothing came back");
  return std::move(*value);
}

// `bytes` written to `path` whole (created or truncated) and closed, or thrown naming the path
// and the system's error: a full disk or a read-only directory fails the test that needs the
// file, not a later step that finds it short. The path, for chaining.
inline std::filesystem::path write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) {
    const int error = errno;
    throw StepFailed("writing " + path.string() + ": " + (error != 0 ? std::strerror(error) : "failed"));
  }
  return path;
}

}  // namespace morva::test
