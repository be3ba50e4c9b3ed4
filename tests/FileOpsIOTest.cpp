// Reading and formatted writing on channels: files in a temporary directory,
// pipes, and sequenced-packet sockets, which keep every system write apart so
// that a test can see how many writes a procedure made.
#include "FileOpsFixture.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "DosCalls.h"
#include "Strings.h"

using namespace FileOpsTesting;
using namespace std::string_literals;
using FileOps::ChannelId;
using FileOps::InvalidChannel;

namespace {

/// Both ends of a pipe or socket pair, closed when the object goes.
struct FdPair {
  int fd[2] = {-1, -1};
  static FdPair Pipe() {
    FdPair p;
    EXPECT_EQ(::pipe2(p.fd, O_CLOEXEC), 0);
    return p;
  }
  static FdPair Packets() {
    FdPair p;
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p.fd), 0);
    return p;
  }
  ChannelId Reader() const { return static_cast<ChannelId>(fd[0]); }
  ChannelId Writer() const { return static_cast<ChannelId>(fd[1]); }
  void Close(int i) {
    if (fd[i] >= 0)
      ::close(fd[i]);
    fd[i] = -1;
  }
  FdPair() = default;
  FdPair(FdPair &&o) noexcept : fd{o.fd[0], o.fd[1]} { o.fd[0] = o.fd[1] = -1; }
  ~FdPair() {
    Close(0);
    Close(1);
  }
};

void WriteAllTo(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

/// Everything a channel still delivers, through ReadRaw.
std::string Rest(ChannelId cid) {
  std::string all;
  std::array<std::byte, 7> chunk{};
  for (;;) {
    CARD32 n = 0;
    FileOps::ReadRaw(cid, chunk, static_cast<CARD32>(chunk.size()), n);
    if (n == 0)
      return all;
    all.append(reinterpret_cast<const char *>(chunk.data()), n);
  }
}

/// The messages waiting on a sequenced-packet socket, one per system write.
std::vector<std::string> Messages(int fd) {
  std::vector<std::string> got;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0)
      return got;
    got.emplace_back(buf, static_cast<std::size_t>(n));
  }
}

/// A region of a test buffer: what a call should leave in it, the untouched
/// rest shown as "#".
std::string Shown(std::string text, std::size_t capacity) {
  text.resize(capacity, '#');
  return text;
}

CARD64 Big(std::uint64_t v) { return Lib(v); }

enum class Source { File, Pipe };

class ReadFrom : public FileOpsDir, public ::testing::WithParamInterface<Source> {
protected:
  // A channel that delivers `content` and then end of input.
  ChannelId Deliver(const std::string &content) {
    if (GetParam() == Source::File) {
      TestSupport::WriteFile("input", content);
      ChannelId cid = FileOps::OpenOldFile("input", false, false);
      EXPECT_NE(cid, InvalidChannel);
      opened_.push_back(cid);
      return cid;
    }
    FdPair &p = pipes_.emplace_back(FdPair::Pipe());
    WriteAllTo(p.fd[1], content);
    p.Close(1);
    return p.Reader();
  }
  void TearDown() override {
    for (ChannelId cid : opened_)
      FileOps::CloseFile(cid);
    pipes_.clear();
    FileOpsDir::TearDown();
  }
  std::vector<ChannelId> opened_;
  std::vector<FdPair> pipes_;
};

std::string SourceName(const ::testing::TestParamInfo<Source> &info) {
  return info.param == Source::File ? "File" : "Pipe";
}

INSTANTIATE_TEST_SUITE_P(Sources, ReadFrom, ::testing::Values(Source::File, Source::Pipe), SourceName);

} // namespace

// ---- ReadLine ----

struct LineCase {
  const char *name;
  std::string content;
  std::size_t capacity;
  std::vector<std::string> lines; ///< each call's buffer region, "#" untouched
  std::string rest;               ///< what the channel still delivers afterwards
};

