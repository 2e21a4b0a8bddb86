#pragma once
// HTTPS transfers of the updater, with libcurl: https only (redirects too),
// peer and host verified against the system's trust store, or the file that
// SSL_CERT_FILE names when it is set. Every transfer has a connect limit, a
// stall limit and a size limit, and ends early once `cancel` turns true.
#include <atomic>
#include <cstddef>
#include <string>

#include "updater/result.hpp"

namespace vantorel::updater {

struct FetchLimits {
  std::size_t max_bytes = 1 << 20;
  long connect_timeout_seconds = 30;
  long stall_seconds = 60;         // below 1 byte/s for this long ends the transfer
  long total_timeout_seconds = 0;  // 0: none
};

// The body of a 2xx answer to a GET of `url`.
Result<std::string> fetch_text(const std::string& url, const FetchLimits& limits, const std::atomic<bool>& cancel);

// Writes the body of a 2xx answer to the open file `fd` (from its current offset).
Result<void> fetch_to_fd(const std::string& url, int fd, const FetchLimits& limits, const std::atomic<bool>& cancel);

}  // namespace vantorel::updater
