// The converter with one of its file system calls failing: every call that
// writes, syncs, creates, removes or renames something in a whole run is
// failed in turn, once with an I/O error and once as the first call on a
// disk that stays full. Whichever call fails, three rules hold:
//
//   1. nothing is lost;
//   2. a run that failed exits 1, says why on an "ERROR: " line and never
//      prints "Finished."; a run that exits 0 or prints it has converted
//      the whole installation;
//   3. once the fault is gone, one plain rerun finishes and ends exactly
//      where an uninterrupted run ends, with nothing left behind, and a
//      third run changes nothing.
//
// Every point is checked against all three, and the report lists, per kind
// of breach, every point that showed it. The calls are failed by the
// FailCalls library (faults/FailCalls.c), loaded into the converter with
// LD_PRELOAD.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Resume.h"

extern char **environ;

using namespace Faults;

namespace {

constexpr int Users = 30;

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

// ---- The converter, failed at each call ----

std::set<std::string> NamesIn(const fs::path &dir) {
  std::set<std::string> names;
  for (const auto &f : fs::directory_iterator(dir))
    names.insert(f.path().filename().string());
  return names;
}

/// Files that a run may make for a while and must never leave behind, in
/// the whole installation: a text profile rewrite's hidden ".tmp" file, the
/// preflight's "kestrin-probe-*", SQLite's "-journal", "-wal" and "-shm"
/// beside a binary profile, and a copy's ".kestrin-partial-*". Beside the
/// master there must be just what an uninterrupted run leaves there.
std::string LeftBehind(const Installation &inst, const std::set<std::string> &besideMaster) {
  auto temporary = [](const std::string &name) {
    return name.starts_with("kestrin-probe-") || name.starts_with(".kestrin-partial-") ||
           (name.starts_with(".") && name.ends_with(".tmp")) || name.ends_with("-journal") || name.ends_with("-wal") ||
           name.ends_with("-shm");
  };
  std::string out;
  for (auto it = fs::recursive_directory_iterator(inst.dir); it != fs::recursive_directory_iterator(); ++it)
    if (temporary(it->path().filename().string()))
      out += it->path().lexically_relative(inst.dir).string() + " left; ";
  const std::set<std::string> top = NamesIn(inst.dir);
  for (const std::string &name : top)
    if (!besideMaster.count(name) && !temporary(name))
      out += "unexpected " + name + " beside the master; ";
  for (const std::string &name : besideMaster)
    if (!top.count(name))
      out += "no " + name + " beside the master; ";
  return out;
}

/// The kinds of breach a point can show, by the rule they break, in the
/// order the report lists them.
enum Kind {
  Lost,                // 1: an entry or a mail file is gone
  FinishedAfterFailure, // 2: exit status not 0, yet "Finished" printed
  BadExit,             // 2: exit status neither 0 nor 1
  SilentFailure,       // 2: exit 1 without an "ERROR: " line
  ZeroAfterError,      // 2: exit 0 after an "ERROR: " line
  ClaimedNotDone,      // 2: exit 0 or "Finished", but the conversion is not complete
  RerunFailed,         // 3: the plain rerun did not finish cleanly
  EndDiffers,          // 3: after the rerun, not the end state of an uninterrupted run
  LeftOver,            // 3: a temporary or journal file left after the rerun
  ThirdRunChanged,     // 3: a third plain run failed or changed something
  Harness,             // the fault did not hit the call it was meant for
  KindCount,
  Outcome = KindCount  // not a breach: how the faulted run ended, for the summary
};

const char *Describe(int kind) {
  static const char *const text[KindCount] = {
      "rule 1, something was lost",
      "rule 2, a failed run printed \"Finished\"",
      "rule 2, a failed run exited neither 0 nor 1",
      "rule 2, a failed run printed no ERROR line",
      "rule 2, a run exited 0 after an ERROR line",
      "rule 2, a run that claimed success left the conversion incomplete",
      "rule 3, the plain rerun did not finish",
      "rule 3, the rerun did not end where an uninterrupted run ends",
      "rule 3, the rerun left a file behind",
      "rule 3, a third plain run failed or changed the state",
      "harness, the fault did not hit the call meant",
  };
  return text[kind];
}

/// The rule a kind of breach belongs to; 0 for the harness.
int RuleOf(int kind) { return kind == Lost ? 1 : kind <= ClaimedNotDone ? 2 : kind <= ThirdRunChanged ? 3 : 0; }

struct Finding {
  int kind;
  std::string text;
};

/// What every point compares with.
struct Reference {
  EndState end;
  std::set<std::string> besideMaster;
  std::vector<Call> calls; ///< the clean run's calls
};

std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

std::string LastLine(const std::string &text) {
  std::vector<std::string> lines = Lines(text);
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  return lines.empty() ? "no output" : lines.back();
}

/// One point: a fresh installation, a run with the fault, the checks.
std::vector<Finding> CheckPoint(bool text, SysAt at, const Fault &fault, const Reference &ref) {
  std::vector<Finding> found;
  TempDir dir;
  Installation inst = MakeOrdered(dir.path() / "inst", text, Users, at);
  const fs::path log = dir.path() / "calls.log";
  RunResult r = RunWithLibrary(KESTRIN_BIN, inst.dir.string(), Domain + "\n", fault, log);
  const std::vector<Call> calls = ReadCalls(log);
  std::string what = static_cast<long>(calls.size()) >= fault.at ? calls[fault.at - 1].Describe() : "not reached";
  // A full disk lets removals and renames through: name the first call it
  // refused when that is a later one.
  if (fault.mode == Mode::Enospc && static_cast<long>(calls.size()) >= fault.at && calls[fault.at - 1].result == "pass") {
    auto refused = std::find_if(calls.begin() + fault.at, calls.end(), [](const Call &c) { return c.result != "pass"; });
    what += refused == calls.end() ? "; nothing refused" : "; first refused N=" + std::to_string(refused->n) + " " + refused->Describe();
  }
  const std::string label = "N=" + std::to_string(fault.at) + " (" + Name(fault.mode) + ", " + what + "): ";
  auto add = [&](int kind, const std::string &text) { found.push_back({kind, label + text}); };

  if (static_cast<long>(calls.size()) < fault.at) {
    add(Harness, "the run made only " + std::to_string(calls.size()) + " calls");
  } else {
    const Call &c = calls[fault.at - 1];
    const Call &clean = ref.calls[fault.at - 1];
    if (Base(c.function) != Base(clean.function))
      add(Harness, "the clean run's call here was " + clean.Describe());
    if (fault.mode == Mode::Eio && c.result != "EIO")
      add(Harness, "the call was not failed");
  }

  const std::vector<std::string> errors = Errors(r);
  const bool finished = Says(r, Finished);
  const std::string status = "exit " + std::to_string(r.status);
  const std::string firstError = errors.empty() ? "no ERROR line" : errors[0];
  if (std::string lost = CheckNoLoss(inst, Domain); !lost.empty())
    add(Lost, status + "; " + lost);
  if (r.status == 0 || finished)
    if (std::string incomplete = CheckConverted(inst, Domain); !incomplete.empty())
      add(ClaimedNotDone, status + (finished ? ", printed Finished" : "") + "; " + incomplete);
  if (r.status != 0 && finished)
    add(FinishedAfterFailure, "printed Finished with " + status + " after " + firstError);
  if (r.status != 0 && r.status != 1)
    add(BadExit, status + ": " + FirstLine(r.err));
  if (r.status == 1 && errors.empty())
    add(SilentFailure, status + " without an ERROR line");
  if (r.status == 0 && !errors.empty())
    add(ZeroAfterError, "exit 0 after " + firstError);
  found.push_back({Outcome, status + (finished ? ", Finished" : "")});

  // Without the fault, one plain run finishes the conversion.
  RunResult again = Convert(inst);
  const std::vector<std::string> againErrors = Errors(again);
  if (again.status != 0 || !againErrors.empty() || !(Says(again, Finished) || Says(again, NothingToDo)))
    add(RerunFailed, "the rerun (after " + status + ", " + firstError + ") gave exit " +
                         std::to_string(again.status) + ", " + (againErrors.empty() ? LastLine(again.out) : againErrors[0]));
  const EndState end = TakeEnd(inst, Domain);
  if (std::string diff = Differences(end, ref.end); !diff.empty())
    add(EndDiffers, diff);
  if (std::string left = LeftBehind(inst, ref.besideMaster); !left.empty())
    add(LeftOver, left);

  RunResult third = Convert(inst);
  const std::string changed = Differences(TakeEnd(inst, Domain), end);
  if (third.status != 0 || !Errors(third).empty() || !changed.empty())
    add(ThirdRunChanged, "exit " + std::to_string(third.status) + (Says(third, NothingToDo) ? "" : ", not Nothing to do") +
                             (Errors(third).empty() ? "" : ", " + Errors(third)[0]) + (changed.empty() ? "" : "; " + changed));
  return found;
}

/// Runs check(i) for every i below count in `workers` child processes forked
/// from this test, each taking every workers-th point, and gathers their
/// findings; `problem` tells of a worker that failed. Processes rather than
/// threads: the checks read profiles through the profile store, whose caches
/// and locks are module state, so threads would have to take turns for most
/// of each point. The test has no other thread when it forks them.
std::vector<std::vector<Finding>> InWorkers(std::size_t count, unsigned workers,
                                            const std::function<std::vector<Finding>(std::size_t)> &check,
                                            std::string &problem) {
  if (std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()) != 1) {
    problem = "the test runs more than one thread and cannot fork its workers safely";
    return {};
  }
  std::cout.flush();
  std::vector<int> readEnd(workers, -1);
  std::vector<pid_t> pids(workers, -1);
  for (unsigned w = 0; w < workers; ++w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0)
      throw std::runtime_error("fork failed");
    if (pid == 0) {
      for (unsigned k = 0; k < w; ++k)
        ::close(readEnd[k]);
      ::close(fds[0]);
      // One line per finding, "point kind text", and "point ." when the
      // point is done.
      auto send = [&](const std::string &line) {
        for (std::size_t at = 0; at < line.size();) {
          ssize_t n = ::write(fds[1], line.data() + at, line.size() - at);
          if (n <= 0)
            ::_exit(3);
          at += static_cast<std::size_t>(n);
        }
      };
      for (std::size_t i = w; i < count; i += workers) {
        std::string lines;
        try {
          for (const Finding &f : check(i)) {
            std::string text = f.text;
            std::replace(text.begin(), text.end(), '\n', ' ');
            lines += std::to_string(i) + " " + std::to_string(f.kind) + " " + text + "\n";
          }
        } catch (const std::exception &e) {
          lines += std::to_string(i) + " ! " + e.what() + "\n";
        }
        send(lines + std::to_string(i) + " .\n");
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    readEnd[w] = fds[0];
    pids[w] = pid;
  }

  std::vector<std::string> got(workers);
  for (std::size_t open = workers; open > 0;) {
    std::vector<pollfd> fds;
    for (unsigned w = 0; w < workers; ++w)
      if (readEnd[w] >= 0)
        fds.push_back({readEnd[w], POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0)
      continue;
    for (const pollfd &p : fds) {
      if (!p.revents)
        continue;
      const unsigned w = static_cast<unsigned>(std::find(readEnd.begin(), readEnd.end(), p.fd) - readEnd.begin());
      char buf[65536];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        got[w].append(buf, static_cast<std::size_t>(n));
        continue;
      }
      ::close(p.fd);
      readEnd[w] = -1;
      --open;
    }
  }
  for (unsigned w = 0; w < workers; ++w) {
    int st = 0;
    ::waitpid(pids[w], &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      problem += "worker " + std::to_string(w) + " ended with status " + std::to_string(st) + "; ";
  }

  std::vector<std::vector<Finding>> results(count);
  std::vector<bool> done(count, false);
  for (const std::string &text : got)
    for (const std::string &line : Lines(text)) {
      std::size_t i = std::stoul(line);
      std::string rest = line.substr(line.find(' ') + 1);
      if (rest == ".")
        done[i] = true;
      else if (rest.starts_with("! "))
        problem += "point " + std::to_string(i) + ": " + rest.substr(2) + "; ";
      else
        results[i].push_back({std::stoi(rest), rest.substr(rest.find(' ') + 1)});
    }
  const auto missing = std::count(done.begin(), done.end(), false);
  if (missing > 0)
    problem += std::to_string(missing) + " points were never checked; ";
  return results;
}

using Param = std::tuple<bool, SysAt>;

class IoError : public ::testing::TestWithParam<Param> {};

INSTANTIATE_TEST_SUITE_P(BothForms, IoError,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values(SysAt::First, SysAt::Middle, SysAt::Last)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) ? "Text" : "Binary") + Name(std::get<1>(info.param));
                         });

