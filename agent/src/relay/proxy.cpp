#include "relay/proxy.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "infra/log.hpp"
#include "relay/local_api.hpp"

namespace vantorel::relay {

namespace proxy_detail {
namespace {

using nlohmann::json;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every %XX of `s` decoded.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// How many layers of percent-encoding a path may hold before it is refused.
constexpr int kMaxDecodings = 4;

std::string_view without_query(std::string_view path) { return path.substr(0, path.find_first_of("?#")); }

// `path` is `prefix` + one non-empty segment + `suffix`.
bool one_segment_between(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size())
    return false;
  auto middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return middle.find('/') == std::string_view::npos;
}

std::string text_or(const json& message, const char* key, std::string fallback) {
  if (!message.is_object()) return fallback;
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// A relay request as read: defaults for what is missing or of another type.
struct RelayRequest {
  std::string id;
  std::string method;
  std::string path;
  std::string body;
  std::vector<LocalHeader> headers;  // for file routes
};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header value that is one line: visible ASCII, blanks, tabs and UTF-8 bytes.
bool is_field_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Headers the relay may not set on a local call: they would change how the
// call is framed or routed, or whose call it is (the agent's token is the
// one that counts).
bool is_reserved_header(std::string_view lower_name) {
  static constexpr std::string_view reserved[] = {"authorization", "connection",        "content-length",   "expect",
                                                  "host",          "keep-alive",        "proxy-connection", "te",
                                                  "trailer",       "transfer-encoding", "upgrade"};
  for (auto r : reserved)
    if (r == lower_name) return true;
  return false;
}

RelayRequest read_request(const json& message) {
  RelayRequest r;
  r.id = text_or(message, "id", "");
  r.method = text_or(message, "method", "GET");
  r.path = text_or(message, "path", "/");
  r.body = text_or(message, "body", "");
  if (message.is_object()) {
    auto it = message.find("headers");
    if (it != message.end() && it->is_object()) {
      for (const auto& [name, value] : it->items()) {
        if (!value.is_string() || name.empty()) continue;
        bool token = true;
        for (char c : name) token = token && is_token_char(c);
        if (!token) continue;
        std::string lower = name;
        for (char& c : lower)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const auto& v = value.get_ref<const std::string&>();
        if (is_reserved_header(lower) || !is_field_value(v)) continue;
        r.headers.push_back({name, v});
      }
    }
  }
  return r;
}

// Visible ASCII, blanks and tabs only.
bool is_plain_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  return true;
}

// The answer's headers as the relay gets them: name to value, the last of
// several, values of plain text only; names in ascending order.
std::map<std::string, std::string> header_object(const LocalHead& head) {
  std::map<std::string, std::string> out;
  for (const auto& h : head.headers)
    if (is_plain_value(h.value)) out[h.name] = h.value;
  return out;
}

// {"body","headers"?,"id","status"}: compact, keys in ascending order.
std::string response_message(std::string_view body, const std::map<std::string, std::string>* headers,
                             std::string_view id, int status) {
  std::string out;
  out.reserve(body.size() + 64);
  out += "{\"body\":";
  text::append_json_string(out, body);
  if (headers) {
    out += ",\"headers\":{";
    bool first = true;
    for (const auto& [k, v] : *headers) {
      if (!first) out.push_back(',');
      first = false;
      text::append_json_string(out, k);
      out.push_back(':');
      text::append_json_string(out, v);
    }
    out.push_back('}');
  }
  out += ",\"id\":";
  text::append_json_string(out, id);
  out += ",\"status\":" + std::to_string(status) + "}";
  return out;
}

// The message that ends a file stream that broke off.
std::string stream_failure_message(std::string_view error, std::string_view id) {
  std::string out = "{\"error\":";
  text::append_json_string(out, error);
  out += ",\"id\":";
  text::append_json_string(out, id);
  out += ",\"status\":502}";
  return out;
}

std::vector<LocalHeader> bearer(std::string_view api_token) {
  return {LocalHeader{"Authorization", "Bearer " + std::string(api_token)}};
}

awaitable<void> proxy_ordinary(const RelayRequest& r, LocalApi& api, std::string_view api_token, FrameSink& link) {
  auto headers = bearer(api_token);
  std::string method = "GET";
  std::string body;
  if (r.method == "POST" || r.method == "PUT") {
    method = r.method;
    headers.push_back({"content-type", "application/json"});
    body = r.body;
  } else if (r.method == "DELETE") {
    method = "DELETE";
  }
  auto answer = co_await api.send(method, r.path, std::move(headers), std::move(body));
  if (!answer) {
    link.text(response_message("relay proxy error: " + answer.error().message, nullptr, r.id, 502));
    co_return;
  }
  link.text(response_message(answer->body, nullptr, r.id, answer->head.status));
}

awaitable<void> proxy_file(const RelayRequest& r, LocalApi& api, std::string_view api_token, FrameSink& link) {
  auto headers = bearer(api_token);
  for (const auto& h : r.headers) headers.push_back(h);
  auto head = co_await api.open(r.path, std::move(headers));
  if (!head) {
    link.text(response_message("relay proxy error: " + head.error().message, nullptr, r.id, 502));
    co_return;
  }
  const auto header_obj = header_object(*head);
  if (head->status < 200 || head->status > 299) {
    std::string body;
    for (;;) {
      auto piece = co_await api.next_piece();
      if (!piece) {
        body.clear();
        break;
      }
      if (piece->empty()) break;
      if (body.size() + piece->size() > LocalApi::kMaxBody) {
        body.clear();
        break;
      }
      body += *piece;
    }
    link.text(response_message(body, &header_obj, r.id, head->status));
    co_return;
  }
  link.text(response_message("", &header_obj, r.id, head->status));
  const auto key = request_key(r.id);
  const std::string_view key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
  for (;;) {
    // Key and piece, read straight into the frame.
    auto frame = co_await api.next_piece(key_bytes);
    if (!frame) {
      log::error("[relay] error streaming file chunk: " + frame.error().message);
      link.text_after_pieces(stream_failure_message("relay proxy error: " + frame.error().message, r.id));
      co_return;
    }
    if (frame->size() == key_bytes.size()) break;
    if (!co_await link.binary(std::move(*frame))) co_return;  // the link is gone: no end frame
  }
  co_await link.binary(std::string(key_bytes));
}

}  // namespace
}  // namespace proxy_detail

