// A recovery restore through the agent binary switches the running agent to
// the recovered key at once: what it holds is sealed again under that key,
// so after any number of restores and writes every stored secret opens with
// the key on disk; and one regeneration of the recovery code runs at a time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.hpp"
#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "infra/crypto.hpp"
#include "infra/recovery.hpp"
#include "relay/escrow.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* kInUseReply = R"({"ok":true,"message":"Keyfile restored successfully. Recovered secrets are in use."})";

// The relay's escrow: the last upload, or what the test put there.
struct EscrowRelay {
  FakeHttpServer server;
  std::mutex m;
  std::string escrow;

  EscrowRelay() {
    server.route("POST", "/api/recovery/escrow", [this](const FakeRequest& r) {
      std::lock_guard lk(m);
      escrow = r.body;
      return FakeResponse::json(200, "{}");
    });
    server.route("POST", "/api/recovery/restore", [this](const FakeRequest&) {
      std::lock_guard lk(m);
      return FakeResponse::json(200, escrow);
    });
    server.route("GET", "/api/storage/usage", [](const FakeRequest& r) {
      return FakeResponse::json(200, json{{"asked_by", r.header("x-agent-token").value_or("")}}.dump());
    });
  }
  void hold(const std::string& body) {
    std::lock_guard lk(m);
    escrow = body;
  }
  std::string held() {
    std::lock_guard lk(m);
    return escrow;
  }
};

SecretKey key_of(const std::string& bytes) {
  SecretKey k;
  EXPECT_EQ(bytes.size(), k.raw.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), k.raw.size()), k.raw.begin());
  return k;
}

SecretKey made_key(std::uint8_t seed) {
  SecretKey k;
  for (std::size_t i = 0; i < k.raw.size(); ++i) k.raw[i] = static_cast<std::uint8_t>(seed * 13 + 5 * i);
  return k;
}

void paired(RunningAgent& agent, EscrowRelay& relay) {
  agent.env["VANTOREL_RELAY_URL"] = relay.server.url();
  agent.env["VANTOREL_RELAY_CODE"] = "CODE-7";
  agent.env["VANTOREL_RELAY_TOKEN"] = "token-from-env";
}

// Every sealed value of the database, by name: the secrets, then the account tokens.
struct SealedCell {
  Bytes ciphertext, nonce;
};
std::map<std::string, SealedCell> sealed_cells(const std::string& db_path) {
  std::map<std::string, SealedCell> out;
  auto conn = db::open_db(db_path);
  EXPECT_TRUE(conn);
  if (!conn) return out;
  auto secrets = conn->query("SELECT key, ciphertext, nonce FROM secrets",
                             [](const db::Row& r) -> Result<std::pair<std::string, SealedCell>> {
                               std::pair<std::string, SealedCell> v;
                               if (auto st = db::read_columns(r, v.first, v.second.ciphertext, v.second.nonce); !st)
                                 return fail(st.error());
                               return v;
                             });
  EXPECT_TRUE(secrets);
  for (auto& [k, v] : secrets.value_or(decltype(secrets)::value_type{})) out[k] = v;
  auto tokens = conn->query(
      "SELECT platform, access_token_enc, access_token_nonce, refresh_token_enc, refresh_token_nonce "
      "FROM social_accounts",
      [](const db::Row& r) -> Result<std::vector<std::pair<std::string, SealedCell>>> {
        std::string platform;
        SealedCell access, refresh;
        if (auto st = db::read_columns(r, platform, access.ciphertext, access.nonce, refresh.ciphertext, refresh.nonce);
            !st)
          return fail(st.error());
        return std::vector<std::pair<std::string, SealedCell>>{{platform + " access", access},
                                                               {platform + " refresh", refresh}};
      });
  EXPECT_TRUE(tokens);
  for (auto& row : tokens.value_or(decltype(tokens)::value_type{}))
    for (auto& [k, v] : row) out[k] = v;
  return out;
}

