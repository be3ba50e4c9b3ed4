/*
 * Checks the Sockets calls against the real Linux network stack: the interface list request,
 * socket creation, select, sending and receiving, one TCP option and the lookup of a name by
 * address. The list tests either inject records or read the machine's own, and compare them as raw
 * 32-byte images, so stray padding counts as a failure. The connection tests mix Sockets calls
 * with the system's own calls on the same sockets, so that a result is judged by the kernel. Tests
 * that need a private network go through LocalNet::Run and skip when it reports that it could not
 * be set up.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LocalNet.h"
#include "Sockets.h"

using namespace Sockets;

namespace {

// A record as the stack lays it out, built byte by byte.
std::array<unsigned char, 32> RecordImage(const std::string &name, unsigned family,
                                          std::array<unsigned char, 4> octets) {
  // Zeroed first, because the comparisons cover all 32 bytes: the name's padding, bytes 18 and 19
  // and the last eight must be zero in the stack's record too.
  std::array<unsigned char, 32> r{};
  // At most 16 bytes are copied, so a name of exactly 16 fills its field and has no NUL after it.
  std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 16));
  // The family is stored low byte first: 2 becomes 02 00, and 99 becomes 63 00 in hexadecimal.
  r[16] = static_cast<unsigned char>(family & 0xFF);
  r[17] = static_cast<unsigned char>(family >> 8);
  for (int i = 0; i < 4; ++i)
    r[20 + i] = octets[i];
  return r;
}

// Copies sizeof r bytes out of the image, so ifreq must not be larger than 32 bytes.
ifreq RecordFromImage(const std::array<unsigned char, 32> &image) {
  ifreq r;
  std::memcpy(&r, image.data(), sizeof r);
  return r;
}

// Asks for the list into a buffer that starts at an odd address, as a
// caller's byte buffer may.
struct ListResult {
  INT32 rc;
  INT32 filled;
  std::vector<unsigned char> bytes; // the whole buffer, pre-filled with 0xAA
};

// room is the size told to the call, bufferSize the size really allocated; room must not exceed
// bufferSize, or the call may write past the vector. The default of 1344 holds 42 records of 32
// bytes.
ListResult AskList(INT32 room, INT32 bufferSize = 1344) {
  // One byte more than asked for, since the caller's buffer begins at index 1 to get its odd
  // address.
  std::vector<unsigned char> raw(static_cast<std::size_t>(bufferSize) + 1, 0xAA);
  ifconf conf{room, reinterpret_cast<char *>(raw.data() + 1)};
  INT32 s = Sockets::socket(OS2_AF_INET, OS2_SOCK_DGRAM, 0);
  EXPECT_GE(s, 0);
  INT32 rc = os2_ioctl(s, OS2_SIOCGIFCONF, &conf, IfconfSize);
  soclose(s);
  // ifc_len is read back after the call, which replaces the room by the bytes filled. The spare
  // first byte is dropped, so record i starts at i * 32 in the result.
  return {rc, conf.ifc_len, std::vector<unsigned char>(raw.begin() + 1, raw.end())};
}

// The caller must make sure that (i + 1) * 32 bytes are there; nothing is checked here.
std::array<unsigned char, 32> RecordAt(const std::vector<unsigned char> &bytes, std::size_t i) {
  std::array<unsigned char, 32> r;
  std::memcpy(r.data(), bytes.data() + i * 32, 32);
  return r;
}

class SocketsList : public ::testing::Test {
protected:
  // The injected list outlives a test, so it is cleared here even when an assertion ends the test
  // early; otherwise a later test would not see the machine's own list.
  void TearDown() override { TestClearInterfaces(); }
};

} // namespace

TEST_F(SocketsList, FillsAsManyWholeRecordsAsFitAndLeavesTheRestAlone) {
  const std::array<std::array<unsigned char, 32>, 3> images = {
      RecordImage("eth0", 2, {10, 0, 0, 5}),
      RecordImage("sixteen-chars-ab", 2, {192, 168, 1, 10}), // no terminator
      RecordImage("x25", 99, {1, 2, 3, 4}),                  // another family, passed as is
  };
  std::vector<ifreq> given;
  for (const auto &im : images)
    given.push_back(RecordFromImage(im));
  TestSetInterfaces(given);

  struct Case {
    INT32 room;
    INT32 filled;
  };
  // Only whole records count: room 31 holds none, 95 / 32 gives 2 records or 64 bytes, 96 fits all
  // three exactly, and 1344 still yields only the 96 bytes there are.
  for (Case c : {Case{0, 0}, Case{31, 0}, Case{32, 32}, Case{95, 64}, Case{96, 96}, Case{1344, 96}}) {
    SCOPED_TRACE("room " + std::to_string(c.room));
    ListResult r = AskList(c.room);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.filled, c.filled);
    std::size_t records = static_cast<std::size_t>(c.filled) / 32;
    for (std::size_t i = 0; i < records; ++i)
      EXPECT_EQ(RecordAt(r.bytes, i), images[i]) << "record " << i;
    // Every byte from the filled size to the end must still be 0xAA, including a remainder too
    // small for a record, such as bytes 64 to 94 with room 95.
    for (std::size_t i = static_cast<std::size_t>(c.filled); i < r.bytes.size(); ++i)
      ASSERT_EQ(r.bytes[i], 0xAA) << "byte " << i << " written past the records";
  }
}

TEST_F(SocketsList, AFailingListAndBadRequestsGiveMinusOne) {
  TestFailInterfaces();
  EXPECT_EQ(AskList(1344).rc, -1);
  TestClearInterfaces();

  INT32 s = Sockets::socket(OS2_AF_INET, OS2_SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  std::array<char, 64> buf{};
  struct Case {
    const char *what;
    INT32 request;
    INT32 len;
    INT32 room;
    char *buffer;
  };
  // Each case spoils one part of an otherwise valid request, so a failure points at a single
  // check. The size field must come back as it was given.
  for (Case c : {Case{"unknown request", 0x6915, IfconfSize, 64, buf.data()},
                 Case{"short length", OS2_SIOCGIFCONF, IfconfSize - 1, 64, buf.data()},
                 Case{"negative size", OS2_SIOCGIFCONF, IfconfSize, -32, buf.data()},
                 Case{"no buffer", OS2_SIOCGIFCONF, IfconfSize, 64, nullptr}}) {
    ifconf conf{c.room, c.buffer};
    EXPECT_EQ(os2_ioctl(s, c.request, &conf, c.len), -1) << c.what;
    EXPECT_EQ(conf.ifc_len, c.room) << c.what;
  }
  EXPECT_EQ(os2_ioctl(s, OS2_SIOCGIFCONF, nullptr, IfconfSize), -1);
  ASSERT_EQ(soclose(s), 0);
  // The number s was closed just above and nothing has opened a descriptor since, so it cannot
  // name another socket by now.
  ifconf conf{64, buf.data()};
  EXPECT_EQ(os2_ioctl(s, OS2_SIOCGIFCONF, &conf, IfconfSize), -1) << "closed socket";
}

TEST_F(SocketsList, TheMachinesListHasTheLoopbackAsAnIPv4Record) {
  ListResult r = AskList(1344);
  ASSERT_EQ(r.rc, 0);
  ASSERT_GT(r.filled, 0);
  ASSERT_EQ(r.filled % 32, 0);
  bool loopback = false;
  for (std::size_t i = 0; i < static_cast<std::size_t>(r.filled) / 32; ++i) {
    auto rec = RecordAt(r.bytes, i);
    // Bytes 16 and 17 are the family, low byte first, so together these two lines demand exactly
    // 2.
    EXPECT_EQ(rec[16], 2);
    EXPECT_EQ(rec[17], 0);
    for (int k = 24; k < 32; ++k)
      EXPECT_EQ(rec[k], 0) << "record " << i << " byte " << k;
    // Compares the whole record, so the loopback counts only if the bytes after its name are zero
    // as well.
    if (rec == RecordImage("lo", 2, {127, 0, 0, 1}))
      loopback = true;
  }
  EXPECT_TRUE(loopback);
}

TEST_F(SocketsList, RecordsComeInLinuxsOrderWithTheirBytes) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to build a network namespace with a veth pair";
  std::string ip = LocalNet::IpTool();
  if (ip.empty())
    GTEST_SKIP() << "iproute2's ip is not installed";
  LocalNet::Outcome o = LocalNet::Run([&](std::string &out) {
    if (!LocalNet::LoopbackAndVeth(ip, out))
      return false;
    ListResult r = AskList(1344);
    // Return code and size go in front as text, then the raw records. They are appended with an
    // explicit length because they contain zero bytes, and a negative size is taken as 0, as the
    // cast would make it huge.
    out = std::to_string(r.rc) + " " + std::to_string(r.filled) + " ";
    out.append(reinterpret_cast<const char *>(r.bytes.data()),
               static_cast<std::size_t>(r.filled > 0 ? r.filled : 0));
    return true;
  });
  if (o.skipped)
    GTEST_SKIP() << o.text;
  ASSERT_TRUE(o.ok) << o.text;
  // These five characters mean return code 0 and 64 bytes, that is two records; the raw bytes
  // therefore start at index 5.
  ASSERT_EQ(o.text.substr(0, 5), "0 64 ");
  std::vector<unsigned char> bytes(o.text.begin() + 5, o.text.end());
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(RecordAt(bytes, 0), RecordImage("lo", 2, {127, 0, 0, 1}));
  EXPECT_EQ(RecordAt(bytes, 1), RecordImage("kv0", 2, {10, 0, 0, 5}));
}

TEST(Sockets, SocketKnowsOnlyInternetStreamsAndDatagramsAndClosesOnExec) {
  for (INT32 type : {OS2_SOCK_STREAM, OS2_SOCK_DGRAM}) {
    INT32 s = Sockets::socket(OS2_AF_INET, type, 0);
    ASSERT_GE(s, 0);
    // Without close-on-exec, a program started later would inherit the socket and keep the
    // connection open.
    EXPECT_TRUE(::fcntl(s, F_GETFD) & FD_CLOEXEC);
    int linuxType = 0;
    socklen_t len = sizeof linuxType;
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_TYPE, &linuxType, &len), 0);
    EXPECT_EQ(linuxType, type == OS2_SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM);
    EXPECT_EQ(soclose(s), 0);
    // The second close must fail: the number is no longer open, and nothing in between could have
    // reused it.
    EXPECT_EQ(soclose(s), -1);
  }
  EXPECT_EQ(Sockets::socket(1, OS2_SOCK_STREAM, 0), -1);
  EXPECT_EQ(Sockets::socket(OS2_AF_INET, 3, 0), -1);
}

namespace {

// A connected TCP pair on the loopback; the stand-in's calls work on its ends
// (closing an end sets it to -1).
class TcpPair : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running on a pair that was never connected.
  void SetUp() override { ASSERT_TRUE(pair.ok); }
  LocalNet::TcpPair pair;
  // References into the pair, so a test that sets server to -1 changes the pair's own member.
  int &client = pair.a;
  int &server = pair.b;
};

} // namespace

TEST_F(TcpPair, SelectTestsEachPartOfTheArrayAndMarksWhatIsNotReady) {
  // Nothing to read yet, but both ends can be written.
  INT32 a[2] = {client, server};
  // The array holds the read sockets first, then the write sockets. Only the write entry is ready,
  // so the count is 1 and the read entry is overwritten with -1.
  EXPECT_EQ(os2_select(a, 1, 1, 0, 0), 1);
  EXPECT_EQ(a[0], -1);
  EXPECT_EQ(a[1], server);

  ASSERT_EQ(::send(server, "hi", 2, 0), 2);
  INT32 arrived[1] = {client};
  // Waits until the data has arrived, so that the next call does not depend on timing.
  ASSERT_EQ(os2_select(arrived, 1, 0, 0, 1000), 1);
  // Two read entries and one write entry. The client is readable and writable and counts once for
  // each, the server has nothing to read, hence 2 with the middle entry marked.
  INT32 b[3] = {client, server, client};
  EXPECT_EQ(os2_select(b, 2, 1, 0, 1000), 2);
  EXPECT_EQ(b[0], client);
  EXPECT_EQ(b[1], -1);
  EXPECT_EQ(b[2], client);

  // Urgent data is the one exceptional condition.
  INT32 c[1] = {client};
  EXPECT_EQ(os2_select(c, 0, 0, 1, 0), 0);
  EXPECT_EQ(c[0], -1);
  ASSERT_EQ(::send(server, "!", 1, MSG_OOB), 1);
  // The previous call replaced the entry with -1, so it must be set again before the array is
  // reused.
  c[0] = client;
  EXPECT_EQ(os2_select(c, 0, 0, 1, 1000), 1);
  EXPECT_EQ(c[0], client);
}

TEST_F(TcpPair, SelectFailsOnBadArgumentsAndLeavesTheArray) {
  // A duplicate that is closed at once gives a number that is surely not open, while server itself
  // stays usable as the second entry.
  int closed = ::dup(server);
  ::close(closed);
  struct Case {
    const char *what;
    INT32 socket;
    INT32 reads, writes, excepts;
  };
  for (Case c : {Case{"closed socket", closed, 1, 0, 0}, Case{"negative socket", -1, 0, 1, 0},
                 Case{"negative count", server, -1, 1, 0}}) {
    // A failed call must leave both entries as they were, unlike a timeout, which marks them with
    // -1.
    INT32 a[2] = {c.socket, server};
    EXPECT_EQ(os2_select(a, c.reads, c.writes, c.excepts, 0), -1) << c.what;
    EXPECT_EQ(a[0], c.socket) << c.what;
    EXPECT_EQ(a[1], server) << c.what;
  }
  EXPECT_EQ(os2_select(nullptr, 1, 0, 0, 0), -1);
  EXPECT_EQ(os2_select(nullptr, 0, 0, 0, 0), 0); // nothing to wait for
}

TEST_F(TcpPair, SelectWithoutLimitWaitsForDataAndASignalDoesNotEndAWait) {
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::send(server, "x", 1, 0);
  });
  INT32 a[1] = {client};
  // All bits set is -1 as an INT32, the value for waiting without a limit; the data comes only
  // after about 50 ms.
  EXPECT_EQ(os2_select(a, 1, 0, 0, static_cast<INT32>(0xFFFFFFFF)), 1);
  EXPECT_EQ(a[0], client);
  writer.join();
  char byte;
  // Takes the byte out again, or the second wait below would find the socket readable at once.
  ASSERT_EQ(Sockets::recv(client, &byte, 1, 0), 1);

  // A handler without SA_RESTART makes poll report EINTR.
  struct sigaction act{}, old{};
  act.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
  // The signal is aimed at this very thread, because one sent to the process could be handled by
  // another thread and leave the wait undisturbed.
  pthread_t waiter = ::pthread_self();
  std::thread signaller([waiter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(waiter, SIGUSR1);
  });
  a[0] = client;
  // The signal comes after about 50 ms of the 300. The result must be 0, a normal timeout, and not
  // -1 for the interruption.
  EXPECT_EQ(os2_select(a, 1, 0, 0, 300), 0);
  EXPECT_EQ(a[0], -1);
  signaller.join();
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(TcpPair, SelectCountsAClosedPeerAsReadableAndRecvThenGivesZero) {
  ::close(server);
  server = -1;
  INT32 a[1] = {client};
  // End of stream makes a socket readable, since a receive would return at once, with 0 bytes.
  EXPECT_EQ(os2_select(a, 1, 0, 0, 1000), 1);
  EXPECT_EQ(a[0], client);
  char buf[4];
  EXPECT_EQ(Sockets::recv(client, buf, sizeof buf, 0), 0);
}

TEST_F(TcpPair, SendAndRecvPassDataAndTheKnownFlags) {
  EXPECT_EQ(Sockets::send(client, "", 0, 0), 0);
  ASSERT_EQ(Sockets::send(client, "abc", 3, 0), 3);
  char buf[8] = {};
  ASSERT_EQ(::recv(server, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  ASSERT_EQ(::send(server, "xyz", 3, 0), 3);
  INT32 a[1] = {client};
  ASSERT_EQ(os2_select(a, 1, 0, 0, 1000), 1);
  // Asks for 2 of the 3 bytes, so the full read after it shows that nothing was consumed.
  EXPECT_EQ(Sockets::recv(client, buf, 2, OS2_MSG_PEEK), 2);
  EXPECT_EQ(Sockets::recv(client, buf, 8, 0), 3); // the peek left the data
  EXPECT_EQ(std::string(buf, 3), "xyz");

  // An unknown flag, a negative length and a null buffer with a length must each be refused.
  EXPECT_EQ(Sockets::recv(client, buf, 8, 0x100), -1);
  EXPECT_EQ(Sockets::send(client, "a", 1, 0x100), -1);
  EXPECT_EQ(Sockets::recv(client, buf, -1, 0), -1);
  EXPECT_EQ(Sockets::send(client, nullptr, 1, 0), -1);
}

TEST_F(TcpPair, SendToAPeerThatHasGoneFailsWithoutKillingTheProcess) {
  ::close(server);
  server = -1;
  INT32 rc = 0;
  // The first send may still succeed, because the kernel only queues the data; sends fail once the
  // peer's reset has come back. Hence up to 100 tries, 1 ms apart.
  for (int i = 0; i < 100 && rc >= 0; ++i) {
    rc = Sockets::send(client, "data", 4, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rc, -1); // and SIGPIPE did not end the test
}

TEST_F(TcpPair, SetsockoptSwitchesTheSendingDelay) {
  // Starts at a value that is neither on nor off, so the checks cannot pass on an untouched
  // variable.
  int value = -1;
  socklen_t len = sizeof value;
  INT32 on = 1, off = 0;
  ASSERT_EQ(Sockets::setsockopt(client, OS2_IPPROTO_TCP, OS2_TCP_NODELAY, &on, 4), 0);
  ASSERT_EQ(::getsockopt(client, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(Sockets::setsockopt(client, OS2_IPPROTO_TCP, OS2_TCP_NODELAY, &off, 4), 0);
  ASSERT_EQ(::getsockopt(client, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_EQ(value, 0);

  // A wrong length, level and option are refused in turn, and then the valid request on a datagram
  // socket, which has no TCP options.
  EXPECT_EQ(Sockets::setsockopt(client, OS2_IPPROTO_TCP, OS2_TCP_NODELAY, &on, 2), -1);
  EXPECT_EQ(Sockets::setsockopt(client, 0xFFFF, OS2_TCP_NODELAY, &on, 4), -1);
  EXPECT_EQ(Sockets::setsockopt(client, OS2_IPPROTO_TCP, 2, &on, 4), -1);
  INT32 udp = Sockets::socket(OS2_AF_INET, OS2_SOCK_DGRAM, 0);
  EXPECT_EQ(Sockets::setsockopt(udp, OS2_IPPROTO_TCP, OS2_TCP_NODELAY, &on, 4), -1);
  soclose(udp);
}

TEST(Sockets, GethostbyaddrGivesTheHostsFileRecord) {
  std::string expected = LocalNet::HostsFileNameOfLoopback();
  if (expected.empty())
    GTEST_SKIP() << "/etc/hosts has no name for 127.0.0.1";
  const char loopback[4] = {127, 0, 0, 1};
  HostEntPtr h = Sockets::gethostbyaddr(loopback, 4, OS2_AF_INET);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(h->h_name), expected);
  EXPECT_EQ(h->h_addrtype, OS2_AF_INET);
  EXPECT_EQ(h->h_length, 4);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  EXPECT_EQ(std::memcmp(h->h_addr_list[0], loopback, 4), 0);
  std::size_t aliases = 0;
  // The alias list ends with a null pointer, so it can be counted without a length.
  while (h->h_aliases[aliases])
    ++aliases;
  EXPECT_LE(aliases, 35u);

  // The right address with a wrong length, then with a wrong family, must give no record.
  EXPECT_EQ(Sockets::gethostbyaddr(loopback, 16, OS2_AF_INET), nullptr);
  EXPECT_EQ(Sockets::gethostbyaddr(loopback, 4, 24), nullptr);
}

TEST(Sockets, GethostbyaddrOfAnAddressWithoutANameGivesNoRecord) {
  // In a namespace of its own the resolver has no network and answers at once.
  LocalNet::Outcome o = LocalNet::Run([](std::string &out) {
    // The cast is needed because 192 does not fit a signed char, and braces do not allow a
    // narrowing conversion. The address lies in a block reserved for documentation, so no real
    // host has it.
    const char addr[4] = {static_cast<char>(192), 0, 2, 7};
    // The verdict is handed back as text and checked after Run has returned, where o.ok has
    // already ruled out a failed run.
    out = Sockets::gethostbyaddr(addr, 4, OS2_AF_INET) == nullptr ? "none" : "found";
    return true;
  });
  if (o.skipped)
    GTEST_SKIP() << o.text;
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "none");
}
