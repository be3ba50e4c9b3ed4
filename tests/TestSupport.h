// Helpers shared by the test suites: temporary directories and running the
// programs as child processes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

/// A fresh directory under the system's temporary directory, removed (with
/// everything below it) when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::string str() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

/// What a child process left behind.
struct RunResult {
  int status = -1;     ///< exit code, or 128 + signal
  std::string out;     ///< standard output
  std::string err;     ///< standard error
};

/// Runs a program with arguments in a directory, feeding `input` on standard
/// input (closed afterwards).
RunResult Run(const std::string &program, const std::vector<std::string> &args,
              const std::string &dir, const std::string &input = "");

/// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string &text);

/// Writes a file, creating its directories.
void WriteFile(const std::filesystem::path &p, const std::string &contents);

/// Reads a whole file.
std::string ReadFile(const std::filesystem::path &p);

} // namespace TestSupport
