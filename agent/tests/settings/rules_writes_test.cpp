// The writes of the rule and settings tables over real HTTP: creates with
// their defaults, deletes, the three update forms (full, merge, field by
// field) with their not-found answers, the shout-out clamps, and the body
// refusals that leave the row untouched.
#include <gtest/gtest.h>

#include "rules_rig.hpp"

namespace vantorel::test {
namespace {

using rules_rig::RulesRig;

// Checks a write twice, first by the HTTP reply and then by reading the table through a separate
// database connection, so a wrong reply and a wrong row show up independently. The create and
// delete tests send a sequence of requests to one rig, so their ids and row counts depend on the
// requests before them. Most update tests are tables of UpdateCase entries handed to
// run_update_cases, which starts a new server for each entry, so those entries do not affect one
// another. The expected strings lean on the seeded rows, so a change to the seed data shifts many
// of them at once.
constexpr const char* kOk = R"({"ok":true})";

// Eight keyword rules are seeded, so the three accepted creates here get ids 9, 10 and 11. The
// order of the requests matters, because the later queries name those ids.
TEST(RuleCreates, KeywordRulesTakeTheTableDefaultsAndNoValidation) {
  RulesRig rig;
  auto r = rig.call("POST", "/api/keyword-rules", R"({"pattern":"pog"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"id":9})");
  auto list = rig.get("/api/keyword-rules");
  ASSERT_EQ(list.size(), 9u);
  // The list is parsed as ordered JSON, so comparing the dump pins the order of the keys as well
  // as their values. It also shows the flags coming back as true and false, although the table
  // holds them as 0 and 1.
  EXPECT_EQ(list[8].dump(), R"({"id":9,"pattern":"pog","case_sensitive":false,"min_count":5,"window_seconds":10,)"
                            R"("source":"both","enabled":true})");

  // Nulls are the defaults; zero, negative, empty and odd values are stored as sent.
  r = rig.call("POST", "/api/keyword-rules",
               R"({"pattern":"","case_sensitive":true,"min_count":null,"window_seconds":-3,"source":"Chat","x":1})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Read left to right: the empty pattern leaves nothing before the first bar, the flag true is 1,
  // the null min_count became 5, -3 and "Chat" are as sent, and enabled took its default 1. The
  // unknown key "x" did not cause a refusal.
  EXPECT_EQ(rig.text("SELECT pattern || '|' || case_sensitive || '|' || min_count || '|' || window_seconds || '|' || "
                     "source || '|' || enabled FROM keyword_rules WHERE id = 10"),
            "|1|5|-3|Chat|1");
  r = rig.call("POST", "/api/keyword-rules", R"({"pattern":"a","min_count":0})");
  // A zero must stay distinct from an absent or null value: those become 5, while an explicit 0 is
  // stored as 0.
  EXPECT_EQ(rig.text("SELECT min_count FROM keyword_rules WHERE id = 11"), "0");

  // Refused bodies store nothing.
  struct Refusal {
    // Well-formed JSON of the wrong shape expects 422: a fraction for an integer, a missing
    // pattern, a repeated key, a number for a flag. The last body is cut off and is not JSON at
    // all, so it expects 400.
    const char* body;
    unsigned status;
  } refusals[] = {
      {R"({"pattern":"a","min_count":2.5})", 422},
      {R"({"min_count":2})", 422},
      {R"({"pattern":"a","pattern":"b"})", 422},
      {R"({"pattern":"a","case_sensitive":1})", 422},
      {R"({"pattern":)", 400},
  };
  for (const auto& f : refusals) {
    auto no = rig.call("POST", "/api/keyword-rules", f.body);
    EXPECT_EQ(no.status, f.status) << f.body << ": " << no.body;
  }
  // The eight seeded rules plus the three accepted creates make 11, so none of the five refused
  // bodies left a row behind.
  EXPECT_EQ(rig.text("SELECT COUNT(*) FROM keyword_rules"), "11");
}

// Two catch phrases and five voice commands are seeded, which is why the first created ids are 3
// and 6. The deletes at the end rely on the rows created earlier in this test.
TEST(RuleCreates, CatchPhrasesAndVoiceCommandsAndTheirDeletes) {
  RulesRig rig;
  auto r = rig.call("POST", "/api/catch-phrases", R"({"phrase":""})");
  EXPECT_EQ(r.body, R"({"id":3})");
  // quote() makes the stored value visible: an empty string prints as two single quotes, whereas a
  // NULL would print as the word NULL. The trailing 1 is the default of enabled.
  EXPECT_EQ(rig.text("SELECT quote(phrase) || enabled FROM catch_phrases WHERE id = 3"), "''1");
  EXPECT_EQ(rig.call("POST", "/api/catch-phrases", R"({"words":"x"})").status, 422u);

  // A second "clip it" is allowed; a null action is "clip"; any action text is kept.
  EXPECT_EQ(rig.call("POST", "/api/voice-commands", R"({"phrase":"clip it"})").body, R"({"id":6})");
  EXPECT_EQ(rig.call("POST", "/api/voice-commands", R"({"phrase":"x","action":null})").body, R"({"id":7})");
  EXPECT_EQ(rig.call("POST", "/api/voice-commands", R"({"phrase":"","action":"Clip"})").body, R"({"id":8})");
  // A body may also be a JSON array, whose values fill the fields by position: phrase first, then
  // action.
  EXPECT_EQ(rig.call("POST", "/api/voice-commands", R"(["mark it","note"])").body, R"({"id":9})");
  EXPECT_EQ(rig.call("POST", "/api/voice-commands", R"({"action":"note"})").status, 422u);
  // The filter id > 5 skips the seeded commands and leaves the four created here. The third entry
  // starts with a colon because its phrase is empty, and its "Clip" keeps its capital letter.
  EXPECT_EQ(rig.text("SELECT group_concat(phrase || ':' || action || ':' || enabled, ',') FROM "
                     "(SELECT * FROM voice_commands WHERE id > 5 ORDER BY id)"),
            "clip it:clip:1,x:clip:1,:Clip:1,mark it:note:1");

  // Deletes answer ok whether or not the row was there.
  for (const char* target : {"/api/catch-phrases/3", "/api/catch-phrases/3", "/api/voice-commands/6",
                             "/api/voice-commands/999", "/api/keyword-rules/1", "/api/keyword-rules/1"}) {
    // Two targets appear twice, so the second request meets a row that is already gone, and 999
    // was never there. All of them must give the same reply.
    auto d = rig.call("DELETE", target);
    EXPECT_EQ(d.status, 200u) << target;
    EXPECT_EQ(d.body, kOk) << target;
  }
  EXPECT_EQ(rig.text("SELECT COUNT(*) FROM catch_phrases"), "2");
  // Five seeded commands plus four created, less number 6, leaves 8; the delete of 999 removed
  // nothing.
  EXPECT_EQ(rig.text("SELECT COUNT(*) FROM voice_commands"), "8");
  EXPECT_EQ(rig.text("SELECT COUNT(*) FROM keyword_rules WHERE id = 1"), "0");
  // An id that is not a number is refused with 400, unlike a numeric id without a row, which
  // answers ok.
  EXPECT_EQ(rig.call("DELETE", "/api/voice-commands/abc").status, 400u);
}

// One request on a seeded database, and what the table holds after it.
struct UpdateCase {
  // Put into the failure trace, so a failed check tells which entry it came from.
  const char* name;
  // Must not be a null pointer, because its first character is read to tell whether there is
  // anything to run.
  const char* setup;  // run before the request ("" for none)
  const char* target;
  const char* body;
  unsigned status;
  // Compared in full for 200 and 404. For other statuses it is a prefix, since the rest of the
  // text may carry parser detail that the test does not pin.
  const char* reply;  // the whole reply body, or its start for the refusals
  // Its first column in the first row is what counts, read as text by RulesRig::text. A query that
  // should cover several rows therefore has to join them itself.
  const char* check;  // a query over the table after the request
  const char* holds;
};

// Runs the half-open range from begin to end. The rig is built inside the loop, so each entry gets
// its own server and seeded database, and a row changed by one entry cannot be seen by the next.
void run_update_cases(const UpdateCase* begin, const UpdateCase* end) {
  for (const UpdateCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    RulesRig rig;
    // The setup runs after the server has started, so the route must read the table at request
    // time to see it. The assertion inside exec returns from exec alone: a failed setup is
    // reported, but the request below is still sent.
    if (*c->setup) rig.exec(c->setup);
    auto r = rig.call("PUT", c->target, c->body);
    EXPECT_EQ(r.status, c->status) << r.body;
    if (c->status == 200 || c->status == 404)
      EXPECT_EQ(r.body, c->reply);
    else
      EXPECT_EQ(r.body.rfind(c->reply, 0), 0u) << r.body;
    // Runs for refusals too, which is how an entry proves that a rejected body changed nothing.
    EXPECT_EQ(rig.text(c->check), c->holds);
  }
}

constexpr const char* kAnalysisRow =
    "SELECT window_seconds || '|' || emote_threshold || '|' || hype_trigger_threshold || '|' || cooldown_s || '|' "
    "|| spam_similarity_threshold || '|' || enabled || '|' || clip_pre_s || '|' || clip_post_s FROM "
    "chat_analysis_config";
// Each value differs from the seeded one, so a field the route forgot to write would show up in
// the check. The stored row becomes 12|4|0.5|-5|0.25|0|0|7, with the negative cooldown kept as
// sent.
constexpr const char* kAnalysisBody =
    R"({"window_seconds":12,"emote_threshold":4,"hype_trigger_threshold":0.5,"cooldown_s":-5,)"
    R"("spam_similarity_threshold":0.25,"enabled":false,"clip_pre_s":0,"clip_post_s":7})";
// The threshold is a real column, so an integer 4 in the body comes back as "4.0". The seeded row
// reads 3.0|120|30|20|1|15|10.
constexpr const char* kSpikeRow =
    "SELECT spike_threshold || '|' || baseline_window_s || '|' || cooldown_s || '|' || min_baseline_messages || '|' "
    "|| enabled || '|' || clip_pre_s || '|' || clip_post_s FROM chat_spike_config";
// An empty input_name shows as a leading bar, and a spike_threshold sent as 0 reads back as "0.0".
constexpr const char* kAudioRow =
    "SELECT input_name || '|' || spike_threshold || '|' || min_energy || '|' || baseline_window_s || '|' || "
    "cooldown_s || '|' || enabled || '|' || clip_pre_s || '|' || clip_post_s FROM audio_rules";

// Full replacement needs every field, as an object or as an array in field order. An integer is
// accepted for a real, but 30.0 is refused for an integer. A short array is 422, while one with a
// value too many is 400 with the parse wording. An id without a row still answers 200 and leaves
// the existing row alone. In the accepted array entry the last value, 11 against the seeded 10, is
// what proves the write.
TEST(RuleUpdates, FullReplacementAndItsBodyRules) {
  const UpdateCase cases[] = {
      {"every field", "", "/api/chat-analysis-config/1", kAnalysisBody, 200, kOk, kAnalysisRow,
       "12|4|0.5|-5|0.25|0|0|7"},
      {"array form", "", "/api/chat-analysis-config/1", "[30, 10, 0.7, 30, 0.6, true, 20, 11]", 200, kOk, kAnalysisRow,
       "30|10|0.7|30|0.6|1|20|11"},
      {"an id without a row", "", "/api/chat-analysis-config/2", kAnalysisBody, 200, kOk, kAnalysisRow,
       "30|10|0.7|30|0.6|1|20|10"},
      {"an unknown key is ignored; an integer for a number is a real", "", "/api/chat-spike-config/1",
       R"({"spike_threshold":4,"baseline_window_s":0,"cooldown_s":45,"min_baseline_messages":-1,"enabled":false,)"
       R"("clip_pre_s":15,"clip_post_s":10,"colour":"red"})",
       200, kOk, kSpikeRow, "4.0|0|45|-1|0|15|10"},
      {"audio rule", "", "/api/audio-rules/1",
       R"({"input_name":"","spike_threshold":0,"min_energy":-1.5,"baseline_window_s":-60,"cooldown_s":0,)"
       R"("enabled":true,"clip_pre_s":3,"clip_post_s":2})",
       200, kOk, kAudioRow, "|0.0|-1.5|-60|0|1|3|2"},
      {"a missing field", "", "/api/chat-analysis-config/1",
       R"({"window_seconds":12,"emote_threshold":4,"hype_trigger_threshold":0.5,"cooldown_s":5,)"
       R"("spam_similarity_threshold":0.25,"enabled":false,"clip_pre_s":0})",
       422, "Failed to deserialize the JSON body into the target type", kAnalysisRow, "30|10|0.7|30|0.6|1|20|10"},
      {"a number for a flag", "", "/api/chat-analysis-config/1",
       R"({"window_seconds":12,"emote_threshold":4,"hype_trigger_threshold":0.5,"cooldown_s":5,)"
       R"("spam_similarity_threshold":0.25,"enabled":1,"clip_pre_s":0,"clip_post_s":7})",
       422, "Failed to deserialize the JSON body into the target type", kAnalysisRow, "30|10|0.7|30|0.6|1|20|10"},
      {"a real for an integer", "", "/api/chat-analysis-config/1",
       R"({"window_seconds":12,"emote_threshold":4,"hype_trigger_threshold":0.5,"cooldown_s":30.0,)"
       R"("spam_similarity_threshold":0.25,"enabled":true,"clip_pre_s":0,"clip_post_s":7})",
       422, "Failed to deserialize the JSON body into the target type", kAnalysisRow, "30|10|0.7|30|0.6|1|20|10"},
      {"a key given twice", "", "/api/chat-spike-config/1",
       R"({"spike_threshold":4,"spike_threshold":5,"baseline_window_s":0,"cooldown_s":45,)"
       R"("min_baseline_messages":1,"enabled":false,"clip_pre_s":15,"clip_post_s":10})",
       422, "Failed to deserialize the JSON body into the target type", kSpikeRow, "3.0|120|30|20|1|15|10"},
      {"an array of seven", "", "/api/chat-analysis-config/1", "[30, 10, 0.7, 30, 0.6, true, 20]", 422,
       "Failed to deserialize the JSON body into the target type", kAnalysisRow, "30|10|0.7|30|0.6|1|20|10"},
      {"an array of nine", "", "/api/chat-analysis-config/1", "[30, 10, 0.7, 30, 0.6, true, 20, 11, 1]", 400,
       "Failed to parse the request body as JSON", kAnalysisRow, "30|10|0.7|30|0.6|1|20|10"},
      {"a malformed array", "", "/api/chat-analysis-config/1", "[30, 10,", 400,
       "Failed to parse the request body as JSON", kAnalysisRow, "30|10|0.7|30|0.6|1|20|10"},
      {"a path id of letters", "", "/api/chat-analysis-config/one", kAnalysisBody, 400, "Invalid URL: ", kAnalysisRow,
       "30|10|0.7|30|0.6|1|20|10"},
  };
  run_update_cases(std::begin(cases), std::end(cases));
}

TEST(RuleUpdates, BodyWithoutJsonContentTypeIsRefused) {
  RulesRig rig;
  // The empty content type makes the rig leave the header out altogether. The body is one that the
  // same route accepts when the header is there, so the 415 can only come from the missing type.
  auto r = rig.call("PUT", "/api/chat-analysis-config/1", kAnalysisBody, "");
  EXPECT_EQ(r.status, 415u);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
  // A wrong type is refused like a missing one, even though the body is valid JSON for this route.
  r = rig.call("PUT", "/api/voice-command-config/1", R"({"enabled":false})", "text/plain");
  EXPECT_EQ(r.status, 415u);
  EXPECT_EQ(rig.text(kAnalysisRow), "30|10|0.7|30|0.6|1|20|10");
  EXPECT_EQ(rig.text("SELECT enabled FROM voice_command_config"), "1");
}

// Lists all rows in id order, so a merge that wrote to the wrong row would be seen. One row is
// seeded: 1:15|90|1|20|15.
constexpr const char* kHighlightRows =
    "SELECT group_concat(id || ':' || window_seconds || '|' || cooldown_seconds || '|' || enabled || '|' || "
    "clip_pre_s || '|' || clip_post_s, ',') FROM (SELECT * FROM highlight_rules ORDER BY id)";
// Labels the rows by event_type instead of id, so an update that disturbed the type would show.
// The rows come in id order, and the update to id 3 lands on "raid".
constexpr const char* kEventRows =
    "SELECT group_concat(event_type || ':' || min_amount || '|' || enabled || '|' || clip_pre_s || '|' || "
    "clip_post_s, ',') FROM (SELECT * FROM event_rules ORDER BY id)";
constexpr const char* kSeededEvents =
    "gift_sub_bomb:5|1|15|20,bits:500|1|15|20,raid:50|1|15|20,highlight:1|1|15|20,first_message:1|1|15|20";
// Several columns are joined without bars. In "060|30|111011" the leading 0 is enabled, 60 the
// check interval, 30 the lookback, and the six digits are the flags in query order, with
// toxic_detection_enabled the seeded 0.
constexpr const char* kAnalyzerRow =
    "SELECT enabled || check_interval_s || '|' || lookback_window_s || '|' || auto_notes_enabled || "
    "catch_phrases_enabled || shoutout_enabled || toxic_detection_enabled || suggestions_enabled || "
    "question_detection_enabled FROM analyzer_config";
// The last group has no bars: "1101" is enabled 1, chunk_seconds 10 and cloud_trigger_music 1, so
// storing chunk_seconds 0 gives "101". The audio source goes through quote() so that an empty
// string can be seen.
constexpr const char* kTranscriberRow =
    "SELECT stt_backend || '|' || cloud_diarize || '|' || cloud_num_speakers || '|' || language || '|' || "
    "quote(audio_source) || '|' || silence_threshold || '|' || enabled || chunk_seconds || cloud_trigger_music "
    "FROM transcriber_config";
// Reads rule 2 alone, whose seeded row is CLIP|0|5|10|both|1.
constexpr const char* kKeywordRow =
    "SELECT pattern || '|' || case_sensitive || '|' || min_count || '|' || window_seconds || '|' || source || '|' "
    "|| enabled FROM keyword_rules WHERE id = 2";

// A merge treats a null like a missing field and keeps the stored value. The highlight route takes
// its base from the first row, not from the row of the id: row 5 starts with window 99 and ends
// with 15 after an empty body. Highlight and analyzer answer ok for an id without a row and 404
// for an empty table, whereas event and keyword rules answer 404 with the id in the message. In
// the keyword entry for id 999 the count of 1 is a seeded rule that already has min_count 3.
TEST(RuleUpdates, MergeKeepsWhatTheBodyLeavesOut) {
  const UpdateCase cases[] = {
      {"highlight: only the given field", "", "/api/highlight-rules/1", R"({"clip_pre_s":3,"clip_post_s":null})", 200,
       kOk, kHighlightRows, "1:15|90|1|3|15"},
      {"highlight: the first row's values onto the row of the id",
       "INSERT INTO highlight_rules (id, window_seconds) VALUES (5, 99)", "/api/highlight-rules/5", "{}", 200, kOk,
       kHighlightRows, "1:15|90|1|20|15,5:15|90|1|20|15"},
      {"highlight: an id without a row", "", "/api/highlight-rules/7", R"({"enabled":false})", 200, kOk, kHighlightRows,
       "1:15|90|1|20|15"},
      {"highlight: an empty table", "DELETE FROM highlight_rules", "/api/highlight-rules/1", "{}", 404,
       R"({"error":"not found: highlight rule not found"})", "SELECT COUNT(*) FROM highlight_rules", "0"},
      {"event rule: one field, the type untouched", "", "/api/event-rules/3", R"({"min_amount":10})", 200, kOk,
       kEventRows,
       "gift_sub_bomb:5|1|15|20,bits:500|1|15|20,raid:10|1|15|20,highlight:1|1|15|20,first_message:1|1|15|20"},
      {"event rule: an id without a row", "", "/api/event-rules/999", R"({"min_amount":10})", 404,
       R"({"error":"not found: event rule 999 not found"})", kEventRows, kSeededEvents},
      {"event rule: a string for an integer", "", "/api/event-rules/3", R"({"min_amount":"10"})", 422,
       "Failed to deserialize the JSON body into the target type", kEventRows, kSeededEvents},
      {"catch phrase settings", "", "/api/catch-phrase-config/1", R"({"check_interval_s":120,"lookback_window_s":30})",
       200, kOk, "SELECT enabled || '|' || check_interval_s || '|' || lookback_window_s FROM catch_phrase_config",
       "0|120|30"},
      {"catch phrase settings: an empty table", "DELETE FROM catch_phrase_config", "/api/catch-phrase-config/1", "{}",
       404, R"({"error":"not found: catch phrase config not found"})", "SELECT COUNT(*) FROM catch_phrase_config", "0"},
      {"transcriber: three fields", "", "/api/transcriber-config/1",
       R"({"stt_backend":"elevenlabs","cloud_diarize":true,"cloud_num_speakers":2,"language":null})", 200, kOk,
       kTranscriberRow, "elevenlabs|1|2|en|'default'|-55.0|1101"},
      {"transcriber: stored as sent", "", "/api/transcriber-config/1",
       R"({"audio_source":"","silence_threshold":-40,"chunk_seconds":0})", 200, kOk, kTranscriberRow,
       "local|0|0|en|''|-40.0|101"},
      {"transcriber: a fraction for an integer", "", "/api/transcriber-config/1", R"({"chunk_seconds":7.5})", 422,
       "Failed to deserialize the JSON body into the target type", kTranscriberRow,
       "local|0|0|en|'default'|-55.0|1101"},
      {"transcriber: an array of eighteen", "", "/api/transcriber-config/1",
       "[true,10,-55.0,\"default\",\"local\",\"en\",\"small.en\",\"auto\",true,false,0,\"\",\"\",true,\"\",true,"
       "true,true]",
       422, "Failed to deserialize the JSON body into the target type", kTranscriberRow,
       "local|0|0|en|'default'|-55.0|1101"},
      {"transcriber: an empty table", "DELETE FROM transcriber_config", "/api/transcriber-config/1", "{}", 404,
       R"({"error":"not found: transcriber config not found"})", "SELECT COUNT(*) FROM transcriber_config", "0"},
      {"analyzer: one flag; the question flag keeps its value",
       "UPDATE analyzer_config SET question_detection_enabled = 0", "/api/analyzer-config/1",
       R"({"toxic_detection_enabled":true,"enabled":null})", 200, kOk, kAnalyzerRow, "060|30|111110"},
      {"analyzer: zero intervals stored", "", "/api/analyzer-config/1",
       R"({"check_interval_s":5,"lookback_window_s":0})", 200, kOk, kAnalyzerRow, "05|0|111011"},
      {"analyzer: an id without a row", "", "/api/analyzer-config/4", R"({"enabled":true})", 200, kOk, kAnalyzerRow,
       "060|30|111011"},
      {"analyzer: an empty table", "DELETE FROM analyzer_config", "/api/analyzer-config/1", "{}", 404,
       R"({"error":"not found: analyzer config not found"})", "SELECT COUNT(*) FROM analyzer_config", "0"},
      {"keyword rule: one field", "", "/api/keyword-rules/2", R"({"min_count":3})", 200, kOk, kKeywordRow,
       "CLIP|0|3|10|both|1"},
      {"keyword rule: every field, odd values kept", "", "/api/keyword-rules/2",
       R"({"pattern":"","case_sensitive":true,"min_count":-2,"window_seconds":0,"source":"neither","enabled":false})",
       200, kOk, kKeywordRow, "|1|-2|0|neither|0"},
      {"keyword rule: an id without a row", "", "/api/keyword-rules/999", R"({"min_count":3})", 404,
       R"({"error":"not found: keyword rule 999 not found"})", "SELECT COUNT(*) FROM keyword_rules WHERE min_count = 3",
       "1"},
      {"keyword rule: a number for a flag", "", "/api/keyword-rules/2", R"({"enabled":1})", 422,
       "Failed to deserialize the JSON body into the target type", kKeywordRow, "CLIP|0|5|10|both|1"},
  };
  run_update_cases(std::begin(cases), std::end(cases));
}

// The seeded row reads 0|60|300, which is what the two refused bodies must leave in place.
constexpr const char* kShoutoutRow =
    "SELECT enabled || '|' || batch_interval_s || '|' || lookback_window_s FROM shoutout_detection_config";

// Out-of-range intervals are pulled to the nearest limit and still answered with 200. The batch
// interval stays within 30 to 300, so 10 and -1 become 30 and 301 becomes 300. The lookback stays
// within 60 to 1800, so 59 becomes 60, 61 is kept and 5000 becomes 1800. The voice setting is no
// merge: an empty object or a null flag is refused with 422.
TEST(RuleUpdates, ShoutoutIntervalsAreClampedAndVoiceSettingNeedsItsFlag) {
  const UpdateCase cases[] = {
      {"both below and above", "", "/api/shoutout-detection-config/1",
       R"({"enabled":true,"batch_interval_s":10,"lookback_window_s":5000})", 200, kOk, kShoutoutRow, "1|30|1800"},
      {"inside the ranges", "", "/api/shoutout-detection-config/1",
       R"({"enabled":false,"batch_interval_s":120,"lookback_window_s":600})", 200, kOk, kShoutoutRow, "0|120|600"},
      {"negative and just inside", "", "/api/shoutout-detection-config/1",
       R"({"enabled":false,"batch_interval_s":-1,"lookback_window_s":61})", 200, kOk, kShoutoutRow, "0|30|61"},
      {"the top of each range", "", "/api/shoutout-detection-config/1",
       R"({"enabled":false,"batch_interval_s":301,"lookback_window_s":59})", 200, kOk, kShoutoutRow, "0|300|60"},
      {"a missing field", "", "/api/shoutout-detection-config/1", R"({"enabled":true,"batch_interval_s":60})", 422,
       "Failed to deserialize the JSON body into the target type", kShoutoutRow, "0|60|300"},
      {"a real for an integer", "", "/api/shoutout-detection-config/1",
       R"({"enabled":true,"batch_interval_s":60.0,"lookback_window_s":300})", 422,
       "Failed to deserialize the JSON body into the target type", kShoutoutRow, "0|60|300"},
      {"voice setting off", "", "/api/voice-command-config/1", R"({"enabled":false})", 200, kOk,
       "SELECT enabled FROM voice_command_config", "0"},
      {"voice setting as an array", "UPDATE voice_command_config SET enabled = 0", "/api/voice-command-config/1",
       "[true]", 200, kOk, "SELECT enabled FROM voice_command_config", "1"},
      {"voice setting empty", "", "/api/voice-command-config/1", "{}", 422,
       "Failed to deserialize the JSON body into the target type", "SELECT enabled FROM voice_command_config", "1"},
      {"voice setting null", "", "/api/voice-command-config/1", R"({"enabled":null})", 422,
       "Failed to deserialize the JSON body into the target type", "SELECT enabled FROM voice_command_config", "1"},
  };
  run_update_cases(std::begin(cases), std::end(cases));
}

// These routes write just the fields that are given and answer ok even when no row has the id,
// where the keyword rule update gives 404. In the 422 entry the phrase "x" is valid but is not
// stored, so the body must be decoded as a whole before the first field is written.
TEST(RuleUpdates, FieldByFieldEditsOfCatchPhrasesAndVoiceCommands) {
  // Covers both seeded phrases, so the entries for id 2 also show that row 1 is unchanged. A
  // phrase set to empty and disabled appears as ":0".
  constexpr const char* kPhrases =
      "SELECT group_concat(phrase || ':' || enabled, ',') FROM (SELECT * FROM catch_phrases ORDER BY id)";
  // Command 4 is seeded as mark this:note:1, so each entry shows which parts moved and which
  // stayed.
  constexpr const char* kCommand = "SELECT phrase || ':' || action || ':' || enabled FROM voice_commands WHERE id = 4";
  const UpdateCase cases[] = {
      {"catch phrase: both fields", "", "/api/catch-phrases/2", R"({"phrase":"","enabled":false})", 200, kOk, kPhrases,
       "go to sleep my sweet child:1,:0"},
      {"catch phrase: no row", "", "/api/catch-phrases/9", R"({"phrase":"lost"})", 200, kOk, kPhrases,
       "go to sleep my sweet child:1,not today bitch:1"},
      {"catch phrase: nothing given", "", "/api/catch-phrases/1", R"({"other":1,"enabled":null})", 200, kOk, kPhrases,
       "go to sleep my sweet child:1,not today bitch:1"},
      {"catch phrase: a number for a flag", "", "/api/catch-phrases/1", R"({"phrase":"x","enabled":0})", 422,
       "Failed to deserialize the JSON body into the target type", kPhrases,
       "go to sleep my sweet child:1,not today bitch:1"},
      {"voice command: phrase and action", "", "/api/voice-commands/4", R"({"phrase":"mark it","action":"dance"})", 200,
       kOk, kCommand, "mark it:dance:1"},
      {"voice command: the flag alone", "", "/api/voice-commands/4", R"({"enabled":false})", 200, kOk, kCommand,
       "mark this:note:0"},
      {"voice command: no row", "", "/api/voice-commands/77", R"({"phrase":"ghost"})", 200, kOk,
       "SELECT COUNT(*) FROM voice_commands WHERE phrase = 'ghost'", "0"},
  };
  run_update_cases(std::begin(cases), std::end(cases));
}

// A field-by-field edit without a transaction: a later field that fails
// leaves the earlier one written and answers the database error.
TEST(RuleUpdates, FieldByFieldFailureKeepsTheEarlierField) {
  RulesRig rig;
  // The trigger fires for statements that set enabled, so an update of the phrase alone passes.
  // RAISE(ABORT) undoes the statement that fired it but not statements already committed, which is
  // what lets the first field survive.
  rig.exec(
      "CREATE TRIGGER no_disable BEFORE UPDATE OF enabled ON voice_commands "
      "BEGIN SELECT RAISE(ABORT, 'disabling refused'); END;");
  auto r = rig.call("PUT", "/api/voice-commands/1", R"({"phrase":"clip now","enabled":false})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.rfind(R"({"error":"database error: )", 0), 0u) << r.body;
  // The reply must carry the message raised by the trigger, which shows that the failure came from
  // the enabled update and not from some other database error.
  EXPECT_NE(r.body.find("disabling refused"), std::string::npos) << r.body;
  // The new phrase next to the old flag 1 shows that phrase was written first, in a statement of
  // its own. A single UPDATE of both columns, or a transaction around them, would have kept the
  // old phrase.
  EXPECT_EQ(rig.text("SELECT phrase || ':' || enabled FROM voice_commands WHERE id = 1"), "clip now:1");
}

}  // namespace
}  // namespace vantorel::test
