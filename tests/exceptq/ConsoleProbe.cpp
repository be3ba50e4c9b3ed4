// A small program that the console, task and trap-hook tests run in a child
// process (under a pipe or a pseudo-terminal), so that a fatal stop, a trap,
// the terminal and the search for EXCEPTQ.DLL beside the executable can be
// looked at from outside. Each command prints what it found as key=value
// lines on standard output.
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "DosCalls.h"
#include "Exceptq.h"
#include "Kestrin.h"
#include "OS2Sem.h"
#include "Runtime.h"
#include "SplitScreen.h"
#include "TaskControl.h"
#include "VioKbd.h"

namespace {

void Say(const std::string &key, const std::string &value) { Runtime::WriteString((key + "=" + value + "\n").c_str()); }

void Say(const std::string &key, bool value) { Say(key, std::string(value ? "1" : "0")); }

bool LibraryMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("EXCEPTQ.DLL") != std::string::npos)
      return true;
  return false;
}

int Install(int argc, char **argv) {
  Kestrin::Startup();
  Say("loaded", LibraryMapped());
  if (argc > 2)
    Exceptq::EqSetInfo(std::string_view(argv[2]), "Other 9.99");
  Exceptq::EXCEPTIONREGISTRATIONRECORD first{};
  bool installed = Exceptq::InstallExceptq(first);
  Say("install", installed);
  Say("chain", DosCalls::CurrentExceptionChain() == &first);
  if (installed)
    Exceptq::UninstallExceptq(first);
  Say("chainafter", DosCalls::CurrentExceptionChain() == &first);
  Exceptq::EqSetInfo("IV", "Other 9.99");
  Exceptq::EXCEPTIONREGISTRATIONRECORD second{};
  bool again = Exceptq::InstallExceptq(second);
  Say("again", again);
  if (again)
    Exceptq::UninstallExceptq(second);
  return 0;
}

// An address in the unmapped first page, hidden from the optimiser.
volatile std::uintptr_t nowhere = 8;

void Fault() { *reinterpret_cast<volatile int *>(nowhere) = 1; }

void SegvTask() { Fault(); }
void IllTask() { ::raise(SIGILL); }

int Trap(const std::string &how) {
  Kestrin::Startup();
  if (how == "main") {
    Fault();
    return 0;
  }
  if (!TaskControl::CreateTask(how == "ill" ? IllTask : SegvTask, 80, "trapper"))
    return 1;
  TaskControl::SuspendMe(TaskControl::CurrentTaskID(), 10000);
  Say("survived", true);
  return 0;
}

int Screen() {
  Kestrin::Startup();
  Runtime::WriteString("plain output line\n");
  VioKbd::VIOMODEINFO mode{};
  mode.cb = sizeof mode;
  VioKbd::VioGetMode(&mode, 0);
  Say("notdetached", SplitScreen::NotDetached());
  Say("rows", std::to_string(mode.row));
  Say("cols", std::to_string(mode.col));
  SplitScreen::WriteStringAt(0, 0, "AT");
  Say("at", VioKbd::ScreenRow(0).substr(0, 2) == "AT");
  SplitScreen::SetBoundary(3, 0);
  CARD16 row = 99, col = 99;
  VioKbd::VioGetCurPos(row, col, 0);
  Say("cursor", std::to_string(row) + "," + std::to_string(col));
  SplitScreen::LockScreen();
  SplitScreen::WriteString("Fatal-looking line");
  SplitScreen::WriteLn();
  SplitScreen::UnlockScreen();
  return 0;
}

// The split screen with its boundary `fromBottom` rows above the last row:
// the top part labelled, then lines that scroll the bottom part, a wrapped
// one among them. The screen as held in memory goes to `file` (written
// beside it and renamed, so it is whole when it appears); then the probe
// waits, so that the terminal can be looked at.
int Split(int fromBottom, const std::string &file) {
  Kestrin::Startup();
  VioKbd::VIOMODEINFO mode{};
  mode.cb = sizeof mode;
  VioKbd::VioGetMode(&mode, 0);
  const CARD32 boundary = CARD32(mode.row - 1 - fromBottom);
  for (CARD32 r = 0; r < boundary; ++r)
    SplitScreen::WriteStringAt(r, 0, "top " + std::to_string(r));
  SplitScreen::SetBoundary(boundary, 2);
  for (int i = 1; i <= 12; ++i) {
    SplitScreen::WriteString("line " + std::to_string(i));
    if (i == 6)
      SplitScreen::WriteString(std::string(2 * mode.col, '='));
    SplitScreen::WriteLn();
  }
  SplitScreen::WriteString("last");
  {
    std::ofstream out(file + ".tmp");
    for (CARD16 r = 0; r < mode.row; ++r)
      out << VioKbd::ScreenRow(r) << "\n";
  }
  std::rename((file + ".tmp").c_str(), file.c_str());
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

bool Echoing() {
  termios mode{};
  return ::tcgetattr(0, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

int Keys(int count) {
  for (int i = 0; i < count; ++i) {
    VioKbd::KBDKEYINFO key{};
    VioKbd::APIRET rc = VioKbd::KbdCharIn(key, VioKbd::IO_WAIT, 0);
    Say("key", std::to_string(key.chChar) + "/" + std::to_string(rc));
  }
  Say("echo", Echoing());
  return 0;
}

// One key, then a line through the run-time, which gives the terminal back.
int KeysThenLine() {
  VioKbd::KBDKEYINFO key{};
  VioKbd::KbdCharIn(key, VioKbd::IO_WAIT, 0);
  Say("key", std::to_string(key.chChar));
  Say("reading", "");
  std::array<char, 64> line{};
  Runtime::ReadLine(line);
  Say("echo", Echoing());
  Say("line", std::string(line.data()));
  return 0;
}

void ReadOneKey() {
  VioKbd::KBDKEYINFO key{};
  VioKbd::KbdCharIn(key, VioKbd::IO_WAIT, 0);
}

// A fatal stop while another task waits for a key in raw mode.
int StopWhileReading() {
  Kestrin::Startup();
  if (!TaskControl::CreateTask(ReadOneKey, 80, "reader"))
    return 1;
  while (Echoing())
    ::usleep(1000);
  TaskControl::Crash("Stopped while reading");
}

} // namespace

int main(int argc, char **argv) {
  // A trap without a handler ends the probe the same way with and without
  // the sanitizers, which put handlers of their own on these signals.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    ::signal(sig, SIG_DFL);
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "install")
    return Install(argc, argv);
  if (command == "trap")
    return Trap(argc > 2 ? argv[2] : "segv");
  if (command == "semerror") {
    Kestrin::Startup();
    OS2Sem::SemError(OS2Sem::event, 6);
  }
  if (command == "crash") {
    Kestrin::Startup();
    TaskControl::Crash("Probe crashed");
  }
  if (command == "screen")
    return Screen();
  if (command == "clear") {
    Kestrin::Startup();
    SplitScreen::ClearScreen();
    return 0;
  }
  if (command == "split" && argc > 3)
    return Split(std::stoi(argv[2]), argv[3]);
  if (command == "keys")
    return Keys(argc > 2 ? std::stoi(argv[2]) : 1);
  if (command == "keysthenline")
    return KeysThenLine();
  if (command == "stopreading")
    return StopWhileReading();
  return 64;
}
