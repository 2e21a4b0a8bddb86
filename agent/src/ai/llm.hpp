#pragma once
// The one road to a language model: call_llm sends a system text and a user
// text either through the relay ("managed AI") or straight to the user's own
// provider with the user's own key, and answers the reply text with its
// token counts. Every successful call leaves one ai_credit_log row, written
// in the background; every managed exchange updates RelayAiStatus.
//
// Every request carries a time limit (LlmEnv::timeout, 120 s by default), so
// one hung provider cannot freeze a serial loop. Keys and tokens travel in
// headers or request bodies only: never in a URL, a log line or an error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/config.hpp"
#include "infra/async.hpp"
#include "infra/endpoints.hpp"
#include "infra/result.hpp"

namespace vantorel::ai {

struct LlmReply {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::string text;   // empty when the answer had no text
  std::string model;  // the requested model name unless the relay named another
};

// The feature tags of the token ledger.
inline constexpr std::string_view kFeatureAiClip = "ai_clip";      // the AI clip loop
inline constexpr std::string_view kFeatureAiTokens = "ai_tokens";  // every other caller

// The model when no setting names one.
inline constexpr std::string_view kDefaultModel = "gemini-3.1-flash-lite";

// What a call needs besides its configuration snapshot.
struct LlmEnv {
  asio::thread_pool& pool;                        // curl transfers and the credit row
  Locked<RelayAiStatus>* relay_status = nullptr;  // updated by managed exchanges (none: not kept)
  std::chrono::milliseconds timeout{120000};      // per request, whole transfer
};

LlmEnv llm_env(AppState& state);

// The call. `config` is the snapshot the caller took (load_effective_config
// or current_config); its db_path receives the credit row.
awaitable<Result<LlmReply>> call_llm(LlmEnv env, const Config& config, std::string system, std::string user,
                                     std::string_view feature);

// ---------------------------------------------------------------------------
// The own-key providers. Without ai_base_url the model name picks the
// provider by the first matching row of this table (the last row catches
// every other name as a model of the local model server, which is sent no
// key); with ai_base_url every request speaks the OpenAI-compatible
// protocol to that address, whatever the name.

enum class Provider { openai_compatible, anthropic, gemini, cohere, ollama };

struct ProviderRule {
  std::string_view prefix;  // the model name starts with it ("" matches every name)
  Provider provider;
  Service endpoint;  // base address, replaceable through its VANTOREL_ENDPOINT_* variable
};

std::span<const ProviderRule> provider_rules();
const ProviderRule& provider_rule_for(std::string_view model);

// One provider request as it goes on the wire (for the table tests).
struct ProviderRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // without Content-Type
  std::string body;                                          // JSON
};

ProviderRequest build_provider_request(Provider provider, std::string_view base, std::string_view model,
                                       std::string_view system, std::string_view user, std::string_view key);

// The reply of a provider (a 2xx body) as an LlmReply whose model is `model`;
// an error for a body that is not a JSON object.
Result<LlmReply> read_provider_reply(Provider provider, std::string_view body, std::string_view model);

// The managed request body, keys in ascending order.
std::string managed_request_body(std::string_view relay_token, std::string_view feature, std::string_view model,
                                 std::string_view relay_code, std::string_view system, std::string_view user);

// The body of a managed-AI answer. Read strictly: one JSON object and
// nothing after it, every member optional (null is absent), a member of
// the wrong type fails (a fraction or a text as a count, a count beyond
// 64 bits), a member named twice fails, other members are skipped.
struct RelayUsage {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
};
struct RelayAiResponse {
  std::optional<std::string> content;
  std::optional<std::string> model;
  std::optional<RelayUsage> usage;
  std::optional<std::string> error;
};
Result<RelayAiResponse> read_relay_ai_response(std::string_view body);

// The relay's answer; an error names the failure without the wrapper.
Result<LlmReply> read_relay_reply(std::string_view body, std::string_view model);

// The first `max` bytes of `body`, moved back to a whole character.
std::string_view error_body_prefix(std::string_view body, std::size_t max = 500);

}  // namespace vantorel::ai
