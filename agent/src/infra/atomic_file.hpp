#pragma once
// Whole-file writes nobody sees half done: the bytes go to a temporary file
// in the target's directory, which is synced, renamed over the target, and
// the directory synced after it. On any failure the temporary is removed and
// the old target, if any, is left as it was. Errors carry the system's text.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "infra/result.hpp"

namespace vantorel {

// Fills the open temporary file (its descriptor).
using FileWriter = std::function<Status(int fd)>;

// Writes `path` through `write` (the temporary is created with `mode`, less the umask).
Status write_file_atomically(const std::string& path, const FileWriter& write, mode_t mode = 0644);
Status write_file_atomically(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
Status write_all(int fd, std::string_view bytes);

// Finishes a file written elsewhere (a download streamed to a ".part" file, a
// program's output) the same way: syncs `temp`, renames it over `target` and
// syncs the directory; on failure `temp` is removed.
Status commit_file(const std::string& temp, const std::string& target);

// Where a program writes the file that becomes `target` once it is complete:
// a hidden name beside it that keeps its extension (programs such as ffmpeg
// pick the container from it), "dir/.name.part.mp4" for "dir/name.mp4". The
// name is fresh (this process and a counter), so two writers never share one.
std::string partial_output_path(const std::string& target);

// Whether `file_name` (no directory) is one of the names above or a
// temporary of the whole-file writes.
bool is_partial_output_name(std::string_view file_name);

// Removes the leftover partial outputs and write temporaries directly in
// `dir` (regular files only; links are not followed), as a run that was
// killed leaves them; returns how many were removed. A missing directory
// removes nothing.
std::size_t remove_partial_outputs(const std::string& dir);

}  // namespace vantorel
