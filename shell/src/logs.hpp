#pragma once
// The agent's daily log files: "agent-YYYY-MM-DD.log" (the UTC date of the
// line) in the log directory; old ones removed at start and at each new day.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_state.hpp"

namespace vantorel::shell {

inline constexpr std::chrono::seconds kLogMaxAge{7 * 24 * 3600};

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day number counted from 1970-01-01.
CivilDate civil_from_days(std::int64_t days);

// "agent-YYYY-MM-DD.log" for a clock reading in whole seconds since the epoch
// (a reading before the epoch counts as day 0).
std::string log_file_name(std::int64_t unix_seconds);

// True for the names the clean-up may remove: "agent-" ... ".log".
bool is_agent_log_name(std::string_view name);

// Removes the agent log files (regular files only) in `dir` last written more
// than 7 days before `now`, printing "[logging] removing old log: <name>" for
// each; entries it cannot read are skipped.
void cleanup_old_logs(const std::filesystem::path& dir,
                      std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// Creates `dir`, opens today's file for appending and prints where it writes;
// null (after a "[logging] ..." line) when either step fails. `clock` (the
// system clock when empty) picks the day, now and on every later line.
std::shared_ptr<LogFile> setup_log_file(const std::filesystem::path& dir, LogFile::Clock clock = {});

}  // namespace vantorel::shell
