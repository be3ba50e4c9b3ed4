// The rules on names and paths that every step of the conversion asks: the
// domain name, the user names that can name a mail directory, the joins.
#include "KestrinPrivate.h"

#include "FileOps.h"
#include "MiscFuncs.h"
#include "Runtime.h"
#include "Strings.h"

namespace Kestrin {

bool Join(std::span<char> dst, Text a, Text b, Text c) {
  Strings::Assign(dst, a);
  Strings::Append(dst, b);
  Strings::Append(dst, c);
  return Strings::Length(dst) < dst.size() &&
         Strings::Length(dst) == Strings::Length(a) + Strings::Length(b) + Strings::Length(c);
}

static bool AsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Such a name is one directory under the mail root, never ".", ".." or a
// path, and "Domains" still has room for its two NULs.
bool ValidDomainName(Text name, std::span<char> why) {
  auto say = [&](Text reason) {
    Strings::Assign(why, reason);
    return false;
  };
  CARD32 len = Strings::Length(name);
  if (len == 0)
    return say("the name is empty");
  if (len > 254)
    return say("the name is longer than 254 characters");
  CARD32 label = 0;
  char previous = '.';
  for (char c : Strings::View(name)) {
    if (c == '.') {
      if (label == 0)
        return say("a label is empty (a dot at the start, or two dots in a row)");
      if (previous == '-')
        return say("a label ends with a hyphen");
      label = 0;
    } else if (AsciiLetterOrDigit(c) || (c == '-' && label > 0)) {
      if (++label > 63)
        return say("a label is longer than 63 characters");
    } else if (c == '-') {
      return say("a label begins with a hyphen");
    } else {
      return say("only ASCII letters, digits, hyphens and dots may be used");
    }
    previous = c;
  }
  if (label == 0)
    return say("a label is empty (a dot at the end)");
  if (previous == '-')
    return say("a label ends with a hyphen");
  return true;
}

// A directory named like the domain profile, or like the files its form
// keeps beside it (an SQLite journal, say), would make the profile unusable.
bool SafeMailName(Text name, Text profileName) {
  if (Strings::Length(name) == 0 || Strings::Equal(name, ".") || Strings::Equal(name, ".."))
    return false;
  if (Strings::Pos("/", name) != Strings::NotFound || Strings::Pos("\\", name) != Strings::NotFound)
    return false;
  return Strings::Pos(profileName, name) != 0;
}

bool SameTextIgnoringCase(Text a, Text b) {
  UserName x{}, y{};
  Strings::Assign(x, a);
  Strings::Assign(y, b);
  Strings::Caps(x);
  Strings::Caps(y);
  return Strings::Equal(x, y);
}

bool IsDirectory(Text name) {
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
  return Join(dot, name, separator ? Text(".") : Text("\\.")) && FileOps::FileExists(dot, isDir) && isDir;
}

// "inner/.." is climbed to the root, so links count as the system resolves
// them.
bool LiesInside(Text inner, Text outer) {
  FilenameString at{}, up{};
  if (!Join(at, inner, "\\.."))
    return false;
  for (CARD32 depth = 0; depth < 128; ++depth) {
    if (Runtime::SameFile(at, outer))
      return true;
    if (!Join(up, at, "\\..") || Runtime::SameFile(up, at))
      return false; // the root
    Strings::Assign(at, up);
  }
  return false;
}

bool IsLinkToDirectory(Text name) {
  FilenameString copy{};
  Strings::Assign(copy, name);
  CARD32 len = Strings::Length(copy);
  if (len > 1 && (copy[len - 1] == '\\' || copy[len - 1] == '/'))
    copy[len - 1] = '\0';
  bool isDir = false;
  return FileOps::FileExists(copy, isDir) && !isDir && IsDirectory(name);
}

void AppendCount(std::span<char> line, CARD32 n, Text one, Text many) {
  MiscFuncs::AppendCard(n, line);
  Strings::Append(line, " ");
  Strings::Append(line, n == 1 ? one : many);
}

std::string Shown(Text text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : Strings::View(text)) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

void ParentDirectory(Text path, std::span<char> parent) {
  Strings::Assign(parent, path);
  CARD32 len = Strings::Length(parent);
  if (len > 1 && (parent[len - 1] == '\\' || parent[len - 1] == '/'))
    --len;
  while (len > 0 && parent[len - 1] != '\\' && parent[len - 1] != '/')
    --len;
  if (len == 0) {
    Strings::Assign(parent, ".");
    return;
  }
  parent[len] = '\0';
}

/// How many users commit together. A batch costs one rewrite of each
/// profile and a few syncs whatever its size, so batches are a fixed share
/// of the users: the work stays linear in the users wherever they sit in
/// the master, and a kill costs at most one batch's work again. A batch
/// also ends once its entries reach BatchBytes (see KestrinPrivate.h), so
/// that what a batch holds in memory stays bounded however large the
/// values are; a single user larger than that still moves whole, alone.
CARD32 BatchSize(CARD32 usercount) {
  constexpr CARD32 Shares = 8, Least = 32;
  CARD32 share = (usercount + Shares - 1) / Shares;
  return share < Least ? Least : share;
}

} // namespace Kestrin
