// KestrinPrivate: what the steps of the conversion share. Private to the
// Kestrin module; Kestrin.h stays its interface.
//
// A run decides once. The census reads the master and the mail tree and
// turns them into a plan: per user, what will be done and every problem that
// stops it. The preflight refuses on the plan, the dry run prints it and the
// mover carries it out, batch by batch; none of them decides on its own.
//
// The steps, a file each:
//   Kestrin.cpp           the driver and its outcomes
//   KestrinNames.cpp      the rules on names and paths
//   KestrinRecord.cpp     the conversion's own record beside the master
//   KestrinCensus.cpp     the census and the plan
//   KestrinPreflight.cpp  the checks before any change, and the domain's files
//   KestrinReport.cpp     the reporter and the dry run's report
//   KestrinMover.cpp      MoveAllUsers: batches, mail, entries
//   KestrinLocal.cpp      the local host list
//   KestrinStatus.cpp     --status: where an installation stands
//   KestrinUndo.cpp       --revert: the conversion undone, step by step
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Kestrin.h"
#include "Names.h"
#include "ProfStore.h"
#include "Runtime.h"
#include "Types.h"

namespace Kestrin {

using ProfStore::ProfileHandle;
using Text = std::span<const char>;

// ---------------------------------------------------------------------------
// Names and paths (KestrinNames.cpp)
// ---------------------------------------------------------------------------

/// dst := a + b + c; FALSE when the result does not fit with its terminator
/// (a cut path would name some other file).
bool Join(std::span<char> dst, Text a, Text b, Text c = "");

/// A host name: labels of ASCII letters, digits and inner hyphens, 1 to 63
/// characters each, joined by single dots, at most 254 characters in all.
/// FALSE, with what is wrong in `why`, otherwise.
bool ValidDomainName(Text name, std::span<char> why = {});

/// Appends "1 user" or "N users": the number and the noun that fits it.
void AppendCount(std::span<char> line, CARD32 n, Text one, Text many);

/// A text as it can be shown on one line: control bytes as \xHH.
std::string Shown(Text text);

/// A user name that can name one directory directly below the mail root and
/// below the domain directory: not empty, ".", "..", no separator, and not
/// one of the names the domain profile's own files take there.
bool SafeMailName(Text name, Text profileName);

/// Equal but for ASCII letter case.
bool SameTextIgnoringCase(Text a, Text b);

/// TRUE when the name is an existing directory, or a link to one (one
/// trailing separator is ignored).
bool IsDirectory(Text name);

/// TRUE when `inner` lies somewhere below `outer`, links resolved as the
/// system resolves them.
bool LiesInside(Text inner, Text outer);

/// TRUE when the name is a symbolic link to a directory.
bool IsLinkToDirectory(Text name);

/// The directory that holds `path`'s last component (a trailing separator
/// ignored), with its separator; "." for a bare name.
void ParentDirectory(Text path, std::span<char> parent);

/// How many users commit together (see the comment at its definition).
CARD32 BatchSize(CARD32 usercount);

/// The bytes of entries (names and values) after which a batch ends, so
/// that a batch's memory stays bounded: 4 MiB.
inline constexpr std::uint64_t BatchBytes = std::uint64_t(4) << 20;

/// MoveOneUser, also giving the bytes of names and values it carried.
bool MoveOneUser(std::span<const char> name, ProfileHandle hini1, ProfileHandle hini2, std::uint64_t &bytes);

// ---------------------------------------------------------------------------
// The reporter (KestrinReport.cpp)
// ---------------------------------------------------------------------------

/// Every line the conversion prints goes through here, so that the errors
/// are counted for the exit status and the ending. The dialogue, the
/// reports and the closing line go to standard output; errors with the
/// lines that explain them, warnings and progress to standard error. Paths
/// are shown in the host's form (with "/").
class Reporter {
public:
  /// One line on standard output.
  void Line(Text a, Text b = "", Text c = "");
  /// A line made of a text, a number and a text, on standard output.
  void Count(Text before, CARD32 n, Text after = "");
  /// An "ERROR: " line (the message includes the prefix), counted, on
  /// standard error.
  void Error(Text message, Text name = "");
  /// A line after an error that names its object, its reason or what to
  /// do, on standard error.
  void Detail(Text a, Text b = "", Text c = "");
  /// "Warning: " and a line, on standard error.
  void Warning(Text a, Text b = "", Text c = "");
  /// One line on standard error for the person at a terminal.
  void Terminal(Text line);
  /// The progress line on a terminal.
  void Progress(CARD32 done, CARD32 total, Text user);
  void ProgressDone();
  CARD32 Errors() const { return errors; }

private:
  CARD32 errors = 0;
};

// ---------------------------------------------------------------------------
// The conversion's record (KestrinRecord.cpp)
// ---------------------------------------------------------------------------

/// What this tool has started, kept in a file of its own beside the master
/// (docs/profiles.md describes it).
struct Record {
  enum class State { None, Converting, Finished, Reverting };
  State state = State::None;
  HostName domain{};
  /// Users the conversion took on, each followed by a NUL.
  std::string users;
  /// Those of them that had no mail directory before (the conversion gave
  /// them an empty one), each followed by a NUL.
  std::string noMail;
  /// FALSE for a record that an undo wrote for a conversion it has no
  /// record of: what the conversion changed is then not known.
  bool known = true;
  /// The master's "$SYS" values as they stood before (key, value).
  std::vector<std::pair<std::string, std::string>> before;
  /// The domain profile's own "$SYS" "IMAPForNewUsers" and "Local" before
  /// the conversion, for those that were there.
  std::vector<std::pair<std::string, std::string>> domainBefore;
  /// What the conversion found of the domain: whether its directory and
  /// profile were there already (hasDomainFiles FALSE: not recorded).
  bool hasDomainFiles = false, domainDirExisted = false, domainProfileExisted = false;
  /// The master's listing before: how many users came before "$SYS", and
  /// the key names of "$SYS" in their order, each followed by a NUL.
  bool hasOrder = false;
  CARD32 usersBeforeSys = 0;
  std::string sysKeys;
  /// The "Local" list this conversion composed for the domain profile, kept
  /// before it was written there, so that a rerun writes the same list.
  bool hasLocalList = false;
  std::string localList;
  /// The mark of this conversion's partial copies (FileOps), drawn once and
  /// kept, so that a rerun sweeps what a killed run left and nothing else;
  /// "" in a record that has none.
  std::array<char, 33> partialMark{};
};

/// The record's file name in the current directory.
inline constexpr char RecordFile[] = "Tolvar.kestrin";

/// Reads the record; State::None when there is none. FALSE, with a reason,
/// when a file is there that cannot be read as a record.
bool ReadRecord(Record &record, std::span<char> why);

// ---------------------------------------------------------------------------
// The census and the plan (KestrinCensus.cpp)
// ---------------------------------------------------------------------------

/// What happens to one user.
enum class Action : CARD8 {
  Move,        ///< entries and mail directory
  EntriesOnly, ///< a "$…" application: entries, no directory
  MailOnly,    ///< entries already in the domain; mail left behind
  Skip,        ///< a problem found beforehand: the user stays as it is
};

/// Which kind of problem stops a user: the settings or the mail.
enum class ProblemKind : CARD8 { Settings, Mail };

/// One problem that stops a user: "PATH: reason" or a reason alone.
struct UserProblem {
  CARD32 name; ///< the user's, as in UserPlan
  ProblemKind kind;
  std::string text;
};

struct UserPlan {
  CARD32 name = 0;  ///< offset of the name in Plan::names
  Action action = Action::Move;
  bool hasMail = false;          ///< its mail directory exists
  CARD32 firstProblem = 0;       ///< its problems, in Plan::problems
  CARD32 problemCount = 0;
  /// Set by the mover once the user left the master.
  mutable bool moved = false;
};

/// A refusal of the whole run: the "ERROR: " message, the object it names
/// and the line after it.
struct Refusal {
  std::string message, name, detail;
};

struct Plan {
  /// Every user name, each followed by a NUL.
  std::vector<char> names;
  /// Users in the order they move: last listed first.
  std::vector<UserPlan> users;
  /// Per-user problems, each user's together.
  std::vector<UserProblem> problems;
  std::vector<Refusal> refusals;

