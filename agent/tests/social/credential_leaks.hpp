#pragma once
// Where the credentials of the social platforms must never show up: the
// secrets the fake platforms hand out and accept (tokens, client secrets,
// the Meta app secret and the proofs made with it, the X Basic credential),
// looked for in a text as they are and percent-decoded, and the whole
// database file as text (the sqlite3 command's dump).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_platforms.hpp"
#include "infra/crypto.hpp"
#include "infra/url_query.hpp"
#include "support.hpp"

namespace vantorel::test {

// Tokens with bytes that percent-encoding changes, so that an answer
// quoting the request's query or form writes them otherwise.
inline void script_encodable_tokens(FakePlatforms& fake) {
  fake.script([](FakePlatforms::Script& s) {
    s.x_access_token = "fake-x/access+token=1";
    s.tiktok_access_token = "act.fake/tiktok+access=2";
    s.meta_user_token = "EAAfake/Meta+User=Token3";
    s.meta_page_token = "EAAfake/Meta+Page=Token4";
  });
}

// Every secret the fake platforms know, with `extra` (a login's code and verifier).
inline std::vector<std::string> platform_secrets(const FakePlatforms& fake, std::vector<std::string> extra = {}) {
  const auto s = fake.settings();
  const std::string basic = s.x_client_id + ":" + s.x_client_secret;
  std::vector<std::string> out = {s.google_client_secret,
                                  s.x_client_secret,
                                  s.tiktok_client_secret,
                                  s.meta_app_secret,
                                  s.google_access_token,
                                  s.google_refresh_token,
                                  s.google_refreshed_access_token,
                                  s.x_access_token,
                                  s.x_refresh_token,
                                  s.tiktok_access_token,
                                  s.tiktok_refresh_token,
                                  s.meta_short_lived_token,
                                  s.meta_user_token,
                                  s.meta_page_token,
                                  fake.meta_proof(s.meta_user_token),
                                  fake.meta_proof(s.meta_page_token),
                                  base64_encode(reinterpret_cast<const std::uint8_t*>(basic.data()), basic.size())};
  for (auto& e : extra)
    if (!e.empty()) out.push_back(std::move(e));
  return out;
}

// The secrets that `text` shows, as they are or once percent-decoded.
inline std::vector<std::string> shown_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  const std::string decoded = url::percent_decode(text, true);
  std::vector<std::string> out;
  for (const auto& s : secrets)
    if (text.find(s) != std::string_view::npos || decoded.find(s) != std::string::npos) out.push_back(s);
  return out;
}

// Success when `text` shows none of `secrets`; else the place of the first
// one shown, with some text around it.
inline ::testing::AssertionResult shows_no_secret(std::string_view where, std::string_view text,
                                                  const std::vector<std::string>& secrets) {
  const auto shown = shown_secrets(text, secrets);
  if (shown.empty()) return ::testing::AssertionSuccess();
  const std::string decoded = url::percent_decode(text, true);
  const bool as_is = text.find(shown.front()) != std::string_view::npos;
  const std::string_view in = as_is ? text : std::string_view(decoded);
  const auto at = in.find(shown.front());
  const std::size_t from = at > 160 ? at - 160 : 0;
  return ::testing::AssertionFailure() << where << " shows " << shown.front() << (as_is ? "" : " (percent-decoded)")
                                       << ": ..." << in.substr(from, 160 + shown.front().size() + 160) << "...";
}

// The sqlite3 command on PATH.
inline std::string sqlite3_program() {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const auto candidate = std::filesystem::path(path.substr(start, end - start)) / "sqlite3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  ADD_FAILURE() << "no sqlite3 on PATH";
  return "sqlite3";
}

// Every row of the database file as SQL text (blobs as hex), by the sqlite3 command.
inline std::string database_dump(const std::filesystem::path& db) {
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  Process dump({sqlite3_program(), db.string(), ".dump"}, env);
  const auto rc = dump.wait_exit(std::chrono::seconds(60));
  EXPECT_EQ(rc, 0) << dump.stderr_text();
  const std::string out = dump.stdout_text();
  EXPECT_NE(out.find("CREATE TABLE"), std::string::npos) << "no dump of " << db;
  return out;
}

}  // namespace vantorel::test
