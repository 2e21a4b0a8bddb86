// Device pairing through the agent binary against a fake relay over TLS:
// the start, the poller, the stored credentials and their hand-over, the
// recovery code and its escrow, the status read, the unlink; and the
// pollers of two pairings started one after the other.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>

#include "db/sqlite.hpp"
#include "fakes/fake_relay_http.hpp"
#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "infra/crypto.hpp"
#include "infra/recovery.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::regex kCodeShape("^[A-HJ-NP-Z2-9]{4}(-[A-HJ-NP-Z2-9]{4}){3}$");

// An agent that trusts the test certificate and polls a pending pairing
// every 100 ms.
void prepare(RunningAgent& agent) {
  agent.env["SSL_CERT_FILE"] = shared_test_certificate().cert_file;
  agent.env["VANTOREL_PAIR_POLL_MS"] = "100";
}

json post_pair(RunningAgent& agent, const std::string& relay_url, unsigned expected = 200) {
  auto r = agent.request("POST", "/api/pair", json{{"relay_url", relay_url}}.dump());
  EXPECT_EQ(r.status, expected) << r.body;
  return json::parse(r.body, nullptr, false);
}

std::string status_of(const json& s) { return s["status"].is_string() ? s["status"].get<std::string>() : s.dump(); }

SecretKey keyfile_of(const RunningAgent& agent) {
  const std::string bytes = read_file(fs::path(agent.env.at("VANTOREL_DATA_DIR")) / "keyfile");
  SecretKey key;
  EXPECT_EQ(bytes.size(), key.raw.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.raw.size()), key.raw.begin());
  return key;
}

