/*
 * Starts xdg-open on a target with a filtered copy of the environment. open_url checks the scheme
 * first, while open_dashboard builds its own localhost address and goes straight to open_url_impl.
 * There a failed start becomes a diagnostic line without the query, because the dashboard's
 * address carries the token in it.
 */
#include "opener.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>

#include "diag.hpp"

namespace vantorel::shell {

bool is_allowed_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string dashboard_url(std::uint16_t port, const std::optional<std::string>& token) {
  std::string url = "http://localhost:" + std::to_string(port);
  if (token) url += "?token=" + *token;
  return url;
}

std::vector<std::string> opener_environment(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (const auto& entry : environ) {
    // An entry without "=" makes find return npos, so the whole entry is taken as the name.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (std::ranges::find(kOpenerDroppedVariables, name) == std::end(kOpenerDroppedVariables)) out.push_back(entry);
  }
  return out;
}

// Without a "?" the whole address comes back. The result is a view into the caller's text and must
// not outlive it.
std::string_view without_query(std::string_view url) { return url.substr(0, url.find('?')); }

std::expected<void, std::string> spawn_opener(const std::string& target) {
  gchar* program = g_find_program_in_path("xdg-open");
  if (!program) return std::unexpected(os_error_text(ENOENT));
  std::vector<std::string> environ;
  gchar** current = g_get_environ();
  for (gchar** e = current; *e; ++e) environ.emplace_back(*e);
  g_strfreev(current);
  const std::vector<std::string> env = opener_environment(environ);
  // The pointers refer into the strings of env, so env must stay unchanged until the spawn call
  // has returned.
  std::vector<gchar*> envp;
  for (const auto& e : env) envp.push_back(const_cast<gchar*>(e.c_str()));
  envp.push_back(nullptr);
  gchar* argv[] = {program, const_cast<gchar*>(target.c_str()), nullptr};
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib detaches the child through an intermediate
  // process: nothing is left to wait for.
  const gboolean ok = g_spawn_async(nullptr, argv, envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
  g_free(program);
  if (!ok) {
    std::string message = error ? error->message : "spawn failed";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

void open_url_impl(const std::string& url) {
  if (auto started = spawn_opener(url); !started)
    diag("[open_url] failed to open " + std::string(without_query(url)) + ": " + started.error());
}

std::expected<void, std::string> open_url(const std::string& url) {
  if (!is_allowed_url(url)) return std::unexpected("Blocked URL with disallowed scheme: " + url);
  open_url_impl(url);
  return {};
}

void open_dashboard(std::uint16_t port, const std::optional<std::string>& token) {
  open_url_impl(dashboard_url(port, token));
}

}  // namespace vantorel::shell
