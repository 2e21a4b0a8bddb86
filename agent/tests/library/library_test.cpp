// The clip library on a running server: manual clips through the engine into
// stored clips with their subtitles, the clip file with byte ranges, listing
// and search, transcriptions, editing with its cloud and clean-up jobs,
// trimming, and merges.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "core/events.hpp"
#include "library/library_rig.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;

// The "new-clip" events seen so far.
std::vector<json> new_clip_events(EventBus::Receiver& rx) {
  // Drains the receiver without waiting: events of other kinds are thrown away, and a second call
  // sees only what arrived in between.
  std::vector<json> out;
  while (auto item = rx.try_recv()) {
    if (auto* e = std::get_if<std::shared_ptr<const SseEvent>>(&*item))
      if ((*e)->kind == SseKind::NewClip) out.push_back(json::parse((*e)->data));
  }
  return out;
}

// What embedding should leave behind per container: Matroska carries the text as subrip, MP4 as
// mov_text. `recording` points into the shared Recordings object, which lives until the program
// ends.
struct EmbedCase {
  const fs::path* recording;
  const char* subtitle_codec;
  std::size_t audio_tracks;
};

// The parameter is only an index into the case table, so the recordings are first made when a test
// body runs, not while tests are being registered.
class RangeClip : public ::testing::TestWithParam<int> {};

