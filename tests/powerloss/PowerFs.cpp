// powerfs: an in-memory file system that can lose its power.
//
// Everything lives in memory. Beside the state that programs see, every file
// keeps the bytes of its last fsync (fdatasync alike) and every directory the
// entry list of its last fsync, and only that counts when the power goes:
//
//  - a file's data is kept as it was at the file's last fsync (empty if never);
//  - a directory's entries (created, linked, renamed in or out, removed) are
//    kept as they were at the directory's last fsync, the whole list at once;
//  - a rename is therefore two halves: its new name is kept once the
//    destination directory is synced, the removal of its old name once the
//    source is. Synced in the destination only, the object is found under
//    both names after a cut (as POSIX allows); synced in the source only,
//    under neither. Syncing the destination first, then the source, is the
//    order that never loses it;
//  - a symbolic link's target is part of its creation; modes, owners and
//    times are kept as they stand at the cut (nothing here depends on them).
//
// A power cut freezes the file system: every later operation fails with EIO,
// and what would survive is written to a host directory (--dump=DIR). A new
// instance started with --load=DIR serves that state again, all of it
// durable, so that checks and a rerun see exactly what the cut kept.
//
// Control: the file "/.powerloss" (not listed) takes one command per write:
//   sync       make the whole current state durable (a finished setup)
//   cut        cut the power now
//   cutat N    cut the power at the N-th operation from now (it fails)
// and reads back "ops N cut 0|1": the operations counted since the last
// command, and whether the power is off.
//
// With --exchange, a rename may exchange two names (RENAME_EXCHANGE): each
// directory then keeps at its sync whichever node its name leads to then.
// Without it such a rename is refused, as some file systems do, and a program
// takes its fallback path.
//
// Locks are left to the kernel (no lock or flock handler), extended
// attributes are not supported, and the mount uses the page cache (no
// direct_io) so that SQLite can map its -shm file.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

struct Node {
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0; ///< live names of a non-directory
  timespec atime{}, mtime{}, ctime{};
  std::string data;                           ///< a file's bytes, a link's target
  std::string synced;                         ///< a file's bytes at its last fsync
  std::map<std::string, ino_t> entries;       ///< a directory's names now
  std::map<std::string, ino_t> syncedEntries; ///< ... at its last fsync
  bool IsDir() const { return S_ISDIR(mode); }
};

// Nodes are never freed: a name that a directory's synced list still holds
// may need the node at the cut long after its last live name went.
std::unordered_map<ino_t, std::unique_ptr<Node>> nodes;
ino_t nextIno = 1;
constexpr ino_t RootIno = 1;
constexpr const char *ControlName = "/.powerloss";
constexpr uint64_t ControlHandle = 0;

bool exchange = false; ///< --exchange: RENAME_EXCHANGE is served
bool powerOff = false;
unsigned long long ops = 0;   ///< counted operations since the last command
unsigned long long cutAt = 0; ///< 0: no planned cut
std::string dumpDir, loadDir;

timespec Now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

/// TRUE once requests are served: only then does fuse_get_context() name a
/// caller (before, it points at nothing that may be read).
bool serving = false;

Node *NewNode(mode_t mode) {
  auto n = std::make_unique<Node>();
  n->ino = nextIno++;
  n->mode = mode;
  n->uid = serving ? fuse_get_context()->uid : getuid();
  n->gid = serving ? fuse_get_context()->gid : getgid();
  n->atime = n->mtime = n->ctime = Now();
  Node *p = n.get();
  nodes[p->ino] = std::move(n);
  return p;
}

Node *ByIno(ino_t ino) {
  auto it = nodes.find(ino);
  return it == nodes.end() ? nullptr : it->second.get();
}

