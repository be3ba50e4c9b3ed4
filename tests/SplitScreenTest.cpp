#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DosCalls.h"
#include "PtySupport.h"
#include "SplitScreen.h"
#include "VioKbd.h"

using namespace SplitScreen;

namespace {

// In-process, the screen is the detached one: 80 x 25, in memory only.
class SplitScreenTest : public ::testing::Test {
protected:
  void SetUp() override {
    DosCalls::PIB *pib = nullptr;
    DosCalls::DosGetInfoBlocks(nullptr, &pib);
    if (pib->type != DosCalls::PT_DETACHED)
      GTEST_SKIP() << "standard output or error is a terminal here";
    Initialise();
    SetBoundary(0, 0);
    ClearScreen();
  }

  static std::string Row(CARD32 r) { return VioKbd::ScreenRow(static_cast<CARD16>(r)); }

  static std::string Padded(const std::string &s) { return s + std::string(80 - s.size(), ' '); }

  static std::pair<int, int> Cursor() {
    CARD16 row = 0, col = 0;
    VioKbd::VioGetCurPos(row, col, 0);
    return {row, col};
  }
};

std::string Letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += static_cast<char>('a' + i % 26);
  return s;
}

} // namespace

TEST_F(SplitScreenTest, LongStringsWrapWithTheHangingIndent) {
  SetBoundary(0, 4);
  SetCursor(5, 0);
  std::string text = Letters(200);
  WriteString(text);
  EXPECT_EQ(Row(5), text.substr(0, 80));
  EXPECT_EQ(Row(6), "    " + text.substr(80, 76));
  EXPECT_EQ(Row(7), Padded("    " + text.substr(156, 44)));
  EXPECT_EQ(Cursor(), std::make_pair(7, 0)); // writing leaves the visible cursor alone
  WriteString("X"); // CurrentColumn is 48
  EXPECT_EQ(Row(7)[48], 'X');
}

TEST_F(SplitScreenTest, AFullLineEndsOnlyWhenThereIsMoreToWrite) {
  SetBoundary(0, 4);
  SetCursor(2, 0);
  WriteString(Letters(80));
  WriteString("");
  EXPECT_EQ(Cursor(), std::make_pair(2, 0)); // the empty write did not end the line
  EXPECT_EQ(Row(3), Padded(""));
  WriteChar('Y');
  EXPECT_EQ(Cursor(), std::make_pair(3, 0));
  EXPECT_EQ(Row(3), Padded("    Y"));
  // A text ends at its first NUL.
  const char withNul[] = {'a', 'b', '\0', 'c'};
  WriteString(withNul);
  EXPECT_EQ(Row(3), Padded("    Yab"));
}

TEST_F(SplitScreenTest, TopPartRestartsAtRowZeroAndOnlyTheBottomPartScrolls) {
  SetBoundary(10, 0);
  for (CARD32 r = 0; r < 25; ++r)
    WriteStringAt(r, 0, "row " + std::to_string(r));
  EXPECT_EQ(Cursor(), std::make_pair(10, 0));

  SetCursor(9, 0);
  WriteLn();
  EXPECT_EQ(Cursor(), std::make_pair(0, 0));

  SetCursor(24, 0);
  WriteLn();
  EXPECT_EQ(Cursor(), std::make_pair(24, 0));
  for (CARD32 r = 0; r < 10; ++r)
    EXPECT_EQ(Row(r), Padded("row " + std::to_string(r)));
  for (CARD32 r = 10; r < 24; ++r)
    EXPECT_EQ(Row(r), Padded("row " + std::to_string(r + 1)));
  EXPECT_EQ(Row(24), Padded(""));
  EXPECT_EQ(VioKbd::ScreenCell(24, 0).attribute, 7);

  // A long text that starts on the last row scrolls once per continuation.
  WriteString(Letters(100));
  EXPECT_EQ(Row(23), Letters(80));
  EXPECT_EQ(Row(24), Padded(Letters(100).substr(80)));
  EXPECT_EQ(Row(9), Padded("row 9"));
}

TEST_F(SplitScreenTest, ClearScreenClearsTheTopPartTooAndGoesToTheBoundary) {
  SetBoundary(10, 0);
  VioKbd::VioWrtNCell(VioKbd::Cell{'#', 0x1E}, 80 * 25, 0, 0, 0);
  ClearScreen();
  for (CARD32 r = 0; r < 25; ++r)
    EXPECT_EQ(Row(r), Padded(""));
  EXPECT_EQ(VioKbd::ScreenCell(0, 0).attribute, 7);
  EXPECT_EQ(VioKbd::ScreenCell(24, 79).attribute, 7);
  EXPECT_EQ(Cursor(), std::make_pair(10, 0));
  WriteString("here");
  EXPECT_EQ(Row(10), Padded("here"));
}

TEST_F(SplitScreenTest, NumbersInDecimal) {
  struct Case {
    bool isInt;
    long long value;
    const char *text;
  };
  const Case cases[] = {{true, -2147483648LL, "-2147483648"}, {true, 2147483647, "2147483647"}, {true, -7, "-7"},
                        {true, 0, "0"},                      {false, 0, "0"},                  {false, 4294967295LL, "4294967295"}};
  for (const Case &c : cases) {
    SetCursor(3, 0);
    VioKbd::VioWrtNCell(VioKbd::Cell{' ', 7}, 80, 3, 0, 0);
    if (c.isInt)
      WriteInt(static_cast<INT32>(c.value));
    else
      WriteCard(static_cast<CARD32>(c.value));
    EXPECT_EQ(Row(3), Padded(c.text)) << c.value;
  }
}

