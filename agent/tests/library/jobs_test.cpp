// What follows a clip's edits on a running server: the cloud copy of an
// approved clip through a fake relay, the deletion of a deleted clip's copy,
// the clean-up of a clip still rejected after 30 s, re-cut trims with their
// subtitles, subtitle generation, and merges with a fake model.
#include <gtest/gtest.h>

#include <regex>
#include "library/library_rig.hpp"

#include "core/events.hpp"
#include "db/clips.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;

// Decimal form of a row id, spliced into the SQL text, request paths and expected file names the
// tests build; id 12 gives "/api/clips/12". The ids are integers, so the text needs no quoting
// inside a query.
std::string id_text(std::int64_t id) { return std::to_string(id); }

// Three clips pass through one rig: plain goes up with its subtitle, broken goes up after a failed
// conversion, and other stays local. The fake relay keeps its request history for the whole test,
// so the counts at the end depend on each earlier stage.
TEST(CloudCopies, ApprovalUploadsClipAndSubtitleAndRecordsWhatWentUp) {
  LibraryRig rig;
  rig.exec("INSERT OR REPLACE INTO config (key, value) VALUES ('cloud_upload_enabled', 'true')");
  const auto plain = rig.add_clip("plain.mkv", "clip bytes");
  std::ofstream(rig.clips_dir / "plain.srt") << "1\n00:00:00,000 --> 00:00:01,000\nhi\n\n";
  // The row has to name the subtitle before the approval, because the approval is what sets the
  // upload of both files going.
  rig.exec("UPDATE clips SET subtitle_path = '" + (rig.clips_dir / "plain.srt").string() +
           "' WHERE id = " + id_text(plain));
  rig.call_json("PUT", "/api/clips/" + id_text(plain), R"({"status":"approved","starred":true,"label":"x"})");
  // The subtitle's URL is what the poll watches, and the clip's own URL and encoding are then read
  // with no further wait. That holds only while the clip's columns are written no later than the
  // subtitle's.
  ASSERT_TRUE(wait_until(
      [&] { return rig.text("SELECT cloud_subtitle_url FROM clips WHERE id = " + id_text(plain)).has_value(); }));
  EXPECT_EQ(rig.text("SELECT cloud_url FROM clips WHERE id = " + id_text(plain)),
            "clips/" + id_text(plain) + "/plain.mkv");
  EXPECT_EQ(rig.text("SELECT cloud_encoding FROM clips WHERE id = " + id_text(plain)), "copy");
  EXPECT_EQ(rig.text("SELECT cloud_subtitle_url FROM clips WHERE id = " + id_text(plain)),
            "clips/" + id_text(plain) + "/plain.srt");
  EXPECT_EQ(rig.text("SELECT label FROM clips WHERE id = " + id_text(plain)), "x");
  EXPECT_EQ(rig.scalar("SELECT starred FROM clips WHERE id = " + id_text(plain)), 1);
  EXPECT_EQ(rig.relay.stored(), 2u);
  // Requests to the API and to /store reach the same fake server. An API call must carry both the
  // relay code and the agent token; a /store request must not carry the relay code. The token is
  // compared for API calls only, so nothing is asserted about it on /store.
  for (const auto& r : rig.relay.server.requests()) {
    const bool to_store = r.path == "/store";
    EXPECT_EQ(r.header("x-relay-code").has_value(), !to_store) << r.path;
    if (!to_store) {
      EXPECT_EQ(r.header("x-agent-token"), "relay-secret-token") << r.path;
    }
  }

  // An H.265 copy that cannot be made: the original goes up and is named as such.
  rig.exec("INSERT OR REPLACE INTO config (key, value) VALUES ('upload_encoding', 'h265')");
  const auto broken = rig.add_clip("broken.mp4", "not a video");
  rig.call_json("PUT", "/api/clips/" + id_text(broken), R"({"status":"approved"})");
  ASSERT_TRUE(
      wait_until([&] { return rig.text("SELECT cloud_url FROM clips WHERE id = " + id_text(broken)).has_value(); }));
  EXPECT_EQ(rig.text("SELECT cloud_encoding FROM clips WHERE id = " + id_text(broken)), "copy");
  // The failed conversion must not leave its output beside the clip.
  EXPECT_FALSE(fs::exists(rig.clips_dir / "broken_cloud.mp4"));

  // Cloud upload off, or a status that only looks like approval: nothing goes up.
  const auto other = rig.add_clip("other.mkv", "x");
  // The order separates two causes. "Approved" is sent while uploads are still on, so only the
  // spelling can hold the upload back; the exact status follows with uploads off, so only the
  // setting can.
  rig.call_json("PUT", "/api/clips/" + id_text(other), R"({"status":"Approved"})");
  rig.exec("UPDATE config SET value = 'false' WHERE key = 'cloud_upload_enabled'");
  rig.call_json("PUT", "/api/clips/" + id_text(other), R"({"status":"approved"})");
  EXPECT_EQ(rig.text("SELECT status FROM clips WHERE id = " + id_text(other)), "approved");
  // starred has to be a JSON boolean: true was accepted for the first clip, while the number 1 is
  // refused.
  EXPECT_EQ(rig.call("PUT", "/api/clips/" + id_text(other), R"({"starred":1})").status, 422u);
  // Two upload URLs for plain (video and subtitle), one for broken and none for other make 3. An
  // upload added anywhere above changes this number.
  EXPECT_EQ(rig.relay.server.http().requests_to("/api/clips/upload-url").size(), 3u);
}

