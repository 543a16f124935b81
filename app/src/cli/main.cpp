// lumivex-cmd NAME [JSON | -]: calls one command as the page would and prints its answer:
// JSON text on standard output, raw bytes as they are, an error text on standard error
// (exit status 1). "-" reads the JSON from standard input, for arguments longer than the
// system lets one argument be, up to the size the page's calls may have. An unknown name
// or arguments that are no JSON (or too large) exit with status 2; a reply that cannot be
// written in full, or to a standard output the run was started without, with status 1 and a
// line saying so, as a shortage of memory anywhere in the run is. Like the window, it gives
// back the edit locks it took before it exits; unlike the window, it leaves its cache
// directory, whose files its reply may name, and removes those of ended runs a day after
// their last change, as it starts. SIGTERM, SIGHUP and SIGINT end it the same way, without a
// reply, its running tool cancelled, with status 128 + the signal's number.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "commands/payload.hpp"
#include "lock/project_lock.hpp"
#include "platform/error_text.hpp"
#include "platform/exit_signals.hpp"
#include "platform/folders.hpp"
#include "platform/identity.hpp"
#include "platform/program_start.hpp"
#include "platform/running.hpp"
#include "runner/run_python.hpp"

using lumivex::commands::Answer;
using lumivex::commands::Dispatcher;
using lumivex::commands::Json;

namespace {

constexpr const char* USAGE =
    "usage: lumivex-cmd NAME [JSON-ARGUMENTS]\n"
    "       lumivex-cmd NAME -    (the JSON arguments read from standard input)\n";

// The arguments given after the name: the text itself, "-" for standard input, none for
// an empty object.
lumivex::platform::Result<std::string> arguments_text(int argc, char** argv) {
  using lumivex::platform::Failure;
  if (argc == 2) return std::string("{}");
  if (std::string_view(argv[2]) != "-") return std::string(argv[2]);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{"標準入力から引数を読めません（" + lumivex::platform::error_text(errno) + "）"};
    if (text.size() + static_cast<std::size_t>(n) > lumivex::commands::MAX_ARGUMENTS_TEXT)
      return Failure{lumivex::commands::arguments_too_large_text()};
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Writes the reply whole and closes standard output, so that a reply the disk or the
// reader did not take in full (a full disk, a file-size limit), or that nobody reads (standard
// output closed at the start, now /dev/null), is not told as success.
bool write_reply(std::string_view reply, bool output_closed) {
  if (output_closed) {
    std::cerr << "lumivex-cmd: 返答を書き切れません（標準出力が閉じられています）\n";
    return false;
  }
  int err = 0;
  if (std::fwrite(reply.data(), 1, reply.size(), stdout) != reply.size() || std::fflush(stdout) != 0) err = errno;
  // The descriptor, not the stream: the stream stays valid for the flush at exit, which
  // finds nothing left to write.
  if (::close(STDOUT_FILENO) != 0 && err == 0) err = errno;
  if (err == 0) return true;
  std::cerr << "lumivex-cmd: 返答を書き切れません（" << lumivex::platform::error_text(err) << "）\n";
  return false;
}

// The signal that ends the run (0: none yet), and whether its running tool is cancelled.
std::atomic<int> ended_by{0};
std::atomic<bool> tool_cancelled{false};

void end_on_signal(int sig) {
  ended_by = sig;
  lumivex::runner::cancel_jobs_for_exit();
  tool_cancelled = true;
  tool_cancelled.notify_all();
}

// The end of a run that a signal ended: no reply, the status of a program the signal ended.
int ended_by_signal() {
  tool_cancelled.wait(false);
  std::cerr << "lumivex-cmd: " << lumivex::platform::signal_name(ended_by) << " を受けたため、返答を書かずに終了しました\n";
  return lumivex::platform::signal_exit_status(ended_by);
}

}  // namespace

int main(int argc, char** argv) try {
  const bool output_closed = lumivex::platform::prepare_program_start()[STDOUT_FILENO];
  if (argc < 2 || argc > 3) {
    std::cerr << USAGE;
    return 2;
  }
  const std::string name = argv[1];
  const auto text = arguments_text(argc, argv);
  if (!text) {
    std::cerr << "lumivex-cmd: " << text.error() << '\n';
    return 2;
  }
  auto payload = lumivex::commands::parse_json(*text);
  if (!payload) {
    const bool too_deep = payload.error() == lumivex::json::too_deep_text();
    std::cerr << "lumivex-cmd: " << (too_deep ? payload.error() : "the arguments are not JSON")
              << '\n';
    return 2;
  }

  // From here on (a signal before this ends the run with nothing held): the tool is
  // cancelled, the command ends, and the locks are given back as after a reply.
  lumivex::platform::watch_exit_signals(end_on_signal);
  lumivex::platform::cleanup_finished_runs(lumivex::platform::cache_dir(), lumivex::platform::current_pid(),
                                           lumivex::platform::running_pids(), std::chrono::system_clock::now(),
                                           lumivex::platform::FINISHED_RUN_KEPT);
  if (ended_by) return ended_by_signal();

  std::promise<Answer> answered;
  std::future<Answer> answer = answered.get_future();
  Dispatcher dispatcher;
  if (!dispatcher.dispatch(name, std::move(*payload),
                           [&answered](Answer a) { answered.set_value(std::move(a)); })) {
    std::cerr << lumivex::commands::command_not_found(name) << '\n';
    return 2;
  }
  const Answer reply = answer.get();
  lumivex::lock::release_all_locks(lumivex::lock::process_lock_registry());
  if (ended_by) return ended_by_signal();
  switch (reply.kind) {
    case Answer::Kind::error:
      std::cerr << reply.text << '\n';
      return 1;
    case Answer::Kind::bytes:
      return write_reply({reinterpret_cast<const char*>(reply.bytes.data()), reply.bytes.size()}, output_closed) ? 0 : 1;
    case Answer::Kind::json:
      return write_reply(reply.text + '\n', output_closed) ? 0 : 1;
  }
  return 0;
} catch (const std::bad_alloc&) {
  // Reading a long argument text, parsing it, or waiting for the answer.
  std::cerr << "lumivex-cmd: " << lumivex::commands::out_of_memory_text(argv[1]) << '\n';
  return 1;
} catch (...) {
  // A thread the dispatcher could not start (an address-space limit, a process limit).
  std::cerr << "lumivex-cmd: " << lumivex::commands::stopped_text(argv[1]) << '\n';
  return 1;
}
