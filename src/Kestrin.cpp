#include "Kestrin.h"

#include <array>
#include <cstring>
#include <memory>

#include "DosCalls.h"
#include "FileOps.h"
#include "Inet2Misc.h"
#include "LowLevel.h"
#include "MiscFuncs.h"
#include "Runtime.h"
#include "Sockets.h"
#include "Strings.h"

namespace Kestrin {

using ProfStore::ProfileHandle;

// ---------------------------------------------------------------------------
// Module-wide values, owned by the driver
// ---------------------------------------------------------------------------

static FilenameString MailRoot{};
static FilenameString MasterINIFile{};
static bool UseTNI = false;
static std::array<char, 8> SYSapp{};

static CARD32 errorCount = 0;
static bool dryRun = false;
/// The run finishes a conversion that an earlier run left unfinished.
static bool resuming = false;

void SetDryRun(bool on) { dryRun = on; }

bool ErrorReported() { return errorCount != 0; }

static void Print(std::span<const char> text) {
  Runtime::WriteString(text);
  Runtime::WriteLn();
}

/// Prints an "ERROR: " line and remembers it for the exit status.
static void ReportError(std::span<const char> text) {
  ++errorCount;
  Print(text);
}

static void ReportError(std::span<const char> text, std::span<const char> name) {
  ++errorCount;
  Runtime::WriteString(text);
  Runtime::WriteString(name);
  Runtime::WriteLn();
}

/// The line after a message that names what the message is about.
static void PrintDetail(std::span<const char> a, std::span<const char> b = "", std::span<const char> c = "") {
  Runtime::WriteString(a);
  Runtime::WriteString(b);
  Runtime::WriteString(c);
  Runtime::WriteLn();
}

/// One indented line of the dry run's report.
static void PrintItem(std::span<const char> a, std::span<const char> b = "", std::span<const char> c = "") {
  Runtime::WriteString("  ");
  PrintDetail(a, b, c);
}

/// dst := a followed by b; FALSE when the result does not fit with its
/// terminator (a cut path would name some other file).
static bool Join(std::span<char> dst, std::span<const char> a, std::span<const char> b,
                 std::span<const char> c = "") {
  Strings::Assign(dst, a);
  Strings::Append(dst, b);
  Strings::Append(dst, c);
  return Strings::Length(dst) < dst.size() &&
         Strings::Length(dst) == Strings::Length(a) + Strings::Length(b) + Strings::Length(c);
}

// ---------------------------------------------------------------------------
// Start-up and driver
// ---------------------------------------------------------------------------

void Startup() {
  LowLevel::Initialise();
  FileOps::Initialise();
  ProfStore::Initialise();
  Inet2Misc::Initialise();
  MiscFuncs::Initialise();
  Names::Initialise();
}

int Main() {
  Startup();
  Print("Program to convert Tolvar to a multidomain configuration.");
  Print("This must be executed from the mail Tolvar directory.");
  Print("Tolvar.exe should not be running.");
  Strings::Assign(SYSapp, "$SYS");
  DoMigration();
  return errorCount != 0 ? 1 : 0;
}

namespace {

/// What the master says about the conversion, read under the hold.
struct MasterState {
  bool multi = false;
  bool hasMailRoot = false;
  /// How many names "Domains" lists, the first of them, and all of them for
  /// a message.
  CARD32 domainCount = 0;
  bool domainCut = false;
  HostName domain{};
  std::array<char, 600> domainNames{};
  /// What an interrupted conversion left in the master.
  CARD32 usersLeft = 0;
  bool imapLeft = false;
  bool localLeft = false;
  std::array<char, 600> leftNames{};