// Two clips with cloud copies are deleted, one while the relay answers 500 and one while it
// answers 404. The row's cloud_url shows the outcome: it stays while the copy may still exist and
// is cleared once the relay says that it is gone.
TEST(CloudCopies, DeletionClearsTheCopyOnlyWhenTheRelayConfirms) {
  LibraryRig rig;
  const auto refused = rig.add_clip("a.mkv", "x", ", cloud_url", ", 'clips/a'");
  const auto gone = rig.add_clip("b.mkv", "x", ", cloud_url", ", 'clips/b'");
  rig.relay.serve_delete(refused);
  rig.relay.serve_delete(gone);
  rig.relay.delete_status = 500;
  rig.call_json("DELETE", "/api/clips/" + id_text(refused));
  // delete_status is one setting for both clips, so the first deletion has to reach the relay
  // before the value changes. Switched too early, the 404 could answer the first request as well,
  // and its URL would be cleared.
  ASSERT_TRUE(wait_until([&] { return rig.relay.deletes().size() == 1; }));
  rig.relay.delete_status = 404;  // already gone counts as deleted
  rig.call_json("DELETE", "/api/clips/" + id_text(gone));
  ASSERT_TRUE(wait_until([&] { return !rig.text("SELECT cloud_url FROM clips WHERE id = " + id_text(gone)); }));
  EXPECT_EQ(rig.text("SELECT cloud_url FROM clips WHERE id = " + id_text(refused)), "clips/a");
  EXPECT_EQ(rig.relay.deletes()[0].path, "/api/clips/cloud/" + id_text(refused));
  // The local deletion does not hang on the relay's answer: after the 500 the row is still marked
  // deleted and its file route gives 404, although the video is on disk.
  EXPECT_TRUE(rig.text("SELECT deleted_at FROM clips WHERE id = " + id_text(refused)));
  EXPECT_TRUE(fs::exists(rig.clips_dir / "a.mkv")) << "deletion keeps the files";
  EXPECT_EQ(rig.call("GET", "/api/clips/" + id_text(refused) + "/file").status, 404u);
  // A second deletion and one of an unknown id answer ok and ask the relay for nothing more.
  rig.call_json("DELETE", "/api/clips/" + id_text(refused));
  rig.call_json("DELETE", "/api/clips/999");
  EXPECT_EQ(rig.relay.deletes().size(), 2u);
}

// Both clips are rejected and one is approved again straight away. The approval has to cancel the
// removal of the video and of the subtitle alike.
TEST(RejectedClips, AreRemovedAfterThirtySecondsUnlessApprovedMeanwhile) {
  LibraryRig rig;
  const auto rejected = rig.add_clip("rejected.mkv", "x");
  const auto rescued = rig.add_clip("rescued.mkv", "x");
  for (auto [id, name] : {std::pair{rejected, "rejected"}, std::pair{rescued, "rescued"}}) {
    const auto srt = rig.clips_dir / (std::string(name) + ".srt");
    std::ofstream(srt) << "1\n";
    rig.exec("UPDATE clips SET subtitle_path = '" + srt.string() + "' WHERE id = " + id_text(id));
    rig.call_json("PUT", "/api/clips/" + id_text(id), R"({"status":"rejected"})");
  }
  rig.call_json("PUT", "/api/clips/" + id_text(rescued), R"({"status":"approved"})");
  // Rejection by itself removes nothing at once; the file has to outlast the request so that the
  // user can change their mind.
  EXPECT_TRUE(fs::exists(rig.clips_dir / "rejected.mkv"));
  // The poll watches the subtitle and the video is then checked without a wait, so this relies on
  // the video being removed first. The 45 s limit leaves 15 s beyond the 30 s delay.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(rig.clips_dir / "rejected.srt"); }, 45s));
  EXPECT_FALSE(fs::exists(rig.clips_dir / "rejected.mkv"));
  EXPECT_TRUE(fs::exists(rig.clips_dir / "rescued.mkv"));
  EXPECT_TRUE(fs::exists(rig.clips_dir / "rescued.srt"));
  EXPECT_EQ(rig.text("SELECT clip_path FROM clips WHERE id = " + id_text(rejected)),
            (rig.clips_dir / "rejected.mkv").string())
      << "the row still names the removed file";
}

