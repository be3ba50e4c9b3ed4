/*
 * Serves the OS/2 socket and resolver calls by checking each request, mapping its constants to
 * Linux's and handing it to the matching system call; results come back in the OS/2 record
 * layouts. Blocking calls go through Posix::RetryOnInterrupt, so a signal restarts them. The
 * interface list comes either from Linux or from a source that the test functions switch, both
 * guarded by one mutex. The resolver copies its answer into a per-thread record, whose pointers
 * refer to storage in that same record.
 */
#include "Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Posix.h"
#include "Strings.h"

namespace Sockets {

// F_GETFD only looks the number up in the process's descriptor table, so it has no side effect and
// succeeds for an open descriptor that is not a socket too.
static bool IsOpen(INT32 s) { return s >= 0 && ::fcntl(s, F_GETFD) != -1; }

INT32 socket(INT32 domain, INT32 type, INT32 protocol) {
  if (domain != OS2_AF_INET)
    return -1;
  int linuxType;
  if (type == OS2_SOCK_STREAM)
    linuxType = SOCK_STREAM;
  else if (type == OS2_SOCK_DGRAM)
    linuxType = SOCK_DGRAM;
  else
    return -1;
  // Close-on-exec is set as the socket is created, which leaves no moment when another thread
  // could fork and exec with the descriptor still inheritable.
  return ::socket(AF_INET, linuxType | SOCK_CLOEXEC, protocol);
}

INT32 soclose(INT32 s) {
  if (s < 0)
    return -1;
  return Posix::Close(s) ? 0 : -1;
}

// ---- The interface list ----

namespace {
enum class InterfaceSource { Linux, Given, Failing };
std::mutex seamMutex;
// seamMutex guards both source and givenRecords, so a reader never sees a new source paired with
// old records.
InterfaceSource source = InterfaceSource::Linux;
std::vector<ifreq> givenRecords;
} // namespace

// Linux's IPv4 addresses, in the order getifaddrs reports them (interface
// index, then the interface's own address order); other families are left out.
static bool LinuxInterfaces(std::vector<ifreq> &records) {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0)
    return false;
  for (const ifaddrs *p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET)
      continue;
    // The generic address is copied into a sockaddr_in instead of being read through a cast
    // pointer, which keeps clear of aliasing and alignment trouble.
    sockaddr_in in;
    std::memcpy(&in, p->ifa_addr, sizeof in);
    ifreq r{};
    Strings::Assign(r.ifr_name, std::string_view(p->ifa_name ? p->ifa_name : ""));
    r.ifr_addr.family = static_cast<CARD16>(OS2_AF_INET);
    r.ifr_addr.port = in.sin_port;
    std::memcpy(&r.ifr_addr.addr, &in.sin_addr, sizeof r.ifr_addr.addr);
    records.push_back(r);
  }
  ::freeifaddrs(list);
  return true;
}

static bool Interfaces(std::vector<ifreq> &records) {
  {
    // The lock covers the choice of source and the copy of the given records; it is released
    // before Linux is asked.
    std::lock_guard<std::mutex> lock(seamMutex);
    if (source == InterfaceSource::Failing)
      return false;
    if (source == InterfaceSource::Given) {
      records = givenRecords;
      return true;
    }
  }
  return LinuxInterfaces(records);
}

static INT32 InterfaceList(ifconf &request) {
  if (request.ifc_len < 0 || !request.ifcu_buf)
    return -1;
  std::vector<ifreq> records;
  if (!Interfaces(records))
    return -1;
  // Division drops a partial record: with ifc_len 100 there is room for 3 records of 32 bytes, and
  // ifc_len comes back as at most 96. With 31 the room is 0 and the call still succeeds.
  std::size_t room = static_cast<std::size_t>(request.ifc_len) / sizeof(ifreq);
  std::size_t count = records.size() < room ? records.size() : room;
  // The buffer is the caller's bytes, with no alignment promised.
  if (count > 0)
    std::memcpy(request.ifcu_buf, records.data(), count * sizeof(ifreq));
  request.ifc_len = static_cast<INT32>(count * sizeof(ifreq));
  return 0;
}

INT32 os2_ioctl(INT32 s, INT32 request, void *data, INT32 len) {
  if (request != OS2_SIOCGIFCONF || !data || len < IfconfSize || !IsOpen(s))
    return -1;
  return InterfaceList(*static_cast<ifconf *>(data));
}

