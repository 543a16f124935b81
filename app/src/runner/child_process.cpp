#include "runner/child_process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumivex::runner {
namespace {

using platform::Failure;
using platform::Result;
using platform::error_text;
using platform::file_error;
using platform::FileAction;
using platform::UniqueFd;

// Appends to a stream's kept tail, dropping its front once it is twice the limit so the
// cost stays linear.
void keep_tail(std::string& tail, const char* data, std::size_t n) {
  tail.append(data, n);
  if (tail.size() > 2 * OUTPUT_TAIL_BYTES) tail.erase(0, tail.size() - OUTPUT_TAIL_BYTES);
}

void trim_tail(std::string& tail) {
  if (tail.size() > OUTPUT_TAIL_BYTES) tail.erase(0, tail.size() - OUTPUT_TAIL_BYTES);
}

// Reads what the non-blocking fd holds now: drained when nothing more is pending,
// closed at its end (or on a read error).
enum class ReadState { open, drained, closed };
ReadState read_available(int fd, std::string& tail) {
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      keep_tail(tail, buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return ReadState::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::drained;
    return ReadState::closed;
  }
}

// Both ends above the standard descriptors. A program started without one of those
// would get a pipe end there: the output's write end already on descriptor 1, which dup2
// onto itself leaves close-on-exec, would start the tool without an output.
Result<std::array<UniqueFd, 2>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failure{error_text(errno)};
  std::array<UniqueFd, 2> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return Failure{error_text(errno)};
    end = UniqueFd(moved);
  }
  return ends;
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  return UniqueFd();
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& vars) {
  auto out = make_pipe();
  if (!out) return Failure{out.error()};
  auto err = make_pipe();
  if (!err) return Failure{err.error()};

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);

  // Reports a failed exec: the child writes its errno here; a successful exec closes it.
  auto status = make_pipe();
  if (!status) return Failure{status.error()};
  const int out_w = (*out)[1].get(), err_w = (*err)[1].get(), status_w = (*status)[1].get();

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Failure{error_text(errno)};
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. Its own process group; a child
    // subreaper, so that descendants that leave the group or lose their parent stay
    // below it where a cancel finds them; default signal handling and an empty mask
    // whatever the program set for itself.
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Killed by the kernel when this program ends (strictly: when the spawning thread
    // ends, which waits for the tool); a program that has ended already starts nothing.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGXFSZ})
      ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out_w, STDOUT_FILENO);
    ::dup2(err_w, STDERR_FILENO);
    // The tool reads nothing of the program's input, and gets an empty one also where the
    // program has none: a free descriptor 0 would be the tool's first open file, and taken
    // for its input by whatever it starts.
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing > STDIN_FILENO) ::dup2(nothing, STDIN_FILENO);
    // Descriptors some library opened without close-on-exec stay out of the tool.
    ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(status_w) - 1, 0);
    ::close_range(static_cast<unsigned>(status_w) + 1, ~0u, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    const int failure = errno;
    (void)!::write(status_w, &failure, sizeof failure);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // as the child does: whichever runs first, no kill misses it
  (*status)[1] = UniqueFd();
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read((*status)[0].get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return Failure{file_error(exec_error, program, FileAction::open)};
  }

  (*out)[1] = UniqueFd();
  (*err)[1] = UniqueFd();
  for (const UniqueFd* fd : {&(*out)[0], &(*err)[0]})
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  UniqueFd pidfd = open_pidfd(pid);
  return ChildProcess(pid, std::move((*out)[0]), std::move((*err)[0]), std::move(pidfd));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd out, UniqueFd err, UniqueFd pidfd)
    : pid_(pid), out_(std::move(out)), err_(std::move(err)), pidfd_(std::move(pidfd)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pidfd_(std::move(other.pidfd_)) {
  other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<ChildOutput> ChildProcess::read_until_exit() {
  ChildOutput output;
  bool out_open = true, err_open = true, exited = false;
  while (!exited && (out_open || err_open || pidfd_.valid())) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1, pid_slot = -1;
    if (out_open) fds[out_slot = n++] = {out_.get(), POLLIN, 0};
    if (err_open) fds[err_slot = n++] = {err_.get(), POLLIN, 0};
    if (pidfd_.valid()) fds[pid_slot = n++] = {pidfd_.get(), POLLIN, 0};
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      return Failure{error_text(errno)};
    }
    auto ready = [&](int slot) { return slot >= 0 && fds[slot].revents != 0; };
    if (ready(out_slot)) out_open = read_available(out_.get(), output.out) != ReadState::closed;
    if (ready(err_slot)) err_open = read_available(err_.get(), output.err) != ReadState::closed;
    exited = ready(pid_slot);
  }
  // The child has ended (or, without a pidfd, closed both pipes). Take what is still in
  // the pipes, but do not wait for descendants that inherited them.
  if (out_open) read_available(out_.get(), output.out);
  if (err_open) read_available(err_.get(), output.err);
  out_ = UniqueFd();
  err_ = UniqueFd();
  trim_tail(output.out);
  trim_tail(output.err);

  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Failure{error_text(errno)};
  }
  return output;
}

Result<int> ChildProcess::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Failure{error_text(errno)};
  }
  reaped_ = true;
  return status;
}

int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;
}

int ending_signal(int wait_status) { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

}  // namespace lumivex::runner
