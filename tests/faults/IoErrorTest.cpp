// The FailCalls library (faults/FailCalls.c), which the fault suites load
// into a program with LD_PRELOAD to fail one of its file system calls: it
// counts the calls it should, and fails the chosen one as it should.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <unistd.h>

#include "Faults.h"

extern char **environ;

using namespace Faults;

namespace {

enum class Mode { Eio, Enospc };

const char *Name(Mode m) { return m == Mode::Eio ? "eio" : "enospc"; }

/// The call to fail: the at-th counted call (none when 0), and how.
struct Fault {
  long at = 0;
  Mode mode = Mode::Eio;
};

/// One call the library counted, from its log.
struct Call {
  long n = 0;
  std::string function, target, result;
  std::string Describe() const { return function + (target.empty() ? "" : " " + target); }
};

std::vector<Call> ReadCalls(const fs::path &log) {
  std::vector<Call> calls;
  if (!fs::exists(log))
    return calls;
  for (const std::string &line : Lines(ReadFile(log))) {
    // Number, function, target (possibly empty), result.
    auto first = line.find(' '), second = line.find(' ', first + 1), last = line.rfind(' ');
    if (first == std::string::npos || second == std::string::npos)
      continue;
    Call c;
    c.n = std::strtol(line.c_str(), nullptr, 10);
    c.function = line.substr(first + 1, second - first - 1);
    c.target = last > second ? line.substr(second + 1, last - second - 1) : "";
    c.result = line.substr(last + 1);
    calls.push_back(c);
  }
  return calls;
}

/// A function name without the 64-bit suffix the C library's headers may
/// have chosen for it.
std::string Base(const std::string &function) {
  if (function.size() > 2 && function.ends_with("64"))
    return function.substr(0, function.size() - 2);
  return function;
}

/// Runs a program in dir with the library loaded, the fault set and the
/// library's log in `log`.
RunResult RunWithLibrary(const std::string &program, const std::string &dir, const std::string &input,
                         const Fault &fault, const fs::path &log) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    std::string_view v = *e;
    if (v.starts_with("LD_PRELOAD=") || v.starts_with("FAILCALLS_") || v.starts_with("ASAN_OPTIONS="))
      continue;
    env.emplace_back(v);
  }
  env.push_back(std::string("LD_PRELOAD=") + FAILCALLS_LIB);
  env.push_back("FAILCALLS_LOG=" + log.string());
  if (fault.at > 0) {
    env.push_back("FAILCALLS_AT=" + std::to_string(fault.at));
    env.push_back(std::string("FAILCALLS_MODE=") + Name(fault.mode));
  }
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer wants its run-time first among the libraries; this one
  // only passes each call on to the sanitizer's own interceptor.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char *old = std::getenv("ASAN_OPTIONS"); old && *old)
    asan += std::string(":") + old;
  env.push_back(asan);
#endif
  std::vector<char *> envp;
  for (std::string &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char *> argv = {const_cast<char *>(program.c_str()), nullptr};
  return Run(program, {}, dir, input, [&] {
    ::execve(program.c_str(), argv.data(), envp.data());
    throw std::runtime_error("execve failed");
  });
}

// ---- The library itself ----

/// The probe's steps in order: its label, the function the library must log
/// for it, and whether a full disk refuses it.
struct Step {
  const char *label, *function;
  bool needsRoom;
};
const Step Steps[] = {
    {"open-new", "open", true},      {"write", "write", true},
    {"pwrite", "pwrite", true},      {"writev", "writev", true},
    {"fsync", "fsync", true},        {"fdatasync", "fdatasync", true},
    {"shrink", "ftruncate", false},  {"grow", "ftruncate", true},
    {"rename", "rename", false},     {"renameat2", "renameat2", false},
    {"mkdir", "mkdir", true},        {"link", "link", true},
    {"symlink", "symlink", true},    {"open-existing-create", "open", false},
    {"unlink", "unlink", false},     {"unlinkat", "unlinkat", false},
    {"rmdir", "rmdir", false},       {"fchmod", "fchmod", false},
};
constexpr long StepCount = sizeof Steps / sizeof Steps[0];

