#pragma once
// A self-signed certificate for the fake HTTPS and WSS servers of the tests,
// valid for "localhost" and 127.0.0.1, made with OpenSSL at run time.
//
//   auto& cert = test::shared_test_certificate();   // made once per process
//   test::ScopedCertFile trust(cert);                // SSL_CERT_FILE = its PEM file
//   FakeHttpServer server({.tls = true});            // servers use cert by default
//
// Clients verify the peer as in production; the test only adds this
// certificate to the trust store through SSL_CERT_FILE.
#include <memory>
#include <optional>
#include <string>

#include "common/test_files.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vantorel::test {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_file;  // the certificate as a PEM file (for SSL_CERT_FILE)
  // The directory of cert_file, removed with the last copy of the certificate.
  std::shared_ptr<const test_files::TempDir> dir;
};

// A new key pair and certificate (EC P-256, 1 day), written under a temporary directory.
TestCertificate make_test_certificate();

// One certificate for the whole test process.
const TestCertificate& shared_test_certificate();

// A server TLS context with the certificate and key.
std::shared_ptr<boost::asio::ssl::context> make_server_context(const TestCertificate& cert);

// Sets SSL_CERT_FILE to the certificate's file for its lifetime; the earlier value comes back after.
class ScopedCertFile {
public:
  explicit ScopedCertFile(const TestCertificate& cert);
  ~ScopedCertFile();
  ScopedCertFile(const ScopedCertFile&) = delete;
  ScopedCertFile& operator=(const ScopedCertFile&) = delete;

private:
  std::optional<std::string> previous_;
};

// Sets an environment variable for its lifetime (for endpoint overrides).
class ScopedEnv {
public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace vantorel::test
