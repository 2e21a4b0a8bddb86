// The one language-model call: the own-key providers' wire formats, the
// managed exchange with the relay, its faults and health record, the
// credential errors and the token ledger, against a fake model service.
#include <nlohmann/json.hpp>

#include "ai/llm.hpp"
#include "ai_rig.hpp"
#include "fakes/log_capture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AiRig;
using test::FakeModelServer;

const std::string kSys = "You are a test system. Rules follow.";
const std::string kUser = "Data \"quoted\" and \u00e9.";
const std::string kKey = "sk-live-SECRET-123";

Config own_key_config(AiRig& rig) {
  Config c;
  c.db_path = rig.state->db_path;
  c.ai_api_key = kKey;
  return c;
}

Result<ai::LlmReply> call(AiRig& rig, const Config& config, std::string_view feature = ai::kFeatureAiTokens,
                          std::chrono::milliseconds timeout = 120s) {
  Result<ai::LlmReply> out = fail("not run");
  rig.run([&]() -> awaitable<void> {
    ai::LlmEnv env = ai::llm_env(*rig.state);
    env.timeout = timeout;
    out = co_await ai::call_llm(env, config, kSys, kUser, feature);
  });
  return out;
}

json messages_json() {
  return json::array({{{"content", kSys}, {"role", "system"}}, {{"content", kUser}, {"role", "user"}}});
}

struct ProviderCase {
  const char* name;
  std::optional<std::string> model;            // none: the default model
  const char* endpoint_var;                    // where the model's provider is pointed
  std::string endpoint_suffix;                 // appended to the fake's address
  std::optional<std::string> base_url_suffix;  // ai_base_url (fake address + suffix)
  std::string path;
  std::string auth_header;
  std::optional<std::string> auth_value;  // none: the header is not sent
  json body;
};

TEST(OwnKeyProviders, EachProviderGetsItsOwnRequestAndReplyShape) {
  const std::string gemini_model(ai::kDefaultModel);
  const std::vector<ProviderCase> cases = {
      {"openai",
       "gpt-4o-mini",
       "VANTOREL_ENDPOINT_AI_OPENAI",
       "/v1",
       std::nullopt,
       "/v1/chat/completions",
       "authorization",
       "Bearer " + kKey,
       {{"messages", messages_json()}, {"model", "gpt-4o-mini"}}},
      {"xai",
       "grok-2",
       "VANTOREL_ENDPOINT_AI_XAI",
       "/x/v1",
       std::nullopt,
       "/x/v1/chat/completions",
       "authorization",
       "Bearer " + kKey,
       {{"messages", messages_json()}, {"model", "grok-2"}}},
      {"anthropic",
       "claude-3-5-haiku",
       "VANTOREL_ENDPOINT_AI_ANTHROPIC",
       "",
       std::nullopt,
       "/v1/messages",
       "x-api-key",
       kKey,
       {{"max_tokens", 4096},
        {"messages", json::array({{{"content", kUser}, {"role", "user"}}})},
        {"model", "claude-3-5-haiku"},
        {"system", kSys}}},
      {"gemini by default",
       std::nullopt,
       "VANTOREL_ENDPOINT_AI_GEMINI",
       "",
       std::nullopt,
       "/v1beta/models/" + gemini_model + ":generateContent",
       "x-goog-api-key",
       kKey,
       {{"contents", json::array({{{"parts", json::array({{{"text", kUser}}})}, {"role", "user"}}})},
        {"systemInstruction", {{"parts", json::array({{{"text", kSys}}})}}}}},
      {"cohere",
       "command-r",
       "VANTOREL_ENDPOINT_AI_COHERE",
       "",
       std::nullopt,
       "/v2/chat",
       "authorization",
       "Bearer " + kKey,
       {{"messages", messages_json()}, {"model", "command-r"}}},
      {"ollama for other names",
       "llama3.2",
       "VANTOREL_ENDPOINT_AI_OLLAMA",
       "",
       std::nullopt,
       "/api/chat",
       "authorization",
       std::nullopt,  // the local model server is sent no key
       {{"messages", messages_json()}, {"model", "llama3.2"}, {"stream", false}}},
      {"a base url wins over the name",
       "claude-3-opus",
       "VANTOREL_ENDPOINT_AI_ANTHROPIC",
       "/unused",
       std::string("/custom/v1/"),
       "/custom/v1/chat/completions",
       "authorization",
       "Bearer " + kKey,
       {{"messages", messages_json()}, {"model", "claude-3-opus"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AiRig rig;
    rig.models.answer("You are a test system.", "the answer");
    test::ScopedEnv env(c.endpoint_var, rig.models.url() + c.endpoint_suffix);
    Config config = own_key_config(rig);
    config.ai_model = c.model;
    if (c.base_url_suffix) config.ai_base_url = rig.models.url() + *c.base_url_suffix;
    auto reply = call(rig, config);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "the answer");
    EXPECT_EQ(reply->prompt_tokens, 11);
    EXPECT_EQ(reply->completion_tokens, 7);
    EXPECT_EQ(reply->model, c.model.value_or(gemini_model));  // the configured name, not the reported one
    auto seen = rig.models.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].target.find(kKey), std::string::npos) << "the key must never travel in the URL";
    EXPECT_EQ(seen[0].body.find(kKey), std::string::npos) << "nor in the body";
    EXPECT_EQ(seen[0].header(c.auth_header), c.auth_value);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(json::parse(seen[0].body), c.body);
  }
}

