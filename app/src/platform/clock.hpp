#pragma once
// The wall clock, passed in so that tests can set the time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace lumivex::platform {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// Whole seconds since 1970-01-01 UTC, or none when the clock reads earlier.
inline std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

// A clock stuck at one Unix time, for tests and reproducible output.
inline Clock fixed_clock(std::int64_t unix_secs) {
  return [unix_secs] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs));
  };
}

}  // namespace lumivex::platform
