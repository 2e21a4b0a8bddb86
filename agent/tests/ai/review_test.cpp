// The AI clip review: the prompt read from the database, the reply reader,
// the update step with its trim suggestion, the re-cut, the follow-ups, the
// batch review and the review loop, on a real database and a fake model.
#include <nlohmann/json.hpp>

#include <cmath>

#include "ai/prompt.hpp"
#include "ai/review.hpp"
#include "ai/review_loop.hpp"
#include "ai/text.hpp"
#include "ai_rig.hpp"
#include "clip/watcher.hpp"
#include "db/clips.hpp"
#include "fakes/log_capture.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/process.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AiRig;
using test::kStreamStart;
using test::kStreamStartMs;

// ---------------------------------------------------------------------------
// Text rules

TEST(ReviewText, FencesQuotesAndTimes) {
  struct Fence {
    std::string in, out;
  };
  // A fence is stripped only at the start of the text, so the last row stays as it is. The closing
  // fence needs no line of its own, a bare fence gives an empty string, and the trimming also
  // covers Unicode spaces such as the no-break space.
  for (const auto& c : std::vector<Fence>{{"```json\n\n{\"a\":1}\n```", "{\"a\":1}"},
                                          {"  ```\n[1]```  ", "[1]"},
                                          {"\u00a0plain text\u2003", "plain text"},
                                          {"```", ""},
                                          {"```json", ""},
                                          {"\n\n```json\r\n{\"a\":1}\r\n```\n", "{\"a\":1}"},
                                          {"``````", ""},
                                          {"text ```json {} ```", "text ```json {} ```"}}) {
    EXPECT_EQ(text::strip_code_fences(c.in), c.out) << c.in;
  }
  struct Quote {
    std::optional<std::string> in, out;
  };
  // Escaped quotes are turned into plain ones, and then one pair around the whole text is dropped.
  // Quotes within a sentence stay. A pair with nothing inside gives an empty string, which is not
  // the same as no value.
  for (const auto& c : std::vector<Quote>{{"\\\"Big play\\\"", "Big play"},
                                          {"  \"Quoted\"  ", "Quoted"},
                                          {"say \\\"hi\\\" now", "say \"hi\" now"},
                                          {"\"\"", ""},
                                          {std::nullopt, std::nullopt}}) {
    EXPECT_EQ(ai::unquote_llm_text(c.in), c.out) << c.in.value_or("(none)");
  }
  struct Time {
    double seconds;
    std::string text;
  };
  // Minutes aren't carried into hours: 3725.4 seconds are 62 minutes and 5 seconds. Fractions are
  // cut off, so 59.9 doesn't become 01:00. Negative and NaN input gives zero.
  for (const auto& c : std::vector<Time>{{3725.4, "62:05"}, {59.9, "00:59"}, {-3, "00:00"}, {NAN, "00:00"}}) {
    EXPECT_EQ(ai::format_clip_time(c.seconds), c.text) << c.seconds;
  }
  // Halves go to the even neighbour, so 30.5 becomes 30 while 31.5 becomes 32.
  EXPECT_EQ(ai::format_no_decimals(30.5), "30");
  EXPECT_EQ(ai::format_no_decimals(31.5), "32");
  EXPECT_EQ(ai::format_no_decimals(14.6), "15");
}

// Pins the byte counts, so a change of length in either system text can't slip in unnoticed.
TEST(ReviewText, TheSystemTextsHaveTheirLengths) {
  EXPECT_EQ(ai::kClipReviewSystem.size(), 716u);
  EXPECT_EQ(ai::kStreamContextSystem.size(), 655u);
}

TEST(ReviewAnswer, OnlyAVerdictWordDecidesAndGarbleDecidesNothing) {
  using V = ai::Verdict;
  // The verdict keeps the model's word as written; the decision is what the code makes of it, and
  // it is empty for a word that is neither approved nor rejected.
  struct Case {
    std::string reply;
    std::optional<std::string> verdict;
    std::optional<V> decision;
    std::string reasoning;
    std::optional<std::string> title;
  };
  // Case doesn't matter for the decision. A title that is no string is dropped without spoiling
  // the verdict. Text that isn't valid JSON becomes the reasoning as a whole, even if it holds the
  // word approved, while a valid array yields nothing. In the first row the title arrives with
  // backslashes and quotes around it and is reduced to T.
  const std::vector<Case> cases = {
      {"```json\n{\"verdict\":\"approved\",\"reasoning\":\"r\",\"title\":\"\\\\\\\"T\\\\\\\"\"}\n```", "approved",
       V::approved, "r", "T"},
      {R"({"verdict":"Approved","title":42})", "Approved", V::approved, "", std::nullopt},
      {R"({"verdict":"REJECTED","reasoning":"meh"})", "REJECTED", V::rejected, "meh", std::nullopt},
      {R"({"verdict":"maybe"})", "maybe", std::nullopt, "", std::nullopt},
      {R"({"reasoning":"no verdict key"})", std::nullopt, std::nullopt, "no verdict key", std::nullopt},
      {"Honestly this looks great to me.", std::nullopt, std::nullopt, "Honestly this looks great to me.",
       std::nullopt},
      {R"(["approved"])", std::nullopt, std::nullopt, "", std::nullopt},
      {R"({"verdict":"approved"} trailing)", std::nullopt, std::nullopt, R"({"verdict":"approved"} trailing)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto a = ai::read_clip_review_answer(c.reply);
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.decision(), c.decision);
    EXPECT_EQ(a.reasoning, c.reasoning);
    EXPECT_EQ(a.title, c.title);
  }
}

