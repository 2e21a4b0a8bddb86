/*
 * Answers the relay's HTTP calls for pairing, key escrow, uploads and cloud deletion on a
 * FakeHttpServer that the caller owns. The route handlers and the test-facing methods meet in one
 * State: the methods set the answers and read back what arrived. Some routes appear along the way:
 * pair/init adds the poll route of its session, upload-url the PUT route of its object, and
 * set_delete_status the DELETE route of one item. Escrow, upload and delete requests must carry
 * the relay's identity, while pairing and the PUT to the store need none.
 */
#include "fakes/fake_relay_http.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

namespace vantorel::test {

// Handlers hold this by shared_ptr and never capture the FakeRelayHttp, so routes still on the
// server stay valid after that object is gone. `m` guards every field.
struct FakeRelayHttp::State {
  mutable std::mutex m;
  std::vector<PairSession> sessions;
  std::map<std::string, std::pair<int, std::string>> poll_answers;
  std::map<std::string, std::vector<std::string>> polls;
  std::optional<std::pair<std::string, std::string>> identity;
  int escrow_status = 200;
  std::vector<std::string> escrow_bodies;
  std::optional<std::string> confirm_body;
  std::map<std::string, std::string> objects;
  std::vector<std::string> deletions;

  // Whether the request carries the identity the relay knows (any, before one is named).
  bool known(const FakeRequest& r) const {
    // Takes the lock itself and std::mutex is not recursive, so handlers must call known() before
    // they lock `m`. A missing header compares unequal to the expected string and is refused.
    std::lock_guard lk(m);
    if (!identity) return r.header("x-relay-code").has_value() && r.header("x-agent-token").has_value();
    return r.header("x-relay-code") == identity->first && r.header("x-agent-token") == identity->second;
  }
};

namespace {

FakeResponse unknown_agent() { return FakeResponse::json(401, R"({"error":"unknown agent"})"); }

}  // namespace

FakeRelayHttp::FakeRelayHttp(FakeHttpServer& server) : server_(server), state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;
  FakeHttpServer* srv = &server_;

  server_.route("POST", "/api/pair/init", [s, srv](const FakeRequest&) {
    PairSession session;
    {
      // The inner block releases `m` before route() is called, so the lock is not held while
      // calling into the server. Numbering under the lock keeps ids distinct: the first session is
      // "sess-1" with "DISP-1".
      std::lock_guard lk(s->m);
      const std::string n = std::to_string(s->sessions.size() + 1);
      session = {"sess-" + n, "DISP-" + n, "2030-01-01T00:00:00Z"};
      s->sessions.push_back(session);
      s->poll_answers[session.id] = {200, R"({"status":"pending"})"};
    }
    // Registered before the reply reveals the id, so the first poll finds its route. The answer is
    // looked up at each poll and repeats until set_poll_answer changes it.
    srv->route("GET", "/api/pair/poll/" + session.id, [s, id = session.id](const FakeRequest& r) {
      std::lock_guard lk(s->m);
      s->polls[id].push_back(r.target);
      const auto& [status, body] = s->poll_answers[id];
      return FakeResponse::json(status, body);
    });
    nlohmann::json reply = {
        {"session_id", session.id}, {"display_code", session.display_code}, {"expires_at", session.expires_at}};
    return FakeResponse::json(200, reply.dump());
  });

  server_.route("POST", "/api/recovery/escrow", [s](const FakeRequest& r) {
    if (!s->known(r)) return unknown_agent();
    std::lock_guard lk(s->m);
    // Recorded before the status is considered, so escrow_bodies() also holds the bodies of calls
    // answered with a failure. A request refused for its identity is not recorded.
    s->escrow_bodies.push_back(r.body);
    if (s->escrow_status == 204) return FakeResponse::text(204, "");
    // Any 2xx status gets an empty object: 201 / 100 is 2, while 500 / 100 is 5 and gets the
    // error.
    return FakeResponse::json(s->escrow_status, s->escrow_status / 100 == 2 ? "{}" : R"({"error":"escrow refused"})");
  });

