#include "Runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "Strings.h"

namespace Runtime {

static std::vector<std::string> &Trace() {
  static std::vector<std::string> trace;
  return trace;
}

void RecordStartup(const char *module) { Trace().emplace_back(module); }

const std::vector<std::string> &StartupTrace() { return Trace(); }

static void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteString(std::span<const char> s) { WriteAll(1, Strings::View(s)); }

void WriteString(const char *s) { WriteAll(1, s); }

void WriteLn() { WriteAll(1, "\n"); }

static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool ReadLine(std::span<char> line) {
  std::string text;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    any = true;
    if (c == '\n')
      break;
    text.push_back(c);
  }
  std::size_t first = 0, last = text.size();
  while (first < last && IsBlank(text[first]))
    ++first;
  while (last > first && IsBlank(text[last - 1]))
    --last;
  Strings::Assign(line, std::string_view(text).substr(first, last - first));
  return any;
}

std::string HostPath(std::span<const char> name) {
  std::string path = Strings::ToStd(name);
  for (char &c : path)
    if (c == '\\')
      c = '/';
  return path;
}

bool Exists(std::span<const char> name) {
  std::string path = HostPath(name);
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool CreateDirectory(std::span<const char> name) {
  std::string path = HostPath(name);
  return !path.empty() && ::mkdir(path.c_str(), 0777) == 0;
}

bool RemoveDirectory(std::span<const char> name) {
  std::string path = HostPath(name);
  return !path.empty() && ::rmdir(path.c_str()) == 0;
}

bool RemoveFile(std::span<const char> name) {
  std::string path = HostPath(name);
  return !path.empty() && ::unlink(path.c_str()) == 0;
}

void *Allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void Release(void *block) { std::free(block); }

void Fail(const char *kind, const char *where) {
  std::string line = std::string("Run-time error: ") + kind + " in " + where + "\n";
  WriteAll(2, line);
  ::_exit(2);
}

void Stop(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

} // namespace Runtime
