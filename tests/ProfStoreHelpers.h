// Small helpers for the store's suites: a value put and got as a string, and
// the reason a handle is unusable.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "ProfStore.h"
#include "Strings.h"

namespace TestSupport {

/// Stores the bytes of `value`; FALSE when the store refused.
inline bool Put(ProfStore::ProfileHandle h, const std::string &app, const std::string &key,
                const std::string &value) {
  return ProfStore::WriteValueBytes(h, app, key, {reinterpret_cast<const CARD8 *>(value.data()), value.size()});
}

/// The value's bytes, or nothing when the key is missing or does not read.
inline std::optional<std::string> Get(ProfStore::ProfileHandle h, const std::string &app, const std::string &key) {
  CARD32 size = 0;
  if (!ProfStore::ValueSize(h, app, key, size))
    return std::nullopt;
  std::string v(size, '\0');
  if (!ProfStore::ReadValueBytes(h, app, key, {reinterpret_cast<CARD8 *>(v.data()), v.size()}))
    return std::nullopt;
  return v;
}

/// ProfileProblem's text, "" when it names none.
inline std::string Problem(ProfStore::ProfileHandle h) {
  std::array<char, 512> text{};
  return ProfStore::ProfileProblem(h, text) ? Strings::ToStd(text) : "";
}

} // namespace TestSupport
