#pragma once
// File helpers of the agent's and the aligner's tests: a temporary directory
// removed with its contents, and whole-file writes and reads.
#include <filesystem>
#include <string>

namespace vantorel::test_files {

// A fresh directory under the system temporary directory, removed on
// destruction (also when a test took its own permissions away).
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Writes `bytes` as the whole file, making its directory first; throws when
// the file cannot be written.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace vantorel::test_files