TEST(RecoveryKeySwitchAgent, EverySecretOpensWithTheKeyOnDiskAfterTwoRestoresAndAWrite) {
  EscrowRelay relay;
  RunningAgent agent;
  paired(agent, relay);
  const fs::path keyfile = fs::path(agent.env["VANTOREL_DATA_DIR"]) / "keyfile";

  // The first installation escrows its key, and writes its relay token under it.
  ASSERT_TRUE(agent.start());
  const SecretKey first = key_of(read_file(keyfile));
  auto regen = agent.request("POST", "/api/recovery/regenerate");
  ASSERT_EQ(regen.status, 200u) << regen.body;
  const std::string first_code = json::parse(regen.body)["recovery_code"];
  ASSERT_EQ(agent.stop(), 0);
  // A value no key of this agent ever sealed: neither key opens it.
  const SecretKey stranger = made_key(99);
  SealedCell stranger_cell;
  {
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn);
    auto relay_token = encrypt_secret(first, "token-from-secrets");
    auto foreign = encrypt_secret(stranger, "stranger-plain-value");
    ASSERT_TRUE(relay_token && foreign);
    ASSERT_TRUE(
        conn->execute("INSERT INTO secrets (key, ciphertext, nonce) VALUES ('relay_token', ?1, ?2), "
                      "('stranger_secret', ?3, ?4)",
                      relay_token->ciphertext, relay_token->nonce, foreign->ciphertext, foreign->nonce));
    stranger_cell = {foreign->ciphertext, foreign->nonce};
  }

  // The keyfile is lost: the next start makes another key, and what is
  // written now is sealed under that one.
  fs::remove(keyfile);
  ASSERT_TRUE(agent.start());
  const SecretKey second = key_of(read_file(keyfile));
  ASSERT_NE(second.raw, first.raw);
  ASSERT_EQ(agent.request("PUT", "/api/secrets", R"({"twitch_token":"twitch-under-second"})").status, 200u);
  {
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn);
    auto access = encrypt_secret(second, "yt-access");
    auto refresh = encrypt_secret(second, "yt-refresh");
    ASSERT_TRUE(access && refresh);
    ASSERT_TRUE(conn->execute(
        "INSERT INTO social_accounts (platform, username, access_token_enc, access_token_nonce, refresh_token_enc, "
        "refresh_token_nonce) VALUES ('youtube', 'streamer', ?1, ?2, ?3, ?4)",
        access->ciphertext, access->nonce, refresh->ciphertext, refresh->nonce));
  }

  // Restore 1: the first key comes back and is in use at once.
  auto restored = agent.request("POST", "/api/recovery/restore", json{{"recovery_code", first_code}}.dump());
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(restored.body, kInUseReply);
  EXPECT_EQ(key_of(read_file(keyfile)).raw, first.raw);
  EXPECT_EQ(key_of(read_file(keyfile.string() + ".prev")).raw, second.raw);

  // Restore 2: the relay now holds the escrow of a third key.
  const SecretKey third = made_key(3);
  const std::string third_code = "HJKM-NPQR-STUV-WXYZ";
  auto third_escrow = recovery::encrypt_keyfile_for_escrow(third, third_code);
  ASSERT_TRUE(third_escrow);
  relay.hold(relay::escrow_json(*third_escrow));
  restored = agent.request("POST", "/api/recovery/restore", json{{"recovery_code", third_code}}.dump());
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(restored.body, kInUseReply);
  EXPECT_EQ(key_of(read_file(keyfile)).raw, third.raw);
  EXPECT_EQ(key_of(read_file(keyfile.string() + ".prev")).raw, first.raw);  // the second key is on disk no more

  // Written after the restores: sealed under the key in use, the third.
  ASSERT_EQ(agent.request("PUT", "/api/secrets", R"({"kick_token":"kick-after-restores"})").status, 200u);
  // A regeneration now escrows the third key.
  regen = agent.request("POST", "/api/recovery/regenerate");
  ASSERT_EQ(regen.status, 200u) << regen.body;
  {
    const json held = json::parse(relay.held());
    recovery::RecoveryEscrow e{recovery::hex_decode(held["salt"].get<std::string>()).value(),
                               recovery::hex_decode(held["nonce"].get<std::string>()).value(),
                               recovery::hex_decode(held["ciphertext"].get<std::string>()).value()};
    auto opened = recovery::decrypt_keyfile_from_escrow(e, json::parse(regen.body)["recovery_code"].get<std::string>());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->raw, third.raw);
  }
  const std::string run_log = agent.log();
  ASSERT_EQ(agent.stop(), 0);
  // The value neither key opened is named, never shown.
  EXPECT_NE(run_log.find("stranger_secret"), std::string::npos) << run_log;
  EXPECT_EQ(run_log.find("stranger-plain-value"), std::string::npos);

  // Every value the agent sealed opens with the key on disk; the stranger is as it was.
  const SecretKey on_disk = key_of(read_file(keyfile));
  const std::map<std::string, std::string> want = {
      {"relay_token", "token-from-secrets"}, {"twitch_token", "twitch-under-second"},
      {"kick_token", "kick-after-restores"}, {"youtube access", "yt-access"},
      {"youtube refresh", "yt-refresh"},
  };
  auto cells = sealed_cells(agent.db_path());
  for (const auto& [name, plain] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cells.count(name));
    auto opened = decrypt_secret(on_disk, cells[name].ciphertext, cells[name].nonce);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
  ASSERT_TRUE(cells.count("stranger_secret"));
  EXPECT_EQ(cells["stranger_secret"].ciphertext, stranger_cell.ciphertext);
  EXPECT_EQ(cells["stranger_secret"].nonce, stranger_cell.nonce);

  // And the next start reads them: the relay token from the secrets replaces the environment's.
  ASSERT_TRUE(agent.start());
  EXPECT_EQ(agent.get_json("/api/storage/usage"), (json{{"asked_by", "token-from-secrets"}}));
  EXPECT_EQ(agent.stop(), 0);
}

