/*
 * Finds the directory holding the dashboard build and answers requests with files from disk.
 * serve_static splits the request path into checked components, joins them to the root and hands
 * the target to file_reply, which opens the file first and then tests the open descriptor before
 * weighing date conditions and a byte range. The body is read later, in chunks, from that same
 * descriptor, which the stream closure keeps open after the reply is built. A target that cannot
 * be served falls back to the index page, or to 404 without one. read_file_within shares the
 * containment test but returns the content in memory.
 */
#include "server/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "infra/env.hpp"
#include "infra/unique_fd.hpp"
#include "infra/utc_time.hpp"
#include "server/router_impl.hpp"

namespace vantorel::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 65536;
// Stands in as the root when no dashboard directory is set. While no directory has this name,
// opened_inside cannot resolve it and refuses every file, so a GET ends in 404.
constexpr std::string_view kPlaceholder = "nonexistent-vantorel-placeholder";

// The error_code overload turns a directory that cannot be examined into false instead of an
// exception, so the search goes on to the next candidate.
bool holds_index(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "index.html", ec);
}

std::string http_date(std::time_t t) { return utc_strftime(t, "%a, %d %b %Y %H:%M:%S GMT"); }

// IMF-fixdate, RFC 850 and asctime forms.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  // strptime needs a terminated string, which a string_view does not promise.
  std::string s(text);
  static constexpr const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                            "%a %b %e %H:%M:%S %Y"};
  for (const char* f : formats) {
    // Cleared for each format, since a failed strptime may leave some fields filled in.
    std::tm tm{};
    const char* end = strptime(s.c_str(), f, &tm);
    // Text left over after the date rejects the format. timegm reads the fields as UTC, where
    // mktime would shift them by the local time zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

struct ByteRange {
  std::uint64_t first, last;  // inclusive
};

// The single range of a `range` header: nullopt to ignore the header (not
// bytes, malformed, several ranges); `unsatisfiable` when it cannot be served.
std::optional<ByteRange> parse_range(std::string_view v, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  if (v.find(',') != std::string_view::npos) return std::nullopt;
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = v.substr(0, dash), b = v.substr(dash + 1);
  auto num = [](std::string_view t, std::uint64_t& out) {
    if (t.empty()) return false;
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    // from_chars accepts no sign or leading space and reports overflow, and the pointer test
    // refuses trailing characters, so "12x" is malformed rather than 12.
    return r.ec == std::errc{} && r.ptr == t.data() + t.size();
  };
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    std::uint64_t n = 0;
    if (!num(b, n)) return std::nullopt;
    if (n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix range counts from the end: "bytes=-200" of 1000 bytes gives 800-999. A suffix
    // longer than the file gives the whole file, and the comparison keeps size - n from wrapping
    // around.
    first = n >= size ? 0 : size - n;
    last = size - 1;
  } else {
    if (!num(a, first)) return std::nullopt;
    if (b.empty()) {
      last = size ? size - 1 : 0;
    } else {
      if (!num(b, last) || last < first) return std::nullopt;
      // An end past the file is cut to the last byte: "bytes=900-5000" of 1000 bytes becomes
      // 900-999. A reversed range such as "9-5" has already been ignored as malformed.
      if (size && last >= size) last = size - 1;
    }
    // The start must be an existing byte: "bytes=1000-" of 1000 bytes is unsatisfiable, and so is
    // any start in an empty file, which is why the last of 0 chosen for size 0 is never returned.
    if (first >= size) {
      unsatisfiable = true;
      return std::nullopt;
    }
  }
  return ByteRange{first, last};
}

// A body that sends bytes [offset, offset + length) of an open file in chunks.
StreamBody file_stream(std::shared_ptr<UniqueFd> fd, std::uint64_t offset, std::uint64_t length,
                       asio::thread_pool* pool, std::size_t chunk = kChunk) {
  // A coroutine lambda reaches its captures through the closure object, so the returned body must
  // stay alive until the coroutine has finished. The shared pointer keeps the descriptor open for
  // as long as the body exists.
  return [fd, offset, length, pool, chunk](StreamWriter& w) -> awaitable<void> {
    std::string buf;
    std::uint64_t pos = offset, left = length;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
      buf.resize(want);
      // pread takes its own offset and leaves the descriptor's file position alone.
      auto read = [&]() -> ssize_t { return ::pread(fd->fd, buf.data(), want, static_cast<off_t>(pos)); };
      ssize_t n = 0;
      if (pool)
        n = co_await blocking(*pool, read);
      else
        n = read();
      if (n <= 0) co_return;  // the file shrank or failed: the connection closes short
      const bool written = co_await w.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!written) co_return;
      // Moves by the bytes actually read, so a short read is simply continued. A length of 150000
      // with full reads goes out as 65536, 65536 and 18928 bytes.
      pos += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
    }
  };
}

