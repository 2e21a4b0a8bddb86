#include "infra/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>

#include "common/text.hpp"

namespace vantorel::log {

namespace {
std::once_flag g_once;

spdlog::level::level_enum level_from_env() {
  const char* v = std::getenv("VANTOREL_LOG");
  if (!v || !*v) return spdlog::level::info;
  std::string s = text::lower_ascii(v);
  if (s == "warning") s = "warn";
  auto lvl = spdlog::level::from_str(s);
  // from_str answers "off" for unknown names; only an explicit "off" may do that.
  if (lvl == spdlog::level::off && s != "off") return spdlog::level::info;
  return lvl;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v)
    if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t') return true;
  return false;
}
}  // namespace

void init() {
  std::call_once(g_once, [] {
    const char* nc = std::getenv("NO_COLOR");
    bool color = !(nc && *nc);
    auto mode = color ? spdlog::color_mode::automatic : spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto logger = std::make_shared<spdlog::logger>("vantorel", sink);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
    logger->set_level(level_from_env());
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
  });
}

std::string render(std::string_view msg, std::initializer_list<Field> fields) {
  std::string out(msg);
  for (const auto& f : fields) {
    out.push_back(' ');
    out.append(f.key);
    out.push_back('=');
    if (needs_quotes(f.value)) {
      out.push_back('"');
      for (char c : f.value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
          out.append("\\n");
          continue;
        }
        out.push_back(c);
      }
      out.push_back('"');
    } else {
      out.append(f.value);
    }
  }
  return out;
}

void write(spdlog::level::level_enum level, std::string_view msg, std::initializer_list<Field> fields) {
  auto logger = spdlog::default_logger_raw();
  if (!logger->should_log(level)) return;
  logger->log(level, "{}", render(msg, fields));
}

}  // namespace vantorel::log
