// The mover: MoveAllUsers carries out the plan. The domain's files and the
// master's marks first, then the users batch by batch (their entries into
// the domain profile, closed durably once; their mail directories; the
// syncs that make the moves durable; only then their removal from the
// master, closed once), then "IMAPForNewUsers" and the local host list.
#include "KestrinPrivate.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "FileOps.h"
#include "MiscFuncs.h"
#include "Runtime.h"
#include "Strings.h"

namespace Kestrin {

namespace {

void (*beforeMailMove)(std::span<const char> user) = nullptr;

struct ListOfKeys {
  ListOfKeys *next;
  UserName key;
  CARD32 size;
  std::unique_ptr<CARD8[]> val;
};

/// One user of a batch and how far it got.
struct BatchUser {
  const UserPlan *plan;
  bool entries = false; ///< every entry reached the domain profile's batch
  bool mail = false;    ///< the mail directory was dealt with
};

/// The master's part before any user moves: "IMAPForNewUsers" is read, the
/// multi-domain marks are written and the "Local" list is collected. FALSE
/// when the master could not take the marks (nothing has moved then).
bool MarkMaster(Migration &m) {
  RunContext &run = m.run;
  ProfileHandle hini = ProfStore::OpenProfile(m.INIFile1);
  if (!ProfStore::ProfileUsable(hini)) {
    ProfStore::CloseProfile(hini);
    run.report.Error("ERROR: Cannot write the INI file");
    return false;
  }
  // "IMAPForNewUsers" leaves the master only once the domain holds it. A
  // value of another size is not the one-byte setting: it stays where it
  // is, and the operator is told.
  m.IMFlagExists = ProfStore::ReadFixedValue(hini, run.SYSapp, "IMAPForNewUsers", m.IMAPFlag);
  CARD32 size = 0;
  m.IMFlagOdd = !m.IMFlagExists && ProfStore::ValueSize(hini, run.SYSapp, "IMAPForNewUsers", size);
  m.localInMaster = ProfStore::ValueSize(hini, run.SYSapp, "Local", size);

  std::array<char, 1400> line{};
  Strings::Assign(line, "Converting ");
  AppendCount(line, run.plan.toMove, "user", "users");
  Strings::Append(line, " of ");
  Strings::Append(line, m.INIFile1);
  Strings::Append(line, " from the mail root ");
  Strings::Append(line, Runtime::HostPath(m.SrcRoot));
  Strings::Append(line, " into the domain directory ");
  Strings::Append(line, Runtime::HostPath(m.DstRoot));
  run.report.Terminal(line);

  const std::array<CARD8, 1> one{1};
  bool written = ProfStore::WriteFixedValue(hini, run.SYSapp, "MultiDomainEnabled", one);
  CARD32 L = Strings::Length(m.domain2);
  m.domain2[L] = '\0';
  m.domain2[L + 1] = '\0';
  // In this order only: a rerun that finds one of them writes the other
  // after it, as a whole run would.
  written = written && ProfStore::WriteValueBytes(hini, run.SYSapp, "Domains",
                                                  std::span<const CARD8>(reinterpret_cast<const CARD8 *>(m.domain2.data()), L + 2));
  m.ReleaseHosts();
  m.CollectLocalHostNames(hini);
  if (!ProfStore::CloseProfile(hini) || !written) {
    run.report.Error("ERROR: Cannot write the INI file");
    return false;
  }
  return true;
}

/// Prints "ERROR: Failed to move the mail files." and the line naming the
/// user and what stopped the move.
void ReportMailFailure(RunContext &run, Text user) {
  run.report.Error("ERROR: Failed to move the mail files.");
  std::array<char, 900> why{};
  if (!FileOps::MoveProblem(why))
    Strings::Assign(why, "the mail directory could not be moved");
  run.report.Detail(user, ": ", why);
  run.report.Detail(user, ": its entries stay in the master profile too; run kestrin again once this is put right");
}

/// One batch of users; see the file's comment for the order of its steps.
/// The master stays open from the read of the batch's entries to their
/// removal, so that no other writer (another SQLite client, say) gets in
/// between: what it writes lands before the read and moves with the batch,
/// or waits. FALSE when a profile or directory step failed (an I/O error, a
/// full disk, a file replaced behind the run's back): the run then stops
/// where it is, so that a rerun carries on in the same order. A mail
/// directory that did not move keeps its user in the master and the batch
/// goes on.
bool MoveBatch(Migration &m, std::vector<BatchUser> &batch, std::vector<BatchUser> &deferred, CARD32 &done) {
  RunContext &run = m.run;
  const Plan &plan = run.plan;
  if (!m.StillTheSame())
    return false;

  // The entries, into the domain profile, closed durably once. Once they
  // reach the byte budget the batch ends there; its other users wait for
  // the next one.
  ProfileHandle hini1 = ProfStore::OpenProfile(m.INIFile1);
  ProfileHandle hini2 = ProfStore::OpenProfile(m.INIFile2);
  bool usable = ProfStore::ProfileUsable(hini1) && ProfStore::ProfileUsable(hini2);
  // The batch's entries in one read of the master, as far as the byte
  // budget goes; each user's reads below are answered from it.
  if (usable) {
    std::vector<std::string_view> names;
    names.reserve(batch.size());
    for (const BatchUser &b : batch)
      if (b.plan->action != Action::MailOnly)
        names.push_back(Strings::View(plan.Name(*b.plan)));
    ProfStore::ReadAhead(hini1, names, BatchBytes);
  }
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    BatchUser &b = batch[i];
    if (bytes >= BatchBytes) {
      deferred.assign(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
      batch.resize(i);
      break;
    }
    run.report.Progress(++done, plan.toMove + plan.mailOnly, plan.Name(*b.plan));
    if (b.plan->action == Action::MailOnly) {
      b.entries = true;
      continue;
    }
    b.entries = usable && MoveOneUser(plan.Name(*b.plan), hini1, hini2, bytes);
  }
  // Unless the domain profile took the batch durably, nothing of it is
  // there for sure: every user stays wholly in the master, mail included.
  const bool committed = ProfStore::CloseProfile(hini2) && usable;
  m.WatchDomainProfile(); // rewritten by this run just now
  bool ok = true;
  for (BatchUser &b : batch) {
    if (b.plan->action == Action::MailOnly || (b.entries && committed))
      continue;
    b.entries = false;
    ok = false;
    run.report.Error("ERROR: Failed to move the settings of ", plan.Name(*b.plan));
  }

  // The mail directories of the users whose entries are safe.
  bool anyMoved = false;
  for (BatchUser &b : batch) {
    Text name = plan.Name(*b.plan);
    if (!b.entries)
      continue;
    anyMoved = true;
    if (b.plan->action == Action::EntriesOnly) {
      b.mail = true;
      continue;
    }
    bool stop = false;
    b.mail = m.MoveMail(name, b.plan->hasMail, stop);
    if (stop) {
      ok = false;
      break;
    }
    if (b.mail)
      ++run.mailMoved;
    else
      ReportMailFailure(run, name);
  }
  if (!anyMoved) {
    ProfStore::CloseProfile(hini1);
    return ok;
  }

  // The directories' own entries in their parents: each new one in the
  // domain directory, each old one gone from the mail root. Users whose
  // moves are not durable would otherwise leave the master for a tree that
  // a power loss takes back.
  bool durable = m.SyncMailDirectories();
  if (!durable) {
    run.report.Error("ERROR: Cannot write in the domain directory ", Runtime::HostPath(m.DstRoot));
    run.report.Detail(Runtime::LastSystemReason());
  }

  // Only users whose entries and mail are both in the domain leave the
  // master; the others are still there for a rerun to finish. Nothing
  // leaves a master that is no longer the one the run began with, nor for a
  // domain profile that has become another file.
  bool removed = false;
  bool anyToRemove = false;
  for (const BatchUser &b : batch)
    anyToRemove = anyToRemove || (b.entries && b.mail && b.plan->action != Action::MailOnly);
  const bool same = m.StillTheSame();
  if (durable && same && anyToRemove) {
    removed = ProfStore::ProfileUsable(hini1);
    for (const BatchUser &b : batch)
      if (removed && b.entries && b.mail && b.plan->action != Action::MailOnly &&
          !ProfStore::RemoveApplication(hini1, plan.Name(*b.plan)))
        removed = false;
  }
  removed = ProfStore::CloseProfile(hini1) && removed;
  m.WatchMaster(); // rewritten by this run just now
  for (const BatchUser &b : batch) {
    if (!b.entries || !b.mail)
      continue;
    if (b.plan->action == Action::MailOnly) {
      if (durable)
        ++run.usersMoved;
    } else if (removed) {
      ++run.usersMoved;
      b.plan->moved = true;
    } else {
      run.report.Error("ERROR: Failed to move the settings of ", plan.Name(*b.plan));
    }
  }
  return ok && durable && same && (removed || !anyToRemove);
}

/// Step 6: "IMAPForNewUsers"; a value already in the domain profile stays,
/// whatever its size.
bool MoveImapSetting(Migration &m) {
  RunContext &run = m.run;
  ProfileHandle hini = ProfStore::OpenProfile(m.INIFile2);
  bool imapMoved = false;
  if (ProfStore::ProfileUsable(hini)) {
    CARD32 existing = 0;
    bool ok = true;
    if (!ProfStore::ValueSize(hini, run.SYSapp, "IMAPForNewUsers", existing)) {
      if (m.IMFlagExists)
        ok = ProfStore::WriteFixedValue(hini, run.SYSapp, "IMAPForNewUsers", m.IMAPFlag);
      else
        ProfStore::RemoveKey(hini, run.SYSapp, "IMAPForNewUsers");
    }
    imapMoved = ProfStore::CloseProfile(hini) && ok;
  } else {
    ProfStore::CloseProfile(hini);
  }
  if (m.IMFlagExists) {
    bool removed = false;
    if (imapMoved) {
      hini = ProfStore::OpenProfile(m.INIFile1);
      removed = ProfStore::ProfileUsable(hini) && ProfStore::RemoveKey(hini, run.SYSapp, "IMAPForNewUsers");
      removed = ProfStore::CloseProfile(hini) && removed;
    }
    if (!removed) {
      run.report.Error("ERROR: Failed to move the settings of ", run.SYSapp);
      return false;
    }
  }
  if (!imapMoved) {
    run.report.Error("ERROR: Failed to move the settings of ", run.SYSapp);
    return false;
  }
  // A value of another size stays where it is; the list still moves.
  if (m.IMFlagOdd)
    run.report.Error("ERROR: Failed to move the settings of ", run.SYSapp);
  return true;
}

/// Users that another writer put back into the master after they moved
/// (between two batches): named, since the server would now find them in
/// both profiles.
void ReportWrittenBack(Migration &m) {
  RunContext &run = m.run;
  ProfileHandle hini = OpenToRead(m.INIFile1);
  ProfStore::ItemListState list = nullptr;
  UserName name{};
  std::unordered_set<std::string> listed;
  ProfStore::StartItemList(hini, "", "", list);
  for (ProfStore::NextItem(list, name); Strings::Length(name) != 0; ProfStore::NextItem(list, name))
    listed.insert(std::string(Strings::View(name)));
  ProfStore::EndItemList(list);
  ProfStore::CloseProfile(hini);
  CARD32 back = 0;
  for (const UserPlan &u : run.plan.users) {
    if (u.action == Action::Skip || u.action == Action::MailOnly || !listed.count(std::string(Strings::View(run.plan.Name(u)))))
      continue;
    if (!u.moved)
      continue;
    if (back++ == 0)
      run.report.Error("ERROR: Users were written to the master profile again after they had moved:");
    run.report.Detail("  ", Shown(run.plan.Name(u)), ": its entries are in both profiles; compare them and remove it from one");
  }
}

/// TRUE, with the message printed, when an interrupt came: the run stops
/// here, between batches, where nothing is half done.
bool StopRequested(RunContext &run) {
  if (!Runtime::Interrupted())
    return false;
  run.report.Error("ERROR: Interrupted: the conversion stopped between two batches of users");
  run.report.Detail("Nothing is half done; run kestrin again to finish the conversion.");
  return true;
}

/// TRUE when the name is one entry of a directory: not empty, no
/// separator, not "." or "..".
bool PlainEntry(Text name) {
  std::string_view entry = Strings::View(name);
  return !entry.empty() && entry != "." && entry != ".." && entry.find_first_of("/\\") == std::string_view::npos;
}

} // namespace

void Migration::Watch() {
  seenMaster = Runtime::Identify(INIFile1, true, master);
  seenDomain = Runtime::Identify(INIFile2, true, domain);
  // Held before the names are looked at: should a name change in between,
  // the first check finds the two apart. The domain directory may be
  // reached through a link the census accepted: what it leads to is held.
  if (!heldDomainDir.Hold(DstRoot, true))
    heldDomainDir.Release();
  seenDomainDir = Runtime::Identify(DstRoot, true, domainDir);
  // A user's mail directory is the mail root followed by the user's name:
  // one entry of the mail root only where that ends with a separator.
  CARD32 rootLength = Strings::Length(SrcRoot);
  bool rootIsDirectory = rootLength != 0 && (SrcRoot[rootLength - 1] == '/' || SrcRoot[rootLength - 1] == '\\');
  if (!rootIsDirectory || !heldMailRoot.Hold(SrcRoot, true))
    heldMailRoot.Release();
  seenMailRoot = Runtime::Identify(SrcRoot, true, mailRoot);
}

void Migration::WatchMaster() { seenMaster = Runtime::Identify(INIFile1, true, master); }

void Migration::WatchDomainProfile() { seenDomain = Runtime::Identify(INIFile2, true, domain); }

bool Migration::StillTheSame() {
  if (replaced)
    return false; // told once; the run stops anyway
  auto same = [](bool seen, Text name, const Runtime::FileIdentity &was) {
    Runtime::FileIdentity now;
    return seen && Runtime::Identify(name, true, now) && now.device == was.device && now.inode == was.inode;
  };
  // A held directory: the name leads to what was seen and to what is held,
  // in the one look at the name.
  auto sameHeld = [&](bool seen, Text name, const Runtime::FileIdentity &was, const Runtime::HeldDirectory &held) {
    if (!held.Held())
      return same(seen, name, was);
    Runtime::FileIdentity now;
    return seen && held.StillAt(name, &now) && now.device == was.device && now.inode == was.inode;
  };
  Text changed = "";
  if (!same(seenMaster, INIFile1, master))
    changed = INIFile1;
  else if (!same(seenDomain, INIFile2, domain))
    changed = INIFile2;
  else if (!sameHeld(seenDomainDir, DstRoot, domainDir, heldDomainDir))
    changed = DstRoot;
  else if (!sameHeld(seenMailRoot, SrcRoot, mailRoot, heldMailRoot))
    changed = SrcRoot;
  if (Strings::Length(changed) == 0)
    return true;
  replaced = true;
  run.report.Error("ERROR: A file of the conversion was replaced while it ran: ", Runtime::HostPath(changed));
  run.report.Detail("The run stopped before changing anything more; check what replaced it, then run kestrin again.");
  return false;
}

void TestBeforeMailMove(void (*hook)(std::span<const char> user)) { beforeMailMove = hook; }

bool Migration::MoveMail(Text name, bool hasMail, bool &stop) {
  stop = false;
  FilenameString SrcDir{}, DstDir{};
  bool joined = Join(SrcDir, SrcRoot, name);
  joined = Join(DstDir, DstRoot, name) && joined;
  if (beforeMailMove != nullptr)
    beforeMailMove(name);
  // The census checked this move: its one step first, inside the held
  // directories, which the batch found to be what the names lead to. A
  // user without mail gets its empty directory while its source is still
  // missing (and its source's search pattern would fit, as a search by
  // name needs).
  const bool held = joined && heldMailRoot.Held() && heldDomainDir.Held() && PlainEntry(name);
  if (held && (hasMail ? Runtime::RenameHeld(heldMailRoot, name, heldDomainDir, name)
                       : Strings::Length(SrcDir) + 2 < SrcDir.size() && !heldMailRoot.HasEntry(name) &&
                             Runtime::CreateDirectoryIn(heldDomainDir, name)))
    return true;
  // Where that step is refused, or cannot be taken inside them, the names
  // again: the two trees must still be the ones checked (a domain directory
  // swapped for a link would carry the mail out of the installation), and
  // then the whole procedure by name.
  if (!StillTheSame()) {
    stop = true;
    return false;
  }
  if (held)
    return FileOps::MoveDirectory(SrcDir, DstDir);
  return FileOps::MoveCheckedDirectory(SrcDir, DstDir, hasMail);
}

bool Migration::SyncMailDirectories() {
  // The held directories are those the moves worked in, whatever their
  // names lead to by now; the batch's check tells the names apart later.
  bool domainSynced = heldDomainDir.Held() ? heldDomainDir.Sync() : Runtime::SyncDirectory(DstRoot);
  return domainSynced && (heldMailRoot.Held() ? heldMailRoot.Sync() : Runtime::SyncDirectory(RootDir));
}

bool MoveAllUsers(RunContext &run, std::span<const char> domain) {
  Migration m(run);
  Strings::Assign(m.domain2, domain);
  std::array<char, 120> why{};
  if (!ValidDomainName(m.domain2, why)) {
    run.report.Error("ERROR: Invalid domain name");
    std::string shown = "\"" + Shown(m.domain2) + "\": ";
    run.report.Detail(shown, why);
    return false;
  }

  // 1. The context.
  Strings::Assign(m.SrcRoot, run.MailRoot);
  bool fits = Join(m.DstRoot, run.MailRoot, m.domain2, "\\");
  Strings::Assign(m.INIFile1, run.MasterINIFile);
  fits = fits && Join(m.INIFile2, m.DstRoot, m.ProfileName());
  if (!fits) {
    run.report.Error("ERROR: The path of the domain directory is too long");
    return false;
  }
  ParentDirectory(m.DstRoot, m.RootDir);
  // The mail root is a plain prefix, as the server uses it: without its
  // separator the paths that result are not the ones the operator expects.
  CARD32 rootLength = Strings::Length(m.SrcRoot);
  if (rootLength != 0 && m.SrcRoot[rootLength - 1] != '/' && m.SrcRoot[rootLength - 1] != '\\') {
    run.report.Warning("MailRoot \"", m.SrcRoot, "\" does not end with a path separator:");
    run.report.Detail("  the domain directory is ", Runtime::HostPath(m.DstRoot), "");
    run.report.Detail("  and each user's mail directory is ", m.SrcRoot, " followed by the user's name");
  }

  // Partial copies carry the conversion's own mark, kept in its record from
  // the first run on: a rerun sweeps the copies a killed run left, and no
  // user's file. The census's checks ask the same mark as the moves.
  Record &record = run.record;
  if (!FileOps::SetPartialCopyMark(record.partialMark) &&
      !(FileOps::NewPartialCopyMark(record.partialMark) && FileOps::SetPartialCopyMark(record.partialMark))) {
    run.report.Error("ERROR: The system gives no random bytes for the mark of partial copies");
    return false;
  }

  // The one decision: what every user's move will meet. The checks, the
  // dry run's report and the moves below all read it.
  TakeCensus(m);

  // 2 and 3. The checks of the whole run, then the record, the domain
  // directory and an empty domain profile.
  if (!Preflight(m))
    return false;
  if (run.dryRun) {
    ReportDryRun(m);
    return false; // nothing was converted, so there is nothing finished
  }

  // 4. The master profile: the multi-domain marks.
  const Plan &plan = run.plan;
  if (!MarkMaster(m)) {
    run.usersLeft = plan.toMove + plan.mailOnly + plan.skipped;
    return true;
  }
  // From here on each commit first checks that the names still lead to the
  // files the run made or checked.
  m.Watch();

  // 5. The users, batch by batch: a user leaves the master only after its
  // entries are durable in the domain profile and its mail directory has
  // been moved, so a run stopped anywhere, or a move that failed, leaves
  // every unfinished user there for a rerun.
  CARD32 done = 0;
  const CARD32 size = BatchSize(plan.toMove + plan.mailOnly);
  std::vector<BatchUser> batch, deferred;
  bool going = true;
  auto move = [&] {
    going = MoveBatch(m, batch, deferred, done) && !StopRequested(run);
    // What the byte budget left over starts the next batch.
    batch.swap(deferred);
    deferred.clear();
  };
  for (const UserPlan &u : plan.users) {
    if (u.action == Action::Skip) {
      ReportUserProblems(run, u);
      continue;
    }
    if (!going)
      continue;
    batch.push_back({&u});
    if (batch.size() >= size)
      move();
  }
  while (going && !batch.empty())
    move();
  run.report.ProgressDone();

  // 6 and 7. "IMAPForNewUsers" and the local host list, unless a step
  // before them failed.
  if (going && !StopRequested(run) && m.StillTheSame() && MoveImapSetting(m))
    m.MoveLocalList();
  ReportWrittenBack(m);

  run.usersLeft = plan.toMove + plan.mailOnly + plan.skipped - run.usersMoved;
  run.finished = run.report.Errors() == 0 && run.usersLeft == 0;
  if (run.finished && !WriteRecordFinished()) {
    run.report.Error("ERROR: Cannot write the conversion record ", RecordFile);
    run.finished = false;
  }

  std::array<char, 200> summary{};
  Strings::Assign(summary, "Moved ");
  MiscFuncs::AppendCard(run.usersMoved, summary);
  Strings::Append(summary, " of ");
  AppendCount(summary, plan.toMove + plan.mailOnly + plan.skipped, "user", "users");
  Strings::Append(summary, " and ");
  AppendCount(summary, run.mailMoved, "mail directory", "mail directories");
  Strings::Append(summary, "; ");
  AppendCount(summary, run.report.Errors(), "error.", "errors.");
  run.report.Terminal(summary);
  return true;
}

bool MoveOneUser(std::span<const char> name, ProfileHandle hini1, ProfileHandle hini2) {
  std::uint64_t bytes = 0;
  return MoveOneUser(name, hini1, hini2, bytes);
}

bool MoveOneUser(std::span<const char> nameArg, ProfileHandle hini1, ProfileHandle hini2, std::uint64_t &bytes) {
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
    auto *rec = new ListOfKeys{keylist, {}, 0, nullptr};
    keylist = rec;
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
  }
  ProfStore::EndItemList(state);

  // 2. Write them to the domain profile, last listed first. The batch
  // closes it durably for all its users at once.
  while (keylist) {
    std::unique_ptr<ListOfKeys> rec(keylist);
    keylist = rec->next;
    if (!ProfStore::WriteValueBytes(hini2, name, rec->key, {rec->val.get(), rec->size}))
      complete = false;
    bytes += Strings::Length(name) + Strings::Length(rec->key) + rec->size;
  }
  return complete;
}

} // namespace Kestrin
