/*
 * Turns the JSON messages of the OBS link into ObsEvent values and builds the texts sent the other
 * way. The result of hello_authentication feeds identify_message; the requests from
 * state_request_messages bring responses that apply_state_response folds into a StateQuery owned
 * by the caller. Event messages pass through parse_obs_event, and handle_obs_event queues what
 * comes out. No changing state is kept between calls, so all progress of the state query lives in
 * that StateQuery. Only find_newest_recording touches the disk, and it blocks while it does.
 */
#include "obs/events.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "infra/crypto.hpp"
#include "model/json_members.hpp"

namespace vantorel {

namespace {
using model::member;
using model::string_ref_member;
using model::u32_member;

using nlohmann::json;

// Encodes the raw digest bytes, not a hex string.
std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base64_encode(digest, sizeof digest);
}

// Accepts JSON true alone: 1, "true", null and an absent member (null pointer) all count as false.
// The type test comes before get<bool>, which throws on other types.
bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

// Takes the first number of one channel's list, so [[0.2, 0.5], [0.1, 0.3]] gives 0.1 for channel
// 1. A channel that is not there, as with a single-channel input, reads as 0.
float first_level(const json& levels, std::size_t channel) {
  if (!levels.is_array() || levels.size() <= channel) return 0.0f;
  const json& ch = levels[channel];
  if (!ch.is_array() || ch.empty() || !ch[0].is_number()) return 0.0f;
  return static_cast<float>(ch[0].get<double>());
}

// Static, so a const reference can bind to either a message's member or this null without a copy
// or a dangling temporary.
const json& null_json() {
  static const json n;
  return n;
}

bool recording_extension(std::string_view name) {
  if (name == "..") return false;
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".mkv" is refused, while "a.b.mkv" is judged by "mkv".
  // The comparison below is case-sensitive: "MKV" does not match.
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  for (std::string_view e : {"ts", "mkv", "mp4", "flv", "mov", "avi", "webm"})
    if (ext == e) return true;
  return false;
}

}  // namespace

std::string obs_auth_string(const std::string& password, const std::string& salt, const std::string& challenge) {
  // The inner hash is joined to the challenge as base64 text, not as raw bytes; changing that or
  // the order of the parts gives a different answer.
  return sha256_base64(sha256_base64(password + salt) + challenge);
}

Result<std::optional<std::string>> hello_authentication(const json& hello, const std::optional<std::string>& password) {
  const json* d = member(hello, "d");
  const json* auth = d ? member(*d, "authentication") : nullptr;
  // Success with an empty value: a configured password is then ignored, and identify_message
  // leaves the authentication key out.
  if (!auth || !auth->is_object()) return std::optional<std::string>{};
  const std::string* challenge = string_ref_member(*auth, "challenge");
  if (!challenge) return fail("missing auth challenge");
  const std::string* salt = string_ref_member(*auth, "salt");
  if (!salt) return fail("missing auth salt");
  if (!password) return fail("OBS requires a password but VANTOREL_OBS_PASSWORD is not set");
  return std::optional<std::string>(obs_auth_string(*password, *salt, *challenge));
}

std::string identify_message(const std::optional<std::string>& authentication) {
  json d = {{"rpcVersion", 1}, {"eventSubscriptions", kObsEventSubscriptions}};
  if (authentication) d["authentication"] = *authentication;
  return json{{"op", 1}, {"d", std::move(d)}}.dump();
}

std::vector<std::string> state_request_messages() {
  // As many entries as StateQuery::pending_responses starts with; change both together. Responses
  // are matched by requestType, not by requestId.
  static const std::pair<const char*, const char*> requests[] = {
      {"GetRecordStatus", "get-record-status"},
      {"GetStreamStatus", "get-stream-status"},
      {"GetRecordDirectory", "get-record-dir"},
      {"GetVideoSettings", "get-video-settings"},
  };
  std::vector<std::string> out;
  for (auto [type, id] : requests)
    out.push_back(json{{"op", 6}, {"d", {{"requestType", type}, {"requestId", id}}}}.dump());
  return out;
}

bool has_op(const json& msg, std::uint64_t op) {
  const json* v = member(msg, "op");
  if (!v) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() == op;
  // The sign is tested before the cast, since -1 would otherwise turn into a huge unsigned value.
  // A floating-point 5.0 is no match.
  if (v->is_number_integer())
    return v->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v->get<std::int64_t>()) == op;
  return false;
}

