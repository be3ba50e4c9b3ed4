// PathNames: the parent directory, the last component and the joining of
// path names, written once for the whole program.
//
// Host paths separate their components with '/'. The program's own names
// (as the converter and the support library handle them, before they become
// host paths) may use '\' as well as '/'; the Program style takes both.
// Every function works on the text alone: nothing is looked up on the disk,
// so "." and ".." are components like any other.
#pragma once

#include <string>
#include <string_view>

namespace PathNames {

enum class Style {
  Host,    ///< '/' only
  Program, ///< '\' and '/'
};

/// TRUE when c separates components in the style.
constexpr bool IsSeparator(char c, Style style = Style::Host) {
  return c == '/' || (style == Style::Program && c == '\\');
}

/// The directory that holds the last component: everything before it, the
/// separators between the two dropped. Trailing separators do not count
/// ("a/b/" is in "a"); a name without a separator is in "."; a name right
/// below the root, and the root itself, are in the root (its first
/// character, as given). "" is in ".".
std::string Parent(std::string_view path, Style style = Style::Host);

/// The last component, without trailing separators: "b" for "a/b" and
/// "a/b/", "" for the root and for "".
std::string LastComponent(std::string_view path, Style style = Style::Host);

/// name inside dir: one separator between them ('/', or '\' in the Program
/// style), none added where dir already ends with one. An empty dir gives
/// name, an empty name gives dir, and a name that begins with a separator
/// (one from the root) stands alone.
std::string Join(std::string_view dir, std::string_view name, Style style = Style::Host);

} // namespace PathNames
