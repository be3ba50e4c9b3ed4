/*
 * Converts IPv4 addresses between dotted text and a CARD32, classifies them, looks up their host
 * names, and wraps waits and transfers on sockets. An address holds its octets in memory in
 * written order, and the conversions, the lookup and the range tests all rely on that layout. The
 * text routines pass a position along by reference, each leaving it after what it consumed or
 * wrote. Apart from the start-up flag, no state is kept between calls.
 */
#include "Inet2Misc.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "LowLevel.h"
#include "Names.h"
#include "MiscFuncs.h"
#include "Conversions.h"
#include "Runtime.h"
#include "Sockets.h"
#include "Strings.h"

namespace Inet2Misc {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  // Set before the calls below, so a nested call to Initialise returns at once.
  initialised = true;
  LowLevel::Initialise();
  Names::Initialise();
  MiscFuncs::Initialise();
  Conversions::Initialise();
  Runtime::RecordStartup("Inet2Misc");
}

// The character at j, or NUL past the array's end.
static char At(std::span<const char> s, CARD32 j) { return j < s.size() ? s[j] : '\0'; }

static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- Address text ----

// At least one digit, then every digit that follows.
static bool ScanNumber(std::span<const char> name, CARD32 &j) {
  if (!IsDigit(At(name, j)))
    return false;
  while (IsDigit(At(name, j)))
    ++j;
  return true;
}

// Numbers separated by single dots.
static bool ScanNumberString(std::span<const char> name, CARD32 &j) {
  // Each dot must be followed by a digit: "1.2" passes, "1." and "1..2" fail. On success j is at
  // the first character after the last number.
  for (;;) {
    if (!ScanNumber(name, j))
      return false;
    if (At(name, j) != '.')
      return true;
    ++j;
  }
}

bool NameIsNumeric(std::span<char> name) {
  const bool bracketed = At(name, 0) == '[';
  CARD32 j = bracketed ? 1 : 0;
  if (!ScanNumberString(name, j))
    return false;
  if (bracketed) {
    if (At(name, j) != ']')
      return false;
    ++j;
  }
  if (j != Strings::Length(name))
    return false;
  if (bracketed) {
    name[j - 1] = '\0';
    Strings::Delete(name, 0, 1);
  }
  return true;
}

// Stores one character where the array has room.
static void Put(std::span<char> result, CARD32 &pos, char c) {
  if (pos < result.size())
    result[pos] = c;
  // Advances even when the character was dropped, so a full array stays recognisable to the later
  // checks.
  ++pos;
}

void IPToString(std::span<const std::byte> IP, bool EncloseInBrackets, std::span<char> result) {
  if (IP.size() < 4)
    Runtime::Fail("index out of range", "Inet2Misc.IPToString");
  CARD32 pos = 0;
  if (EncloseInBrackets)
    Put(result, pos, '[');
  for (std::size_t k = 0; k < 4; ++k) {
    if (k > 0)
      Put(result, pos, '.');
    if (pos < result.size())
      MiscFuncs::ConvertCard(std::to_integer<CARD32>(IP[k]), result, pos);
  }
  if (EncloseInBrackets)
    Put(result, pos, ']');
  if (pos < result.size())
    result[pos] = '\0';
}

CARD32 StringToIPAddress(std::span<const char> name, CARD32 &pos) {
  const bool bracketed = At(name, pos) == '[';
  if (bracketed)
    ++pos;
  // Octets not reached stay 0, so "10.1" gives 10.1.0.0.
  Arr4 octets{0, 0, 0, 0};
  for (std::size_t k = 0; k < 4; ++k) {
    CARD32 value = MiscFuncs::GetNum(name, pos);
    octets[k] = value > 255 ? 0 : static_cast<CARD8>(value);
    if (k == 3 || At(name, pos) != '.')
      break;
    ++pos;
  }
  if (bracketed && At(name, pos) == ']')
    ++pos;
  CARD32 address;
  std::memcpy(&address, octets.data(), sizeof address);
  return address;
}

CARD32 StringToIP(std::span<const char> name) {
  CARD32 pos = 0;
  return StringToIPAddress(name, pos);
}

// ---- Names and classes of addresses ----

