// DosCallsSearch: DosFindFirst, DosFindNext and DosFindClose.
//
// A search reads and sorts the matching names at its start and examines each
// entry only when it is delivered, so a name removed meanwhile is skipped.
// Its state lives in a table keyed by the search handle.
#include "DosCalls.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <vector>

#include "DosCallsPrivate.h"
#include "Runtime.h"

namespace DosCalls {

namespace {

// Carries one search from DosFindFirst to DosFindClose. The attribute and level given at the start
// stay in force, so DosFindNext takes neither.
struct Search {
  std::string dir;                // with a trailing "/" unless empty (the current directory)
  std::vector<std::string> names; // the matching names, sorted
  // Index of the next name to examine, not of the last one delivered; an entry that did not fit
  // stays at this position.
  std::size_t next = 0;
  CARD32 attribute = 0;
  CARD32 level = 0;
};

std::mutex searchesMutex;
std::map<HDIR, Search> searches;
HDIR nextSearch = 2;

// Matches the whole name, with case significant, and on a mismatch goes back only to the latest
// '*', letting it take one more character. For "a*c" against "abcc", the star first takes "b", the
// first 'c' matches too early, so mark moves on and the star takes "bc" before the last 'c'
// matches.
bool Match(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  // The name is used up, so what is left of the pattern may only be stars, which match nothing
  // here.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// The low byte lists the bits an entry may have, the next byte those it must have. A required bit
// has to be allowed as well: 0x1010 selects only directories, while 0x1000 selects nothing, since
// a directory fails the first test and everything else the second.
bool Selected(CARD32 attr, CARD32 attribute) {
  CARD32 allowed = attribute & AttrBits;
  CARD32 required = (attribute >> 8) & AttrBits;
  return (attr & ~allowed & AttrBits) == 0 && (attr & required) == required;
}

// Fills one record; only its header, the name and the terminator are written.
template <class Record> CARD32 Fill(void *buffer, const FileInfo &info, const std::string &name) {
  Record r;
  constexpr std::size_t header = offsetof(Record, achName);
  // Clears padding and any header field not set below, so that no stray stack bytes reach the
  // caller's buffer.
  std::memset(&r, 0, header);
  r.fdateCreation = info.fdateCreation;
  r.ftimeCreation = info.ftimeCreation;
  r.fdateLastAccess = info.fdateLastAccess;
  r.ftimeLastAccess = info.ftimeLastAccess;
  r.fdateLastWrite = info.fdateLastWrite;
  r.ftimeLastWrite = info.ftimeLastWrite;
  if constexpr (std::is_same_v<Record, FILEFINDBUF4>) {
    r.cbFile = Saturate32(info.cbFile);
    r.cbFileAlloc = Saturate32(info.cbFileAlloc);
  } else {
    r.cbFile = Split(info.cbFile);
    r.cbFileAlloc = Split(info.cbFileAlloc);
  }
  r.attrFile = info.attrFile;
  r.cbList = info.cbList;
  // The length leaves out the terminator, which the copy and the returned size include.
  r.cchName = static_cast<CARD8>(name.size());
  auto *out = static_cast<char *>(buffer);
  std::memcpy(out, &r, header);
  std::memcpy(out + header, name.c_str(), name.size() + 1);
  return static_cast<CARD32>(header + name.size() + 1);
}

// Must agree with the size Fill writes for the same level. It is the exact need, not sizeof the
// record, so a short name fits a buffer smaller than the full structure.
std::size_t RecordRoom(CARD32 level, const std::string &name) {
  std::size_t header = level == FIL_QUERYEASIZE ? offsetof(FILEFINDBUF4, achName) : offsetof(FILEFINDBUF4L, achName);
  return header + name.size() + 1;
}

// The next selected entry into the buffer; the search moves past it only when
// it fitted.
APIRET Deliver(Search &s, void *findbuf, CARD32 cbBuf) {
  while (s.next < s.names.size()) {
    const std::string &name = s.names[s.next];
    std::string path = s.dir + name;
    struct statx st;
    if (StatxPath(path, st) != 0) {
      ++s.next; // gone since the search started
      continue;
    }
    CARD32 stored = S_ISLNK(st.stx_mode) ? 0 : StoredBitsOfPath(path);
    FileInfo info = InfoOf(st, name, stored);
    if (!Selected(info.attrFile, s.attribute)) {
      ++s.next;
      continue;
    }
    // Checked before anything is written and without advancing, so DosFindNext can be called again
    // with a larger buffer for the same entry.
    if (RecordRoom(s.level, name) > cbBuf)
      return ERROR_BUFFER_OVERFLOW;
    info.cbList = EaListSize(path);
    if (s.level == FIL_QUERYEASIZE)
      Fill<FILEFINDBUF4>(findbuf, info, name);
    else
      Fill<FILEFINDBUF4L>(findbuf, info, name);
    ++s.next;
    return NO_ERROR;
  }
  return ERROR_NO_MORE_FILES;
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

} // namespace

APIRET DosFindFirst(std::span<const char> mask, HDIR &hdir, CARD32 attribute, void *findbuf, CARD32 cbBuf,
                    CARD32 &count, CARD32 level) {
  if (level != FIL_QUERYEASIZE && level != FIL_QUERYEASIZEL)
    return ERROR_INVALID_LEVEL;
  // On input count is only tested for zero; however many entries are asked for, at most one is
  // delivered.
  if (count == 0 || findbuf == nullptr)
    return ERROR_INVALID_PARAMETER;
  std::string path = Runtime::HostPath(mask);
  Search s;
  s.attribute = attribute;
  s.level = level;
  // The mask "a/b*.c" splits into the directory "a/" and the pattern "b*.c"; wildcards count only
  // in the last part.
  std::size_t slash = path.rfind('/');
  std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos)
    s.dir = path.substr(0, slash + 1);
  if (pattern.empty()) {
    count = 0;
    return ERROR_NO_MORE_FILES;
  }
  if (!HasWildcard(pattern)) {
    // Whether the name exists is found out by Deliver, so a missing file gives
    // ERROR_NO_MORE_FILES.
    s.names.push_back(pattern); // one name: no need to read the directory
  } else {
    DIR *d = ::opendir(s.dir.empty() ? "." : s.dir.c_str());
    if (!d) {
      count = 0;
      return ErrorFromErrno(errno);
    }
    while (struct dirent *e = ::readdir(d))
      if (Match(pattern, e->d_name))
        s.names.emplace_back(e->d_name);
    ::closedir(d);
    // readdir promises no order; sorting makes the sequence of results repeatable.
    std::sort(s.names.begin(), s.names.end());
  }
  // The first entry is delivered before a handle is assigned, so a search that finds nothing
  // leaves the table and hdir untouched.
  APIRET rc = Deliver(s, findbuf, cbBuf);
  if (rc != NO_ERROR) {
    count = 0;
    return rc;
  }
  std::lock_guard<std::mutex> lock(searchesMutex);
  HDIR handle = hdir;
  if (handle == HDIR_CREATE) {
    // Passes over the reserved values and the handles still in use, which matters once the counter
    // has wrapped or a caller has chosen a handle.
    while (nextSearch == HDIR_CREATE || nextSearch < 2 || searches.count(nextSearch))
      ++nextSearch;
    handle = nextSearch++;
  } else if (handle != HDIR_SYSTEM && searches.count(handle) == 0) {
    count = 0;
    return ERROR_INVALID_HANDLE;
  }
  // A search already stored under this handle is replaced, and only now that the new one has
  // succeeded.
  searches[handle] = std::move(s);
  hdir = handle;
  count = 1;
  return NO_ERROR;
}

APIRET DosFindNext(HDIR hdir, void *findbuf, CARD32 cbBuf, CARD32 &count) {
  if (count == 0 || findbuf == nullptr)
    return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock(searchesMutex);
  auto it = searches.find(hdir);
  if (it == searches.end())
    return ERROR_INVALID_HANDLE;
  Search s = std::move(it->second);
  lock.unlock(); // the file system is asked without the table's lock
  APIRET rc = Deliver(s, findbuf, cbBuf);
  lock.lock();
  searches[hdir] = std::move(s);
  // Reaching the end does not remove the search; its handle stays in the table until DosFindClose.
  count = rc == NO_ERROR ? 1 : 0;
  return rc;
}

APIRET DosFindClose(HDIR hdir) {
  std::lock_guard<std::mutex> lock(searchesMutex);
  return searches.erase(hdir) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

} // namespace DosCalls
