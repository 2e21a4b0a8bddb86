#pragma once
// Opening web addresses and folders with the desktop's opener (xdg-open,
// found on the search path), detached, with the toolkit variables that would
// mislead another program removed from its environment.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::shell {

// The variables the opener must not inherit, in the order they are removed.
inline constexpr std::string_view kOpenerDroppedVariables[] = {
    "LD_LIBRARY_PATH", "GDK_PIXBUF_MODULE_FILE", "GTK_IM_MODULE_FILE", "GTK_PATH", "GTK_EXE_PREFIX", "GTK_DATA_PREFIX"};

// Only "http://" and "https://" addresses, compared exactly on their prefix.
bool is_allowed_url(std::string_view url);

// "http://localhost:<port>", with "?token=<token>" when a token is held.
std::string dashboard_url(std::uint16_t port, const std::optional<std::string>& token);

// `environ` ("NAME=value" entries) without the dropped variables.
std::vector<std::string> opener_environment(const std::vector<std::string>& environ);

// The address up to its first "?": what a failure line may show.
std::string_view without_query(std::string_view url);

// Starts the opener on `target`; the error text when it cannot be started.
std::expected<void, std::string> spawn_opener(const std::string& target);

// The page command: an error text for a refused address; a failed start is
// printed ("[open_url] failed to open <address without query>: <error>") and
// not reported.
std::expected<void, std::string> open_url(const std::string& url);

// Opens the address without reporting anything but the failure line.
void open_url_impl(const std::string& url);

// Opens the dashboard of the agent at `port`.
void open_dashboard(std::uint16_t port, const std::optional<std::string>& token);

}  // namespace vantorel::shell
