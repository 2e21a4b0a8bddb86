// Cloud speech-to-text: the form sent to a fake relay on 127.0.0.1, the
// handling of its statuses and the reading of its replies.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "audio/cloud_stt.hpp"
#include "fakes/audio_fakes.hpp"
#include "fakes/http_server.hpp"
#include "fakes/kick_tiktok_support.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Tests the cloud transcription client from both ends. For the request side, a test sets a route
// on the fake server, runs the client through call(), then compares the result, the captured log
// and the form parts that form() reads back from the recorded request. The route has to be set
// before the call. For the reply side, the last two tests skip the network and hand JSON straight
// to parse_cloud_transcript, which builds the text, words, speakers, events and entities.
struct Relay {
  test::FakeHttpServer server;
  asio::io_context io;
  asio::thread_pool pool{2};
  // Runs before the members are destroyed, so work still on the pool ends while `io` and `server`
  // exist.
  ~Relay() { pool.join(); }

  CloudSttResult call(std::string url, CloudSttOptions options = {}, double duration = 12,
                      std::chrono::milliseconds timeout = 20s) {
    // The length 9 is given because the audio holds a zero byte: built from the literal alone, the
    // string would end after "OggS". This shows that the body is carried as binary. The outer
    // limit of 30 s lies above the default timeout of 20 s, so the client's own timeout comes
    // first.
    return test::run_with_limit(io,
                                cloud_transcribe(pool, std::string("OggS\0fake", 9),
                                                 relay::Access{std::move(url), "CODE-1234", "tok-secret-123"}, "de",
                                                 options, duration, timeout),
                                30s);
  }
  // Reads the latest request only, and gives an empty list when none has arrived, so a missing
  // request shows up as missing parts.
  std::vector<test::FormPart> form() const {
    auto reqs = server.requests_to("/api/transcribe");
    if (reqs.empty()) return {};
    return test::parse_multipart(reqs.back().header("content-type").value_or(""), reqs.back().body);
  }
};

// Keeps the order of the form, so comparing with a list checks the order of the parts as well as
// their presence.
std::vector<std::string> names(const std::vector<test::FormPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.name);
  return out;
}

// Points into `parts`, so the list has to be kept in a variable for as long as the result is used.
// The first part of that name wins; null means there is none.
const test::FormPart* part(const std::vector<test::FormPart>& parts, const std::string& name) {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

TEST(CloudStt, SendsTheFormWithCredentialsInFieldsNotHeaders) {
  Relay relay;
  relay.server.route("POST", "/api/transcribe", [](const test::FakeRequest&) {
    return test::FakeResponse::json(200, R"({"text":" hallo welt ","words":[]})");
  });
  auto r = relay.call(relay.server.url() + "//");
  ASSERT_TRUE(r) << r.error().text();
  // The blanks around the reply's text are trimmed. With no words in the reply, the text field is
  // all there is to go by.
  EXPECT_EQ(r->text, "hallo welt");
  auto reqs = relay.server.requests_to("/api/transcribe");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/transcribe") << "trailing slashes of the relay address are dropped";
  EXPECT_FALSE(reqs[0].header("x-relay-code"));
  EXPECT_FALSE(reqs[0].header("x-agent-token"));
  EXPECT_FALSE(reqs[0].header("authorization"));
  auto form = relay.form();
  // The whole list for default options: the optional parts, such as the number of speakers or the
  // key terms, are absent and not sent empty.
  EXPECT_EQ(names(form), (std::vector<std::string>{"audio", "language", "duration_seconds", "relay_code", "agent_token",
                                                   "cloud_audio_events", "cloud_diarize", "cloud_word_timestamps"}));
  const auto* audio = part(form, "audio");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->data, std::string("OggS\0fake", 9));
  EXPECT_EQ(audio->filename.value_or(""), "chunk.ogg");
  EXPECT_EQ(audio->content_type.value_or(""), "audio/ogg");
  EXPECT_EQ(part(form, "language")->data, "de");
  // Durations are written with two decimals, whole numbers included.
  EXPECT_EQ(part(form, "duration_seconds")->data, "12.00");
  EXPECT_EQ(part(form, "relay_code")->data, "CODE-1234");
  EXPECT_EQ(part(form, "agent_token")->data, "tok-secret-123");
  EXPECT_EQ(part(form, "cloud_audio_events")->data, "true");
  EXPECT_EQ(part(form, "cloud_diarize")->data, "false");
  EXPECT_EQ(part(form, "cloud_word_timestamps")->data, "word");
}

