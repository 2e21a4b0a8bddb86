// The live analyzer: the usable-chat rule, emote sentiment and chat velocity
// read from the chat hype analyzer, voice-command matching, the note
// duplicate rule, the prompt and answer of a cycle, whole cycles against the
// fake model, voice commands on a real database, and the running loop.
#include <nlohmann/json.hpp>

#include <cmath>

#include "ai/analyzer.hpp"
#include "ai/analyzer_chat.hpp"
#include "ai_rig.hpp"
#include "chat/hub.hpp"
#include "clip/chat_analyzer.hpp"
#include "clip/engine.hpp"
#include "fakes/log_capture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AiRig;
using test::kStreamStart;

// Empties the receiver without waiting. Events of other kinds are taken out and dropped too, so a
// second call for another kind finds nothing that was queued before the first.
std::vector<SseEvent> drain_kind(EventBus::Receiver& rx, SseKind kind) {
  std::vector<SseEvent> out;
  while (auto item = rx.try_recv())
    if (item->index() == 0 && std::get<0>(*item)->kind == kind) out.push_back(*std::get<0>(*item));
  return out;
}

// Two kinds of noise are pinned here: text that is one character repeated, whatever its length,
// and text made of emoji alone. White space around the text does not rescue it.
TEST(UsableChat, NoiseIsDroppedAndWordsStay) {
  struct Case {
    std::string text;
    bool usable;
  };
  // The emoji rows cover characters built from several code points: a skin tone modifier, a
  // variation selector, a joined family and a flag made of two regional letters. A check that
  // looked at single code points would easily let one through. Letters or a digit beside an emoji
  // make the message usable, as in "2 🔥", and so do two different punctuation marks.
  const std::vector<Case> cases = {
      {"", false},
      {" \t\n ", false},
      {"a", false},
      {"!!!!", false},
      {"aaaa", false},
      {"  éé  ", false},
      {"\u3000!!!\u3000", false},  // ideographic spaces are white space
      {"😂🔥", false},
      {"👍🏽 👍🏽", false},
      {"❤️", false},
      {"👨‍👩‍👧", false},
      {"🇺🇸", false},
      {"⭐☀", false},
      {"gg", false},  // one character repeated
      {"ggs", true},
      {"!?", true},
      {"lol 😂", true},
      {"2 🔥", true},
      {"ok", true},
      {"no way", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ai::is_usable_chat(c.text), c.usable);
  }
}

// A hype analyzer holding `texts`, one message per 100 ms up to `last_ms`.
std::unique_ptr<ChatHypeAnalyzer> analyzer_with(const std::vector<std::string>& texts, std::int64_t last_ms,
                                                std::size_t users = 3) {
  // Messages go in oldest first and the last one lands exactly on last_ms. With five texts the
  // offsets are -400, -300, -200, -100 and 0 ms. Names repeat after `users` messages, so the
  // number of distinct chatters is the smaller of `users` and the number of texts; `users` must
  // not be zero.
  auto a = std::make_unique<ChatHypeAnalyzer>();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    LiveChatMessage m;
    m.timestamp = last_ms - static_cast<std::int64_t>(texts.size() - 1 - i) * 100;
    m.username = "user" + std::to_string(i % users);
    m.message = texts[i];
    add_and_evaluate(*a, m);
  }
  return a;
}

std::vector<std::string> repeat(const std::string& s, std::size_t n) { return std::vector<std::string>(n, s); }

// The score is an average of emote weights, and at least five messages with a weighted emote are
// needed before there is one. No score is nullopt, which is different from a neutral 0.
TEST(EmoteSentiment, WeightedEmotesOfTheWindowGiveTheScore) {
  const std::int64_t now = 1772388600000;
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::int64_t age_ms;  // of the newest message
    std::optional<double> score;
    std::int64_t sample = 0;
  };
  // The ten plain messages come after the emotes, so the newest messages carry no emote. The
  // sample must still be 5, not 15.
  std::vector<std::string> mixed = repeat("PogChamp", 5);
  for (int i = 0; i < 10; ++i) mixed.push_back("just talking");
  // The rows fix the weights they use: PogChamp alone gives 0.8 and Sadge alone -0.4, so a message
  // with both gives (0.8 - 0.4) / 2 = 0.2. The sample counts messages, not emotes, and stays 5
  // there. Names match by exact case and as whole words; a colon ends a word, an exclamation mark
  // does not.
  const std::vector<Case> cases = {
      {"four weighted messages", repeat("PogChamp", 4), 0, std::nullopt},
      {"five weighted messages", repeat("PogChamp", 5), 0, 0.8, 5},
      {"one emote each way", repeat("PogChamp Sadge", 5), 0, 0.2, 5},
      {"an emote counts once per message", repeat("PogChamp PogChamp PogChamp", 5), 0, 0.8, 5},
      {"lower case", repeat("pogchamp", 5), 0, std::nullopt},
      {"punctuation glued to the emote", repeat("PogChamp!", 5), 0, std::nullopt},
      {"colons bound words", repeat("wow:Sadge:", 5), 0, -0.4, 5},
      {"plain messages do not count", mixed, 0, 0.8, 5},
      {"aged out of the window", repeat("PogChamp", 5), 31000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = analyzer_with(c.texts, now - c.age_ms);
    auto s = ai::emote_sentiment(*a, now);
    ASSERT_EQ(s.has_value(), c.score.has_value());
    if (!s) continue;
    EXPECT_NEAR(s->score, *c.score, 1e-6);
    EXPECT_EQ(s->sample_size, c.sample);
  }
  // Pins the size of the weight table, so adding or removing an emote has to be matched here.
  EXPECT_EQ(ai::emote_weights().size(), 36u);
}

