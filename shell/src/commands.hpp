#pragma once
// What a page may call: the shell's eight commands and the two window
// operations its own title bar needs, and only from the program's own pages.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::shell {

enum class Command {
  OpenUrl,
  AgentFetch,
  CloseSetup,
  RestartAgent,
  GetApiToken,
  GetAgentPort,
  InstallUpdate,
  MarkSetupComplete,
  StartDragging,
  ToggleMaximize,
};

struct CommandInfo {
  std::string_view name;
  Command command;
  bool asynchronous;  // runs on a worker thread; the page's promise settles later
};

// The scheme and host of the packed pages.
inline constexpr std::string_view kPageScheme = "vantorel";
inline constexpr std::string_view kPageOrigin = "vantorel://app";

// The entry for an exact (case-sensitive) name, or none.
std::optional<CommandInfo> find_command(std::string_view name);

// True only for an address of the packed pages ("vantorel://app/...").
bool is_own_page(std::string_view uri);

// Why a page's call is refused, or nothing when it may run: the caller's page
// must be one of the program's own, and the name one of the table.
std::optional<std::string> refusal(std::string_view command, std::string_view page_uri);

// The named text argument; none when absent or null, an error when it has
// another type (or is absent and `required`).
std::expected<std::optional<std::string>, std::string> text_argument(const nlohmann::json& args,
                                                                     std::string_view command, const char* name,
                                                                     bool required);

}  // namespace vantorel::shell
