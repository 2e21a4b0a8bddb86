/*
 * Runs one blocking HTTPS GET with libcurl and delivers the body either to a string or to an open
 * file. Both public functions fill a Sink and pass it to transfer, which sets up the handle and
 * lets curl call back into on_data and on_progress. The callbacks can stop a transfer but not
 * explain why, so they leave the reason in the Sink, and transfer reads it afterwards to choose
 * the error text.
 */
#include "updater/fetch.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace vantorel::updater {

namespace fetch_detail {

// One transfer's target and state. A set text takes the body, otherwise fd does; cancel must be
// set, as on_progress reads it unchecked.
struct Sink {
  std::string* text = nullptr;
  int fd = -1;
  std::size_t received = 0;
  std::size_t max_bytes = 0;
  bool too_large = false;
  int write_errno = 0;
  const std::atomic<bool>* cancel = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // Checked before storing, so a chunk that crosses the limit is dropped whole: with a limit of
  // 1000 and 900 received, a chunk of 200 stores nothing. Returning fewer bytes than given makes
  // curl end the transfer.
  if (sink->received + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  sink->received += n;
  if (sink->text) {
    sink->text->append(data, n);
    return n;
  }
  std::size_t done = 0;
  // write may take just part of the chunk or be interrupted by a signal, so it goes on from where
  // it stopped.
  while (done < n) {
    ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// A non-zero return makes curl abort. Curl calls this also while no data arrives, so a stalled
// transfer can still be cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  return sink->cancel->load() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<void> transfer(const std::string& url, Sink& sink, const FetchLimits& limits) {
  if (!url.starts_with("https://")) return fail("refusing a non-https address");
  global_init();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail("cannot start an HTTPS transfer");
  CURL* c = easy.get();
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vantorel-shell-updater");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  if (limits.total_timeout_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.total_timeout_seconds);
  // Lets curl refuse an announced size early; on_data counts the bytes that really arrive.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Curl skips the progress callback unless this is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  // The specific reasons come before curl's own code, which would just report a write error or an
  // aborted callback. A cancel that arrives as the transfer completes still counts.
  if (sink.cancel->load()) return fail("cancelled");
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return fail("the answer is larger than " + std::to_string(sink.max_bytes) + " bytes");
  if (sink.write_errno) return fail(std::string("cannot write the download: ") + std::strerror(sink.write_errno));
  if (rc != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Curl treats a 404 as a completed transfer, so its body has already reached the sink here. A
  // caller of fetch_to_fd must therefore discard the file's content on failure.
  if (status < 200 || status > 299) return fail("HTTP status " + std::to_string(status));
  return {};
}

}  // namespace fetch_detail

Result<std::string> fetch_text(const std::string& url, const FetchLimits& limits, const std::atomic<bool>& cancel) {
  std::string body;
  fetch_detail::Sink sink{.text = &body, .max_bytes = limits.max_bytes, .cancel = &cancel};
  if (auto ok = fetch_detail::transfer(url, sink, limits); !ok) return std::unexpected(ok.error());
  return body;
}

Result<void> fetch_to_fd(const std::string& url, int fd, const FetchLimits& limits, const std::atomic<bool>& cancel) {
  fetch_detail::Sink sink{.fd = fd, .max_bytes = limits.max_bytes, .cancel = &cancel};
  return fetch_detail::transfer(url, sink, limits);
}

}  // namespace vantorel::updater
