// LocalNet: networking for tests that never leaves this machine. A connected
// TCP pair on the loopback, and running part of a test in a forked child
// inside a network namespace of its own, so that what it does (interfaces it
// adds, resolver queries it makes) never reaches a real network.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace LocalNet {

struct Outcome {
  bool skipped = false; ///< the namespace or a tool was not available
  bool ok = false;      ///< the body ran and the child ended normally
  std::string text;     ///< the body's output, or the reason for a skip
};

/// Runs `body` in a child process inside a new network namespace (a plain one
/// as root, else inside a new user namespace when the system allows it). The
/// body fills `out` and returns TRUE, or returns FALSE with the reason for a
/// skip in `out`. The child is killed after 30 seconds, so a hang fails.
inline Outcome Run(const std::function<bool(std::string &out)> &body) {
  Outcome outcome;
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    outcome.text = "no pipe";
    return outcome;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    ::alarm(30);
    std::string out;
    int code = 0;
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      out = "cannot create a network namespace here";
      code = 77;
    } else if (!body(out)) {
      code = 77;
    }
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::write(pipefd[1], out.data() + done, out.size() - done);
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(pipefd[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0)
      break;
    outcome.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
  outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!outcome.ok && !outcome.skipped)
    outcome.text += " (child status " + std::to_string(status) + ")";
  return outcome;
}

/// Two connected ends of a TCP connection on 127.0.0.1, closed when the
/// object goes (an end set to -1 is left alone). `ok` says whether it worked.
struct TcpPair {
  int a = -1;
  int b = -1;
  bool ok = false;
  TcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = listener >= 0 && a >= 0 &&
         ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
         ::listen(listener, 1) == 0 &&
         ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
         ::connect(a, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
         (b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
    if (listener >= 0)
      ::close(listener);
  }
  ~TcpPair() {
    if (a >= 0)
      ::close(a);
    if (b >= 0)
      ::close(b);
  }
  TcpPair(const TcpPair &) = delete;
  TcpPair &operator=(const TcpPair &) = delete;
};

/// The path of iproute2's `ip`, or empty.
inline std::string IpTool() {
  for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0)
      return p;
  return {};
}

/// The first name the hosts file gives 127.0.0.1, or empty.
inline std::string HostsFileNameOfLoopback() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string addr, name;
    if (words >> addr >> name && addr == "127.0.0.1")
      return name;
  }
  return {};
}

/// Inside a fresh namespace: brings the loopback up and adds one end of a
/// veth pair, kv0, with 10.0.0.5 (the other end, kv1, has no address).
/// FALSE with the reason in `out` when that cannot be done.
inline bool LoopbackAndVeth(const std::string &ip, std::string &out) {
  const std::string quiet = " >/dev/null 2>&1";
  if (std::system((ip + " link set lo up" + quiet).c_str()) != 0 ||
      std::system((ip + " link add kv0 type veth peer name kv1" + quiet).c_str()) != 0 ||
      std::system((ip + " addr add 10.0.0.5/24 dev kv0" + quiet).c_str()) != 0) {
    out = "cannot set up the loopback and a veth pair in the namespace";
    return false;
  }
  return true;
}

} // namespace LocalNet
