// The undo: `kestrin --revert DOMAIN` puts a conversion into DOMAIN back, as
// the conversion's steps in reverse. A census of the master, the domain
// profile, the record and the mail tree decides everything first; the
// preflight refuses on it (nothing changed then); the dry run prints it; the
// mover carries it out in the conversion's batch discipline, mirrored: a
// batch's entries written to the master and closed durably, then its mail
// directories moved back and their directories synced, only then the batch
// removed from the domain profile and closed durably. The master's own
// settings go back as the record kept them, and the master's listing order
// with them; the domain's files go when nothing else is in them; the record
// goes last. Every step can meet its own result from an earlier, killed run,
// so a plain rerun of the same command finishes.
#include "KestrinPrivate.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "FileOps.h"
#include "MiscFuncs.h"
#include "Runtime.h"
#include "Strings.h"

namespace Kestrin {

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;
using KeyMap = std::map<std::string, std::string>;



/// The names of a listing (applications, or the keys of one), each whole;
/// FALSE when one was longer than the buffer.
bool Names(ProfileHandle hini, Text app, std::vector<std::string> &out) {
  std::vector<char> name(65536);
  bool whole = true;
  ProfStore::ItemListState list = nullptr;
  ProfStore::StartItemList(hini, app, "", list);
  for (;;) {
    whole = ProfStore::NextItem(list, name) && whole;
    if (Strings::Length(name) == 0)
      break;
    out.emplace_back(Strings::View(name));
  }
  ProfStore::EndItemList(list);
  return whole;
}

bool Entries(ProfileHandle hini, const std::string &app, KeyMap &out) {
  std::vector<std::string> keys;
  bool ok = Names(hini, app, keys);
  for (const std::string &k : keys) {
    std::string v;
    ok = ReadBytes(hini, app, k, v) && ok;
    out[k] = v;
  }
  return ok;
}

/// The master's "$SYS" values that the undo puts back.
constexpr std::array<Text, 4> MasterKeys = {"MultiDomainEnabled", "Domains", "IMAPForNewUsers", "Local"};

/// One "$SYS" value the undo puts back: where it should end, in the master
/// and in the domain profile (nullopt-like: has FALSE for "absent").
struct Target {
  bool has = false;
  std::string value;
  bool operator==(const Target &o) const { return has == o.has && (!has || value == o.value); }
};

Target Of(const std::string *v) { return v ? Target{true, *v} : Target{}; }

/// A user the undo deals with, in the order they go back (first listed
/// first, as the master held them).
struct UndoUser {
  std::string name;
  bool inDomain = false;   ///< its entries are in the domain profile
  bool mailThere = false;  ///< its mail directory is in the domain directory
  bool removeEmpty = false; ///< it had none before: the empty one goes
  bool entriesDone = false, mailDone = false;
};

struct Undo {
  explicit Undo(RunContext &r) : run(r) {}
  RunContext &run;
  bool dryRun = false, keepAdded = false;
  HostName domain{};
  FilenameString SrcRoot{}, DstRoot{}, INIFile1{}, INIFile2{}, RootDir{};
  Record record;
  bool domainDirThere = false, domainProfileThere = false;

  std::vector<UndoUser> users;
  std::vector<std::string> added;  ///< users of the domain the conversion did not put there
  CARD32 mailBack = 0, emptyGone = 0, entriesBack = 0;

  // The settings: what the master and the domain profile hold now and
  // where the undo leaves them.
  std::array<Target, 4> masterNow{}, masterTo{};
  std::array<Target, 2> domainNow{}, domainTo{}; // IMAPForNewUsers, Local
  std::vector<std::string> masterApps;

  /// Lines of what could not be restored, for the ending.
  std::vector<std::string> unknown;
  bool refused = false;

  Text ProfileName() const { return run.UseTNI ? Text("DOMAIN.TNI") : Text("DOMAIN.INI"); }