// Whether the open file `fd` (opened as `path`) lies inside the directory
// `root`, every link resolved. The descriptor's own path is asked first, so
// a link swapped between the check and the open cannot fool it.
bool opened_inside(int fd, const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  // The kernel's link names the file that is really open. Resolving the path again is the fallback
  // when that link cannot be read; if both fail, the file counts as outside.
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) real = fs::canonical(path, ec);
  if (ec) return false;
  std::string base = real_root.string(), file = real.string();
  // The closing slash makes the prefix end at a component boundary; without it "/srv/public-old/a"
  // would pass as inside "/srv/public".
  if (!base.ends_with('/')) base += '/';
  return file.starts_with(base);
}

// Decoded request path as components under the root; false when it would leave it.
bool safe_components(std::string_view raw_path, std::vector<std::string>& out) {
  // Decoding comes before splitting, so an encoded "..", slash or backslash meets the same tests
  // as a plain one.
  std::string decoded = percent_decode(raw_path);
  std::string_view p = decoded;
  while (!p.empty()) {
    auto slash = p.find('/');
    auto seg = p.substr(0, slash);
    if (seg == "..") return false;
    // A NUL would cut the path short once it reaches open() through c_str().
    if (seg.find('\0') != std::string_view::npos || seg.find('\\') != std::string_view::npos) return false;
    // "/a//./b" yields "a" and "b". Components are never empty and hold no slash, so joining one
    // to the root cannot replace the root as an absolute path would.
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    p = p.substr(slash + 1);
  }
  return true;
}

}  // namespace

bool opened_file_within(int fd, const fs::path& path, const fs::path& root) { return opened_inside(fd, path, root); }

StreamBody file_range_body(int fd, std::uint64_t offset, std::uint64_t length, asio::thread_pool* pool,
                           std::size_t chunk) {
  // Ownership of `fd` passes here, at the call and not at the first read, so the caller must not
  // close it afterwards.
  return file_stream(std::make_shared<UniqueFd>(fd), offset, length, pool, chunk);
}

// ---------------------------------------------------------------------------

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::vector<fs::path> dashboard_candidates(const std::optional<std::string>& resource_dir,
                                           const std::optional<fs::path>& exe_dir, const fs::path& data_dir) {
  std::vector<fs::path> out;
  if (resource_dir) out.push_back(fs::path(*resource_dir) / "public");
  if (exe_dir) out.push_back(*exe_dir / "public");
  out.push_back(data_dir / "dashboard");
  if (exe_dir) {
    fs::path dir = *exe_dir;
    // Looks in the executable's directory and up to four parents, for a binary run from inside a
    // source tree. It stops early at the filesystem root, whose parent is itself, or when a
    // relative path runs out.
    for (int i = 0; i < 5; ++i) {
      out.push_back(dir / "dashboard-solid" / "dist");
      auto parent = dir.parent_path();
      if (parent == dir || parent.empty()) break;
      dir = parent;
    }
  }
  return out;
}

std::optional<fs::path> find_dashboard_dir(const AppState& state) {
  auto resource = env::get("VANTOREL_RESOURCE_DIR");
  fs::path data_dir = current_config(state)->data_dir;
  for (const auto& c : dashboard_candidates(resource, executable_dir(), data_dir))
    if (holds_index(c)) return c;
  return std::nullopt;
}

std::string_view content_type_for(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = text::lower_ascii(filename.substr(dot + 1));
  // The views point at string literals, so the returned type stays valid after the call and does
  // not depend on `filename`.
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"xml", "text/xml"},
      {"pdf", "application/pdf"},
      {"srt", "application/x-subrip"},
      {"vtt", "text/vtt"},
      {"ass", "text/x-ssa"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, t] : table)
    if (e == ext) return t;
  return "application/octet-stream";
}