TEST(BatchAnswer, AVerdictLandsOnlyOnTheClipItNames) {
  // Three windows for two clips, so the lookup is also tested with an id that occurs twice.
  std::vector<ai::ReviewWindow> windows(3);
  windows[0].clip_id = 10;
  windows[1].clip_id = 11;
  windows[2].clip_id = 10;  // given twice
  // Gives, for each window, the text of the result assigned to it, or "none", so that a whole
  // assignment can be compared at once.
  auto pick = [&](const std::string& reply) {
    auto results = ai::read_batch_results(reply);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const json* r = ai::find_batch_result(results, windows, i);
      out.push_back(r ? r->dump() : "none");
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Swapped order, each naming its clip.
  EXPECT_EQ(
      pick(R"([{"clip_id":11,"verdict":"b"},{"clip_id":10,"verdict":"a"}])"),
      (V{R"({"clip_id":10,"verdict":"a"})", R"({"clip_id":11,"verdict":"b"})", R"({"clip_id":10,"verdict":"a"})"}));
  // No ids: by position; the repeated id takes the element of its first position.
  EXPECT_EQ(pick(R"([{"verdict":"a"},"plain",{"verdict":"c"}])"),
            (V{R"({"verdict":"a"})", R"("plain")", R"({"verdict":"a"})"}));
  // One object naming the second clip: the first clip does not borrow it.
  EXPECT_EQ(pick("```json\n{\"clip_id\":11,\"verdict\":\"x\"}\n```"),
            (V{"none", R"({"clip_id":11,"verdict":"x"})", "none"}));
  // An element that names another clip, or names one in a form that is no id, is nobody else's.
  EXPECT_EQ(pick(R"([{"clip_id":99},{"clip_id":"11"},{"clip_id":10.0}])"), (V{"none", "none", "none"}));
  // A reply that can't be read yields no results, not an error.
  EXPECT_EQ(pick("not json at all"), (V{"none", "none", "none"}));
}

// ---------------------------------------------------------------------------
// Prompt

struct ReviewFixture : AiRig {
  std::int64_t stream = 0;
  std::int64_t clip = 0;
  // The clip runs from 100 to 130.5 seconds, so its window covers 70 to 140 seconds of the stream,
  // or 18:01:10 to 18:02:20. The four chat lines sit on both edges and one second beyond each; the
  // second speech segment starts at 141 seconds, just outside. Tests that use this fixture rely on
  // these numbers.
  ReviewFixture() {
    stream = add_stream(kStreamStart);
    clip = add_clip(stream, 100.0, 130.5);
    add_chat(stream, "2026-03-01 18:01:09", "early", "too early");
    // Carries both flags, and the prompt shows only [MOD] for it.
    add_chat(stream, "2026-03-01 18:01:10", "modder", "LUL", true, true);
    add_chat(stream, "2026-03-01 18:02:20", "subber", "PogChamp", false, true);
    add_chat(stream, "2026-03-01 18:02:21", "late", "too late");
    add_speech(stream, kStreamStartMs + 105000, kStreamStartMs + 108000, "what a play");
    add_speech(stream, kStreamStartMs + 141000, kStreamStartMs + 142000, "after the window");
  }
  Result<ai::ClipReviewPrompt> prompt(std::int64_t id) {
    auto c = conn();
    return ai::build_clip_review_prompt(c, id);
  }
};

// Compares the start of the prompt word for word and pins the rest by its length, opening and
// closing words.
TEST(ReviewPrompt, TheWindowRunsFromThirtySecondsBeforeToTenAfter) {
  ReviewFixture f;
  auto p = f.prompt(f.clip);
  ASSERT_TRUE(p) << p.error().message;
  // The length of 30.5 seconds is printed as 30s because halves round to even, and the end at
  // 130.5 seconds as 02:10 because times are cut down.
  const std::string head =
      "## Clip Info\n- Trigger: chat_spike\n- Stream time: 01:40 to 02:10 (30s)\n- Label: hype\n- Metadata: "
      "(none)\n\n## Chat Messages (2 messages in window)\nmodder [MOD]: LUL\nsubber [SUB]: PogChamp\n\n## Voice "
      "Transcription (1 segments)\n[18:01:45] what a play\n\n";
  // Must stop the test on a mismatch, since the next line takes the remainder by the length of
  // this head.
  ASSERT_EQ(p->user.substr(0, head.size()), head) << p->user;
  const std::string output = p->user.substr(head.size());
  EXPECT_TRUE(output.starts_with("## Requested Output\n\nRespond with a single JSON object:\n\n```json\n{\n"));
  EXPECT_EQ(output.size(), 806u);
  EXPECT_TRUE(output.ends_with("a viewer wouldn't get from the title alone."));
  EXPECT_EQ(p->system, ai::kClipReviewSystem);
  EXPECT_EQ(p->window.clip_start_ms, kStreamStartMs + 100000);
  // The half second is dropped: 130.5 seconds become 130000 ms. The trim hints are measured from
  // this value.
  EXPECT_EQ(p->window.clip_end_ms, kStreamStartMs + 130000);
  EXPECT_EQ(p->window.stream_id, f.stream);
}

TEST(ReviewPrompt, ChatIsCappedAtFiftyLinesAndEmptySectionsSaySo) {
  // The last count that fits and the first that doesn't.
  for (int n : {50, 51}) {
    SCOPED_TRACE(n);
    AiRig rig;
    auto stream = rig.add_stream(kStreamStart);
    auto clip = rig.add_clip(stream, 12.0, 20.0);  // the window starts at the stream's start
    for (int i = 0; i < n; ++i) rig.add_chat(stream, "2026-03-01 18:00:00", "u" + std::to_string(i), "m");
    auto c = rig.conn();
    auto p = ai::build_clip_review_prompt(c, clip);
    ASSERT_TRUE(p) << p.error().message;
    // The heading gives the full number of messages, even when some of their lines are left out.
    EXPECT_NE(p->user.find("## Chat Messages (" + std::to_string(n) + " messages in window)"), std::string::npos);
    // Names count from 0, so u49 is the fiftieth line and the last one shown; u50 must be missing
    // for both counts.
    EXPECT_NE(p->user.find("u49: m"), std::string::npos);
    EXPECT_EQ(p->user.find("u50: m"), std::string::npos);
    EXPECT_EQ(p->user.find("... (1 more messages omitted)") != std::string::npos, n == 51);
    EXPECT_NE(p->user.find("## Voice Transcription\nNo transcription data in this time window."), std::string::npos);
  }
  // A rig without chat: the section stays and says that it is empty.
  AiRig rig;
  auto stream = rig.add_stream(kStreamStart);
  auto clip = rig.add_clip(stream, 12.0, 20.0);
  auto c = rig.conn();
  auto p = ai::build_clip_review_prompt(c, clip);
  ASSERT_TRUE(p);
  EXPECT_NE(p->user.find("## Chat Messages\nNo chat messages in this time window."), std::string::npos);
}

// Two speech segments have the same offset, one counted from the recording's start and one from
// the stream row's. Only the first may reach the prompt.
TEST(ReviewPrompt, OffsetsCountFromTheRecordingsOwnStart) {
  AiRig rig;
  auto stream = rig.add_stream(kStreamStart);
  // The recording began an hour after the stream row was opened.
  const std::string recording = "/rec/2026-03-01 19-00-00.mkv";
  // The expected origin comes from the parser the file name is meant for, not from a number
  // written into the test.
  const auto origin = parse_recording_start(recording);
  ASSERT_TRUE(origin);
  auto clip = rig.add_clip(stream, 100.0, 110.0, "chat_spike", recording);
  rig.add_speech(stream, *origin + 101000, *origin + 102000, "in the recording's window");
  rig.add_speech(stream, kStreamStartMs + 101000, kStreamStartMs + 102000, "an hour too early");
  auto c = rig.conn();
  auto p = ai::build_clip_review_prompt(c, clip);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_NE(p->user.find("in the recording's window"), std::string::npos);
  EXPECT_EQ(p->user.find("an hour too early"), std::string::npos);
  EXPECT_EQ(p->window.clip_start_ms, *origin + 100000);
  // The form of the name isn't enough: 31 February is no date and gives no start time.
  EXPECT_FALSE(parse_recording_start("/rec/2026-02-31 19-00-00.mkv"));
  EXPECT_FALSE(parse_recording_start("/rec/clip.mkv"));
}

// A recording whose name carries no time is anchored by the clip engine when
// first seen: while it is the active one, its clips' windows count from there.
TEST(ReviewPrompt, ARecordingWithoutATimeInItsNameCountsFromTheEnginesAnchor) {
  AiRig rig;
  auto stream = rig.add_stream(kStreamStart);
  const std::string recording = "/rec/replay.mkv";
  const std::int64_t anchor = kStreamStartMs + 3600000;  // first seen an hour after the row opened
  auto clip = rig.add_clip(stream, 100.0, 110.0, "chat_spike", recording);
  rig.add_speech(stream, anchor + 101000, anchor + 102000, "in the recording's window");
  rig.add_speech(stream, kStreamStartMs + 101000, kStreamStartMs + 102000, "an hour too early");
  auto c = rig.conn();
  // The active recording as the engine would report it, and the origin the clip's window should
  // then be counted from.
  struct Case {
    const char* name;
    std::optional<ai::RecordingAnchor> active;
    std::int64_t origin;
  } cases[] = {
      {"the active recording", ai::RecordingAnchor{recording, anchor}, anchor},
      {"another recording is active", ai::RecordingAnchor{"/rec/other.mkv", anchor}, kStreamStartMs},
      {"no recording is active", std::nullopt, kStreamStartMs},
  };
  // The anchor applies only if its path equals the clip's recording. Otherwise the offsets count
  // from the stream row, and the speech an hour later drops out of the prompt.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto p = ai::build_clip_review_prompt(c, clip, k.active);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->window.clip_start_ms, k.origin + 100000);
    EXPECT_EQ(p->user.find("in the recording's window") != std::string::npos, k.origin == anchor);
    // The batch prompt works out its windows separately and must arrive at the same origin.
    auto b = ai::build_batch_review_prompt(c, {clip}, k.active);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->windows.at(0).clip_start_ms, k.origin + 100000);
  }
}