TEST(OwnKeyProviders, RepliesAreReducedToTheFirstTextPart) {
  using P = ai::Provider;
  struct Case {
    P provider;
    std::string body;
    std::string text;
    std::optional<std::int64_t> prompt, completion;
  };
  const std::vector<Case> cases = {
      {P::openai_compatible,
       R"({"choices":[{"message":{"content":[{"type":"image_url"},{"type":"text","text":"first"},{"type":"text","text":"second"}]}}]})",
       "first", std::nullopt, std::nullopt},
      {P::openai_compatible, R"({"choices":[{"message":{"content":null}}],"usage":{"prompt_tokens":3}})", "", 3,
       std::nullopt},
      {P::openai_compatible, R"({"choices":[]})", "", std::nullopt, std::nullopt},
      {P::anthropic, R"({"content":[{"type":"tool_use","id":"x"},{"type":"text","text":"later"}]})", "later",
       std::nullopt, std::nullopt},
      {P::gemini, R"({"candidates":[{"content":{"parts":[{"text":"musing","thought":true},{"text":"answer"}]}}]})",
       "answer", std::nullopt, std::nullopt},
      {P::gemini, R"({"promptFeedback":{"blockReason":"SAFETY"}})", "", std::nullopt, std::nullopt},
      {P::cohere,
       R"({"message":{"content":[{"type":"text","text":"hi"}]},"usage":{"tokens":{"input_tokens":5,"output_tokens":2}}})",
       "hi", 5, 2},
      {P::ollama, R"({"message":{"content":"local"},"prompt_eval_count":9})", "local", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ai::read_provider_reply(c.provider, c.body, "m");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->prompt_tokens, c.prompt);
    EXPECT_EQ(r->completion_tokens, c.completion);
    EXPECT_EQ(r->model, "m");
  }
  EXPECT_FALSE(ai::read_provider_reply(P::openai_compatible, "<html>busy</html>", "m"));
  EXPECT_FALSE(ai::read_provider_reply(P::gemini, "[1,2]", "m"));
}

TEST(OwnKeyProviders, FailuresCarryTheWrapperAndNeverTheKey) {
  AiRig rig;
  rig.models.http().route("POST", "/v1/chat/completions", [](const test::FakeRequest&) {
    return test::FakeResponse::json(401, std::string(R"({"error":"Incorrect API key provided: )") + kKey + "\"}");
  });
  test::LogCapture log;
  Config config = own_key_config(rig);
  config.ai_model = "gpt-test";
  config.ai_base_url = rig.models.url() + "/v1";
  auto reply = call(rig, config);
  ASSERT_FALSE(reply);
  const std::string prefix = "BYOK AI call failed (base_url=configured): provider returned HTTP 401: ";
  EXPECT_EQ(reply.error().message.substr(0, prefix.size()), prefix) << reply.error().message;
  EXPECT_EQ(reply.error().message.find(kKey), std::string::npos) << reply.error().message;
  EXPECT_EQ(log.dump().find(kKey), std::string::npos);

  // Without a base URL the wrapper says "default"; an unreachable provider is a failure too.
  test::ScopedEnv env("VANTOREL_ENDPOINT_AI_OPENAI", "http://127.0.0.1:1");
  config.ai_base_url.reset();
  reply = call(rig, config);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("BYOK AI call failed (base_url=default): ")) << reply.error().message;
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM ai_credit_log"), 0);
  EXPECT_TRUE(rig.state->relay_ai_status.get().ok);
}