/// The node a path names now, or nullptr with *err set.
Node *Resolve(const char *path, int *err) {
  Node *n = ByIno(RootIno);
  std::string p = path ? path : "";
  std::size_t at = 0;
  while (at < p.size()) {
    while (at < p.size() && p[at] == '/')
      ++at;
    if (at == p.size())
      break;
    std::size_t end = p.find('/', at);
    if (end == std::string::npos)
      end = p.size();
    if (!n->IsDir()) {
      *err = -ENOTDIR;
      return nullptr;
    }
    auto it = n->entries.find(p.substr(at, end - at));
    if (it == n->entries.end()) {
      *err = -ENOENT;
      return nullptr;
    }
    n = ByIno(it->second);
    at = end;
  }
  return n;
}

/// Splits a path into its directory's node and its last name.
Node *Parent(const char *path, std::string *name, int *err) {
  std::string p = path;
  std::size_t slash = p.rfind('/');
  *name = p.substr(slash + 1);
  std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  Node *d = Resolve(dir.c_str(), err);
  if (d && !d->IsDir()) {
    *err = -ENOTDIR;
    return nullptr;
  }
  return d;
}

bool IsControl(const char *path) { return path && std::strcmp(path, ControlName) == 0; }

// ---- The durable state ----

void SyncAll() {
  for (auto &[ino, n] : nodes) {
    n->synced = n->data;
    n->syncedEntries = n->entries;
  }
}

bool DumpDir(const Node *dir, const std::string &host, std::set<ino_t> &onPath,
             std::map<ino_t, std::string> &filesDone) {
  bool ok = true;
  onPath.insert(dir->ino);
  for (const auto &[name, ino] : dir->syncedEntries) {
    const Node *n = ByIno(ino);
    const std::string to = host + "/" + name;
    if (n->IsDir()) {
      // Synced halves of directory renames can make a directory its own
      // ancestor; keep the outer copy only.
      if (onPath.count(ino)) {
        std::fprintf(stderr, "powerfs: %s would be its own ancestor after the cut; left out\n", to.c_str());
        continue;
      }
      if (::mkdir(to.c_str(), 0700) != 0) {
        ok = false;
        continue;
      }
      ok = DumpDir(n, to, onPath, filesDone) && ok;
      ::chmod(to.c_str(), n->mode & 07777);
      continue;
    }
    auto done = filesDone.find(ino);
    if (done != filesDone.end()) {
      ok = ::link(done->second.c_str(), to.c_str()) == 0 && ok;
      continue;
    }
    if (S_ISLNK(n->mode)) {
      ok = ::symlink(n->data.c_str(), to.c_str()) == 0 && ok;
    } else if (S_ISFIFO(n->mode)) {
      ok = ::mkfifo(to.c_str(), n->mode & 07777) == 0 && ok;
    } else {
      int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        ok = false;
        continue;
      }
      ok = ::write(fd, n->synced.data(), n->synced.size()) == static_cast<ssize_t>(n->synced.size()) && ok;
      ::fchmod(fd, n->mode & 07777);
      ::close(fd);
    }
    filesDone[ino] = to;
  }
  onPath.erase(dir->ino);
  return ok;
}

void Cut() {
  powerOff = true;
  if (dumpDir.empty())
    return;
  std::set<ino_t> onPath;
  std::map<ino_t, std::string> filesDone;
  if (!DumpDir(ByIno(RootIno), dumpDir, onPath, filesDone))
    std::fprintf(stderr, "powerfs: the durable state could not be written whole to %s\n", dumpDir.c_str());
}

