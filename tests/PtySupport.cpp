/*
 * Starts a program on a new pseudo-terminal and collects what it writes through the master side.
 * RunOnPty forks, lets the callback type keys, then reads until the child has been reaped and
 * notes the terminal's mode and the exit status. Both waiting on output and the final reading go
 * through Drain, which appends to one string, so what the callback reads is in the result too.
 */
#include "PtySupport.h"

#include <cerrno>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace PtySupport {

// The timeout limits each silence, not the whole call: every chunk that arrives starts it anew.
static void Drain(int master, std::string &output, int timeoutMs) {
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
      return;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0)
      return; // EIO once the program has gone
    output.append(buf, static_cast<std::size_t>(n));
  }
}

PtyResult RunOnPty(const std::string &program, const std::vector<std::string> &args, unsigned short rows,
                   unsigned short cols, const std::function<void(int master, std::string &output)> &whileRunning) {
  PtyResult result;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0)
    return result;
  if (pid == 0) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (whileRunning)
    whileRunning(master, result.output);
  // Read until the program has ended and its output is all in.
  int st = 0;
  // Reading between the polls of waitpid keeps the child from blocking on a full terminal buffer,
  // which would leave it unable to exit.
  for (;;) {
    Drain(master, result.output, 50);
    pid_t done = ::waitpid(pid, &st, WNOHANG);
    if (done == pid)
      break;
  }
  Drain(master, result.output, 50);
  termios mode{};
  if (::tcgetattr(master, &mode) == 0) {
    result.echoAfter = (mode.c_lflag & ECHO) != 0;
    result.canonicalAfter = (mode.c_lflag & ICANON) != 0;
  }
  ::close(master);
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return result;
}

bool WaitForOutput(int master, std::string &output, const std::string &text) {
  for (int i = 0; i < 400 && output.find(text) == std::string::npos; ++i)
    Drain(master, output, 50);
  return output.find(text) != std::string::npos;
}

bool WaitForRawMode(int master) {
  for (int i = 0; i < 20000; ++i) {
    termios mode{};
    if (::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) == 0)
      return true;
    ::usleep(1000);
  }
  return false;
}

} // namespace PtySupport
