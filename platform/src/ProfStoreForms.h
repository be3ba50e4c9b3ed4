// ProfStoreForms: what the two profile forms offer to ProfStore's front end.
//
// Private to ProfStore. Each form is a Profile with the same operations on
// byte-string names and values; the front end checks handles and names,
// keeps the listings and turns the fixed-capacity texts into views.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ProfStore {

/// One key in listing order, as ForEach hands it out.
using EntryFn = std::function<bool(std::string_view app, std::string_view key, std::string_view value)>;

struct Profile {
  virtual ~Profile() = default;

  /// Set by the form's open when the profile was read and may be used; a
  /// form clears it when a later read finds the file damaged.
  bool usable = false;
  /// Why the profile is unusable, when the form can say it (one line).
  std::string problem;
  /// Set by a form that can only be read; `problem` then says why.
  bool readOnly = false;

  /// The value of a key; the view lasts until the next call on the profile.
  virtual bool Lookup(std::string_view app, std::string_view key, std::string_view &value) = 0;
  /// Creates or replaces a value (names are not empty).
  virtual bool Write(std::string_view app, std::string_view key, std::string_view value) = 0;
  virtual bool RemoveKey(std::string_view app, std::string_view key) = 0;
  virtual bool RemoveApp(std::string_view app) = 0;
  /// Removes everything.
  virtual bool Clear() = 0;
  /// Names in listing order, each followed by a NUL.
  virtual bool ListApps(std::string &names) = 0;
  virtual bool ListKeys(std::string_view app, std::string &names) = 0;
  /// Every key in listing order; stops early when fn returns FALSE.
  virtual bool ForEach(const EntryFn &fn) = 0;
  /// Makes the changes durable. Called once, on a usable profile; the front
  /// end deletes the object afterwards either way.
  virtual bool Close() = 0;
};

Profile *OpenTextProfile(const std::string &path);
Profile *OpenBinaryProfile(const std::string &path);

// The text form's notation, used by the writer and by the profile tool.
void AppendName(std::string &out, std::string_view name);
void AppendQuoted(std::string &out, std::string_view value);
/// "[name]" and its line end, after a blank line unless it is the first.
void AppendAppLine(std::string &out, std::string_view name, bool first);
/// "key="value"" and its line end.
void AppendKeyLine(std::string &out, std::string_view key, std::string_view value);

/// Parses a whole text-form text (committed-length line included); when it is
/// usable, calls start and then hands out its keys in listing order. FALSE
/// when the text is not usable (nothing called) or start or fn returned FALSE.
bool ForEachInText(std::string_view text, const std::function<bool()> &start, const EntryFn &fn);

/// The test seam: TRUE when the file step about to be taken is to fail.
bool FileStepFails();

void ForgetTextCache();
void ForgetBinaryConnections();

} // namespace ProfStore
