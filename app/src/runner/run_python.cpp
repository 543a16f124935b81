#include "runner/run_python.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/file.hpp"
#include "platform/remove_tree.hpp"
#include "runner/child_process.hpp"
#include "runner/memory_killer.hpp"
#include "runner/process_tree.hpp"
#include "runner/running_job.hpp"
#include "runner/tool_environment.hpp"
#include "runner/tool_result.hpp"

namespace lumivex::runner {
namespace fs = std::filesystem;
namespace {

using platform::Failure;
using json::Json;
using platform::Result;

bool exists_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A tool's temporary stays locked while its writer runs (the tools' safe_files), so one
// still locked once the tool is dead belongs to another running tool writing the same
// output: it is that tool's to finish or remove.
bool held_by_a_writer(const std::string& path) {
  auto fd = platform::open_regular(path, O_RDONLY | O_NOFOLLOW);
  return fd && ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// What a cancel leaves: none of the killed processes alive (waited for at most patience,
// so that none writes on), then none of the tool's temporary outputs.
void clear_after(const std::vector<ProcessEntry>& killed, const std::vector<std::string>& temp_outputs,
                 std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (any_alive(killed) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (const std::string& path : temp_outputs)
    if (!held_by_a_writer(path)) (void)platform::remove_tree(path);
}

constexpr std::chrono::milliseconds ENDED_TOOL_PATIENCE{5000};

// The interpreter as every tool starts: isolated (neither the user's Python settings nor the
// user's site folder nor the script's folder on the path; the launchers put the modules
// folder there themselves), and in UTF-8 mode, so that the program's paths, which are UTF-8,
// are read and written as given whatever the locale's encoding (-I ignores PYTHONUTF8).
std::vector<std::string> interpreter(const ToolEnvironment& env) {
  return {env.python.string(), "-I", "-X", "utf8"};
}

// Whether env's interpreter starts at all, as it starts a tool (with the tool variables vars)
// but with nothing to run.
bool interpreter_starts(const ToolEnvironment& env, const std::vector<std::string>& vars) {
  std::vector<std::string> argv = interpreter(env);
  argv.insert(argv.end(), {"-c", ""});
  auto child = ChildProcess::spawn(env.python, argv, vars);
  if (!child || !child->read_until_exit()) return false;
  auto status = child->reap();
  return status && exit_code(*status) == 0;
}

}  // namespace

Result<Json> run_python(std::string_view script, const std::vector<std::string>& args,
                        std::vector<std::string> temp_outputs) {
  return run_python_in(find_environment(), script, args, std::move(temp_outputs));
}

Result<Json> run_python_in(const ToolEnvironment& env, std::string_view script,
                           const std::vector<std::string>& args, std::vector<std::string> temp_outputs) {
  const fs::path script_path = env.tools / script;
  if (!exists_entry(env.python)) return Failure{unusable_environment(env)};
  if (!exists_entry(script_path))
    return Failure{"スクリプトが見つかりません: " + script_path.string()};

  std::vector<std::string> argv = interpreter(env);
  argv.push_back(script_path.string());
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> vars = tool_variables(env, own_variables());
  const auto kills_before = memory_killer_kills();
  auto child = ChildProcess::spawn(env.python, argv, vars);
  if (!child)
    return Failure{interpreter_starts(env, vars) ? "spawn失敗: " + child.error() : unusable_environment(env)};

  auto job = std::make_shared<RunningJob>();
  job->group = child->pid();
  job->temp_outputs = std::move(temp_outputs);
  record_job(job);

  auto output = child->read_until_exit();
  // The record goes before the child is reaped: until then its group id is its own.
  forget_job(job);
  if (!output) return Failure{"実行失敗: " + output.error()};
  // A tool that ended without its result line (a crash, the kernel's memory killer) did not
  // remove its temporaries: whatever it started is ended and they go, as on a cancel.
  if (!result_line_value(valid_utf8(output->out)))
    clear_after(kill_process_tree(child->pid()), job->temp_outputs, ENDED_TOOL_PATIENCE);
  auto status = child->reap();
  if (!status) return Failure{"実行失敗: " + status.error()};

  ToolExit exit;
  exit.out = std::move(output->out);
  exit.err = std::move(output->err);
  exit.exit_code = exit_code(*status);
  // A signal the program did not send is told as such; a SIGKILL as memory only while the
  // kernel's out-of-memory killer killed.
  if (!job->killed) exit.signal = ending_signal(*status);
  exit.out_of_memory = exit.signal == SIGKILL && memory_killer_killed_since(kills_before);
  auto result = read_tool_result(exit);
  // Without a result line, whose failure it is: the tool's, or that of an interpreter that
  // never got as far as the launcher (its environment missing or broken), whose dump says
  // nothing to the user.
  if (!result && !job->killed && !exit.out_of_memory && !interpreter_starts(env, vars))
    return Failure{unusable_environment(env)};
  return result;
}

void cancel_job(std::chrono::milliseconds patience) {
  const KilledJob killed = take_and_kill_job();
  if (killed.job) clear_after(killed.processes, killed.job->temp_outputs, patience);
}

void cancel_jobs_for_exit() {
  close_job_slot();
  cancel_job();
}

}  // namespace lumivex::runner