TEST(PairingAgent, PairsStoresSealedCredentialsEscrowsAndShowsTheCodeOnce) {
  FakeHttpServer server({.tls = true});
  FakeRelayHttp relay(server);
  RunningAgent agent;
  prepare(agent);
  ASSERT_TRUE(agent.start());
  EXPECT_EQ(agent.get_json("/api/pair/status"),
            json::parse(R"({"status":"idle","display_code":null,"recovery_code":null})"));

  // The start: {} to the relay without the relay's headers, the display code back.
  const json started = post_pair(agent, relay.url() + "/");
  EXPECT_EQ(started, (json{{"display_code", "DISP-1"}, {"expires_at", "2030-01-01T00:00:00Z"}}));
  EXPECT_EQ(started.dump(), R"({"display_code":"DISP-1","expires_at":"2030-01-01T00:00:00Z"})");
  auto inits = server.requests_to("/api/pair/init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].method, "POST");
  EXPECT_EQ(inits[0].body, "{}");
  EXPECT_EQ(inits[0].header("content-type"), "application/json");
  EXPECT_FALSE(inits[0].header("x-relay-code"));
  EXPECT_FALSE(inits[0].header("x-agent-token"));
  EXPECT_EQ(agent.get_json("/api/pair/status"),
            json::parse(R"({"status":"pending","display_code":"DISP-1","recovery_code":null})"));

  // Polled until the relay says complete.
  ASSERT_TRUE(agent.poll([&] { return relay.polls_of("sess-1").size() >= 2; }));
  const std::string token = "AT-relay-token-0123456789";
  relay.complete_pairing("sess-1", "RC-77", token);
  json done;
  ASSERT_TRUE(agent.poll([&] {
    done = agent.get_json("/api/pair/status");
    return status_of(done) != "pending";
  })) << done;
  const auto polls = relay.polls_of("sess-1");
  for (std::size_t n = 0; n < polls.size(); ++n) EXPECT_EQ(polls[n], "/api/pair/poll/sess-1?_=" + std::to_string(n));
  ASSERT_EQ(status_of(done), "complete") << done << agent.log();
  EXPECT_TRUE(done["display_code"].is_null());
  ASSERT_TRUE(done["recovery_code"].is_string()) << done;
  const std::string code = done["recovery_code"];
  EXPECT_TRUE(std::regex_match(code, kCodeShape)) << code;
  // Shown once.
  EXPECT_EQ(agent.get_json("/api/pair/status"),
            json::parse(R"({"status":"complete","display_code":null,"recovery_code":null})"));

  // The rows: the address without its trailing "/", the code, the port of the
  // address, and the token sealed under the keyfile.
  EXPECT_EQ(agent.text("SELECT value FROM config WHERE key = 'relay_url'"), relay.url());
  EXPECT_EQ(agent.text("SELECT value FROM config WHERE key = 'relay_code'"), "RC-77");
  EXPECT_EQ(agent.text("SELECT value FROM config WHERE key = 'relay_port'"), std::to_string(server.port()));
  const SecretKey key = keyfile_of(agent);
  {
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn);
    auto ct = conn->query_value<Bytes>("SELECT ciphertext FROM secrets WHERE key = 'relay_token'");
    auto nonce = conn->query_value<Bytes>("SELECT nonce FROM secrets WHERE key = 'relay_token'");
    ASSERT_TRUE(ct && *ct && nonce && *nonce);
    const std::string stored(ct->value().begin(), ct->value().end());
    EXPECT_EQ(stored.find(token), std::string::npos);
    auto plain = decrypt_secret(key, **ct, **nonce);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, token);
  }
  const std::string db_bytes = read_file(agent.db_path()) + read_file(agent.db_path() + "-wal");
  EXPECT_EQ(db_bytes.find(token), std::string::npos);
  EXPECT_EQ(db_bytes.find(code), std::string::npos);

  // The escrow: the paired identity, the three hex parts, never the code,
  // and the keyfile behind the code.
  const auto escrows = server.requests_to("/api/recovery/escrow");
  ASSERT_EQ(escrows.size(), 1u);
  EXPECT_EQ(escrows[0].header("x-relay-code"), "RC-77");
  EXPECT_EQ(escrows[0].header("x-agent-token"), token);
  EXPECT_EQ(escrows[0].body.find(code), std::string::npos);
  const json escrow = json::parse(escrows[0].body);
  ASSERT_EQ(escrow.size(), 3u) << escrow;
  EXPECT_EQ(escrow["ciphertext"].get<std::string>().size(), 96u);
  EXPECT_EQ(escrow["nonce"].get<std::string>().size(), 24u);
  EXPECT_EQ(escrow["salt"].get<std::string>().size(), 32u);
  recovery::RecoveryEscrow held{*recovery::hex_decode(escrow["salt"].get<std::string>()),
                                *recovery::hex_decode(escrow["nonce"].get<std::string>()),
                                *recovery::hex_decode(escrow["ciphertext"].get<std::string>())};
  auto unlocked = recovery::decrypt_keyfile_from_escrow(held, code);
  ASSERT_TRUE(unlocked) << unlocked.error().message;
  EXPECT_EQ(unlocked->raw, key.raw);

  // The running agent uses the new credentials at once.
  EXPECT_EQ(agent.get_json("/api/relay-credentials"), (json{{"relay_code", "RC-77"}, {"relay_token_set", true}}));

  // After a restart the stored rows are the configuration, the port included.
  ASSERT_EQ(agent.stop(), 0);
  const std::string first_log = agent.log();
  EXPECT_EQ(first_log.find(code), std::string::npos);
  EXPECT_EQ(first_log.find(token), std::string::npos);
  ASSERT_TRUE(agent.start());
  const json config = agent.get_json("/api/config");
  EXPECT_EQ(config["relay_url"], relay.url());
  EXPECT_EQ(config["relay_port"], std::to_string(server.port()));
  EXPECT_EQ(agent.get_json("/api/relay-credentials"), (json{{"relay_code", "RC-77"}, {"relay_token_set", true}}));
  EXPECT_EQ(agent.get_json("/api/pair/status")["status"], "idle");

  // Unlink: the rows emptied, the secret gone, and no relay credentials left
  // in the running agent (the configured ones included).
  auto unlinked = agent.request("POST", "/api/pair/unlink");
  EXPECT_EQ(unlinked.status, 200u);
  EXPECT_EQ(unlinked.body, R"({"ok":true})");
  EXPECT_EQ(agent.text("SELECT value FROM config WHERE key = 'relay_url'"), "");
  EXPECT_EQ(agent.text("SELECT value FROM config WHERE key = 'relay_code'"), "");
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM secrets WHERE key = 'relay_token'"), 0);
  EXPECT_EQ(agent.get_json("/api/relay-credentials"), (json{{"relay_code", nullptr}, {"relay_token_set", false}}));
  // (Counted on the storage path: the link's own last attempt may still be
  // on its way while the unlink takes effect.)
  const std::size_t before_usage = server.requests_to("/api/storage/usage").size();
  EXPECT_EQ(agent.get_json("/api/storage/usage"), json::parse(R"({"backup_bytes":0,"clip_bytes":0,"used":0})"));
  EXPECT_EQ(server.requests_to("/api/storage/usage").size(), before_usage)
      << "an unlinked agent asks the relay nothing";
  ASSERT_EQ(agent.stop(), 0);
  EXPECT_EQ(agent.log().find(token), std::string::npos);
}

