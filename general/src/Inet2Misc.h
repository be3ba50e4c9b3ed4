// Inet2Misc: IPv4 address text, classification, host-name lookup and socket waits.
//
// An IPv4 address is a CARD32 whose four bytes, in storage order, are the
// octets in text order (network byte order in memory): 192.168.1.10 is the
// bytes C0 A8 01 0A. The module keeps no state; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "Types.h"

namespace Inet2Misc {

/// Four bytes holding the octets of an address in text order.
using Arr4 = std::array<CARD8, 4>;

/// A socket number of the TCP/IP stack.
using Socket = INT32;

/// The time-out that waits without limit.
inline constexpr CARD32 NoTimeLimit = 0xFFFFFFFF;

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

/// TRUE when `name` is a dotted run of decimal numbers ("7", "1.2.3.4.5" and
/// "999.1" count; the number of parts and their values are not limited),
/// optionally enclosed in square brackets, with nothing after it. A numeric
/// name in brackets loses them in place: "[10.1.2.3]" becomes "10.1.2.3".
/// When the result is FALSE, `name` is unchanged.
bool NameIsNumeric(std::span<char> name);

/// The first four bytes of `IP` as dotted decimal ("10.0.0.5"), in square
/// brackets when `EncloseInBrackets` is TRUE, with a NUL after it where the
/// array has room. The text is at most 15 characters, 17 with brackets; a
/// shorter `result` gets the text cut at its capacity. `IP` must hold at
/// least four bytes (fewer is an index error of the run-time checks).
void IPToString(std::span<const std::byte> IP, bool EncloseInBrackets, std::span<char> result);

/// The same for an address held in a CARD32.
inline void IPToString(const CARD32 &IP, bool EncloseInBrackets, std::span<char> result) {
  IPToString(std::as_bytes(std::span<const CARD32, 1>(&IP, 1)), EncloseInBrackets, result);
}

/// Reads an address from name[pos] on and leaves `pos` after what it read:
/// an optional "[", up to four decimal numbers separated by ".", and the
/// closing "]" when there was an opening one. A number above 255 gives the
/// octet 0; octets not reached stay 0 ("10.1" gives 10.1.0.0); a "." after
/// the fourth number is not consumed.
CARD32 StringToIPAddress(std::span<const char> name, CARD32 &pos);

/// StringToIPAddress from position 0; `name` is not changed.
CARD32 StringToIP(std::span<const char> name);

/// Looks up the host name of `address` (`Name` is a HostName). TRUE with the
/// name, cut at the capacity of `Name`, when the resolver gives one. Otherwise
/// FALSE, with `Name` holding the address in brackets ("[192.0.2.7]"); when
/// the resolver's record has no name but an address, that address is the one
/// written.
bool AddressToHostName(CARD32 address, std::span<char> Name);

/// TRUE for the private blocks 10/8, 172.16/12 and 192.168/16. Loopback and
/// the other special blocks are not included.
bool NonRouteable(CARD32 address);

/// TRUE when the first octet is 127.
bool IsLoopback(CARD32 address);

/// `val` with its two bytes exchanged.
CARD16 Swap2(CARD16 val);

/// `val` with its four bytes in reverse order.
CARD32 Swap4(CARD32 val);

/// Waits up to `timeout` milliseconds (NoTimeLimit: without limit) until `S`
/// can be read: > 0 readable, 0 timed out, < 0 failed.
INT32 WaitForSocket(Socket S, CARD32 timeout);

/// The same, until `S` can be written.
INT32 WaitForSocketOut(Socket S, CARD32 timeout);

/// Waits without limit until `DataSocket` can be written (`output` TRUE) or
/// read (FALSE), or `CommandSocket` reports an exceptional condition. TRUE
/// only when the data socket became ready and the command socket reported
/// nothing; FALSE when both did, or the wait failed.
bool WaitForDataSocket(bool output, Socket DataSocket, Socket CommandSocket);

/// Waits without limit until `S` can be read, then receives up to `desired`
/// bytes into `data`: the count, 0 when the peer has closed, -1 on failure.
/// Never more than `data` holds is received, whatever `desired` says.
INT32 Receive(Socket S, std::span<std::byte> data, CARD32 desired);

/// Makes data already written leave at once: switches the sending delay off,
/// sends zero bytes and switches the delay on again. Reports nothing.
void Synch(Socket S);

} // namespace Inet2Misc