// A clip of the recording on the current stream, with subtitles over the whole recording.
std::int64_t recorded_clip(LibraryRig& rig, std::int64_t stream, double start, double end,
                           const std::string& extra = "") {
  // One chunk covers the first 8 s of the recording, and its cue times count from the start of
  // that chunk. The two cues, at 2-3 s and 5-6 s, are what the trim and subtitle tests shift and
  // drop, so changing them changes the SRT text expected there.
  rig.add_subtitles(stream, kRecordingStartMs, kRecordingStartMs + 8000,
                    "1\n00:00:02,000 --> 00:00:03,000\ntwo\n\n2\n00:00:05,000 --> 00:00:06,000\nfive\n");
  auto c = rig.conn();
  const fs::path file = rig.clips_dir / "raid_sub_17_3.mkv";
  // The file is a copy of the whole recording whatever start and end say. The name is fixed, so a
  // second call on the same rig would overwrite the first clip's file.
  fs::copy_file(rig.recording, file, fs::copy_options::overwrite_existing);
  // The suggested trim of 4.5 to 7.0 is what accept-trim falls back on when the request body gives
  // no start or end.
  EXPECT_TRUE(c.execute(
      "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, status, "
      "ai_trim_start, ai_trim_end) VALUES (?1, ?2, ?3, ?4, ?5, 'raid', 'approved', 4.5, 7.0)",
      stream, rig.recording.string(), file.string(), start, end));
  // The id is read on the connection that made the insert, since SQLite keeps the last rowid per
  // connection.
  const auto id = c.last_insert_rowid();
  // extra is pasted in as a SET list, so string values need their own quotes, as in "cloud_url =
  // 'clips/old'".
  if (!extra.empty()) rig.exec("UPDATE clips SET " + extra + " WHERE id = " + id_text(id));
  return id;
}

// The re-cut has to move four things together: the clip's file, its times, its subtitle and its
// cloud copy. The second half covers which values win, and the refusals, each of which must leave
// the row as it was.
TEST(AcceptTrim, RecutsRebuildsTheSubtitlesAndReplacesTheCloudCopy) {
  LibraryRig rig;
  rig.exec("INSERT OR REPLACE INTO config (key, value) VALUES ('cloud_upload_enabled', 'true')");
  const auto stream = rig.add_stream();
  const auto id = recorded_clip(rig, stream, 0, 8, "cloud_url = 'clips/old', cloud_encoding = 'h265'");
  rig.relay.serve_delete(id);
  // With an empty body both ends come from the row's suggestion, hence 4.5 and 7.0 in the reply.
  auto reply = rig.call_json("POST", "/api/clips/" + id_text(id) + "/accept-trim", "{}");
  const std::string out = (rig.clips_dir / "raid_sub_17_3_trimmed.mkv").string();
  EXPECT_EQ(
      reply,
      (json{
          {"id", id}, {"clip_path", out}, {"start_seconds", 4.5}, {"end_seconds", 7.0}, {"size", fs::file_size(out)}}));
  EXPECT_EQ(rig.text("SELECT clip_path FROM clips WHERE id = " + id_text(id)), out);
  const std::string srt = (rig.clips_dir / "raid_sub_17_3_trimmed.srt").string();
  EXPECT_EQ(rig.text("SELECT subtitle_path FROM clips WHERE id = " + id_text(id)), srt);
  // The new span starts at 4.5 s, so the cue at 5-6 s moves to 0.5-1.5 s. The one at 2-3 s is over
  // before the span starts; it drops out and the numbering begins again at 1.
  EXPECT_EQ(read_file(srt), "1\n00:00:00,500 --> 00:00:01,500\nfive\n\n") << "the cue of the new span, in its time";
  // The copy of the old span is deleted and the new file goes up.
  ASSERT_TRUE(wait_until([&] {
    return rig.text("SELECT cloud_url FROM clips WHERE id = " + id_text(id)) ==
           "clips/" + id_text(id) + "/raid_sub_17_3_trimmed.mkv";
  }));
  EXPECT_EQ(rig.relay.deletes().size(), 1u);
  // The old value was h265. The encoding describes the copy that is up there now, so it has to
  // change along with the URL.
  EXPECT_EQ(rig.text("SELECT cloud_encoding FROM clips WHERE id = " + id_text(id)), "copy");

  // A start in the body beats the suggested 4.5. The output name is built from the clip's current
  // file, which is already a trimmed one, so the suffix appears twice.
  auto body_wins = rig.call_json("POST", "/api/clips/" + id_text(id) + "/accept-trim", R"({"start":5})");
  EXPECT_EQ(body_wins["start_seconds"], 5.0);
  EXPECT_EQ(body_wins["clip_path"], (rig.clips_dir / "raid_sub_17_3_trimmed_trimmed.mkv").string());

  // This row has no suggested trim, so a missing end of the span cannot be filled in and is named
  // in the error.
  const auto bare = rig.add_clip("bare.mkv", "x");
  auto no_start = rig.call("POST", "/api/clips/" + id_text(bare) + "/accept-trim", R"({"end":30})");
  EXPECT_EQ(no_start.status, 400u);
  EXPECT_EQ(json::parse(no_start.body)["error"], "No trim start value provided and no AI suggestion");
  auto no_end = rig.call("POST", "/api/clips/" + id_text(bare) + "/accept-trim", R"({"start":1})");
  EXPECT_EQ(json::parse(no_end.body)["error"], "No trim end value provided and no AI suggestion");
  auto reversed = rig.call("POST", "/api/clips/" + id_text(bare) + "/accept-trim", R"({"start":3,"end":2})");
  EXPECT_EQ(reversed.status, 400u);
  EXPECT_EQ(json::parse(reversed.body)["error"], "trim start must be before its end");
  // The span is valid here, so the failure comes from the cut itself. It gives 500 rather than
  // 400, and the row must go on naming the old file.
  rig.exec("UPDATE clips SET recording_path = '/nonexistent/r.mkv' WHERE id = " + id_text(bare));
  auto bad_cut = rig.call("POST", "/api/clips/" + id_text(bare) + "/accept-trim", R"({"start":1,"end":2})");
  EXPECT_EQ(bad_cut.status, 500u);
  EXPECT_EQ(json::parse(bad_cut.body)["error"], "recording file not found: /nonexistent/r.mkv");
  EXPECT_EQ(rig.text("SELECT clip_path FROM clips WHERE id = " + id_text(bare)), (rig.clips_dir / "bare.mkv").string());
  // The same body that just gave 500 now gives 404, which shows that the deleted row is turned
  // down before the recording is looked for.
  rig.exec("UPDATE clips SET deleted_at = datetime('now') WHERE id = " + id_text(bare));
  EXPECT_EQ(rig.call("POST", "/api/clips/" + id_text(bare) + "/accept-trim", R"({"start":1,"end":2})").status, 404u);
}

