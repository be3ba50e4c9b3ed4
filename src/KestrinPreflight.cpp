// The preflight: the checks of the whole run that must pass before anything
// changes, asked of the plan and of the installation as the census found
// it, the same in a dry run and a real one. A real run then writes its
// record and creates the domain directory and the empty domain profile.
#include "KestrinPrivate.h"

#include "FileOps.h"
#include "Runtime.h"
#include "Strings.h"

namespace Kestrin {

namespace {

/// One refusal: the message with the path it names (in the host's form),
/// and the line that says why.
bool Refuse(RunContext &run, Text message, Text path = "", Text detail = "") {
  run.report.Error(message, Runtime::HostPath(path));
  if (Strings::Length(detail) != 0)
    run.report.Detail(detail);
  return false;
}

/// The same, with the system's reason for the path that failed.
bool RefuseWithReason(RunContext &run, Text message, Text path, Text what) {
  std::string why = Runtime::HostPath(what) + ": " + Runtime::LastSystemReason();
  return Refuse(run, message, path, why);
}

/// The domain directory where the census found it, or where it can be made.
bool CheckDomainDirectory(Migration &m) {
  RunContext &run = m.run;
  const Plan &plan = run.plan;
  if (!plan.domainDirExists) {
    if (FileOps::Exists(m.DstRoot))
      return Refuse(run, "ERROR: Cannot create the domain directory ", m.DstRoot,
                    "Something that is not a directory has that name");
    if (!Runtime::MayWrite(m.SrcRoot))
      return RefuseWithReason(run, "ERROR: Cannot create the domain directory ", m.DstRoot, m.SrcRoot);
    return true;
  }
  // A link back to the mail root would have every user moved onto itself.
  if (Runtime::SameFile(m.DstRoot, m.SrcRoot)) {
    std::array<char, 600> detail{};
    Join(detail, "It is the mail root ", Runtime::HostPath(m.SrcRoot), " itself");
    return Refuse(run, "ERROR: Cannot create the domain directory ", m.DstRoot, detail);
  }
  // Through a link, the domain directory may lie anywhere but among the
  // trees the run moves: inside the mail root (a user's own mailbox, say) or
  // around it.
  if (LiesInside(m.SrcRoot, m.DstRoot))
    return Refuse(run, "ERROR: Cannot create the domain directory ", m.DstRoot,
                  "It holds the mail root, through a symbolic link");
  if (IsLinkToDirectory(m.DstRoot) && LiesInside(m.DstRoot, m.SrcRoot))
    return Refuse(run, "ERROR: Cannot create the domain directory ", m.DstRoot,
                  "It is a symbolic link into the mail root, where the users' mail directories are");
  return true;
}

/// The domain profile: another file than the master by any name, usable and
/// writable; or, when missing, creatable.
bool CheckDomainProfile(Migration &m) {
  RunContext &run = m.run;
  if (!run.plan.domainProfileExists) {
    // A directory that is to be made is made writable; one that is there
    // must take the new profile.
    if (run.plan.domainDirExists && !Runtime::MayWrite(m.DstRoot))
      return RefuseWithReason(run, "ERROR: Cannot use the domain profile ", m.INIFile2, m.DstRoot);
    return true;
  }
  // Each user would otherwise be written to the master and then removed
  // from it, and be lost.
  if (Runtime::SameFile(m.INIFile2, m.INIFile1)) {
    std::array<char, 600> detail{};
    Join(detail, "It is the master profile ", m.INIFile1, " itself");
    return Refuse(run, "ERROR: Cannot use the domain profile ", m.INIFile2, detail);
  }
  ProfileHandle hini = OpenToRead(m.INIFile2);
  bool usable = ProfStore::ProfileUsable(hini);
  std::array<char, 512> why{};
  // A profile the store can only read would take none of the users.
  bool explained = usable ? ProfStore::ProfileReadOnly(hini, why) : ProfStore::ProfileProblem(hini, why);
  usable = usable && !explained;
  ProfStore::CloseProfile(hini);
  // The profile is replaced beside itself on a change, so both it and its
  // directory must take writes.
  if (!usable)
    return Refuse(run, "ERROR: Cannot use the domain profile ", m.INIFile2, explained ? Text(why) : Text(""));
  if (!Runtime::MayWrite(m.INIFile2))
    return RefuseWithReason(run, "ERROR: Cannot use the domain profile ", m.INIFile2, m.INIFile2);
  if (!Runtime::MayWrite(m.DstRoot))
    return RefuseWithReason(run, "ERROR: Cannot write in the domain directory ", m.DstRoot, m.DstRoot);
  return true;
}

/// Creates what the census found missing; the record is already written.
bool CreateDomainFiles(Migration &m) {
  RunContext &run = m.run;
  if (!run.plan.domainDirExists) {
    FileOps::CreateDir(m.DstRoot);
    if (!IsDirectory(m.DstRoot))
      return RefuseWithReason(run, "ERROR: Cannot create the domain directory ", m.DstRoot, m.DstRoot);
  }
  if (!FileOps::Exists(m.INIFile2)) {
    FileOps::ChannelId cid = FileOps::OpenNewFile(m.INIFile2, false);
    FileOps::CloseFile(cid);
    if (!FileOps::Exists(m.INIFile2))
      return Refuse(run, "ERROR: Cannot use the domain profile ", m.INIFile2);
  }
  // Users will leave the master for the domain directory and its profile:
  // both must survive a power loss before that, the directory in the mail
  // root and the profile in the directory.
  ParentDirectory(m.DstRoot, m.RootDir);
  if (!Runtime::SyncDirectory(m.RootDir))
    return RefuseWithReason(run, "ERROR: Cannot write in the domain directory ", m.DstRoot, m.RootDir);
  if (!Runtime::SyncDirectory(m.DstRoot))
    return RefuseWithReason(run, "ERROR: Cannot write in the domain directory ", m.DstRoot, m.DstRoot);
  return true;
}

} // namespace

bool PreflightInstallation(RunContext &run) {
  if (!IsDirectory(run.MailRoot))
    return Refuse(run, "ERROR: The mail root is not a directory: ", run.MailRoot);
  // The master takes the multi-domain marks before anything moves: in its
  // file, and beside it for the rewrite.
  if (!Runtime::MayWrite(run.MasterINIFile))
    return RefuseWithReason(run, "ERROR: Cannot write the INI file", "", run.MasterINIFile);
  if (!Runtime::MayWrite("."))
    return RefuseWithReason(run, "ERROR: Cannot write the INI file", "", ".");
  return true;
}

bool Preflight(Migration &m) {
  RunContext &run = m.run;
  const Plan &plan = run.plan;
  if (!plan.refusals.empty()) {
    const Refusal &r = plan.refusals.front();
    run.report.Error(r.message, r.name);
    if (!r.detail.empty())
      run.report.Detail(r.detail);
    return false;
  }
  if (!PreflightInstallation(run) || !CheckDomainDirectory(m) || !CheckDomainProfile(m))
    return false;
  if (run.dryRun)
    return true;
  // Output that reached nobody would leave the operator blind to what
  // follows: the run stops while nothing has changed.
  if (Runtime::ConsoleFailed())
    return Refuse(run, "ERROR: Cannot write to standard output; nothing has been changed");

  // From the first change on, an interrupt waits for a safe point.
  Runtime::DeferInterrupts(true);

  const bool fresh = run.record.state == Record::State::None;
  if (!WriteRecordConverting(run, m.domain2))
    return Refuse(run, "ERROR: Cannot write the conversion record ", RecordFile);
  if (!CreateDomainFiles(m)) {
    // Nothing else has changed: the record must not send a rerun on.
    if (fresh)
      RemoveRecord();
    return false;
  }
  return true;
}

} // namespace Kestrin