std::vector<ObsEvent> apply_state_response(StateQuery& query, const json& msg) {
  std::vector<ObsEvent> out;
  if (!has_op(msg, 7)) return out;
  const json* d = member(msg, "d");
  if (!d) return out;
  const std::string* type = string_ref_member(*d, "requestType");
  if (!type) return out;
  const json* data_ptr = member(*d, "responseData");
  // A response without data is read as null, so it still counts as an answer and the query can
  // finish.
  const json& data = data_ptr ? *data_ptr : null_json();
  if (*type == "GetRecordStatus") {
    // Kept in the query rather than sent as an event, unlike streaming below.
    query.recording_at_connect = is_true(member(data, "outputActive"));
  } else if (*type == "GetStreamStatus") {
    if (is_true(member(data, "outputActive"))) out.push_back(ObsEvent::of(ObsEvent::Kind::streaming_started));
  } else if (*type == "GetRecordDirectory") {
    const std::string* dir = string_ref_member(data, "recordDirectory");
    query.record_directory = dir ? std::optional<std::string>(*dir) : std::nullopt;
  } else if (*type == "GetVideoSettings") {
    out.push_back(
        ObsEvent::canvas(u32_member(data, "baseWidth").value_or(1920), u32_member(data, "baseHeight").value_or(1080)));
  } else {
    // An unknown request type leaves before the countdown, so it cannot use up an expected answer.
    return out;
  }
  // The counter is an unsigned byte: without the test, an extra response at 0 would wrap it to
  // 255.
  if (query.pending_responses > 0) --query.pending_responses;
  return out;
}

std::optional<ObsEvent> parse_obs_event(const json& msg) {
  if (!has_op(msg, 5)) return std::nullopt;
  const json* d = member(msg, "d");
  if (!d) return std::nullopt;
  const std::string* type = string_ref_member(*d, "eventType");
  if (!type) return std::nullopt;
  const json* data_ptr = member(*d, "eventData");
  const json& data = data_ptr ? *data_ptr : null_json();
  constexpr std::string_view started = "OBS_WEBSOCKET_OUTPUT_STARTED";
  constexpr std::string_view stopped = "OBS_WEBSOCKET_OUTPUT_STOPPED";

  if (*type == "RecordStateChanged" || *type == "StreamStateChanged") {
    const bool record = *type == "RecordStateChanged";
    const std::string* state = string_ref_member(data, "outputState");
    // Other output states, such as those between start and stop, produce no event.
    if (!state || (*state != started && *state != stopped)) return std::nullopt;
    const bool on = *state == started;
    ObsEvent ev;
    if (record) {
      ev.kind = on ? ObsEvent::Kind::recording_started : ObsEvent::Kind::recording_stopped;
      if (const std::string* path = string_ref_member(data, "outputPath")) ev.output_path = *path;
    } else {
      ev.kind = on ? ObsEvent::Kind::streaming_started : ObsEvent::Kind::streaming_stopped;
    }
    return ev;
  }
  if (*type == "CurrentProgramSceneChanged") {
    const std::string* scene = string_ref_member(data, "sceneName");
    if (!scene) return std::nullopt;
    return ObsEvent::scene(*scene);
  }
  if (*type == "InputVolumeMeters") {
    const json* inputs = member(data, "inputs");
    if (!inputs || !inputs->is_array()) return std::nullopt;
    ObsEvent ev = ObsEvent::of(ObsEvent::Kind::input_levels);
    ev.inputs.reserve(inputs->size());
    for (const json& in : *inputs) {
      InputLevel level;
      if (in.is_object()) {
        if (const std::string* name = string_ref_member(in, "inputName")) level.input_name = *name;
        if (const json* l = member(in, "inputLevelsMul")) {
          level.level_ch0 = first_level(*l, 0);
          level.level_ch1 = first_level(*l, 1);
        }
      }
      // Pushed even for a malformed entry, with an empty name and zero levels, so the result has
      // as many elements as the message.
      ev.inputs.push_back(std::move(level));
    }
    return ev;
  }
  return std::nullopt;
}

awaitable<void> handle_obs_event(const json& msg, ObsEventSender& events) {
  if (auto ev = parse_obs_event(msg)) co_await events.send(std::move(*ev));
}

std::optional<std::string> find_newest_recording(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  struct timespec best_time {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (!recording_extension(name.native())) continue;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is ranked by its own time. An entry that
    // cannot be read is passed over.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const struct timespec t = st.st_mtim;
    // Seconds decide first, then nanoseconds: 10 s + 5 ns beats 10 s + 3 ns. On an exact tie the
    // entry met first stays.
    if (!best || t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec)) {
      best = fs::path(dir) / name;
      best_time = t;
    }
  }
  if (!best) return std::nullopt;
  return best->string();
}

}  // namespace vantorel
