#pragma once
// TLS for the agent's outgoing connections (OpenSSL): one client context
// shared by every WebSocket connection, with peer verification on.
//
// Trust store: the system's default paths, plus the file in SSL_CERT_FILE and
// the directory in SSL_CERT_DIR when set (read through env::get, so a value
// from a dotenv file counts as well as the real environment).
#include <memory>
#include <optional>
#include <string>

#include "infra/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vantorel::tls {

// Initialises OpenSSL once for the process (safe to call again).
void init();

// The shared client context (TLS 1.2 or newer, verify_peer). Built on first
// use; a failure to load SSL_CERT_FILE is logged and the defaults stay.
std::shared_ptr<boost::asio::ssl::context> client_context();

// A fresh client context with the same settings (for callers that need their own).
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_context();

// The CA file and directory overrides, when set and not empty.
std::optional<std::string> ca_file_override();
std::optional<std::string> ca_dir_override();

}  // namespace vantorel::tls
