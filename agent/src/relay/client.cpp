/*
 * Builds requests without sending them: the relay overload of request() joins the address, picks
 * the identity headers and passes both to the general overload, which places the body.
 */
#include "relay/client.hpp"

#include "core/app_state.hpp"

namespace vantorel::relay {

std::optional<Access> access(const RelayCredentials& creds) {
  if (!creds.complete()) return std::nullopt;
  // The dereferences rely on the complete() check above.
  return Access{*creds.url, *creds.code, *creds.token};
}

std::optional<Access> access(const AppState& state) { return access(get_relay_credentials(state)); }

// Base "a//" and path "/b" give "a/b"; the path must bring its own leading slash.
std::string address(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

http::Request request(std::string method, std::string url, http::Headers headers, Body body) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  // An empty body matches no branch and adds neither header nor content.
  if (auto* j = std::get_if<JsonBody>(&body)) {
    if (j->type == JsonType::first)
      req.headers.insert(req.headers.begin(), http::Header{"Content-Type", "application/json"});
    else
      req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(j->text);
  } else if (auto* f = std::get_if<FormBody>(&body)) {
    req.multipart = std::move(f->parts);
  } else if (auto* file = std::get_if<FileBody>(&body)) {
    req.headers.push_back({"content-type", std::move(file->content_type)});
    req.body_file = std::move(file->path);
  }
  return req;
}

http::Request request(const Access& relay, std::string method, std::string_view path, Identity identity, Body body) {
  http::Headers headers;
  // Identity::body leaves the list empty, so a JSON body's type header then stands alone under
  // either JsonType.
  if (identity == Identity::headers) headers = {{"x-relay-code", relay.code}, {"x-agent-token", relay.token}};
  return request(std::move(method), address(relay.url, path), std::move(headers), std::move(body));
}

}  // namespace vantorel::relay
