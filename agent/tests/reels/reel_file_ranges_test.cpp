// The byte ranges of the reel file route: the standard answers of the shared
// file service (a suffix range is served, a start past the end is 416, a
// list of ranges and a "+" start are not ranges), unlike the clip file
// route, which falls back to the whole file.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/clips.hpp"
#include "reels_rig.hpp"
#include "server/server_fixture.hpp"

// Its own namespace: the tests of this folder are compiled as one unit.
namespace vantorel::test::reel_file_ranges {
namespace {

namespace fs = std::filesystem;

class ReelFileRanges : public ReelApiTest {};

TEST_F(ReelFileRanges, StandardAnswersOfTheFileService) {
  const fs::path reels = fs::path(current_config(*srv.state)->data_dir) / "reels";
  fs::create_directories(reels);
  const fs::path out = reels / "reel_1_20260101_120000.mp4";
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  write_file(out, bytes);
  auto clip =
      db::insert_clip(*conn, stream, "recording.mkv", "/nowhere/clip.mp4", 0, 10, "manual", std::nullopt, std::nullopt);
  ASSERT_TRUE(clip);
  ASSERT_TRUE(conn->execute("INSERT INTO social_reels (clip_id, output_path) VALUES (?1, ?2)", *clip, out.string()));
  const std::string target = "/api/social-reels/" + std::to_string(conn->last_insert_rowid()) + "/file";

  struct Case {
    const char* range;
    unsigned status;
    std::size_t first, last;  // the bytes of a 200 or 206 answer
  };
  const Case cases[] = {
      {"bytes=0-", 206, 0, 999},     {"bytes=100-199", 206, 100, 199}, {"bytes=900-5000", 206, 900, 999},
      {"bytes=-100", 206, 900, 999},  // the last 100 bytes
      {"bytes=1000-", 416, 0, 0},    {"bytes=500-100", 200, 0, 999},   {"bytes=0-100,200-300", 200, 0, 999},
      {"bytes=+5-9", 200, 0, 999},   {"items=0-10", 200, 0, 999},
  };
  for (const auto& c : cases) {
    auto r = api("GET", target, {}, {std::string("range: ") + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(r.header("content-range"), "bytes */1000") << c.range;
      continue;
    }
    EXPECT_EQ(r.body, bytes.substr(c.first, c.last - c.first + 1)) << c.range;
    EXPECT_EQ(r.header("accept-ranges"), "bytes") << c.range;
    if (c.status == 206)
      EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000")
          << c.range;
    else
      EXPECT_FALSE(r.header("content-range")) << c.range;
  }
}

}  // namespace
}  // namespace vantorel::test::reel_file_ranges