TEST_F(SplitScreenTest, WriteStringAtLeavesThePositionAlone) {
  SetCursor(12, 3);
  WriteStringAt(20, 70, "0123456789ABCDEF"); // runs on into the next row by itself
  EXPECT_EQ(Row(20).substr(70), "0123456789");
  EXPECT_EQ(Row(21).substr(0, 6), "ABCDEF");
  EXPECT_EQ(Cursor(), std::make_pair(12, 3));
  WriteString("p");
  EXPECT_EQ(Row(12)[3], 'p');
}

TEST_F(SplitScreenTest, DetachedLinesAlsoGoToStandardError) {
  SetBoundary(0, 2);
  ::testing::internal::CaptureStderr();
  WriteString("Mutex");
  WriteString(" semaphore error ");
  WriteCard(105);
  WriteLn();
  WriteString(Letters(90));
  WriteLn();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Mutex semaphore error 105\n" + Letters(80) + "\n  " + Letters(90).substr(80) + "\n");
}

TEST_F(SplitScreenTest, TheScreenLockIsReentrantForItsOwner) {
  LockScreen();
  LockScreen();
  std::atomic<bool> got{false};
  std::thread other([&] {
    LockScreen();
    got = true;
    UnlockScreen();
  });
  UnlockScreen();
  EXPECT_FALSE(got.load()); // still held once
  UnlockScreen();
  other.join();
  EXPECT_TRUE(got.load());
}

// On a terminal: the screen takes the terminal's size, start-up writes
// nothing to it, standard output still goes to it, and the screen's writes
// reach it by cursor positioning.
TEST(SplitScreenOnTerminal, TakesTheTerminalsSizeAndMirrorsItsWrites) {
  auto r = PtySupport::RunOnPty(CONSOLEPROBE_BIN, {"screen"}, 30, 100);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind("plain output line", 0), 0u) << r.output; // nothing came before it
  EXPECT_NE(r.output.find("notdetached=1"), std::string::npos);
  EXPECT_NE(r.output.find("rows=30\r\ncols=100"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("at=1"), std::string::npos);
  EXPECT_NE(r.output.find("cursor=3,0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\x1b[1;1H\x1b[0mAT"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\x1b[4;1H\x1b[0mFatal-looking line"), std::string::npos) << r.output;
}

TEST(SplitScreenOnTerminal, ATerminalWithoutASizeAllowsNoBoundaryNorPositionedWrites) {
  auto r = PtySupport::RunOnPty(CONSOLEPROBE_BIN, {"screen"}, 0, 0);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("rows=0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("at=0"), std::string::npos) << r.output;
  // The output position stayed at the start: the terminal's last row.
  EXPECT_NE(r.output.find("cursor=24,0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Fatal-looking line"), std::string::npos) << r.output;
}

TEST(SplitScreenOnTerminal, MoreCellsThanTheVideoInterfaceCountsIsARangeError) {
  auto r = PtySupport::RunOnPty(CONSOLEPROBE_BIN, {"clear"}, 300, 300);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("Run-time error: range error in SplitScreen.ClearScreen"), std::string::npos) << r.output;
}

// ---- On a real terminal, tmux ----

namespace {

std::string Shell(const std::string &command) {
  std::string output;
  if (FILE *p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      output.append(buf, n);
    ::pclose(p);
  }
  return output;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line.erase(line.find_last_not_of(' ') + 1); // the terminal does not keep trailing blanks
    lines.push_back(line);
  }
  return lines;
}

// A private tmux server for one test: its own socket, no status line.
class Tmux {
public:
  Tmux() {
    char pattern[] = "/tmp/kestrin-tmux-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::ofstream(dir + "/conf") << "set -g status off\n";
  }
  ~Tmux() {
    Command("kill-server");
    std::filesystem::remove_all(dir);
  }
  std::string Command(const std::string &args) const {
    return Shell("TERM=xterm tmux -S " + dir + "/socket -f " + dir + "/conf " + args);
  }
  std::string dir;
};

bool WaitForFile(const std::string &name) {
  for (int i = 0; i < 400 && !std::filesystem::exists(name); ++i)
    ::usleep(50000);
  return std::filesystem::exists(name);
}

} // namespace

// What the terminal shows must be what the screen holds, above all in the
// top part, when only the bottom part scrolls: with the boundary on the last
// row (a bottom part of one row, which no scroll region can hold), on the
// row above it, and on the first row (the whole screen scrolls).
TEST(SplitScreenOnTerminal, TheTerminalShowsWhatTheScreenHolds) {
  if (Shell("command -v tmux").empty())
    GTEST_SKIP() << "tmux is not installed (Debian package tmux; .ci/run installs it)";
  for (int fromBottom : {0, 1, 7}) {
    SCOPED_TRACE("boundary " + std::to_string(fromBottom) + " rows above the last row");
    Tmux tmux;
    const std::string file = tmux.dir + "/screen";
    const std::string started = tmux.Command("new-session -d -s probe -x 40 -y 8 '" + std::string(CONSOLEPROBE_BIN) +
                                             " split " + std::to_string(fromBottom) + " " + file + "'");
    ASSERT_TRUE(WaitForFile(file)) << started;
    std::ifstream in(file);
    const std::vector<std::string> held = Lines(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(held.size(), 8u);
    ASSERT_EQ(held.back(), "last"); // the probe did what it should
    if (fromBottom < 7) {
      ASSERT_EQ(held[0], "top 0");
    }
    // The terminal may still be taking in the last bytes; wait until it
    // shows the same rows, or show the difference.
    std::vector<std::string> shown;
    for (int i = 0; i < 100 && shown != held; ++i) {
      if (i > 0)
        ::usleep(50000);
      shown = Lines(tmux.Command("capture-pane -p -t probe"));
    }
    EXPECT_EQ(shown, held);
  }
}
