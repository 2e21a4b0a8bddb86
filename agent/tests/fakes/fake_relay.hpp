#pragma once
// The maker's relay service, faked on 127.0.0.1 over TLS (the shared test
// certificate; the agent trusts it through SSL_CERT_FILE). One port serves
// both halves of the relay:
//
//   - the agent's link: GET /ws/relay/{code} upgraded to a WebSocket when
//     the Authorization header is "Bearer {token}" (401 otherwise, 404 for
//     another path). The test plays the relay on each link (RelayPeer):
//     sends proxied requests, oauth_tokens, pings, close frames and stray
//     binary frames, and reads what the agent answers;
//   - the relay's HTTP routes (pairing, cloud storage, backups, managed
//     AI...): a route table as FakeHttpServer has (FakeRoutes), every
//     request recorded.
//
//   FakeRelay relay;
//   ScopedCertFile trust(shared_test_certificate());     // in-process clients
//   for (auto& [k, v] : relay.agent_env()) agent.env[k] = v;   // a whole agent
//   relay.route("POST", "/api/pair/init", [](const FakeRequest&) { ... });
//   auto link = relay.accept();
//   link->request("a", "/api/health");
//   auto answer = link->wait_json([](const json& j) { return j.value("id", "") == "a"; });
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel::test {

struct FakeRelayOptions {
  std::string code = "RELAYCODE1";
  std::string token = "relay-token-5f3a9c";
};

// The relay's side of one link.
class RelayPeer {
public:
  explicit RelayPeer(std::shared_ptr<FakeWsConnection> ws);

  FakeWsConnection& ws() { return *ws_; }

  void send_json(const nlohmann::json& message);
  // A proxied API request {"id","method","path"[,"body"][,"headers"]}.
  void request(const std::string& id, const std::string& path, const std::string& method = "GET",
               const std::optional<std::string>& body = std::nullopt,
               const std::optional<nlohmann::json>& headers = std::nullopt);

  // The next message the agent sent (frame type and payload).
  std::optional<FakeWsMessage> recv(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads messages until a text message whose JSON satisfies `match`;
  // the others are kept in skipped(). None after `timeout`.
  std::optional<nlohmann::json> wait_json(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The answer (a text message with that "id").
  std::optional<nlohmann::json> wait_answer(const std::string& id,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // One streamed file as the relay receives it: the header message, then
  // Binary frames of `key` + bytes, then either the end frame (`key` alone)
  // or a Text failure message.
  struct FileStream {
    nlohmann::json header;
    std::string bytes;
    std::size_t chunks = 0;
    bool ended = false;                   // the end frame arrived
    std::optional<nlohmann::json> error;  // a text message in place of the end frame
    std::vector<std::string> faults;      // frames that broke the protocol
    std::vector<nlohmann::json> between;  // event messages that came between the pieces
  };
  // Reads the stream answering `id`; `key` is the 16 bytes its frames carry.
  std::optional<FileStream> recv_file(const std::string& id, const std::string& key,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Text messages read past by wait_json, as JSON (non-JSON as a string).
  const std::vector<nlohmann::json>& skipped() const { return skipped_; }
  // The text of the last message wait_json returned, as it came.
  const std::string& last_raw() const { return last_raw_; }

private:
  std::shared_ptr<FakeWsConnection> ws_;
  std::vector<nlohmann::json> skipped_;
  std::string last_raw_;
};

class FakeRelay : public FakeRoutes {
public:
  explicit FakeRelay(FakeRelayOptions options = {});
  ~FakeRelay() override;

  unsigned short port() const;
  // "https://localhost:PORT": the relay URL as pairing stores it.
  std::string url() const;
  std::string code() const;
  std::string token() const;
  // The link credentials accepted from now on.
  void set_credentials(std::string code, std::string token);

  // VANTOREL_RELAY_URL, _CODE, _TOKEN and SSL_CERT_FILE for an agent.
  std::map<std::string, std::string> agent_env() const;

  // The next link whose handshake was accepted; none after `timeout`.
  std::shared_ptr<RelayPeer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Links accepted so far, and handshakes refused (wrong path or token).
  std::size_t link_count() const;
  std::size_t refused_count() const;

private:
  struct Credentials;
  std::shared_ptr<Credentials> creds_;
  std::unique_ptr<FakeWsServer> server_;
};

// The 16 bytes of a request key written as a UUID ("0f1e...-...") or 32 hex digits.
std::string uuid_bytes(const std::string& uuid);

}  // namespace vantorel::test
