// JSON forms of records and live payloads, number forms, the subtitle style
// and censor texts, and the strict readers of bodies and query strings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "db/clips.hpp"
#include "db/reels.hpp"
#include "db/streams.hpp"
#include "model/enums.hpp"
#include "model/live.hpp"
#include "model/records.hpp"
#include "model/request_bodies.hpp"
#include "model/style.hpp"

namespace vantorel::test {
namespace {

using namespace vantorel::model;
using nlohmann::json;

// Pins the exact texts written for records and live payloads, and the exact refusals given to bad
// input. The writing tests compare dump, to_json and the serialize functions with literals, which
// makes member order, null for unset fields and number form part of the contract. The reading
// tests pass good and bad text to read_json, read_query and the deserialize functions and check
// values, messages and error kinds. Records are built in place without a database, and the tests
// share no changing state, so their order does not matter.
TEST(NumberForms, DoublesAreShortestExactWithADecimalZero) {
  // A whole number keeps .0 so that readers still see a floating point value. Plain digits reach
  // up to 1e15 and the exponent form starts at 1e16; on the small side 0.0001234 is plain and 1e-7
  // is not. JSON has no NaN or infinity, so those become null.
  const std::pair<double, const char*> cases[] = {
      {12.0, "12.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.5e300, "1.5e300"},
      {1e-7, "1e-7"},
      {0.0001234, "0.0001234"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "null"},
      {HUGE_VAL, "null"},
      {-HUGE_VAL, "null"},
      {5e-324, "5e-324"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(format_double(v), text) << text;
}

TEST(NumberForms, SinglePrecisionUsesItsOwnShortestForm) {
  // Widened to double, 0.7f would print as 0.699999988079071. The shortest digits that lead back
  // to the same float are 0.7, and one third needs eight of them.
  const std::pair<float, const char*> cases[] = {
      {0.7f, "0.7"}, {2.5f, "2.5"}, {0.05f, "0.05"}, {12.0f, "12.0"}, {1.0f / 3.0f, "0.33333334"}, {0.1f, "0.1"},
  };
  for (auto [v, text] : cases) {
    EXPECT_EQ(format_float(v), text) << text;
    // The tree writer must reach the same text, so float_json_value has to give a value whose form
    // in the tree is that of the float.
    EXPECT_EQ(dump(ojson(float_json_value(v))), text);
  }
  EXPECT_EQ(dump(ojson(float_json_value(std::numeric_limits<float>::quiet_NaN()))), "null");
}

TEST(NumberForms, DumpIsCompactWithStandardEscapes) {
  // The ordered type keeps members as inserted, so z comes out before a. The plain json type would
  // sort them.
  ojson j = ojson::object();
  j["z"] = "quote \" back \\ nl \n tab \t ctl \x01 ünï";
  j["a"] = ojson::array({1, -2, 3.0, true, nullptr});
  j["n"] = std::nan("");
  // This is 2^64 - 1, which fits no signed integer; it must come out neither negative nor rounded
  // through a double.
  j["u"] = std::uint64_t{18446744073709551615ull};
  EXPECT_EQ(dump(j), R"({"z":"quote \" back \\ nl \n tab \t ctl \u0001 ünï","a":[1,-2,3.0,true,null],"n":null,)"
                     R"("u":18446744073709551615})");
  // 0xC3 opens a two-byte character that never continues. It is replaced by U+FFFD, where the
  // library's own dump would throw by default.
  EXPECT_EQ(dump(ojson("\xC3")), "\"\xEF\xBF\xBD\"");  // a stray byte never goes out raw
}

// ---------------------------------------------------------------------------
// Records

TEST(NumberForms, DeepValuesAreWrittenWithoutRecursion) {
  // A value built in code can be deeper than any text the readers accept.
  ojson deep = ojson::array();
  // Each pass wraps the value once more, so with the innermost array there are 100001 pairs of
  // brackets. Moving the value in keeps a pass cheap; a copy would walk the whole depth each time.
  for (int i = 0; i < 100000; ++i) deep = ojson::array({std::move(deep)});
  const std::string text = dump(deep);
  EXPECT_EQ(text, std::string(100001, '[') + std::string(100001, ']'));
  ojson objects = 1;
  for (int i = 0; i < 100000; ++i) objects = ojson{{"k", std::move(objects)}};
  // One level costs six characters, five for the brace, key and colon and one for the closing
  // brace. The innermost 1 adds the last.
  EXPECT_EQ(dump(objects).size(), 100000u * 6 + 1);
}

TEST(OutsideJson, DepthPastTheLimitIsASyntaxError) {
  struct Case {
    std::string text;
    bool ok;
  };
  // 128 levels is the deepest text accepted, and 129 fails even though it is well formed. The two
  // long unclosed texts have to be refused without using stack for each level.
  const Case cases[] = {
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},
      {std::string(100000, '['), false},
      {std::string(100000, '{'), false},
      {"[\"" + std::string(500, '{') + "\"]", true},      // brackets in a text are no nesting
      {"[\"\\\"" + std::string(500, '[') + "\"]", true},  // nor after an escaped quote
      {"{\"a\":", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    // The plain, ordered and checking readers must agree on every text here, so that one cannot
    // accept what another refuses.
    auto v = parse_json(c.text);
    auto o = parse_ordered_json(c.text);
    EXPECT_EQ(v.has_value(), c.ok);
    EXPECT_EQ(o.has_value(), c.ok);
    EXPECT_EQ(check_json(c.text).has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.error().kind, ReadError::Kind::Syntax);
    }
  }
  // The message points at bracket 129, the first beyond the limit, and not at the end of the text.
  EXPECT_EQ(parse_json(std::string(200, '[')).error().message, "recursion limit exceeded at line 1 column 129");
  // The typed readers keep the same limit.
  auto typed = read_json<std::vector<json>>(std::string(100000, '['));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind, ReadError::Kind::Syntax);
}

// The clip list is written straight from the fields: byte for byte what
// the JSON tree writer gives, over the values that tell writers apart.
TEST(RecordJson, ClipListTextIsTheTreeWritersText) {
  // The fields set here are the plain texts and the id; each change then alters one or two
  // members, so a failing case number points at the value that did it.
  auto base = [] {
    Clip c;
    c.id = 1;
    c.created_at = "2024-03-01 12:00:00";
    c.recording_path = "/rec/a.mkv";
    c.trigger_type = "manual";
    c.status = "pending";
    return c;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The values are ones where two writers easily differ: the ends of the 64-bit range, negative
  // zero, exponents, NaN and infinities, control characters, bytes that are not UTF-8, and a text
  // with a zero byte inside. That last one needs its explicit length, as a literal would otherwise
  // end at the zero.
  std::vector<std::function<void(Clip&)>> changes = {
      [](Clip&) {},
      [](Clip& c) { c.id = std::numeric_limits<std::int64_t>::min(); },
      [](Clip& c) { c.stream_id = std::numeric_limits<std::int64_t>::max(); },
      [](Clip& c) { c.start_seconds = -0.0, c.end_seconds = 1e-7; },
      [](Clip& c) { c.start_seconds = 1e21, c.end_seconds = 123456789.125; },
      [&](Clip& c) { c.ai_trim_start = std::nan(""), c.ai_trim_end = inf; },
      [&](Clip& c) { c.ai_trim_start = -inf, c.ai_trim_end = 0.1 + 0.2; },
      [](Clip& c) { c.label = "say \"hi\"\n\t\\ \x01\x1f\x7f"; },
      [](Clip& c) { c.ai_title = "caf\u00e9 \U0001F525 \xff\xfe broken"; },
      [](Clip& c) { c.metadata = R"({"a":[1,2.5]})", c.starred = true; },
      [](Clip& c) { c.label = std::string(), c.cloud_url = std::string("\0z", 2); },
  };
  std::vector<Clip> all;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Clip c = base();
    changes[i](c);
    // A list of one isolates the case. The same clips are compared together after the loop, which
    // also covers the commas between items and anything carried from one clip to the next.
    EXPECT_EQ(serialize_clips({c}), dump(to_json_array(std::vector<Clip>{c}))) << "case " << i;
    all.push_back(c);
  }
  EXPECT_EQ(serialize_clips(all), dump(to_json_array(all)));
}

TEST(RecordJson, ClipTranscriptionAndSuggestion) {
  Clip c;
  c.id = 7;
  c.created_at = "2024-03-01 12:00:00";
  c.recording_path = "/rec/a.mkv";
  c.clip_path = "/clips/7.mp4";
  c.start_seconds = 12;
  c.end_seconds = 42.5;
  c.trigger_type = "merge";
  c.metadata = R"({"ai_confidence":0.9})";
  c.status = "approved";
  c.starred = true;
  c.ai_trim_start = std::nan("");
  // metadata is a text that happens to hold JSON, so it goes out as an escaped string and not as a
  // nested object. A NaN trim start reads as null, just like the unset trim end. The whole number
  // 12 still shows .0 because the field is a double.
  EXPECT_EQ(
      serialize_clip(c),
      R"({"id":7,"stream_id":null,"created_at":"2024-03-01 12:00:00","recording_path":"/rec/a.mkv",)"
      R"("clip_path":"/clips/7.mp4","start_seconds":12.0,"end_seconds":42.5,"trigger_type":"merge",)"
      R"("label":null,"metadata":"{\"ai_confidence\":0.9}","status":"approved","starred":true,)"
      R"("ai_verdict":null,"ai_reasoning":null,"ai_title":null,"ai_description":null,"ai_trim_start":null,)"
      R"("ai_trim_end":null,"cloud_url":null,"cloud_encoding":null,"subtitle_path":null,"cloud_subtitle_url":null})");
  // No clips give an empty array, and one clip gives exactly its single form in brackets, so the
  // two writers cannot drift apart.
  EXPECT_EQ(serialize_clips({}), "[]");
  EXPECT_EQ(serialize_clips({c}), "[" + serialize_clip(c) + "]");

  Transcription t;
  t.id = 1;
  t.stream_id = 3;
  t.start_time = 1709294400000;
  t.end_time = 1709294410000;
  t.text = "hi";
  t.rms_db = -20;
  // The start and end times are written as integers, while the level of -20 is a floating point
  // field and gains .0.
  EXPECT_EQ(serialize_transcriptions({t}),
            R"([{"id":1,"stream_id":3,"start_time":1709294400000,"end_time":1709294410000,"text":"hi",)"
            R"("confidence":null,"rms_db":-20.0,"peak_db":null,"crest_factor":null,"speaker_id":null,)"
            R"("audio_events_json":null,"entities_json":null,"subtitle_content":null,"words_json":null}])");

  // Filled by position, so inserting or moving a field of the struct shifts these values. clip_ids
  // stays a text, brackets and all.
  ClipMergeSuggestion s{
      4, 2, "[1,2]", 10, 20.25, std::nullopt, std::string("same moment"), "pending", "2024-03-01 12:00:00"};
  EXPECT_EQ(dump(to_json(s)),
            R"({"id":4,"stream_id":2,"clip_ids":"[1,2]","suggested_start":10.0,"suggested_end":20.25,"title":null,)"
            R"("reasoning":"same moment","status":"pending","created_at":"2024-03-01 12:00:00"})");
}

TEST(RecordJson, StreamChatEventNote) {
  // The last three numbers are the clip, note and transcription counts; 2, 0 and 5 differ so that
  // swapped counts would show.
  Stream s{1, "2024-03-01 11:00:00", std::nullopt, std::string("t"), std::nullopt, 2, 0, 5};
  EXPECT_EQ(dump(to_json(s)), R"({"id":1,"started_at":"2024-03-01 11:00:00","ended_at":null,"title":"t","game":null,)"
                              R"("clip_count":2,"note_count":0,"transcription_count":5})");
  ChatMessage m{9, "youtube", "2024-03-01 11:00:01", "u", std::nullopt, "hello", std::string("[\"mod\"]"), true, false};
  // badges holds a JSON array as text, hence the escaped quotes inside a string.
  EXPECT_EQ(dump(to_json(m)),
            R"({"id":9,"platform":"youtube","timestamp":"2024-03-01 11:00:01","username":"u",)"
            R"("display_name":null,"message":"hello","badges":"[\"mod\"]","is_mod":true,"is_sub":false})");
  PlatformEvent e{3,           "twitch", "raid", "r", "R", 50, "Unknown", std::nullopt, false, "2024-03-01 11:00:02",
                  std::nullopt};
  // An unset shouted_out_by is written as null and keeps its place at the end.
  EXPECT_EQ(dump(to_json(e)), R"({"id":3,"platform":"twitch","event_type":"raid","username":"r","display_name":"R",)"
                              R"("amount":50,"sub_plan":"Unknown","message":null,"shouted_out":false,)"
                              R"("created_at":"2024-03-01 11:00:02","shouted_out_by":null})");
  StreamNote n{5, std::nullopt, "2024-03-01 11:00:03", 61.0, "wow", "ai"};
  EXPECT_EQ(
      serialize_stream_note(n),
      R"({"id":5,"stream_id":null,"timestamp":"2024-03-01 11:00:03","stream_seconds":61.0,"label":"wow","source":"ai"})");
}

TEST(RecordJson, ReelListItemAndWords) {
  // The fields not set here show their defaults in the expected text, such as a crop of 1.0 by
  // 1.0, split_ratio 0.6 and sub2_y 0.95. Changing a default of the struct therefore fails here.
  SocialReel r;
  r.id = 1;
  r.clip_id = 2;
  r.created_at = r.updated_at = "2024-01-01 00:00:00";
  r.aspect_ratio = "9:16";
  r.layout_preset = "split";
  r.subtitle_style_json = "{}";
  r.output_resolution = "1080";
  r.render_status = "draft";
  r.cuts_json = "[[1.0,2.0]]";
  // The reel's members without the outer braces. The list item and the form with words must repeat
  // them unchanged and add their own after them, so all three are checked against one text.
  const std::string reel_keys =
      R"("id":1,"clip_id":2,"created_at":"2024-01-01 00:00:00","updated_at":"2024-01-01 00:00:00","trim_start":null,)"
      R"("trim_end":null,"aspect_ratio":"9:16","layout_preset":"split","crop_x":0.0,"crop_y":0.0,"crop_w":1.0,)"
      R"("crop_h":1.0,"bottom_slot":null,"bottom_crop_x":null,"bottom_crop_y":null,"bottom_crop_w":null,)"
      R"("bottom_crop_h":null,"bottom_color":null,"split_ratio":0.6,"subtitles_enabled":true,"subtitle_style_json":"{}",)"
      R"("subtitle_edits_json":null,"sub2_x":0.5,"sub2_y":0.95,"censor_enabled":true,"censor_words_json":null,)"
      R"("title":null,"description":null,"output_path":null,"output_resolution":"1080","render_status":"draft",)"
      R"("render_error":null,"render_started_at":null,"render_completed_at":null,"cuts_json":"[[1.0,2.0]]",)"
      R"("ready_for_render":false,"cloud_url":null,"generated_content_json":null)";
  EXPECT_EQ(serialize_social_reel(r), "{" + reel_keys + "}");
  // An unset clip title is written as null instead of being left out.
  EXPECT_EQ(dump(to_json(SocialReelListItem{r, std::nullopt, 22.5})),
            "{" + reel_keys + R"(,"clip_title":null,"clip_duration":22.5})");
  // A reel without words still carries the member, as an empty array, so a client can loop over it
  // without a test.
  EXPECT_EQ(serialize_reel_words(SocialReelWithWords{r, {}}), "{" + reel_keys + R"(,"words":[]})");
  EXPECT_EQ(
      serialize_reel_words(SocialReelWithWords{r, {{"hey", 0.5, 1.0, std::nullopt}, {"you", 1, 1.25, "A"}}}),
      "{" + reel_keys +
          R"(,"words":[{"text":"hey","start":0.5,"end":1.0,"speaker_id":null},{"text":"you","start":1.0,"end":1.25,"speaker_id":"A"}]})");
}

TEST(RecordJson, AccountsNeverCarryTokens) {
  // Token bytes, nonces and the expiry time are filled in so that their absence from the text
  // means something. The comparison covers the whole text, so a new member in to_json fails here
  // until it is listed.
  SocialAccount a;
  a.id = 1;
  a.platform = "youtube";
  a.username = "me";
  a.access_token_enc = {1, 2, 3};
  a.access_token_nonce = {4};
  a.refresh_token_enc = Bytes{5};
  a.refresh_token_nonce = Bytes{6};
  a.token_expires_at = "2030-01-01T00:00:00Z";
  a.scopes = "upload";
  a.created_at = a.updated_at = "2024-01-01 00:00:00";
  EXPECT_EQ(dump(to_json(a)),
            R"({"id":1,"platform":"youtube","username":"me","platform_user_id":null,"scopes":"upload",)"
            R"("created_at":"2024-01-01 00:00:00","updated_at":"2024-01-01 00:00:00"})");

  SocialPost p;
  p.id = 2;
  p.reel_id = 1;
  p.platform = "tiktok";
  p.hashtags_json = R"(["a","b"])";
  p.status = "failed";
  p.created_at = "2024-01-01 00:00:00";
  // hashtags_json stays an escaped text. progress was not set and shows its default of 0.0 instead
  // of null.
  EXPECT_EQ(dump(to_json(p)),
            R"({"id":2,"reel_id":1,"platform":"tiktok","platform_post_id":null,"platform_url":null,"title":null,)"
            R"("description":null,"hashtags_json":"[\"a\",\"b\"]","visibility":null,"status":"failed","error":null,)"
            R"("progress":0.0,"published_at":null,"created_at":"2024-01-01 00:00:00","scheduled_at":null,)"
            R"("scheduled_status":null,"thumbnail_time":null})");
  ScheduledPost sp{3,
                   1,
                   std::nullopt,
                   "youtube",
                   std::string("T"),
                   std::string("2030-01-01 10:00:00"),
                   "scheduled",
                   std::string("scheduled")};
  // status and scheduled_status hold the same text here but are two members, and both are written.
  EXPECT_EQ(dump(to_json(sp)),
            R"({"id":3,"reel_id":1,"reel_title":null,"platform":"youtube","title":"T",)"
            R"("scheduled_at":"2030-01-01 10:00:00","status":"scheduled","scheduled_status":"scheduled"})");

  // serialize_post_ids adds its member to an object owned by the caller, who can put more after
  // it. As the object is ordered, post_ids stays first.
  ojson publish = ojson::object();
  serialize_post_ids(publish, {7, 8});
  EXPECT_EQ(dump(publish), R"({"post_ids":[7,8]})");
  ojson schedule = ojson::object();
  // No ids still give an empty array under the same key.
  serialize_post_ids(schedule, {});
  schedule["scheduled_at"] = "2030-01-01 10:00:00";
  EXPECT_EQ(dump(schedule), R"({"post_ids":[],"scheduled_at":"2030-01-01 10:00:00"})");
}

TEST(RecordJson, RulesSettingsAndAnalytics) {
  // The limits and windows are integers and show no decimal point, and the rule's source is
  // written as the stored text.
  EXPECT_EQ(
      dump(to_json(KeywordRule{1, "POG", false, 5, 10, "both", true})),
      R"({"id":1,"pattern":"POG","case_sensitive":false,"min_count":5,"window_seconds":10,"source":"both","enabled":true})");
  EXPECT_EQ(dump(to_json(AudioRule{1, "Mic/Aux", 2.5, 0.05, 60, 30, true, 10, 10})),
            R"({"id":1,"input_name":"Mic/Aux","spike_threshold":2.5,"min_energy":0.05,"baseline_window_s":60,)"
            R"("cooldown_s":30,"enabled":true,"clip_pre_s":10,"clip_post_s":10})");
  // 3 and 120 are both given as integers, but the threshold is a floating point field and comes
  // out as 3.0. The field's type decides the form, not the value.
  EXPECT_EQ(dump(to_json(ChatSpikeConfig{1, 3, 120, 30, 20, true, 15, 10})),
            R"({"id":1,"spike_threshold":3.0,"baseline_window_s":120,"cooldown_s":30,"min_baseline_messages":20,)"
            R"("enabled":true,"clip_pre_s":15,"clip_post_s":10})");
  // A NaN threshold in a settings record becomes null too, which keeps the answer valid JSON.
  EXPECT_EQ(dump(to_json(ChatAnalysisConfig{1, 30, 10, std::nan(""), 30, 0.6, true, 20, 10})),
            R"({"id":1,"window_seconds":30,"emote_threshold":10,"hype_trigger_threshold":null,"cooldown_s":30,)"
            R"("spam_similarity_threshold":0.6,"enabled":true,"clip_pre_s":20,"clip_post_s":10})");
  EXPECT_EQ(dump(to_json(VoiceCommandConfig{1, true})), R"({"id":1,"enabled":true})");
  // The cloud members are left alone, so the expected text also pins their defaults: events, word
  // timestamps and the four triggers on, diarizing off, no speaker count.
  TranscriberConfig tc;
  tc.id = 1;
  tc.enabled = true;
  tc.chunk_seconds = 10;
  tc.silence_threshold = -55;
  tc.audio_source = "default";
  tc.stt_backend = "local";
  tc.language = "en";
  tc.whisper_model = "small.en";
  tc.compute_device = "auto";
  EXPECT_EQ(dump(to_json(tc)),
            R"({"id":1,"enabled":true,"chunk_seconds":10,"silence_threshold":-55.0,"audio_source":"default",)"
            R"("stt_backend":"local","language":"en","whisper_model":"small.en","compute_device":"auto",)"
            R"("cloud_audio_events":true,"cloud_diarize":false,"cloud_num_speakers":0,"cloud_keyterms":"",)"
            R"("cloud_entity_detection":"","cloud_word_timestamps":true,"cloud_subtitle_format":"",)"
            R"("cloud_trigger_applause":true,"cloud_trigger_laughter":true,"cloud_trigger_cheering":true,)"
            R"("cloud_trigger_music":true})");
  // The score is written with its fraction, the sample size as an integer, and the missing mood as
  // null.
  EXPECT_EQ(dump(to_json_array(std::vector<ChatSentiment>{{1, 2, 1000, 0.5, 12, "emote", std::nullopt}})),
            R"([{"id":1,"stream_id":2,"timestamp":1000,"score":0.5,"sample_size":12,"source":"emote","mood":null}])");
  EXPECT_EQ(dump(to_json(ChatVelocity{1, 2, 3000, 1.25, 7})),
            R"({"id":1,"stream_id":2,"timestamp":3000,"messages_per_sec":1.25,"unique_chatters":7})");
  EXPECT_EQ(dump(to_json(StreamTopic{1, 2, 0, 60000, "intro", std::nullopt})),
            R"({"id":1,"stream_id":2,"start_ms":0,"end_ms":60000,"label":"intro","description":null})");
}

// ---------------------------------------------------------------------------
// Enumerations and live payloads

TEST(Enumerations, TextsAndMappings) {
  // These texts go into JSON, so they are a contract with whoever reads it. Triggers, events and
  // platforms use lower case, while plans keep their capitals as in Tier2.
  EXPECT_EQ(as_text(TriggerType::Manual), "manual");
  EXPECT_EQ(as_text(TriggerType::GiftSubBomb), "gift_sub_bomb");
  EXPECT_EQ(as_text(TriggerType::CloudAudioEvent), "cloud_audio_event");
  EXPECT_EQ(as_text(TriggerType::AiDecision), "ai_decision");
  EXPECT_EQ(as_text(EventType::FirstMessage), "first_message");
  EXPECT_EQ(as_text(EventType::Follow), "follow");
  EXPECT_EQ(as_text(SubPlan::Tier2), "Tier2");
  EXPECT_EQ(as_text(SubPlan::Unknown), "Unknown");
  EXPECT_EQ(as_text(Platform::YouTube), "youtube");
  // The display name is for people and differs from the wire text of the same platform: YouTube
  // against youtube.
  EXPECT_EQ(display_text(Platform::YouTube), "YouTube");
  EXPECT_EQ(display_text(Platform::TikTok), "TikTok");
  // The match is exact in case. Whatever is not recognised counts as Both, so an odd value widens
  // a rule to both sources instead of switching it off.
  EXPECT_EQ(keyword_source_from_text("chat"), KeywordSource::Chat);
  EXPECT_EQ(keyword_source_from_text("voice"), KeywordSource::Voice);
  for (const char* t : {"both", "", "Chat", "VOICE"}) EXPECT_EQ(keyword_source_from_text(t), KeywordSource::Both) << t;
  // Several events can share a trigger: a resub counts as a sub, and a single gift sub uses the
  // gift bomb trigger. Follows and first messages have none, so callers must test the optional
  // before using it.
  EXPECT_EQ(trigger_for_event(EventType::Resub), TriggerType::Sub);
  EXPECT_EQ(trigger_for_event(EventType::GiftSub), TriggerType::GiftSubBomb);
  EXPECT_EQ(trigger_for_event(EventType::Highlight), TriggerType::Highlight);
  EXPECT_FALSE(trigger_for_event(EventType::Follow));
  EXPECT_FALSE(trigger_for_event(EventType::FirstMessage));
}

// Payload records with the member names their owners use.
struct TestSupporter {
  std::string username, display_name;
  std::uint32_t action_count;
};
// The payload functions take these local structs, so they work on members by name and not on one
// fixed type. Renaming a member here stops the test from compiling. The zero defaults let a quiet
// platform be declared without values.
struct TestPlatformStats {
  std::uint32_t viewers = 0, followers = 0;
  bool is_live = false;
  std::uint32_t peak_viewers = 0;
  std::uint64_t message_count = 0;
  std::uint32_t likes = 0;
  std::vector<TestSupporter> top_supporters;
};
// The five readings are floats on purpose; as doubles they would print the long digits of the
// widened value.
struct TestHype {
  float hype_score, velocity_factor, emote_factor, diversity_factor, similarity_ratio;
  std::uint32_t unique_users, total_messages;
  std::string top_emote;
};
struct TestEnergy {
  float current_energy, baseline_energy, spike_ratio;
};
// Mixes doubles with integer counts, so that the two number forms are seen side by side in one
// payload.
struct TestEngineStatus {
  std::optional<std::string> active_recording;
  double session_uptime_s;
  std::uint64_t clips_created;
  double chat_rate, baseline_rate;
  bool is_live;
  std::uint64_t cuts_running, cuts_waiting;
};
// The four optional texts come last, so they can be listed by position at the end of an
// initializer.
struct TestChat {
  Platform platform;
  std::int64_t timestamp;
  std::string username, display_name, message;
  bool is_mod, is_sub;
  std::optional<std::string> badges, emotes, color, message_id;
};
// id is optional because an event may have none, and it then disappears from the text instead of
// turning into null.
struct TestEvent {
  std::optional<std::int64_t> id;
  Platform platform;
  std::int64_t timestamp_ms;
  EventType event_type;
  std::string username, display_name;
  std::uint32_t amount;
  std::optional<std::string> message;
  SubPlan sub_plan;
};
// metadata is a JSON value and not a text, so it is nested in the output, unlike the metadata of a
// stored clip.
struct TestExtracted {
  std::string path;
  double duration;
  std::uint64_t size;
  TriggerType trigger;
  std::string recording_path;
  double start_seconds, end_seconds;
  std::optional<json> metadata;
};

TEST(LivePayloads, ObsStatusLeavesOutUnreportedCanvas) {
  ObsStatus s;
  // Two ways of being unset meet here: the scene is written as null, but the canvas members are
  // missing until they hold a value.
  EXPECT_EQ(dump(to_json(s)), R"({"connected":false,"is_recording":false,"is_streaming":false,"current_scene":null})");
  s.connected = s.is_recording = true;
  s.current_scene = "Main";
  s.canvas_width = 1920;
  s.canvas_height = 1080;
  EXPECT_EQ(dump(to_json(s)), R"({"connected":true,"is_recording":true,"is_streaming":false,"current_scene":"Main",)"
                              R"("canvas_width":1920,"canvas_height":1080})");
}

TEST(LivePayloads, StreamStatsHasFourPlatformsAndSupportersOnlyWhenPresent) {
  TestPlatformStats empty;
  // By position: 10 viewers, 3 followers, live, a peak of 12, 40 messages, no likes and one
  // supporter.
  TestPlatformStats twitch{10, 3, true, 12, 40, 0, {{"a", "A", 5}}};
  const std::string empty_text =
      R"({"viewers":0,"followers":0,"is_live":false,"peak_viewers":0,"message_count":0,"likes":0})";
  // The four arguments are twitch, youtube, kick and tiktok in that order, which is also the order
  // of the members. As they can share one type, the compiler would not notice a swap, so twitch
  // alone carries values.
  EXPECT_EQ(dump(stream_stats_json(twitch, empty, empty, empty)),
            R"({"twitch":{"viewers":10,"followers":3,"is_live":true,"peak_viewers":12,"message_count":40,"likes":0,)"
            R"("top_supporters":[{"username":"a","display_name":"A","action_count":5}]},"youtube":)" +
                empty_text + R"(,"kick":)" + empty_text + R"(,"tiktok":)" + empty_text + "}");
}

TEST(LivePayloads, DetectorReadingsUseSinglePrecisionForms) {
  // A NaN score becomes null while the other readings keep their short float forms; 0.7f is
  // written 0.7.
  TestHype h{std::nanf(""), 0.7f, 0.05f, 1.0f, 0.1f, 4, 9, "PogChamp"};
  EXPECT_EQ(dump(hype_metrics_json(h)),
            R"({"hype_score":null,"velocity_factor":0.7,"emote_factor":0.05,"diversity_factor":1.0,)"
            R"("similarity_ratio":0.1,"unique_users":4,"total_messages":9,"top_emote":"PogChamp"})");
  EXPECT_EQ(dump(audio_energy_json(TestEnergy{0.3f, 0.1f, 3.0f})),
            R"({"current_energy":0.3,"baseline_energy":0.1,"spike_ratio":3.0})");
  // The rates and the uptime are doubles, so an uptime of 0 shows as 0.0, while zero clips is a
  // plain 0.
  EXPECT_EQ(dump(clip_engine_status_json(TestEngineStatus{std::nullopt, 0, 0, 1.5, 0.25, false, 2, 3})),
            R"({"active_recording":null,"session_uptime_s":0.0,"clips_created":0,"chat_rate":1.5,"baseline_rate":0.25,)"
            R"("is_live":false,"cuts_running":2,"cuts_waiting":3})");
}

TEST(LivePayloads, ChatBatchesEventsAndClipResults) {
  std::vector<TestChat> batch{{Platform::Kick, 1700000000123, "u", "U", "hi", false, true, std::nullopt,
                               std::string("e1"), std::nullopt, std::string("m-1")}};
  // A batch goes out as an array even for one message, and an empty batch as an empty array. Unset
  // texts are null here, not left out.
  EXPECT_EQ(serialize_chat_message(batch),
            R"([{"platform":"kick","timestamp":1700000000123,"username":"u","display_name":"U","message":"hi",)"
            R"("is_mod":false,"is_sub":true,"badges":null,"emotes":"e1","color":null,"message_id":"m-1"}])");
  EXPECT_EQ(serialize_chat_message(std::vector<TestChat>{}), "[]");

  TestEvent e{std::nullopt, Platform::Twitch, 5, EventType::GiftSubBomb, "g", "G", 10, std::nullopt, SubPlan::Tier1};
  // Everything after the optional id. With an id of 77 the text must be the same but for one
  // member put in front.
  const std::string rest = R"("platform":"twitch","timestamp_ms":5,"event_type":"gift_sub_bomb","username":"g",)"
                           R"("display_name":"G","amount":10,"message":null,"sub_plan":"Tier1"})";
  EXPECT_EQ(serialize_platform_event(e), "{" + rest);
  e.id = 77;
  EXPECT_EQ(serialize_platform_event(e), R"({"id":77,)" + rest);

  TestExtracted x{"/clips/c.mp4", 30, 1234, TriggerType::Manual, "/rec/r.mkv", 10, 40, std::nullopt};
  EXPECT_EQ(serialize_clip_result(x),
            R"({"path":"/clips/c.mp4","duration":30.0,"size":1234,"trigger":"manual",)"
            R"("recording_path":"/rec/r.mkv","start_seconds":10.0,"end_seconds":40.0,"metadata":null})");
  x.metadata = json::parse(R"({"reason":"x","n":[1,2.5]})");
  // The members come out sorted, n before reason, since the plain json type does not keep the
  // order of the text. The second closing brace shows that metadata is the last member.
  EXPECT_NE(serialize_clip_result(x).find(R"("metadata":{"n":[1,2.5],"reason":"x"}})"), std::string::npos);
}

TEST(LivePayloads, FirstItemWithExcerpt) {
  auto items =
      json::parse(R"(["x", {"excerpt":""}, {"excerpt":5}, {"Excerpt":"no"}, {"excerpt":"yes"}, {"excerpt":"later"}])");
  // Index 4 is the first object whose excerpt is a text with something in it. The items before it
  // are a bare string, an empty excerpt, a number and a key with a capital letter. The answer is a
  // position in the original array, skipped items included.
  EXPECT_EQ(first_item_with_excerpt(items), 4u);
  EXPECT_FALSE(first_item_with_excerpt(json::parse(R"(["a","b"])")));
  EXPECT_FALSE(first_item_with_excerpt(json::array()));
}

// ---------------------------------------------------------------------------
// Subtitle style and censor entries

TEST(SubtitleStyleText, MissingOrWrongKindsTakeTheDefaults) {
  // An object without members is a valid style made of defaults alone. The second subtitle
  // position has no default and stays unset.
  auto s = deserialize_subtitle_style("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->font, "Arial Black");
  EXPECT_EQ(s->font_size, 48u);
  EXPECT_EQ(s->color, "#FFFFFF");
  EXPECT_EQ(s->outline_width, 3u);
  EXPECT_FALSE(s->shadow);
  EXPECT_FALSE(s->karaoke);
  EXPECT_EQ(s->sub_y, 0.75);
  EXPECT_EQ(s->words_per_line, 4u);
  EXPECT_EQ(s->bg_opacity, 0.5);
  EXPECT_FALSE(s->sub2_x);
  EXPECT_FALSE(s->sub2_y);

  // Values that are given replace their defaults one by one; shadow and bg_color are not mentioned
  // and keep theirs.
  auto d = deserialize_subtitle_style(
      R"({"font":"Bangers","font_size":72,"color":"#FFFFFF","outline_color":"#000000","outline_width":4,"karaoke":true,)"
      R"("karaoke_color":"#FFD700","sub_y":0.85,"words_per_line":5})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->font, "Bangers");
  EXPECT_EQ(d->font_size, 72u);
  EXPECT_EQ(d->outline_width, 4u);
  EXPECT_TRUE(d->karaoke);
  EXPECT_EQ(d->sub_y, 0.85);
  EXPECT_EQ(d->words_per_line, 5u);
  EXPECT_FALSE(d->shadow);
  EXPECT_EQ(d->bg_color, "#000000");

  // Each case looks at the members it is about through its own check, because the rest of the
  // style is at its defaults.
  struct Case {
    const char* text;
    std::function<bool(const SubtitleStyle&)> check;
  };
  // size_pt is used when font_size is missing or is no number, and font_size wins when both are
  // usable. Numbers are cut toward zero and held to the 32-bit range: 2.7 gives 2, -5 gives 0 and
  // 99999999999 gives 4294967295. A number is not taken as a boolean. A repeated key keeps its
  // last value, where the strict body readers refuse it.
  const Case cases[] = {
      {R"({"size_pt":60})", [](const SubtitleStyle& s) { return s.font_size == 60; }},
      {R"({"size_pt":60,"font_size":50})", [](const SubtitleStyle& s) { return s.font_size == 50; }},
      {R"({"font_size":"72"})", [](const SubtitleStyle& s) { return s.font_size == 48; }},
      {R"({"font_size":"72","size_pt":61})", [](const SubtitleStyle& s) { return s.font_size == 61; }},
      {R"({"position_y":0.9})", [](const SubtitleStyle& s) { return s.sub_y == 0.9; }},
      {R"({"words_per_line":2.7})", [](const SubtitleStyle& s) { return s.words_per_line == 2; }},
      {R"({"words_per_line":-3})", [](const SubtitleStyle& s) { return s.words_per_line == 0; }},
      {R"({"font_size":47.9})", [](const SubtitleStyle& s) { return s.font_size == 47; }},
      {R"({"font_size":-5})", [](const SubtitleStyle& s) { return s.font_size == 0; }},
      {R"({"font_size":99999999999})", [](const SubtitleStyle& s) { return s.font_size == 4294967295u; }},
      {R"({"shadow":1})", [](const SubtitleStyle& s) { return !s.shadow; }},
      {R"({"shadow":true,"bg_enabled":true})", [](const SubtitleStyle& s) { return s.shadow && s.bg_enabled; }},
      {R"({"font":""})", [](const SubtitleStyle& s) { return s.font.empty(); }},
      {R"({"font":"A","font":"B"})", [](const SubtitleStyle& s) { return s.font == "B"; }},
      {R"({"sub2_x":0.25,"sub2_y":1})", [](const SubtitleStyle& s) { return s.sub2_x == 0.25 && s.sub2_y == 1.0; }},
  };
  for (const auto& c : cases) {
    auto r = deserialize_subtitle_style(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_TRUE(c.check(*r)) << c.text;
  }
  // Leniency stops at the outer shape: the text must be one whole JSON object with nothing after
  // it.
  for (const char* bad : {"[]", "null", "", "{} x", "not json", "{\"font\":"})
    EXPECT_FALSE(deserialize_subtitle_style(bad)) << bad;
}

TEST(CensorText, WritesCompactlyAndReadsBack) {
  std::vector<CensorEntry> entries{{"da\"mn", "d**n", true}, {"heck", "", false}};
  std::string text = serialize_censor_entries(entries);
  EXPECT_EQ(text,
            R"([{"word":"da\"mn","replacement":"d**n","bleep":true},{"word":"heck","replacement":"","bleep":false}])");
  auto back = deserialize_censor_entry(text);
  ASSERT_TRUE(back) << back.error().message;
  // The quote inside the first word shows that escaping and unescaping cancel out.
  EXPECT_EQ(*back, entries);
  EXPECT_EQ(serialize_censor_entries({}), "[]");
  auto empty = deserialize_censor_entry(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An entry may also be an array in field order: word, replacement, bleep. Both forms can mix in
  // one list, and an unknown member such as note is skipped.
  auto arrays = deserialize_censor_entry(R"([["a","b",true],{"word":"c","replacement":"d","bleep":false,"note":1}])");
  ASSERT_TRUE(arrays) << arrays.error().message;
  EXPECT_EQ(arrays->size(), 2u);
  EXPECT_EQ((*arrays)[1].word, "c");
}

// ---------------------------------------------------------------------------
// Strict readers

struct BadBody {
  const char* text;
  const char* message;  // the whole message
  ReadError::Kind kind;
};

// T must be named by the caller, as nothing in the arguments tells it. An accepted text ends this
// helper at once, so the later cases of that table are not run, but the calling test goes on with
// its next table.
template <class T>
void expect_refused(const std::vector<BadBody>& cases) {
  for (const auto& c : cases) {
    auto r = read_json<T>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

// Data means well-formed JSON that does not fit the type, Syntax means text that breaks the
// grammar. An array with too many elements counts as Syntax, because the reader wants the closing
// bracket at that place.
constexpr auto Data = ReadError::Kind::Data;
constexpr auto Syntax = ReadError::Kind::Syntax;

TEST(RequestReaders, CensorEntryTexts) {
  // For a missing field or a short array the column is the last byte before the closing mark: the
  // entry without bleep ends its "b" at column 30. A duplicate is reported at the end of the
  // second key, here column 19, before its value is read.
  expect_refused<std::vector<CensorEntry>>({
      {R"([{"word":"a","replacement":"b"}])", "missing field `bleep` at line 1 column 30", Data},
      {R"([{"word":"a","word":"b"}])", "duplicate field `word` at line 1 column 19", Data},
      {R"([["a","b"]])", "invalid length 2, expected struct CensorEntry with 3 elements at line 1 column 9", Data},
      {R"([["a","b",true,1]])", "trailing characters at line 1 column 16", Syntax},
      {R"([{"word":"a","replacement":"b","bleep":1}])", "invalid type: integer, expected a boolean at line 1 column 40",
       Data},
      {R"([] x)", "trailing characters at line 1 column 4", Syntax},
  });
  for (const char* bad : {"", "{}", "\"[]\"", "null"}) {
    auto r = deserialize_censor_entry(bad);
    EXPECT_FALSE(r) << bad;
  }
  // A map is refused at its opening brace before anything is consumed, hence column 0.
  EXPECT_EQ(deserialize_censor_entry("{}").error().message,
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(RequestReaders, BodiesRefuseDuplicatesWrongTypesAndMissingFields) {
  // Reading stops at the first problem, so the object without members names input_name alone
  // although the other fields are missing too.
  expect_refused<UpdateAudioRuleBody>({
      {R"({"input_name":"Mic","spike_threshold":2.5,"min_energy":0.1,"baseline_window_s":60,"cooldown_s":30,)"
       R"("enabled":true,"clip_pre_s":10})",
       "missing field `clip_post_s` at line 1 column 128", Data},
      {"{}", "missing field `input_name` at line 1 column 1", Data},
  });
  // A body may also be an array in field order, but then it needs all eight values. With seven the
  // column is 31, the end of the last one; a ninth is reported where it stands, at column 38. 30.0
  // is no i64 even though it is whole.
  expect_refused<UpdateChatAnalysisConfigBody>({
      {R"({"cooldown_s":30.0})", "invalid type: floating point, expected i64 at line 1 column 18", Data},
      {"[30, 10, 0.7, 30, 0.6, true, 20]",
       "invalid length 7, expected struct UpdateChatAnalysisConfigBody with 8 elements at line 1 column 31", Data},
      {"[30, 10, 0.7, 30, 0.6, true, 20, 10, 1]", "trailing characters at line 1 column 38", Syntax},
  });
  // Type and value are told apart: 3e1 has the wrong type although it equals 30, while
  // 9223372036854775808 is an integer one past the i64 limit and so a wrong value. For broken
  // grammar the column is the offending byte, such as the brace at 17 after the trailing comma.
  expect_refused<UpdateKeywordRuleBody>({
      {R"({"enabled": 1})", "invalid type: integer, expected a boolean at line 1 column 13", Data},
      {R"({"min_count": "5"})", "invalid type: string, expected i64 at line 1 column 17", Data},
      {R"({"min_count": 2.5})", "invalid type: floating point, expected i64 at line 1 column 17", Data},
      {R"({"min_count": 9223372036854775808})", "invalid value: integer, expected i64 at line 1 column 33", Data},
      {R"({"min_count": 3e1})", "invalid type: floating point, expected i64 at line 1 column 17", Data},
      {R"({"pattern": "a", "pattern": "b"})", "duplicate field `pattern` at line 1 column 26", Data},
      {R"({"pattern": })", "expected value at line 1 column 13", Syntax},
      {R"({"pattern": "a",})", "trailing comma at line 1 column 17", Syntax},
      {"\"text\"", "invalid type: string, expected struct UpdateKeywordRuleBody at line 1 column 6", Data},
      {"", "EOF while parsing a value at line 1 column 0", Syntax},
      {"{} {}", "trailing characters at line 1 column 4", Syntax},
  });
  // The wire name is messageId, although the member of the struct is message_id. The snake case
  // key is unknown and skipped, so the field then counts as missing.
  expect_refused<DeleteMessageBody>({
      {R"({"message_id":"x"})", "missing field `messageId` at line 1 column 17", Data},
  });
  // For u32 a negative number is a wrong value and a fraction a wrong type. 4294967296 is 2^32,
  // the first integer that no longer fits.
  expect_refused<TimeoutUserBody>({
      {R"({"username":"u","duration":-5})", "invalid value: integer, expected u32 at line 1 column 29", Data},
      {R"({"username":"u","duration":2.5})", "invalid type: floating point, expected u32 at line 1 column 30", Data},
      {R"({"username":"u","duration":4294967296})", "invalid value: integer, expected u32 at line 1 column 37", Data},
  });
  // This field is not optional, so null is an error here and does not mean unset.
  expect_refused<UpdateConfigBody>({
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15", Data},
  });
  // hashtags is required for each platform. A fault deep inside is reported with its position in
  // the whole body, not in the nested object.
  expect_refused<PublishReelRequest>({
      {R"({"platforms":{"youtube":{"title":"t"}}})", "missing field `hashtags` at line 1 column 36", Data},
      {R"({"platforms":{"youtube":{"hashtags":["a",1]}}})",
       "invalid type: integer, expected a string at line 1 column 42", Data},
      {R"({"thumbnail_time":1})", "missing field `platforms` at line 1 column 19", Data},
      {R"({"platforms":{"x":{"hashtags":[],"title":5}}})",
       "invalid type: integer, expected a string at line 1 column 42", Data},
      {R"({"platforms":{"x":["t","d","x",[]]}})",
       "invalid length 4, expected struct PlatformContent with 5 elements at line 1 column 33", Data},
  });
  // With a single field the array form is a list of one, and a second element is refused at column
  // 9, where it starts.
  expect_refused<GenerateParams>({
      {R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20", Data},
      {"[]", "invalid length 0, expected struct GenerateParams with 1 element at line 1 column 1", Data},
      {R"(["tiny","base"])", "trailing characters at line 1 column 9", Syntax},
  });
}

TEST(RequestReaders, BodiesReadTheirValues) {
  // Unknown members are skipped whatever they contain, nested values included. Fields that are not
  // given stay unset, which lets a caller tell them from a value of false.
  auto keyword = read_json<UpdateKeywordRuleBody>(R"({"enabled":false,"extra":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(keyword) << keyword.error().message;
  EXPECT_EQ(keyword->enabled, false);
  EXPECT_FALSE(keyword->pattern);
  EXPECT_FALSE(keyword->min_count);

  // For an optional field null reads the same as leaving it out, while an empty text is a value of
  // its own.
  auto clip = read_json<UpdateClipBody>(R"({"status":null,"starred":true,"label":""})");
  ASSERT_TRUE(clip);
  EXPECT_FALSE(clip->status);
  EXPECT_EQ(clip->starred, true);
  EXPECT_EQ(clip->label, "");

  // The third value is an integer and is accepted for a double field. The reverse, 30.0 for an
  // integer field, is refused.
  auto analysis = read_json<UpdateChatAnalysisConfigBody>("[30, 10, 1, 30, 0.6, true, 20, 10]");
  ASSERT_TRUE(analysis) << analysis.error().message;
  EXPECT_EQ(analysis->hype_trigger_threshold, 1.0);
  EXPECT_EQ(analysis->clip_post_s, 10);

  auto transcriber = read_json<UpdateTranscriberConfigBody>(R"({"silence_threshold":-40,"audio_source":""})");
  ASSERT_TRUE(transcriber);
  EXPECT_EQ(transcriber->silence_threshold, -40.0);

  // Platforms keep the order of the text, which is why the first entry can be checked by index. A
  // null thumbnail time is unset.
  auto publish = read_json<PublishReelRequest>(
      R"({"platforms":{"youtube":{"title":"T","hashtags":["a"],"visibility":"public"},"tiktok":{"hashtags":[],"text":"hey"}},"thumbnail_time":null})");
  ASSERT_TRUE(publish) << publish.error().message;
  ASSERT_EQ(publish->platforms.size(), 2u);
  EXPECT_EQ(publish->platforms.entries[0].first, "youtube");
  EXPECT_EQ(publish->platforms.find("tiktok")->text, "hey");
  EXPECT_FALSE(publish->thumbnail_time);

  auto range = read_json<TriggerClipRangeBody>(R"({"start":1,"end":2.5,"label":"x"})");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->start, 1.0);
  auto ids = read_json<ReviewBatchBody>(R"({"ids":[3,1,3,-7]})");
  // The reader keeps order, repeats and negative ids as sent; it does not check that they make
  // sense, so that is left to the code using them.
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ids, (std::vector<std::int64_t>{3, 1, 3, -7}));
  auto del = read_json<DeleteMessageBody>(R"({"messageId":"abc"})");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->message_id, "abc");
  // A body of one field can be sent as a list of one, without the key.
  auto prefetch = read_json<PrefetchModelBody>(R"(["tiny"])");
  ASSERT_TRUE(prefetch);
  EXPECT_EQ(prefetch->model, "tiny");
  auto gen = read_json<GenerateContentRequest>(R"({"platforms":["youtube"]})");
  ASSERT_TRUE(gen);
  // A missing force reads as false, so regenerating has to be asked for.
  EXPECT_FALSE(gen->force);
  // Two layers are checked: the read itself succeeds, and what it gives is an empty optional.
  // Testing the outer one alone would not show whether parameters came.
  auto none = read_json<std::optional<GenerateParams>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // cookies has a default when it is missing, but it is not optional, so an explicit null is
  // refused further down.
  auto sign = read_json<SignResponse>(R"({"ws_url":"wss://x"})");
  ASSERT_TRUE(sign);
  EXPECT_EQ(sign->cookies, "");
  EXPECT_FALSE(read_json<SignResponse>(R"({"cookies":null})"));
  auto ai = read_json<RelayAiResponse>(R"({"content":"hi","usage":{"prompt_tokens":3,"completion_tokens":null}})");
  ASSERT_TRUE(ai);
  // The counts are optional one by one: a usage with a null completion count still gives its
  // prompt count.
  EXPECT_EQ(ai->usage->prompt_tokens, 3);
  EXPECT_FALSE(ai->usage->completion_tokens);
  // White space around the object is allowed, even a final newline, while other text after the
  // value would be refused.
  auto verdict = read_json<ClipVerdict>(
      " {\"clip\":true,\"confidence\":0.8,\"reason\":\"r\",\"start_seconds_ago\":20,\"duration_seconds\":45.5}\n");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->start_seconds_ago, 20.0);
  // The first field after clip is named, at column 12, which is the last letter of true.
  EXPECT_EQ(read_json<ClipVerdict>(R"({"clip":true})").error().message,
            "missing field `confidence` at line 1 column 12");
  auto unicode = read_json<AddNoteBody>(R"({"label":"caf\u00e9 \ud83c\udf89 \"q\""})");
  ASSERT_TRUE(unicode);
  EXPECT_EQ(unicode->label, "caf\xC3\xA9 \xF0\x9F\x8E\x89 \"q\"");
}

TEST(RequestReaders, ErrorsNameTheirLine) {
  auto r = read_json<UpdateShoutoutDetectionBody>("{\n  \"enabled\": true,\n  \"batch_interval_s\": 60.0\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: floating point, expected i64 at line 3 column 26");
}

TEST(RequestReaders, GeneratedContentAndEntities) {
  // A repeated platform replaces the earlier content but keeps its first place, so youtube holds
  // the later text and still leads. The array for x has three of four values, which is enough
  // because hashtags may be missing at the end.
  auto content = deserialize_platform_generated_content(
      R"({"youtube":{},"tiktok":{"title":"t","hashtags":["a","b"]},"x":["t","d",null],"youtube":{"text":"later"}})");
  ASSERT_TRUE(content) << content.error().message;
  ASSERT_EQ(content->size(), 3u);
  EXPECT_EQ(content->find("youtube")->text, "later");
  EXPECT_TRUE(content->find("x")->hashtags.empty());
  EXPECT_EQ(dump(to_json(*content)), R"({"youtube":{"title":null,"description":null,"text":"later","hashtags":[]},)"
                                     R"("tiktok":{"title":"t","description":null,"text":null,"hashtags":["a","b"]},)"
                                     R"("x":{"title":"t","description":"d","text":null,"hashtags":[]}})");
  auto empty = deserialize_platform_generated_content(R"({"y":{}})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->find("y")->title);
  // Two values are too few, as just the last one can be left out.
  auto short_array = deserialize_platform_generated_content(R"({"y":["t","d"]})");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct PlatformGeneratedContent with 4 elements"), std::string::npos);

  // This reader works on a parsed tree and not on text. An offset of -1 passes, since the range is
  // not checked here, and the unknown x is skipped.
  auto ok = deserialize_stt_entity(
      json::parse(R"({"text":"Paris","entity_type":"city","start_char":-1,"end_char":5,"x":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->start_char, -1);
  auto arr = deserialize_stt_entity(json::parse(R"(["a","b",1,2])"));
  ASSERT_TRUE(arr);
  // A tree has no positions, so these messages end without line and column. Too many elements are
  // a length error here, where the text reader reports trailing characters.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"text":"a","entity_type":"b","start_char":3.0,"end_char":4})", "invalid type: floating point, expected i64"},
      {R"({"text":"a","entity_type":"b","start_char":9223372036854775808,"end_char":4})",
       "invalid value: integer, expected i64"},
      {R"(["a","b",1])", "invalid length 3, expected struct Entity with 4 elements"},
      {R"(["a","b",1,2,3])", "invalid length 5, expected fewer elements in array"},
      {R"("a")", "invalid type: string, expected struct Entity"},
      {"null", "invalid type: null, expected struct Entity"},
      {R"({"text":"a"})", "missing field `entity_type`"},
  };
  for (auto [text, message] : bad) {
    auto r = deserialize_stt_entity(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(QueryReaders, TypedKeysDuplicatesAndUnknownKeys) {
  // Values are decoded before they are typed: + becomes a space, %20 a space and %3A a colon. A
  // key such as _ does not fail the read.
  auto q = read_query<ClipSearchQuery>(
      "q=big+play&status=&starred=true&stream_id=-3&page=2&per_page=10&min_duration=1.5"
      "&_=12345&sort_order=oldest&date_from=2024-01-01%2000%3A00%3A00");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->q, "big play");
  // A key with nothing after the equals sign is present and holds an empty text, unlike encoding
  // below, which was not sent and stays unset.
  EXPECT_EQ(q->status, "");
  EXPECT_EQ(q->starred, true);
  EXPECT_EQ(q->stream_id, -3);
  EXPECT_EQ(q->page, 2u);
  EXPECT_EQ(q->min_duration, 1.5);
  EXPECT_EQ(q->date_from, "2024-01-01 00:00:00");
  EXPECT_FALSE(q->encoding);

  auto none = read_query<ChatHistoryQuery>("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->limit);
  // stream_id is a text in this query, so that current is accepted; in the clip search it is a
  // number.
  auto chat = read_query<ChatHistoryQuery>("limit=5&stream_id=current&search=");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->limit, 5);
  EXPECT_EQ(chat->stream_id, "current");
  EXPECT_EQ(chat->search, "");

  // The messages for bad numbers do not name the key. An integer with a decimal point fails on the
  // point as an invalid digit, and a number beyond 64 bits gets a message of its own.
  const std::pair<const char*, const char*> bad[] = {
      {"limit=1&limit=2", "duplicate field `limit`"},
      {"limit=abc", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"limit=99999999999999999999", "number too large to fit in target type"},
      {"offset=1.5", "invalid digit found in string"},
  };
  for (auto [text, message] : bad) {
    auto r = read_query<ChatHistoryQuery>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // The words true and false are required here; 1 does not count as true.
  EXPECT_EQ(read_query<ClipSearchQuery>("starred=1").error().message, "provided string was not `true` or `false`");
  // page is unsigned, so the minus sign itself is the invalid digit, while the signed stream_id
  // above took -3.
  EXPECT_EQ(read_query<ClipSearchQuery>("page=-1").error().message, "invalid digit found in string");
  EXPECT_EQ(read_query<ClipSearchQuery>("min_duration=x").error().message, "invalid float literal");
  EXPECT_EQ(read_query<OAuthCallbackQuery>("state=a&state=b").error().message, "duplicate field `state`");
  // The unlisted scope does not stop the read, and %2F is decoded to a slash in the code.
  auto oauth = read_query<OAuthCallbackQuery>("code=c%2Fd&state=s&scope=x");
  ASSERT_TRUE(oauth);
  EXPECT_EQ(oauth->code, "c/d");
}

}  // namespace
}  // namespace vantorel::test
