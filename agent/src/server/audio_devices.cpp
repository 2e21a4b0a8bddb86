// Rules and settings: the audio sources of the sound server, as `pactl`
// lists them on each request; "default" (the server's default source) first.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "infra/process.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

// A sound server that does not answer must not hold the request for ever.
constexpr std::chrono::milliseconds kPactlLimit{10000};
constexpr std::size_t kPactlOutputLimit = std::size_t{1} << 20;

// One entry per line of `pactl list sources short` (tab-separated: index,
// name, module, sample format, state) that has a name; a name holding
// "monitor" carries what the desktop plays.
nlohmann::ordered_json audio_devices_from_listing(std::string_view listing) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  out.push_back(nlohmann::ordered_json{{"name", "default"}, {"description", "System Default"}});
  const std::string text = text::utf8_lossy(listing);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first_tab = line.find('\t');
    if (first_tab == std::string_view::npos) continue;
    std::string_view name = line.substr(first_tab + 1);
    name = name.substr(0, name.find('\t'));
    std::string description(name);
    if (name.find("monitor") != std::string_view::npos) description += " (Desktop Audio)";
    out.push_back(nlohmann::ordered_json{{"name", std::string(name)}, {"description", std::move(description)}});
  }
  return out;
}

awaitable<Reply> list_audio_devices(RequestContext&) {
  ProcessOptions opts;
  opts.argv = {"pactl", "list", "sources", "short"};
  auto run = co_await run_program(std::move(opts), kPactlLimit, kPactlOutputLimit);
  if (!run) co_return ApiError::internal(run.error());
  // Killed and reaped by the runner; a partial listing is not an answer.
  if (run->timed_out) co_return ApiError::internal("pactl did not finish within 10 s");
  co_return json_reply(audio_devices_from_listing(run->out).dump());
}

}  // namespace

RouteGroup audio_device_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/audio-devices", list_audio_devices},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