TEST_P(IoError, AtEveryCallNothingIsLostAFailureIsReportedAndARerunFinishes) {
  const auto [text, at] = GetParam();
  const auto started = std::chrono::steady_clock::now();

  // An uninterrupted run without the library: the end state to reach.
  Reference ref;
  TempDir refDir;
  Installation plain = MakeOrdered(refDir.path() / "inst", text, Users, at);
  RunResult whole = Convert(plain);
  ASSERT_EQ(whole.status, 0) << whole.out;
  ASSERT_TRUE(Says(whole, Finished)) << whole.out;
  ASSERT_EQ(CheckConverted(plain, Domain), "");
  ref.end = TakeEnd(plain, Domain);
  ref.besideMaster = NamesIn(plain.dir);
  ASSERT_EQ(LeftBehind(plain, ref.besideMaster), "");

  // Two runs with the library loaded and no fault: they end the same way,
  // and count the same calls, which are the points to fail.
  for (int i = 0; i < 2; ++i) {
    TempDir dir;
    Installation inst = MakeOrdered(dir.path() / "inst", text, Users, at);
    RunResult clean = RunWithLibrary(KESTRIN_BIN, inst.dir.string(), Domain + "\n", {}, dir.path() / "calls.log");
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    ASSERT_TRUE(Says(clean, Finished)) << clean.out;
    ASSERT_EQ(Differences(TakeEnd(inst, Domain), ref.end), "");
    std::vector<Call> calls = ReadCalls(dir.path() / "calls.log");
    for (const Call &c : calls)
      ASSERT_EQ(c.result, "pass") << c.n << " " << c.Describe();
    if (i == 0) {
      ref.calls = calls;
      continue;
    }
    ASSERT_EQ(calls.size(), ref.calls.size()) << "the count of calls differs between two clean runs";
    for (std::size_t k = 0; k < calls.size(); ++k)
      ASSERT_EQ(calls[k].function, ref.calls[k].function) << "call " << k + 1 << " differs between two clean runs";
  }
  const long total = static_cast<long>(ref.calls.size());
  // Every user's mail directory is moved by name, and both profiles are
  // written through the calls counted (SQLite's own writes included).
  ASSERT_GT(total, Users);
  const std::string masterName = plain.MasterPath().filename().string();
  const std::string domainName = plain.DomainProfile(Domain).filename().string();
  auto writes = [&](const std::string &file) {
    return std::any_of(ref.calls.begin(), ref.calls.end(), [&](const Call &c) {
      return (Base(c.function) == "write" || Base(c.function) == "pwrite" || c.function.starts_with("rename")) &&
             c.target.find(file) != std::string::npos;
    });
  };
  EXPECT_TRUE(writes(masterName)) << "no counted write of " << masterName;
  EXPECT_TRUE(writes(domainName)) << "no counted write of " << domainName;

  std::vector<Fault> points;
  for (Mode mode : {Mode::Eio, Mode::Enospc})
    for (long n = 1; n <= total; ++n)
      points.push_back({n, mode});
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::string broken;
  const std::vector<std::vector<Finding>> results = InWorkers(
      points.size(), workers, [&](std::size_t i) { return CheckPoint(text, at, points[i], ref); }, broken);
  ASSERT_EQ(broken, "");

  // A summary by rule, then one message per kind of breach listing the
  // points that broke it.
  constexpr std::size_t Shown = 60;
  std::map<int, std::vector<std::string>> byKind;
  std::map<int, std::map<Mode, std::set<long>>> kindPoints, rulePoints;
  std::map<std::string, int> outcomes;
  for (std::size_t i = 0; i < points.size(); ++i)
    for (const Finding &f : results[i]) {
      if (f.kind == Outcome) {
        ++outcomes[f.text];
        continue;
      }
      byKind[f.kind].push_back(f.text);
      kindPoints[f.kind][points[i].mode].insert(points[i].at);
      rulePoints[RuleOf(f.kind)][points[i].mode].insert(points[i].at);
    }
  auto tally = [&](std::map<Mode, std::set<long>> &by) {
    return std::to_string(by[Mode::Eio].size() + by[Mode::Enospc].size()) + " of " + std::to_string(points.size()) +
           " points (eio " + std::to_string(by[Mode::Eio].size()) + ", enospc " +
           std::to_string(by[Mode::Enospc].size()) + ")";
  };
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::cout << "calls counted in a clean run: " << total << "; points: " << points.size() << " in " << workers
            << " workers, " << seconds.count() << " s\n";
  std::cout << "the faulted runs ended with";
  for (const auto &[outcome, n] : outcomes)
    std::cout << " " << outcome << ": " << n << ";";
  std::cout << "\n";
  for (int rule : {1, 2, 3})
    std::cout << "rule " << rule << " broken at " << tally(rulePoints[rule]) << "\n";
  for (auto &[kind, lines] : byKind) {
    std::ostringstream msg;
    msg << Describe(kind) << ": " << tally(kindPoints[kind]) << ", " << total << " calls in a clean run\n";
    for (std::size_t k = 0; k < lines.size() && k < Shown; ++k)
      msg << "  " << lines[k] << "\n";
    if (lines.size() > Shown)
      msg << "  ... and " << lines.size() - Shown << " more\n";
    ADD_FAILURE() << msg.str();
  }
}

} // namespace