// Line ends, carriage returns, the end-of-input marker and over-long lines;
// the rest afterwards shows that nothing past the last line end was consumed.
TEST_P(ReadFrom, ReadLineCases) {
  const std::string Z = "\x1A";
  const std::vector<LineCase> cases = {
      {"crlf, then a last line without line end, then the marker twice", "ab\r\nc", 8,
       {"ab\0"s, "c\0"s, Z + "\0"s, Z + "\0"s}, ""},
      {"empty input gives the marker at once", "", 8, {Z + "\0"s}, ""},
      {"empty lines are empty texts, not the marker", "\r\n\nx", 8, {"\0"s, "\0"s}, "x"},
      {"a lone carriage return is dropped, not a line break", "a\rb\nc\r\r\n", 8, {"ab\0"s, "c\0"s}, ""},
      {"carriage returns alone at the end give the marker", "x\n\r\r", 8, {"x\0"s, Z + "\0"s}, ""},
      {"ctrl-z inside the data is an ordinary character", "a\x1A" "b\nrest", 8, {"a\x1A" "b\0"s}, "rest"},
      {"an over-long line is cut and its rest lost", "0123456789\nnext\nabc\n", 4, {"0123", "next"},
       "abc\n"},
      {"a line that fills the array exactly gets no terminator", "abcd\r\nab\n", 4, {"abcd", "ab\0"s}, ""},
      {"a one-character array takes the marker without terminator", "xyz\n", 1, {"x", Z}, ""},
      {"an empty array still consumes whole lines", "ab\ncd\nef", 0, {"", ""}, "ef"},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.name);
    ChannelId cid = Deliver(c.content);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      std::array<char, 16> buffer;
      buffer.fill('#');
      FileOps::ReadLine(cid, std::span(buffer).first(c.capacity));
      EXPECT_EQ(std::string(buffer.data(), c.capacity), Shown(c.lines[i], c.capacity)) << "call " << i;
      EXPECT_EQ(std::string(buffer.data() + c.capacity, buffer.size() - c.capacity),
                std::string(buffer.size() - c.capacity, '#'))
          << "call " << i << " wrote past the array";
    }
    EXPECT_EQ(Rest(cid), c.rest);
  }
}

// A caller may mix ReadLine with the position procedures: the channel stands
// exactly past each consumed line end.
TEST_F(FileOpsDir, ReadLineLeavesTheFileJustPastTheLineEnd) {
  TestSupport::WriteFile("lines", "ab\r\n0123456789\nlast");
  ChannelId cid = FileOps::OpenOldFile("lines", false, false);
  ASSERT_NE(cid, InvalidChannel);
  std::array<char, 4> line{};
  FileOps::ReadLine(cid, line);
  EXPECT_EQ(Value(FileOps::CurrentPosition(cid)), 4u);
  FileOps::ReadLine(cid, line);
  EXPECT_EQ(Value(FileOps::CurrentPosition(cid)), 15u);
  FileOps::SetPosition(cid, Api(1));
  FileOps::ReadLine(cid, line);
  EXPECT_EQ(Strings::ToStd(line), "b");
  EXPECT_EQ(Value(FileOps::CurrentPosition(cid)), 4u);
  FileOps::CloseFile(cid);
}

// A pipe has no position to go back to: reading ahead would lose data. A
// line that has not ended yet is completed by what the writer sends later.
TEST(FileOpsReadLine, OnAPipeReadsNothingPastTheLine) {
  FdPair p = FdPair::Pipe();
  WriteAllTo(p.fd[1], "first\nsec");
  std::array<char, 16> line{};
  FileOps::ReadLine(p.Reader(), line);
  EXPECT_EQ(Strings::ToStd(line), "first");
  WriteAllTo(p.fd[1], "ond\r\nrest");
  FileOps::ReadLine(p.Reader(), line);
  EXPECT_EQ(Strings::ToStd(line), "second");
  p.Close(1);
  EXPECT_EQ(Rest(p.Reader()), "rest");
}

TEST(FileOpsReadLine, AChannelThatCannotBeReadGivesTheMarker) {
  std::array<char, 4> line;
  line.fill('#');
  FileOps::ReadLine(InvalidChannel, line);
  EXPECT_EQ(std::string(line.data(), 4), "\x1A\0##"s);
  FdPair p = FdPair::Pipe();
  line.fill('#');
  FileOps::ReadLine(p.Writer(), line); // the write end cannot be read
  EXPECT_EQ(std::string(line.data(), 4), "\x1A\0##"s);
}

// ---- ReadRaw ----

