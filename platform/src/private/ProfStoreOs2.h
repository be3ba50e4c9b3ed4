// ProfStoreOs2: profiles in OS/2's own binary layout.
//
// Private to ProfStore. An installation copied from OS/2 brings its profiles
// in that layout; the store reads them (read-only, so that an operator
// imports them before anything changes) and the profile tool imports and
// exports them. The parser and the writer are pure functions on byte
// images; the read-only profile is a form below the front end, and the
// import and export (ProfStoreOs2Transfer.cpp) an operation above it.
// docs/profiles.md describes the layout and the checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Types.h"

namespace ProfStore {

struct Profile;

/// One key of an OS/2-layout image. The views point into the image parsed
/// (or into whatever the caller built them from).
struct Os2Entry {
  std::string_view app, key, value;
};

/// TRUE when the image begins with the layout's signature (four 0xFF bytes).
/// No profile of the store's own forms can begin that way.
bool HasOs2Signature(std::string_view image);

/// How far the names and values of an image may go past its own size
/// (records that share their bytes) before the image is refused: 64 MiB.
constexpr std::uint64_t Os2Slack = std::uint64_t{64} << 20;

/// Reads an image into its keys in listing order (applications in chain
/// order, each one's keys in chain order; an application met twice is one
/// application, as in the text form). FALSE, with one line saying what and
/// where, when the image breaks any rule of the layout, holds something
/// the store cannot hold (an empty name), or its names and values add up to
/// more than its size plus Os2Slack; entries are then left empty.
bool ParseOs2Image(std::string_view image, std::vector<Os2Entry> &entries, std::string &problem);

/// Lays the keys out as an image: header, then each application's record
/// and name followed by its keys' records, names and values. Keys of one
/// application need not be adjacent. FALSE, with the reason, when a name is
/// empty, holds a NUL or exceeds 65,534 bytes, a value exceeds 65,535, or
/// the image would not fit its 32-bit offsets.
bool MakeOs2Image(std::span<const Os2Entry> entries, std::string &image, std::string &problem);

/// Opens the file as a read-only profile when it is a regular file that
/// begins with the signature; nullptr otherwise (missing, empty, not a
/// regular file, another form), so that the caller opens it as usual.
/// `shown` is the name as the caller gave it, for the messages. A file that
/// breaks a rule of the layout gives an unusable profile whose problem
/// says why.
Profile *OpenOs2Profile(const std::string &path, std::string_view shown);

/// Test seam: the next import kills its own process (SIGKILL) right after
/// step n (1 imported copy written, 2 verified and synced, 3 original kept
/// under its .os2 name, 4 that name synced, 5 copy renamed over the
/// profile); 0 switches this off.
void TestKillImportAfter(CARD32 step);

} // namespace ProfStore
