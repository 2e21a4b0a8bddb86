#pragma once
// The agent's port: the first of 9420-9519 that binds on 127.0.0.1.
#include <cstdint>
#include <functional>

namespace vantorel::shell {

inline constexpr std::uint16_t kFirstAgentPort = 9420;
inline constexpr std::uint16_t kLastAgentPort = 9519;

// True when a listener can be bound to 127.0.0.1:`port` right now. The probe
// binds with SO_REUSEADDR as the agent does, so a port that holds only closed
// connections still lingering in TIME_WAIT counts as free.
bool port_is_free(std::uint16_t port);

// The first port of the range that `is_free` admits, in increasing order; 9420
// when none does.
std::uint16_t choose_agent_port(const std::function<bool(std::uint16_t)>& is_free = port_is_free);

}  // namespace vantorel::shell
