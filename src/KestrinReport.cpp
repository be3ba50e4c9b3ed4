// The reporter, through which every line of a run goes, and the dry run's
// report: the plan as a conversion would carry it out, and every user that
// it would not move, with the same lines the real run prints for them.
#include "KestrinPrivate.h"

#include "FileOps.h"
#include "MiscFuncs.h"
#include "Runtime.h"
#include "Strings.h"

namespace Kestrin {

// ---------------------------------------------------------------------------
// The reporter
// ---------------------------------------------------------------------------

void Reporter::Line(Text a, Text b, Text c) {
  Runtime::WriteString(a);
  Runtime::WriteString(b);
  Runtime::WriteString(c);
  Runtime::WriteLn();
}

void Reporter::Count(Text before, CARD32 n, Text after) {
  // AppendCard adds to what the array already holds, so the array must start as an empty string.
  // Sixteen characters are enough for the ten digits of the largest 32-bit number and the closing
  // zero.
  std::array<char, 16> number{};
  MiscFuncs::AppendCard(n, number);
  Line(before, number, after);
}

void Reporter::Error(Text message, Text name) {
  // Detail and Warning leave this counter alone, so a failure with several explaining lines counts
  // once. RevertConversion reads the count at its end and does not report success while it is
  // above zero.
  ++errors;
  Detail(message, name);
}

void Reporter::Detail(Text a, Text b, Text c) {
  Runtime::WriteErrorString(a);
  Runtime::WriteErrorString(b);
  // Only the last part is written with a line end, so the three parts come out as one line on the
  // error output.
  Runtime::WriteErrorLine(c);
}

void Reporter::Warning(Text a, Text b, Text c) {
  Runtime::WriteErrorString("Warning: ");
  Detail(a, b, c);
}

void Reporter::Terminal(Text line) {
  // When the error output is redirected to a file or a pipe, the line is dropped, so text meant
  // for someone watching does not end up in a log.
  if (Runtime::ErrorIsTerminal())
    Runtime::WriteErrorLine(line);
}

// The same words as the closing summary: "Moved N of M users".
void Reporter::Progress(CARD32 done, CARD32 total, Text user) {
  // With done 3, total 10 and user "anna" the line becomes "Moved 3 of 10 users; now anna".
  // AppendCount chooses between "user" and "users" by the total, not by the number done.
  std::array<char, 320> line{};
  Strings::Assign(line, "Moved ");
  MiscFuncs::AppendCard(done, line);
  Strings::Append(line, " of ");
  AppendCount(line, total, "user", "users");
  Strings::Append(line, "; now ");
  Strings::Append(line, user);
  Runtime::ShowStatus(line);
}

void Reporter::ProgressDone() { Runtime::ShowStatus(""); }

// ---------------------------------------------------------------------------
// A user the plan does not move
// ---------------------------------------------------------------------------

void ReportUserProblems(RunContext &run, const UserPlan &u) {
  // A user with many obstacles is named with the first few; the rest are
  // counted, so that one mailbox cannot bury the others.
  constexpr CARD32 Shown = 10;
  const Plan &plan = run.plan;
  Text name = plan.Name(u);
  // The user's problems are walked twice, once for each kind, because the two kinds may be mixed
  // in the plan. Each kind then stands under its own heading, and a user adds at most two to the
  // error count.
  for (ProblemKind kind : {ProblemKind::Settings, ProblemKind::Mail}) {
    CARD32 shown = 0, more = 0;
    // A user's problems are one contiguous run in the plan's shared list. With firstProblem 4 and
    // problemCount 3 the loop visits entries 4, 5 and 6; with a count of 0 it visits none.
    for (CARD32 i = u.firstProblem; i < u.firstProblem + u.problemCount; ++i) {
      const UserProblem &p = plan.problems[i];
      if (p.kind != kind)
        continue;
      // The heading waits for the first problem of its kind, so a kind without problems prints
      // nothing. As shown is raised just below, the heading cannot be printed twice.
      if (shown == 0 && kind == ProblemKind::Settings)
        run.report.Error("ERROR: Failed to move the settings of ", name);
      if (shown == 0 && kind == ProblemKind::Mail)
        run.report.Error("ERROR: Failed to move the mail files.");
      // The limit holds for each kind separately, so a user can take up to twenty problem lines,
      // ten for settings and ten for mail.
      if (shown < Shown) {
        run.report.Detail(name, ": ", p.text);
        ++shown;
      } else {
        ++more;
      }
    }
    // With 13 mail problems, ten are printed in full and this line reads "...and 3 more problems".
    if (more != 0) {
      std::array<char, 64> line{};
      Strings::Assign(line, "...and ");
      MiscFuncs::AppendCard(more, line);
      Strings::Append(line, more == 1 ? Text(" more problem") : Text(" more problems"));
      run.report.Detail(name, ": ", line);
    }
  }
  run.report.Detail(name,
                    ": left as it is (its entries in the master profile, its mail where it is); put right what is "
                    "named above and run kestrin again");
}

// ---------------------------------------------------------------------------
// The dry run
// ---------------------------------------------------------------------------

void ReportDryRun(Migration &m) {
  RunContext &run = m.run;
  Reporter &out = run.report;
  const Plan &plan = run.plan;

  // The machine's addresses, as the real run would add them: only those not
  // already in the two lists count, so the lists are read again.
  ProfileHandle hini = OpenToRead(m.INIFile1);
  // The host list is shared state of the migration. It is emptied first, so that names gathered
  // earlier do not enter the total below.
  m.ReleaseHosts();
  if (ProfStore::ProfileUsable(hini))
    m.CollectLocalHostNames(hini);
  ProfStore::CloseProfile(hini);
  // A domain profile that the real run would have to create has no list to contribute, so only an
  // existing one is read.
  if (plan.domainProfileExists) {
    hini = OpenToRead(m.INIFile2);
    if (ProfStore::ProfileUsable(hini))
      m.CollectLocalHostNames(hini);
    ProfStore::CloseProfile(hini);
  }
  // This has to follow both collections, since an address already listed in either profile must
  // not be counted as a new one.
  m.AddLocalAddresses();
  CARD32 total = 0;
  for (ListOfHosts *p = m.hostlist; p; p = p->next)
    ++total;
  // The names were gathered only for counting. From here on the report needs the total alone, and
  // the list is left empty.
  m.ReleaseHosts();

  // Skipped users alone decide this. A Local list that is too long, or an IMAPForNewUsers value
  // that stays in the master, still lets the report say that every check passed.
  const bool clean = plan.skipped == 0;
  const Text exists = " (exists, used as it is)";
  if (clean)
    out.Line("Dry run: every check passed; nothing has been changed.");
  else
    out.Line("Dry run: the conversion would not finish; nothing has been changed.");
  if (run.resuming)
    out.Line("  It would finish the interrupted conversion to ", m.domain2);
  out.Line("  Master profile: ", m.INIFile1, run.UseTNI ? Text(" (text form)") : Text(" (binary form)"));
  out.Line("  MailRoot: ", m.SrcRoot);
  out.Line("  Domain directory: ", Runtime::HostPath(m.DstRoot),
           plan.domainDirExists ? exists : Text(" (would be created)"));
  out.Line("  Domain profile: ", Runtime::HostPath(m.INIFile2),
           plan.domainProfileExists ? exists : Text(" (would be created, empty)"));
  out.Count("  Users to move: ", plan.toMove);
  out.Count("  Mail directories to move: ", plan.mailDirs);
  if (plan.emptyDirs != 0)
    out.Count("  Users without a mail directory, to get an empty one: ", plan.emptyDirs);
  if (plan.mailOnly != 0)
    out.Count("  Users whose mail an earlier run left behind, to follow them: ", plan.mailOnly);
  if (plan.skipped != 0)
    out.Count("  Users that would stay as they are, for the problems below: ", plan.skipped);

  // Only a value of exactly one byte can leave the master. One of 0 or 4 bytes is reported as
  // staying there, whatever the domain profile holds.
  const bool oneByte = plan.imapInMaster && plan.imapSize == 1;
  // The order of the tests matters: the third is reached with a domain value only when the master
  // has none, and the last two only when the domain has none.
  if (plan.domainImap && oneByte)
    out.Line("  IMAPForNewUsers: the domain profile's value is kept; the master's is removed");
  else if (plan.domainImap && plan.imapInMaster)
    out.Line("  IMAPForNewUsers: the domain profile's value is kept; the master's is not one byte and stays there");
  else if (plan.domainImap)
    out.Line("  IMAPForNewUsers: the domain profile's value is kept");
  else if (oneByte)
    out.Line("  IMAPForNewUsers: moves from the master to the domain profile");
  else if (plan.imapInMaster)
    out.Line("  IMAPForNewUsers: the master's value is not one byte and stays there");
  else
    out.Line("  IMAPForNewUsers: in neither profile; nothing to move");

  if (plan.hostTooLong) {
    out.Line("  Local: a name is longer than 255 characters; the list stays in the master");
  } else {
    CARD32 fromMaster = plan.localFromMaster, ofDomain = plan.localOfDomain;
    out.Count("  Local: the domain profile's list would hold ", total, " names:");
    out.Count("    from the master, whose list is then removed: ", fromMaster);
    out.Count("    the domain profile's own: ", ofDomain);
    // What neither profile supplied must be an address. A total of 7 with 3 names from the master
    // and 2 of the domain leaves 2. The subtraction is unsigned, so the plan's two counts must
    // describe the same merged list as the total.
    out.Count("    addresses of this machine: ", total - fromMaster - ofDomain);
  }

  for (const UserPlan &u : plan.users)
    if (u.action == Action::Skip)
      ReportUserProblems(run, u);
  if (!clean) {
    // For one skipped user the sentence reads "The conversion would leave 1 user as it is; once
    // the problems named are put right, it would finish."
    std::array<char, 200> line{};
    Strings::Assign(line, "The conversion would leave ");
    AppendCount(line, plan.skipped, "user as it is", "users as they are");
    Strings::Append(line, "; once the problems named are put right, it would finish.");
    out.Line(line);
  }
}

} // namespace Kestrin
