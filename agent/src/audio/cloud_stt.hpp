#pragma once
// Cloud speech-to-text through the relay: one short Ogg/Opus piece of audio
// goes to POST {relay}/api/transcribe as a multipart form and the provider's
// JSON answer becomes a CloudTranscript (text, timed words with speakers,
// audio events, entities, an optional subtitle document). No state between
// calls; nothing is written or published here. The relay code and token
// travel as form fields, never as headers, and never reach a log line or an
// error text.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "model/request_bodies.hpp"
#include "relay/client.hpp"

namespace vantorel {

// One word (or spacing item) of a transcript; times in seconds from the start of the audio.
struct SttWord {
  std::string text;
  std::optional<std::string> speaker_id;
  double start = 0;
  double end = 0;
};

// A non-speech sound as the provider labels it ("(laughter)", "applause", ...).
struct SttAudioEvent {
  std::string text;
  double start = 0;
  double end = 0;
};

struct CloudSttOptions {
  std::string keyterms{};          // comma-separated terms to favour
  std::string entity_detection{};  // passed on as it stands
  std::string subtitle_format{};   // passed on as it stands
  std::int64_t num_speakers = 0;   // 0 or less: not given
  bool audio_events = true;
  bool diarize = false;
  bool word_timestamps = true;
};

struct CloudTranscript {
  std::string text;
  std::vector<SttWord> words;
  std::vector<SttAudioEvent> audio_events;
  std::vector<std::string> speakers;  // distinct non-empty ids, in order of first appearance
  std::vector<model::Entity> entities;
  std::optional<std::string> subtitle_content;
};

struct CloudSttError {
  enum class Kind {
    Upstream,  // the relay answered 503: the provider is unavailable
    Failed,    // anything else
  };
  Kind kind = Kind::Failed;
  std::string message{};
  std::string cause{};  // the underlying error, when there is one
  // The message, followed by ": " and the cause when there is one.
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

using CloudSttResult = std::expected<CloudTranscript, CloudSttError>;

// The key terms as a compact JSON array: split at ",", trimmed, empty pieces dropped.
std::string keyterms_json(std::string_view keyterms);

// The form parts, in the order the relay reads them.
std::vector<http::MultipartPart> transcribe_form(std::string audio, const relay::Access& relay,
                                                 const std::string& language, const CloudSttOptions& options,
                                                 double duration_seconds);

// The transcript a reply value holds; whatever does not fit is left out.
CloudTranscript parse_cloud_transcript(const nlohmann::json& reply);

// Sends `audio` (Ogg/Opus bytes) for transcription. A request that is not
// answered within `timeout` fails like any other failed request.
awaitable<CloudSttResult> cloud_transcribe(asio::thread_pool& pool, std::string audio, relay::Access relay,
                                           std::string language, CloudSttOptions options, double duration_seconds,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace vantorel
