#pragma once
// The relay's HTTP side as the agent meets it, installed on a
// FakeHttpServer (TLS or plain) and speaking the relay's protocol:
//
// - pairing, called without the relay headers: POST /api/pair/init ({} in,
//   {session_id, display_code, expires_at} out; each init opens the session
//   "sess-N" with the display code "DISP-N") and GET
//   /api/pair/poll/{session_id}?_=n ({"status":"pending"} until the test
//   says otherwise);
// - with x-relay-code and x-agent-token (checked once expect_identity() has
//   named them; a mismatch gets 401): POST /api/recovery/escrow, POST
//   /api/{clips|reels}/upload-url (a presigned address back on the same
//   server, /put/{kind}/{id}/{filename}), the PUT to it (no relay headers
//   expected there), POST /api/{clips|reels}/upload-confirm (echoes the key
//   unless told otherwise) and DELETE /api/{clips|reels}/cloud/{id} (status
//   chosen per item, 200 by default).
//
//   FakeHttpServer server({.tls = true});
//   FakeRelayHttp relay(server);
//   ... POST /api/pair {"relay_url": server.url()} to the agent ...
//   relay.complete_pairing(relay.sessions().at(0).id, "RC-1", "AT-1");
//
// Every request is in server.requests(); the object keeps what the routes
// learnt. It must outlive the server's use of its routes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace vantorel::test {

class FakeRelayHttp {
public:
  struct PairSession {
    std::string id;
    std::string display_code;
    std::string expires_at;
  };

  explicit FakeRelayHttp(FakeHttpServer& server);

  FakeHttpServer& server() { return server_; }
  std::string url() const { return server_.url(); }

  // Pairing.
  std::vector<PairSession> sessions() const;
  // From now on every poll of the session answers `status` with `body`.
  void set_poll_answer(const std::string& session_id, int status, std::string body);
  // Polls answer {"status":"complete","relay_code":...,"agent_token":...};
  // the identity the later calls must carry becomes these two.
  void complete_pairing(const std::string& session_id, const std::string& relay_code, const std::string& agent_token);
  // Polls answer {"status":"expired"}.
  void expire_pairing(const std::string& session_id);
  // The polls that arrived for the session (their targets, in order).
  std::vector<std::string> polls_of(const std::string& session_id) const;

  // The relay code and token the other calls must carry.
  void expect_identity(const std::string& relay_code, const std::string& agent_token);

  // Escrow: the status its upload answers (200 by default), and the bodies received.
  void set_escrow_status(int status);
  std::vector<std::string> escrow_bodies() const;

  // Cloud storage. `kind` is "clips" or "reels".
  // The body the confirmations answer from now on; none: {"r2_key": <the key confirmed>}.
  void set_confirm_body(std::optional<std::string> body);
  // The status the deletion of item `id` answers.
  void set_delete_status(const std::string& kind, std::int64_t id, int status);
  // The objects stored by the PUTs: key to bytes.
  std::map<std::string, std::string> objects() const;
  // The deletion requests received, as "kind/id".
  std::vector<std::string> deletions() const;

  struct State;

private:
  FakeHttpServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace vantorel::test
