// A reel of hundreds of megabytes goes up a chunk at a time: neither the
// uploaders nor the fake hold it in memory, and every byte arrives.
#include <gtest/gtest.h>

#include "social/uploader_rig.hpp"

namespace vantorel::test {
namespace {

long peak_resident_mib() { return peak_resident_kib() / 1024; }

TEST(LargeReels, GoUpChunkByChunkWithoutBeingHeldInMemory) {
  constexpr std::uint64_t kSize = 200 * kMiB + 12345;
  struct Arrived {
    std::uint64_t bytes;
    std::string sha256;
  };
  struct Case {
    std::string platform;
    social::Uploader uploader;
    std::function<Arrived(const FakePlatforms&)> arrived;
  };
  const std::vector<Case> cases = {
      {"youtube", &social::upload_youtube_video,
       [](const FakePlatforms& f) {
         return Arrived{f.youtube_uploads().at(0).received, f.youtube_uploads().at(0).sha256};
       }},
      {"tiktok", &social::publish_tiktok_video,
       [](const FakePlatforms& f) {
         return Arrived{f.tiktok_uploads().at(0).received, f.tiktok_uploads().at(0).sha256};
       }},
      {"twitter", &social::publish_twitter_video,
       [](const FakePlatforms& f) {
         return Arrived{f.x_media().at(0).received, f.x_media().at(0).sha256};
       }},
  };
  const long before = peak_resident_mib();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    UploaderRig rig(c.platform);
    rig.fake.script([](FakePlatforms::Script& s) {
      s.tiktok_statuses = {"PUBLISH_COMPLETE"};
      s.x_processing = {};
    });
    const std::string path = rig.video("long.mp4", kSize, 7);
    auto run = rig.upload(c.uploader, path);
    ASSERT_TRUE(run.result) << run.error();
    const Arrived arrived = c.arrived(rig.fake);
    EXPECT_EQ(arrived.bytes, kSize);
    EXPECT_EQ(arrived.sha256, file_sha256(path));
  }
  // A chunk or two in flight on each side, never the file.
  if (kPeakMemoryTellsWhatIsHeld) {
    EXPECT_LT(peak_resident_mib() - before, 100) << "peak before: " << before << " MiB";
  }
}

}  // namespace
}  // namespace vantorel::test
