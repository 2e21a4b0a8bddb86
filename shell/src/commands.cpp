/*
 * Decides which commands a page may call and checks their arguments. refusal() tests the page's
 * address first and the command's name second, both before any command runs; find_command() looks
 * names up in one fixed table, and text_argument() reads single string arguments.
 */
#include "commands.hpp"

#include <array>

namespace vantorel::shell {

namespace {

// The flag is true for the two commands that App::handle_call() answers later through a callback.
// The array size has to match the rows: a larger one would add an empty entry.
constexpr std::array<CommandInfo, 10> kCommands = {{
    {"open_url", Command::OpenUrl, false},
    {"agent_fetch", Command::AgentFetch, true},
    {"close_setup", Command::CloseSetup, false},
    {"restart_agent", Command::RestartAgent, false},
    {"get_api_token", Command::GetApiToken, false},
    {"get_agent_port", Command::GetAgentPort, false},
    {"install_update", Command::InstallUpdate, true},
    {"mark_setup_complete", Command::MarkSetupComplete, false},
    {"window.start_dragging", Command::StartDragging, false},
    {"window.toggle_maximize", Command::ToggleMaximize, false},
}};

}  // namespace

std::optional<CommandInfo> find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return c;
  return std::nullopt;
}

bool is_own_page(std::string_view uri) {
  // The slash must follow directly, so an address that merely begins with the origin's text, such
  // as a longer host name, does not pass.
  return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() && uri[kPageOrigin.size()] == '/';
}

std::optional<std::string> refusal(std::string_view command, std::string_view page_uri) {
  if (!is_own_page(page_uri)) return "command " + std::string(command) + " not allowed from this page";
  if (!find_command(command)) return "command " + std::string(command) + " not found";
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> text_argument(const nlohmann::json& args,
                                                                     std::string_view command, const char* name,
                                                                     bool required) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected("invalid args `" + std::string(name) + "` for command `" + std::string(command) +
                           "`: " + std::string(why));
  };
  // JSON null counts as missing. A missing optional argument is a success holding an empty
  // optional, unlike a value of the wrong type, which is an error even when optional.
  if (!args.is_object() || !args.contains(name) || args.at(name).is_null()) {
    if (required) return invalid("command " + std::string(command) + " missing required key " + name);
    return std::optional<std::string>{};
  }
  const auto& v = args.at(name);
  if (!v.is_string()) return invalid("expected a string");
  return std::optional<std::string>{v.get<std::string>()};
}

}  // namespace vantorel::shell
