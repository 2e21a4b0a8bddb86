/*
 * Plays the relay's end of an agent's WebSocket link and guards its handshake. A FakeRelay keeps
 * one code and token pair, which the server's admit callback reads at each handshake, and accept()
 * wraps an admitted connection in a RelayPeer. The peer's readers all take messages off that one
 * connection in arrival order, so what one call has read is gone for the next: wait_answer goes
 * through wait_json, and recv_file takes the header through wait_answer before it reads the frames
 * itself.
 */
#include "fakes/fake_relay.hpp"

#include <mutex>

#include "fakes/tls.hpp"

namespace vantorel::test {

using nlohmann::json;

// Shared by the FakeRelay and the admit callback. The mutex covers both strings, so a handshake
// cannot see a new code beside an old token.
struct FakeRelay::Credentials {
  mutable std::mutex m;
  std::string code;
  std::string token;
};

RelayPeer::RelayPeer(std::shared_ptr<FakeWsConnection> ws) : ws_(std::move(ws)) {}

void RelayPeer::send_json(const json& message) { ws_->send_text(message.dump()); }

void RelayPeer::request(const std::string& id, const std::string& path, const std::string& method,
                        const std::optional<std::string>& body, const std::optional<json>& headers) {
  json r{{"id", id}, {"method", method}, {"path", path}};
  if (body) r["body"] = *body;
  if (headers) r["headers"] = *headers;
  send_json(r);
}

std::optional<FakeWsMessage> RelayPeer::recv(std::chrono::milliseconds timeout) { return ws_->recv_message(timeout); }

std::optional<json> RelayPeer::wait_json(const std::function<bool(const json&)>& match,
                                         std::chrono::milliseconds timeout) {
  // One deadline spans the whole wait, so a run of messages that do not match cannot prolong it. A
  // timeout of zero returns none without reading.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto msg = ws_->recv_message(left);
    if (!msg) return std::nullopt;
    if (msg->binary) {
      // Only the size is kept: a stray 20-byte frame becomes {"binary_bytes": 20}.
      skipped_.push_back(json{{"binary_bytes", msg->data.size()}});
      continue;
    }
    json j = json::parse(msg->data, nullptr, false);
    // Text that is not JSON reaches `match` as a JSON string, so `match` must check is_object()
    // before it calls value(), which throws on a string.
    if (j.is_discarded()) j = msg->data;
    if (match(j)) {
      last_raw_ = std::move(msg->data);
      return j;
    }
    skipped_.push_back(std::move(j));
  }
}

std::optional<json> RelayPeer::wait_answer(const std::string& id, std::chrono::milliseconds timeout) {
  // The id is compared as a JSON value, with null for a missing one, so a message without an id or
  // with a numeric one is passed over instead of throwing.
  return wait_json([&](const json& j) { return j.is_object() && j.contains("status") && j.value("id", json()) == id; },
                   timeout);
}

// The timeout applies twice, once to the header and once to the frames, so 60 s can become nearly
// 120 s. Running out of time returns none and drops the bytes gathered so far; a stream that ends
// or fails returns what it holds.
std::optional<RelayPeer::FileStream> RelayPeer::recv_file(const std::string& id, const std::string& key,
                                                          std::chrono::milliseconds timeout) {
  auto header = wait_answer(id, timeout);
  if (!header) return std::nullopt;
  FileStream out;
  out.header = std::move(*header);
  const int status = out.header.value("status", 0);
  if (status < 200 || status > 299) return out;  // one message, no frames
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto msg = ws_->recv_message(left);
    if (!msg) return std::nullopt;
    if (!msg->binary) {
      json j = json::parse(msg->data, nullptr, false);
      // Only an error with this id ends the stream. Other text is sorted into `between` or
      // `faults` and reading goes on; text that is not JSON is no object, so it ends up in
      // `faults`.
      if (j.is_object() && j.value("id", json()) == id && j.contains("error")) {
        out.error = std::move(j);
        return out;
      }
      // The link sends the event mirror's messages between a file's pieces.
      if (j.is_object() && (j.value("type", json()) == "sse" || j.value("type", json()) == "lag")) {
        out.between.push_back(std::move(j));
        continue;
      }
      out.faults.push_back("text inside the stream: " + msg->data.substr(0, 200));
      continue;
    }
    // `key` must be exactly 16 bytes, or the comparison fails for every frame. A 20-byte frame
    // adds 4 bytes to the file; one of 16 is the end frame.
    if (msg->data.size() < 16 || msg->data.compare(0, 16, key) != 0) {
      out.faults.push_back("binary frame without the request key");
      continue;
    }
    if (msg->data.size() == 16) {
      out.ended = true;
      return out;
    }
    out.bytes.append(msg->data, 16, std::string::npos);
    ++out.chunks;
  }
}

FakeRelay::FakeRelay(FakeRelayOptions options) : creds_(std::make_shared<Credentials>()) {
  creds_->code = std::move(options.code);
  creds_->token = std::move(options.token);
  FakeWsServerOptions ws;
  ws.tls = true;
  ws.http = this;
  // The path is checked first, so a wrong code gets 404 even with the right token; 0 lets the
  // handshake through. The pair is read at each handshake, so set_credentials affects later links
  // and leaves open ones alone.
  ws.admit = [creds = creds_](const std::string& target, const std::map<std::string, std::string>& headers) {
    std::lock_guard lk(creds->m);
    if (target != "/ws/relay/" + creds->code) return 404;
    auto auth = headers.find("authorization");
    if (auth == headers.end() || auth->second != "Bearer " + creds->token) return 401;
    return 0;
  };
  server_ = std::make_unique<FakeWsServer>(std::move(ws));
}

// The server was given `this` as its route table, so it has to go while that table still exists.
FakeRelay::~FakeRelay() { server_.reset(); }

unsigned short FakeRelay::port() const { return server_->port(); }
std::string FakeRelay::url() const { return "https://localhost:" + std::to_string(port()); }

std::string FakeRelay::code() const {
  std::lock_guard lk(creds_->m);
  return creds_->code;
}

std::string FakeRelay::token() const {
  std::lock_guard lk(creds_->m);
  return creds_->token;
}

void FakeRelay::set_credentials(std::string code, std::string token) {
  std::lock_guard lk(creds_->m);
  creds_->code = std::move(code);
  creds_->token = std::move(token);
}

std::map<std::string, std::string> FakeRelay::agent_env() const {
  return {{"VANTOREL_RELAY_URL", url()},
          {"VANTOREL_RELAY_CODE", code()},
          {"VANTOREL_RELAY_TOKEN", token()},
          {"SSL_CERT_FILE", shared_test_certificate().cert_file}};
}

std::shared_ptr<RelayPeer> FakeRelay::accept(std::chrono::milliseconds timeout) {
  auto c = server_->accept(timeout);
  if (!c) return nullptr;
  return std::make_shared<RelayPeer>(std::move(c));
}

// Refused handshakes are part of the server's total: 5 connections with 2 refused are 3 links.
std::size_t FakeRelay::link_count() const { return server_->connection_count() - server_->refused_count(); }
std::size_t FakeRelay::refused_count() const { return server_->refused_count(); }

std::string uuid_bytes(const std::string& uuid) {
  std::string hex;
  for (char c : uuid)
    if (c != '-') hex.push_back(c);
  std::string out;
  // Stops at 16 bytes and ignores an odd last digit. "0f1e" gives 0x0f, 0x1e and, from the resize
  // below, 14 zero bytes.
  for (std::size_t i = 0; i + 1 < hex.size() && out.size() < 16; i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  out.resize(16, '\0');
  return out;
}

}  // namespace vantorel::test