TEST(AcceptTrim, ACloudCopyThatCannotBeReplacedIsForgottenNotKept) {
  // Unpaired, or the relay refuses the deletion: the row names no copy, so
  // the next upload sends the trimmed file; never the old video as current.
  struct Case {
    const char* name;
    bool paired;
    int delete_status;
  };
  // Each case gets a rig of its own, so the deletion and upload counts start from zero.
  for (const auto& c : std::vector<Case>{{"not paired", false, 200}, {"delete refused", true, 500}}) {
    SCOPED_TRACE(c.name);
    LibraryRig rig;
    rig.exec("INSERT OR REPLACE INTO config (key, value) VALUES ('cloud_upload_enabled', 'true')");
    // Empty relay fields leave the agent unpaired. This has to be set before the trim is accepted,
    // because that request is what deals with the old copy.
    if (!c.paired) set_relay_override(rig.state(), RelayOverride{"", "", "", 443});
    const auto stream = rig.add_stream();
    const auto id = recorded_clip(
        rig, stream, 0, 8, "cloud_url = 'clips/old', cloud_encoding = 'h265', cloud_subtitle_url = 'clips/old.srt'");
    // Read now, because accept-trim makes the row point at the trimmed file and the old path is
    // needed for the last check.
    const std::string before = *rig.text("SELECT clip_path FROM clips WHERE id = " + id_text(id));
    rig.relay.serve_delete(id);
    rig.relay.delete_status = c.delete_status;
    auto reply = rig.call_json("POST", "/api/clips/" + id_text(id) + "/accept-trim", "{}");
    EXPECT_EQ(reply["clip_path"], (rig.clips_dir / "raid_sub_17_3_trimmed.mkv").string());
    // One count over all three columns: a URL, encoding or subtitle URL left over from the old
    // copy makes it 0.
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM clips WHERE cloud_url IS NULL AND cloud_encoding IS NULL AND "
                         "cloud_subtitle_url IS NULL AND id = " +
                         id_text(id)),
              1);
    if (c.paired) {
      ASSERT_TRUE(wait_until([&] { return rig.relay.deletes().size() == 1; }));
    }
    // Nothing goes up behind the refused deletion, and the original file stays.
    std::this_thread::sleep_for(300ms);
    // The refused deletion is sent once and not repeated within the pause; an unpaired agent sends
    // none at all.
    EXPECT_EQ(rig.relay.deletes().size(), c.paired ? 1u : 0u);
    EXPECT_EQ(rig.relay.server.http().requests_to("/api/clips/upload-url").size(), 0u);
    EXPECT_FALSE(rig.text("SELECT cloud_url FROM clips WHERE id = " + id_text(id)));
    EXPECT_TRUE(fs::exists(before));
  }
}

