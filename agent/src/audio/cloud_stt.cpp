/*
 * Builds the multipart form for the relay, sends it and turns the JSON reply into a
 * CloudTranscript. cloud_transcribe drives the rest: transcribe_form prepares the body,
 * parse_cloud_transcript reads a 200 reply, and other outcomes become a CloudSttError. Parsing is
 * tolerant, so a missing or mistyped field gives an empty or zero value instead of an error. When
 * at least two speakers are found, the plain text is replaced by one rebuilt from the words with
 * speaker labels.
 */
#include "audio/cloud_stt.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"

namespace vantorel {

using nlohmann::json;

// "foo, bar,," gives ["foo","bar"], and a text with no terms gives [].
std::string keyterms_json(std::string_view keyterms) {
  json list = json::array();
  for (;;) {
    const auto comma = keyterms.find(',');
    // Without a further comma, substr gets npos as its length and takes the whole rest, so the
    // last term is handled before the loop ends.
    const std::string_view piece = text::trim(keyterms.substr(0, comma));
    if (!piece.empty()) list.push_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    keyterms.remove_prefix(comma + 1);
  }
  return model::dump(list);
}

std::vector<http::MultipartPart> transcribe_form(std::string audio, const relay::Access& relay,
                                                 const std::string& language, const CloudSttOptions& o,
                                                 double duration_seconds) {
  std::vector<http::MultipartPart> parts;
  auto field = [&](std::string name, std::string value) {
    http::MultipartPart p;
    p.name = std::move(name);
    p.data = std::move(value);
    parts.push_back(std::move(p));
  };
  // Filled in by hand because field() sets no file name or content type, which the audio part
  // needs.
  http::MultipartPart file;
  file.name = "audio";
  file.data = std::move(audio);
  file.filename = "chunk.ogg";
  file.content_type = "audio/ogg";
  parts.push_back(std::move(file));
  field("language", language);
  // Two decimals, so 12.3456 is sent as "12.35".
  field("duration_seconds", fmt::format("{:.2f}", duration_seconds));
  field("relay_code", relay.code);
  field("agent_token", relay.token);
  field("cloud_audio_events", o.audio_events ? "true" : "false");
  field("cloud_diarize", o.diarize ? "true" : "false");
  field("cloud_word_timestamps", o.word_timestamps ? "word" : "none");
  // The fields from here on are sent only when set; leaving one out is how "not given" is
  // expressed.
  if (o.num_speakers > 0) field("cloud_num_speakers", std::to_string(o.num_speakers));
  if (!o.keyterms.empty()) field("cloud_keyterms", keyterms_json(o.keyterms));
  if (!o.entity_detection.empty()) field("cloud_entity_detection", o.entity_detection);
  if (!o.subtitle_format.empty()) field("cloud_subtitle_format", o.subtitle_format);
  return parts;
}

namespace {

std::string string_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero stands both for a missing or non-numeric value and for a real zero; callers cannot tell
// them apart.
double number_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

// "Speaker A: ..." lines at every change of speaker; empty when nothing was written.
std::string speaker_labelled_text(const CloudTranscript& t) {
  std::string out;
  // Stays unset until the first word with a speaker, so that word always gets a label. Words
  // without a speaker join the current line and do not change it.
  std::optional<std::string> last;
  for (const auto& w : t.words) {
    if (w.speaker_id && (!last || *last != *w.speaker_id)) {
      auto it = std::find(t.speakers.begin(), t.speakers.end(), *w.speaker_id);
      // Letters follow the order of first appearance and wrap after Z: the speaker at index 26
      // gets 26 % 26 = 0, so "A" again. An empty id is never put in the list and also falls back
      // to "A".
      const char letter =
          it == t.speakers.end() ? 'A' : static_cast<char>('A' + (std::distance(t.speakers.begin(), it) % 26));
      if (!out.empty()) out += '\n';
      out += fmt::format("Speaker {}: ", letter);
      last = w.speaker_id;
    }
    // No separator is added, because spacing arrives as items of its own among the words.
    out += w.text;
  }
  return std::string(text::trim(out));
}

}  // namespace

CloudTranscript parse_cloud_transcript(const json& reply) {
  CloudTranscript t;
  if (!reply.is_object()) return t;
  t.text = std::string(text::trim(string_at(reply, "text")));
  // Keeps the list distinct and in order of first appearance, which is what the letters in
  // speaker_labelled_text are counted from.
  auto note_speaker = [&](const std::optional<std::string>& id) {
    if (id && !id->empty() && std::find(t.speakers.begin(), t.speakers.end(), *id) == t.speakers.end())
      t.speakers.push_back(*id);
  };
  if (auto words = reply.find("words"); words != reply.end() && words->is_array()) {
    for (const auto& w : *words) {
      if (!w.is_object()) {
        // An item that is not an object still adds a word, with empty text, no speaker and zero
        // times.
        t.words.push_back(SttWord{});
        continue;
      }
      std::optional<std::string> speaker;
      if (auto s = w.find("speaker_id"); s != w.end() && s->is_string()) speaker = s->get<std::string>();
      auto type = w.find("type");
      // Audio events are kept out of the words, so they never show up in the labelled text. Their
      // speaker is still noted below and can count towards the two that switch labelling on.
      if (type != w.end() && type->is_string() && type->get<std::string>() == "audio_event") {
        t.audio_events.push_back(SttAudioEvent{string_at(w, "text"), number_at(w, "start"), number_at(w, "end")});
      } else {
        t.words.push_back(SttWord{string_at(w, "text"), speaker, number_at(w, "start"), number_at(w, "end")});
      }
      note_speaker(speaker);
    }
  }
  if (auto ents = reply.find("entities"); ents != reply.end() && ents->is_array()) {
    for (const auto& e : *ents)
      if (auto entity = model::deserialize_stt_entity(e)) t.entities.push_back(std::move(*entity));
  }
  // Only the first additional format is read; further ones are ignored.
  if (auto formats = reply.find("additional_formats");
      formats != reply.end() && formats->is_array() && !formats->empty()) {
    const auto& first = (*formats)[0];
    if (first.is_object())
      if (auto c = first.find("content"); c != first.end() && c->is_string())
        t.subtitle_content = c->get<std::string>();
  }
  // With a single speaker the labels would add nothing, so the reply's own text stays. It also
  // stays when the words come out blank.
  if (t.speakers.size() >= 2 && !t.words.empty()) {
    std::string labelled = speaker_labelled_text(t);
    if (!labelled.empty()) t.text = std::move(labelled);
  }
  return t;
}

awaitable<CloudSttResult> cloud_transcribe(asio::thread_pool& pool, std::string audio, relay::Access relay,
                                           std::string language, CloudSttOptions options, double duration_seconds,
                                           std::chrono::milliseconds timeout) {
  http::Client client(pool);
  http::Request req =
      relay::request(relay, "POST", "/api/transcribe", relay::Identity::body,
                     relay::FormBody{transcribe_form(std::move(audio), relay, language, options, duration_seconds)});
  req.timeout = timeout;
  // A redirect is not followed, so the form with its relay code and token is not sent on to
  // another address; a 3xx answer ends in the error at the bottom.
  req.follow_redirects = false;
  req.service = "relay";
  auto sent = co_await client.send(std::move(req));
  if (!sent) {
    co_return std::unexpected(
        CloudSttError{CloudSttError::Kind::Failed, "relay transcribe request failed", sent.error().message});
  }
  const http::Response& r = *sent;
  // Only 200 counts as success; even another 2xx status is reported as a failure.
  if (r.status == 200) {
    auto parsed = model::parse_json(r.body);
    if (!parsed) {
      co_return std::unexpected(CloudSttError{CloudSttError::Kind::Failed, "failed to parse relay transcribe response",
                                              parsed.error().message});
    }
    co_return parse_cloud_transcript(*parsed);
  }
  // The body can hold any bytes; it is made valid UTF-8 before it goes into a log line or an error
  // text.
  const std::string body = text::utf8_lossy(r.body);
  // This kind is what lets transcribe_in_cloud skip the chunk instead of failing. Its message is
  // empty, so the body is logged here and callers should test the kind before using text().
  if (r.status == 503) {
    log::warn("[cloud-stt] upstream error: " + body);
    co_return std::unexpected(CloudSttError{CloudSttError::Kind::Upstream});
  }
  co_return std::unexpected(
      CloudSttError{CloudSttError::Kind::Failed, fmt::format("relay transcribe error {}: {}", r.status, body)});
}

}  // namespace vantorel