void TestSetInterfaces(std::span<const ifreq> records) {
  std::lock_guard<std::mutex> lock(seamMutex);
  givenRecords.assign(records.begin(), records.end());
  source = InterfaceSource::Given;
}

void TestFailInterfaces() {
  std::lock_guard<std::mutex> lock(seamMutex);
  source = InterfaceSource::Failing;
}

void TestClearInterfaces() {
  std::lock_guard<std::mutex> lock(seamMutex);
  givenRecords.clear();
  source = InterfaceSource::Linux;
}

// ---- Waiting, receiving and sending ----

INT32 os2_select(INT32 *s, INT32 noreads, INT32 nowrites, INT32 noexcepts, INT32 timeout) {
  if (noreads < 0 || nowrites < 0 || noexcepts < 0)
    return -1;
  // Each count is widened before the addition, so large counts cannot overflow INT32.
  std::size_t total = static_cast<std::size_t>(noreads) + static_cast<std::size_t>(nowrites) +
                      static_cast<std::size_t>(noexcepts);
  if (total > 0 && !s)
    return -1;
  std::vector<pollfd> fds(total);
  for (std::size_t i = 0; i < total; ++i) {
    // poll silently skips negative descriptors, so they are refused here. Entries that an earlier
    // call set to -1 must therefore be refilled before the array is used again.
    if (s[i] < 0)
      return -1;
    fds[i].fd = s[i];
    // The position decides the test: with 2 reads, 1 write and 1 exception, entries 0 and 1 get
    // POLLIN, entry 2 POLLOUT and entry 3 POLLPRI.
    if (i < static_cast<std::size_t>(noreads))
      fds[i].events = POLLIN;
    else if (i < static_cast<std::size_t>(noreads) + static_cast<std::size_t>(nowrites))
      fds[i].events = POLLOUT;
    else
      fds[i].events = POLLPRI;
  }

  using Clock = std::chrono::steady_clock;
  const bool unlimited = timeout < 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeout);
  // After a signal the wait goes on only for what is left of the time-out,
  // so each try works out its own limit anew.
  int ready = Posix::RetryOnInterrupt([&] {
    int wait = -1;
    if (!unlimited) {
      // Rounding up keeps the wait from ending early: 0.4 ms left becomes 1, where truncation
      // would give 0 and return at once.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    return ::poll(fds.data(), fds.size(), wait);
  });
  if (ready < 0)
    return -1;

  // select's rules: a hang-up or an error makes a socket readable and
  // writable (the next call reports it); only urgent data is exceptional.
  auto isReady = [](const pollfd &f) {
    return (f.revents & f.events) != 0 || (f.events != POLLPRI && (f.revents & (POLLHUP | POLLERR)) != 0);
  };
  // poll reports a closed descriptor through POLLNVAL, not as a failed call. This pass comes
  // before the loop that writes to s, so a failure leaves the array untouched.
  for (const pollfd &f : fds)
    if (f.revents & POLLNVAL)
      return -1;
  INT32 count = 0;
  // Entries are judged one by one, even when a socket appears twice. For {5, 6, 5} with 2 reads
  // and 1 write, if only 5 is writable the array becomes {-1, -1, 5} and the result is 1.
  for (std::size_t i = 0; i < total; ++i) {
    if (isReady(fds[i]))
      ++count;
    else
      s[i] = -1;
  }
  return count;
}

// Translates bit by bit: 5 becomes MSG_OOB | MSG_DONTROUTE, while 8 is refused. On false
// linuxFlags is left unset, so callers must not use it.
static bool MapFlags(INT32 flags, int &linuxFlags) {
  if (flags & ~(OS2_MSG_OOB | OS2_MSG_PEEK | OS2_MSG_DONTROUTE))
    return false;
  linuxFlags = 0;
  if (flags & OS2_MSG_OOB)
    linuxFlags |= MSG_OOB;
  if (flags & OS2_MSG_PEEK)
    linuxFlags |= MSG_PEEK;
  if (flags & OS2_MSG_DONTROUTE)
    linuxFlags |= MSG_DONTROUTE;
  return true;
}