namespace {

/// How many times the run committed the domain profile: a text profile's
/// rewrite ends with its new file renamed (or exchanged) over the old one.
int DomainCommits(const fs::path &log) {
  int commits = 0;
  for (const Call &c : ReadCalls(log))
    if (Base(c.function).starts_with("rename") && c.target.find("DOMAIN.TNI") != std::string::npos)
      ++commits;
  return commits;
}

// A few users with very large values: batches end at the byte budget, not
// only at their share of the users, and the end state is the one of a run
// whose batches are cut by the users alone.
TEST(BatchBytes, LargeValuesCutTheBatchesAndTheEndStateIsTheSame) {
  constexpr int Users = 6;
  const std::string big(3 << 20, 'v'); // three users reach the 4 MiB budget
  auto make = [&](const fs::path &dir, bool large) {
    Entries extra;
    std::vector<std::pair<std::string, std::string>> mail;
    for (int i = 0; i < Users; ++i) {
      const std::string u = "user" + std::to_string(i);
      extra.push_back({u, "Signature", large ? big + u : u});
      mail.push_back({u + "/1.eml", "mail of " + u});
    }
    return MakeInstallation(dir, true, extra, mail);
  };
  TempDir small, large;
  Installation a = make(small.path(), false), b = make(large.path(), true);
  const fs::path logA = small.path().parent_path() / (small.path().filename().string() + ".log");
  const fs::path logB = large.path().parent_path() / (large.path().filename().string() + ".log");
  RunResult ra = RunWithLibrary(KESTRIN_BIN, a.dir.string(), Domain + "\n", Fault{}, logA);
  RunResult rb = RunWithLibrary(KESTRIN_BIN, b.dir.string(), Domain + "\n", Fault{}, logB);
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(CheckConverted(a, Domain), "");
  EXPECT_EQ(CheckConverted(b, Domain), "");
  // Six small users are one batch; six users of 3 MiB each are cut in
  // three (3 MiB reaches nothing, 6 MiB does).
  const int commitsA = DomainCommits(logA), commitsB = DomainCommits(logB);
  EXPECT_EQ(commitsB - commitsA, 2) << commitsA << " and " << commitsB << " commits";
  // The same entries in the same order, the values apart.
  Entries da = ReadProfile(a.DomainProfile(Domain)), db = ReadProfile(b.DomainProfile(Domain));
  ASSERT_EQ(da.size(), db.size());
  for (std::size_t i = 0; i < da.size(); ++i) {
    EXPECT_EQ(da[i].app, db[i].app) << i;
    EXPECT_EQ(da[i].key, db[i].key) << i;
    if (da[i].key == "Signature") {
      EXPECT_EQ(db[i].value, big + da[i].value) << i;
    }
  }
  fs::remove(logA);
  fs::remove(logB);
}

} // namespace
