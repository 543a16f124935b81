#pragma once
// The signals that ask a program to end (SIGTERM at logout or shutdown, SIGHUP when its
// terminal goes, SIGINT from Ctrl-C): both front ends end on them as on a normal exit, their
// locks given back, instead of dying beside them. A signal the program was started with
// ignored (nohup, a background job of a script) stays ignored.
#include <functional>
#include <string>
#include <vector>

namespace lumivex::platform {

// Of SIGTERM, SIGHUP and SIGINT, those not ignored when the program started.
std::vector<int> exit_signals();

// Blocks the exit signals in the calling thread, before it starts any other (threads inherit
// the mask, and the tools get an empty one back: runner/child_process), and starts a thread
// that waits for them and calls on_signal with the first one, outside any signal handler.
// A second one then ends the program at once, as the signal would have without this.
void watch_exit_signals(std::function<void(int)> on_signal);

// 128 + the signal's number: the exit status of a program ended by it.
int signal_exit_status(int signal);

// A signal as the messages name it: "SIGTERM", or its number where it has no name.
std::string signal_name(int signal);

}  // namespace lumivex::platform
