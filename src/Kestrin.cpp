// The driver: start-up, the introduction, the state of the master and of
// the conversion's record, the prompt, and the ending that tells the truth
// about what was done.
#include "Kestrin.h"

#include "KestrinPrivate.h"

#include "DosCalls.h"
#include "FileOps.h"
#include "Inet2Misc.h"
#include "LowLevel.h"
#include "MiscFuncs.h"
#include "Runtime.h"
#include "Strings.h"

namespace Kestrin {

void Startup() {
  LowLevel::Initialise();
  FileOps::Initialise();
  ProfStore::Initialise();
  Inet2Misc::Initialise();
  MiscFuncs::Initialise();
  Names::Initialise();
}

int Main(const Options &options) {
  Startup();
  // Until the first change an interrupt ends the run at once; after it, at
  // the next safe point (see the mover). A closed pipe no longer ends it.
  Runtime::WatchInterrupts("\nInterrupted: nothing has been changed.\n");
  if (options.status)
    return ReportStatus();
  if (!options.revert.empty())
    return RevertConversion(options);
  RunContext run;
  run.dryRun = options.dryRun;
  run.report.Line("Program to convert Tolvar to a multidomain configuration.");
  run.report.Line("This must be executed from the mail Tolvar directory.");
  run.report.Line("Tolvar.exe should not be running.");
  Strings::Assign(run.SYSapp, "$SYS");
  DoMigration(run);
  // Output that did not all arrive is a failure too: a log or a script must
  // not take a cut report for a whole one.
  return run.report.Errors() != 0 || run.needsOperator || Runtime::ConsoleFailed() ? 1 : 0;
}

namespace {

/// What the master says about the conversion.
struct MasterState {
  bool multi = false;
  bool hasMailRoot = false;
  /// "MailRoot" holds more than a path can: read, it would name another.
  bool mailRootCut = false;
  /// The names "Domains" lists, for a message, and how many.
  CARD32 domainCount = 0;
  std::array<char, 600> domainNames{};
  CARD32 domainsNotShown = 0;
  /// What an interrupted conversion left in the master (read when multi).
  CARD32 usersLeft = 0;
  bool imapLeft = false;
  bool localLeft = false;
  std::array<char, 600> leftNames{};
  CARD32 leftNotShown = 0;