TEST(RecoveryKeySwitchAgent, OneOfEightConcurrentRegenerationsRunsAndItsCodeOpensTheEscrow) {
  // The relay holds the escrow upload until the others have been answered.
  FakeHttpServer relay;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> uploads;
  relay.route("POST", "/api/recovery/escrow", [&](const FakeRequest& r) {
    std::unique_lock lk(m);
    uploads.push_back(r.body);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return release; });
    return FakeResponse::json(200, "{}");
  });
  RunningAgent agent;
  agent.env["VANTOREL_RELAY_URL"] = relay.url();
  agent.env["VANTOREL_RELAY_CODE"] = "CODE-8";
  agent.env["VANTOREL_RELAY_TOKEN"] = "token-8";
  ASSERT_TRUE(agent.start());

  constexpr int kCalls = 8;
  std::vector<Response> replies(kCalls);
  std::atomic<int> answered{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      replies[i] = agent.request("POST", "/api/recovery/regenerate");
      ++answered;
    });
  // Released once every call but the one at the relay came back (or, should
  // they not, after a while, so that the test ends either way).
  agent.poll([&] { return answered.load() >= kCalls - 1; }, std::chrono::seconds(20));
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : calls) t.join();

  std::vector<std::string> codes;
  int refused = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      codes.push_back(json::parse(r.body)["recovery_code"]);
    } else {
      EXPECT_EQ(r.status, 409u) << r.body;
      EXPECT_EQ(r.body, R"({"error":"conflict: a new recovery code is being made"})");
      ++refused;
    }
  }
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(refused, kCalls - 1);
  std::vector<std::string> seen;
  {
    std::lock_guard lk(m);
    seen = uploads;
  }
  ASSERT_EQ(seen.size(), 1u);
  const json held = json::parse(seen[0]);
  recovery::RecoveryEscrow e{recovery::hex_decode(held["salt"].get<std::string>()).value(),
                             recovery::hex_decode(held["nonce"].get<std::string>()).value(),
                             recovery::hex_decode(held["ciphertext"].get<std::string>()).value()};
  auto opened = recovery::decrypt_keyfile_from_escrow(e, codes[0]);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(std::string(opened->raw.begin(), opened->raw.end()),
            read_file(fs::path(agent.env["VANTOREL_DATA_DIR"]) / "keyfile"));

  // Once it is done, the next one runs.
  auto again = agent.request("POST", "/api/recovery/regenerate");
  EXPECT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
}  // namespace vantorel::test
