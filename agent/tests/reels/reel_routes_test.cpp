// The reel routes on a running server with a real SQLite file and the real
// ffmpeg: creation from a clip, reads, edits, duplication, deletion, the
// render with its claim and cancel, file serving, thumbnails, the font
// cache and the cloud copy through a fake relay.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "db/clips.hpp"
#include "db/schema.hpp"
#include "db/streams.hpp"
#include "db/transcriptions.hpp"
#include "reels/fonts.hpp"
#include "reels/render_job.hpp"
#include "reels_rig.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Drives the reel API over HTTP and checks each answer against the database row, the files on disk
// and the running processes. A reel starts as a draft made from a clip, is edited, and is then
// rendered by a background job whose end the tests wait for by polling. Clip files are generated
// only where a render needs them, and test servers stand in for the font service and the relay.
// Some state, such as the list of failed encoders, outlives a single test, so the tests compare it
// with its earlier value or branch on it.
class ReelRoutes : public ReelApiTest {
protected:
  // Writes the row only; clip_path need not exist until something renders it. Without a stream the
  // clip cannot be turned into a reel. The end should match the length of the generated file.
  std::int64_t add_clip(const std::string& clip_path, std::optional<std::int64_t> on_stream, double end = 10) {
    auto id =
        db::insert_clip(*conn, on_stream, "recording.mkv", clip_path, 0, end, "manual", std::nullopt, std::nullopt);
    EXPECT_TRUE(id);
    return *id;
  }

  // Polls the reel until its render has ended; its row.
  json wait_render(std::int64_t id) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    json reel;
    while (std::chrono::steady_clock::now() < deadline) {
      // Parsing without exceptions: a reply that is not JSON fails the object test below and is
      // polled again.
      reel = json::parse(api("GET", "/api/social-reels/" + std::to_string(id)).body, nullptr, false);
      // Any status but "rendering" ends the wait, also "cancelled" or "draft", so callers must
      // still check which one they got.
      if (reel.is_object() && reel["render_status"] != "rendering") return reel;
      std::this_thread::sleep_for(100ms);
    }
    // Records the failure without stopping the test, then hands back the last reply for its
    // messages.
    ADD_FAILURE() << "render did not end";
    return reel;
  }

  // Lives as long as the test, so the font requests of a background render reach its server and
  // can be counted there.
  FontCatalogue fonts;
};