// ---------------------------------------------------------------------------
// Managed AI

Config managed_config(AiRig& rig) {
  Config c;
  c.db_path = rig.state->db_path;
  c.ai_use_managed = "true";
  c.relay_url = rig.models.url();
  c.relay_code = "PAIR-42";
  c.relay_token = "relay-secret-token";
  return c;
}

TEST(ManagedAi, TheRelayGetsOneSortedBodyWithBothMessages) {
  EXPECT_EQ(
      ai::managed_request_body("tok", "ai_clip", "m-1", "CODE", "sys", "usr"),
      R"({"agent_token":"tok","feature":"ai_clip","max_tokens":4096,"messages":[{"content":"sys","role":"system"},{"content":"usr","role":"user"}],"model":"m-1","relay_code":"CODE"})");
  AiRig rig;
  rig.models.answer("You are a test system.", "relayed");
  test::LogCapture log;
  Config config = managed_config(rig);
  config.relay_url = rig.models.url() + "//";  // trailing slashes go
  config.ai_model = "gpt-own";                 // not the managed model
  auto reply = call(rig, config, ai::kFeatureAiClip);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "relayed");
  EXPECT_EQ(reply->model, ai::kDefaultModel);
  auto seen = rig.models.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/ai/chat");
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_EQ(seen[0].body,
            ai::managed_request_body("relay-secret-token", "ai_clip", ai::kDefaultModel, "PAIR-42", kSys, kUser));
  EXPECT_EQ(log.dump().find("relay-secret-token"), std::string::npos);

  config.ai_managed_model = "relay-large";
  reply = call(rig, config);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(rig.models.requests().back().body)["model"], "relay-large");
}

TEST(ManagedAi, MissingCredentialsFailBeforeAnythingIsSent) {
  struct Case {
    std::optional<std::string> managed, url, code, token, key;
    std::string message;
  };
  const std::string key_msg = "AI API key not configured (set a key in AI Settings or enable Managed AI)";
  const std::vector<Case> cases = {
      {"true", std::nullopt, "c", "t", "k", "managed AI enabled but relay_url not configured"},
      {"true", "U", std::nullopt, "t", "k", "managed AI enabled but relay_code not configured (device not paired?)"},
      {"true", "U", "c", std::nullopt, "k", "managed AI enabled but relay_token not configured (device not paired?)"},
      {"true", "U", "c", "", "k", "managed AI enabled but relay_token not configured (device not paired?)"},
      {"True", "U", "c", "t", std::nullopt, key_msg},
      {"1", "U", "c", "t", std::nullopt, key_msg},
      {std::nullopt, "U", "c", "t", "", key_msg},
  };
  AiRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " / managed=" + c.managed.value_or("(none)"));
    Config config;
    config.db_path = rig.state->db_path;
    config.ai_use_managed = c.managed;
    if (c.url) config.relay_url = rig.models.url();
    config.relay_code = c.code;
    config.relay_token = c.token;
    config.ai_api_key = c.key;
    auto reply = call(rig, config);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, c.message);
  }
  EXPECT_EQ(rig.models.requests().size(), 0u);
  EXPECT_TRUE(rig.state->relay_ai_status.get().ok);
}

