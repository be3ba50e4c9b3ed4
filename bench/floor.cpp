// floor DIR: the least work that leaves the installation in DIR as the
// converter leaves it for the domain "example.com", with the same durability.
//
// The master profile is read once. Then, users in reverse listing order, each
// user's entries go to the domain profile in one durable close, then leave the
// master profile in another, and the mail directory moves by one rename. Last,
// "IMAPForNewUsers" and "Local" go to the domain profile durably before the
// master profile gets "MultiDomainEnabled" and "Domains" and loses both.
// The benchmark compares the converter's time with this one.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "Inet2Misc.h"
#include "ProfStore.h"
#include "Sockets.h"
#include "Strings.h"

namespace {

namespace fs = std::filesystem;
using Name = std::array<char, 256>;

const char Domain[] = "example.com";
const char SYSapp[8] = "$SYS";

struct Entry {
  std::string key;
  std::vector<CARD8> value;
};

struct User {
  std::string name;
  std::vector<Entry> keys;
};

[[noreturn]] void Die(const std::string &what) {
  std::fprintf(stderr, "floor: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::string> List(ProfStore::ProfileHandle hini, std::span<const char> app,
                              std::span<const char> key) {
  std::vector<std::string> items;
  ProfStore::ItemListState state = nullptr;
  ProfStore::StartItemList(hini, app, key, state);
  Name item{};
  for (;;) {
    ProfStore::NextItem(state, item);
    if (item[0] == '\0')
      break;
    items.push_back(Strings::ToStd(item));
  }
  ProfStore::EndItemList(state);
  return items;
}

ProfStore::ProfileHandle Open(const std::string &name) {
  ProfStore::ProfileHandle hini = ProfStore::OpenProfile(name);
  if (!ProfStore::ProfileUsable(hini))
    Die(name + ": not usable");
  return hini;
}

void Close(ProfStore::ProfileHandle &hini, const std::string &name) {
  if (!ProfStore::CloseProfile(hini))
    Die(name + ": cannot close durably");
}

void Check(bool ok, const std::string &what) {
  if (!ok)
    Die(what + " failed");
}

bool IsDuplicate(std::deque<Name> &hosts, CARD32 val) {
  for (Name &host : hosts)
    if (Inet2Misc::NameIsNumeric(host) && Inet2Misc::StringToIP(host) == val)
      return true;
  return false;
}

/// The machine's IPv4 interface addresses, through the same stack calls as
/// the converter, so that both see them in the same order.
void AddLocalAddresses(std::deque<Name> &hosts) {
  std::array<Sockets::ifreq, 42> records{};
  Sockets::ifconf conf{static_cast<INT32>(sizeof records), reinterpret_cast<char *>(records.data())};
  INT32 count = 0;
  INT32 s = Sockets::socket(Sockets::OS2_AF_INET, Sockets::OS2_SOCK_DGRAM, 0);
  if (s == -1)
    return;
  if (Sockets::os2_ioctl(s, Sockets::OS2_SIOCGIFCONF, &conf, Sockets::IfconfSize) >= 0)
    count = conf.ifc_len / static_cast<INT32>(sizeof(Sockets::ifreq));
  Sockets::soclose(s);
  for (INT32 i = 0; i < count; ++i) {
    if (records[i].ifr_addr.family != Sockets::OS2_AF_INET || IsDuplicate(hosts, records[i].ifr_addr.addr))
      continue;
    Name host{};
    Inet2Misc::IPToString(records[i].ifr_addr.addr, false, host);
    hosts.push_front(host);
  }
}

std::span<const CARD8> Bytes(const std::string &s) {
  return {reinterpret_cast<const CARD8 *>(s.data()), s.size()};
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: floor DIR\n", stderr);
    return 2;
  }
  std::error_code ec;
  fs::current_path(argv[1], ec);
  if (ec)
    Die(std::string(argv[1]) + ": " + ec.message());
  ProfStore::Initialise();
  Inet2Misc::Initialise();

  bool text = false;
  if (!ProfStore::ChooseProfileForm("Tolvar", text))
    text = false;
  const std::string master = text ? "Tolvar.TNI" : "Tolvar.INI";

  // Everything that moves, read in one open.
  std::array<char, 512> mailRoot{};
  std::array<CARD8, 1> imap{};
  std::vector<User> users;
  std::deque<Name> hosts;
  ProfStore::ProfileHandle hini = Open(master);
  Check(ProfStore::ReadTextValue(hini, SYSapp, "MailRoot", mailRoot), "reading MailRoot");
  bool imapExists = ProfStore::ReadFixedValue(hini, SYSapp, "IMAPForNewUsers", imap);
  for (const std::string &app : List(hini, "", "")) {
    if (app == "$SYS")
      continue;
    User user{app, {}};
    for (const std::string &key : List(hini, app, "")) {
      CARD32 size = 0;
      Entry entry{key, {}};
      if (ProfStore::ValueSize(hini, app, key, size) && size > 0) {
        entry.value.resize(size);
        if (!ProfStore::ReadValueBytes(hini, app, key, entry.value))
          entry.value.clear();
      }
      user.keys.push_back(std::move(entry));
    }
    users.push_back(std::move(user));
  }
  for (const std::string &host : List(hini, SYSapp, "Local")) {
    Name h{};
    Strings::Assign(h, host);
    hosts.push_front(h);
  }
  Close(hini, master);

  const std::string srcRoot = Strings::ToStd(mailRoot);
  const std::string dstRoot = srcRoot + Domain + "/";
  const std::string domainProfile = dstRoot + (text ? "DOMAIN.TNI" : "DOMAIN.INI");
  fs::create_directory(dstRoot, ec);
  if (ec)
    Die(dstRoot + ": " + ec.message());

  for (auto user = users.rbegin(); user != users.rend(); ++user) {
    hini = Open(domainProfile);
    for (auto entry = user->keys.rbegin(); entry != user->keys.rend(); ++entry)
      Check(ProfStore::WriteValueBytes(hini, user->name, entry->key, entry->value), "writing " + user->name);
    Close(hini, domainProfile);

    hini = Open(master);
    Check(ProfStore::RemoveApplication(hini, user->name), "removing " + user->name);
    Close(hini, master);

    if (user->name[0] == '$')
      continue;
    fs::rename(srcRoot + user->name, dstRoot + user->name, ec);
    if (ec == std::errc::no_such_file_or_directory)
      fs::create_directory(dstRoot + user->name, ec);
    if (ec)
      Die(dstRoot + user->name + ": " + ec.message());
  }

  AddLocalAddresses(hosts);
  std::string local;
  for (const Name &host : hosts)
    local += Strings::ToStd(host) + '\0';
  if (!local.empty())
    local += '\0';
  hini = Open(domainProfile);
  if (imapExists)
    Check(ProfStore::WriteFixedValue(hini, SYSapp, "IMAPForNewUsers", imap), "writing IMAPForNewUsers");
  Check(ProfStore::WriteValueBytes(hini, SYSapp, "Local", Bytes(local)), "writing Local");
  Close(hini, domainProfile);

  const std::string domains = std::string(Domain) + '\0' + '\0';
  const std::array<CARD8, 1> one{1};
  hini = Open(master);
  Check(ProfStore::WriteFixedValue(hini, SYSapp, "MultiDomainEnabled", one), "writing MultiDomainEnabled");
  Check(ProfStore::WriteValueBytes(hini, SYSapp, "Domains", Bytes(domains)), "writing Domains");
  Check(ProfStore::RemoveKey(hini, SYSapp, "IMAPForNewUsers"), "removing IMAPForNewUsers");
  Check(ProfStore::RemoveKey(hini, SYSapp, "Local"), "removing Local");
  Close(hini, master);
  return 0;
}