TEST_F(ReelRoutes, CreateReadEditDuplicateAndDelete) {
  const auto clip = add_clip("/nowhere/clip.mp4", stream);
  // The clip's title is what the new reel takes over as its own.
  ASSERT_TRUE(conn->execute("UPDATE clips SET ai_title = 'Big moment' WHERE id = ?1", clip));
  db::NewTranscription t;
  t.stream_id = stream;
  // Milliseconds in the stream, while the word times are seconds from this start. "well" at 0.0 to
  // 0.5 therefore appears in the reel at 1.0 to 1.5.
  t.start_time = 1000;
  t.end_time = 3000;
  t.text = "well Damn!";
  t.words_json = R"([{"text":"well","start":0.0,"end":0.5},{"text":"Damn!","start":0.6,"end":1.0,"speaker_id":"S1"},
                     {"text":"damn","start":1.1,"end":1.4}])";
  ASSERT_TRUE(db::insert_transcription_batch(*conn, std::span(&t, 1)));

  auto made = api_json("POST", "/api/social-reels", R"({"clip_id": )" + std::to_string(clip) + "}");
  const std::int64_t id = made["id"];
  EXPECT_EQ(made["title"], "Big moment");
  EXPECT_EQ(made["render_status"], "draft");
  // "Damn!" and "damn" give one entry, because the scan ignores case and punctuation. A non-empty
  // list also switches censoring on, as the next check shows.
  EXPECT_EQ(made["censor_words_json"], R"([{"word":"damn","replacement":"dang","bleep":true}])");
  EXPECT_EQ(made["censor_enabled"], true);
  ASSERT_EQ(made["words"].size(), 3u);
  // A word without a speaker is sent with an explicit null, not without the key.
  EXPECT_EQ(made["words"][0], (json{{"text", "well"}, {"start", 1.0}, {"end", 1.5}, {"speaker_id", nullptr}}));
  EXPECT_EQ(made["words"][1]["speaker_id"], "S1");

  // Refusals that write nothing.
  const auto streamless = add_clip("/nowhere/other.mp4", std::nullopt);
  auto no_stream = api("POST", "/api/social-reels", R"({"clip_id": )" + std::to_string(streamless) + "}");
  EXPECT_EQ(no_stream.status, 400u);
  EXPECT_EQ(no_stream.body, R"({"error":"clip has no stream_id"})");
  EXPECT_EQ(api("POST", "/api/social-reels", R"({"clip_id": 9999})").body,
            R"({"error":"not found: clip 9999 not found"})");
  // An id of the wrong type fails while the body is read, hence 422 rather than the 400 of a clip
  // that cannot be used.
  EXPECT_EQ(api("POST", "/api/social-reels", R"({"clip_id": "1"})").status, 422u);
  // Still one reel, so none of the three refused requests left a row.
  EXPECT_EQ(api_json("GET", "/api/social-reels").size(), 1u);
  // Keyed by clip id as text; the clip without reels is left out rather than listed with 0.
  EXPECT_EQ(api_json("GET", "/api/social-reels/counts"), (json{{std::to_string(clip), 1}}));
  EXPECT_EQ(api_json("GET", "/api/clips/" + std::to_string(clip) + "/reels").size(), 1u);
  EXPECT_EQ(api_json("GET", "/api/clips/" + std::to_string(streamless) + "/reels"), json::array());

  // Edits.
  const std::string path = "/api/social-reels/" + std::to_string(id);
  // The whole number 1 is accepted for a fractional column. The sub2_x set here serves the later
  // check that a duplicate does not take it over.
  auto edited = api_json("PUT", path, R"({"title": "New", "crop_x": 1, "sub2_x": 0.3})");
  EXPECT_EQ(edited["title"], "New");
  EXPECT_EQ(edited["crop_x"], 1.0);
  // Bodies that pair a bad field with a title check that an update is all or nothing. A null
  // crop_x gets through the field checks and is stopped by the column's NOT NULL constraint, so it
  // answers 500 instead of 400.
  struct Refused {
    const char* body;
    unsigned status;
    const char* error_part;
  } refused[] = {
      {R"({"bottom_color": "red:s=2x2"})", 400, "#RRGGBB"},
      {R"({"output_path": "/etc/passwd"})", 400, "output_path"},
      {R"({"render_status": "done"})", 400, "render_status"},
      {R"({"cloud_url": "x", "title": "Lost"})", 400, "cloud_url"},
      {R"({"crop_x": "wide"})", 400, "crop_x"},
      {R"({"crop_x": null, "title": "Lost"})", 500, "NOT NULL"},
  };
  for (const auto& r : refused) {
    auto reply = api("PUT", path, r.body);
    EXPECT_EQ(reply.status, r.status) << r.body;
    EXPECT_NE(reply.body.find(r.error_part), std::string::npos) << r.body << " → " << reply.body;
  }
  // Neither "Lost" title was stored, and the status could not be set from outside.
  auto unchanged = api_json("GET", path);
  EXPECT_EQ(unchanged["title"], "New");
  EXPECT_EQ(unchanged["crop_x"], 1.0);
  EXPECT_EQ(unchanged["render_status"], "draft");

  // Stored words replace the transcript; a rescan rebuilds the censor list from them.
  json edits = {{"aligned_words", json::array({{{"text", "hello"}, {"start", 0}, {"end", 1}}})}};
  // Dumped twice on purpose: the column holds JSON as text, so it travels as a string inside the
  // request body.
  api_json("PUT", path, json{{"subtitle_edits_json", edits.dump()}}.dump());
  auto rescanned = api_json("PUT", path, R"({"rescan_profanity": true, "censor_enabled": true})");
  // "hello" matches nothing, so the list is empty. That switches censoring off even though the
  // same request asked for it to be on.
  EXPECT_EQ(rescanned["censor_words_json"], "[]");
  EXPECT_EQ(rescanned["censor_enabled"], false);
  auto read = api_json("GET", path);
  ASSERT_EQ(read["words"].size(), 1u);
  EXPECT_EQ(read["words"][0]["text"], "hello");

  // Duplicate: the look travels, the render state and the secondary anchor do not.
  ASSERT_TRUE(
      conn->execute("UPDATE social_reels SET render_status = 'done', output_path = '/x.mp4' WHERE id = ?1", id));
  auto copy = api_json("POST", path + "/duplicate");
  EXPECT_EQ(copy["title"], "New (copy)");
  EXPECT_EQ(copy["render_status"], "draft");
  EXPECT_EQ(copy["output_path"], nullptr);
  EXPECT_EQ(copy["crop_x"], 1.0);
  // The original has 0.3; the copy is back at the default.
  EXPECT_EQ(copy["sub2_x"], 0.5);
  EXPECT_EQ(copy["subtitle_edits_json"], edits.dump());
  EXPECT_EQ(
      api_json("POST", "/api/social-reels/" + std::to_string(copy["id"].get<std::int64_t>()) + "/duplicate")["title"],
      "New (copy) (copy)");
  EXPECT_EQ(api("POST", "/api/social-reels/9999/duplicate").body,
            R"({"error":"database error: Query returned no rows"})");

  // Delete: soft, once; afterwards the reel is gone for every route.
  EXPECT_EQ(api("DELETE", path).body, R"({"ok":true})");
  EXPECT_EQ(api("DELETE", path).status, 404u);
  EXPECT_EQ(api("PUT", path, R"({"title": "zombie"})").status, 404u);
  EXPECT_EQ(api("GET", path).body, R"({"error":"database error: Query returned no rows"})");
  // Read straight from the table because the routes hide the reel. The row is still there, and its
  // title shows that the update after the delete wrote nothing.
  auto title = conn->query_value<std::string>("SELECT title FROM social_reels WHERE id = ?1", id);
  ASSERT_TRUE(title && *title);
  EXPECT_EQ(**title, "New");
  // What remains is the copy and the copy of the copy.
  EXPECT_EQ(api_json("GET", "/api/social-reels").size(), 2u);
}