// The clip is marked deleted while ffmpeg is held up, so the cut ends for a row that no longer
// counts. The new file has to go, and the row keeps its old path and cloud URL.
TEST(AcceptTrim, AClipDeletedDuringTheCutKeepsItsRowAndGetsNoFile) {
  LibraryRig rig;
  const auto stream = rig.add_stream();
  const auto id = recorded_clip(rig, stream, 0, 8, "cloud_url = 'clips/old'");
  // The cut is slowed down until the clip is deleted.
  const fs::path slow = rig.clips_dir / "slow-ffmpeg";
  // The script spins until the marker file appears and then becomes the real ffmpeg. That path is
  // copied into the script before the setting is replaced below; the other way round, the script
  // would go on starting itself.
  std::ofstream(slow) << "#!/bin/sh\nwhile [ ! -e " << (rig.clips_dir / "deleted").string()
                      << " ]; do sleep 0.05; done\nexec " << rig.state().clip_engine->tools.ffmpeg << " \"$@\"\n";
  fs::permissions(slow, fs::perms::owner_all);
  rig.state().clip_engine->tools.ffmpeg = slow.string();
  // The request blocks until the cut is over, so the deletion needs its own thread. The row is
  // marked before the marker file is written, so ffmpeg cannot run on until the deletion is in the
  // database.
  std::thread deleter([&] {
    std::this_thread::sleep_for(300ms);
    rig.exec("UPDATE clips SET deleted_at = datetime('now') WHERE id = " + id_text(id));
    std::ofstream(rig.clips_dir / "deleted") << "";
  });
  auto r = rig.call("POST", "/api/clips/" + id_text(id) + "/accept-trim", "{}");
  deleter.join();
  EXPECT_EQ(r.status, 404u) << r.body;
  EXPECT_EQ(json::parse(r.body)["error"], "not found: Clip not found");
  EXPECT_FALSE(fs::exists(rig.clips_dir / "raid_sub_17_3_trimmed.mkv"));
  // In SQL, joining with NULL gives NULL, so this single comparison also proves that neither
  // column was cleared.
  EXPECT_EQ(rig.text("SELECT clip_path || ' ' || cloud_url FROM clips WHERE id = " + id_text(id)),
            (rig.clips_dir / "raid_sub_17_3.mkv").string() + " clips/old");
}

TEST(GenerateSubtitle, WritesTheSrtOrSaysWhyNot) {
  LibraryRig rig;
  const auto stream = rig.add_stream();
  const auto id = recorded_clip(rig, stream, 1, 4);
  auto done = rig.call_json("POST", "/api/clips/" + id_text(id) + "/generate-subtitle");
  const std::string srt = (rig.clips_dir / "raid_sub_17_3.srt").string();
  // The clip's 1-4 s lie within the single chunk of 0-8 s, so one chunk is used.
  EXPECT_EQ(done, (json{{"ok", true}, {"subtitle_path", srt}, {"chunks_used", 1}}));
  // Cue times move back by the clip's start of 1 s: 2-3 becomes 1-2 and 5-6 becomes 4-5. The
  // second cue begins after the clip's end at 4 s and is still expected in the file.
  EXPECT_EQ(read_file(srt), "1\n00:00:01,000 --> 00:00:02,000\ntwo\n\n2\n00:00:04,000 --> 00:00:05,000\nfive\n\n");

  // The range of 20-30 s lies past the chunk's 8 s, so nothing matches. The reply gives the clip's
  // start as the recording's start plus 20000 ms.
  rig.exec("UPDATE clips SET start_seconds = 20, end_seconds = 30 WHERE id = " + id_text(id));
  auto none = rig.call_json("POST", "/api/clips/" + id_text(id) + "/generate-subtitle");
  EXPECT_EQ(none["error"], "no transcription chunks with subtitle_content in time range");
  EXPECT_EQ(none["clip_start_ms"], kRecordingStartMs + 20000);

  const auto loose = rig.add_clip("loose.mkv", "x");
  auto no_stream = rig.call("POST", "/api/clips/" + id_text(loose) + "/generate-subtitle");
  EXPECT_EQ(no_stream.status, 400u);
  EXPECT_EQ(json::parse(no_stream.body)["error"], "clip has no stream_id");
  auto no_file = rig.call("GET", "/api/clips/" + id_text(loose) + "/subtitle");
  EXPECT_EQ(json::parse(no_file.body)["error"], "not found: no subtitle file");

  // Chunks in range but no clip file to put the SRT beside: refused, nothing written.
  rig.exec("UPDATE clips SET clip_path = NULL, start_seconds = 1, end_seconds = 4 WHERE id = " + id_text(id));
  auto fileless = rig.call("POST", "/api/clips/" + id_text(id) + "/generate-subtitle");
  EXPECT_EQ(fileless.status, 500u);
  EXPECT_EQ(json::parse(fileless.body)["error"], "failed to write subtitle file: the clip has no file");
  // With no clip path to build on, a subtitle name would be relative to the working directory, so
  // the stray file is looked for there.
  EXPECT_FALSE(fs::exists("..srt"));
}