bool AddressToHostName(CARD32 address, std::span<char> Name) {
  // Emptied first, so that the length test below tells whether the lookup produced a name.
  Strings::Assign(Name, "");
  Sockets::HostEntPtr host =
      Sockets::gethostbyaddr(reinterpret_cast<const char *>(&address), 4, Sockets::OS2_AF_INET);
  if (host && host->h_name && host->h_name[0] != '\0')
    Strings::Assign(Name, std::string_view(host->h_name));
  else if (host && host->h_addr_list && host->h_addr_list[0])
    std::memcpy(&address, host->h_addr_list[0], sizeof address);
  if (Strings::Length(Name) != 0)
    return true;
  // Without a name the caller gets the bracketed address, and false to tell the two apart.
  IPToString(address, true, Name);
  return false;
}

// The octets are the value's bytes from the least significant up.
static_assert(std::endian::native == std::endian::little);

static CARD32 Octet(CARD32 address, CARD32 k) { return LowLevel::IAND(LowLevel::RS(address, 8 * k), 255); }

// True for the private ranges 10.x, 172.16.x to 172.31.x and 192.168.x; loopback addresses are not
// included.
bool NonRouteable(CARD32 address) {
  const CARD32 first = Octet(address, 0);
  const CARD32 second = Octet(address, 1);
  return first == 10 || (first == 172 && second >= 16 && second <= 31) ||
         (first == 192 && second == 168);
}

bool IsLoopback(CARD32 address) { return Octet(address, 0) == 127; }

CARD16 Swap2(CARD16 val) {
  LowLevel::SwapIt(std::as_writable_bytes(std::span<CARD16, 1>(&val, 1)));
  return val;
}

CARD32 Swap4(CARD32 val) {
  LowLevel::SwapIt(std::as_writable_bytes(std::span<CARD32, 1>(&val, 1)));
  return val;
}

// ---- Socket waits and transfers ----

// The stack reads the time-out as signed: 0xFFFFFFFF is -1, no limit.
static INT32 StackTimeout(CARD32 timeout) { return static_cast<INT32>(timeout); }

INT32 WaitForSocket(Socket S, CARD32 timeout) {
  INT32 sockets[1] = {S};
  // The three counts split the array into sockets to test for reading, writing and exceptions, in
  // that order.
  return Sockets::os2_select(sockets, 1, 0, 0, StackTimeout(timeout));
}

INT32 WaitForSocketOut(Socket S, CARD32 timeout) {
  INT32 sockets[1] = {S};
  return Sockets::os2_select(sockets, 0, 1, 0, StackTimeout(timeout));
}

bool WaitForDataSocket(bool output, Socket DataSocket, Socket CommandSocket) {
  INT32 sockets[2] = {DataSocket, CommandSocket};
  INT32 result = output ? Sockets::os2_select(sockets, 0, 1, 1, StackTimeout(NoTimeLimit))
                        : Sockets::os2_select(sockets, 1, 0, 1, StackTimeout(NoTimeLimit));
  // The select call overwrites entries that are not ready with -1. True therefore means that the
  // data socket is ready and the command socket has nothing pending; if both are ready, the result
  // is false.
  return result > 0 && sockets[1] == -1;
}

INT32 Receive(Socket S, std::span<std::byte> data, CARD32 desired) {
  if (WaitForSocket(S, NoTimeLimit) <= 0)
    return -1;
  // Never past the caller's buffer, whatever it asked for.
  std::size_t room = data.size() < 0x7FFFFFFF ? data.size() : 0x7FFFFFFF;
  // The cap on room keeps the cast from going negative. Asking for 1000 bytes with a 512-byte
  // buffer requests 512, and a single recv may return fewer.
  INT32 count = static_cast<INT32>(desired < room ? desired : room);
  return Sockets::recv(S, data.data(), count, 0);
}

void Synch(Socket S) {
  INT32 on = 1;
  INT32 off = 0;
  char nothing = 0;
  // Switching TCP_NODELAY on before the empty send pushes out small segments held back for
  // coalescing; switching it off afterwards lets later sends be coalesced again.
  MiscFuncs::EVAL(Sockets::setsockopt(S, Sockets::OS2_IPPROTO_TCP, Sockets::OS2_TCP_NODELAY, &on, 4));
  MiscFuncs::EVAL(Sockets::send(S, &nothing, 0, 0));
  MiscFuncs::EVAL(Sockets::setsockopt(S, Sockets::OS2_IPPROTO_TCP, Sockets::OS2_TCP_NODELAY, &off, 4));
}

} // namespace Inet2Misc
