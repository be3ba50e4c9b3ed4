// Installation: builds a realistic single-domain Tolvar installation for the
// whole-conversion benchmark, and describes its shape for the test that keeps
// the generator from rotting.
//
// DIR gets the master profile (Tolvar.INI or Tolvar.TNI) and the mail root
// DIR/mail/. "$SYS" holds "MailRoot" (the absolute mail root with a trailing
// "/" and a NUL, as the server stores it), "IMAPForNewUsers" (the byte 1) and
// "Local" (a string list of five host names). In the full shape every user
// has twelve keys of 8 to 200 bytes and, except every 50th user, a mail
// directory of three folders holding 30 messages of 1 to 20 KiB in all
// (about 315 KiB a user). A Shape takes fewer: the first K keys and M
// messages, so that 100,000 users fit on a disk. Everything follows from the
// seed; each user draws from a generator of its own, so a user's data do not
// depend on how many users come before it, and a smaller shape holds the
// same first keys as the full one.
//
// Header-only, so that the test can run the generator in-process.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ProfStore.h"

namespace Installation {

inline constexpr unsigned KeysPerUser = 12;
inline constexpr std::size_t MinValue = 8;
inline constexpr std::size_t MaxValue = 200;
inline constexpr std::size_t MinMessage = 1024;
inline constexpr std::size_t MaxMessage = 20 * 1024;
/// The folders under each user's mail directory and how many messages each holds.
inline constexpr std::array<const char *, 3> Folders = {"INBOX", "Sent", "Trash"};
inline constexpr std::array<unsigned, 3> FolderMessages = {18, 8, 4};
inline constexpr unsigned MessagesPerUser = 30;

/// How much each user gets: the first `keys` of its twelve keys and
/// `messages` messages, spread over the folders in the full shape's
/// proportions.
struct Shape {
  unsigned keys = KeysPerUser;
  unsigned messages = MessagesPerUser;
};
/// What the whole-conversion benchmark uses by default: eight keys (about
/// 130 bytes of values) and two messages, about 40 KiB on disk a user.
inline constexpr Shape Small{8, 2};
/// The host names of the master's "Local" list, in stored order. None is
/// numeric, so none can be mistaken for an interface address.
inline constexpr std::array<const char *, 5> LocalNames = {"localhost", "mail", "mail.example.com",
                                                          "example.com", "smtp.example.com"};

/// Users without a mail directory: every 50th, starting with the fourth, so
/// that a handful of users already has one.
inline bool HasMail(unsigned user) { return user % 50 != 3; }

/// The master profile's file name for the form.
inline const char *MasterName(bool text) { return text ? "Tolvar.TNI" : "Tolvar.INI"; }

/// splitmix64: small, fast and good enough for test data.
class Random {
public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  /// A number from lo to hi, both included.
  std::size_t Between(std::size_t lo, std::size_t hi) { return lo + Next() % (hi - lo + 1); }
  template <typename T, std::size_t N> const T &Pick(const std::array<T, N> &a) { return a[Next() % N]; }

private:
  std::uint64_t state_;
};

namespace Detail {

inline constexpr std::array<const char *, 24> First = {
    "anna", "bert", "carla", "dieter", "emma", "felix", "greta", "hans", "ines", "jonas", "karin", "lukas",
    "maria", "nils", "olga", "paul", "rita", "sven", "tina", "uwe", "vera", "walter", "xenia", "yusuf"};
inline constexpr std::array<const char *, 20> Last = {
    "berg", "dahl", "eklund", "fischer", "gruber", "hansen", "iversen", "jung", "keller", "lund",
    "meier", "nowak", "olsen", "petersen", "quist", "richter", "schmidt", "thoma", "vogel", "weber"};
inline constexpr std::array<const char *, 32> Words = {
    "the", "meeting", "is", "moved", "to", "Thursday", "please", "send", "report", "before", "noon",
    "invoice", "attached", "regards", "server", "backup", "finished", "without", "errors", "and", "we",
    "will", "review", "budget", "next", "week", "thanks", "for", "quick", "reply", "see", "you"};

inline std::uint64_t Mix(std::uint64_t seed, std::uint64_t n) {
  Random r(seed ^ (n * 0xD6E8FEB86659FD93ULL));
  return r.Next();
}

inline std::string Capital(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z')
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

/// Words until the text has exactly `size` characters.
inline std::string Prose(Random &r, std::size_t size) {
  std::string s;
  while (s.size() < size) {
    if (!s.empty())
      s += (r.Next() % 9 == 0) ? "\r\n" : " ";
    s += r.Pick(Words);
  }
  s.resize(size);
  return s;
}

inline std::string Binary(Random &r, std::size_t size) {
  std::string s(size, '\0');
  for (char &c : s)
    c = static_cast<char>(r.Next() & 0xFF);
  return s;
}

/// A 64-bit number as the server stores it: high half, then low half, each
/// in the machine's byte order.
inline std::string Card64(std::uint64_t v) {
  std::uint32_t halves[2] = {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
  return std::string(reinterpret_cast<const char *>(halves), sizeof halves);
}

inline std::string Z(std::string s) { return s + '\0'; }

inline std::span<const CARD8> Bytes(const std::string &s) {
  return {reinterpret_cast<const CARD8 *>(s.data()), s.size()};
}

} // namespace Detail

/// The user name of user number `user` (counted from 0): unique, since it
/// ends in the number and the rest has no digits.
namespace Detail {

/// The first and last name behind user number `user`.
inline std::pair<std::string, std::string> Person(std::uint64_t seed, unsigned user) {
  Random r(Mix(seed, user));
  std::string first = r.Pick(First);
  return {first, r.Pick(Last)};
}

} // namespace Detail

inline std::string UserName(std::uint64_t seed, unsigned user) {
  auto [first, last] = Detail::Person(seed, user);
  return first + "." + last + std::to_string(user);
}

/// The twelve keys of a user, in the order they are written.
inline std::vector<std::pair<std::string, std::string>> UserKeys(std::uint64_t seed, unsigned user) {
  using namespace Detail;
  Random r(Mix(seed, user) ^ 0x5A5A5A5A5A5A5A5AULL);
  auto [first, last] = Person(seed, user);
  std::string password;
  for (std::size_t n = r.Between(8, 23); n > 0; --n)
    password += "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#%&"[r.Next() % 61];
  std::string aliases;
  for (std::size_t n = r.Between(1, 4); n > 0; --n)
    aliases += Z(first.substr(0, 1 + r.Next() % first.size()) + "." + last);
  aliases += '\0';
  char login[32];
  std::snprintf(login, sizeof login, "20%02u-%02u-%02u %02u:%02u:%02u", unsigned(r.Between(18, 25)),
                unsigned(r.Between(1, 12)), unsigned(r.Between(1, 28)), unsigned(r.Between(0, 23)),
                unsigned(r.Between(0, 59)), unsigned(r.Between(0, 59)));
  std::uint64_t quota = std::uint64_t(r.Between(50, 2000)) << 20;
  return {
      {"Password", Z(password)},
      {"Flags", Binary(r, 8)},
      {"ForwardTo", Z(first + "." + last + "@forward.example.net")},
      {"RealName", Z(Capital(first) + " " + Capital(last))},
      {"Quota", Card64(quota)},
      {"QuotaUsed", Card64(quota / 100 * r.Between(0, 99))},
      {"LastLogin", Z(login)},
      {"Aliases", aliases},
      {"MessageLimits", Binary(r, 16)},
      {"Signature", Z("-- \r\n" + Capital(first) + " " + Capital(last) + "\r\n\"" +
                      Prose(r, r.Between(20, 150)) + "\"")},
      {"Filter", Z("if header \"Subject\" contains \"" + Prose(r, r.Between(4, 30)) + "\" then move \\Trash\\")},
      {"AutoReply", Z(Prose(r, r.Between(7, 199)))},
  };
}

/// The "Local" value: each name with its NUL, and one more NUL.
inline std::string LocalValue() {
  std::string v;
  for (const char *name : LocalNames)
    v += Detail::Z(name);
  return v + '\0';
}

namespace Detail {

/// How many of `messages` messages go to folder `f`: message m stands where
/// message m * 30 / messages stands in the full shape.
inline unsigned MessagesIn(std::size_t f, unsigned messages) {
  unsigned before = 0, count = 0;
  for (std::size_t g = 0; g < f; ++g)
    before += FolderMessages[g];
  for (unsigned m = 0; m < messages; ++m) {
    unsigned at = m * MessagesPerUser / messages;
    count += at >= before && at < before + FolderMessages[f];
  }
  return count;
}

/// Writes one user's mail tree under `home`. "" or a message.
inline std::string WriteMail(std::uint64_t seed, unsigned user, const std::filesystem::path &home,
                             const std::string &name, const std::string &body, unsigned messages) {
  std::error_code ec;
  Random r(Mix(seed, user) ^ 0xA5A5A5A5A5A5A5A5ULL);
  unsigned number = 0;
  for (std::size_t f = 0; f < Folders.size(); ++f) {
    std::filesystem::path folder = home / Folders[f];
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return folder.string() + ": " + ec.message();
    for (unsigned m = 0, count = MessagesIn(f, messages); m < count; ++m) {
      char file[16];
      std::snprintf(file, sizeof file, "%08X.MSG", ++number);
      std::size_t size = r.Between(MinMessage, MaxMessage);
      char header[256];
      int h = std::snprintf(header, sizeof header,
                            "From: %s.%s@partner.example.org\r\nTo: %s@example.com\r\n"
                            "Subject: %s %u\r\nMessage-ID: <%llx@partner.example.org>\r\n\r\n",
                            r.Pick(First), r.Pick(Last), name.c_str(), r.Pick(Words), number,
                            static_cast<unsigned long long>(r.Next()));
      std::size_t headerSize = std::min({static_cast<std::size_t>(h), sizeof header - 1, size});
      std::size_t offset = r.Next() % (body.size() - MaxMessage);
      std::string path = (folder / file).string();
      std::FILE *out = std::fopen(path.c_str(), "wb");
      if (!out)
        return path + ": cannot create";
      bool ok = std::fwrite(header, 1, headerSize, out) == headerSize &&
                std::fwrite(body.data() + offset, 1, size - headerSize, out) == size - headerSize;
      ok = (std::fclose(out) == 0) && ok;
      if (!ok)
        return path + ": cannot write";
    }
  }
  return "";
}

inline bool WriteAll(ProfStore::ProfileHandle hini, const std::string &app,
                     const std::vector<std::pair<std::string, std::string>> &keys,
                     std::size_t count = KeysPerUser) {
  for (std::size_t k = 0; k < keys.size() && k < count; ++k)
    if (!ProfStore::WriteValueBytes(hini, app, keys[k].first, Bytes(keys[k].second)))
      return false;
  return true;
}

} // namespace Detail

/// Where "$SYS" sits in the master profile's listing order: before every
/// user, after the first half of them, or after all of them. A real master
/// may hold it anywhere, and the conversion's cost must not depend on it.
enum class SysAt { First, Middle, Last };

/// The users that come before "$SYS".
inline unsigned UsersBeforeSys(unsigned users, SysAt at) {
  return at == SysAt::First ? 0 : at == SysAt::Middle ? users / 2 : users;
}

/// Generates the installation in `dir`, which must be missing or empty: the
/// whole profile in one open and close, then the mail trees. "" on success,
/// else what went wrong.
inline std::string Make(const std::filesystem::path &dir, unsigned users, bool text, std::uint64_t seed,
                        SysAt sysAt = SysAt::First, Shape shape = {}) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return dir.string() + ": " + ec.message();
  if (!fs::is_empty(dir, ec))
    return dir.string() + ": not empty";
  fs::path mail = fs::absolute(dir, ec).lexically_normal() / "mail";
  fs::create_directory(mail, ec);
  if (ec)
    return mail.string() + ": " + ec.message();

  std::string profile = (dir / MasterName(text)).string();
  ProfStore::ProfileHandle hini = ProfStore::OpenProfile(profile);
  if (!ProfStore::ProfileUsable(hini)) {
    ProfStore::CloseProfile(hini);
    return profile + ": cannot open";
  }
  const CARD8 one[1] = {1};
  const unsigned before = UsersBeforeSys(users, sysAt);
  bool ok = true;
  for (unsigned u = 0; ok && u < before; ++u)
    ok = Detail::WriteAll(hini, UserName(seed, u), UserKeys(seed, u), shape.keys);
  ok = ok && Detail::WriteAll(hini, "$SYS", {{"MailRoot", Detail::Z(mail.string() + "/")}}) &&
       ProfStore::WriteFixedValue(hini, "$SYS", "IMAPForNewUsers", one) &&
       Detail::WriteAll(hini, "$SYS", {{"Local", LocalValue()}});
  for (unsigned u = before; ok && u < users; ++u)
    ok = Detail::WriteAll(hini, UserName(seed, u), UserKeys(seed, u), shape.keys);
  ok = ProfStore::CloseProfile(hini) && ok;
  if (!ok)
    return profile + ": cannot write";

  // One pool of prose that every message takes a slice of.
  Random r(seed);
  std::string body = Detail::Prose(r, 2 * MaxMessage + 4096);
  for (unsigned u = 0; u < users; ++u) {
    if (!HasMail(u))
      continue;
    std::string name = UserName(seed, u);
    std::string error = Detail::WriteMail(seed, u, mail / name, name, body, shape.messages);
    if (!error.empty())
      return error;
  }
  return "";
}

} // namespace Installation