std::optional<std::string> read_file_within(const fs::path& root, const fs::path& path) {
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) return std::nullopt;
  UniqueFd fd(raw_fd);
  struct stat st {};
  // All three tests run on the file already open, so what is checked is what gets read.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !opened_inside(fd.fd, path, root)) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    // A signal can interrupt read before any data arrives; that is a retry, not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<Reply> file_reply(const RequestContext& ctx, const fs::path& path, std::string_view content_type,
                                const std::optional<fs::path>& within) {
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) return std::nullopt;
  auto fd = std::make_shared<UniqueFd>(raw_fd);
  struct stat st {};
  if (::fstat(fd->fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (within && !opened_inside(fd->fd, path, *within)) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Whole seconds, like HTTP dates. With the fraction kept, a file would look newer than the
  // last-modified value sent for it.
  const std::time_t mtime = st.st_mtim.tv_sec;
  std::string last_modified = http_date(mtime);
  std::string type(content_type.empty() ? content_type_for(path.filename().string()) : content_type);

  // Conditional requests by modification time.
  if (auto ius = ctx.header("if-unmodified-since")) {
    // A date that does not parse is ignored, and an equal time passes.
    if (auto t = parse_http_date(*ius); t && mtime > *t) {
      Reply r = empty_reply(412);
      return r;
    }
  }
  // The date test is skipped when if-none-match is present, as that header takes precedence over
  // it.
  if (auto ims = ctx.header("if-modified-since"); ims && !ctx.header("if-none-match")) {
    if (auto t = parse_http_date(*ims); t && mtime <= *t) {
      Reply r = empty_reply(304);
      r.set_header("last-modified", last_modified);
      return r;
    }
  }

  Reply r(200);
  r.set_header("content-type", type);
  r.set_header("last-modified", last_modified);
  r.set_header("accept-ranges", "bytes");
  std::uint64_t first = 0, length = size;
  if (auto range = ctx.header("range")) {
    bool unsatisfiable = false;
    auto br = parse_range(*range, size, unsatisfiable);
    if (unsatisfiable) {
      Reply bad = empty_reply(416);
      bad.set_header("content-range", "bytes */" + std::to_string(size));
      return bad;
    }
    if (br) {
      r.set_status(206);
      first = br->first;
      // Both ends are inclusive, hence the + 1: "bytes=0-499" of 1000 bytes gives length 500 and
      // "bytes 0-499/1000".
      length = br->last - br->first + 1;
      r.set_header("content-range",
                   "bytes " + std::to_string(br->first) + "-" + std::to_string(br->last) + "/" + std::to_string(size));
    }
  }
  r.set_stream(file_stream(fd, first, length, &ctx.state().pool), length);
  return r;
}

// ---------------------------------------------------------------------------
// The router's fallback.
awaitable<Reply> serve_static(RequestContext& ctx) {
  auto m = ctx.method();
  if (m != "GET" && m != "HEAD") {
    Reply r = empty_reply(405);
    r.set_header("allow", "GET,HEAD");
    co_return r;
  }
  const auto& sc = ctx.server();
  fs::path root = sc.dashboard_dir ? *sc.dashboard_dir : fs::path(kPlaceholder);

  // Only files inside the root are served, whatever links lie inside it.
  auto not_found = [&]() -> Reply {
    // Unknown paths get the index page with file_reply's usual status, not 404, so addresses
    // handled by the dashboard's own scripts still load it.
    if (sc.index_path) {
      if (auto r = file_reply(ctx, *sc.index_path, "text/html", root)) return std::move(*r);
    }
    return empty_reply(404);
  };

  std::vector<std::string> parts;
  if (!safe_components(ctx.path(), parts)) co_return not_found();
  fs::path target = root;
  for (const auto& p : parts) target /= p;

  std::error_code ec;
  // A missing target is no directory and falls through to file_reply, which returns nullopt and
  // leads to not_found.
  auto status = fs::status(target, ec);
  if (!ec && fs::is_directory(status)) {
    if (!ctx.path().ends_with("/")) {
      Reply r = empty_reply(307);
      // The redirect adds the slash so that relative links in the index page resolve inside the
      // directory. The path is sent as received, not decoded, and the query is kept.
      std::string_view p = ctx.path();
      while (p.starts_with("//")) p.remove_prefix(1);  // never a scheme-relative address
      std::string loc(p);
      loc += '/';
      if (ctx.has_query()) {
        loc += '?';
        loc += ctx.raw_query();
      }
      r.set_header("location", loc);
      co_return r;
    }
    target /= "index.html";
  }
  if (auto r = file_reply(ctx, target, {}, root)) co_return std::move(*r);
  co_return not_found();
}

}  // namespace vantorel::server
