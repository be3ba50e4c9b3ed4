#include "VioKbd.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "Posix.h"
#include "Runtime.h"

namespace VioKbd {

namespace {

constexpr CARD16 DefaultRows = 25;
constexpr CARD16 DefaultCols = 80;
constexpr CARD8 PlainAttribute = 7;

struct Screen {
  bool ready = false;
  bool detached = false;
  int terminal = -1;        // where the mirror goes, -1 for none
  CARD16 reportedRows = 0;  // what VioGetMode says
  CARD16 reportedCols = 0;
  CARD16 rows = DefaultRows; // the grid
  CARD16 cols = DefaultCols;
  std::vector<Cell> cells;
  std::vector<int> written; // detached: columns written per row since it was copied out, 0 for none
  CARD16 cursorRow = 0;
  CARD16 cursorCol = 0;
};

std::mutex screenLock;
Screen screen;

void Resize(Screen &s, CARD16 rows, CARD16 cols) {
  s.reportedRows = rows;
  s.reportedCols = cols;
  s.rows = (rows == 0 || cols == 0) ? DefaultRows : rows;
  s.cols = (rows == 0 || cols == 0) ? DefaultCols : cols;
  s.cells.assign(static_cast<std::size_t>(s.rows) * s.cols, Cell{' ', PlainAttribute});
  s.written.assign(s.rows, 0);
}

// The screen is measured on first use, not at load time, so that nothing
// happens to the terminal before a module asks.
Screen &Ready() {
  if (screen.ready)
    return screen;
  screen.ready = true;
  DosCalls::PIB *pib = nullptr;
  DosCalls::DosGetInfoBlocks(nullptr, &pib);
  screen.detached = pib->type == DosCalls::PT_DETACHED;
  screen.terminal = ::isatty(1) ? 1 : ::isatty(2) ? 2 : -1;
  winsize ws{};
  if (!screen.detached && screen.terminal >= 0 && ::ioctl(screen.terminal, TIOCGWINSZ, &ws) == 0)
    Resize(screen, ws.ws_row, ws.ws_col);
  else if (screen.detached)
    Resize(screen, DefaultRows, DefaultCols);
  else
    Resize(screen, 0, 0);
  screen.cursorRow = screen.detached ? 0 : static_cast<CARD16>(screen.rows - 1);
  screen.cursorCol = 0;
  return screen;
}

Cell &At(Screen &s, CARD16 row, CARD16 col) { return s.cells[static_cast<std::size_t>(row) * s.cols + col]; }

// The mirror is a copy of the screen kept in memory: a write that fails
// loses only the copy, and the next full redraw puts it right.
void WriteAll(int fd, const std::string &text) { (void)Posix::WriteAll(fd, text); }

// ---- The mirror on the terminal ----

std::string MoveTo(CARD16 row, CARD16 col) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

// PC text colours have blue in bit 0 and red in bit 2; ANSI the other way.
int AnsiColour(int pc) { return ((pc & 1) << 2) | (pc & 2) | ((pc & 4) >> 2); }

// Attribute 7 is the terminal's own default look, not forced grey on black.
std::string Sgr(CARD8 attribute) {
  if (attribute == PlainAttribute)
    return "\x1b[0m";
  std::string sgr = "\x1b[0;3" + std::to_string(AnsiColour(attribute & 7)) + ";4" +
                    std::to_string(AnsiColour((attribute >> 4) & 7));
  if (attribute & 0x08)
    sgr += ";1";
  if (attribute & 0x80)
    sgr += ";5";
  return sgr + "m";
}

char Printable(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 || u == 0x7F) ? '?' : c;
}

// Draws cells count cells from (row, col) on, row by row, without moving the
// terminal's cursor for good.
void DrawCells(Screen &s, CARD16 row, CARD16 col, std::size_t count) {
  if (s.terminal < 0 || count == 0)
    return;
  std::string out = "\x1b" "7";
  std::size_t index = static_cast<std::size_t>(row) * s.cols + col;
  std::size_t end = index + count;
  int attribute = -1;
  while (index < end) {
    auto r = static_cast<CARD16>(index / s.cols);
    auto c = static_cast<CARD16>(index % s.cols);
    out += MoveTo(r, c);
    for (; c < s.cols && index < end; ++c, ++index) {
      const Cell &cell = s.cells[index];
      if (cell.attribute != attribute) {
        attribute = cell.attribute;
        out += Sgr(cell.attribute);
      }
      out += Printable(cell.character);
    }
  }
  out += "\x1b[0m\x1b" "8";
  WriteAll(s.terminal, out);
}

// ---- The copy on standard error when detached ----

void CopyOutWrittenRows(Screen &s) {
  if (!s.detached)
    return;
  for (CARD16 r = 0; r < s.rows; ++r) {
    if (s.written[r] == 0)
      continue;
    std::string line;
    for (int c = 0; c < s.written[r]; ++c)
      line += At(s, r, static_cast<CARD16>(c)).character;
    line += '\n';
    WriteAll(2, line);
    s.written[r] = 0;
  }
}

} // namespace

