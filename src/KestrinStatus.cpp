// The status report: `kestrin --status` reads an installation and says where
// it stands (single-domain, converted, in the middle of a conversion or of
// an undo), with the counts an operator needs, and for an unfinished
// conversion every user the plan cannot finish, as the conversion's own
// census sees it. It changes nothing. While another kestrin holds the
// master, the profiles are read from copies of their files taken whole,
// and the report says so.
#include "KestrinPrivate.h"

#include <map>
#include <set>

#include "FileOps.h"
#include "MiscFuncs.h"
#include "Runtime.h"
#include "Strings.h"

namespace Kestrin {

namespace {

/// Where each profile is read: the file itself, or, while another process
/// holds the master, a steady copy of it that the store takes.
class Reader {
public:
  // Must be set before the first call of Path, which hands out the real name for as long as this
  // is FALSE.
  bool busy = false;
  // The names that Path gives out while busy are those of the copies, so they are good only as
  // long as the reader lives.
  ~Reader() { ProfStore::DropProfileCopies(); }
  /// The name to open for `name`; "" when it cannot be read.
  std::string Path(Text name) {
    std::string real(Strings::View(name));
    if (!busy)
      return real;
    // A file is copied once per report. Later requests get the same copy, so the counts and the
    // census of an unfinished conversion rest on one state of the master. A failed copy is
    // remembered as "" and not tried again.
    auto kept = copies.find(real);
    if (kept != copies.end())
      return kept->second;
    std::string copy = ProfStore::CopyProfileForLook(name);
    copies[real] = copy;
    return copy;
  }

private:
  std::map<std::string, std::string> copies;
};

ProfileHandle OpenThrough(Reader &reader, Text name) {
  // When no copy could be made the path is "", so callers have to test the handle with
  // ProfileUsable before they read from it.
  std::string path = reader.Path(name);
  return OpenToRead(path);
}

struct Counts {
  CARD32 users = 0, oldTree = 0, partial = 0;
};

// Lists the applications of a profile that stand for users. "$SYS" holds the installation's
// settings and would otherwise be counted as one.
std::vector<std::string> Apps(ProfileHandle hini) {
  std::vector<std::string> apps;
  std::vector<char> name(65536);
  ProfStore::ItemListState list = nullptr;
  ProfStore::StartItemList(hini, "", "", list);
  // An empty name marks the end of the listing. The loop tests the name and not what NextItem
  // returns.
  for (ProfStore::NextItem(list, name); Strings::Length(name) != 0; ProfStore::NextItem(list, name))
    if (!Strings::Equal(name, "$SYS"))
      apps.emplace_back(Strings::View(name));
  ProfStore::EndItemList(list);
  return apps;
}

/// A user's mail directory under a root, when the name can name one.
bool MailDirThere(Text root, const std::string &user, Text profileName) {
  FilenameString dir{};
  // The tests run from left to right, and the disk is asked last. A name that begins with '$',
  // that SafeMailName rejects, or whose path does not fit in the buffer counts as having no mail
  // directory.
  return user[0] != '$' && SafeMailName(user, profileName) && Join(dir, root, user) && FileOps::Exists(dir);
}


} // namespace

int ReportStatus() {
  RunContext run;
  Reporter &out = run.report;
  Strings::Assign(run.SYSapp, "$SYS");
  // Without a choice of form the binary one is assumed, and the check for the file below decides
  // whether there is an installation at all.
  if (!ProfStore::ChooseProfileForm("Tolvar", run.UseTNI))
    run.UseTNI = false;
  Strings::Assign(run.MasterINIFile, run.UseTNI ? "Tolvar.TNI" : "Tolvar.INI");
  if (!FileOps::Exists(run.MasterINIFile)) {
    out.Error("ERROR: Cannot open the INI file");
    out.Detail("Looked for Tolvar.INI and Tolvar.TNI in the current directory");
    return 1;
  }
  Reader reader;
  ProfStore::ProfileHold hold = nullptr;
  // Only InUse leads to reading copies. Otherwise the report keeps its own hold until it returns,
  // and an undo started meanwhile is turned away, because it takes the same hold.
  reader.busy = ProfStore::HoldProfile(run.MasterINIFile, hold) == ProfStore::HoldResult::InUse;
  // Gives the hold back on every return below. It keeps a reference to the handle, and being
  // declared after the reader, it runs before the copies are dropped.
  struct Release {
    ProfStore::ProfileHold &h;
    ~Release() { ProfStore::ReleaseProfile(h); }
  } release{hold};

  const Text profileName = run.UseTNI ? Text("DOMAIN.TNI") : Text("DOMAIN.INI");
  out.Line("Status of the installation (nothing is changed):");
  out.Line("  Master profile: ", run.MasterINIFile, run.UseTNI ? Text(" (text form)") : Text(" (binary form)"));
  if (reader.busy)
    out.Line("  Another kestrin is running and holds the master profile: what follows was read from copies of the "
             "profiles taken now, and may be out of date when it ends");

  ProfileHandle hini = OpenThrough(reader, run.MasterINIFile);
  std::array<char, 512> why{};
  if (!ProfStore::ProfileUsable(hini)) {
    // The reason is asked for through the open handle, so this has to come before CloseProfile.
    bool named = ProfStore::ProfileProblem(hini, why);
    ProfStore::CloseProfile(hini);
    out.Error("ERROR: Cannot read the INI file");
    if (named)
      out.Detail(why);
    return 1;
  }
  std::array<CARD8, 1> flag{0};
  // A value that cannot be read counts the same as a zero byte: the installation is then taken as
  // single-domain.
  const bool multi = ProfStore::ReadFixedValue(hini, run.SYSapp, "MultiDomainEnabled", flag) && flag[0] != 0;
  const bool hasMailRoot = ProfStore::ReadTextValue(hini, run.SYSapp, "MailRoot", run.MailRoot);
  std::vector<std::string> domains;
  {
    ProfStore::ItemListState list = nullptr;
    HostName name{};
    ProfStore::StartItemList(hini, run.SYSapp, "Domains", list);
    for (ProfStore::NextItem(list, name); Strings::Length(name) != 0; ProfStore::NextItem(list, name))
      domains.emplace_back(Strings::View(name));
    ProfStore::EndItemList(list);
  }
  CARD32 size = 0;
  // Only the presence of the two settings matters here, as a sign of what is left in the master.
  // The size is not used.
  const bool imapLeft = ProfStore::ValueSize(hini, run.SYSapp, "IMAPForNewUsers", size);
  const bool localLeft = ProfStore::ValueSize(hini, run.SYSapp, "Local", size);
  const std::vector<std::string> masterUsers = Apps(hini);
  // Everything needed from the master has been copied into local variables by now. Only the census
  // of an unfinished conversion opens the master again.
  ProfStore::CloseProfile(hini);
  if (!hasMailRoot) {
    out.Error("ERROR: MailRoot is not defined");
    return 1;
  }
  out.Line("  MailRoot: ", run.MailRoot);

  // The record, through a copy too while another run may rewrite it.
  Record &record = run.record;
  {
    // Stays TRUE when there is no record file, which is an ordinary state and not an error.
    bool ok = true;
    if (FileOps::Exists(RecordFile)) {
      std::string path = reader.busy ? reader.Path(RecordFile) : std::string(RecordFile);
      // ReadRecord reads the name in the current directory; a copy is read
      // by opening it as the record is.
      if (reader.busy) {
        ProfileHandle rec = ProfStore::OpenProfileInForm(path, true);
        ok = ProfStore::ProfileUsable(rec);
        std::array<char, 32> state{};
        // Both the state and the domain must read for the record to count. If either is missing,
        // the state is left as it was, and a word other than the three known ones gives None.
        if (ok && ProfStore::ReadTextValue(rec, "Conversion", "State", state) &&
            ProfStore::ReadTextValue(rec, "Conversion", "Domain", record.domain)) {
          record.state = Strings::Equal(state, "converting") ? Record::State::Converting
                         : Strings::Equal(state, "finished") ? Record::State::Finished
                         : Strings::Equal(state, "reverting") ? Record::State::Reverting
                                                              : Record::State::None;
        }
        ProfStore::CloseProfile(rec);
      } else {
        ok = ReadRecord(record, why);
      }
    }
    if (!ok) {
      out.Error("ERROR: Cannot read the conversion record ", RecordFile);
      out.Detail(why);
      return 1;
    }
  }
  // From here on this can only turn FALSE. While another kestrin is running it starts FALSE, so
  // the report then ends with 1 whatever it finds.
  bool clean = !reader.busy;
  const bool valid = record.state != Record::State::None;
  switch (record.state) {
  case Record::State::None:
    out.Line("  Record: none (", RecordFile, " is not there)");
    break;
  case Record::State::Converting:
    out.Line("  Record: a conversion to ", record.domain, ", not finished");
    break;
  case Record::State::Finished:
    out.Line("  Record: a conversion to ", record.domain, ", finished");
    break;
  case Record::State::Reverting:
    out.Line("  Record: an undo of the conversion to ", record.domain, ", not finished");
    break;
  }

  // The record's domain may be missing from Domains, for example when a conversion was killed
  // before it wrote that value. It is added so that its profile and mail are still counted below.
  if (valid && std::find(domains.begin(), domains.end(), std::string(Strings::View(record.domain))) == domains.end())
    domains.emplace_back(Strings::View(record.domain));

  // The state.
  std::string joined;
  for (const std::string &d : domains)
    joined += (joined.empty() ? "" : ", ") + d;
  // The unfinished states are tested before the multi-domain flag, since either of them can be met
  // with the flag set or not, and the flag alone would hide the interruption.
  if (record.state == Record::State::Reverting) {
    out.Line("  State: in the middle of an undo; run kestrin --revert ", record.domain, " to finish it");
    clean = false;
  } else if (record.state == Record::State::Converting) {
    out.Line("  State: in the middle of a conversion to ", record.domain, "; run kestrin to finish it");
    clean = false;
  } else if (multi) {
    out.Line("  State: converted (multi-domain), domains: ", joined.empty() ? std::string("none") : joined);
  } else {
    out.Line("  State: single-domain");
  }

  // The counts: the master's users and each domain's, with where their mail is.
  Counts master;
  master.users = static_cast<CARD32>(masterUsers.size());
  for (const std::string &user : masterUsers)
    master.oldTree += MailDirThere(run.MailRoot, user, profileName);
  out.Count("  Users in the master profile: ", master.users);
  // With neither the flag nor a record, the master's users make up the old tree count. Otherwise
  // it starts at 0 and grows only by users found in the domain profiles.
  CARD32 oldTree = multi || valid ? 0 : master.oldTree, partial = 0, strandedInDomains = 0;
  // These are the leftovers in the current directory; the loop adds those in each domain directory
  // whose profile could be read.
  CARD32 temporaries = ProfStore::CountLeftTemporaries(".");
  for (const std::string &d : domains) {
    FilenameString dir{}, profile{};
    // The name is validated before it becomes part of a path. A domain without a profile is only
    // mentioned, while one with an unreadable profile makes the installation not clean.
    if (!ValidDomainName(d) || !Join(dir, run.MailRoot, d, "\\") || !Join(profile, dir, profileName) ||
        !FileOps::Exists(profile)) {
      out.Line("  Domain ", d, ": no domain profile");
      continue;
    }
    ProfileHandle dh = OpenThrough(reader, profile);
    if (!ProfStore::ProfileUsable(dh)) {
      ProfStore::CloseProfile(dh);
      out.Line("  Domain ", d, ": its profile cannot be read");
      clean = false;
      continue;
    }
    std::vector<std::string> users = Apps(dh);
    ProfStore::CloseProfile(dh);
    CARD32 inOld = 0, inBoth = 0;
    for (const std::string &user : users) {
      bool old = MailDirThere(run.MailRoot, user, profileName);
      inOld += old;
      // A user with a directory both under MailRoot and in the domain directory counts in inOld
      // and in inBoth, because the move was cut off between the two places.
      inBoth += old && MailDirThere(dir, user, profileName);
    }
    // A user still in the master whose mail has begun to move is half-way.
    for (const std::string &user : masterUsers)
      inBoth += MailDirThere(run.MailRoot, user, profileName) && MailDirThere(dir, user, profileName) &&
                std::find(users.begin(), users.end(), user) == users.end();
    std::array<char, 300> line{};
    Strings::Assign(line, "  Users in the domain profile of ");
    Strings::Append(line, d);
    Strings::Append(line, ": ");
    out.Count(line, static_cast<CARD32>(users.size()));
    oldTree += inOld;
    // Kept apart from oldTree, which may include the master's users. Mail of a user who is already
    // in a domain profile should no longer lie in the old tree.
    strandedInDomains += inOld;
    partial += inBoth;
    temporaries += ProfStore::CountLeftTemporaries(dir);
  }
  out.Count("  Users with their mail in the old tree: ", oldTree);
  out.Count("  Leftover partial copies: ", partial + temporaries);

  // During a conversion, users and settings still in the master are to be expected, and the state
  // has already made the result not clean.
  if (multi && record.state != Record::State::Converting) {
    if (master.users != 0 || imapLeft || localLeft) {
      // With 3 users and a Local list left over, the text becomes "3 users, $SYS Local". The comma
      // is added only after an earlier part.
      std::string left;
      if (master.users != 0)
        left += std::to_string(master.users) + " users";
      if (imapLeft)
        left += std::string(left.empty() ? "" : ", ") + "$SYS IMAPForNewUsers";
      if (localLeft)
        left += std::string(left.empty() ? "" : ", ") + "$SYS Local";
      out.Line("  Still in the master profile: ", left);
      clean = false;
    }
    if (strandedInDomains != 0)
      clean = false;
  }
  // Only half-moved mail counts here. Leftover temporaries are shown in the number above but do
  // not change the result.
  if (partial != 0)
    clean = false;

  // An unfinished conversion: what its plan says it cannot finish.
  if (record.state == Record::State::Converting) {
    // The migration works on the same run, so what TakeCensus finds is read afterwards from
    // run.plan.
    Migration m(run);
    Strings::Assign(m.domain2, record.domain);
    Strings::Assign(m.SrcRoot, run.MailRoot);
    FilenameString profile{};
    std::string masterPath = reader.Path(run.MasterINIFile);
    Strings::Assign(m.INIFile1, masterPath);
    // DstRoot stays the real directory even when the profiles are read from copies, as mail is
    // looked up there. If a path does not fit, the plan is left out and the report still ends as
    // not clean.
    if (Join(m.DstRoot, run.MailRoot, m.domain2, "\\") && Join(profile, m.DstRoot, m.ProfileName())) {
      // A domain profile that does not exist yet has nothing to copy, so its real name is passed
      // on.
      std::string domainPath = FileOps::Exists(profile) ? reader.Path(profile) : std::string(Strings::View(profile));
      Strings::Assign(m.INIFile2, domainPath);
      // A conversion that had already set MultiDomainEnabled is treated as resumed, and one that
      // stopped earlier as a fresh start.
      run.resuming = multi;
      TakeCensus(m);
      const Plan &plan = run.plan;
      out.Count("  Users still to move: ", plan.toMove);
      if (plan.mailOnly != 0)
        out.Count("  Users whose mail is still to follow them: ", plan.mailOnly);
      for (const Refusal &r : plan.refusals)
        out.Line("  The conversion would be refused: ", r.message, r.name);
      if (plan.skipped != 0) {
        out.Count("  Users the conversion cannot finish: ", plan.skipped);
        // The test for Skip stands in the inner loop's condition, so the loop ends at once for a
        // user who can be moved. Unlike the dry run, this prints every problem, without a limit
        // and without raising the error count.
        for (const UserPlan &u : plan.users)
          for (CARD32 i = u.firstProblem; u.action == Action::Skip && i < u.firstProblem + u.problemCount; ++i)
            out.Line("    ", plan.Name(u), (": " + plan.problems[i].text));
      }
    }
  }

  if (clean)
    out.Line("Clean: nothing needs the operator.");
  else
    out.Line("Not clean: the installation needs the operator (see above).");
  // A script can rely on 0 for an installation that needs nothing. The value 1 covers both a
  // finding and a report that could not be completed.
  return clean ? 0 : 1;
}

} // namespace Kestrin
