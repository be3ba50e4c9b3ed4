// The console's line input: what a typed line becomes, what stays unread for
// the keyboard, and a line without end refused after a bounded read.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Runtime.h"
#include "Strings.h"

namespace {

// Puts a pipe in place of standard input for the life of the object.
class PipedInput {
public:
  PipedInput() {
    EXPECT_EQ(::pipe(ends), 0);
    saved = ::dup(0);
    ::dup2(ends[0], 0);
  }
  ~PipedInput() {
    ::dup2(saved, 0);
    ::close(saved);
    ::close(ends[0]);
    CloseWriter();
  }
  int Writer() const { return ends[1]; }
  void Write(const std::string &bytes) { EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void CloseWriter() {
    if (ends[1] >= 0)
      ::close(ends[1]);
    ends[1] = -1;
  }
  // What is in the pipe now, without waiting for more.
  std::string Rest() {
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string rest;
    char buf[256];
    ssize_t n;
    while ((n = ::read(ends[0], buf, sizeof buf)) > 0)
      rest.append(buf, std::size_t(n));
    return rest;
  }

private:
  int ends[2] = {-1, -1};
  int saved = -1;
};

long PeakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

} // namespace

TEST(ReadLine, WhatALineBecomes) {
  struct Case {
    std::string input; // the whole input; end of input follows
    std::size_t capacity;
    bool result;
    std::string text;
    bool cut;
  };
  const std::string sub(1, Runtime::Substitute);
  const std::vector<Case> cases = {
      {" \t example.com \t\r\n", 32, true, "example.com", false},
      {"no line end", 32, true, "no line end", false},
      {"", 32, false, "", false},
      {"\n", 32, true, "", false},
      {"   \r\n", 32, true, "", false},
      {std::string("exa\0mple", 8) + "\n", 32, true, "exa" + sub + "mple", false},
      {"abcd\n", 4, true, "abcd", false},       // fills the text exactly
      {"   abcd   \n", 4, true, "abcd", false}, // the blanks do not count
      {"abcde\n", 4, true, "abcd", true},
      {"a b\n", 1, true, "a", true},
      {std::string(5000, 'x') + "\n", 16, true, std::string(16, 'x'), true},
      // Blanks past the bound make a line too long even if its text fits.
      {"a" + std::string(5000, ' ') + "\n", 16, true, "a", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "input of " << c.input.size() << " bytes, capacity " << c.capacity << ": "
                                    << c.input.substr(0, 20));
    PipedInput in;
    in.Write(c.input);
    in.CloseWriter();
    std::vector<char> line(c.capacity, '#');
    EXPECT_EQ(Runtime::ReadLine(line), c.result);
    EXPECT_EQ(Strings::View(line), c.text);
    EXPECT_EQ(Runtime::LastLineCut(), c.cut);
  }
}

TEST(ReadLine, NothingPastTheLineIsRead) {
  PipedInput in;
  in.Write("first\nsecond\nkeys");
  in.CloseWriter();
  std::array<char, 16> line{};
  ASSERT_TRUE(Runtime::ReadLine(line));
  EXPECT_EQ(Strings::View(line), "first");
  ASSERT_TRUE(Runtime::ReadLine(line));
  EXPECT_EQ(Strings::View(line), "second");
  EXPECT_EQ(in.Rest(), "keys"); // typed ahead for the keyboard
}

TEST(ReadLine, TheBoundFollowsTheCapacity) {
  for (std::size_t capacity : {std::size_t(0), std::size_t(1), std::size_t(256), std::size_t(2048),
                               std::size_t(100000)}) {
    const std::size_t bound = Runtime::LineBound(capacity);
    EXPECT_GE(bound, 4096u) << capacity;
    EXPECT_LE(bound, 65536u) << capacity;
    EXPECT_GE(bound, std::min<std::size_t>(4 * capacity, 65536)) << capacity;
  }
  // A line of bound - 1 bytes is read whole, one of bound bytes is not.
  const std::size_t capacity = 2048, bound = Runtime::LineBound(capacity);
  for (std::size_t length : {bound - 1, bound}) {
    PipedInput in;
    in.Write(std::string(length, ' ') + "\nnext");
    in.CloseWriter();
    std::vector<char> line(capacity);
    ASSERT_TRUE(Runtime::ReadLine(line));
    EXPECT_EQ(Runtime::LastLineCut(), length >= bound) << length;
    EXPECT_EQ(in.Rest(), length >= bound ? "\nnext" : "next") << length;
  }
}

// 300 MB offered on a pipe as one line: the read stops at the bound, takes
// no memory worth mentioning and leaves the rest where it is.
TEST(ReadLine, AHugeLineIsRefusedAfterABoundedRead) {
  constexpr std::size_t Offered = 300u << 20, Chunk = 1u << 20;
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::atomic<std::size_t> written{0};
  std::thread writer;
  {
    PipedInput in;
    // The writer has a write end of its own, which it closes when it stops.
    const int fd = ::dup(in.Writer());
    in.CloseWriter();
    writer = std::thread([fd, &written] {
      const std::string chunk(Chunk, 'a');
      while (written.load() < Offered) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0)
          break; // the reader has gone
        written += std::size_t(n);
      }
      ::close(fd);
    });
    const long before = PeakRssKiB();
    std::array<char, 256> line{};
    EXPECT_TRUE(Runtime::ReadLine(line));
    EXPECT_TRUE(Runtime::LastLineCut());
    EXPECT_LT(PeakRssKiB() - before, 16 * 1024) << "KiB more at the peak";
    // All that was taken is the bound; the rest of the line was never read,
    // so the writer is still stuck in the pipe, far from done.
    EXPECT_LT(written.load(), 16 * Chunk);
    char next[4] = {};
    EXPECT_EQ(::read(0, next, sizeof next), 4);
    EXPECT_EQ(std::string(next, 4), "aaaa");
    // Closing the read end here ends the writer.
  }
  writer.join();
  std::signal(SIGPIPE, previous);
}