// Covers each way a prompt can't be built: no such clip, a deleted one, one without a stream, and
// a stream whose start isn't a time.
TEST(ReviewPrompt, MissingPiecesFailBeforeTheModelIsAsked) {
  AiRig rig;
  auto stream = rig.add_stream(kStreamStart);
  auto bad_stream = rig.add_stream("yesterday");
  auto ok = rig.add_clip(stream, 1, 2);
  auto orphan = rig.add_clip(stream, 1, 2);
  rig.exec("UPDATE clips SET stream_id = NULL WHERE id = " + std::to_string(orphan));
  auto unparsable = rig.add_clip(bad_stream, 1, 2);
  auto deleted = rig.add_clip(stream, 1, 2);
  // The row still exists and is merely marked as deleted, yet the prompt must treat it like an
  // unknown id.
  rig.exec("UPDATE clips SET deleted_at = datetime('now') WHERE id = " + std::to_string(deleted));
  auto c = rig.conn();
  EXPECT_TRUE(ai::build_clip_review_prompt(c, ok));
  EXPECT_EQ(ai::build_clip_review_prompt(c, 999).error().message, "Clip not found");
  EXPECT_EQ(ai::build_clip_review_prompt(c, deleted).error().message, "Clip not found");
  EXPECT_EQ(ai::build_clip_review_prompt(c, orphan).error().message, "Clip has no stream_id");
  EXPECT_TRUE(
      ai::build_clip_review_prompt(c, unparsable).error().message.starts_with("Failed to parse stream started_at"));
  // One bad id fails the whole batch, and the message names it, as the caller passed several.
  EXPECT_EQ(ai::build_batch_review_prompt(c, {ok, 999}).error().message, "Clip 999 not found");
}

TEST(BatchPrompt, BlocksAreNumberedAndEmptyPartsLeftOut) {
  ReviewFixture f;
  // Lies far from the chat and the speech of the fixture, so its block has neither section. The
  // single prompt would print a sentence in their place.
  auto quiet = f.add_clip(f.stream, 1000, 1010, "manual");
  auto c = f.conn();
  auto p = ai::build_batch_review_prompt(c, {f.clip, quiet});
  ASSERT_TRUE(p) << p.error().message;
  // Blocks count from 1 and also carry the database id, which the model should repeat in its
  // answer. The divider stands between blocks and not after the last. 1000 seconds are 16:40.
  const std::string expected_head =
      "### Clip 1 (id=" + std::to_string(f.clip) +
      ")\n- Trigger: chat_spike\n- Stream time: 01:40 to 02:10 (30s)\n- Label: hype\n- Metadata: (none)\n**Chat (2 "
      "messages):**\nmodder [MOD]: LUL\nsubber [SUB]: PogChamp\n**Voice (1 segments):**\n[18:01:45] what a "
      "play\n\n---\n\n### Clip 2 (id=" +
      std::to_string(quiet) +
      ")\n- Trigger: manual\n- Stream time: 16:40 to 16:50 (10s)\n- Label: hype\n- Metadata: (none)\n\n## Requested "
      "Output\n\nRespond with a JSON array of 2 objects, one per clip, in the same order:\n\n```json\n[\n  {\n    "
      "\"clip_id\": <number>,\n";
  EXPECT_EQ(p->user.substr(0, expected_head.size()), expected_head) << p->user;
  ASSERT_EQ(p->windows.size(), 2u);
  EXPECT_EQ(p->windows[1].clip_start_ms, kStreamStartMs + 1000000);
  // An empty list is no error: it gives a prompt that asks for 0 objects.
  auto empty = ai::build_batch_review_prompt(c, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->user.starts_with("\n\n## Requested Output\n\nRespond with a JSON array of 0 objects"));
}

// ---------------------------------------------------------------------------
// Update step

