// What the converter says and where: the dialogue (end of input, a piped
// name, a name not confirmed on a terminal, an interrupt at the prompt),
// output that cannot be written, errors with the system's reason on
// standard error, and the words of counts and warnings.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "PtySupport.h"
#include "Resume.h"

using namespace Faults;

namespace {

const std::string Prompt = "Enter your domain name > ";

class Messages : public ::testing::TestWithParam<bool> {
protected:
  bool text() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothForms, Messages, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

/// The installation as it can be compared before and after a run.
std::map<std::string, std::string> Look(const Installation &inst) { return TreeSnapshot(inst.dir); }

// Each situation: how the converter is started, what it must say on which
// stream, its exit status, and whether the installation may change.
TEST_P(Messages, EachSituationSaysWhatOnWhichStream) {
  struct Case {
    const char *what;
    std::string input;
    std::function<void()> inChild; ///< redirections made before the program starts
    int status;
    std::string out, err; ///< texts each stream must hold ("" for none asked)
    std::string notOut;   ///< a text standard output must not hold
    bool changes;
  };
  auto toFull = [] {
    int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, 1) < 0)
      throw std::runtime_error("no /dev/full");
  };
  auto toClosedPipe = [] {
    int p[2];
    if (::pipe(p) != 0 || ::close(p[0]) != 0 || ::dup2(p[1], 1) < 0)
      throw std::runtime_error("no pipe");
  };
  const std::vector<Case> cases = {
      {"end of input at the prompt", "", {}, 1, Prompt + "\n",
       "Cancelled: no domain name was given (end of input); nothing has been changed.\n", "ERROR", false},
      {"a name from a pipe is echoed", Domain + "\n", {}, 0, Prompt + Domain + "\nFinished.", "", "", true},
      {"a last line without its line end, from a pipe", Domain, {}, 0, Prompt + Domain + "\nFinished.", "", "", true},
      {"a bad name: the error and its reason on standard error", "a..b\n", {}, 1, Prompt + "a..b\n",
       "ERROR: Invalid domain name\n\"a..b\": a label is empty (a dot at the start, or two dots in a row)\n", "ERROR",
       false},
      {"standard output on a full disk", Domain + "\n", toFull, 1, "",
       "ERROR: Cannot write to standard output; nothing has been changed", "", false},
      {"standard output a closed pipe", Domain + "\n", toClosedPipe, 1, "",
       "ERROR: Cannot write to standard output; nothing has been changed", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Installation inst = MakeInstallation(dir.path(), text(), 2);
    const auto before = Look(inst);
    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, inst.dir.string(), c.input, c.inChild);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (!c.notOut.empty()) {
      EXPECT_EQ(r.out.find(c.notOut), std::string::npos) << r.out;
    }
    if (c.changes) {
      EXPECT_EQ(CheckConverted(inst, Domain), "");
    } else {
      EXPECT_EQ(Look(inst), before);
    }
  }
}

// A dry run whose report cannot be written fails: a script must not take a
// cut report for a whole one.
TEST_P(Messages, ADryRunThatCannotWriteItsReportFails) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), 2);
  RunResult r = TestSupport::Run(KESTRIN_BIN, {"--dry-run"}, inst.dir.string(), Domain + "\n", [] {
    int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, 1) < 0)
      throw std::runtime_error("no /dev/full");
  });
  EXPECT_EQ(r.status, 1) << r.err;
}

// A mail root without its separator: the paths that result are named, in
// the dry run and in the real run alike.
TEST_P(Messages, AMailRootWithoutItsSeparatorIsWarnedAbout) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), 1);
  const std::string root = inst.mailRoot.substr(0, inst.mailRoot.size() - 1);
  ASSERT_TRUE(WriteProfile(inst.MasterPath(), {{"$SYS", "MailRoot", root + std::string(1, '\0')}}));
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--dry-run"}, std::vector<std::string>{}}) {
    RunResult r = TestSupport::Run(KESTRIN_BIN, args, inst.dir.string(), Domain + "\n");
    EXPECT_NE(r.err.find("Warning: MailRoot \"" + root + "\" does not end with a path separator:\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  the domain directory is " + root + Domain + "/\n"), std::string::npos) << r.err;
  }
}

// The system's own reason where it has one, and the stream of errors.
TEST_P(Messages, AnUnwritableDomainDirectoryGivesTheSystemsReason) {
  const std::string why = WhyNotAsNobody();
  if (!why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), 2);
  GiveToNobody(dir.path());
  ASSERT_EQ(::chmod(inst.MailDir().c_str(), 0555), 0);
  RunResult r = TestSupport::Run(KESTRIN_BIN, {}, inst.dir.string(), Domain + "\n", BecomeNobody);
  ::chmod(inst.MailDir().c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: Cannot create the domain directory " + inst.mailRoot + Domain + "/\n" + inst.mailRoot +
                       ": Permission denied\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos);
}

// On a terminal only Enter confirms a name: one cut short by end of input
// (Ctrl-D) is not converted for.
TEST(MessagesOnTerminal, ANameNotConfirmedWithEnterIsNotTaken) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), false, 2);
  const auto before = Look(inst);
  const std::string command = "cd '" + dir.str() + "' && exec " + KESTRIN_BIN;
  PtySupport::PtyResult r = PtySupport::RunOnPty("/bin/sh", {"-c", command}, 25, 80, [](int master, std::string &out) {
    if (PtySupport::WaitForOutput(master, out, Prompt)) {
      // "exam", then Ctrl-D twice: the first hands "exam" over without a
      // line end, the second is the end of input.
      const std::string keys = "exam\x04\x04";
      if (::write(master, keys.data(), keys.size()) < 0)
        return;
    }
    PtySupport::WaitForOutput(master, out, "nothing has been changed");
  });
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Cancelled: the name was not confirmed with Enter; nothing has been changed."),
            std::string::npos)
      << r.output;
  EXPECT_EQ(Look(inst), before);
}

// An interrupt at the prompt ends the run at once, with nothing changed and
// the words to say so.
TEST(MessagesOnInterrupt, AnInterruptAtThePromptChangesNothing) {
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), true, 2);
  const auto before = Look(inst);
  RunResult r = TestSupport::Run(KESTRIN_BIN, {}, inst.dir.string(), "", [] {
    // Standard input that stays open, and a helper that interrupts the
    // program once it waits at its prompt.
    int in[2];
    if (::pipe(in) != 0 || ::dup2(in[0], 0) < 0)
      throw std::runtime_error("no pipe");
    pid_t program = ::getpid();
    if (::fork() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ::kill(program, SIGINT);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ::_exit(0);
    }
  });
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Interrupted: nothing has been changed."), std::string::npos) << r.err;
  EXPECT_EQ(Look(inst), before);
}

} // namespace

namespace {

// A master the user may not read: refused before the prompt, with the
// system's reason on standard error, and nothing changed.
TEST_P(Messages, AnUnreadableMasterGivesTheSystemsReason) {
  const std::string why = WhyNotAsNobody();
  if (!why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  Installation inst = MakeInstallation(dir.path(), text(), 2);
  GiveToNobody(dir.path());
  ASSERT_EQ(::chmod(inst.MasterPath().c_str(), 0), 0);
  const auto before = Look(inst);
  RunResult r = TestSupport::Run(KESTRIN_BIN, {}, inst.dir.string(), Domain + "\n", BecomeNobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find(Prompt), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("ERROR: Cannot read the INI file\n" + inst.MasterPath().filename().string() +
                       ": cannot open: Permission denied\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Look(inst), before);
}

} // namespace
