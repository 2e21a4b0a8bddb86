// Addresses as log lines and error texts show them: without a user name or
// password, everything else as given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/log_address.hpp"

namespace vantorel {
namespace {

TEST(LogAddress, UserInformationIsLeftOut) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://relay.example.com", "https://relay.example.com"},
      {"https://relay.example.com:8443/base/?q=1#f", "https://relay.example.com:8443/base/?q=1#f"},
      {"https://user:pw@relay.example.com", "https://relay.example.com"},
      {"https://user:pw@relay.example.com:8443/base?x=y", "https://relay.example.com:8443/base?x=y"},
      {"wss://token@127.0.0.1:9430/ws", "wss://127.0.0.1:9430/ws"},
      {"http://:pw@localhost", "http://localhost"},
      {"https://user@relay.example.com", "https://relay.example.com"},
      // An "@" after the authority is no user information.
      {"https://relay.example.com/base@path", "https://relay.example.com/base@path"},
      {"https://relay.example.com/?to=a@b", "https://relay.example.com/?to=a@b"},
      // Addresses the URL parser does not take still lose the password.
      {"https://user:p/w@relay.example.com", "https://relay.example.com"},
      {"https://user:p w@relay.example.com/x", "https://relay.example.com/x"},
      {"https://user:p@w@relay.example.com", "https://relay.example.com"},
      {"//user:pw@relay.example.com", "//relay.example.com"},
      {"user:pw@relay.example.com", "relay.example.com"},
      // No authority, no user information.
      {"relay.example.com", "relay.example.com"},
      {"relay.example.com/a@b", "relay.example.com/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(address_for_log(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace vantorel
