#include "Runtime.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Posix.h"
#include "Strings.h"

namespace Runtime {

static std::vector<std::string> &Trace() {
  static std::vector<std::string> trace;
  return trace;
}

void RecordStartup(const char *module) { Trace().emplace_back(module); }

const std::vector<std::string> &StartupTrace() { return Trace(); }

// The errno of the last failing call that LastSystemReason explains.
static int lastError = 0;

static bool consoleFailed = false;

// A console write that fails is remembered: the program tells by its exit
// status that its output did not all arrive.
static void WriteAll(int fd, std::string_view text) {
  if (!Posix::WriteAll(fd, text))
    consoleFailed = true;
}

bool ConsoleFailed() { return consoleFailed; }

bool InputIsTerminal() { return ::isatty(0) == 1; }

static const char *interruptMessage = "";
static volatile std::sig_atomic_t deferInterrupts = 0;
static volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int) {
  interrupted = 1;
  if (deferInterrupts)
    return;
  // Only calls that are safe in a signal handler.
  ssize_t ignored = ::write(2, interruptMessage, std::strlen(interruptMessage));
  (void)ignored;
  ::_exit(1);
}

void WatchInterrupts(const char *message) {
  interruptMessage = message;
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(sig, &action, nullptr);
}

void DeferInterrupts(bool on) { deferInterrupts = on ? 1 : 0; }

bool Interrupted() { return interrupted != 0; }

static bool statusShown = false;

static void ClearStatus() {
  if (!statusShown)
    return;
  statusShown = false;
  WriteAll(2, "\r\x1b[K");
}

void ShowStatus(std::span<const char> text) {
  static const bool terminal = ::isatty(2) == 1;
  if (!terminal)
    return;
  std::string_view view = Strings::View(text);
  if (view.empty()) {
    ClearStatus();
    return;
  }
  std::string line = "\r";
  line.append(view);
  line.append("\x1b[K");
  WriteAll(2, line);
  statusShown = true;
}

bool ErrorIsTerminal() {
  static const bool terminal = ::isatty(2) == 1;
  return terminal;
}

void WriteErrorLine(std::span<const char> text) {
  ClearStatus();
  std::string line(Strings::View(text));
  line.push_back('\n');
  WriteAll(2, line);
}

void WriteErrorString(std::span<const char> text) {
  ClearStatus();
  WriteAll(2, Strings::View(text));
}

void WriteString(std::span<const char> s) {
  ClearStatus();
  WriteAll(1, Strings::View(s));
}

void WriteString(const char *s) {
  ClearStatus();
  WriteAll(1, s);
}

void WriteLn() {
  ClearStatus();
  WriteAll(1, "\n");
}

static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

static std::vector<void (*)()> &LineInputHooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}

void BeforeLineInput(void (*hook)()) { LineInputHooks().push_back(hook); }

static bool lastLineCut = false;
static bool lastLineEnded = false;

bool LastLineCut() { return lastLineCut; }

bool LastLineEnded() { return lastLineEnded; }

// How much of one line is read before it is refused: room for the text and
// the blanks around it, but never so much that a line without end could take
// the process's memory and time with it.
std::size_t LineBound(std::size_t capacity) {
  return std::clamp<std::size_t>(4 * capacity, 4096, 65536);
}

bool ReadLine(std::span<char> line) {
  for (auto hook : LineInputHooks())
    hook();
  const std::size_t bound = LineBound(line.size());
  std::string text;
  bool any = false;
  lastLineEnded = false;
  // One byte at a time, so that nothing after the line end is taken from
  // keys typed ahead for the keyboard.
  while (text.size() < bound) {
    char c;
    ssize_t n = Posix::Read(0, &c, 1);
    if (n <= 0)
      break;
    any = true;
    if (c == '\n') {
      lastLineEnded = true;
      break;
    }
    // A NUL would end the text early and hide the rest of the line.
    text.push_back(c == '\0' ? Substitute : c);
  }
  // At the bound the rest of the line stays unread: it is refused anyway.
  const bool overlong = text.size() >= bound;
  std::size_t first = 0, last = text.size();
  while (first < last && IsBlank(text[first]))
    ++first;
  while (last > first && IsBlank(text[last - 1]))
    --last;
  Strings::Assign(line, std::string_view(text).substr(first, last - first));
  lastLineCut = overlong || last - first > line.size();
  return any;
}

std::string HostPath(std::span<const char> name) {
  std::string path = Strings::ToStd(name);
  for (char &c : path)
    if (c == '\\')
      c = '/';
  return path;
}