TEST(ApplyReview, TrimHintsComeFromTheSpeechGapsAndReplaceEarlierOnes) {
  // Hints are made from the silence between the clip's edges and the speech nearest to them, and
  // the old hints are overwritten even when there is no new one.
  struct Case {
    std::int64_t first_start_after_ms, last_end_before_ms;
    std::optional<double> trim_start, trim_end;
  };
  // A start hint needs more than 2 seconds of silence and leaves 0.5 seconds before the speech; an
  // end hint leaves 1.5 seconds after it. In the last row the clip runs from 10 to 30 with 4
  // seconds of silence on each side: 10 + 4 - 0.5 = 13.5 and 30 - 4 + 1.5 = 27.5.
  const std::vector<Case> cases = {
      {2000, 5000, std::nullopt, 26.5},  // exactly 2.0 s lead: no start hint; 5 s tail: end − 3.5
      {2400, 1000, 11.9, std::nullopt},  // start + 2.4 − 0.5
      {4000, 4000, 13.5, 27.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_start_after_ms);
    AiRig rig;
    auto stream = rig.add_stream(kStreamStart);
    auto clip = rig.add_clip(stream, 10.0, 30.0);
    // Old hints that no case expects, so one left behind would be noticed.
    rig.exec("UPDATE clips SET ai_trim_start = 1, ai_trim_end = 2 WHERE id = " + std::to_string(clip));
    const std::int64_t s = kStreamStartMs + 10000, e = kStreamStartMs + 30000;
    rig.add_speech(stream, s + c.first_start_after_ms, s + c.first_start_after_ms + 1000, "a");
    // This segment also lasts one second and ends the given time before the clip does.
    rig.add_speech(stream, e - c.last_end_before_ms - 1000, e - c.last_end_before_ms, "b");
    ai::ReviewWindow w{clip, stream, 10.0, 30.0, s, e};
    ai::ClipReviewAnswer answer;
    answer.verdict = "approved";
    auto out = ai::apply_clip_review(rig.state->db_path, answer, w);
    ASSERT_TRUE(out) << out.error().message;
    // The outer result says whether the update worked, the inner optional whether there is a clip;
    // both are needed before its fields are read.
    ASSERT_TRUE(*out);
    // Both empty or both within a tiny tolerance, since sums such as 10 + 2.4 - 0.5 needn't be
    // exact in binary.
    auto near = [](std::optional<double> got, std::optional<double> want) {
      return got.has_value() == want.has_value() && (!got || std::fabs(*got - *want) < 1e-9);
    };
    EXPECT_TRUE(near((*out)->ai_trim_start, c.trim_start)) << (*out)->ai_trim_start.value_or(-1);
    EXPECT_TRUE(near((*out)->ai_trim_end, c.trim_end)) << (*out)->ai_trim_end.value_or(-1);
  }
}

// The verdict is stored for any trigger, but it moves the status only on clips that weren't made
// by hand or through the API.
TEST(ApplyReview, StatusFollowsTheVerdictWordExceptOnHandMadeClips) {
  struct Case {
    std::string trigger;
    std::optional<std::string> verdict;
    std::string status;
    std::optional<std::string> stored;  // ai_verdict: the word, or nothing for any other text
  };
  // The stored word is in lower case whatever the model wrote. An unknown word or none at all
  // leaves the status pending and the verdict column empty.
  const std::vector<Case> cases = {
      {"chat_spike", "approved", "approved", "approved"},
      {"chat_spike", "Rejected", "rejected", "rejected"},
      {"chat_spike", "APPROVED", "approved", "approved"},
      {"chat_spike", "maybe", "pending", std::nullopt},
      {"chat_spike", std::nullopt, "pending", std::nullopt},
      {"manual", "rejected", "pending", "rejected"},
      {"api", "approved", "pending", "approved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger + "/" + c.verdict.value_or("(none)"));
    AiRig rig;
    auto stream = rig.add_stream(kStreamStart);
    auto clip = rig.add_clip(stream, 10.0, 30.0, c.trigger);
    ai::ClipReviewAnswer answer;
    answer.verdict = c.verdict;
    answer.reasoning = "why";
    answer.title = "";
    ai::ReviewWindow w{clip, stream, 10.0, 30.0, kStreamStartMs + 10000, kStreamStartMs + 30000};
    auto out = ai::apply_clip_review(rig.state->db_path, answer, w);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->status, c.status);
    EXPECT_EQ((*out)->ai_verdict, c.stored);
    EXPECT_EQ((*out)->ai_reasoning, "why");
    EXPECT_EQ((*out)->ai_title, "");  // an empty title is still a value
    // The answer has no description, so the column stays NULL, unlike the empty title.
    EXPECT_FALSE((*out)->ai_description);
  }
}

// ---------------------------------------------------------------------------
// The whole review against the fake model

std::vector<SseEvent> drain(EventBus::Receiver& rx) {
  std::vector<SseEvent> out;
  // Takes what is already queued without waiting, so it must be called after the work that sends
  // the events. Items that aren't events are skipped.
  while (auto item = rx.try_recv())
    if (item->index() == 0) out.push_back(*std::get<0>(*item));
  return out;
}

Result<ai::ReviewOutcome> review(AiRig& rig, std::int64_t clip, bool automatic = false, bool last_try = true) {
  // Starts as a failure, so a run that never assigns a result can't pass for a success.
  Result<ai::ReviewOutcome> out = fail("not run");
  rig.run([&]() -> awaitable<void> { out = co_await ai::review_clip(rig.ctx(), clip, automatic, last_try); });
  return out;
}

// Runs a full review over the managed service: the request's form, the stored columns, the trim
// hints, the credit entry and the event sent to listeners.
TEST(ClipReview, ManagedReviewStoresTheFencedVerdictAndAnnouncesIt) {
  ReviewFixture f;
  f.use_managed();
  // The fence has to be removed before parsing, and the title still has quotes around it after
  // parsing, which must not be stored.
  f.models.answer(test::kReviewSentence,
                  "```json\n{\"verdict\":\"approved\",\"reasoning\":\"Chat exploded.\",\"confidence\":0.9,"
                  "\"title\":\"\\\"Clutch save\\\"\",\"description\":\"A save nobody expected.\"}\n```");
  // Subscribed before the review, as this receiver has to exist when the event is sent.
  auto bus = f.state->event_bus.subscribe();
  auto r = review(f, f.clip);
  ASSERT_TRUE(r) << r.error().message;
  auto seen = f.models.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/ai/chat");
  auto body = json::parse(seen[0].body);
  // The JSON library keeps object keys sorted, so the list is in alphabetical order. It pins the
  // exact set of fields in the request.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"agent_token", "feature", "max_tokens", "messages", "model", "relay_code"}));
  EXPECT_EQ(body["feature"], "ai_tokens");
  EXPECT_EQ(body["messages"][0]["content"], std::string(ai::kClipReviewSystem));
  EXPECT_EQ(f.text("SELECT status FROM clips WHERE id = " + std::to_string(f.clip)), "approved");
  EXPECT_EQ(f.text("SELECT ai_title FROM clips WHERE id = " + std::to_string(f.clip)), "Clutch save");
  EXPECT_EQ(f.text("SELECT ai_reasoning FROM clips WHERE id = " + std::to_string(f.clip)), "Chat exploded.");
  // The first speech starts at 105 seconds, 5 after the clip does: 100 + 5 - 0.5 = 104.5. The
  // speech ends at 108, which is 22 before the window's end at 130: 130.5 - 22 + 1.5 = 110. Both
  // are multiplied by ten to compare whole numbers.
  EXPECT_EQ(f.scalar("SELECT CAST(ai_trim_start * 10 AS INTEGER) FROM clips"), 1045);
  EXPECT_EQ(f.scalar("SELECT CAST(ai_trim_end * 10 AS INTEGER) FROM clips"), 1100);
  EXPECT_TRUE(f.wait_scalar("SELECT COUNT(*) FROM ai_credit_log WHERE feature = 'ai_tokens'", 1));
  auto events = drain(bus);
  // The verdict and the other fields go out in a single event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, SseKind::ClipVerdictUpdate);
  auto payload = json::parse(events[0].data);
  EXPECT_EQ(payload["id"], f.clip);
  EXPECT_EQ(payload["ai_verdict"], "approved");
  EXPECT_EQ(payload["ai_title"], "Clutch save");
}

