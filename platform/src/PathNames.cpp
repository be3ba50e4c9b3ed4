#include "PathNames.h"

namespace PathNames {
namespace {

/// The length of path without its trailing separators; a path made of
/// separators alone keeps its first one (the root).
std::size_t TrimmedLength(std::string_view path, Style style) {
  std::size_t end = path.size();
  while (end > 1 && IsSeparator(path[end - 1], style))
    --end;
  return end;
}

/// Where the last component of path[0, end) begins.
std::size_t ComponentStart(std::string_view path, std::size_t end, Style style) {
  std::size_t start = end;
  while (start > 0 && !IsSeparator(path[start - 1], style))
    --start;
  return start;
}

} // namespace

std::string Parent(std::string_view path, Style style) {
  std::size_t end = TrimmedLength(path, style);
  if (end == 1 && IsSeparator(path[0], style))
    return std::string(path.substr(0, 1));
  std::size_t start = ComponentStart(path, end, style);
  if (start == 0)
    return ".";
  // The separators before the component go with it; all of them means the
  // component hangs from the root.
  std::size_t cut = start;
  while (cut > 0 && IsSeparator(path[cut - 1], style))
    --cut;
  return std::string(path.substr(0, cut == 0 ? 1 : cut));
}

std::string LastComponent(std::string_view path, Style style) {
  std::size_t end = TrimmedLength(path, style);
  std::size_t start = ComponentStart(path, end, style);
  return std::string(path.substr(start, end - start));
}

std::string Join(std::string_view dir, std::string_view name, Style style) {
  if (dir.empty() || (!name.empty() && IsSeparator(name[0], style)))
    return std::string(name);
  std::string out(dir);
  if (name.empty())
    return out;
  if (!IsSeparator(out.back(), style))
    out.push_back(style == Style::Program ? '\\' : '/');
  out.append(name);
  return out;
}

} // namespace PathNames