APIRET VioGetMode(VIOMODEINFO *mode, HVIO) {
  if (!mode || mode->cb < 6)
    return DosCalls::ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(screenLock);
  Screen &s = Ready();
  mode->col = s.reportedCols;
  mode->row = s.reportedRows;
  return DosCalls::NO_ERROR;
}

APIRET VioGetCurPos(CARD16 &row, CARD16 &col, HVIO) {
  std::lock_guard<std::mutex> hold(screenLock);
  Screen &s = Ready();
  row = s.cursorRow;
  col = s.cursorCol;
  return DosCalls::NO_ERROR;
}

APIRET VioSetCurPos(CARD16 row, CARD16 col, HVIO) {
  std::lock_guard<std::mutex> hold(screenLock);
  Screen &s = Ready();
  if (row >= s.rows || col > s.cols)
    return DosCalls::ERROR_INVALID_PARAMETER;
  CopyOutWrittenRows(s);
  s.cursorRow = row;
  s.cursorCol = col;
  if (s.terminal >= 0)
    WriteAll(s.terminal, MoveTo(row, col));
  return DosCalls::NO_ERROR;
}

APIRET VioWrtCharStr(std::span<const char> str, CARD16 cb, CARD16 row, CARD16 col, HVIO) {
  std::lock_guard<std::mutex> hold(screenLock);
  Screen &s = Ready();
  if (row >= s.rows || col >= s.cols)
    return DosCalls::ERROR_INVALID_PARAMETER;
  std::size_t start = static_cast<std::size_t>(row) * s.cols + col;
  std::size_t count = std::min({static_cast<std::size_t>(cb), str.size(), s.cells.size() - start});
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t index = start + i;
    s.cells[index].character = str[i];
    std::size_t r = index / s.cols;
    s.written[r] = std::max(s.written[r], static_cast<int>(index % s.cols) + 1);
  }
  DrawCells(s, row, col, count);
  return DosCalls::NO_ERROR;
}

APIRET VioWrtNCell(const Cell &cell, CARD16 times, CARD16 row, CARD16 col, HVIO) {
  std::lock_guard<std::mutex> hold(screenLock);
  Screen &s = Ready();
  if (row >= s.rows || col >= s.cols)
    return DosCalls::ERROR_INVALID_PARAMETER;
  CopyOutWrittenRows(s); // what was there is about to go
  std::size_t start = static_cast<std::size_t>(row) * s.cols + col;
  std::size_t count = std::min<std::size_t>(times, s.cells.size() - start);
  for (std::size_t i = 0; i < count; ++i)
    s.cells[start + i] = cell;
  DrawCells(s, row, col, count);
  return DosCalls::NO_ERROR;
}