// Follows one reel through its whole life. Each stage uses the result of the one before: the
// rendered file is served, cut into thumbnails, uploaded and at last deleted.
TEST_F(ReelRoutes, RenderServeThumbnailsAndUploadTheCopy) {
  // A fake relay: presigned address on itself, confirmation with the key.
  FakeHttpServer relay;
  // The key in this first answer is only "pending". The confirmation returns another, so the value
  // stored later shows which of the two was used.
  relay.route("POST", "/api/reels/upload-url", [&](const FakeRequest&) {
    return FakeResponse::json(
        200, R"({"presigned_url":")" + relay.url() + R"(/put/x","content_type":"video/mp4","r2_key":"pending"})");
  });
  relay.route("PUT", "/put/x", [](const FakeRequest&) { return FakeResponse::text(200, ""); });
  relay.route("POST", "/api/reels/upload-confirm",
              [](const FakeRequest&) { return FakeResponse::json(200, R"({"r2_key":"reels/42.mp4"})"); });
  // The relay refuses the delete with 404, and deleting the reel must succeed all the same.
  relay.route("DELETE", "/api/reels/cloud/1", [](const FakeRequest&) { return FakeResponse::text(404, "gone"); });
  // The address ends in a slash although the routes start with one, so the two have to be joined
  // without doubling it.
  set_relay_override(*srv.state, RelayOverride{relay.url() + "/", "CODE", "TOKEN", 443});

  ASSERT_TRUE(make_clip(srv.dir / "clip.mp4", 10));
  const auto clip = add_clip((srv.dir / "clip.mp4").string(), stream);
  auto made = api_json("POST", "/api/social-reels", R"({"clip_id": )" + std::to_string(clip) + "}");
  const std::int64_t id = made["id"];
  const std::string path = "/api/social-reels/" + std::to_string(id);
  // A is the main speaker and B is hidden, so the render goes through the speaker settings as well
  // as the words.
  json edits = {{"aligned_words", json::array({{{"text", "hi"}, {"start", 1}, {"end", 2}, {"speaker_id", "A"}},
                                               {{"text", "gone"}, {"start", 2}, {"end", 3}, {"speaker_id", "B"}}})},
                {"speaker_configs", json::array({{{"id", "A"}, {"name", "a"}, {"color", "#FF0000"}, {"isMain", true}},
                                                 {{"id", "B"}, {"visible", false}}})}};
  // Bangers is chosen so that the render has to fetch a font before it can draw the subtitles.
  api_json("PUT", path,
           json{{"subtitle_edits_json", edits.dump()},
                {"output_resolution", "720"},
                {"subtitle_style_json", R"({"font":"Bangers"})"}}
               .dump());

  // Two starts at once claim the reel once.
  auto first = std::async(std::launch::async, [&] { return api("POST", path + "/render"); });
  auto second = std::async(std::launch::async, [&] { return api("POST", path + "/render"); });
  auto a = first.get(), b = second.get();
  // Either request may win the race, so the test accepts both outcomes but demands exactly one
  // start. Both succeeding would mean two ffmpeg processes for one reel.
  ASSERT_TRUE((a.status == 200 && b.status == 400) || (a.status == 400 && b.status == 200)) << a.body << b.body;
  const auto& started = a.status == 200 ? a : b;
  const auto& refused = a.status == 200 ? b : a;
  EXPECT_EQ(refused.body, R"({"error":"render already in progress"})");
  auto start = json::parse(started.body);
  EXPECT_EQ(start["render_status"], "rendering");
  EXPECT_TRUE(start["pid"].is_number());

  auto done = wait_render(id);
  ASSERT_EQ(done["render_status"], "done") << done.dump();
  const std::string out = done["output_path"];
  EXPECT_EQ(fs::path(out).parent_path(), fs::path(current_config(*srv.state)->data_dir) / "reels");
  EXPECT_TRUE(fs::path(out).filename().string().starts_with("reel_" + std::to_string(id) + "_"));
  EXPECT_TRUE(done["render_completed_at"].get<std::string>().ends_with("+00:00"));
  auto info = video_info(out);
  // 720 * 9 / 16 is 405; the width has to be even for the usual 4:2:0 video, which gives 404.
  EXPECT_EQ(info.width, 404u);
  EXPECT_EQ(info.height, 720u);
  EXPECT_NEAR(info.duration, 10, 0.25);
  EXPECT_EQ(info.streams, "video,audio");

  // The font was fetched once into the cache.
  auto css = fonts.server.requests_to("/css2");
  ASSERT_EQ(css.size(), 1u);
  EXPECT_EQ(css[0].query, "family=Bangers:wght@400;700&display=swap");
  EXPECT_EQ(css[0].header("user-agent"), "Mozilla/4.0");
  // The cached file is byte for byte the font that the test server hands out for any family.
  EXPECT_EQ(read_file(fs::path(current_config(*srv.state)->data_dir) / "fonts" / "Bangers.ttf"), read_file(kDejaVu));

  // Ranges, download and thumbnails.
  const auto size = fs::file_size(out);
  // Both ends of a byte range are included, so 0-99 is 100 bytes.
  auto part = api("GET", path + "/file", {}, {"range: bytes=0-99"});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.header("content-range"), "bytes 0-99/" + std::to_string(size));
  EXPECT_EQ(part.body, read_file(out).substr(0, 100));
  auto whole = api("GET", path + "/file");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.header("content-type"), "video/mp4");
  EXPECT_EQ(whole.body.size(), size);
  auto dl = api("GET", path + "/download");
  EXPECT_EQ(dl.status, 200u);
  const std::string name = fs::path(out).filename().string();
  // The plain name is for old clients; the filename* form carries the same name in UTF-8.
  EXPECT_EQ(dl.header("content-disposition"), "attachment; filename=\"" + name + "\"; filename*=UTF-8''" + name);
  // Its eleven programs run one after another: a loaded machine takes a while.
  Client thumbnails_client(srv.port);
  // A client of its own, so that this one request can be given 90 s.
  thumbnails_client.send(request_text("GET", path + "/thumbnails", {bearer()}, {}));
  auto thumbs_reply = thumbnails_client.read_response(false, 90s);
  ASSERT_EQ(thumbs_reply.status, 200u) << thumbs_reply.body;
  auto thumbs = json::parse(thumbs_reply.body);
  ASSERT_EQ(thumbs.size(), 10u);
  // Ten pictures split the 10 s into eleven parts, so the first lies at 10 / 11 = 0.91 s and not
  // on the opening frame.
  EXPECT_NEAR(thumbs[0]["time"].get<double>(), 10.0 / 11, 0.02);
  EXPECT_TRUE(thumbs[0]["data"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));

  // The cloud copy: uploaded after the render, its key stored.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The upload runs after the status is already "done", so wait_render() does not cover it and the
  // row is polled.
  std::optional<std::string> cloud;
  while (std::chrono::steady_clock::now() < deadline) {
    // Two layers: the outer value says whether the query worked, the inner one is empty while the
    // column is NULL.
    auto v = conn->query_value<std::string>("SELECT cloud_url FROM social_reels WHERE id = ?1", id);
    if (v && *v) {
      cloud = **v;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(cloud, "reels/42.mp4");
  auto asked = relay.requests_to("/api/reels/upload-url");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("x-relay-code"), "CODE");
  EXPECT_EQ(asked[0].header("x-agent-token"), "TOKEN");
  EXPECT_EQ(json::parse(asked[0].body)["filename"], name);
  ASSERT_EQ(relay.requests_to("/put/x").size(), 1u);
  // The uploaded body has the size of the finished file, so the upload did not start from a
  // partial one.
  EXPECT_EQ(relay.requests_to("/put/x")[0].body.size(), size);

  // Files outside the reels directory are neither served nor deleted.
  TempDir elsewhere;
  // The path is written with SQL because the update route refuses output_path. It stands for a row
  // that points outside the reels directory.
  write_file(elsewhere / "secret.mp4", "not yours");
  ASSERT_TRUE(
      conn->execute("UPDATE social_reels SET output_path = ?1 WHERE id = ?2", (elsewhere / "secret.mp4").string(), id));
  EXPECT_EQ(api("GET", path + "/file").status, 403u);
  EXPECT_EQ(api("GET", path + "/download").status, 403u);
  // Put back so that the delete below has the reel's real file to remove.
  ASSERT_TRUE(conn->execute("UPDATE social_reels SET output_path = ?1 WHERE id = ?2", out, id));

  // Delete removes the file and asks the relay to drop the copy.
  EXPECT_EQ(api("DELETE", path).body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(out));
  // The four are the upload address, the upload, the confirmation and now the delete. The last is
  // sent in the background, so the test waits for it.
  EXPECT_TRUE(relay.wait_for_requests(4, 20s));
  EXPECT_TRUE(fs::exists(elsewhere / "secret.mp4"));
}

