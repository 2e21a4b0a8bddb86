// The stream context of a summary request, the stored summary with its
// topics and live event, and the stream-end task.
#include <nlohmann/json.hpp>

#include "ai/prompt.hpp"
#include "ai/summary.hpp"
#include "ai_rig.hpp"
#include "db/analytics.hpp"
#include "fakes/log_capture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AiRig;
using test::kStreamStart;
using test::kStreamStartMs;

// Opens a fresh connection for the call and closes it on return, so the result cannot depend on
// the connection staying open. The flag adds the raid section and the raid_suggestions key to the
// requested output.
Result<ai::StreamContext> context(AiRig& rig, std::int64_t stream, bool raid = true) {
  auto c = rig.conn();
  return ai::build_stream_context(c, stream, raid);
}

// A stream with no end time and no rows must still give a complete prompt: the duration reads
// "ongoing", the word rate is 0.0 and every list section has its own sentence for the empty case.
TEST(StreamContext, AnEmptyOpenStreamGivesTheEmptyCaseTexts) {
  AiRig rig;
  auto stream = rig.add_stream(kStreamStart);
  auto ctx = context(rig, stream, false);
  ASSERT_TRUE(ctx) << ctx.error().message;
  const std::string head =
      "## Stream Metadata\n- Title: Night run\n- Game/Category: Chess\n- Started: 2026-03-01 18:00:00\n- Ended: "
      "ongoing\n- Duration: ongoing\n- Words transcribed: 0 (0.0 words/min)\n- Clips: 0 total (0 approved, 0 "
      "rejected, 0 pending)\n\n## Clips\nNo clips recorded.\n\n## Transcription\nNo transcription data.\n\n## "
      "Events\nNo events recorded.\n\n## Stream Notes\nNo notes recorded.\n\n## Requested Output\n\n";
  // Compares the start of the prompt up to the requested output, and prints the whole prompt when
  // it differs.
  EXPECT_EQ(ctx->user_text.substr(0, head.size()), head) << ctx->user_text;
  // Without raids the JSON example ends right after its last string, with no comma. The version
  // with raids below needs a comma there, since one more key follows.
  EXPECT_NE(ctx->user_text.find("mood/colors\"\n}\n```\n\nIMPORTANT: Return ONLY the JSON object, no markdown fences, "
                                "no extra text."),
            std::string::npos);
  // The word must be missing everywhere, from the context section as well as from the JSON
  // example.
  EXPECT_EQ(ctx->user_text.find("raid"), std::string::npos);
  EXPECT_EQ(ctx->system_text, ai::kStreamContextSystem);

  auto with_raid = context(rig, stream, true);
  ASSERT_TRUE(with_raid);
  auto raid_at = with_raid->user_text.find("## Raid Suggestions Context\n");
  ASSERT_NE(raid_at, std::string::npos);
  auto raid_end = with_raid->user_text.find("\n\n## Requested Output", raid_at);
  // Pins the section's length in bytes, from its heading up to the blank line before the next
  // heading.
  EXPECT_EQ(raid_end - raid_at, 255u);
  EXPECT_NE(with_raid->user_text.find(
                "mood/colors\",\n  \"raid_suggestions\": [\n    {\"username\": \"suggested streamer\", \"reason\": "
                "\"why they're a good raid target\"}\n  ]\n}\n```"),
            std::string::npos);
  // An unknown stream id comes back as an error in the result, not as an empty context.
  EXPECT_EQ(context(rig, 999).error().message, "Stream not found");
}

