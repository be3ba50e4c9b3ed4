// The local host list: the master's "Local" list, any list the domain
// profile already holds and the machine's IPv4 interface addresses, written
// to the domain profile and only then removed from the master.
#include "KestrinPrivate.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "Inet2Misc.h"
#include "Sockets.h"
#include "Strings.h"

namespace Kestrin {

namespace {

void PushFront(ListOfHosts *&list, ListOfHosts *rec) {
  rec->next = list;
  list = rec;
}

ListOfHosts *PopFront(ListOfHosts *&list) {
  ListOfHosts *rec = list;
  list = rec->next;
  return rec;
}

void ReleaseAll(ListOfHosts *&list) {
  while (list)
    delete PopFront(list);
}

/// One text for every way of writing the same host: an address by its
/// value, however written; a name in capitals, since letter case does not
/// tell hosts apart.
std::string HostKey(std::span<const char> host) {
  HostName copy{};
  Strings::Assign(copy, host);
  if (Inet2Misc::NameIsNumeric(copy))
    return "#" + std::to_string(Inet2Misc::StringToIP(copy));
  Strings::Caps(copy);
  return std::string(Strings::View(copy));
}

using HostKeys = std::unordered_set<std::string>;

HostKeys KeysOf(ListOfHosts *list) {
  HostKeys keys;
  for (ListOfHosts *p = list; p; p = p->next)
    keys.insert(HostKey(p->host));
  return keys;
}

} // namespace

Migration::~Migration() { ReleaseAll(hostlist); }

void Migration::ReleaseHosts() { ReleaseAll(hostlist); }

void Migration::CollectLocalHostNames(ProfileHandle hini) {
  ProfStore::ItemListState state = nullptr;
  HostName text{};
  ProfStore::StartItemList(hini, run.SYSapp, "Local", state);
  for (;;) {
    if (!ProfStore::NextItem(state, text))
      hostTooLong = true;
    if (Strings::Length(text) == 0)
      break;
    auto *rec = new ListOfHosts{nullptr, {}};
    Strings::Assign(rec->host, text);
    PushFront(hostlist, rec);
  }
  ProfStore::EndItemList(state);
}

void Migration::AppendUnlisted(ListOfHosts *names) {
  // Only the domain's own entries are compared: a rerun must not add a
  // name twice, and the master's own list goes on as it was.
  const HostKeys own = KeysOf(hostlist);
  ListOfHosts **tail = &hostlist;
  while (*tail)
    tail = &(*tail)->next;
  while (names) {
    ListOfHosts *rec = PopFront(names);
    if (own.count(HostKey(rec->host))) {
      delete rec;
      continue;
    }
    rec->next = nullptr;
    *tail = rec;
    tail = &rec->next;
  }
}

void Migration::AddLocalAddresses() {
  constexpr CARD32 RecordSize = 32;
  constexpr CARD32 BufferSize = 42 * RecordSize;

  // 1. A datagram socket to ask the stack with.
  INT32 s = Sockets::socket(Sockets::OS2_AF_INET, Sockets::OS2_SOCK_DGRAM, 0);
  if (s == -1)
    return;

  // 2 and 3. The interface list; the socket goes whatever the answer.
  std::array<char, BufferSize> buffer{};
  Sockets::ifconf ifc{};
  ifc.ifc_len = BufferSize;
  ifc.ifcu_buf = buffer.data();
  INT32 count = 0;
  if (Sockets::os2_ioctl(s, Sockets::OS2_SIOCGIFCONF, &ifc, Sockets::IfconfSize) >= 0)
    count = ifc.ifc_len / static_cast<INT32>(RecordSize);
  Sockets::soclose(s);

  // 4. Every IPv4 record, in buffer order.
  for (INT32 i = 0; i < count && i < 42; ++i) {
    Sockets::ifreq rec;
    std::memcpy(&rec, buffer.data() + i * RecordSize, sizeof rec);
    if (rec.ifr_addr.family == Sockets::OS2_AF_INET)
      AddAddress(rec.ifr_addr.addr);
  }
}

void Migration::AddAddress(CARD32 val) {
  if (IsDuplicate(val))
    return;
  auto *rec = new ListOfHosts{nullptr, {}};
  Inet2Misc::IPToString(val, false, rec->host);
  PushFront(hostlist, rec);
}

bool Migration::IsDuplicate(CARD32 val) {
  for (ListOfHosts *p = hostlist; p; p = p->next)
    if (Inet2Misc::NameIsNumeric(p->host) && Inet2Misc::StringToIP(p->host) == val)
      return true;
  return false;
}

bool Migration::MoveLocalList() {
  // An earlier run of this conversion composed the list: the same list is
  // written, since the domain profile may hold it already.
  if (run.resuming && run.record.hasLocalList) {
    ReleaseAll(hostlist);
    const std::string &list = run.record.localList;
    return WriteToDomain({reinterpret_cast<const CARD8 *>(list.data()), list.size()}) &&
           (!localInMaster || RemoveFromMaster());
  }

  // 1. The domain profile's own list is kept, and goes before the
  // master's.
  ListOfHosts *fromMaster = hostlist;
  hostlist = nullptr;
  ProfileHandle hini = ProfStore::OpenProfile(INIFile2);
  bool domainUsable = ProfStore::ProfileUsable(hini);
  if (domainUsable)
    CollectLocalHostNames(hini);
  ProfStore::CloseProfile(hini);
  AppendUnlisted(fromMaster);

  // 2. The machine's own addresses.
  AddLocalAddresses();

  // 3 and 4. The string list, in list order.
  CARD32 size = 0;
  for (ListOfHosts *p = hostlist; p; p = p->next)
    size += Strings::Length(p->host) + 1;
  if (size != 0)
    size += 1;
  std::unique_ptr<CARD8[]> buffer(size ? new CARD8[size] : nullptr);
  CARD32 at = 0;
  while (hostlist) {
    std::unique_ptr<ListOfHosts> rec(PopFront(hostlist));
    for (char c : Strings::View(rec->host))
      buffer[at++] = static_cast<CARD8>(c);
    buffer[at++] = 0;
  }
  if (size != 0)
    buffer[size - 1] = 0;

  // A list that was not read whole would be cut by the move.
  if (hostTooLong) {
    run.report.Error("ERROR: A local host name is too long to move");
    return false;
  }
  if (!domainUsable) {
    run.report.Error("ERROR: Failed to move the local host list");
    return false;
  }

  // 5. Write it to the domain profile, kept in the record first.
  if (!WriteRecordLocalList({buffer.get(), size})) {
    run.report.Error("ERROR: Cannot write the conversion record ", RecordFile);
    return false;
  }
  if (!WriteToDomain({buffer.get(), size}))
    return false;

  // 6. Only then does it leave the master profile.
  return RemoveFromMaster();
}

bool Migration::WriteToDomain(std::span<const CARD8> list) {
  bool written = false;
  ProfileHandle hini = ProfStore::OpenProfile(INIFile2);
  if (ProfStore::ProfileUsable(hini))
    written = ProfStore::WriteValueBytes(hini, run.SYSapp, "Local", list);
  written = ProfStore::CloseProfile(hini) && written;
  if (!written)
    run.report.Error("ERROR: Failed to move the local host list");
  return written;
}

bool Migration::RemoveFromMaster() {
  ProfileHandle hini = ProfStore::OpenProfile(INIFile1);
  bool removed = ProfStore::ProfileUsable(hini) && ProfStore::RemoveKey(hini, run.SYSapp, "Local");
  if (!(ProfStore::CloseProfile(hini) && removed)) {
    run.report.Error("ERROR: Failed to move the local host list");
    return false;
  }
  return true;
}

} // namespace Kestrin
