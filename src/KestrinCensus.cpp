// The census and the plan: the master read once, every user with its keys
// and its mail directory, and what waits at the destination, turned into
// what will happen to each user and every problem that stops one. Nothing
// is changed here; the preflight, the dry run and the mover read the plan.
#include "KestrinPrivate.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "FileOps.h"
#include "Runtime.h"
#include "Strings.h"

namespace Kestrin {

namespace {

/// The "$SYS" values a conversion changes; the record keeps them as they
/// were before it.
constexpr std::array<Text, 4> ChangedSettings = {"MultiDomainEnabled", "Domains", "IMAPForNewUsers", "Local"};

void AddProblem(Plan &plan, UserPlan &u, ProblemKind kind, Text line) {
  u.action = Action::Skip;
  plan.problems.push_back({u.name, kind, std::string(Strings::View(line))});
}

CARD32 AddName(Plan &plan, Text name) {
  CARD32 at = static_cast<CARD32>(plan.names.size());
  std::string_view v = Strings::View(name);
  plan.names.insert(plan.names.end(), v.begin(), v.end());
  plan.names.push_back('\0');
  return at;
}

/// The master's settings that the conversion moves or changes.
void TakeSettings(Migration &m, ProfileHandle hini) {
  Plan &plan = m.run.plan;
  for (Text key : ChangedSettings) {
    std::string value;
    if (ReadBytes(hini, m.run.SYSapp, key, value))
      plan.before.emplace_back(std::string(Strings::View(key)), std::move(value));
  }
  plan.imapInMaster = ProfStore::ValueSize(hini, m.run.SYSapp, "IMAPForNewUsers", plan.imapSize);
  CARD32 size = 0;
  plan.localInMaster = ProfStore::ValueSize(hini, m.run.SYSapp, "Local", size);
  ProfStore::ItemListState list = nullptr;
  HostName host{};
  ProfStore::StartItemList(hini, m.run.SYSapp, "Local", list);
  for (;;) {
    if (!ProfStore::NextItem(list, host))
      plan.hostTooLong = true;
    if (Strings::Length(host) == 0)
      break;
    ++plan.localFromMaster;
  }
  ProfStore::EndItemList(list);
}

/// Every key of one user must be carried whole: a cut key name would store
/// the value under another key. One walk over the master's key names finds
/// the users with a key too long for the mover's listing.
std::unordered_set<std::string> UsersWithLongKeys(ProfileHandle hini) {
  std::unordered_set<std::string> users;
  ProfStore::ForEachKey(hini, [&](std::string_view app, std::string_view key) {
    if (key.size() >= std::tuple_size_v<UserName>)
      users.emplace(app);
    return true;
  });
  return users;
}

void TakeKeys(Plan &plan, UserPlan &u, const std::unordered_set<std::string> &longKeys, Text name) {
  if (longKeys.count(std::string(Strings::View(name))))
    AddProblem(plan, u, ProblemKind::Settings, "a key name is longer than 255 characters");
}

/// The users of the master, in listing order. FALSE when the master cannot
/// be read.
bool TakeUsers(Migration &m) {
  RunContext &run = m.run;
  Plan &plan = run.plan;
  ProfileHandle hini = OpenToRead(m.INIFile1);
  if (!ProfStore::ProfileUsable(hini)) {
    std::array<char, 512> why{};
    Refusal r{"ERROR: Cannot read the INI file", "", ""};
    if (ProfStore::ProfileProblem(hini, why))
      r.detail = Strings::View(why);
    plan.refusals.push_back(std::move(r));
    ProfStore::CloseProfile(hini);
    return false;
  }
  TakeSettings(m, hini);
  const std::unordered_set<std::string> longKeys = UsersWithLongKeys(hini);
  ProfStore::ItemListState list = nullptr;
  UserName name{};
  bool sysSeen = false;
  ProfStore::StartItemList(hini, "", "", list);
  for (;;) {
    bool whole = ProfStore::NextItem(list, name);
    if (Strings::Length(name) == 0)
      break;
    if (whole && Strings::Equal(name, run.SYSapp)) {
      sysSeen = true;
      continue;
    }
    if (!sysSeen)
      ++plan.appsBeforeSys;
    // A domain named like a user would make the domain directory that
    // user's own mail directory.
    if (SameTextIgnoringCase(name, m.domain2))
      plan.refusals.push_back({"ERROR: The domain name is already the name of a user: ",
                               std::string(Strings::View(m.domain2)), ""});
    UserPlan u;
    u.name = AddName(plan, name);
    u.action = name[0] == '$' ? Action::EntriesOnly : Action::Move;
    if (!whole)
      AddProblem(plan, u, ProblemKind::Settings, "the name is longer than 255 characters");
    else
      TakeKeys(plan, u, longKeys, name);
    plan.users.push_back(u);
  }
  ProfStore::EndItemList(list);
  ProfStore::CloseProfile(hini);
  // The users move last listed first.
  std::reverse(plan.users.begin(), plan.users.end());
  return true;
}

/// What the domain directory and profile hold now.
void TakeDomain(Migration &m) {
  Plan &plan = m.run.plan;
  plan.domainDirExists = IsDirectory(m.DstRoot);
  plan.domainProfileExists = plan.domainDirExists && FileOps::Exists(m.INIFile2);
  if (!plan.domainProfileExists)
    return;
  ProfileHandle hini = OpenToRead(m.INIFile2);
  if (ProfStore::ProfileUsable(hini)) {
    CARD32 size = 0;
    plan.domainImap = ProfStore::ValueSize(hini, m.run.SYSapp, "IMAPForNewUsers", size);
    ProfStore::ItemListState list = nullptr;
    HostName host{};
    ProfStore::StartItemList(hini, m.run.SYSapp, "Local", list);
    for (ProfStore::NextItem(list, host); Strings::Length(host) != 0; ProfStore::NextItem(list, host))
      ++plan.localOfDomain;
    ProfStore::EndItemList(list);
  }
  ProfStore::CloseProfile(hini);
}

/// Where one user's mail goes, and everything that would stop it there. The
/// survey lists the mail root (and the domain directory) once for all users
/// and asks about a user's names only where its listing leaves a question.
void TakeMail(Migration &m, UserPlan &u, FileOps::MoveSurvey &survey) {
  Plan &plan = m.run.plan;
  Text name = plan.Name(u);
  FilenameString SrcDir{}, DstDir{};
  if (!SafeMailName(name, m.ProfileName()) || !Join(SrcDir, m.SrcRoot, name) || !Join(DstDir, m.DstRoot, name)) {
    AddProblem(plan, u, ProblemKind::Mail, "the name cannot name a mail directory here");
    return;
  }
  u.hasMail = survey.Exists(SrcDir);
  // A domain directory still to be made will be new and empty, in the mail
  // root: each user's move is then the move to a name that is free, on the
  // mail root's file system, which the domain directory's own name is now.
  FilenameString target{};
  if (plan.domainDirExists)
    Strings::Assign(target, DstDir);
  else
    Join(target, m.SrcRoot, m.domain2);
  survey.CheckMove(SrcDir, target, [&](Text line) { AddProblem(plan, u, ProblemKind::Mail, line); });
}

/// Users an earlier run of this conversion took into the domain profile
/// whose mail is still in the old tree: their mail follows them. Only users
/// the record names, so a later mailbox of the same name is never merged.
void TakeStranded(Migration &m) {
  RunContext &run = m.run;
  Plan &plan = run.plan;
  std::unordered_set<std::string_view> inMaster;
  for (const UserPlan &u : plan.users)
    inMaster.insert(Strings::View(plan.Name(u)));
  std::vector<std::string> stranded;
  const std::string &users = run.record.users;
  for (std::size_t at = 0; at < users.size(); at = users.find('\0', at) + 1) {
    std::string_view name(users.c_str() + at);
    FilenameString SrcDir{};
    if (inMaster.count(name) || name.empty() || name[0] == '$')
      continue;
    std::string copy(name);
    if (!SafeMailName(copy, m.ProfileName()) || !Join(SrcDir, m.SrcRoot, copy) || !FileOps::Exists(SrcDir))
      continue;
    stranded.push_back(std::move(copy));
  }
  // Their names are kept apart until now: the arena may grow.
  for (const std::string &name : stranded) {
    UserPlan u;
    u.name = AddName(plan, name);
    u.action = Action::MailOnly;
    plan.users.push_back(u);
  }
}

} // namespace

// A look changes nothing, not even the files a killed run left beside a
// binary profile, so that a dry run leaves every byte as it was.
ProfileHandle OpenToRead(Text name) { return ProfStore::OpenProfileReadOnly(name); }

bool ReadBytes(ProfileHandle hini, Text app, Text key, std::string &value) {
  CARD32 size = 0;
  if (!ProfStore::ValueSize(hini, app, key, size))
    return false;
  value.assign(size, '\0');
  return size == 0 || ProfStore::ReadValueBytes(hini, app, key, {reinterpret_cast<CARD8 *>(value.data()), size});
}

void TakeCensus(Migration &m) {
  RunContext &run = m.run;
  run.plan = Plan{};
  Plan &plan = run.plan;
  if (!TakeUsers(m))
    return;
  if (run.resuming)
    TakeStranded(m);
  TakeDomain(m);  // before the mail: where the users go depends on it
  FileOps::MoveSurvey survey;
  for (UserPlan &u : plan.users) {
    if (u.action == Action::Move || u.action == Action::MailOnly ||
        (u.action == Action::Skip && plan.Name(u)[0] != '$'))
      TakeMail(m, u, survey);
  }
  // Each user's problems together, in the order they were found.
  std::stable_sort(plan.problems.begin(), plan.problems.end(),
                   [](const UserProblem &a, const UserProblem &b) { return a.name < b.name; });
  for (UserPlan &u : plan.users) {
    auto range = std::equal_range(plan.problems.begin(), plan.problems.end(), UserProblem{u.name, {}, {}},
                                  [](const UserProblem &a, const UserProblem &b) { return a.name < b.name; });
    u.firstProblem = static_cast<CARD32>(range.first - plan.problems.begin());
    u.problemCount = static_cast<CARD32>(range.second - range.first);
    switch (u.action) {
    case Action::Skip:
      ++plan.skipped;
      break;
    case Action::MailOnly:
      ++plan.mailOnly;
      break;
    case Action::EntriesOnly:
      ++plan.toMove;
      break;
    case Action::Move:
      ++plan.toMove;
      ++(u.hasMail ? plan.mailDirs : plan.emptyDirs);
      break;
    }
  }
}

} // namespace Kestrin
