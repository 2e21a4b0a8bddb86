#pragma once
// Unpacking the speech-to-text engine's 7z archive into a directory: in
// process with libarchive, else with the `7z` command. Both write only below
// the directory they are given, which should be a fresh private one.
#include <chrono>
#include <string>
#include <string_view>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {

// Whether an archive entry's name (or a link's target) stays inside the
// directory it is unpacked into: relative, not empty, no ".." component.
bool archive_path_stays_inside(std::string_view name);

// Unpacks every entry of `archive` below the existing directory `dest`,
// keeping the folders of the entries. An entry whose name is absolute or
// climbs out of `dest`, a link that points out of it, and any device or FIFO
// are refused: the error's kind is BadInput and the rest of the archive is
// not unpacked. Any other failure (a format or codec the reader lacks, a
// damaged archive, a write error) has the kind Outside. Blocking: for the
// blocking pool.
Status extract_archive_in_process(const std::string& archive, const std::string& dest);

// The `7z` command run as `7z x -y -o<dest> <archive>`, at most `limit` (then
// it is killed and reaped). Errors carry the install's messages: the program
// could not be started ("7z extraction failed and 7z CLI not available: ..."),
// it ended with another status than 0, or it ran too long.
awaitable<Status> extract_archive_with_7z(const std::string& archive, const std::string& dest,
                                          std::chrono::milliseconds limit);

}  // namespace vantorel
