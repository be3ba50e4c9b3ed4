/*
 * Keeps an output position in CurrentRow and CurrentColumn and writes text there through the video
 * calls. Start-up measures the screen and takes the cursor position as the first output position.
 * Strings, characters and numbers all pass through WriteString, which wraps at the right edge and
 * leaves row changes to WriteLn. WriteLn either moves down, returns to the top row or scrolls,
 * depending on FirstBottomRow. These variables are shared by all threads, so a message made of
 * several calls needs the screen lock around the whole of it.
 */
#include "SplitScreen.h"

#include <array>
#include <vector>

#include "DosCalls.h"
#include "LowLevel.h"
#include "Runtime.h"
#include "Strings.h"
#include "VioKbd.h"

namespace SplitScreen {

static bool initialised = false;

static bool ProcessIsNotDetached = false;
static bool SplitEnabled = false;
static CARD32 NoOfColumns = 80;
static CARD32 MaxRowNumber = 24;
static CARD32 CurrentRow = 0;
static CARD32 CurrentColumn = 0;
// With 0 there is no top part, and the whole screen scrolls.
static CARD32 FirstBottomRow = 0;
static CARD32 indent = 0;
static VioKbd::Cell Fill{' ', 7};
static DosCalls::HMTX ScreenAccess = 0;

// The source of the hanging indent.
static constexpr std::array<char, 128> Blanks = [] {
  std::array<char, 128> b{};
  b.fill(' ');
  return b;
}();

static constexpr VioKbd::HVIO DefaultScreen = 0;

// The video interface counts in 16 bits; beyond that is a range error.
static CARD16 Narrow(CARD32 value, const char *where) {
  if (value > 0xFFFF)
    Runtime::Fail("range error", where);
  return static_cast<CARD16>(value);
}

static void DetachCheck() {
  DosCalls::PIB *pib = nullptr;
  DosCalls::DosGetInfoBlocks(nullptr, &pib);
  ProcessIsNotDetached = pib->type != DosCalls::PT_DETACHED;
}

// The screen's own measuring; the module's start-up below calls it.
static void InitialiseScreen() {
  CARD16 startRow = 0, startColumn = 0;
  if (ProcessIsNotDetached) {
    FirstBottomRow = 0;
    MaxRowNumber = 24;
    NoOfColumns = 80;
    SplitEnabled = true;
    void *block = nullptr;
    LowLevel::ALLOCATE64(block, sizeof(VioKbd::VIOMODEINFO));
    auto *mode = static_cast<VioKbd::VIOMODEINFO *>(block);
    if (mode) {
      mode->cb = sizeof(VioKbd::VIOMODEINFO);
      // Zeroed before the query, so that a row count still at 0 afterwards shows that no mode was
      // obtained; the 24 and 80 set above then stay in force.
      mode->row = 0;
      mode->col = 0;
      VioKbd::VioGetMode(mode, DefaultScreen);
      if (mode->row != 0) {
        // Rows count from 0, so a screen of 25 rows has 24 as its last row.
        MaxRowNumber = mode->row - 1U;
        NoOfColumns = mode->col;
      } else {
        SplitEnabled = false;
      }
    } else {
      SplitEnabled = false;
    }
    VioKbd::VioGetCurPos(startRow, startColumn, DefaultScreen);
    Runtime::Release(block);
  } else {
    SplitEnabled = true;
    NoOfColumns = 80;
    MaxRowNumber = 24;
    FirstBottomRow = 0;
  }
  // Output continues where the cursor already stands; a detached process starts at (0, 0).
  CurrentRow = startRow;
  CurrentColumn = startColumn;
}

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  LowLevel::Initialise();
  Runtime::RecordStartup("SplitScreen");
  Fill = VioKbd::Cell{' ', 7};
  indent = 0;
  DetachCheck();
  SplitEnabled = ProcessIsNotDetached;
  InitialiseScreen();
  // Created without a name and not owned, so the first LockScreen gets it at once.
  DosCalls::DosCreateMutexSem("", ScreenAccess, 0, false);
}

bool NotDetached() { return ProcessIsNotDetached; }

void LockScreen() { DosCalls::DosRequestMutexSem(ScreenAccess, DosCalls::SEM_INDEFINITE_WAIT); }

void UnlockScreen() { DosCalls::DosReleaseMutexSem(ScreenAccess); }

void SetCursor(CARD32 row, CARD32 column) {
  VioKbd::VioSetCurPos(Narrow(row, "SplitScreen.SetCursor"), Narrow(column, "SplitScreen.SetCursor"),
                       DefaultScreen);
  CurrentRow = row;
  CurrentColumn = column;
}

void SetBoundary(CARD32 firstrow, CARD32 hangingindent) {
  if (!SplitEnabled)
    return;
  indent = hangingindent;
  FirstBottomRow = firstrow;
  SetCursor(firstrow, 0);
}