  bool Leftovers() const { return usersLeft != 0 || imapLeft || localLeft; }
};

/// Appends a name to a message's list, and "…" once the list is full.
void AppendName(std::span<char> list, std::span<const char> name) {
  constexpr CARD32 Room = 400;
  CARD32 len = Strings::Length(list);
  if (len >= Room) {
    if (len < Room + 5)
      Strings::Append(list, ", ...");
    return;
  }
  if (len != 0)
    Strings::Append(list, ", ");
  Strings::Append(list, name);
}

/// Reads the master's state into `state` (MailRoot into the module's value).
/// FALSE, with the error printed, when the master cannot be read or can be
/// read but never written.
bool ReadMasterState(MasterState &state) {
  state = MasterState{};
  ProfileHandle hini = ProfStore::OpenProfile(MasterINIFile);
  if (!ProfStore::ProfileUsable(hini)) {
    // Going on would convert with an empty mail root.
    std::array<char, 512> why{};
    bool named = ProfStore::ProfileProblem(hini, why);
    ProfStore::CloseProfile(hini);
    ReportError("ERROR: Cannot read the INI file");
    if (named)
      Print(why);
    return false;
  }
  std::array<char, 512> why{};
  if (ProfStore::ProfileReadOnly(hini, why)) {
    // Refused before anything changes: the users would move out of a
    // master that cannot let go of them.
    ProfStore::CloseProfile(hini);
    ReportError("ERROR: Cannot read the INI file");
    Print(why);
    return false;
  }
  std::array<CARD8, 1> flag{0};
  state.multi = ProfStore::ReadFixedValue(hini, SYSapp, "MultiDomainEnabled", flag) && flag[0] != 0;
  Strings::Assign(MailRoot, "");
  state.hasMailRoot = ProfStore::ReadTextValue(hini, SYSapp, "MailRoot", MailRoot);

  ProfStore::ItemListState list = nullptr;
  HostName name{};
  ProfStore::StartItemList(hini, SYSapp, "Domains", list);
  for (;;) {
    bool whole = ProfStore::NextItem(list, name);
    if (Strings::Length(name) == 0)
      break;
    if (state.domainCount++ == 0) {
      Strings::Assign(state.domain, name);
      state.domainCut = !whole;
    }
    AppendName(state.domainNames, name);
  }
  ProfStore::EndItemList(list);

  UserName app{};
  ProfStore::StartItemList(hini, "", "", list);
  for (;;) {
    ProfStore::NextItem(list, app);
    if (Strings::Length(app) == 0)
      break;
    if (Strings::Equal(app, SYSapp))
      continue;
    ++state.usersLeft;
    AppendName(state.leftNames, app);
  }
  ProfStore::EndItemList(list);
  CARD32 size = 0;
  state.imapLeft = ProfStore::ValueSize(hini, SYSapp, "IMAPForNewUsers", size);
  state.localLeft = ProfStore::ValueSize(hini, SYSapp, "Local", size);
  if (state.imapLeft)
    AppendName(state.leftNames, "$SYS IMAPForNewUsers");
  if (state.localLeft)
    AppendName(state.leftNames, "$SYS Local");
  ProfStore::CloseProfile(hini);
  return true;
}

/// "Nothing to do" and what the operator should know about the master.
void ReportNothingToDo(const MasterState &state) {
  Print("Nothing to do.  You already have a multidomain configuration.");
  if (state.domainCount != 0) {
    Runtime::WriteString("Configured domains: ");
    Print(state.domainNames);
  }
  if (state.Leftovers()) {
    Runtime::WriteString("Still in the master profile: ");
    Print(state.leftNames);
  }
}

bool IsDirectory(std::span<const char> name);

/// TRUE when the master is one that a conversion of ours marked and then
/// left unfinished: one domain, whose directory exists, and something
/// still to move.
bool Interrupted(const MasterState &state) {
  if (!state.multi || state.domainCount != 1 || state.domainCut || !state.Leftovers())
    return false;
  FilenameString dir{};
  Strings::Assign(dir, MailRoot);
  Strings::Append(dir, state.domain);
  return Strings::Length(dir) + 1 < dir.size() && IsDirectory(dir);
}

/// Everything after the hold was taken; the master is ours until the end.
void DoMigrationHeld() {
  MasterState state;
  if (!ReadMasterState(state))
    return;
  if (!state.hasMailRoot) {
    ReportError("ERROR: MailRoot is not defined");
    return;
  }
  if (Interrupted(state)) {
    // Finishing needs no answer from the operator: the domain is the one
    // the earlier run wrote, and what is left moves as it would have then.
    Runtime::WriteString("An earlier conversion to ");
    Runtime::WriteString(state.domain);
    Runtime::WriteString(" was interrupted; ");
    std::array<char, 16> count{};
    MiscFuncs::AppendCard(state.usersLeft, count);
    Runtime::WriteString(count);
    Print(" users are still to move.");
    resuming = true;
    if (MoveAllUsers(state.domain))
      Print("Finished. You may now run Tolvar again.");
    return;
  }
  if (state.multi) {
    ReportNothingToDo(state);
    return;
  }

  HostName newdomain{};
  Runtime::WriteString("Enter your domain name > ");
  Runtime::ReadLine(newdomain);

  // The operator may have answered long after the first read; the master is
  // read again so that a change made meanwhile is seen, not overwritten.
  if (!ReadMasterState(state))
    return;
  if (!state.hasMailRoot) {
    ReportError("ERROR: MailRoot is not defined");
    return;
  }
  if (state.multi) {
    ReportNothingToDo(state);
    return;
  }
  if (!MoveAllUsers(newdomain))
    return;
  Print("Finished. You may now run Tolvar again.");
}

} // namespace

void DoMigration() {
  if (!ProfStore::ChooseProfileForm("Tolvar", UseTNI))
    UseTNI = false;
  Strings::Assign(MasterINIFile, UseTNI ? "Tolvar.TNI" : "Tolvar.INI");
  if (!FileOps::Exists(MasterINIFile)) {
    ReportError("ERROR: Cannot open the INI file");
    // The system gives the directory in its own notation; the operator
    // types it with "/".
    FilenameString here{};
    CARD32 room = here.size() - 1;
    if (DosCalls::DosQueryCurrentDir(0, std::span<char>(here).subspan(1), room) == 0) {
      here[0] = '/';
      for (char &c : here)
        if (c == '\\')
          c = '/';
      PrintDetail("Looked for Tolvar.INI and Tolvar.TNI in ", here);
    } else {
      PrintDetail("Looked for Tolvar.INI and Tolvar.TNI in the current directory");
    }
    return;
  }

  // Held from the first read to the end, so that two conversions never
  // interleave. A master that cannot be held at all (not a regular file)
  // is left to the read below to refuse.
  ProfStore::ProfileHold hold = nullptr;
  if (ProfStore::HoldProfile(MasterINIFile, hold) == ProfStore::HoldResult::InUse) {
    ReportError("ERROR: Another conversion is running");
    return;
  }
  DoMigrationHeld();
  ProfStore::ReleaseProfile(hold);
}

// ---------------------------------------------------------------------------
// User migration
// ---------------------------------------------------------------------------

namespace {

struct ListOfUsers {
  ListOfUsers *next;
  UserName user;
  /// Every entry reached the domain profile's batch (set by the batch).
  bool moved;
};

struct ListOfKeys {
  ListOfKeys *next;
  UserName key;
  CARD32 size;
  std::unique_ptr<CARD8[]> val;
};

struct ListOfHosts {
  ListOfHosts *next;
  HostName host;
};

template <typename Rec> void PushFront(Rec *&list, Rec *rec) {
  rec->next = list;
  list = rec;
}

template <typename Rec> Rec *PopFront(Rec *&list) {
  Rec *rec = list;
  list = rec->next;
  return rec;
}

template <typename Rec> void ReleaseAll(Rec *&list) {
  while (list)
    delete PopFront(list);
}

/// The state of one MoveAllUsers call; its methods build the local host list.
class Migration {
public:
  HostName domain2{};
  FilenameString SrcRoot{};
  FilenameString DstRoot{};
  FilenameString INIFile1{};
  FilenameString INIFile2{};
  ListOfHosts *hostlist = nullptr;
  ListOfUsers *userlist = nullptr;
  bool IMFlagExists = false;
  std::array<CARD8, 1> IMAPFlag{0};
  /// The master held "IMAPForNewUsers" with a size other than one byte.
  bool IMFlagOdd = false;
  /// A stored host text did not fit a HostName; the list then stays put.
  bool hostTooLong = false;
  /// How many users the list held, for the progress line.
  CARD32 usercount = 0;
  /// The directory that holds the domain directory and the users' mail
  /// directories, synced after their entries change.
  FilenameString RootDir{};
  /// An earlier run's conversion is being finished, and the master still
  /// held "Local" when this one began.
  bool resumed = false;
  bool localInMaster = false;
  /// For the summary on a terminal.
  CARD32 usersMoved = 0;
  CARD32 mailMoved = 0;

