#pragma once
// The process environment as the agent sees it: the real environment plus an
// in-process overlay of values merged from dotenv files. The overlay only adds
// variables that are not set; nothing is ever changed or removed, and setenv
// is never called (other threads read the real environment). Child processes
// get an explicit environment built from both.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::env {

// The value of `name`: the real environment first, then the overlay. A value
// that is not valid UTF-8 counts as unset.
std::optional<std::string> get(std::string_view name);

// Like get(), but an empty value counts as unset.
std::optional<std::string> get_nonempty(std::string_view name);

// Adds `name`=`value` to the overlay unless the variable is already set.
// Returns true when it was added.
bool set_default(const std::string& name, const std::string& value);

// The whole environment for a child process: real environment, then overlay
// entries, then `extra` (which replaces same-named entries). "NAME=value" texts.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra = {});

// Parses dotenv text into entries in file order. Stops at the first entry
// that does not parse; `complete` tells whether the whole text parsed.
struct DotenvParse {
  std::vector<std::pair<std::string, std::string>> entries;
  bool complete = true;
};
DotenvParse parse_dotenv(std::string_view text);

// True when `path` names a regular file (or a link to one); an error counts as no.
bool is_file(const std::filesystem::path& path);

// Looks for a regular file `name` in `start` and then each parent up to the
// root; returns its path.
std::optional<std::string> find_upwards(const std::string& start, std::string_view name);

// Merges the dotenv file at `path` into the overlay. Only a file of this
// user (or root) that nobody else may write is read: any other is refused,
// and the refusal is logged once per path (WARN "refused dotenv file" with
// `path` and `reason`). With `announce`, an accepted file is first logged as
// INFO "loading .env from " and its path. `failed`: missing, not a regular
// file, unreadable or a parse error (entries before the error stay applied).
enum class DotenvMerge { merged, failed, refused };
DotenvMerge merge_dotenv_file(const std::string& path, bool announce = false);

}  // namespace vantorel::env