// Signal 0 sends nothing and only asks whether the process exists. A killed child that has not
// been reaped still exists, so true means it was also waited for.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(ReelRoutes, CancelKillsTheRenderAndAStuckReelRendersAgain) {
  // Two minutes of video, rendered at 1440 below, keep ffmpeg busy long enough for the cancel to
  // meet a running process. The tiny source picture keeps making the clip quick.
  ASSERT_TRUE(make_clip(srv.dir / "long.mp4", 120, "testsrc2=size=160x120:rate=25"));
  const auto clip = add_clip((srv.dir / "long.mp4").string(), stream, 120);
  auto made = api_json("POST", "/api/social-reels", R"({"clip_id": )" + std::to_string(clip) + "}");
  const std::int64_t id = made["id"];
  const std::string path = "/api/social-reels/" + std::to_string(id);
  api_json("PUT", path, R"({"aspect_ratio": "16:9", "output_resolution": "1440", "subtitles_enabled": false})");
  // Left "rendering" by a render that died with the agent: reset, then rendered.
  ASSERT_TRUE(conn->execute("UPDATE social_reels SET render_status = 'rendering' WHERE id = ?1", id));

  // The stored status alone does not block a start: with no live job behind it, the reel is
  // claimed as usual.
  auto start = api_json("POST", path + "/render");
  ASSERT_EQ(start["render_status"], "rendering");
  const int pid = start["pid"];
  // Makes the later check meaningful: the process was alive before the cancel.
  EXPECT_FALSE(process_gone(pid));
  EXPECT_EQ(api_json("DELETE", path + "/render"), (json{{"ok", true}, {"render_status", "cancelled"}}));
  EXPECT_TRUE(process_gone(pid)) << "the cancel kills and reaps ffmpeg before it answers";

  // The registry is free again: a new render starts and is cancelled too.
  auto again = api_json("POST", path + "/render");
  ASSERT_EQ(again["render_status"], "rendering");
  const int pid2 = again["pid"];
  // A different number proves that a second process was started and the old answer was not
  // repeated.
  EXPECT_NE(pid2, pid);
  api_json("DELETE", path + "/render");
  EXPECT_TRUE(process_gone(pid2));
  auto reel = api_json("GET", path);
  EXPECT_EQ(reel["render_status"], "cancelled");
  // A cancel is not an error, so the killed ffmpeg leaves no message behind.
  EXPECT_EQ(reel["render_error"], nullptr);

  // Cancelling a reel that never rendered, or no reel at all, answers the same.
  EXPECT_EQ(api("DELETE", "/api/social-reels/9999/render").body, R"({"ok":true,"render_status":"cancelled"})");
}

