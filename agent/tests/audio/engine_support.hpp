#pragma once
// Shared pieces of the speech-to-text engine tests: engine archives built
// with the real 7z command (or written entry by entry with libarchive, for
// archives 7z would not make), a fake release host, and directory listings.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/sha256.hpp"
#include "support.hpp"

namespace vantorel::test {

inline constexpr const char* kEngineArchiveName = "Faster-Whisper-XXL_r245.4_linux.7z";
inline constexpr const char* kReleasePath = "/releases/download/Faster-Whisper-XXL";
inline constexpr const char* kEngineScriptText = "#!/bin/sh\necho engine\n";

struct BuiltArchive {
  std::string bytes;
  std::string sha256;
};

// An engine release as the real 7z command packs it: inside `top` the
// program (stored with mode 0644), "_xxl_data/" with one file, libx.so.1,
// libx.so and notes.txt. `method` is 7z's -m0 value.
inline BuiltArchive build_engine_archive(const std::filesystem::path& work, const std::string& top,
                                         const std::string& method = "LZMA2") {
  namespace fs = std::filesystem;
  const fs::path tree = work / ("tree-" + method + "-" + (top.empty() ? std::string("flat") : top));
  const fs::path folder = top.empty() ? tree : tree / top;
  fs::create_directories(folder / "_xxl_data");
  write_file(folder / "faster-whisper-xxl", kEngineScriptText);
  ::chmod((folder / "faster-whisper-xxl").c_str(), 0644);
  write_file(folder / "_xxl_data" / "vocab.txt", "new vocabulary\n");
  write_file(folder / "libx.so.1", "library one");
  write_file(folder / "libx.so", "library");
  write_file(folder / "notes.txt", "release notes");
  const fs::path out = work / ("engine-" + method + "-" + (top.empty() ? std::string("flat") : top) + ".7z");
  fs::remove(out);
  const std::string cmd = "cd " + shell_quote(tree.string()) + " && 7z a -bd -m0=" + method + " " +
                          shell_quote(out.string()) + " . >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  BuiltArchive a;
  a.bytes = read_file(out);
  a.sha256 = sha256_hex(a.bytes);
  return a;
}

// One entry of a hand-made archive: a file with `data`, or a link to `link_to`.
struct HandEntry {
  std::string name;
  std::string data;
  std::string link_to;
};

// A 7z archive written entry by entry with libarchive, names as given.
inline BuiltArchive write_hand_archive(const std::vector<HandEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (!e.link_to.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link_to.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  BuiltArchive out;
  out.bytes.assign(buffer.data(), used);
  out.sha256 = sha256_hex(out.bytes);
  return out;
}

// The names directly in `dir` (none when it is missing).
inline std::set<std::string> entry_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// The names in `dir` other than the agent's own database files.
inline std::set<std::string> entries_besides_database(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& n : entry_names(dir))
    if (!n.starts_with("vantorel.db") && n != "keyfile" && n != "vantorel.lock") names.insert(n);
  return names;
}

// A release host that serves `archive` under the release folder.
inline void serve_archive(FakeHttpServer& host, const std::string& bytes) {
  host.route("GET", std::string(kReleasePath) + "/" + kEngineArchiveName, [bytes](const FakeRequest&) {
    FakeResponse r;
    r.body = bytes;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    return r;
  });
}

inline mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vantorel::test
