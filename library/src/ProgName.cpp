/*
 * Builds the program's name and version in a local buffer and copies the result into the caller's
 * span.
 */
#include "ProgName.h"

#include <array>

#include "Strings.h"
#include "VersionDate.h"
#include "Runtime.h"

namespace ProgName {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  VersionDate::Initialise();
  Runtime::RecordStartup("ProgName");
}

void GetProgramName(std::span<char> Version) {
  // The joined text has 16 characters, so it fits here whole; only the final copy can cut it.
  std::array<char, 32> buffer{};
  Strings::Assign(buffer, "Tolvar ");
  Strings::Append(buffer, "2.87-0011");
  Strings::Assign(Version, buffer);
}

} // namespace ProgName
