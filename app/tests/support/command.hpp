/*
 * Runs a command line through the shell, waits for its end and returns its exit status and output.
 * The text reaches the shell as it is, so arguments with spaces or special characters must go
 * through quote first.
 */
#pragma once
// Running an outside tool (an independent ZIP reader) and capturing what it prints.
#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace lumivex::testing {

struct CommandRun {
  int status;
  std::string output;
};

inline CommandRun run_command(const std::string& command) {
  CommandRun run{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
  const int raw = ::pclose(pipe);
  // A command ended by a signal has no exit status and gives -1, as does a pipe that could not be
  // opened.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

inline bool have_tool(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null").status == 0;
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace lumivex::testing