// The rate divides the messages still inside the window by the window length, at the time passed
// in and not at the time of the last message. Without that, a chat gone silent would keep its old
// rate.
TEST(ChatVelocity, FiguresAreTakenAtTheTicksTime) {
  const std::int64_t last = 1772388600000;
  auto busy = analyzer_with(repeat("hello there", 60), last, 3);  // 60 messages over 6 s
  struct Case {
    std::string name;
    std::int64_t now;
    double per_sec;
    std::int64_t chatters;
  };
  // The window is 30 s: 60 messages give 60 / 30 = 2.0. At 27 s after the last message, those up
  // to 3 s older than it remain, that is offsets 0 to 3000 ms in steps of 100, which makes 31 and
  // includes the one exactly 30 s old. Those 31 still come from three users.
  for (const auto& c : std::vector<Case>{{"right after the last message", last, 2.0, 3},
                                         {"a silent minute later", last + 60000, 0.0, 0},
                                         {"most messages aged out", last + 27000, 31.0 / 30.0, 3}}) {
    SCOPED_TRACE(c.name);
    auto v = ai::chat_velocity_at(*busy, c.now);
    EXPECT_NEAR(v.messages_per_sec, c.per_sec, 1e-6);
    EXPECT_EQ(v.unique_chatters, c.chatters);
  }
  // 300 different users are reported as 256, the upper limit of the distinct count.
  auto crowd = analyzer_with(repeat("hello there", 300), last, 300);
  EXPECT_EQ(ai::chat_velocity_at(*crowd, last).unique_chatters, 256);
  // An empty window must give a rate of 0 and not a division by zero.
  busy->window_ms = 0;
  EXPECT_EQ(ai::chat_velocity_at(*busy, last).messages_per_sec, 0.0);
}

// Only id and text are set. Tests that need times or loudness fill those fields in themselves.
model::Transcription spoken(std::int64_t id, const std::string& text) {
  model::Transcription t;
  t.id = id;
  t.text = text;
  return t;
}

