/*
 * Checks the conversions between IPv4 addresses and text, the address classification and byte
 * swapping, the host name lookup, and the waiting and receiving calls on sockets. The text tests
 * are mostly tables of input and expected result, run on fixed character arrays, some filled to
 * the last character to show that no terminator is relied on. Addresses are built from octets in
 * storage order, so that expected values need no byte-order arithmetic. The socket tests use real
 * loopback connections, made anew for each test, where the test plays the peer on one end and
 * calls the procedures on the other.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "Inet2Misc.h"
#include "LocalNet.h"
#include "Names.h"
#include "Strings.h"

using namespace Inet2Misc;

namespace {

// The address whose bytes in storage order are a.b.c.d.
CARD32 Address(CARD8 a, CARD8 b, CARD8 c, CARD8 d) {
  const Arr4 octets{a, b, c, d};
  CARD32 value;
  std::memcpy(&value, octets.data(), sizeof value);
  return value;
}

template <std::size_t N> std::array<char, N> Text(const std::string &s) {
  // The array starts zeroed, so text shorter than N is followed by NULs.
  std::array<char, N> t{};
  Strings::Assign(t, s);
  return t;
}

} // namespace

TEST(Inet2Misc, NameIsNumericAcceptsDottedNumbersAndDropsTheirBrackets) {
  struct Case {
    const char *name;
    bool numeric;
    const char *after;
  };
  // The rows fix the rule: groups of digits with single dots between them, optionally inside one
  // matching pair of brackets. Neither the number of groups nor their values matter, so
  // "1.2.3.4.5" and "999.1" pass. Brackets go only when the answer is true; a rejected name keeps
  // its text.
  const Case cases[] = {
      {"192.168.0.1", true, "192.168.0.1"},
      {"[192.168.0.1]", true, "192.168.0.1"},
      {"[10.0.0.1]", true, "10.0.0.1"},
      {"7", true, "7"},
      {"1.2.3.4.5", true, "1.2.3.4.5"},
      {"999.1", true, "999.1"},
      {"[7]", true, "7"},
      {"", false, ""},
      {"[192.168.0.1", false, "[192.168.0.1"},
      {"192.168.0.1]", false, "192.168.0.1]"},
      {"[]", false, "[]"},
      {"[1.2]x", false, "[1.2]x"},
      {"[[1]]", false, "[[1]]"},
      {".1", false, ".1"},
      {"1.", false, "1."},
      {"1..2", false, "1..2"},
      {"1.2x", false, "1.2x"},
      {"a.example", false, "a.example"},
      {"1.2.3.4 ", false, "1.2.3.4 "},
      {" 1.2.3.4", false, " 1.2.3.4"},
      {"-1", false, "-1"},
  };
  for (const Case &c : cases) {
    // Each row needs its own writable copy, because NameIsNumeric removes the brackets in place.
    std::array<char, 32> name = Text<32>(c.name);
    EXPECT_EQ(NameIsNumeric(name), c.numeric) << '"' << c.name << '"';
    EXPECT_EQ(Strings::View(name), c.after) << '"' << c.name << '"';
  }
}

TEST(Inet2Misc, NameIsNumericWorksToTheEndOfAFullArray) {
  std::array<char, 5> full{'1', '.', '2', '.', '3'}; // no terminator
  EXPECT_TRUE(NameIsNumeric(full));
  // Here the closing bracket is the last element, so it has to be found without reading past the
  // array. Dropping the pair leaves room for the text to end early.
  std::array<char, 5> bracketed{'[', '1', '.', '2', ']'};
  EXPECT_TRUE(NameIsNumeric(bracketed));
  EXPECT_EQ(Strings::View(bracketed), "1.2");
  std::array<char, 4> open{'[', '1', '.', '2'};
  EXPECT_FALSE(NameIsNumeric(open));
  EXPECT_EQ(Strings::View(open), "[1.2");
  const char afterNul[] = {'1', '.', '2', '\0', 'x', '\0'};
  std::array<char, 6> stops{};
  // The bytes are copied raw to keep the 'x' behind the NUL; Text would stop at the NUL and the
  // case would prove nothing.
  std::memcpy(stops.data(), afterNul, sizeof afterNul);
  EXPECT_TRUE(NameIsNumeric(stops)); // the text ends at its NUL
}

TEST(Inet2Misc, IPToStringWritesDottedDecimal) {
  struct Case {
    Arr4 ip;
    bool brackets;
    const char *text;
  };
  const Case cases[] = {
      {{10, 0, 0, 5}, false, "10.0.0.5"},
      {{10, 0, 0, 5}, true, "[10.0.0.5]"},
      {{192, 168, 1, 10}, false, "192.168.1.10"},
      {{0, 0, 0, 0}, false, "0.0.0.0"},
      {{255, 255, 255, 255}, false, "255.255.255.255"},
      {{255, 255, 255, 255}, true, "[255.255.255.255]"},
  };
  for (const Case &c : cases) {
    std::array<char, 20> result;
    // Filling with 'x' makes what the call writes visible. The longest text has 17 characters, so
    // its NUL at index 17 and the untouched 'x' at 18 still fit in the 20.
    result.fill('x');
    IPToString(std::as_bytes(std::span(c.ip)), c.brackets, result);
    EXPECT_EQ(Strings::View(result), c.text);
    EXPECT_EQ(result[std::strlen(c.text)], '\0');
    EXPECT_EQ(result[std::strlen(c.text) + 1], 'x') << "only one terminator";
  }
  // From a CARD32 holding the octets in storage order.
  std::array<char, 16> result{};
  IPToString(Address(127, 0, 0, 1), false, result);
  EXPECT_EQ(Strings::View(result), "127.0.0.1");
}

TEST(Inet2Misc, IPToStringTerminatesOnlyWhereThereIsRoom) {
  std::array<char, 9> raw;
  raw.fill('x');
  std::span<char> exact(raw.data(), 8);
  IPToString(Address(10, 0, 0, 5), false, exact);
  EXPECT_EQ(std::string(raw.data(), 9), "10.0.0.5x"); // fills the 8, no NUL after

  // 17 is the widest result: twelve digits, three dots and two brackets.
  std::array<char, 17> widest;
  widest.fill('x');
  IPToString(Address(255, 255, 255, 255), true, widest);
  EXPECT_EQ(std::string(widest.data(), 17), "[255.255.255.255]");

  // A result that is too short keeps what fits.
  std::array<char, 11> shortRaw;
  shortRaw.fill('x');
  IPToString(Address(192, 168, 1, 10), true, std::span<char>(shortRaw.data(), 10));
  EXPECT_EQ(std::string(shortRaw.data(), 11), "[192.168.1x");
  std::array<char, 7> cut{};
  IPToString(Address(10, 0, 0, 5), false, std::span<char>(cut.data(), 6));
  // The explicit length of 7 brings the last byte into the comparison. That zero comes from the
  // array's initialisation, as it lies outside the span.
  EXPECT_EQ(std::string(cut.data(), 7), std::string("10.0.0\0", 7));
}

TEST(Inet2MiscDeathTest, IPToStringOfFewerThanFourBytesIsAnIndexError) {
  const std::array<std::byte, 3> three{};
  std::array<char, 16> result{};
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 2 does not end the
  // test run. Three bytes have no index 3 for the fourth octet.
  EXPECT_EXIT(IPToString(std::span<const std::byte>(three), false, result),
              ::testing::ExitedWithCode(2), "Run-time error: index out of range in Inet2Misc.IPToString");
}

TEST(Inet2Misc, StringToIPReadsUpToFourOctets) {
  struct Case {
    const char *name;
    Arr4 octets;
  };
  // An octet above 255 counts as 0 and is not wrapped: 300 gives 0, not 44, and the octets after
  // it are still read. Reading stops at the first character that does not fit, so "1.x.3.4" yields
  // only the 1, and octets not reached are 0. Leading zeros do not mean octal, and an unclosed
  // bracket is accepted, unlike in NameIsNumeric.
  const Case cases[] = {
      {"192.168.1.10", {0xC0, 0xA8, 0x01, 0x0A}},
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {"", {0, 0, 0, 0}},
      {"10.1", {10, 1, 0, 0}},
      {"300.1.2.3", {0, 1, 2, 3}},
      {"1.2.3.256", {1, 2, 3, 0}},
      {"99999999999.1.2.3", {0, 1, 2, 3}},
      {"[10.0.0.5]", {10, 0, 0, 5}},
      {"[10.0.0.5", {10, 0, 0, 5}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"007.08.9.0", {7, 8, 9, 0}},
      {"1.x.3.4", {1, 0, 0, 0}},
      {"a.example", {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    const std::array<char, 32> name = Text<32>(c.name);
    EXPECT_EQ(StringToIP(name), Address(c.octets[0], c.octets[1], c.octets[2], c.octets[3]))
        << '"' << c.name << '"';
  }
  const std::array<char, 7> full{'1', '.', '2', '.', '3', '.', '4'}; // no terminator
  EXPECT_EQ(StringToIP(full), Address(1, 2, 3, 4));
}

TEST(Inet2Misc, StringToIPAddressLeavesPosAfterWhatItRead) {
  struct Case {
    const char *name;
    CARD32 start;
    Arr4 octets;
    CARD32 end;
  };
  const Case cases[] = {
      {"[1.2.3.4]x", 0, {1, 2, 3, 4}, 9},
      {"1.2.3.4.5", 0, {1, 2, 3, 4}, 7}, // the dot after the fourth stays
      {"[1.2 x", 0, {1, 2, 0, 0}, 4},
      {"1.2]", 0, {1, 2, 0, 0}, 3},       // no opening bracket, so it stays
      {"1.2.", 0, {1, 2, 0, 0}, 4},
      {"host [10.0.0.5]", 5, {10, 0, 0, 5}, 15},
      {"x", 0, {0, 0, 0, 0}, 0},
  };
  for (const Case &c : cases) {
    const std::array<char, 32> name = Text<32>(c.name);
    // pos is both input and output, so it is set afresh from the row before each call.
    CARD32 pos = c.start;
    EXPECT_EQ(StringToIPAddress(name, pos), Address(c.octets[0], c.octets[1], c.octets[2], c.octets[3]))
        << '"' << c.name << '"';
    EXPECT_EQ(pos, c.end) << '"' << c.name << '"';
  }
}

TEST(Inet2Misc, TextAndAddressRoundTrip) {
  for (CARD32 address : {Address(10, 0, 0, 5), Address(0, 1, 0, 255), Address(203, 0, 113, 9)})
    for (bool brackets : {false, true}) {
      HostName text{};
      IPToString(address, brackets, text);
      // This check must come before NameIsNumeric, which strips the brackets from text; afterwards
      // the bracketed form would no longer be tested.
      EXPECT_EQ(StringToIP(text), address) << Strings::View(text);
      EXPECT_TRUE(NameIsNumeric(text)) << Strings::View(text);
    }
}

TEST(Inet2Misc, NonRouteableIsTheThreePrivateBlocks) {
  struct Case {
    Arr4 octets;
    bool privateBlock;
  };
  // The rows sit on both sides of the block edges, such as 172.15 and 172.32 around 172.16 to
  // 172.31. The last three reverse the octets of private prefixes, which catches bytes read from
  // the wrong end.
  const Case cases[] = {
      {{10, 0, 0, 0}, true},         {{10, 255, 255, 255}, true}, {{9, 255, 255, 255}, false},
      {{11, 0, 0, 0}, false},        {{172, 16, 0, 1}, true},     {{172, 31, 255, 255}, true},
      {{172, 15, 0, 1}, false},      {{172, 32, 0, 1}, false},    {{192, 168, 0, 1}, true},
      {{192, 169, 0, 1}, false},     {{192, 167, 0, 1}, false},   {{127, 0, 0, 1}, false},
      {{168, 192, 0, 1}, false},     {{16, 172, 0, 1}, false},    {{0, 0, 0, 10}, false},
  };
  for (const Case &c : cases) {
    const CARD32 a = Address(c.octets[0], c.octets[1], c.octets[2], c.octets[3]);
    HostName text{};
    IPToString(a, false, text);
    EXPECT_EQ(NonRouteable(a), c.privateBlock) << Strings::View(text);
  }
}

TEST(Inet2Misc, IsLoopbackLooksAtTheFirstOctetOnly) {
  EXPECT_TRUE(IsLoopback(Address(127, 0, 0, 1)));
  EXPECT_TRUE(IsLoopback(Address(127, 255, 255, 254)));
  // 127 in the last octet must not count; a test of the wrong end of the CARD32 would accept it.
  EXPECT_FALSE(IsLoopback(Address(1, 0, 0, 127)));
  EXPECT_FALSE(IsLoopback(Address(128, 0, 0, 1)));
  EXPECT_FALSE(IsLoopback(Address(126, 0, 0, 1)));
}

TEST(Inet2Misc, SwapReversesTheBytes) {
  EXPECT_EQ(Swap2(0x1234), 0x3412);
  EXPECT_EQ(Swap2(0x00FF), 0xFF00);
  EXPECT_EQ(Swap4(0x12345678u), 0x78563412u);
  EXPECT_EQ(Swap4(0x000000FFu), 0xFF000000u);
  // Network order to machine order: 192.168.1.10 as a number.
  EXPECT_EQ(Swap4(Address(192, 168, 1, 10)), 0xC0A8010Au);
  // Swapping twice must give the value back, so the one function serves for both directions of
  // conversion.
  EXPECT_EQ(Swap4(Swap4(0xDEADBEEFu)), 0xDEADBEEFu);
}

TEST(Inet2Misc, AddressToHostNameGivesTheResolversName) {
  // The expected name comes from this machine's hosts file, since the name of the loopback address
  // differs between systems. Without an entry there is nothing to compare with.
  std::string expected = LocalNet::HostsFileNameOfLoopback();
  if (expected.empty())
    GTEST_SKIP() << "/etc/hosts has no name for 127.0.0.1";
  // Old text in the result shows that it is replaced, not added to.
  HostName name = Text<256>("old text");
  EXPECT_TRUE(AddressToHostName(Address(127, 0, 0, 1), name));
  EXPECT_EQ(Strings::View(name), expected);

  // A result too small for the name still counts as found and holds its beginning: "localhost"
  // would leave "loc", with no room for a terminator.
  std::array<char, 3> small{};
  EXPECT_TRUE(AddressToHostName(Address(127, 0, 0, 1), small));
  EXPECT_EQ(std::string(small.data(), 3), expected.substr(0, 3));
}

TEST(Inet2Misc, AddressToHostNameOfAnAddressWithoutANameGivesTheBracketedAddress) {
  // In a namespace of its own the resolver has no network and answers at once.
  LocalNet::Outcome o = LocalNet::Run([](std::string &out) {
    HostName name = Text<256>("old text");
    bool found = AddressToHostName(Address(192, 0, 2, 7), name);
    // The result and the text travel back as one string, so the single comparison below covers
    // both.
    out = std::string(found ? "TRUE " : "FALSE ") + Strings::ToStd(name);
    return true;
  });
  if (o.skipped)
    GTEST_SKIP() << o.text;
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "FALSE [192.0.2.7]");
}

namespace {

// Two connections on the loopback: a data and a command connection. The
// procedures work on the `a` ends.
class SocketWaits : public ::testing::Test {
protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may use both
  // connections without checking them again.
  void SetUp() override {
    ASSERT_TRUE(data.ok);
    ASSERT_TRUE(command.ok);
  }
  LocalNet::TcpPair data;
  LocalNet::TcpPair command;
};

} // namespace

TEST_F(SocketWaits, WaitForSocketAndWaitForSocketOut) {
  EXPECT_EQ(WaitForSocket(data.a, 0), 0); // returns at once: nothing to read
  EXPECT_EQ(WaitForSocketOut(data.a, 0), 1);
  ASSERT_EQ(::send(data.b, "x", 1, 0), 1);
  EXPECT_EQ(WaitForSocket(data.a, 1000), 1);
  // The byte sent above is still unread, so even a wait without a limit returns here.
  EXPECT_EQ(WaitForSocket(data.a, NoTimeLimit), 1);

  // Duplicating and closing yields a number that was valid a moment ago, while data.a itself stays
  // open for the test.
  int closed = ::dup(data.a);
  ::close(closed);
  EXPECT_LT(WaitForSocket(closed, 0), 0);
  EXPECT_LT(WaitForSocketOut(closed, 0), 0);
}

TEST_F(SocketWaits, WaitForDataSocketIsTrueOnlyWhenTheCommandSocketIsQuiet) {
  // Writing: the data socket is writable at once.
  EXPECT_TRUE(WaitForDataSocket(true, data.a, command.a));
  // Reading: data arrives.
  ASSERT_EQ(::send(data.b, "x", 1, 0), 1);
  EXPECT_TRUE(WaitForDataSocket(false, data.a, command.a));

  // Urgent data on the command connection is its exceptional condition: with
  // the data socket ready too, the result is FALSE.
  ASSERT_EQ(::send(command.b, "!", 1, MSG_OOB), 1);
  pollfd urgent{command.a, POLLPRI, 0};
  // Waiting for the urgent byte is essential. If it were still on its way, the data socket would
  // be ready alone and the next check could get TRUE.
  ASSERT_EQ(::poll(&urgent, 1, 1000), 1); // it has arrived
  EXPECT_FALSE(WaitForDataSocket(true, data.a, command.a));
  EXPECT_FALSE(WaitForDataSocket(false, data.a, command.a));

  // The command socket alone ends the wait, and that is FALSE as well.
  char buf[4];
  // Taking the only data byte leaves nothing to read on the data socket, so just the command
  // socket's condition can end the next wait.
  ASSERT_EQ(::recv(data.a, buf, sizeof buf, 0), 1);
  EXPECT_FALSE(WaitForDataSocket(false, data.a, command.a));

  int closed = ::dup(data.a);
  ::close(closed);
  EXPECT_FALSE(WaitForDataSocket(true, closed, command.a));
}

TEST_F(SocketWaits, ReceiveWaitsThenTakesNoMoreThanTheBufferHolds) {
  ASSERT_EQ(::send(data.b, "0123456789", 10, 0), 10);
  std::array<std::byte, 4> buf{};
  ASSERT_EQ(WaitForSocket(data.a, 1000), 1);
  // The ten bytes are taken in three parts: two here, then four because buf holds no more,
  // whatever the count asked for, then the remaining four. The characters checked, '0', '5' and
  // '9', show that none is lost or repeated between calls.
  EXPECT_EQ(Receive(data.a, buf, 2), 2);
  EXPECT_EQ(std::to_integer<char>(buf[0]), '0');
  EXPECT_EQ(Receive(data.a, buf, 100), 4); // asked for more than it holds
  EXPECT_EQ(std::to_integer<char>(buf[3]), '5');
  std::array<std::byte, 16> rest{};
  EXPECT_EQ(Receive(data.a, rest, 16), 4);
  EXPECT_EQ(std::to_integer<char>(rest[3]), '9');

  ::close(data.b);
  // The descriptor is closed already, and -1 keeps its old number, which the system may hand out
  // again, from being used through data.
  data.b = -1;
  // With the peer closed and the data used up, the result is 0, which differs from the -1 of an
  // error below.
  EXPECT_EQ(Receive(data.a, rest, 16), 0);

  int closed = ::dup(data.a);
  ::close(closed);
  EXPECT_EQ(Receive(closed, rest, 16), -1);
}

TEST_F(SocketWaits, SynchLeavesTheSendingDelayOnAndTheDataGoes) {
  int on = 1;
  // The option is switched on first because 0 is its usual state; otherwise the check after Synch
  // would pass even if Synch did nothing.
  ASSERT_EQ(::setsockopt(data.a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
  ASSERT_EQ(::send(data.a, "abc", 3, 0), 3);
  Synch(data.a);
  int value = -1;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(data.a, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_EQ(value, 0);
  std::array<std::byte, 8> buf{};
  // Reading at the other end shows that the three bytes sent before Synch did go out.
  EXPECT_EQ(Receive(data.b, buf, 8), 3);
  Synch(-1); // reports nothing, even for no socket
}