TEST_P(RangeClip, StoresRowFileSubtitlesAndAnnouncesIt) {
  const auto& rec = Recordings::get();
  const EmbedCase cases[] = {{&rec.two_tracks, "subrip", 2}, {&rec.mp4, "mov_text", 1}};
  const EmbedCase& c = cases[GetParam()];
  LibraryRig rig(*c.recording);
  const auto stream = rig.add_stream();
  // The clip request names no stream; the new row is expected to take this one.
  rig.state().current_stream_id.set(stream);
  // Clip [1 s, ~4 s] of the recording: the first chunk starts with the
  // recording, the second 3 s in, the third lies after the clip.
  rig.add_subtitles(stream, kRecordingStartMs, kRecordingStartMs + 5000,
                    "1\n00:00:00,000 --> 00:00:00,900\nbefore the clip\n\n2\n00:00:02,000 --> 00:00:03,500\nPOG\n");
  rig.add_subtitles(stream, kRecordingStartMs + 3000, kRecordingStartMs + 6000,
                    "1\n00:00:00,500 --> 00:00:01,000\nsecond chunk\n");
  rig.add_subtitles(stream, kRecordingStartMs + 9000, kRecordingStartMs + 12000,
                    "1\n00:00:00,000 --> 00:00:01,000\nlater\n");
  rig.go_live();
  // Subscribed before the request, so the event it causes can't be missed.
  auto rx = rig.state().event_bus.subscribe();

  auto reply = rig.call_json("POST", "/api/clip/range", R"({"start":1,"end":4,"label":"POG moment"})");
  const std::int64_t id = reply["id"].get<std::int64_t>();
  const fs::path path = reply["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), rig.clips_dir);
  // The name is built from the row id, the label and the trigger; the rest depends on the clock
  // and a counter, so only the prefix is compared.
  EXPECT_TRUE(path.filename().string().starts_with(std::to_string(id) + "_POG moment_manual_")) << path;
  EXPECT_EQ(path.extension(), c.recording->extension());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(reply["trigger"], "manual");
  EXPECT_EQ(reply["start_seconds"], 1.0);

  EXPECT_EQ(rig.text("SELECT clip_path FROM clips WHERE id = " + std::to_string(id)), path.string());
  // A manual clip is approved from the start.
  EXPECT_EQ(rig.text("SELECT status FROM clips WHERE id = " + std::to_string(id)), "approved");
  EXPECT_EQ(rig.text("SELECT label FROM clips WHERE id = " + std::to_string(id)), "POG moment");
  // The subtitle file shares the clip's stem and directory, differing only in its extension.
  const std::string srt_path = (path.parent_path() / (path.stem().string() + ".srt")).string();
  EXPECT_EQ(rig.text("SELECT subtitle_path FROM clips WHERE id = " + std::to_string(id)), srt_path);
  EXPECT_EQ(rig.scalar("SELECT stream_id FROM clips WHERE id = " + std::to_string(id)), stream);

  auto events = new_clip_events(rx);
  // Must be an ASSERT, because the lines below index into the list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], id);
  EXPECT_EQ(events[0]["clip_path"], path.string());
  // The event says null although the row already holds a subtitle path by the time it is read
  // above, so a listener can't rely on the event for it.
  EXPECT_TRUE(events[0]["subtitle_path"].is_null());
  EXPECT_TRUE(
      std::regex_match(events[0]["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // Cue times move from chunk to clip: "POG" at 2.0 to 3.5 s minus the clip's start at 1 s gives
  // 1.0 to 2.5 s. "second chunk" at 0.5 to 1.0 s in a chunk starting at 3 s is 3.5 to 4.0 s of the
  // recording, hence 2.5 to 3.0 s. The cue ending at 0.9 s lies before the clip and is dropped,
  // and the remaining ones are renumbered from 1.
  const std::string srt =
      "1\n00:00:01,000 --> 00:00:02,500\nPOG\n\n"
      "2\n00:00:02,500 --> 00:00:03,000\nsecond chunk\n\n";
  EXPECT_EQ(read_file(srt_path), srt);
  auto sub = rig.call("GET", "/api/clips/" + std::to_string(id) + "/subtitle");
  EXPECT_EQ(sub.status, 200u);
  EXPECT_EQ(sub.header("content-type"), "text/srt");
  // The download is named after the clip id, not after the stored file, so the label doesn't
  // appear in the header.
  EXPECT_EQ(sub.header("content-disposition"), "attachment; filename=\"clip_" + std::to_string(id) + ".srt\"");
  EXPECT_EQ(sub.body, srt);

  // The embedding replaces the file with one that carries the subtitles and keeps every track.
  std::vector<std::string> streams;
  // Embedding goes on after the reply, so the file is probed until the track shows up. Requiring
  // exactly one also catches a track added twice.
  EXPECT_TRUE(wait_until([&] {
    streams = probe_streams(path);
    return std::count(streams.begin(), streams.end(), std::string(c.subtitle_codec) + ",subtitle") == 1;
  })) << ::testing::PrintToString(streams);
  // The two-track recording must keep both audio tracks, which a remux that picks one stream per
  // type would lose.
  EXPECT_EQ(static_cast<std::size_t>(std::count_if(streams.begin(), streams.end(),
                                                   [](const std::string& s) { return s.ends_with(",audio"); })),
            c.audio_tracks);
  // Once the embedding is done (its partial file renamed over the clip).
  EXPECT_TRUE(wait_until([&] { return std::distance(fs::directory_iterator(rig.clips_dir), {}) == 2; }))
      << "the clip and its SRT, nothing else";
  // Fetched only after the directory has settled: a rename between the response and read_file
  // would compare two different files.
  auto file = rig.call("GET", "/api/clips/" + std::to_string(id) + "/file");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.header("content-type"), c.subtitle_codec == std::string("subrip") ? "video/x-matroska" : "video/mp4");
  EXPECT_EQ(file.body, read_file(path));
}

// 0 runs the Matroska recording and 1 the MP4 one.
INSTANTIATE_TEST_SUITE_P(Containers, RangeClip, ::testing::Values(0, 1));

TEST(ManualClips, LabelsStayFileNamesInsideTheClipsDirectory) {
  LibraryRig rig;
  rig.go_live();
  // Each pair holds the label as JSON text and as it should be stored. The NUL case needs an
  // explicit length, since a plain C string would end after "a".
  const std::pair<const char*, std::string> labels[] = {
      {R"("../a")", "../a"}, {R"("a\u0000b")", std::string("a\0b", 3)}, {R"("/etc/x")", "/etc/x"}, {R"("..")", ".."}};
  for (const auto& [body_label, stored] : labels) {
    auto reply =
        rig.call_json("POST", "/api/clip/range", std::string(R"({"start":0,"end":1,"label":)") + body_label + "}");
    const fs::path path = reply["path"].get<std::string>();
    // Canonical paths resolve any ".." left in the name, so a label that climbed out of the
    // directory would show a different parent.
    EXPECT_EQ(fs::weakly_canonical(path).parent_path(), fs::weakly_canonical(rig.clips_dir)) << body_label;
    EXPECT_TRUE(fs::exists(path)) << body_label;
    // The row keeps the label exactly as sent; only the file name has to differ from it.
    EXPECT_EQ(rig.text("SELECT label FROM clips WHERE id = " + std::to_string(reply["id"].get<std::int64_t>())),
              stored);
  }
}

TEST(ManualClips, RefusalsAndAFailedInsertLeaveNoRow) {
  LibraryRig rig;
  auto not_live = rig.call("POST", "/api/clip/range", R"({"start":0,"end":1})");
  EXPECT_EQ(not_live.status, 500u);
  EXPECT_EQ(json::parse(not_live.body)["error"],
            "clip engine error: not live \xE2\x80\x94 waiting for OBS recording/streaming to start");
  // Still not live, yet these get 422 rather than the 500 above: a missing "start" or a negative
  // "seconds_back" is rejected before the engine's state matters.
  EXPECT_EQ(rig.call("POST", "/api/clip/range", R"({"end":1})").status, 422u);
  EXPECT_EQ(rig.call("POST", "/api/clip", R"({"seconds_back":-5})").status, 422u);

  rig.go_live();
  // Makes every insert into clips fail, so the request breaks at the database step and has to
  // clean up after itself.
  rig.exec("CREATE TRIGGER no_room BEFORE INSERT ON clips BEGIN SELECT RAISE(ABORT, 'no room'); END");
  auto refused = rig.call("POST", "/api/clip/range", R"({"start":0,"end":1,"label":"lost"})");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(json::parse(refused.body)["error"].get<std::string>().rfind("database error: ", 0), 0u) << refused.body;
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM clips"), 0);
  // A cut without a row keeps no file, under any name.
  for (const auto& e : fs::directory_iterator(rig.clips_dir)) ADD_FAILURE() << "left behind: " << e.path();

  // Polling still answers with ok while the trigger is in place.
  auto poll = rig.call("POST", "/api/clip/poll");
  EXPECT_EQ(poll.status, 200u);
  EXPECT_EQ(poll.body, R"({"ok":true})");
}

TEST(ClipFile, ServesOneByteRangeOrTheWholeFile) {
  LibraryRig rig;
  std::string bytes(1000, '\0');
  // A repeating alphabet makes a shifted range visible: byte 100 must be 'w', since 100 % 26 is
  // 22.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  const auto id = rig.add_clip("c.mp4", bytes);
  struct Case {
    const char* range;
    unsigned status;
    // Both ends are inclusive, so a case expects last - first + 1 bytes: 100-199 gives 100.
    std::size_t first, last;
  };
  // An end past the file is cut back, so 900-5000 becomes 900-999. A start at or past the end, a
  // reversed range, a suffix range, a bad number or a unit other than lowercase "bytes" gets the
  // whole file with 200; no case expects an error status.
  const Case cases[] = {
      {"bytes=100-199", 206, 100, 199},
      {"bytes=0-", 206, 0, 999},
      {"bytes=900-5000", 206, 900, 999},
      // Of a list of ranges the first is served.
      {"bytes=100-200,300-400", 206, 100, 200},
      {"bytes=0-1,3-4", 206, 0, 1},
      {"bytes=990-,0-1", 206, 990, 999},
      {"bytes=1000-", 200, 0, 999},
      {"bytes=500-100", 200, 0, 999},
      {"bytes=-500", 200, 0, 999},
      {"bytes=abc-", 200, 0, 999},
      {"items=0-10", 200, 0, 999},
      {"Bytes=0-10", 200, 0, 999},
      {nullptr, 200, 0, 999},
  };
  const std::string target = "/api/clips/" + std::to_string(id) + "/file";
  for (const auto& c : cases) {
    std::vector<std::string> headers = {bearer()};
    if (c.range) headers.push_back(std::string("range: ") + c.range);
    auto r = fetch(rig.server->port, "GET", target, headers);
    const std::string label = c.range ? c.range : "(none)";
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.body, bytes.substr(c.first, c.last - c.first + 1)) << label;
    EXPECT_EQ(r.header("content-length"), std::to_string(c.last - c.first + 1)) << label;
    EXPECT_EQ(r.header("content-type"), "video/mp4") << label;
    EXPECT_EQ(r.header("accept-ranges"), "bytes") << label;
    // Content-Range belongs to partial answers only; a full answer must not carry it, even if the
    // request had a Range header.
    if (c.status == 206)
      EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000")
          << label;
    else
      EXPECT_FALSE(r.header("content-range")) << label;
  }

  // The type is chosen by the extension with its case respected, so ".MP4" falls back to the
  // generic type.
  const auto upper = rig.add_clip("c.MP4", "x");
  EXPECT_EQ(rig.call("GET", "/api/clips/" + std::to_string(upper) + "/file").header("content-type"),
            "application/octet-stream");
  // An empty file has no byte 0, so even "bytes=0-" is answered in full with length 0 and not with
  // 206.
  const auto empty = rig.add_clip("empty.mkv", "");
  auto e =
      fetch(rig.server->port, "GET", "/api/clips/" + std::to_string(empty) + "/file", {bearer(), "range: bytes=0-"});
  EXPECT_EQ(e.status, 200u);
  EXPECT_EQ(e.header("content-length"), "0");

  // Four ways for a clip to be missing: the file is gone, the row is marked deleted, the row has
  // no path yet, and the id was never used. All give 404, and the message tells them apart, except
  // that a deleted clip looks like an unknown one.
  const auto gone = rig.add_clip("gone.mp4", "x");
  fs::remove(rig.clips_dir / "gone.mp4");
  const auto deleted = rig.add_clip("deleted.mp4", "x");
  rig.exec("UPDATE clips SET deleted_at = datetime('now') WHERE id = " + std::to_string(deleted));
  rig.exec(
      "INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type, status) "
      "VALUES ('r', NULL, 0, 1, 'manual', 'approved')");
  // The row just inserted has the highest id.
  const auto no_path = rig.scalar("SELECT MAX(id) FROM clips");
  const std::pair<std::int64_t, const char*> missing[] = {{gone, "not found: Clip file not found on disk"},
                                                          {deleted, "not found: Clip not found"},
                                                          {no_path, "not found: Clip file not ready"},
                                                          {999, "not found: Clip not found"}};
  for (const auto& [clip, message] : missing) {
    auto r = rig.call("GET", "/api/clips/" + std::to_string(clip) + "/file");
    EXPECT_EQ(r.status, 404u) << message;
    EXPECT_EQ(json::parse(r.body)["error"], message);
  }
}

// Ranges that cannot be cut are refused before the engine is asked: no
// file, no row, no clip number taken.
TEST(ManualClips, ARangeThatCannotBeCutIsABadRequest) {
  LibraryRig rig;
  rig.go_live();
  // A reversed range, an empty one and a negative start. All are well-formed JSON, hence 400 here
  // and not the 422 of a body that doesn't fit.
  for (const char* body : {R"({"start":20,"end":10})", R"({"start":5,"end":5})", R"({"start":-1,"end":3})"}) {
    auto r = rig.call("POST", "/api/clip/range", body);
    EXPECT_EQ(r.status, 400u) << body << ": " << r.body;
    // Parses without throwing, so that a reply that isn't JSON fails the next check with its body
    // printed.
    const auto message = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(message.is_object()) << body << ": " << r.body;
    EXPECT_EQ(message["error"].get<std::string>().rfind("invalid clip range: ", 0), 0u) << r.body;
  }
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM clips"), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.clips_dir), {}), 0);
  // The engine's own counter shows that the request never got as far as a cut.
  EXPECT_EQ(clip_engine_status(*rig.state().clip_engine).clips_created, 0u);
}

// Links planted at the names a cut will take (the cut's own name and its
// id-prefixed one, both predictable) are replaced, never written through.
TEST(ManualClips, ACutNeverWritesThroughALinkAtItsNames) {
  LibraryRig rig;
  rig.go_live();
  // A fixed clock makes the names predictable: start plus 8 s is 1714594515 s, so the cut is
  // "grab_manual_1714594515_1.mkv" and, as the first row of a new database, becomes
  // "1_grab_manual_1714594515_1.mkv".
  rig.state().clip_engine->clock = [] { return kRecordingStartMs + 8000; };
  const std::string unix_s = std::to_string((kRecordingStartMs + 8000) / 1000);
  TempDir elsewhere;
  const fs::path victim = elsewhere / "keyfile";
  write_file(victim, "secret");
  const std::string name = "grab_manual_" + unix_s + "_1.mkv";
  // Both links lead to the same file, so writing through either one would change its content.
  fs::create_symlink(victim, rig.clips_dir / name);
  fs::create_symlink(victim, rig.clips_dir / ("1_" + name));
  auto reply = rig.call_json("POST", "/api/clip/range", R"({"start":0,"end":2,"label":"grab"})");
  EXPECT_EQ(reply["path"], (rig.clips_dir / ("1_" + name)).string());
  EXPECT_EQ(read_file(victim), "secret");
  // symlink_status looks at the entry itself. The plain check would follow a link and accept it as
  // a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rig.clips_dir / ("1_" + name))));
  // The tolerance accepts 1.4 to 2.6 s, as a cut need not land exactly on the requested times. It
  // also proves that the new file is a playable clip.
  EXPECT_NEAR(probe(rig.clips_dir / ("1_" + name)).duration, 2.0, 0.6);
}

// The clip file route serves only a regular file inside the clips
// directory: not a link's target, not a FIFO (whose open would wait for a
// writer), not a directory, not a file elsewhere; and a FIFO never ties up
// the server.
TEST(ClipFile, OnlyARegularFileInsideTheClipsDirectory) {
  LibraryRig rig;
  TempDir elsewhere;
  write_file(elsewhere / "keyfile", "secret");
  // add_clip supplies a valid row and a plain file; the file is then swapped for something else
  // under the same name. The FIFO and the directory below are made the same way.
  const auto link = rig.add_clip("link.mp4", "");
  fs::remove(rig.clips_dir / "link.mp4");
  fs::create_symlink(elsewhere / "keyfile", rig.clips_dir / "link.mp4");
  const auto fifo = rig.add_clip("fifo.mp4", "");
  fs::remove(rig.clips_dir / "fifo.mp4");
  // Has to succeed, or the loop below would be asking for a file that merely doesn't exist.
  ASSERT_EQ(::mkfifo((rig.clips_dir / "fifo.mp4").c_str(), 0600), 0);
  const auto dir = rig.add_clip("dir.mp4", "");
  fs::remove(rig.clips_dir / "dir.mp4");
  fs::create_directory(rig.clips_dir / "dir.mp4");
  // Here the row itself is changed to point outside the clips directory.
  const auto outside = rig.add_clip("outside.mp4", "x");
  rig.exec("UPDATE clips SET clip_path = '" + (elsewhere / "keyfile").string() +
           "' WHERE id = " + std::to_string(outside));
  const auto good = rig.add_clip("good.mp4", "video bytes");

  // A wrong kind of entry inside the directory counts as not found, while a path outside it is
  // forbidden.
  const std::pair<std::int64_t, unsigned> cases[] = {{link, 404}, {dir, 404}, {outside, 403}};
  for (const auto& [clip, status] : cases) {
    auto r = rig.call("GET", "/api/clips/" + std::to_string(clip) + "/file");
    EXPECT_EQ(r.status, status) << clip << ": " << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  // More requests for the FIFO than the server has threads, each answered.
  for (int i = 0; i < 24; ++i) {
    auto r = rig.call("GET", "/api/clips/" + std::to_string(fifo) + "/file");
    // Stops at the first wrong answer instead of sending the remaining requests.
    ASSERT_EQ(r.status, 404u) << i << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], "not found: Clip file not found on disk");
  }
  // An ordinary clip is requested last, to show that the server still has threads free after the
  // FIFO requests.
  auto served = rig.call("GET", "/api/clips/" + std::to_string(good) + "/file");
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.body, "video bytes");
  EXPECT_EQ(read_file(elsewhere / "keyfile"), "secret");
}

