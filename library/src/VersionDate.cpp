/*
 * Holds one fixed date text and gives out its leading part, cut to the size of the result, as the
 * year.
 */
#include "VersionDate.h"

#include "Strings.h"
#include "Runtime.h"

namespace VersionDate {

static bool initialised = false;

static constexpr char VersionDateText[] = "2024-02-11";

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  Runtime::RecordStartup("VersionDate");
}

FourChar year() {
  FourChar result{};
  Strings::Assign(result, VersionDateText);
  return result;
}

} // namespace VersionDate