  bool Leftovers() const { return usersLeft != 0 || imapLeft || localLeft; }
};

/// Appends a name to a message's list while there is room; the names that
/// find none are counted, for "...and N more".
void AppendName(std::span<char> list, CARD32 &notShown, Text name) {
  constexpr CARD32 Room = 400;
  CARD32 len = Strings::Length(list);
  if (notShown != 0 || len + 2 + Strings::Length(name) > Room) {
    ++notShown;
    return;
  }
  if (len != 0)
    Strings::Append(list, ", ");
  Strings::Append(list, name);
}

/// A list as AppendName made it, with the names it had no room for counted.
void PrintList(RunContext &run, Text title, Text list, CARD32 notShown) {
  std::array<char, 64> more{};
  if (notShown != 0) {
    Strings::Assign(more, " ...and ");
    MiscFuncs::AppendCard(notShown, more);
    Strings::Append(more, " more");
  }
  run.report.Line(title, list, more);
}

/// Reads the master's state (MailRoot into the run). FALSE, with the error
/// printed, when the master cannot be read or can be read but never
/// written.
bool ReadMasterState(RunContext &run, MasterState &state) {
  state = MasterState{};
  ProfileHandle hini = OpenToRead(run.MasterINIFile);
  std::array<char, 512> why{};
  if (!ProfStore::ProfileUsable(hini)) {
    // Going on would convert with an empty mail root.
    bool named = ProfStore::ProfileProblem(hini, why);
    ProfStore::CloseProfile(hini);
    run.report.Error("ERROR: Cannot read the INI file");
    if (named)
      run.report.Detail(why);
    return false;
  }
  if (ProfStore::ProfileReadOnly(hini, why)) {
    // Refused before anything changes: the users would move out of a
    // master that cannot let go of them.
    ProfStore::CloseProfile(hini);
    run.report.Error("ERROR: Cannot read the INI file");
    run.report.Detail(why);
    return false;
  }
  std::array<CARD8, 1> flag{0};
  state.multi = ProfStore::ReadFixedValue(hini, run.SYSapp, "MultiDomainEnabled", flag) && flag[0] != 0;
  Strings::Assign(run.MailRoot, "");
  state.hasMailRoot = ProfStore::ReadTextValue(hini, run.SYSapp, "MailRoot", run.MailRoot);
  CARD32 size = 0;
  if (state.hasMailRoot && ProfStore::ValueSize(hini, run.SYSapp, "MailRoot", size) && size >= run.MailRoot.size()) {
    std::string value(size, '\0');
    ProfStore::ReadValueBytes(hini, run.SYSapp, "MailRoot", {reinterpret_cast<CARD8 *>(value.data()), size});
    state.mailRootCut = value.find('\0') >= run.MailRoot.size() - 1;
  }

  ProfStore::ItemListState list = nullptr;
  HostName name{};
  ProfStore::StartItemList(hini, run.SYSapp, "Domains", list);
  for (ProfStore::NextItem(list, name); Strings::Length(name) != 0; ProfStore::NextItem(list, name)) {
    ++state.domainCount;
    AppendName(state.domainNames, state.domainsNotShown, name);
  }
  ProfStore::EndItemList(list);

  if (state.multi) {
    UserName app{};
    ProfStore::StartItemList(hini, "", "", list);
    for (ProfStore::NextItem(list, app); Strings::Length(app) != 0; ProfStore::NextItem(list, app)) {
      if (Strings::Equal(app, run.SYSapp))
        continue;
      ++state.usersLeft;
      AppendName(state.leftNames, state.leftNotShown, app);
    }
    ProfStore::EndItemList(list);
    state.imapLeft = ProfStore::ValueSize(hini, run.SYSapp, "IMAPForNewUsers", size);
    state.localLeft = ProfStore::ValueSize(hini, run.SYSapp, "Local", size);
    if (state.imapLeft)
      AppendName(state.leftNames, state.leftNotShown, "$SYS IMAPForNewUsers");
    if (state.localLeft)
      AppendName(state.leftNames, state.leftNotShown, "$SYS Local");
  }
  ProfStore::CloseProfile(hini);
  return true;
}

/// The domain profile of a domain: MailRoot + domain + "\" + DOMAIN.xxx.
bool DomainProfileOf(const RunContext &run, Text domain, std::span<char> path) {
  return Join(path, run.MailRoot, domain, run.UseTNI ? Text("\\DOMAIN.TNI") : Text("\\DOMAIN.INI"));
}

/// Without a record of ours, a rerun moves nothing; but a user whose mail
/// still lies in the old tree is named, with where it belongs.
void ReportStrandedMail(RunContext &run) {
  constexpr CARD32 Listed = 50;
  CARD32 stranded = 0;
  ProfStore::ItemListState list = nullptr;
  // "Domains" is read again as a list: the state keeps only its text.
  ProfileHandle master = OpenToRead(run.MasterINIFile);
  HostName domain{};
  ProfStore::StartItemList(master, run.SYSapp, "Domains", list);
  for (ProfStore::NextItem(list, domain); Strings::Length(domain) != 0; ProfStore::NextItem(list, domain)) {
    FilenameString profile{};
    if (!ValidDomainName(domain) || !DomainProfileOf(run, domain, profile) || !FileOps::Exists(profile))
      continue;
    ProfileHandle hini = OpenToRead(profile);
    ProfStore::ItemListState users = nullptr;
    UserName user{};
    ProfStore::StartItemList(hini, "", "", users);
    for (ProfStore::NextItem(users, user); Strings::Length(user) != 0; ProfStore::NextItem(users, user)) {
      FilenameString old{}, root{}, dst{};
      if (user[0] == '$' || !SafeMailName(user, run.UseTNI ? Text("DOMAIN.TNI") : Text("DOMAIN.INI")) || !Join(old, run.MailRoot, user) ||
          !IsDirectory(old) || !Join(root, run.MailRoot, domain, "\\") || !Join(dst, root, user))
        continue;
      if (stranded++ == 0)
        run.report.Warning("the mail of these users of the domain profiles is still in the old tree; this run does "
                           "not move it (there is no record of a conversion of this program's to finish):");
      if (stranded <= Listed) {
        run.report.Detail("  ", Shown(user));
        run.report.Detail("    move what is in ", Runtime::HostPath(old));
        run.report.Detail("    into ", Runtime::HostPath(dst), " by hand, then remove the old directory");
      }
    }
    ProfStore::EndItemList(users);
    ProfStore::CloseProfile(hini);
  }
  ProfStore::EndItemList(list);
  ProfStore::CloseProfile(master);
  if (stranded > Listed) {
    std::array<char, 64> more{};
    Strings::Assign(more, "  ...and ");
    AppendCount(more, stranded - Listed, "more user", "more users");
    run.report.Detail(more);
  }
  if (stranded != 0)
    run.needsOperator = true;
}

/// "Nothing to do" and what the operator should know about the master.
void ReportNothingToDo(RunContext &run, const MasterState &state) {
  run.report.Line("Nothing to do.  You already have a multidomain configuration.");
  if (state.domainCount != 0)
    PrintList(run, "Configured domains: ", state.domainNames, state.domainsNotShown);
  if (state.Leftovers())
    PrintList(run, "Still in the master profile: ", state.leftNames, state.leftNotShown);
  if (run.record.state == Record::State::None)
    ReportStrandedMail(run);
}

/// The users already in a domain's profile (applications other than "$SYS").
CARD32 UsersInDomain(RunContext &run, Text domain) {
  FilenameString profile{};
  if (!DomainProfileOf(run, domain, profile) || !FileOps::Exists(profile))
    return 0;
  CARD32 count = 0;
  ProfileHandle hini = OpenToRead(profile);
  ProfStore::ItemListState list = nullptr;
  UserName user{};
  ProfStore::StartItemList(hini, "", "", list);
  for (ProfStore::NextItem(list, user); Strings::Length(user) != 0; ProfStore::NextItem(list, user))
    if (!Strings::Equal(user, run.SYSapp))
      ++count;
  ProfStore::EndItemList(list);
  ProfStore::CloseProfile(hini);
  return count;
}

/// Runs the conversion for the domain and ends with what it did: the
/// closing line only when everything is done.
void Convert(RunContext &run, Text domain) {
  if (!MoveAllUsers(run, domain))
    return;
  if (run.finished) {
    run.report.Line("Finished. You may now run Tolvar again.");
    return;
  }
  // The server must not start on a split installation: this line stands
  // where the closing line would.
  std::array<char, 700> line{};
  Strings::Assign(line, "Not finished: ");
  AppendCount(line, run.usersLeft, "user is", "users are");
  Strings::Append(line, " still to convert (named in the errors");
  Strings::Append(line, run.usersLeft != 0 ? Text(", still in ") : Text(", with what is still in "));
  Strings::Append(line, run.MasterINIFile);
  Strings::Append(line, "). Do not run Tolvar yet: put right what the errors name and run kestrin again, which "
                        "finishes the conversion.");
  run.report.Line(line);
  run.needsOperator = true;
}

/// "ERROR: MailRoot is not defined", with the file and how to set it.
void ReportNoMailRoot(RunContext &run) {
  run.report.Error("ERROR: MailRoot is not defined");
  run.report.Detail(run.MasterINIFile, " has no key MailRoot in the application $SYS; set it to the mail root "
                                       "(with its trailing \"/\") with profstore set, then run kestrin again");
}

/// The master's state, with a mail root that can be used. FALSE, with the
/// error printed, otherwise.
bool ReadUsableMaster(RunContext &run, MasterState &state) {
  if (!ReadMasterState(run, state))
    return false;
  if (!state.hasMailRoot) {
    ReportNoMailRoot(run);
    return false;
  }
  if (state.mailRootCut) {
    run.report.Error("ERROR: The path of the domain directory is too long");
    run.report.Detail("MailRoot in $SYS of ", run.MasterINIFile, " is longer than 511 characters");
    return false;
  }
  return true;
}

/// The prompt and the operator's answer. FALSE, with the reason printed,
/// when there is no name to convert for.
bool AskForDomain(RunContext &run, std::span<char> name) {
  Runtime::WriteString("Enter your domain name > ");
  const bool got = Runtime::ReadLine(name);
  const bool terminal = Runtime::InputIsTerminal();
  // A log of the run shows what was answered; a terminal has echoed it.
  if (!terminal || !Runtime::LastLineEnded()) {
    Runtime::WriteString(name);
    Runtime::WriteLn();
  }
  if (!got) {
    run.report.Error("Cancelled: no domain name was given (end of input); nothing has been changed.");
    return false;
  }
  // On a terminal only Enter confirms a name; from a pipe or a file a last
  // line without its line end is a line.
  if (terminal && !Runtime::LastLineEnded()) {
    run.report.Error("Cancelled: the name was not confirmed with Enter; nothing has been changed.");
    return false;
  }
  // A line that was cut at the prompt is refused: its beginning is not the
  // name typed.
  if (Runtime::LastLineCut()) {
    run.report.Error("ERROR: Invalid domain name");
    run.report.Detail("The line typed is longer than a domain name can be (254 characters)");
    return false;
  }
  return true;
}

/// Everything after the hold was taken; the master is ours until the end.
void DoMigrationHeld(RunContext &run) {
  MasterState state;
  if (!ReadUsableMaster(run, state))
    return;
  std::array<char, 512> why{};
  if (!ReadRecord(run.record, why)) {
    run.report.Error("ERROR: Cannot read the conversion record ", RecordFile);
    run.report.Detail(why);
    return;
  }
  const Record &record = run.record;
  if (record.state == Record::State::Reverting) {
    // Converting now would mix two half-done runs.
    run.report.Error("ERROR: An undo of the conversion is unfinished: ", record.domain);
    run.report.Line("  To finish it, run kestrin --revert ", record.domain, ".");
    return;
  }
  if (record.state == Record::State::Converting && state.multi) {
    // Finishing needs no answer from the operator: the domain is the one
    // the record names, and what is left moves as it would have then.
    run.resuming = true;
    std::array<char, 400> line{};
    Strings::Assign(line, "An earlier conversion to ");
    Strings::Append(line, record.domain);
    Strings::Append(line, " was interrupted; ");
    AppendCount(line, state.usersLeft, "user is", "users are");
    Strings::Append(line, " still to move.");
    run.report.Line(line);
    Convert(run, record.domain);
    return;
  }
  if (state.multi) {
    ReportNothingToDo(run, state);
    return;
  }

  // Everything that can be checked without the name is checked before the
  // operator is asked for it.
  if (!PreflightInstallation(run))
    return;
  HostName newdomain{};
  if (!AskForDomain(run, newdomain))
    return;

  // The operator may have answered long after the first read; the master is
  // read again so that a change made meanwhile is seen, not overwritten.
  if (!ReadUsableMaster(run, state))
    return;
  if (state.multi) {
    ReportNothingToDo(run, state);
    return;
  }
  if (record.state == Record::State::Converting) {
    if (!Strings::Equal(newdomain, record.domain)) {
      // Converting the rest elsewhere would split the users between two
      // domains, some of them in both.
      run.report.Error("ERROR: An unfinished conversion to another domain is in the way: ", record.domain);
      std::array<char, 64> users{};
      MiscFuncs::AppendCard(UsersInDomain(run, record.domain), users);
      run.report.Detail("  Users already in its domain profile: ", users);
      run.report.Detail("  To finish it, run kestrin again and answer ", record.domain, ".");
      run.report.Detail("  To convert to another domain instead, first put those users back into the master (see "
                        "the README), then remove ",
                        RecordFile, ".");
      return;
    }
    run.resuming = true;
  }
  Convert(run, newdomain);
}

/// Opens the profiles of the conversion to write and closes them unchanged:
/// each store then removes, under the profile's lock, what an earlier
/// writer left beside it (a rewrite's temporary, a log that no one
/// settled), even in a run that had nothing to do.
void TidyUp(RunContext &run) {
  auto tidy = [](Text name, bool text) {
    if (FileOps::Exists(name))
      ProfStore::TidyProfile(name, text);
  };
  tidy(run.MasterINIFile, run.UseTNI);
  Record record;
  std::array<char, 512> why{};
  if (!ReadRecord(record, why))
    return;
  tidy(RecordFile, true);
  FilenameString profile{};
  if (record.state != Record::State::None && DomainProfileOf(run, record.domain, profile))
    tidy(profile, run.UseTNI);
}

} // namespace

void DoMigration(RunContext &run) {
  if (!ProfStore::ChooseProfileForm("Tolvar", run.UseTNI))
    run.UseTNI = false;
  Strings::Assign(run.MasterINIFile, run.UseTNI ? "Tolvar.TNI" : "Tolvar.INI");
  if (!FileOps::Exists(run.MasterINIFile)) {
    run.report.Error("ERROR: Cannot open the INI file");
    // The system gives the directory in its own notation; the operator
    // types it with "/".
    FilenameString here{};
    CARD32 room = here.size() - 1;
    if (DosCalls::DosQueryCurrentDir(0, std::span<char>(here).subspan(1), room) == 0) {
      here[0] = '/';
      for (char &c : here)
        if (c == '\\')
          c = '/';
      run.report.Detail("Looked for Tolvar.INI and Tolvar.TNI in ", here);
    } else {
      run.report.Detail("Looked for Tolvar.INI and Tolvar.TNI in the current directory");
    }
    return;
  }

  // Held from the first read to the end, so that two conversions never
  // interleave. A master that cannot be held at all (not a regular file)
  // is left to the read below to refuse.
  ProfStore::ProfileHold hold = nullptr;
  if (ProfStore::HoldProfile(run.MasterINIFile, hold) == ProfStore::HoldResult::InUse) {
    run.report.Error("ERROR: Another conversion is running");
    return;
  }
  DoMigrationHeld(run);
  if (!run.dryRun)
    TidyUp(run);
  ProfStore::ReleaseProfile(hold);
}

} // namespace Kestrin
