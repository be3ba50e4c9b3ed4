// Running the converter again: it finishes what an earlier run left, tells
// apart a master that is not an unfinished conversion of its own, refuses
// a second conversion while one runs, sees a master that changed while it
// waited at its prompt, and lets a mistyped domain be put right as the
// README says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PtySupport.h"
#include "Resume.h"

using namespace Faults;

namespace {

/// A converter started in dir and stopped at its prompt.
class AtPrompt {
public:
  explicit AtPrompt(const fs::path &dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::chdir(dir.c_str()) != 0)
        ::_exit(126);
      ::execl(KESTRIN_BIN, KESTRIN_BIN, static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // Up to 20 s for the prompt.
    while (this->out.find("Enter your domain name > ") == std::string::npos) {
      struct pollfd p {out_, POLLIN, 0};
      char buf[512];
      ssize_t n = ::poll(&p, 1, 20000) == 1 ? ::read(out_, buf, sizeof buf) : -1;
      if (n <= 0)
        throw std::runtime_error("no prompt: " + this->out);
      this->out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ~AtPrompt() {
    if (pid_ > 0)
      Answer("");
  }
  /// Types the line, and waits for the end.
  RunResult Answer(const std::string &line) {
    RunResult r;
    std::string typed = line + "\n";
    if (::write(in_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
      throw std::runtime_error("write failed");
    ::close(in_);
    char buf[4096];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    ::close(out_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = out;
    return r;
  }
  std::string out;

private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

const std::string Intro = "Program to convert Tolvar to a multidomain configuration.\n"
                          "This must be executed from the mail Tolvar directory.\n"
                          "Tolvar.exe should not be running.\n";

/// A conversion to `domain` stopped half-way, made by hand: the master
/// marked, carol finished, alice's mail moved while she is still listed,
/// bob's mail moved in part and a stale entry of his already in the domain
/// profile, dave not begun, "IMAPForNewUsers" and "Local" not yet moved.
void StopHalfWay(const Installation &inst, const std::string &domain) {
  const fs::path domainDir = inst.DomainDir(domain);
  fs::create_directories(domainDir);
  if (!WriteProfile(inst.MasterPath(), {{"$SYS", "MultiDomainEnabled", std::string(1, '\1')},
                                        {"$SYS", "Domains", domain + std::string(2, '\0')}}))
    throw std::runtime_error("cannot mark the master");
  Entries moved;
  for (const Entry &e : inst.master)
    if (e.app == "alice" || e.app == "carol")
      moved.push_back(e);
  moved.push_back({"bob", "Password", "stale"});
  if (!WriteProfile(inst.DomainProfile(domain), moved))
    throw std::runtime_error("cannot write the domain profile");
  if (TestSupport::Run(PROFSTORE_BIN, {"del", inst.MasterPath().filename().string(), "carol"}, inst.dir.string())
          .status != 0)
    throw std::runtime_error("cannot remove carol");
  fs::rename(inst.MailDir() / "carol", domainDir / "carol");
  fs::rename(inst.MailDir() / "alice", domainDir / "alice");
  fs::create_directories(domainDir / "bob/INBOX");
  fs::rename(inst.MailDir() / "bob/INBOX/msg1.eml", domainDir / "bob/INBOX/msg1.eml");
  WriteRecord(inst, domain, UsersOf(inst));
}

class Resume : public ::testing::TestWithParam<bool> {
protected:
  bool text() const { return GetParam(); }
  std::string Master(const Installation &inst) const { return inst.MasterPath().filename().string(); }
  TempDir tmp;
};

INSTANTIATE_TEST_SUITE_P(BothForms, Resume, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

TEST_P(Resume, AnInterruptedConversionIsFinishedWithoutAskingAndRepeatsNothing) {
  Installation inst = MakeInstallation(tmp.path(), text(), 4);
  StopHalfWay(inst, Domain);
  ASSERT_EQ(CheckNoLoss(inst, Domain), "");

  // Nothing is typed: the run must not ask.
  RunResult r = TestSupport::Run(KESTRIN_BIN, {}, tmp.str(), "");
  EXPECT_EQ(r.out, Intro + ResumeLine(Domain, 3) + "\n" + Finished + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(CheckConverted(inst, Domain), "");
  // The master's copy of bob won over the stale one.
  Entries domain = ReadProfile(inst.DomainProfile(Domain));
  EXPECT_EQ(std::count(domain.begin(), domain.end(), Entry{"bob", "Password", "stale"}), 0);

  // Once finished, a further run has nothing to do.
  RunResult again = TestSupport::Run(KESTRIN_BIN, {}, tmp.str(), "");
  EXPECT_EQ(again.out, Intro + NothingToDo + "\nConfigured domains: " + Domain + "\n");
}

// Partial copies carry the conversion's mark, kept in its record: a rerun
// sweeps the copies of that mark that a killed run left, in a mail
// directory renamed whole and in one moved in part, and no user's file that
// only looks like one. A record without a mark, or with one that is not
// 32 lower-case hex digits, gets a new one; files of the other mark are then
// nobody's copies and stay.
TEST_P(Resume, ARerunSweepsItsOwnPartialCopiesAndNoUsersFile) {
  const std::string mark = "0123456789abcdef0123456789abcdef";
  const std::string ours = ".kestrin-partial-" + mark + "-";
  const std::vector<std::string> lookalikes = {".kestrin-partial-x", ".kestrin-partial-.hidden",
                                               ".kestrin-partial-" + std::string(32, 'f') + "-.hidden"};
  struct Case {
    const char *what;
    std::string recorded;
    bool swept;
  } cases[] = {
      {"the record's mark", mark, true},
      {"a record without a mark", "", false},
      {"a record with a broken mark", "0123456789ABCDEF0123456789ABCDEF", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 4);
    for (const std::string &n : lookalikes)
      for (const char *at : {"alice", "bob", "bob/INBOX"})
        WriteFile(inst.MailDir() / at / n, "mail " + n);
    inst.mail = TreeFiles(inst.MailDir());
    StopHalfWay(inst, Domain);
    WriteRecord(inst, Domain, UsersOf(inst), "converting", nullptr, c.recorded);
    // What killed copies left: in alice's directory, renamed whole, and in
    // bob's, moved in part.
    const fs::path dom = inst.DomainDir(Domain);
    const std::vector<fs::path> leftovers = {dom / "alice" / (ours + ".hidden"), dom / "bob" / (ours + ".hidden"),
                                             dom / "bob/INBOX" / (ours + "msg1.eml")};
    for (const fs::path &p : leftovers)
      WriteFile(p, "cut sh");

    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, dir.str(), "");
    EXPECT_TRUE(Says(r, ResumeLine(Domain, 3))) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Errors(r), std::vector<std::string>{});
    EXPECT_EQ(CheckConverted(inst, Domain), "");
    for (const fs::path &p : leftovers)
      EXPECT_EQ(fs::exists(p), !c.swept) << p;
    RunResult kept = TestSupport::Run(
        PROFSTORE_BIN, {"get", "--form", "text", "Tolvar.kestrin", "Conversion", "PartialMark"}, dir.str());
    EXPECT_EQ(kept.status, 0) << kept.err;
    if (c.swept) {
      EXPECT_EQ(kept.out, "\"" + mark + "\"\n");
    } else {
      EXPECT_EQ(kept.out.size(), 35u) << kept.out;
      EXPECT_EQ(kept.out.find_first_not_of("0123456789abcdef", 1), 33u) << kept.out;
    }
  }
}

// The window in which "Local" is in both profiles: the rerun keeps the list
// the earlier run wrote, names of the master in other letter case included,
// and lists nothing twice.
TEST_P(Resume, ALocalListAlreadyWrittenIsNotWrittenAgain) {
  Installation inst = MakeOrdered(tmp.path(), text(), 3, SysAt::First);
  RunResult first = Convert(inst);
  ASSERT_EQ(first.status, 0) << first.out;
  const EndState finished = TakeEnd(inst, Domain);
  const std::vector<std::string> local = DomainLocal(inst, Domain);

  // A run killed after the list was written and before it left the master.
  RunResult put = TestSupport::Run(PROFSTORE_BIN,
                                   {"set", Master(inst), "$SYS", "Local", "\"A.EXAMPLE\\x00b.example\\x00\\x00\""},
                                   tmp.str());
  ASSERT_EQ(put.status, 0) << put.err;
  std::string list;
  for (const Entry &e : ReadProfile(inst.DomainProfile(Domain)))
    if (e.app == "$SYS" && e.key == "Local")
      list = e.value;
  WriteRecord(inst, Domain, UsersOf(inst), "converting", &list);
  RunResult r = TestSupport::Run(KESTRIN_BIN, {}, tmp.str(), "");
  EXPECT_TRUE(Says(r, ResumeLine(Domain, 0))) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(DomainLocal(inst, Domain), local);
  EXPECT_EQ(Differences(TakeEnd(inst, Domain), finished), "");
}

// A master that is not one of our unfinished conversions is left alone, and
// the operator is told what it still holds.
TEST_P(Resume, NothingToDoNamesTheDomainsAndWhatIsLeft) {
  struct Case {
    const char *what;
    std::string domains;   ///< the "Domains" value
    bool makeDirectory;    ///< the first domain's directory exists
    std::string names;     ///< the domains as the second line names them
  };
  const std::vector<Case> cases = {
      {"two domains", StringList({"example.com", "example.org"}), true, "example.com, example.org"},
      {"one domain without its directory", StringList({"example.com"}), false, "example.com"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 2);
    ASSERT_TRUE(WriteProfile(inst.MasterPath(),
                             {{"$SYS", "MultiDomainEnabled", std::string(1, '\1')}, {"$SYS", "Domains", c.domains}}));
    if (c.makeDirectory)
      fs::create_directories(inst.DomainDir(Domain));
    const std::string before = ReadFile(inst.MasterPath());
    const auto tree = TreeFiles(inst.MailDir());

    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, dir.str(), "example.com\n");
    EXPECT_EQ(r.out, Intro + NothingToDo + "\nConfigured domains: " + c.names +
                         "\nStill in the master profile: alice, bob, $SYS IMAPForNewUsers, $SYS Local\n")
        << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(ReadFile(inst.MasterPath()), before) << c.what;
    EXPECT_EQ(TreeFiles(inst.MailDir()), tree) << c.what;
    EXPECT_FALSE(fs::exists(inst.DomainProfile(Domain))) << c.what;
  }
}

TEST_P(Resume, ASecondConversionRefusesWhileOneRuns) {
  Installation inst = MakeInstallation(tmp.path(), text(), 3);
  AtPrompt first(tmp.path());
  const std::string before = ReadFile(inst.MasterPath());

  RunResult second = TestSupport::Run(KESTRIN_BIN, {}, tmp.str(), "example.org\n");
  EXPECT_EQ(second.out, Intro);
  EXPECT_EQ(second.err, "ERROR: Another conversion is running\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(ReadFile(inst.MasterPath()), before);
  EXPECT_EQ(TreeFiles(inst.MailDir()), inst.mail);

  RunResult r = first.Answer(Domain);
  // Without a terminal, only the lines of the conversion itself.
  EXPECT_EQ(r.out, Intro + "Enter your domain name > example.com\n" + Finished + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(CheckConverted(inst, Domain), "");
}

// The operator answered long after the prompt, and meanwhile the master was
// converted by other means (here: replaced by one that says so). The late
// answer changes nothing, and "Domains" keeps the other domain.
TEST_P(Resume, ARunWaitingAtItsPromptSeesTheMasterAsItIsNow) {
  Installation inst = MakeInstallation(tmp.path(), text(), 3);
  AtPrompt waiting(tmp.path());

  const fs::path side = tmp.path() / ("side" + inst.MasterPath().extension().string());
  const std::string domains = "other.example" + std::string(2, '\0');
  ASSERT_TRUE(WriteProfile(side, {{"$SYS", "MailRoot", inst.mailRoot + std::string(1, '\0')},
                                  {"$SYS", "MultiDomainEnabled", std::string(1, '\1')},
                                  {"$SYS", "Domains", domains}}));
  fs::rename(side, inst.MasterPath());
  const std::string converted = ReadFile(inst.MasterPath());

  RunResult r = waiting.Answer(Domain);
  EXPECT_EQ(r.out, Intro + "Enter your domain name > example.com\n" + NothingToDo + "\nConfigured domains: other.example\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(inst.MasterPath()), converted);
  EXPECT_EQ(TreeFiles(inst.MailDir()), inst.mail);
  EXPECT_FALSE(fs::exists(inst.DomainDir(Domain)));
}

// The README's two ways to put right a domain name mistyped at the prompt:
// rename the domain directory and set "Domains" with the profile tool, then
// run again; or run again to finish under the wrong name, then rename and
// set "Domains".
TEST_P(Resume, AMistypedDomainIsPutRightAsTheReadmeSays) {
  const std::string typo = "exmaple.com";
  for (bool finishFirst : {false, true}) {
    SCOPED_TRACE(finishFirst ? "finish, then rename" : "rename, then finish");
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 4);
    StopHalfWay(inst, typo);
    const std::string master = inst.MasterPath().filename().string();
    auto rename = [&] {
      fs::rename(inst.DomainDir(typo), inst.DomainDir(Domain));
      RunResult set = TestSupport::Run(PROFSTORE_BIN, {"set", master, "$SYS", "Domains", "\"" + Domain + "\\x00\\x00\""},
                                       dir.str());
      ASSERT_EQ(set.status, 0) << set.err;
      RunResult record = TestSupport::Run(
          PROFSTORE_BIN, {"set", "--form", "text", "Tolvar.kestrin", "Conversion", "Domain", "\"" + Domain + "\""},
          dir.str());
      ASSERT_EQ(record.status, 0) << record.err;
    };
    if (!finishFirst)
      rename();
    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, dir.str(), "");
    EXPECT_TRUE(Says(r, ResumeLine(finishFirst ? typo : Domain, 3))) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    if (finishFirst)
      rename();
    EXPECT_EQ(CheckConverted(inst, Domain), "");
    EXPECT_FALSE(fs::exists(inst.DomainDir(typo)));
  }
}

// On a terminal, a line before the first change says what is converted and
// one at the end sums up, both on standard error.
TEST(ResumeOnTerminal, TwoLinesSayWhatIsConvertedAndHowItWent) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), false, 3);
  const std::string command = "cd '" + dir.str() + "' && exec " + KESTRIN_BIN;
  PtySupport::PtyResult r = PtySupport::RunOnPty("/bin/sh", {"-c", command}, 25, 80, [](int master, std::string &out) {
    if (PtySupport::WaitForOutput(master, out, "Enter your domain name > ")) {
      const std::string line = Domain + "\r";
      if (::write(master, line.data(), line.size()) < 0)
        return;
    }
    PtySupport::WaitForOutput(master, out, Finished);
  });
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string start = "Converting 3 users of Tolvar.INI from the mail root " + inst.mailRoot +
                            " into the domain directory " + inst.mailRoot + Domain + "/";
  EXPECT_NE(r.output.find(start), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Moved 3 of 3 users and 3 mail directories; 0 errors."), std::string::npos) << r.output;
  EXPECT_EQ(CheckConverted(inst, Domain), "");
}

} // namespace
