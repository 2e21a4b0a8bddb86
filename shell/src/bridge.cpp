/*
 * Carries one page call to the agent over a fresh loopback socket. agent_fetch() connects, sends
 * the text from build_bridge_request(), reads until the agent closes the connection, and leaves it
 * to interpret_answer() to tell a body from an error. Failures come back as text that starts with
 * the step, such as "connect:", "write:" or "read:", or with the HTTP status.
 */
#include "bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"
#include "diag.hpp"

namespace vantorel::shell {

std::string bridge_target(std::string_view path, const std::optional<std::string>& token) {
  std::string target(path);
  if (token) {
    // With token "t", "/a" becomes "/a?token=t" and "/a?b=1" becomes "/a?b=1&token=t".
    target += path.find('?') == std::string_view::npos ? '?' : '&';
    target += "token=" + *token;
  }
  return target;
}

std::string build_bridge_request(const BridgeRequest& request, std::uint16_t port,
                                 const std::optional<std::string>& token) {
  // An empty body counts as none, so no content headers are sent for it.
  const bool with_body = request.body && !request.body->empty();
  std::string text = request.method.value_or("GET") + " " + bridge_target(request.path, token) + " HTTP/1.1\r\n";
  text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (with_body) {
    text += "Content-Type: application/json\r\n";
    text += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  }
  // The reading loop in agent_fetch() takes the end of the stream as the end of the answer, so it
  // needs the agent to close.
  text += "Connection: close\r\n\r\n";
  if (with_body) text += *request.body;
  return text;
}

// For "HTTP/1.1 200 OK" the first field is skipped and the second gives 200; a second field that
// is not a number fitting 16 bits gives 0.
std::uint16_t answer_status(std::string_view answer) {
  std::string_view first = answer.substr(0, answer.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  // Split at runs of white space; the second field is the code.
  int field = 0;
  while (!first.empty()) {
    while (!first.empty() && text::white_space_length(first)) first.remove_prefix(text::white_space_length(first));
    if (first.empty()) break;
    std::size_t end = 0;
    while (end < first.size() && !text::white_space_length(first.substr(end))) ++end;
    if (++field == 2) {
      auto code = text::parse_decimal<std::uint16_t>(first.substr(0, end));
      return code ? *code : 0;
    }
    first.remove_prefix(end);
  }
  return 0;
}

std::expected<std::string, std::string> interpret_answer(std::string_view answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (answer.empty()) return std::unexpected("read: the agent closed the connection without an answer");
    return std::unexpected("read: incomplete answer from the agent");
  }
  const std::string body(answer.substr(head_end + 4));
  const std::uint16_t status = answer_status(answer);
  // Also catches the 0 that answer_status() returns when it finds no code.
  if (status < 100) return std::unexpected("read: the agent's answer has no valid status line");
  if (status >= 400) return std::unexpected("HTTP " + std::to_string(status) + ": " + body);
  return body;
}

std::expected<std::string, std::string> agent_fetch(const BridgeRequest& request, std::uint16_t port,
                                                    const std::optional<std::string>& token,
                                                    std::chrono::milliseconds read_timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("connect: " + os_error_text(errno));
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r;
  do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected("connect: " + os_error_text(errno));

  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000. The limit
  // applies to each recv, not to the whole exchange.
  tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const std::string text = build_bridge_request(request, port, token);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Without MSG_NOSIGNAL, a connection closed by the agent would raise SIGPIPE, whose default
    // action ends the process. A send may take only part of the text, hence the loop.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("write: " + os_error_text(n < 0 ? errno : EPIPE));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string answer;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("read: " + os_error_text(errno));
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so the buffer passes the limit by at most one read of 16384
    // bytes.
    if (answer.size() > kBridgeMaxAnswer) return std::unexpected("read: the agent's answer is too large");
  }
  // Checked on the whole answer because a character may be split between two reads.
  if (!text::is_valid_utf8(answer)) return std::unexpected("read: stream did not contain valid UTF-8");
  return interpret_answer(answer);
}

}  // namespace vantorel::shell
