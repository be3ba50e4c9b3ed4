// Keyboard line input: from a standard input that is a pipe, and from a real
// terminal (a pseudo-terminal whose master side types the keys). Each case
// runs in a child process whose standard input and output are replaced.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "FileOps.h"
#include "Runtime.h"
#include "PtySupport.h"

using namespace std::string_literals;

namespace {

/// Reads a descriptor to its end, giving up after 20 s of silence.
std::string Drain(int fd) {
  std::string all;
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0)
      return all;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

/// One call's buffer: `capacity` characters are handed to ReadKbdLine, the
/// rest of the array shows whether anything was written past them.
using KeyBuffer = std::array<char, 40>;

/// Runs `lines` calls of ReadKbdLine into buffers of `capacity` and reports
/// each whole buffer ("#" where untouched) on `report`.
void ReadLinesAndReport(bool MaskIt, std::size_t capacity, int lines, int report) {
  for (int i = 0; i < lines; ++i) {
    KeyBuffer buffer;
    buffer.fill('#');
    FileOps::ReadKbdLine(MaskIt, std::span(buffer).first(capacity));
    (void)!::write(report, buffer.data(), buffer.size());
  }
}

struct KbdOutcome {
  std::string echo;                 ///< what went to standard output
  std::vector<std::string> buffers; ///< each call's whole buffer
  int status = -1;
};

KbdOutcome FromPipe(const std::string &keys, bool MaskIt, std::size_t capacity, int lines) {
  KbdOutcome outcome;
  int in[2], out[2], rep[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(rep))
    return outcome;
  (void)!::write(in[1], keys.data(), keys.size());
  ::close(in[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(rep[0]);
    FileOps::Initialise();
    ReadLinesAndReport(MaskIt, capacity, lines, rep[1]);
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(rep[1]);
  outcome.echo = Drain(out[0]);
  std::string all = Drain(rep[0]);
  for (std::size_t at = 0; at + sizeof(KeyBuffer) <= all.size(); at += sizeof(KeyBuffer))
    outcome.buffers.push_back(all.substr(at, sizeof(KeyBuffer)));
  ::close(out[0]);
  ::close(rep[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  outcome.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return outcome;
}

/// A whole buffer: `text` at its start, "#" for the rest.
std::string Buffer(std::string text) {
  text.resize(sizeof(KeyBuffer), '#');
  return text;
}

std::string Stars(std::size_t n) { return std::string(n, '*'); }

struct KbdCase {
  const char *name;
  std::string keys;
  bool MaskIt;
  std::size_t capacity;
  std::string echo;
  std::vector<std::string> buffers;
};

} // namespace

TEST(FileOpsKbd, LinesFromAStandardInputThatIsNoTerminal) {
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::vector<KbdCase> cases = {
      {"carriage return ends the line; the keys are echoed", "abc\rxyz", false, 8, "abc\r\n", {"abc\0"s}},
      {"line feed ends it too, and the next line waits", "ab\ncd\r", false, 8, "ab\r\ncd\r\n",
       {"ab\0"s, "cd\0"s}},
      {"three masked keys show fifteen asterisks", "abc\r", true, 8, Stars(15) + "\r\n", {"abc\0"s}},
      {"fifteen masked keys need no padding", twenty.substr(0, 15) + "\r", true, 32, Stars(15) + "\r\n",
       {twenty.substr(0, 15) + "\0"s}},
      {"twenty masked keys show twenty", twenty + "\r", true, 32, Stars(20) + "\r\n", {twenty + "\0"s}},
      {"keys past a full array are neither stored nor echoed", "abcdefgh\r", false, 4, "abcd\r\n", {"abcd"}},
      {"a full masked array still pads to fifteen", twenty + "\r", true, 10, Stars(15) + "\r\n",
       {twenty.substr(0, 10)}},
      {"backspace is a key like any other", "ab\bc\x7F\r", false, 8, "ab\bc\x7F\r\n", {"ab\bc\x7F\0"s}},
      {"nothing typed gives an empty text", "\r", false, 8, "\r\n", {"\0"s}},
      {"nothing typed, masked", "\n", true, 8, Stars(15) + "\r\n", {"\0"s}},
      {"end of input ends the line, and every line after it", "ab", false, 8, "ab\r\n\r\n",
       {"ab\0"s, "\0"s}},
      {"an empty array stores nothing but still ends with a line end", "ab\r", true, 0, Stars(15) + "\r\n",
       {""}},
  };
  for (const KbdCase &c : cases) {
    SCOPED_TRACE(c.name);
    KbdOutcome got = FromPipe(c.keys, c.MaskIt, c.capacity, static_cast<int>(c.buffers.size()));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.echo, c.echo);
    std::vector<std::string> want;
    for (const std::string &b : c.buffers)
      want.push_back(Buffer(b));
    EXPECT_EQ(got.buffers, want);
  }
}

namespace {

struct PtyOutcome {
  std::string output;       ///< everything written to the terminal
  std::string buffer;       ///< the line as stored
  bool echoStillOff = false; ///< right after the line the terminal still had no echo
  bool echoAfter = false;   ///< seen from the master side after the end
  bool canonicalAfter = false;
  int status = -1;
};

/// Types `keys` one at a time on a new terminal, each once the program waits
/// for it (the terminal's echo is off) and, after the first, once the echo of
/// the previous one has come (`echoes[i]`, the output expected by then).
PtyOutcome OnTerminal(const std::vector<std::string> &keys, const std::vector<std::string> &echoes,
                      bool MaskIt) {
  PtyOutcome outcome;
  int rep[2];
  if (::pipe(rep))
    return outcome;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0)
    return outcome;
  if (pid == 0) {
    ::alarm(20);
    ::close(rep[0]);
    // Output exactly as written: no newline translation by the terminal.
    termios mode{};
    ::tcgetattr(0, &mode);
    mode.c_oflag &= static_cast<tcflag_t>(~ONLCR);
    ::tcsetattr(0, TCSANOW, &mode);
    termios before{}, after{};
    ::tcgetattr(0, &before);
    FileOps::Initialise();
    KeyBuffer buffer;
    buffer.fill('#');
    FileOps::ReadKbdLine(MaskIt, std::span(buffer).first(16));
    ::tcgetattr(0, &after);
    // Echo stays off until the program ends or reads a line, so that a key
    // typed ahead is never shown; the rest of the mode is as it was.
    termios expected = before;
    expected.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    char kept = (after.c_lflag & (ICANON | ECHO)) == 0 && after.c_oflag == expected.c_oflag &&
                        after.c_iflag == expected.c_iflag
                    ? '1'
                    : '0';
    (void)!::write(rep[1], &kept, 1);
    (void)!::write(rep[1], buffer.data(), buffer.size());
    Runtime::Stop(0); // the program's end, which gives the terminal back
  }
  ::close(rep[1]);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && !PtySupport::WaitForOutput(master, outcome.output, echoes[i - 1]))
      ADD_FAILURE() << "no echo " << ::testing::PrintToString(echoes[i - 1]);
    if (!PtySupport::WaitForRawMode(master))
      ADD_FAILURE() << "the terminal never went raw for key " << i;
    (void)!::write(master, keys[i].data(), keys[i].size());
  }
  std::string report = Drain(rep[0]);
  ::close(rep[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // What the program wrote last is still in the terminal.
  char buf[512];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0)
      break;
    outcome.output.append(buf, static_cast<std::size_t>(n));
  }
  termios mode{};
  if (::tcgetattr(master, &mode) == 0) {
    outcome.echoAfter = (mode.c_lflag & ECHO) != 0;
    outcome.canonicalAfter = (mode.c_lflag & ICANON) != 0;
  }
  ::close(master);
  outcome.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (report.size() == 1 + sizeof(KeyBuffer)) {
    outcome.echoStillOff = report[0] == '1';
    outcome.buffer = report.substr(1);
  }
  return outcome;
}

} // namespace

// On a terminal the keys come without the terminal's own echo: what shows is
// the line's echo alone, Delete included as a key, and the terminal's mode is
// as it was once the program has ended.
TEST(FileOpsKbd, ALineFromATerminalEchoesItselfAndLeavesTheModeAsItWas) {
  PtyOutcome got = OnTerminal({"a", "\x7F", "b", "\r"}, {"a", "a\x7F", "a\x7F" "b"}, false);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.output, "a\x7F" "b\r\n");
  EXPECT_EQ(got.buffer, Buffer("a\x7F" "b\0"s));
  EXPECT_TRUE(got.echoStillOff);
  EXPECT_TRUE(got.echoAfter);
  EXPECT_TRUE(got.canonicalAfter);
}

TEST(FileOpsKbd, AMaskedLineFromATerminalShowsOnlyAsterisks) {
  PtyOutcome got = OnTerminal({"p", "w", "\r"}, {"*", "**"}, true);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.output, Stars(15) + "\r\n");
  EXPECT_EQ(got.buffer, Buffer("pw\0"s));
  EXPECT_TRUE(got.echoStillOff);
  EXPECT_TRUE(got.echoAfter);
  EXPECT_TRUE(got.canonicalAfter);
}
