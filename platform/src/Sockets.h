// Sockets: the TCP/IP stack's socket and resolver calls (SO32DLL, TCP32DLL)
// on Linux.
//
// The calls keep the OS/2 names, argument meanings and record layouts; a
// socket number is the Linux file descriptor. The constants carry an OS2_
// prefix because Linux's headers define the plain names as macros.
//
// The records below use the field names of the BSD interface-list request.
// Linux's <net/if.h> defines some of them (ifr_name, ifr_addr) as macros, so
// that header and this one cannot be used in the same file.
#pragma once

#include <span>

#include "Types.h"

#if defined(ifr_name) || defined(ifr_addr)
#error "Sockets.h cannot share a file with <net/if.h>"
#endif

namespace Sockets {

inline constexpr INT32 OS2_AF_INET = 2;
inline constexpr INT32 OS2_SOCK_STREAM = 1;
inline constexpr INT32 OS2_SOCK_DGRAM = 2;

/// The interface-list request of os2_ioctl.
inline constexpr INT32 OS2_SIOCGIFCONF = 0x6914;

inline constexpr INT32 OS2_IPPROTO_TCP = 6;
inline constexpr INT32 OS2_TCP_NODELAY = 1;

/// Flags of recv and send that are passed on; any other bit is refused.
inline constexpr INT32 OS2_MSG_OOB = 1;
inline constexpr INT32 OS2_MSG_PEEK = 2;
inline constexpr INT32 OS2_MSG_DONTROUTE = 4;

/// An IPv4 socket address as the stack lays it out: 16 bytes.
struct SockAddr {
  CARD16 family; ///< OS2_AF_INET
  CARD16 port;   ///< network byte order
  CARD32 addr;   ///< first octet in the lowest-addressed byte
  CARD8 zero[8];
};
static_assert(sizeof(SockAddr) == 16);

/// One record of the interface list: 32 bytes, the name NUL-padded (no
/// terminator when it takes all 16 characters).
struct ifreq {
  char ifr_name[16];
  SockAddr ifr_addr;
};
static_assert(sizeof(ifreq) == 32);

/// The interface-list request: ifc_len is the buffer's size in bytes going
/// in and the bytes filled coming out; ifcu_buf is the caller's buffer.
struct ifconf {
  INT32 ifc_len;
  char *ifcu_buf;
};

/// The size of ifconf as the stack has it (32-bit length and address), the
/// length that callers pass to os2_ioctl.
inline constexpr INT32 IfconfSize = 8;

/// The resolver's host record, with the stack's limits: a name of up to 511
/// characters, up to 35 aliases and up to 36 addresses, the lists ending in
/// a null pointer.
struct HostEnt {
  char *h_name;
  char **h_aliases;
  INT32 h_addrtype;
  INT32 h_length;
  char **h_addr_list;
};
using HostEntPtr = HostEnt *;

/// A new socket (OS2_AF_INET only; stream or datagram), close-on-exec.
/// The socket number, or -1.
INT32 socket(INT32 domain, INT32 type, INT32 protocol);

/// Closes a socket. 0, or -1 when it was not open.
INT32 soclose(INT32 s);

/// Device requests on a socket. Only OS2_SIOCGIFCONF is known: `data` points
/// to an ifconf and `len` is at least IfconfSize. The buffer gets one ifreq
/// for each IPv4 address of the machine, in the order Linux lists them (the
/// loopback interface included), as many whole records as fit; ifc_len is
/// set to the bytes filled (0 when not one fits). 0 on success; -1 for an
/// unknown request, a bad length, a negative ifc_len, no buffer, a socket
/// that is not open or a failure to read Linux's list.
INT32 os2_ioctl(INT32 s, INT32 request, void *data, INT32 len);

/// Waits until sockets are ready. `s` holds noreads sockets tested for
/// reading, then nowrites for writing, then noexcepts for exceptional
/// conditions (urgent data). `timeout` is in milliseconds; a negative value
/// (0xFFFFFFFF as the stack reads it) waits without limit, 0 only looks.
/// Returns the number of entries that are ready, 0 at the time-out, -1 on
/// failure (a negative count, no array, a socket that is not open). On a
/// result >= 0 every entry that is not ready is set to -1; on failure the
/// array is left as it was. A peer that closed or a pending error counts as
/// ready for reading and writing. A signal does not end the wait.
INT32 os2_select(INT32 *s, INT32 noreads, INT32 nowrites, INT32 noexcepts, INT32 timeout);

/// Receives up to len bytes: the count, 0 when the peer has closed, -1 on
/// failure.
INT32 recv(INT32 s, void *buf, INT32 len, INT32 flags);

/// Sends len bytes (0 is allowed): the count sent, or -1. A peer that has
/// gone gives -1, never a signal.
INT32 send(INT32 s, const void *buf, INT32 len, INT32 flags);

/// Sets a socket option. Only OS2_IPPROTO_TCP with OS2_TCP_NODELAY (a 4-byte
/// value) is known. 0, or -1.
INT32 setsockopt(INT32 s, INT32 level, INT32 optname, const void *optval, INT32 optlen);

/// The host record for an IPv4 address (`len` 4, `type` OS2_AF_INET), from
/// the system's resolver (the hosts file first, as Linux is configured), or
/// nullptr when there is none. The record is the calling thread's own and
/// stays valid until its next call.
HostEntPtr gethostbyaddr(const char *addr, INT32 len, INT32 type);

// ---- Test seams: never called by production code ----

/// From now on the interface-list request reports these records, as they are,
/// instead of Linux's list.
void TestSetInterfaces(std::span<const ifreq> records);

/// From now on the interface-list request fails (-1).
void TestFailInterfaces();

/// Back to Linux's own interface list.
void TestClearInterfaces();

} // namespace Sockets