TEST_P(ReadFrom, ReadRawTakesAtMostTheLimitAndTheCapacity) {
  ChannelId cid = Deliver("0123456789");
  std::array<std::byte, 8> data;
  auto text = [&] { return std::string(reinterpret_cast<const char *>(data.data()), data.size()); };
  CARD32 n = 99;

  data.fill(std::byte{'#'});
  FileOps::ReadRaw(cid, data, 3, n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(text(), "012#####");

  data.fill(std::byte{'#'});
  FileOps::ReadRaw(cid, std::span(data).first(4), 1000, n);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(text(), "3456####");

  data.fill(std::byte{'#'});
  FileOps::ReadRaw(cid, data, 0, n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(text(), "########");

  FileOps::ReadRaw(cid, data, 8, n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(text().substr(0, 3), "789");

  n = 99;
  FileOps::ReadRaw(cid, data, 8, n);
  EXPECT_EQ(n, 0u) << "end of input";
}

// One system read: what a pipe holds now comes back at once, without waiting
// for the limit to fill.
TEST(FileOpsReadRaw, OnAPipeReturnsWhatIsThereAndZeroForAFailedRead) {
  FdPair p = FdPair::Pipe();
  WriteAllTo(p.fd[1], "abc");
  std::array<std::byte, 16> data{};
  CARD32 n = 0;
  FileOps::ReadRaw(p.Reader(), data, 16, n);
  EXPECT_EQ(n, 3u);

  n = 99;
  FileOps::ReadRaw(InvalidChannel, data, 16, n);
  EXPECT_EQ(n, 0u);
  n = 99;
  FileOps::ReadRaw(p.Writer(), data, 16, n);
  EXPECT_EQ(n, 0u);
}

// ---- Writing ----

TEST_F(FileOpsDir, WriteRawWritesAtMostTheAmountAndTheSize) {
  ChannelId cid = FileOps::OpenNewFile("out", true);
  ASSERT_NE(cid, InvalidChannel);
  const std::string abc = "abcdef";
  FileOps::WriteRaw(cid, std::as_bytes(std::span(abc)), 3);
  FileOps::WriteRaw(cid, std::as_bytes(std::span(abc)).first(2), 100);
  FileOps::WriteRawV(cid, std::as_bytes(std::span(abc)).subspan(4), 100);
  FileOps::WriteRawV(cid, std::as_bytes(std::span(abc)), 0);
  FileOps::WriteRaw(cid, std::as_bytes(std::span(abc)), 1);
  // Nothing is held back in the module: the file has it before the close.
  EXPECT_EQ(TestSupport::ReadFile("out"), "abcabefa");
  FileOps::CloseFile(cid);
}

struct WriteCase {
  const char *name;
  std::function<void(ChannelId)> write;
  std::vector<std::string> writes; ///< the data of each system write
};

// What each procedure writes, and in how many system writes.
TEST(FileOpsWrite, FormattedWritesAndTheirSystemWrites) {
  const std::array<char, 8> abc{"abc"};
  const std::array<char, 3> full{'x', 'y', 'z'};
  const std::array<char, 4> none{};
  const std::uint64_t max64 = ~0ull;
  const std::vector<WriteCase> cases = {
      {"char", [](ChannelId c) { FileOps::FWriteChar(c, 'x'); }, {"x"}},
      {"string up to its terminator", [&](ChannelId c) { FileOps::FWriteString(c, abc); }, {"abc"}},
      {"string that fills its array", [&](ChannelId c) { FileOps::FWriteString(c, full); }, {"xyz"}},
      {"empty string writes nothing", [&](ChannelId c) { FileOps::FWriteString(c, none); }, {}},
      {"string by reference", [&](ChannelId c) { FileOps::FWriteStringV(c, abc); }, {"abc"}},
      {"string by reference, full", [&](ChannelId c) { FileOps::FWriteStringV(c, full); }, {"xyz"}},
      {"line end", [](ChannelId c) { FileOps::FWriteLn(c); }, {"\r\n"}},
      {"hex 10", [](ChannelId c) { FileOps::FWriteHexByte(c, 10); }, {"0", "A"}},
      {"hex 171", [](ChannelId c) { FileOps::FWriteHexByte(c, 171); }, {"A", "B"}},
      {"hex 255", [](ChannelId c) { FileOps::FWriteHexByte(c, 255); }, {"F", "F"}},
      {"hex 0", [](ChannelId c) { FileOps::FWriteHexByte(c, 0); }, {"0", "0"}},
      {"hex 159", [](ChannelId c) { FileOps::FWriteHexByte(c, 159); }, {"9", "F"}},
      {"card right-justified", [](ChannelId c) { FileOps::FWriteCard(c, 42, 5); }, {"   42"}},
      {"card too wide for its field", [](ChannelId c) { FileOps::FWriteCard(c, 123456, 3); }, {"*56"}},
      {"card 0 in a field of 1", [](ChannelId c) { FileOps::FWriteCard(c, 0, 1); }, {"0"}},
      {"card in a field of 0", [](ChannelId c) { FileOps::FWriteCard(c, 7, 0); }, {}},
      {"card 2^32-1 exactly fits", [](ChannelId c) { FileOps::FWriteCard(c, 0xFFFFFFFF, 10); }, {"4294967295"}},
      {"card in the widest field", [](ChannelId c) { FileOps::FWriteCard(c, 42, 64); },
       {std::string(62, ' ') + "42"}},
      {"card64 2^64-1", [=](ChannelId c) { FileOps::FWriteCard64(c, Big(max64), 20); }, {"18446744073709551615"}},
      {"card64 one position short", [=](ChannelId c) { FileOps::FWriteCard64(c, Big(max64), 19); },
       {"*446744073709551615"}},
      {"card64 2^32", [](ChannelId c) { FileOps::FWriteCard64(c, Big(1ull << 32), 12); }, {"  4294967296"}},
      {"card64 in a field of 0", [](ChannelId c) { FileOps::FWriteCard64(c, Big(5), 0); }, {}},
      {"zcard leading zeros", [](ChannelId c) { FileOps::FWriteZCard(c, 42, 5); }, {"00042"}},
      {"zcard 0 in a field of 3", [](ChannelId c) { FileOps::FWriteZCard(c, 0, 3); }, {"000"}},
      {"zcard too wide keeps the mark", [](ChannelId c) { FileOps::FWriteZCard(c, 123456, 3); }, {"*56"}},
      {"zcard in a field of 0", [](ChannelId c) { FileOps::FWriteZCard(c, 5, 0); }, {}},
      {"zcard in the widest field", [](ChannelId c) { FileOps::FWriteZCard(c, 10, 64); },
       {std::string(62, '0') + "10"}},
      {"ljcard 42", [](ChannelId c) { FileOps::FWriteLJCard(c, 42); }, {"42"}},
      {"ljcard 0", [](ChannelId c) { FileOps::FWriteLJCard(c, 0); }, {"0"}},
      {"ljcard 2^32-1", [](ChannelId c) { FileOps::FWriteLJCard(c, 0xFFFFFFFF); }, {"4294967295"}},
      {"ljcard64 2^64-1", [=](ChannelId c) { FileOps::FWriteLJCard64(c, Big(max64)); }, {"18446744073709551615"}},
      {"ljcard64 0", [](ChannelId c) { FileOps::FWriteLJCard64(c, Big(0)); }, {"0"}},
      {"ljcard64 2^32", [](ChannelId c) { FileOps::FWriteLJCard64(c, Big(1ull << 32)); }, {"4294967296"}},
  };
  FdPair s = FdPair::Packets();
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.name);
    c.write(s.Writer());
    EXPECT_EQ(Messages(s.fd[0]), c.writes);
  }
}

// On a file the writes land in order at the channel's position, each one at
// once.
TEST_F(FileOpsDir, FormattedWritesAppendToAFileAtOnce) {
  TestSupport::WriteFile("log", "old\r\n");
  ChannelId cid = FileOps::OpenAtEnd("log");
  ASSERT_NE(cid, InvalidChannel);
  const std::array<char, 16> key{"size="};
  FileOps::FWriteString(cid, key);
  FileOps::FWriteLJCard64(cid, Lib(5000000000ull));
  FileOps::FWriteChar(cid, ' ');
  FileOps::FWriteZCard(cid, 7, 3);
  FileOps::FWriteCard(cid, 12, 4);
  FileOps::FWriteChar(cid, ' ');
  FileOps::FWriteHexByte(cid, 0x7E);
  EXPECT_EQ(TestSupport::ReadFile("log"), "old\r\nsize=5000000000 007  12 7E");
  FileOps::FWriteLn(cid);
  EXPECT_EQ(TestSupport::ReadFile("log"), "old\r\nsize=5000000000 007  12 7E\r\n");
  FileOps::CloseFile(cid);
}

// A value outside a parameter's range is a failed run-time check.
TEST(FileOpsWrite, OutOfRangeArgumentsStopWithARangeError) {
  FdPair s = FdPair::Packets();
  ChannelId c = s.Writer();
  EXPECT_EXIT(FileOps::FWriteHexByte(c, 256), ::testing::ExitedWithCode(2),
              "Run-time error: range error in FileOps.FWriteHexByte");
  EXPECT_EXIT(FileOps::FWriteCard(c, 1, 65), ::testing::ExitedWithCode(2),
              "Run-time error: range error in FileOps.FWriteCard");
  EXPECT_EXIT(FileOps::FWriteCard64(c, Lib(1), 65), ::testing::ExitedWithCode(2),
              "Run-time error: range error in FileOps.FWriteCard64");
  EXPECT_EXIT(FileOps::FWriteZCard(c, 1, 65), ::testing::ExitedWithCode(2),
              "Run-time error: range error in FileOps.FWriteZCard");
}

// Writes whose data cannot go anywhere do nothing: no crash, no signal. A
// pipe whose reader has gone would otherwise end the process with SIGPIPE.
// In a child, so that a fault cannot take the test runner with it.
TEST_F(FileOpsDir, WritesToNowhereDoNothing) {
  int code = InChild([] {
    FdPair p = FdPair::Pipe();
    p.Close(0);
    const std::array<char, 4> text{"abc"};
    for (ChannelId cid : {InvalidChannel, p.Writer()}) {
      FileOps::FWriteString(cid, text);
      FileOps::FWriteLn(cid);
      FileOps::FWriteCard(cid, 5, 3);
      FileOps::FWriteHexByte(cid, 1);
    }
    CARD32 written = 99;
    if (DosCalls::DosWrite(p.Writer(), "x", 1, written) == DosCalls::NO_ERROR || written != 0)
      return 10;
    sigset_t pending, mask;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE))
      return 11; // left pending, would strike when unblocked
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGPIPE))
      return 12; // the caller's mask was not put back

    // A SIGPIPE that the caller itself has pending is the caller's: it stays.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    ::raise(SIGPIPE);
    FileOps::FWriteChar(p.Writer(), 'x');
    sigpending(&pending);
    if (!sigismember(&pending, SIGPIPE))
      return 13;

    // A closed channel.
    ChannelId gone = FileOps::OpenNewFile("closed", false);
    FileOps::CloseFile(gone);
    FileOps::FWriteString(gone, text);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// DosWrite goes on after a partial write: signals that keep interrupting a