  CARD32 toMove = 0, mailDirs = 0, emptyDirs = 0, mailOnly = 0, skipped = 0;
  /// How many applications the master listed before "$SYS" (all of them
  /// when it has none), for the record.
  CARD32 appsBeforeSys = 0;

  /// The master's "$SYS" values that a conversion changes, as they stood
  /// before it (key, value), for the record.
  std::vector<std::pair<std::string, std::string>> before;

  // The master's settings.
  bool imapInMaster = false;  ///< "IMAPForNewUsers" of any size
  CARD32 imapSize = 0;
  bool localInMaster = false;
  CARD32 localFromMaster = 0;
  bool hostTooLong = false;

  // The domain's files as the census found them.
  bool domainDirExists = false;
  bool domainProfileExists = false;
  bool domainImap = false;
  CARD32 localOfDomain = 0;

  Text Name(const UserPlan &u) const { return Text(names.data() + u.name, names.size() - u.name); }
};

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

/// One run of the program: the driver's values, the plan and the reporter.
struct RunContext {
  bool dryRun = false;
  FilenameString MailRoot{};
  FilenameString MasterINIFile{};
  bool UseTNI = false;
  std::array<char, 8> SYSapp{};
  /// What the record said when the run began.
  Record record;
  /// The run finishes a conversion that an earlier run left unfinished.
  bool resuming = false;
  Plan plan;
  Reporter report;
  /// Set by MoveAllUsers: every step of the plan was done.
  bool finished = false;
  /// The run ends with something the operator must see to (exit status 1).
  bool needsOperator = false;
  CARD32 usersMoved = 0, mailMoved = 0, usersLeft = 0;
};

struct ListOfHosts {
  ListOfHosts *next;
  HostName host;
};

/// The state of one MoveAllUsers call; its methods build the local host list.
class Migration {
public:
  explicit Migration(RunContext &r) : run(r) {}
  ~Migration();
  Migration(const Migration &) = delete;
  Migration &operator=(const Migration &) = delete;