// One stream of 90 seconds with rows that are out of order, partly empty or fractional, so that
// the sorting, the fallbacks and the rounding show in the text.
TEST(StreamContext, DurationWordsClipsEventsAndNotes) {
  AiRig rig;
  auto stream = rig.add_stream(kStreamStart, std::string("2026-03-01 18:01:30"));
  std::string words;
  // The words are separated in turn by an ASCII space and the ideographic space U+3000. Splitting
  // on ASCII blanks alone would find 75 words and not 150.
  for (int i = 0; i < 150; ++i) words += (i % 2 ? "\u3000word" : " word");
  rig.add_speech(stream, kStreamStartMs + 1000, kStreamStartMs + 2000, words);
  // The later clip is inserted first, yet the list is sorted by start time. Minutes do not roll
  // over into hours and fractions are cut: 7520.4 seconds is 125 minutes and 20 seconds, printed
  // as [125:20].
  auto a = rig.add_clip(stream, 7520.4, 7530);
  auto b = rig.add_clip(stream, 5, 10, "manual");
  rig.exec("UPDATE clips SET ai_verdict = 'approved' WHERE id = " + std::to_string(a));
  // The verdict is compared exactly, so the capital letter makes this clip count as pending and
  // not as rejected. The missing label prints as "(no label)".
  rig.exec("UPDATE clips SET ai_verdict = 'Rejected', label = NULL, starred = 1 WHERE id = " + std::to_string(b));
  // An amount of 0 is left out, and the missing message leaves a trailing space after the name.
  // The next event, inserted later, is printed first with its amount in brackets.
  rig.exec("INSERT INTO events (stream_id, platform, event_type, username, display_name, amount) VALUES (" +
           std::to_string(stream) + ", 'twitch', 'follow', 'foo', 'Foo', 0)");
  rig.exec("INSERT INTO events (stream_id, platform, event_type, username, display_name, amount, message) VALUES (" +
           std::to_string(stream) + ", 'kick', 'raid', 'bar', 'Bar', 42, 'hi')");
  // Notes are sorted by their time in the stream and not by insertion. 65.9 seconds is cut to
  // [01:05], not rounded up to 01:06.
  rig.exec("INSERT INTO stream_notes (stream_id, stream_seconds, label) VALUES (" + std::to_string(stream) +
           ", 65.9, 'second'), (" + std::to_string(stream) + ", 3.0, 'first')");
  auto ctx = context(rig, stream);
  ASSERT_TRUE(ctx) << ctx.error().message;
  const std::string& u = ctx->user_text;
  // The rate uses the exact 90 seconds, 150 words in 1.5 minutes giving 100.0, although the
  // printed duration is cut to whole minutes and reads 1m.
  EXPECT_NE(u.find("- Ended: 2026-03-01 18:01:30\n- Duration: 1m\n- Words transcribed: 150 (100.0 words/min)\n- "
                   "Clips: 2 total (1 approved, 0 rejected, 1 pending)"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("## Clips\n- [00:05] manual: (no label) [STARRED]\n- [125:20] chat_spike: hype"), std::string::npos)
      << u;
  EXPECT_NE(u.find("## Events\n- [kick] raid bar: Bar (42) hi\n- [twitch] follow foo: Foo \n\n"), std::string::npos)
      << u;
  EXPECT_NE(u.find("## Stream Notes\n- [00:03] first\n- [01:05] second"), std::string::npos) << u;
  EXPECT_NE(u.find("## Transcription (1 segments)\n[2026-03-01 18:00:01] "), std::string::npos);

  // 3725 seconds is 1 hour, 2 minutes and 5 seconds, and the seconds are dropped. Minutes are
  // padded to two digits when there is an hour in front of them, but not alone, as "0m" shows.
  EXPECT_EQ(ai::format_stream_duration(3725), "1h 02m");
  EXPECT_EQ(ai::format_stream_duration(59), "0m");
  EXPECT_EQ(ai::format_stream_duration(3600), "1h 00m");
  // Equal times are a valid duration of zero, which is kept apart from a time that cannot be
  // parsed, where no duration is returned.
  EXPECT_EQ(ai::stream_duration_seconds(kStreamStart, kStreamStart), 0);
  EXPECT_FALSE(ai::stream_duration_seconds(kStreamStart, "later"));
}

// Up to 200 segments are shown in full. Beyond that the prompt keeps the first 20, the last 20
// and, for each clip, the nearest segment with two neighbours on either side.
TEST(StreamContext, LongTranscriptsAreSampledAroundTheClips) {
  struct Case {
    int segments;
    std::vector<double> clip_starts;  // seconds; segment i starts at i seconds
    std::vector<int> expected;        // indexes shown
  };
  // Both ends are included, so range(0, 19) is 20 indexes.
  auto range = [](int a, int b) {
    std::vector<int> v;
    for (int i = a; i <= b; ++i) v.push_back(i);
    return v;
  };
  // Joins two lists, then sorts them and removes duplicates, because the sampled parts may overlap
  // and a segment is expected once.
  auto cat = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
  };
  // With 201 segments, 20 to 180 drop out. A clip at 100.4 is nearest to segment 100 and adds 98
  // to 102. In the last row the clips at 1 and 299 would add 0 to 3 and 297 to 299, which the
  // first and last 20 already hold; neighbours beyond the ends are ignored.
  const std::vector<Case> cases = {
      {200, {}, range(0, 199)},
      {201, {}, cat(range(0, 19), range(181, 200))},
      {300, {100.4}, cat(cat(range(0, 19), range(280, 299)), range(98, 102))},
      {300, {150.5}, cat(cat(range(0, 19), range(280, 299)), range(148, 152))},  // a tie: the lower index
      {300, {1.0, 299.0}, cat(range(0, 19), range(280, 299))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments);
    // A new rig for each case keeps the segments and clips of one row out of the next.
    AiRig rig;
    auto stream = rig.add_stream(kStreamStart);
    {
      auto conn = rig.conn();
      // One transaction turns hundreds of inserts into a single commit. The block ends before the
      // clips are added, so this connection is closed by then.
      auto tx = db::Transaction::begin(conn);
      for (int i = 0; i < c.segments; ++i)
        ASSERT_TRUE(conn.execute(
            "INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (?1, ?2, "
            "?3, ?4)",
            stream, kStreamStartMs + i * 1000, kStreamStartMs + i * 1000 + 500, "seg" + std::to_string(i) + "."));
      ASSERT_TRUE(tx->commit());
    }
    for (double s : c.clip_starts) rig.add_clip(stream, s, s + 5);
    auto ctx = context(rig, stream);
    ASSERT_TRUE(ctx);
    std::vector<int> shown;
    // The full stop after the number keeps "seg1." from matching inside "seg10.", so every index
    // is found by its own text.
    for (int i = 0; i < c.segments; ++i)
      if (ctx->user_text.find("] seg" + std::to_string(i) + ".") != std::string::npos) shown.push_back(i);
    EXPECT_EQ(shown, c.expected);
    // The note about sampling must appear exactly when something was left out, so 200 segments go
    // without it and 201 have it.
    EXPECT_EQ(ctx->user_text.find("(Sampled \u2014 showing first 20, last 20") != std::string::npos, c.segments > 200);
  }
}