INT32 recv(INT32 s, void *buf, INT32 len, INT32 flags) {
  int linuxFlags;
  if (len < 0 || (len > 0 && !buf) || !MapFlags(flags, linuxFlags))
    return -1;
  ssize_t n = Posix::RetryOnInterrupt([&] { return ::recv(s, buf, static_cast<std::size_t>(len), linuxFlags); });
  // The count cannot exceed len, so it fits INT32.
  return n >= 0 ? static_cast<INT32>(n) : -1;
}

INT32 send(INT32 s, const void *buf, INT32 len, INT32 flags) {
  int linuxFlags;
  if (len < 0 || (len > 0 && !buf) || !MapFlags(flags, linuxFlags))
    return -1;
  // OS/2 has no SIGPIPE: a peer that has gone is an error result.
  linuxFlags |= MSG_NOSIGNAL;
  ssize_t n = Posix::RetryOnInterrupt([&] { return ::send(s, buf, static_cast<std::size_t>(len), linuxFlags); });
  return n >= 0 ? static_cast<INT32>(n) : -1;
}

INT32 setsockopt(INT32 s, INT32 level, INT32 optname, const void *optval, INT32 optlen) {
  if (level != OS2_IPPROTO_TCP || optname != OS2_TCP_NODELAY || !optval || optlen != 4)
    return -1;
  INT32 value;
  std::memcpy(&value, optval, sizeof value);
  // Any nonzero value, negative ones included, turns the option on.
  int on = value != 0 ? 1 : 0;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

// ---- The resolver ----

namespace {
constexpr std::size_t MaxName = 511;
constexpr std::size_t MaxAliases = 35;
constexpr std::size_t MaxAddresses = 36;

// One thread's host record with the storage its pointers point into.
struct HostRecord {
  // Once filled, ent points into the members below, so a copy of the record would still refer to
  // the original's storage.
  HostEnt ent{};
  std::string name;
  std::vector<std::string> aliases;
  std::vector<char *> aliasList;
  std::vector<CARD32> addresses;
  std::vector<char *> addressList;
};
thread_local HostRecord hostRecord;
} // namespace

static std::string Cut(const char *text) {
  std::string_view view(text ? text : "");
  return std::string(view.substr(0, MaxName));
}

HostEntPtr gethostbyaddr(const char *addr, INT32 len, INT32 type) {
  if (!addr || len != 4 || type != OS2_AF_INET)
    return nullptr;
  in_addr in;
  std::memcpy(&in, addr, sizeof in);

  hostent linuxEnt;
  hostent *found = nullptr;
  int herr = 0;
  std::vector<char> work(1024);
  for (;;) {
    int rc = ::gethostbyaddr_r(&in, sizeof in, AF_INET, &linuxEnt, work.data(), work.size(), &found,
                               &herr);
    // ERANGE means the work buffer was too small. It doubles from 1024 bytes up to 1 MiB; if that
    // is still too small, the lookup ends as not found.
    if (rc == ERANGE && work.size() < (1u << 20)) {
      work.resize(work.size() * 2);
      continue;
    }
    if (rc != 0)
      found = nullptr;
    break;
  }
  if (!found)
    return nullptr;

  HostRecord &r = hostRecord;
  r = HostRecord{};
  // found and its strings lie in linuxEnt and work, which end with this call, so everything needed
  // is copied out.
  r.name = Cut(found->h_name);
  for (char **a = found->h_aliases; a && *a && r.aliases.size() < MaxAliases; ++a)
    r.aliases.push_back(Cut(*a));
  if (found->h_length == 4)
    for (char **a = found->h_addr_list; a && *a && r.addresses.size() < MaxAddresses; ++a) {
      CARD32 value;
      std::memcpy(&value, *a, sizeof value);
      r.addresses.push_back(value);
    }
  // Pointers are taken only after both vectors are complete: a push_back that reallocates would
  // move the elements and leave earlier pointers dangling.
  for (std::string &a : r.aliases)
    r.aliasList.push_back(a.data());
  r.aliasList.push_back(nullptr);
  for (CARD32 &a : r.addresses)
    r.addressList.push_back(reinterpret_cast<char *>(&a));
  r.addressList.push_back(nullptr);
  r.ent.h_name = r.name.data();
  r.ent.h_aliases = r.aliasList.data();
  r.ent.h_addrtype = OS2_AF_INET;
  r.ent.h_length = 4;
  r.ent.h_addr_list = r.addressList.data();
  return &r.ent;
}

} // namespace Sockets
