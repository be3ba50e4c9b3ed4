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

static bool errorReported = false;
static bool dryRun = false;

void SetDryRun(bool on) { dryRun = on; }

bool ErrorReported() { return errorReported; }

static void Print(std::span<const char> text) {
  Runtime::WriteString(text);
  Runtime::WriteLn();
}

/// Prints an "ERROR: " line and remembers it for the exit status.
static void ReportError(std::span<const char> text) {
  errorReported = true;
  Print(text);
}

static void ReportError(std::span<const char> text, std::span<const char> name) {
  errorReported = true;
  Runtime::WriteString(text);
  Runtime::WriteString(name);
  Runtime::WriteLn();
}

/// A line under an "ERROR: " line that names what the error is about.
static void PrintDetail(std::span<const char> a, std::span<const char> b = "", std::span<const char> c = "") {
  Runtime::WriteString("  ");
  Runtime::WriteString(a);
  Runtime::WriteString(b);
  Runtime::WriteString(c);
  Runtime::WriteLn();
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
  return errorReported ? 1 : 0;
}

void DoMigration() {
  bool success = true;
  bool multi = false;
  HostName newdomain{};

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

  ProfileHandle hini = ProfStore::OpenProfile(MasterINIFile);
  if (!ProfStore::ProfileUsable(hini)) {
    // Going on would convert with an empty mail root.
    ProfStore::CloseProfile(hini);
    ReportError("ERROR: Cannot read the INI file");
    return;
  }
  std::array<CARD8, 1> flag{0};
  multi = ProfStore::ReadFixedValue(hini, SYSapp, "MultiDomainEnabled", flag) && flag[0] != 0;
  if (!ProfStore::ReadTextValue(hini, SYSapp, "MailRoot", MailRoot)) {
    ReportError("ERROR: MailRoot is not defined");
    success = false;
  }
  ProfStore::CloseProfile(hini);

  if (!success)
    return;
  if (multi) {
    Print("Nothing to do.  You already have a multidomain configuration.");
    return;
  }

  Runtime::WriteString("Enter your domain name > ");
  Runtime::ReadLine(newdomain);
  if (!MoveAllUsers(newdomain))
    return;
  Print("Finished. You may now run Tolvar again.");
}

// ---------------------------------------------------------------------------
// User migration
// ---------------------------------------------------------------------------

namespace {

struct ListOfUsers {
  ListOfUsers *next;
  UserName user;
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

  ~Migration() {
    ReleaseAll(hostlist);
    ReleaseAll(userlist);
  }

  void CollectLocalHostNames(ProfileHandle hini);
  void AddLocalAddresses();
  void AddAddress(CARD32 val);
  bool IsDuplicate(CARD32 val);
  void MoveLocalList();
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
  hini = ProfStore::OpenProfile(m.INIFile2);
  if (ProfStore::ProfileUsable(hini)) {
    domainIMAP = ProfStore::ValueSize(hini, SYSapp, "IMAPForNewUsers", size);
    m.CollectLocalHostNames(hini);
    for (ListOfHosts *p = m.hostlist; p; p = p->next)
      ++ofDomain;
    ofDomain -= fromMaster;
  }
  ProfStore::CloseProfile(hini);
  m.AddLocalAddresses();
  CARD32 total = 0;
  for (ListOfHosts *p = m.hostlist; p; p = p->next)
    ++total;

  using Text = std::span<const char>;
  const Text exists = " (exists, used as it is)";
  Print("Dry run: every check passed; nothing has been changed.");
  PrintDetail("Master profile: ", m.INIFile1, UseTNI ? Text(" (text form)") : Text(" (binary form)"));
  PrintDetail("MailRoot: ", m.SrcRoot);
  PrintDetail("Domain directory: ", m.DstRoot, IsDirectory(m.DstRoot) ? exists : Text(" (would be created)"));
  PrintDetail("Domain profile: ", m.INIFile2,
              FileOps::Exists(m.INIFile2) ? exists : Text(" (would be created, empty)"));
  PrintCount("  Users to move: ", users);
  PrintCount("  Mail directories to move: ", mailDirs);
  if (emptyDirs != 0)
    PrintCount("  Users without a mail directory, to get an empty one: ", emptyDirs);
  if (badNames != 0)
    PrintCount("  Users whose names cannot name a mail directory, whose mail would stay: ", badNames);