bool Load(Node *dir, const std::string &host, std::map<std::pair<dev_t, ino_t>, ino_t> &seen) {
  DIR *d = ::opendir(host.c_str());
  if (!d)
    return false;
  bool ok = true;
  while (dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    const std::string from = host + "/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      ok = false;
      continue;
    }
    auto again = seen.find({st.st_dev, st.st_ino});
    if (!S_ISDIR(st.st_mode) && again != seen.end()) {
      dir->entries[name] = again->second;
      ++ByIno(again->second)->links;
      continue;
    }
    Node *n = NewNode(st.st_mode);
    n->uid = st.st_uid;
    n->gid = st.st_gid;
    n->mtime = st.st_mtim;
    dir->entries[name] = n->ino;
    if (S_ISDIR(st.st_mode)) {
      ok = Load(n, from, seen) && ok;
      continue;
    }
    n->links = 1;
    seen[{st.st_dev, st.st_ino}] = n->ino;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(st.st_size + 1);
      ssize_t k = ::readlink(from.c_str(), target.data(), target.size());
      ok = k >= 0 && ok;
      n->data.assign(target.data(), k < 0 ? 0 : k);
    } else if (S_ISREG(st.st_mode)) {
      int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ok = false;
        continue;
      }
      char buf[65536];
      ssize_t k;
      while ((k = ::read(fd, buf, sizeof buf)) > 0)
        n->data.append(buf, k);
      ok = k == 0 && ok;
      ::close(fd);
    }
  }
  ::closedir(d);
  return ok;
}

// ---- The gate every operation passes ----

/// FALSE when the operation must fail because the power is off (or goes off
/// at this very operation).
bool PowerOn() {
  if (powerOff)
    return false;
  ++ops;
  if (cutAt != 0 && ops >= cutAt) {
    Cut();
    return false;
  }
  return true;
}

#define GATE()                                                                                                         \
  do {                                                                                                                 \
    if (!PowerOn())                                                                                                    \
      return -EIO;                                                                                                     \
  } while (0)

Node *ByHandleOrPath(const char *path, fuse_file_info *fi, int *err) {
  if (fi && fi->fh != ControlHandle)
    return ByIno(fi->fh);
  return Resolve(path, err);
}

void Touch(Node *n) { n->mtime = n->ctime = Now(); }

/// Adds a new name in a directory for a new node.
int AddNode(const char *path, mode_t mode, Node **made) {
  int err = 0;
  std::string name;
  Node *d = Parent(path, &name, &err);
  if (!d)
    return err;
  if (d->entries.count(name))
    return -EEXIST;
  Node *n = NewNode(mode);
  if (!n->IsDir())
    n->links = 1;
  d->entries[name] = n->ino;
  Touch(d);
  *made = n;
  return 0;
}

// ---- Operations ----

void *Init(fuse_conn_info *, fuse_config *cfg) {
  serving = true;
  cfg->use_ino = 1;
  cfg->hard_remove = 1; // an open file that loses its last name is gone, no hidden renames
  cfg->nullpath_ok = 1;
  cfg->negative_timeout = 0;
  return nullptr;
}

int GetAttr(const char *path, struct stat *st, fuse_file_info *fi) {
  std::memset(st, 0, sizeof *st);
  if (IsControl(path) || (fi && fi->fh == ControlHandle && !path)) {
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    return 0;
  }
  GATE();
  int err = 0;
  Node *n = ByHandleOrPath(path, fi, &err);
  if (!n)
    return err;
  st->st_ino = n->ino;
  st->st_mode = n->mode;
  st->st_nlink = n->IsDir() ? 2 : n->links;
  st->st_uid = n->uid;
  st->st_gid = n->gid;
  st->st_size = n->IsDir() ? 4096 : static_cast<off_t>(n->data.size());
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_atim = n->atime;
  st->st_mtim = n->mtime;
  st->st_ctim = n->ctime;
  return 0;
}

int ReadLink(const char *path, char *buf, size_t size) {
  GATE();
  int err = 0;
  Node *n = Resolve(path, &err);
  if (!n)
    return err;
  if (!S_ISLNK(n->mode))
    return -EINVAL;
  std::size_t k = std::min(size - 1, n->data.size());
  std::memcpy(buf, n->data.data(), k);
  buf[k] = '\0';
  return 0;
}

