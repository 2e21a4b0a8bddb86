#include "chat/twitch_helix.hpp"

#include <nlohmann/json.hpp>

#include "chat/twitch_irc.hpp"
#include "common/text.hpp"
#include "infra/endpoints.hpp"
#include "model/json.hpp"

namespace vantorel::twitch {

namespace {

using json = nlohmann::json;

Result<json> parse_json(const std::string& body) {
  auto j = model::parse_json(body);
  if (!j) return fail(j.error().message);
  return std::move(*j);
}

}  // namespace

const json* helix_first_data(const json& j) {
  if (!j.is_object()) return nullptr;
  auto it = j.find("data");
  if (it == j.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

awaitable<std::expected<json, HelixFailure>> helix_get(http::Client& client, const std::string& url,
                                                       const std::string& token, const std::string& client_id) {
  http::Headers headers{{"Authorization", "Bearer " + token}, {"Client-Id", client_id}};
  auto r = co_await client.get(url, std::move(headers));
  if (!r) co_return std::unexpected(HelixFailure{0, r.error().message});
  auto j = parse_json(r->body);
  if (!j) co_return std::unexpected(HelixFailure{r->status, j.error().message});
  if (!r->ok())
    co_return std::unexpected(HelixFailure{r->status, "helix " + http::status_text(r->status) + ": " +
                                                          std::string(text::utf8_prefix(model::dump(*j), 200))});
  co_return std::move(*j);
}

awaitable<Result<std::string>> request_app_token(http::Client& client, const std::string& client_id,
                                                 const std::string& client_secret) {
  std::vector<std::pair<std::string, std::string>> form{
      {"client_id", client_id}, {"client_secret", client_secret}, {"grant_type", "client_credentials"}};
  auto r = co_await client.post_form(endpoint(Service::twitch_oauth) + "/oauth2/token", form);
  if (!r) co_return fail(r.error());
  auto j = parse_json(r->body);
  if (!j) co_return fail(j.error());
  if (!r->ok()) co_return fail("token request " + http::status_text(r->status) + ": " + model::dump(*j));
  if (!j->is_object() || !j->contains("access_token") || !(*j)["access_token"].is_string())
    co_return fail("no access_token in response");
  co_return (*j)["access_token"].get<std::string>();
}

awaitable<std::optional<std::string>> fetch_twitch_login(http::Client& client, const std::string& token,
                                                         const std::optional<std::string>& client_id) {
  http::Headers headers{{"Authorization", "Bearer " + std::string(strip_oauth_prefix(token))}};
  if (client_id) headers.push_back({"Client-Id", *client_id});
  auto r = co_await client.get(endpoint(Service::twitch_helix) + "/helix/users", std::move(headers));
  if (!r) co_return std::nullopt;
  auto j = parse_json(r->body);
  if (!j) co_return std::nullopt;
  const json* first = helix_first_data(*j);
  if (!first || !first->is_object()) co_return std::nullopt;
  auto it = first->find("login");
  if (it == first->end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

}  // namespace vantorel::twitch