// Praise in plain prose must not count as approval. The same reply is tried on a clip with further
// tries left, on an approved hand-made clip and on a last try.
TEST(ClipReview, AProseReplyNeverApproves) {
  ReviewFixture f;
  f.use_own_key();
  auto manual = f.add_clip(f.stream, 100, 120, "manual");
  // Already approved by hand; a reply without a verdict must not take that back.
  f.exec("UPDATE clips SET status = 'approved' WHERE id = " + std::to_string(manual));
  // The second line looks like a log entry, to check that a reply can't start a log line of its
  // own.
  f.models.answer(test::kReviewSentence, "I think this one is fine, honestly.\nINFO forged line");
  int uploads = 0;
  f.state->ai_hooks->upload_clip_to_cloud = [&](relay::Access, std::int64_t,
                                                std::string) -> awaitable<Result<std::string>> {
    ++uploads;
    co_return std::string("key");
  };
  auto bus = f.state->event_bus.subscribe();
  test::LogCapture log;
  // Not the last try: nothing changes, and the caller may ask again.
  EXPECT_EQ(review(f, f.clip, false, false), ai::ReviewOutcome::no_verdict);
  // An earlier try writes nothing at all, so the clip looks as if it had not been reviewed yet.
  EXPECT_FALSE(f.text("SELECT ai_reasoning FROM clips WHERE id = " + std::to_string(f.clip)));
  EXPECT_TRUE(drain(bus).empty());
  // The last try says the review gave no verdict; the status stays.
  EXPECT_EQ(review(f, manual), ai::ReviewOutcome::gave_up);
  EXPECT_EQ(review(f, f.clip), ai::ReviewOutcome::gave_up);
  EXPECT_EQ(f.text("SELECT status FROM clips WHERE id = " + std::to_string(manual)), "approved");
  EXPECT_EQ(f.text("SELECT status FROM clips WHERE id = " + std::to_string(f.clip)), "pending");
  // A fixed note is stored, not the model's prose, which goes to the log instead.
  EXPECT_EQ(f.text("SELECT ai_reasoning FROM clips WHERE id = " + std::to_string(f.clip)), "AI review gave no verdict");
  EXPECT_FALSE(f.text("SELECT ai_verdict FROM clips WHERE id = " + std::to_string(f.clip)));
  // The fixture's speech would give trim hints, but without a verdict none are saved.
  EXPECT_FALSE(f.text("SELECT ai_trim_start FROM clips WHERE id = " + std::to_string(f.clip)));
  EXPECT_EQ(log.count_at("warn", "AI clip review gave no verdict for clip " + std::to_string(f.clip)), 1u)
      << log.dump();
  // The reply is logged in quotes with its line break escaped, so it stays on one line.
  EXPECT_TRUE(log.contains("reply=\"I think this one is fine, honestly.\\nINFO forged line\"")) << log.dump();
  auto events = drain(bus);
  // One event for each of the two last tries. The first call changed nothing and so announced
  // nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::parse(events[1].data)["ai_reasoning"], "AI review gave no verdict");
  EXPECT_EQ(uploads, 0);
  auto seen = f.models.requests();
  // One request per call: review_clip doesn't ask again by itself, and repeating is left to the
  // caller.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test-own-key");
}

TEST(ClipReview, TheLoopsReviewWaitsForTheSettingAndFailuresChangeNothing) {
  ReviewFixture f;
  f.use_own_key();
  test::LogCapture log;
  // An automatic review that isn't switched on counts as a success that did nothing, so the loop
  // has no failure to log.
  ASSERT_TRUE(review(f, f.clip, true));  // ai_auto_review is not "true"
  EXPECT_EQ(f.models.requests().size(), 0u);
  // Only the exact lower-case "true" switches it on.
  f.set_config("ai_auto_review", "True");
  ASSERT_TRUE(review(f, f.clip, true));
  EXPECT_EQ(f.models.requests().size(), 0u);

  f.models.http().route("POST", "/v1/chat/completions",
                        [](const test::FakeRequest&) { return test::FakeResponse::json(500, "{}"); });
  // A review that isn't automatic ignores the setting, so this call reaches the failing server.
  auto r = review(f, f.clip);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("clip review LLM call failed for clip " + std::to_string(f.clip) +
                                            ": BYOK AI call failed (base_url=configured)"))
      << r.error().message;
  // The trim hints are written together with the verdict, so a failed call must leave them unset
  // too.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM clips WHERE ai_reasoning IS NOT NULL OR ai_trim_start IS NOT NULL"), 0);
  EXPECT_EQ(f.text("SELECT status FROM clips WHERE id = " + std::to_string(f.clip)), "pending");
  EXPECT_EQ(review(f, 12345).error().message, "Clip not found");
}