// A full pass through a merge: the suggestion, its listing, the acceptance, the cut, the retired
// sources and the events. The steps share one rig and build on each other, so their order is
// fixed.
TEST(Merges, SuggestAcceptOnceAndRetireTheSources) {
  LibraryRig rig;
  rig.exec("INSERT OR REPLACE INTO config (key, value) VALUES ('ai_use_managed', 'true')");
  // The canned answer wraps its JSON in a Markdown fence, so the title and reasoning come through
  // only if the fence is taken off before parsing.
  rig.relay.server.answer("You are a stream highlight editor.",
                          "```json\n{\"title\":\"Triple raid\",\"reasoning\":\"One moment.\"}\n```");
  const auto stream = rig.add_stream();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "src_" + std::to_string(i) + ".mkv";
    ids.push_back(rig.add_clip(name, "x", ", ai_verdict", ", 'approved'"));
    // The three clips lie end to end at 0-2, 2-4 and 4-6 s on one stream, so they form a single
    // group, and its suggested end is 6.0.
    rig.exec("UPDATE clips SET stream_id = " + id_text(stream) + ", start_seconds = " + std::to_string(i * 2) +
             ", end_seconds = " + std::to_string(i * 2 + 2) + " WHERE id = " + id_text(ids.back()));
  }
  rig.exec("UPDATE clips SET cloud_url = 'clips/src0' WHERE id = " + id_text(ids[0]));
  rig.relay.serve_delete(ids[0]);
  const std::string suggest = "/api/streams/" + id_text(stream) + "/suggest-merges";

  auto first = rig.call_json("POST", suggest);
  ASSERT_EQ(first["suggestions"].size(), 1u) << first;
  const auto& s = first["suggestions"][0];
  EXPECT_EQ(s["clip_ids"], json(ids));
  EXPECT_EQ(s["title"], "Triple raid");
  EXPECT_EQ(s["reasoning"], "One moment.");
  EXPECT_EQ(s["suggested_end"], 6.0);
  EXPECT_EQ(s.dump().find("\"clip_ids\""), 1u) << "keys in alphabetical order";
  // Asking again while the first suggestion is pending must not offer the same clips twice.
  EXPECT_EQ(rig.call_json("POST", suggest), (json{{"suggestions", json::array()}}));
  auto listed = rig.call_json("GET", "/api/streams/" + id_text(stream) + "/merge-suggestions");
  ASSERT_EQ(listed.size(), 1u);
  // The listing gives clip_ids as a string holding JSON, whereas the suggest reply gives a real
  // array.
  EXPECT_EQ(listed[0]["clip_ids"], json(ids).dump());

  // Subscribed before the acceptance so that no event of the merge can be missed.
  auto rx = rig.state().event_bus.subscribe();
  const std::string put = "/api/merge-suggestions/" + id_text(s["id"].get<std::int64_t>());
  EXPECT_EQ(rig.call_json("PUT", put, R"({"status":"accepted"})"), (json{{"ok", true}, {"status", "accepted"}}));
  // The first acceptance claims the suggestion. A second gets 409 and must not start another cut,
  // which the count of one merge row confirms further down.
  auto again = rig.call("PUT", put, R"({"status":"accepted"})");
  EXPECT_EQ(again.status, 409u) << again.body;

  ASSERT_TRUE(wait_until([&] {
    return rig.scalar("SELECT COUNT(*) FROM clips WHERE status = 'merged' AND clip_path LIKE '%_merged.mkv'") == 3;
  }));
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM clips WHERE trigger_type = 'merge'"), 1);
  const auto merged = rig.scalar("SELECT id FROM clips WHERE trigger_type = 'merge'");
  const auto merged_path = rig.text("SELECT clip_path FROM clips WHERE id = " + id_text(merged)).value_or("");
  // The file name ends in the merged row's own id, so the id has to be known before the file gets
  // its final name.
  EXPECT_TRUE(std::regex_match(merged_path,
                               std::regex(rig.clips_dir.string() + "/clip_merge_\\d+_" + id_text(merged) + "\\.mp4")))
      << merged_path;
  EXPECT_GT(fs::file_size(merged_path), 0u);
  EXPECT_EQ(rig.text("SELECT label FROM clips WHERE id = " + id_text(merged)), "Triple raid");
  EXPECT_EQ(rig.text("SELECT status FROM clips WHERE id = " + id_text(merged)), "approved");
  EXPECT_EQ(rig.text("SELECT metadata FROM clips WHERE id = " + id_text(merged)),
            "{\"merged_from\":" + json(ids).dump() + "}");
  EXPECT_TRUE(fs::exists(rig.clips_dir / "src_0_merged.mkv"));
  // The source's cloud copy is deleted in the background, so its cleared URL needs a separate
  // wait. Only this source had a copy to delete.
  ASSERT_TRUE(wait_until([&] { return !rig.text("SELECT cloud_url FROM clips WHERE id = " + id_text(ids[0])); }));
  std::vector<std::int64_t> announced;
  ASSERT_TRUE(wait_until([&] {
    // Each poll empties the queue and adds to the same list, so events that arrive across several
    // polls still add up to the four that are needed.
    while (auto item = rx.try_recv())
      if (auto* e = std::get_if<std::shared_ptr<const SseEvent>>(&*item))
        if ((*e)->kind == SseKind::ClipVerdictUpdate) announced.push_back(json::parse((*e)->data)["id"]);
    return announced.size() >= 4;
  }));
  // The merged clip is announced first and its sources follow in the order of clip_ids.
  EXPECT_EQ(announced, (std::vector<std::int64_t>{merged, ids[0], ids[1], ids[2]}));
  // The merged clip and its sources do not cluster again.
  EXPECT_EQ(rig.call_json("POST", suggest)["message"], "Not enough clips to suggest merges");
}

