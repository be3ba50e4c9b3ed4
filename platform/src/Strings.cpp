/*
 * Reads and edits texts that end at a NUL or fill their array completely. Length finds that end
 * and View wraps the prefix, so comparing and searching ignore bytes left behind the NUL. Assign,
 * Append, Insert and Delete move bytes within the capacity, then set the new end through
 * Terminate.
 */
#include "Strings.h"

#include <algorithm>
#include <cstring>

namespace Strings {

// An empty span may carry a null pointer, which the C library's memory
// functions must never see, even with a size of 0.

CARD32 Length(std::span<const char> s) {
  if (s.empty())
    return 0;
  const void *nul = std::memchr(s.data(), 0, s.size());
  return nul ? static_cast<CARD32>(static_cast<const char *>(nul) - s.data())
             : static_cast<CARD32>(s.size());
}

std::string_view View(std::span<const char> s) { return {s.data(), Length(s)}; }

std::string ToStd(std::span<const char> s) { return std::string(View(s)); }

// A text that fills its array has at == s.size() and stays without a terminator; writing one would
// overrun the array.
static void Terminate(std::span<char> s, std::size_t at) {
  if (at < s.size())
    s[at] = '\0';
}

static void AssignView(std::span<char> dst, std::string_view src) {
  std::size_t n = std::min(src.size(), dst.size());
  // Source and destination may overlap when a text is assigned to itself.
  if (n > 0)
    std::memmove(dst.data(), src.data(), n);
  Terminate(dst, n);
}

void Assign(std::span<char> dst, std::span<const char> src) { AssignView(dst, View(src)); }

static void AppendView(std::span<char> dst, std::string_view src) {
  std::size_t len = Length(dst);
  // Length never exceeds dst.size(), so the subtraction cannot wrap: with "abcdef" in 8 bytes,
  // appending "xyz" copies only "xy".
  std::size_t n = std::min(src.size(), dst.size() - len);
  if (n > 0)
    std::memmove(dst.data() + len, src.data(), n);
  Terminate(dst, len + n);
}

void Append(std::span<char> dst, std::span<const char> src) { AppendView(dst, View(src)); }

bool Equal(std::span<const char> a, std::span<const char> b) { return View(a) == View(b); }

int Compare(std::span<const char> a, std::span<const char> b) {
  std::string_view x = View(a), y = View(b);
  std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Plain char may be signed, which would sort codes from 0x80 up before ASCII.
    auto cx = static_cast<unsigned char>(x[i]), cy = static_cast<unsigned char>(y[i]);
    if (cx != cy)
      return cx < cy ? -1 : 1;
  }
  if (x.size() == y.size())
    return 0;
  return x.size() < y.size() ? -1 : 1;
}

void Delete(std::span<char> s, CARD32 pos, CARD32 count) {
  std::size_t len = Length(s);
  if (pos >= len || count == 0)
    return;
  // Clamping keeps the move inside the text: "abcdef" with pos 2 and count 9 gives n = 4 and
  // leaves "ab".
  std::size_t n = std::min<std::size_t>(count, len - pos);
  std::memmove(s.data() + pos, s.data() + pos + n, len - pos - n);
  Terminate(s, len - n);
}

void Insert(std::span<char> s, std::span<const char> src, CARD32 pos) {
  // Building the result in a copy lets src overlap s, which changes only in the final assignment.
  std::string text = ToStd(s);
  std::string_view add = View(src);
  std::size_t at = std::min<std::size_t>(pos, text.size());
  text.insert(at, add);
  AssignView(s, text);
}

CARD32 Pos(std::span<const char> pattern, std::span<const char> s, CARD32 start) {
  std::string_view hay = View(s), needle = View(pattern);
  if (start > hay.size())
    return NotFound;
  std::size_t at = hay.find(needle, start);
  return at == std::string_view::npos ? NotFound : static_cast<CARD32>(at);
}

void Caps(std::span<char> s) {
  std::size_t len = Length(s);
  for (std::size_t i = 0; i < len; ++i)
    if (s[i] >= 'a' && s[i] <= 'z')
      s[i] = static_cast<char>(s[i] - 'a' + 'A');
}

} // namespace Strings
