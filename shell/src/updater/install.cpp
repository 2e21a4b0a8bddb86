/*
 * Replaces the program's file with a newer signed release, and helps find that file and tidy up
 * after broken attempts. install_release checks the signature's signed version, downloads into a
 * temporary file beside the target, verifies the content and then renames it over the target.
 * Until that rename the old program stays untouched, and an early return lets TempFile delete the
 * download. Files left by a process that died midway are found by their name pattern in
 * remove_install_leftovers.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace vantorel::updater {

namespace install_detail {

// Call it straight after the failed call, before another one can change errno.
std::string errno_text() { return std::strerror(errno); }

// The temporary file of a download; removed unless it was renamed into place.
// ".<name>.update-" and the six characters mkostemp puts in place of XXXXXX.
std::string temp_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".update-"; }
// Must equal the number of X characters in TempFile::create's pattern, or leftovers are no longer
// recognised.
constexpr std::size_t kTempSuffixSize = 6;

// Owns both the descriptor and the name; an empty path means there is no file to remove.
class TempFile {
public:
  TempFile() = default;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Result<void> create(const std::filesystem::path& target) {
    // Placed in the target's own directory because rename cannot move a file across file systems.
    std::string pattern = (target.parent_path() / (temp_prefix(target) + "XXXXXX")).string();
    // mkostemp writes the chosen name back into pattern. O_CLOEXEC keeps the descriptor out of
    // programs started meanwhile.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot create a temporary file in " + target.parent_path().string() + ": " + errno_text());
    fd_ = fd;
    path_ = pattern;
    return {};
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Result<void> close() {
    int fd = fd_;
    // Cleared before closing, so the destructor does not close the same number again even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) return fail("cannot write the download: " + errno_text());
    return {};
  }
  void release() { path_.clear(); }  // renamed into place: nothing to remove

private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace install_detail

// Anything below /opt counts as packaged, but below /usr a path containing "AppImage" does not:
// "/usr/bin/vantorel" gives true, "/usr/local/bin/Vantorel.AppImage" false.
bool is_package_managed(std::string_view path) {
  if (path.starts_with("/opt/")) return true;
  return path.starts_with("/usr/") && path.find("AppImage") == std::string_view::npos;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  // Once the running file has been replaced, Linux appends " (deleted)" to this link's text, so
  // the path must be read before an install.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> install_target(const std::optional<std::filesystem::path>& executable) {
  // Inside an AppImage the running executable lies in a temporary mount, while APPIMAGE names the
  // image file that can be replaced. A relative or missing path falls back to the executable.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    std::filesystem::path p(appimage);
    std::error_code ec;
    if (p.is_absolute() && std::filesystem::is_regular_file(p, ec)) return p;
  }
  return executable;
}

std::vector<std::string> remove_install_leftovers(const std::filesystem::path& target_in) {
  std::error_code ec;
  // Links are resolved as in install_release, so the search covers the directory and name that an
  // install used.
  std::filesystem::path target = std::filesystem::canonical(target_in, ec);
  if (ec) target = target_in;
  const std::string prefix = install_detail::temp_prefix(target);
  std::vector<std::string> removed;
  std::filesystem::directory_iterator it(target.parent_path(), ec);
  if (ec) return removed;
  // An entry that cannot be read is skipped; the listing goes on.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // For a target named "vantorel" the prefix ".vantorel.update-" has 17 characters, so just
    // names of exactly 23 match.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + install_detail::kTempSuffixSize) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is left alone.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

Result<void> check_signed_version(const Signature& signature, const PublicKey& key, const Version& offered,
                                  const Version& current) {
  // The version is read from the trusted comment, so that comment must be verified first.
  if (auto ok = verify_trusted_comment(signature, key); !ok) return ok;
  auto field = trusted_field(signature, "version");
  if (!field) return fail("the package's signature names no version");
  auto signed_version = parse_version(*field);
  if (!signed_version) return fail("the package's signature names an invalid version: " + signed_version.error());
  // The manifest's version must match the signed one as text, so it cannot present an older signed
  // package as a new one.
  if (signed_version->text != offered.text)
    return fail("the package is signed as version " + signed_version->text + ", the manifest offers " + offered.text);
  // Equal versions are refused as well: with 0.2.21 running, 0.2.21 fails and 0.2.22 passes.
  if (compare_versions(*signed_version, current) <= 0)
    return fail("the package's version " + signed_version->text + " is not newer than " + current.text);
  return {};
}

Result<void> install_release(const Release& release, const PublicKey& key, const Version& current,
                             const std::filesystem::path& target_in, const FetchLimits& limits,
                             const std::atomic<bool>& cancel) {
  // The signature and its signed version are checked before anything is
  // downloaded: a package of another key or version is refused at once.
  auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  if (auto ok = check_signed_version(*signature, key, release.version, current); !ok) return ok;

  // A link is replaced through to the file it names, not turned into a file.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(target_in, ec);
  if (ec) return fail("cannot find the program to replace (" + target_in.string() + "): " + ec.message());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("the program to replace is not a regular file: " + target.string());

  install_detail::TempFile temp;
  if (auto ok = temp.create(target); !ok) return ok;
  if (auto ok = fetch_to_fd(release.url, temp.fd(), limits, cancel); !ok) return fail("download failed: " + ok.error());
  // The data must reach the disk before the rename, or a crash could leave the program's name on
  // an incomplete file.
  if (::fsync(temp.fd()) != 0) return fail("cannot write the download: " + install_detail::errno_text());
  // Checks the downloaded content through the descriptor it was written to, before it becomes
  // executable.
  if (auto ok = verify_fd(temp.fd(), *signature, key); !ok) return ok;

  // The new program keeps the old one's permissions, and its owner may run it.
  mode_t mode = (st.st_mode & 0777) | S_IRUSR | S_IWUSR | S_IXUSR;
  if (::fchmod(temp.fd(), mode) != 0)
    return fail("cannot make the package executable: " + install_detail::errno_text());
  // Closed before the rename because Linux refuses to execute a file that is still open for
  // writing.
  if (auto ok = temp.close(); !ok) return ok;
  // The last point at which a cancel has an effect.
  if (cancel.load()) return fail("cancelled");
  // rename swaps the name in one step, and the running process keeps using the old file's content.
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return fail("cannot replace " + target.string() + ": " + install_detail::errno_text());
  temp.release();
  // Make the rename durable; a failure here changes nothing already done.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace vantorel::updater