// The outcome depends on the machine. Without a usable device the hardware attempt fails, the same
// render is repeated in software and the encoder is remembered as failed. With one, the render
// succeeds directly. In both cases the user sees "done".
TEST_F(ReelRoutes, AHardwareEncoderThatFailsFallsBackToSoftwareForGood) {
  // ffmpeg lists VAAPI whether or not the machine has a device for it.
  srv.state->encoders = std::make_shared<EncoderCheck>(srv.state->executor, EncoderSupport{{"h264_vaapi"}});
  ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO config (key, value) VALUES ('render_encoding', 'auto')"));
  // The row was written behind the server's back, so the running settings have to be read again.
  reload_settings(*srv.state);
  ASSERT_TRUE(make_clip(srv.dir / "clip.mp4", 3));
  const auto clip = add_clip((srv.dir / "clip.mp4").string(), stream, 3);
  auto made = api_json("POST", "/api/social-reels", R"({"clip_id": )" + std::to_string(clip) + "}");
  const std::string path = "/api/social-reels/" + std::to_string(made["id"].get<std::int64_t>());
  api_json("PUT", path, R"({"output_resolution": "720"})");
  api_json("POST", path + "/render");
  auto done = wait_render(made["id"]);
  if (reels::failed_hardware_encoders().contains("h264_vaapi")) {
    EXPECT_EQ(done["render_status"], "done") << done.dump();
    EXPECT_EQ(video_info(done["output_path"].get<std::string>()).height, 720u);
    // Given the failed set, the choice skips the encoder even though it is listed as available.
    EXPECT_EQ(reels::choose_encoder({"h264_vaapi"}, std::nullopt, reels::failed_hardware_encoders()), "libx264");
  } else {
    EXPECT_EQ(done["render_status"], "done") << "this machine encodes with VAAPI: " << done.dump();
  }
}