TEST(CloudStt, OptionalPartsOnlyWhenSet) {
  struct Case {
    const char* name;
    CloudSttOptions options;
    double duration;
    std::map<std::string, std::string> expect;  // part -> value ("" absent)
  };
  // The options are filled by position: key terms, entity detection, subtitle format, number of
  // speakers, audio events, diarize, word timestamps. Swapping fields of the same type in the
  // struct would still compile and change these cases. Key terms are split at commas, trimmed and
  // stripped of empties, so the first case sends three. A speaker count of -3 is not sent, and
  // 7.456 s becomes 7.46.
  const Case cases[] = {
      {"two speakers, terms with quote and empties",
       CloudSttOptions{"alpha, beta gamma,, say \"hi\"", "all", "vtt", 2, false, true, false},
       7.456,
       {{"duration_seconds", "7.46"},
        {"cloud_num_speakers", "2"},
        {"cloud_keyterms", R"(["alpha","beta gamma","say \"hi\""])"},
        {"cloud_entity_detection", "all"},
        {"cloud_subtitle_format", "vtt"},
        {"cloud_audio_events", "false"},
        {"cloud_diarize", "true"},
        {"cloud_word_timestamps", "none"}}},
      {"terms of blanks and commas still send an empty list",
       CloudSttOptions{" , ,", "", "", -3, true, false, true},
       10,
       {{"duration_seconds", "10.00"},
        {"cloud_num_speakers", ""},
        {"cloud_keyterms", "[]"},
        {"cloud_entity_detection", ""},
        {"cloud_subtitle_format", ""}}},
      {"nothing optional",
       CloudSttOptions{},
       0.004,
       {{"duration_seconds", "0.00"}, {"cloud_keyterms", ""}, {"cloud_num_speakers", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so form() cannot pick up the request of the case before.
    Relay relay;
    relay.server.route("POST", "/api/transcribe",
                       [](const test::FakeRequest&) { return test::FakeResponse::json(200, "{}"); });
    auto r = relay.call(relay.server.url(), c.options, c.duration);
    ASSERT_TRUE(r) << r.error().text();
    auto form = relay.form();
    for (const auto& [name, value] : c.expect) {
      const auto* p = part(form, name);
      // Parts that a case does not list are not checked; an empty expectation means the part
      // itself must be missing, not that it is there without content.
      if (value.empty()) {
        EXPECT_EQ(p, nullptr) << name;
      } else {
        ASSERT_NE(p, nullptr) << name;
        EXPECT_EQ(p->data, value) << name;
      }
    }
  }
}

TEST(CloudStt, StatusHandling) {
  struct Case {
    const char* name;
    test::FakeResponse answer;
    CloudSttError::Kind kind;
    std::string message;
  };
  // Only 200 is read as a transcript; other statuses fail even with valid JSON. A 503 has its own
  // kind and an empty message, its body going to the log, while the other bad statuses put code
  // and body into the message.
  const Case cases[] = {
      {"503 is the provider being away", test::FakeResponse::text(503, "provider down"), CloudSttError::Kind::Upstream,
       ""},
      {"500", test::FakeResponse::text(500, "boom"), CloudSttError::Kind::Failed, "relay transcribe error 500: boom"},
      {"201 is no success", test::FakeResponse::json(201, "{}"), CloudSttError::Kind::Failed,
       "relay transcribe error 201: {}"},
      {"200 without JSON", test::FakeResponse::text(200, "<html>"), CloudSttError::Kind::Failed,
       "failed to parse relay transcribe response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    Relay relay;
    relay.server.route("POST", "/api/transcribe", [&](const test::FakeRequest&) { return c.answer; });
    auto r = relay.call(relay.server.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    // The relay gets the token and the code in the form, but neither may turn up in the log, and
    // the token not in the error text either. This is checked for each status, because each takes
    // its own way through the error handling.
    EXPECT_EQ(r.error().text().find("tok-secret-123"), std::string::npos);
    EXPECT_EQ(log.dump().find("tok-secret-123"), std::string::npos);
    EXPECT_EQ(log.dump().find("CODE-1234"), std::string::npos);
    if (c.kind == CloudSttError::Kind::Upstream) {
      EXPECT_TRUE(log.contains("[cloud-stt] upstream error: provider down"));
    }
  }
}

TEST(CloudStt, UnreachableSilentOrEmptyRelayFailsTheRequest) {
  Relay relay;
  // The answer itself would be a success. Only its delay of 3 s against the timeout of 300 ms
  // makes the call fail.
  relay.server.route("POST", "/api/transcribe", [](const test::FakeRequest&) {
    test::FakeResponse r = test::FakeResponse::json(200, "{}");
    r.delay = 3s;
    return r;
  });
  auto slow = relay.call(relay.server.url(), {}, 12, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "relay transcribe request failed");

  // An address that cannot be used comes back as the same failed request, not as an exception.
  auto empty = relay.call("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "relay transcribe request failed");

  // Connects to a port picked as free, so no relay answers. The message stays the general one, and
  // the detail goes into `cause`.
  auto closed = relay.call("http://127.0.0.1:" + std::to_string(test::free_port()));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "relay transcribe request failed");
  EXPECT_FALSE(closed.error().cause.empty());
}

TEST(CloudTranscriptReply, WordsSpeakersEventsEntitiesAndSubtitle) {
  // The raw string needs its own delimiter j: the text "(laughter)" contains a bracket followed by
  // a quote, which would end a plain raw string.
  const json reply = json::parse(R"j({
    "text": "plain text",
    "words": [
      {"type": "word", "text": "Hi", "start": 0, "end": 0.4, "speaker_id": "s1"},
      {"type": "spacing", "text": " ", "start": 0.4, "end": 0.5, "speaker_id": "s1"},
      {"type": "audio_event", "text": "(laughter)", "start": 0.5, "end": 1.25, "speaker_id": "s3"},
      {"type": "word", "text": "there", "start": 1.3, "end": "x", "speaker_id": "s2"},
      {"type": "word", "text": " friend", "start": 1.6, "end": 2},
      7,
      {"type": "word", "text": "again", "start": 2.1, "end": 2.4, "speaker_id": "s1"}
    ],
    "entities": [
      {"text": "Anna", "entity_type": "person", "start_char": 0, "end_char": 4},
      {"text": "bad", "entity_type": "person", "start_char": "zero", "end_char": 4},
      {"text": "Berlin", "entity_type": "place", "start_char": 10, "end_char": 16}
    ],
    "additional_formats": [{"content": "1\n00:00:00,000 --> 00:00:02,000\nHi\n"}, {"content": "other"}]
  })j");
  CloudTranscript t = parse_cloud_transcript(reply);
  // Letters go by first appearance, audio events included: s1 is A, s3 is B, s2 is C. So B is used
  // up by the laughter, which is not in the text itself. " friend" names no speaker and stays on
  // the line of C. The reply's own "plain text" gives way because several speakers are known.
  EXPECT_EQ(t.text, "Speaker A: Hi \nSpeaker C: there friend\nSpeaker A: again") << t.text;
  // Seven elements less the audio event, which goes to its own list. The indexes below therefore
  // skip it: words[2] is "there" and words[4] the bare number.
  ASSERT_EQ(t.words.size(), 6u);
  EXPECT_EQ(t.words[3].text, " friend");
  EXPECT_FALSE(t.words[3].speaker_id);
  EXPECT_EQ(t.words[2].end, 0.0) << "a time that is no number is 0";
  EXPECT_EQ(t.words[4].text, "") << "an element that is no object is an empty word";
  ASSERT_EQ(t.audio_events.size(), 1u);
  EXPECT_EQ(t.audio_events[0].text, "(laughter)");
  EXPECT_EQ(t.audio_events[0].end, 1.25);
  // In order of first appearance and without repeats: s1 speaks twice and is listed once.
  EXPECT_EQ(t.speakers, (std::vector<std::string>{"s1", "s3", "s2"})) << "audio events count for the speakers";
  ASSERT_EQ(t.entities.size(), 2u) << "the malformed entity alone is left out";
  EXPECT_EQ(t.entities[1].text, "Berlin");
  // Taken from the first of the additional formats; the second is not used.
  EXPECT_EQ(t.subtitle_content.value_or(""), "1\n00:00:00,000 --> 00:00:02,000\nHi\n");
}

TEST(CloudTranscriptReply, TextRules) {
  struct Case {
    const char* name;
    const char* reply;
    const char* text;
  };
  // Speaker lines are built when the words name more than one speaker. With one speaker the
  // trimmed reply text stands, so "hello" does not become "hello you". Words without a type count
  // as spoken words. An empty object or an array gives an empty text and no exception.
  const Case cases[] = {
      {"one speaker keeps the reply text",
       R"({"text":"  hello  ","words":[{"text":"hello","speaker_id":"a"},{"text":" you","speaker_id":"a"}]})", "hello"},
      {"no text but diarized words", R"({"words":[{"text":"yes","speaker_id":"a"},{"text":"no","speaker_id":"b"}]})",
       "Speaker A: yes\nSpeaker B: no"},
      {"nothing at all", R"({})", ""},
      {"not an object", R"([1,2])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cloud_transcript(json::parse(c.reply)).text, c.text);
  }
}

}  // namespace
}  // namespace vantorel
