// What each front end does first: a standard descriptor it was started without is opened on
// /dev/null, so that its next file does not land there, and told as missing, and a write past
// the file-size limit fails with EFBIG instead of killing it. Each case runs in a child of the test, which
// starts as the program would be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/program_start.hpp"
#include "support/scratch.hpp"

namespace lumivex::platform {
namespace {

std::string target_of(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

class ProgramStart : public lumivex::testing::Scratch {};

// The child's report, written into its next file: the descriptors told as missing, what each
// standard descriptor is, which descriptor that file got, and what a write past the file-size
// limit did.
std::string started_with(const std::vector<int>& closed, const std::filesystem::path& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (int fd : closed) ::close(fd);
    const std::bitset<3> missing = prepare_program_start();
    std::string said = "missing-" + missing.to_string() + " ";
    for (int fd = 0; fd <= 2; ++fd) said += target_of(fd) + " ";
    const int next = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    said += next > 2 ? "next-above-2 " : "next-" + std::to_string(next) + " ";
    const struct rlimit limit {1024, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const ssize_t wrote = ::pwrite(next, "x", 1, 4096);
    said += wrote < 0 && errno == EFBIG ? "EFBIG" : "wrote " + std::to_string(wrote);
    (void)!::pwrite(next, said.data(), said.size(), 0);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string said = lumivex::testing::read_file(file);
  if (!WIFEXITED(status)) return said + " (ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  return said;
}

TEST_F(ProgramStart, StandardStreamsOnDevNullAndWritesPastTheLimitFail) {
  const std::vector<std::vector<int>> closed_sets = {{}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : closed_sets) {
    std::string targets;
    std::bitset<3> missing;
    std::string name = "closed";
    for (int fd = 0; fd <= 2; ++fd) {
      const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      // The test itself may have been started without one.
      const std::string own = target_of(fd);
      targets += (was_closed || own.empty() ? std::string("/dev/null") : own) + " ";
      missing[fd] = was_closed || own.empty();
      if (was_closed) name += "-" + std::to_string(fd);
    }
    EXPECT_EQ(started_with(closed, path(name)), "missing-" + missing.to_string() + " " + targets + "next-above-2 EFBIG")
        << name;
  }
}

}  // namespace
}  // namespace lumivex::platform