// The regular files directly in `dir`, by name.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  // With an error code the iterator does not throw: a directory that does not exist yet simply
  // gives no names.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, and callers compare the list with ==.
  std::sort(names.begin(), names.end());
  return names;
}

// The files of `dir` once they are `want`, or what they are after 10 s: the
// job removes a replaced or cancelled render after its final status write.
std::vector<std::string> files_settled(const fs::path& dir, const std::vector<std::string>& want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto names = files_in(dir);
  while (names != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    names = files_in(dir);
  }
  return names;
}

// Three renders of one reel: a good one, a cancelled one and a second good one. Until a render is
// complete, the row and the disk must keep the previous file.
TEST_F(ReelRoutes, OnlyACompleteRenderReplacesTheReelsFileAndDeleteRemovesThemAll) {
  ASSERT_TRUE(make_clip(srv.dir / "long.mp4", 60, "testsrc2=size=160x120:rate=25"));
  const auto clip = add_clip((srv.dir / "long.mp4").string(), stream, 60);
  auto made = api_json("POST", "/api/social-reels", R"({"clip_id": )" + std::to_string(clip) + "}");
  const std::int64_t id = made["id"];
  const std::string path = "/api/social-reels/" + std::to_string(id);
  const fs::path reels = fs::path(current_config(*srv.state)->data_dir) / "reels";
  // The trim to one second makes the first render quick; it is lifted for the one that has to be
  // caught running.
  api_json("PUT", path, R"({"output_resolution": "720", "subtitles_enabled": false, "trim_end": 1})");

  api_json("POST", path + "/render");
  auto first = wait_render(id);
  ASSERT_EQ(first["render_status"], "done") << first.dump();
  const std::string good = first["output_path"];
  // Kept in memory to prove later that the file's content, not just its name, survived the
  // cancelled render.
  const std::string good_bytes = read_file(good);

  // A long render, cancelled while it runs: the reel keeps the file it had.
  api_json("PUT", path, R"({"trim_end": null, "aspect_ratio": "1:1", "output_resolution": "1440"})");
  auto started = api_json("POST", path + "/render");
  ASSERT_EQ(started["render_status"], "rendering");
  EXPECT_EQ(api_json("GET", path)["output_path"], good) << "a render in progress names no file yet";
  // Gives ffmpeg time to start writing, so that there can be a partial file to clean up.
  std::this_thread::sleep_for(300ms);
  api_json("DELETE", path + "/render");
  auto cancelled = wait_render(id);
  EXPECT_EQ(cancelled["render_status"], "cancelled");
  EXPECT_EQ(cancelled["output_path"], good);
  // The job removes what ffmpeg wrote once it has seen the end.
  EXPECT_EQ(files_settled(reels, {fs::path(good).filename().string()}),
            std::vector<std::string>{fs::path(good).filename().string()});
  auto served = api("GET", path + "/file");
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.body, good_bytes) << "the previous render is still served whole";

  // The next complete render replaces it: the earlier file is gone.
  std::this_thread::sleep_for(1100ms);  // a new second, a new name
  api_json("PUT", path, R"({"trim_end": 1, "aspect_ratio": "9:16", "output_resolution": "720"})");
  api_json("POST", path + "/render");
  auto second = wait_render(id);
  ASSERT_EQ(second["render_status"], "done") << second.dump();
  const std::string newer = second["output_path"];
  EXPECT_NE(newer, good);
  // The old file is removed only after the row names the new one, so this too has to be waited
  // for.
  EXPECT_EQ(files_settled(reels, {fs::path(newer).filename().string()}),
            std::vector<std::string>{fs::path(newer).filename().string()});

  // Delete removes the reel's file and any older render of it left behind,
  // and nothing of another reel.
  const std::string orphan = "reel_" + std::to_string(id) + "_20200101_000000.mp4";
  // Adding 1000 makes the ids look alike: for reel 1 this is reel_1001_..., which also starts with
  // "reel_1". Matching without the underscore behind the id would delete it.
  const std::string other = "reel_" + std::to_string(id + 1000) + "_20200101_000000.mp4";
  write_file(reels / orphan, "old render");
  write_file(reels / other, "another reel");
  EXPECT_EQ(api("DELETE", path).body, R"({"ok":true})");
  EXPECT_EQ(files_in(reels), std::vector<std::string>{other});
}

