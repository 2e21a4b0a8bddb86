/*
 * Moves backup files between the disk and the relay. An upload reads the file twice, once on the
 * blocking pool to compute its HMAC and once to stream it as the request body, with the HMAC sent
 * in a header. A download lets the HTTP client write straight to the target path, and on an error
 * status reads the relay's message back from there before deleting it. Failures come back as a
 * Status or Result with a readable message.
 */
#include "backup/cloud.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "backup/local.hpp"
#include "common/text.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"
#include "infra/log_address.hpp"

namespace vantorel::backup {

CloudBackupSettings cloud_backup_settings(const Config& config) {
  CloudBackupSettings s;
  s.enabled = setting_on(config, "backup_cloud_enabled");
  if (auto d = setting_text(config, "backup_cloud_destination")) s.destination = *d;
  return s;
}

namespace fs = std::filesystem;

namespace {

// One deleter serves both OpenSSL handles through its overloads, so each early return in
// hmac_sha256_file frees what exists by then.
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// The relay's answer body kept by a download, as text (at most 64 KiB).
std::string error_body_of(const fs::path& file) {
  std::string out;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The 65536-byte limit can cut a character in half and the relay may send any bytes, so the text
  // is made valid UTF-8 before it enters an error message. A file that cannot be opened gives
  // empty text.
  return text::utf8_lossy(out);
}

}  // namespace

Result<std::string> hmac_sha256_file(const fs::path& file, std::string_view key) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return fail("HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return fail("HMAC is not available");
  // A writable array because the OSSL_PARAM constructor takes a non-const pointer; the length 0
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A key pointer even for the empty key: HMAC under zero key bytes.
  static const unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) return fail("HMAC init failed");

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  // Memory use stays at this 1 MiB buffer whatever the size of the file.
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno and the message would then name the wrong
      // cause.
      const int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    if (EVP_MAC_update(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
      ::close(fd);
      return fail("HMAC update failed");
    }
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1) return fail("HMAC final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    // High half first, so the byte 0xaf becomes "af". SHA-256 gives 32 bytes, hence 64 digits.
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0xf]);
  }
  return hex;
}

awaitable<Status> upload_backup_to_relay(asio::thread_pool& pool, std::string relay_url, std::string relay_code,
                                         std::string relay_token, fs::path file) {
  if (relay_url.empty() || relay_code.empty()) co_return fail("relay not configured (missing URL or code)");
  std::error_code ec;
  (void)fs::status(file, ec);
  // The error_code overloads report a failing stat without throwing. The cause goes to the log
  // only; the returned message stays fixed.
  if (ec || !fs::exists(file, ec)) {
    log::warn("failed to stat backup file", {{"cause", ec ? ec.message() : std::string("missing")}});
    co_return fail("failed to stat backup file");
  }
  std::string name = file.filename().string();
  // The name goes into the log and the URL, so one that is not UTF-8 is replaced. The file itself
  // is still opened by its real path.
  if (!text::is_valid_utf8(name)) name = "backup.db.gz";
  log::info("uploading backup to relay", {{"relay", address_for_log(relay_url)}, {"file", name}});

  // The signature takes one pass over the file on the blocking pool; the
  // upload then streams it with its length.
  const std::string token = relay_token;
  // The lambda borrows `file` and `token` from this coroutine's frame, which outlives the work
  // because the result is awaited here. The signature covers the bytes of this pass, so the file
  // must not change until the upload is over.
  auto signature = co_await blocking(pool, [&] { return hmac_sha256_file(file, token); });
  if (!signature) co_return fail(backup_failure("failed to read backup file for upload", signature.error().message));

  // The three strings are moved from, so whatever reads them has to come before this line.
  relay::Access relay{std::move(relay_url), std::move(relay_code), std::move(relay_token)};
  http::Request req = relay::request(relay, "POST", "/api/backup/upload?filename=" + http::url_encode(name),
                                     relay::Identity::headers, relay::FileBody{file.string(), "application/gzip"});
  req.headers.push_back({"x-backup-hmac", std::move(*signature)});
  req.service = "upload";
  http::Client client(pool);
  auto answer = co_await client.send(std::move(req));
  if (!answer) co_return fail(backup_failure("failed to send backup upload request", answer.error().message));
  // An answer with an error status is a separate case from no answer at all: here the relay's own
  // text is available and is passed on.
  if (!answer->ok())
    co_return fail("relay backup upload failed (" + http::status_text(answer->status) + "): " + answer->body);
  log::info("backup uploaded to relay successfully");
  co_return Status{};
}

awaitable<Status> download_backup_from_relay(asio::thread_pool& pool, const relay::Access& relay,
                                             const std::string& name, fs::path into) {
  // One path segment: "#", "?", "%" and the like are sent encoded.
  http::Request req =
      relay::request(relay, "GET", "/api/backup/download/" + http::url_encode(name), relay::Identity::headers);
  req.download_to = into.string();
  req.service = "download";
  http::Client client(pool);
  auto answer = co_await client.send(std::move(req));
  if (!answer) co_return fail("failed to download backup: " + answer.error().message);
  if (!answer->ok()) {
    // With download_to set, the error body lies in the file, so it must be read before the
    // removal. Both steps touch the disk and therefore run on the pool. A failed removal is
    // ignored, so the relay's error is still the one reported.
    std::string body = co_await blocking(pool, [&] {
      std::string b = error_body_of(into);
      std::error_code ec;
      fs::remove(into, ec);
      return b;
    });
    co_return fail("relay returned " + http::status_text(answer->status) + " downloading backup: " + body);
  }
  co_return Status{};
}

}  // namespace vantorel::backup
