// Small helpers for the store's suites: a value put and got as a string, a
// listing as strings, and the reason a handle is unusable.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

/// A listing (see StartItemList) as strings; every item must fit.
inline std::vector<std::string> Items(ProfStore::ProfileHandle h, const std::string &app = "",
                                      const std::string &key = "") {
  ProfStore::ItemListState state = nullptr;
  ProfStore::StartItemList(h, app, key, state);
  std::vector<std::string> items;
  std::array<char, 256> text{};
  for (;;) {
    EXPECT_TRUE(ProfStore::NextItem(state, text));
    if (text[0] == '\0')
      break;
    items.push_back(Strings::ToStd(text));
  }
  ProfStore::EndItemList(state);
  EXPECT_EQ(state, nullptr);
  return items;
}

/// ProfileProblem's text, "" when it names none.
inline std::string Problem(ProfStore::ProfileHandle h) {
  std::array<char, 512> text{};
  return ProfStore::ProfileProblem(h, text) ? Strings::ToStd(text) : "";
}

} // namespace TestSupport