TEST(ManagedAi, RelayFaultsAreReportedAndRecordedForTheHealthRoute) {
  using F = FakeModelServer::Fault;
  const std::string wrapper = "managed AI call failed (feature=ai_tokens, model=gemini-3.1-flash-lite): ";
  struct Case {
    F fault;
    std::string cause_prefix;
    bool exact;
  };
  const std::vector<Case> cases = {
      {F::status_503, "relay managed AI returned HTTP 503: " + std::string(498, 'a'), true},
      {F::not_json, "failed to parse relay AI response JSON", false},
      {F::trailing_text, "failed to parse relay AI response JSON", false},
      {F::empty_error, "relay managed AI error: ", true},
  };
  AiRig rig;
  rig.models.answer("You are a test system.", "fine again");
  Config config = managed_config(rig);
  test::LogCapture log;
  std::size_t parse_failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause_prefix);
    rig.models.push_fault(c.fault);
    auto reply = call(rig, config);
    ASSERT_FALSE(reply);
    const std::string& msg = reply.error().message;
    if (c.exact)
      EXPECT_EQ(msg, wrapper + c.cause_prefix);
    else
      EXPECT_TRUE(msg.starts_with(wrapper + c.cause_prefix)) << msg;
    RelayAiStatus status = rig.state->relay_ai_status.get();
    EXPECT_FALSE(status.ok);
    ASSERT_TRUE(status.error);
    // Its own message only: no wrapper, and a parse failure's cause goes to
    // the caller and the log, not to the health route.
    EXPECT_EQ(*status.error, c.cause_prefix);
    if (!c.exact) {
      EXPECT_TRUE(msg.starts_with(wrapper + c.cause_prefix + ": ")) << msg;
      EXPECT_EQ(log.count_at("warn", "error=\"" + c.cause_prefix + "\" cause="), ++parse_failures) << log.dump();
    }
    EXPECT_GT(status.error_ts_ms.value_or(0), 1700000000000);
  }
  auto reply = call(rig, config);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "fine again");
  RelayAiStatus status = rig.state->relay_ai_status.get();
  EXPECT_TRUE(status.ok);
  EXPECT_FALSE(status.error);
  EXPECT_FALSE(status.error_ts_ms);
  EXPECT_EQ(rig.models.requests().size(), cases.size() + 1);
}

TEST(ManagedAi, AnUnreachableOrSilentRelayFailsWithinTheTimeLimit) {
  AiRig rig;
  Config config = managed_config(rig);
  config.relay_url = "not a url";
  auto reply = call(rig, config);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with(
      "managed AI call failed (feature=ai_tokens, model=gemini-3.1-flash-lite): failed to reach relay at not a "
      "url/api/ai/chat: "))
      << reply.error().message;
  EXPECT_FALSE(rig.state->relay_ai_status.get().ok);
  EXPECT_EQ(rig.state->relay_ai_status.get().error, "failed to reach relay at not a url/api/ai/chat");

  // A reply that never comes ends at the call's time limit, not never.
  config = managed_config(rig);
  rig.models.push_fault(FakeModelServer::Fault::never_answers);
  const auto started = std::chrono::steady_clock::now();
  reply = call(rig, config, ai::kFeatureAiTokens, 3s);
  ASSERT_FALSE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_NE(reply.error().message.find("failed to reach relay at " + rig.models.url() + "/api/ai/chat"),
            std::string::npos)
      << reply.error().message;
}

TEST(TokenLedger, EverySuccessLeavesOneRowWithANullProvider) {
  AiRig rig;
  rig.models.answer("You are a test system.", "ok");
  Config config = own_key_config(rig);
  config.ai_model = "gpt-ledger";
  config.ai_base_url = rig.models.url() + "/v1";
  ASSERT_TRUE(call(rig, config, ai::kFeatureAiClip));
  ASSERT_TRUE(rig.wait_scalar("SELECT COUNT(*) FROM ai_credit_log", 1));
  EXPECT_EQ(rig.text("SELECT feature FROM ai_credit_log"), "ai_clip");
  EXPECT_EQ(rig.scalar("SELECT provider IS NULL FROM ai_credit_log"), 1);
  EXPECT_EQ(rig.text("SELECT model FROM ai_credit_log"), "gpt-ledger");
  EXPECT_EQ(rig.scalar("SELECT prompt_tokens FROM ai_credit_log"), 11);
  EXPECT_EQ(rig.scalar("SELECT completion_tokens FROM ai_credit_log"), 7);

  // A relay answer with only content: the requested model and NULL counts.
  rig.models.http().route("POST", "/api/ai/chat",
                          [](const test::FakeRequest&) { return test::FakeResponse::json(200, R"({"content":"c"})"); });
  auto reply = call(rig, managed_config(rig));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_FALSE(reply->prompt_tokens);
  ASSERT_TRUE(rig.wait_scalar("SELECT COUNT(*) FROM ai_credit_log", 2));
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM ai_credit_log WHERE id = 2 AND prompt_tokens IS NULL AND "
                       "completion_tokens IS NULL AND feature = 'ai_tokens' AND model = 'gemini-3.1-flash-lite'"),
            1);

  // A ledger that cannot be written never costs the caller its reply.
  Config broken = config;
  broken.db_path = (rig.dir / "missing" / "nowhere.db").string();
  EXPECT_TRUE(call(rig, broken));
}