bool Exists(std::span<const char> name) {
  std::string path = HostPath(name);
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool CreateDirectory(std::span<const char> name) {
  std::string path = HostPath(name);
  if (!path.empty() && ::mkdir(path.c_str(), 0777) == 0)
    return true;
  lastError = path.empty() ? ENOENT : errno;
  return false;
}

bool RemoveDirectory(std::span<const char> name) {
  std::string path = HostPath(name);
  return !path.empty() && ::rmdir(path.c_str()) == 0;
}

bool RemoveFile(std::span<const char> name) {
  std::string path = HostPath(name);
  return !path.empty() && ::unlink(path.c_str()) == 0;
}

bool SyncDirectory(std::span<const char> name) {
  std::string path = HostPath(name);
  if (path.size() > 1 && path.back() == '/')
    path.pop_back();
  if (path.empty())
    return false;
  if (Posix::SyncDirectory(path))
    return true;
  lastError = errno;
  return false;
}

bool SameFile(std::span<const char> a, std::span<const char> b) {
  std::string pa = HostPath(a), pb = HostPath(b);
  struct stat sa {}, sb {};
  if (pa.empty() || pb.empty() || ::stat(pa.c_str(), &sa) != 0 || ::stat(pb.c_str(), &sb) != 0)
    return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool Identify(std::span<const char> name, bool followLinks, FileIdentity &id) {
  std::string path = HostPath(name);
  struct statx st {};
  const int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
  if (path.empty() || ::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &st) != 0)
    return false;
  using Kind = FileIdentity::Kind;
  id.kind = S_ISREG(st.stx_mode) ? Kind::file
            : S_ISDIR(st.stx_mode) ? Kind::directory
            : S_ISLNK(st.stx_mode) ? Kind::link
                                   : Kind::other;
  id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id.inode = st.stx_ino;
  // Bind mounts share a device but not a mount; older kernels give no id.
  id.mount = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : id.device;
  return true;
}

// ---- Held directories ----

struct HeldDirectory::State {
  Posix::Fd fd;
  FileIdentity identity;
};

HeldDirectory::HeldDirectory() noexcept = default;
HeldDirectory::HeldDirectory(HeldDirectory &&other) noexcept = default;
HeldDirectory &HeldDirectory::operator=(HeldDirectory &&other) noexcept = default;
HeldDirectory::~HeldDirectory() = default;

static const FileIdentity noIdentity{};

bool HeldDirectory::Held() const noexcept { return state_ != nullptr; }

const FileIdentity &HeldDirectory::Identity() const noexcept { return state_ ? state_->identity : noIdentity; }

void HeldDirectory::Release() noexcept { state_.reset(); }

// The identity of an open descriptor, as Identify gives one for a name.
static bool IdentityOf(int fd, FileIdentity &id) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_MNT_ID, &st) != 0)
    return false;
  id.kind = S_ISDIR(st.stx_mode) ? FileIdentity::Kind::directory : FileIdentity::Kind::other;
  id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id.inode = st.stx_ino;
  id.mount = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : id.device;
  return true;
}

bool HeldDirectory::Hold(std::span<const char> name, bool followLinks) {
  Release();
  std::string path = HostPath(name);
  // Without its trailing separator, so that a link as the last component is
  // seen as a link.
  if (path.size() > 1 && path.back() == '/')
    path.pop_back();
  if (path.empty()) {
    lastError = ENOENT;
    return false;
  }
  // Opened to read, not only as a place: a held directory can be synced.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  Posix::Fd fd(Posix::RetryOnInterrupt([&] { return ::open(path.c_str(), flags); }));
  auto state = std::make_unique<State>();
  if (!fd || !IdentityOf(fd.get(), state->identity)) {
    lastError = errno;
    return false;
  }
  state->fd = std::move(fd);
  state_ = std::move(state);
  return true;
}

bool HeldDirectory::StillAt(std::span<const char> name, FileIdentity *seen) const {
  FileIdentity now;
  bool found = Identify(name, true, now);
  if (seen != nullptr)
    *seen = now;
  return state_ && found && now.device == state_->identity.device && now.inode == state_->identity.inode;
}

// The descriptor of a held directory, or -1 with errno EBADF.
static int HeldFd(const std::unique_ptr<HeldDirectory::State> &state) {
  if (state)
    return state->fd.get();
  errno = EBADF;
  return -1;
}

