// lumivex-cmd NAME [JSON]: calls one command as the page would and prints its answer:
// JSON text on standard output, raw bytes as they are, an error text on standard error
// (exit status 1). An unknown name exits with status 2. Like the window, it gives back
// the edit locks it took before it exits; unlike the window, it leaves its cache directory,
// whose files its reply may name, and removes those of ended runs a day after their last
// change, as it starts.
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "lock/project_lock.hpp"
#include "platform/folders.hpp"
#include "platform/identity.hpp"
#include "platform/running.hpp"

using lumivex::commands::Answer;
using lumivex::commands::Dispatcher;
using lumivex::commands::Json;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: lumivex-cmd NAME [JSON-ARGUMENTS]\n";
    return 2;
  }
  const std::string name = argv[1];
  auto payload = lumivex::commands::parse_json(argc == 3 ? argv[2] : "{}");
  if (!payload) {
    const bool too_deep = payload.error() == lumivex::json::too_deep_text();
    std::cerr << "lumivex-cmd: " << (too_deep ? payload.error() : "the arguments are not JSON")
              << '\n';
    return 2;
  }

  lumivex::platform::cleanup_finished_runs(lumivex::platform::cache_dir(), lumivex::platform::current_pid(),
                                           lumivex::platform::running_pids(), std::chrono::system_clock::now(),
                                           lumivex::platform::FINISHED_RUN_KEPT);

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
  switch (reply.kind) {
    case Answer::Kind::error:
      std::cerr << reply.text << '\n';
      return 1;
    case Answer::Kind::bytes:
      std::fwrite(reply.bytes.data(), 1, reply.bytes.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Answer::Kind::json:
      std::cout << reply.text << '\n';
      return 0;
  }
  return 0;
}
