// The query functions on real SQLite files.
#include <gtest/gtest.h>

#include <chrono>

#include "db/analytics.hpp"
#include "db/clips.hpp"
#include "db/posts.hpp"
#include "db/reels.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "db/streams.hpp"
#include "db_test_util.hpp"

namespace vantorel::test {
namespace {

using db::Db;
using nlohmann::json;

// Wall-clock milliseconds since 1970, the unit in which the transcription purge test writes
// start_time.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Streams, chat, events

TEST(Streams, CountsLeaveOutSoftDeletedClips) {
  FreshDb f;
  exec(f.db,
       "INSERT INTO streams (id, title) VALUES (1, 'show');"
       "INSERT INTO clips (stream_id, recording_path, start_seconds, end_seconds, trigger_type, deleted_at) "
       "VALUES (1, '/r', 0, 1, 'manual', datetime('now')), (1, '/r', 0, 1, 'manual', NULL);"
       "INSERT INTO stream_notes (stream_id, stream_seconds, label) VALUES (1, 1, 'a'), (1, 2, 'b');"
       "INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (1, 1, 2, 't');");
  // The result wraps an optional: the outer check is for a failed query, the inner one for a
  // missing row. An unknown id, as 2 below, is a success with nothing in it.
  auto s = db::get_stream_with_counts(f.db, 1);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->clip_count, 1);
  EXPECT_EQ((*s)->note_count, 2);
  EXPECT_EQ((*s)->transcription_count, 1);
  EXPECT_EQ((*s)->title, "show");
  EXPECT_FALSE((*s)->ended_at);
  auto none = db::get_stream_with_counts(f.db, 2);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A stream can be resumed when its mode matches and it is still open or ended less than 60 seconds
// ago. The lookup also writes: a stream that had ended is open again afterwards.
TEST(Streams, FindResumableStream) {
  struct Case {
    const char* name;
    const char* rows;  // streams inserted before the lookup
    const char* mode;
    std::optional<std::int64_t> expected;
  };
  // The row that ended exactly 60 seconds ago can only grow older between its insert and the
  // lookup, so it lands on the refused side however slow the run is. The cases at 30 and 90
  // seconds keep half a minute of distance from the limit.
  const Case cases[] = {
      {"open stream", "INSERT INTO streams (id, mode) VALUES (1, 'recording')", "recording", 1},
      {"ended 30 s ago",
       "INSERT INTO streams (id, mode, ended_at) VALUES (1, 'recording', datetime('now', '-30 seconds'))", "recording",
       1},
      {"ended 90 s ago",
       "INSERT INTO streams (id, mode, ended_at) VALUES (1, 'recording', datetime('now', '-90 seconds'))", "recording",
       std::nullopt},
      {"ended exactly 60 s ago",
       "INSERT INTO streams (id, mode, ended_at) VALUES (1, 'recording', datetime('now', '-60 seconds'))", "recording",
       std::nullopt},
      {"other mode", "INSERT INTO streams (id, mode) VALUES (1, 'streaming')", "recording", std::nullopt},
      {"higher id wins", "INSERT INTO streams (id, mode) VALUES (1, 'streaming'), (2, 'streaming'), (3, 'recording')",
       "streaming", 2},
  };
  for (const auto& c : cases) {
    FreshDb f;
    exec(f.db, c.rows);
    auto r = db::find_resumable_stream(f.db, c.mode);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    // No expected id means that the lookup succeeds and finds nothing; it is not an error.
    if (!c.expected) {
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->id, *c.expected) << c.name;
    EXPECT_FALSE((*r)->started_at.empty());
    // Reads the row itself and not the returned record, which shows that the lookup cleared
    // ended_at in the database. For the stream that ended 30 seconds ago this is a real change.
    EXPECT_EQ(scalar(f.db, "SELECT ended_at IS NULL FROM streams WHERE id = " + std::to_string(*c.expected)), 1)
        << c.name;
  }
}

TEST(Streams, EventsNewestFirstWithPaging) {
  FreshDb f;
  exec(f.db, "INSERT INTO streams (id) VALUES (1), (2);");
  // The stream id is i % 2 + 1, so events 1, 3 and 5 belong to stream 2 and events 2 and 4 to
  // stream 1. The amount is 100 times the id, which makes the newest event recognisable by 500.
  for (int i = 1; i <= 5; ++i)
    exec(f.db, "INSERT INTO events (stream_id, platform, event_type, username, display_name, amount) VALUES (" +
                   std::to_string(i % 2 + 1) + ", 'twitch', 'bits', 'u" + std::to_string(i) + "', 'U', " +
                   std::to_string(i * 100) + ")");
  // Reduces a result to its ids in the order returned. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value; a failed query is reported here and then gives an
  // empty list.
  auto ids = [](const Result<std::vector<model::PlatformEvent>>& r) {
    std::vector<std::int64_t> out;
    EXPECT_TRUE(r);
    if (r)
      for (const auto& e : *r) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(db::list_events(f.db, 50, 0, std::nullopt)), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  // The offset skips from the newest end: of 5, 4, 3, 2, 1 it drops 5 and the limit takes 4 and 3.
  EXPECT_EQ(ids(db::list_events(f.db, 2, 1, std::nullopt)), (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(ids(db::list_events(f.db, 50, 0, 2)), (std::vector<std::int64_t>{5, 3, 1}));
  // The stream filter applies before paging. Stream 2 has 5, 3, 1, so skipping one and taking one
  // gives 3; paging first would have reached event 4 of the other stream.
  EXPECT_EQ(ids(db::list_events(f.db, 1, 1, 2)), (std::vector<std::int64_t>{3}));
  // A limit of zero and an offset past the last row both give an empty list without an error.
  EXPECT_TRUE(ids(db::list_events(f.db, 0, 0, std::nullopt)).empty());
  EXPECT_TRUE(ids(db::list_events(f.db, 10, 99, 1)).empty());
  auto one = db::list_events(f.db, 1, 0, std::nullopt);
  ASSERT_TRUE(one);
  // The rows were inserted without a sub_plan and without shouted_out_by. The first reads back as
  // a fixed word, the second stays absent, so callers have to treat the two differently.
  EXPECT_EQ(one->front().sub_plan, "Unknown");
  EXPECT_EQ(one->front().amount, 500);
  EXPECT_FALSE(one->front().shouted_out_by);
}

TEST(Streams, RecentChatIsTheLastMessagesOldestFirstAndRangesAreInclusive) {
  FreshDb f;
  exec(f.db, "INSERT INTO streams (id) VALUES (1), (2);");
  for (int i = 1; i <= 5; ++i) {
    // The ids 1 to 5 are checked here because the timestamps further down are built from them.
    // Message 2 alone gets badges and the moderator flag, so the range query can show that both
    // survive the round trip.
    auto id = db::insert_chat_message(f.db, 1, "twitch", "user" + std::to_string(i), "User", "m" + std::to_string(i),
                                      i == 2 ? std::optional<std::string>("mod/1") : std::nullopt, i == 2, false);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, i);
  }
  // A message of another stream, newer than the rest; if a read ignored the stream id, it would
  // appear among the recent ones.
  ASSERT_TRUE(db::insert_chat_message(f.db, 2, "kick", "other", "", "x", std::nullopt, false, true));
  // The limit picks from the newest end and the result is then turned round: the last three of
  // five are 3, 4, 5, with the oldest first.
  auto recent = db::list_recent_chat_messages(f.db, 1, 3);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ((*recent)[0].id, 3);
  EXPECT_EQ((*recent)[2].id, 5);

  // Gives message n the time 10:00:0n, one second apart, since rows inserted in a quick loop would
  // share their second. This works for ids of one digit.
  exec(f.db, "UPDATE chat_messages SET timestamp = '2024-01-01 10:00:0' || id WHERE stream_id = 1");
  // Both ends belong to the range: 10:00:02 to 10:00:04 returns messages 2, 3 and 4.
  auto range = db::list_chat_messages_in_range(f.db, 1, "2024-01-01 10:00:02", "2024-01-01 10:00:04");
  ASSERT_TRUE(range);
  ASSERT_EQ(range->size(), 3u);
  EXPECT_EQ((*range)[0].id, 2);
  EXPECT_EQ((*range)[0].badges, "mod/1");
  EXPECT_TRUE((*range)[0].is_mod);
  EXPECT_EQ((*range)[2].id, 4);
}

// ---------------------------------------------------------------------------
// Clips

TEST(Clips, TheStatusOfANewClipFollowsItsTriggerText) {
  FreshDb f;
  // Only the exact text "manual" makes a clip approved from the start. The comparison respects
  // letter case, so "Manual" waits for approval like the other triggers.
  const std::pair<const char*, const char*> cases[] = {{"manual", "approved"},
                                                       {"api", "pending"},
                                                       {"merge", "pending"},
                                                       {"Manual", "pending"},
                                                       {"chat_hype", "pending"}};
  for (auto [trigger, status] : cases) {
    auto id = db::insert_clip(f.db, std::nullopt, "/rec.mkv", "/c.mp4", 1.0, 2.0, trigger, std::nullopt, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    auto clip = db::get_clip(f.db, *id);
    ASSERT_TRUE(clip && *clip);
    EXPECT_EQ((*clip)->status, status) << trigger;
    EXPECT_EQ((*clip)->trigger_type, trigger);
    // Values passed as nullopt come back absent and not as empty strings.
    EXPECT_FALSE((*clip)->stream_id);
    EXPECT_FALSE((*clip)->label);
    EXPECT_FALSE((*clip)->metadata);
    EXPECT_FALSE((*clip)->starred);
    EXPECT_FALSE((*clip)->created_at.empty());
  }
}

TEST(Clips, SoftDeletedClipsAreLeftOutOfEveryRead) {
  FreshDb f;
  exec(f.db, "INSERT INTO streams (id) VALUES (1), (2);");
  // The starts 30, 10 and 20 get the ids 1, 2 and 3, so the order by start differs from the order
  // of insertion.
  for (double start : {30.0, 10.0, 20.0}) {
    auto id =
        db::insert_clip(f.db, 1, "/r", "/c", start, start + 5, "keyword", std::string("l"), std::string(R"({"a":1})"));
    ASSERT_TRUE(id);
  }
  ASSERT_TRUE(db::insert_clip(f.db, 2, "/r", "/c", 1, 2, "keyword", std::nullopt, std::nullopt));
  // Deletes the clip that starts at 10. The live ones left are 1 and 3 of stream 1 and 4 of stream
  // 2.
  exec(f.db, "UPDATE clips SET deleted_at = datetime('now') WHERE id = 2");

  auto gone = db::get_clip(f.db, 2);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // The subtitle path is written by id alone: it reaches a soft-deleted clip, and an id without a
  // row is a success that changes nothing. The value is read with plain SQL because get_clip hides
  // clip 2.
  ASSERT_TRUE(db::set_clip_subtitle_path(f.db, 2, "/subs/2.srt"));
  EXPECT_EQ(text_of(f.db, "SELECT subtitle_path FROM clips WHERE id = 2"), "/subs/2.srt");
  EXPECT_TRUE(db::set_clip_subtitle_path(f.db, 99, "/x"));

  auto ids = [](const Result<std::vector<model::Clip>>& r) {
    std::vector<std::int64_t> out;
    EXPECT_TRUE(r);
    if (r)
      for (const auto& c : *r) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(db::list_clips(f.db, 50, 0, std::nullopt)), (std::vector<std::int64_t>{4, 3, 1}));
  EXPECT_EQ(ids(db::list_clips(f.db, 50, 0, 1)), (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(ids(db::list_clips(f.db, 1, 1, std::nullopt)), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(ids(db::list_clips(f.db, 0, 0, std::nullopt)).empty());
  // SQLite takes a negative LIMIT as no limit, so all three live clips come back.
  EXPECT_EQ(ids(db::list_clips(f.db, -1, 0, std::nullopt)).size(), 3u);
  // Clip 3 starts at 20 and clip 1 at 30, which puts 3 first.
  EXPECT_EQ(ids(db::list_clips_for_stream(f.db, 1)), (std::vector<std::int64_t>{3, 1}));  // by start
  auto first = db::get_clip(f.db, 1);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->metadata, R"({"a":1})");
  EXPECT_EQ((*first)->label, "l");
}

TEST(Clips, PurgeRemovesOldSoftDeletedClipsButSkipsThoseAReelStillNames) {
  FreshDb f;
  exec(f.db,
       "INSERT INTO clips (id, recording_path, start_seconds, end_seconds, trigger_type, deleted_at) VALUES "
       "(1, '/r', 0, 1, 'api', datetime('now', '-40 days')),"  // old: purged
       "(2, '/r', 0, 1, 'api', datetime('now', '-40 days')),"  // old but a soft-deleted reel names it: kept
       "(3, '/r', 0, 1, 'api', datetime('now', '-5 days')),"   // recent: kept
       "(4, '/r', 0, 1, 'api', NULL),"                         // live: kept however old
       "(5, '/r', 0, 1, 'api', datetime('now', '-31 days'));"  // old: purged
       "UPDATE clips SET created_at = '2000-01-01 00:00:00' WHERE id = 4;"
       "INSERT INTO social_reels (clip_id, deleted_at) VALUES (2, datetime('now'));");
  // The age is counted from deleted_at and not from created_at, which is why clip 4, created in
  // 2000 but not deleted, stays. Clips 1 and 5 are past 30 days and go. Clip 2 is as old as clip
  // 1, but a row in social_reels still points to it, and that the reel is itself soft-deleted
  // makes no difference.
  auto n = db::purge_deleted_clips(f.db, 30);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(n->deleted, 2);
  // The inner query orders the rows before they are joined, so the text compares in a stable
  // order.
  EXPECT_EQ(text_of(f.db, "SELECT group_concat(id) FROM (SELECT * FROM clips ORDER BY id)"), "2,3,4");
  // A second run is not blocked either.
  auto again = db::purge_deleted_clips(f.db, 30);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deleted, 0);
  // A retention of zero days is refused as an error; it does not mean that everything soft-deleted
  // goes at once.
  EXPECT_FALSE(db::purge_deleted_clips(f.db, 0));
}

TEST(Clips, PendingUploadsAreApprovedLiveClipsWithAFileAndNoCloudCopy) {
  FreshDb f;
  // Clips 1 and 2 meet all the conditions. The other four break one condition apiece: 3 has a
  // cloud copy, 4 has no file, 5 is not approved and 6 is soft-deleted.
  exec(f.db,
       "INSERT INTO clips (id, recording_path, clip_path, subtitle_path, start_seconds, end_seconds, trigger_type, "
       "status, cloud_url, deleted_at) VALUES "
       "(1, '/r', '/c1', '/s1', 0, 1, 'x', 'approved', NULL, NULL),"
       "(2, '/r', '/c2', NULL, 0, 1, 'x', 'approved', NULL, NULL),"
       "(3, '/r', '/c3', NULL, 0, 1, 'x', 'approved', 'k/3', NULL),"
       "(4, '/r', NULL, NULL, 0, 1, 'x', 'approved', NULL, NULL),"
       "(5, '/r', '/c5', NULL, 0, 1, 'x', 'pending', NULL, NULL),"
       "(6, '/r', '/c6', NULL, 0, 1, 'x', 'approved', NULL, datetime('now'));");
  auto rows = db::collect_pending_clip_uploads(f.db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Sorted here so that the checks by position do not depend on the order in which the query
  // returns its rows.
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ((*rows)[0].clip_path, "/c1");
  EXPECT_EQ((*rows)[0].subtitle_path, "/s1");
  EXPECT_FALSE((*rows)[1].subtitle_path);
}

TEST(Clips, ACloudCopyIsTheClipsOrItsSubtitlesAndForgettingItClearsBoth) {
  FreshDb f;
  // The four clips cover the combinations of video and subtitle copy: none, video alone, subtitles
  // alone, both. Either one counts as a cloud copy.
  exec(f.db,
       "INSERT INTO clips (id, recording_path, start_seconds, end_seconds, trigger_type, cloud_url, cloud_encoding, "
       "cloud_subtitle_url) VALUES "
       "(1, '/r', 0, 1, 'x', NULL, NULL, NULL),"
       "(2, '/r', 0, 1, 'x', 'k/2', 'h264', NULL),"
       "(3, '/r', 0, 1, 'x', NULL, NULL, 'k/3.srt'),"
       "(4, '/r', 0, 1, 'x', 'k/4', 'h265', 'k/4.srt');");
  const struct {
    std::int64_t id;
    bool has_copy;
  } cases[] = {{1, false}, {2, true}, {3, true}, {4, true}, {99, false}};
  // Asks, forgets and asks again. Clip 1 has nothing to forget and id 99 has no row; forgetting
  // succeeds for both, so callers need not check first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto has = db::clip_has_cloud_copy(f.db, c.id);
    ASSERT_TRUE(has);
    EXPECT_EQ(*has, c.has_copy);
    ASSERT_TRUE(db::forget_clip_cloud_copy(f.db, c.id));
    auto after = db::clip_has_cloud_copy(f.db, c.id);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
  // The encoding describes the cloud copy and has to go with it. Clips 2 and 4 started with h264
  // and h265.
  EXPECT_EQ(scalar(f.db, "SELECT COUNT(*) FROM clips WHERE cloud_encoding IS NOT NULL"), 0);
}

// The two queries choose rows differently. Transcriptions are taken by their start, with both ends
// of the range included and in id order. Subtitle chunks are taken when they overlap the range,
// ordered by start, and rows without subtitle text are left out.
TEST(Clips, TranscriptionRangesAndSubtitleChunks) {
  FreshDb f;
  exec(f.db,
       "INSERT INTO streams (id) VALUES (1);"
       "INSERT INTO transcriptions (id, stream_id, start_time, end_time, text, subtitle_content) VALUES "
       "(1, 1, 3000, 4000, 'c', 'sub c'),"
       "(2, 1, 1000, 2000, 'a', 'sub a'),"     // ends exactly at from
       "(3, 1, 500, 1500, 'early', 'sub e'),"  // started before from, runs into the range
       "(4, 1, 5000, 6000, 'late', 'sub l'),"  // starts exactly at to
       "(5, 1, 2000, 5000, 'nosub', NULL),"
       "(6, 1, 2500, 2600, 'other', 'sub o');");
  auto ids = [](const auto& r) {
    std::vector<std::int64_t> out;
    EXPECT_TRUE(r);
    if (r)
      for (const auto& t : *r) out.push_back(t.id);
    return out;
  };
  // Start inside [from, to], insertion order.
  EXPECT_EQ(ids(db::list_transcriptions_in_range(f.db, 1, 2000, 5000)), (std::vector<std::int64_t>{1, 4, 5, 6}));
  // A range whose end lies before its start is empty and not an error.
  EXPECT_TRUE(ids(db::list_transcriptions_in_range(f.db, 1, 5000, 2000)).empty());
  // Chunk 3 starts at 500 but runs to 1500, past the lower bound of 1000, so it is included. Row 4
  // starts exactly at the upper bound and is left out, as is row 5 without subtitles. Ordered by
  // start this gives 500, 1000, 2500, 3000.
  auto chunks = db::list_subtitle_chunks(f.db, 1, 1000, 5000);
  ASSERT_TRUE(chunks);
  std::vector<std::string> texts;
  for (const auto& c : *chunks) texts.push_back(c.subtitle_content);
  EXPECT_EQ(texts, (std::vector<std::string>{"sub e", "sub a", "sub o", "sub c"}));
  // With the lower bound at 2000, the chunk that ends exactly there no longer overlaps. A chunk
  // therefore needs an end above the lower bound and a start below the upper one.
  auto strict = db::list_subtitle_chunks(f.db, 1, 2000, 5000);
  ASSERT_TRUE(strict);
  texts.clear();
  for (const auto& c : *strict) texts.push_back(c.subtitle_content);
  EXPECT_EQ(texts, (std::vector<std::string>{"sub o", "sub c"}));
  EXPECT_EQ(strict->back().start_ms, 3000);
  EXPECT_EQ(strict->back().end_ms, 4000);
}

TEST(Clips, PurgeTranscriptionsBeforeADayCount) {
  FreshDb f;
  const std::int64_t day = 86'400'000;
  const std::int64_t now = now_ms();
  // The first two rows lie one minute on either side of the one-day limit. The purge reads the
  // clock itself, a little later than this test did, and the minute keeps that delay from moving
  // the young row across.
  exec(f.db,
       "INSERT INTO transcriptions (id, start_time, end_time, text) VALUES "
       "(1, " +
           std::to_string(now - day - 60'000) +
           ", 0, 'old'),"
           "(2, " +
           std::to_string(now - day + 60'000) +
           ", 0, 'young'),"
           "(3, " +
           std::to_string(now) + ", 0, 'now');");
  auto n = db::purge_transcriptions_before(f.db, 1);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(text_of(f.db, "SELECT group_concat(id) FROM (SELECT id FROM transcriptions ORDER BY id)"), "2,3");
  // A day count far past any date deletes nothing and does not fail.
  auto huge = db::purge_transcriptions_before(f.db, std::numeric_limits<std::int64_t>::max());
  // Turning this many days into milliseconds would overflow 64 bits. A wrapped cutoff could land
  // in the future and delete every row, so the count of zero matters as much as the success.
  ASSERT_TRUE(huge);
  EXPECT_EQ(*huge, 0);
  // Zero days would cover everything up to now and is refused, as in the purge of clips.
  EXPECT_FALSE(db::purge_transcriptions_before(f.db, 0));
}

// A pending suggestion is dropped when its list holds a clip without the verdict "approved". The
// check looks at the clip's row and ignores soft deletion, so [1,2] is listed although clip 2 is
// deleted, while [1,99] is not because 99 has no row to approve it.
TEST(Clips, MergeSuggestionsNeedEveryClipApprovedByTheReview) {
  FreshDb f;
  exec(
      f.db,
      "INSERT INTO clips (id, recording_path, start_seconds, end_seconds, trigger_type, ai_verdict, deleted_at) VALUES "
      "(1, '/r', 0, 1, 'x', 'approved', NULL), (2, '/r', 0, 1, 'x', 'approved', datetime('now')),"
      "(3, '/r', 0, 1, 'x', NULL, NULL), (4, '/r', 0, 1, 'x', 'rejected', NULL), (5, '/r', 0, 1, 'x', 'Approved', "
      "NULL);");
  struct Case {
    const char* clip_ids;
    const char* status;
    bool listed;
  };
  // The verdict check applies to lists made up of integers. Text that cannot be read as such a
  // list names no clip that could fail the check, so those suggestions stay listed, and so does
  // the empty list.
  const Case cases[] = {
      {"[1,2]", "pending", true},     // approved, one soft-deleted
      {"[]", "pending", true},        // empty list
      {"not json", "pending", true},  // not an id list
      {"[1, 2.5]", "pending", true},  // an element that is not an integer
      {"[1] x", "pending", true},     // text after the array
      {"[1,99]", "pending", false},   // a clip without row
      {"[1,3]", "pending", false},    // no verdict
      {"[4]", "pending", false},      // rejected
      {"[5]", "pending", false},      // a capital A
      {"[1]", "accepted", false},     // not pending
  };
  for (const auto& c : cases) {
    // Bound as parameters, so the malformed lists reach the column exactly as written.
    auto n = f.db.execute(
        "INSERT INTO clip_merge_suggestions (stream_id, clip_ids, suggested_start, suggested_end, status) "
        "VALUES (7, ?1, 0, 10, ?2)",
        c.clip_ids, c.status);
    ASSERT_TRUE(n);
  }
  auto rows = db::list_merge_suggestions(f.db, 7);
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> listed;
  for (const auto& s : *rows) listed.push_back(s.clip_ids);
  // The first five cases in reverse order of insertion; the five below them in the table are
  // missing.
  EXPECT_EQ(listed, (std::vector<std::string>{"[1] x", "[1, 2.5]", "not json", "[]", "[1,2]"}));  // newest first
  auto other = db::list_merge_suggestions(f.db, 8);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

// ---------------------------------------------------------------------------
// Settings

TEST(Settings, ConfigValuesAndBatchWrites) {
  FreshDb f;
  // A new file already holds default settings. They are removed so that the counts below start
  // from zero.
  exec(f.db, "DELETE FROM config");
  auto empty = db::get_all_config(f.db);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = db::get_config_value(f.db, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // An empty batch is a success and writes no row.
  EXPECT_TRUE(db::set_config_value(f.db, {}));
  EXPECT_EQ(count_rows(f.db, "config"), 0);

  ASSERT_TRUE(db::set_config_value(f.db, {{"a", "1"}, {"b", "two"}}));
  // Moves both times far back, because a second write within the same second would otherwise leave
  // updated_at looking unchanged. After the next write, "a" has a fresh time while "b" keeps the
  // old one, so a batch touches just the keys it names.
  exec(f.db, "UPDATE config SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(db::set_config_value(f.db, {{"a", "3"}}));
  auto all = db::get_all_config(f.db);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (db::ConfigMap{{"a", "3"}, {"b", "two"}}));
  EXPECT_NE(text_of(f.db, "SELECT updated_at FROM config WHERE key = 'a'"), "2000-01-01 00:00:00");
  EXPECT_EQ(text_of(f.db, "SELECT updated_at FROM config WHERE key = 'b'"), "2000-01-01 00:00:00");

  // A value stored as a blob is an error and is not converted to text. One such row makes the read
  // of the whole table fail as well.
  exec(f.db, "INSERT INTO config (key, value) VALUES ('blob', X'00')");
  EXPECT_FALSE(db::get_config_value(f.db, "blob"));
  EXPECT_FALSE(db::get_all_config(f.db));
}

TEST(Settings, ABatchWriteStoresAllItsEntriesOrNone) {
  FreshDb f;
  exec(f.db, "DELETE FROM config");
  // The database refuses one key: the entries before it and after it go with it.
  exec(f.db,
       "CREATE TRIGGER refuse BEFORE INSERT ON config WHEN NEW.key = 'm' "
       "BEGIN SELECT RAISE(ABORT, 'refused here'); END");
  // RAISE(ABORT) undoes the statement that failed and leaves earlier ones of the same transaction
  // in place. That the table is empty afterwards shows that the function rolls back the batch
  // itself.
  auto refused = db::set_config_value(f.db, {{"a", "1"}, {"m", "2"}, {"z", "3"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("refused here"), std::string::npos) << refused.error().message;
  EXPECT_EQ(count_rows(f.db, "config"), 0);
  // A transaction left open here would make the BEGIN below fail.
  EXPECT_FALSE(f.db.in_transaction());

  // Within the caller's transaction the caller decides: nothing is committed here.
  exec(f.db, "BEGIN");
  // SQLite does not nest BEGIN, so the function has to notice the open transaction and leave it
  // open for the caller. The ROLLBACK then removes both entries, which a commit inside would have
  // made permanent.
  ASSERT_TRUE(db::set_config_value(f.db, {{"a", "1"}, {"z", "3"}}));
  EXPECT_TRUE(f.db.in_transaction());
  exec(f.db, "ROLLBACK");
  EXPECT_EQ(count_rows(f.db, "config"), 0);

  // The same batch without an outer transaction is kept, and it works after both the refusal and
  // the rollback.
  ASSERT_TRUE(db::set_config_value(f.db, {{"a", "1"}, {"z", "3"}}));
  EXPECT_EQ(count_rows(f.db, "config"), 2);
}

TEST(Settings, ClipWindowsParseStrictWholeSeconds) {
  FreshDb f;
  // A value is an optional sign followed by digits and nothing else. Blanks, a fraction, an
  // exponent or a sign alone give 0 without an error. The two halves are read separately:
  // 12345678901234567890 is too large for 64 bits and becomes 0, while the 7 beside it is kept.
  // The smallest and largest 64-bit values are still read exactly.
  const std::tuple<const char*, const char*, model::ClipWindow> cases[] = {
      {"15", "+5", {15, 5}},
      {"-3", "0", {-3, 0}},
      {" 15", "15 ", {0, 0}},
      {"15.0", "1e1", {0, 0}},
      {"x", "", {0, 0}},
      {"+", "-", {0, 0}},
      {"12345678901234567890", "7", {0, 7}},
      {"-9223372036854775808",
       "9223372036854775807",
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
  };
  for (const auto& [pre, post, expected] : cases) {
    // The name given to get_clip_window is the start of both keys, so "test" reads test_clip_pre_s
    // and test_clip_post_s.
    ASSERT_TRUE(db::set_config_value(f.db, {{"test_clip_pre_s", pre}, {"test_clip_post_s", post}}));
    EXPECT_EQ(db::get_clip_window(f.db, "test"), expected) << pre << " / " << post;
  }
  // This test writes no window for these three names. A new file gives the first two their
  // defaults, and the third comes out as zero on both sides.
  EXPECT_EQ(db::get_clip_window(f.db, "keyword"), (model::ClipWindow{10, 10}));
  EXPECT_EQ(db::get_clip_window(f.db, "catchphrase"), (model::ClipWindow{10, 5}));
  EXPECT_EQ(db::get_clip_window(f.db, "cloud_audio_event"), (model::ClipWindow{0, 0}));
}

TEST(Settings, SecretRowsKeepTheirBytes) {
  FreshDb f;
  // The ciphertext holds a zero byte and 0xFF, which would be cut short or altered if the column
  // were read as text. The nonce is 12 bytes long.
  exec(f.db,
       "INSERT INTO secrets (key, ciphertext, nonce) VALUES ('ai_api_key', X'0001FF', X'0A0B0C0D0E0F101112131415')");
  auto row = db::get_secret_row(f.db, "ai_api_key");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->first, (Bytes{0x00, 0x01, 0xFF}));
  EXPECT_EQ((*row)->second.size(), 12u);
  auto none = db::get_secret_row(f.db, "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto all = db::list_secret_rows(f.db);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().key, "ai_api_key");
  // Text in a column meant for bytes is refused. The list fails as a whole because of this row,
  // although the first secret is still well formed.
  exec(f.db, "INSERT INTO secrets (key, ciphertext, nonce) VALUES ('bad', 'text', X'00')");
  EXPECT_FALSE(db::list_secret_rows(f.db));
  EXPECT_FALSE(db::get_secret_row(f.db, "bad"));
}

TEST(Settings, RuleListsIncludeDisabledRowsAndPhrasesMapTheirRows) {
  FreshDb f;
  // Works on the rules and phrases a new file is filled with, and switches off one of each kind.
  exec(f.db,
       "UPDATE event_rules SET enabled = 0 WHERE event_type = 'bits';"
       "UPDATE voice_commands SET enabled = 0 WHERE phrase = 'save that';");
  auto events = db::list_event_rules(f.db);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 5u);
  // The rule for bits is the second in the list; it is still returned and carries its disabled
  // state, so callers have to look at the flag themselves.
  EXPECT_FALSE(events->at(1).enabled);
  auto audio = db::list_audio_rules(f.db);
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->size(), 1u);
  EXPECT_EQ(audio->front().input_name, "Mic/Aux");
  EXPECT_EQ(audio->front().spike_threshold, 2.5);
  // The column list follows the fields that collect_records fills for this type. The WHERE clause,
  // and not the mapping, leaves out the phrase switched off above.
  auto st = f.db.prepare("SELECT id, phrase, action, enabled FROM voice_commands WHERE enabled = 1 ORDER BY id");
  ASSERT_TRUE(st);
  auto commands = db::collect_records<model::VoiceCommand>(*st);
  ASSERT_TRUE(commands);
  EXPECT_EQ(commands->size(), 4u);
  auto pst = f.db.prepare("SELECT id, phrase, enabled FROM catch_phrases ORDER BY id");
  ASSERT_TRUE(pst);
  auto phrases = db::collect_records<model::CatchPhrase>(*pst);
  ASSERT_TRUE(phrases);
  EXPECT_EQ(phrases->front().phrase, "go to sleep my sweet child");
}

// ---------------------------------------------------------------------------
// Reels

class Reels : public ::testing::Test {
protected:
  // Reels 1 and 2 share clip 1, and reel 3 has clip 2. Their updated_at values lie a day apart in
  // the past, so an edit that sets the current time visibly changes the order of the list.
  void SetUp() override {
    exec(f.db,
         "INSERT INTO clips (id, recording_path, start_seconds, end_seconds, trigger_type, ai_title) VALUES "
         "(1, '/r', 10, 32.5, 'manual', 'Great play'), (2, '/r', 0, 1, 'manual', NULL);"
         "INSERT INTO social_reels (id, clip_id, title, updated_at, created_at) VALUES "
         "(1, 1, 'one', '2000-01-01 00:00:00', '2000-01-01 00:00:00'),"
         "(2, 1, 'two', '2000-01-02 00:00:00', '2000-01-02 00:00:00'),"
         "(3, 2, 'three', '2000-01-03 00:00:00', '2000-01-03 00:00:00');");
  }
  // Goes through get_social_reel and so cannot see a soft-deleted reel. A missing one is reported
  // as a failure and gives a blank record, which keeps the calling test running.
  model::SocialReel reel(std::int64_t id) {
    auto r = db::get_social_reel(f.db, id);
    EXPECT_TRUE(r && *r);
    return (r && *r) ? **r : model::SocialReel{};
  }
  std::vector<std::int64_t> list_ids() {
    auto r = db::list_social_reels(f.db);
    EXPECT_TRUE(r);
    std::vector<std::int64_t> ids;
    if (r)
      for (const auto& item : *r) ids.push_back(item.reel.id);
    return ids;
  }
  // GoogleTest makes a new fixture object for each test, so edits in one test do not reach the
  // next.
  FreshDb f;
};

TEST_F(Reels, AnEditSetsOnlyTheRecognisedKeysAndMovesTheReelUp) {
  // The list is ordered by updated_at with the latest first.
  EXPECT_EQ(list_ids(), (std::vector<std::int64_t>{3, 2, 1}));
  // Mixes editable keys with ones the update has to pass over: the id, the clip, the deletion
  // mark, the generated content, the update time and an unknown name. They are ignored without an
  // error, even where the value would not suit the column.
  auto edit = json::parse(R"({"title":"new","trim_start":1.5,"crop_x":1,"id":99,"clip_id":2,"deleted_at":"x",
      "generated_content_json":"{}","updated_at":"1999","unknown":5,"subtitles_enabled":false,"ready_for_render":true})");
  ASSERT_TRUE(db::update_social_reel(f.db, 1, edit));
  auto r = reel(1);
  EXPECT_EQ(r.title, "new");
  EXPECT_EQ(r.trim_start, 1.5);
  // The edit gave the integer 1; whole numbers are accepted for a column of real numbers.
  EXPECT_EQ(r.crop_x, 1.0);
  EXPECT_FALSE(r.subtitles_enabled);
  EXPECT_TRUE(r.ready_for_render);
  EXPECT_EQ(r.clip_id, 1);
  EXPECT_FALSE(r.generated_content_json);
  EXPECT_NE(r.updated_at, "2000-01-01 00:00:00");
  // The time comes from the update itself. The "1999" in the edit is not stored.
  EXPECT_NE(r.updated_at, "1999");
  EXPECT_EQ(scalar(f.db, "SELECT deleted_at IS NULL FROM social_reels WHERE id = 1"), 1);
  EXPECT_EQ(list_ids(), (std::vector<std::int64_t>{1, 3, 2}));
  // Null clears a nullable column.
  ASSERT_TRUE(db::update_social_reel(f.db, 1, json::parse(R"({"trim_start":null})")));
  EXPECT_FALSE(reel(1).trim_start);
}

TEST_F(Reels, EditsThatSetNothingRunNoStatement) {
  // An object without a known key, an array, a bare string and null all succeed. The unchanged
  // updated_at shows that no write took place, so such an edit does not move the reel up the list.
  for (const char* text : {"{}", R"({"nothing":1,"id":5})", "[1,2]", R"("title")", "null"}) {
    ASSERT_TRUE(db::update_social_reel(f.db, 2, json::parse(text))) << text;
    EXPECT_EQ(reel(2).updated_at, "2000-01-02 00:00:00") << text;
  }
}

TEST_F(Reels, ValuesOfTheWrongKindRefuseTheWholeEdit) {
  struct Case {
    const char* edit;
    const char* message;
  };
  // Most of these pair the bad value with a valid title, which would show a partial write. For
  // three columns null is refused with a message of the code's own; for aspect_ratio the null gets
  // as far as SQLite, and its constraint refuses the row.
  const Case cases[] = {
      {R"({"title":"x","crop_x":"1"})", "invalid type for `crop_x`: expected a number, found a string"},
      {R"({"title":"x","subtitles_enabled":1})", "invalid type for `subtitles_enabled`: expected true or false"},
      {R"({"title":["x"]})", "invalid type for `title`: expected a string, found an array"},
      {R"({"trim_end":{"v":1}})", "found an object"},
      {R"({"title":"x","split_ratio":null})", "`split_ratio` cannot be null"},
      {R"({"output_resolution":null})", "`output_resolution` cannot be null"},
      {R"({"render_status":null})", "`render_status` cannot be null"},
      {R"({"title":"x","aspect_ratio":null})", "NOT NULL constraint failed: social_reels.aspect_ratio"},
  };
  for (const auto& c : cases) {
    auto st = db::update_social_reel(f.db, 2, json::parse(c.edit));
    ASSERT_FALSE(st) << c.edit;
    EXPECT_NE(st.error().message.find(c.message), std::string::npos) << c.edit << ": " << st.error().message;
    auto r = reel(2);
    EXPECT_EQ(r.title, "two") << c.edit;
    EXPECT_EQ(r.updated_at, "2000-01-02 00:00:00") << c.edit;
  }
  // Every reel still reads.
  EXPECT_EQ(list_ids().size(), 3u);
}

TEST_F(Reels, TheUserEditRefusesTheKeysTheAgentOwns) {
  for (const char* key :
       {"output_path", "cloud_url", "render_status", "render_error", "render_started_at", "render_completed_at"}) {
    // Two pairs that begin with a string become a JSON object here. The harmless title goes along
    // to show that one forbidden key stops the whole edit.
    json edit = {{"title", "x"}, {key, "/root/.local/share/vantorel/keyfile"}};
    auto st = db::update_social_reel_user_edit(f.db, 2, edit);
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().message, std::string("`") + key + "` is set by the agent and cannot be edited");
    EXPECT_EQ(reel(2).title, "two");
    EXPECT_TRUE(db::is_server_owned_reel_key(key));
  }
  // Keys that stay open to the user, including the word list and the cuts, which arrive as JSON
  // text inside a string.
  ASSERT_TRUE(db::update_social_reel_user_edit(
      f.db, 2, json::parse(R"({"title":"ok","censor_words_json":"[]","censor_enabled":false,"cuts_json":"[]"})")));
  EXPECT_EQ(reel(2).title, "ok");
  // The render job writes its state through the full update.
  ASSERT_TRUE(db::update_social_reel(
      f.db, 2, json::parse(R"({"render_status":"done","output_path":"/reels/2.mp4","ready_for_render":false})")));
  EXPECT_EQ(reel(2).output_path, "/reels/2.mp4");
  EXPECT_EQ(reel(2).render_status, "done");
}

TEST_F(Reels, SoftDeletedReelsAndMissingClips) {
  // An id without a row is a success that changes nothing.
  ASSERT_TRUE(db::update_social_reel(f.db, 99, json::parse(R"({"title":"ghost"})")));
  exec(f.db, "UPDATE social_reels SET deleted_at = datetime('now') WHERE id = 2");
  auto gone = db::get_social_reel(f.db, 2);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // Updates do not look at the deletion mark, so a soft-deleted reel can still be written. The
  // title is read with plain SQL because get_social_reel hides the row.
  ASSERT_TRUE(db::update_social_reel(f.db, 2, json::parse(R"({"title":"hidden"})")));
  EXPECT_EQ(text_of(f.db, "SELECT title FROM social_reels WHERE id = 2"), "hidden");
  EXPECT_EQ(list_ids(), (std::vector<std::int64_t>{3, 1}));
  auto of_clip = db::list_clip_social_reels(f.db, 1);
  ASSERT_TRUE(of_clip);
  ASSERT_EQ(of_clip->size(), 1u);
  EXPECT_EQ(of_clip->front().id, 1);

  auto items = db::list_social_reels(f.db);
  ASSERT_TRUE(items);
  // The last item is reel 1, the one updated longest ago. Its title is that of clip 1, and its
  // duration is the end minus the start, 32.5 - 10 = 22.5.
  EXPECT_EQ(items->back().clip_title, "Great play");
  EXPECT_EQ(items->back().clip_duration, 22.5);
  EXPECT_FALSE(items->front().clip_title);  // clip 2 has no AI title
  // A reel whose clip row is gone stays listed with null clip fields.
  auto raw = must(Db::open(f.path));
  // Foreign key enforcement is set per connection, so a second connection can remove the clip from
  // under reel 3 while the settings of f.db stay as they are.
  exec(raw, "PRAGMA foreign_keys = OFF; DELETE FROM clips WHERE id = 2;");
  items = db::list_social_reels(f.db);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->front().reel.id, 3);
  EXPECT_FALSE(items->front().clip_duration);
}

// ---------------------------------------------------------------------------
// Posts and accounts

TEST(Posts, StatusUpdatesKeepThePlatformIdsAndStampPublication) {
  FreshDb f;
  exec(f.db,
       "INSERT INTO clips (id, recording_path, start_seconds, end_seconds, trigger_type) VALUES (1, '/r', 0, 1, 'x');"
       "INSERT INTO social_reels (id, clip_id) VALUES (1, 1);"
       "INSERT INTO social_posts (id, reel_id, platform, platform_post_id, platform_url, progress, status, error, "
       "published_at) VALUES (1, 1, 'youtube', 'vid', 'https://u', 55.5, 'uploading', NULL, '2001-01-01 00:00:00');");
  // The post starts half uploaded, with its platform id, link and an early publication time. A
  // failure sets the error and puts the progress of 55.5 back to 0, and the other three keep their
  // values.
  auto n = db::update_social_post_status(f.db, 1, "failed", std::string("upload broke"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // In SQL, joining with NULL gives NULL, so this one comparison also shows that none of the six
  // columns was emptied.
  EXPECT_EQ(text_of(f.db,
                    "SELECT status || '|' || error || '|' || progress || '|' || platform_post_id || '|' || "
                    "platform_url || '|' || published_at FROM social_posts"),
            "failed|upload broke|0.0|vid|https://u|2001-01-01 00:00:00");
  // Passing no error clears the earlier text, so a retried post does not carry its old failure
  // along.
  ASSERT_TRUE(db::update_social_post_status(f.db, 1, "pending", std::nullopt));
  EXPECT_EQ(scalar(f.db, "SELECT error IS NULL FROM social_posts"), 1);
  EXPECT_EQ(text_of(f.db, "SELECT published_at FROM social_posts"), "2001-01-01 00:00:00");
  // Of the three statuses tried here, this one sets published_at, and it replaces the time that
  // was already there.
  ASSERT_TRUE(db::update_social_post_status(f.db, 1, "published", std::nullopt));
  EXPECT_NE(text_of(f.db, "SELECT published_at FROM social_posts"), "2001-01-01 00:00:00");
  // An unknown post is a success with a count of zero; a caller that needs the row has to check
  // the number.
  auto none = db::update_social_post_status(f.db, 42, "failed", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // The column constant already begins with SELECT, so the query adds just its FROM part. Keeping
  // the list in one place holds the order of columns in step with the record that reads them.
  auto st = f.db.prepare(std::string(db::kSocialPostColumns) + " FROM social_posts");
  ASSERT_TRUE(st);
  auto posts = db::collect_records<model::SocialPost>(*st);
  ASSERT_TRUE(posts);
  EXPECT_EQ(posts->front().progress, 0.0);
  EXPECT_EQ(posts->front().status, "published");
  auto sched = f.db.prepare(std::string(db::kScheduledPostColumns) +
                            " FROM social_posts sp JOIN social_reels sr ON sr.id = sp.reel_id");
  ASSERT_TRUE(sched);
  auto scheduled = db::collect_records<model::ScheduledPost>(*sched);
  ASSERT_TRUE(scheduled);
  // Reel 1 was inserted without a title, and the joined row reads it as absent.
  EXPECT_FALSE(scheduled->front().reel_title);
}

TEST(Posts, OneAccountPerPlatformWithItsEncryptedTokens) {
  FreshDb f;
  auto none = db::get_social_account(f.db, "facebook");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The conflict on the platform turns a second insert into an update. It replaces the username
  // and the access token alone; the other columns keep the values of the first insert.
  const char* store =
      "INSERT INTO social_accounts (platform, username, access_token_enc, access_token_nonce, refresh_token_enc, "
      "refresh_token_nonce, token_expires_at) VALUES ('facebook', ?1, ?2, ?3, ?4, ?5, '2030-01-01') "
      "ON CONFLICT(platform) DO UPDATE SET username = excluded.username, access_token_enc = excluded.access_token_enc";
  ASSERT_TRUE(f.db.execute(store, "first", Bytes{1, 2}, Bytes{3}, Bytes{4}, Bytes{5}));
  ASSERT_TRUE(f.db.execute(store, "second", Bytes{9, 9, 9}, Bytes{3}, Bytes{4}, Bytes{5}));
  EXPECT_EQ(count_rows(f.db, "social_accounts"), 1);
  auto acc = db::get_social_account(f.db, "facebook");
  ASSERT_TRUE(acc && *acc);
  // The values come from the second call while the table still has one row.
  EXPECT_EQ((*acc)->username, "second");
  EXPECT_EQ((*acc)->access_token_enc, (Bytes{9, 9, 9}));
  EXPECT_EQ((*acc)->refresh_token_nonce, (Bytes{5}));
  // A second lookup reuses the compiled statement.
  auto again = db::get_social_account(f.db, "facebook");
  ASSERT_TRUE(again && *again);
}

// ---------------------------------------------------------------------------
// Analytics

TEST(Analytics, PerStreamReadsAndWriters) {
  FreshDb f;
  exec(f.db, "INSERT INTO streams (id) VALUES (1), (2);");
  // The later moment is inserted first, so the list below shows an order by timestamp and not by
  // insertion: the "tense" entry at 1000 comes out ahead of the one at 2000.
  ASSERT_TRUE(db::insert_chat_sentiment(f.db, 1, 2000, 0.5, 10, "emote", std::nullopt));
  ASSERT_TRUE(db::insert_chat_sentiment(f.db, 1, 1000, -0.25, 3, "llm", std::string("tense")));
  auto s = db::list_chat_sentiment(f.db, 1);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].mood, "tense");
  EXPECT_EQ((*s)[1].timestamp, 2000);

  auto none = db::get_latest_stream_summary(f.db, 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(db::insert_stream_summary(f.db, 1, "openai", "m1", 10, std::nullopt, "first"));
  ASSERT_TRUE(db::insert_stream_summary(f.db, 1, "openai", "m2", std::nullopt, 20, "second"));
  // Gives both summaries the same time, so the later insert has to decide which is the latest.
  exec(f.db, "UPDATE stream_summaries SET created_at = '2020-01-01 00:00:00'");
  auto latest = db::get_latest_stream_summary(f.db, 1);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->raw_response, "second");
  // The two token counts are stored independently: this summary has one for the completion and
  // none for the prompt.
  EXPECT_EQ((*latest)->completion_tokens, 20);
  EXPECT_FALSE((*latest)->prompt_tokens);
  auto recent = db::list_recent_stream_summaries(f.db, 1);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 1u);

  // Velocity and topics are inserted with the later entry first. The reads below put the velocity
  // at 2 before the one at 5, and the topic that starts at 0 before the one at 10.
  exec(f.db,
       "INSERT INTO chat_velocity (stream_id, timestamp, messages_per_sec, unique_chatters) VALUES (1, 5, 1.5, 3), (1, "
       "2, 2, 4);"
       "INSERT INTO stream_topics (stream_id, start_ms, end_ms, label) VALUES (1, 10, 20, 'b'), (1, 0, 10, 'a');"
       "INSERT INTO viewer_snapshots (stream_id, platform, viewer_count) VALUES (1, 'twitch', 5), (1, 'twitch', 9), "
       "(1, 'kick', 2);");
  auto v = db::list_chat_velocity(f.db, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->front().messages_per_sec, 2.0);
  auto t = db::list_stream_topics(f.db, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->front().label, "a");
  EXPECT_FALSE(t->front().description);
  auto peaks = db::get_peak_viewers(f.db, 1);
  ASSERT_TRUE(peaks);
  // One entry per platform with its highest count: twitch has 5 and 9 and gives 9.
  EXPECT_EQ(*peaks, (db::ViewerPeaks{{"kick", 2}, {"twitch", 9}}));
  // Stream 2 exists but has no analytics; the reads give empty lists and not errors.
  for (auto empty_ok : {db::list_chat_velocity(f.db, 2).value().empty(),
                        db::list_stream_topics(f.db, 2).value().empty(), db::get_peak_viewers(f.db, 2).value().empty()})
    EXPECT_TRUE(empty_ok);
}

TEST(Analytics, AggregatesOverStreams) {
  FreshDb f;
  // Stream 2 carries all the data and stream 1 none, which covers both the sums and their zero
  // case. The transcription texts try the word count with an empty text, a double space, a tab and
  // letters outside ASCII.
  exec(f.db,
       "INSERT INTO streams (id, ended_at, title) VALUES (1, '2024-01-01 01:00:00', 'a'), (2, '2024-01-02 01:00:00', "
       "'b'),"
       "(3, NULL, 'running'), (4, '2024-01-04 01:00:00', 'd');"
       "INSERT INTO clips (stream_id, recording_path, start_seconds, end_seconds, trigger_type, ai_verdict, "
       "deleted_at) VALUES "
       "(2, '/r', 0, 1, 'x', 'approved', NULL), (2, '/r', 0, 1, 'x', 'rejected', NULL), (2, '/r', 0, 1, 'x', "
       "'approved', datetime('now'));"
       "INSERT INTO chat_messages (stream_id, platform, username, message) VALUES (2, 'twitch', 'u', 'a'), (2, "
       "'twitch', 'u', 'b');"
       "INSERT INTO events (stream_id, platform, event_type, username, display_name, amount) VALUES "
       "(2, 'twitch', 'raid', 'r', 'R', 5), (2, 'twitch', 'sub', 's', 'S', 1), (2, 'twitch', 'resub', 's', 'S', 1),"
       "(2, 'twitch', 'gift_sub', 'g', 'G', 1), (2, 'twitch', 'bits', 'b', 'B', 100), (2, 'twitch', 'bits', 'b', 'B', "
       "50);"
       "INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES "
       "(2, 0, 1, 'two words'), (2, 1, 2, 'one'), (2, 2, 3, ''), (2, 3, 4, 'double  space'), (2, 4, 5, 'tab' || "
       "char(9) || 'only'),"
       "(2, 5, 6, 'ünï cödé');"
       "INSERT INTO stream_summaries (stream_id, provider, model, raw_response) VALUES (2, 'p', 'm', 'old'), (2, 'p', "
       "'m', 'new');");
  auto rows = db::list_stream_stats_rows(f.db, 4, 10);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);  // 3 is running, 4 is the given id
  const auto& s = rows->front();
  EXPECT_EQ(s.id, 2);
  // The soft-deleted clip is left out here, and also from the approved count below, although its
  // verdict is "approved".
  EXPECT_EQ(s.clip_count, 2);
  EXPECT_EQ(s.chat_count, 2);
  // Counts raid events and not their amount, which is 5.
  EXPECT_EQ(s.raid_count, 1);
  // Takes in "sub" and "resub"; "gift_sub" is left out.
  EXPECT_EQ(s.sub_count, 2);
  // Adds up amounts, 100 + 50, unlike the event counts above.
  EXPECT_EQ(s.bits_total, 150);
  EXPECT_EQ(s.approved_count, 1);
  // 2 + 1 + 0 (empty) + 3 (two spaces) + 1 (tab) + 2
  EXPECT_EQ(s.word_count, 9);
  // The last row is stream 1. A SUM over no rows is NULL in SQL, so the query has to turn it into
  // 0.
  EXPECT_EQ(rows->back().bits_total, 0);
  EXPECT_EQ(rows->back().word_count, 0);

  // The trends take the three highest ids, 4, 3 and 2, and unlike the statistics they include the
  // running stream 3.
  auto trends = db::list_stream_trend_rows(f.db, 3);
  ASSERT_TRUE(trends);
  ASSERT_EQ(trends->size(), 3u);
  EXPECT_EQ(trends->at(0).id, 4);
  EXPECT_FALSE(trends->at(0).raw_response);
  EXPECT_FALSE(trends->at(1).ended_at);
  // Stream 2 has two summaries and gives one row with the later one; a plain join would have
  // listed the stream twice.
  EXPECT_EQ(trends->at(2).raw_response, "new");
  EXPECT_EQ(trends->at(2).clip_count, 2);
}

}  // namespace
}  // namespace vantorel::test
