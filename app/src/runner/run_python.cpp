#include "runner/run_python.hpp"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/remove_tree.hpp"
#include "runner/child_process.hpp"
#include "runner/running_job.hpp"
#include "runner/tool_environment.hpp"
#include "runner/tool_result.hpp"

namespace lumivex::runner {
namespace fs = std::filesystem;
namespace {

using commands::Failure;
using commands::Json;
using commands::Result;

bool exists_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Whether a process of the group is still alive (not a zombie), from /proc: a zombie
// that nobody reaps must not make a cancel wait forever.
bool group_alive(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ::kill(-group, 0) == 0;
  bool alive = false;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat_file(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')': state ppid pgrp.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

}  // namespace

Result<Json> run_python(std::string_view script, const std::vector<std::string>& args,
                        std::vector<std::string> temp_outputs) {
  return run_python_in(find_environment(), script, args, std::move(temp_outputs));
}

Result<Json> run_python_in(const ToolEnvironment& env, std::string_view script,
                           const std::vector<std::string>& args, std::vector<std::string> temp_outputs) {
  const fs::path script_path = env.tools / script;
  if (!exists_entry(env.python)) return Failure{"Python が見つかりません: " + env.python.string()};
  if (!exists_entry(script_path))
    return Failure{"スクリプトが見つかりません: " + script_path.string()};

  std::vector<std::string> argv{env.python.string(), script_path.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::spawn(env.python, argv, tool_variables(env, own_variables()));
  if (!child) return Failure{"spawn失敗: " + child.error()};

  auto job = std::make_shared<RunningJob>();
  job->group = child->pid();
  job->temp_outputs = std::move(temp_outputs);
  record_job(job);

  auto output = child->read_until_exit();
  // The record goes before the child is reaped: until then its group id is its own.
  forget_job(job);
  if (!output) return Failure{"実行失敗: " + output.error()};
  auto status = child->reap();
  if (!status) return Failure{"実行失敗: " + status.error()};

  ToolExit exit;
  exit.out = std::move(output->out);
  exit.err = std::move(output->err);
  exit.exit_code = exit_code(*status);
  exit.out_of_memory = killed_by_sigkill(*status) && !job->killed;
  return read_tool_result(exit);
}

void cancel_job(std::chrono::milliseconds patience) {
  const std::shared_ptr<RunningJob> job = take_and_kill_job();
  if (!job) return;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (group_alive(job->group) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (const std::string& path : job->temp_outputs) (void)platform::remove_tree(path);
}

}  // namespace lumivex::runner