// The cut is held at a gate so that the database can be inspected half way through. The merged
// clip must not show up, in the list or among pending uploads, until its file is there.
TEST(Merges, AMergeBeingCutShowsNoClipTheUploadsCouldTake) {
  LibraryRig rig;
  const auto stream = rig.add_stream();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    ids.push_back(rig.add_clip("part_" + std::to_string(i) + ".mkv", "x", ", ai_verdict", ", 'approved'"));
    rig.exec("UPDATE clips SET status = 'approved', stream_id = " + id_text(stream) +
             " WHERE id = " + id_text(ids.back()));
  }
  auto c = rig.conn();
  // The suggestion is inserted directly, so no model has to answer in this test.
  ASSERT_TRUE(
      c.execute("INSERT INTO clip_merge_suggestions (stream_id, clip_ids, suggested_start, suggested_end, "
                "title, reasoning) VALUES (?1, ?2, 1, 4, 'Both', 'r')",
                stream, json(ids).dump()));
  const auto suggestion = c.last_insert_rowid();
  // The cut waits for the test's word before it runs the real ffmpeg.
  TempDir gate;
  const auto script = gate.path() / "ffmpeg";
  // The script leaves a "started" file, waits for "go" and then runs the ffmpeg found on PATH.
  // Only the engine's setting points at the script, so that lookup does not come back to it.
  write_script(script, "touch '" + (gate.path() / "started").string() + "'\nwhile [ ! -e '" +
                           (gate.path() / "go").string() + "' ]; do sleep 0.05; done\nexec ffmpeg \"$@\"\n");
  rig.state().clip_engine->tools.ffmpeg = script.string();

  rig.call_json("PUT", "/api/merge-suggestions/" + id_text(suggestion), R"({"status":"accepted"})");
  ASSERT_TRUE(wait_until([&] { return fs::exists(gate.path() / "started"); }));
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM clips WHERE trigger_type = 'merge'"), 0);
  EXPECT_EQ(rig.call_json("GET", "/api/clips").size(), 2u);
  auto uploads = db::collect_pending_clip_uploads(c);
  ASSERT_TRUE(uploads);
  for (const auto& u : *uploads) EXPECT_FALSE(u.clip_path.empty()) << u.id;

  write_file(gate.path() / "go", "");
  // The sources are retired last: once both read "merged", the new row and its file are checked
  // with no further wait.
  ASSERT_TRUE(wait_until([&] { return rig.scalar("SELECT COUNT(*) FROM clips WHERE status = 'merged'") == 2; }));
  const auto merged = rig.scalar("SELECT id FROM clips WHERE trigger_type = 'merge'");
  EXPECT_EQ(rig.text("SELECT status || ' ' || ai_verdict || ' ' || label FROM clips WHERE id = " + id_text(merged)),
            "approved approved Both");
  const auto path = rig.text("SELECT clip_path FROM clips WHERE id = " + id_text(merged)).value_or("");
  EXPECT_TRUE(path.ends_with("_" + id_text(merged) + ".mp4")) << path;
  EXPECT_GT(fs::file_size(path), 0u);
  // Nothing is left under a partial name.
  for (const auto& f : fs::directory_iterator(rig.clips_dir))
    EXPECT_FALSE(f.path().filename().string().starts_with(".")) << f.path();
}