// write to a full pipe cut it short again and again, and the data still
// arrives whole. In a child, for the signal handler.
TEST(FileOpsWrite, AnInterruptedWriteToAPipeArrivesWhole) {
  int code = InChild([] {
    struct sigaction action{};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: an interrupted write returns short
    ::sigaction(SIGUSR1, &action, nullptr);
    FdPair p = FdPair::Pipe();
    ::fcntl(p.fd[1], F_SETPIPE_SZ, 4096);
    std::string big(400000, 'q');
    for (std::size_t i = 0; i < big.size(); i += 997)
      big[i] = static_cast<char>('a' + i / 997 % 26);
    std::string got;
    std::atomic<bool> done{false};
    pthread_t writer = ::pthread_self();
    std::thread reader([&] {
      char buf[1500];
      ssize_t n;
      while ((n = ::read(p.fd[0], buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        ::usleep(50);
      }
    });
    std::thread interrupter([&] {
      while (!done) {
        ::pthread_kill(writer, SIGUSR1);
        ::usleep(100);
      }
    });
    FileOps::WriteRaw(p.Writer(), std::as_bytes(std::span(big)), static_cast<CARD32>(big.size()));
    done = true;
    interrupter.join();
    p.Close(1);
    reader.join();
    return got == big ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}
