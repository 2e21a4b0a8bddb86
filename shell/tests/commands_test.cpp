/*
 * Checks which page calls are let through and how their arguments are read. find_command looks a
 * name up in the command table, refusal() joins that with the page's address, and text_argument
 * takes one string from the arguments.
 */
#include <gtest/gtest.h>

#include "commands.hpp"

namespace vantorel::shell {
namespace {

TEST(PagePermissions, TheTableHoldsTheEightCommandsAndTheTwoWindowOperations) {
  const std::pair<const char*, bool> named[] = {
      {"open_url", false},
      {"agent_fetch", true},
      {"close_setup", false},
      {"restart_agent", false},
      {"get_api_token", false},
      {"get_agent_port", false},
      {"install_update", true},
      {"mark_setup_complete", false},
      {"window.start_dragging", false},
      {"window.toggle_maximize", false},
  };
  for (const auto& [name, asynchronous] : named) {
    const auto c = find_command(name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->asynchronous, asynchronous) << name;
  }
  // Names match exactly: another case or a trailing space is already an unknown command.
  for (const char* other : {"Open_Url", "OPEN_URL", "open_url ", "", "plugin:shell|spawn", "plugin:shell|execute",
                            "start_agent", "stop_agent", "window.close", "window.hide", "autostart.enable"})
    EXPECT_FALSE(find_command(other)) << other;
}

TEST(PagePermissions, OnlyTheProgramsOwnPagesMayCall) {
  for (const char* own : {"vantorel://app/index.html", "vantorel://app/setup.html", "vantorel://app/"})
    EXPECT_EQ(refusal("get_api_token", own), std::nullopt) << own;
  for (const char* other : {"http://localhost:9420/", "http://127.0.0.1:9420/?token=x", "https://relay.example/pair",
                            "file:///tmp/x.html", "about:blank", "vantorel://app", "vantorel://app.evil/index.html",
                            "vantorel://appx/index.html", "VANTOREL://app/index.html", "data:text/html,x", ""})
    EXPECT_EQ(refusal("get_api_token", other), "command get_api_token not allowed from this page") << other;
  // An unknown command gets its own message, even from an own page.
  EXPECT_EQ(refusal("spawn", "vantorel://app/index.html"), "command spawn not found");
}

TEST(PagePermissions, TextArguments) {
  // An optional argument that is null or missing succeeds with no value, but a wrong type, here
  // the number 5, is an error even when optional.
  const auto args = nlohmann::json::parse(R"({"path":"/api/health","method":null,"body":5})");
  EXPECT_EQ(*text_argument(args, "agent_fetch", "path", true), "/api/health");
  EXPECT_EQ(*text_argument(args, "agent_fetch", "method", false), std::nullopt);
  EXPECT_EQ(*text_argument(args, "agent_fetch", "missing", false), std::nullopt);
  EXPECT_EQ(text_argument(args, "agent_fetch", "body", false).error(),
            "invalid args `body` for command `agent_fetch`: expected a string");
  // A required argument fails when it is missing, and also when the arguments are no object.
  EXPECT_FALSE(text_argument(nlohmann::json::object(), "open_url", "url", true));
  EXPECT_FALSE(text_argument(nlohmann::json::array(), "open_url", "url", true));
}

}  // namespace
}  // namespace vantorel::shell