void ClearScreen() {
  // The fill count covers every cell, for example 25 rows of 80 columns make 2000, and must itself
  // fit in 16 bits.
  CARD16 cells = Narrow((MaxRowNumber + 1) * NoOfColumns, "SplitScreen.ClearScreen");
  VioKbd::VioWrtNCell(Fill, cells, 0, 0, DefaultScreen);
  SetCursor(FirstBottomRow, 0);
}

void ReleaseScreen() {
  if (!ProcessIsNotDetached)
    return;
  // WriteString advances only CurrentColumn, so the visible cursor lags behind until it is set
  // here.
  VioKbd::VioSetCurPos(Narrow(CurrentRow, "SplitScreen.ReleaseScreen"),
                       Narrow(CurrentColumn, "SplitScreen.ReleaseScreen"), DefaultScreen);
}

void RegainScreen() {
  if (!ProcessIsNotDetached)
    return;
  CARD16 row = 0, column = 0;
  VioKbd::VioGetCurPos(row, column, DefaultScreen);
  CurrentRow = row;
  CurrentColumn = column;
}

void WriteLn() {
  // With a boundary at row 5, a line ended on row 4 goes on at row 0, and one ended on row 24 of
  // 25 scrolls rows 5 to 24. With a boundary of 0 this test does not hold for any row on the
  // screen.
  if (CurrentRow + 1 == FirstBottomRow) {
    SetCursor(0, 0); // the top part starts again at its first row
    return;
  }
  if (CurrentRow < MaxRowNumber) {
    SetCursor(CurrentRow + 1, 0);
    return;
  }
  // Scrolling starts at FirstBottomRow, which leaves the top part untouched; the freed last row is
  // filled with blanks.
  VioKbd::VioScrollUp(Narrow(FirstBottomRow, "SplitScreen.WriteLn"), 0, Narrow(MaxRowNumber, "SplitScreen.WriteLn"),
                      Narrow(NoOfColumns - 1, "SplitScreen.WriteLn"), 1, Fill, DefaultScreen);
  SetCursor(MaxRowNumber, 0);
}

void WriteString(std::span<const char> text) {
  // A private copy is needed because the loop deletes the written part from the front, while the
  // caller's text is read-only.
  std::vector<char> copy(text.size());
  Strings::Assign(copy, text);
  CARD32 length = Strings::Length(copy);
  while (length > 0) {
    // Tested before writing, not after, so a text that exactly fills the row leaves the column at
    // the width and the line open. The next text, if it is not empty, starts the new line.
    if (CurrentColumn == NoOfColumns) {
      WriteLn();
      if (indent > 0) {
        VioKbd::VioWrtCharStr(Blanks, Narrow(indent, "SplitScreen.WriteString"),
                              Narrow(CurrentRow, "SplitScreen.WriteString"), 0, DefaultScreen);
        CurrentColumn = indent;
      }
    }
    // Requires CurrentColumn to be no greater than the width, or the unsigned difference wraps. At
    // width 80, column 70 and indent 4, a text of 25 characters puts 10 on this row and 15 on the
    // next, ending at column 19.
    CARD32 amount = NoOfColumns - CurrentColumn;
    if (length < amount)
      amount = length;
    VioKbd::VioWrtCharStr(copy, Narrow(amount, "SplitScreen.WriteString"),
                          Narrow(CurrentRow, "SplitScreen.WriteString"),
                          Narrow(CurrentColumn, "SplitScreen.WriteString"), DefaultScreen);
    CurrentColumn += amount;
    length -= amount;
    if (length > 0)
      Strings::Delete(copy, 0, amount);
  }
}

void WriteChar(char ch) {
  const char one[1] = {ch};
  WriteString(one);
}

// Each digit goes through WriteChar, so a number that meets the right edge is wrapped like other
// text.
void WriteCard(CARD32 number) {
  if (number >= 10)
    WriteCard(number / 10);
  WriteChar(static_cast<char>('0' + number % 10));
}

void WriteInt(INT32 number) {
  if (number >= 0) {
    WriteCard(static_cast<CARD32>(number));
    return;
  }
  WriteChar('-');
  // Negated as unsigned, because -2147483648 has no positive INT32 counterpart; this gives
  // 2147483648 for it.
  WriteCard(0U - static_cast<CARD32>(number));
}

void WriteStringAt(CARD32 row, CARD32 col, std::span<const char> text) {
  if (!SplitEnabled)
    return;
  VioKbd::VioWrtCharStr(text, Narrow(Strings::Length(text), "SplitScreen.WriteStringAt"),
                        Narrow(row, "SplitScreen.WriteStringAt"), Narrow(col, "SplitScreen.WriteStringAt"),
                        DefaultScreen);
}

} // namespace SplitScreen
