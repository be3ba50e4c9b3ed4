/*
 * Checks the screen grid by calling VioKbd directly and the keyboard by running the console probe
 * as a child, since raw mode and echo have to be seen from outside. The screen tests share the one
 * grid in this process, so each sets its terminal size before writing. The key tests feed the
 * probe through a pipe or a pseudo-terminal and read its key=value lines; on the pseudo-terminal
 * they also look at the terminal's state after the probe has ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>

#include "DosCalls.h"
#include "PtySupport.h"
#include "TestSupport.h"
#include "VioKbd.h"

using namespace VioKbd;

namespace {

// The process type decides whether written rows go to standard error, which the test of that
// output depends on.
bool Detached() {
  DosCalls::PIB *pib = nullptr;
  DosCalls::DosGetInfoBlocks(nullptr, &pib);
  return pib->type == DosCalls::PT_DETACHED;
}

// Covers the whole grid from the top left corner, which also gives every cell a known attribute. A
// mode of 0 by 0 falls back to 25 by 80, the size the grid itself takes then.
void Fill(char c, CARD8 attribute) {
  VIOMODEINFO mode{};
  mode.cb = sizeof mode;
  VioGetMode(&mode, 0);
  CARD16 rows = mode.row ? mode.row : 25, cols = mode.col ? mode.col : 80;
  VioWrtNCell(Cell{c, attribute}, static_cast<CARD16>(rows * cols), 0, 0, 0);
}

} // namespace

TEST(VioKbd, ModeIsTheTerminalsSizeAndTheGridFollowsIt) {
  TestSetTerminalSize(3, 10);
  VIOMODEINFO mode{};
  mode.cb = sizeof mode;
  ASSERT_EQ(VioGetMode(&mode, 0), DosCalls::NO_ERROR);
  EXPECT_EQ(mode.row, 3);
  EXPECT_EQ(mode.col, 10);
  EXPECT_EQ(ScreenRow(2).size(), 10u);
  EXPECT_EQ(ScreenRow(3), ""); // past the last row

  // A terminal that tells no size: the mode says so, the grid stays usable.
  TestSetTerminalSize(0, 0);
  ASSERT_EQ(VioGetMode(&mode, 0), DosCalls::NO_ERROR);
  EXPECT_EQ(mode.row, 0);
  EXPECT_EQ(ScreenRow(24).size(), 80u);

  // The caller states the structure's size in cb, and one too small for the fields is refused.
  VIOMODEINFO tooShort{};
  tooShort.cb = 4;
  EXPECT_EQ(VioGetMode(&tooShort, 0), DosCalls::ERROR_INVALID_PARAMETER);
}

TEST(VioKbd, CharactersKeepTheAttributesAndContinueOnTheNextRows) {
  TestSetTerminalSize(3, 10);
  Fill('.', 0x1F);
  ASSERT_EQ(VioWrtCharStr("abcdefghijkl", 12, 0, 5, 0), DosCalls::NO_ERROR);
  // Five of the twelve characters fit in columns 5 to 9; the other seven go on at the start of row
  // 1.
  EXPECT_EQ(ScreenRow(0), ".....abcde");
  EXPECT_EQ(ScreenRow(1), "fghijkl...");
  EXPECT_EQ(ScreenCell(0, 5).attribute, 0x1F);
  // Only cb characters count, and the end of the screen stops the write.
  VioWrtCharStr("XYZW", 2, 2, 0, 0);
  VioWrtCharStr("12345", 5, 2, 8, 0);
  EXPECT_EQ(ScreenRow(2), "XY......12");
  EXPECT_EQ(VioWrtCharStr("x", 1, 3, 0, 0), DosCalls::ERROR_INVALID_PARAMETER);

  // A repeated cell writes the attribute too and runs on over rows.
  VioWrtNCell(Cell{'#', 0x4E}, 12, 1, 5, 0);
  // The twelve cells take columns 5 to 9 of row 1 and 0 to 6 of row 2, so column 6 has the new
  // attribute and column 7 is the first to keep the old one.
  EXPECT_EQ(ScreenRow(1), "fghij#####");
  EXPECT_EQ(ScreenRow(2), "#######.12");
  EXPECT_EQ(ScreenCell(2, 6).attribute, 0x4E);
  EXPECT_EQ(ScreenCell(2, 7).attribute, 0x1F);
}

TEST(VioKbd, ScrollUpMovesOnlyTheRectangle) {
  TestSetTerminalSize(4, 6);
  // Each row is filled with its own digit, so the results show which row a cell came from.
  for (CARD16 r = 0; r < 4; ++r) {
    std::string row(6, static_cast<char>('0' + r));
    VioWrtCharStr(row, 6, r, 0, 0);
  }
  // The rectangle is rows 1 to 3, columns 2 to 4. Its cells move up one row, its last row is
  // filled with the given cell, and the digits outside it stay.
  ASSERT_EQ(VioScrollUp(1, 2, 3, 4, 1, Cell{' ', 0x07}, 0), DosCalls::NO_ERROR);
  EXPECT_EQ(ScreenRow(0), "000000");
  EXPECT_EQ(ScreenRow(1), "112221");
  EXPECT_EQ(ScreenRow(2), "223332");
  EXPECT_EQ(ScreenRow(3), "33   3");
  // Past the edge means the edge; more lines than the height clear it.
  ASSERT_EQ(VioScrollUp(0, 0, 0xFFFF, 0xFFFF, 9, Cell{'-', 0x07}, 0), DosCalls::NO_ERROR);
  for (CARD16 r = 0; r < 4; ++r)
    EXPECT_EQ(ScreenRow(r), "------");
  // A top row below the bottom row is an error, unlike an edge that is too large.
  EXPECT_EQ(VioScrollUp(3, 0, 2, 5, 1, Cell{' ', 0x07}, 0), DosCalls::ERROR_INVALID_PARAMETER);
}

TEST(VioKbd, DetachedRowsThatWereWrittenGoToStandardErrorWhenTheCursorMoves) {
  if (!Detached())
    GTEST_SKIP() << "standard output or error is a terminal here";
  TestSetTerminalSize(25, 80);
  ::testing::internal::CaptureStderr();
  // Nothing moves the cursor until both rows are written, so the first move has to bring out the
  // two together, in row order and without the blanks that pad them to 80 columns.
  VioWrtCharStr("first line", 10, 4, 0, 0);
  VioWrtCharStr("second", 6, 5, 0, 0);
  VioSetCurPos(6, 0, 0);
  VioSetCurPos(7, 0, 0); // nothing new was written
  VioWrtCharStr("scrolled away", 13, 24, 0, 0);
  VioScrollUp(0, 0, 24, 79, 1, Cell{' ', 0x07}, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first line\nsecond\nscrolled away\n");
  // Neither the write to row 24 nor the scroll moved the cursor; it is where the last VioSetCurPos
  // put it.
  CARD16 row = 0, col = 0;
  VioGetCurPos(row, col, 0);
  EXPECT_EQ(row, 7);
  EXPECT_EQ(col, 0);
}

TEST(VioKbd, KeysFromAStandardInputThatIsNoTerminal) {
  TestSupport::TempDir dir;
  // Three keys are asked for but two bytes are sent, so the third read meets the end of input. The
  // number after the slash is the return code. echo=0 follows here from standard input being no
  // terminal.
  auto r = TestSupport::Run(CONSOLEPROBE_BIN, {"keys", "3"}, dir.str(), "a\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // End of input gives a carriage return, so that a line reader ends.
  EXPECT_EQ(TestSupport::Lines(r.out),
            (std::vector<std::string>{"key=97/0", "key=10/0", "key=13/38", "echo=0"}));
}

TEST(VioKbd, KeysFromATerminalAreNotEchoedAndTheModeComesBack) {
  auto r = PtySupport::RunOnPty(CONSOLEPROBE_BIN, {"keys", "2"}, 25, 80, [](int master, std::string &output) {
    for (char key : {'x', 'y'}) {
      // A key sent before raw mode is on would be echoed by the terminal itself, so each one waits
      // for the mode and then for its answer.
      ASSERT_TRUE(PtySupport::WaitForRawMode(master));
      ASSERT_EQ(::write(master, &key, 1), 1);
      ASSERT_TRUE(PtySupport::WaitForOutput(master, output, "key=" + std::to_string(int(key))));
    }
  });
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("key=120/0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("key=121/0"), std::string::npos) << r.output;
  // Echo stays off while the program runs, and comes back when it ends.
  EXPECT_NE(r.output.find("echo=0"), std::string::npos) << r.output;
  // No echo: the only "y"s are those of the two "key=" lines.
  EXPECT_EQ(r.output.find('x'), std::string::npos) << r.output;
  // The key names are printed as numbers, so a typed letter can appear in the output only by echo,
  // apart from the "y" in "key".
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), 'y'), 2) << r.output;
  EXPECT_TRUE(r.echoAfter);
  EXPECT_TRUE(r.canonicalAfter);
}

TEST(VioKbd, KeysTypedAheadBetweenTwoReadsAreNotEchoed) {
  auto r = PtySupport::RunOnPty(CONSOLEPROBE_BIN, {"keys", "3"}, 25, 80, [](int master, std::string &output) {
    ASSERT_TRUE(PtySupport::WaitForRawMode(master));
    // All three keys arrive at once, so two of them are waiting while the probe prints between its
    // reads. The letters were chosen so that none occurs in the probe's own output. 114 is the
    // code of "r", the last one.
    ASSERT_EQ(::write(master, "pqr", 3), 3);
    ASSERT_TRUE(PtySupport::WaitForOutput(master, output, "key=114"));
  });
  ASSERT_EQ(r.status, 0) << r.output;
  for (char c : {'p', 'q', 'r'})
    EXPECT_EQ(r.output.find(c), std::string::npos) << c << " echoed: " << r.output;
  EXPECT_TRUE(r.echoAfter);
}

TEST(VioKbd, ALineReadThroughTheRunTimeGetsTheEchoBack) {
  auto r = PtySupport::RunOnPty(CONSOLEPROBE_BIN, {"keysthenline"}, 25, 80, [](int master, std::string &output) {
    ASSERT_TRUE(PtySupport::WaitForRawMode(master));
    ASSERT_EQ(::write(master, "k", 1), 1);
    ASSERT_TRUE(PtySupport::WaitForOutput(master, output, "key=107"));
    ASSERT_TRUE(PtySupport::WaitForOutput(master, output, "reading"));
    ASSERT_EQ(::write(master, "typed\n", 6), 6);
    ASSERT_TRUE(PtySupport::WaitForOutput(master, output, "line=typed"));
  });
  ASSERT_EQ(r.status, 0) << r.output;
  // The probe prints this after the line has been read, so it shows the state the run-time's read
  // left behind.
  EXPECT_NE(r.output.find("echo=1"), std::string::npos) << r.output;
  // The terminal itself echoed the line typed in line mode.
  EXPECT_NE(r.output.find("typed\r\n"), std::string::npos) << r.output;
}

TEST(VioKbd, AFatalStopWhileWaitingForAKeyRestoresTheTerminal) {
  // The probe's main task waits until echo is off, which shows that the reading task is in raw
  // mode, and then stops the program. That read never returns, so the terminal must be restored on
  // the way out of the stop.
  auto r = PtySupport::RunOnPty(CONSOLEPROBE_BIN, {"stopreading"}, 25, 80);
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("Stopped while reading"), std::string::npos) << r.output;
  EXPECT_TRUE(r.echoAfter);
  EXPECT_TRUE(r.canonicalAfter);
}
