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

bool Refuse(RunContext &run, Text message, Text name = "", Text detail = "") {
  run.report.Error(message, name);
  if (Strings::Length(detail) != 0)
    run.report.Detail(detail);
  return false;
}

/// The domain directory where the census found it, or where it can be made.
bool CheckDomainDirectory(Migration &m) {
  RunContext &run = m.run;
  const Plan &plan = run.plan;
  if (!plan.domainDirExists) {
    if (FileOps::Exists(m.DstRoot) || !Runtime::MayWrite(m.SrcRoot))
      return Refuse(run, "ERROR: Cannot create the domain directory ", m.DstRoot);
    return true;
  }
  // A link back to the mail root would have every user moved onto itself.
  if (Runtime::SameFile(m.DstRoot, m.SrcRoot)) {
    std::array<char, 600> detail{};
    Join(detail, "It is the mail root ", m.SrcRoot, " itself");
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
      return Refuse(run, "ERROR: Cannot use the domain profile ", m.INIFile2);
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
  if (!usable || !Runtime::MayWrite(m.INIFile2))
    return Refuse(run, "ERROR: Cannot use the domain profile ", m.INIFile2, explained ? Text(why) : Text(""));
  if (!Runtime::MayWrite(m.DstRoot))
    return Refuse(run, "ERROR: Cannot write in the domain directory ", m.DstRoot);
  return true;
}

/// Creates what the census found missing; the record is already written.
bool CreateDomainFiles(Migration &m) {
  RunContext &run = m.run;
  if (!run.plan.domainDirExists) {
    FileOps::CreateDir(m.DstRoot);
    if (!IsDirectory(m.DstRoot))
      return Refuse(run, "ERROR: Cannot create the domain directory ", m.DstRoot);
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
  if (!Runtime::SyncDirectory(m.RootDir) || !Runtime::SyncDirectory(m.DstRoot))
    return Refuse(run, "ERROR: Cannot write in the domain directory ", m.DstRoot);
  return true;
}

} // namespace

bool Preflight(Migration &m) {
  RunContext &run = m.run;
  const Plan &plan = run.plan;
  if (!plan.refusals.empty()) {
    const Refusal &r = plan.refusals.front();
    return Refuse(run, r.message, r.name, r.detail);
  }
  if (!IsDirectory(m.SrcRoot))
    return Refuse(run, "ERROR: The mail root is not a directory: ", m.SrcRoot);
  if (!CheckDomainDirectory(m) || !CheckDomainProfile(m))
    return false;
  // The master takes the multi-domain marks before anything moves: in its
  // file, and beside it for the rewrite.
  if (!Runtime::MayWrite(m.INIFile1) || !Runtime::MayWrite("."))
    return Refuse(run, "ERROR: Cannot write the INI file");
  if (run.dryRun)
    return true;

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
