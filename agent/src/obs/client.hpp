#pragma once
// The broadcaster link: one connection run (connect, identify, the state
// query, the event loop) and the long-running task that keeps a run going,
// reconnecting after a pause and at once when new connection settings arrive.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"
#include "obs/events.hpp"

namespace vantorel {

using ObsSettingsReceiver = Watch<ObsConnectionSettings>::Receiver;

// One connection run. Ends normally on a close, the end of the connection, a
// read error after the state query, a settings change after the state query
// or the shutdown signal; with an error otherwise (see obs/client.cpp). The
// change that ended a run is taken (marked seen) before it returns.
awaitable<Status> run_obs_client(std::string host, std::uint16_t port, std::optional<std::string> password,
                                 ObsEventSender& events, Watch<bool>::Receiver& shutdown,
                                 ObsSettingsReceiver& settings);

struct ObsTaskTiming {
  std::chrono::milliseconds reconnect_pause{5000};
};

// Keeps one connection run going until shutdown: after every run it sends
// Disconnected, then waits the pause, cut short by new settings.
awaitable<void> run_obs_task(ObsSettingsReceiver settings, ObsEventSender events, Watch<bool>::Receiver shutdown,
                             ObsTaskTiming timing = {});

// The status change an event makes, or none (input levels, state query complete).
std::optional<ObsChange> obs_status_change(const ObsEvent& event);

}  // namespace vantorel