  RunContext &run;
  HostName domain2{};
  FilenameString SrcRoot{};
  FilenameString DstRoot{};
  FilenameString INIFile1{};
  FilenameString INIFile2{};
  ListOfHosts *hostlist = nullptr;
  bool IMFlagExists = false;
  std::array<CARD8, 1> IMAPFlag{0};
  /// The master held "IMAPForNewUsers" with a size other than one byte.
  bool IMFlagOdd = false;
  /// A stored host text did not fit a HostName; the list then stays put.
  bool hostTooLong = false;
  /// The directory that holds the domain directory and the users' mail
  /// directories, synced after their entries change.
  FilenameString RootDir{};
  /// The master still held "Local" when this run began.
  bool localInMaster = false;

  /// The files the run works on as last seen (after its own changes): a
  /// name replaced behind the run's back stops it before the next commit.
  Runtime::FileIdentity master, domain, domainDir, mailRoot;
  bool seenMaster = false, seenDomain = false, seenDomainDir = false, seenMailRoot = false;
  bool replaced = false;
  /// The directories the mail moves work in, held from Watch() on: the one
  /// that holds the users' mail directories (held only while each of them
  /// is one entry of it: a mail root that ends with a separator) and the
  /// domain directory. Each user's move is then a step inside them, with no
  /// search of their paths; StillTheSame checks that the names still lead
  /// to them.
  Runtime::HeldDirectory heldMailRoot, heldDomainDir;
  void Watch();
  /// After the run's own rewrite of one of the profiles (a text profile
  /// is a new file then).
  void WatchMaster();
  void WatchDomainProfile();
  /// FALSE, with the error printed, when a name leads elsewhere now (or,
  /// for a held directory, to something else than what is held).
  bool StillTheSame();
  /// Moves one user's mail directory as the plan has it (TRUE when it is
  /// in the domain directory then); `stop` is set when a file of the run
  /// was replaced, the error printed.
  bool MoveMail(Text name, bool hasMail, bool &stop);
  /// Makes the entries of the domain directory and of the directory that
  /// holds it durable. FALSE, with the system's reason kept, on failure.
  bool SyncMailDirectories();