  void Refuse(Text message, Text name = "", Text detail = "") {
    refused = true;
    run.report.Error(message, name);
    if (Strings::Length(detail) != 0)
      run.report.Detail(detail);
  }
};

// ---------------------------------------------------------------------------
// The census
// ---------------------------------------------------------------------------

/// The master: readable and writable, its mail root, its settings and
/// applications. FALSE (refused) when it cannot be used.
bool TakeMaster(Undo &u, std::unordered_map<std::string, KeyMap> &masterUsers, bool &multi) {
  RunContext &run = u.run;
  ProfileHandle hini = OpenToRead(run.MasterINIFile);
  std::array<char, 512> why{};
  if (!ProfStore::ProfileUsable(hini) || ProfStore::ProfileReadOnly(hini, why)) {
    bool named = ProfStore::ProfileUsable(hini) || ProfStore::ProfileProblem(hini, why);
    ProfStore::CloseProfile(hini);
    u.Refuse("ERROR: Cannot read the INI file", "", named ? Text(why) : Text(""));
    return false;
  }
  if (!ProfStore::ReadTextValue(hini, run.SYSapp, "MailRoot", run.MailRoot)) {
    ProfStore::CloseProfile(hini);
    u.Refuse("ERROR: MailRoot is not defined");
    return false;
  }
  std::array<CARD8, 1> flag{0};
  multi = ProfStore::ReadFixedValue(hini, run.SYSapp, "MultiDomainEnabled", flag) && flag[0] != 0;
  for (CARD32 i = 0; i < MasterKeys.size(); ++i)
    u.masterNow[i].has = ReadBytes(hini, run.SYSapp, MasterKeys[i], u.masterNow[i].value);
  bool whole = Names(hini, "", u.masterApps);
  for (const std::string &app : u.masterApps)
    if (app != "$SYS")
      whole = Entries(hini, app, masterUsers[app]) && whole;
  ProfStore::CloseProfile(hini);
  if (!whole) {
    u.Refuse("ERROR: Cannot read the INI file", "", "a name or value of the master profile does not read whole");
    return false;
  }
  return true;
}

/// TRUE when "Domains" names the domain (letter case ignored).
bool DomainsName(const Target &domains, Text domain) {
  if (!domains.has)
    return false;
  const std::string &v = domains.value;
  for (std::size_t at = 0; at < v.size() && v[at] != '\0'; at = v.find('\0', at) + 1) {
    std::string one = v.substr(at, v.find('\0', at) - at);
    if (SameTextIgnoringCase(one, domain))
      return true;
    if (v.find('\0', at) == std::string::npos)
      break;
  }
  return false;
}

/// TRUE when the directory holds no entry at all.
bool EmptyDirectory(Text dir) {
  // The directory's name has no separator of its own at its end.
  FilenameString mask{};
  if (!Join(mask, dir, "\\*"))
    return false;
  FileOps::DirectoryEntry D;
  bool empty = true;
  for (bool found = FileOps::FirstDirEntry(mask, true, false, true, D); found && empty; found = FileOps::NextDirEntry(D))
    empty = Strings::Equal(D.name, ".") || Strings::Equal(D.name, "..");
  FileOps::DirSearchDone(D);
  return empty && IsDirectory(dir);
}

std::string Shown(const Target &t) { return t.has ? ProfStore::QuoteValue(t.value) : std::string("(none)"); }

/// A "$SYS" value that may be restored only while it holds what the
/// conversion left there (or what an earlier run of this undo put back).
void CheckSetting(Undo &u, Text key, Text profile, const Target &now, const std::vector<Target> &allowed) {
  if (std::find(allowed.begin(), allowed.end(), now) != allowed.end())
    return;
  u.Refuse("ERROR: A setting was changed since the conversion: $SYS ", key);
  std::string line = "  in " + std::string(Strings::View(profile)) + ": now " + Shown(now) + ", the conversion left " +
                     Shown(allowed.front());
  u.run.report.Detail(line);
}

/// What is to be done with the settings, and whether they may be touched.
void TakeSettings(Undo &u) {
  const Record &r = u.record;
  enum { Multi, Domains, Imap, Local };
  const Target written{true, std::string(1, '\1')};
  std::string domains(Strings::View(u.domain));
  domains.append(2, '\0');
  const Target domainsWritten{true, domains};
  std::string master(Strings::View(u.INIFile1)), profile(Strings::View(u.INIFile2));

  if (r.known) {
    u.masterTo[Multi] = Of(Find(r.before, "MultiDomainEnabled"));
    u.masterTo[Domains] = Of(Find(r.before, "Domains"));
    u.masterTo[Imap] = Of(Find(r.before, "IMAPForNewUsers"));
    u.masterTo[Local] = Of(Find(r.before, "Local"));
    u.domainTo[0] = Of(Find(r.domainBefore, "IMAPForNewUsers"));
    u.domainTo[1] = Of(Find(r.domainBefore, "Local"));
    // What the conversion left: the marks; the one-byte IMAPForNewUsers
    // moved unless the domain had its own; the list the record kept.
    const bool imapMoved = u.masterTo[Imap].has && u.masterTo[Imap].value.size() == 1;
    Target imapLeft = u.domainTo[0].has ? u.domainTo[0] : imapMoved ? u.masterTo[Imap] : Target{};
    Target localLeft = r.hasLocalList ? Target{true, r.localList} : u.domainTo[1];
    CheckSetting(u, "MultiDomainEnabled", master, u.masterNow[Multi], {written, u.masterTo[Multi]});
    CheckSetting(u, "Domains", master, u.masterNow[Domains], {domainsWritten, u.masterTo[Domains]});
    CheckSetting(u, "IMAPForNewUsers", master, u.masterNow[Imap],
                 {imapMoved ? Target{} : u.masterTo[Imap], u.masterTo[Imap]});
    CheckSetting(u, "Local", master, u.masterNow[Local], {r.hasLocalList ? Target{} : u.masterTo[Local], u.masterTo[Local]});
    if (u.domainProfileThere) {
      CheckSetting(u, "IMAPForNewUsers", profile, u.domainNow[0], {imapLeft, u.domainTo[0]});
      CheckSetting(u, "Local", profile, u.domainNow[1], {localLeft, u.domainTo[1]});
    }
    return;
  }
  // Without a record: the marks go, and the domain's two settings go back
  // to the master where it holds none.
  CheckSetting(u, "MultiDomainEnabled", master, u.masterNow[Multi], {written, Target{}});
  CheckSetting(u, "Domains", master, u.masterNow[Domains], {domainsWritten, Target{}});
  u.masterTo[Imap] = u.masterNow[Imap].has ? u.masterNow[Imap] : u.domainNow[0];
  u.masterTo[Local] = u.masterNow[Local].has ? u.masterNow[Local] : u.domainNow[1];
  u.unknown.push_back("MultiDomainEnabled and Domains were removed from the master: whether it held them before is "
                      "not known");
  u.unknown.push_back("IMAPForNewUsers: the domain profile's value, if any, went back to the master; whether the "
                      "master held another before is not known");
  u.unknown.push_back("Local: the domain profile's list went back to the master as it is (the machine's own "
                      "addresses among it); the master's own list before is not known");
  u.unknown.push_back("the order of the master's applications before is not known; the users follow $SYS");
  u.unknown.push_back("a user without mail before has an empty mail directory now");
}

/// The users: those the record names, in the order the master held them,
/// and those of the domain it does not name.
void TakeUsers(Undo &u, const std::unordered_map<std::string, KeyMap> &masterUsers,
               const std::unordered_map<std::string, KeyMap> &domainUsers, const std::vector<std::string> &domainApps) {
  RunContext &run = u.run;
  std::vector<std::string> named;
  const std::string &list = u.record.users;
  for (std::size_t at = 0; at < list.size(); at = list.find('\0', at) + 1)
    named.emplace_back(list.c_str() + at);
  // The record lists them as they moved, last listed first.
  std::reverse(named.begin(), named.end());
  std::unordered_set<std::string> noMail, inRecord(named.begin(), named.end());
  for (std::size_t at = 0; at < u.record.noMail.size(); at = u.record.noMail.find('\0', at) + 1)
    noMail.insert(std::string(u.record.noMail.c_str() + at));
  for (const std::string &app : domainApps)
    if (app != "$SYS" && !inRecord.count(app))
      u.added.push_back(app);

  for (const std::string &name : named) {
    UndoUser user;
    user.name = name;
    user.inDomain = domainUsers.count(name) != 0;
    FilenameString from{}, to{};
    const bool mailName = name[0] != '$' && SafeMailName(name, u.ProfileName()) && Join(from, u.DstRoot, name) &&
                          Join(to, u.SrcRoot, name);
    user.mailThere = mailName && u.domainDirThere && FileOps::Exists(from);
    if (!user.inDomain && !user.mailThere)
      continue;
    auto inMaster = masterUsers.find(name);
    if (user.inDomain && inMaster != masterUsers.end() && inMaster->second != domainUsers.at(name)) {
      // Putting the domain's entries over them would lose the master's.
      u.Refuse("ERROR: A user of the same name is already in the master profile with other entries: ", name);
    }
    if (user.mailThere && noMail.count(name) && EmptyDirectory(from)) {
      user.removeEmpty = true;
    } else if (user.mailThere) {
      bool first = true;
      FileOps::CheckMove(from, to, [&](Text line) {
        if (first)
          u.Refuse("ERROR: A mail directory is in the way of the undo: ", name);
        first = false;
        run.report.Detail("  ", line);
      });
    }
    u.users.push_back(std::move(user));
  }
  if (!u.added.empty() && !u.keepAdded) {
    u.Refuse("ERROR: The domain holds users the conversion did not put there: ", u.domain);
    for (const std::string &name : u.added)
      run.report.Detail("  ", name);
    run.report.Detail("  Run kestrin --revert ", u.domain,
                      " --keep-added to leave them in the domain profile, or move them first.");
  }
}

/// The whole census and the preflight. FALSE when the undo is refused (the
/// reasons printed; nothing changed) or there is nothing to undo (said).
bool TakeUndoCensus(Undo &u, bool &nothing) {
  RunContext &run = u.run;
  nothing = false;
  std::unordered_map<std::string, KeyMap> masterUsers, domainUsers;
  bool multi = false;
  if (!TakeMaster(u, masterUsers, multi))
    return false;
  std::array<char, 512> why{};
  if (!ReadRecord(u.record, why)) {
    u.Refuse("ERROR: Cannot read the conversion record ", RecordFile, why);
    return false;
  }
  if (!ValidDomainName(u.domain)) {
    u.Refuse("ERROR: Invalid domain name");
    return false;
  }
  Strings::Assign(u.SrcRoot, run.MailRoot);
  Strings::Assign(u.INIFile1, run.MasterINIFile);
  if (!Join(u.DstRoot, run.MailRoot, u.domain, "\\") || !Join(u.INIFile2, u.DstRoot, u.ProfileName())) {
    u.Refuse("ERROR: The path of the domain directory is too long");
    return false;
  }
  ParentDirectory(u.DstRoot, u.RootDir);
  u.domainDirThere = IsDirectory(u.DstRoot);
  u.domainProfileThere = u.domainDirThere && FileOps::Exists(u.INIFile2);

  Record &r = u.record;
  const bool ours = r.state != Record::State::None && SameTextIgnoringCase(r.domain, u.domain);
  if (r.state != Record::State::None && !ours) {
    u.Refuse("ERROR: The conversion record is of another domain: ", r.domain);
    run.report.Detail("  Tolvar.kestrin names the conversion to ", r.domain, "; only that one can be undone here.");
    return false;
  }
  if (ours) {
    Strings::Assign(u.domain, r.domain);
  } else if (!multi) {
    run.report.Line("Nothing to undo: ", run.MasterINIFile, " is single-domain.");
    nothing = true;
    return false;
  } else if (!DomainsName(u.masterNow[1], u.domain) || !u.domainProfileThere) {
    u.Refuse("ERROR: Unknown domain: ", u.domain);
    run.report.Detail("  It is not in Domains of ", run.MasterINIFile, ", or it has no domain profile.");
    return false;
  }

  std::vector<std::string> domainApps;
  if (u.domainProfileThere) {
    ProfileHandle hini = OpenToRead(u.INIFile2);
    bool usable = ProfStore::ProfileUsable(hini);
    bool readOnly = usable && ProfStore::ProfileReadOnly(hini, why);
    bool whole = usable && Names(hini, "", domainApps);
    for (const std::string &app : domainApps)
      if (usable && app != "$SYS")
        whole = Entries(hini, app, domainUsers[app]) && whole;
    u.domainNow[0].has = ReadBytes(hini, run.SYSapp, "IMAPForNewUsers", u.domainNow[0].value);
    u.domainNow[1].has = ReadBytes(hini, run.SYSapp, "Local", u.domainNow[1].value);
    if (!usable && !ProfStore::ProfileProblem(hini, why))
      Strings::Assign(why, "");
    ProfStore::CloseProfile(hini);
    if (!whole || readOnly || !Runtime::MayWrite(u.INIFile2) || !Runtime::MayWrite(u.DstRoot)) {
      u.Refuse("ERROR: Cannot use the domain profile ", u.INIFile2, why);
      return false;
    }
  }
  if (!ours) {
    // An older conversion, without a record: every user of the domain goes
    // back, and the record this run writes says so to a rerun.
    r = Record{};
    r.state = Record::State::Reverting;
    Strings::Assign(r.domain, u.domain);
    r.known = false;
    for (auto it = domainApps.rbegin(); it != domainApps.rend(); ++it)
      if (*it != "$SYS") {
        r.users.append(*it);
        r.users.push_back('\0');
      }
  }
  if (!Runtime::MayWrite(u.INIFile1) || !Runtime::MayWrite(".")) {
    u.Refuse("ERROR: Cannot write the INI file");
    return false;
  }
  if (!IsDirectory(u.SrcRoot)) {
    u.Refuse("ERROR: The mail root is not a directory: ", u.SrcRoot);
    return false;
  }
  TakeUsers(u, masterUsers, domainUsers, domainApps);
  TakeSettings(u);
  return !u.refused;
}

// ---------------------------------------------------------------------------
// The mover
// ---------------------------------------------------------------------------

/// One batch back: see the file's comment for the order. FALSE when a
/// profile or directory step failed; the run then stops where it is.
bool MoveBatchBack(Undo &u, std::vector<UndoUser *> &batch) {
  RunContext &run = u.run;
  bool anyEntries = false;
  for (UndoUser *b : batch)
    anyEntries = anyEntries || b->inDomain;
  bool committed = true;
  if (anyEntries) {
    ProfileHandle master = ProfStore::OpenProfile(u.INIFile1);
    ProfileHandle domain = ProfStore::OpenProfile(u.INIFile2);
    bool usable = ProfStore::ProfileUsable(master) && ProfStore::ProfileUsable(domain);
    for (UndoUser *b : batch)
      if (b->inDomain)
        b->entriesDone = usable && MoveOneUser(b->name, domain, master);
    ProfStore::CloseProfile(domain);
    committed = ProfStore::CloseProfile(master) && usable;
  }
  bool ok = true;
  for (UndoUser *b : batch) {
    if (!b->inDomain)
      continue;
    if (!committed)
      b->entriesDone = false;
    if (!b->entriesDone) {
      ok = false;
      run.report.Error("ERROR: Failed to move the settings of ", b->name);
    }
  }

  bool anyMail = false;
  for (UndoUser *b : batch) {
    if (b->inDomain && !b->entriesDone)
      continue;
    b->mailDone = true;
    if (!b->mailThere)
      continue;
    anyMail = true;
    FilenameString from{}, to{};
    Join(from, u.DstRoot, b->name);
    Join(to, u.SrcRoot, b->name);
    if (b->removeEmpty) {
      b->mailDone = Runtime::RemoveDirectory(from) || !FileOps::Exists(from);
      if (b->mailDone)
        ++u.emptyGone;
    } else {
      b->mailDone = FileOps::MoveDirectory(from, to);
      if (b->mailDone)
        ++u.mailBack;
    }
    if (!b->mailDone) {
      ok = false;
      run.report.Error("ERROR: Failed to move the mail files.");
      std::array<char, 900> why{};
      if (b->removeEmpty || !FileOps::MoveProblem(why))
        Strings::Assign(why, "the mail directory could not be moved back");
      run.report.Detail(b->name, ": ", why);
      run.report.Detail(b->name, ": its entries stay in the domain profile too; run kestrin --revert again once this "
                                 "is put right");
    }
  }
  if (anyMail && !(Runtime::SyncDirectory(u.RootDir) && Runtime::SyncDirectory(u.DstRoot))) {
    run.report.Error("ERROR: Cannot write in the domain directory ", u.DstRoot);
    return false;
  }

  bool anyToRemove = false;
  for (UndoUser *b : batch)
    anyToRemove = anyToRemove || (b->inDomain && b->entriesDone && b->mailDone);
  if (!anyToRemove)
    return ok;
  ProfileHandle domain = ProfStore::OpenProfile(u.INIFile2);
  bool removed = ProfStore::ProfileUsable(domain);
  for (UndoUser *b : batch)
    if (removed && b->inDomain && b->entriesDone && b->mailDone)
      removed = ProfStore::RemoveApplication(domain, b->name);
  removed = ProfStore::CloseProfile(domain) && removed;
  for (UndoUser *b : batch)
    if (b->inDomain && b->entriesDone && b->mailDone) {
      if (removed)
        ++u.entriesBack;
      else
        run.report.Error("ERROR: Failed to move the settings of ", b->name);
    }
  return ok && removed;
}

bool Put(ProfileHandle hini, Text app, Text key, const Target &t) {
  return t.has ? ProfStore::WriteValueBytes(hini, app, key, Bytes(t.value)) : ProfStore::RemoveKey(hini, app, key);
}

/// The master's listing as the record kept it: the users in their order
/// with "$SYS" among them, and the keys of "$SYS" in theirs. Everything is
/// rewritten in one transaction, and only when the order differs.
bool RestoreOrder(Undo &u, ProfileHandle hini) {
  const Record &r = u.record;
  if (!r.hasOrder)
    return true;
  std::vector<std::string> apps, sysKeys;
  if (!Names(hini, "", apps) || !Names(hini, "$SYS", sysKeys)) {
    u.unknown.push_back("the master's order could not be restored: a name is too long to be carried");
    return true;
  }
  // The wanted order: the recorded users as they were listed, "$SYS" at
  // its place, then anything else as it is now.
  std::vector<std::string> listed;
  const std::string &users = r.users;
  for (std::size_t at = 0; at < users.size(); at = users.find('\0', at) + 1)
    listed.emplace_back(users.c_str() + at);
  std::reverse(listed.begin(), listed.end());
  std::unordered_set<std::string> present(apps.begin(), apps.end());
  std::vector<std::string> wanted;
  std::unordered_set<std::string> placed;
  CARD32 before = 0;
  auto place = [&](const std::string &app) {
    if (present.count(app) && placed.insert(app).second)
      wanted.push_back(app);
  };
  for (const std::string &app : listed) {
    if (before == r.usersBeforeSys)
      place("$SYS");
    place(app);
    ++before;
  }
  place("$SYS");
  for (const std::string &app : apps)
    place(app);
  std::vector<std::string> keys, keyOrder;
  for (std::size_t at = 0; at < r.sysKeys.size(); at = r.sysKeys.find('\0', at) + 1)
    keyOrder.emplace_back(r.sysKeys.c_str() + at);
  std::unordered_set<std::string> sysPresent(sysKeys.begin(), sysKeys.end()), keyPlaced;
  for (const std::string &k : keyOrder)
    if (sysPresent.count(k) && keyPlaced.insert(k).second)
      keys.push_back(k);
  for (const std::string &k : sysKeys)
    if (keyPlaced.insert(k).second)
      keys.push_back(k);
  if (wanted == apps && keys == sysKeys)
    return true;

  // Everything from the first application out of place is written again.
  std::size_t from = 0;
  while (from < apps.size() && apps[from] == wanted[from] && (apps[from] != "$SYS" || keys == sysKeys))
    ++from;
  bool ok = true;
  for (std::size_t i = from; i < wanted.size() && ok; ++i) {
    const std::string &app = wanted[i];
    std::vector<std::string> order;
    if (app == "$SYS")
      order = keys;
    else
      ok = Names(hini, app, order);
    Values values;
    for (const std::string &k : order) {
      std::string v;
      ok = ok && ReadBytes(hini, app, k, v);
      values.emplace_back(k, std::move(v));
    }
    ok = ok && ProfStore::RemoveApplication(hini, app);
    for (const auto &[k, v] : values)
      ok = ok && ProfStore::WriteValueBytes(hini, app, k, Bytes(v));
  }
  return ok;
}

/// The settings back: the master first (with its order), closed durably;
/// then the domain profile's.
bool RestoreSettings(Undo &u) {
  RunContext &run = u.run;
  ProfileHandle master = ProfStore::OpenProfile(u.INIFile1);
  bool ok = ProfStore::ProfileUsable(master);
  for (CARD32 i = 0; i < MasterKeys.size(); ++i)
    if (ok && !(u.masterNow[i] == u.masterTo[i]))
      ok = Put(master, run.SYSapp, MasterKeys[i], u.masterTo[i]);
  ok = ok && RestoreOrder(u, master);
  ok = ProfStore::CloseProfile(master) && ok;
  if (!ok) {
    run.report.Error("ERROR: Cannot write the INI file");
    return false;
  }
  if (!u.domainProfileThere || (u.domainNow[0] == u.domainTo[0] && u.domainNow[1] == u.domainTo[1]))
    return true;
  ProfileHandle domain = ProfStore::OpenProfile(u.INIFile2);
  ok = ProfStore::ProfileUsable(domain) && Put(domain, run.SYSapp, "IMAPForNewUsers", u.domainTo[0]) &&
       Put(domain, run.SYSapp, "Local", u.domainTo[1]);
  ok = ProfStore::CloseProfile(domain) && ok;
  if (!ok)
    run.report.Error("ERROR: Cannot use the domain profile ", u.INIFile2);
  return ok;
}

/// The domain profile and directory go when the conversion made them and
/// nothing else is in them.
/// TRUE, with the message printed, when an interrupt came: the undo stops
/// between two batches, where nothing is half done.
bool Interrupted(RunContext &run) {
  if (!Runtime::Interrupted())
    return false;
  run.report.Error("ERROR: Interrupted: the undo stopped between two batches of users");
  run.report.Detail("Nothing is half done; run kestrin --revert again to finish the undo.");
  return true;
}

void RemoveDomainFiles(Undo &u) {
  const Record &r = u.record;
  const bool madeProfile = !r.known || !r.hasDomainFiles || !r.domainProfileExisted;
  const bool madeDir = !r.known || !r.hasDomainFiles || !r.domainDirExisted;
  bool profileGone = !FileOps::Exists(u.INIFile2);
  if (!profileGone && madeProfile) {
    ProfileHandle hini = OpenToRead(u.INIFile2);
    std::vector<std::string> apps;
    bool empty = ProfStore::ProfileUsable(hini) && Names(hini, "", apps) && apps.empty();
    ProfStore::CloseProfile(hini);
    if (empty) {
      // The store's own files beside the profile go with it.
      profileGone = ProfStore::RemoveProfile(u.INIFile2, u.run.UseTNI);
    } else {
      u.unknown.push_back("the domain profile is kept: it holds entries the conversion did not put there");
    }
  }
  if (profileGone && madeDir && IsDirectory(u.DstRoot)) {
    if (Runtime::RemoveDirectory(u.DstRoot))
      Runtime::SyncDirectory(u.RootDir);
    else
      u.unknown.push_back("the domain directory is kept: it holds files the conversion did not put there");
  }
}

void ReportPlan(Undo &u) {
  Reporter &out = u.run.report;
  CARD32 entries = 0, mail = 0, empty = 0;
  for (const UndoUser &user : u.users) {
    entries += user.inDomain;
    mail += user.mailThere && !user.removeEmpty;
    empty += user.removeEmpty;
  }
  out.Line("Dry run: every check of the undo passed; nothing has been changed.");
  out.Line("  It would undo the conversion to ", u.domain,
           u.record.state == Record::State::Reverting ? Text(" (an undo already begun)") : Text(""));
  out.Line("  Master profile: ", u.INIFile1, u.run.UseTNI ? Text(" (text form)") : Text(" (binary form)"));
  out.Line("  Domain profile: ", u.INIFile2, u.domainProfileThere ? Text("") : Text(" (already gone)"));
  out.Count("  Users to put back into the master: ", entries);
  out.Count("  Mail directories to move back: ", mail);
  if (empty != 0)
    out.Count("  Empty mail directories to remove (those users had none before): ", empty);
  if (!u.added.empty())
    out.Count("  Users the conversion did not put there, kept in the domain: ", static_cast<CARD32>(u.added.size()));
  out.Line("  MultiDomainEnabled, Domains, IMAPForNewUsers and Local: back as they stood before the conversion");
  for (const std::string &line : u.unknown)
    out.Line("  Not known without a record: ", line);
}

} // namespace

