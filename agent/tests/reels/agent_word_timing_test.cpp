// The agent binary timing a reel's words: the stand-in recognition command
// (failing on the GPU first), the real vantorel-align with a generated model
// in the data directory, then the speaker filter and a highlight-reel plan
// from the fake model service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "fakes/model_server.hpp"
#include "fakes/running_agent.hpp"
#include "word_timing_rig.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The stages share one reel and build on each other, so their order matters: auto-align writes
// subtitle_edits_json, the PUT replaces it with the same times plus speakers, and the filter then
// works on those speakers.
TEST(AgentWordTiming, WordsAreTimedRefinedFilteredAndPlanned) {
  FakeModelServer models;
  models.answer("You are a professional video editor specializing in stream highlights.",
                R"({"clips":[{"clip_id":1,"position":1,"transition_note":"open"}],"total_duration":2})");
  // The clip ids of the plan are the model's; they are stored as given.
  RunningAgent agent;
  // The agent is a separate process that gets these variables when it is launched, so they have to
  // be set before start().
  agent.env["VANTOREL_AI_API_KEY"] = "sk-test";
  agent.env["VANTOREL_AI_BASE_URL"] = models.url() + "/v1";
  agent.env["VANTOREL_AI_MODEL"] = "gpt-test";
  const fs::path data = agent.dir / "data";
  fs::create_directories(data / "_models");
  // With kGpuFailsFirst the first recognition attempt fails, so the auto-align request below can
  // only succeed if the agent tries again.
  write_script(data / "faster-whisper-xxl", whisper_script(kGpuFailsFirst, kHiDamnResult));
  fs::create_symlink(VANTOREL_ALIGN_BIN, data / "vantorel-align");
  fs::copy_file(generated_model("ctc32"), reels::alignment_model_path(data.string()));
  ASSERT_TRUE(make_spoken_clip(agent.dir / "spoken.mkv"));
  ASSERT_TRUE(agent.start());

  std::int64_t clip = 0, stream = 0;
  {
    auto conn = db::Db::open(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT INTO streams (started_at) VALUES ('2026-03-01 18:00:00')"));
    // Read the id before the next insert, because last_insert_rowid() then returns the clip's id
    // instead.
    stream = conn->last_insert_rowid();
    ASSERT_TRUE(
        conn->execute("INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, "
                      "trigger_type, status) VALUES (?1, 'rec.mkv', ?2, 0, 2, 'manual', 'approved')",
                      stream, (agent.dir / "spoken.mkv").string()));
    clip = conn->last_insert_rowid();
  }
  auto made = agent.request("POST", "/api/social-reels", R"({"clip_id":)" + std::to_string(clip) + "}");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string path = "/api/social-reels/" + std::to_string(json::parse(made.body)["id"].get<std::int64_t>());

  auto aligned = agent.request("POST", path + "/auto-align", "{}");
  ASSERT_EQ(aligned.status, 200u) << aligned.body << agent.log();
  // The answer spells out a null speaker_id for each word, while the stored edits checked next
  // leave the key out.
  EXPECT_EQ(json::parse(aligned.body)["words"], json::parse(R"([{"text":"hi","start":0.02,"end":0.1,"speaker_id":null},
                            {"text":"damn","start":0.16,"end":0.26,"speaker_id":null}])"));
  // The field is a string that itself holds JSON; parsing it makes the comparison independent of
  // key order and spacing.
  EXPECT_EQ(json::parse(agent.get_json(path)["subtitle_edits_json"].get<std::string>()),
            json::parse(R"({"aligned_words":[{"text":"hi","start":0.02,"end":0.1},
                                              {"text":"damn","start":0.16,"end":0.26}]})"));
  // The times alone do not tell which stage produced them; this log line ties both words to the
  // refinement step.
  EXPECT_TRUE(agent.proc->wait_stderr("CTC refined 2 word timestamps", RunningAgent::kPollLimit));

  // Speakers told apart by an edit; the filter keeps one of them.
  const json edits = {{"aligned_words", json::parse(R"([{"text":"hi","start":0.02,"end":0.1,"speaker_id":"A"},
                                                        {"text":"damn","start":0.16,"end":0.26,"speaker_id":"B"}])")}};
  // The edits are dumped twice: once into the string the field holds, and once more as part of the
  // request body.
  auto put = agent.request("PUT", path, json{{"subtitle_edits_json", edits.dump()}}.dump());
  ASSERT_EQ(put.status, 200u) << put.body;
  auto filtered = agent.request("POST", path + "/filter-speakers", R"({"speakers":["A"]})");
  ASSERT_EQ(filtered.status, 200u) << filtered.body;
  auto after = agent.get_json(path);
  EXPECT_EQ(after["words"], json::parse(R"([{"text":"hi","start":0.02,"end":0.1,"speaker_id":"A"}])"));
  // Dropping speaker B removes "damn", and the remaining "hi" needs no censoring. The field is
  // text, so it is compared with the string "[]", not an empty array.
  EXPECT_EQ(after["censor_words_json"], "[]");

  // A plan of the stream's approved clips.
  const std::string plans = "/api/streams/" + std::to_string(stream) + "/highlight-reel";
  auto planned = agent.request("POST", plans);
  ASSERT_EQ(planned.status, 200u) << planned.body;
  // The model replied with the integer 2; nlohmann compares numbers by value, so 2 and 2.0 are
  // equal.
  EXPECT_EQ(json::parse(planned.body)["total_duration"], 2.0);
  auto newest = agent.get_json(plans);
  EXPECT_EQ(newest["clip_order"], json::parse(R"([{"clip_id":1,"position":1,"transition_note":"open"}])"));
  // One POST and one GET on the same path leave a single row, so reading the newest plan does not
  // store another.
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM highlight_reels"), 1);
}

}  // namespace
}  // namespace vantorel::test
