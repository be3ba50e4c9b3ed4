// The converter killed at moments spread over a whole run: nothing is lost,
// and one plain second run ends exactly where an uninterrupted run ends,
// wherever "$SYS" sits in the master.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Resume.h"

using namespace Faults;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Users = 200;

/// Starts the converter in dir with the domain already waiting on its
/// standard input; its output goes nowhere.
pid_t Start(const fs::path &dir) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const std::string line = Domain + "\n";
  if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("write failed");
  ::close(in[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (::dup2(in[0], 0) < 0 || ::dup2(null, 1) < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::execl(KESTRIN_BIN, KESTRIN_BIN, static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  return pid;
}

/// How long a whole run of the installation takes here: the shortest of
/// three, since a busy machine only ever makes a run longer and a moment
/// after the end proves little.
Clock::duration FullRun(bool text, SysAt at) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < 3; ++i) {
    TempDir dir;
    MakeOrdered(dir.path(), text, Users, at);
    auto start = Clock::now();
    pid_t pid = Start(dir.path());
    int st = 0;
    ::waitpid(pid, &st, 0);
    times.push_back(Clock::now() - start);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      throw std::runtime_error("a whole run failed");
  }
  return *std::min_element(times.begin(), times.end());
}

/// What a killed run left: both profiles and the mail tree.
struct Snapshot {
  Entries master, domain;
  std::vector<std::pair<std::string, std::string>> mail;
  bool marked = false;
  int usersLeft = 0;
  int movedButListed = 0; ///< users still in the master whose mail has moved
  int temporaries = 0;    ///< files a profile rewrite left behind
  bool operator==(const Snapshot &o) const { return master == o.master && domain == o.domain && mail == o.mail; }
};

Snapshot Take(const Installation &inst) {
  Snapshot s;
  s.master = ReadProfile(inst.MasterPath());
  s.domain = ReadProfile(inst.DomainProfile(Domain));
  s.mail = TreeFiles(inst.MailDir());
  std::vector<std::string> apps;
  for (const Entry &e : s.master) {
    if (e.app == "$SYS" && e.key == "MultiDomainEnabled")
      s.marked = e.value.size() == 1 && e.value[0] != '\0';
    if (e.app != "$SYS" && (apps.empty() || apps.back() != e.app))
      apps.push_back(e.app);
  }
  s.usersLeft = static_cast<int>(apps.size());
  for (const std::string &app : apps)
    if (fs::is_directory(inst.DomainDir(Domain) / app))
      ++s.movedButListed;
  for (const fs::path &where : {inst.dir, inst.DomainDir(Domain)})
    if (fs::is_directory(where))
      for (const auto &f : fs::directory_iterator(where))
        if (f.path().extension() == ".tmp")
          ++s.temporaries;
  return s;
}

using Param = std::tuple<bool, SysAt>;

class Kill : public ::testing::TestWithParam<Param> {};

INSTANTIATE_TEST_SUITE_P(BothForms, Kill,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(SysAt::First, SysAt::Middle, SysAt::Last)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) ? "Text" : "Binary") + Name(std::get<1>(info.param));
                         });