  for (const std::string kind : {"clips", "reels"}) {
    const std::string id_member = kind == "clips" ? "clip_id" : "reel_id";
    server_.route("POST", "/api/" + kind + "/upload-url", [s, srv, kind, id_member](const FakeRequest& r) {
      if (!s->known(r)) return unknown_agent();
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains(id_member) || !body.contains("filename") || !body.contains("size_bytes"))
        return FakeResponse::json(400, R"({"error":"bad upload request"})");
      // For clips, a clip_id of 7 and the filename "a.mp4" give the key "clips/7/a.mp4", which is
      // stored under that name and uploaded to "/put/clips/7/a.mp4".
      const std::string key =
          kind + "/" + std::to_string(body[id_member].get<std::int64_t>()) + "/" + body["filename"].get<std::string>();
      srv->route("PUT", "/put/" + key, [s, key](const FakeRequest& put) {
        // The object store knows nothing of the relay's identity.
        if (put.header("x-relay-code") || put.header("x-agent-token"))
          return FakeResponse::text(400, "relay headers sent to the store");
        std::lock_guard lk(s->m);
        // A second PUT to the same key replaces the first body.
        s->objects[key] = put.body;
        return FakeResponse::text(200, "");
      });
      nlohmann::json reply = {
          {"presigned_url", srv->url() + "/put/" + key}, {"content_type", "video/mp4"}, {"r2_key", key}};
      return FakeResponse::json(200, reply.dump());
    });
    server_.route("POST", "/api/" + kind + "/upload-confirm", [s](const FakeRequest& r) {
      if (!s->known(r)) return unknown_agent();
      std::lock_guard lk(s->m);
      // A body set by the test goes out verbatim for clips and reels alike. Otherwise the r2_key
      // sent is echoed, or "" if there is none; whether the object was ever uploaded is not
      // checked.
      if (s->confirm_body) return FakeResponse::json(200, *s->confirm_body);
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      const std::string key = body.is_object() ? body.value("r2_key", "") : "";
      return FakeResponse::json(200, nlohmann::json{{"r2_key", key}}.dump());
    });
  }
}

std::vector<FakeRelayHttp::PairSession> FakeRelayHttp::sessions() const {
  std::lock_guard lk(state_->m);
  return state_->sessions;
}

// Call it after the session's init, which writes the pending answer over anything stored for that
// id.
void FakeRelayHttp::set_poll_answer(const std::string& session_id, int status, std::string body) {
  std::lock_guard lk(state_->m);
  state_->poll_answers[session_id] = {status, std::move(body)};
}

void FakeRelayHttp::complete_pairing(const std::string& session_id, const std::string& relay_code,
                                     const std::string& agent_token) {
  // The identity comes first: an agent may use its new credentials as soon as a poll says
  // "complete", and by then known() must accept them.
  expect_identity(relay_code, agent_token);
  nlohmann::json body = {{"status", "complete"}, {"relay_code", relay_code}, {"agent_token", agent_token}};
  set_poll_answer(session_id, 200, body.dump());
}

void FakeRelayHttp::expire_pairing(const std::string& session_id) {
  set_poll_answer(session_id, 200, R"({"status":"expired"})");
}

std::vector<std::string> FakeRelayHttp::polls_of(const std::string& session_id) const {
  std::lock_guard lk(state_->m);
  auto it = state_->polls.find(session_id);
  return it == state_->polls.end() ? std::vector<std::string>{} : it->second;
}

// One identity is held at a time, so the previous pair gets 401 from here on.
void FakeRelayHttp::expect_identity(const std::string& relay_code, const std::string& agent_token) {
  std::lock_guard lk(state_->m);
  state_->identity = {relay_code, agent_token};
}

void FakeRelayHttp::set_escrow_status(int status) {
  std::lock_guard lk(state_->m);
  state_->escrow_status = status;
}

std::vector<std::string> FakeRelayHttp::escrow_bodies() const {
  std::lock_guard lk(state_->m);
  return state_->escrow_bodies;
}

// Passing none brings back the echo of r2_key.
void FakeRelayHttp::set_confirm_body(std::optional<std::string> body) {
  std::lock_guard lk(state_->m);
  state_->confirm_body = std::move(body);
}

// An item has no DELETE route until this is called for it. For "clips" and 7 the path is
// "/api/clips/cloud/7" and deletions() lists "clips/7", also when `status` is a failure, since the
// attempt is recorded first.
void FakeRelayHttp::set_delete_status(const std::string& kind, std::int64_t id, int status) {
  std::shared_ptr<State> s = state_;
  const std::string item = kind + "/" + std::to_string(id);
  server_.route("DELETE", "/api/" + kind + "/cloud/" + std::to_string(id), [s, item, status](const FakeRequest& r) {
    if (!s->known(r)) return unknown_agent();
    std::lock_guard lk(s->m);
    s->deletions.push_back(item);
    if (status == 204) return FakeResponse::text(204, "");
    return FakeResponse::json(status, status / 100 == 2 ? "{}" : R"({"error":"delete failed"})");
  });
}

std::map<std::string, std::string> FakeRelayHttp::objects() const {
  std::lock_guard lk(state_->m);
  return state_->objects;
}

std::vector<std::string> FakeRelayHttp::deletions() const {
  std::lock_guard lk(state_->m);
  return state_->deletions;
}

}  // namespace vantorel::test
