/*
 * Answers variable lookups from the process environment, backed by a shared map that dotenv files
 * fill. merge_dotenv_file checks a file's owner and mode, hands its text to parse_dotenv and
 * passes each entry to set_default, which keeps the first value it gets for a name. get and
 * child_environment then read both layers, so a file merged earlier wins over one merged later.
 */
#include "infra/env.hpp"
#include "common/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "infra/log.hpp"

extern char** environ;

namespace vantorel::env {

namespace {
// Guards g_overlay alone. The real environment is read without it, so the code relies on nothing
// in the process changing that environment while other threads run.
std::mutex g_mutex;
std::map<std::string, std::string, std::less<>> g_overlay;

// Applies the same UTF-8 test as get(), so a name that get() finds unset in the real environment
// can still receive an overlay value.
bool real_is_set(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v && text::is_valid_utf8(v);
}

// Digits and dots count only after the first character: "A1.b" is one key, while "1A" gives an
// empty key and ends the parse.
bool is_key_char(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9') ||
         (!first && c == '.');
}
}  // namespace

std::optional<std::string> get(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v && text::is_valid_utf8(v)) return std::string(v);
  std::lock_guard lk(g_mutex);
  auto it = g_overlay.find(name);
  if (it != g_overlay.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> get_nonempty(std::string_view name) {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool set_default(const std::string& name, const std::string& value) {
  if (real_is_set(name)) return false;
  std::lock_guard lk(g_mutex);
  // emplace leaves an existing entry alone: a file with A=1 and then A=2 leaves A at 1, and the
  // second call returns false.
  return g_overlay.emplace(name, value).second;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first '=', so a value may itself contain that character.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    all.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  {
    std::lock_guard lk(g_mutex);
    for (auto& [k, v] : g_overlay) all.emplace(k, v);
  }
  // Assignment, not emplace: this is the one layer that overrides what is already there.
  for (auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

DotenvParse parse_dotenv(std::string_view text) {
  DotenvParse out;
  // A byte order mark left in place would make the first key empty and fail the whole text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t pos = 0;
  auto skip_ws = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  };
  // Each turn consumes one line break, one comment or one entry. An error returns at once with the
  // entries gathered so far.
  while (pos < text.size()) {
    skip_ws();
    if (pos >= text.size()) break;
    char c = text[pos];
    if (c == '\n' || c == '\r') {
      ++pos;
      continue;
    }
    if (c == '#') {
      while (pos < text.size() && text[pos] != '\n') ++pos;
      continue;
    }
    if (text.substr(pos).starts_with("export ")) {
      pos += 7;
      skip_ws();
    }
    std::size_t ks = pos;
    while (pos < text.size() && is_key_char(text[pos], pos == ks)) ++pos;
    std::string key(text.substr(ks, pos - ks));
    skip_ws();
    if (key.empty() || pos >= text.size() || text[pos] != '=') {
      out.complete = false;
      return out;
    }
    ++pos;
    skip_ws();
    std::string value;
    if (pos < text.size() && (text[pos] == '\'' || text[pos] == '"')) {
      char q = text[pos++];
      bool closed = false;
      // A quoted value may run over several lines, since a line break is copied like any other
      // character.
      while (pos < text.size()) {
        char ch = text[pos++];
        if (ch == q) {
          closed = true;
          break;
        }
        // Escapes work in double quotes only. An escaped quote takes the default case and so does
        // not close the value.
        if (q == '"' && ch == '\\' && pos < text.size()) {
          char e = text[pos++];
          switch (e) {
            case 'n': value.push_back('\n'); break;
            case 'r': value.push_back('\r'); break;
            case 't': value.push_back('\t'); break;
            default: value.push_back(e);
          }
          continue;
        }
        value.push_back(ch);
      }
      if (!closed) {
        out.complete = false;
        return out;
      }
      // Only white space or a comment may follow on the line.
      skip_ws();
      if (pos < text.size() && text[pos] == '#') {
        while (pos < text.size() && text[pos] != '\n') ++pos;
      }
      if (pos < text.size() && text[pos] == '\r') ++pos;
      if (pos < text.size() && text[pos] != '\n') {
        out.complete = false;
        return out;
      }
    } else {
      std::size_t vs = pos;
      while (pos < text.size() && text[pos] != '\n') {
        // A '#' starts a comment only after a blank: A=x#y gives "x#y", A=x #y gives "x", and A=#y
        // keeps "#y".
        if (text[pos] == '#' && pos > vs && (text[pos - 1] == ' ' || text[pos - 1] == '\t')) break;
        ++pos;
      }
      value = std::string(text.substr(vs, pos - vs));
      while (pos < text.size() && text[pos] != '\n') ++pos;  // comment
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    }
    out.entries.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::string> find_upwards(const std::string& start, std::string_view name) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  for (;;) {
    auto candidate = dir / name;
    if (is_file(candidate)) return candidate.string();
    // The parent of the root is the root itself, which ends the climb.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

DotenvMerge merge_dotenv_file(const std::string& path, bool announce) {
  // A dotenv file can name programs the agent runs (VANTOREL_FFMPEG) and the
  // API token, so only files that belong to this user (or root) and that
  // nobody else may write are read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (announce) log::info("loading .env from " + path);
    return DotenvMerge::failed;
  }
  const char* refusal = nullptr;
  // Mode 0644 passes, while 0664 has the group write bit and is refused.
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    refusal = "owned by another user";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    refusal = "writable by other users";
  if (refusal) {
    static std::mutex logged_mutex;
    static std::set<std::string> logged;
    std::lock_guard lk(logged_mutex);
    if (logged.insert(path).second) log::warn("refused dotenv file", {{"path", path}, {"reason", refusal}});
    return DotenvMerge::refused;
  }
  if (announce) log::info("loading .env from " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return DotenvMerge::failed;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return DotenvMerge::failed;
  auto parsed = parse_dotenv(ss.str());
  // The result is ignored: a name that is already set is no failure.
  for (auto& [k, v] : parsed.entries) set_default(k, v);
  return parsed.complete ? DotenvMerge::merged : DotenvMerge::failed;
}

}  // namespace vantorel::env
