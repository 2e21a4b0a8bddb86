#pragma once
// The broadcaster link's vocabulary: the events the client hands to the rest
// of the agent, the pure protocol steps (Identify, the state requests and
// their answers, event messages) and the recording-file lookup used when a
// recording is already running at connect.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {

struct InputLevel {
  std::string input_name;
  float level_ch0 = 0.0f;
  float level_ch1 = 0.0f;
  bool operator==(const InputLevel&) const = default;
};

struct ObsEvent {
  enum class Kind {
    connected,
    disconnected,
    recording_started,
    recording_stopped,
    streaming_started,
    streaming_stopped,
    scene_changed,
    input_levels,
    canvas_size,
    state_query_complete,
  };
  Kind kind = Kind::connected;
  std::string output_path{};         // recording_started / recording_stopped; empty when not reported
  std::string scene_name{};          // scene_changed
  std::vector<InputLevel> inputs{};  // input_levels
  std::uint32_t width = 0;           // canvas_size
  std::uint32_t height = 0;          // canvas_size
  bool operator==(const ObsEvent&) const = default;

  // One event of `kind` with the fields it carries; the rest stay empty.
  static ObsEvent of(Kind kind) {
    ObsEvent e;
    e.kind = kind;
    return e;
  }
  static ObsEvent recording(Kind kind, std::string path) {
    ObsEvent e = of(kind);
    e.output_path = std::move(path);
    return e;
  }
  static ObsEvent scene(std::string name) {
    ObsEvent e = of(Kind::scene_changed);
    e.scene_name = std::move(name);
    return e;
  }
  static ObsEvent canvas(std::uint32_t width, std::uint32_t height) {
    ObsEvent e = of(Kind::canvas_size);
    e.width = width;
    e.height = height;
    return e;
  }
};

using ObsEventSender = Queue<ObsEvent>::Sender;
using ObsEventReceiver = Queue<ObsEvent>::Receiver;

// The capacity of the OBS event queue.
inline constexpr std::size_t kObsEventQueueCapacity = 256;

// General (1) + Scenes (4) + Outputs (64) + InputVolumeMeters (65536).
inline constexpr std::uint32_t kObsEventSubscriptions = 65605;

// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string obs_auth_string(const std::string& password, const std::string& salt, const std::string& challenge);

// The authentication text the Hello asks for: none when it asks for none; an
// error when its challenge or salt is missing or no password is configured.
Result<std::optional<std::string>> hello_authentication(const nlohmann::json& hello,
                                                        const std::optional<std::string>& password);

// The Identify message (op 1) with the authentication text when given.
std::string identify_message(const std::optional<std::string>& authentication);

// The four state requests, in the order they are sent.
std::vector<std::string> state_request_messages();

// True when `msg`."op" is the non-negative JSON integer `op`.
bool has_op(const nlohmann::json& msg, std::uint64_t op);

// The state-query answers still expected and what they told so far.
struct StateQuery {
  std::uint8_t pending_responses = 4;
  bool recording_at_connect = false;
  std::optional<std::string> record_directory;
};

// Applies one request response (op 7) to `query` and returns the events it
// produces (StreamingStarted, CanvasSize). Other messages change nothing.
std::vector<ObsEvent> apply_state_response(StateQuery& query, const nlohmann::json& msg);

// The event an OBS event message (op 5) stands for, if any.
std::optional<ObsEvent> parse_obs_event(const nlohmann::json& msg);

// Sends the event of `msg` (if any), waiting for room; a closed queue drops it.
awaitable<void> handle_obs_event(const nlohmann::json& msg, ObsEventSender& events);

// The newest recording file (.ts .mkv .mp4 .flv .mov .avi .webm) directly in
// `dir` by modification time, or none.
std::optional<std::string> find_newest_recording(const std::string& dir);

}  // namespace vantorel