/// Runs the probe in a fresh directory with the fault; what each step
/// ended with by label, and the library's log. Returns a problem, or "".
std::string RunProbe(const Fault &fault, std::map<std::string, int> &results, std::vector<Call> &calls) {
  TempDir dir;
  for (const char *f : {"old", "x1", "l-src", "e1", "u1", "u2"})
    WriteFile(dir.path() / "work" / f, "data");
  fs::create_directories(dir.path() / "work/olddir");
  RunResult r = RunWithLibrary(FAILCALLS_PROBE, (dir.path() / "work").string(), "", fault, dir.path() / "log");
  if (r.status != 0)
    return "the probe exited " + std::to_string(r.status) + ": " + r.err;
  results.clear();
  for (const std::string &line : Lines(r.out)) {
    auto space = line.find(' ');
    results[line.substr(0, space)] = std::atoi(line.c_str() + space + 1);
  }
  // Every step, the thread's write and the plain open.
  if (static_cast<long>(results.size()) != StepCount + 2)
    return "the probe reported " + std::to_string(results.size()) + " steps";
  calls = ReadCalls(dir.path() / "log");
  return "";
}

// Each step is counted once, in order, and the chosen one fails: alone with
// EIO, or with every later step that needs room with ENOSPC. Opening without
// creating, a second thread's write and output to a pipe are not counted.
TEST(FailCalls, CountsEachCallOnAFileAndFailsTheChosenOne) {
  std::map<std::string, int> results;
  std::vector<Call> calls;
  ASSERT_EQ(RunProbe({}, results, calls), "");
  EXPECT_EQ(results["open-existing-plain"], 0);
  EXPECT_EQ(results["thread-write"], 0);
  ASSERT_EQ(static_cast<long>(calls.size()), StepCount) << (calls.empty() ? "nothing logged" : calls.back().Describe());
  for (long i = 0; i < StepCount; ++i) {
    EXPECT_EQ(results[Steps[i].label], 0) << Steps[i].label;
    EXPECT_EQ(calls[i].n, i + 1);
    EXPECT_EQ(Base(calls[i].function), Steps[i].function) << Steps[i].label;
    EXPECT_EQ(calls[i].result, "pass") << Steps[i].label;
  }

  std::string wrong;
  for (Mode mode : {Mode::Eio, Mode::Enospc})
    for (long at = 1; at <= StepCount; ++at) {
      std::string problem = RunProbe({at, mode}, results, calls);
      const std::string point = std::string(Name(mode)) + " at " + std::to_string(at) + ": ";
      if (!problem.empty()) {
        wrong += point + problem + "\n";
        continue;
      }
      if (static_cast<long>(calls.size()) != StepCount)
        wrong += point + std::to_string(calls.size()) + " calls logged\n";
      for (long i = 0; i < StepCount && i < static_cast<long>(calls.size()); ++i) {
        const long n = i + 1;
        int want = 0;
        if (mode == Mode::Eio && n == at)
          want = EIO;
        if (mode == Mode::Enospc && n >= at && Steps[i].needsRoom)
          want = ENOSPC;
        const std::string logged = want == EIO ? "EIO" : want == ENOSPC ? "ENOSPC" : "pass";
        if (results[Steps[i].label] != want || calls[i].result != logged)
          wrong += point + Steps[i].label + " ended with errno " + std::to_string(results[Steps[i].label]) +
                   ", logged " + calls[i].result + "; wanted " + logged + "\n";
      }
      EXPECT_EQ(results["thread-write"], 0) << point;
    }
  EXPECT_EQ(wrong, "");
}

// A program built elsewhere (the shell) is caught just the same: its
// redirection's open fails, so the file never appears, and the log names it.
TEST(FailCalls, FailsTheCallsOfAProgramItKnowsNothingOf) {
  TempDir dir;
  fs::create_directories(dir.path() / "work");
  const std::string work = (dir.path() / "work").string();
  auto shell = [&](const Fault &fault) {
    fs::remove(dir.path() / "log");
    fs::remove(dir.path() / "work/f");
    return RunWithLibrary("/bin/sh", work, "echo hello > f\n", fault, dir.path() / "log");
  };

  RunResult clean = shell({});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(ReadFile(dir.path() / "work/f"), "hello\n");
  std::vector<Call> calls = ReadCalls(dir.path() / "log");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Base(calls[0].function), "open");
  EXPECT_EQ(calls[0].target, "f");
  EXPECT_EQ(Base(calls[1].function), "write");
  EXPECT_EQ(calls[1].target, "f");

  RunResult failed = shell({1, Mode::Eio});
  EXPECT_NE(failed.status, 0);
  EXPECT_NE(failed.err.find("Input/output error"), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(dir.path() / "work/f"));
  calls = ReadCalls(dir.path() / "log");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].result, "EIO");

  // The disk fills after the open: the file is there and stays empty.
  RunResult full = shell({2, Mode::Enospc});
  EXPECT_NE(full.status, 0);
  EXPECT_EQ(ReadFile(dir.path() / "work/f"), "");
  calls = ReadCalls(dir.path() / "log");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, "pass");
  EXPECT_EQ(calls[1].result, "ENOSPC");
}

} // namespace
