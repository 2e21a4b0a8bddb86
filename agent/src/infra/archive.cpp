/*
 * Unpacks an archive by two separate routes: libarchive on the calling thread, or a `7z` child
 * process awaited by a coroutine. The in-process route checks each entry's name and links as the
 * archive spells them, rewrites them to paths below the canonical destination, then copies the
 * data blocks from the reader to the disk writer. It stops at the first error, and what earlier
 * entries wrote stays on disk.
 */
#include "infra/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "infra/log.hpp"
#include "infra/process.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

struct ArchiveReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReadCloser>;
using ArchiveWriter = std::unique_ptr<struct archive, ArchiveWriteCloser>;

// libarchive gives null when the handle has no error recorded, and a std::string must not be built
// from null.
std::string archive_error_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text && *text ? std::string(text) : std::string("unknown error");
}

// Bytes the 7z command may leave on its error stream for the log.
constexpr std::size_t kSevenZipOutputLimit = 16 * 1024;

}  // namespace

// Compares whole components: "a/../b" is refused at its second one, while "a..b/c" passes. A
// trailing slash, as in "dir/", leaves an empty rest and ends the loop.
bool archive_path_stays_inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    const auto slash = name.find('/');
    if (name.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

Status extract_archive_in_process(const std::string& archive, const std::string& dest) {
  // The destination without links above it: the link check of the writer
  // then only ever meets the links the archive itself made.
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return fail(ErrorKind::Outside, dest + ": " + ec.message());

  ArchiveReader in(archive_read_new());
  ArchiveWriter out(archive_write_disk_new());
  if (!in || !out) return fail(ErrorKind::Outside, "out of memory");
  archive_read_support_format_7zip(in.get());
  // Names are checked here before each entry is written; the writer refuses
  // in addition any ".." and any path that runs through a link on disk.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  if (archive_read_open_filename(in.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(ErrorKind::Outside, archive_error_text(in.get()));

  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity (OK 0, WARN -20, FAILED -25, FATAL -30), so this
    // comparison, here and below, lets warnings pass.
    if (r < ARCHIVE_WARN) return fail(ErrorKind::Outside, archive_error_text(in.get()));
    const char* raw_name = archive_entry_pathname(entry);
    // A missing name becomes "", which the check below refuses.
    const std::string name = raw_name ? raw_name : "";
    if (!archive_path_stays_inside(name))
      return fail(ErrorKind::BadInput, "archive entry leaves the extraction folder: " + name);
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return fail(ErrorKind::BadInput, "archive entry is not a file, folder or link: " + name);
    // The target is not resolved against the link's own folder, so "../lib/x" is refused even
    // where it would end up inside.
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !archive_path_stays_inside(target))
        return fail(ErrorKind::BadInput, "archive link points out of the extraction folder: " + name);
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      if (!archive_path_stays_inside(hard))
        return fail(ErrorKind::BadInput, "archive link points out of the extraction folder: " + name);
      archive_entry_copy_hardlink(entry, (root / hard).c_str());
    }
    // The check has to come first: `root / name` drops `root` when `name` is absolute. The writer
    // now gets absolute paths, so libarchive's option that refuses those cannot be switched on.
    archive_entry_copy_pathname(entry, (root / name).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return fail(ErrorKind::Outside, name + ": " + archive_error_text(out.get()));
    // Regular files enter even at size 0, which is also what an entry without a known size
    // reports.
    if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return fail(ErrorKind::Outside, name + ": " + archive_error_text(in.get()));
        // `block` belongs to the reader and is valid only until its next read; passing `offset` on
        // keeps gaps in sparse files.
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(ErrorKind::Outside, name + ": " + archive_error_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail(ErrorKind::Outside, name + ": " + archive_error_text(out.get()));
  }
  // Closing applies postponed work such as folder times, so its result counts; here even a warning
  // fails.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(ErrorKind::Outside, archive_error_text(out.get()));
  return {};
}

awaitable<Status> extract_archive_with_7z(const std::string& archive, const std::string& dest,
                                          std::chrono::milliseconds limit) {
  ProcessOptions p;
  // 7z wants the folder joined to `-o`, and `-y` answers its prompts, which nobody could do here.
  p.argv = {"7z", "x", "-y", "-o" + dest, archive};
  auto run = co_await run_program(std::move(p), limit, kSevenZipOutputLimit);
  if (!run) {
    // The runner's message is "failed to start 7z: <the system's text>".
    const std::string& m = run.error().message;
    // Keeps what follows the last ": ", or the whole message when there is none.
    const auto colon = m.rfind(": ");
    const std::string cause = colon == std::string::npos ? m : m.substr(colon + 2);
    co_return fail(ErrorKind::Outside, "7z extraction failed and 7z CLI not available: " + cause +
                                           ". Install p7zip-full (Linux) or 7-Zip (Windows)");
  }
  // Tested before the status, so a stopped run is reported as too slow and not as a failed exit.
  if (run->timed_out)
    co_return fail(ErrorKind::Outside,
                   fmt::format("7z CLI extraction did not end within {} s and was stopped", seconds_text(limit)));
  // The error stream goes to the log only. Status 2 reads "Some(2)" in the error, a negative one
  // "None".
  if (run->status != 0) {
    if (!run->err.empty()) log::warn("[stt] 7z: " + run->err);
    co_return fail(ErrorKind::Outside,
                   run->status > 0 ? fmt::format("7z CLI extraction failed with exit code Some({})", run->status)
                                   : std::string("7z CLI extraction failed with exit code None"));
  }
  co_return Status{};
}

}  // namespace vantorel
