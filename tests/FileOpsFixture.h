// Shared set-up of the file-layer suites: a fresh current directory with the
// drives "C:" and "D:" as directories in it, and a way to run a case in a
// child process (for limits and dropped privileges that must not leak).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <linux/capability.h>
#include <string>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DosCalls.h"
#include "FileOps.h"
#include "TestSupport.h"

namespace FileOpsTesting {

namespace fs = std::filesystem;

inline std::uint64_t Value(CARD64API p) { return (static_cast<std::uint64_t>(p.high) << 32) | p.low; }
inline std::uint64_t Value(CARD64 p) { return (static_cast<std::uint64_t>(p.high) << 32) | p.low; }
inline CARD64API Api(std::uint64_t v) { return CARD64API{static_cast<CARD32>(v), static_cast<CARD32>(v >> 32)}; }
inline CARD64 Lib(std::uint64_t v) { return CARD64{static_cast<CARD32>(v >> 32), static_cast<CARD32>(v)}; }

inline bool IsRoot() { return ::geteuid() == 0; }

/// Runs body in a forked child (with a time limit) and gives its exit code;
/// the body's result is the code, so the parent can assert on it.
inline int InChild(const std::function<int()> &body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// In a child: give up every capability, so that permission bits hold even
/// for root.
inline int DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return static_cast<int>(::syscall(SYS_capset, &header, data));
}

/// A tmpfs mounted at a path while the object lives (root only).
class TmpfsMount {
public:
  explicit TmpfsMount(const fs::path &at, const std::string &options = "size=64m") : at_(at) {
    if (!IsRoot())
      return;
    fs::create_directories(at_);
    ok_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (ok_)
      ::umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount &) = delete;
  TmpfsMount &operator=(const TmpfsMount &) = delete;
  bool ok() const { return ok_; }

private:
  fs::path at_;
  bool ok_ = false;
};

/// The beginning of the partial-copy names this process makes now: the
/// prefix, the current mark and "-". Asked before a fork, it also fixes the
/// mark that the child inherits.
inline std::string OurPartialPrefix() {
  std::array<char, 64> prefix{};
  DosCalls::QueryPartialCopyPrefix(prefix);
  return prefix.data();
}

/// A partial-copy name of another mark: another process's, or a name made
/// to look like one.
inline std::string OtherMarkPrefix() {
  std::string ours = OurPartialPrefix();
  std::string other = ours;
  const std::size_t at = sizeof DosCalls::PartialCopyPrefix - 1; // the mark's first digit
  other[at] = ours[at] == '0' ? '1' : '0';
  return other;
}

class FileOpsDir : public ::testing::Test {
protected:
  void SetUp() override {
    FileOps::Initialise();
    FileOps::TestProbeFailsAt(0);
    old_ = fs::current_path();
    fs::current_path(tmp_.path());
    fs::create_directory("C:");
    fs::create_directory("D:");
  }
  void TearDown() override {
    fs::current_path(old_);
    FileOps::TestProbeFailsAt(0);
  }
  TestSupport::TempDir tmp_;
  fs::path old_;
};

/// The same cases once through the 64-bit interfaces and once through the
/// 32-bit ones.
class FileOpsBothPaths : public FileOpsDir, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    FileOpsDir::SetUp();
    FileOps::TestProbeFailsAt(GetParam() ? 0 : 1);
    ASSERT_EQ(FileOps::HasLongSupport(), GetParam());
  }
  bool Long() const { return GetParam(); }
};

inline std::string PathName(const ::testing::TestParamInfo<bool> &info) { return info.param ? "Long" : "Short"; }

} // namespace FileOpsTesting