// The input is probed before anything is claimed or encoded. A broken file must therefore not be
// mistaken for a failing hardware encoder, which would push later renders to software.
TEST_F(ReelRoutes, AFailedProbeFailsTheStartAndTouchesNoEncoder) {
  srv.state->encoders = std::make_shared<EncoderCheck>(srv.state->executor, EncoderSupport{{"h264_nvenc"}});
  // 4096 letters: the file exists and has content but is no media format, so it is ffprobe that
  // fails and not the opening of the file.
  write_file(srv.dir / "broken.mp4", std::string(4096, 'x'));
  const auto clip = add_clip((srv.dir / "broken.mp4").string(), stream, 5);
  auto made = api_json("POST", "/api/social-reels", R"({"clip_id": )" + std::to_string(clip) + "}");
  const std::string path = "/api/social-reels/" + std::to_string(made["id"].get<std::int64_t>());
  // The set is shared by the whole process and may already hold entries from other tests, so it is
  // compared with this copy and not with an empty set.
  const auto failed_before = reels::failed_hardware_encoders();

  auto r = api("POST", path + "/render");
  EXPECT_EQ(r.status, 500u);
  auto error = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(error.is_object()) << r.body;
  const std::string text = error["error"];
  EXPECT_TRUE(text.starts_with("ffprobe failed: ")) << text;
  EXPECT_NE(text.find("Invalid data found when processing input"), std::string::npos) << text;
  EXPECT_EQ(text.find("ffprobe version"), std::string::npos) << "no build banner: " << text;

  EXPECT_EQ(reels::failed_hardware_encoders(), failed_before) << "the encoder choice stays as it was";
  // NVENC stays the choice unless it had failed before this test began.
  EXPECT_EQ(reels::choose_encoder({"h264_nvenc"}, std::nullopt, reels::failed_hardware_encoders()),
            failed_before.contains("h264_nvenc") ? "libx264" : "h264_nvenc");
  auto reel = api_json("GET", path);
  EXPECT_EQ(reel["render_status"], "draft");
  EXPECT_EQ(reel["output_path"], nullptr);
  // Also passes when the directory was never created, since files_in() then returns nothing.
  EXPECT_TRUE(files_in(fs::path(current_config(*srv.state)->data_dir) / "reels").empty()) << "no file was written";
  // Nothing is claimed: a second start is refused the same way, not as "in progress".
  EXPECT_EQ(api("POST", path + "/render").body, r.body);
}