APIRET VioScrollUp(CARD16 top, CARD16 left, CARD16 bottom, CARD16 right, CARD16 lines, const Cell &fill, HVIO) {
  std::lock_guard<std::mutex> hold(screenLock);
  Screen &s = Ready();
  bottom = std::min<CARD16>(bottom, static_cast<CARD16>(s.rows - 1));
  right = std::min<CARD16>(right, static_cast<CARD16>(s.cols - 1));
  if (top > bottom || left > right)
    return DosCalls::ERROR_INVALID_PARAMETER;
  CopyOutWrittenRows(s);
  CARD16 height = static_cast<CARD16>(bottom - top + 1);
  CARD16 shift = std::min(lines, height);
  for (CARD16 r = top; r <= bottom; ++r)
    for (CARD16 c = left; c <= right; ++c)
      At(s, r, c) = (r + shift <= bottom) ? At(s, static_cast<CARD16>(r + shift), c) : fill;
  if (s.terminal < 0 || shift == 0)
    return DosCalls::NO_ERROR;
  // A scroll region needs two rows at least: terminals refuse a one-row
  // region and would scroll the whole screen instead, so one row is redrawn.
  if (left == 0 && right == s.cols - 1 && bottom > top) {
    // Let the terminal scroll, so that what standard output put there moves
    // along with the screen's own rows.
    std::string out = "\x1b" "7\x1b[" + std::to_string(top + 1) + ";" + std::to_string(bottom + 1) + "r" +
                      Sgr(fill.attribute) + "\x1b[" + std::to_string(shift) + "S\x1b[r\x1b[0m\x1b" "8";
    WriteAll(s.terminal, out);
    return DosCalls::NO_ERROR;
  }
  for (CARD16 r = top; r <= bottom; ++r)
    DrawCells(s, r, left, static_cast<std::size_t>(right - left + 1));
  return DosCalls::NO_ERROR;
}

// ---- The keyboard ----

namespace {

std::mutex keyboardLock;
termios savedMode;
volatile sig_atomic_t rawMode = 0;
struct sigaction savedActions[4];
constexpr int InterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreTerminal() {
  if (!rawMode)
    return;
  ::tcsetattr(0, TCSANOW, &savedMode);
  rawMode = 0;
}

// Puts the terminal back before the signal takes its usual course.
void OnInterrupt(int sig) {
  RestoreTerminal();
  for (std::size_t i = 0; i < std::size(InterruptSignals); ++i)
    if (InterruptSignals[i] == sig)
      ::sigaction(sig, &savedActions[i], nullptr);
  ::raise(sig);
}

// Ends the keyboard's hold on the terminal: its mode and the signal actions
// as they were before the first key.
void EndKeyMode() {
  if (!rawMode)
    return;
  RestoreTerminal();
  for (std::size_t i = 0; i < std::size(InterruptSignals); ++i)
    ::sigaction(InterruptSignals[i], &savedActions[i], nullptr);
}

} // namespace

APIRET KbdCharIn(KBDKEYINFO &key, CARD16, HKBD) {
  std::lock_guard<std::mutex> hold(keyboardLock);
  key = KBDKEYINFO{13, 0};
  bool terminal = ::isatty(0);
  // The terminal stays without echo from the first key on, so that a key
  // typed ahead while the program is busy between two reads never shows.
  if (terminal && !rawMode) {
    if (::tcgetattr(0, &savedMode) != 0) {
      terminal = false;
    } else {
      static std::once_flag registered;
      std::call_once(registered, [] {
        Runtime::AtStop(RestoreTerminal);
        Runtime::BeforeLineInput(EndKeyMode);
        std::atexit(EndKeyMode);
      });
      termios raw = savedMode;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      struct sigaction action{};
      action.sa_handler = OnInterrupt;
      sigemptyset(&action.sa_mask);
      for (std::size_t i = 0; i < std::size(InterruptSignals); ++i)
        ::sigaction(InterruptSignals[i], &action, &savedActions[i]);
      rawMode = 1;
      ::tcsetattr(0, TCSANOW, &raw);
    }
  }
  unsigned char c = 0;
  ssize_t n = Posix::Read(0, &c, 1);
  if (n != 1)
    return ERROR_HANDLE_EOF;
  key.chChar = c;
  return DosCalls::NO_ERROR;
}

// ---- For tests ----

std::string ScreenRow(CARD16 row) {
  std::lock_guard<std::mutex> hold(screenLock);
  Screen &s = Ready();
  std::string text;
  if (row >= s.rows)
    return text;
  for (CARD16 c = 0; c < s.cols; ++c)
    text += At(s, row, c).character;
  return text;
}

Cell ScreenCell(CARD16 row, CARD16 col) {
  std::lock_guard<std::mutex> hold(screenLock);
  Screen &s = Ready();
  if (row >= s.rows || col >= s.cols)
    return Cell{' ', PlainAttribute};
  return At(s, row, col);
}

void TestSetTerminalSize(CARD16 rows, CARD16 cols) {
  std::lock_guard<std::mutex> hold(screenLock);
  Screen &s = Ready();
  Resize(s, rows, cols);
  s.cursorRow = 0;
  s.cursorCol = 0;
}

} // namespace VioKbd
