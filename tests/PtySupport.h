// Runs a program on a pseudo-terminal, for the tests of the screen and the
// keyboard: what a person would see on a terminal, and the terminal's mode
// after the program ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace PtySupport {

struct PtyResult {
  int status = -1;           ///< exit code, or 128 + signal
  std::string output;        ///< everything the program wrote to the terminal
  bool echoAfter = false;    ///< the terminal echoes again after the end
  bool canonicalAfter = false;
};

/// Runs program with args on a new terminal of rows x cols (0 x 0: a
/// terminal that tells no size). `whileRunning` is called once after the
/// start with the terminal's master side and the output read so far, for
/// typing keys.
PtyResult RunOnPty(const std::string &program, const std::vector<std::string> &args, unsigned short rows,
                   unsigned short cols,
                   const std::function<void(int master, std::string &output)> &whileRunning = {});

/// Reads the program's output into `output` until it contains `text` (up to
/// 20 s); FALSE if it never came.
bool WaitForOutput(int master, std::string &output, const std::string &text);

/// Waits (up to 20 s) until the program on the terminal has switched echo
/// off, as it does while it waits for a key.
bool WaitForRawMode(int master);

} // namespace PtySupport
