// VioKbd: the video and keyboard subsystems (VIOCALLS, KBDCALLS) on Linux.
//
// The screen is a grid of cells (character, attribute) that is always kept in
// memory. When the process has a terminal (standard output, else standard
// error) every change is mirrored to it with cursor-positioning sequences and
// the grid takes the terminal's size. A detached process (no terminal on
// either) has an 80 x 25 grid in memory only, and each row that was written
// is also copied to standard error when the output position leaves it, so
// that a fatal report is never lost. The keyboard is the terminal on standard
// input, or standard input itself when that is not a terminal.
#pragma once

#include <span>
#include <string>

#include "DosCalls.h"
#include "Types.h"

namespace VioKbd {

using DosCalls::APIRET;
using HVIO = CARD16;
using HKBD = CARD16;

/// End of input on the keyboard (a standard input that is not a terminal).
inline constexpr APIRET ERROR_HANDLE_EOF = 38;

/// The text mode as VioGetMode reports it. `cb` says how much of the record
/// the caller provides; `col` and `row` are filled when it covers them.
struct VIOMODEINFO {
  CARD16 cb;
  CARD16 col; ///< columns
  CARD16 row; ///< rows; 0 when the terminal does not say
  CARD8 reserved[28];
};
static_assert(sizeof(VIOMODEINFO) == 34);

/// One screen cell.
struct Cell {
  char character;
  CARD8 attribute; ///< colours as on a PC text screen: background << 4 | foreground
};

/// The current text mode: the terminal's rows and columns (as the terminal
/// reports them, so possibly 0), or 25 x 80 when detached.
APIRET VioGetMode(VIOMODEINFO *mode, HVIO hvio);

/// The visible cursor. On a terminal it starts on the last row, where the
/// terminal's own output usually leaves an empty line; detached at (0, 0).
APIRET VioGetCurPos(CARD16 &row, CARD16 &col, HVIO hvio);

/// Moves the visible cursor.
APIRET VioSetCurPos(CARD16 row, CARD16 col, HVIO hvio);

/// Writes the first `cb` characters of `str` from (row, col) on, continuing
/// on the following rows and stopping at the end of the screen. The cells
/// keep their attributes; the visible cursor does not move.
APIRET VioWrtCharStr(std::span<const char> str, CARD16 cb, CARD16 row, CARD16 col, HVIO hvio);

/// Writes `cell` `times` times from (row, col) on, continuing on the
/// following rows and stopping at the end of the screen.
APIRET VioWrtNCell(const Cell &cell, CARD16 times, CARD16 row, CARD16 col, HVIO hvio);

/// Scrolls the rectangle rows top .. bottom, columns left .. right up by
/// `lines`, filling the rows that come in with `fill`. Coordinates past the
/// screen are taken as its edge.
APIRET VioScrollUp(CARD16 top, CARD16 left, CARD16 bottom, CARD16 right, CARD16 lines, const Cell &fill,
                   HVIO hvio);

/// One key as KbdCharIn reports it.
struct KBDKEYINFO {
  CARD8 chChar; ///< the character code
  CARD8 chScan; ///< 0: a terminal gives no scan codes
};

inline constexpr CARD16 IO_WAIT = 0;

/// Waits for one key: from a terminal on standard input without echo;
/// otherwise one byte of standard input. From the first key on the terminal
/// stays in raw mode without echo, so that keys typed ahead between two
/// calls never show; its mode comes back when the program next reads a line
/// through the run-time, when it ends, stops or is interrupted. At end of input the key is a carriage return
/// (13) and the result ERROR_HANDLE_EOF, so that a line reader ends.
APIRET KbdCharIn(KBDKEYINFO &key, CARD16 wait, HKBD hkbd);

// ---- For tests ----

/// The characters of one row as they are in memory.
std::string ScreenRow(CARD16 row);

/// One cell as it is in memory (a blank with attribute 7 outside the screen).
Cell ScreenCell(CARD16 row, CARD16 col);

/// Test seam: the size that the terminal reports, instead of asking it. The
/// grid takes that size (80 x 25 where a count is 0) and is cleared.
void TestSetTerminalSize(CARD16 rows, CARD16 cols);

} // namespace VioKbd