  ~Migration() {
    ReleaseAll(hostlist);
    ReleaseAll(userlist);
  }

  void CollectLocalHostNames(ProfileHandle hini);
  void AddLocalAddresses();
  void AddAddress(CARD32 val);
  bool IsDuplicate(CARD32 val);
  void MoveLocalList();
  /// Puts the names at the end of hostlist, those the domain's own entries
  /// already hold excepted.
  void AppendUnlisted(ListOfHosts *names);
};

bool AsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// A host name: labels of ASCII letters, digits and inner hyphens, 1 to 63
/// characters each, joined by single dots, at most 254 characters in all so
/// that "Domains" still has room for its two NULs. Such a name is one
/// directory under the mail root, never ".", ".." or a path. A line that was
/// cut at the prompt is refused too: its beginning is not the name typed.
bool ValidDomainName(std::span<const char> name) {
  if (Runtime::LastLineCut())
    return false;
  CARD32 len = Strings::Length(name);
  if (len == 0 || len > 254)
    return false;
  CARD32 label = 0;
  char previous = '.';
  for (char c : Strings::View(name)) {
    if (c == '.') {
      if (label == 0 || previous == '-')
        return false;
      label = 0;
    } else if (AsciiLetterOrDigit(c) || (c == '-' && label > 0)) {
      if (++label > 63)
        return false;
    } else {
      return false;
    }
    previous = c;
  }
  return label > 0 && previous != '-';
}

/// A user name that can name one directory under the mail root.
bool SafeDirectoryName(std::span<const char> name) {
  if (Strings::Length(name) == 0 || Strings::Equal(name, ".") || Strings::Equal(name, ".."))
    return false;
  return Strings::Pos("/", name) == Strings::NotFound && Strings::Pos("\\", name) == Strings::NotFound;
}

/// TRUE when a directory of that name in the domain directory would sit on
/// the domain profile or on the files its form keeps beside it (an SQLite
/// journal, say), which would make the profile unusable.
bool NamesDomainProfileFile(std::span<const char> name, std::span<const char> profile) {
  return Strings::Pos(profile, name) == 0;
}

bool SameTextIgnoringCase(std::span<const char> a, std::span<const char> b) {
  UserName x{}, y{};
  Strings::Assign(x, a);
  Strings::Assign(y, b);
  Strings::Caps(x);
  Strings::Caps(y);
  return Strings::Equal(x, y);
}

/// TRUE when the name is an existing directory, or a symbolic link to one
/// (one trailing separator is ignored, as FileOps::Exists does).
bool IsDirectory(std::span<const char> name) {
  FilenameString copy{};
  Strings::Assign(copy, name);
  CARD32 len = Strings::Length(copy);
  if (len == 0)
    return false;
  bool separator = copy[len - 1] == '\\' || copy[len - 1] == '/';
  if (len > 1 && separator)
    copy[len - 1] = '\0';
  bool isDir = false;
  if (FileOps::FileExists(copy, isDir) && isDir)
    return true;
  // A search reports a link as the link. The "." inside what it leads to is
  // found only when that is a directory, so it answers for the target.
  FilenameString dot{};
  using Text = std::span<const char>;
  return Join(dot, name, separator ? Text(".") : Text("\\.")) && FileOps::FileExists(dot, isDir) && isDir;
}

/// The progress line on a terminal: users done of the total, and the user.
void ShowProgress(CARD32 done, CARD32 total, std::span<const char> user) {
  std::array<char, 320> line{};
  Strings::Assign(line, "Moving users: ");
  MiscFuncs::AppendCard(done, line);
  Strings::Append(line, " of ");
  MiscFuncs::AppendCard(total, line);
  Strings::Append(line, ": ");
  Strings::Append(line, user);
  Runtime::ShowStatus(line);
}

/// TRUE when a new file can be created in the directory `dir` (a name that
/// ends in a separator); the file is removed again.
bool CanCreateIn(std::span<const char> dir) {
  // The process id keeps two runs at once off each other's probe, whether
  // or not a lock keeps them apart; a file of that name that is already
  // there is never opened, so it cannot be removed either.
  DosCalls::PIB *pib = nullptr;
  DosCalls::DosGetInfoBlocks(nullptr, &pib);
  CARD32 pid = pib ? pib->pid : 0;
  for (CARD32 i = 0; i < 100; ++i) {
    FilenameString probe{};
    if (!Join(probe, dir, "kestrin-probe-"))
      return false;
    MiscFuncs::AppendCard(pid, probe);
    Strings::Append(probe, "-");
    MiscFuncs::AppendCard(i, probe);
    bool duplicate = false;
    FileOps::ChannelId cid = FileOps::OpenNewFile1(probe, duplicate);
    if (cid == FileOps::InvalidChannel) {
      if (duplicate)
        continue;
      return false;
    }
    FileOps::CloseFile(cid);
    FileOps::DeleteFile(probe);
    return true;
  }
  return false;
}

} // namespace

/// The checks that must pass before the master profile changes. Each refusal
/// prints one "ERROR: " line and leaves the installation as it was, apart
/// from an empty domain directory or domain profile created here.
static bool Preflight(Migration &m) {
  // A domain named like a user would make the domain directory that user's
  // own mail directory, and moving the user would move it into itself.
  ProfileHandle hini = ProfStore::OpenProfile(m.INIFile1);
  if (!ProfStore::ProfileUsable(hini)) {
    ProfStore::CloseProfile(hini);
    ReportError("ERROR: Cannot read the INI file");
    return false;
  }
  bool clash = false;
  ProfStore::ItemListState state = nullptr;
  UserName app{};
  ProfStore::StartItemList(hini, "", "", state);
  for (;;) {
    ProfStore::NextItem(state, app);
    if (Strings::Length(app) == 0)
      break;
    if (SameTextIgnoringCase(app, m.domain2))
      clash = true;
  }
  ProfStore::EndItemList(state);
  ProfStore::CloseProfile(hini);
  if (clash) {
    ReportError("ERROR: The domain name is already the name of a user: ", m.domain2);
    return false;
  }

  if (!IsDirectory(m.SrcRoot)) {
    ReportError("ERROR: The mail root is not a directory: ", m.SrcRoot);
    return false;
  }

  // The domain directory is used as it is when it is there, also through a
  // link. A dry run creates nothing: a missing one must be creatable.
  bool dirExists = IsDirectory(m.DstRoot);
  if (!dirExists && !dryRun) {
    FileOps::CreateDir(m.DstRoot);
    dirExists = IsDirectory(m.DstRoot);
  }
  bool dirUsable = dirExists || (dryRun && !FileOps::Exists(m.DstRoot) && Runtime::MayWrite(m.SrcRoot));
  if (!dirUsable) {
    ReportError("ERROR: Cannot create the domain directory ", m.DstRoot);
    return false;
  }
  // A link back to the mail root would have every user moved onto itself.
  if (dirExists && Runtime::SameFile(m.DstRoot, m.SrcRoot)) {
    ReportError("ERROR: Cannot create the domain directory ", m.DstRoot);
    PrintDetail("It is the mail root ", m.SrcRoot, " itself");
    return false;
  }

  // The domain profile must be another file than the master, by any name:
  // each user would otherwise be written to the master and then removed
  // from it, and be lost.
  bool profileExists = FileOps::Exists(m.INIFile2);
  if (profileExists && Runtime::SameFile(m.INIFile2, m.INIFile1)) {
    ReportError("ERROR: Cannot use the domain profile ", m.INIFile2);
    PrintDetail("It is the master profile ", m.INIFile1, " itself");
    return false;
  }
  if (!profileExists && !dryRun) {
    FileOps::ChannelId cid = FileOps::OpenNewFile(m.INIFile2, false);
    FileOps::CloseFile(cid);
    profileExists = FileOps::Exists(m.INIFile2);
  }
  bool usable = false;
  std::array<char, 512> why{};
  bool explained = false;
  if (profileExists) {
    hini = ProfStore::OpenProfile(m.INIFile2);
    usable = ProfStore::ProfileUsable(hini);
    // A profile the store can only read would take none of the users.
    explained = usable ? ProfStore::ProfileReadOnly(hini, why) : ProfStore::ProfileProblem(hini, why);
    usable = usable && !explained;
    ProfStore::CloseProfile(hini);
    // The profile is replaced beside itself on a change, so both it and its
    // directory must take writes.
    FileOps::ChannelId cid = FileOps::OpenOldFile(m.INIFile2, true, false);
    usable = usable && cid != FileOps::InvalidChannel;
    FileOps::CloseFile(cid);
  } else {
    // A real run that could not create it stops here; a dry run asks
    // whether the run could.
    usable = dryRun && (!dirExists || Runtime::MayWrite(m.DstRoot));
  }
  if (!usable) {
    ReportError("ERROR: Cannot use the domain profile ", m.INIFile2);
    if (explained)
      PrintDetail(why);
    return false;
  }

  bool writable = dryRun ? !dirExists || Runtime::MayWrite(m.DstRoot) : CanCreateIn(m.DstRoot);
  if (!writable) {
    ReportError("ERROR: Cannot write in the domain directory ", m.DstRoot);
    return false;
  }
  return true;
}

/// One line of the dry run's report: a text, a number, a text.
static void PrintCount(std::span<const char> before, CARD32 n, std::span<const char> after = "") {
  std::array<char, 16> number{};
  MiscFuncs::AppendCard(n, number);
  Runtime::WriteString(before);
  Runtime::WriteString(number);
  Runtime::WriteString(after);
  Runtime::WriteLn();
}

/// What the conversion would do, told once every check has passed. Nothing
/// is written: the profiles are only read, and the mail tree only looked at.
static void ReportDryRun(Migration &m) {
  // The master must take the multi-domain marks, which the run writes
  // before anything moves: in its file, and beside it for the rewrite.
  if (!Runtime::MayWrite(m.INIFile1) || !Runtime::MayWrite(".")) {
    ReportError("ERROR: Cannot write the INI file");
    return;
  }

  CARD32 users = 0, mailDirs = 0, emptyDirs = 0, badNames = 0;
  bool masterIMAP = false;
  CARD32 masterIMAPSize = 0;
  CARD32 fromMaster = 0;
  ProfileHandle hini = ProfStore::OpenProfile(m.INIFile1);
  if (ProfStore::ProfileUsable(hini)) {
    masterIMAP = ProfStore::ValueSize(hini, SYSapp, "IMAPForNewUsers", masterIMAPSize);
    ProfStore::ItemListState state = nullptr;
    UserName name{};
    ProfStore::StartItemList(hini, "", "", state);
    for (;;) {
      bool whole = ProfStore::NextItem(state, name);
      if (Strings::Length(name) == 0)
        break;
      if (!whole || Strings::Equal(name, SYSapp))
        continue;
      ++users;
      if (name[0] == '$')
        continue;
      FilenameString SrcDir{};
      if (!SafeDirectoryName(name) || NamesDomainProfileFile(name, UseTNI ? "DOMAIN.TNI" : "DOMAIN.INI") ||
          !Join(SrcDir, m.SrcRoot, name))
        ++badNames;
      else if (FileOps::Exists(SrcDir))
        ++mailDirs;
      else
        ++emptyDirs;
    }
    ProfStore::EndItemList(state);
    m.CollectLocalHostNames(hini);
    for (ListOfHosts *p = m.hostlist; p; p = p->next)
      ++fromMaster;
  }
  ProfStore::CloseProfile(hini);

  bool domainIMAP = false;
  CARD32 size = 0, ofDomain = 0;
  // A missing profile is not opened: the store would create it for the
  // time of the open, and a dry run touches nothing.
  hini = FileOps::Exists(m.INIFile2) ? ProfStore::OpenProfile(m.INIFile2) : nullptr;
  if (hini && ProfStore::ProfileUsable(hini)) {
    domainIMAP = ProfStore::ValueSize(hini, SYSapp, "IMAPForNewUsers", size);
    m.CollectLocalHostNames(hini);
    for (ListOfHosts *p = m.hostlist; p; p = p->next)
      ++ofDomain;
    ofDomain -= fromMaster;
  }
  if (hini)
    ProfStore::CloseProfile(hini);
  m.AddLocalAddresses();
  CARD32 total = 0;
  for (ListOfHosts *p = m.hostlist; p; p = p->next)
    ++total;

  using Text = std::span<const char>;
  const Text exists = " (exists, used as it is)";
  Print("Dry run: every check passed; nothing has been changed.");
  PrintItem("Master profile: ", m.INIFile1, UseTNI ? Text(" (text form)") : Text(" (binary form)"));
  PrintItem("MailRoot: ", m.SrcRoot);
  PrintItem("Domain directory: ", m.DstRoot, IsDirectory(m.DstRoot) ? exists : Text(" (would be created)"));
  PrintItem("Domain profile: ", m.INIFile2,
              FileOps::Exists(m.INIFile2) ? exists : Text(" (would be created, empty)"));
  PrintCount("  Users to move: ", users);
  PrintCount("  Mail directories to move: ", mailDirs);
  if (emptyDirs != 0)
    PrintCount("  Users without a mail directory, to get an empty one: ", emptyDirs);
  if (badNames != 0)
    PrintCount("  Users whose names cannot name a mail directory, whose mail would stay: ", badNames);

  const bool oneByte = masterIMAP && masterIMAPSize == 1;
  if (domainIMAP && oneByte)
    PrintItem("IMAPForNewUsers: the domain profile's value is kept; the master's is removed");
  else if (domainIMAP && masterIMAP)
    PrintItem("IMAPForNewUsers: the domain profile's value is kept; the master's is not one byte and stays there");
  else if (domainIMAP)
    PrintItem("IMAPForNewUsers: the domain profile's value is kept");
  else if (oneByte)
    PrintItem("IMAPForNewUsers: moves from the master to the domain profile");
  else if (masterIMAP)
    PrintItem("IMAPForNewUsers: the master's value is not one byte and stays there");
  else
    PrintItem("IMAPForNewUsers: in neither profile; nothing to move");

  if (m.hostTooLong) {
    PrintItem("Local: a name is longer than 255 characters; the list stays in the master");
  } else {
    PrintCount("  Local: the domain profile's list would hold ", total, " names:");
    PrintCount("    from the master, whose list is then removed: ", fromMaster);
    PrintCount("    the domain profile's own: ", ofDomain);
    PrintCount("    addresses of this machine: ", total - fromMaster - ofDomain);
  }
}

namespace {

/// The directory that holds `path`'s last component (a trailing separator
/// ignored), with its separator; "." for a bare name.
void ParentDirectory(std::span<const char> path, std::span<char> parent) {
  Strings::Assign(parent, path);
  CARD32 len = Strings::Length(parent);
  if (len > 1 && (parent[len - 1] == '\\' || parent[len - 1] == '/'))
    --len;
  while (len > 0 && parent[len - 1] != '\\' && parent[len - 1] != '/')
    --len;
  if (len == 0) {
    Strings::Assign(parent, ".");
    return;
  }
  parent[len] = '\0';
}

/// How many users commit together. A batch costs one rewrite of each
/// profile and a few syncs whatever its size, so batches are a fixed share
/// of the users: the work stays linear in the users wherever they sit in
/// the master, and a kill costs at most one batch's work again.
CARD32 BatchSize(CARD32 usercount) {
  constexpr CARD32 Shares = 8, Least = 32;
  CARD32 share = (usercount + Shares - 1) / Shares;
  return share < Least ? Least : share;
}

/// Prints "ERROR: Failed to move the mail files." and the line naming the
/// user and what stopped the move.
void ReportMailProblem(std::span<const char> user, bool unsafeName) {
  ReportError("ERROR: Failed to move the mail files.");
  std::array<char, 1024> line{};
  Strings::Assign(line, user);
  Strings::Append(line, ": ");
  std::array<char, 900> why{};
  if (unsafeName)
    Strings::Append(line, "the name cannot name a mail directory here");
  else if (FileOps::MoveProblem(why))
    Strings::Append(line, why);
  else
    Strings::Append(line, "the mail directory could not be moved");
  Print(line);
}

/// One line on standard error for the person at the terminal.
void TellTerminal(std::span<const char> line) {
  if (Runtime::ErrorIsTerminal())
    Runtime::WriteErrorLine(line);
}

} // namespace

/// One batch of users: their entries into the domain profile, closed
/// durably once; their mail directories; the syncs that make the moves
/// durable; and only then their removal from the master, closed once.
static void MoveBatch(Migration &m, ListOfUsers *&batch, CARD32 &done) {
  ProfileHandle hini1 = ProfStore::OpenProfile(m.INIFile1);
  ProfileHandle hini2 = ProfStore::OpenProfile(m.INIFile2);
  bool usable = ProfStore::ProfileUsable(hini1) && ProfStore::ProfileUsable(hini2);
  for (ListOfUsers *p = batch; p; p = p->next) {
    ShowProgress(++done, m.usercount, p->user);
    p->moved = usable && MoveOneUser(p->user, hini1, hini2);
  }
  ProfStore::CloseProfile(hini1);
  if (!ProfStore::CloseProfile(hini2) || !usable) {
    // Nothing of the batch is in the domain profile for sure: every user
    // stays wholly in the master, mail included.
    for (ListOfUsers *p = batch; p; p = p->next)
      ReportError("ERROR: Failed to move the settings of ", p->user);
    ReleaseAll(batch);
    return;
  }

  bool anyMoved = false;
  for (ListOfUsers *p = batch; p; p = p->next) {
    if (!p->moved) {
      // The user stays wholly in the old layout, mail included.
      ReportError("ERROR: Failed to move the settings of ", p->user);
      continue;
    }
    anyMoved = true;
    if (p->user[0] == '$')
      continue;
    FilenameString SrcDir{}, DstDir{};
    bool safe = SafeDirectoryName(p->user) &&
                !NamesDomainProfileFile(p->user, UseTNI ? "DOMAIN.TNI" : "DOMAIN.INI") &&
                Join(SrcDir, m.SrcRoot, p->user) && Join(DstDir, m.DstRoot, p->user);
    if (safe && FileOps::MoveDirectory(SrcDir, DstDir))
      ++m.mailMoved;
    else
      ReportMailProblem(p->user, !safe);
  }
  if (!anyMoved) {
    ReleaseAll(batch);
    return;
  }

  // The directories' own entries in their parents: each new one in the
  // domain directory, each old one gone from the mail root. Users whose
  // moves are not durable would otherwise leave the master for a tree that
  // a power loss takes back.
  bool durable = Runtime::SyncDirectory(m.DstRoot) && Runtime::SyncDirectory(m.RootDir);

  bool removed = false;
  if (durable) {
    hini1 = ProfStore::OpenProfile(m.INIFile1);
    removed = ProfStore::ProfileUsable(hini1);
    for (ListOfUsers *p = batch; p && removed; p = p->next)
      if (p->moved && !RemoveUser(p->user, hini1))
        removed = false;
    removed = ProfStore::CloseProfile(hini1) && removed;
  }
  for (ListOfUsers *p = batch; p; p = p->next) {
    if (!p->moved)
      continue;
    if (removed)
      ++m.usersMoved;
    else
      ReportError("ERROR: Failed to move the settings of ", p->user);
  }
  ReleaseAll(batch);
}

bool MoveAllUsers(std::span<const char> domain) {
  Migration m;
  Strings::Assign(m.domain2, domain);
  if (!ValidDomainName(m.domain2)) {
    ReportError("ERROR: Invalid domain name");
    return false;
  }

  // 1. The context.
  Strings::Assign(m.SrcRoot, MailRoot);
  bool fits = Join(m.DstRoot, MailRoot, m.domain2, "\\");
  Strings::Assign(m.INIFile1, MasterINIFile);
  fits = fits && Join(m.INIFile2, m.DstRoot, UseTNI ? "DOMAIN.TNI" : "DOMAIN.INI");
  if (!fits) {
    ReportError("ERROR: The path of the domain directory is too long");
    return false;
  }
  m.resumed = resuming;

  // 2 and 3. The domain directory and an empty domain profile, checked
  // together with everything else that could make the conversion fail.
  if (!Preflight(m))
    return false;
  if (dryRun) {
    ReportDryRun(m);
    return false; // nothing was converted, so there is nothing finished
  }

  // Users will leave the master for the domain directory and its profile:
  // both must survive a power loss before that, the directory in the mail
  // root and the profile in the directory.
  ParentDirectory(m.DstRoot, m.RootDir);
  if (!Runtime::SyncDirectory(m.RootDir) || !Runtime::SyncDirectory(m.DstRoot)) {
    ReportError("ERROR: Cannot write in the domain directory ", m.DstRoot);
    return false;
  }

  // 4. The master profile: what moves, and the multi-domain marks.
  ProfileHandle hini = ProfStore::OpenProfile(m.INIFile1);
  if (ProfStore::ProfileUsable(hini)) {
    // "IMAPForNewUsers" leaves the master only once the domain holds it.
    m.IMFlagExists = ProfStore::ReadFixedValue(hini, SYSapp, "IMAPForNewUsers", m.IMAPFlag);
    // A value of another size is not the one-byte setting: it stays where it
    // is, and the operator is told.
    CARD32 size = 0;
    m.IMFlagOdd = !m.IMFlagExists && ProfStore::ValueSize(hini, SYSapp, "IMAPForNewUsers", size);
    m.localInMaster = ProfStore::ValueSize(hini, SYSapp, "Local", size);

    ProfStore::ItemListState state = nullptr;
    UserName name{};
    ProfStore::StartItemList(hini, "", "", state);
    for (;;) {
      bool whole = ProfStore::NextItem(state, name);
      if (Strings::Length(name) == 0)
        break;
      if (!whole) {
        ReportError("ERROR: Failed to move the settings of ", name);
        continue;
      }
      if (Strings::Equal(name, SYSapp))
        continue;
      auto *rec = new ListOfUsers{nullptr, {}, false};
      Strings::Assign(rec->user, name);
      PushFront(m.userlist, rec);
      ++m.usercount;
    }
    ProfStore::EndItemList(state);

    std::array<char, 1400> line{};
    Strings::Assign(line, "Converting ");
    MiscFuncs::AppendCard(m.usercount, line);
    Strings::Append(line, " users of ");
    Strings::Append(line, m.INIFile1);
    Strings::Append(line, " from the mail root ");
    Strings::Append(line, m.SrcRoot);
    Strings::Append(line, " into the domain directory ");
    Strings::Append(line, m.DstRoot);
    TellTerminal(line);

    const std::array<CARD8, 1> one{1};
    bool written = ProfStore::WriteFixedValue(hini, SYSapp, "MultiDomainEnabled", one);
    CARD32 L = Strings::Length(m.domain2);
    m.domain2[L] = '\0';
    m.domain2[L + 1] = '\0';
    written = ProfStore::WriteValueBytes(hini, SYSapp, "Domains",
                                         std::span<const CARD8>(reinterpret_cast<const CARD8 *>(m.domain2.data()), L + 2)) &&
              written;

    ReleaseAll(m.hostlist);
    m.CollectLocalHostNames(hini);
    if (!ProfStore::CloseProfile(hini) || !written) {
      // Nothing has moved yet; the installation is as it was.
      ReportError("ERROR: Cannot write the INI file");
      return false;
    }
  } else {
    ProfStore::CloseProfile(hini);
  }

  // 5. The users, batch by batch: a user leaves the master only after its
  // entries are durable in the domain profile and its mail directory has
  // been dealt with, so a run stopped anywhere leaves every unfinished user
  // there.
  CARD32 done = 0;
  const CARD32 size = BatchSize(m.usercount);
  while (m.userlist) {
    // The batch keeps the users' order: first taken, first moved.
    ListOfUsers *batch = nullptr, *last = nullptr;
    for (CARD32 n = 0; n < size && m.userlist; ++n) {
      ListOfUsers *rec = PopFront(m.userlist);
      rec->next = nullptr;
      (last ? last->next : batch) = rec;
      last = rec;
    }
    MoveBatch(m, batch, done);
  }

  Runtime::ShowStatus("");

  // 6. "IMAPForNewUsers": a value already in the domain profile stays.
  hini = ProfStore::OpenProfile(m.INIFile2);
  bool imapMoved = false;
  if (ProfStore::ProfileUsable(hini)) {
    // A value already there stays as it is, whatever its size.
    CARD32 existing = 0;
    bool ok = true;
    if (!ProfStore::ValueSize(hini, SYSapp, "IMAPForNewUsers", existing)) {
      if (m.IMFlagExists)
        ok = ProfStore::WriteFixedValue(hini, SYSapp, "IMAPForNewUsers", m.IMAPFlag);
      else
        ProfStore::RemoveKey(hini, SYSapp, "IMAPForNewUsers");
    }
    imapMoved = ProfStore::CloseProfile(hini) && ok;
  } else {
    ProfStore::CloseProfile(hini);
  }
  if (m.IMFlagExists) {
    bool removed = false;
    if (imapMoved) {
      hini = ProfStore::OpenProfile(m.INIFile1);
      removed = ProfStore::ProfileUsable(hini) && ProfStore::RemoveKey(hini, SYSapp, "IMAPForNewUsers");
      removed = ProfStore::CloseProfile(hini) && removed;
    }
    if (!removed)
      ReportError("ERROR: Failed to move the settings of ", SYSapp);
  }
  if (m.IMFlagOdd)
    ReportError("ERROR: Failed to move the settings of ", SYSapp);

  // 7. The local host list.
  m.MoveLocalList();

  std::array<char, 200> summary{};
  Strings::Assign(summary, "Moved ");
  MiscFuncs::AppendCard(m.usersMoved, summary);
  Strings::Append(summary, " of ");
  MiscFuncs::AppendCard(m.usercount, summary);
  Strings::Append(summary, " users and ");
  MiscFuncs::AppendCard(m.mailMoved, summary);
  Strings::Append(summary, " mail directories; ");
  MiscFuncs::AppendCard(errorCount, summary);
  if (errorCount == 1)
    Strings::Append(summary, " error.");
  else
    Strings::Append(summary, " errors.");
  TellTerminal(summary);
  return true;
}

bool MoveOneUser(std::span<const char> nameArg, ProfileHandle hini1, ProfileHandle hini2) {
  UserName name{};
  Strings::Assign(name, nameArg);

  ListOfKeys *keylist = nullptr;
  bool complete = true;

  // 1. Read every key of the user.
  ProfStore::ItemListState state = nullptr;
  UserName key{};
  ProfStore::StartItemList(hini1, name, "", state);
  for (;;) {
    bool whole = ProfStore::NextItem(state, key);
    if (Strings::Length(key) == 0)
      break;
    if (!whole) {
      complete = false; // a cut key name would store the value elsewhere
      continue;
    }
    auto *rec = new ListOfKeys{nullptr, {}, 0, nullptr};
    Strings::Assign(rec->key, key);
    if (!ProfStore::ValueSize(hini1, name, key, rec->size)) {
      rec->size = 0;
      complete = false;
    }
    if (rec->size != 0) {
      rec->val.reset(new (std::nothrow) CARD8[rec->size]);
      if (!rec->val || !ProfStore::ReadValueBytes(hini1, name, key, {rec->val.get(), rec->size})) {
        rec->size = 0;
        rec->val.reset();
        complete = false;
      }
    }
    PushFront(keylist, rec);
  }
  ProfStore::EndItemList(state);

  // 2. Write them to the domain profile, last listed first. The batch
  // closes it durably for all its users at once.
  while (keylist) {
    std::unique_ptr<ListOfKeys> rec(PopFront(keylist));
    if (!ProfStore::WriteValueBytes(hini2, name, rec->key, {rec->val.get(), rec->size}))
      complete = false;
  }
  return complete;
}

bool RemoveUser(std::span<const char> name, ProfileHandle hini1) {
  return ProfStore::RemoveApplication(hini1, name);
}

// ---------------------------------------------------------------------------
// Local host list
// ---------------------------------------------------------------------------

void Migration::CollectLocalHostNames(ProfileHandle hini) {
  ProfStore::ItemListState state = nullptr;
  HostName text{};
  ProfStore::StartItemList(hini, SYSapp, "Local", state);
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

namespace {

/// The same host: names equal but for letter case, or the same address
/// however written.
bool SameHost(std::span<const char> a, std::span<const char> b) {
  if (SameTextIgnoringCase(a, b))
    return true;
  HostName x{}, y{};
  Strings::Assign(x, a);
  Strings::Assign(y, b);
  return Inet2Misc::NameIsNumeric(x) && Inet2Misc::NameIsNumeric(y) &&
         Inet2Misc::StringToIP(x) == Inet2Misc::StringToIP(y);
}

bool Listed(ListOfHosts *list, ListOfHosts *end, std::span<const char> host) {
  for (ListOfHosts *p = list; p && p != end; p = p->next)
    if (SameHost(p->host, host))
      return true;
  return false;
}

bool AllListed(ListOfHosts *names, ListOfHosts *list) {
  for (ListOfHosts *p = names; p; p = p->next)
    if (!Listed(list, nullptr, p->host))
      return false;
  return true;
}

void Reverse(ListOfHosts *&list) {
  ListOfHosts *reversed = nullptr;
  while (list)
    PushFront(reversed, PopFront(list));
  list = reversed;
}

} // namespace

void Migration::AppendUnlisted(ListOfHosts *names) {
  // Only the domain's own entries are compared: a rerun must not add a
  // name twice, and the master's own list goes on as it was.
  ListOfHosts *own = hostlist;
  ListOfHosts *ownEnd = nullptr;
  ListOfHosts **tail = &hostlist;
  while (*tail)
    tail = &(*tail)->next;
  while (names) {
    ListOfHosts *rec = PopFront(names);
    if (Listed(own, ownEnd, rec->host)) {
      delete rec;
      continue;
    }
    rec->next = nullptr;
    *tail = rec;
    tail = &rec->next;
    if (!ownEnd)
      ownEnd = rec;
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

void Migration::MoveLocalList() {
  // 1. The domain profile's own list is kept, and goes before the
  // master's.
  ListOfHosts *fromMaster = hostlist;
  hostlist = nullptr;
  ProfileHandle hini = ProfStore::OpenProfile(INIFile2);
  bool domainUsable = ProfStore::ProfileUsable(hini);
  if (domainUsable)
    CollectLocalHostNames(hini);
  ProfStore::CloseProfile(hini);
  if (resumed && localInMaster && AllListed(fromMaster, hostlist)) {
    // An earlier run wrote this list and stopped before "Local" left the
    // master: it stands as that run wrote it.
    ReleaseAll(fromMaster);
    Reverse(hostlist);
  } else {
    AppendUnlisted(fromMaster);
  }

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
    std::string_view host = Strings::View(rec->host);
    for (char c : host)
      buffer[at++] = static_cast<CARD8>(c);
    buffer[at++] = 0;
  }
  if (size != 0)
    buffer[size - 1] = 0;

  // A list that was not read whole would be cut by the move.
  if (hostTooLong) {
    ReportError("ERROR: A local host name is too long to move");
    return;
  }
  if (!domainUsable) {
    ReportError("ERROR: Failed to move the local host list");
    return;
  }

  // 5. Write it to the domain profile.
  bool written = false;
  hini = ProfStore::OpenProfile(INIFile2);
  if (ProfStore::ProfileUsable(hini))
    written = ProfStore::WriteValueBytes(hini, SYSapp, "Local", {buffer.get(), size});
  written = ProfStore::CloseProfile(hini) && written;
  if (!written) {
    ReportError("ERROR: Failed to move the local host list");
    return;
  }

  // 6. Only then does it leave the master profile.
  hini = ProfStore::OpenProfile(INIFile1);
  bool removed = ProfStore::ProfileUsable(hini) && ProfStore::RemoveKey(hini, SYSapp, "Local");
  if (!(ProfStore::CloseProfile(hini) && removed))
    ReportError("ERROR: Failed to move the local host list");
}

} // namespace Kestrin
