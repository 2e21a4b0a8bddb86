#pragma once
// The pages' way to the agent: one plain HTTP/1.1 exchange with 127.0.0.1 per
// call, the API token added to the target, the answer's body handed back.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::shell {

struct BridgeRequest {
  std::string path;
  std::optional<std::string> method;
  std::optional<std::string> body;
};

inline constexpr std::chrono::seconds kBridgeReadTimeout{10};
// An answer above this size is refused rather than held in memory.
inline constexpr std::size_t kBridgeMaxAnswer = 64u << 20;

// The target with "token=<token>" appended ("&" when `path` holds a "?").
std::string bridge_target(std::string_view path, const std::optional<std::string>& token);

// The whole request text.
std::string build_bridge_request(const BridgeRequest& request, std::uint16_t port,
                                 const std::optional<std::string>& token);

// The status code of the answer's first line; 0 when there is none.
std::uint16_t answer_status(std::string_view answer);

// The body for a status from 100 to 399; an error text for an answer without a
// complete head or a status line, or for a status of 400 and above
// ("HTTP 401: <body>").
std::expected<std::string, std::string> interpret_answer(std::string_view answer);

// One exchange with the agent at 127.0.0.1:`port`.
std::expected<std::string, std::string> agent_fetch(const BridgeRequest& request, std::uint16_t port,
                                                    const std::optional<std::string>& token,
                                                    std::chrono::milliseconds read_timeout = kBridgeReadTimeout);

}  // namespace vantorel::shell