TEST(ClipListing, SearchBindsEveryValueAndPages) {
  LibraryRig rig;
  const auto stream = rig.add_stream();
  auto add = [&](const std::string& label, const std::string& title, const std::string& status, bool starred,
                 double length) {
    auto c = rig.conn();
    EXPECT_TRUE(c.execute(
        "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, "
        "status, starred, ai_title) VALUES (?1, 'r', 'p', 10, ?2, 'chat_spike', ?3, ?4, ?5, ?6)",
        stream, 10 + length, label, status, starred ? 1 : 0, title));
    return c.last_insert_rowid();
  };
  const auto a = add("intro", "POG moment", "approved", true, 20);
  const auto b = add("50% off", "sale", "pending", false, 5);
  const auto c = add("it's", "x", "rejected", false, 40);
  // Would match "pog" by its label, but is marked deleted below and so must stay out of every
  // result.
  const auto d = add("pog", "deleted", "approved", false, 5);
  rig.exec("UPDATE clips SET deleted_at = datetime('now') WHERE id = " + std::to_string(d));

  auto ids = [&](const std::string& query) {
    std::vector<std::int64_t> out;
    for (const auto& clip : rig.call_json("GET", "/api/clips/search?" + query)) out.push_back(clip["id"]);
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids("q=pog"), V{a}) << "title match, case-insensitive; deleted clips absent";
  // "%25" decodes to "%", so the search text is "50%".
  EXPECT_EQ(ids("q=50%25"), V{b});
  EXPECT_EQ(ids("q=it's"), V{c}) << "a quote is a value, not SQL";
  EXPECT_EQ(ids("starred=true"), V{a});
  EXPECT_EQ(ids("status=approved&min_duration=10"), V{a});
  // The upper limit is inclusive: `a` lasts exactly 20 s and is found. Results come newest first,
  // so `b` precedes it.
  EXPECT_EQ(ids("max_duration=20"), (V{b, a}));
  EXPECT_EQ(ids("sort_order=oldest"), (V{a, b, c}));
  // The value is case-sensitive; an unknown one falls back to newest first.
  EXPECT_EQ(ids("sort_order=OLDEST"), (V{c, b, a}));
  // Page numbers start at 1 and page 0 is treated as page 1. With two per page the order c, b, a
  // puts only `a` on page 2.
  EXPECT_EQ(ids("page=0&per_page=2"), ids("page=1&per_page=2"));
  EXPECT_EQ(ids("page=2&per_page=2"), V{a});
  EXPECT_EQ(ids("per_page=0"), V{});
  // "all" switches a filter off instead of being compared with the column.
  EXPECT_EQ(ids("cloud_status=all&encoding=all"), (V{c, b, a}));
  EXPECT_EQ(ids("cloud_status=uploaded"), V{});
  EXPECT_EQ(ids("stream_id=" + std::to_string(stream + 1)), V{});
  EXPECT_EQ(ids("date_to=2000-01-01"), V{});
  // A flag that isn't true or false, a negative page, a word for a number and a repeated key are
  // errors, not ignored filters.
  for (const char* bad : {"starred=1", "page=-1", "min_duration=long", "q=a&q=b"})
    EXPECT_EQ(rig.call("GET", std::string("/api/clips/search?") + bad).status, 400u) << bad;

  // The plain listing follows the current stream unless one is named.
  rig.exec(
      "INSERT INTO clips (stream_id, recording_path, start_seconds, end_seconds, trigger_type, status) "
      "VALUES (NULL, 'r', 0, 1, 'manual', 'approved')");
  EXPECT_EQ(rig.call_json("GET", "/api/clips").size(), 4u);
  rig.state().current_stream_id.set(stream);
  EXPECT_EQ(rig.call_json("GET", "/api/clips").size(), 3u);
  // A stream named in the request wins over the current one, even if it has no clips.
  EXPECT_EQ(rig.call_json("GET", "/api/clips?stream_id=" + std::to_string(stream + 1)).size(), 0u);
  // Newest first within the stream is c, b, a, so skipping one gives `b`.
  EXPECT_EQ(rig.call_json("GET", "/api/clips?limit=1&offset=1")[0]["id"], b);
  auto first = rig.call_json("GET", "/api/clips?limit=1")[0];
  EXPECT_EQ(first["starred"], false);
  // Pins the number of fields in a listed clip; adding or dropping one means changing this count.
  EXPECT_EQ(first.size(), 22u);
}