// Runs the same clip through four reviews: upload forbidden, allowed, already done, and at last
// rejected, which asks for the clean-up.
TEST(ClipReview, ApprovedClipsGoToTheCloudOnlyWhenTheUserAllowsIt) {
  ReviewFixture f;
  f.use_managed();
  f.models.answer(test::kReviewSentence, R"({"verdict":"approved"})");
  std::vector<std::int64_t> uploaded;
  f.state->ai_hooks->upload_clip_to_cloud = [&](relay::Access relay, std::int64_t id,
                                                std::string path) -> awaitable<Result<std::string>> {
    EXPECT_EQ(relay.code, "PAIR-42");
    EXPECT_EQ(path, "/nonexistent/clip.mp4");
    uploaded.push_back(id);
    co_return std::string("clips/" + std::to_string(id) + ".mp4");
  };
  std::vector<std::int64_t> cleaned;
  f.state->ai_hooks->schedule_rejected_cleanup = [&](std::string, std::int64_t id, std::optional<relay::Access>) {
    cleaned.push_back(id);
  };
  f.set_config("cloud_upload_enabled", "false");
  ASSERT_TRUE(review(f, f.clip));
  // The clip is approved by this review as well, so the setting alone holds back the upload.
  EXPECT_TRUE(uploaded.empty());
  f.set_config("cloud_upload_enabled", "true");
  ASSERT_TRUE(review(f, f.clip));
  // The upload may finish after the review has returned, so the stored key is waited for.
  ASSERT_TRUE(
      f.wait_scalar("SELECT COUNT(*) FROM clips WHERE cloud_url = 'clips/" + std::to_string(f.clip) + ".mp4'", 1));
  EXPECT_EQ(uploaded, std::vector<std::int64_t>{f.clip});
  // Already in the cloud: not again.
  ASSERT_TRUE(review(f, f.clip));
  EXPECT_EQ(uploaded.size(), 1u);

  f.models.answer(test::kReviewSentence, R"({"verdict":"rejected"})");
  auto manual = f.add_clip(f.stream, 100, 110, "manual");
  ASSERT_TRUE(review(f, manual));
  // A rejected verdict on a hand-made clip doesn't change its status, so its files must not be
  // cleaned up.
  EXPECT_TRUE(cleaned.empty());
  // This clip was approved a moment ago; a new review may turn it to rejected, and then the
  // clean-up is asked for.
  ASSERT_TRUE(review(f, f.clip));
  EXPECT_EQ(cleaned, std::vector<std::int64_t>{f.clip});
}

bool make_recording(const std::filesystem::path& path, int seconds) {
  ProcessOptions opts;
  // Makes a small test picture at 10 frames a second with a key frame at least every 10 frames, so
  // a cut finds one within a second.
  opts.argv = {ffmpeg_path(), "-hide_banner", "-loglevel",
               "error",       "-y",           "-f",
               "lavfi",       "-i",           "testsrc=duration=" + std::to_string(seconds) + ":size=160x120:rate=10",
               "-c:v",        "mpeg4",        "-g",
               "10",          path.string()};
  auto run = run_capture(opts, std::chrono::seconds(60));
  // Both a run that couldn't be carried out and a non-zero exit count as failure, and callers
  // assert on the result.
  return run && run->status == 0;
}

TEST(AutoTrim, AReviewedClipIsReCutToItsSuggestionAndTheOldFileStays) {
  // Made by a trigger or by hand, with a cloud copy or without one.
  struct Case {
    std::string trigger;
    bool cloud_copy;
  };
  // The triggers differ in who made the clip, which decides the clean-up after a rejection; the
  // re-cut itself must happen for all three.
  for (const auto& c : std::vector<Case>{{"chat_spike", true}, {"manual", false}, {"api", true}}) {
    SCOPED_TRACE(c.trigger);
    ReviewFixture f;
    f.use_managed();  // paired: the cloud copy can be replaced
    f.set_config("ai_auto_trim", "true");
    const auto rec = f.dir / "rec.mkv";
    // The recording must be longer than the 10 second clip, as the new file is cut from it and not
    // from the old clip.
    ASSERT_TRUE(make_recording(rec, 12));
    // Lies outside the clips folder, which shows that the new file goes to the configured folder
    // and not beside the old one.
    const auto old_clip = f.dir / "elsewhere" / "A.mp4";
    std::filesystem::create_directories(old_clip.parent_path());
    test::write_file(old_clip, "old cut");
    auto clip = f.add_clip(f.stream, 0.0, 10.0, c.trigger, rec.string(), old_clip.string());
    f.exec("UPDATE clips SET subtitle_path = '/old.srt' WHERE id = " + std::to_string(clip));
    if (c.cloud_copy)
      f.exec(
          "UPDATE clips SET cloud_url = 'clips/old', cloud_encoding = 'copy', cloud_subtitle_url = 'clips/old.srt' "
          "WHERE id = " +
          std::to_string(clip));
    // Speech from 4 s to 6 s into the clip: keep 3.5 s to 7.5 s.
    f.add_speech(f.stream, kStreamStartMs + 4000, kStreamStartMs + 6000, "talk");
    // Rejected on purpose: the trim follows the suggestion whatever the verdict says.
    f.models.answer(test::kReviewSentence, R"({"verdict":"rejected"})");
    std::vector<std::int64_t> cleaned;
    f.state->ai_hooks->schedule_rejected_cleanup = [&](std::string, std::int64_t id, std::optional<relay::Access>) {
      cleaned.push_back(id);
    };
    struct Replaced {
      std::int64_t id;
      bool paired, had_copy;
    };
    std::vector<Replaced> replaced;
    // Records whether pairing data came along and whether there was an old copy to replace.
    f.state->ai_hooks->replace_stale_cloud_copy = [&](std::string, std::int64_t id, std::optional<relay::Access> relay,
                                                      bool had_copy) {
      replaced.push_back({id, relay.has_value(), had_copy});
    };
    auto bus = f.state->event_bus.subscribe();
    test::LogCapture log;
    ASSERT_TRUE(review(f, clip));
    const auto out = f.dir / "clips" / "A_trimmed.mp4";
    EXPECT_EQ(f.text("SELECT clip_path FROM clips WHERE id = " + std::to_string(clip)), out.string());
    EXPECT_EQ(f.scalar("SELECT CAST(start_seconds * 10 AS INTEGER) FROM clips WHERE id = " + std::to_string(clip)), 35);
    EXPECT_EQ(f.scalar("SELECT CAST(end_seconds * 10 AS INTEGER) FROM clips WHERE id = " + std::to_string(clip)), 75);
    // The hints are used up and would be wrong for the new span, and the subtitles belong to the
    // old cut, so all three columns are emptied.
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM clips WHERE ai_trim_start IS NULL AND ai_trim_end IS NULL AND "
                       "subtitle_path IS NULL AND id = " +
                       std::to_string(clip)),
              1);
    // The copy of the old file is no longer named as the clip's.
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM clips WHERE cloud_url IS NULL AND cloud_encoding IS NULL AND "
                       "cloud_subtitle_url IS NULL AND id = " +
                       std::to_string(clip)),
              1);
    // Called once for any re-cut clip, even one without a cloud copy; the flag tells the two
    // apart.
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].id, clip);
    EXPECT_TRUE(replaced[0].paired);
    EXPECT_EQ(replaced[0].had_copy, c.cloud_copy);
    EXPECT_GT(std::filesystem::file_size(out), 0u);
    EXPECT_EQ(test::read_file(old_clip), "old cut") << "the original is kept";
    EXPECT_TRUE(log.contains("Auto-trim accepted")) << log.dump();
    const bool hand_made = c.trigger != "chat_spike";
    // Only the clip made by the chat trigger became rejected, so only that one is handed to the
    // clean-up.
    EXPECT_EQ(cleaned, hand_made ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{clip});
    auto events = drain(bus);
    // The event is sent after the re-cut and already names the new file, so listeners never see
    // the old path with the new verdict.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::parse(events[0].data)["clip_path"], out.string());
  }
}

