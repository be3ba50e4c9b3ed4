/*
 * Runs the probe program as a process of its own, with a sample library beside it, on the library
 * path or nowhere, and checks how the trap handler is loaded, installed and used. The probe's
 * findings are read from its standard output through Value, the library's messages from its
 * standard error. A separate process is needed because several cases end in a fatal signal, which
 * shows up as status 128 plus the signal number.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The probe reports what the trap hook found as key=value lines.
std::string Value(const TestSupport::RunResult &r, const std::string &key) {
  // The "=" is part of the match, so "chain" does not pick up the "chainafter" line. The first
  // matching line wins, and a key that was never printed stays distinct from one with an empty
  // value.
  for (const std::string &line : TestSupport::Lines(r.out))
    if (line.rfind(key + "=", 0) == 0)
      return line.substr(key.size() + 1);
  return "<missing>";
}

// A copy of the probe in a directory of its own, with a library beside it
// when one is given.
struct ProbeDir {
  TestSupport::TempDir dir;
  std::string probe;
  // The probe is copied so that the directory of its executable holds just what the case puts
  // there. Whichever library is given, it gets the one name the probe looks for.
  explicit ProbeDir(const char *library) {
    probe = (dir.path() / "consoleprobe").string();
    fs::copy_file(CONSOLEPROBE_BIN, probe);
    if (library)
      fs::copy_file(library, dir.path() / "EXCEPTQ.DLL");
  }
};

} // namespace

TEST(Exceptq, WithNoLibraryAnywhereStartUpCompletesWithoutTheHandler) {
  ProbeDir d(nullptr);
  auto r = TestSupport::Run(d.probe, {"install"}, d.dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Value(r, "loaded"), "0");
  EXPECT_EQ(Value(r, "install"), "0");
  EXPECT_EQ(Value(r, "chain"), "0");
  EXPECT_EQ(r.err, "");
}

TEST(Exceptq, TheLibraryBesideTheExecutableIsFoundByItsFullPath) {
  ProbeDir d(SAMPLE_EXCEPTQ);
  TestSupport::TempDir elsewhere; // the current directory plays no part
  auto r = TestSupport::Run(d.probe, {"install"}, elsewhere.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Value(r, "loaded"), "1");
  EXPECT_EQ(Value(r, "install"), "1");
  EXPECT_EQ(Value(r, "chain"), "1");      // the record heads the thread's chain
  EXPECT_EQ(Value(r, "chainafter"), "0"); // and leaves it on uninstall
  // The identification is always the program's own name and version.
  EXPECT_NE(r.err.find("EXCEPTQ: installed for thread 1, options \"IV\", id \"Tolvar 2.87-0011\""),
            std::string::npos)
      << r.err;
}

TEST(Exceptq, TheLibraryIsFoundOnTheLibraryPathFirst) {
  const char *old = std::getenv("LD_LIBRARY_PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("LD_LIBRARY_PATH", TEST_LIB_DIR, 1);
  TestSupport::TempDir dir;
  auto r = TestSupport::Run(CONSOLEPROBE_BIN, {"install"}, dir.str());
  // Restored before the first ASSERT, which would leave the test early and let the changed path
  // reach later ones.
  if (old)
    ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  else
    ::unsetenv("LD_LIBRARY_PATH");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Value(r, "loaded"), "1");
  EXPECT_EQ(Value(r, "install"), "1");
}

TEST(Exceptq, ALibraryWithoutTheEntryPointIsUnloadedAgain) {
  ProbeDir d(NOENTRY_EXCEPTQ);
  auto r = TestSupport::Run(d.probe, {"install"}, d.dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  // A library that lacks the entry point must count as no library at all, unlike one that merely
  // refuses, which stays loaded.
  EXPECT_EQ(Value(r, "loaded"), "0");
  EXPECT_EQ(Value(r, "install"), "0");
}

TEST(Exceptq, AfterOneRefusalTheLibraryIsNotAskedAgain) {
  ProbeDir d(SAMPLE_EXCEPTQ);
  // Without "I" the sample library refuses; the probe then asks with "IV".
  auto r = TestSupport::Run(d.probe, {"install", "V"}, d.dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Value(r, "loaded"), "1");
  EXPECT_EQ(Value(r, "install"), "0");
  // "IV" is accepted when asked first, as an earlier test shows, so 0 here means the refusal was
  // remembered.
  EXPECT_EQ(Value(r, "again"), "0");
  EXPECT_EQ(r.err, "");
}

TEST(Exceptq, OptionsAreCutSoThatTheyKeepTheirTerminator) {
  ProbeDir d(SAMPLE_EXCEPTQ);
  auto r = TestSupport::Run(d.probe, {"install", "IV3456789abcdefghij"}, d.dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Value(r, "install"), "1");
  // Of the 19 characters given 15 arrive, which leaves the sixteenth place for the terminator.
  EXPECT_NE(r.err.find("options \"IV3456789abcdef\", id \"Tolvar 2.87-0011\""), std::string::npos) << r.err;
}

TEST(Exceptq, ATrapInATaskIsReportedAndEndsTheProgram) {
  struct Case {
    const char *how;
    int status;
    const char *signal;
  };
  for (const Case &c : {Case{"segv", 128 + 11, "SIGSEGV (signal 11) at address 0x8"},
                        Case{"ill", 128 + 4, "SIGILL (signal 4) at address 0x0"}}) {
    ProbeDir d(SAMPLE_EXCEPTQ);
    auto r = TestSupport::Run(d.probe, {"trap", c.how}, d.dir.str());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(std::string("Trap in Tolvar 2.87-0011: thread 2, ") + c.signal), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Backtrace:\n"), std::string::npos);
    // The probe must not get as far as printing this line, report or no report.
    EXPECT_EQ(Value(r, "survived"), "<missing>");
  }
}

TEST(Exceptq, TheMainThreadAndThreadsWithoutTheLibraryGetNoReport) {
  // Two separate cases: the library is there but the main thread traps, or a task traps with no
  // library. The cast gives both list elements one type, which a bare nullptr would not.
  for (const char *library : {SAMPLE_EXCEPTQ, static_cast<const char *>(nullptr)}) {
    ProbeDir d(library);
    auto r = TestSupport::Run(d.probe, {"trap", library ? "main" : "segv"}, d.dir.str());
    // The signal still ends the process with 128 + 11 = 139; only the report is absent.
    EXPECT_EQ(r.status, 128 + 11);
    EXPECT_EQ(r.err.find("Trap in"), std::string::npos) << r.err;
  }
}
