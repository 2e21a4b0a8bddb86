#pragma once
// The dashboard's static files: where the agent looks for the dashboard
// build, and the file service that answers every path no route has.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace vantorel {
struct AppState;
}

namespace vantorel::server {

// The places searched, in order, for a directory holding "index.html".
// `exe_dir` is the running executable's directory (none when unknown).
std::vector<std::filesystem::path> dashboard_candidates(const std::optional<std::string>& resource_dir,
                                                        const std::optional<std::filesystem::path>& exe_dir,
                                                        const std::filesystem::path& data_dir);

// The first candidate that holds an "index.html" entry.
std::optional<std::filesystem::path> find_dashboard_dir(const AppState& state);

// The directory of the running executable.
std::optional<std::filesystem::path> executable_dir();

// The content type of a file name by its extension.
std::string_view content_type_for(std::string_view filename);

// The file at `path` as a reply honouring GET/HEAD, `range`, `if-modified-since`,
// `if-unmodified-since` (and the entity-tag forms of them). Shared with the
// routes that serve clip and reel files. nullopt when the file does not exist
// or is not a regular file, and, with `within`, when the file that was opened
// lies outside that directory once every link is resolved.
std::optional<Reply> file_reply(const RequestContext& ctx, const std::filesystem::path& path,
                                std::string_view content_type = {},
                                const std::optional<std::filesystem::path>& within = std::nullopt);

// A body of bytes [offset, offset + length) of the open file `fd`, read in
// pieces of `chunk` bytes on `pool`; the body owns `fd` and closes it.
StreamBody file_range_body(int fd, std::uint64_t offset, std::uint64_t length, asio::thread_pool* pool,
                           std::size_t chunk = 65536);
// Whether the open file `fd` (opened as `path`) lies inside the directory
// `root` once every link is resolved; the descriptor itself is asked, so a
// link swapped in after the open cannot fool it.
bool opened_file_within(int fd, const std::filesystem::path& path, const std::filesystem::path& root);

// The whole regular file at `path` when it lies inside the directory `root`
// once every link is resolved; nullopt when it is missing, unreadable or outside.
std::optional<std::string> read_file_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vantorel::server
