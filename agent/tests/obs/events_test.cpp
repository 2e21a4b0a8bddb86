// The pure protocol layer of the broadcaster client: authentication,
// Identify, the state requests and their answers, event messages, the
// recording lookup and the status JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "model/obs_status.hpp"
#include "obs/events.hpp"
#include "support.hpp"

namespace vantorel {
namespace {

using nlohmann::json;
using K = ObsEvent::Kind;

// Feeds fixed JSON texts and small directories to the functions behind the client and compares
// what they return; no socket or thread takes part. The tests follow a session: a Hello gives the
// authentication text, which goes into Identify, then come the state requests, whose answers are
// gathered in a StateQuery, and then the event messages. Much of each table is malformed input,
// which has to end in a default, in no event or in a named error. The last tests cover the search
// for the newest recording and the status text.
TEST(ObsAuth, KnownVectorAndNoTrimming) {
  // Reference from a shell: S=$(printf passwordsalt | openssl dgst -sha256 -binary | base64);
  // printf "${S}challenge" | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(obs_auth_string("password", "salt", "challenge"), "zTP9xz4C5uTySVyJR7jaX9Pn36QirIp4JE325MfebRB=");
  // Salt and challenge enter at different steps, the salt in the first hash and the challenge in
  // the second, so swapping them must change the result.
  EXPECT_NE(obs_auth_string("pw", "salt", "challenge"), obs_auth_string("pw", "challenge", "salt"));
  // A trailing space is part of the password.
  EXPECT_NE(obs_auth_string("pw ", "salt", "challenge"), obs_auth_string("pw", "salt", "challenge"));
}

TEST(ObsHello, AuthenticationCases) {
  struct Case {
    const char* hello;
    std::optional<std::string> password;
    // Compared only when error is null; a failed call has no value to compare.
    std::optional<std::string> auth;  // expected authentication text
    const char* error;                // expected error, or null
  };
  // An authentication member that is not an object counts as none asked for, even with a password
  // configured. The op is not examined, as the case with op 3 shows. A salt of the wrong type is
  // reported like a missing one, and the password is asked for even when both fields are good.
  const Case cases[] = {
      {R"({"op":0,"d":{"rpcVersion":1}})", std::nullopt, std::nullopt, nullptr},
      {R"({"op":0,"d":{"authentication":"no"}})", "pw", std::nullopt, nullptr},
      {R"({"op":3,"d":{"authentication":{"challenge":"challenge","salt":"salt"}}})", "password",
       obs_auth_string("password", "salt", "challenge"), nullptr},
      {R"({"op":0,"d":{"authentication":{"salt":"s"}}})", "pw", std::nullopt, "missing auth challenge"},
      {R"({"op":0,"d":{"authentication":{"challenge":"c","salt":5}}})", "pw", std::nullopt, "missing auth salt"},
      {R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s"}}})", std::nullopt, std::nullopt,
       "OBS requires a password but VANTOREL_OBS_PASSWORD is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    auto r = hello_authentication(json::parse(c.hello), c.password);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.auth);
    }
  }
}

TEST(ObsIdentify, CarriesSubscriptionsAndOptionalAuthentication) {
  // Without a password the key is absent, not null. Both sides are parsed, so key order is left
  // open.
  EXPECT_EQ(json::parse(identify_message(std::nullopt)),
            json::parse(R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":65605}})"));
  EXPECT_EQ(json::parse(identify_message("abc=")),
            json::parse(R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":65605,"authentication":"abc="}})"));
}

TEST(ObsStateRequests, FourInOrder) {
  auto msgs = state_request_messages();
  // Stops the test here on a wrong count, because the loop below indexes four messages.
  ASSERT_EQ(msgs.size(), 4u);
  // The order is part of the check. The ids are fixed texts too, and the directory's id is the
  // short get-record-dir.
  const char* expected[][2] = {{"GetRecordStatus", "get-record-status"},
                               {"GetStreamStatus", "get-stream-status"},
                               {"GetRecordDirectory", "get-record-dir"},
                               {"GetVideoSettings", "get-video-settings"}};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(json::parse(msgs[i]),
              (json{{"op", 6}, {"d", {{"requestType", expected[i][0]}, {"requestId", expected[i][1]}}}}));
}

TEST(ObsStateResponses, ReadByRequestType) {
  struct Case {
    const char* msg;
    // A fresh StateQuery waits for 4 answers: 3 means the message was counted, 4 that it was taken
    // for something else.
    int pending_after;
    bool recording;
    std::optional<std::string> dir;
    std::vector<ObsEvent> events;
  };
  // An answer is known by op 7 and its requestType; the requestId may be anything or absent. A
  // known answer counts even when its data is unusable: "true" as a string reads as not recording,
  // and a directory of 7 as none. Canvas sides are read separately: -1 is no valid width and gives
  // the default 1920, while 4294967297, which is 2^32 + 1, keeps its low 32 bits and gives a
  // height of 1.
  const Case cases[] = {
      {R"({"op":7,"d":{"requestType":"GetRecordStatus","requestId":"x","responseData":{"outputActive":true}}})",
       3,
       true,
       std::nullopt,
       {}},
      {R"({"op":7,"d":{"requestType":"GetRecordStatus","responseData":{"outputActive":"true"}}})",
       3,
       false,
       std::nullopt,
       {}},
      {R"({"op":7,"d":{"requestType":"GetStreamStatus","responseData":{"outputActive":false}}})",
       3,
       false,
       std::nullopt,
       {}},
      {R"({"op":7,"d":{"requestType":"GetStreamStatus","responseData":{"outputActive":true}}})",
       3,
       false,
       std::nullopt,
       {{.kind = K::streaming_started}}},
      {R"({"op":7,"d":{"requestType":"GetRecordDirectory","responseData":{"recordDirectory":"/rec"}}})",
       3,
       false,
       "/rec",
       {}},
      {R"({"op":7,"d":{"requestType":"GetRecordDirectory","responseData":{"recordDirectory":7}}})",
       3,
       false,
       std::nullopt,
       {}},
      {R"({"op":7,"d":{"requestType":"GetVideoSettings","responseData":{"baseWidth":1280,"baseHeight":720}}})",
       3,
       false,
       std::nullopt,
       {{.kind = K::canvas_size, .width = 1280, .height = 720}}},
      // A failed request has no responseData: the default canvas.
      {R"({"op":7,"d":{"requestType":"GetVideoSettings","requestStatus":{"result":false}}})",
       3,
       false,
       std::nullopt,
       {{.kind = K::canvas_size, .width = 1920, .height = 1080}}},
      {R"({"op":7,"d":{"requestType":"GetVideoSettings","responseData":{"baseWidth":-1,"baseHeight":4294967297}}})",
       3,
       false,
       std::nullopt,
       {{.kind = K::canvas_size, .width = 1920, .height = 1}}},
      // Not answers: nothing changes.
      {R"({"op":7,"d":{"requestType":"GetVersion","responseData":{}}})", 4, false, std::nullopt, {}},
      {R"({"op":5,"d":{"requestType":"GetRecordStatus"}})", 4, false, std::nullopt, {}},
      {R"({"op":7.0,"d":{"requestType":"GetRecordStatus"}})", 4, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // Fresh for each message, so every case counts down from 4.
    StateQuery q;
    auto events = apply_state_response(q, json::parse(c.msg));
    EXPECT_EQ(q.pending_responses, c.pending_after);
    EXPECT_EQ(q.recording_at_connect, c.recording);
    EXPECT_EQ(q.record_directory, c.dir);
    EXPECT_EQ(events, c.events);
  }
}

TEST(ObsStateResponses, DuplicatesCountAgain) {
  StateQuery q;
  const auto msg = json::parse(R"({"op":7,"d":{"requestType":"GetRecordStatus"}})");
  // The counter does not track which requests were answered, so four copies of one answer bring it
  // from 4 to 0. Having no responseData does not stop them from counting.
  for (int i = 0; i < 4; ++i) apply_state_response(q, msg);
  EXPECT_EQ(q.pending_responses, 0);
}

// Builds an event message around data, which is pasted in as it stands and so must be valid JSON
// itself; otherwise the parse throws.
json event(const char* type, const char* data) {
  return json::parse(std::string(R"({"op":5,"d":{"eventType":")") + type + R"(","eventData":)" + data + "}}");
}

TEST(ObsEvents, ParsedByExactEventType) {
  struct Case {
    json msg;
    // Empty when the message must be ignored without an error.
    std::optional<ObsEvent> expected;
  };
  // Names and states must match exactly: STARTING gives nothing, nor does a type with a small
  // first letter. A start without a path still counts, with an empty path. For the meters, the
  // first number of each channel is the level: [[0.25,0,0],[0.125,0,0]] gives 0.25 and 0.125. A
  // missing channel or a text gives 0, and an entry that is no object, such as 7, still keeps its
  // place in the list.
  const Case cases[] = {
      {event("RecordStateChanged", R"({"outputState":"OBS_WEBSOCKET_OUTPUT_STARTED","outputPath":"/r/a.mkv"})"),
       ObsEvent{.kind = K::recording_started, .output_path = "/r/a.mkv"}},
      {event("RecordStateChanged", R"({"outputState":"OBS_WEBSOCKET_OUTPUT_STARTED"})"),
       ObsEvent{.kind = K::recording_started}},
      {event("RecordStateChanged", R"({"outputState":"OBS_WEBSOCKET_OUTPUT_STOPPED","outputPath":"/r/a.mkv"})"),
       ObsEvent{.kind = K::recording_stopped, .output_path = "/r/a.mkv"}},
      {event("RecordStateChanged", R"({"outputState":"OBS_WEBSOCKET_OUTPUT_STARTING","outputPath":"/r/a.mkv"})"),
       std::nullopt},
      {event("RecordStateChanged", R"({"outputState":1})"), std::nullopt},
      {event("StreamStateChanged", R"({"outputState":"OBS_WEBSOCKET_OUTPUT_STARTED"})"),
       ObsEvent{.kind = K::streaming_started}},
      {event("StreamStateChanged", R"({"outputState":"OBS_WEBSOCKET_OUTPUT_STOPPED"})"),
       ObsEvent{.kind = K::streaming_stopped}},
      {event("StreamStateChanged", R"({"outputState":"OBS_WEBSOCKET_OUTPUT_RECONNECTING"})"), std::nullopt},
      {event("CurrentProgramSceneChanged", R"({"sceneName":"Main"})"),
       ObsEvent{.kind = K::scene_changed, .scene_name = "Main"}},
      {event("CurrentProgramSceneChanged", R"({"sceneName":null})"), std::nullopt},
      {event("currentProgramSceneChanged", R"({"sceneName":"Main"})"), std::nullopt},
      {event("InputVolumeMeters", R"({"inputs":[]})"), ObsEvent{.kind = K::input_levels}},
      {event("InputVolumeMeters",
             R"({"inputs":[{"inputName":"Mic","inputLevelsMul":[[0.5,0.4,0.3]]},
                           {"inputName":"Desk","inputLevelsMul":[[0.25,0,0],[0.125,0,0]]},
                           7,
                           {"inputLevelsMul":[["x"],[1]]}]})"),
       ObsEvent{.kind = K::input_levels,
                .inputs = {{"Mic", 0.5f, 0.0f}, {"Desk", 0.25f, 0.125f}, {"", 0.0f, 0.0f}, {"", 0.0f, 1.0f}}}},
      {event("InputVolumeMeters", R"({"inputs":{}})"), std::nullopt},
      {event("SceneListChanged", R"({})"), std::nullopt},
      {json::parse(R"({"op":7,"d":{"eventType":"StreamStateChanged",
                        "eventData":{"outputState":"OBS_WEBSOCKET_OUTPUT_STARTED"}}})"),
       std::nullopt},
      {json::parse(R"({"op":5,"d":{"eventType":"StreamStateChanged"}})"), std::nullopt},
      {json::parse(R"({"op":5,"d":{"eventType":"InputVolumeMeters","eventData":[1]}})"), std::nullopt},
      {json::parse(R"([5])"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg.dump());
    EXPECT_EQ(parse_obs_event(c.msg), c.expected);
  }
}

TEST(ObsOps, OnlyNonNegativeIntegers) {
  EXPECT_TRUE(has_op(json::parse(R"({"op":5})"), 5));
  // The JSON type decides: 5.0 is parsed as a floating-point number and does not match, although
  // its value is equal.
  EXPECT_FALSE(has_op(json::parse(R"({"op":5.0})"), 5));
  EXPECT_FALSE(has_op(json::parse(R"({"op":"5"})"), 5));
  EXPECT_FALSE(has_op(json::parse(R"({"op":-5})"), 5));
  // A missing op is not read as 0, which is the op of Hello.
  EXPECT_FALSE(has_op(json::parse(R"({})"), 0));
}

void set_mtime(const std::filesystem::path& p, long sec, long nsec) {
  // Sets the access and modification times to the same value, down to the nanosecond, so the order
  // of the files does not depend on when the test wrote them.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // Without the flag a symlink would be followed and the time of its target changed. A failed
  // ASSERT leaves only this helper, and the calling test goes on with the failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ObsNewestRecording, PicksTheNewestQualifyingFile) {
  test::TempDir dir;
  // A missing directory gives the same empty result as one without recordings, not an error.
  EXPECT_EQ(find_newest_recording((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(find_newest_recording(dir.path().string()), std::nullopt);

  // None of these four qualifies: the extension is matched by case, a name that is only ".mkv" has
  // no extension, and "mkv" has no dot. They stay in the directory, and with their later times
  // they would win the checks below if they did count.
  test::write_file(dir / "a.MKV", "x");
  test::write_file(dir / "notes.txt", "x");
  test::write_file(dir / ".mkv", "x");
  test::write_file(dir / "mkv", "x");
  set_mtime(dir / ".mkv", 2000, 0);
  EXPECT_EQ(find_newest_recording(dir.path().string()), std::nullopt);

  test::write_file(dir / "old.mp4", "x");
  test::write_file(dir / "new.mkv", "x");
  test::write_file(dir / "newer.ts", "x");
  // The three times share one second and differ by single nanoseconds, so a comparison in whole
  // seconds could not tell them apart.
  set_mtime(dir / "old.mp4", 1000, 0);
  set_mtime(dir / "new.mkv", 1000, 1);
  set_mtime(dir / "newer.ts", 1000, 2);
  EXPECT_EQ(find_newest_recording(dir.path().string()), (dir / "newer.ts").string());

  // The kind is not examined; a link's own time counts, not its target's.
  std::filesystem::create_directory(dir / "folder.webm");
  // 1500 lies above the recordings at 1000 and below ".mkv" at 2000, so the folder wins only if
  // directories count and ".mkv" still does not.
  set_mtime(dir / "folder.webm", 1500, 0);
  EXPECT_EQ(find_newest_recording(dir.path().string()), (dir / "folder.webm").string());
  std::filesystem::create_symlink(dir / "newer.ts", dir / "link.flv");
  // A new link carries the current time; setting it to 900 makes it the oldest entry with a
  // matching extension.
  set_mtime(dir / "link.flv", 900, 0);
  EXPECT_EQ(find_newest_recording(dir.path().string()), (dir / "folder.webm").string());
}

TEST(ObsNewestRecording, EqualTimesKeepTheFirstListed) {
  test::TempDir dir;
  test::write_file(dir / "one.mkv", "x");
  test::write_file(dir / "two.mkv", "x");
  set_mtime(dir / "one.mkv", 1000, 5);
  set_mtime(dir / "two.mkv", 1000, 5);
  std::string first;
  // The order of a directory listing is unspecified, so the expected name is read from the
  // directory and not assumed. This relies on an unchanged directory being listed in the same
  // order twice.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    first = e.path().string();
    break;
  }
  EXPECT_EQ(find_newest_recording(dir.path().string()), first);
}

TEST(ObsStatusJson, KeysInOrderAndCanvasLeftOutWhenUnknown) {
  // Compared as text and not as parsed JSON, because the order of the keys is part of what is
  // checked. An unknown scene is written as null, while an unknown canvas has no keys at all.
  EXPECT_EQ(obs_status_json(ObsStatus{}),
            R"({"connected":false,"is_recording":false,"is_streaming":false,"current_scene":null})");
  // is_recording is not named here and keeps its default, which the text below shows as false.
  ObsStatus s{
      .current_scene = "Main", .canvas_width = 1920, .canvas_height = 1080, .connected = true, .is_streaming = true};
  EXPECT_EQ(obs_status_json(s), R"({"connected":true,"is_recording":false,"is_streaming":true,"current_scene":"Main",)"
                                R"("canvas_width":1920,"canvas_height":1080})");
}

}  // namespace
}  // namespace vantorel