TEST_P(Kill, AtAnyMomentNothingIsLostAndOneRerunEndsAsAnUninterruptedRun) {
  const auto [text, at] = GetParam();

  // What an uninterrupted run leaves; the machine's addresses and the
  // master's names are listed once each.
  TempDir refDir;
  Installation ref = MakeOrdered(refDir.path(), text, Users, at);
  RunResult whole1 = Convert(ref);
  ASSERT_EQ(whole1.status, 0) << whole1.out;
  ASSERT_EQ(CheckConverted(ref, Domain), "");
  const EndState expected = TakeEnd(ref, Domain);
  std::vector<std::string> local = DomainLocal(ref, Domain);
  std::sort(local.begin(), local.end());
  EXPECT_EQ(std::adjacent_find(local.begin(), local.end()), local.end()) << "a host listed twice";

  const Clock::duration whole = FullRun(text, at);
  // A few moments in the start-up and the checks, then many spread evenly
  // over the whole run.
  std::vector<Clock::duration> moments = {std::chrono::microseconds(0), std::chrono::microseconds(300),
                                          std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                                          std::chrono::milliseconds(4)};
  for (int i = 1; i <= 30; ++i)
    moments.push_back(whole * i / 30);

  int beforeMark = 0, midRun = 0, afterEnd = 0, movedButListed = 0, temporaries = 0, leftByKill = 0;
  for (const Clock::duration moment : moments) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(moment).count();
    SCOPED_TRACE("killed after " + std::to_string(us) + " us of " +
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(whole).count()));
    TempDir dir;
    Installation inst = MakeOrdered(dir.path(), text, Users, at);
    auto start = Clock::now();
    pid_t pid = Start(dir.path());
    std::this_thread::sleep_until(start + moment);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    const bool ended = WIFEXITED(st);
    if (ended) {
      EXPECT_EQ(WEXITSTATUS(st), 0);
    }

    ASSERT_EQ(CheckNoLoss(inst, Domain), "");
    const Snapshot killed = Take(inst);
    movedButListed += killed.movedButListed > 0;
    temporaries += killed.temporaries > 0;
    const Leftovers left = LeftIn(inst);

    // One plain run, with the domain typed in case it asks.
    RunResult again = Convert(inst);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(Errors(again), std::vector<std::string>{}) << again.out;
    if (!killed.marked) {
      ++beforeMark;
      EXPECT_TRUE(Says(again, "Enter your domain name")) << again.out;
      EXPECT_TRUE(Says(again, Finished)) << again.out;
    } else if (left.Any()) {
      ++midRun;
      EXPECT_TRUE(Says(again, ResumeLine(Domain, left.users) + "\n")) << again.out;
      EXPECT_FALSE(Says(again, "Enter your domain name")) << again.out;
      EXPECT_TRUE(Says(again, Finished)) << again.out;
    } else {
      // Killed after the end: before the record was marked finished, the
      // rerun finishes a conversion with nothing left in the master.
      ++afterEnd;
      EXPECT_TRUE(Says(again, NothingToDo) || (Says(again, ResumeLine(Domain, 0)) && Says(again, Finished)))
          << again.out;
    }
    const EndState end = TakeEnd(inst, Domain);
    leftByKill += end.leftByKill;
    EXPECT_EQ(Differences(end, expected), "");
    EXPECT_EQ(CheckConverted(inst, Domain), "");
  }
  std::cout << "kill moments: " << moments.size() << " (before the mark " << beforeMark << ", during the moves "
            << midRun << ", after the end " << afterEnd << "); a listed user's mail already moved: " << movedButListed
            << "; a rewrite's file left: " << temporaries << "; a kill's file left in the domain directory: " << leftByKill
            << "\n";
  // Most moments must land while users are moving, or the test proves little.
  EXPECT_GE(midRun, 8);
}

class KillHalfWay : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(BothForms, KillHalfWay, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

// The states a kill leaves only within a few instructions, made by hand: a
// user whose mail has moved but who is still listed in the master, and one
// whose mail moved only in part (as a copy across file systems leaves it).
// A plain second run finishes both; entries that reached the domain profile
// are replaced by the master's.
TEST_P(KillHalfWay, ASecondRunFinishesUsersCaughtHalfWay) {
  const bool text = GetParam();
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text, 4);
  const std::string master = inst.MasterPath().filename().string();
  const fs::path domainDir = inst.DomainDir(Domain);
  fs::create_directories(domainDir);
  ASSERT_TRUE(WriteProfile(inst.MasterPath(), {{"$SYS", "MultiDomainEnabled", std::string(1, '\1')},
                                               {"$SYS", "Domains", Domain + std::string(2, '\0')}}));
  Entries domain;
  for (const Entry &e : inst.master)
    if (e.app == "alice" || e.app == "carol")
      domain.push_back(e);
  domain.push_back({"bob", "Password", "stale"});
  ASSERT_TRUE(WriteProfile(inst.DomainProfile(Domain), domain));
  // carol is done, alice's mail has moved, bob's has moved in part.
  ASSERT_EQ(TestSupport::Run(PROFSTORE_BIN, {"del", master, "carol"}, inst.dir.string()).status, 0);
  fs::rename(inst.MailDir() / "carol", domainDir / "carol");
  fs::rename(inst.MailDir() / "alice", domainDir / "alice");
  fs::create_directories(domainDir / "bob/INBOX/Archive");
  fs::rename(inst.MailDir() / "bob/INBOX/msg1.eml", domainDir / "bob/INBOX/msg1.eml");
  WriteRecord(inst, Domain, UsersOf(inst));
  ASSERT_EQ(CheckNoLoss(inst, Domain), "");

  RunResult finished = TestSupport::Run(KESTRIN_BIN, {}, inst.dir.string(), "");
  EXPECT_TRUE(Says(finished, ResumeLine(Domain, 3))) << finished.out;
  EXPECT_EQ(finished.status, 0) << finished.out;
  EXPECT_EQ(Errors(finished), std::vector<std::string>{});
  EXPECT_EQ(CheckConverted(inst, Domain), "");
  EXPECT_FALSE(fs::exists(inst.MailDir() / "bob"));
}

} // namespace