// Calls the font fetch directly. One catalogue serves all families, and each step checks another
// stage: picking the address from the CSS, naming the file, using the cache and refusing a
// download that is not a font.
TEST(ReelFonts, CatalogueFetchesAreCheckedAndCached) {
  FontCatalogue cat;
  // Replaces the catalogue's own answer. The usual reply lists a .woff2 address first, so taking
  // the first url() would be wrong; for "Nope" there is no .ttf at all.
  cat.server.route("GET", "/css2", [&](const FakeRequest& r) {
    if (r.query_param("family")->starts_with("Nope"))
      return FakeResponse::text(200, "src: url(" + cat.server.url() + "/x.woff2);\n");
    return FakeResponse::text(200, "a { src: url(" + cat.server.url() + "/x.woff2) }\nb { src: url(" +
                                       cat.server.url() + "/fonts/f.ttf) }\n");
  });
  TempDir dir;
  asio::thread_pool pool(2);
  // Runs the coroutine to its end and returns its result, so the requests below happen strictly
  // one after another.
  auto fetch_font = [&](std::string family) {
    return run_coro(reels::ensure_subtitle_font(pool, std::move(family), (dir / "fonts").string()));
  };

  auto open_sans = fetch_font("Open Sans");
  ASSERT_TRUE(open_sans) << open_sans.error().message;
  // The space becomes an underscore in the file name but a plus sign in the query.
  EXPECT_EQ(*open_sans, (dir / "fonts" / "Open_Sans.ttf").string());
  EXPECT_EQ(read_file(*open_sans), read_file(kDejaVu));
  EXPECT_EQ(cat.server.requests_to("/css2").back().query, "family=Open+Sans:wght@400;700&display=swap");
  const auto asked = cat.server.request_count();
  EXPECT_TRUE(fetch_font("Open Sans"));
  EXPECT_EQ(cat.server.request_count(), asked) << "a cached font needs no request";

  // Dots and slashes are dropped from the file name, so "../../etc/x y" becomes etcx_y and stays
  // inside the font directory. The server is still asked for the name as it was given.
  auto tricky = fetch_font("../../etc/x y");
  ASSERT_TRUE(tricky) << tricky.error().message;
  EXPECT_EQ(*tricky, (dir / "fonts" / "etcx_y.ttf").string());
  EXPECT_EQ(cat.server.requests_to("/css2").back().query_param("family"), "../../etc/x y:wght@400;700");

  auto unknown = fetch_font("Nope");
  ASSERT_FALSE(unknown);
  // The message names the family, since the user can only correct it in the style settings.
  EXPECT_EQ(unknown.error().message, "no .ttf URL found in Google Fonts CSS for 'Nope'");

  // From here on the font download returns a web page with a success status, so only a look at the
  // content can reject it.
  cat.serve_html = true;
  auto html = fetch_font("Comic");
  ASSERT_FALSE(html);
  EXPECT_NE(html.error().message.find("not a font"), std::string::npos);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "fonts")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Neither failed family left a file. One left behind would be taken for a cached font by the
  // next call.
  EXPECT_EQ(left, (std::vector<std::string>{"Open_Sans.ttf", "etcx_y.ttf"})) << "no partial or temporary file";
}

}  // namespace
}  // namespace vantorel::test
