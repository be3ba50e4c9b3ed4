// The conversion's own record: a small text-form profile beside the master,
// never inside the server's profiles. It is written durably before the
// first change, says which domain the conversion is for and which users it
// took on, and is marked finished at the end; a rerun carries on only what
// it names. docs/profiles.md describes its entries.
#include "KestrinPrivate.h"

#include "FileOps.h"
#include "Runtime.h"
#include "Strings.h"

namespace Kestrin {

namespace {

constexpr char ConversionApp[] = "Conversion";
constexpr char UsersApp[] = "Users";
constexpr char BeforeApp[] = "Before";
constexpr char Converting[] = "converting";
constexpr char Finished[] = "finished";

std::span<const CARD8> Bytes(std::string_view s) { return {reinterpret_cast<const CARD8 *>(s.data()), s.size()}; }

ProfileHandle OpenRecord() { return ProfStore::OpenProfileInForm(RecordFile, true); }

bool WriteText(ProfileHandle hini, Text app, Text key, Text value) {
  return ProfStore::WriteValueBytes(hini, app, key, Bytes(Strings::View(value)));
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
  }
  ProfStore::EndItemList(list);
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
    ProfStore::RemoveApplication(hini, BeforeApp);
    ProfStore::RemoveApplication(hini, UsersApp);
    for (const auto &[key, value] : run.plan.before) {
      std::array<char, 64> name{};
      Strings::Assign(name, key);
      ok = ok && ProfStore::WriteValueBytes(hini, BeforeApp, name, Bytes(value));
    }
  }
  for (const UserPlan &u : run.plan.users)
    if (u.action != Action::MailOnly)
      ok = ok && ProfStore::WriteValueBytes(hini, UsersApp, run.plan.Name(u), {});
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

void RemoveRecord() {
  if (Runtime::RemoveFile(RecordFile))
    Runtime::SyncDirectory(".");
}

} // namespace Kestrin
