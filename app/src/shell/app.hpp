#pragma once
// The life of the program: start-up (the application record built on an 8 MiB thread,
// the window, the scheme and the dispatcher), the set-up hook once the loop runs (stale
// cache folders removed), and the exit steps (locks released, own cache folder removed).

namespace lumivex::shell {

// Builds and runs the application; returns the exit status once the window has closed
// and the exit steps are done.
int run_app(int argc, char** argv);

// The set-up hook: removes the cache folders of processes that no longer run.
void app_setup();

// The exit steps: every held lock released, then the per-process cache folder removed.
void app_exit();

}  // namespace lumivex::shell
