/*
 * Builds diagnostic text and writes it to standard error, giving up silently once a write fails.
 */
#include "diag.hpp"

#include <unistd.h>

#include <cstring>

namespace vantorel::shell {

void diag(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string os_error_text(int error_number) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched.
  const char* msg = ::strerror_r(error_number, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace vantorel::shell