// The result is an index into `commands`, not a command id: the ids are 1, 4 and 7 while the
// expected matches are 0, 1 and 2. Both the phrase and the speech are lower-cased, accented
// letters included.
TEST(VoiceCommands, PhrasesMatchAsLowerCasedSubstrings) {
  const std::vector<model::VoiceCommand> commands = {
      {1, "clip that", "clip", true}, {4, "Mark This", "note", true}, {7, "ÉCOUTE ÇA", "note", true}};
  struct Case {
    std::vector<std::string> texts;
    std::optional<std::size_t> match;
  };
  // Matching is plain text search, so a comma between the words breaks a phrase and a longer word
  // such as "thatch" still contains one. Order is decided by the command list and not by the
  // speech: "mark this and clip that" gives 0 although "mark this" was said first.
  const std::vector<Case> cases = {
      {{"ok Clip That!"}, 0},
      {{"clip, that"}, std::nullopt},
      {{"clip thatch"}, 0},
      {{"let me clip", "that was great"}, 0},  // rows are joined with a space
      {{"mark this and clip that"}, 0},        // the first command in order wins
      {{"ok MARK THIS!"}, 1},
      {{"écoute ça maintenant"}, 2},
      {{"nothing to see"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts.empty() ? "(none)" : c.texts.front());
    std::vector<model::Transcription> window;
    for (const auto& t : c.texts) window.push_back(spoken(static_cast<std::int64_t>(window.size()) + 1, t));
    EXPECT_EQ(ai::match_voice_command(commands, window), c.match);
  }
  // An empty or blank phrase is refused, not a match for everything.
  const std::vector<model::VoiceCommand> blank = {{1, "", "note", true}, {2, "  ", "note", true}};
  // An empty string is a substring of any text, so without the refusal such a command would fire
  // on whatever is said.
  EXPECT_EQ(ai::match_voice_command(blank, {spoken(1, "anything at all")}), std::nullopt);
}

TEST(AnalyzerNotes, LabelsSplitAtTheFirstColonAndSimilarOnesAreDuplicates) {
  auto recent = [](std::vector<std::string> labels) {
    std::vector<ai::NoteLabel> out;
    for (const auto& l : labels) out.push_back(ai::split_note_label(l));
    return out;
  };
  // Both halves are trimmed and only the first colon splits, so the second one stays in the
  // remainder "a: b".
  EXPECT_EQ(ai::split_note_label(" 📢 Topic :  a: b ").category, "📢 Topic");
  EXPECT_EQ(ai::split_note_label(" 📢 Topic :  a: b ").remainder, "a: b");
  struct Case {
    std::string note;
    std::vector<std::string> recent;
    bool duplicate;
  };
  // Two notes are duplicates when their categories are equal, case included, and one remainder
  // contains the other, in either direction. An empty remainder matches only another empty one;
  // otherwise a bare "📢 Topic:" would block each later topic. A label without a colon behaves like
  // the same label with a colon and nothing after it.
  const std::vector<Case> cases = {
      {"📢 Topic: switched to Valorant", {"📢 Topic: switched to Valorant ranked"}, true},
      {"📢 Topic: switched to Valorant ranked", {"📢 Topic: switched to Valorant"}, true},
      {"⭐ Moment: switched to Valorant", {"📢 Topic: switched to Valorant"}, false},
      {"📢 topic: switched to Valorant", {"📢 Topic: switched to Valorant"}, false},
      {"Big moment", {"Big moment:"}, true},
      {"Big moment", {"Big moment: again"}, false},
      {"📢 Topic:", {"📢 Topic: chess"}, false},
      {"📢 Topic: chess", {"📢 Topic:"}, false},
      {"📢 Topic: chess", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(ai::is_similar_note(ai::split_note_label(c.note), recent(c.recent)), c.duplicate);
  }
}

// Name and time are fixed so that the expected prompt lines can be written out as literals.
model::PlatformEvent open_event(std::int64_t id, const std::string& type, std::int64_t amount,
                                std::optional<std::string> message = std::nullopt) {
  model::PlatformEvent e;
  e.id = id;
  e.event_type = type;
  e.display_name = "Griz";
  e.amount = amount;
  e.message = std::move(message);
  e.created_at = "2026-03-01 18:09:30";
  return e;
}

// The wording and layout of the prompt are compared as exact text. A change to a heading, to a
// line break or to the order of the sections has to be made here as well.
TEST(AnalyzerPrompt, PartsFollowTheJobsAndStayBounded) {
  // The length in bytes stands in for the whole system text, so an edit of it, even of one
  // character, shows up here.
  EXPECT_EQ(ai::kAnalyzerSystem.size(), 503u);
  struct Line {
    model::PlatformEvent e;
    std::string want;
  };
  // The leading 3 is the position in the list and 7 the database id, which the model gives back in
  // its answer. The unit depends on the type: viewers for a raid, months for a resub, a bare
  // number for gift_sub. An amount of 0 and an empty message leave no trace in the line.
  for (const auto& c : std::vector<Line>{
           {open_event(7, "bits", 0), "3. [ID 7] bits from \"Griz\" at 2026-03-01 18:09:30"},
           {open_event(7, "raid", 50), "3. [ID 7] raid from \"Griz\" (50 viewers) at 2026-03-01 18:09:30"},
           {open_event(7, "resub", 6, ""), "3. [ID 7] resub from \"Griz\" (6 months) at 2026-03-01 18:09:30"},
           {open_event(7, "gift_sub", 5, "hi"),
            "3. [ID 7] gift_sub from \"Griz\" (5) at 2026-03-01 18:09:30 message: \"hi\""},
       })
    EXPECT_EQ(ai::analyzer_event_line(3, c.e), c.want);

  model::Transcription t = spoken(1, "let's go");
  // 3723 s is 1 h 2 min 3 s, added to the stream start at 18:00:00. The line shows the UTC time of
  // day, not the position in the stream.
  t.start_time = 1772388000000 + 3723000;  // 19:02:03
  EXPECT_EQ(ai::analyzer_transcription_line(t), "[19:02:03] let's go");
  t.rms_db = -20.4;
  EXPECT_EQ(ai::analyzer_transcription_line(t), "[19:02:03] let's go");  // no crest: no suffix
  // The suffix needs both figures. They are rounded for the prompt: -20.4 becomes -20 and 4.26
  // becomes 4.3.
  t.crest_factor = 4.26;
  EXPECT_EQ(ai::analyzer_transcription_line(t), "[19:02:03] let's go {energy: -20dB, crest: 4.3}");

  ai::AnalyzerWindow w;
  w.catch_phrases = {{1, "let's go", true}, {2, "no way", true}, {3, "gg", true}};
  // Sixty events against a limit of fifty: ids 1 to 10 fall away, 11 becomes number 1 and 60
  // becomes number 50.
  for (std::int64_t id = 1; id <= 60; ++id) w.events.push_back(open_event(id, "bits", 100));
  w.transcriptions = {t};
  std::vector<model::ChatMessage> chat(40);
  for (std::size_t i = 0; i < chat.size(); ++i) {
    chat[i].id = static_cast<std::int64_t>(i) + 1;
    chat[i].username = "v" + std::to_string(i);
    chat[i].message = "msg " + std::to_string(i);
  }
  const std::string all = ai::build_analyzer_prompt(w, chat, {true, true, true, true, true}, 30);
  EXPECT_NE(all.find("\n\n[CATCH PHRASES]\n"), std::string::npos);
  // The last phrase is followed directly by the next section, which fixes both the numbering and
  // the order of the sections.
  EXPECT_NE(all.find("\n3. \"gg\"\n\n[SHOUTOUT DETECTION]"), std::string::npos);
  // Only the newest 50 open events, numbered from 1.
  EXPECT_NE(all.find("\n1. [ID 11] bits"), std::string::npos);
  EXPECT_NE(all.find("\n50. [ID 60] bits from \"Griz\" (100 bits)"), std::string::npos);
  EXPECT_EQ(all.find("[ID 10]"), std::string::npos);
  EXPECT_NE(all.find("Recent chat (40 messages):\nv0: msg 0\n"), std::string::npos);
  // With all switches on, the chat is listed a second time, under a heading without a count.
  EXPECT_NE(all.find("Recent chat:\nv0: msg 0\n"), std::string::npos);
  // The speech is the last data in the prompt, and the JSON instruction follows it after one blank
  // line.
  EXPECT_NE(all.find("\n\nRecent transcription (last 30 seconds):\n[19:02:03] let's go {energy: -20dB, crest: 4.3}\n\n"
                     "Respond with JSON only:\n{\"catch_phrase\":"),
            std::string::npos);
  EXPECT_TRUE(
      all.ends_with(R"(,"vocal_spikes":[{"excerpt":"what was said","offset_seconds":-15,"intensity":"high"}]})"));

  // The fixed parts measured from their leading line feed.
  auto part = [&](const std::string& text, const std::string& head, const std::string& next) {
    auto from = text.find("\n" + head);
    auto to = text.find("\n\n" + next, from);
    return text.substr(from, to - from);
  };
  EXPECT_EQ(part(all, "[AUTO NOTES]", "[TOXIC CHAT]").size(), 539u);
  EXPECT_EQ(part(all, "[VOCAL ENERGY]", "Recent transcription").size(), 445u);

  // Chat without speech, nothing else asked: chat sections, the vocal
  // section and an empty transcription heading.
  ai::AnalyzerWindow quiet;
  // Only the last switch is on, yet the answer shape asks for sentiment besides the vocal spikes.
  // The 45 shows that the heading prints the look-back it is given. An empty speech text leaves
  // three line feeds in a row before the JSON instruction.
  const std::string chat_only = ai::build_analyzer_prompt(quiet, chat, {false, false, false, false, true}, 45);
  EXPECT_EQ(chat_only.find("[CATCH PHRASES]"), std::string::npos);
  EXPECT_EQ(chat_only.find("[AUTO NOTES]"), std::string::npos);
  EXPECT_NE(chat_only.find("Recent transcription (last 45 seconds):\n\n\nRespond with JSON only:\n"
                           "{\"sentiment\":{\"score\":-1.0,\"mood\":\"one word\"},\"vocal_spikes\":"),
            std::string::npos);
}

// A reply that cannot be read becomes an empty object and not an error, so a chatty model costs
// one answer and does not fail the cycle.
TEST(AnalyzerAnswer, OnlyOneCleanJsonValueIsRead) {
  // An array nested 128 levels deep, the deepest that is still read. The case with one more
  // bracket pair has 129 levels and is refused.
  std::string deep(128, '[');
  deep += std::string(128, ']');
  struct Case {
    std::string reply;
    json want;
  };
  // A code fence and outer white space are removed, but words before or after the value spoil it.
  // In this JSON library, json{{"a", 1}} builds an object because its element is a pair that
  // starts with a string, while json{1, 2} builds an array.
  const std::vector<Case> cases = {
      {"```json\n{\"a\":1}\n```", json{{"a", 1}}}, {" [1,2] \r\n", json{1, 2}},
      {"Sure! here you go", json::object()},       {"{\"a\":1} and more", json::object()},
      {"[" + deep + "]", json::object()},  // 129 levels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 30));
    EXPECT_EQ(ai::read_analyzer_answer(c.reply), c.want);
  }
  // The counterpart of the 129-level case: without it, a lower limit would go unnoticed.
  EXPECT_TRUE(ai::read_analyzer_answer(deep).is_array());
}

// A stream with speech, chat and two open events; the analyzer settings as
// seeded but with toxic chat on and a 60 s look-back.
struct CycleRig {
  AiRig rig;
  std::int64_t stream = 0;
  std::int64_t event_a = 0, event_b = 0;
  model::AnalyzerConfig config;
  // Carries the cursor and the cooldowns from one cycle to the next. Calling cycle() twice on one
  // rig therefore acts like two ticks in a row, not like two fresh starts.
  ai::AnalyzerMemory memory;

  CycleRig() {
    rig.use_own_key();
    stream = rig.add_stream(kStreamStart);
    rig.state->current_stream_id.set(stream);
    // Speech is dated from the clock because it has to fall inside the 60 s look-back when the
    // cycle runs. The chat rows can carry fixed times.
    rig.add_speech(stream, now_unix_ms() - 5000, now_unix_ms() - 4000, "thanks Griz for the bits, let's go");
    rig.add_chat(stream, "2026-03-01 18:09:00", "viewer1", "this is great");
    // Emoji alone is not usable chat, so of the three messages only two reach the prompt and the
    // sample size.
    rig.add_chat(stream, "2026-03-01 18:09:01", "viewer2", "😂😂");
    rig.add_chat(stream, "2026-03-01 18:09:02", "troll", "you are awful");
    const std::string sid = std::to_string(stream);
    rig.exec("INSERT INTO events (stream_id, platform, event_type, username, display_name, amount) VALUES (" + sid +
             ", 'twitch', 'bits', 'grizzlytopaz', 'grizzlytopaz', 500), (" + sid +
             ", 'twitch', 'raid', 'baron', 'Baron', 12)");
    // Both rows come from one insert into a new table, so their ids are consecutive: the raid has
    // the highest and the bits event the one before it.
    event_b = rig.scalar("SELECT MAX(id) FROM events");
    event_a = event_b - 1;
    // The configuration is handed to the cycle as an argument, so these fields work without
    // touching the analyzer_config row.
    config.enabled = true;
    config.lookback_window_s = 60;
    config.auto_notes_enabled = config.catch_phrases_enabled = config.shoutout_enabled = true;
    config.toxic_detection_enabled = true;
  }
  // Returns after the cycle has ended, which is what allows the coroutine to write to the local
  // `st` by reference.
  Status cycle() {
    Status st;
    rig.run([&]() -> awaitable<void> { st = co_await ai::run_analyzer_cycle(rig.state, config, stream, memory); });
    return st;
  }
  // Counts requests that reached the fake, including those it answered with a fault.
  std::size_t model_calls() { return rig.models.requests_to_chat().size(); }
};

TEST(AnalyzerCycle, ItReadsOnlyTheNewestOpenEventsHoweverManyWait) {
  AiRig rig;
  auto stream = rig.add_stream(kStreamStart);
  auto other = rig.add_stream(kStreamStart);
  std::string rows;
  // Of 80 rows, 10 are already shouted out and 4 belong to the other stream. Rows 39 and 79 are
  // both, so 12 drop out and 68 open ones remain for this stream. That is more than the limit of
  // 50, so the limit is really tested.
  for (int i = 0; i < 80; ++i) {
    const bool shouted = i % 8 == 7;  // every eighth one is done with
    rows += std::string(i ? "," : "") + "(" + std::to_string(i % 20 == 19 ? other : stream) +
            ", 'twitch', 'bits', 'u', 'U', 100, " + (shouted ? "1" : "0") + ")";
  }
  rig.exec("INSERT INTO events (stream_id, platform, event_type, username, display_name, amount, shouted_out) VALUES " +
           rows);
  auto in = load_analyzer_inputs_job(rig.state->db_path, stream, 30, false, true, false);
  ASSERT_TRUE(in) << in.error().message;
  auto c = rig.conn();
  // The reference takes the newest fifty and then turns them back to ascending order. The loop
  // below compares position by position, so the order counts as well as the choice.
  auto want = c.query(
      "SELECT id FROM (SELECT id FROM events WHERE stream_id = ?1 AND shouted_out = 0 ORDER BY id "
      "DESC LIMIT 50) ORDER BY id",
      [](const db::Row& r) { return r.get<std::int64_t>(0); }, stream);
  ASSERT_TRUE(want);
  ASSERT_EQ(want->size(), 50u);
  ASSERT_EQ(in->events.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(in->events[i].id, (*want)[i]) << i;
}

// One reply mixes good entries with repeated, mistyped and unknown ones. A bad entry must be
// skipped on its own without costing the good ones beside it.
TEST(AnalyzerCycle, OneAnswerBecomesMarksNotesEventsAndASample) {
  CycleRig c;
  test::LogCapture log;
  // This note makes the later "clutch play" a duplicate, since "huge clutch play" contains it.
  c.rig.exec("INSERT INTO stream_notes (stream_id, stream_seconds, label, source) VALUES (" + std::to_string(c.stream) +
             ", 1, '⭐ Moment: huge clutch play', 'ai')");
  // Of the four notes only the first survives: the second repeats its category, the third repeats
  // the seeded note and the fourth has a number as its label. The sentiment has a score out of
  // range and no mood, and the spike is an empty object.
  const std::string answer =
      json{
          {"catch_phrase", {{"matched", nullptr}, {"excerpt", "let's go"}}},
          {"shoutouts", json::array({c.event_a, c.event_a, 3.0, "x", 99999})},
          {"notes", json::array({{{"label", "📢 Topic: thanking supporters"}, {"offset_seconds", -15}},
                                 {{"label", "📢 Topic: another topic"}},
                                 {{"label", "⭐ Moment: clutch play"}},
                                 {{"label", 5}}})},
          {"toxic_chat",
           {{"flagged", json::array({{{"username", "troll"}, {"message", "you are awful"}},
                                     {{"message", "no name given"}, {"severity", "high"}}})}}},
          {"sentiment", {{"score", 3}}},
          {"vocal_spikes", json::array({json::object()})},
      }
          .dump();
  c.rig.models.answer(test::kAnalyzerSentence, "```json\n" + answer + "\n```");
  // The subscription comes before the cycle, because the events it publishes are read from this
  // receiver afterwards.
  auto rx = c.rig.state->event_bus.subscribe();

  auto st = c.cycle();
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(c.model_calls(), 1u);
  const std::string user = test::FakeModelServer::user_text(c.rig.models.requests_to_chat()[0]);
  EXPECT_NE(user.find("[ID " + std::to_string(c.event_b) + "] raid from \"Baron\" (12 viewers)"), std::string::npos);
  EXPECT_NE(user.find("Recent chat (2 messages):\nviewer1: this is great\ntroll: you are awful"), std::string::npos);
  EXPECT_EQ(test::FakeModelServer::system_text(c.rig.models.requests_to_chat()[0]), ai::kAnalyzerSystem);

  EXPECT_TRUE(log.contains("analyzer: no catch phrase matches"));
  // The open event named twice is marked; 3.0, text and foreign ids are not ids.
  EXPECT_EQ(c.rig.text("SELECT shouted_out_by FROM events WHERE id = " + std::to_string(c.event_a)), "ai");
  // The raid was offered to the model but not named in the answer, so it stays open.
  EXPECT_EQ(c.rig.scalar("SELECT shouted_out FROM events WHERE id = " + std::to_string(c.event_b)), 0);
  auto shout = drain_kind(rx, SseKind::ShoutoutDetected);
  ASSERT_EQ(shout.size(), 1u);
  // The payload keeps the repeat although the row is marked once. The values that are not open
  // event ids are gone from it.
  EXPECT_EQ(json::parse(shout[0].data)["event_ids"], json::array({c.event_a, c.event_a}));
  // One note per category; the moment repeats the recent one.
  EXPECT_EQ(c.rig.scalar("SELECT COUNT(*) FROM stream_notes WHERE source = 'ai'"), 2);
  // Of the two topics in one answer, the first in order is kept.
  EXPECT_EQ(c.rig.text("SELECT label FROM stream_notes ORDER BY id DESC LIMIT 1"), "📢 Topic: thanking supporters");
  // The offset of -15 does not lead to a negative position; the note is stored at 0.
  EXPECT_EQ(c.rig.scalar("SELECT CAST(stream_seconds AS INTEGER) FROM stream_notes ORDER BY id DESC LIMIT 1"), 0);
  EXPECT_EQ(c.rig.text("SELECT mood FROM chat_sentiment WHERE source = 'llm'"), "neutral");
  // The score of 3 is cut to the upper bound of 1, and the missing mood above became "neutral".
  EXPECT_EQ(c.rig.text("SELECT CAST(score AS TEXT) FROM chat_sentiment WHERE source = 'llm'"), "1.0");
  EXPECT_EQ(c.rig.scalar("SELECT sample_size FROM chat_sentiment WHERE source = 'llm'"), 2);

  // The spacing of notes begins once a note was saved, and that of catch phrases stays at 0
  // because none matched.
  EXPECT_GT(c.memory.cooldowns.last_notes_ms, 0);
  EXPECT_GT(c.memory.cooldowns.last_vocal_spike_ms, 0);  // an empty spike still starts the spacing
  EXPECT_EQ(c.memory.cooldowns.last_catch_phrase_ms, 0);
  // The cursor moves to the newest event that was read, not to the newest one that was marked.
  // That is what lets the next cycle see that nothing is new.
  EXPECT_EQ(c.memory.cursor.event_id, c.event_b);

  // Nothing new: no second model call.
  ASSERT_TRUE(c.cycle());
  EXPECT_EQ(c.model_calls(), 1u);
  EXPECT_TRUE(log.contains("analyzer: no new data since last cycle, skipping LLM call"));
}

// Follows each published event to its exact JSON, including the defaults for what the model left
// out: severity "low" and intensity "medium".
TEST(AnalyzerCycle, ThePublishedEventsCarryTheirPayloads) {
  CycleRig c;
  c.config.catch_phrases_enabled = false;
  c.rig.models.answer(
      test::kAnalyzerSentence,
      json{{"shoutouts", json::array({c.event_b})},
           {"toxic_chat",
            {{"flagged", json::array({{{"username", "troll"}, {"message", "you are awful"}, {"reason", "insult"}}})}}},
           {"sentiment", {{"score", -0.5}, {"mood", "tense"}}},
           {"vocal_spikes", json::array({{{"excerpt", "LET'S GO"}, {"offset_seconds", -3}}})}}
          .dump());
  auto rx = c.rig.state->event_bus.subscribe();
  ASSERT_TRUE(c.cycle());
  // Sorted into a map in a single pass, because drain_kind would throw away the other kinds on its
  // first call.
  std::map<SseKind, std::vector<json>> seen;
  while (auto item = rx.try_recv())
    if (item->index() == 0) seen[std::get<0>(*item)->kind].push_back(json::parse(std::get<0>(*item)->data));
  ASSERT_EQ(seen[SseKind::ShoutoutDetected].size(), 1u);
  EXPECT_EQ(seen[SseKind::ShoutoutDetected][0], (json{{"event_ids", {c.event_b}}}));
  ASSERT_EQ(seen[SseKind::ToxicChatDetected].size(), 1u);
  EXPECT_EQ(seen[SseKind::ToxicChatDetected][0]["severity"], "low");
  EXPECT_EQ(seen[SseKind::ToxicChatDetected][0]["reason"], "insult");
  ASSERT_EQ(seen[SseKind::VocalSpikeDetected].size(), 1u);
  // The whole object is compared, so the offset from the answer must not appear in the payload.
  EXPECT_EQ(seen[SseKind::VocalSpikeDetected][0], (json{{"excerpt", "LET'S GO"}, {"intensity", "medium"}}));
  ASSERT_EQ(seen[SseKind::ChatSentiment].size(), 1u);
  const json& s = seen[SseKind::ChatSentiment][0];
  EXPECT_EQ(s["source"], "llm");
  EXPECT_EQ(s["mood"], "tense");
  EXPECT_EQ(s["score"], -0.5);
  EXPECT_EQ(s["stream_id"], c.stream);
  // The event must carry the same time as the stored row, so a client can match the two.
  EXPECT_EQ(s["timestamp"], c.rig.scalar("SELECT timestamp FROM chat_sentiment"));
}

TEST(AnalyzerCycle, AFailedCallKeepsTheCursorAndTheNextCallSeesTheSameData) {
  CycleRig c;
  c.rig.models.answer(test::kAnalyzerSentence, "{}");
  // The fault is used up by one request, so the first call fails and the second gets the "{}" set
  // above.
  c.rig.models.push_fault(test::FakeModelServer::Fault::status_503);
  auto failed = c.cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("LLM analyzer call failed: ", 0), 0u) << failed.error().message;
  // Had the cursor moved on failure, this speech would count as read and would not be sent to the
  // model again.
  EXPECT_EQ(c.memory.cursor.transcription_id, 0);
  ASSERT_TRUE(c.cycle());
  // Two requests in two cycles: the failed cycle did not retry by itself. The equal prompts show
  // that nothing was lost in between.
  ASSERT_EQ(c.model_calls(), 2u);
  EXPECT_EQ(test::FakeModelServer::user_text(c.rig.models.requests_to_chat()[0]),
            test::FakeModelServer::user_text(c.rig.models.requests_to_chat()[1]));
  EXPECT_GT(c.memory.cursor.transcription_id, 0);
}

TEST(AnalyzerCycle, AFailingMarkEndsTheCycleBeforeTheLaterActions) {
  CycleRig c;
  c.rig.models.answer(test::kAnalyzerSentence, json{{"shoutouts", json::array({c.event_a})},
                                                    {"notes", json::array({{{"label", "📢 Topic: chess"}}})},
                                                    {"sentiment", {{"score", 0.5}}}}
                                                   .dump());
  // The trigger makes an update of events fail, so the reply is read correctly but the first
  // action on it, marking the shoutout, cannot be stored.
  c.rig.exec("CREATE TRIGGER no_marks BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'events are read-only'); END");
  auto st = c.cycle();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("events are read-only"), std::string::npos);
  // Marks are written before notes and sentiment, so a failing mark leaves both tables empty.
  EXPECT_EQ(c.rig.scalar("SELECT COUNT(*) FROM stream_notes"), 0);
  EXPECT_EQ(c.rig.scalar("SELECT COUNT(*) FROM chat_sentiment"), 0);
  EXPECT_GT(c.memory.cursor.transcription_id, 0);  // the call itself succeeded
}

TEST(AnalyzerCycle, NoJobAndNoChatMeansNoCall) {
  CycleRig c;
  c.rig.exec("DELETE FROM chat_messages");
  c.config.shoutout_enabled = c.config.catch_phrases_enabled = false;
  // Toxic chat stays enabled, but it has no messages to judge. With the other two jobs off and the
  // notes waiting, no part of the prompt would be left to ask for.
  c.memory.cooldowns.last_notes_ms = now_unix_ms();  // notes in their spacing
  ASSERT_TRUE(c.cycle());
  EXPECT_EQ(c.model_calls(), 0u);
  // Skipping the call leaves the speech unread, so it still counts as new when a job is due again.
  EXPECT_EQ(c.memory.cursor.transcription_id, 0);
}

// A live recording, the stream current, voice commands as seeded.
struct VoiceRig {
  AiRig rig;
  std::int64_t stream = 0;
  model::AnalyzerConfig config;
  ai::VoiceCommandMemory memory;
  VoiceRig() {
    stream = rig.add_stream(kStreamStart);
    rig.state->current_stream_id.set(stream);
    // Clip commands need a live recording. The test of the refusal takes this state away again.
    start_live_state(*rig.state->clip_engine, "recording");
    config.lookback_window_s = 120;  // longer than the pause
  }
  Status detect() {
    Status st;
    rig.run([&]() -> awaitable<void> { st = co_await ai::detect_voice_commands(rig.state, stream, config, memory); });
    return st;
  }
  std::int64_t voice_notes() { return rig.scalar("SELECT COUNT(*) FROM stream_notes WHERE source = 'voice_command'"); }
};

TEST(VoiceCommandDetection, AnUtteranceFiresOnceEvenWithALongLookBack) {
  VoiceRig v;
  v.rig.add_speech(v.stream, now_unix_ms() - 5000, now_unix_ms() - 4000, "ok Mark This!");
  auto rx = v.rig.state->event_bus.subscribe();
  ASSERT_TRUE(v.detect());
  ASSERT_EQ(v.voice_notes(), 1);
  // The label carries the stored phrase and not the words as spoken, hence the lower case.
  EXPECT_EQ(v.rig.text("SELECT label FROM stream_notes"), "🎤 Voice: mark this");
  auto notes = drain_kind(rx, SseKind::NewNote);
  ASSERT_EQ(notes.size(), 1u);
  const json note = json::parse(notes[0].data);
  EXPECT_EQ(note["source"], "voice_command");
  EXPECT_EQ(note["label"], "🎤 Voice: mark this");
  EXPECT_EQ(note["timestamp"].get<std::string>().size(), 20u);  // 2026-03-01T18:00:00Z
  EXPECT_EQ(note["timestamp"].get<std::string>().back(), 'Z');

  ASSERT_TRUE(v.detect());  // inside the pause
  EXPECT_EQ(v.voice_notes(), 1);
  // The pause lasts 30 s, so 30001 ms is just past it. With a 120 s look-back the same row is read
  // again, and only the memory of what was already handled keeps it from firing twice.
  v.memory.last_fired_ms = now_unix_ms() - 30001;  // the pause is over; the words are still in the window
  ASSERT_TRUE(v.detect());
  EXPECT_EQ(v.voice_notes(), 1);
  v.rig.add_speech(v.stream, now_unix_ms() - 1000, now_unix_ms() - 500, "and note this one");
  // The new row fires at once, which also shows that the call before it, finding nothing to do,
  // did not start a new pause.
  ASSERT_TRUE(v.detect());
  EXPECT_EQ(v.voice_notes(), 2);
}

TEST(VoiceCommandDetection, SwitchesAndUnknownActions) {
  VoiceRig v;
  test::LogCapture log;
  v.rig.add_speech(v.stream, now_unix_ms() - 5000, now_unix_ms() - 4000, "please mark this");
  // Written straight to the database without a reload: the switch is read on each detection.
  v.rig.exec("UPDATE voice_command_config SET enabled = 0");
  ASSERT_TRUE(v.detect());
  EXPECT_EQ(v.memory.last_fired_ms, 0);  // no pause either
  v.rig.exec("UPDATE voice_command_config SET enabled = 1");
  v.rig.exec("UPDATE voice_commands SET action = 'dance' WHERE phrase = 'mark this'");
  ASSERT_TRUE(v.detect());
  EXPECT_EQ(v.voice_notes(), 0);
  // An unknown action is logged and leaves no note, but the pause still starts, so the same words
  // are not reported on the following tick.
  EXPECT_TRUE(log.contains("unknown voice command action"));
  EXPECT_GT(v.memory.last_fired_ms, 0);
}

TEST(VoiceCommandDetection, AClipCommandWhileNothingIsLiveIsRefusedByTheClipEngine) {
  VoiceRig v;
  clear_live_state(*v.rig.state->clip_engine);
  test::LogCapture log;
  v.rig.add_speech(v.stream, now_unix_ms() - 5000, now_unix_ms() - 4000, "clip that now");
  Status st;
  v.rig.run([&]() -> awaitable<void> {
    st = co_await ai::detect_voice_commands(v.rig.state, v.stream, v.config, v.memory);
    // The clip task runs on its own: wait for its end here, on the running context.
    for (int i = 0; i < 2000 && !log.contains("voice command clip trigger failed"); ++i) co_await sleep_for(10ms);
  });
  // Detection itself succeeds. The refusal belongs to the separate clip task and shows only in the
  // log.
  ASSERT_TRUE(st);
  ASSERT_TRUE(log.contains("voice command clip trigger failed")) << log.dump();
  EXPECT_TRUE(log.contains("not live"));
  EXPECT_EQ(v.rig.scalar("SELECT COUNT(*) FROM clips"), 0);
}

// The analyzer task on the shared state: enabled with a 5 s interval, one
// "second" of 10 ms.
TEST(AnalyzerLoop, AVoiceNoteOncePerPauseWhileTheTicksGoOn) {
  AiRig rig;
  rig.use_own_key();
  rig.models.answer(test::kAnalyzerSentence, "{}");
  // The stored interval of 1 is raised to the minimum of 5, so a tick sleeps 5 times 10 ms, that
  // is 50 ms. Six ticks take well under the 30 s pause, which is why one note is expected.
  rig.exec("UPDATE analyzer_config SET enabled = 1, check_interval_s = 1, lookback_window_s = 30");
  auto stream = rig.add_stream(kStreamStart);
  rig.state->current_stream_id.set(stream);
  start_live_state(*rig.state->clip_engine, "recording");
  rig.add_speech(stream, now_unix_ms() - 2000, now_unix_ms() - 1000, "ok Mark This!");
  test::LogCapture log;
  std::vector<json> notes;
  rig.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto rx = rig.state->event_bus.subscribe();
    // Shared with the completion handler, so the signal exists for as long as either side needs
    // it.
    auto ended = std::make_shared<Signal>(ex);
    // The flag is cleared before the task is spawned, so it does not take an earlier value for a
    // shutdown.
    rig.state->shutdown_flag->send(false);
    asio::co_spawn(ex, ai::run_analyzer(rig.state, ai::AnalyzerTiming{10ms}),
                   [ended](std::exception_ptr) { ended->wake(); });
    const std::string velocity = "SELECT COUNT(*) FROM chat_velocity WHERE stream_id = " + std::to_string(stream);
    // A velocity row is stored as the ticks go on, so waiting for six proves that the loop kept
    // running after the note.
    for (int i = 0; i < 2000 && rig.scalar(velocity) < 6; ++i) co_await sleep_for(10ms);
    rig.state->shutdown_flag->send(true);
    // The task must have ended before this body returns, because it uses the rig's state and
    // context. It also means that the drain below misses no note.
    co_await ended->wait();
    for (const auto& e : drain_kind(rx, SseKind::NewNote)) notes.push_back(json::parse(e.data));
  });
  EXPECT_GE(rig.scalar("SELECT COUNT(*) FROM chat_velocity"), 6);
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_notes WHERE label = '🎤 Voice: mark this'"), 1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["label"], "🎤 Voice: mark this");
  EXPECT_EQ(rig.models.requests_to_chat().size(), 1u);  // the speech was new once
  EXPECT_TRUE(log.contains("analyzer: shutdown received"));
  EXPECT_EQ(log.count_at("warn", "failed"), 0u) << log.dump();
}

