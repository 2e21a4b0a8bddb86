#pragma once
// Helpers of the updater tests: outside programs (minisign, openssl), a
// small HTTPS file server (https_server.py) with a certificate trusted
// through SSL_CERT_FILE, and a collector of the updater's lines.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/test_files.hpp"

namespace vantorel::updater_test {

namespace fs = std::filesystem;

// Runs a program (no shell) with its output discarded; its exit status, or
// -1 when it did not exit normally.
int run(const std::vector<std::string>& argv);

// A minisign key pair made with `minisign -G -W`.
struct MinisignKey {
  fs::path public_file;
  fs::path secret_file;
  std::string public_text() const;  // the public-key file's text
  std::string key_line() const;     // its second line
};
MinisignKey make_key(const fs::path& dir, const std::string& name);

// Signs `file` with `minisign -S` (-l: legacy) and returns the .minisig text.
std::string sign(const fs::path& file, const MinisignKey& key, bool legacy = false,
                 const std::string& trusted_comment = "release");
// `minisign -V` of `file` with `sig_text` against the key: true when it accepts.
bool minisign_accepts(const fs::path& file, const std::string& sig_text, const MinisignKey& key);

std::string base64(const std::string& bytes);

// A certificate for 127.0.0.1 and localhost, made with the openssl command
// once per process; SSL_CERT_FILE points at it for the whole test program.
struct TestCertificate {
  fs::path cert;
  fs::path key;
};
const TestCertificate& trusted_certificate();

// The HTTPS file server over a directory of its own, on 127.0.0.1.
class HttpsServer {
public:
  // port 0: any free port. A fixed port that is busy is retried for a while.
  explicit HttpsServer(unsigned short port = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& name) const;
  fs::path dir() const { return files_.path(); }
  void put(const std::string& name, const std::string& bytes) const;
  // Requests seen so far (paths).
  std::vector<std::string> requests() const;
  // Waits until a request for `path` came in.
  bool wait_request(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60)) const;

private:
  test_files::TempDir files_;
  int pid_ = -1;
  unsigned short port_ = 0;
};

// Collects the updater's lines; wait() blocks until one starts with a prefix.
class Lines {
public:
  void add(const std::string& line);
  std::optional<std::string> wait(const std::string& prefix,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Waits until at least `n` lines came.
  bool wait_count(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  std::vector<std::string> all() const;
  bool any_starts_with(const std::string& prefix) const;

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vantorel::updater_test
