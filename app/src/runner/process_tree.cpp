#include "runner/process_tree.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace lumivex::runner {
namespace {

bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }
bool stopped(char state) { return state == 'T' || state == 't'; }

// The process's /proc stat line, read with read(2): a stream would throw when the
// process ends between the open and the read.
std::string stat_line(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::optional<ProcessEntry> read_process(pid_t pid) {
  const std::string text = stat_line(pid);
  // The fields after the command name, which ends at the last ')': state, ppid, process
  // group, then start time as field 22 of the line.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcessEntry entry;
  entry.pid = pid;
  long parent = 0, group = 0;
  if (!(fields >> entry.state >> parent >> group)) return std::nullopt;
  entry.parent = static_cast<pid_t>(parent);
  entry.group = static_cast<pid_t>(group);
  std::string skipped;
  for (int field = 6; field < 22; ++field) fields >> skipped;
  if (!(fields >> entry.start_time)) return std::nullopt;
  return entry;
}

// Waits a little for a SIGSTOP to take effect; a process stuck in the kernel is taken
// as frozen after that.
void await_stop(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto entry = read_process(pid);
    if (!entry || stopped(entry->state) || ended(entry->state)) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (auto entry = read_process(static_cast<pid_t>(std::stol(e->d_name))))
      processes.push_back(*entry);
  }
  ::closedir(proc);
  return processes;
}

std::vector<ProcessEntry> kill_process_tree(pid_t leader) {
  std::vector<ProcessEntry> frozen;
  std::set<pid_t> frozen_ids{leader};
  ::kill(leader, SIGSTOP);
  await_stop(leader);
  if (const auto entry = read_process(leader)) frozen.push_back(*entry);
  // Each round freezes the children of the frozen; a child started meanwhile shows in
  // the next. Bounded, for a tree that cannot be frozen (another user's process).
  for (int round = 0; round < 256; ++round) {
    std::vector<ProcessEntry> fresh;
    for (const ProcessEntry& p : list_processes())
      if ((frozen_ids.contains(p.parent) || p.group == leader) && !frozen_ids.contains(p.pid) &&
          !ended(p.state))
        fresh.push_back(p);
    if (fresh.empty()) break;
    for (const ProcessEntry& p : fresh) {
      ::kill(p.pid, SIGSTOP);
      frozen_ids.insert(p.pid);
      frozen.push_back(p);
    }
    for (const ProcessEntry& p : fresh) await_stop(p.pid);
  }
  // Descendants first, while the stopped leader keeps their ids from being reused.
  for (auto it = frozen.rbegin(); it != frozen.rend(); ++it)
    if (it->pid != leader) ::kill(it->pid, SIGKILL);
  ::kill(-leader, SIGKILL);
  ::kill(leader, SIGKILL);
  return frozen;
}

bool any_alive(const std::vector<ProcessEntry>& processes) {
  return std::any_of(processes.begin(), processes.end(), [](const ProcessEntry& p) {
    const auto now = read_process(p.pid);
    return now && now->start_time == p.start_time && !ended(now->state);
  });
}

}  // namespace lumivex::runner
