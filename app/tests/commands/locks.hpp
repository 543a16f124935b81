#pragma once
// Lock files as other holders leave them, for the save, import and lock command tests.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lock/lock_file.hpp"
#include "platform/folders.hpp"
#include "platform/identity.hpp"
#include "support/files.hpp"

namespace lumivex::testing {

// A record of another holder: this computer with a given process, or another computer.
inline lock::Holder holder(const std::string& host, std::uint32_t pid, std::uint64_t heartbeat_at) {
  return lock::Holder{1, host, "someone", pid, heartbeat_at - 10, heartbeat_at, "1.2.1"};
}

inline std::uint64_t now_seconds() { return static_cast<std::uint64_t>(::time(nullptr)); }

// Another process of this computer that is running: our parent.
inline lock::Holder other_instance() { return holder(platform::host_name(), ::getppid(), now_seconds()); }

// A process id of this computer that has ended.
inline lock::Holder ended_instance() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return holder(platform::host_name(), static_cast<std::uint32_t>(child), now_seconds());
}

inline void write_lock(const std::filesystem::path& bundle, const lock::Holder& h) {
  auto written = lock::write_lock_file(lock::lock_file_path(bundle), h);
  ASSERT_TRUE(written.ok()) << written.error();
}

// The mark a writer of a project leaves while it runs (commands/write_marks.hpp), as the
// process pid started at `start` wrote it; its text given whole or as a writer cut it short.
inline std::filesystem::path write_marks_folder() { return platform::cache_dir().parent_path() / "writes"; }
inline std::string mark_text(std::optional<std::uint64_t> start, const std::string& project) {
  return (start ? std::to_string(*start) : "") + "\n" + project + '\0';
}
inline std::filesystem::path plant_mark(std::uint32_t pid, const std::string& text) {
  static int n = 0;
  std::filesystem::create_directories(write_marks_folder());
  const auto mark = write_marks_folder() / (std::to_string(pid) + "-" + std::to_string(1000 + n++));
  write_file(mark, text);
  return mark;
}

inline const std::string SELF_DOUBLE =
    "このファイルは、いま開いているもう1つの Lumivex が編集中です。別名で保存してください。";
inline std::string held_by(const std::string& who) {
  return "このファイルは " + who + " が編集中のため、上書き保存できません。別名で保存してください。";
}

}  // namespace lumivex::testing
