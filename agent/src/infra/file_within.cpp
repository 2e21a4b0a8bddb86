/*
 * Tests whether a path lies in a folder and deletes files on that condition. remove_file_inside
 * asks path_inside first, then opens the parent folder and has resolved_within check where the
 * descriptor really points.
 */
#include "infra/file_within.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/unique_fd.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Whether `p` (resolved) lies in `d` (resolved) or is `d` itself.
bool resolved_within(const fs::path& d, const fs::path& p) {
  // With d = /a/b, /a/b/c gives "c", /a/b gives "." and /a/x gives "../x", which is rejected.
  const fs::path rel = p.lexically_relative(d);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

bool path_inside(const std::string& dir, const std::string& path) {
  if (dir.empty() || path.empty()) return false;
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist, so a missing file can
  // still be tested.
  const fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  const fs::path rel = p.lexically_relative(d);
  // The folder itself does not count here, unlike in resolved_within.
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

bool remove_file_inside(const std::vector<std::string>& roots, const std::string& path) {
  if (path.empty() ||
      std::none_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_inside(r, path); }))
    return false;
  const fs::path p(path);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  UniqueFd dir{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return false;
  // The folder actually opened, asked of the descriptor itself.
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(dir.fd), ec);
  if (ec) return false;
  const bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
    std::error_code rec;
    // A root that cannot be resolved matches nothing.
    const fs::path root = fs::canonical(r, rec);
    return !rec && resolved_within(root, opened);
  });
  if (!inside) return false;
  struct stat st {};
  // Without following links, a symbolic link shows as a link and fails S_ISREG.
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlinkat(dir.fd, name.c_str(), 0) == 0;
}

}  // namespace vantorel