using namespace proxy_detail;

bool relay_path_allowed(std::string_view path) {
  if (path.size() < 5 || !path.starts_with("/api/")) return false;
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string current(path);
  for (int round = 0; round <= kMaxDecodings; ++round) {
    if (current.find("..") != std::string::npos) return false;
    std::string next = percent_decoded(current);
    if (next == current) return true;
    current = std::move(next);
  }
  return false;  // more layers of encoding than any client writes
}

FileRoute file_route_of(std::string_view path) {
  const auto p = without_query(path);
  if (one_segment_between(p, "/api/clips/", "/file")) return FileRoute::clip_file;
  if (one_segment_between(p, "/api/social-reels/", "/file")) return FileRoute::reel_file;
  if (one_segment_between(p, "/api/backup/download/", "")) return FileRoute::backup_download;
  return FileRoute::none;
}

std::array<std::uint8_t, 16> request_key(std::string_view id) {
  std::string hex;
  hex.reserve(id.size());
  for (char c : id)
    if (c != '-') hex.push_back(c);
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (2 * i + 1 >= hex.size()) break;
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi >= 0 && lo >= 0) key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::string busy_answer(const nlohmann::json& message) {
  return response_message("too many relay requests waiting; try again", nullptr, read_request(message).id, 503);
}

awaitable<void> proxy_relay_request(const nlohmann::json& message, LocalApi& api, std::string_view api_token,
                                    FrameSink& link) {
  const RelayRequest r = read_request(message);
  if (!relay_path_allowed(r.path)) {
    link.text(response_message("path not allowed via relay", nullptr, r.id, 403));
    co_return;
  }
  if (file_route_of(r.path) == FileRoute::none)
    co_await proxy_ordinary(r, api, api_token, link);
  else
    co_await proxy_file(r, api, api_token, link);
}

}  // namespace vantorel::relay
