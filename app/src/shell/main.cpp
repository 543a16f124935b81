// lumivex: the desktop program. One window showing the embedded page, which reaches the
// program's commands through the window's own scheme.
#include <cstdio>

#include <unistd.h>

#include "platform/program_start.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  lumivex::platform::prepare_program_start();
  const int status = lumivex::shell::run_app(argc, argv);
  // Command bodies still running on the pool end with the process, unawaited.
  std::fflush(nullptr);
  _exit(status);
}