TEST(OwnKeyProviders, ANameNoProviderClaimsGoesToTheLocalServerWithoutTheKey) {
  AiRig rig;
  rig.models.answer("You are a test system.", "local answer");
  test::ScopedEnv env("VANTOREL_ENDPOINT_AI_OLLAMA", rig.models.url());
  Config config = own_key_config(rig);
  config.ai_model = "gtp-4o";  // a typo of a hosted model's name
  auto reply = call(rig, config);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "local answer");
  auto seen = rig.models.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/chat");
  EXPECT_FALSE(seen[0].header("authorization"));
  for (const auto& [name, value] : seen[0].headers) EXPECT_EQ(value.find(kKey), std::string::npos) << name;
  EXPECT_EQ(seen[0].body.find(kKey), std::string::npos);

  // When the local server fails, the error says how the name was taken.
  rig.models.http().route("POST", "/api/chat",
                          [](const test::FakeRequest&) { return test::FakeResponse::json(404, R"({"error":"no"})"); });
  test::LogCapture log;
  auto failed = call(rig, config);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "BYOK AI call failed (base_url=default): the model name is no known provider's and was taken as a model "
            "of the local model server: provider returned HTTP 404: {\"error\":\"no\"}");
  EXPECT_EQ(log.count(kKey), 0u);

  // A hosted model's failure says nothing of the kind; its key still goes with it.
  test::ScopedEnv openai("VANTOREL_ENDPOINT_AI_OPENAI", rig.models.url() + "/v1");
  rig.models.http().route("POST", "/v1/chat/completions",
                          [](const test::FakeRequest&) { return test::FakeResponse::json(401, "{}"); });
  config.ai_model = "gpt-4o";
  auto hosted = call(rig, config);
  ASSERT_FALSE(hosted);
  EXPECT_EQ(hosted.error().message, "BYOK AI call failed (base_url=default): provider returned HTTP 401: {}");
  EXPECT_EQ(rig.models.requests().back().header("authorization"), "Bearer " + kKey);
}

// A key recorded with the provider and base URL it was given for goes only
// there: another provider, another base URL or, without a base URL, a model
// of another hosted provider keeps it home, and nothing is sent at all.
TEST(OwnKeyDestination, TheKeyGoesOnlyWhereItWasGivenFor) {
  AiRig rig;
  rig.models.answer("You are a test system.", "sent");
  test::ScopedEnv openai("VANTOREL_ENDPOINT_AI_OPENAI", rig.models.url() + "/openai");
  test::ScopedEnv anthropic("VANTOREL_ENDPOINT_AI_ANTHROPIC", rig.models.url() + "/anthropic");
  test::ScopedEnv ollama("VANTOREL_ENDPOINT_AI_OLLAMA", rig.models.url() + "/local");
  const std::string base = rig.models.url() + "/v1";
  struct Case {
    const char* name;
    AiKeyBinding bound;
    std::optional<std::string> provider, base_url, model;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"as given", {"openai", base}, "openai", base, "gpt-test", true},
      {"trailing slashes do not count", {"openai", base}, "openai", base + "//", "gpt-test", true},
      {"another base URL", {"openai", base}, "openai", rig.models.url() + "/other/v1", "gpt-test", false},
      {"the base URL gone", {"openai", base}, "openai", std::nullopt, "gpt-4o", false},
      {"another provider", {"openai", base}, "anthropic", base, "gpt-test", false},
      {"no provider any more", {"openai", ""}, std::nullopt, std::nullopt, "gpt-4o", false},
      {"default address, its own provider's model", {"openai", ""}, "openai", std::nullopt, "gpt-4o", true},
      {"a provider name in other case", {"OpenAI", ""}, "OpenAI", std::nullopt, "o3-mini", true},
      {"default address, another provider's model", {"openai", ""}, "openai", std::nullopt, "claude-x", false},
      {"a provider the table does not know", {"groq", ""}, "groq", std::nullopt, "gpt-4o", false},
      {"no provider named: the model decides", {"", ""}, std::nullopt, std::nullopt, "claude-x", true},
      {"a local model gets no key anyway", {"openai", ""}, "openai", std::nullopt, "llama3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = rig.models.requests_to_chat().size();
    Config config = own_key_config(rig);
    config.ai_api_key_for = c.bound;
    config.ai_provider = c.provider;
    config.ai_base_url = c.base_url;
    config.ai_model = c.model;
    auto reply = call(rig, config);
    const auto seen = rig.models.requests_to_chat();
    if (c.sent) {
      ASSERT_TRUE(reply) << reply.error().message;
      ASSERT_EQ(seen.size(), before + 1);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message.starts_with("AI API key not sent: ")) << reply.error().message;
    EXPECT_EQ(seen.size(), before) << "nothing went out";
  }
  for (const auto& r : rig.models.requests())
    if (r.path.starts_with("/local")) {
      EXPECT_FALSE(r.header("authorization"));
    }
}