// The row can vanish at two moments, before the cut and while it runs. Neither may leave a new
// file behind or touch the old one.
TEST(AutoTrim, AClipDeletedBeforeOrDuringTheCutGetsNoFile) {
  ReviewFixture f;
  const auto rec = f.dir / "rec.mkv";
  ASSERT_TRUE(make_recording(rec, 12));
  const auto old_clip = f.dir / "B.mp4";
  test::write_file(old_clip, "old cut");
  auto clip = f.add_clip(f.stream, 0.0, 10.0, "chat_spike", rec.string(), old_clip.string());
  f.exec("UPDATE clips SET ai_trim_start = 3.5, ai_trim_end = 7.5, cloud_url = 'clips/b' WHERE id = " +
         std::to_string(clip));
  auto c = f.conn();
  // A copy of the row from before the deletion. Both trims below work from it, so they must look
  // at the database again to notice that the clip is gone.
  const model::Clip row = **db::get_clip(c, clip);
  Config config;
  config.clips_dir = (f.dir / "clips").string();
  const auto out = f.dir / "clips" / "B_trimmed.mp4";
  int cuts = 0, replaced = 0;
  // Kept before the hook is replaced, so the wrapper can still make a real cut.
  auto real_cut = f.state->ai_hooks->extract_clip;
  // Each part of the test puts in here what should happen while a cut is running.
  std::function<void()> during_cut = [] {};
  f.state->ai_hooks->extract_clip = [&](std::string in, std::string o, double s, double e) -> awaitable<Status> {
    ++cuts;
    during_cut();
    co_return co_await real_cut(std::move(in), std::move(o), s, e);
  };
  f.state->ai_hooks->replace_stale_cloud_copy = [&](std::string, std::int64_t, std::optional<relay::Access>, bool) {
    ++replaced;
  };
  auto trim = [&] {
    // Starts with a clip in it, so an empty result can only come from the call.
    std::optional<model::Clip> got = row;
    f.run([&]() -> awaitable<void> { got = co_await ai::auto_trim_clip(f.ctx(), config, row); });
    return got;
  };

  // Deleted while the cut runs: the new file goes again and the row stays as it was.
  during_cut = [&] { f.exec("UPDATE clips SET deleted_at = datetime('now') WHERE id = " + std::to_string(clip)); };
  test::LogCapture log;
  EXPECT_FALSE(trim());
  EXPECT_EQ(cuts, 1);
  EXPECT_TRUE(log.contains("Auto-trim dropped: the clip was deleted during the cut")) << log.dump();
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(test::read_file(old_clip), "old cut");
  // The path and the cloud copy still belong to the old file, since the update was given up as a
  // whole.
  EXPECT_EQ(f.text("SELECT clip_path || ' ' || cloud_url FROM clips WHERE id = " + std::to_string(clip)),
            old_clip.string() + " clips/b");
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM clips WHERE ai_trim_start = 3.5 AND id = " + std::to_string(clip)), 1);

  // Already gone: nothing is cut at all.
  during_cut = [] {};
  EXPECT_FALSE(trim());
  // Still one cut from before: the check comes ahead of the work.
  EXPECT_EQ(cuts, 1);
  EXPECT_TRUE(log.contains("Auto-trim skipped: the clip is gone")) << log.dump();
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(std::filesystem::exists(old_clip));
  // The cloud copy is replaced only after a completed re-cut, and neither attempt got that far.
  EXPECT_EQ(replaced, 0);
}

TEST(AutoTrim, ABadSuggestionOrAMissingRecordingLeavesTheClip) {
  AiRig rig;
  auto stream = rig.add_stream(kStreamStart);
  auto clip = rig.add_clip(stream, 10.0, 30.0);
  // The suggested start lies after the suggested end, so there is no span to cut.
  rig.exec("UPDATE clips SET ai_trim_start = 25, ai_trim_end = 12 WHERE id = " + std::to_string(clip));
  auto c = rig.conn();
  model::Clip row = **db::get_clip(c, clip);
  test::LogCapture log;
  Config config;
  config.clips_dir = (rig.dir / "clips").string();
  std::optional<model::Clip> out;
  rig.run([&]() -> awaitable<void> { out = co_await ai::auto_trim_clip(rig.ctx(), config, row); });
  EXPECT_TRUE(log.contains("Auto-trim skipped")) << log.dump();
  EXPECT_EQ(rig.text("SELECT clip_path FROM clips"), "/nonexistent/clip.mp4");

  // Now the span is valid and the attempt gets as far as the cut, which fails because the clip's
  // recording isn't there.
  rig.exec("UPDATE clips SET ai_trim_start = 12, ai_trim_end = 25 WHERE id = " + std::to_string(clip));
  // The row was read before the update and has to be fetched again to carry the new hints.
  row = **db::get_clip(c, clip);
  rig.run([&]() -> awaitable<void> { out = co_await ai::auto_trim_clip(rig.ctx(), config, row); });
  EXPECT_TRUE(log.contains("Auto-trim extract failed")) << log.dump();
  // A failed cut keeps the hints, as the clip still has its full length.
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM clips WHERE ai_trim_start = 12 AND ai_trim_end = 25"), 1);
}

// ---------------------------------------------------------------------------
// Batch and loop

TEST(BatchReview, VerdictsInSwappedOrderLandOnTheirOwnClips) {
  ReviewFixture f;
  f.use_own_key();
  auto second = f.add_clip(f.stream, 200, 230);
  auto manual = f.add_clip(f.stream, 300, 330, "manual");
  // The answer names the clips in the reverse of the order they were asked in, so matching by
  // position would swap the first and the last.
  f.models.answer(test::kReviewSentence,
                  "```json\n[{\"clip_id\":" + std::to_string(manual) +
                      ",\"verdict\":\"approved\"},{\"clip_id\":" + std::to_string(second) +
                      ",\"verdict\":\"rejected\",\"title\":\"Nope\"},{\"clip_id\":" + std::to_string(f.clip) +
                      ",\"verdict\":\"approved\",\"title\":\"Yes\"}]\n```");
  auto bus = f.state->event_bus.subscribe();
  Status r;
  std::vector<std::int64_t> ids{f.clip, second, manual};
  f.run([&]() -> awaitable<void> { r = co_await ai::review_clip_batch(f.ctx(), ids); });
  ASSERT_TRUE(r) << r.error().message;
  // All three clips share one request.
  EXPECT_EQ(f.models.requests().size(), 1u);
  EXPECT_EQ(f.text("SELECT status || ':' || ai_title FROM clips WHERE id = " + std::to_string(f.clip)), "approved:Yes");
  EXPECT_EQ(f.text("SELECT status || ':' || ai_title FROM clips WHERE id = " + std::to_string(second)),
            "rejected:Nope");
  // The batch keeps the same rule as a single review: the word is stored, but a hand-made clip
  // stays pending.
  EXPECT_EQ(f.text("SELECT status || ':' || ai_verdict FROM clips WHERE id = " + std::to_string(manual)),
            "pending:approved");
  EXPECT_EQ(drain(bus).size(), 3u);

  // Not JSON: nothing changes, one skip line per clip.
  test::LogCapture log;
  f.models.answer(test::kReviewSentence, "I could not decide.");
  ids = {f.clip, second};
  f.run([&]() -> awaitable<void> { r = co_await ai::review_clip_batch(f.ctx(), ids); });
  ASSERT_TRUE(r);
  EXPECT_EQ(log.count("no result in batch response, skipping"), 2u);
  // The rejection from the first batch stands; a batch without results doesn't reset it.
  EXPECT_EQ(f.text("SELECT status FROM clips WHERE id = " + std::to_string(second)), "rejected");

  // A missing id fails the whole run before the model is asked.
  ids = {f.clip, 777};
  f.run([&]() -> awaitable<void> { r = co_await ai::review_clip_batch(f.ctx(), ids); });
  EXPECT_EQ(r.error().message, "Clip 777 not found");
  // Two requests from the batches above and none from this one, so the valid clip in the list
  // wasn't reviewed either.
  EXPECT_EQ(f.models.requests().size(), 2u);
}

