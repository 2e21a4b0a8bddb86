// The reads of the rule and settings tables: their exact shapes on the
// seeded database (key order, flags as booleans, reals with a fraction, the
// shout-out keys sorted), null for a missing row, and what an unreadable
// stored value gives per table.
#include <gtest/gtest.h>

#include "rules_rig.hpp"

namespace vantorel::test {
namespace {

using rules_rig::RulesRig;

// Seeded rows are compared first, while the database is untouched; the plants further down change
// stored values and have to stay after that loop. Bodies are matched as raw text, so a moved key,
// a 3 in place of 3.0 or a 1 in place of true fails the test.
TEST(RuleReads, SeededRowsInTheirExactShape) {
  RulesRig rig;
  struct Case {
    const char* target;
    // The full expected answer, byte for byte: a bare object for a table read as one row, an array
    // for a table read as a list.
    const char* body;
  } cases[] = {
      {"/api/chat-spike-config",
       R"({"id":1,"spike_threshold":3.0,"baseline_window_s":120,"cooldown_s":30,"min_baseline_messages":20,)"
       R"("enabled":true,"clip_pre_s":15,"clip_post_s":10})"},
      {"/api/chat-analysis-config",
       R"({"id":1,"window_seconds":30,"emote_threshold":10,"hype_trigger_threshold":0.7,"cooldown_s":30,)"
       R"("spam_similarity_threshold":0.6,"enabled":true,"clip_pre_s":20,"clip_post_s":10})"},
      {"/api/highlight-rules",
       R"({"id":1,"window_seconds":15,"cooldown_seconds":90,"enabled":true,"clip_pre_s":20,"clip_post_s":15})"},
      {"/api/audio-rules",
       R"([{"id":1,"input_name":"Mic/Aux","spike_threshold":2.5,"min_energy":0.05,"baseline_window_s":60,)"
       R"("cooldown_s":30,"enabled":true,"clip_pre_s":10,"clip_post_s":10}])"},
      {"/api/transcriber-config",
       R"({"id":1,"enabled":true,"chunk_seconds":10,"silence_threshold":-55.0,"audio_source":"default",)"
       R"("stt_backend":"local","language":"en","whisper_model":"small.en","compute_device":"auto",)"
       R"("cloud_audio_events":true,"cloud_diarize":false,"cloud_num_speakers":0,"cloud_keyterms":"",)"
       R"("cloud_entity_detection":"","cloud_word_timestamps":true,"cloud_subtitle_format":"",)"
       R"("cloud_trigger_applause":true,"cloud_trigger_laughter":true,"cloud_trigger_cheering":true,)"
       R"("cloud_trigger_music":true})"},
      {"/api/catch-phrase-config", R"({"id":1,"enabled":false,"check_interval_s":60,"lookback_window_s":15})"},
      {"/api/analyzer-config",
       R"({"id":1,"enabled":false,"check_interval_s":60,"lookback_window_s":30,"auto_notes_enabled":true,)"
       R"("catch_phrases_enabled":true,"shoutout_enabled":true,"toxic_detection_enabled":false,)"
       R"("suggestions_enabled":true})"},
      {"/api/shoutout-detection-config", R"({"batch_interval_s":60,"enabled":false,"id":1,"lookback_window_s":300})"},
      {"/api/catch-phrases", R"([{"id":1,"phrase":"go to sleep my sweet child","enabled":true},)"
                             R"({"id":2,"phrase":"not today bitch","enabled":true}])"},
      {"/api/voice-command-config", R"({"id":1,"enabled":true})"},
      {"/api/voice-commands", R"([{"id":1,"phrase":"clip that","action":"clip","enabled":true},)"
                              R"({"id":2,"phrase":"clip it","action":"clip","enabled":true},)"
                              R"({"id":3,"phrase":"save that","action":"clip","enabled":true},)"
                              R"({"id":4,"phrase":"mark this","action":"note","enabled":true},)"
                              R"({"id":5,"phrase":"note this","action":"note","enabled":true}])"},
  };
  // One rig serves the whole table, since these GETs are expected to leave the rows as they are.
  // The target is streamed into each check because no trace names the case.
  for (const auto& c : cases) {
    auto r = rig.call("GET", c.target);
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
    // Parsing into a plain nlohmann::json would sort the keys and lose the order under test, so
    // the strings are compared directly. The sorted shout-out answer, with batch_interval_s ahead
    // of id, could not be told from the others after such a parse.
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The first and the last of the eight seeded keyword rules, disabled ones listed too.
  rig.exec("UPDATE keyword_rules SET enabled = 0, case_sensitive = 7 WHERE pattern = 'POG'");
  // The list is read by position: POG has id 3 and is found at index 2, still in its place
  // although it is now disabled. Its planted case_sensitive of 7 has to come back as true, not as
  // the number.
  auto keywords = rig.get("/api/keyword-rules");
  ASSERT_EQ(keywords.size(), 8u);
  // The dump starts with id and pattern, not with case_sensitive, so the parsed answer has kept
  // the order in which the route wrote its keys.
  EXPECT_EQ(keywords[0].dump(),
            R"({"id":1,"pattern":"CLIP IT","case_sensitive":false,"min_count":3,"window_seconds":10,)"
            R"("source":"both","enabled":true})");
  EXPECT_EQ(keywords[2].dump(), R"({"id":3,"pattern":"POG","case_sensitive":true,"min_count":5,"window_seconds":10,)"
                                R"("source":"both","enabled":false})");
  EXPECT_EQ(keywords[7]["source"], "voice");
  // An integer stored in a real column is written as a real.
  rig.exec("UPDATE chat_spike_config SET spike_threshold = 3; UPDATE audio_rules SET min_energy = 0");
  // The opening {"id":1, is 8 characters long, so a match at offset 8 also shows that
  // spike_threshold directly follows the id. The audio check below asks just for presence, as
  // min_energy sits further inside its row.
  EXPECT_EQ(rig.call("GET", "/api/chat-spike-config").body.find("\"spike_threshold\":3.0,"), 8u);
  EXPECT_NE(rig.call("GET", "/api/audio-rules").body.find("\"min_energy\":0.0,"), std::string::npos);
}

// Both kinds of empty answer come with status 200, so a client has to look at the body to learn
// that a row is gone.
TEST(RuleReads, MissingRowsAreNullAndEmptyTablesEmptyLists) {
  RulesRig rig;
  // Thirteen tables are emptied at once, matching the eight single-row targets and the five list
  // targets read below.
  rig.exec(
      "DELETE FROM chat_spike_config; DELETE FROM chat_analysis_config; DELETE FROM highlight_rules;"
      "DELETE FROM transcriber_config; DELETE FROM catch_phrase_config; DELETE FROM analyzer_config;"
      "DELETE FROM shoutout_detection_config; DELETE FROM voice_command_config;"
      "DELETE FROM keyword_rules; DELETE FROM event_rules; DELETE FROM audio_rules; DELETE FROM catch_phrases;"
      "DELETE FROM voice_commands;");
  for (const char* target : {"/api/chat-spike-config", "/api/chat-analysis-config", "/api/highlight-rules",
                             "/api/transcriber-config", "/api/catch-phrase-config", "/api/analyzer-config",
                             "/api/shoutout-detection-config", "/api/voice-command-config"}) {
    auto r = rig.call("GET", target);
    EXPECT_EQ(r.status, 200u) << target;
    // The body is the four-letter JSON literal, not an empty string, so it still parses.
    EXPECT_EQ(r.body, "null") << target;
  }
  // With no rows left, a list route answers an empty array, which a client can loop over without a
  // null check.
  for (const char* target :
       {"/api/keyword-rules", "/api/event-rules", "/api/audio-rules", "/api/catch-phrases", "/api/voice-commands"}) {
    auto r = rig.call("GET", target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.body, "[]") << target;
  }
}

// A value of the wrong type in a stored row: a database error for the strict
// reads, null for the forgiving ones, the default for a transcriber cloud field.
TEST(RuleReads, UnreadableValuesPerTable) {
  // Each case plants one bad value and reads the table it belongs to. In the list tables a single
  // bad row fails the whole answer: with the phrase of id 2 unreadable, the good row 1 is not
  // returned either.
  struct Case {
    const char* name;
    const char* plant;
    const char* target;
    unsigned status;
    const char* expect;  // the whole body, or its start for a 500
  } cases[] = {
      {"keyword fraction", "UPDATE keyword_rules SET min_count = 2.5 WHERE id = 3", "/api/keyword-rules", 500,
       "{\"error\":\"database error: "},
      {"event text", "UPDATE event_rules SET min_amount = 'lots' WHERE id = 1", "/api/event-rules", 500,
       "{\"error\":\"database error: "},
      {"audio text", "UPDATE audio_rules SET spike_threshold = 'loud'", "/api/audio-rules", 500,
       "{\"error\":\"database error: "},
      {"catch phrase blob", "UPDATE catch_phrases SET phrase = X'00ff' WHERE id = 2", "/api/catch-phrases", 500,
       "{\"error\":\"database error: "},
      {"chat spike text", "UPDATE chat_spike_config SET cooldown_s = 'soon'", "/api/chat-spike-config", 500,
       "{\"error\":\"database error: "},
      {"chat analysis text", "UPDATE chat_analysis_config SET enabled = 'yes'", "/api/chat-analysis-config", 500,
       "{\"error\":\"database error: "},
      {"highlight fraction", "UPDATE highlight_rules SET window_seconds = 1.5", "/api/highlight-rules", 500,
       "{\"error\":\"database error: "},
      {"transcriber language", "UPDATE transcriber_config SET language = X'01'", "/api/transcriber-config", 500,
       "{\"error\":\"database error: "},
      {"catch phrase config text", "UPDATE catch_phrase_config SET check_interval_s = 'x'", "/api/catch-phrase-config",
       200, "null"},
      {"analyzer text", "UPDATE analyzer_config SET check_interval_s = 'x'", "/api/analyzer-config", 200, "null"},
      {"shout-out text", "UPDATE shoutout_detection_config SET batch_interval_s = 'x'",
       "/api/shoutout-detection-config", 200, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case starts from the seeded rows again, so a value planted by one case cannot
    // affect the next.
    RulesRig rig;
    // The plants take hold because SQLite lets a column that is not in a STRICT table hold a value
    // of another type, such as the text 'soon' in a number column.
    rig.exec(c.plant);
    auto r = rig.call("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    // A 500 is matched by its start alone, leaving the database's own wording after the prefix
    // open. Calling rfind with position 0 can match just at the start of the body, so the result
    // is 0 or npos.
    if (c.status == 500)
      EXPECT_EQ(r.body.rfind(c.expect, 0), 0u) << r.body;
    else
      EXPECT_EQ(r.body, c.expect);
  }
}

// The same row is read strictly and leniently at once: an unreadable language fails the request in
// the test above, while an unreadable cloud field is replaced and the rest of the row is still
// reported.
TEST(RuleReads, TranscriberCloudFieldsTakeTheirDefaults) {
  RulesRig rig;
  // Four fields get unreadable values and two get a readable 0. Those two are seeded as true, so a
  // false in the answer can come just from the stored 0 and not from a fallback to the seeded
  // value.
  rig.exec(
      "UPDATE transcriber_config SET cloud_diarize = 'x', cloud_trigger_music = 'x', cloud_num_speakers = 'x', "
      "cloud_keyterms = X'00', cloud_audio_events = 0, cloud_trigger_laughter = 0");
  auto t = rig.get("/api/transcriber-config");
  EXPECT_EQ(t["cloud_diarize"], false);
  // The fallback belongs to the field, not to its type: an unreadable cloud_trigger_music gives
  // true, while cloud_diarize above gives false.
  EXPECT_EQ(t["cloud_trigger_music"], true);
  EXPECT_EQ(t["cloud_num_speakers"], 0);
  EXPECT_EQ(t["cloud_keyterms"], "");
  // Readable values are reported as stored, not defaulted.
  EXPECT_EQ(t["cloud_audio_events"], false);
  EXPECT_EQ(t["cloud_trigger_laughter"], false);
  // Twenty is the number of keys in the seeded answer, so a defaulted field keeps its key and
  // nothing is added to mark the replacement.
  EXPECT_EQ(t.size(), 20u);
}

// A stored value below a detector's safe floor is shown as stored, with the
// value the running detector uses beside it; a value at or above its floor
// has no such companion.
TEST(RuleReads, ValuesBelowASafeFloorShowTheValueInUse) {
  // The floors seen here are 1.5 for a spike threshold and 1 for the counts and seconds. In the
  // first case a stored cooldown_s of -5 stays -5 and gains effective_cooldown_s 1, while the
  // untouched baseline_window_s of 120 gains nothing. The second case stores exactly 1.5 and 1 and
  // expects no companion, which pins the comparison as strictly below.
  struct Case {
    const char* name;
    const char* plant;
    const char* target;  // an array answer is read at its first element
    // Both are JSON objects built from key and value pairs: stored lists the plain keys to check,
    // in_use the complete set of effective_ keys expected.
    nlohmann::json stored, in_use;
  } cases[] = {
      {"chat spike",
       "UPDATE chat_spike_config SET spike_threshold = 1.0, cooldown_s = -5, min_baseline_messages = 0",
       "/api/chat-spike-config",
       {{"spike_threshold", 1.0}, {"cooldown_s", -5}, {"min_baseline_messages", 0}, {"baseline_window_s", 120}},
       {{"effective_spike_threshold", 1.5}, {"effective_cooldown_s", 1}, {"effective_min_baseline_messages", 1}}},
      {"chat spike at its floor",
       "UPDATE chat_spike_config SET spike_threshold = 1.5, cooldown_s = 1",
       "/api/chat-spike-config",
       {{"spike_threshold", 1.5}, {"cooldown_s", 1}},
       nlohmann::json::object()},
      {"audio rule",
       "UPDATE audio_rules SET spike_threshold = 0.5, baseline_window_s = 0",
       "/api/audio-rules",
       {{"spike_threshold", 0.5}, {"baseline_window_s", 0}},
       {{"effective_spike_threshold", 1.5}, {"effective_baseline_window_s", 1}}},
      {"chat analysis",
       "UPDATE chat_analysis_config SET window_seconds = -1, emote_threshold = 0",
       "/api/chat-analysis-config",
       {{"window_seconds", -1}, {"emote_threshold", 0}},
       {{"effective_window_seconds", 1}, {"effective_emote_threshold", 1}}},
      {"keyword rule",
       "UPDATE keyword_rules SET min_count = 0 WHERE id = 1",
       "/api/keyword-rules",
       {{"min_count", 0}, {"window_seconds", 10}},
       {{"effective_min_count", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RulesRig rig;
    rig.exec(c.plant);
    nlohmann::json got = rig.get(c.target);
    // The planted keyword rule has id 1 and so is the first element. The assignment takes its
    // right side by value, so the element is copied before the array holding it is replaced.
    if (got.is_array()) got = got.at(0);
    for (const auto& [key, value] : c.stored.items()) EXPECT_EQ(got[key], value) << key;
    // Indexing a missing key adds it to got as null, so an absent companion fails here on its
    // value and would not show up in the count below.
    for (const auto& [key, value] : c.in_use.items()) EXPECT_EQ(got[key], value) << key;
    // No other value in use is added.
    std::size_t companions = 0;
    // Adding the bool counts one for each key with the prefix. The count catches extra companions,
    // such as an effective_window_seconds beside the keyword rule's valid window of 10.
    for (const auto& [key, value] : got.items()) companions += key.starts_with("effective_");
    EXPECT_EQ(companions, c.in_use.size()) << got.dump();
  }
}

}  // namespace
}  // namespace vantorel::test