int MkNod(const char *path, mode_t mode, dev_t) {
  GATE();
  if (!S_ISREG(mode) && !S_ISFIFO(mode))
    return -EPERM;
  Node *n = nullptr;
  return AddNode(path, mode, &n);
}

int MkDir(const char *path, mode_t mode) {
  GATE();
  Node *n = nullptr;
  return AddNode(path, S_IFDIR | (mode & 07777), &n);
}

int Unlink(const char *path) {
  GATE();
  int err = 0;
  std::string name;
  Node *d = Parent(path, &name, &err);
  if (!d)
    return err;
  auto it = d->entries.find(name);
  if (it == d->entries.end())
    return -ENOENT;
  Node *n = ByIno(it->second);
  if (n->IsDir())
    return -EISDIR;
  --n->links;
  n->ctime = Now();
  d->entries.erase(it);
  Touch(d);
  return 0;
}

int RmDir(const char *path) {
  GATE();
  int err = 0;
  std::string name;
  Node *d = Parent(path, &name, &err);
  if (!d)
    return err;
  auto it = d->entries.find(name);
  if (it == d->entries.end())
    return -ENOENT;
  Node *n = ByIno(it->second);
  if (!n->IsDir())
    return -ENOTDIR;
  if (!n->entries.empty())
    return -ENOTEMPTY;
  d->entries.erase(it);
  Touch(d);
  return 0;
}

int SymLink(const char *target, const char *path) {
  GATE();
  Node *n = nullptr;
  int r = AddNode(path, S_IFLNK | 0777, &n);
  if (r == 0)
    n->data = n->synced = target;
  return r;
}

int Rename(const char *from, const char *to, unsigned int flags) {
  GATE();
  const unsigned int known = exchange ? RENAME_NOREPLACE | RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (flags & ~known || flags == (RENAME_NOREPLACE | RENAME_EXCHANGE))
    return -EINVAL;
  int err = 0;
  std::string fromName, toName;
  Node *fd = Parent(from, &fromName, &err);
  if (!fd)
    return err;
  Node *td = Parent(to, &toName, &err);
  if (!td)
    return err;
  auto src = fd->entries.find(fromName);
  if (src == fd->entries.end())
    return -ENOENT;
  Node *moving = ByIno(src->second);
  auto dst = td->entries.find(toName);
  if (flags & RENAME_EXCHANGE) {
    // Both names stay; each now leads to the other's node.
    if (dst == td->entries.end())
      return -ENOENT;
    std::swap(src->second, dst->second);
    Touch(fd);
    Touch(td);
    moving->ctime = ByIno(src->second)->ctime = Now();
    return 0;
  }
  if (dst != td->entries.end()) {
    if (flags & RENAME_NOREPLACE)
      return -EEXIST;
    if (dst->second == moving->ino)
      return 0;
    Node *old = ByIno(dst->second);
    if (old->IsDir() && !moving->IsDir())
      return -EISDIR;
    if (!old->IsDir() && moving->IsDir())
      return -ENOTDIR;
    if (old->IsDir() && !old->entries.empty())
      return -ENOTEMPTY;
    if (!old->IsDir())
      --old->links;
  }
  const ino_t ino = moving->ino;
  fd->entries.erase(src);
  td->entries[toName] = ino;
  Touch(fd);
  Touch(td);
  moving->ctime = Now();
  return 0;
}

int Link(const char *from, const char *to) {
  GATE();
  int err = 0;
  Node *n = Resolve(from, &err);
  if (!n)
    return err;
  if (n->IsDir())
    return -EPERM;
  std::string name;
  Node *d = Parent(to, &name, &err);
  if (!d)
    return err;
  if (d->entries.count(name))
    return -EEXIST;
  d->entries[name] = n->ino;
  ++n->links;
  n->ctime = Now();
  Touch(d);
  return 0;
}