TEST(AnalyzerLoop, TheTickSleepsFollowTheSettings) {
  struct Case {
    std::string update;
    std::int64_t sleep;
  };
  // Intervals below 5 are raised to 5, including zero and negative ones, which would otherwise
  // make the loop spin. A disabled analyzer still returns its own interval, so it keeps looking
  // for a change of the setting.
  for (const auto& c : std::vector<Case>{{"check_interval_s = 1", 5},
                                         {"check_interval_s = 0", 5},
                                         {"check_interval_s = -3", 5},
                                         {"check_interval_s = 7", 7},
                                         {"enabled = 0, check_interval_s = 60", 60}}) {
    SCOPED_TRACE(c.update);
    AiRig rig;
    // The last case sets `enabled` twice in one UPDATE. SQLite uses the rightmost assignment, so 0
    // wins there.
    rig.exec("UPDATE analyzer_config SET enabled = 1, " + c.update);
    ai::AnalyzerMemory memory;
    std::int64_t sleep = 0;
    rig.run([&]() -> awaitable<void> { sleep = co_await ai::run_analyzer_tick(rig.state, memory); });
    EXPECT_EQ(sleep, c.sleep);
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chat_velocity"), 0);  // no stream, not live
  }
  AiRig empty;
  // Without a settings row the tick does not fail but asks for a sleep of 10 s.
  empty.exec("DELETE FROM analyzer_config");
  ai::AnalyzerMemory memory;
  std::int64_t sleep = 0;
  empty.run([&]() -> awaitable<void> { sleep = co_await ai::run_analyzer_tick(empty.state, memory); });
  EXPECT_EQ(sleep, 10);
}

}  // namespace
}  // namespace vantorel
