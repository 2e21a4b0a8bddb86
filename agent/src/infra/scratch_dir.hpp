#pragma once
// A private scratch directory: made with mkdtemp (mode 0700, so only the
// agent's user can enter it) and removed with everything in it when the
// object that owns it goes. Movable, never copied: one owner removes it.
#include <string>
#include <string_view>

#include "infra/result.hpp"

namespace vantorel {

class ScratchDir {
public:
  // A fresh directory `prefix` + six random characters in `base`; an empty
  // `base` is the system temporary directory (TMPDIR, else /tmp). The error
  // is the system's text.
  static Result<ScratchDir> create(std::string_view prefix, const std::string& base = {});

  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string file(std::string_view name) const;

private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  void remove();
  std::string path_;  // empty once moved from
};

}  // namespace vantorel
