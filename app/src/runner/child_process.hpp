#pragma once
// One tool process: started without a shell as the leader of its own process group and
// a child subreaper (so that its descendants stay below it, see process_tree.hpp),
// with standard output and standard error on pipes that are read together. The kernel
// kills it when the program ends, killed or not: strictly, when the thread that spawned it
// ends, so that thread waits for it or ends it (read_until_exit, the destructor). The
// launchers take their whole process group along (modules/parent_watch).
#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/result.hpp"
#include "platform/file.hpp"

namespace lumivex::runner {

// How much of each output stream is kept: the end of the stream, which holds the result
// line and the error tail that messages quote.
inline constexpr std::size_t OUTPUT_TAIL_BYTES = std::size_t{1} << 20;

struct ChildOutput {
  std::string out;  // the last OUTPUT_TAIL_BYTES of standard output
  std::string err;  // the same of standard error
};

class ChildProcess {
 public:
  // Starts program with arguments args (args[0] is the program's own name) and the
  // environment vars. The failure text is the system's.
  static platform::Result<ChildProcess> spawn(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& vars);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was not reaped is killed with its group and reaped.
  ~ChildProcess();

  // Also the id of its process group.
  pid_t pid() const { return pid_; }

  // Reads both pipes until the child has ended, then what is left in them without
  // waiting for descendants that still hold them. The child is not reaped, so its id
  // (and its group's) cannot be reused yet.
  platform::Result<ChildOutput> read_until_exit();

  // Reaps the ended child; gives its wait status.
  platform::Result<int> reap();

 private:
  ChildProcess(pid_t pid, platform::UniqueFd out, platform::UniqueFd err, platform::UniqueFd pidfd);

  pid_t pid_;
  bool reaped_ = false;
  platform::UniqueFd out_;
  platform::UniqueFd err_;
  platform::UniqueFd pidfd_;  // invalid where the kernel has no pidfd_open
};

// A wait status as one exit code: the exit status, or 128 plus the signal number for a
// child ended by a signal, as shells write it.
int exit_code(int wait_status);
// The signal that ended the child, or 0 for one that exited.
int ending_signal(int wait_status);

}  // namespace lumivex::runner
