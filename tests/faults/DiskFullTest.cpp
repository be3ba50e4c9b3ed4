// The converter on a small file system that runs out of room (bytes or
// inodes) at different points of the run: every failure is reported, nothing
// is lost, and once there is room again one plain second run finishes the
// conversion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include "Faults.h"

using namespace Faults;

namespace {

constexpr int Users = 60;
constexpr int UsersWithoutMail = 3;

/// Runs fn in a child with a private mount namespace in which a tmpfs with
/// the given options is mounted on `where`; the mount goes with the child.
/// Returns what fn returned, or a description of what went wrong.
std::string OnSmallDisk(const fs::path &where, const std::string &options,
                        const std::function<std::string(const fs::path &)> &fn) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string result;
    try {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
        result = "cannot mount a tmpfs";
      else
        result = fn(where);
    } catch (const std::exception &e) {
      result = std::string("exception: ") + e.what();
    }
    std::size_t at = 0;
    while (at < result.size()) {
      ssize_t n = ::write(out[1], result.data() + at, result.size() - at);
      if (n <= 0)
        break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    result.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return "the child failed";
  return result;
}

/// Fills the file system of dir until about `bytes` and `inodes` are left.
void Fill(const fs::path &dir, unsigned long long bytes, unsigned long long inodes) {
  struct statvfs vfs {};
  ::statvfs(dir.c_str(), &vfs);
  unsigned long long freeBytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  fs::create_directories(dir / "ballast");
  int fd = ::open((dir / "ballast/bytes").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  static const std::string block(1 << 16, 'B');
  unsigned long long left = freeBytes > bytes ? freeBytes - bytes : 0;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(left, block.size()));
    ssize_t k = ::write(fd, block.data(), n);
    if (k <= 0)
      break;
    left -= static_cast<unsigned long long>(k);
  }
  ::close(fd);
  ::statvfs(dir.c_str(), &vfs);
  for (unsigned long long n = 0, have = vfs.f_favail; have > inodes; ++n, --have) {
    int f = ::open((dir / "ballast" / std::to_string(n)).c_str(), O_WRONLY | O_CREAT, 0600);
    if (f < 0)
      break;
    ::close(f);
  }
}

struct Point {
  unsigned long long bytes;  ///< room left for the run
  unsigned long long inodes; ///< inodes left for the run
  bool beyondMaster = false; ///< bytes are room beyond a copy of the master profile
};

std::string Describe(const Point &p) {
  if (p.beyondMaster)
    return "room for the master and " + std::to_string(p.bytes) + " bytes";
  return std::to_string(p.bytes) + " bytes and " + std::to_string(p.inodes) + " inodes left";
}

/// One run on a disk with the given room; returns "failed <users left>
/// <first error>", "converted", or what is wrong.
std::string RunAt(const fs::path &disk, bool text, const Point &point) {
  // Long values make the domain profile grow by pages as users arrive.
  Entries extra = {{"$SYS", "IMAPForNewUsers", std::string(1, '\1')},
                   {"$SYS", "Local", StringList({"a.example", "b.example"})}};
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < Users; ++i) {
    std::string u = "user" + std::to_string(i);
    extra.push_back({u, "Password", "pw" + std::to_string(i) + std::string(1, '\0')});
    extra.push_back({u, "Signature", std::string(2000, static_cast<char>('a' + i % 26))});
    files.push_back({u + "/INBOX/msg1.eml", "hello " + u});
    files.push_back({u + "/INBOX/Archive/2025/msg2.eml", std::string(3000, 'm')});
  }
  for (int i = 0; i < UsersWithoutMail; ++i)
    extra.push_back({"nomail" + std::to_string(i), "Password", "pw"});
  Installation inst = MakeInstallation(disk / "inst", text, extra, files);
  // Rewriting the master takes room for a whole copy of it first.
  const unsigned long long page = 4096;
  const unsigned long long copy = (fs::file_size(inst.MasterPath()) + page - 1) / page * page;
  Fill(disk, point.bytes + (point.beyondMaster ? copy : 0), point.inodes);

  std::ostringstream problems;
  RunResult r = Convert(inst);
  std::vector<std::string> errors = Errors(r);
  const bool failed = r.status != 0;
  if (failed && errors.empty())
    problems << "exit " << r.status << " without an ERROR line; ";
  if (!failed && !errors.empty())
    problems << "exit 0 after " << errors[0] << "; ";
  if (r.status != 0 && r.status != 1)
    problems << "exit " << r.status << ": " << r.err << "; ";

  // A binary profile may need room even to be read (SQLite's journal and
  // shared-memory index), so the results are looked at with room again.
  fs::remove_all(disk / "ballast");
  problems << CheckNoLoss(inst, Domain);
  if (!failed)
    problems << CheckConverted(inst, Domain);
  // A user without mail that left the master has its empty directory,
  // unless the run said the mail did not move.
  if (std::find(errors.begin(), errors.end(), "ERROR: Failed to move the mail files.") == errors.end())
    for (const Entry &e : ReadProfile(inst.DomainProfile(Domain)))
      if (e.app.rfind("nomail", 0) == 0 && !fs::is_directory(inst.DomainDir(Domain) / e.app) &&
          !fs::is_directory(inst.MailDir() / e.app))
        problems << e.app << " has no mail directory; ";
  const int left = UsersLeft(inst);

  // One plain second run finishes the conversion, whether the first marked
  // the master or not.
  RunResult again = Convert(inst);
  if (again.status != 0 || !Errors(again).empty() || !Says(again, failed ? Finished : NothingToDo))
    problems << "the run after freeing room failed: " << again.out;
  std::string incomplete = CheckConverted(inst, Domain);
  if (!incomplete.empty())
    problems << "not finished after freeing room: " << incomplete;

  if (!problems.str().empty())
    return problems.str();
  // Without the path, so that outcomes compare across disks.
  return failed ? "failed " + std::to_string(left) + " " + errors[0].substr(0, errors[0].find('/')) : "converted";
}

class DiskFull : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(BothForms, DiskFull, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

TEST_P(DiskFull, EveryFailureIsReportedAndNothingIsLost) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  const unsigned long long many = 1ULL << 40;
  std::vector<Point> points;
  for (unsigned long long kib : {0, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 1024, 2048, 4096, 8192})
    points.push_back({kib * 1024, many});
  for (unsigned long long pages : {0, 1, 2, 4})
    points.push_back({pages * 4096, many, true});
  for (unsigned long long inodes : {0, 1, 2, 3, 4, 5, 10, 40})
    points.push_back({many, inodes});

  int failures = 0, conversions = 0;
  std::vector<std::string> outcomes;
  for (const Point &point : points) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "disk");
    std::string outcome = OnSmallDisk(tmp.path() / "disk", "size=24m,nr_inodes=4000",
                                      [&](const fs::path &disk) { return RunAt(disk, GetParam(), point); });
    std::cout << Describe(point) << ": " << outcome << "\n";
    if (outcome.rfind("failed ", 0) == 0)
      ++failures;
    else if (outcome == "converted")
      ++conversions;
    else
      ADD_FAILURE() << Describe(point) << ": " << outcome;
    outcomes.push_back(outcome);
  }
  // The small disks must actually have made runs fail, at more than one
  // point, and the roomy ones must have converted.
  EXPECT_GE(failures, 4);
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_GE(std::unique(outcomes.begin(), outcomes.end()) - outcomes.begin(), 3);
  EXPECT_GE(conversions, 2);
}

} // namespace