TEST(ReviewLoop, TakesTheWholeQueueEachPeriodAndReviewsInOrder) {
  ReviewFixture f;
  f.use_own_key();
  f.set_config("ai_auto_review", "true");
  f.models.answer(test::kReviewSentence, R"({"verdict":"approved"})");
  auto second = f.add_clip(f.stream, 200, 230);
  test::LogCapture log;
  f.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<Signal>(ex);
    // The receiver is moved out of the state, so the loop can be started only once on this rig.
    asio::co_spawn(ex, ai::run_review_loop(f.state, std::move(f.state->review_queue_rx), 50ms),
                   [ended](std::exception_ptr) { ended->wake(); });
    // The three ids are sent well within one period of 50 ms, so they should be taken together as
    // one batch of three.
    f.state->review_queue.try_send(second);
    f.state->review_queue.try_send(f.clip);
    f.state->review_queue.try_send(424242);  // deleted meanwhile
    // The unknown id was sent last and the queue is worked in order, so its failure means the two
    // before it are done.
    for (int i = 0; i < 2000 && log.count("AI clip batch review failed") == 0; ++i) co_await sleep_for(10ms);
    f.state->shutdown_flag->send(true);
    // The loop must have ended before its log lines and requests are counted.
    co_await ended->wait();
  });
  EXPECT_EQ(log.count("AI clip review batch: processing count=3"), 1u) << log.dump();
  EXPECT_TRUE(log.contains("AI clip batch review failed clip_id=424242 error=\"Clip not found\"")) << log.dump();
  EXPECT_TRUE(log.contains("AI clip review batch loop: shutdown received"));
  auto seen = f.models.requests();
  // Each known clip has its own request here, unlike in the batch call, and the unknown id fails
  // before the model is asked.
  ASSERT_EQ(seen.size(), 2u);
  // The clip sent first starts at 200 seconds, which is 03:20, so the order of sending decides and
  // not the id.
  EXPECT_NE(test::FakeModelServer::user_text(seen[0]).find("03:20 to 03:50"), std::string::npos);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM clips WHERE status = 'approved'"), 2);
}

// The model never decides on one clip. That clip is put back three times and then marked, while
// the other one is finished in the first round.
TEST(ReviewLoop, AnAnswerWithoutAVerdictIsAskedAgainThreeTimesThenNoted) {
  ReviewFixture f;
  f.use_own_key();
  f.set_config("ai_auto_review", "true");
  auto good = f.add_clip(f.stream, 200, 230);
  // The clip at 03:20 gets a verdict; the other one an empty answer, every time.
  f.models.http().route("POST", "/v1/chat/completions", [](const test::FakeRequest& r) {
    // The server can't see a clip id in this prompt, so it tells the two clips apart by their
    // stream time.
    const bool decided = test::FakeModelServer::user_text(r).find("03:20 to 03:50") != std::string::npos;
    json reply = {{"choices", json::array({{{"message", {{"content", decided ? R"({"verdict":"approved"})" : ""}}}}})}};
    return test::FakeResponse::json(200, reply.dump());
  });
  auto bus = f.state->event_bus.subscribe();
  test::LogCapture log;
  f.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<Signal>(ex);
    asio::co_spawn(ex, ai::run_review_loop(f.state, std::move(f.state->review_queue_rx), 50ms),
                   [ended](std::exception_ptr) { ended->wake(); });
    f.state->review_queue.try_send(f.clip);
    f.state->review_queue.try_send(good);
    // The words "for clip" occur only in the final warning. The line for a repeat goes on with
    // "asking again later" and doesn't end the wait.
    for (int i = 0; i < 2000 && log.count("gave no verdict for clip") == 0; ++i) co_await sleep_for(10ms);
    f.state->shutdown_flag->send(true);
    co_await ended->wait();
  });
  // One try and three more, one period apart; the other clip is not held up.
  EXPECT_EQ(log.count("AI clip review batch: processing count=2"), 1u) << log.dump();
  // The three repeats hold the undecided clip alone; the decided one doesn't come back.
  EXPECT_EQ(log.count("AI clip review batch: processing count=1"), 3u) << log.dump();
  EXPECT_EQ(log.count("AI clip review gave no verdict; asking again later clip_id=" + std::to_string(f.clip)), 3u);
  EXPECT_EQ(log.count_at("warn", "AI clip review gave no verdict for clip " + std::to_string(f.clip)), 1u);
  // Four requests for the undecided clip and one for the other.
  EXPECT_EQ(f.models.requests().size(), 5u);
  EXPECT_EQ(f.text("SELECT status FROM clips WHERE id = " + std::to_string(good)), "approved");
  // Joining with NULL would make the whole text NULL in SQL, so an empty verdict is replaced by a
  // word.
  EXPECT_EQ(f.text("SELECT status || '|' || ai_reasoning || '|' || COALESCE(ai_verdict, 'none') FROM clips WHERE id "
                   "= " +
                   std::to_string(f.clip)),
            "pending|AI review gave no verdict|none");
  std::vector<std::int64_t> announced;
  for (const auto& e : drain(bus))
    if (e.kind == SseKind::ClipVerdictUpdate) announced.push_back(json::parse(e.data)["id"].get<std::int64_t>());
  // The undecided clip was sent first but is announced last, because its earlier tries send no
  // event.
  EXPECT_EQ(announced, (std::vector<std::int64_t>{good, f.clip}));
}

}  // namespace
}  // namespace vantorel