int ChMod(const char *path, mode_t mode, fuse_file_info *fi) {
  GATE();
  int err = 0;
  Node *n = ByHandleOrPath(path, fi, &err);
  if (!n)
    return err;
  n->mode = (n->mode & S_IFMT) | (mode & 07777);
  n->ctime = Now();
  return 0;
}

int ChOwn(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi) {
  GATE();
  int err = 0;
  Node *n = ByHandleOrPath(path, fi, &err);
  if (!n)
    return err;
  if (uid != static_cast<uid_t>(-1))
    n->uid = uid;
  if (gid != static_cast<gid_t>(-1))
    n->gid = gid;
  n->ctime = Now();
  return 0;
}

int Truncate(const char *path, off_t size, fuse_file_info *fi) {
  if (IsControl(path) || (fi && fi->fh == ControlHandle && !path))
    return 0;
  GATE();
  int err = 0;
  Node *n = ByHandleOrPath(path, fi, &err);
  if (!n)
    return err;
  if (n->IsDir())
    return -EISDIR;
  n->data.resize(size);
  Touch(n);
  return 0;
}

int UTimens(const char *path, const timespec tv[2], fuse_file_info *fi) {
  GATE();
  int err = 0;
  Node *n = ByHandleOrPath(path, fi, &err);
  if (!n)
    return err;
  const timespec now = Now();
  if (tv[0].tv_nsec != UTIME_OMIT)
    n->atime = tv[0].tv_nsec == UTIME_NOW ? now : tv[0];
  if (tv[1].tv_nsec != UTIME_OMIT)
    n->mtime = tv[1].tv_nsec == UTIME_NOW ? now : tv[1];
  n->ctime = now;
  return 0;
}

int Open(const char *path, fuse_file_info *fi) {
  if (IsControl(path)) {
    fi->fh = ControlHandle;
    fi->direct_io = 1;
    return 0;
  }
  GATE();
  int err = 0;
  Node *n = Resolve(path, &err);
  if (!n)
    return err;
  if (n->IsDir())
    return -EISDIR;
  fi->fh = n->ino;
  return 0;
}

int Create(const char *path, mode_t mode, fuse_file_info *fi) {
  GATE();
  Node *n = nullptr;
  int r = AddNode(path, S_IFREG | (mode & 07777), &n);
  if (r == 0)
    fi->fh = n->ino;
  return r;
}

std::string ControlStatus() { return "ops " + std::to_string(ops) + " cut " + (powerOff ? "1" : "0") + "\n"; }

int Read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  std::string status;
  const std::string *from = nullptr;
  if (fi->fh == ControlHandle) {
    status = ControlStatus();
    from = &status;
  } else {
    GATE();
    from = &ByIno(fi->fh)->data;
  }
  if (off >= static_cast<off_t>(from->size()))
    return 0;
  std::size_t k = std::min(size, from->size() - off);
  std::memcpy(buf, from->data() + off, k);
  return static_cast<int>(k);
}

int Control(const std::string &command) {
  unsigned long long n = 0;
  if (command == "sync" || command == "sync\n") {
    if (powerOff)
      return -EIO;
    SyncAll();
  } else if (command == "cut" || command == "cut\n") {
    if (!powerOff)
      Cut();
  } else if (std::sscanf(command.c_str(), "cutat %llu", &n) == 1 && n > 0) {
    cutAt = n;
  } else {
    return -EINVAL;
  }
  ops = 0;
  return 0;
}

int Write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  if (fi->fh == ControlHandle) {
    int r = Control(std::string(buf, size));
    return r == 0 ? static_cast<int>(size) : r;
  }
  GATE();
  Node *n = ByIno(fi->fh);
  if (n->data.size() < static_cast<std::size_t>(off) + size)
    n->data.resize(off + size);
  std::memcpy(n->data.data() + off, buf, size);
  Touch(n);
  return static_cast<int>(size);
}