// Storing a reply adds a summary row and, if the reply holds a topics array, replaces the stream's
// topics. The rows are then read back and the live event is built from the stored summary.
TEST(StreamSummary, TheAnswerIsStoredAndItsTopicsReplaceTheOldOnes) {
  AiRig rig;
  auto stream = rig.add_stream(kStreamStart);
  // A topic from an earlier run, which has to be gone afterwards.
  rig.exec("INSERT INTO stream_topics (stream_id, start_ms, end_ms, label) VALUES (" + std::to_string(stream) +
           ", 5, 6, 'old')");
  ai::LlmReply reply;
  reply.model = "m";
  reply.prompt_tokens = 100;
  // The topics array holds a complete entry, an entry with a fractional start, a string as its end
  // and no label, and a bare string in place of an object.
  reply.text =
      "```json\n{\"summary\":\"s\",\"mood\":\"chill\",\"topics\":[{\"start_ms\":0,\"end_ms\":60000,\"label\":"
      "\"Intro\",\"description\":\"d\"},{\"start_ms\":1500.5,\"end_ms\":\"1500\"},\"text\"],\"thumbnail_suggestion\":"
      "\"t\",\"hashtags\":[\"#a\"]}\n```";
  auto stored = ai::store_stream_summary(rig.state->db_path, stream, "managed", reply);
  // The outer test covers a failed call, the inner one a call that succeeded but gave no summary.
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().message);
  // The reply is kept word for word, with its fence. The event text is parsed from it later.
  EXPECT_EQ((*stored)->raw_response, reply.text);
  auto c = rig.conn();
  auto topics = db::list_stream_topics(c, stream);
  ASSERT_TRUE(topics);
  // Every element of the array becomes a row, even the bare string, and the old topic is not among
  // the three.
  ASSERT_EQ(topics->size(), 3u);
  EXPECT_EQ((*topics)[0].start_ms, 0);
  EXPECT_EQ(
      rig.scalar("SELECT COUNT(*) FROM stream_topics WHERE label = 'Intro' AND end_ms = 60000 AND description = 'd'"),
      1);
  // Times that are not whole numbers fall back to 0, a missing label to "Unknown" and a missing
  // description to NULL. Both the half-filled object and the bare string end up this way.
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_topics WHERE label = 'Unknown' AND start_ms = 0 AND end_ms = 0 AND "
                       "description IS NULL"),
            2);
  auto event = json::parse(ai::stream_summary_event_json(stream, **stored));
  // The parsed object iterates in key order, so the list can be compared directly. The topics are
  // not among the keys, as they live in their own table.
  std::vector<std::string> keys;
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"chapters", "completion_tokens", "generated_at", "hashtags", "model", "mood",
                                      "prompt_tokens", "provider", "raid_suggestions", "social_posts",
                                      "stats_highlight", "stream_id", "summary", "title_suggestion", "top_moments"}));
  EXPECT_EQ(event["mood"], "chill");
  EXPECT_EQ(event["prompt_tokens"], 100);
  // The reply never set this count, so the event says null and not 0.
  EXPECT_TRUE(event["completion_tokens"].is_null());
  EXPECT_TRUE(event["chapters"].is_null());
  EXPECT_EQ(event["provider"], "managed");

  // An empty topics array clears them; prose leaves them and nulls every answer key.
  reply.text = R"({"topics":[]})";
  ASSERT_TRUE(ai::store_stream_summary(rig.state->db_path, stream, "p", reply));
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_topics"), 0);
  // The table was just emptied, so a new row is needed to tell topics left alone from topics
  // cleared.
  rig.exec("INSERT INTO stream_topics (stream_id, start_ms, end_ms, label) VALUES (" + std::to_string(stream) +
           ", 5, 6, 'kept')");
  reply.text = "What a stream that was.";
  auto prose = ai::store_stream_summary(rig.state->db_path, stream, "p", reply);
  ASSERT_TRUE(prose && *prose);
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_topics WHERE label = 'kept'"), 1);
  auto e2 = json::parse(ai::stream_summary_event_json(stream, **prose));
  EXPECT_TRUE(e2["summary"].is_null());
  EXPECT_EQ(e2["model"], "m");
  // Each call adds a summary row and leaves the earlier ones in place: three calls, three rows.
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_summaries"), 3);
}

