// FileOps: files as channels, directory search, file and directory management.
#pragma once

#include <array>
#include <span>

#include "Arith64.h"
#include "Types.h"

namespace FileOps {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

/// An open file: the system's file handle itself.
using ChannelId = CARD32;
/// What every failed open returns.
inline constexpr ChannelId InvalidChannel = 0xFFFFFFFF;
/// A file name inside the file layer.
using FilenameString = std::array<char, 256>;

// ---- Channels, opening and positions ----

/// Creates a new, empty file for reading and writing; InvalidChannel if it
/// already exists or cannot be created.
ChannelId OpenNewFile(std::span<const char> name, bool binary);

/// Closes the channel.
void CloseFile(ChannelId cid);

// ---- Reading and formatted writing ----

// ---- File and directory management ----

/// Moves a whole directory tree; TRUE when every move that was attempted
/// succeeded.
bool MoveDirectory(std::span<const char> srcdir, std::span<const char> dstdir);

// ---- Directory search and program location ----

// ---- Existence tests, directory creation and removal ----

/// TRUE when a file or directory of that name exists; one trailing "\" or
/// "/" is ignored.
bool Exists(std::span<const char> name);

/// Creates the directory unless a file or directory of that name exists.
void CreateDir(std::span<const char> name);

/// Removes an empty directory.
void DeleteDir(std::span<const char> name);

/// Removes a file.
void DeleteFile(std::span<const char> name);

} // namespace FileOps
