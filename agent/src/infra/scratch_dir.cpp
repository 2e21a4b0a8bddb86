/*
 * Ties a directory made by mkdtemp to one owner through path_: while it is non-empty there is a
 * directory to delete, and emptying it ends the duty.
 */
#include "infra/scratch_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vantorel {

namespace fs = std::filesystem;

Result<ScratchDir> ScratchDir::create(std::string_view prefix, const std::string& base) {
  fs::path dir = base;
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen characters over the X's in tmpl, so the string must be writable and
  // then holds the real path.
  if (!::mkdtemp(tmpl.data())) return fail(std::strerror(errno));
  return ScratchDir(std::move(tmpl));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchDir::~ScratchDir() { remove(); }

std::string ScratchDir::file(std::string_view name) const { return (fs::path(path_) / name).string(); }

void ScratchDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // With the error_code, a failed deletion is ignored instead of throwing out of the destructor.
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace vantorel