bool HeldDirectory::Sync() const {
  int fd = HeldFd(state_);
  if (fd >= 0 && Posix::SyncFile(fd))
    return true;
  lastError = errno;
  return false;
}

// An entry's name as the system wants it: one component, or "" (with errno
// EINVAL) for what would lead anywhere but into the directory itself.
static std::string EntryName(std::span<const char> entry) {
  std::string name(Strings::View(entry));
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    errno = EINVAL;
    return {};
  }
  return name;
}

bool HeldDirectory::HasEntry(std::span<const char> entry) const {
  std::string name = EntryName(entry);
  int fd = HeldFd(state_);
  struct stat st {};
  return fd >= 0 && !name.empty() && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The no-replace rename inside held directories; errno tells why it failed.
static bool RenameNoReplaceAt(int fromFd, const std::string &from, int toFd, const std::string &to) {
  if (::renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return false;
  // The file system refuses the no-replace rename. A hard link cannot
  // replace anything; directories (and file systems without links) get a
  // look before the rename.
  struct stat st {};
  if (::fstatat(fromFd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) == 0) {
      if (::unlinkat(fromFd, from.c_str(), 0) == 0)
        return true;
      int error = errno;
      ::unlinkat(toFd, to.c_str(), 0);
      errno = error;
      return false;
    }
    if (errno != EPERM && errno != EOPNOTSUPP)
      return false;
  }
  if (::fstatat(toFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(fromFd, from.c_str(), toFd, to.c_str()) == 0;
}

bool RenameHeld(const HeldDirectory &fromDir, std::span<const char> from, const HeldDirectory &toDir,
                std::span<const char> to) {
  std::string a = EntryName(from), b = a.empty() ? std::string() : EntryName(to);
  int fromFd = a.empty() || b.empty() ? -1 : HeldFd(fromDir.state_);
  int toFd = fromFd < 0 ? -1 : HeldFd(toDir.state_);
  if (toFd >= 0 && RenameNoReplaceAt(fromFd, a, toFd, b))
    return true;
  lastError = errno;
  return false;
}

bool CreateDirectoryIn(const HeldDirectory &dir, std::span<const char> entry) {
  std::string name = EntryName(entry);
  int fd = name.empty() ? -1 : HeldFd(dir.state_);
  if (fd >= 0 && ::mkdirat(fd, name.c_str(), 0777) == 0)
    return true;
  lastError = errno;
  return false;
}

static bool listWithoutTypes = false;

void TestListWithoutTypes(bool on) { listWithoutTypes = on; }

static ListedEntry::Kind KindOf(unsigned char type) {
  using Kind = ListedEntry::Kind;
  if (listWithoutTypes)
    return Kind::unknown;
  switch (type) {
  case DT_REG:
    return Kind::file;
  case DT_DIR:
    return Kind::directory;
  case DT_LNK:
    return Kind::link;
  case DT_UNKNOWN:
    return Kind::unknown;
  default:
    return Kind::other;
  }
}

bool ListDirectory(std::span<const char> name, std::vector<ListedEntry> &entries) {
  entries.clear();
  std::string path = HostPath(name);
  DIR *dir = path.empty() ? nullptr : ::opendir(path.c_str());
  if (dir == nullptr)
    return false;
  bool whole = true;
  for (;;) {
    errno = 0;
    struct dirent *e = ::readdir(dir);
    if (e == nullptr) {
      whole = errno == 0;
      break;
    }
    std::string_view entry(e->d_name);
    if (entry == "." || entry == "..")
      continue;
    entries.push_back({std::string(entry), KindOf(e->d_type), static_cast<std::uint64_t>(e->d_ino)});
  }
  ::closedir(dir);
  if (!whole)
    entries.clear();
  return whole;
}

// A path from the mount table: space, tab, line feed and backslash are
// written as "\" and three octal digits there.
static std::string Unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool MountPointsIn(std::span<const char> name, std::vector<std::string> &names) {
  names.clear();
  std::string path = HostPath(name);
  char *resolved = path.empty() ? nullptr : ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return false;
  std::string dir(resolved);
  std::free(resolved);
  std::ifstream table("/proc/self/mountinfo");
  if (!table)
    return false;
  // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...": the fifth field.
  std::string line;
  while (std::getline(table, line)) {
    std::string_view rest(line);
    for (int field = 0; field < 4 && !rest.empty(); ++field) {
      std::size_t blank = rest.find(' ');
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    std::string point = Unescaped(rest.substr(0, rest.find(' ')));
    std::size_t slash = point.rfind('/');
    if (point.empty() || slash == std::string::npos || slash + 1 == point.size())
      continue;
    std::string_view parent = slash == 0 ? std::string_view("/") : std::string_view(point).substr(0, slash);
    if (parent == dir)
      names.push_back(point.substr(slash + 1));
  }
  return !table.bad();
}

std::string LastSystemReason() { return lastError == 0 ? std::string("unknown reason") : std::strerror(lastError); }

bool MayWrite(std::span<const char> name) {
  std::string path = HostPath(name);
  struct stat st {};
  lastError = ENOENT;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    lastError = path.empty() ? ENOENT : errno;
    return false;
  }
  // Names in a directory change only for one that may also be searched.
  int mode = S_ISDIR(st.st_mode) ? (W_OK | X_OK) : W_OK;
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) {
    lastError = errno;
    return false;
  }
  return true;
}

void *Allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void Release(void *block) { std::free(block); }

void *AllocateAligned(std::size_t size, std::size_t alignment) {
  void *block = nullptr;
  if (::posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0)
    return nullptr;
  return block;
}

static void RunStopHooks(); // the threads section

void Fail(const char *kind, const char *where) {
  RunStopHooks();
  std::string line = std::string("Run-time error: ") + kind + " in " + where + "\n";
  WriteAll(2, line);
  ::_exit(2);
}

void Stop(int code) {
  RunStopHooks();
  std::fflush(nullptr);
  ::_exit(code);
}

} // namespace Runtime

// ---- Threads ----

#include <atomic>
#include <pthread.h>
#include <sys/resource.h>

#include "DosCalls.h"

namespace Runtime {

namespace {
struct ThreadStart {
  ThreadBody body;
  CARD32 priority;
  void *parameter;
  std::atomic<CARD32> tid{0};
  std::atomic<bool> started{false};
  std::atomic<int> users{2}; // the creator and the new thread; the last one frees it
};

void Leave(ThreadStart *start) {
  if (start->users.fetch_sub(1) == 1)
    delete start;
}
thread_local void *startParameter = nullptr;
std::atomic<bool> refuseThreads{false};

constexpr int MaxStopHooks = 8;
std::atomic<void (*)()> stopHooks[MaxStopHooks];
std::atomic<int> stopHookCount{0};
} // namespace

int NiceFromPriority(CARD32 priority) {
  // Four priority steps to one nice step, rounded, 80 at nice 0.
  int p = priority > 159 ? 159 : static_cast<int>(priority);
  int nice = p <= 80 ? (80 - p + 2) / 4 : -((p - 80 + 2) / 4);
  if (nice > 19)
    nice = 19;
  if (nice < -20)
    nice = -20;
  return nice;
}

// Runs on the new thread: takes what the creator handed over, tells the
// creator its identifier, sets its nice value and runs the body.
static void *ThreadEntry(void *arg) {
  auto *start = static_cast<ThreadStart *>(arg);
  ThreadBody body = start->body;
  startParameter = start->parameter;
  int nice = NiceFromPriority(start->priority);
  DosCalls::TIB *tib = nullptr;
  DosCalls::DosGetInfoBlocks(&tib, nullptr);
  tib->tib2->priority = start->priority;
  // Raising the priority needs privilege; without it the thread keeps the
  // creator's nice value.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
  start->tid.store(tib->tib2->tid);
  start->started.store(true);
  start->started.notify_one();
  Leave(start);
  body();
  return nullptr;
}

CARD32 CreateThread(ThreadBody body, CARD32 stackSize, CARD32 priority, void *parameter) {
  if (refuseThreads.load() || body == nullptr)
    return 0;
  auto *start = new ThreadStart{body, priority, parameter};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  std::size_t size = stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize;
  pthread_attr_setstacksize(&attr, size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadEntry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return 0;
  }
  start->started.wait(false);
  CARD32 tid = start->tid.load();
  Leave(start);
  return tid;
}

void *ThreadParameter() { return startParameter; }

void StopThread() { pthread_exit(nullptr); }

void AtStop(void (*hook)()) {
  int slot = stopHookCount.fetch_add(1);
  if (slot < MaxStopHooks)
    stopHooks[slot].store(hook);
}

static void RunStopHooks() {
  int n = stopHookCount.load();
  for (int i = 0; i < n && i < MaxStopHooks; ++i)
    if (auto hook = stopHooks[i].load())
      hook();
}

void TestRefuseThreads(bool refuse) { refuseThreads.store(refuse); }

} // namespace Runtime
