// SplitScreen: console output into a split screen.
//
// Writes straight into the text screen at an output position of its own,
// independent of standard output. A boundary row divides the screen into a
// fixed top part and a bottom part that scrolls; long strings wrap at the
// right edge, continuation lines with a hanging indent. The writing
// operations take no lock: a thread brackets a message with LockScreen and
// UnlockScreen.
#pragma once

#include <span>

#include "Types.h"

namespace SplitScreen {

/// Start-up: runs once; initialises the modules this one uses, then finds out
/// whether the process has a screen, measures it and creates the screen lock.
/// It writes nothing to the screen or the terminal.
void Initialise();

/// TRUE when the process has a screen (it is not detached).
bool NotDetached();

/// Takes the screen lock, waiting without limit; re-entrant for its owner.
void LockScreen();

/// Gives the screen lock up.
void UnlockScreen();

/// Only when splitting is possible: rows from `firstrow` on become the
/// scrolling bottom part, continuation lines get `hangingindent` blanks (at
/// most 128 and below the width), and the output position goes to
/// (firstrow, 0).
void SetBoundary(CARD32 firstrow, CARD32 hangingindent);

/// Blanks the whole screen, top part included, and puts the output position
/// at the start of the bottom part.
void ClearScreen();

/// With a screen: moves the visible cursor to the output position, so that
/// another writer continues there.
void ReleaseScreen();

/// With a screen: takes the visible cursor position as the output position.
void RegainScreen();

/// WriteString of the one character.
void WriteChar(char ch);

/// Writes the text at the output position. A full line is ended only when
/// there is more to put on it; continuation lines start with the hanging
/// indent. The visible cursor does not move.
void WriteString(std::span<const char> text);

/// Ends the line: the last row of the top part goes back to the top part's
/// first row, the last row of the screen scrolls the bottom part up.
void WriteLn();

/// Moves the visible cursor and makes it the output position; the caller
/// keeps column <= width and row <= the last row.
void SetCursor(CARD32 row, CARD32 column);

/// The number in decimal, a "-" first when it is negative.
void WriteInt(INT32 number);

/// The number in decimal, no padding.
void WriteCard(CARD32 number);

/// Only when splitting is possible: writes the whole text at (row, col) in
/// one call, leaving the output position and the visible cursor alone.
void WriteStringAt(CARD32 row, CARD32 col, std::span<const char> text);

} // namespace SplitScreen