// The completion's rows and secret are one transaction: a secret that cannot
// be written leaves no half pairing behind.
TEST(PairingAgent, AFailedSaveStoresNothingAndSaysWhy) {
  FakeHttpServer server({.tls = true});
  FakeRelayHttp relay(server);
  RunningAgent agent;
  prepare(agent);
  ASSERT_TRUE(agent.set_config("ai_model", "m"));  // lays down the database
  {
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("CREATE TRIGGER no_relay_token BEFORE INSERT ON secrets WHEN NEW.key = 'relay_token' "
                      "BEGIN SELECT RAISE(ABORT, 'secrets are read-only here'); END"));
  }
  ASSERT_TRUE(agent.start());
  post_pair(agent, relay.url());
  relay.complete_pairing("sess-1", "RC-1", "AT-1");
  json done;
  ASSERT_TRUE(agent.poll([&] {
    done = agent.get_json("/api/pair/status");
    return status_of(done) != "pending";
  }));
  ASSERT_TRUE(done["status"].is_object()) << done;
  const std::string error = done["status"]["error"];
  EXPECT_TRUE(error.starts_with("Failed to save: ")) << error;
  EXPECT_NE(error.find("secrets are read-only here"), std::string::npos) << error;
  EXPECT_TRUE(done["display_code"].is_null());
  EXPECT_TRUE(done["recovery_code"].is_null());
  EXPECT_FALSE(agent.text("SELECT value FROM config WHERE key = 'relay_url'"));
  EXPECT_FALSE(agent.text("SELECT value FROM config WHERE key = 'relay_code'"));
  EXPECT_TRUE(relay.escrow_bodies().empty());
  EXPECT_EQ(agent.get_json("/api/relay-credentials"), (json{{"relay_code", nullptr}, {"relay_token_set", false}}));
  EXPECT_NE(agent.log().find("[pairing] failed to save config: "), std::string::npos);
}

// A refused escrow: the pairing completes without a recovery code.
TEST(PairingAgent, ARefusedEscrowCompletesWithoutACode) {
  FakeHttpServer server({.tls = true});
  FakeRelayHttp relay(server);
  relay.set_escrow_status(500);
  RunningAgent agent;
  prepare(agent);
  ASSERT_TRUE(agent.start());
  post_pair(agent, relay.url());
  relay.complete_pairing("sess-1", "RC-1", "AT-1");
  json done;
  ASSERT_TRUE(agent.poll([&] {
    done = agent.get_json("/api/pair/status");
    return status_of(done) != "pending";
  }));
  EXPECT_EQ(done, json::parse(R"({"status":"complete","display_code":null,"recovery_code":null})"));
  EXPECT_EQ(relay.escrow_bodies().size(), 1u);
  EXPECT_EQ(agent.text("SELECT value FROM config WHERE key = 'relay_code'"), "RC-1");
  EXPECT_NE(agent.log().find("failed to escrow recovery keyfile"), std::string::npos);
}

