/*
 * Builds the OpenSSL client contexts under the agent's outgoing TLS connections. The shared
 * context is kept in function-local statics together with a key made from the two CA overrides,
 * and each request compares that key with the current values under a mutex. A mismatch, or the
 * first use, builds a context through the fallible builder, which initialises OpenSSL before
 * touching it.
 */
#include "infra/tls.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <mutex>

#include "infra/env.hpp"
#include "infra/log.hpp"

namespace vantorel::tls {

namespace ssl = boost::asio::ssl;

void init() {
  // Concurrent first callers wait here until the initialisation has finished.
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

std::optional<std::string> ca_file_override() { return env::get_nonempty("SSL_CERT_FILE"); }
std::optional<std::string> ca_dir_override() { return env::get_nonempty("SSL_CERT_DIR"); }

Result<std::shared_ptr<ssl::context>> make_client_context() {
  init();
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    // Only the overrides can fail the build through `ec`: whatever the default paths left in it is
    // not looked at.
    if (auto file = ca_file_override()) {
      ctx->load_verify_file(*file, ec);
      if (ec) return fail("load CA file " + *file + ": " + ec.message());
    }
    if (auto dir = ca_dir_override()) {
      ctx->add_verify_path(*dir, ec);
      if (ec) return fail("add CA directory " + *dir + ": " + ec.message());
    }
    return ctx;
  } catch (const std::exception& e) {
    return fail(std::string("tls context: ") + e.what());
  }
}

std::shared_ptr<ssl::context> client_context() {
  // Rebuilt when the overrides change, so a process that sets SSL_CERT_FILE
  // after its first connection still gets it.
  static std::mutex m;
  static std::shared_ptr<ssl::context> ctx;
  static std::string key;
  // The newline keeps the two values apart: file "a" alone gives "a\n", directory "a" alone gives
  // "\na".
  std::string now = ca_file_override().value_or("") + '\n' + ca_dir_override().value_or("");
  std::lock_guard lk(m);
  if (!ctx || key != now) {
    // Stored before the build, so an override that fails to load is warned about once and not
    // tried again until a value changes.
    key = now;
    auto made = make_client_context();
    if (made) {
      ctx = *made;
    } else {
      log::warn("tls: " + made.error().message);
      ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      ctx->set_verify_mode(ssl::verify_peer);
      boost::system::error_code ec;
      ctx->set_default_verify_paths(ec);
    }
  }
  return ctx;
}

}  // namespace vantorel::tls