int StatFs(const char *, struct statvfs *st) {
  GATE();
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = st->f_bfree = st->f_bavail = 1 << 20;
  st->f_files = st->f_ffree = st->f_favail = 1 << 20;
  st->f_namemax = 255;
  return 0;
}

int Flush(const char *, fuse_file_info *fi) {
  if (fi->fh == ControlHandle)
    return 0;
  GATE();
  return 0;
}

int Release(const char *, fuse_file_info *) { return 0; }

int FSync(const char *, int, fuse_file_info *fi) {
  if (fi->fh == ControlHandle)
    return 0;
  GATE();
  Node *n = ByIno(fi->fh);
  n->synced = n->data;
  return 0;
}

int OpenDir(const char *path, fuse_file_info *fi) {
  GATE();
  int err = 0;
  Node *n = Resolve(path, &err);
  if (!n)
    return err;
  if (!n->IsDir())
    return -ENOTDIR;
  fi->fh = n->ino;
  return 0;
}

int ReadDir(const char *, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *fi, fuse_readdir_flags) {
  GATE();
  Node *d = ByIno(fi->fh);
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto &[name, ino] : d->entries) {
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = ByIno(ino)->mode & S_IFMT;
    if (fill(buf, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)))
      break;
  }
  return 0;
}

int ReleaseDir(const char *, fuse_file_info *) { return 0; }

int FSyncDir(const char *, int, fuse_file_info *fi) {
  GATE();
  Node *d = ByIno(fi->fh);
  d->syncedEntries = d->entries;
  return 0;
}

int Access(const char *path, int) {
  if (IsControl(path))
    return 0;
  GATE();
  int err = 0;
  return Resolve(path, &err) ? 0 : err;
}

int FAllocate(const char *, int mode, off_t off, off_t len, fuse_file_info *fi) {
  GATE();
  if (mode != 0)
    return -EOPNOTSUPP;
  Node *n = ByIno(fi->fh);
  if (n->data.size() < static_cast<std::size_t>(off + len))
    n->data.resize(off + len);
  return 0;
}

int SetXAttr(const char *, const char *, const char *, size_t, int) { return -ENOTSUP; }
int GetXAttr(const char *, const char *, char *, size_t) { return -ENOTSUP; }
int ListXAttr(const char *, char *, size_t) { return 0; }
int RemoveXAttr(const char *, const char *) { return -ENOTSUP; }

struct Options {
  char *dump = nullptr;
  char *load = nullptr;
  int exchange = 0;
};

const fuse_opt OptionSpec[] = {{"--dump=%s", offsetof(Options, dump), 0},
                               {"--load=%s", offsetof(Options, load), 0},
                               {"--exchange", offsetof(Options, exchange), 1},
                               FUSE_OPT_END};

} // namespace

// libfuse keeps a copy of the mount point that it never frees; under the
// leak checker that one string would turn every clean unmount into a failure.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char *argv[]) {
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  Options opts;
  if (fuse_opt_parse(&args, &opts, OptionSpec, nullptr) != 0)
    return 1;
  if (opts.dump)
    dumpDir = opts.dump;
  exchange = opts.exchange != 0;
  Node *root = NewNode(S_IFDIR | 0755);
  if (opts.load) {
    std::map<std::pair<dev_t, ino_t>, ino_t> seen;
    if (!Load(root, opts.load, seen)) {
      std::fprintf(stderr, "powerfs: cannot load %s\n", opts.load);
      return 1;
    }
  }
  SyncAll();

  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MkNod;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = FSync;
  ops.setxattr = SetXAttr;
  ops.getxattr = GetXAttr;
  ops.listxattr = ListXAttr;
  ops.removexattr = RemoveXAttr;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FSyncDir;
  ops.access = Access;
  ops.create = Create;
  ops.utimens = UTimens;
  ops.fallocate = FAllocate;
  int r = fuse_main(args.argc, args.argv, &ops, nullptr);
  fuse_opt_free_args(&args);
  return r;
}
