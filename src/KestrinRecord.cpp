// The conversion's own record: a small text-form profile beside the master,
// never inside the server's profiles. It is written durably before the
// first change, says which domain the conversion is for and which users it
// took on, and is marked finished at the end; a rerun carries on only what
// it names. docs/profiles.md describes its entries.
#include "KestrinPrivate.h"

#include "FileOps.h"
#include "MiscFuncs.h"
#include "Runtime.h"
#include "Strings.h"

namespace Kestrin {

namespace {

constexpr char ConversionApp[] = "Conversion";
constexpr char UsersApp[] = "Users";
constexpr char BeforeApp[] = "Before";
constexpr char DomainApp[] = "DomainBefore";
constexpr char Converting[] = "converting";
constexpr char Finished[] = "finished";
constexpr char Reverting[] = "reverting";
/// The value of a user of [Users] that had no mail directory.
constexpr char NoMail[] = "no mail";


ProfileHandle OpenRecord() { return ProfStore::OpenProfileInForm(RecordFile, true); }

bool WriteText(ProfileHandle hini, Text app, Text key, Text value) {
  return ProfStore::WriteValueBytes(hini, app, key, Bytes(Strings::View(value)));
}

/// Every key of an application with its value; FALSE when one does not read.
bool ReadAll(ProfileHandle hini, Text app, std::vector<std::pair<std::string, std::string>> &list) {
  ProfStore::ItemListState keys = nullptr;
  UserName key{};
  bool ok = true;
  ProfStore::StartItemList(hini, app, "", keys);
  for (;;) {
    if (!ProfStore::NextItem(keys, key))
      ok = false;
    if (Strings::Length(key) == 0)
      break;
    std::string value;
    ok = ReadBytes(hini, app, key, value) && ok;
    list.emplace_back(std::string(Strings::View(key)), std::move(value));
  }
  ProfStore::EndItemList(keys);
  return ok;
}

/// The master's listing as the undo restores it, and what the domain held
/// of its own: read when a conversion first writes its record, before the
/// first change. Where "$SYS" stands among the users is the census's
/// listing, the one the run moves.
bool WriteOrderAndDomain(RunContext &run, ProfileHandle rec, Text domain) {
  ProfileHandle master = OpenToRead(run.MasterINIFile);
  bool ok = ProfStore::ProfileUsable(master);
  const CARD32 before = run.plan.appsBeforeSys;
  ProfStore::ItemListState list = nullptr;
  std::vector<char> name(65536);
  std::string keys;
  ProfStore::StartItemList(master, run.SYSapp, "", list);
  for (ProfStore::NextItem(list, name); Strings::Length(name) != 0; ProfStore::NextItem(list, name)) {
    keys.append(Strings::View(name));
    keys.push_back('\0');
  }
  ProfStore::EndItemList(list);
  ProfStore::CloseProfile(master);
  std::array<char, 16> number{};
  MiscFuncs::AppendCard(before, number);
  ok = ok && WriteText(rec, ConversionApp, "UsersBeforeSys", number) &&
       ProfStore::WriteValueBytes(rec, ConversionApp, "SysKeys", Bytes(keys));

  FilenameString dir{}, profile{};
  Join(dir, run.MailRoot, domain);
  Join(profile, dir, run.UseTNI ? Text("\\DOMAIN.TNI") : Text("\\DOMAIN.INI"));
  const bool dirThere = IsDirectory(dir), profileThere = dirThere && FileOps::Exists(profile);
  ok = ok && WriteText(rec, ConversionApp, "DomainDirectory", dirThere ? Text("existed") : Text("created")) &&
       WriteText(rec, ConversionApp, "DomainProfile", profileThere ? Text("existed") : Text("created"));
  ProfStore::RemoveApplication(rec, DomainApp);
  if (profileThere) {
    ProfileHandle hini = OpenToRead(profile);
    ok = ok && ProfStore::ProfileUsable(hini);
    for (Text key : {Text("IMAPForNewUsers"), Text("Local")}) {
      std::string value;
      if (ReadBytes(hini, run.SYSapp, key, value))
        ok = ok && ProfStore::WriteValueBytes(rec, DomainApp, key, Bytes(value));
    }
    ProfStore::CloseProfile(hini);
  }
  return ok;
}

} // namespace

bool ReadRecord(Record &record, std::span<char> why) {
  record = Record{};
  Strings::Assign(why, "");
  // A missing record is not opened: the store would create the file for the
  // time of the open.
  if (!FileOps::Exists(RecordFile))
    return true;
  ProfileHandle hini = ProfStore::OpenProfileReadOnlyInForm(RecordFile, true);
  if (!ProfStore::ProfileUsable(hini)) {
    if (!ProfStore::ProfileProblem(hini, why))
      Strings::Assign(why, "the file is not a record of this program");
    ProfStore::CloseProfile(hini);
    return false;
  }
  // A run killed while it made the record leaves an empty file: nothing of
  // the conversion had begun.
  ProfStore::ItemListState apps = nullptr;
  UserName first{};
  ProfStore::StartItemList(hini, "", "", apps);
  ProfStore::NextItem(apps, first);
  ProfStore::EndItemList(apps);
  if (Strings::Length(first) == 0) {
    ProfStore::CloseProfile(hini);
    return true;
  }
  std::array<char, 32> state{};
  bool ok = ProfStore::ReadTextValue(hini, ConversionApp, "State", state) &&
            ProfStore::ReadTextValue(hini, ConversionApp, "Domain", record.domain) &&
            ValidDomainName(record.domain);
  CARD32 size = 0;
  if (ProfStore::ValueSize(hini, ConversionApp, "LocalList", size)) {
    record.localList.assign(size, '\0');
    record.hasLocalList =
        size == 0 || ProfStore::ReadValueBytes(hini, ConversionApp, "LocalList",
                                               {reinterpret_cast<CARD8 *>(record.localList.data()), size});
  }
  ProfStore::ReadTextValue(hini, ConversionApp, "PartialMark", record.partialMark);
  if (ok && Strings::Equal(state, Converting))
    record.state = Record::State::Converting;
  else if (ok && Strings::Equal(state, Finished))
    record.state = Record::State::Finished;
  else if (ok && Strings::Equal(state, Reverting))
    record.state = Record::State::Reverting;
  else
    ok = false;
  ProfStore::ItemListState list = nullptr;
  UserName name{};
  ProfStore::StartItemList(hini, UsersApp, "", list);
  for (;;) {
    if (!ProfStore::NextItem(list, name))
      ok = false;
    if (Strings::Length(name) == 0)
      break;
    record.users.append(Strings::View(name));
    record.users.push_back('\0');
    std::string value;
    if (ReadBytes(hini, UsersApp, name, value) && value == NoMail) {
      record.noMail.append(Strings::View(name));
      record.noMail.push_back('\0');
    }
  }
  ProfStore::EndItemList(list);
  std::string text;
  record.known = !ReadBytes(hini, ConversionApp, "Known", text) || text != "no";
  ok = ReadAll(hini, BeforeApp, record.before) && ReadAll(hini, DomainApp, record.domainBefore) && ok;
  std::string dir, profile;
  record.hasDomainFiles = ReadBytes(hini, ConversionApp, "DomainDirectory", dir) &&
                          ReadBytes(hini, ConversionApp, "DomainProfile", profile);
  record.domainDirExisted = dir == "existed";
  record.domainProfileExisted = profile == "existed";
  if (ReadBytes(hini, ConversionApp, "UsersBeforeSys", text) && ReadBytes(hini, ConversionApp, "SysKeys", record.sysKeys)) {
    record.hasOrder = !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
    record.usersBeforeSys = record.hasOrder ? static_cast<CARD32>(std::stoul(text)) : 0;
  }
  ProfStore::CloseProfile(hini);
  if (!ok) {
    record = Record{};
    Strings::Assign(why, "it does not say which domain and state it is for");
  }
  return ok;
}

bool WriteRecordConverting(RunContext &run, Text domain) {
  ProfileHandle hini = OpenRecord();
  bool ok = ProfStore::ProfileUsable(hini);
  // What the master held before is kept from the first run: a rerun finds
  // it already changed. A finished record of an earlier conversion gives
  // way to the new one.
  bool fresh = run.record.state != Record::State::Converting || !Strings::Equal(run.record.domain, domain);
  ok = ok && WriteText(hini, ConversionApp, "Domain", domain) && WriteText(hini, ConversionApp, "State", Converting) &&
       WriteText(hini, ConversionApp, "PartialMark", run.record.partialMark);
  if (fresh) {
    ProfStore::RemoveKey(hini, ConversionApp, "LocalList");
    ProfStore::RemoveKey(hini, ConversionApp, "Known");
    ProfStore::RemoveApplication(hini, BeforeApp);
    ProfStore::RemoveApplication(hini, UsersApp);
    for (const auto &[key, value] : run.plan.before) {
      std::array<char, 64> name{};
      Strings::Assign(name, key);
      ok = ok && ProfStore::WriteValueBytes(hini, BeforeApp, name, Bytes(value));
    }
    ok = ok && WriteOrderAndDomain(run, hini, domain);
  }
  // A user already recorded keeps its value: a rerun finds its mail moved.
  CARD32 size = 0;
  for (const UserPlan &u : run.plan.users)
    if (u.action != Action::MailOnly && !ProfStore::ValueSize(hini, UsersApp, run.plan.Name(u), size))
      ok = ok && ProfStore::WriteValueBytes(
                     hini, UsersApp, run.plan.Name(u),
                     u.action == Action::Move && !u.hasMail ? Bytes(NoMail) : std::span<const CARD8>{});
  return ProfStore::CloseProfile(hini) && ok;
}

bool WriteRecordFinished() {
  ProfileHandle hini = OpenRecord();
  bool ok = ProfStore::ProfileUsable(hini) && WriteText(hini, ConversionApp, "State", Finished);
  return ProfStore::CloseProfile(hini) && ok;
}

bool WriteRecordLocalList(std::span<const CARD8> list) {
  ProfileHandle hini = OpenRecord();
  bool ok = ProfStore::ProfileUsable(hini) && ProfStore::WriteValueBytes(hini, ConversionApp, "LocalList", list);
  return ProfStore::CloseProfile(hini) && ok;
}

bool WriteRecordReverting(const Record &record) {
  ProfileHandle hini = OpenRecord();
  bool ok = ProfStore::ProfileUsable(hini) && WriteText(hini, ConversionApp, "Domain", record.domain) &&
            WriteText(hini, ConversionApp, "State", Reverting);
  if (!record.known) {
    ok = ok && WriteText(hini, ConversionApp, "Known", "no");
    const std::string &users = record.users;
    for (std::size_t at = 0; ok && at < users.size(); at = users.find('\0', at) + 1)
      ok = ProfStore::WriteValueBytes(hini, UsersApp, std::string(users.c_str() + at), {});
  }
  return ProfStore::CloseProfile(hini) && ok;
}

const std::string *Find(const std::vector<std::pair<std::string, std::string>> &list, std::string_view key) {
  for (const auto &[k, v] : list)
    if (k == key)
      return &v;
  return nullptr;
}

void RemoveRecord() {
  if (Runtime::RemoveFile(RecordFile))
    Runtime::SyncDirectory(".");
}

} // namespace Kestrin
