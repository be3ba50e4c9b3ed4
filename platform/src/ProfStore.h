// ProfStore: the server's profile library.
//
// A profile holds applications; an application holds keys; a key holds a
// value of 0 or more bytes. Two forms exist: binary (".INI", an SQLite
// database) and text (".TNI"). Names are byte strings without NUL, compared
// exactly. Listing order is creation order, and replacing a value keeps its
// place. See docs/profiles.md for both file formats.
//
// OpenProfile reads the profile whole; a profile that could not be read
// completely is never written. CloseProfile makes every change durable
// before it returns and says whether that worked.
#pragma once

#include <span>

#include "Types.h"

namespace ProfStore {

struct Profile;
struct ItemList;

/// An open profile; a handle that ProfileUsable rejects must not be used
/// except for CloseProfile.
using ProfileHandle = Profile *;
/// One listing in progress.
using ItemListState = ItemList *;

/// Start-up: runs once.
void Initialise();

/// Looks in the current directory for app.TNI and app.INI. Only the first:
/// TRUE with text TRUE; only the second: TRUE with text FALSE; both: the one
/// modified later (binary when equal); neither: FALSE.
bool ChooseProfileForm(std::span<const char> app, bool &text);

/// Opens and reads the profile; the form follows from the extension (".TNI"
/// is text, anything else binary). A missing file opens as an empty profile
/// that is created on the first change.
ProfileHandle OpenProfile(std::span<const char> name);

/// TRUE when the profile was read completely and may be used.
bool ProfileUsable(ProfileHandle hini);

/// Writes every change durably (fsync) and releases the handle, which
/// becomes nullptr. FALSE when the changes could not be made durable; the
/// file then holds its contents as of the open.
bool CloseProfile(ProfileHandle &hini);

/// TRUE and the variable filled when the value exists and has exactly the
/// variable's size; FALSE and the variable unchanged otherwise.
bool ReadFixedValue(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                    std::span<CARD8> variable);

/// TRUE and the value as text when the key exists; the text ends at the
/// value's first NUL and is cut at the capacity. FALSE when it is missing.
bool ReadTextValue(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                   std::span<char> text);

/// TRUE and the value's size in bytes when the key exists.
bool ValueSize(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
               CARD32 &size);

/// TRUE when the value exists and has exactly buffer.size() bytes, which are
/// copied into buffer.
bool ReadValueBytes(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                    std::span<CARD8> buffer);

/// Stores the variable's bytes. TRUE on success.
bool WriteFixedValue(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                     std::span<const CARD8> variable);

/// Stores exactly buffer.size() bytes, replacing any earlier value in its
/// place; an empty buffer stores an empty value. TRUE on success.
bool WriteValueBytes(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                     std::span<const CARD8> buffer);

/// Removes a key; a missing key changes nothing. TRUE unless the handle is
/// unusable.
bool RemoveKey(ProfileHandle hini, std::span<const char> app, std::span<const char> key);

/// Removes an application and all its keys. TRUE unless the handle is
/// unusable.
bool RemoveApplication(ProfileHandle hini, std::span<const char> app);

/// Starts a listing: with app empty, the application names; with key empty,
/// the key names of app; with both given, the strings of that string-list
/// value. The listing is a snapshot taken now.
void StartItemList(ProfileHandle hini, std::span<const char> app, std::span<const char> key,
                   ItemListState &state);

/// The next item into text; an empty text ends the list. FALSE when the item
/// did not fit into text with its terminator (text then holds it cut).
bool NextItem(ItemListState state, std::span<char> text);

/// Releases the listing; state becomes nullptr.
void EndItemList(ItemListState &state);

} // namespace ProfStore
