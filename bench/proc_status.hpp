#pragma once
// A field of /proc/<pid>/status, for the benchmarks that watch a process's
// memory ("VmRSS:", "VmHWM:", "RssAnon:").
#include <fstream>
#include <string>
#include <string_view>

namespace vantorel::bench {

// The field's value in KiB; -1 when the process or the field is not there.
inline long status_kib(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

}  // namespace vantorel::bench
