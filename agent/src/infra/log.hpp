#pragma once
// Logging: spdlog on standard error with a level, the message and named
// fields written as key=value. The level filter comes from VANTOREL_LOG
// (trace, debug, info, warn, error, off; default info); NO_COLOR turns
// colour off. Never log a token, key or password, nor any part of one.
// Every line stays one line: render escapes line breaks and the other
// control characters of the message and of every field, so text from
// outside (a model's answer, chat, file names) cannot forge a line.
#include <spdlog/spdlog.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel::log {

struct Field {
  std::string_view key;
  std::string value;
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class N>
  requires std::is_arithmetic_v<N> Field(std::string_view k, N v) : key(k), value(fmt::format("{}", v)) {}
};

// Installs the process logger (idempotent). Reads VANTOREL_LOG and NO_COLOR.
void init();

// Renders message plus fields: `msg key=value key2="value with space"`.
std::string render(std::string_view msg, std::initializer_list<Field> fields);

void write(spdlog::level::level_enum level, std::string_view msg, std::initializer_list<Field> fields);

inline void error(std::string_view msg, std::initializer_list<Field> f = {}) { write(spdlog::level::err, msg, f); }
inline void warn(std::string_view msg, std::initializer_list<Field> f = {}) { write(spdlog::level::warn, msg, f); }
inline void info(std::string_view msg, std::initializer_list<Field> f = {}) { write(spdlog::level::info, msg, f); }
inline void debug(std::string_view msg, std::initializer_list<Field> f = {}) { write(spdlog::level::debug, msg, f); }

// An optional value as a field text: the value, or "none" when absent.
template <class O>
std::string opt(const O& o) {
  return o ? fmt::format("{}", *o) : std::string("none");
}

}  // namespace vantorel::log