TEST(Merges, UploadsPassOverApprovedClipsWithoutAFile) {
  LibraryRig rig;
  const auto kept = rig.add_clip("kept.mkv", "x");
  rig.exec("UPDATE clips SET status = 'approved' WHERE id = " + id_text(kept));
  // The path is an empty string rather than NULL, so a test for NULL alone would let this row
  // through to the uploads.
  rig.exec(
      "INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type, status) "
      "VALUES ('r.mkv', '', 0, 2, 'merge', 'approved')");
  auto c = rig.conn();
  auto uploads = db::collect_pending_clip_uploads(c);
  ASSERT_TRUE(uploads);
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ((*uploads)[0].id, kept);
}

// The refusals come first and must leave each suggestion pending and no merge row. An accepted
// merge whose cut fails then has to be undone to the same state.
TEST(Merges, RefusedOrFailedAcceptancesLeaveNothingBehind) {
  LibraryRig rig;
  const auto stream = rig.add_stream();
  auto suggestion = [&](const std::string& clip_ids) {
    auto c = rig.conn();
    EXPECT_TRUE(
        c.execute("INSERT INTO clip_merge_suggestions (stream_id, clip_ids, suggested_start, suggested_end, "
                  "title, reasoning) VALUES (?1, ?2, 0, 4, NULL, 'r')",
                  stream, clip_ids));
    return c.last_insert_rowid();
  };
  // These rows have no clip file, and their recordings do not exist. A refusal therefore rests on
  // the rows alone, and a cut that does start is bound to fail.
  auto clip_on = [&](const std::string& recording) {
    auto c = rig.conn();
    EXPECT_TRUE(
        c.execute("INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, "
                  "trigger_type, status, ai_verdict) VALUES (?1, ?2, NULL, 0, 2, 'chat_spike', 'approved', "
                  "'approved')",
                  stream, recording));
    return c.last_insert_rowid();
  };
  const auto a = clip_on("/nonexistent/2024-05-01 20-15-07.mkv"), b = clip_on("/nonexistent/2024-05-01 20-15-07.mkv");
  const auto other = clip_on("/elsewhere/2024-05-02 10-00-00.mkv");
  // A missing id is not skipped: one known clip beside 999 is refused like an empty list, and so
  // is text that does not parse.
  const struct {
    std::string clip_ids;
    const char* error;
  } refusals[] = {{"[" + id_text(a) + "," + id_text(other) + "]", "Clips come from different recordings"},
                  {"[]", "No recording path found for clips"},
                  {"[" + id_text(a) + ",999]", "No recording path found for clips"},
                  {"not json", "No recording path found for clips"}};
  for (const auto& r : refusals) {
    const auto id = suggestion(r.clip_ids);
    auto reply = rig.call("PUT", "/api/merge-suggestions/" + id_text(id), R"({"status":"accepted"})");
    EXPECT_EQ(reply.status, 400u) << r.clip_ids;
    EXPECT_EQ(json::parse(reply.body)["error"], r.error) << r.clip_ids;
    EXPECT_EQ(rig.text("SELECT status FROM clip_merge_suggestions WHERE id = " + id_text(id)), "pending");
  }
  EXPECT_EQ(rig.call("PUT", "/api/merge-suggestions/999", R"({"status":"accepted"})").status, 404u);
  const auto plain = suggestion("[" + id_text(a) + "]");
  // Only the exact "accepted" starts a merge; the capitalised word is taken as a plain status and
  // echoed back.
  EXPECT_EQ(rig.call_json("PUT", "/api/merge-suggestions/" + id_text(plain), R"({"status":"Accepted"})"),
            (json{{"ok", true}, {"status", "Accepted"}}));
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM clips WHERE trigger_type = 'merge'"), 0);

  // The recording does not exist: the cut fails and the merged row goes again.
  const auto doomed = suggestion("[" + id_text(a) + "," + id_text(b) + "]");
  rig.call_json("PUT", "/api/merge-suggestions/" + id_text(doomed), R"({"status":"accepted"})");
  // Both conditions go in one poll, because the merge count is zero before the acceptance too and
  // alone would not show that the failure had been handled.
  ASSERT_TRUE(wait_until([&] {
    return rig.text("SELECT status FROM clip_merge_suggestions WHERE id = " + id_text(doomed)) == "pending" &&
           rig.scalar("SELECT COUNT(*) FROM clips WHERE trigger_type = 'merge'") == 0;
  }));
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM clips WHERE status = 'merged'"), 0);
  // No file was put in this directory, so anything found here would be left over from the failed
  // cut.
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.clips_dir), {}), 0);
}

}  // namespace
}  // namespace vantorel::test