  Text ProfileName() const { return run.UseTNI ? Text("DOMAIN.TNI") : Text("DOMAIN.INI"); }

  void CollectLocalHostNames(ProfileHandle hini);
  void AddLocalAddresses();
  void AddAddress(CARD32 val);
  bool IsDuplicate(CARD32 val);
  /// FALSE when the list could not be moved (an "ERROR: " line printed).
  bool MoveLocalList();
  /// Puts the names at the end of hostlist, those the domain's own entries
  /// already hold excepted.
  void AppendUnlisted(ListOfHosts *names);
  void ReleaseHosts();
  /// Step 5 of the list's move: the list into the domain profile.
  bool WriteToDomain(std::span<const CARD8> list);
  /// Step 6: "Local" leaves the master.
  bool RemoveFromMaster();
};

/// Builds the plan for the context's domain into run.plan: reads the master
/// and the domain profile (changing neither) and looks at the mail tree.
void TakeCensus(Migration &m);

/// The checks of the installation that need no domain name: the mail root
/// and the master's write access. FALSE when refused ("ERROR: " printed).
bool PreflightInstallation(RunContext &run);

/// The run-level checks of the plan, and, in a real run, the record, the
/// domain directory and profile. FALSE when the run is refused ("ERROR: "
/// printed); nothing was changed then.
bool Preflight(Migration &m);

/// Prints what the plan says a conversion would do.
void ReportDryRun(Migration &m);

/// Prints a user's problems found beforehand: the message of its kind and
/// one line per problem.
void ReportUserProblems(RunContext &run, const UserPlan &u);

/// Writes the record durably: converting to the domain, with the plan's
/// users (added to those an earlier run recorded). FALSE on failure.
bool WriteRecordConverting(RunContext &run, Text domain);
/// Marks the record finished, keeping the rest. FALSE on failure.
bool WriteRecordFinished();
/// Keeps the composed "Local" list in the record before the domain profile
/// gets it, so that a rerun writes the same list. FALSE on failure.
bool WriteRecordLocalList(std::span<const CARD8> list);
/// Removes a record this run wrote and then had no use for.
void RemoveRecord();
/// Marks the record: an undo of the conversion to its domain has begun.
/// For an undo without a record, writes one (domain, the users given, and
/// that what the conversion changed is not known). FALSE on failure.
bool WriteRecordReverting(const Record &record);

/// The value of a (key, value) list, or nullptr.
const std::string *Find(const std::vector<std::pair<std::string, std::string>> &list, std::string_view key);

/// --status: reports the installation in the current directory, changing
/// nothing. Returns the exit status (0 clean, 1 otherwise).
int ReportStatus();
/// --revert DOMAIN: undoes the conversion to the domain (a dry run with
/// options.dryRun). Returns the exit status.
int RevertConversion(const Options &options);

/// Opens a profile only to read it: the census and the dry run use it.
ProfileHandle OpenToRead(Text name);

/// A value's bytes as a text of any size.
inline std::span<const CARD8> Bytes(std::string_view s) { return {reinterpret_cast<const CARD8 *>(s.data()), s.size()}; }

/// A value of any size; FALSE when it is missing or does not read.
bool ReadBytes(ProfileHandle hini, Text app, Text key, std::string &value);

} // namespace Kestrin
