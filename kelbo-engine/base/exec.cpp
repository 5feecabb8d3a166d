/*
 * Runs an external program to its end and returns its trimmed output, or an error naming the
 * command line and the cause. The program is found on a fixed path and spawned with a small fixed
 * environment and two pipes, one for input and one for output and errors together. A single poll
 * loop then feeds the input, collects the output and watches the context. After the loop the child
 * is reaped, and its wait status decides the result unless the context ended first.
 */
#include "kelbo-engine/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "kelbo-engine/base/text.h"

namespace kelbo::base {

std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  // "\n a b \n" has its first kept character at 2 and its last at 4, so 3 characters are returned.
  // Text of blanks alone gives an empty string.
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string LookPath(const std::string& name) {
  // A name with a slash is returned unchecked, so a missing program then shows up as a spawn
  // error.
  if (name.find('/') != std::string::npos) return name;
  std::stringstream dirs(kCommandPath);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string p = dir;
    p += '/';
    p += name;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) {
      return p;
    }
  }
  return "";
}

namespace {
std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ' ';
    s += argv[i];
  }
  return s;
}

Error Failure(const std::vector<std::string>& argv, const std::string& proc_err,
              const std::string& output, int status) {
  // Exit status 1 of {"ip", "link"} with output "x" reads "ip link: exit status 1: x". A `status`
  // of -1 means there was no exit status to report.
  return Error::With(CommandFailed{status, output}, Joined(argv) + ": " + proc_err + ": " + output);
}
}  // namespace

Result<std::string> RunCommand(const Context& ctx, const std::vector<std::string>& argv,
                               const std::string& stdin_text) {
  if (argv.empty()) return Fail("exec: no command");
  const std::string prog = LookPath(argv[0]);
  if (prog.empty()) {
    return Fail(
        Failure(argv, "exec: \"" + argv[0] + "\": executable file not found in $PATH", "", -1));
  }
  int out_pipe[2], in_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies on 0,
  // 1 and 2. Holding the write end of its own input, it would never see end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Failure(argv, base::ErrnoText(errno), "", -1));
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Fail(Failure(argv, base::ErrnoText(err), "", -1));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec, so the mask is emptied and these three
  // go back to their default action.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from `argv` and `path_env`, which outlive the spawn call; the array must
  // end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string path_env = std::string("PATH=") + kCommandPath;
  char* envp[] = {const_cast<char*>(path_env.c_str()), const_cast<char*>("LC_ALL=C"), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return Fail(Failure(argv, base::ErrnoText(rc), "", -1));
  }

  // Feed standard input while reading the output, so a large input cannot dead-lock us.
  ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  size_t in_off = 0;
  int in_fd = in_pipe[1];
  // With nothing to send, closing at once gives the child end of file on its first read.
  if (stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  std::string output;
  bool killed = false;
  for (;;) {
    pollfd fds[3];
    int n = 0;
    fds[n++] = {out_pipe[0], POLLIN, 0};
    fds[n++] = {ctx.Fd(), POLLIN, 0};
    // The input pipe is polled only while open, so index 2 below may be read only when `in_fd` is
    // not negative.
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int pr = ::poll(fds, n, ctx.PollTimeoutMs(-1));
    if (pr < 0 && errno == EINTR) continue;
    // Checked after every wake-up, because a cancel arrives through the context's descriptor but a
    // deadline only as a poll timeout.
    if (ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd, stdin_text.data() + in_off, stdin_text.size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      // Any other write error drops the rest of the input by counting it as sent; the output is
      // still collected.
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = stdin_text.size();
      if (in_off >= stdin_text.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    // A hang-up must lead to a read as well: it may come without POLLIN, and the read returning 0
    // is what ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t r = ::read(out_pipe[0], buf, sizeof buf);
      if (r > 0) {
        output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output = TrimSpace(output);
  if (killed) return Fail(Failure(argv, "signal: killed", output, -1));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) {
    return Fail(Failure(argv, "exit status " + std::to_string(WEXITSTATUS(status)), output,
                        WEXITSTATUS(status)));
  }
  return Fail(
      Failure(argv, std::string("signal: ") + base::SignalText(WTERMSIG(status)), output, -1));
}

}  // namespace kelbo::base