// The event's text: the summary's six own keys and the reply's nine merged
// in key order, nested reply members in the reply's own order; members the
// reply does not name, and all nine for a reply that is no JSON object, are
// null.
TEST(StreamSummary, EventTextIsExact) {
  // The summary is filled in by hand, with no database, because the event text depends on nothing
  // but these fields and the stored reply.
  model::StreamSummary s;
  s.stream_id = 9;
  s.provider = "anthropic";
  s.model = "m-1";
  s.prompt_tokens = 120;
  s.completion_tokens = 45;
  s.created_at = "2024-05-01 10:00:00";
  const std::string nothing_merged =
      R"({"chapters":null,"completion_tokens":45,"generated_at":"2024-05-01 10:00:00","hashtags":null,"model":"m-1","mood":null,"prompt_tokens":120,"provider":"anthropic","raid_suggestions":null,"social_posts":null,"stats_highlight":null,"stream_id":9,"summary":null,"title_suggestion":null,"top_moments":null})";
  struct Case {
    std::string reply, data;
  };
  // In the first row the unknown member "extra" is dropped and an explicit null stays null. The
  // chapter keeps title before start, where sorting its keys would swap them. The last two replies
  // are not objects, so they share the text with all nine members null.
  const std::vector<Case> cases = {
      {"\n```json\n\n{\"summary\":\"S\",\"chapters\":[{\"title\":\"x\",\"start\":\"00:00\"}],"
       "\"hashtags\":[\"#a\"],\"stats_highlight\":null,\"extra\":{\"b\":1}}\n```\n",
       R"({"chapters":[{"title":"x","start":"00:00"}],"completion_tokens":45,"generated_at":"2024-05-01 10:00:00","hashtags":["#a"],"model":"m-1","mood":null,"prompt_tokens":120,"provider":"anthropic","raid_suggestions":null,"social_posts":null,"stats_highlight":null,"stream_id":9,"summary":"S","title_suggestion":null,"top_moments":null})"},
      // Unicode white space around the fence is trimmed like ASCII blanks.
      {"\u00a0```json\n{\"mood\":\"calm\"}\n```\u2003",
       R"({"chapters":null,"completion_tokens":45,"generated_at":"2024-05-01 10:00:00","hashtags":null,"model":"m-1","mood":"calm","prompt_tokens":120,"provider":"anthropic","raid_suggestions":null,"social_posts":null,"stats_highlight":null,"stream_id":9,"summary":null,"title_suggestion":null,"top_moments":null})"},
      {"[1,2]", nothing_merged},
      {"Just some prose.", nothing_merged},
  };
  for (const auto& c : cases) {
    // Only the stored reply changes between rows, so every difference in the text comes from
    // reading it.
    s.raw_response = c.reply;
    EXPECT_EQ(ai::stream_summary_event_json(9, s), c.data) << c.reply;
  }
}

// The managed setting wins over a named provider, but only as the exact text "true"; "TRUE" falls
// back to the provider's name. With neither set the label is "unknown".
TEST(StreamSummary, ProviderLabelDescribesTheConfiguration) {
  Config c;
  EXPECT_EQ(ai::provider_label(c), "unknown");
  c.ai_provider = "gemini";
  EXPECT_EQ(ai::provider_label(c), "gemini");
  c.ai_use_managed = "true";
  EXPECT_EQ(ai::provider_label(c), "managed");
  c.ai_use_managed = "TRUE";
  EXPECT_EQ(ai::provider_label(c), "gemini");
}

// The task looks at the setting when it runs, not when the program started. The same stream is
// therefore run several times with the setting changed in between.
TEST(StreamEndSummary, FollowsTheSettingInForceWhenTheStreamEnds) {
  AiRig rig;
  rig.use_own_key();
  rig.set_config("ai_provider", "openai");
  auto stream = rig.add_stream(kStreamStart, std::string("2026-03-01 19:00:00"));
  rig.models.answer(test::kSummarySentence,
                    R"({"summary":"Great night","topics":[{"start_ms":0,"end_ms":1,"label":"All"}]})");
  // The log and the bus subscription are set up before the first run, so nothing that a run
  // reports can be missed.
  test::LogCapture log;
  auto bus = rig.state->event_bus.subscribe();
  // The inner lambda is a coroutine that reaches its captures through the lambda object, so
  // rig.run has to finish it before that temporary is destroyed.
  auto run = [&] { rig.run([&]() -> awaitable<void> { co_await ai::run_stream_end_summary(rig.state, stream); }); };

  // Off at start-up and still off (any text but "true").
  for (const char* v : {"TRUE", "1", " true"}) {
    rig.set_config("ai_auto_summary", v);
    run();
  }
  EXPECT_EQ(rig.models.requests().size(), 0u);
  // Switched on through the settings after start-up: the summary is written.
  rig.set_config("ai_auto_summary", "true");
  run();
  ASSERT_EQ(rig.models.requests().size(), 1u);
  EXPECT_EQ(test::FakeModelServer::system_text(rig.models.requests()[0]), ai::kStreamContextSystem);
  EXPECT_EQ(rig.text("SELECT provider || '/' || model FROM stream_summaries"), "openai/gpt-test");
  EXPECT_EQ(rig.text("SELECT label FROM stream_topics"), "All");
  EXPECT_TRUE(log.contains("auto-generated AI summary stream_id=" + std::to_string(stream))) << log.dump();
  bool announced = false;
  // Empties the queue and looks at summary events alone. The index is checked first because
  // std::get throws on another alternative.
  while (auto item = bus.try_recv())
    if (item->index() == 0 && std::get<0>(*item)->kind == SseKind::StreamSummary)
      announced = json::parse(std::get<0>(*item)->data)["summary"] == "Great night";
  EXPECT_TRUE(announced);

  // A stream that is gone: a warning, nothing stored.
  rig.run([&]() -> awaitable<void> { co_await ai::run_stream_end_summary(rig.state, 999); });
  EXPECT_TRUE(log.contains("failed to auto-generate summary stream_id=999 error=\"Stream not found\"")) << log.dump();
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_summaries"), 1);
}

}  // namespace
}  // namespace vantorel