int RevertConversion(const Options &options) {
  RunContext run;
  run.dryRun = options.dryRun;
  Strings::Assign(run.SYSapp, "$SYS");
  Undo u(run);
  u.dryRun = options.dryRun;
  u.keepAdded = options.keepAdded;
  Strings::Assign(u.domain, options.revert);
  if (Strings::Length(u.domain) != options.revert.size()) {
    run.report.Error("ERROR: Invalid domain name");
    return 1;
  }
  if (!ProfStore::ChooseProfileForm("Tolvar", run.UseTNI))
    run.UseTNI = false;
  Strings::Assign(run.MasterINIFile, run.UseTNI ? "Tolvar.TNI" : "Tolvar.INI");
  if (!FileOps::Exists(run.MasterINIFile)) {
    run.report.Error("ERROR: Cannot open the INI file");
    run.report.Detail("Looked for Tolvar.INI and Tolvar.TNI in the current directory");
    return 1;
  }
  ProfStore::ProfileHold hold = nullptr;
  if (ProfStore::HoldProfile(run.MasterINIFile, hold) == ProfStore::HoldResult::InUse) {
    run.report.Error("ERROR: Another conversion is running");
    return 1;
  }
  struct Release {
    ProfStore::ProfileHold &h;
    ~Release() { ProfStore::ReleaseProfile(h); }
  } release{hold};

  bool nothing = false;
  if (!TakeUndoCensus(u, nothing))
    return nothing ? 0 : 1;
  if (u.dryRun) {
    ReportPlan(u);
    return 0;
  }

  // The record says an undo is under way before anything changes; from
  // then on an interrupt waits for the end of a batch.
  Runtime::DeferInterrupts(true);
  if (!WriteRecordReverting(u.record)) {
    run.report.Error("ERROR: Cannot write the conversion record ", RecordFile);
    return 1;
  }
  bool going = true;
  std::vector<UndoUser *> batch;
  const CARD32 size = BatchSize(static_cast<CARD32>(u.users.size()));
  for (UndoUser &user : u.users) {
    if (!going)
      break;
    batch.push_back(&user);
    if (batch.size() == size) {
      going = MoveBatchBack(u, batch) && !Interrupted(run);
      batch.clear();
    }
  }
  if (going && !batch.empty())
    going = MoveBatchBack(u, batch) && !Interrupted(run);
  going = going && RestoreSettings(u);
  if (going && u.added.empty())
    RemoveDomainFiles(u);

  std::array<char, 200> summary{};
  Strings::Assign(summary, "Put back ");
  MiscFuncs::AppendCard(u.entriesBack, summary);
  Strings::Append(summary, " users and ");
  MiscFuncs::AppendCard(u.mailBack, summary);
  Strings::Append(summary, " mail directories.");
  run.report.Line(summary);
  if (!going || run.report.Errors() != 0) {
    run.report.Line("Not finished: the undo of the conversion to ", u.domain,
                    " stopped at the errors above. Do not run Tolvar yet: put them right and run kestrin --revert "
                    "again, which finishes the undo.");
    return 1;
  }
  for (const std::string &line : u.unknown)
    run.report.Line("Not restored: ", line);
  if (!u.added.empty()) {
    run.report.Count("Kept in the domain profile, as asked: ", static_cast<CARD32>(u.added.size()),
                     " users the conversion did not put there; the server does not see them while single-domain.");
  }
  RemoveRecord();
  run.report.Line("Reverted: the conversion to ", u.domain, " is undone. You may now run Tolvar again.");
  return 0;
}

} // namespace Kestrin
