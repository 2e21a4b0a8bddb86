// The recovery code through the agent binary: the key escrowed by one
// installation, restored into another whose keyfile was lost, is the key the
// next start loads, so that the secrets written under it read again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>

#include "db/sqlite.hpp"
#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "infra/crypto.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(StorageRecoveryAgent, RestoredKeyIsTheOneTheNextStartLoads) {
  // The relay keeps the escrow and says which agent token asked for the usage.
  FakeHttpServer relay;
  std::mutex m;
  std::string escrow;
  relay.route("POST", "/api/recovery/escrow", [&](const FakeRequest& r) {
    std::lock_guard lk(m);
    escrow = r.body;
    return FakeResponse::json(200, "{}");
  });
  relay.route("POST", "/api/recovery/restore", [&](const FakeRequest&) {
    std::lock_guard lk(m);
    return FakeResponse::json(200, escrow);
  });
  relay.route("GET", "/api/storage/usage", [](const FakeRequest& r) {
    return FakeResponse::json(200, json{{"asked_by", r.header("x-agent-token").value_or("")}}.dump());
  });

  RunningAgent agent;
  agent.env["VANTOREL_RELAY_URL"] = relay.url();
  agent.env["VANTOREL_RELAY_CODE"] = "CODE-9";
  agent.env["VANTOREL_RELAY_TOKEN"] = "token-from-env";
  ASSERT_TRUE(agent.start());
  const fs::path keyfile = fs::path(agent.env["VANTOREL_DATA_DIR"]) / "keyfile";
  const std::string first_key = read_file(keyfile);
  ASSERT_EQ(first_key.size(), 32u);
  auto regen = agent.request("POST", "/api/recovery/regenerate");
  ASSERT_EQ(regen.status, 200u) << regen.body;
  const std::string code = json::parse(regen.body)["recovery_code"];
  ASSERT_EQ(agent.stop(), 0);
  EXPECT_EQ(agent.log().find(code), std::string::npos);

  // A secret written under the first key; then the keyfile is lost and the
  // next start makes a new one, under which the secret does not read.
  {
    SecretKey k;
    std::copy(first_key.begin(), first_key.end(), k.raw.begin());
    auto sealed = encrypt_secret(k, "token-from-secrets");
    ASSERT_TRUE(sealed);
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT INTO secrets (key, ciphertext, nonce) VALUES ('relay_token', ?1, ?2)",
                              sealed->ciphertext, sealed->nonce));
  }
  fs::remove(keyfile);
  ASSERT_TRUE(agent.start());
  ASSERT_NE(read_file(keyfile), first_key);
  EXPECT_EQ(agent.get_json("/api/storage/usage"), (json{{"asked_by", "token-from-env"}}));

  auto restored = agent.request("POST", "/api/recovery/restore", json{{"recovery_code", code}}.dump());
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(read_file(keyfile), first_key);
  // The recovered secrets are in use at once: the relay token stored under the first key.
  EXPECT_EQ(agent.get_json("/api/storage/usage"), (json{{"asked_by", "token-from-secrets"}}));
  ASSERT_EQ(agent.stop(), 0);

  ASSERT_TRUE(agent.start());
  EXPECT_EQ(agent.get_json("/api/storage/usage"), (json{{"asked_by", "token-from-secrets"}}));
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
}  // namespace vantorel::test