  const bool oneByte = masterIMAP && masterIMAPSize == 1;
  if (domainIMAP && oneByte)
    PrintDetail("IMAPForNewUsers: the domain profile's value is kept; the master's is removed");
  else if (domainIMAP && masterIMAP)
    PrintDetail("IMAPForNewUsers: the domain profile's value is kept; the master's is not one byte and stays there");
  else if (domainIMAP)
    PrintDetail("IMAPForNewUsers: the domain profile's value is kept");
  else if (oneByte)
    PrintDetail("IMAPForNewUsers: moves from the master to the domain profile");
  else if (masterIMAP)
    PrintDetail("IMAPForNewUsers: the master's value is not one byte and stays there");
  else
    PrintDetail("IMAPForNewUsers: in neither profile; nothing to move");

  if (m.hostTooLong) {
    PrintDetail("Local: a name is longer than 255 characters; the list stays in the master");
  } else {
    PrintCount("  Local: the domain profile's list would hold ", total, " names:");
    PrintCount("    from the master, whose list is then removed: ", fromMaster);
    PrintCount("    the domain profile's own: ", ofDomain);
    PrintCount("    addresses of this machine: ", total - fromMaster - ofDomain);
  }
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

  // 2 and 3. The domain directory and an empty domain profile, checked
  // together with everything else that could make the conversion fail.
  if (!Preflight(m))
    return false;
  if (dryRun) {
    ReportDryRun(m);
    return false; // nothing was converted, so there is nothing finished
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
      auto *rec = new ListOfUsers{nullptr, {}};
      Strings::Assign(rec->user, name);
      PushFront(m.userlist, rec);
      ++m.usercount;
    }
    ProfStore::EndItemList(state);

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

  // 5. Every user: the entries first, then the mail directory; the user
  // leaves the master profile last, so a run that is killed half-way leaves
  // every unfinished user there.
  CARD32 done = 0;
  while (m.userlist) {
    std::unique_ptr<ListOfUsers> rec(PopFront(m.userlist));
    ShowProgress(++done, m.usercount, rec->user);
    if (!MoveOneUser(rec->user, m.INIFile1, m.INIFile2)) {
      // The user stays wholly in the old layout, mail included.
      ReportError("ERROR: Failed to move the settings of ", rec->user);
      continue;
    }
    if (rec->user[0] != '$') {
      FilenameString SrcDir{}, DstDir{};
      bool safe = SafeDirectoryName(rec->user) &&
                  !NamesDomainProfileFile(rec->user, UseTNI ? "DOMAIN.TNI" : "DOMAIN.INI") &&
                  Join(SrcDir, m.SrcRoot, rec->user) && Join(DstDir, m.DstRoot, rec->user);
      if (!safe || !FileOps::MoveDirectory(SrcDir, DstDir))
        ReportError("ERROR: Failed to move the mail files.");
    }
    if (!RemoveUser(rec->user, m.INIFile1))
      ReportError("ERROR: Failed to move the settings of ", rec->user);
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
  return true;
}

bool MoveOneUser(std::span<const char> nameArg, std::span<const char> INIFile1Arg,
                 std::span<const char> INIFile2Arg) {
  UserName name{};
  FilenameString INIFile1{}, INIFile2{};
  Strings::Assign(name, nameArg);
  Strings::Assign(INIFile1, INIFile1Arg);
  Strings::Assign(INIFile2, INIFile2Arg);

  ListOfKeys *keylist = nullptr;
  bool complete = true;

  // 1. Read every key of the user.
  ProfileHandle hini1 = ProfStore::OpenProfile(INIFile1);
  if (ProfStore::ProfileUsable(hini1)) {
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
  } else {
    complete = false;
  }
  ProfStore::CloseProfile(hini1);

  // 2. Write them to the domain profile, last listed first.
  ProfileHandle hini2 = ProfStore::OpenProfile(INIFile2);
  if (ProfStore::ProfileUsable(hini2)) {
    while (keylist) {
      std::unique_ptr<ListOfKeys> rec(PopFront(keylist));
      if (!ProfStore::WriteValueBytes(hini2, name, rec->key, {rec->val.get(), rec->size}))
        complete = false;
    }
    if (!ProfStore::CloseProfile(hini2))
      complete = false;
  } else {
    ProfStore::CloseProfile(hini2);
    complete = false;
  }
  ReleaseAll(keylist);

  return complete;
}

bool RemoveUser(std::span<const char> name, std::span<const char> INIFile1) {
  ProfileHandle hini1 = ProfStore::OpenProfile(INIFile1);
  bool removed = ProfStore::ProfileUsable(hini1) && ProfStore::RemoveApplication(hini1, name);
  return ProfStore::CloseProfile(hini1) && removed;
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
  // 1. The domain profile's own list is kept.
  ProfileHandle hini = ProfStore::OpenProfile(INIFile2);
  bool domainUsable = ProfStore::ProfileUsable(hini);
  if (domainUsable)
    CollectLocalHostNames(hini);
  ProfStore::CloseProfile(hini);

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
