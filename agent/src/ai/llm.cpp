/*
 * Sends one system text and one user text to a language model and returns the reply text with its
 * token counts. The config picks the route in call_llm: through the relay, or straight to a
 * provider with the user's own key. On the direct route a prefix table turns the model name into a
 * protocol and address, unless a base URL is set, and a matching pair of functions builds the
 * request and reads the answer. The relay route also records its last outcome in a status shared
 * through LlmEnv. A successful reply on either route is then entered in the credit ledger by a
 * detached job.
 */
#include "ai/llm.hpp"

#include <array>
#include <chrono>

#include "common/text.hpp"
#include "db/ai.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "infra/clock.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"
#include "infra/log_address.hpp"
#include "infra/spawn.hpp"
#include "model/json.hpp"
#include "model/json_members.hpp"
#include "model/json_read.hpp"
#include "relay/client.hpp"

namespace vantorel::ai {

using nlohmann::json;

namespace {
using model::member;

// Both a message and a marker: read_relay_ai_response starts its failures with this text, and
// call_managed_ai recognises them by it. The detail follows after ": ", two characters that
// call_managed_ai counts when it cuts the detail off.
constexpr std::string_view kRelayParseFailure = "failed to parse relay AI response JSON";

// A setting stored as an empty string counts as not set, the same as an absent one.
bool has_value(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// An integer member that fits 64 signed bits; anything else counts as not reported.
std::optional<std::int64_t> opt_i64(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // The library reports unsigned values as integers too, so they are excluded here and
  // range-checked below. Its parser stores non-negative numbers as unsigned, which makes the
  // second branch the usual one for token counts.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // 9223372036854775807 still passes; one more would turn negative in the cast, so it is dropped
    // as not reported.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The text of the first part of `parts` that is a text part (`type` "text"
// when `typed`, else any object with a string "text"); skips thought parts.
std::string first_text_part(const json* parts, bool typed) {
  // Callers pass the result of a member lookup unchecked, so a null pointer or a value that is no
  // array gives an empty text here.
  if (!parts || !parts->is_array()) return {};
  for (const auto& p : *parts) {
    if (!p.is_object()) continue;
    if (typed) {
      auto* type = member(p, "type");
      if (!type || !type->is_string() || type->get<std::string>() != "text") continue;
    }
    // Tested before the text is taken, because a thought part carries a "text" of its own:
    // [{"thought":true,"text":"a"},{"text":"b"}] gives "b". Only the first match is returned;
    // later text parts are not joined to it.
    if (auto* thought = member(p, "thought"); thought && thought->is_boolean() && thought->get<bool>()) continue;
    if (auto* t = member(p, "text"); t && t->is_string()) return t->get<std::string>();
  }
  return {};
}

// The message list shared by the relay and by the protocols that carry the system text as a
// message with its own role, placed before the user's. Anthropic and Gemini take the system text
// in a separate field and do not use this.
json chat_messages(std::string_view system, std::string_view user) {
  return json::array({json{{"content", system}, {"role", "system"}}, json{{"content", user}, {"role", "user"}}});
}

std::string redact(std::string text, std::string_view secret) {
  // An empty text is found at every position, so without this return the loop below would never
  // end.
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
    text.replace(pos, secret.size(), "[redacted]");
  return text;
}

// Starts the ledger write and returns at once, so the reply does not wait for the database. The
// pool is held by reference and must outlive the job.
void log_ai_credit(asio::thread_pool& pool, std::string db_path, std::string feature, const LlmReply& reply) {
  // The lambda captures nothing and takes its values as parameters, because parameters are kept in
  // the coroutine's own frame while captures would die with the lambda object. The inner lambda
  // may refer to them, as the frame stays suspended until the blocking work is done.
  spawn_detached(
      pool.get_executor(), "ai credit",
      [](asio::thread_pool& pool, std::string db_path, std::string feature, std::string model,
         std::optional<std::int64_t> pt, std::optional<std::int64_t> ct) -> awaitable<void> {
        co_await blocking(pool, [&] {
          // The ledger never affects the reply: a failure is dropped.
          (void)db::run_in_job_db(db_path,
                                  [&](db::Db& conn) { return db::insert_ai_credit(conn, feature, model, pt, ct); });
        });
      }(pool, std::move(db_path), std::move(feature), reply.model, reply.prompt_tokens, reply.completion_tokens));
}

// Read from top to bottom, first matching prefix wins. The empty prefix matches every name, so
// that row must stay last: a row placed after it would never be reached. Matching is by exact
// case, so "GPT-4o" falls through to the local server just as an unknown name does. The array size
// has to change with the rows.
constexpr std::array<ProviderRule, 11> kProviderRules{{
    {"gpt-", Provider::openai_compatible, Service::ai_openai},
    {"chatgpt-", Provider::openai_compatible, Service::ai_openai},
    {"o1", Provider::openai_compatible, Service::ai_openai},
    {"o3", Provider::openai_compatible, Service::ai_openai},
    {"o4", Provider::openai_compatible, Service::ai_openai},
    {"grok-", Provider::openai_compatible, Service::ai_xai},
    {"deepseek-", Provider::openai_compatible, Service::ai_deepseek},
    {"claude-", Provider::anthropic, Service::ai_anthropic},
    {"gemini-", Provider::gemini, Service::ai_gemini},
    {"command", Provider::cohere, Service::ai_cohere},
    {"", Provider::ollama, Service::ai_ollama},
}};

// Performs one exchange through the relay, stores its outcome in the shared status and returns it.
// The parameters are references and views, so the caller must keep what they point to alive until
// the awaited call ends; call_llm does so with its own locals.
awaitable<Result<LlmReply>> call_managed_ai(const LlmEnv& env, const relay::Access& relay, std::string_view model,
                                            std::string_view system, std::string_view user, std::string_view feature) {
  http::Request req =
      relay::request(relay, "POST", "/api/ai/chat", relay::Identity::body,
                     relay::JsonBody{managed_request_body(relay.token, feature, model, relay.code, system, user)});
  // Copied now because the request is moved into send, while a transport failure still has to name
  // the address.
  const std::string address = req.url;
  req.timeout = env.timeout;
  // A model answers only when it is done: silence is normal until the time limit.
  req.stall_timeout = std::chrono::seconds(0);
  // The body carries the agent token and relay code, which a followed redirect could take to
  // another address.
  req.follow_redirects = false;
  req.service = "ai";
  http::Client client(env.pool);
  auto sent = co_await client.send(std::move(req));

  // A failure has its own message (what the health route shows) and, for a
  // transport or parse failure, a cause (for the log and the caller only).
  Result<LlmReply> outcome = fail("");
  std::string cause;
  if (!sent) {
    outcome = fail("failed to reach relay at " + address_for_log(address));
    cause = sent.error().message;
  } else if (!sent->ok()) {
    outcome = fail("relay managed AI returned HTTP " + std::to_string(sent->status) + ": " +
                   std::string(error_body_prefix(sent->body)));
  } else {
    outcome = read_relay_reply(sent->body, model);
    // Splits a parse failure in two. "failed to parse relay AI response JSON: invalid type:
    // expected a JSON object" leaves the fixed first part as the outcome and "invalid type:
    // expected a JSON object" as the cause. Errors reported by the relay itself begin differently
    // and stay whole.
    if (!outcome && outcome.error().message.starts_with(kRelayParseFailure)) {
      const std::string full = outcome.error().message;
      outcome = fail(std::string(kRelayParseFailure));
      cause = full.size() > kRelayParseFailure.size() + 2 ? full.substr(kRelayParseFailure.size() + 2) : "";
    }
  }
  // Runs for success and failure alike, before any return. The message is stored here without the
  // cause, which is only added further down.
  if (env.relay_status) {
    env.relay_status->with([&](RelayAiStatus& s) {
      if (outcome) {
        // A success resets the whole status, so an earlier error and its time disappear too.
        s = RelayAiStatus{};
      } else {
        s.ok = false;
        s.error = outcome.error().message;
        s.error_ts_ms = now_unix_ms();
      }
    });
  }
  if (!outcome) {
    std::string message = outcome.error().message;
    // Only transport and parse failures have a cause. An HTTP error status or an error named by
    // the relay already says everything in its message and writes no warning here.
    if (!cause.empty()) {
      log::warn("managed AI exchange failed", {{"feature", std::string(feature)},
                                               {"model", std::string(model)},
                                               {"error", message},
                                               {"cause", redact(cause, relay.token)}});
      message += ": " + cause;
    }
    co_return fail("managed AI call failed (feature=" + std::string(feature) + ", model=" + std::string(model) +
                   "): " + message);
  }
  co_return outcome;
}

// The hosted endpoint a provider setting names, when it names one of the table's.
std::optional<Service> hosted_endpoint_of(std::string_view provider) {
  // Several names may stand for one service: "google" and "gemini" are the same, as are "xai" and
  // "grok". Case does not matter, unlike in the model prefixes.
  static constexpr std::pair<std::string_view, Service> kNames[] = {
      {"openai", Service::ai_openai},     {"anthropic", Service::ai_anthropic},
      {"gemini", Service::ai_gemini},     {"google", Service::ai_gemini},
      {"xai", Service::ai_xai},           {"grok", Service::ai_xai},
      {"deepseek", Service::ai_deepseek}, {"cohere", Service::ai_cohere},
  };
  for (const auto& [name, service] : kNames)
    if (text::iequals_ascii(provider, name)) return service;
  return std::nullopt;
}

// The own key goes only where it was given for: the provider and base URL
// recorded with it are still the settings, and without a base URL the
// model's provider (which picks the address) is the key's own.
Status check_key_destination(const Config& config, std::string_view model) {
  // A key stored without a recorded destination has nothing to be compared with, so the check
  // passes.
  if (!config.ai_api_key_for) return {};
  const AiKeyBinding& bound = *config.ai_api_key_for;
  // Comes first, so that the rules below can take the recorded values as the current settings.
  if (ai_key_destination(config) != bound)
    return fail(
        "AI API key not sent: it was given for another AI provider or base URL (set the key again for the current "
        "AI settings)");
  // With a base URL the model name does not choose the address, so matching the settings is
  // enough. Without a recorded provider there is nothing to hold the model against.
  if (!bound.base_url.empty() || bound.provider.empty()) return {};
  const ProviderRule& rule = provider_rule_for(model);
  if (rule.provider == Provider::ollama) return {};  // the local server gets no key
  // A provider named "OpenAI" with a "claude-" model gives two different services and is refused.
  // A provider name missing from the table gives no service, which equals none, so it is refused
  // as well.
  if (hosted_endpoint_of(bound.provider) != rule.endpoint)
    return fail(
        "AI API key not sent: the model is served by another provider than the one the key was given for (set "
        "ai_base_url, or a key for that provider)");
  return {};
}

// Performs one exchange straight with a provider. Every failure starts with the same wrapper text,
// and details that come from the transfer or the reply go through clean first.
awaitable<Result<LlmReply>> call_byok_ai(const LlmEnv& env, std::string_view model, std::string_view system,
                                         std::string_view user, std::string_view key,
                                         const std::optional<std::string>& base_url) {
  // This protocol holds whenever a base URL is set, whatever the model is called: "claude-x" with
  // a configured base is still posted to its /chat/completions. Only without a base URL do the
  // prefix rules choose protocol and address together.
  Provider provider = Provider::openai_compatible;
  std::string base;
  if (has_value(base_url)) {
    base = *base_url;
  } else {
    const auto& rule = provider_rule_for(model);
    provider = rule.provider;
    base = endpoint(rule.endpoint);
  }
  // A name no provider's row claims is a model of the local server, which
  // needs no key: the user's key never goes there (nor, as plain HTTP, over
  // the wire), and a failure says how the name was taken, for a typo
  // ("gtp-4o") shows only that way. The message names neither the address
  // (it may carry user information) nor the model.
  const bool local = provider == Provider::ollama;
  std::string wrapper =
      std::string("BYOK AI call failed (base_url=") + (has_value(base_url) ? "configured" : "default") + ")";
  if (local) wrapper += ": the model name is no known provider's and was taken as a model of the local model server";
  // What the transfer's own error text may quote of the address.
  auto clean = [&](std::string text) { return redact(redact(std::move(text), key), base); };
  // The empty key is a second guard: the local server's request is built without an authorisation
  // header anyway.
  ProviderRequest pr = build_provider_request(provider, base, model, system, user, local ? std::string_view() : key);
  http::Client client(env.pool);
  http::Request req;
  req.method = "POST";
  req.url = pr.url;
  req.headers.push_back({"Content-Type", "application/json"});
  for (auto& [n, v] : pr.headers) req.headers.push_back({n, v});
  req.body = std::move(pr.body);
  req.timeout = env.timeout;
  req.stall_timeout = std::chrono::seconds(0);
  // Keeps the key in the headers from being carried on to an address the user did not configure.
  req.follow_redirects = false;
  req.service = "ai";
  auto sent = co_await client.send(std::move(req));
  if (!sent) co_return fail(wrapper + ": " + clean(sent.error().message));
  if (!sent->ok())
    co_return fail(wrapper + ": provider returned HTTP " + std::to_string(sent->status) + ": " +
                   clean(std::string(error_body_prefix(sent->body))));
  auto reply = read_provider_reply(provider, sent->body, model);
  if (!reply) co_return fail(wrapper + ": " + clean(reply.error().message));
  co_return reply;
}

}  // namespace

// The returned value refers to the pool and the relay status inside the state, so the state must
// outlive every call made with it.
LlmEnv llm_env(AppState& state) { return LlmEnv{state.pool, &state.relay_ai_status}; }

std::span<const ProviderRule> provider_rules() { return kProviderRules; }

// Never fails: a name no other prefix claims gets the last row. The reference points into the
// constant table and stays valid for the whole run.
const ProviderRule& provider_rule_for(std::string_view model) {
  for (const auto& r : kProviderRules)
    if (model.starts_with(r.prefix)) return r;
  return kProviderRules.back();
}

std::string_view error_body_prefix(std::string_view body, std::size_t max) { return text::utf8_prefix(body, max); }

// Token and relay code travel as body fields, which goes with the body identity that
// call_managed_ai asks for.
std::string managed_request_body(std::string_view relay_token, std::string_view feature, std::string_view model,
                                 std::string_view relay_code, std::string_view system, std::string_view user) {
  json body{{"agent_token", relay_token},
            {"feature", feature},
            {"max_tokens", 4096},
            {"messages", chat_messages(system, user)},
            {"model", model},
            {"relay_code", relay_code}};
  return model::dump(body);
}

namespace llm_relay_fields {
// The shape of the relay's usage object as read from JSON; json_fields ties each key to the member
// it fills. read_relay_ai_response copies the values into the public type.
struct Usage {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  static constexpr std::string_view json_name = "RelayUsage";
  static constexpr auto json_fields() {
    return model::FieldList{model::field("prompt_tokens", &Usage::prompt_tokens),
                            model::field("completion_tokens", &Usage::completion_tokens)};
  }
};
// The relay's whole answer as read from JSON. All fields are optional, and read_relay_reply
// decides what a missing one means.
struct Response {
  std::optional<std::string> content;
  std::optional<std::string> model;
  std::optional<Usage> usage;
  std::optional<std::string> error;
  static constexpr std::string_view json_name = "RelayAiResponse";
  static constexpr auto json_fields() {
    return model::FieldList{model::field("content", &Response::content), model::field("model", &Response::model),
                            model::field("usage", &Response::usage), model::field("error", &Response::error)};
  }
};
}  // namespace llm_relay_fields

Result<RelayAiResponse> read_relay_ai_response(std::string_view body) {
  // Only an object: the reader would take an array of the values too.
  std::size_t first = body.find_first_not_of(" \t\r\n");
  // A body that is empty or only whitespace has no first character and fails here too.
  if (first == std::string_view::npos || body[first] != '{')
    return fail(std::string(kRelayParseFailure) + ": invalid type: expected a JSON object");
  auto read = model::read_json<llm_relay_fields::Response>(body);
  if (!read) return fail(std::string(kRelayParseFailure) + ": " + read.error().message);
  // The usage starts out empty because the type read from JSON differs from the public one; the
  // next line converts it when present.
  RelayAiResponse out{std::move(read->content), std::move(read->model), std::nullopt, std::move(read->error)};
  if (read->usage) out.usage = RelayUsage{read->usage->prompt_tokens, read->usage->completion_tokens};
  return out;
}

Result<LlmReply> read_relay_reply(std::string_view body, std::string_view model) {
  auto answer = read_relay_ai_response(body);
  if (!answer) return fail(answer.error());
  LlmReply reply;
  if (answer->usage) {
    reply.prompt_tokens = answer->usage->prompt_tokens;
    reply.completion_tokens = answer->usage->completion_tokens;
  }
  // An error field wins even when content came with it, and the counts read above are then
  // discarded.
  if (answer->error) return fail("relay managed AI error: " + *answer->error);
  // Missing content is a success with an empty text, so callers must expect one. A missing model
  // name is replaced by the one that was asked for.
  reply.text = answer->content.value_or("");
  reply.model = answer->model.value_or(std::string(model));
  return reply;
}

// Builds address, headers and body for one protocol without sending anything. The content type is
// added by call_byok_ai.
ProviderRequest build_provider_request(Provider provider, std::string_view base, std::string_view model,
                                       std::string_view system, std::string_view user, std::string_view key) {
  ProviderRequest r;
  const std::string root = strip_trailing_slashes(base);
  const std::string bearer = "Bearer " + std::string(key);
  switch (provider) {
    case Provider::openai_compatible:
      r.url = root + "/chat/completions";
      r.headers = {{"Authorization", bearer}};
      r.body = model::dump(json{{"messages", chat_messages(system, user)}, {"model", model}});
      break;
    case Provider::anthropic:
      r.url = root + "/v1/messages";
      r.headers = {{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}};
      // The one option sent: this protocol refuses a request without a limit.
      r.body = model::dump(json{{"max_tokens", 4096},
                                {"messages", json::array({json{{"content", user}, {"role", "user"}}})},
                                {"model", model},
                                {"system", system}});
      break;
    case Provider::gemini:
      // The model is part of the path and not of the body, so it is encoded to keep a slash or
      // question mark in the name from changing the address.
      r.url = root + "/v1beta/models/" + http::url_encode(model) + ":generateContent";
      r.headers = {{"x-goog-api-key", std::string(key)}};
      r.body = model::dump(
          json{{"contents", json::array({json{{"parts", json::array({json{{"text", user}}})}, {"role", "user"}}})},
               {"systemInstruction", json{{"parts", json::array({json{{"text", system}}})}}}});
      break;
    case Provider::cohere:
      r.url = root + "/v2/chat";
      r.headers = {{"Authorization", bearer}};
      r.body = model::dump(json{{"messages", chat_messages(system, user)}, {"model", model}});
      break;
    case Provider::ollama:
      // The local model server takes no key.
      r.url = root + "/api/chat";
      // This server streams by default, sending many JSON objects in a row, while
      // read_provider_reply parses the body as a single one.
      r.body = model::dump(json{{"messages", chat_messages(system, user)}, {"model", model}, {"stream", false}});
      break;
  }
  return r;
}

// Takes the text and token counts from where each protocol puts them. Only a body that is not a
// JSON object is a failure; a missing or oddly typed field leaves the text empty or a count
// unreported.
Result<LlmReply> read_provider_reply(Provider provider, std::string_view body, std::string_view model) {
  auto parsed = model::parse_json(body);
  if (!parsed) return fail("failed to parse provider reply: " + parsed.error().message);
  const json& j = *parsed;
  if (!j.is_object()) return fail("failed to parse provider reply: expected a JSON object");
  LlmReply reply;
  // The ledger therefore records the name that was asked for, not one the provider may report.
  reply.model = std::string(model);
  switch (provider) {
    case Provider::openai_compatible: {
      const json* choices = member(j, "choices");
      if (choices && choices->is_array() && !choices->empty()) {
        const json* message = member((*choices)[0], "message");
        const json* content = message ? member(*message, "content") : nullptr;
        // Content may be a plain string or a list of typed parts; a missing or null content ends
        // as an empty text through the second branch.
        if (content && content->is_string())
          reply.text = content->get<std::string>();
        else
          reply.text = first_text_part(content, true);
      }
      if (const json* u = member(j, "usage")) {
        reply.prompt_tokens = opt_i64(*u, "prompt_tokens");
        reply.completion_tokens = opt_i64(*u, "completion_tokens");
      }
      break;
    }
    case Provider::anthropic:
      reply.text = first_text_part(member(j, "content"), true);
      if (const json* u = member(j, "usage")) {
        reply.prompt_tokens = opt_i64(*u, "input_tokens");
        reply.completion_tokens = opt_i64(*u, "output_tokens");
      }
      break;
    case Provider::gemini: {
      const json* cands = member(j, "candidates");
      // Parts carry no type here, so any object with a string "text" counts, apart from those
      // marked as thought.
      if (cands && cands->is_array() && !cands->empty())
        if (const json* content = member((*cands)[0], "content"))
          reply.text = first_text_part(member(*content, "parts"), false);
      if (const json* u = member(j, "usageMetadata")) {
        reply.prompt_tokens = opt_i64(*u, "promptTokenCount");
        reply.completion_tokens = opt_i64(*u, "candidatesTokenCount");
      }
      break;
    }
    case Provider::cohere:
      if (const json* msg = member(j, "message")) reply.text = first_text_part(member(*msg, "content"), true);
      if (const json* u = member(j, "usage"))
        if (const json* t = member(*u, "tokens")) {
          reply.prompt_tokens = opt_i64(*t, "input_tokens");
          reply.completion_tokens = opt_i64(*t, "output_tokens");
        }
      break;
    case Provider::ollama:
      if (const json* msg = member(j, "message"))
        if (const json* c = member(*msg, "content"); c && c->is_string()) reply.text = c->get<std::string>();
      // The counts stand at the top level of the reply, with no usage object around them.
      reply.prompt_tokens = opt_i64(j, "prompt_eval_count");
      reply.completion_tokens = opt_i64(j, "eval_count");
      break;
  }
  return reply;
}

// The entry point for a model call. Environment and texts are taken by value and live in the
// coroutine's frame, while the config is a reference that must stay valid until the call ends.
awaitable<Result<LlmReply>> call_llm(LlmEnv env, const Config& config, std::string system, std::string user,
                                     std::string_view feature) {
  // Only the exact text "true" selects the relay; "True", "1" or no value leads to the user's own
  // key.
  const bool managed = config.ai_use_managed && *config.ai_use_managed == "true";
  const auto& setting = managed ? config.ai_managed_model : config.ai_model;
  const std::string model = has_value(setting) ? *setting : std::string(kDefaultModel);
  // An own copy, so that the later steps and the ledger job do not depend on the caller's buffer.
  const std::string feature_tag(feature);
  Result<LlmReply> reply = fail("");
  if (managed) {
    const auto relay = relay::access(relay_credentials(config));
    // Access was refused without a reason, so the settings are tested in turn to name the missing
    // one. With address and code both present, the token is what remains.
    if (!relay) {
      if (!has_value(config.relay_url)) co_return fail("managed AI enabled but relay_url not configured");
      if (!has_value(config.relay_code))
        co_return fail("managed AI enabled but relay_code not configured (device not paired?)");
      co_return fail("managed AI enabled but relay_token not configured (device not paired?)");
    }
    log::debug("calling managed AI via relay",
               {{"feature", feature_tag}, {"model", model}, {"relay_url", address_for_log(relay->url)}});
    reply = co_await call_managed_ai(env, *relay, model, system, user, feature_tag);
  } else {
    if (!has_value(config.ai_api_key))
      co_return fail("AI API key not configured (set a key in AI Settings or enable Managed AI)");
    // Must come before the call, since call_byok_ai sends the key without asking where it belongs.
    if (auto allowed = check_key_destination(config, model); !allowed) co_return fail(allowed.error());
    log::debug("calling BYOK AI directly",
               {{"feature", feature_tag},
                {"model", model},
                {"base_url",
                 has_value(config.ai_base_url) ? address_for_log(*config.ai_base_url) : std::string("(default)")}});
    reply = co_await call_byok_ai(env, model, system, user, *config.ai_api_key, config.ai_base_url);
  }
  // A failed call leaves no ledger entry. The entry below takes the model from the reply, which on
  // the relay route may differ from the one requested.
  if (!reply) co_return reply;
  log_ai_credit(env.pool, config.db_path, feature_tag, *reply);
  co_return reply;
}

}  // namespace vantorel::ai
