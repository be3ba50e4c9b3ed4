#include "TestSupport.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace TestSupport {

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "kestrin-test-XXXXXX").string();
  if (!::mkdtemp(templ.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

RunResult Run(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
              const std::string &input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(dir.c_str()) != 0)
      ::_exit(126);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::size_t written = 0;
  bool inOpen = true;
  if (input.empty()) {
    ::close(in[1]);
    inOpen = false;
  }
  RunResult r;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) { fds[n] = {out[0], POLLIN, 0}; outIdx = n++; }
    if (errOpen) { fds[n] = {err[0], POLLIN, 0}; errIdx = n++; }
    if (inOpen) { fds[n] = {in[1], POLLOUT, 0}; inIdx = n++; }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0)
      continue;
    char buf[65536];
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t k = ::read(out[0], buf, sizeof buf);
      if (k <= 0) outOpen = false; else r.out.append(buf, static_cast<std::size_t>(k));
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      ssize_t k = ::read(err[0], buf, sizeof buf);
      if (k <= 0) errOpen = false; else r.err.append(buf, static_cast<std::size_t>(k));
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t k = (fds[inIdx].revents & POLLOUT) ? ::write(in[1], input.data() + written, input.size() - written) : -1;
      if (k > 0) written += static_cast<std::size_t>(k);
      if (k <= 0 || written == input.size()) { ::close(in[1]); inOpen = false; }
    }
  }
  if (inOpen)
    ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

void WriteFile(const fs::path &p, const std::string &contents) {
  if (p.has_parent_path())
    fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << contents;
}

std::string ReadFile(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

} // namespace TestSupport