TEST(OwnKeyDestination, TheFailureNamesNeitherTheAddressNorTheModel) {
  AiRig rig;
  rig.models.http().route("POST", "/v1/chat/completions",
                          [](const test::FakeRequest&) { return test::FakeResponse::json(500, "{}"); });
  Config config = own_key_config(rig);
  config.ai_model = "model-name-xyz";
  config.ai_base_url = "http://user:pw-XYZ@127.0.0.1:" + std::to_string(rig.models.http().port()) + "/v1";
  test::LogCapture log;
  auto reply = call(rig, config);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "BYOK AI call failed (base_url=configured): provider returned HTTP 500: {}");
  EXPECT_EQ(log.count("pw-XYZ"), 0u) << log.dump();
}

TEST(ModelRule, TheTableCoversEveryName) {
  struct Case {
    const char* model;
    ai::Provider provider;
    Service endpoint;
  };
  for (const auto& c : std::vector<Case>{{"gpt-4o", ai::Provider::openai_compatible, Service::ai_openai},
                                         {"o3-mini", ai::Provider::openai_compatible, Service::ai_openai},
                                         {"deepseek-chat", ai::Provider::openai_compatible, Service::ai_deepseek},
                                         {"claude-sonnet-4", ai::Provider::anthropic, Service::ai_anthropic},
                                         {"gemini-2.5-pro", ai::Provider::gemini, Service::ai_gemini},
                                         {"command-a", ai::Provider::cohere, Service::ai_cohere},
                                         {"mistral", ai::Provider::ollama, Service::ai_ollama},
                                         {"", ai::Provider::ollama, Service::ai_ollama}}) {
    SCOPED_TRACE(c.model);
    const auto& rule = ai::provider_rule_for(c.model);
    EXPECT_EQ(rule.provider, c.provider);
    EXPECT_EQ(rule.endpoint, c.endpoint);
  }
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

TEST(ManagedAiReply, IsReadStrictly) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> content = std::nullopt;
    std::optional<std::int64_t> prompt = std::nullopt;
    bool usage = false;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"content":"hi","extra":[1,{"x":2}],"model":null})", true, "hi"},
      {R"({"usage":null})", true},
      {R"({"usage":{}})", true, std::nullopt, std::nullopt, true},
      {R"({"usage":{"prompt_tokens":-3,"completion_tokens":null}})", true, std::nullopt, -3, true},
      {R"({"usage":{"prompt_tokens":12.5}})", false},
      {R"({"usage":{"prompt_tokens":12.0}})", false},
      {R"({"usage":{"prompt_tokens":"12"}})", false},
      {R"({"usage":{"prompt_tokens":9223372036854775808}})", false},
      {R"({"usage":"lots"})", false},
      {R"({"content":5})", false},
      {R"({"content":"a","content":"b"})", false},
      {R"({"usage":{"prompt_tokens":1,"prompt_tokens":2}})", false},
      {R"({"content":"a"} {"content":"b"})", false},
      {R"({"content":"a"}x)", false},
      {" \n{\"content\":\"a\"}\n ", true, "a"},
      {R"(["a",null,null,null])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ai::read_relay_ai_response(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string("read") : r.error().message);
    if (!r) {
      EXPECT_TRUE(r.error().message.starts_with("failed to parse relay AI response JSON")) << r.error().message;
      continue;
    }
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->usage.has_value(), c.usage);
    if (r->usage) {
      EXPECT_EQ(r->usage->prompt_tokens, c.prompt);
    }
  }
}

}  // namespace
}  // namespace vantorel