// Two pairings one after the other: whatever the first one's relay session
// says later, the second pairing's state and credentials stand.
TEST(PairingAgent, AnOlderPollerNeverOverwritesANewerPairing) {
  for (const char* late : {"complete", "expired"}) {
    SCOPED_TRACE(late);
    FakeHttpServer server({.tls = true});
    FakeRelayHttp relay(server);
    RunningAgent agent;
    prepare(agent);
    ASSERT_TRUE(agent.start());
    post_pair(agent, relay.url());
    ASSERT_TRUE(agent.poll([&] { return !relay.polls_of("sess-1").empty(); }));
    EXPECT_EQ(post_pair(agent, relay.url())["display_code"], "DISP-2");
    if (std::string(late) == "complete")
      relay.complete_pairing("sess-1", "RC-old", "AT-old");
    else
      relay.expire_pairing("sess-1");
    // The second poller polls on; the first one stopped.
    ASSERT_TRUE(agent.poll([&] { return relay.polls_of("sess-2").size() >= 4; }));
    const std::size_t first_polls = relay.polls_of("sess-1").size();
    ASSERT_TRUE(agent.poll([&] { return relay.polls_of("sess-2").size() >= 7; }));
    EXPECT_EQ(relay.polls_of("sess-1").size(), first_polls);
    EXPECT_EQ(agent.get_json("/api/pair/status"),
              json::parse(R"({"status":"pending","display_code":"DISP-2","recovery_code":null})"));
    EXPECT_FALSE(agent.text("SELECT value FROM config WHERE key = 'relay_code'"));
    EXPECT_TRUE(relay.escrow_bodies().empty());

    relay.complete_pairing("sess-2", "RC-new", "AT-new");
    ASSERT_TRUE(agent.poll([&] { return agent.log().find("successfully paired") != std::string::npos; }));
    // A HEAD request shows nothing, so it leaves the code to the next read.
    EXPECT_EQ(agent.request("HEAD", "/api/pair/status").status, 200u);
    const json done = agent.get_json("/api/pair/status");
    EXPECT_EQ(status_of(done), "complete");
    EXPECT_TRUE(std::regex_match(done["recovery_code"].get<std::string>(), kCodeShape));
    EXPECT_EQ(agent.text("SELECT value FROM config WHERE key = 'relay_code'"), "RC-new");
    EXPECT_EQ(agent.get_json("/api/relay-credentials"), (json{{"relay_code", "RC-new"}, {"relay_token_set", true}}));
    ASSERT_EQ(relay.escrow_bodies().size(), 1u);
    EXPECT_EQ(server.requests_to("/api/recovery/escrow")[0].header("x-agent-token"), "AT-new");
  }
}

TEST(PairingAgent, UnlinkDropsAPairingThatIsStillPolling) {
  FakeHttpServer server({.tls = true});
  FakeRelayHttp relay(server);
  RunningAgent agent;
  prepare(agent);
  ASSERT_TRUE(agent.start());
  post_pair(agent, relay.url());
  ASSERT_TRUE(agent.poll([&] { return relay.polls_of("sess-1").size() >= 2; }));
  ASSERT_EQ(agent.request("POST", "/api/pair/unlink").status, 200u);
  EXPECT_EQ(agent.get_json("/api/pair/status"),
            json::parse(R"({"status":"idle","display_code":null,"recovery_code":null})"));
  const std::size_t polls_at_unlink = relay.polls_of("sess-1").size();

  // The relay accepts the pairing afterwards: nobody asks any more (one poll
  // may have been on its way), and nothing of it is written or used.
  relay.complete_pairing("sess-1", "RC-late", "AT-late");
  ASSERT_TRUE(agent.poll([&] { return agent.log().find("relay unlinked") != std::string::npos; }));
  // Thirty periods of the poller, had it gone on.
  agent.poll([] { return false; }, std::chrono::milliseconds(3000));
  EXPECT_LE(relay.polls_of("sess-1").size(), polls_at_unlink + 1);
  EXPECT_EQ(agent.get_json("/api/pair/status"),
            json::parse(R"({"status":"idle","display_code":null,"recovery_code":null})"));
  EXPECT_EQ(agent.text("SELECT value FROM config WHERE key = 'relay_code'").value_or(""), "");
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM secrets WHERE key = 'relay_token'"), 0);
  EXPECT_TRUE(relay.escrow_bodies().empty());
  EXPECT_EQ(agent.log().find("successfully paired"), std::string::npos);
  EXPECT_EQ(agent.get_json("/api/relay-credentials"), (json{{"relay_code", nullptr}, {"relay_token_set", false}}));

  // A new pairing after the unlink runs as usual.
  post_pair(agent, relay.url());
  EXPECT_EQ(status_of(agent.get_json("/api/pair/status")), "pending");
}

}  // namespace
}  // namespace vantorel::test
