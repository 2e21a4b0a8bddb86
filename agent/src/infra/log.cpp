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

bool is_ascii_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v)
    if (c == ' ' || c == '"' || c == '=' || is_ascii_control(static_cast<unsigned char>(c))) return true;
  return false;
}

// `text` on one line: line breaks, the other control characters and (inside
// quotes) quotes and backslashes escaped, so that no text that reaches a log
// line (a model's answer, a chat message, a file name) can start a line of
// its own or steer the terminal.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (is_ascii_control(c)) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 controls (U+0080 to U+009F), which some terminals obey too.
      const auto d = static_cast<unsigned char>(text[++i]);
      out.append("\\u00");
      out.push_back(kHex[d >> 4]);
      out.push_back(kHex[d & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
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
  std::string out;
  out.reserve(msg.size() + 16 * fields.size());
  append_escaped(out, msg, false);
  for (const auto& f : fields) {
    out.push_back(' ');
    append_escaped(out, f.key, false);
    out.push_back('=');
    if (needs_quotes(f.value)) {
      out.push_back('"');
      append_escaped(out, f.value, true);
      out.push_back('"');
    } else {
      append_escaped(out, f.value, false);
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
