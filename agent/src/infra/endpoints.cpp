/*
 * Turns a service into the base address to call, taking an environment variable over the built-in
 * default. One constant table holds the identifier, name, variable and default of each service;
 * endpoint() searches it and all_services() exposes it. The two download folders at the end follow
 * the same rule with variables of their own, and the model folder is built on top of a table
 * entry. Nothing is cached, so a changed variable takes effect at the next call.
 */
#include "infra/endpoints.hpp"

#include <array>

#include "infra/env.hpp"

namespace vantorel {

namespace {
// The size is written out and must grow with each new row. Too many rows do not compile; too few
// leave blank rows at the end, which all_services() would list. Rows are found by their
// enumerator, so their order need not follow the enum.
constexpr std::array<ServiceInfo, 28> kServices{{
    {Service::twitch_irc, "twitch_irc", "VANTOREL_ENDPOINT_TWITCH_IRC", "wss://irc-ws.chat.twitch.tv:443"},
    {Service::twitch_helix, "twitch_helix", "VANTOREL_ENDPOINT_TWITCH_HELIX", "https://api.twitch.tv"},
    {Service::twitch_oauth, "twitch_oauth", "VANTOREL_ENDPOINT_TWITCH_OAUTH", "https://id.twitch.tv"},
    {Service::twitch_web, "twitch_web", "VANTOREL_ENDPOINT_TWITCH_WEB", "https://www.twitch.tv"},
    {Service::youtube_web, "youtube_web", "VANTOREL_ENDPOINT_YOUTUBE_WEB", "https://www.youtube.com"},
    {Service::kick_web, "kick_web", "VANTOREL_ENDPOINT_KICK_WEB", "https://kick.com"},
    {Service::kick_pusher, "kick_pusher", "VANTOREL_ENDPOINT_KICK_PUSHER", "wss://ws-us2.pusher.com"},
    {Service::kick_api, "kick_api", "VANTOREL_ENDPOINT_KICK_API", "https://api.kick.com"},
    {Service::tiktok_web, "tiktok_web", "VANTOREL_ENDPOINT_TIKTOK_WEB", "https://www.tiktok.com"},
    {Service::ai_openai, "ai_openai", "VANTOREL_ENDPOINT_AI_OPENAI", "https://api.openai.com/v1"},
    {Service::ai_xai, "ai_xai", "VANTOREL_ENDPOINT_AI_XAI", "https://api.x.ai/v1"},
    {Service::ai_deepseek, "ai_deepseek", "VANTOREL_ENDPOINT_AI_DEEPSEEK", "https://api.deepseek.com/v1"},
    {Service::ai_anthropic, "ai_anthropic", "VANTOREL_ENDPOINT_AI_ANTHROPIC", "https://api.anthropic.com"},
    {Service::ai_gemini, "ai_gemini", "VANTOREL_ENDPOINT_AI_GEMINI", "https://generativelanguage.googleapis.com"},
    {Service::ai_cohere, "ai_cohere", "VANTOREL_ENDPOINT_AI_COHERE", "https://api.cohere.com"},
    {Service::ai_ollama, "ai_ollama", "VANTOREL_ENDPOINT_AI_OLLAMA", "http://localhost:11434"},
    {Service::font_catalog, "font_catalog", "VANTOREL_ENDPOINT_FONT_CATALOG", "https://fonts.googleapis.com"},
    {Service::model_host, "model_host", "VANTOREL_ENDPOINT_MODEL_HOST", "https://huggingface.co"},
    {Service::google_oauth, "google_oauth", "VANTOREL_ENDPOINT_GOOGLE_OAUTH", "https://oauth2.googleapis.com"},
    {Service::google_accounts, "google_accounts", "VANTOREL_ENDPOINT_GOOGLE_ACCOUNTS", "https://accounts.google.com"},
    {Service::youtube_api, "youtube_api", "VANTOREL_ENDPOINT_YOUTUBE_API", "https://www.googleapis.com"},
    {Service::x_api, "x_api", "VANTOREL_ENDPOINT_X_API", "https://api.x.com"},
    {Service::x_web, "x_web", "VANTOREL_ENDPOINT_X_WEB", "https://x.com"},
    {Service::tiktok_open_api, "tiktok_open_api", "VANTOREL_ENDPOINT_TIKTOK_OPEN_API", "https://open.tiktokapis.com"},
    {Service::meta_graph, "meta_graph", "VANTOREL_ENDPOINT_META_GRAPH", "https://graph.facebook.com"},
    {Service::meta_upload, "meta_upload", "VANTOREL_ENDPOINT_META_UPLOAD", "https://rupload.facebook.com"},
    {Service::facebook_web, "facebook_web", "VANTOREL_ENDPOINT_FACEBOOK_WEB", "https://www.facebook.com"},
    {Service::instagram_web, "instagram_web", "VANTOREL_ENDPOINT_INSTAGRAM_WEB", "https://www.instagram.com"},
}};
}  // namespace

std::string endpoint(Service s) {
  for (const auto& info : kServices) {
    if (info.service != s) continue;
    // Trailing slashes are cut from the chosen value, however many there are, so that a path such
    // as "/helix/users" can be appended without doubling the slash.
    std::string value = env::get_nonempty(info.variable).value_or(std::string(info.fallback));
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
  }
  // Reached when an enumerator has no row in the table: the caller gets an empty string, not an
  // error.
  return {};
}

// The span views the constant table, which lives as long as the program, so callers may keep it.
std::span<const ServiceInfo> all_services() { return kServices; }

namespace {
// The rule of endpoint() for an address outside the table. The slashes are cut from the fallback
// as well as from the variable's value.
std::string folder_from(std::string_view variable, std::string fallback) {
  std::string value = env::get_nonempty(variable).value_or(std::move(fallback));
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}
}  // namespace

std::string stt_engine_release_url_default() {
  // Not built from a table entry, so no service's variable affects it; only its own does.
  return folder_from("VANTOREL_STT_ENGINE_RELEASE_URL",
                     "https://github.com/Purfview/whisper-standalone-win/releases/download/Faster-Whisper-XXL");
}

std::string ggml_model_base_url_default() {
  // Two variables can move this folder. Its own replaces the whole address; without it, the one
  // for model_host replaces only the part before the fixed path. endpoint() has already cut
  // trailing slashes, so the parts join with a single one.
  return folder_from("VANTOREL_GGML_MODEL_BASE_URL",
                     endpoint(Service::model_host) + "/ggerganov/whisper.cpp/resolve/main");
}

}  // namespace vantorel