TEST(Transcriptions, ListAndSearchKeepToOneStream) {
  LibraryRig rig;
  const auto s1 = rig.add_stream(), s2 = rig.add_stream();
  rig.add_subtitles(s1, 1000, 2000, "", "that was a CLIP");
  rig.add_subtitles(s1, 2000, 3000, "", "nothing");
  rig.add_subtitles(s2, 3000, 4000, "", "clip it");
  auto texts = [&](const std::string& target) {
    std::vector<std::string> out;
    for (const auto& t : rig.call_json("GET", target)) out.push_back(t["text"]);
    return out;
  };
  using V = std::vector<std::string>;
  // With no current stream set, rows of both streams are listed, latest start time first.
  EXPECT_EQ(texts("/api/transcriptions"), (V{"clip it", "nothing", "that was a CLIP"}));
  rig.state().current_stream_id.set(s1);
  EXPECT_EQ(texts("/api/transcriptions"), (V{"nothing", "that was a CLIP"}));
  EXPECT_EQ(texts("/api/transcriptions?stream_id=" + std::to_string(s2)), V{"clip it"});
  EXPECT_EQ(texts("/api/transcriptions?offset=1&limit=5"), V{"that was a CLIP"});
  // The match ignores case, and "clip it" is left out because it belongs to the other stream.
  EXPECT_EQ(texts("/api/transcriptions/search?query=clip"), V{"that was a CLIP"});
  EXPECT_EQ(texts("/api/transcriptions/search?query=clip&stream_id=" + std::to_string(s2)), V{"clip it"});
  // An empty query is allowed and matches everything, so the limit leaves just the latest row of
  // the current stream.
  EXPECT_EQ(texts("/api/transcriptions/search?query=&limit=1"), V{"nothing"});
  auto row = rig.call_json("GET", "/api/transcriptions?limit=1")[0];
  EXPECT_EQ(row["start_time"], 2000);
  EXPECT_EQ(row.size(), 14u);
  // Leaving the query parameter out altogether is an error, unlike the empty one above, and the
  // reply is plain text instead of the JSON error object.
  auto missing = rig.call("GET", "/api/transcriptions/search?limit=3");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string")) << missing.body;
}

}  // namespace
}  // namespace vantorel::test
