/*
 * Turns the kernel's running count of major faults into a rate: each call reads the counter, swaps
 * its sample with the stored one and divides the difference by the seconds between them. All
 * callers share that one sample, so a call by one shortens the interval seen by the next.
 */
#include "system/page_reads.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/kernel_counters.hpp"

namespace lumivex::system {
namespace {

struct Sample {
  std::uint64_t faults;
  std::chrono::steady_clock::time_point at;
};

std::mutex sample_mutex;
std::optional<Sample> last_sample;

}  // namespace

std::optional<std::uint64_t> parse_major_faults(std::string_view vmstat) {
  return platform::counter_in(vmstat, "pgmajfault");
}

std::optional<double> page_reads_per_sec(const std::filesystem::path& vmstat) {
  // Held across the read too, so samples are stored in the order they were taken.
  std::lock_guard lock(sample_mutex);
  std::ifstream file(vmstat);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto faults = parse_major_faults(text);
  // A failed read keeps the old sample, so the next rate spans the longer interval.
  if (!faults) return std::nullopt;
  const Sample now{*faults, std::chrono::steady_clock::now()};
  const std::optional<Sample> before = last_sample;
  last_sample = now;
  if (!before) return std::nullopt;
  const double seconds = std::chrono::duration<double>(now.at - before->at).count();
  if (seconds <= 0.0) return 0.0;
  // A counter that went backwards counts as 0, since unsigned subtraction would wrap. From 500 to
  // 620 faults in 2 seconds gives 60.
  const std::uint64_t delta = now.faults >= before->faults ? now.faults - before->faults : 0;
  return static_cast<double>(delta) / seconds;
}

}  // namespace lumivex::system
