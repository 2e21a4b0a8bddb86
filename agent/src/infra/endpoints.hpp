#pragma once
// The outside services the agent talks to, each with its default base address
// and one environment variable that replaces it (for tests, or a proxy):
//
//   service          variable                           default
//   twitch_irc       VANTOREL_ENDPOINT_TWITCH_IRC       wss://irc-ws.chat.twitch.tv:443
//   twitch_helix     VANTOREL_ENDPOINT_TWITCH_HELIX     https://api.twitch.tv
//   twitch_oauth     VANTOREL_ENDPOINT_TWITCH_OAUTH     https://id.twitch.tv
//   twitch_web       VANTOREL_ENDPOINT_TWITCH_WEB       https://www.twitch.tv
//   youtube_web      VANTOREL_ENDPOINT_YOUTUBE_WEB      https://www.youtube.com
//   kick_web         VANTOREL_ENDPOINT_KICK_WEB         https://kick.com
//   kick_pusher      VANTOREL_ENDPOINT_KICK_PUSHER      wss://ws-us2.pusher.com
//   kick_api         VANTOREL_ENDPOINT_KICK_API         https://api.kick.com          (public API: chat send)
//   tiktok_web       VANTOREL_ENDPOINT_TIKTOK_WEB       https://www.tiktok.com
//   ai_openai        VANTOREL_ENDPOINT_AI_OPENAI        https://api.openai.com/v1
//   ai_xai           VANTOREL_ENDPOINT_AI_XAI           https://api.x.ai/v1
//   ai_deepseek      VANTOREL_ENDPOINT_AI_DEEPSEEK      https://api.deepseek.com/v1
//   ai_anthropic     VANTOREL_ENDPOINT_AI_ANTHROPIC     https://api.anthropic.com
//   ai_gemini        VANTOREL_ENDPOINT_AI_GEMINI        https://generativelanguage.googleapis.com
//   ai_cohere        VANTOREL_ENDPOINT_AI_COHERE        https://api.cohere.com
//   ai_ollama        VANTOREL_ENDPOINT_AI_OLLAMA        http://localhost:11434
//   font_catalog     VANTOREL_ENDPOINT_FONT_CATALOG     https://fonts.googleapis.com
//   model_host       VANTOREL_ENDPOINT_MODEL_HOST       https://huggingface.co
//   google_oauth     VANTOREL_ENDPOINT_GOOGLE_OAUTH     https://oauth2.googleapis.com  (token: /token)
//   google_accounts  VANTOREL_ENDPOINT_GOOGLE_ACCOUNTS  https://accounts.google.com    (authorize page)
//   youtube_api      VANTOREL_ENDPOINT_YOUTUBE_API      https://www.googleapis.com     (uploads, Data API)
//   x_api            VANTOREL_ENDPOINT_X_API            https://api.x.com              (token, users, media, posts)
//   x_web            VANTOREL_ENDPOINT_X_WEB            https://x.com                  (authorize page, post address)
//   tiktok_open_api  VANTOREL_ENDPOINT_TIKTOK_OPEN_API  https://open.tiktokapis.com    (token, user, post publish)
//   meta_graph       VANTOREL_ENDPOINT_META_GRAPH       https://graph.facebook.com     (Graph API, paths "/v25.0/...")
//   meta_upload      VANTOREL_ENDPOINT_META_UPLOAD      https://rupload.facebook.com   (reel bytes)
//   facebook_web     VANTOREL_ENDPOINT_FACEBOOK_WEB     https://www.facebook.com       (login dialog, reel address)
//   instagram_web    VANTOREL_ENDPOINT_INSTAGRAM_WEB    https://www.instagram.com      (reel page)
//
// A base address is a scheme, a host and an optional port, without a trailing
// "/"; callers append the path ("/helix/users"). The variable is read through
// env::get each time endpoint() is called, so a test may set it before it
// starts the code under test. A value with a trailing "/" has it removed; an
// empty value counts as unset.
//
// To add a service: add the enumerator and one row to the table in
// endpoints.cpp (name, variable, default).
#include <span>
#include <string>
#include <string_view>

namespace vantorel {

enum class Service {
  twitch_irc,
  twitch_helix,
  twitch_oauth,
  twitch_web,
  youtube_web,
  kick_web,
  kick_pusher,
  kick_api,
  tiktok_web,
  ai_openai,
  ai_xai,
  ai_deepseek,
  ai_anthropic,
  ai_gemini,
  ai_cohere,
  ai_ollama,
  font_catalog,
  model_host,
  google_oauth,
  google_accounts,
  youtube_api,
  x_api,
  x_web,
  tiktok_open_api,
  meta_graph,
  meta_upload,
  facebook_web,
  instagram_web,
};

struct ServiceInfo {
  Service service;
  std::string_view name;      // "twitch_irc"
  std::string_view variable;  // "VANTOREL_ENDPOINT_TWITCH_IRC"
  std::string_view fallback;  // the built-in base address
};

// The base address of `s`: the override variable when set and not empty, else the default.
std::string endpoint(Service s);

// The table of every service (for the README and for tests).
std::span<const ServiceInfo> all_services();

// The download folders of the local speech-to-text engine and its models.
// Each is also a setting of the `config` table, whose row wins; these give
// the value when no row sets it: the variable when set and not empty, else
// the built-in folder (without a trailing "/"):
//
//   VANTOREL_STT_ENGINE_RELEASE_URL
//   https://github.com/Purfview/whisper-standalone-win/releases/download/Faster-Whisper-XXL
//   VANTOREL_GGML_MODEL_BASE_URL     <model_host>/ggerganov/whisper.cpp/resolve/main
std::string stt_engine_release_url_default();
std::string ggml_model_base_url_default();

}  // namespace vantorel
